/*
 * Checks a swizzler that gives the application's delegate a generated subclass, so that registered
 * interceptors receive the application's callbacks as well as the delegate. ToyApplication sends
 * the callbacks, and the toy delegates and interceptors append what they receive to one shared
 * list, which the tests read as an ordered transcript. The application, the interceptor registry
 * and the once token outlive a single test, so the fixture resets them before each one. Within a
 * test, proxying again has no effect until the once token is reset.
 */
#include "platform/testing/MainBundle.h"
#include "platform/bundle/NSBundleTesting.h"
#include "platform/log/LogTesting.h"
#include "services/util/ZVUAppDelegateSwizzler.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "platform/bundle/NSBundle.h"
#include "platform/foundation/PropertyList.h"
#include "platform/log/Log.h"
#include "platform/runtime/RuntimeTesting.h"
#include "platform/testing/TemporaryFolder.h"
#include "platform/testing/ToyApplication.h"
#include "services/util/ZVULogger.h"
#include "services/util/ZVULoggerTesting.h"

namespace fs = std::filesystem;

namespace {

// Shared by the delegates and interceptors so that the order between them can be checked, not just
// the number of calls. A test clears it before a call whose transcript it compares, if earlier
// calls have left entries.
std::vector<std::string> calls;

using sim::ToyApplication;
using RestorationHandler = ToyApplication::RestorationHandler;

class ToyAppDelegate : public RuntimeObject {
  public:
    // The static local registers the class on first use and returns the same Class afterwards.
    // Tests rely on that when they compare it with object_getClass to tell whether a delegate has
    // been proxied.
    static Class runtimeClass() {
        static Class cls =
            ClassBuilder<ToyAppDelegate>("ToyAppDelegate")
                .method(ToyApplication::kContinue, &ToyAppDelegate::continueUserActivity)
                .method(ToyApplication::kDidRegister, &ToyAppDelegate::didRegister)
                .conformsTo(objc_getProtocol("NSApplicationDelegate"))
                .registerClass();
        return cls;
    }
    ToyAppDelegate() : RuntimeObject(runtimeClass()) {}
    // Lets a subclass pass its own runtime class; otherwise its objects would be plain
    // ToyAppDelegate instances to the runtime.
    explicit ToyAppDelegate(Class cls) : RuntimeObject(cls) {}

    // Returns the answer set by the test, so a case can choose what the delegate contributes to
    // the combined result.
    bool continueUserActivity(const id&, const std::string& activity, const RestorationHandler&) {
        calls.push_back("delegate " + activity);
        return answer;
    }
    // Records only the length: Data{1, 2, 3} gives "delegate token 3".
    void didRegister(const id&, const Data& token) {
        calls.push_back("delegate token " + std::to_string(token.size()));
    }
    bool answer = false;
};

// Inherits every callback.
class InheritingAppDelegate : public ToyAppDelegate {
  public:
    // Registers no methods of its own and names ToyAppDelegate's class as superclass, so the
    // callbacks are found only through inheritance.
    static Class runtimeClass() {
        static Class cls = ClassBuilder<InheritingAppDelegate>("InheritingAppDelegate",
                                                               ToyAppDelegate::runtimeClass())
                               .registerClass();
        return cls;
    }
    InheritingAppDelegate() : ToyAppDelegate(runtimeClass()) {}
};

// Implements no callback at all.
class BareAppDelegate : public RuntimeObject {
  public:
    // Still conforms to the protocol, because a delegate that does not is left unproxied.
    static Class runtimeClass() {
        static Class cls = ClassBuilder<BareAppDelegate>("BareAppDelegate")
                               .conformsTo(objc_getProtocol("NSApplicationDelegate"))
                               .registerClass();
        return cls;
    }
    BareAppDelegate() : RuntimeObject(runtimeClass()) {}
};

// Has no class of its own, so the runtime reports the root class, which does not conform to the
// delegate protocol. It serves the refusal paths, both as an interceptor and as the application's
// delegate.
class NotADelegate : public RuntimeObject {
  public:
    NotADelegate() : RuntimeObject(nullptr) {}
};

// The name tells several interceptors apart in the transcript, and the answer is what this one
// contributes to the combined result.
class ToyInterceptor : public RuntimeObject {
  public:
    static Class runtimeClass() {
        static Class cls =
            ClassBuilder<ToyInterceptor>("ToyInterceptor")
                .method(ToyApplication::kContinue,
                        [](ToyInterceptor& self, const id& app, const std::string& activity,
                           const RestorationHandler&) {
                            // Runs inside the callback, so it checks that the proxy passes on the
                            // application object itself as the first argument.
                            EXPECT_EQ(app, ToyApplication::shared());
                            calls.push_back(self.name + " " + activity);
                            return self.answer;
                        })
                .method(ToyApplication::kDidRegister,
                        [](ToyInterceptor& self, const id&, const Data& token) {
                            calls.push_back(self.name + " token " + std::to_string(token.size()));
                        })
                .conformsTo(objc_getProtocol("NSApplicationDelegate"))
                .registerClass();
        return cls;
    }
    explicit ToyInterceptor(std::string name = "interceptor", bool answer = false)
        : RuntimeObject(runtimeClass()), name(std::move(name)), answer(answer) {}
    std::string name;
    bool answer;
};

// Stops in the middle of the message code; each test adds the last digits. Adding "1008] " gives
// "[I-SWZ001008] ".
const std::string kCodePrefix = "[ZeveraUtilities/AppDelegateSwizzler][I-SWZ00";

// Gives each test an application without a delegate, an empty interceptor registry, a new log
// capture and a main bundle whose information list is empty, which leaves proxying enabled.
class AppDelegateSwizzlerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::resetZVULoggerForTesting();
        ToyApplication::runtimeClass();
        ToyApplication::shared()->setDelegate(nullptr);
        ZVUAppDelegateSwizzler::clearInterceptors();
        // Proxying is done once per process. Without this reset, only the first test to proxy
        // would have any effect and the later ones would find their delegates untouched.
        ZVUAppDelegateSwizzler::resetProxyOriginalDelegateOnceToken();
        calls.clear();
        folder_.emplace("util-swizzler");
        bundle_ = *folder_ / "Test.app";
        writeInfo({});
    }
    // The main bundle path is cleared before the folder is removed, so the main bundle never
    // points at a deleted folder.
    void TearDown() override {
        ToyApplication::shared()->setDelegate(nullptr);
        sim::clearMainBundlePath();
        folder_.reset();
        sim::resetZVULoggerForTesting();
    }
    // A new bundle folder per call, since the main bundle is read once per path.
    void writeInfo(const Dictionary& info) {
        // A failed ASSERT returns from this helper only; the calling test goes on.
        ASSERT_TRUE(sim::useMainBundle(bundle_ / std::to_string(++bundles_), info));
    }
    // Flushes first, so messages the logger has not yet written out are found too. The capture
    // lives as long as the fixture, so a match may come from any earlier step of the same test.
    bool logged(const std::string& fragment) {
        sim::flushZVULogger();
        return capture_.containsSubstring(fragment);
    }
    std::shared_ptr<ToyAppDelegate> installDelegate() {
        auto delegate = std::make_shared<ToyAppDelegate>();
        ToyApplication::shared()->setDelegate(delegate);
        return delegate;
    }

    sim::LogCapture capture_;
    // Optional so that SetUp can create the folder and TearDown can remove it at a chosen point,
    // before the fixture itself is destroyed.
    std::optional<sim::TemporaryFolder> folder_;
    fs::path bundle_;
    int bundles_ = 0;
};

}  // namespace

TEST_F(AppDelegateSwizzlerTest, InterceptorsSeeTheCallBeforeTheDelegateAndAnswersAreOred) {
    struct Case {
        bool first, second, delegate, expected;
    };
    // In the second case the first interceptor answers true and the others false: the result is
    // true, yet all three are still called. In the third only the delegate answers true, and that
    // is enough.
    const std::vector<Case> cases = {
        {false, false, false, false},
        {true, false, false, true},
        {false, false, true, true},
    };
    auto delegate = installDelegate();
    // Has to come before proxying, since the message checked below is logged during that call. The
    // level lasts until TearDown resets the logger.
    ZVUSetLoggerLevel(ZVULoggerLevel::Debug);
    ZVUAppDelegateSwizzler::proxyOriginalDelegate();
    EXPECT_TRUE(logged(kCodePrefix +
                       "1008] Successfully created App Delegate Proxy automatically. To disable "
                       "the proxy, set the flag ZeveraUtilitiesAppDelegateProxyEnabled to NO "
                       "(Boolean) in the Info.plist"));
    // rfind with position 0 returns 0 only if the text starts with the prefix. The rest of the
    // generated name is left open.
    EXPECT_EQ(NSStringFromClass(object_getClass(delegate)).rfind("ZVU_ToyAppDelegate-", 0), 0u);
    EXPECT_EQ(class_getSuperclass(object_getClass(delegate)), ToyAppDelegate::runtimeClass());
    // The description keeps showing the original class name, although the object's class is now
    // the generated subclass.
    EXPECT_EQ(delegate->description().rfind("<ToyAppDelegate: 0x", 0), 0u)
        << delegate->description();
    EXPECT_EQ(ZVUAppDelegateSwizzler::originalDelegate(), delegate);
    EXPECT_TRUE(ZVUAppDelegateObserver::sharedInstance()->isObserving());

    for (const auto& c : cases) {
        // The proxy looks up interceptors at the time of each call, so every case can swap them
        // without proxying again.
        ZVUAppDelegateSwizzler::clearInterceptors();
        // Both are kept in locals because registration does not keep an interceptor alive; a
        // temporary would be gone before the call.
        auto first = std::make_shared<ToyInterceptor>("first", c.first);
        auto second = std::make_shared<ToyInterceptor>("second", c.second);
        ASSERT_TRUE(ZVUAppDelegateSwizzler::registerAppDelegateInterceptor(first));
        ASSERT_TRUE(ZVUAppDelegateSwizzler::registerAppDelegateInterceptor(second));
        delegate->answer = c.delegate;
        calls.clear();
        EXPECT_EQ(ToyApplication::shared()->continueUserActivity("a"), c.expected);
        ASSERT_EQ(calls.size(), 3u);
        EXPECT_EQ(calls.back(), "delegate a");  // the delegate runs last
    }
    // Installed once per process.
    Class proxy = object_getClass(delegate);
    ZVUAppDelegateSwizzler::proxyOriginalDelegate();
    EXPECT_EQ(object_getClass(delegate), proxy);
}

TEST_F(AppDelegateSwizzlerTest, TheInformationListSwitchesDecide) {
    struct Case {
        Dictionary info;
        bool enabled;
    };
    // An absent key means enabled, and a false under either key disables. Only booleans and
    // numbers count as a switch: the number 0 disables, while the string "NO" is not read as false
    // and leaves proxying on.
    const std::vector<Case> cases = {
        {{}, true},
        {{{"ZeveraUtilitiesAppDelegateProxyEnabled", false}}, false},
        {{{"ZeveraUtilitiesAppDelegateProxyEnabled", "NO"}}, true},
        {{{"ZeveraUtilitiesAppDelegateProxyEnabled", 0}}, false},
        {{{"ZeveraUtilitiesAppDelegateProxyEnabled", 1}}, true},
        {{{"ReruzeraAppDelegateProxyEnabled", false}}, false},
        {{{"ReruzeraAppDelegateProxyEnabled", true},
          {"ZeveraUtilitiesAppDelegateProxyEnabled", true}},
         true},
    };
    for (const auto& c : cases) {
        writeInfo(c.info);
        EXPECT_EQ(ZVUAppDelegateSwizzler::isAppDelegateProxyEnabled(), c.enabled)
            << Value(c.info).description();
        EXPECT_EQ(ZVUSceneDelegateSwizzler::isSceneDelegateProxyEnabled(), c.enabled);
    }

    // The last case left proxying enabled, so the list is switched off again before the effect on
    // a real delegate is checked.
    writeInfo({{"ZeveraUtilitiesAppDelegateProxyEnabled", false}});
    auto delegate = installDelegate();
    ZVUAppDelegateSwizzler::proxyOriginalDelegate();
    // When disabled, the delegate keeps its class and is not remembered as the original delegate
    // either.
    EXPECT_EQ(object_getClass(delegate), ToyAppDelegate::runtimeClass());
    EXPECT_EQ(ZVUAppDelegateSwizzler::originalDelegate(), nullptr);
    EXPECT_TRUE(logged(kCodePrefix + "1011] App Delegate Proxy is disabled. "));
    EXPECT_EQ(ZVUAppDelegateSwizzler::correctAppDelegateProxyKey(),
              "ZeveraUtilitiesAppDelegateProxyEnabled");
    EXPECT_EQ(ZVUAppDelegateSwizzler::correctAlternativeWhenAppDelegateProxyNotCreated(), "");
}

TEST_F(AppDelegateSwizzlerTest, RegistrationRefusesBadInterceptorsAndForgetsDeadOnes) {
    EXPECT_FALSE(ZVUAppDelegateSwizzler::registerAppDelegateInterceptor(nullptr));
    EXPECT_TRUE(logged(kCodePrefix + "1000] AppDelegateProxy cannot add nil interceptor."));
    EXPECT_FALSE(
        ZVUAppDelegateSwizzler::registerAppDelegateInterceptor(std::make_shared<NotADelegate>()));
    EXPECT_TRUE(logged(kCodePrefix + "1001] AppDelegateProxy interceptor does not conform to "
                                     "UIApplicationDelegate"));
    EXPECT_TRUE(ZVUAppDelegateSwizzler::interceptors().empty());

    auto delegate = installDelegate();
    ZVUAppDelegateSwizzler::proxyOriginalDelegate();
    auto kept = std::make_shared<ToyInterceptor>("kept");
    auto first = ZVUAppDelegateSwizzler::registerAppDelegateInterceptor(kept);
    // Registering the same object again returns the same ID and adds no entry. That is why the
    // count below is 2, for kept and gone, after three successful registrations.
    auto again = ZVUAppDelegateSwizzler::registerAppDelegateInterceptor(kept);
    ASSERT_TRUE(first);
    EXPECT_EQ(first, again);
    EXPECT_EQ(first->rfind("ZVU_0x", 0), 0u);
    // Declared outside the block so that the ID outlives its interceptor, whose only strong
    // reference ends with the block.
    std::optional<std::string> goneID;
    {
        auto gone = std::make_shared<ToyInterceptor>("gone");
        goneID = ZVUAppDelegateSwizzler::registerAppDelegateInterceptor(gone);
    }
    // The dead interceptor still has its entry here. It is removed only when the next callback
    // finds the object gone, which the following call triggers.
    EXPECT_EQ(ZVUAppDelegateSwizzler::interceptors().size(), 2u);
    ToyApplication::shared()->continueUserActivity("b");
    EXPECT_EQ(calls, (std::vector<std::string>{"kept b", "delegate b"}));
    EXPECT_TRUE(logged(kCodePrefix + "1010] AppDelegateProxy cannot find interceptor with ID " +
                       *goneID + ". Removing the interceptor."));
    EXPECT_EQ(ZVUAppDelegateSwizzler::interceptors().size(), 1u);

    ZVUAppDelegateSwizzler::unregisterAppDelegateInterceptorWithID(std::nullopt);
    EXPECT_TRUE(
        logged(kCodePrefix + "1003] AppDelegateProxy cannot unregister empty interceptor ID."));
    // The callback above has already dropped this entry, so the ID is now reported as not
    // registered.
    ZVUAppDelegateSwizzler::unregisterAppDelegateInterceptorWithID(goneID);
    EXPECT_TRUE(logged(kCodePrefix +
                       "1004] AppDelegateProxy cannot unregister interceptor that was not "
                       "registered. Interceptor ID " +
                       *goneID));
    ZVUAppDelegateSwizzler::unregisterAppDelegateInterceptorWithID(first);
    EXPECT_TRUE(ZVUAppDelegateSwizzler::interceptors().empty());
    calls.clear();
    // The delegate is still proxied but has no interceptors left, and its own implementation must
    // still run.
    ToyApplication::shared()->continueUserActivity("c");
    EXPECT_EQ(calls, std::vector<std::string>{"delegate c"});
}

TEST_F(AppDelegateSwizzlerTest, MissingImplementationsReachOnlyInterceptorsInheritedOnesRunAfter) {
    auto interceptor = std::make_shared<ToyInterceptor>("interceptor", false);
    // Registered before any proxying and used for both delegates below; resetting the once token
    // does not remove it.
    ZVUAppDelegateSwizzler::registerAppDelegateInterceptor(interceptor);

    auto bare = std::make_shared<BareAppDelegate>();
    ToyApplication::shared()->setDelegate(bare);
    // Establishes that the delegate lacks the callback before proxying. The generated subclass
    // then supplies one, which calls the interceptor and has no original implementation to call
    // after it.
    EXPECT_FALSE(bare->respondsToSelector(ToyApplication::kContinue));
    ZVUAppDelegateSwizzler::proxyOriginalDelegate();
    EXPECT_TRUE(ToyApplication::shared()->continueUserActivity("d") == false);
    EXPECT_EQ(calls, std::vector<std::string>{"interceptor d"});

    // Without this the second delegate would not be proxied, because the first has used up the
    // once token.
    ZVUAppDelegateSwizzler::resetProxyOriginalDelegateOnceToken();
    auto inheriting = std::make_shared<InheritingAppDelegate>();
    // The interceptor answers false, so a true result can only come from the implementation
    // inherited from ToyAppDelegate.
    inheriting->answer = true;
    ToyApplication::shared()->setDelegate(inheriting);
    ZVUAppDelegateSwizzler::proxyOriginalDelegate();
    calls.clear();
    EXPECT_TRUE(ToyApplication::shared()->continueUserActivity("e"));
    EXPECT_EQ(calls, (std::vector<std::string>{"interceptor e", "delegate e"}));
}

TEST_F(AppDelegateSwizzlerTest, ANewApplicationDelegateReleasesTheProxiedOne) {
    auto delegate = installDelegate();
    ZVUAppDelegateSwizzler::proxyOriginalDelegate();
    Class proxy = object_getClass(delegate);
    ASSERT_EQ(ZVUAppDelegateSwizzler::originalDelegate(), delegate);

    auto replacement = std::make_shared<ToyAppDelegate>();
    // Setting another delegate is what makes the swizzler forget the old one and stop observing.
    // The replacement is not proxied in turn, as its unchanged class shows below.
    ToyApplication::shared()->setDelegate(replacement);
    EXPECT_EQ(ZVUAppDelegateSwizzler::originalDelegate(), nullptr);
    EXPECT_FALSE(ZVUAppDelegateObserver::sharedInstance()->isObserving());
    EXPECT_EQ(object_getClass(delegate), proxy);  // the old object keeps its subclass
    EXPECT_EQ(object_getClass(replacement), ToyAppDelegate::runtimeClass());
}

TEST_F(AppDelegateSwizzlerTest, RemoteNotificationCallbacksAreInterceptedOnceExtended) {
    auto delegate = installDelegate();
    auto interceptor = std::make_shared<ToyInterceptor>("interceptor");
    ZVUAppDelegateSwizzler::registerAppDelegateInterceptor(interceptor);
    ZVUAppDelegateSwizzler::proxyOriginalDelegate();
    // The interceptor implements this callback too but is not called: plain proxying leaves the
    // remote notification methods alone.
    ToyApplication::shared()->registerForRemoteNotifications(Data{1, 2, 3});
    EXPECT_EQ(calls, std::vector<std::string>{"delegate token 3"});

    calls.clear();
    // Takes effect on a delegate that is already proxied, without resetting the once token, and
    // adds the remote notification methods to the interception.
    ZVUAppDelegateSwizzler::proxyOriginalDelegateIncludingAPNSMethods();
    EXPECT_EQ(ZVUAppDelegateSwizzler::originalDelegate(), delegate);
    EXPECT_TRUE(ZVUAppDelegateObserver::sharedInstance()->isObserving());
    ToyApplication::shared()->registerForRemoteNotifications(Data{1, 2, 3});
    EXPECT_EQ(calls, (std::vector<std::string>{"interceptor token 3", "delegate token 3"}));
    // The user-activity interception still holds.
    calls.clear();
    ToyApplication::shared()->continueUserActivity("f");
    EXPECT_EQ(calls, (std::vector<std::string>{"interceptor f", "delegate f"}));
}

TEST_F(AppDelegateSwizzlerTest, DelegatesThatCannotBeProxiedStayAsTheyAre) {
    ZVUAppDelegateSwizzler::proxyOriginalDelegate();  // no delegate at all
    EXPECT_TRUE(logged(kCodePrefix +
                       "1014] App Delegate does not conform to UIApplicationDelegate protocol. "));

    // Reset before each attempt in this test, so that none is skipped as a repeat of the one
    // before.
    ZVUAppDelegateSwizzler::resetProxyOriginalDelegateOnceToken();
    auto stranger = std::make_shared<NotADelegate>();
    ToyApplication::shared()->setDelegate(stranger);
    ZVUAppDelegateSwizzler::proxyOriginalDelegate();
    // No subclass was made: the object still reports the root class it started with.
    EXPECT_EQ(object_getClass(stranger), RuntimeObject::rootClass());

    // When the subclass cannot be made, the delegate is still kept, unproxied.
    ZVUAppDelegateSwizzler::resetProxyOriginalDelegateOnceToken();
    auto delegate = installDelegate();
    // Must be set after the delegate is installed and before proxying, because it is given the
    // delegate's class and makes the next subclass allocation for it fail.
    sim::failNextAllocateClassPair(object_getClass(delegate));
    ZVUAppDelegateSwizzler::proxyOriginalDelegate();
    EXPECT_EQ(object_getClass(delegate), ToyAppDelegate::runtimeClass());
    EXPECT_EQ(ZVUAppDelegateSwizzler::originalDelegate(), delegate);
    EXPECT_TRUE(logged(kCodePrefix +
                       "1006] Cannot create a proxy for App Delegate. Subclass already exists. "
                       "Original Class: ToyAppDelegate, subclass: Nil"));
}

// Resetting the token allows a second attempt on an object whose class is already the generated
// one. The class must stay the same, and one activity must produce one entry per receiver; a
// second layer of interception would show up as a repeated "interceptor g".
TEST_F(AppDelegateSwizzlerTest, ProxyingAnAlreadyProxiedDelegateAgainKeepsOneCallEach) {
    auto delegate = installDelegate();
    auto interceptor = std::make_shared<ToyInterceptor>("interceptor");
    ZVUAppDelegateSwizzler::registerAppDelegateInterceptor(interceptor);
    ZVUAppDelegateSwizzler::proxyOriginalDelegate();
    Class proxy = object_getClass(delegate);
    ZVUAppDelegateSwizzler::resetProxyOriginalDelegateOnceToken();
    ZVUAppDelegateSwizzler::proxyOriginalDelegate();
    EXPECT_EQ(object_getClass(delegate), proxy);
    EXPECT_EQ(ZVUAppDelegateSwizzler::originalDelegate(), delegate);
    ToyApplication::shared()->continueUserActivity("g");
    EXPECT_EQ(calls, (std::vector<std::string>{"interceptor g", "delegate g"}));
}

TEST_F(AppDelegateSwizzlerTest, TheApplicationIsFoundByName) {
    EXPECT_EQ(ZVUAppDelegateSwizzler::sharedApplication(), ToyApplication::shared());
    // The container does not own its object: it returns the object while the block holds it, and
    // null once the block has ended.
    auto container = std::make_shared<ZVUZeroingWeakContainer>();
    {
        auto object = std::make_shared<ToyInterceptor>();
        container->setObject(object);
        EXPECT_EQ(container->object(), object);
    }
    EXPECT_EQ(container->object(), nullptr);
}
