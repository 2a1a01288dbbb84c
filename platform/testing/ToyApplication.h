#pragma once
// For tests of code that finds the application object by name: a class
// registered as "NSApplication" whose one shared instance holds its
// delegate weakly, tells observers of "delegate" when it changes, and calls
// the delegate through the runtime as the application framework does.
// Header only; link platform_runtime.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"
#include "platform/runtime/Runtime.h"

namespace sim {

class ToyApplication : public RuntimeObject {
  public:
    using RestorationHandler = std::function<void(const std::vector<id>&)>;

    static constexpr const char* kContinue = "application:continueUserActivity:restorationHandler:";
    static constexpr const char* kDidRegister =
        "application:didRegisterForRemoteNotificationsWithDeviceToken:";

    static Class runtimeClass() {
        static Class cls =
            ClassBuilder<ToyApplication>("NSApplication")
                .classMethod("sharedApplication", [](RuntimeObject&) { return shared(); })
                .method("delegate", &ToyApplication::delegate)
                .method("setDelegate:", &ToyApplication::setDelegate)
                .registerClass();
        return cls;
    }
    static std::shared_ptr<ToyApplication> shared() {
        static const auto app = std::make_shared<ToyApplication>();
        return app;
    }
    ToyApplication() : RuntimeObject(runtimeClass()) {}

    id delegate() const { return delegate_.lock(); }
    void setDelegate(const id& delegate) {
        id old = delegate_.lock();
        delegate_ = delegate;
        didChangeValueForKey("delegate", old, delegate);
    }
    // What the framework does once launched: tells the delegate, with this
    // application as the notification's sender.
    void finishLaunching() {
        auto target = std::dynamic_pointer_cast<RuntimeObject>(delegate());
        if (target && target->respondsToSelector("applicationDidFinishLaunching:"))
            objc_msgSend(target, "applicationDidFinishLaunching:", shared_from_this());
    }
    // What the framework does when the user continues an activity: asks the
    // delegate, false when it does not answer.
    bool continueUserActivity(const std::string& activity) {
        auto target = std::dynamic_pointer_cast<RuntimeObject>(delegate());
        if (!target || !target->respondsToSelector(kContinue)) return false;
        return objc_msgSend<bool>(target, kContinue, shared(), activity,
                                  RestorationHandler([](const std::vector<id>&) {}));
    }
    void registerForRemoteNotifications(const Data& token) {
        auto target = std::dynamic_pointer_cast<RuntimeObject>(delegate());
        if (target && target->respondsToSelector(kDidRegister))
            objc_msgSend(target, kDidRegister, shared(), token);
    }

  private:
    std::weak_ptr<NSObject> delegate_;
};

}  // namespace sim
