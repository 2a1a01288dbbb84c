/*
 * Runs one process-wide application object through launch, main loop and termination, and routes
 * actions and appearance changes. run() finishes launching, then pumps sim::MainLoop, turning an
 * NSException that escapes it into a "reportException:" message. terminate() asks the delegate and
 * either cancels, waits for replyToApplicationShouldTerminate(), or goes on to
 * finishTermination(). The state is guarded by mutex_, which is not recursive: it is released
 * before delegates, notification observers and appearance handlers are called, since these may
 * call back into the application. The sim functions at the end let tests read and reset that state
 * through NSApplicationAccess.
 */
#include "platform/appkit/NSApplication.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "platform/appkit/AppKitTesting.h"
#include "platform/appkit/Internal.h"
#include "platform/defaults/NSUserDefaults.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/log/Log.h"
#include "platform/notifications/NSNotificationCenter.h"
#include "platform/process/NSTask.h"

namespace {

// Registered when the program loads, as the platform's class always exists:
// services look the class up by name before the application is first used.
[[maybe_unused]] const Class registeredClass = NSApplication::runtimeClass();

// Reduces a delegate's answer to the raw number that terminate() compares, so 2 and
// NSApplicationTerminateReply::terminateLater count alike.
unsigned long terminateReplyValue(const std::any& reply) {
    // The delegate was called but gave no value: this counts as consent.
    if (!reply.has_value())
        return static_cast<unsigned long>(NSApplicationTerminateReply::terminateNow);
    if (const auto* typed = std::any_cast<NSApplicationTerminateReply>(&reply))
        return static_cast<unsigned long>(*typed);
    return runtime_cast<unsigned long>(reply);
}

// Builds one argument per colon in the selector: "save" gets none, "save:" gets the sender, and
// "a:b:" gets the sender followed by a null object.
Arguments actionArguments(SEL action, const id& sender) {
    std::string name = sel_getName(action);
    auto count = static_cast<std::size_t>(std::count(name.begin(), name.end(), ':'));
    Arguments args;
    for (std::size_t i = 0; i < count; ++i) args.push_back(runtime_box(i == 0 ? sender : id()));
    return args;
}

}  // namespace

struct NSApplicationAccess {
    // Leaves delegate_ and nextObservationToken_ alone. Application::reset() clears the delegate
    // through its setter, and because tokens go on counting, an observation made before the reset
    // cannot remove one made after it.
    static void reset(NSApplication& app) {
        std::lock_guard lock(app.mutex_);
        app.launched_ = false;
        app.running_ = false;
        app.stopRequested_ = false;
        app.terminationPending_ = false;
        app.terminated_ = false;
        app.currentEvent_ = nullptr;
        app.appearance_ = nullptr;
        app.systemAppearance_ = NSAppearance::appearanceNamed(NSAppearanceNameAqua);
        app.appearanceObservations_.clear();
        app.terminationCount_ = 0;
    }
    static bool launched(const NSApplication& app) {
        std::lock_guard lock(app.mutex_);
        return app.launched_;
    }
    static bool terminated(const NSApplication& app) {
        std::lock_guard lock(app.mutex_);
        return app.terminated_;
    }
    static std::size_t terminations(const NSApplication& app) {
        std::lock_guard lock(app.mutex_);
        return app.terminationCount_;
    }
    // Returns the previous event so that the caller can put it back; see withCurrentEvent().
    static std::shared_ptr<NSEvent> exchangeEvent(NSApplication& app,
                                                  std::shared_ptr<NSEvent> event) {
        std::lock_guard lock(app.mutex_);
        return std::exchange(app.currentEvent_, std::move(event));
    }
    static void setSystemAppearance(NSApplication& app, const NSAppearanceName& name) {
        auto system = NSAppearance::appearanceNamed(name);
        // systemAppearance_ must stay non-null, as its name is read without a check, so a name
        // that yields no appearance changes nothing.
        if (!system) return;
        app.applyAppearances(app.appearance(), system);
    }
    static NSAppearanceName systemAppearance(const NSApplication& app) {
        std::lock_guard lock(app.mutex_);
        return app.systemAppearance_->name();
    }
};

// The class is built on the first call and shared afterwards. Messages sent by name, such as
// "reportException:" in run(), find their method through this table, so the strings must match the
// selectors that callers use.
Class NSApplication::runtimeClass() {
    static Class cls =
        ClassBuilder<NSApplication>("NSApplication")
            .classMethod("sharedApplication",
                         [](RuntimeObject&) { return NSApplication::sharedApplication(); })
            .method("delegate", &NSApplication::delegate)
            .method("setDelegate:", &NSApplication::setDelegate)
            .method("terminate:", &NSApplication::terminate)
            .method("stop:", &NSApplication::stop)
            .method("currentEvent", &NSApplication::currentEvent)
            .method("effectiveAppearance", &NSApplication::effectiveAppearance)
            .method("reportException:", &NSApplication::reportException)
            .registerClass();
    return cls;
}

std::shared_ptr<NSApplication> NSApplication::sharedApplication() {
    // Never destroyed: the delegate may still be called while the process
    // exits.
    static const auto* application =
        new std::shared_ptr<NSApplication>(std::make_shared<NSApplication>());
    return *application;
}

// With no appearance of its own, a new application is in effect Aqua.
NSApplication::NSApplication()
    : RuntimeObject(runtimeClass()),
      systemAppearance_(NSAppearance::appearanceNamed(NSAppearanceNameAqua)) {}

id NSApplication::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_;
}

// The old delegate is held in a local until the function ends, so its last reference is not
// dropped under the mutex, where a destructor calling back would deadlock. Null clears the
// delegate.
void NSApplication::setDelegate(const id& delegate) {
    id old;
    {
        std::lock_guard lock(mutex_);
        old = std::exchange(delegate_, delegate);
    }
    didChangeValueForKey("delegate", old, delegate);
}

// Nothing is returned when the delegate is null, is not a RuntimeObject or lacks the method. The
// local target keeps the delegate alive during the message, even if the callback replaces it.
std::optional<std::any> NSApplication::messageDelegate(SEL selector) {
    auto target = std::dynamic_pointer_cast<RuntimeObject>(delegate());
    if (!target || !target->respondsToSelector(selector)) return std::nullopt;
    return objc_msgSendv(target.get(), selector,
                         Arguments{runtime_box(id(weak_from_this().lock()))});
}

void NSApplication::finishLaunching() {
    {
        std::lock_guard lock(mutex_);
        if (launched_) return;
        // Set before the callbacks, so a nested or later call returns at once instead of
        // announcing the launch twice.
        launched_ = true;
    }
    auto center = NSNotificationCenter::defaultCenter();
    std::shared_ptr<void> self = weak_from_this().lock();
    center->postNotificationName(NSApplicationWillFinishLaunchingNotification, self);
    messageDelegate("applicationWillFinishLaunching:");
    center->postNotificationName(NSApplicationDidFinishLaunchingNotification, self);
    messageDelegate("applicationDidFinishLaunching:");
}

void NSApplication::run() {
    finishLaunching();
    {
        std::lock_guard lock(mutex_);
        // Launch callbacks may already have terminated or stopped the application. A stop request
        // is used up here: it ends this run() but not the next one.
        if (terminated_ || std::exchange(stopRequested_, false)) return;
        running_ = true;
    }
    // A normal return of the main loop ends the pumping; a caught NSException is reported and the
    // loop is entered again.
    for (;;) {
        try {
            sim::MainLoop::run();
            break;
        } catch (const NSException& exception) {
            // The exception is copied into a shared object, because the caught one does not
            // outlive this handler while a receiver may keep its argument.
            objc_msgSend(this, "reportException:", std::make_shared<NSException>(exception));
        }
    }
    std::lock_guard lock(mutex_);
    running_ = false;
}

bool NSApplication::isRunning() const {
    std::lock_guard lock(mutex_);
    return running_;
}

// Before the loop is running there is nothing to stop, so the request is remembered for run() to
// find after launching.
void NSApplication::stop(const id&) {
    {
        std::lock_guard lock(mutex_);
        if (!running_) {
            stopRequested_ = true;
            return;
        }
    }
    sim::MainLoop::stop();
}

void NSApplication::reportException(const std::shared_ptr<NSException>& exception) {
    if (!exception) return;
    // Read anew for each exception, so a changed default applies to the next one.
    if (NSUserDefaults::standardUserDefaults()->boolForKey("NSApplicationCrashOnExceptions")) {
        NSLog("*** Terminating app due to uncaught exception '" + exception->name() +
              "', reason: '" + exception->reason() + "'");
        std::abort();
    }
    NSLog(exception->reason());
}

void NSApplication::terminate(const id&) {
    {
        std::lock_guard lock(mutex_);
        if (terminationPending_ || terminated_) return;
        // Set before the delegate is asked, so a terminate: sent from within its answer is ignored
        // rather than asking again.
        terminationPending_ = true;
    }
    // A delegate that does not implement the question is skipped and termination proceeds, as it
    // does for a value other than cancel (0) or later (2).
    if (auto reply = messageDelegate("applicationShouldTerminate:")) {
        unsigned long value = terminateReplyValue(*reply);
        if (value == static_cast<unsigned long>(NSApplicationTerminateReply::terminateCancel)) {
            std::lock_guard lock(mutex_);
            // Clearing the flag lets a later terminate: ask the delegate again.
            terminationPending_ = false;
            return;
        }
        // The flag stays set here, and replyToApplicationShouldTerminate() relies on that to
        // accept the delayed answer.
        if (value == static_cast<unsigned long>(NSApplicationTerminateReply::terminateLater))
            return;
    }
    finishTermination();
}

// Has an effect only while a termination is pending, so an unasked or late answer is dropped. A
// refusal makes the application ready for another terminate:.
void NSApplication::replyToApplicationShouldTerminate(bool shouldTerminate) {
    {
        std::lock_guard lock(mutex_);
        if (!terminationPending_ || terminated_) return;
        if (!shouldTerminate) {
            terminationPending_ = false;
            return;
        }
    }
    finishTermination();
}

// Observers and the delegate hear of the end while terminationPending_ is still set, so a
// terminate: from either is ignored.
void NSApplication::finishTermination() {
    NSNotificationCenter::defaultCenter()->postNotificationName(
        NSApplicationWillTerminateNotification, weak_from_this().lock());
    messageDelegate("applicationWillTerminate:");
    bool running;
    {
        std::lock_guard lock(mutex_);
        terminationPending_ = false;
        // Recorded before ProcessExit(), so the state is already final when a test intercepts the
        // exit.
        terminated_ = true;
        ++terminationCount_;
        // When termination happens during launch no loop is running yet; run() then sees
        // terminated_ and returns without starting one.
        running = running_;
    }
    ProcessExit(0);
    // Only reached when tests intercept the exit.
    if (running) sim::MainLoop::stop();
}

std::shared_ptr<NSEvent> NSApplication::currentEvent() const {
    std::lock_guard lock(mutex_);
    return currentEvent_;
}

std::shared_ptr<NSAppearance> NSApplication::appearance() const {
    std::lock_guard lock(mutex_);
    return appearance_;
}

// The system appearance is copied and the lock released first, because applyAppearances() takes
// the same mutex. Null returns the application to the system appearance.
void NSApplication::setAppearance(const std::shared_ptr<NSAppearance>& appearance) {
    std::shared_ptr<NSAppearance> system;
    {
        std::lock_guard lock(mutex_);
        system = systemAppearance_;
    }
    applyAppearances(appearance, system);
}

std::shared_ptr<NSAppearance> NSApplication::effectiveAppearance() const {
    std::lock_guard lock(mutex_);
    return appearance_ ? appearance_ : systemAppearance_;
}

bool NSApplication::isObserving(std::uint64_t token) const {
    std::lock_guard lock(mutex_);
    return std::any_of(appearanceObservations_.begin(), appearanceObservations_.end(),
                       [&](const AppearanceObservation& o) { return o.token == token; });
}

// With no own appearance, a system change from Aqua to DarkAqua notifies observers with that pair.
// With an own Aqua, the same change is stored but nobody is notified, since the effective name
// stays Aqua.
void NSApplication::applyAppearances(const std::shared_ptr<NSAppearance>& own,
                                     const std::shared_ptr<NSAppearance>& system) {
    std::shared_ptr<NSAppearance> before = effectiveAppearance();
    std::shared_ptr<NSAppearance> after = own ? own : system;
    std::vector<AppearanceObservation> observers;
    {
        std::lock_guard lock(mutex_);
        // Handlers may add or remove observations, so the loops walk a copy. It shares the
        // handlers, which keeps a function alive even if it ends its own observation while
        // running.
        observers = appearanceObservations_;
    }
    // Names are compared, not pointers: another object for the same appearance is no change.
    bool changes = before->name() != after->name();
    if (changes) {
        for (const auto& o : observers) {
            // Checked again just before the call, as an earlier handler may have ended this
            // observation.
            if (!(o.options & NSKeyValueObservingOptionPrior) || !isObserving(o.token)) continue;
            NSKeyValueObservedChange change;
            change.isPrior = true;
            if (o.options & NSKeyValueObservingOptionOld) change.oldValue = before;
            (*o.handler)(*this, change);
        }
    }
    {
        // Both values change under one lock, so no reader sees a mixed pair. Prior handlers have
        // run by now, and those below already read the new value.
        std::lock_guard lock(mutex_);
        appearance_ = own;
        systemAppearance_ = system;
    }
    if (!changes) return;
    for (const auto& o : observers) {
        if (!isObserving(o.token)) continue;
        NSKeyValueObservedChange change;
        if (o.options & NSKeyValueObservingOptionOld) change.oldValue = before;
        if (o.options & NSKeyValueObservingOptionNew) change.newValue = after;
        (*o.handler)(*this, change);
    }
    didChangeValueForKey("effectiveAppearance", before, after);
}

// Registers the handler under a fresh token, which the returned observation uses to remove exactly
// this entry.
std::shared_ptr<NSKeyValueObservation> NSApplication::observeEffectiveAppearance(
    NSKeyValueObservingOptions options,
    std::function<void(NSApplication&, const NSKeyValueObservedChange&)> handler) {
    auto shared =
        std::make_shared<std::function<void(NSApplication&, const NSKeyValueObservedChange&)>>(
            std::move(handler));
    std::uint64_t token;
    {
        std::lock_guard lock(mutex_);
        token = nextObservationToken_++;
        appearanceObservations_.push_back({token, options, shared});
    }
    // A weak reference, so an observation does not keep the application alive and ending it after
    // the application is gone does nothing.
    std::weak_ptr<NSObject> weakSelf = weak_from_this();
    auto observation = std::make_shared<NSKeyValueObservation>([weakSelf, token] {
        auto self = std::static_pointer_cast<NSApplication>(weakSelf.lock());
        if (!self) return;
        std::lock_guard lock(self->mutex_);
        std::erase_if(self->appearanceObservations_,
                      [token](const AppearanceObservation& o) { return o.token == token; });
    });
    // The initial call is made before this function returns, so the handler runs when the caller
    // does not yet hold the observation.
    if (options & NSKeyValueObservingOptionInitial) {
        NSKeyValueObservedChange change;
        if (options & NSKeyValueObservingOptionNew) change.newValue = effectiveAppearance();
        (*shared)(*this, change);
    }
    return observation;
}

id NSApplication::targetForAction(SEL action) const {
    if (!action) return nullptr;
    // The application comes first: "terminate:" without a target reaches it even if the delegate
    // has such a method.
    if (respondsToSelector(action)) return std::const_pointer_cast<NSObject>(shared_from_this());
    auto target = std::dynamic_pointer_cast<RuntimeObject>(delegate());
    if (target && target->respondsToSelector(action)) return target;
    return nullptr;
}

// An explicit target that does not answer the action gives false; the chain is not tried instead.
// True means the message was sent, and the method's own result is dropped.
bool NSApplication::sendAction(SEL action, const id& target, const id& sender) {
    if (!action) return false;
    id receiver = target ? target : targetForAction(action);
    auto runtimeReceiver = std::dynamic_pointer_cast<RuntimeObject>(receiver);
    if (!runtimeReceiver || !runtimeReceiver->respondsToSelector(action)) return false;
    objc_msgSendv(runtimeReceiver.get(), action, actionArguments(action, sender));
    return true;
}

int NSApplicationMain(int, char*[]) {
    // Must come before run(), which blocks until the application stops.
    appkit_detail::programStarted();
    NSApplication::sharedApplication()->run();
    return 0;
}

namespace sim {

void Application::reset() {
    auto app = NSApplication::sharedApplication();
    // Goes through the setter so that observers of "delegate" learn of the change.
    app->setDelegate(nullptr);
    NSApplicationAccess::reset(*app);
}

bool Application::hasFinishedLaunching() {
    return NSApplicationAccess::launched(*NSApplication::sharedApplication());
}

bool Application::isTerminated() {
    return NSApplicationAccess::terminated(*NSApplication::sharedApplication());
}

std::size_t Application::terminationCount() {
    return NSApplicationAccess::terminations(*NSApplication::sharedApplication());
}

void Application::withCurrentEvent(const std::shared_ptr<NSEvent>& event,
                                   const std::function<void()>& handler) {
    auto app = NSApplication::sharedApplication();
    // Restores the earlier event in its destructor, so also when the handler throws. With event B
    // nested inside event A, currentEvent() gives B, then A again, then what was there before.
    struct Restore {
        NSApplication& app;
        std::shared_ptr<NSEvent> previous;
        ~Restore() { NSApplicationAccess::exchangeEvent(app, std::move(previous)); }
    } restore{*app, NSApplicationAccess::exchangeEvent(*app, event)};
    handler();
}

// Observers are notified only if the application has no appearance of its own that hides the
// change.
void Appearance::setSystemAppearance(const NSAppearanceName& name) {
    NSApplicationAccess::setSystemAppearance(*NSApplication::sharedApplication(), name);
}

void Appearance::setDark(bool dark) {
    setSystemAppearance(dark ? NSAppearanceNameDarkAqua : NSAppearanceNameAqua);
}

NSAppearanceName Appearance::systemAppearance() {
    return NSApplicationAccess::systemAppearance(*NSApplication::sharedApplication());
}

}  // namespace sim
