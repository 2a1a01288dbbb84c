/*
 * Gives a script runtime two native modules, one that stores callbacks in priority maps and one
 * that logs events, and runs the stored callbacks against one event at a time. Loading executes
 * the program's statements first and then its activities, because each activity's rules are passed
 * to a function looked up by name in the run scope. For an event, the shared context is reset,
 * edit callbacks work on the output copy, and create callbacks follow on the same context. The
 * context's results and held byte counts last until the next event resets them.
 */
#include "services/script/APMPEventEditing.h"

#include <cmath>
#include <limits>

#include "services/script/APMPModules.h"
#include "services/script/APMPNativeFunctions.h"

namespace {

void setEditingError(APMPErrorSlot& error, int code) {
    error = NSError(kAPMPEditingErrorDomain, code);
}

// A host function the editing hands to programs: three arguments, counted
// before they are evaluated in the caller's scope, and the part of the
// editing it works on, which may be gone by the call.
template <class Target>
class APMPEditingFunction : public APMPFunctionValue {
  public:
    // The target is held weakly because the callback handler owns callbacks, callbacks own their
    // defining scopes, and a scope can hold this function. A strong pointer here could close that
    // loop and keep the handler alive.
    APMPEditingFunction(const char16_t* name, std::weak_ptr<Target> target)
        : APMPFunctionValue(name, {}, {}, APMPScope::make()), target_(std::move(target)) {}

    APMPValueRef invokeWithArguments(const APMPValueList& arguments, const APMPScopeRef& scope,
                                     APMPErrorSlot& error) final {
        if (!APMPCheckArgumentCount(arguments, 3, error)) return APMPUndefined();
        APMPValueList values = APMPEvaluateArguments(arguments, scope, error);
        if (error) return APMPUndefined();
        return invokeWithValues(values, error);
    }

  protected:
    virtual APMPValueRef invokeWithValues(const APMPValueList& values, APMPErrorSlot& error) = 0;
    std::shared_ptr<Target> target() const { return target_.lock(); }

  private:
    std::weak_ptr<Target> target_;
};

// "internal.registerCallback": (identifier, callback, options).
class APMPRegisterCallbackNativeFunctionValue final
    : public APMPEditingFunction<APMPEditingCallbackHandler> {
  public:
    explicit APMPRegisterCallbackNativeFunctionValue(
        std::weak_ptr<APMPEditingCallbackHandler> handler)
        : APMPEditingFunction(u"internal.registerCallback", std::move(handler)) {}

  protected:
    APMPValueRef invokeWithValues(const APMPValueList& values, APMPErrorSlot& error) override {
        // The identifier in values[0] is evaluated like the others but never read. Both kinds must
        // be checked before the static casts below, which do no checking of their own.
        if (values[1]->kind() != APMPKind::Function || values[2]->kind() != APMPKind::Map) {
            APMPSetError(error, kAPMPErrorArgumentKind);
            return APMPUndefined();
        }
        const auto& options = static_cast<const APMPMapValue&>(*values[2]);
        if (!options.hasProperty(u"type")) {
            setEditingError(error, kAPMPEditingErrorNoType);
            return APMPUndefined();
        }
        std::string type = APMPUTF8(options.valueForProperty(u"type")->stringValueOrError(error));
        if (error) return APMPUndefined();
        // A rule without a priority gets 1000. Several such rules in one list don't collide, since
        // addCallback moves the later ones: the second becomes 1001, the third 1002.
        std::int32_t priority = 1000;
        if (options.hasProperty(u"priority")) {
            double d = options.valueForProperty(u"priority")->doubleValueOrError(error);
            if (error) return APMPUndefined();
            priority = APMPToInt32(d);
        }
        auto handler = target();
        // Once the handler is gone the call does nothing and reports no error, so a script that
        // outlives the editing still runs on.
        if (!handler) return APMPUndefined();
        handler->registerWithPriority(
            priority, std::static_pointer_cast<APMPFunctionValue>(values[1]), type, error);
        return APMPUndefined();
    }
};

// "internal.eventLogger": (name, timestamp, parameters).
class APMPEventLogger final : public APMPEditingFunction<APMPEventContext> {
  public:
    explicit APMPEventLogger(std::weak_ptr<APMPEventContext> context)
        : APMPEditingFunction(u"internal.eventLogger", std::move(context)) {}

  protected:
    APMPValueRef invokeWithValues(const APMPValueList& values, APMPErrorSlot& error) override {
        std::string name = APMPUTF8(values[0]->stringValueOrError(error));
        if (error) return APMPUndefined();
        double time = APMPToInteger(values[1]->doubleValueOrError(error));
        if (error) return APMPUndefined();
        if (values[2]->kind() != APMPKind::Map) {
            APMPSetError(error, kAPMPErrorArgumentKind);
            return APMPUndefined();
        }
        // Out-of-range times are clamped rather than converted undefined.
        std::int64_t timestamp = 0;
        // NaN has to be tested first, as it fails both comparisons and would reach the cast. The
        // bounds of 9.2e18 lie just inside the 64-bit range of about 9.22e18, so whatever reaches
        // the cast fits: 1e19 becomes the largest integer, while 1.5e12 is converted as it is.
        if (std::isnan(time))
            timestamp = 0;
        else if (time >= 9.2e18)
            timestamp = std::numeric_limits<std::int64_t>::max();
        else if (time <= -9.2e18)
            timestamp = std::numeric_limits<std::int64_t>::min();
        else
            timestamp = static_cast<std::int64_t>(time);
        auto context = target();
        if (!context) return APMPUndefined();
        // The logged event is kept until the next event: its bytes count
        // against the program's memory for as long.
        APMPHeldBytes& held = context->loggedBytes();
        // The event and its name are charged before the parameters are converted, and the
        // converter gets the same counter. The size of the name must be read here, before the name
        // is moved into the log below.
        if (!held.charge(static_cast<std::int64_t>(sizeof(APMPEvent) + name.size()), error))
            return APMPUndefined();
        Dictionary parameters = APMPRuntimeEntityConverter::dictionaryFromMapValue(
            static_cast<const APMPMapValue&>(*values[2]), held, error);
        if (error) return APMPUndefined();
        context->logEventWithName(std::move(name), timestamp, std::move(parameters));
        return APMPUndefined();
    }
};

}  // namespace

// Doubles of magnitude 1 or more are spaced at least one epsilon apart, so for such timestamps the
// tolerance amounts to exact equality. It only matters for values near zero.
bool APMPEventIsEqualToEvent(const APMPEvent& a, const APMPEvent& b) {
    if (&a == &b) return true;
    return std::fabs(a.timestamp - b.timestamp) < std::numeric_limits<double>::epsilon() &&
           a.name == b.name && a.parameters == b.parameters;
}

// Both counters are released in full together with the data they stand for, so each event starts
// with nothing held over from the last. This must run before any callback sees the event.
void APMPEventContext::setInputEvent(const APMPEvent& event) {
    inputEvent_ = event;
    outputEvent_ = event;
    loggedEvents_.clear();
    loggedBytes_.release(loggedBytes_.bytes());
    parameterBytes_.clear();
    parameterHeld_.release(parameterHeld_.bytes());
}

// Replaces one parameter's share of the total. If 40 bytes were counted and 100 come in, the total
// rises by 100 and then drops by 40, a net gain of 60. The erase has to stay last because counted
// refers into the map entry it removes.
void APMPEventContext::countParameterBytes(const std::string& name, std::int64_t bytes) {
    std::int64_t& counted = parameterBytes_[name];
    parameterHeld_.add(bytes);
    parameterHeld_.release(counted);
    counted = bytes;
    if (bytes == 0) parameterBytes_.erase(name);
}

// The timestamp is stored as a double, so whole numbers beyond 2^53 may be rounded.
void APMPEventContext::logEventWithName(std::string name, std::int64_t timestamp,
                                        Dictionary parameters) {
    loggedEvents_.emplace_back(std::move(name), static_cast<double>(timestamp),
                               std::move(parameters));
}

// ---- callbacks ----

void APMPEditingCallbackHandler::registerWithPriority(
    std::int32_t priority, const std::shared_ptr<APMPFunctionValue>& callback,
    const std::string& ruleType, APMPErrorSlot& error) {
    // The limit covers both lists together: 600 edit and 400 create callbacks leave no room for
    // another of either type. It is tested before the rule type, so at the limit an unknown type
    // is reported as too many callbacks.
    if (callbackCount() >= kMaxCallbacks) {
        setEditingError(error, kAPMPEditingErrorTooManyCallbacks);
        return;
    }
    if (ruleType == "create") {
        addCallback(callback, create_, priority);
    } else if (ruleType == "edit") {
        addCallback(callback, edit_, priority);
    } else {
        setEditingError(error, kAPMPEditingErrorRuleType);
    }
}

void APMPEditingCallbackHandler::addCallback(const std::shared_ptr<APMPFunctionValue>& callback,
                                             CallbackMap& map, std::int32_t priority) {
    // A free priority is used unchanged. A taken one moves behind the whole list rather than to
    // the next gap: with 1000 and 5000 present, another 1000 becomes 5001. If the list already
    // holds the largest 32-bit value, the search goes downward instead, and 1000 becomes 999 when
    // that is free.
    if (map.count(priority)) {
        std::int32_t largest = map.rbegin()->first;
        // At the top of the range the next priority would overflow; take
        // the first free one below instead.
        if (largest < std::numeric_limits<std::int32_t>::max()) {
            priority = largest + 1;
        } else {
            while (map.count(priority) && priority > std::numeric_limits<std::int32_t>::min())
                --priority;
        }
    }
    map[priority] = callback;
}

std::vector<std::int32_t> APMPEditingCallbackHandler::editPriorities() const {
    std::vector<std::int32_t> out;
    for (const auto& [priority, callback] : edit_) out.push_back(priority);
    return out;
}

std::vector<std::int32_t> APMPEditingCallbackHandler::createPriorities() const {
    std::vector<std::int32_t> out;
    for (const auto& [priority, callback] : create_) out.push_back(priority);
    return out;
}

// handleEvent passes this list to releaseUnreachable as what must survive, so a callback list
// added to this class has to be included here too.
APMPValueList APMPEditingCallbackHandler::allCallbacks() const {
    APMPValueList out;
    for (const auto& [priority, callback] : edit_) out.push_back(callback);
    for (const auto& [priority, callback] : create_) out.push_back(callback);
    return out;
}

void APMPEditingCallbackHandler::clear() {
    edit_.clear();
    create_.clear();
}

std::int32_t APMPEditingCallbackHandler::invokeCallbackWithScope(const APMPScopeRef& scope,
                                                                 APMPFunctionValue& functionValue,
                                                                 const APMPValueRef& eventHandler,
                                                                 APMPErrorSlot& error) {
    APMPValueList arguments{eventHandler};
    APMPValueRef result = functionValue.invokeWithArguments(arguments, scope, error);
    if (error) return 2;
    // Anything but a number, such as a callback that returns nothing, gives -1, which the edit
    // loop treats as a request to undo.
    if (result->kind() == APMPKind::Number)
        return APMPToInt32(static_cast<const APMPNumberValue&>(*result).value);
    return -1;
}

void APMPEditingCallbackHandler::triggerCallbacksWithScope(
    const APMPScopeRef& scope, const std::shared_ptr<APMPEventContext>& eventContext,
    APMPErrorSlot& error) {
    auto handle = std::make_shared<APMPEventNativeFunctions>(eventContext);
    // Callbacks may register further callbacks while they run; those take
    // effect from the next event, so walk copies of the lists.
    CallbackMap edits = edit_;
    CallbackMap creates = create_;
    for (const auto& [priority, callback] : edits) {
        // The copy is taken before each callback and already holds the edits kept so far, so
        // undoing one callback leaves earlier ones alone. If the first returns 0 and the second
        // returns 2, the first one's changes stay and the second one's go.
        APMPEvent saved = eventContext->outputEvent();
        std::int32_t result = invokeCallbackWithScope(scope, *callback, handle, error);
        if (error) {
            eventContext->setOutputEvent(saved);
            return;
        }
        if (result == 2 || result == -1) eventContext->setOutputEvent(saved);
    }
    // Create callbacks start after every edit has been kept or undone. Their results are ignored,
    // and no copy of the output event is restored after them.
    for (const auto& [priority, callback] : creates) {
        invokeCallbackWithScope(scope, *callback, handle, error);
        if (error) return;
    }
}

// ---- editing ----

APMPEventEditing::APMPEventEditing() : APMPEventEditing(std::make_unique<APMPRuntime>()) {}

APMPEventEditing::APMPEventEditing(std::unique_ptr<APMPRuntime> runtime)
    : runtime_(std::move(runtime)),
      eventContext_(std::make_shared<APMPEventContext>()),
      callbackHandler_(std::make_shared<APMPEditingCallbackHandler>()) {
    // The creators live in the runtime, so they capture weak pointers and don't extend the life of
    // the handler or the context.
    std::weak_ptr<APMPEditingCallbackHandler> handler = callbackHandler_;
    std::weak_ptr<APMPEventContext> context = eventContext_;
    runtime_->setModuleCreator(
        [handler] { return std::make_shared<APMPRegisterCallbackNativeFunctionValue>(handler); },
        "internal.registerCallback");
    runtime_->setModuleCreator([context] { return std::make_shared<APMPEventLogger>(context); },
                               "internal.eventLogger");
}

// The destructor body runs before the members are destroyed, so the runtime still exists while the
// callbacks let go of their scopes.
APMPEventEditing::~APMPEventEditing() {
    // The callbacks hold their defining scopes, which belong to the runtime.
    callbackHandler_->clear();
}

void APMPEventEditing::setModuleCreator(APMPModuleCreator creator, const std::string& name) {
    runtime_->setModuleCreator(std::move(creator), name);
}

namespace {
std::vector<std::shared_ptr<APMPBRuntimeEntity>> entitiesOf(const APMPBMessage& message,
                                                            std::int32_t field) {
    std::vector<std::shared_ptr<APMPBRuntimeEntity>> entities;
    if (auto objects = APMPBGetArray(&message, field, APMPBRuntimeEntity::classObject())) {
        for (const APMPBObject& object : *objects)
            entities.push_back(std::static_pointer_cast<APMPBRuntimeEntity>(object.message()));
    }
    return entities;
}
}  // namespace

void APMPEventEditing::loadProgram(const APMPBProgram& program, APMPErrorSlot& error) {
    // The count is reset once for the whole load, not again for each activity or rule.
    runtime_->resetInstructionCount();
    APMPValueRef last = runtime_->executeStatements(entitiesOf(program, 0), error);
    if (error) return;
    if (last->kind() == APMPKind::Control) {
        setEditingError(error, kAPMPEditingErrorControlAtTop);
        return;
    }
    if (!APMPBHasField(&program, 1)) return;
    auto activities = APMPBGetMessage<APMPBOgtActivities>(&program, 1);
    if (!activities) return;
    auto list = APMPBGetArray(activities.get(), 0, APMPBOgtActivity::classObject());
    if (!list) return;
    for (const APMPBObject& object : *list) {
        auto* activity = static_cast<const APMPBOgtActivity*>(object.message().get());
        if (!activity) continue;
        loadActivityData(*activity, error);
        if (error) return;
    }
}

// Each entity is executed by itself and must yield a map, which is registered before the next one
// runs. When a later rule fails, those before it have already been passed to their function.
void APMPEventEditing::loadActivityData(const APMPBOgtActivity& activity, APMPErrorSlot& error) {
    std::string name = APMPBGetString(&activity, 0).value_or("");
    for (const auto& entity : entitiesOf(activity, 1)) {
        APMPValueRef value = runtime_->executeStatements({entity}, error);
        if (error) return;
        if (value->kind() != APMPKind::Map) {
            setEditingError(error, kAPMPEditingErrorRuleNotMap);
            return;
        }
        registerRuleWithName(name, std::static_pointer_cast<APMPMapValue>(value), error);
        if (error) return;
    }
}

void APMPEventEditing::registerRuleWithName(const std::string& name,
                                            const std::shared_ptr<APMPMapValue>& rule,
                                            APMPErrorSlot& error) {
    APMPScopeRef scope = runtime_->getRunScope();
    APMPValueRef function = scope->valueForName(APMPUTF16(name));
    if (function->kind() != APMPKind::Function) {
        setEditingError(error, kAPMPEditingErrorNoRuleFunction);
        return;
    }
    static_cast<APMPFunctionValue&>(*function).invokeWithEvaluatedArguments({rule}, error);
}

bool APMPEventEditing::handleEvent(const APMPEvent& event, APMPErrorSlot& error) {
    eventContext_->setInputEvent(event);
    runtime_->resetInstructionCount();
    APMPScopeRef scope = runtime_->getRunScope();
    callbackHandler_->triggerCallbacksWithScope(scope, eventContext_, error);
    // The local reference is dropped first so that it doesn't keep the run scope in use during the
    // release. The release comes before the error test, so a failed event is cleaned up as well.
    scope.reset();
    // What the callbacks made for this event alone goes now, cycles included.
    runtime_->releaseUnreachable(callbackHandler_->allCallbacks());
    if (error) return false;
    return hasEdits() || hasCreatedEvents();
}

// Compares final values, so a parameter changed and then set back to its old value is no edit.
bool APMPEventEditing::hasEdits() const {
    return !APMPEventIsEqualToEvent(eventContext_->outputEvent(), eventContext_->inputEvent());
}

bool APMPEventEditing::hasCreatedEvents() const {
    return !eventContext_->eventsToLog().empty();
}
