/*
 * Swaps the application delegate's class at run time for a generated subclass, so that registered
 * interceptors hear of delegate callbacks before the delegate's own implementation runs. The
 * callbacks are written as carriers on a donor class and copied into the subclass. The replaced
 * implementations go into a table attached to the delegate, where the carriers find them again.
 * The remote notification callbacks are added by a second step, which needs the subclass and table
 * left by the first. An observer on the application drops the stored delegate once another one
 * takes its place.
 */
#include "services/util/ZVUAppDelegateSwizzler.h"

#include <mutex>

#include "platform/bundle/NSBundle.h"
#include "platform/foundation/UUID.h"
#include "services/util/ZVUAppEnvironmentUtil.h"
#include "services/util/ZVULogger.h"

namespace {

const char* const kSwizzlerService = "[ZeveraUtilities/AppDelegateSwizzler]";
// Both keys name objects attached to the delegate itself, so a carrier can find the real class and
// implementations from self alone.
const char* const kRealClassKey = "ZVU_realClass";
const char* const kRealIMPBySelectorKey = "ZVU_realIMPBySelector";
// Starts both subclass names and interceptor IDs. alreadyProxied() tests for it, so
// createSubclassWithObject() must go on using the same prefix.
const char* const kProxyPrefix = "ZVU_";

const SEL kContinueUserActivity = "application:continueUserActivity:restorationHandler:";
const SEL kDescription = "description";
const SEL kFakeDescription = "fakeDescription";
const SEL kDidRegister = "application:didRegisterForRemoteNotificationsWithDeviceToken:";
// The donor_ selectors are where the carriers sit on the donor class. They are installed in the
// subclass under the matching selector without donor_.
const SEL kDonorDidRegister = "application:donor_didRegisterForRemoteNotificationsWithDeviceToken:";
const SEL kDidFail = "application:didFailToRegisterForRemoteNotificationsWithError:";
const SEL kDonorDidFail = "application:donor_didFailToRegisterForRemoteNotificationsWithError:";
const SEL kDidReceive = "application:didReceiveRemoteNotification:";
const SEL kDonorDidReceive = "application:donor_didReceiveRemoteNotification:";

// Pads the number to six digits, so 1000 gives I-SWZ001000.
std::string swizzlerCode(long long number) {
    return ZVUMessageCode("I-SWZ%06ld", number);
}

using ImplementationTable = std::map<std::string, IMP>;

// mutex guards the interceptors, the delegate and the two classes, while each once mutex guards
// its own flag. The install steps take mutex while holding a once mutex, so code holding mutex
// must not take a once mutex, or two threads could block each other.
struct State {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<ZVUZeroingWeakContainer>> interceptors;
    // Set by reassignAppDelegate() and cleared by forgetProxiedDelegate(). The observer compares
    // against it to tell whether the delegate being replaced is the proxied one.
    id proxiedDelegate;
    Class realClass = nullptr;
    Class subclass = nullptr;
    std::mutex proxyOnce;
    // Set before the work starts, so a failed attempt also counts as done until
    // resetProxyOriginalDelegateOnceToken() runs.
    bool proxied = false;
    std::mutex remoteNotificationsOnce;
    bool remoteNotificationsProxied = false;
};

State& state() {
    // Built on first use, so it is ready even for a caller that runs during static initialization.
    static State s;
    return s;
}

Protocol* applicationDelegateProtocol() {
    return objc_getProtocol("NSApplicationDelegate");
}

bool conformsToApplicationDelegate(const id& object) {
    // A null object makes the cast yield null, so null counts as not conforming and callers need
    // no check of their own.
    auto* runtimeObject = dynamic_cast<RuntimeObject*>(object.get());
    return runtimeObject && runtimeObject->conformsToProtocol(applicationDelegateProtocol());
}

// A switch counts as YES unless it is a number, whose boolean value counts.
bool switchAllows(const Value* value) {
    if (!value) return true;
    if (value->isBool()) return *value->asBool();
    // 0 turns the switch off, while 1 or 0.5 leaves it on. A number that yields no double falls
    // back to 1 and counts as on, and a string such as "NO" falls through to true below.
    if (value->isNumber()) return value->asDouble().value_or(1) != 0;
    return true;
}

// Returns null for an object that createSubclassWithObject() has not marked.
Class realClassOf(const NSObject& object) {
    auto stored = std::static_pointer_cast<NSObject>(object.associatedObject(kRealClassKey));
    return dynamic_cast<objc_class*>(stored.get());
}

std::shared_ptr<const ImplementationTable> realImplementationsOf(const NSObject& object) {
    // The returned pointer shares ownership, so the table stays alive for a caller even if a newer
    // one is attached meanwhile.
    return std::static_pointer_cast<const ImplementationTable>(
        object.associatedObject(kRealIMPBySelectorKey));
}

void attachRealImplementations(NSObject& object, const ImplementationTable& table) {
    // Stores a fresh copy instead of changing the attached table, so a carrier still reading the
    // earlier table is not disturbed.
    object.setAssociatedObject(kRealIMPBySelectorKey, std::make_shared<ImplementationTable>(table));
}

// A delegate already carrying a proxy subclass made here: subclassing it
// again would record the carriers themselves as the real implementations,
// and every callback would then call itself without end.
bool alreadyProxied(const id& delegate) {
    Class current = object_getClass(delegate);
    Class real = realClassOf(*delegate);
    // The recorded class alone proves nothing, because createSubclassWithObject() attaches it
    // before its size check and can then give up, leaving the object in its real class. The object
    // must also be in a prefixed class directly below the recorded one, as ZVU_AppDelegate-<UUID>
    // is below AppDelegate.
    return real && current != real && NSStringFromClass(current).rfind(kProxyPrefix, 0) == 0 &&
           class_getSuperclass(current) == real;
}

void forgetProxiedDelegate() {
    // Declared before the lock so that it is destroyed after it. Letting go of the delegate may
    // run its destructor, which could call back into code that needs the mutex.
    id released;  // released outside the lock
    std::lock_guard<std::mutex> lock(state().mutex);
    released = std::move(state().proxiedDelegate);
}

// The carriers: each first tells the interceptors, then runs the delegate's
// own implementation.
std::any continueUserActivityCarrier(RuntimeObject& self, SEL, const Arguments& args) {
    IMP real =
        ZVUAppDelegateSwizzler::originalImplementationForSelector(kContinueUserActivity, self);
    bool result = false;
    ZVUAppDelegateSwizzler::notifyInterceptorsWithMethodSelector(
        kContinueUserActivity, [&](RuntimeObject& interceptor) {
            // The answer is taken before it is merged. Writing the call to the right of the ||
            // would skip the remaining interceptors after the first true.
            bool answered =
                runtime_cast<bool>(objc_msgSendv(&interceptor, kContinueUserActivity, args));
            result = result || answered;
        });
    // Null when the delegate has no implementation of its own, and the result then rests on the
    // interceptors. With answers of false from an interceptor and true from the delegate, the
    // carrier returns true.
    if (real) {
        bool answered = runtime_cast<bool>((*real)(self, kContinueUserActivity, args));
        result = result || answered;
    }
    return result;
}

std::any fakeDescriptionCarrier(RuntimeObject& self, SEL, const Arguments&) {
    // Reports the real class, so text made from the delegate shows AppDelegate and not the
    // generated name. Without a recorded class, the superclass of the current class serves
    // instead.
    Class real = realClassOf(self);
    if (!real) real = class_getSuperclass(object_getClass(&self));
    return std::string("<" + NSStringFromClass(real) + ": " + objectAddressText(&self) + ">");
}

Implementation::Body remoteNotificationCarrier(SEL callback) {
    // The callback selector is captured because the carrier is registered on the donor under a
    // different name. The table lookup and the calls to interceptors and delegate all need the
    // name the application uses.
    return [callback](RuntimeObject& self, SEL, const Arguments& args) -> std::any {
        IMP real = ZVUAppDelegateSwizzler::originalImplementationForSelector(callback, self);
        objc_method_description invocation =
            ZVUAppDelegateSwizzler::appDelegateInvocationForSelector(callback);
        ZVUAppDelegateSwizzler::notifyInterceptorsWithMethodSelector(
            callback, [&](RuntimeObject& interceptor) {
                // The name is unset when the protocol lookup finds no such optional method.
                // Interceptors are then skipped, but the delegate's own implementation still runs.
                if (invocation.name) objc_msgSendv(&interceptor, callback, args);
            });
        if (real) (*real)(self, callback, args);
        return {};
    };
}

}  // namespace

// ----------------------------------------------------------------------------
// Containers and the observer

Class ZVUZeroingWeakContainer::runtimeClass() {
    // The static makes registration happen once, on the first call, even with several threads.
    static Class cls = ClassBuilder<ZVUZeroingWeakContainer>("ZVUZeroingWeakContainer")
                           .ivar("_object", &ZVUZeroingWeakContainer::object_)
                           .registerClass();
    return cls;
}

Class ZVUSceneZeroingWeakContainer::runtimeClass() {
    static Class cls = ClassBuilder<ZVUSceneZeroingWeakContainer>("ZVUSceneZeroingWeakContainer")
                           .ivar("_object", &ZVUSceneZeroingWeakContainer::object_)
                           .registerClass();
    return cls;
}

Class ZVUAppDelegateObserver::runtimeClass() {
    static Class cls = ClassBuilder<ZVUAppDelegateObserver>("ZVUAppDelegateObserver")
                           .ivar("_isObserving", &ZVUAppDelegateObserver::isObserving_)
                           .registerClass();
    return cls;
}

std::shared_ptr<ZVUAppDelegateObserver> ZVUAppDelegateObserver::sharedInstance() {
    // Must be owned by a shared_ptr, since observeUIApplication() calls shared_from_this().
    static const auto instance = std::make_shared<ZVUAppDelegateObserver>();
    return instance;
}

void ZVUAppDelegateObserver::observeUIApplication() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Makes repeated calls harmless: reassignAppDelegate() calls this after each reassignment,
    // whether or not an observation is still in place.
    if (isObserving_) return;
    id application = ZVUAppDelegateSwizzler::sharedApplication();
    auto* observed = dynamic_cast<RuntimeObject*>(application.get());
    if (!observed) return;
    // The callback holds the observer weakly, so the application's observation does not keep it
    // alive. A change that arrives after the observer is gone is ignored.
    std::weak_ptr<ZVUAppDelegateObserver> weakSelf =
        std::static_pointer_cast<ZVUAppDelegateObserver>(shared_from_this());
    observation_ = observed->addObserverForKeyPath(
        "delegate", [weakSelf](const std::string& keyPath, const id& oldValue, const id& newValue) {
            if (auto self = weakSelf.lock()) {
                self->observeValueForKeyPath(keyPath, oldValue, newValue);
            }
        });
    application_ = application;
    // Set last, so a call that found no application leaves the flag false and a later call can try
    // again.
    isObserving_ = true;
}

void ZVUAppDelegateObserver::observeValueForKeyPath(const std::string& keyPath, const id& oldValue,
                                                    const id& newValue) {
    if (keyPath != "delegate" || newValue == oldValue) return;
    // Acts just when the proxied delegate is the one being replaced. Setting a first delegate, or
    // replacing one that was never proxied, changes nothing here.
    if (!oldValue || oldValue != ZVUAppDelegateSwizzler::originalDelegate()) return;
    forgetProxiedDelegate();
    id application;
    std::uint64_t observation = 0;
    {
        // Takes the details and clears the flag under the lock, then removes the observation after
        // unlocking, so the call into the application runs without mutex_ held. A second caller
        // finds the flag false and leaves, so the observation is removed once.
        std::lock_guard<std::mutex> lock(mutex_);
        if (!isObserving_) return;
        application = application_.lock();
        observation = observation_;
        isObserving_ = false;
        application_.reset();
    }
    // The application is held weakly and may be gone, in which case there is nothing to remove.
    if (auto* observed = dynamic_cast<RuntimeObject*>(application.get())) {
        observed->removeObserverForKeyPath(observation);
    }
}

bool ZVUAppDelegateObserver::isObserving() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return isObserving_;
}

// ----------------------------------------------------------------------------
// Switches and lookups

bool ZVUAppDelegateSwizzler::isAppDelegateProxyEnabled() {
    // Either key can turn the proxy off, but both must allow it for it to be on. With neither key
    // present it is on.
    auto bundle = NSBundle::mainBundle();
    return switchAllows(bundle->objectForInfoDictionaryKey(kAppDelegateProxyEnabledPlistKey)) &&
           switchAllows(
               bundle->objectForInfoDictionaryKey(kReruzeraAppDelegateProxyEnabledPlistKey));
}

std::string ZVUAppDelegateSwizzler::correctAppDelegateProxyKey() {
    // The choice affects just the key named in the log text; isAppDelegateProxyEnabled() reads
    // both keys regardless.
    return NSClassFromString("RZRCore") ? kReruzeraAppDelegateProxyEnabledPlistKey
                                        : kAppDelegateProxyEnabledPlistKey;
}

std::string ZVUAppDelegateSwizzler::correctAlternativeWhenAppDelegateProxyNotCreated() {
    return NSClassFromString("RZRCore")
               ? "To log deep link campaigns manually, call the methods in "
                 "ZAROduzozova+AppDelegate.h."
               : "";
}

id ZVUAppDelegateSwizzler::sharedApplication() {
    // Callers must handle null, which is returned in an app extension and when the class or its
    // accessor is absent.
    if (ZVUAppEnvironmentUtil::isAppExtension()) return nullptr;
    Class applicationClass = NSClassFromString("NSApplication");
    // The class of a class object is its metaclass, so this asks whether the class method
    // sharedApplication exists, not an instance method.
    if (!applicationClass ||
        !class_respondsToSelector(object_getClass(applicationClass), "sharedApplication")) {
        return nullptr;
    }
    return objc_msgSend<id>(applicationClass, "sharedApplication");
}

id ZVUAppDelegateSwizzler::originalDelegate() {
    // Gives null until reassignAppDelegate() has stored a delegate, and again after the observer
    // has dropped it.
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().proxiedDelegate;
}

Class ZVUAppDelegateSwizzler::donorClass() {
    static Class cls = [] {
        Class donor =
            objc_allocateClassPair(RuntimeObject::rootClass(), "ZVUAppDelegateSwizzler", 0);
        // The encoding must match the carrier's signature: B for a bool result, @ and : for self
        // and the selector, two objects, and @? for the block. The notification carriers use v for
        // no result, followed by self, the selector and two objects.
        class_addMethod(donor, kContinueUserActivity,
                        Implementation::make(continueUserActivityCarrier), "B@:@@@?");
        class_addMethod(donor, kFakeDescription, Implementation::make(fakeDescriptionCarrier),
                        "@@:");
        class_addMethod(donor, kDonorDidRegister,
                        Implementation::make(remoteNotificationCarrier(kDidRegister)), "v@:@@");
        class_addMethod(donor, kDonorDidFail,
                        Implementation::make(remoteNotificationCarrier(kDidFail)), "v@:@@");
        class_addMethod(donor, kDonorDidReceive,
                        Implementation::make(remoteNotificationCarrier(kDidReceive)), "v@:@@");
        objc_registerClassPair(donor);
        return donor;
    }();
    return cls;
}

// ----------------------------------------------------------------------------
// Interceptors

std::optional<std::string> ZVUAppDelegateSwizzler::registerAppDelegateInterceptor(
    const id& interceptor) {
    if (!interceptor) {
        ZVULogError(kSwizzlerService, false, swizzlerCode(1000),
                    "AppDelegateProxy cannot add nil interceptor.");
        return std::nullopt;
    }
    if (!conformsToApplicationDelegate(interceptor)) {
        ZVULogError(kSwizzlerService, false, swizzlerCode(1001),
                    "AppDelegateProxy interceptor does not conform to UIApplicationDelegate");
        return std::nullopt;
    }
    // The ID comes from the object's address, so registering the same object twice returns the
    // same ID and replaces the earlier container instead of adding a second entry.
    std::string interceptorID = std::string(kProxyPrefix) + objectAddressText(interceptor.get());
    if (interceptorID.empty()) {
        ZVULogError(kSwizzlerService, false, swizzlerCode(1002),
                    "AppDelegateProxy cannot create Interceptor ID.");
        return std::nullopt;
    }
    auto container = std::make_shared<ZVUZeroingWeakContainer>(interceptor);
    std::lock_guard<std::mutex> lock(state().mutex);
    state().interceptors[interceptorID] = std::move(container);
    return interceptorID;
}

void ZVUAppDelegateSwizzler::unregisterAppDelegateInterceptorWithID(
    const std::optional<std::string>& interceptorID) {
    if (!interceptorID) {
        ZVULogError(kSwizzlerService, false, swizzlerCode(1003),
                    "AppDelegateProxy cannot unregister empty interceptor ID.");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        auto& table = state().interceptors;
        auto it = table.find(*interceptorID);
        // The entry must exist and its object must still be alive. An entry whose object is gone
        // is reported as not registered, and stays until the next notification pass removes it.
        if (it != table.end() && it->second->object()) {
            table.erase(it);
            return;
        }
    }
    ZVULogError(kSwizzlerService, false, swizzlerCode(1004),
                "AppDelegateProxy cannot unregister interceptor that was not registered. "
                "Interceptor ID %@",
                *interceptorID);
}

std::map<std::string, std::shared_ptr<ZVUZeroingWeakContainer>>
ZVUAppDelegateSwizzler::interceptors() {
    std::lock_guard<std::mutex> lock(state().mutex);
    // Returns a copy of the map, though the containers in it are shared with the live table.
    return state().interceptors;
}

void ZVUAppDelegateSwizzler::clearInterceptors() {
    // Declared before the lock and filled by a swap, so the containers are destroyed after the
    // mutex is released.
    std::map<std::string, std::shared_ptr<ZVUZeroingWeakContainer>> released;
    std::lock_guard<std::mutex> lock(state().mutex);
    released.swap(state().interceptors);
}

void ZVUAppDelegateSwizzler::resetProxyOriginalDelegateOnceToken() {
    {
        // Clears the flags only: the delegate keeps its subclass and attached table. The next
        // proxyOriginalDelegate() then finds it already proxied and reuses that subclass.
        std::lock_guard<std::mutex> lock(state().proxyOnce);
        state().proxied = false;
    }
    std::lock_guard<std::mutex> lock(state().remoteNotificationsOnce);
    state().remoteNotificationsProxied = false;
}

void ZVUAppDelegateSwizzler::notifyInterceptorsWithMethodSelector(
    SEL methodSelector, const std::function<void(RuntimeObject& interceptor)>& callback) {
    // Walks a copy, so a callback may register or unregister interceptors without blocking on the
    // mutex or breaking the loop. One unregistered during the pass is still called if it is alive.
    // The order follows the IDs, not the order of registration.
    for (const auto& [interceptorID, container] : interceptors()) {
        id interceptor = container->object();
        if (!interceptor) {
            ZVULogWarning(kSwizzlerService, false, swizzlerCode(1010),
                          "AppDelegateProxy cannot find interceptor with ID %@. Removing the "
                          "interceptor.",
                          interceptorID);
            std::lock_guard<std::mutex> lock(state().mutex);
            auto it = state().interceptors.find(interceptorID);
            // A new object at the same address may have registered under this ID since the copy
            // was made. Comparing containers keeps that newer entry from being erased with the
            // dead one.
            if (it != state().interceptors.end() && it->second == container) {
                state().interceptors.erase(it);
            }
            continue;
        }
        auto* target = dynamic_cast<RuntimeObject*>(interceptor.get());
        // The interceptor variable above holds the object for the length of the call, so it cannot
        // vanish halfway through.
        if (target && target->respondsToSelector(methodSelector)) callback(*target);
    }
}

objc_method_description ZVUAppDelegateSwizzler::appDelegateInvocationForSelector(SEL selector) {
    // The flags ask for an optional instance method, so a required one would not be found.
    return protocol_getMethodDescription(applicationDelegateProtocol(), selector, false, true);
}

IMP ZVUAppDelegateSwizzler::originalImplementationForSelector(SEL selector,
                                                              const NSObject& object) {
    auto table = realImplementationsOf(object);
    // Null covers both an object without a table and a selector not recorded in it, so carriers
    // need a single check.
    if (!table) return nullptr;
    auto it = table->find(NSStringFromSelector(selector));
    return it == table->end() ? nullptr : it->second;
}

// ----------------------------------------------------------------------------
// Installing the proxy

void ZVUAppDelegateSwizzler::proxyOriginalDelegate() {
    if (ZVUAppEnvironmentUtil::isAppExtension()) return;
    // Held through the whole installation, so a second thread waits until the first has finished
    // instead of going on with a half-installed proxy.
    std::lock_guard<std::mutex> once(state().proxyOnce);
    if (state().proxied) return;
    state().proxied = true;
    id application = sharedApplication();
    // With no application this passes null, which proxyAppDelegate() turns down with a notice.
    proxyAppDelegate(application ? objc_msgSend<id>(application, "delegate") : nullptr);
}

void ZVUAppDelegateSwizzler::proxyOriginalDelegateIncludingAPNSMethods() {
    if (ZVUAppEnvironmentUtil::isAppExtension()) return;
    // Must come first, because it creates the subclass and attaches the table that the rest
    // extends.
    proxyOriginalDelegate();
    std::lock_guard<std::mutex> once(state().remoteNotificationsOnce);
    if (state().remoteNotificationsProxied) return;
    state().remoteNotificationsProxied = true;

    id application = sharedApplication();
    id delegate = application ? objc_msgSend<id>(application, "delegate") : nullptr;
    Class realClass;
    Class subclass;
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        realClass = state().realClass;
        subclass = state().subclass;
    }
    auto stored = delegate ? realImplementationsOf(*delegate) : nullptr;
    // Any missing piece means the first step did not install a proxy, for instance because a
    // switch is off, so there is nothing to extend.
    if (!realClass || !subclass || !delegate || !stored) return;
    // The copy keeps the entry for continueUserActivity and gains three more, so the table
    // attached below holds four.
    ImplementationTable table = *stored;
    proxyRemoteNotificationsMethodsWithAppDelegateSubClass(subclass, realClass, delegate, table);
    attachRealImplementations(*delegate, table);
    reassignAppDelegate();
}

void ZVUAppDelegateSwizzler::proxyAppDelegate(const id& appDelegate) {
    const std::string alternative = correctAlternativeWhenAppDelegateProxyNotCreated();
    // Also catches a null delegate, so the code below can use it freely.
    if (!conformsToApplicationDelegate(appDelegate)) {
        ZVULogNotice(kSwizzlerService, false, swizzlerCode(1014),
                     "App Delegate does not conform to UIApplicationDelegate protocol. %@",
                     alternative);
        return;
    }
    if (!isAppDelegateProxyEnabled()) {
        ZVULogNotice(kSwizzlerService, false, swizzlerCode(1011),
                     "App Delegate Proxy is disabled. %@", alternative);
        return;
    }
    try {
        Class realClass;
        Class subclass;
        if (alreadyProxied(appDelegate)) {
            realClass = realClassOf(*appDelegate);
            subclass = object_getClass(appDelegate);
        } else {
            // Read before the subclass is created, because createSubclassWithObject() changes the
            // object's class and the same call afterwards would return the subclass.
            realClass = object_getClass(appDelegate);
            subclass = createSubclassWithObject(appDelegate);
        }
        {
            std::lock_guard<std::mutex> lock(state().mutex);
            state().realClass = realClass;
            // May be null when creation gave up. The delegate is still reassigned, but
            // proxyOriginalDelegateIncludingAPNSMethods() then stops at its null checks.
            state().subclass = subclass;
        }
        reassignAppDelegate();
    } catch (const std::exception&) {
        ZVULogError(kSwizzlerService, false, swizzlerCode(1013),
                    "Cannot create App Delegate Proxy. %@", alternative);
    }
}

Class ZVUAppDelegateSwizzler::createSubclassWithObject(const id& anObject) {
    Class realClass = object_getClass(anObject);
    const std::string className = std::string(kProxyPrefix) + NSStringFromClass(realClass);
    // A class AppDelegate gives ZVU_AppDelegate-<UUID>. The random part keeps names apart when
    // several objects of one class are proxied.
    const std::string subclassName = className + "-" + randomUUIDString();
    if (NSClassFromString(subclassName)) {
        ZVULogError(kSwizzlerService, false, swizzlerCode(1005),
                    "Cannot create a proxy for App Delegate. Subclass already exists. Original "
                    "Class: %@, subclass: %@",
                    NSStringFromClass(realClass), subclassName);
        return nullptr;
    }
    Class subclass = objc_allocateClassPair(realClass, subclassName, 0);
    if (!subclass) {
        ZVULogError(kSwizzlerService, false, swizzlerCode(1006),
                    "Cannot create a proxy for App Delegate. Subclass already exists. Original "
                    "Class: %@, subclass: Nil",
                    NSStringFromClass(realClass));
        return nullptr;
    }
    ImplementationTable realImplementations;
    proxyDestinationSelector(kContinueUserActivity, kContinueUserActivity, donorClass(), subclass,
                             realClass, realImplementations);
    // No real implementation is recorded for description, since its carrier builds the text itself
    // and calls nothing else.
    addInstanceMethodWithDestinationSelector(kDescription, kFakeDescription, donorClass(),
                                             subclass);
    // Both attachments must precede object_setClass(). From that call on the carriers can run, and
    // without the table they would skip the delegate's own implementation.
    attachRealImplementations(*anObject, realImplementations);
    anObject->setAssociatedObject(kRealClassKey, realClass->shared_from_this());

    // The existing object changes class in place, so the subclass must add no storage. A larger
    // one would reach beyond the memory the object was allocated with.
    if (class_getInstanceSize(realClass) != class_getInstanceSize(subclass)) {
        ZVULogError(kSwizzlerService, false, swizzlerCode(1007),
                    "Cannot create subclass of App Delegate, because the created subclass is not "
                    "the same size. %@",
                    NSStringFromClass(realClass));
        objc_disposeClassPair(subclass);
        return nullptr;
    }
    objc_registerClassPair(subclass);
    // Returns the previous class, so the message is logged once an actual swap has taken place.
    if (object_setClass(anObject, subclass)) {
        ZVULogDebug(kSwizzlerService, false, swizzlerCode(1008),
                    "Successfully created App Delegate Proxy automatically. To disable the proxy, "
                    "set the flag %@ to NO (Boolean) in the Info.plist",
                    correctAppDelegateProxyKey());
    }
    return subclass;
}

void ZVUAppDelegateSwizzler::reassignAppDelegate() {
    id application = sharedApplication();
    id delegate = application ? objc_msgSend<id>(application, "delegate") : nullptr;
    if (application) {
        // Clearing first makes the next line a real change of value, giving the application
        // occasion to look again at what its delegate responds to. The local variable keeps the
        // delegate alive in between.
        objc_msgSend(application, "setDelegate:", nullptr);
        objc_msgSend(application, "setDelegate:", delegate);
    }
    id released;  // the previous one, released outside the lock
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        released = std::exchange(state().proxiedDelegate, delegate);
    }
    // Must follow both the reassignment and the store. When an observer is already active, setting
    // nil above makes it drop the delegate and stop observing; storing the delegate again and
    // observing anew restores both.
    ZVUAppDelegateObserver::sharedInstance()->observeUIApplication();
}

void ZVUAppDelegateSwizzler::proxyRemoteNotificationsMethodsWithAppDelegateSubClass(
    Class appDelegateSubClass, Class realClass, const id&,
    std::map<std::string, IMP>& realImplementationsBySelector) {
    // Each call copies one donor_ carrier to the application's selector and records what the real
    // class had there.
    proxyDestinationSelector(kDidRegister, kDonorDidRegister, donorClass(), appDelegateSubClass,
                             realClass, realImplementationsBySelector);
    proxyDestinationSelector(kDidFail, kDonorDidFail, donorClass(), appDelegateSubClass, realClass,
                             realImplementationsBySelector);
    proxyDestinationSelector(kDidReceive, kDonorDidReceive, donorClass(), appDelegateSubClass,
                             realClass, realImplementationsBySelector);
}

void ZVUAppDelegateSwizzler::proxyDestinationSelector(SEL destinationSelector, SEL sourceSelector,
                                                      Class fromClass, Class toClass,
                                                      Class realClass,
                                                      std::map<std::string, IMP>& store) {
    addInstanceMethodWithDestinationSelector(destinationSelector, sourceSelector, fromClass,
                                             toClass);
    // Reads from realClass, not toClass, where the lookup would now find the carrier and make it
    // call itself. Methods inherited by the real class are found too.
    store[NSStringFromSelector(destinationSelector)] =
        implementationOfMethodSelector(destinationSelector, realClass);
}

void ZVUAppDelegateSwizzler::addInstanceMethodWithSelector(SEL selector, Class fromClass,
                                                           Class toClass) {
    addInstanceMethodWithDestinationSelector(selector, selector, fromClass, toClass);
}

void ZVUAppDelegateSwizzler::addInstanceMethodWithDestinationSelector(SEL destinationSelector,
                                                                      SEL sourceSelector,
                                                                      Class fromClass,
                                                                      Class toClass) {
    Method method = class_getInstanceMethod(fromClass, sourceSelector);
    // Adding fails only if the class itself defines the selector; an inherited method is
    // overridden. On failure the existing method stays. This happens when the notification step
    // runs again after a reset, as the reused subclass already has those carriers.
    if (!class_addMethod(toClass, destinationSelector, method_getImplementation(method),
                         method_getTypeEncoding(method))) {
        ZVULogWarning(kSwizzlerService, false, swizzlerCode(1009),
                      "Cannot copy method to destination selector %@ as it already exists",
                      NSStringFromSelector(destinationSelector));
    }
}

IMP ZVUAppDelegateSwizzler::implementationOfMethodSelector(SEL selector, Class fromClass) {
    // A class without the method gives a null implementation, which is stored as it is and which
    // the carriers test before calling.
    return method_getImplementation(class_getInstanceMethod(fromClass, selector));
}
