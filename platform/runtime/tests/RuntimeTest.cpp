/*
 * Exercises the object runtime through message sends and the C-style class functions, from
 * swapping a live object's class to replacing methods while other threads send. Many tests share
 * ToyDelegate, whose runtime class is built once per process, so a change made to that class
 * outlasts the test that makes it. Such a change has to be undone before the test ends, or be made
 * on a subclass created for the purpose. Those subclasses are built in a fixed order: allocate,
 * add methods, variables or protocols, register, then create instances or swap the class onto an
 * object.
 */
#include "platform/runtime/Runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/runtime/RuntimeTesting.h"
#include "platform/testing/ToyApplication.h"

namespace {

using sim::ToyApplication;

// A toy application delegate bound to a C++ type, for the toy application
// that calls it only through the runtime, as the application framework does.
class ToyDelegate : public RuntimeObject {
  public:
    // The function-local static registers the class on the first call and returns the same Class
    // afterwards. The constructor goes through here too, so no instance can exist before its class
    // is registered.
    static Class runtimeClass() {
        static Class cls = ClassBuilder<ToyDelegate>("RuntimeTestToyDelegate")
                               .method("applicationDidFinishLaunching:",
                                       &ToyDelegate::applicationDidFinishLaunching)
                               .method("application:openURLs:", &ToyDelegate::openURLs)
                               .method("applicationShouldTerminate:",
                                       [](ToyDelegate& self, const id&) { return self.reply; })
                               .ivar("_window", &ToyDelegate::window_)
                               .ivar("_launches", &ToyDelegate::launches)
                               .ivar("_owner", &ToyDelegate::owner_)
                               .conformsTo(objc_getProtocol("NSApplicationDelegate"))
                               .registerClass();
        return cls;
    }
    ToyDelegate() : RuntimeObject(runtimeClass()) {}

    void applicationDidFinishLaunching(const id& notification) {
        ++launches;
        lastSender = notification;
        calls.push_back("launch");
    }
    // Logs the first URL only; an empty list makes at(0) throw std::out_of_range.
    void openURLs(const id&, const std::vector<std::string>& urls) {
        calls.push_back("open " + urls.at(0));
    }

    int launches = 0;
    // Answer to applicationShouldTerminate:. It starts at 1 so that tests can tell it from a
    // replacement that answers 0, and its type matches the Q encoding they pass for that method.
    unsigned long reply = 1;
    id lastSender;
    // Log of received messages in arrival order, which lets a test look at the latest one.
    std::vector<std::string> calls;
    id window_;
    // Bound as _owner and held weakly, so storing an object here does not keep it alive, unlike
    // window_.
    std::weak_ptr<NSObject> owner_;
};

// Makes a fresh runtime subclass name per use.
std::string uniqueName(const std::string& stem) {
    // One counter serves all stems: a first call with "Proxy_" gives Proxy_1 and a next one with
    // "Sub_" gives Sub_2. A registered class name cannot be allocated again in the same process,
    // so names must not repeat.
    static std::atomic<int> counter{0};
    return stem + std::to_string(++counter);
}

}  // namespace

// The override goes into a subclass of the delegate's current class, and only this one object is
// moved to it. The real class keeps its own method table, which is why forwarding still works.
TEST(RuntimeTest, SubclassSwappedOntoALiveDelegateInterceptsCallsFromTheApplication) {
    auto app = std::make_shared<ToyApplication>();
    auto delegate = std::make_shared<ToyDelegate>();
    app->setDelegate(delegate);
    Class real = object_getClass(delegate);

    Class proxy = objc_allocateClassPair(real, uniqueName("Proxy_"), 0);
    ASSERT_NE(proxy, nullptr);
    SEL launch = "applicationDidFinishLaunching:";
    // Kept so that the override can call the real method directly. Sending the message again from
    // inside the override would find the override once more and never end.
    IMP original = class_getMethodImplementation(real, launch);
    std::vector<std::string> seen;
    // The lambda holds `original` and `seen` by reference while the proxy class stays registered,
    // so this method may be called only as long as the test's locals live.
    ASSERT_TRUE(class_addMethod(
        proxy, launch, Implementation::make([&](RuntimeObject& self, SEL cmd, const Arguments& a) {
            seen.push_back(self.className());
            // Selector, arguments and result pass through unchanged, so the sender cannot tell
            // that the call was intercepted.
            return (*original)(self, cmd, a);
        }),
        method_getTypeEncoding(class_getInstanceMethod(real, launch))));
    objc_registerClassPair(proxy);
    // The proxy adds no variables, so it needs no more storage than the live object already has.
    EXPECT_EQ(class_getInstanceSize(proxy), class_getInstanceSize(real));
    // object_setClass answers with the class the object had before, here the real one.
    EXPECT_EQ(object_setClass(delegate, proxy), real);

    app->finishLaunching();
    // One entry shows that the override ran once, and its text shows that className follows the
    // swapped class. The launch count below shows that the forwarded call reached the C++ method.
    EXPECT_EQ(seen, std::vector<std::string>{NSStringFromClass(proxy)});
    EXPECT_EQ(delegate->launches, 1);
    EXPECT_EQ(delegate->lastSender, app);
    // The proxy sits directly below the real class, so the kind and protocol checks that follow
    // succeed through inheritance.
    EXPECT_EQ(class_getSuperclass(object_getClass(delegate)), real);
    EXPECT_TRUE(delegate->isKindOfClass(real));
    EXPECT_TRUE(delegate->conformsToProtocol(objc_getProtocol("NSApplicationDelegate")));
    EXPECT_EQ(objc_getClass(NSStringFromClass(proxy)), proxy);
    // Other instances of the real class are not intercepted.
    auto other = std::make_shared<ToyDelegate>();
    objc_msgSend(other, launch, app);
    EXPECT_EQ(seen.size(), 1u);
    // Associated objects ride on the live object.
    static const char key = 0;
    // The key is the address of the static, not its value. The stored pointer has lost its type,
    // so the reader must cast back to the type that was stored, int.
    objc_setAssociatedObject(*delegate, &key, std::make_shared<int>(7));
    EXPECT_EQ(*std::static_pointer_cast<int>(objc_getAssociatedObject(*delegate, &key)), 7);
}

// Changes the shared ToyDelegate class itself, then puts `before` back; otherwise the new answer
// would stay for the rest of the process. The answers to the same send go 1, 0, 1.
TEST(RuntimeTest, ReplacingImplementationsChangesEveryLaterSend) {
    auto delegate = std::make_shared<ToyDelegate>();
    SEL terminate = "applicationShouldTerminate:";
    EXPECT_EQ(objc_msgSend<unsigned long>(delegate, terminate, nullptr), 1u);

    // The handle stands for the class's own entry, so setting an implementation through it affects
    // objects that already exist, such as `delegate`.
    Method method = class_getInstanceMethod(ToyDelegate::runtimeClass(), terminate);
    IMP before = method_getImplementation(method);
    EXPECT_EQ(class_getMethodImplementation(ToyDelegate::runtimeClass(), terminate), before);
    // Returns 0ul rather than 0 so that the result type agrees with the Q encoding and with the
    // type the sends ask for.
    IMP now = imp_implementationWithBlock([](RuntimeObject&, const id&) { return 0ul; });
    EXPECT_EQ(method_setImplementation(method, now), before);
    EXPECT_EQ(objc_msgSend<unsigned long>(delegate, terminate, nullptr), 0u);
    // Restores the first implementation and returns the one it displaces, since ToyDelegate's
    // class has an entry of its own for this selector.
    EXPECT_EQ(class_replaceMethod(ToyDelegate::runtimeClass(), terminate, before, "Q@:@"), now);
    EXPECT_EQ(objc_msgSend<unsigned long>(delegate, terminate, nullptr), 1u);
    // Adding never overwrites: a class that already defines the selector refuses, and the answer
    // stays 1.
    EXPECT_FALSE(class_addMethod(ToyDelegate::runtimeClass(), terminate, now, "Q@:@"));

    // Replacing an inherited method adds an override to the subclass only.
    Class sub = objc_allocateClassPair(ToyDelegate::runtimeClass(), uniqueName("Sub_"), 0);
    objc_registerClassPair(sub);
    // Null means that the subclass had no entry of its own; the inherited implementation is not
    // reported as replaced.
    EXPECT_EQ(class_replaceMethod(sub, terminate, now, "Q@:@"), nullptr);
    // The subclass was made without naming a C++ type, yet its instances are ToyDelegate objects,
    // because the binding comes down from the superclass.
    auto subInstance = std::dynamic_pointer_cast<ToyDelegate>(class_createInstance(sub));
    ASSERT_NE(subInstance, nullptr);
    EXPECT_EQ(object_getClass(subInstance), sub);
    EXPECT_EQ(objc_msgSend<unsigned long>(subInstance, terminate, nullptr), 0u);
    EXPECT_EQ(objc_msgSend<unsigned long>(delegate, terminate, nullptr), 1u);
    // Lookup starts at the class passed in, not above it: ToyDelegate's method answers 1 although
    // the receiver's own class would answer 0.
    EXPECT_EQ(objc_msgSendSuper<unsigned long>(subInstance.get(), ToyDelegate::runtimeClass(),
                                               terminate, nullptr),
              1u);
    // The list holds the class's own methods only, so the one override counts and inherited
    // methods do not.
    EXPECT_EQ(class_copyMethodList(sub).size(), 1u);

    Method a = class_getInstanceMethod(sub, terminate);
    // Nothing defines description on `sub`, so a non-null handle shows that the lookup climbs to a
    // superclass.
    Method b = class_getInstanceMethod(sub, "description");
    // Answers 5, a value no other implementation here gives, so the sends after the exchange show
    // which one ran.
    ASSERT_TRUE(class_addMethod(
        sub, "alias:", imp_implementationWithBlock([](RuntimeObject&, const id&) { return 5ul; }),
        "Q@:@"));
    Method alias = class_getInstanceMethod(sub, "alias:");
    // The selectors stay and their implementations trade places: terminate goes from 0 to 5 and
    // alias: from 5 to 0. Both entries belong to `sub`, so ToyDelegate's method is untouched.
    method_exchangeImplementations(a, alias);
    EXPECT_EQ(objc_msgSend<unsigned long>(subInstance, terminate, nullptr), 5u);
    EXPECT_EQ(objc_msgSend<unsigned long>(subInstance, "alias:", nullptr), 0u);
    EXPECT_NE(b, nullptr);
}

TEST(RuntimeTest, MessagesThatNobodyAnswersRaiseAndNilAnswersNothing) {
    auto delegate = std::make_shared<ToyDelegate>();
    try {
        objc_msgSend(delegate, "noSuchMessage:", 1);
        FAIL() << "expected a raise";
    } catch (const NSException& e) {
        EXPECT_EQ(e.name(), NSException::NSInvalidArgumentException);
        // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
        // The text stops at 0x because the address differs from run to run.
        EXPECT_EQ(e.reason().rfind("-[RuntimeTestToyDelegate noSuchMessage:]: unrecognized "
                                   "selector sent to instance 0x",
                                   0),
                  0u)
            << e.reason();
    }
    EXPECT_FALSE(delegate->respondsToSelector("noSuchMessage:"));
    // A null receiver gives the zero value of the requested type, 0 for int and null for id, even
    // for a selector that nobody defines. The cast gives the null a receiver type.
    EXPECT_EQ(objc_msgSend<int>(static_cast<RuntimeObject*>(nullptr), "anything"), 0);
    EXPECT_EQ(objc_msgSend<id>(std::shared_ptr<ToyDelegate>(), "delegate"), nullptr);
    // A plain NSObject is not a runtime object and answers nothing.
    EXPECT_THROW(objc_msgSend(std::make_shared<NSObject>(), "description"), NSException);
    // Without a runtime class there is no method table to search, which is why the send above
    // raises.
    EXPECT_EQ(object_getClass(std::make_shared<NSObject>()), nullptr);
}

TEST(RuntimeTest, ArgumentsAndResultsConvertAsDocumented) {
    auto delegate = std::make_shared<ToyDelegate>();
    auto app = std::make_shared<ToyApplication>();
    // A subclass pointer travels as id and comes back as the parameter type.
    objc_msgSend(delegate, "applicationDidFinishLaunching:", app);
    EXPECT_EQ(delegate->lastSender, app);
    // An explicit nullptr counts as one argument and arrives as a null id; leaving the argument
    // out is an error, as shown further down.
    objc_msgSend(delegate, "applicationDidFinishLaunching:", nullptr);
    EXPECT_EQ(delegate->lastSender, nullptr);
    objc_msgSend(delegate, "application:openURLs:", app, std::vector<std::string>{"lumbrel://x"});
    EXPECT_EQ(delegate->calls.back(), "open lumbrel://x");

    // One conversion to long. When `ok` is false the cast must raise and `expected` is not looked
    // at.
    struct Case {
        std::any value;
        bool ok;
        long expected;
    };
    // Signed, unsigned, floating and bool values convert, and an empty any reads as 0 in the way
    // nil does. The string "6" is refused, not parsed.
    const std::vector<Case> numbers = {
        {std::any(3), true, 3},    {std::any(4u), true, 4}, {std::any(5.0), true, 5},
        {std::any(true), true, 1}, {std::any(), true, 0},   {std::any(std::string("6")), false, 0},
    };
    for (const auto& c : numbers) {
        if (c.ok) {
            EXPECT_EQ(runtime_cast<long>(c.value), c.expected);
        } else {
            EXPECT_THROW(runtime_cast<long>(c.value), NSException);
        }
    }
    // A string literal can be read back as std::string, and a boxed object pointer comes back as
    // the same object.
    EXPECT_EQ(runtime_cast<std::string>(runtime_box("text")), "text");
    EXPECT_EQ(runtime_cast<std::shared_ptr<ToyApplication>>(runtime_box(app)), app);
    // An object of another class is refused rather than reinterpreted.
    EXPECT_THROW(runtime_cast<std::shared_ptr<ToyApplication>>(runtime_box(delegate)), NSException);
    // A method refuses a wrong number of arguments or a wrong argument type.
    EXPECT_THROW(objc_msgSend(delegate, "applicationDidFinishLaunching:"), NSException);
    // The number of arguments is right here; the int in place of the URL list causes the raise.
    EXPECT_THROW(objc_msgSend(delegate, "application:openURLs:", app, 3), NSException);
    // A method bound to a C++ type refuses a receiver of another type.
    EXPECT_THROW(objc_msgSendSuper(app.get(), ToyDelegate::runtimeClass(),
                                   "applicationDidFinishLaunching:", nullptr),
                 NSException);
    // Reads as result d (double), receiver @, selector :, object @ and B (bool). The selector has
    // its place in the encoding although the lambda does not take it.
    EXPECT_EQ(imp_typesOfBlock([](RuntimeObject&, const id&, bool) { return 1.0; }), "d@:@B");
}

TEST(RuntimeTest, ClassPairsFollowThePlatformsRules) {
    Class root = RuntimeObject::rootClass();
    EXPECT_EQ(objc_getClass("NSObject"), root);
    EXPECT_EQ(class_getSuperclass(root), nullptr);
    EXPECT_EQ(NSClassFromString("RuntimeTestToyDelegate"), ToyDelegate::runtimeClass());

    // Kept in a variable because the same name is tried at each stage of a pair's life: allocated,
    // disposed of, allocated again and registered.
    std::string name = uniqueName("Pair_");
    Class pair = objc_allocateClassPair(root, name, 0);
    ASSERT_NE(pair, nullptr);
    EXPECT_EQ(objc_getClass(name), nullptr);  // not visible before registration
    // Allocation alone reserves the name, even though a lookup cannot find the class yet.
    EXPECT_EQ(objc_allocateClassPair(root, name, 0), nullptr);
    // A pair that is not registered yet cannot serve as a superclass.
    EXPECT_EQ(objc_allocateClassPair(pair, uniqueName("Child_"), 0), nullptr);
    // Disposing of the unregistered pair frees its name for the next allocation. `pair` must not
    // be used after this.
    objc_disposeClassPair(pair);
    Class again = objc_allocateClassPair(root, name, 0);
    ASSERT_NE(again, nullptr);
    objc_registerClassPair(again);
    EXPECT_EQ(objc_getClass(name), again);
    EXPECT_EQ(objc_allocateClassPair(root, name, 0), nullptr);
    EXPECT_EQ(objc_allocateClassPair(root, "RuntimeTestToyDelegate", 0), nullptr);

    // A class bound to one C++ type cannot be set on an object of another.
    auto delegate = std::make_shared<ToyDelegate>();
    // The refusal is a null result, and the object keeps the class it had.
    EXPECT_EQ(object_setClass(delegate, ToyApplication::runtimeClass()), nullptr);
    EXPECT_EQ(object_getClass(delegate), ToyDelegate::runtimeClass());
    EXPECT_EQ(object_setClass(delegate, object_getClass(again)), nullptr);  // a metaclass
    // A plain runtime class fits any runtime object.
    EXPECT_EQ(object_setClass(delegate, again), ToyDelegate::runtimeClass());
    EXPECT_EQ(object_getClassName(delegate.get()), name);
    // For a name in use the builder raises, whereas objc_allocateClassPair answers null.
    EXPECT_THROW(ClassBuilder<ToyDelegate>("RuntimeTestToyDelegate").registerClass(), NSException);
}

// The armed failure waits through allocations below other superclasses, is spent by the first one
// below `aimed`, and leaves the next one alone.
TEST(RuntimeTest, AFailedAllocationIsLeftForASubclassOfItsSuperclass) {
    // Registers what it allocates because only a registered class can be subclassed; a null from a
    // failed allocation is passed back as it is.
    auto registered = [](Class superclass, const std::string& stem) {
        Class cls = objc_allocateClassPair(superclass, uniqueName(stem), 0);
        if (cls) objc_registerClassPair(cls);
        return cls;
    };
    Class aimed = registered(RuntimeObject::rootClass(), "Aimed_");
    ASSERT_NE(aimed, nullptr);
    Class child = registered(aimed, "Child_");
    Class sibling = registered(RuntimeObject::rootClass(), "Sibling_");
    ASSERT_NE(child, nullptr);
    ASSERT_NE(sibling, nullptr);

    sim::failNextAllocateClassPair(aimed);
    struct Case {
        const char* what;
        Class superclass;
    };
    // Near misses on each side of the aimed class: its sibling, its parent, its child and no
    // superclass at all. Matching by ancestry instead of by the exact superclass would fail the
    // child row.
    const std::vector<Case> elsewhere = {
        {"below a sibling", sibling},
        {"below the aimed class's own superclass", RuntimeObject::rootClass()},
        {"below a subclass of the aimed class", child},
        {"a new root class", nullptr},
    };
    for (const auto& c : elsewhere)
        EXPECT_NE(objc_allocateClassPair(c.superclass, uniqueName("Elsewhere_"), 0), nullptr)
            << c.what;
    EXPECT_EQ(objc_allocateClassPair(aimed, uniqueName("Failed_"), 0), nullptr);
    EXPECT_NE(objc_allocateClassPair(aimed, uniqueName("Fine_"), 0), nullptr)
        << "one failure, taken once";

    // A refused call arms nothing, so the allocation after it succeeds.
    EXPECT_THROW(sim::failNextAllocateClassPair(nullptr), std::invalid_argument);
    EXPECT_NE(objc_allocateClassPair(aimed, uniqueName("Fine_"), 0), nullptr);
}

TEST(RuntimeTest, ClassMethodsLiveOnTheMetaclass) {
    // Has one method on each side, so the lookups below can show that neither side answers for the
    // other.
    struct Factory : RuntimeObject {
        static Class runtimeClass() {
            static Class cls =
                ClassBuilder<Factory>("RuntimeTestFactory")
                    .classMethod("sharedName", [](RuntimeObject&) { return std::string("one"); })
                    .method("instanceOnly", [](Factory&) { return 2; })
                    .registerClass();
            return cls;
        }
        Factory() : RuntimeObject(runtimeClass()) {}
    };
    // This call registers the class, so it must come before the lookup by name below.
    Class cls = Factory::runtimeClass();
    EXPECT_TRUE(class_isMetaClass(object_getClass(cls)));
    EXPECT_EQ(objc_getMetaClass("RuntimeTestFactory"), object_getClass(cls));
    // A message to a class is looked up on its metaclass, where classMethod put this one.
    EXPECT_EQ(objc_msgSend<std::string>(cls, "sharedName"), "one");
    EXPECT_NE(class_getClassMethod(cls, "sharedName"), nullptr);
    EXPECT_EQ(class_getInstanceMethod(cls, "sharedName"), nullptr);
    EXPECT_EQ(class_getClassMethod(cls, "instanceOnly"), nullptr);
    // The root's instance methods answer for classes too.
    EXPECT_NE(class_getClassMethod(cls, "description"), nullptr);
    EXPECT_EQ(cls->description(), "RuntimeTestFactory");
    // A class answers "class" with itself, not with its metaclass, so a class and its instance
    // give the same answer.
    EXPECT_EQ(objc_msgSend<Class>(cls, "class"), cls);
    EXPECT_EQ(objc_msgSend<Class>(std::make_shared<Factory>(), "class"), cls);
    EXPECT_THROW(objc_msgSend(cls, "instanceOnly"), NSException);
    // A metaclass cannot be instantiated this way; the result is null, not a raise.
    EXPECT_EQ(class_createInstance(object_getClass(cls)), nullptr);
}

TEST(RuntimeTest, InstanceVariablesListTheirValuesInDeclarationOrder) {
    auto delegate = std::make_shared<ToyDelegate>();
    auto window = std::make_shared<ToyApplication>();
    // Written through the C++ members and read back through the runtime below, which shows that a
    // bound variable is the member itself and not a copy.
    delegate->window_ = window;
    delegate->launches = 3;
    Class cls = ToyDelegate::runtimeClass();

    std::vector<std::pair<std::string, std::string>> listed;
    for (Ivar ivar : class_copyIvarList(cls)) {
        listed.emplace_back(ivar_getName(ivar), ivar_getTypeEncoding(ivar));
    }
    // The weak _owner lists as "@" just like the strong _window; the encoding does not show the
    // difference.
    EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::string>>{
                          {"_window", "@"}, {"_launches", "i"}, {"_owner", "@"}}));
    Ivar windowIvar = class_getInstanceVariable(cls, "_window");
    Ivar owner = class_getInstanceVariable(cls, "_owner");
    EXPECT_EQ(runtime_cast<id>(object_getIvar(delegate.get(), windowIvar)), window);
    EXPECT_EQ(runtime_cast<int>(
                  object_getIvar(delegate.get(), class_getInstanceVariable(cls, "_launches"))),
              3);
    // A weak variable reads as nil once its object is gone.
    {
        // The only strong reference lives in this block. Storing the object in _owner does not
        // extend its life, so the read after the block gives nil.
        auto ownerObject = std::make_shared<ToyApplication>();
        object_setIvar(delegate.get(), owner, id(ownerObject));
        EXPECT_EQ(runtime_cast<id>(object_getIvar(delegate.get(), owner)), ownerObject);
    }
    EXPECT_EQ(runtime_cast<id>(object_getIvar(delegate.get(), owner)), nullptr);
    // Another class's variable is not read from an object that lacks it.
    auto app = std::make_shared<ToyApplication>();
    // The result holds no value at all, and no raise occurs.
    EXPECT_FALSE(object_getIvar(app.get(), windowIvar).has_value());

    // Variables added at run time live in the object.
    Class made = objc_allocateClassPair(RuntimeObject::rootClass(), uniqueName("Ivars_"), 0);
    // Variables can be added only between allocation and registration. A repeated name is refused,
    // and so is _late once the class is registered.
    ASSERT_TRUE(class_addIvar(made, "_extra", sizeof(void*), 8, "@"));
    EXPECT_FALSE(class_addIvar(made, "_extra", sizeof(void*), 8, "@"));
    objc_registerClassPair(made);
    EXPECT_FALSE(class_addIvar(made, "_late", 4, 4, "i"));
    // _extra needs storage of its own, so instances outgrow the root's.
    EXPECT_GT(class_getInstanceSize(made), class_getInstanceSize(RuntimeObject::rootClass()));
    auto instance = class_createInstance(made);
    Ivar extra = class_getInstanceVariable(made, "_extra");
    // Until it is first set, an added variable reads as no value.
    EXPECT_FALSE(object_getIvar(instance.get(), extra).has_value());
    object_setIvar(instance.get(), extra, id(window));
    EXPECT_EQ(runtime_cast<id>(object_getIvar(instance.get(), extra)), window);
    EXPECT_TRUE(class_copyIvarList(RuntimeObject::rootClass()).empty());
}

TEST(RuntimeTest, ProtocolsAreFoundThroughClassesAndAdoptedProtocols) {
    Protocol* delegateProtocol = objc_getProtocol("NSApplicationDelegate");
    Protocol* objectProtocol = NSProtocolFromString("NSObject");
    ASSERT_NE(delegateProtocol, nullptr);
    EXPECT_EQ(NSStringFromProtocol(delegateProtocol), "NSApplicationDelegate");
    // Adoption runs one way: the delegate protocol adopts NSObject, not the reverse.
    EXPECT_TRUE(protocol_conformsToProtocol(delegateProtocol, objectProtocol));
    EXPECT_FALSE(protocol_conformsToProtocol(objectProtocol, delegateProtocol));

    // The two flags say required and instance, so this asks for an optional instance method. The
    // same question with required set finds nothing, and the name in the answer is then null.
    auto description = protocol_getMethodDescription(
        delegateProtocol, "application:didReceiveRemoteNotification:", false, true);
    EXPECT_EQ(NSStringFromSelector(description.name), "application:didReceiveRemoteNotification:");
    EXPECT_EQ(description.types, "v@:@@");
    EXPECT_FALSE(protocol_getMethodDescription(
                     delegateProtocol, "application:didReceiveRemoteNotification:", true, true)
                     .name);
    // Found through the adopted NSObject protocol.
    EXPECT_TRUE(protocol_getMethodDescription(delegateProtocol, "description", true, true).name);

    auto app = std::make_shared<ToyApplication>();
    auto delegate = std::make_shared<ToyDelegate>();
    EXPECT_TRUE(app->conformsToProtocol(objectProtocol));  // through the root class
    EXPECT_FALSE(app->conformsToProtocol(delegateProtocol));
    EXPECT_TRUE(objc_msgSend<bool>(delegate, "conformsToProtocol:", delegateProtocol));
    // class_conformsToProtocol looks at the class alone, while conformsToProtocol above also
    // climbs to the superclasses. That is why the same class and protocol give false here and true
    // there.
    EXPECT_FALSE(class_conformsToProtocol(ToyApplication::runtimeClass(), objectProtocol));

    std::string name = uniqueName("RuntimeTestProtocol");
    Protocol* made = objc_allocateProtocol(name);
    ASSERT_NE(made, nullptr);
    // As with classes, the name is not found until registration, and the protocol has to be filled
    // in before that.
    EXPECT_EQ(objc_getProtocol(name), nullptr);
    protocol_addProtocol(made, delegateProtocol);
    protocol_addMethodDescription(made, "ping", "v@:", true, true);
    objc_registerProtocol(made);
    protocol_addMethodDescription(made, "late", "v@:", true, true);  // ignored once registered
    EXPECT_EQ(objc_getProtocol(name), made);
    EXPECT_EQ(objc_allocateProtocol(name), nullptr);
    EXPECT_FALSE(protocol_getMethodDescription(made, "late", true, true).name);
    Class adopter = objc_allocateClassPair(RuntimeObject::rootClass(), uniqueName("Adopter_"), 0);
    EXPECT_TRUE(class_addProtocol(adopter, made));
    // False because the class has already adopted the protocol.
    EXPECT_FALSE(class_addProtocol(adopter, made));
    objc_registerClassPair(adopter);
    // Two steps are followed here: the class adopts `made`, and `made` adopts the delegate
    // protocol.
    EXPECT_TRUE(class_createInstance(adopter)->conformsToProtocol(delegateProtocol));
}

// The C++ call description() dispatches through the runtime, so an override added to a runtime
// class changes what ordinary C++ callers get.
TEST(RuntimeTest, DescriptionGoesThroughTheRuntime) {
    auto delegate = std::make_shared<ToyDelegate>();
    EXPECT_EQ(delegate->description().rfind("<RuntimeTestToyDelegate: 0x", 0), 0u);
    Class sub = objc_allocateClassPair(ToyDelegate::runtimeClass(), uniqueName("Described_"), 0);
    class_addMethod(sub, "description",
                    imp_implementationWithBlock([](RuntimeObject&) { return std::string("fake"); }),
                    "@@:");
    objc_registerClassPair(sub);
    // Moves this one object to the subclass, leaving the shared ToyDelegate class as it was.
    object_setClass(delegate, sub);
    EXPECT_EQ(delegate->description(), "fake");
    EXPECT_EQ(delegate->className(), NSStringFromClass(sub));
}

TEST(RuntimeTest, ObjectPropertyObserversSeeOldAndNewValues) {
    auto app = std::make_shared<ToyApplication>();
    auto first = std::make_shared<ToyDelegate>();
    auto second = std::make_shared<ToyDelegate>();
    std::vector<std::pair<id, id>> changes;
    // Declared ahead of the observer so that the lambda can refer to it. The lambda reads it only
    // when a change arrives, by which time the assignment has happened.
    std::uint64_t token = 0;
    token = app->addObserverForKeyPath(
        "delegate", [&](const std::string& key, const id& oldValue, const id& newValue) {
            EXPECT_EQ(key, "delegate");
            changes.emplace_back(oldValue, newValue);
            // Removes the observer from inside its own call, on the second change. The observer
            // added after it must still hear of that change.
            if (newValue == second) app->removeObserverForKeyPath(token);
        });
    int laterObserverCalls = 0;
    std::uint64_t later = app->addObserverForKeyPath(
        "delegate", [&](const std::string&, const id&, const id&) { ++laterObserverCalls; });
    app->addObserverForKeyPath("other", [&](const std::string&, const id&, const id&) {
        ADD_FAILURE() << "observer of another key called";
    });
    // Three changes follow: nil to first, first to second, second to nil. The first observer sees
    // two before removing itself, and the later one also sees two because it is removed before the
    // third.
    objc_msgSend(app, "setDelegate:", first);
    objc_msgSend(app, "setDelegate:", second);
    app->removeObserverForKeyPath(later);
    objc_msgSend(app, "setDelegate:", nullptr);
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0], (std::pair<id, id>{nullptr, first}));
    EXPECT_EQ(changes[1], (std::pair<id, id>{first, second}));
    EXPECT_EQ(laterObserverCalls, 2);
}

TEST(RuntimeTest, ImplementationsCanBeReplacedWhileOtherThreadsSend) {
    Class cls = objc_allocateClassPair(RuntimeObject::rootClass(), uniqueName("Busy_"), 0);
    class_addMethod(cls, "value", imp_implementationWithBlock([](RuntimeObject&) { return 0; }),
                    "i@:");
    objc_registerClassPair(cls);
    auto object = class_createInstance(cls);
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < 3; ++t) {
        // The threads use the test's locals by reference and send to a raw pointer, so they must
        // be joined before `object` and the flags go out of scope.
        senders.emplace_back([&] {
            while (!stop) {
                int v = objc_msgSend<int>(object.get(), "value");
                // The implementations answer 0 at first and then 1 to 100, so a value outside that
                // range cannot have come from any of them.
                if (v < 0 || v > 100) ++bad;
            }
        });
    }
    for (int i = 1; i <= 100; ++i) {
        // `i` is captured by value, so each implementation keeps its own number after the loop
        // moves on.
        class_replaceMethod(cls, "value",
                            imp_implementationWithBlock([i](RuntimeObject&) { return i; }), "i@:");
    }
    // Must come before the joins, since the senders loop until they see it.
    stop = true;
    for (auto& t : senders) t.join();
    EXPECT_EQ(bad, 0);
    // The last replacement, made with i = 100, is the one left in place.
    EXPECT_EQ(objc_msgSend<int>(object.get(), "value"), 100);
}
