/*
 * Drives the shared application through launch, termination, activation, exceptions, actions,
 * events and appearance changes, and checks which callbacks come and in what order. Delegate
 * methods, and in some tests observers and queued blocks, append to one global list that is then
 * compared with the expected sequence. The application lives as long as the process, so the
 * fixture resets it around each test and intercepts the exit that termination would cause. Tests
 * that add observers or replace a method of the application's class undo that themselves. The last
 * test covers appearance matching without the application.
 */
#include "platform/appkit/AppKitTesting.h"
#include "platform/appkit/NSApplication.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/defaults/NSUserDefaults.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/log/Log.h"
#include "platform/log/LogTesting.h"
#include "platform/notifications/NSNotificationCenter.h"
#include "platform/process/NSTask.h"
#include "platform/process/NSTaskTesting.h"

namespace {

// Global because the delegate's methods belong to a runtime class built once for the process, not
// to one test. SetUp empties it.
std::vector<std::string> calls;

// A delegate that records every callback it gets and the actions sent to it.
class RecordingDelegate : public RuntimeObject {
  public:
    // The static builds and registers the class on the first call; later calls return the same
    // class, which the runtime knows by its name.
    static Class runtimeClass() {
        static Class cls =
            ClassBuilder<RecordingDelegate>("AppKitTest.RecordingDelegate")
                .method("applicationWillFinishLaunching:",
                        [](RecordingDelegate&, const id&) { calls.push_back("willFinish"); })
                .method("applicationDidFinishLaunching:",
                        [](RecordingDelegate& self, const id& app) {
                            // Recorded before terminate is called, so that the termination
                            // callbacks follow it in the list. The request is made while the
                            // application is still inside its launch callback.
                            calls.push_back("didFinish");
                            self.launchedWith = app;
                            if (self.terminateAtLaunch)
                                NSApplication::sharedApplication()->terminate(nullptr);
                        })
                .method("applicationShouldTerminate:",
                        [](RecordingDelegate& self, const id&) {
                            calls.push_back("shouldTerminate");
                            // Read at the time of the call, so a test can change the answer
                            // between two requests.
                            return self.reply;
                        })
                .method("applicationWillTerminate:",
                        [](RecordingDelegate&, const id&) { calls.push_back("willTerminate"); })
                .method("showThing:",
                        [](RecordingDelegate& self, const id& sender) {
                            calls.push_back("showThing:");
                            self.lastSender = sender;
                        })
                .method("refresh", [](RecordingDelegate&) { calls.push_back("refresh"); })
                .conformsTo(objc_getProtocol("NSApplicationDelegate"))
                .registerClass();
        return cls;
    }
    // Handing the runtime class to the base is what lets messages find the methods registered
    // above; object_setClass can later swap it for another.
    RecordingDelegate() : RuntimeObject(runtimeClass()) {}

    bool terminateAtLaunch = false;
    NSApplicationTerminateReply reply = NSApplicationTerminateReply::terminateNow;
    id launchedWith;
    id lastSender;
};

// Gives each test a freshly reset application whose exit is recorded instead of carried out.
class NSApplicationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        calls.clear();
        sim::Application::reset();
        // Must be on before a test terminates the application, or the exit would end the whole
        // test program. The clear that follows drops exit statuses left from earlier.
        sim::Process::intercept(true);
        sim::Process::clear();
    }
    void TearDown() override {
        sim::Application::reset();
        sim::Process::intercept(false);
        sim::Process::clear();
    }
    // Fetched when the fixture is built, before SetUp runs, so the tests count on reset() keeping
    // the same shared object.
    std::shared_ptr<NSApplication> app = NSApplication::sharedApplication();
};

}  // namespace

// Sets the delegate once by message and once by a direct call; the observer has to hear of both in
// the same way.
TEST_F(NSApplicationTest, IsFoundAndDrivenThroughTheRuntime) {
    Class cls = NSClassFromString("NSApplication");
    ASSERT_NE(cls, nullptr);
    EXPECT_EQ(objc_msgSend<id>(cls, "sharedApplication"), app);

    std::vector<std::pair<id, id>> changes;
    auto token = app->addObserverForKeyPath(
        "delegate", [&](const std::string&, const id& oldValue, const id& newValue) {
            changes.emplace_back(oldValue, newValue);
        });
    auto first = std::make_shared<RecordingDelegate>();
    auto second = std::make_shared<RecordingDelegate>();
    objc_msgSend(app, "setDelegate:", first);
    app->setDelegate(second);
    EXPECT_EQ(objc_msgSend<id>(app, "delegate"), second);
    EXPECT_EQ(std::dynamic_pointer_cast<RecordingDelegate>(app->delegate()), second);
    ASSERT_EQ(changes.size(), 2u);
    // The reset left no delegate, so the first change starts from null. The second carries the
    // replaced delegate as its old value.
    EXPECT_EQ(changes[0], std::make_pair(id(), id(first)));
    EXPECT_EQ(changes[1], std::make_pair(id(first), id(second)));
    app->removeObserverForKeyPath(token);
}

// The delegate asks for termination from within its launch callback, so one call of run() passes
// through the whole life of the application.
TEST_F(NSApplicationTest, LaunchAndTerminationCallTheDelegateInOrderAndEndTheProcess) {
    auto delegate = std::make_shared<RecordingDelegate>();
    delegate->terminateAtLaunch = true;
    app->setDelegate(delegate);
    auto center = NSNotificationCenter::defaultCenter();
    auto token = center->addObserverForName(
        std::string(NSApplicationWillTerminateNotification), nullptr, nullptr,
        [](const NSNotification&) { calls.push_back("notification"); });

    app->run();  // returns: the exit is intercepted

    // The delegate is asked first; once it agrees, the notification is posted, and only then does
    // it hear applicationWillTerminate:.
    EXPECT_EQ(calls, (std::vector<std::string>{"willFinish", "didFinish", "shouldTerminate",
                                               "notification", "willTerminate"}));
    EXPECT_EQ(delegate->launchedWith, app);
    EXPECT_EQ(sim::Process::exitStatuses(), std::vector<int>{0});
    EXPECT_TRUE(sim::Application::isTerminated());
    EXPECT_FALSE(app->isRunning());

    // Ended once: a second request and a second run do nothing.
    app->terminate(nullptr);
    app->run();
    EXPECT_EQ(sim::Application::terminationCount(), 1u);
    EXPECT_EQ(sim::Process::exitStatuses().size(), 1u);
    center->removeObserver(token);
}

TEST_F(NSApplicationTest, BecomingActiveAndResigningArePostedOnceEach) {
    // Fixes the starting state before the observers exist, so whatever this call posts stays out
    // of the list.
    sim::Application::deactivate();
    auto center = NSNotificationCenter::defaultCenter();
    std::vector<std::shared_ptr<NSNotificationObserver>> tokens;
    for (const char* name :
         {NSApplicationDidBecomeActiveNotification, NSApplicationWillResignActiveNotification,
          NSApplicationDidResignActiveNotification})
        tokens.push_back(center->addObserverForName(
            std::string(name), nullptr, nullptr, [this](const NSNotification& notification) {
                // The state is noted at the moment of delivery, which shows when the flag flips:
                // still active at the "will resign" notification, inactive at the "did resign"
                // one.
                calls.push_back(notification.name + (app->isActive() ? " active" : " inactive"));
            }));

    app->activateIgnoringOtherApps(true);
    app->activateIgnoringOtherApps(true);  // already active: nothing new
    sim::Application::deactivate();
    sim::Application::deactivate();  // already inactive: nothing new

    EXPECT_EQ(calls,
              (std::vector<std::string>{"NSApplicationDidBecomeActiveNotification active",
                                        "NSApplicationWillResignActiveNotification active",
                                        "NSApplicationDidResignActiveNotification inactive"}));
    for (const auto& token : tokens) center->removeObserver(token);
}

// The class is swapped after the delegate has been set, so the test passes only if callbacks are
// looked up on the object's current class when they are sent.
TEST_F(NSApplicationTest, AReplacedClassOfTheLiveDelegateSeesTheCallbacks) {
    auto delegate = std::make_shared<RecordingDelegate>();
    app->setDelegate(delegate);
    // A registered class stays for the rest of the process. When the test is repeated, the class
    // is found here and not allocated a second time under the same name.
    Class proxy = objc_getClass("AppKitTest.ProxyDelegate");
    if (!proxy) {
        proxy = objc_allocateClassPair(RecordingDelegate::runtimeClass(),
                                       "AppKitTest.ProxyDelegate", 0);
        ASSERT_NE(proxy, nullptr);
        // Taken from the parent class and captured by value, so the override can pass the call on
        // without finding itself again.
        IMP original = class_getMethodImplementation(RecordingDelegate::runtimeClass(),
                                                     "applicationWillTerminate:");
        // In the type string, v is the void result, the first @ the object, the colon the selector
        // and the last @ the one object argument.
        class_addMethod(
            proxy, "applicationWillTerminate:",
            Implementation::make([original](RuntimeObject& self, SEL cmd, const Arguments& args) {
                calls.push_back("intercepted");
                return (*original)(self, cmd, args);
            }),
            "v@:@");
        objc_registerClassPair(proxy);
    }
    object_setClass(delegate, proxy);

    app->terminate(nullptr);
    // The proxy overrides one method only: shouldTerminate comes from the inherited one, and
    // willTerminate from the original that the override calls.
    EXPECT_EQ(calls, (std::vector<std::string>{"shouldTerminate", "intercepted", "willTerminate"}));
}

// Takes one delegate through a cancelled request, a deferred one that is refused and a deferred
// one that is granted.
TEST_F(NSApplicationTest, TheDelegateMayCancelOrDeferTermination) {
    auto delegate = std::make_shared<RecordingDelegate>();
    app->setDelegate(delegate);

    delegate->reply = NSApplicationTerminateReply::terminateCancel;
    app->terminate(nullptr);
    EXPECT_FALSE(sim::Application::isTerminated());

    delegate->reply = NSApplicationTerminateReply::terminateLater;
    app->terminate(nullptr);
    app->terminate(nullptr);  // already pending: not asked again
    // One question came from the cancelled request and one from the first deferred request; the
    // repeat while that was pending adds none.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "shouldTerminate"), 2);
    // Refusing closes the pending request, so the next terminate starts a new one.
    app->replyToApplicationShouldTerminate(false);
    EXPECT_FALSE(sim::Application::isTerminated());

    // The delegate still answers terminateLater, so it is the reply on the next line that ends the
    // application, with a single exit status of 0.
    app->terminate(nullptr);
    app->replyToApplicationShouldTerminate(true);
    EXPECT_TRUE(sim::Application::isTerminated());
    EXPECT_EQ(sim::Process::exitStatuses(), std::vector<int>{0});
}

TEST_F(NSApplicationTest, TerminatingOrStoppingFromTheRunLoopEndsRun) {
    // Neither a delegate nor an answer to applicationShouldTerminate: needed.
    app->setDelegate(std::make_shared<RuntimeObject>());
    // Queued before run() and carried out by its loop, so isRunning is checked from the inside.
    // Without the stop, run() would not return.
    DispatchQueue::main()->async([this] {
        EXPECT_TRUE(app->isRunning());
        objc_msgSend(app, "stop:", id());
    });
    app->run();
    // Stopping only leaves the loop: no termination is recorded, and the same application can be
    // run again below.
    EXPECT_FALSE(sim::Application::isTerminated());

    DispatchQueue::main()->async([this] { objc_msgSend(app, "terminate:", id()); });
    app->run();
    EXPECT_TRUE(sim::Application::isTerminated());
    EXPECT_FALSE(app->isRunning());
}

TEST_F(NSApplicationTest, ExceptionsInTheRunLoopAreReportedAndTheLoopGoesOn) {
    // The tests below need the default to be off, since with it on a reported exception aborts the
    // process.
    ASSERT_FALSE(
        NSUserDefaults::standardUserDefaults()->boolForKey("NSApplicationCrashOnExceptions"));
    // Queues two blocks, of which the first throws. The second can note "after" and stop the loop
    // only if the loop outlives the exception, so a return from run() with that entry proves it
    // went on.
    const auto raiseThenStop = [this] {
        DispatchQueue::main()->async([] { throw NSException("WidgetException", "bad widget"); });
        DispatchQueue::main()->async([this] {
            calls.push_back("after");
            app->stop(nullptr);
        });
        app->run();
    };
    // By default the exception is logged.
    {
        sim::LogCapture capture;
        raiseThenStop();
        EXPECT_TRUE(capture.contains("bad widget")) << ::testing::PrintToString(capture.lines());
        EXPECT_EQ(calls, std::vector<std::string>{"after"});
    }
    // The message goes through the class: a replaced implementation gets it.
    calls.clear();
    Class cls = NSApplication::runtimeClass();
    std::shared_ptr<NSException> reported;
    // Returns the implementation it replaces, which is kept because the class is shared by every
    // later test in the process.
    IMP original = class_replaceMethod(
        cls, "reportException:",
        imp_implementationWithBlock(
            [&](NSApplication&, const std::shared_ptr<NSException>& e) { reported = e; }),
        "v@:@");
    ASSERT_NE(original, nullptr);
    raiseThenStop();
    // Put back before the next ASSERT, which may leave the test early: the replacement refers to
    // local variables that are gone by then.
    class_replaceMethod(cls, "reportException:", original, "v@:@");
    ASSERT_NE(reported, nullptr);
    EXPECT_EQ(reported->name(), "WidgetException");
    EXPECT_EQ(reported->reason(), "bad widget");
    EXPECT_FALSE(reported->callStackReturnAddresses().empty());
    EXPECT_EQ(calls, std::vector<std::string>{"after"});
}

TEST_F(NSApplicationTest, CrashOnExceptionsEndsTheProcessWhenOneIsReported) {
    // The statement runs in a child process, so neither the changed default nor the abort touches
    // the other tests. The alarm ends a child that hangs after 20 seconds, and _Exit(0) ends one
    // whose run() returns; neither is SIGABRT, so both count as failures.
    EXPECT_EXIT(
        {
            ::alarm(20);
            NSUserDefaults::standardUserDefaults()->registerDefaults(
                {{"NSApplicationCrashOnExceptions", Value(true)}});
            DispatchQueue::main()->async(
                [] { throw NSException("WidgetException", "bad widget"); });
            app->run();
            std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGABRT), "");
}

TEST_F(NSApplicationTest, ActionsTravelTheResponderChain) {
    auto delegate = std::make_shared<RecordingDelegate>();
    app->setDelegate(delegate);
    auto sender = std::make_shared<NSObject>();

    // A null target starts a search for an object that answers the action, and here it ends at the
    // application's delegate.
    EXPECT_TRUE(app->sendAction("showThing:", nullptr, sender));
    EXPECT_EQ(delegate->lastSender, sender);
    EXPECT_TRUE(app->sendAction("refresh", nullptr, sender));  // no argument expected
    EXPECT_EQ(app->targetForAction("terminate:"), app);        // the application answers it
    EXPECT_EQ(app->targetForAction("showThing:"), delegate);
    EXPECT_FALSE(app->sendAction("unknownAction:", nullptr, sender));
    // An explicit target that does not answer is not replaced by the chain.
    EXPECT_FALSE(app->sendAction("showThing:", std::make_shared<RuntimeObject>(), sender));
    // The unknown action and the one sent to a target that does not answer leave no trace, so just
    // the two delivered actions are listed.
    EXPECT_EQ(calls, (std::vector<std::string>{"showThing:", "refresh"}));
}

// The event is read by message from inside the callback and again after it: the click in the first
// case, null in the second.
TEST_F(NSApplicationTest, TheCurrentEventIsSetOnlyWhileItIsHandled) {
    auto click = NSEvent::mouseEvent(NSEventType::rightMouseUp, NSEventModifierFlagControl, 1);
    std::shared_ptr<NSEvent> seen;
    sim::Application::withCurrentEvent(
        click, [&] { seen = objc_msgSend<std::shared_ptr<NSEvent>>(app, "currentEvent"); });
    EXPECT_EQ(seen, click);
    EXPECT_EQ(app->currentEvent(), nullptr);
}

TEST_F(NSApplicationTest, AppearanceChangesReachTheirObservers) {
    std::vector<std::string> seen;
    // Turns a missing value into "-", so that the expected lines below show which side of a change
    // was absent.
    auto describe = [](const id& value) {
        auto appearance = std::dynamic_pointer_cast<NSAppearance>(value);
        return appearance ? appearance->name() : std::string("-");
    };
    // Initial asks for a call at once, with a new value but no old one. Prior asks for an extra
    // call ahead of each change, which has the old value but not yet the new.
    auto observation = app->observeEffectiveAppearance(
        NSKeyValueObservingOptionInitial | NSKeyValueObservingOptionPrior |
            NSKeyValueObservingOptionOld | NSKeyValueObservingOptionNew,
        [&](NSApplication&, const NSKeyValueObservedChange& change) {
            seen.push_back(std::string(change.isPrior ? "prior " : "") + describe(change.oldValue) +
                           " > " + describe(change.newValue));
        });
    // An observer added by key path gets neither the initial call nor the prior ones, so it counts
    // real changes only.
    int runtimeObserved = 0;
    auto token = app->addObserverForKeyPath(
        "effectiveAppearance",
        [&](const std::string&, const id&, const id&) { ++runtimeObserved; });

    sim::Appearance::setDark(true);
    sim::Appearance::setDark(true);  // no change, no call
    // The system is dark at this point, so giving the application a light appearance of its own
    // changes the effective one.
    app->setAppearance(NSAppearance::appearanceNamed(NSAppearanceNameAqua));
    sim::Appearance::setDark(false);  // the application's own appearance still rules
    // One initial line, then a pair for each of the two real changes: to dark with the system, and
    // back to light by the application's own setting. The repeated setDark(true) and the later
    // setDark(false) add nothing.
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "- > NSAppearanceNameAqua",
                        "prior NSAppearanceNameAqua > -",
                        "NSAppearanceNameAqua > NSAppearanceNameDarkAqua",
                        "prior NSAppearanceNameDarkAqua > -",
                        "NSAppearanceNameDarkAqua > NSAppearanceNameAqua",
                    }));
    EXPECT_EQ(runtimeObserved, 2);

    // Letting go of the observation ends it, so the changes made below must leave the list empty.
    observation.reset();
    seen.clear();
    // Without an appearance of its own the application follows the system again, so the dark
    // setting on the next line takes effect.
    app->setAppearance(nullptr);
    sim::Appearance::setDark(true);
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(objc_msgSend<std::shared_ptr<NSAppearance>>(app, "effectiveAppearance")->name(),
              NSAppearanceNameDarkAqua);
    EXPECT_EQ(NSAppearance::currentDrawingAppearance()->name(), NSAppearanceNameDarkAqua);
    app->removeObserverForKeyPath(token);
}

TEST(NSAppearance, BestMatchPrefersTheNameThenTheSameLightness) {
    struct Case {
        const char* appearance;
        std::vector<NSAppearanceName> names;
        std::optional<NSAppearanceName> expected;
    };
    // The second row passes over the light name listed first and takes the dark one. The third has
    // no exact match and settles for another light appearance. The fourth offers only a dark name
    // to a light appearance and gets no match.
    const std::vector<Case> cases = {
        {NSAppearanceNameDarkAqua,
         {NSAppearanceNameAqua, NSAppearanceNameDarkAqua},
         NSAppearanceNameDarkAqua},
        {NSAppearanceNameVibrantDark,
         {NSAppearanceNameAqua, NSAppearanceNameDarkAqua},
         NSAppearanceNameDarkAqua},
        {NSAppearanceNameAqua,
         {NSAppearanceNameDarkAqua, NSAppearanceNameVibrantLight},
         NSAppearanceNameVibrantLight},
        {NSAppearanceNameAqua, {NSAppearanceNameDarkAqua}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto appearance = NSAppearance::appearanceNamed(c.appearance);
        ASSERT_TRUE(appearance);
        EXPECT_EQ(appearance->bestMatchFromAppearancesWithNames(c.names), c.expected)
            << c.appearance;
    }
    // An unknown name gives null, not a default appearance.
    EXPECT_EQ(NSAppearance::appearanceNamed("Sepia"), nullptr);
}
