/*
 * Converts serialized entities and plain objects into script values, runs them as statements in a
 * scope, and converts results back into plain objects. APMPRuntime takes entities one at a time,
 * turns each into a tree of statements and values, and evaluates it in its global scope. Commands
 * are looked up in tables of handlers that the registrar gathers from its evaluators. Failures
 * travel through the error slot passed down every evaluation path, so a returned value counts only
 * after the slot has been checked. Counts, budgets and release of cyclic references all go through
 * the run context reached from the runtime's initial scope.
 */
#include "services/script/APMPRuntime.h"

#include <unicode/unistr.h>

#include <cmath>
#include <limits>

#include "services/script/APMPCode.h"
#include "services/script/APMPEvaluation.h"
#include "services/script/APMPModules.h"
#include "services/script/APMPNativeFunctions.h"

// ---- evaluators ----

APMPValueRef APMPCommandEvaluator::evaluateCommand(const APMPString& command,
                                                   const APMPValueList& arguments,
                                                   const APMPScopeRef& scope,
                                                   APMPErrorSlot& error) {
    // An unknown command gives undefined and leaves the error slot alone, so callers cannot tell
    // it from a command that returned undefined.
    auto it = handlers.find(command);
    if (it == handlers.end()) return APMPUndefined();
    // A name can be registered with a null handler. There is then no function to call directly, so
    // the same command and arguments are wrapped in a new statement.
    if (!it->second) {
        // Its statement runs as every statement runs: compiled.
        auto statement = APMPMakeCounted<APMPStatementValue>(command, arguments);
        APMPEvaluated result;
        if (!apmp_detail::runCompiled(*statement, scope, error, result)) return APMPUndefined();
        return result.takeBoxed();
    }
    APMPCommandHandler handler = it->second;
    // When evaluatesArguments_ is false the handler gets the argument expressions as they stand
    // and decides itself which of them to evaluate, and when.
    if (!evaluatesArguments_) return handler(arguments, scope, error);
    APMPValueList values = APMPEvaluateArguments(arguments, scope, error);
    // After a failed argument the list is incomplete, so the handler must not see it.
    if (error) return APMPUndefined();
    return handler(values, scope, error);
}

std::vector<APMPString> APMPCommandEvaluator::allSupportedCommands() const {
    std::vector<APMPString> names;
    for (const auto& [name, handler] : handlers) names.push_back(name);
    return names;
}

// Null has two meanings here: the name is unknown, or it is known and has no direct handler.
// registerEvaluator asks only for names the evaluator listed, so there null means the second.
APMPCommandHandler APMPCommandEvaluator::handlerFor(const APMPString& command) const {
    auto it = handlers.find(command);
    return it == handlers.end() ? nullptr : it->second;
}

APMPValueRef APMPFunctionEvaluator::evaluateCommand(const APMPString& command,
                                                    const APMPValueList& arguments,
                                                    const APMPScopeRef& scope,
                                                    APMPErrorSlot& error) {
    // Here the command is a name defined in the program, resolved at call time. The kind test is
    // what permits the cast below, and a name bound to anything but a function gives undefined
    // without an error. Arguments are handed over unevaluated; the function evaluates them itself,
    // as APMPRequire does.
    APMPValueRef value = scope->valueForName(command);
    if (!APMPIsKind(value, APMPKind::Function)) return APMPUndefined();
    return static_cast<APMPFunctionValue&>(*value).invokeWithArguments(arguments, scope, error);
}

// ---- registrar ----

APMPCommandRegistrar::APMPCommandRegistrar() {
    registerEvaluator(std::make_shared<APMPBitwiseCommandEvaluator>());
    registerEvaluator(std::make_shared<APMPComparisonCommandEvaluator>());
    registerEvaluator(std::make_shared<APMPControlCommandEvaluator>());
    registerEvaluator(std::make_shared<APMPLogicalCommandEvaluator>());
    registerEvaluator(std::make_shared<APMPLoopCommandEvaluator>());
    registerEvaluator(std::make_shared<APMPMathCommandEvaluator>());
    registerEvaluator(std::make_shared<APMPVariableCommandEvaluator>());
}

APMPCommandRegistrar& APMPCommandRegistrar::sharedInstance() {
    // The instance is created on first use and not deleted, so references to it stay valid while
    // other static objects are being destroyed.
    static APMPCommandRegistrar* registrar = new APMPCommandRegistrar();
    return *registrar;
}

// Flattens an evaluator into one slot per command name, so a lookup finds the handler and its
// settings together. The slots are copies: handlers added to the evaluator after this call are not
// picked up. If two evaluators support the same name, the one registered later replaces the slot.
void APMPCommandRegistrar::registerEvaluator(std::shared_ptr<APMPCommandEvaluator> evaluator) {
    for (const APMPString& name : evaluator->allSupportedCommands()) {
        APMPCommandHandler handler = evaluator->handlerFor(name);
        APMPCommandEvaluator::Command computed = evaluator->computeFor(name);
        commandEvaluators_[name] = APMPCommandSlot{evaluator.get(),
                                                   handler,
                                                   evaluator->evaluatesArguments(),
                                                   computed.compute,
                                                   computed.operandCount,
                                                   computed.numberOp,
                                                   computed.decide};
    }
    // The slots hold raw evaluator pointers, and this list is what keeps them alive. The move must
    // follow the loop, which still uses the local pointer.
    owned_.push_back(std::move(evaluator));
}

// The result points at the registrar's own slot, so registering the same name again changes what
// an earlier caller sees through it.
const APMPCommandSlot* APMPCommandRegistrar::slotFor(const APMPString& command) const {
    auto it = commandEvaluators_.find(command);
    return it == commandEvaluators_.end() ? nullptr : &it->second;
}

using apmp_detail::DepthGuard;

APMPValueRef APMPCommandRegistrar::evaluateStatement(const APMPValueRef& value,
                                                     const APMPScopeRef& scope,
                                                     APMPErrorSlot& error) {
    APMPRunContext& context = scope->context();
    // The count comes before the kind test, so constants are charged as well as statements. For a
    // call with two constant arguments, evaluating the arguments alone costs two counts.
    if (!context.countEvaluation(error)) return APMPUndefined();
    // Everything that is not a statement evaluates to itself.
    if (value->kind() != APMPKind::Statement) return value;
    // Callers hold the statement lists they run, so the statement outlives
    // this call even when a program redefines the function it sits in.
    APMPEvaluated result;
    if (!apmp_detail::runCompiled(static_cast<const APMPStatementValue&>(*value), scope, error,
                                  result))
        return APMPUndefined();
    return result.takeBoxed();
}

bool APMPCommandRegistrar::evaluateStatementInto(const APMPValueRef& value,
                                                 const APMPScopeRef& scope, APMPErrorSlot& error,
                                                 APMPEvaluated& result) {
    // Unlike evaluateStatement, this neither counts the evaluation nor tests the kind: the cast
    // requires that the caller pass a statement. The result stays in its APMPEvaluated form, which
    // saves boxing it when the caller has no need of that.
    return apmp_detail::runCompiled(static_cast<const APMPStatementValue&>(*value), scope, error,
                                    result);
}

APMPValueRef APMPEvaluator::evaluateStatement(const APMPValueRef& value, const APMPScopeRef& scope,
                                              APMPErrorSlot& error) {
    return APMPCommandRegistrar::evaluateStatement(value, scope, error);
}

namespace {

// Runs statements until one fails or gives a control value; `result` holds
// the last one's.
bool runStatements(const APMPValueList& statements, const APMPScopeRef& scope, APMPErrorSlot& error,
                   APMPEvaluated& result) {
    // Gives an empty list a defined result and clears whatever the caller's object held before.
    result.value = APMPUndefined();
    for (const APMPValueRef& statement : statements) {
        if (!APMPCommandRegistrar::evaluateInto(statement, scope, error, result)) return false;
        // A control value is not a failure. If the second of three statements gives one, the third
        // does not run, the function returns true, and the control value stays in `result` for the
        // caller to act on. The pointer is tested first because a result need not have a boxed
        // value.
        if (result.value && result.value->kind() == APMPKind::Control) return true;
    }
    return true;
}

}  // namespace

APMPValueRef APMPEvaluator::executeStatements(const APMPValueList& statements,
                                              const APMPScopeRef& scope, APMPErrorSlot& error) {
    APMPEvaluated result;
    if (!runStatements(statements, scope, error, result)) return APMPUndefined();
    return result.takeBoxed();
}

APMPValueList APMPEvaluateArguments(const APMPValueList& arguments, const APMPScopeRef& scope,
                                    APMPErrorSlot& error) {
    APMPValueList values;
    APMPEvaluateArgumentsInto(arguments, scope, error, values);
    return values;
}

void APMPEvaluateArgumentsInto(const APMPValueList& arguments, const APMPScopeRef& scope,
                               APMPErrorSlot& error, APMPValueList& values) {
    // `values` is cleared so that a caller can reuse one list across calls. It must not be the
    // same list as `arguments`, which would be emptied before it is read.
    values.clear();
    values.reserve(arguments.size());
    auto& registrar = APMPCommandRegistrar::sharedInstance();
    for (const APMPValueRef& argument : arguments) {
        // The value is appended before the error is checked. If the second of three arguments
        // fails, the list ends with two entries, the last being a filler, so callers must test the
        // error and not the size.
        values.push_back(registrar.evaluateStatement(argument, scope, error));
        if (error) break;
    }
}

// ---- entity conversion ----

namespace {
// These select a field in the entity accessors. They are separate from the type codes switched on
// in convertEntity, where 1 is a string, 2 a number, 3 a boolean and 4 a statement: 2 as a field
// is the function name, 2 as a type is a number.
constexpr std::int32_t kEntityType = 0;
constexpr std::int32_t kEntityValue = 1;
constexpr std::int32_t kEntityFunctionName = 2;
constexpr std::int32_t kEntityStringValue = 3;
constexpr std::int32_t kEntityBooleanValue = 4;
constexpr std::int32_t kEntityNumberValue = 5;

// A string field as text; a present but empty field reads as "", and bytes
// that are not UTF-8 are replaced rather than dropped.
APMPString entityText(const APMPBRuntimeEntity& entity, std::int32_t field) {
    // An absent field also ends up as empty text, so a caller that must tell the two apart tests
    // for presence first, as convertEntity does for the function name.
    std::optional<Data> bytes = APMPBGetBytes(&entity, field);
    if (!bytes) return {};
    return APMPUTF16(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

// Converts an entity that the conversion owns, taking each level's
// children out of it rather than copying them: a copy at each level would
// copy a deep entity's leaves once per level above them, and hold those
// copies at once.
APMPValueRef convertEntity(APMPBRuntimeEntity& entity, int depth, APMPErrorSlot& error) {
    // A missing type reads as 0, which matches no case and ends in the entity kind error.
    std::int32_t type =
        APMPBHasField(&entity, kEntityType) ? APMPBGetInt32(&entity, kEntityType) : 0;
    switch (type) {
        case 1:
            return APMPRuntimeEntityConverter::stringValueFromRuntimeEntity(entity);
        case 2:
            return APMPRuntimeEntityConverter::numberValueFromRuntimeEntity(entity);
        case 3:
            return APMPRuntimeEntityConverter::booleanValueFromRuntimeEntity(entity);
        case 4: {
            if (!APMPBHasField(&entity, kEntityFunctionName)) {
                APMPSetError(error, kAPMPErrorNoCommandName);
                return APMPUndefined();
            }
            // Only statements recurse, so only they are checked. The root is at depth 0:
            // statements at depths 0 up to the limit minus one convert, one at the limit fails,
            // and a plain value at that same depth is still accepted. This bounds the use of the
            // native stack.
            if (depth >= APMPRunContext::kNestingLimit) {
                APMPSetError(error, kAPMPErrorDepthLimit);
                return APMPUndefined();
            }
            APMPString name = entityText(entity, kEntityFunctionName);
            APMPValueList arguments;
            // The class passed here is what the cast of each child relies on. Without an array the
            // statement simply has no arguments.
            if (auto values =
                    APMPBTakeArray(&entity, kEntityValue, APMPBRuntimeEntity::classObject())) {
                arguments.reserve(values->size());
                for (const std::shared_ptr<APMPBMessage>& child : *values) {
                    APMPValueRef value = convertEntity(
                        static_cast<APMPBRuntimeEntity&>(*child), depth + 1, error);
                    if (error) return APMPUndefined();
                    arguments.push_back(std::move(value));
                }
            }
            return APMPMakeCounted<APMPStatementValue>(std::move(name), std::move(arguments));
        }
        default:
            APMPSetError(error, kAPMPErrorEntityKind);
            return APMPUndefined();
    }
}
}  // namespace

namespace {
// Converts a copy of `entity`, made once.
APMPValueRef convertCopy(const APMPBRuntimeEntity& entity, APMPErrorSlot& error) {
    // convertEntity empties the entity it is given, so the caller's const entity has to be copied
    // first. One copy at the root is enough, since the levels below are taken out of it.
    std::shared_ptr<APMPBRuntimeEntity> copy =
        APMPBRuntimeEntity::initWithMessageInfo(entity.messageInfo());
    if (!copy) {
        APMPSetError(error, kAPMPErrorEntityKind);
        return APMPUndefined();
    }
    return convertEntity(*copy, 0, error);
}
}  // namespace

APMPValueRef APMPRuntimeEntityConverter::runtimeValueFromRuntimeEntity(
    const APMPBRuntimeEntity& entity, APMPErrorSlot& error) {
    return convertCopy(entity, error);
}

APMPValueRef APMPRuntimeEntityConverter::statementValueFromRuntimeEntity(
    const APMPBRuntimeEntity& entity, APMPErrorSlot& error) {
    // This is the same conversion as runtimeValueFromRuntimeEntity, so an entity of type 1 gives a
    // string value here too.
    return convertCopy(entity, error);
}

APMPValueRef APMPRuntimeEntityConverter::stringValueFromRuntimeEntity(
    const APMPBRuntimeEntity& entity) {
    return APMPStringValue::make(entityText(entity, kEntityStringValue));
}

APMPValueRef APMPRuntimeEntityConverter::numberValueFromRuntimeEntity(
    const APMPBRuntimeEntity& entity) {
    // A missing number becomes NaN rather than 0, which keeps it distinct from a real zero.
    if (!APMPBHasField(&entity, kEntityNumberValue))
        return APMPNumberValue::make(std::numeric_limits<double>::quiet_NaN());
    return APMPNumberValue::make(APMPBGetDouble(&entity, kEntityNumberValue));
}

APMPValueRef APMPRuntimeEntityConverter::booleanValueFromRuntimeEntity(
    const APMPBRuntimeEntity& entity) {
    // A missing boolean field counts as false.
    return APMPBool(APMPBHasField(&entity, kEntityBooleanValue) &&
                    APMPBGetBool(&entity, kEntityBooleanValue));
}

namespace {
APMPValueRef fromObject(const Value& object, int depth, APMPErrorSlot& error) {
    // Unlike convertEntity, this checks every value, leaves included, so a string nested at the
    // limit fails as well.
    if (depth >= APMPRunContext::kNestingLimit) {
        APMPSetError(error, kAPMPErrorDepthLimit);
        return APMPUndefined();
    }
    switch (object.type()) {
        case Value::Type::Null:
            return APMPNull();
        case Value::Type::Bool:
            return APMPBool(*object.asBool());
        case Value::Type::Int:
        case Value::Type::UInt:
        case Value::Type::Double:
            // Integers become doubles, so those beyond 2^53 can round: 9007199254740993 becomes
            // 9007199254740992.
            return APMPNumberValue::make(*object.asDouble());
        case Value::Type::String: {
            std::string text = *object.asString();
            APMPString converted = APMPUTF16(text);
            // The length is measured on the converted text, in UTF-16 units, not on the incoming
            // bytes.
            if (!APMPCheckStringLength(converted.size(), error)) return APMPUndefined();
            return APMPStringValue::make(std::move(converted));
        }
        case Value::Type::Dictionary: {
            auto map = APMPMapValue::make();
            for (const auto& [key, value] : *object.asDictionary()) {
                APMPValueRef converted = fromObject(value, depth + 1, error);
                if (error) return APMPUndefined();
                map->setValue(converted, APMPUTF16(key));
            }
            return map;
        }
        case Value::Type::Array: {
            APMPValueList elements;
            for (const Value& element : *object.asArray()) {
                APMPValueRef converted = fromObject(element, depth + 1, error);
                if (error) return APMPUndefined();
                elements.push_back(std::move(converted));
            }
            // Making the array can fail and return null, with the reason left to the error slot.
            auto array = APMPArrayValue::make(std::move(elements), error);
            if (!array) return APMPUndefined();
            return array;
        }
        default:
            APMPSetError(error, kAPMPErrorObjectClass);
            return APMPUndefined();
    }
}

// The bytes of one converted object besides its text.
constexpr std::int64_t kObjectBytes = 64;

// Every object made is counted in `held` and charged as work: a map that
// reaches the same large array many times, or a chain of arrays that each
// hold the next twice, ends with an error instead of a copy without bound.
Value toObject(const APMPValueRef& value, int depth, APMPHeldBytes& held, APMPErrorSlot& error);

// On an error the loop stops and the entries converted so far are returned, so the dictionary is
// usable only if the error slot is empty.
Dictionary toDictionary(const APMPMapValue& map, int depth, APMPHeldBytes& held,
                        APMPErrorSlot& error) {
    Dictionary dictionary;
    for (const APMPString& name : map.allPropertyNames()) {
        // Each entry is charged for itself and its name, and toObject then charges the value
        // separately. An entry named "ab" that holds a number costs 64 + 2 for the entry and 64
        // for the value, 130 in all.
        if (!held.charge(kObjectBytes + static_cast<std::int64_t>(name.size()), error)) break;
        Value converted = toObject(map.valueForProperty(name), depth + 1, held, error);
        if (error) break;
        // Null properties are left out, so a map with a null "a" and a "b" of 1 gives a dictionary
        // with only "b".
        if (!converted.isNull()) dictionary.set(APMPUTF8(name), std::move(converted));
    }
    return dictionary;
}

Value toObject(const APMPValueRef& value, int depth, APMPHeldBytes& held, APMPErrorSlot& error) {
    // A map or array that holds itself must end with an error, not recurse.
    if (depth >= APMPRunContext::kNestingLimit) {
        APMPSetError(error, kAPMPErrorDepthLimit);
        return Value(std::string());
    }
    // Both charges come before anything is built, so a conversion over its limits stops before it
    // allocates the next object.
    if (!APMPChargeWork(1, error) || !held.charge(kObjectBytes, error)) return Value(std::string());
    switch (value->kind()) {
        case APMPKind::Null:
            return Value();
        case APMPKind::Undefined:
            // Undefined becomes a string rather than a null object, so toDictionary keeps an
            // undefined property while it drops a null one.
            return Value(std::string());
        case APMPKind::Map:
            return Value(
                toDictionary(static_cast<const APMPMapValue&>(*value), depth, held, error));
        case APMPKind::Array: {
            // A null element stays a null object in the array.
            Array array;
            for (const APMPValueRef& element :
                 static_cast<const APMPArrayValue&>(*value).allElements()) {
                array.push_back(toObject(element, depth + 1, held, error));
                if (error) break;
            }
            return Value(std::move(array));
        }
        default: {
            // Any other kind is first tried as a number, so a string that reads as a number leaves
            // as a number. The attempt has its own error slot because failing it is normal and
            // must not reach the caller. NaN also falls through to the text form.
            APMPErrorSlot numberError;
            double number = value->doubleValueOrError(numberError);
            if (!numberError && !std::isnan(number)) return Value(number);
            // The text is charged at its largest possible size before it is converted: 100 code
            // units count as 300 bytes, even if they turn out to be plain ASCII.
            APMPString text = value->stringValueOrError(error);
            // As UTF-8 a code unit takes at most three bytes.
            if (error || !held.charge(static_cast<std::int64_t>(3 * text.size()), error))
                return Value(std::string());
            APMPAddWork(APMPWorkOfConversion(text.size()));
            return Value(APMPUTF8(text));
        }
    }
}
}  // namespace

APMPValueRef APMPRuntimeEntityConverter::runtimeValueFromNSObject(const Value& object,
                                                                  APMPErrorSlot& error) {
    return fromObject(object, 0, error);
}

Value APMPRuntimeEntityConverter::objectFromRuntimeValue(const APMPValueRef& value,
                                                         APMPErrorSlot& error) {
    // Each call starts its own byte count. The overload below takes the caller's, so that several
    // conversions can share one limit.
    APMPHeldBytes held;
    return toObject(value, 0, held, error);
}

Value APMPRuntimeEntityConverter::objectFromRuntimeValue(const APMPValueRef& value,
                                                         APMPHeldBytes& held,
                                                         APMPErrorSlot& error) {
    return toObject(value, 0, held, error);
}

Dictionary APMPRuntimeEntityConverter::dictionaryFromMapValue(const APMPMapValue& map,
                                                              APMPHeldBytes& held,
                                                              APMPErrorSlot& error) {
    // Only the entries are charged here; the map itself is not, since toObject makes that charge
    // for nested maps.
    return toDictionary(map, 0, held, error);
}

// ---- runtime ----

APMPRuntime::APMPRuntime()
    : initScope_(APMPScope::make()),
      globalScope_(initScope_->createChildScope()),
      apiProvider_(std::make_shared<APMPDynamicProvider>()) {
    // `require` shares this provider, so creators registered after construction are visible to it
    // too. globalScope_ is created from initScope_, which must therefore be initialized first.
    globalScope_->setValue(std::make_shared<APMPRequire>(apiProvider_), u"require");
    // Only the creator is stored now; the platform module is made when a program first requires
    // it.
    setModuleCreator([] { return std::make_shared<APMPRuntimePlatform>(); }, "internal.platform");
    resetInstructionCount();
}

APMPRuntime::~APMPRuntime() {
    // Functions keep their defining scopes and scopes keep their functions:
    // break every such cycle made under this runtime.
    initScope_->context().releaseAll();
    globalScope_->releaseReferences();
    initScope_->releaseReferences();
}

// Reference counting cannot free functions and scopes that hold each other, so this marks what is
// still reachable and releases the rest. The caller must list in `roots` every value it still uses
// that neither scope reaches, or that value is treated as garbage.
void APMPRuntime::releaseUnreachable(const APMPValueList& roots) {
    // Taken before marking, so that the start time handed to releaseUnmarked covers the marking as
    // well.
    std::int64_t start = APMPRunContext::processorTime();
    APMPMarker marker;
    marker.markScope(initScope_.get());
    marker.markScope(globalScope_.get());
    for (const APMPValueRef& root : roots) marker.markValue(root);
    // Marking must be finished before the release below, or values still waiting to be visited
    // would look unreachable.
    marker.drain();
    initScope_->context().releaseUnmarked(marker, start);
}

void APMPRuntime::setModuleCreator(APMPModuleCreator creator, const std::string& name) {
    apiProvider_->setModuleCreator(std::move(creator), name);
}

APMPValueRef APMPRuntime::executeStatements(
    const std::vector<std::shared_ptr<APMPBRuntimeEntity>>& statements, APMPErrorSlot& error) {
    APMPValueRef result = APMPUndefined();
    for (const auto& entity : statements) {
        // Null entries are skipped and leave the previous result in place.
        if (!entity) continue;
        APMPValueRef statement =
            APMPRuntimeEntityConverter::runtimeValueFromRuntimeEntity(*entity, error);
        if (error) return APMPUndefined();
        // Each entity is evaluated before the next is converted. If the third entity is malformed,
        // the first two have already run and their effects remain. A control value does not end
        // this loop, unlike the one in runStatements.
        result = APMPEvaluator::evaluateStatement(statement, globalScope_, error);
        if (error) return APMPUndefined();
    }
    return result;
}

APMPValueRef APMPRuntime::executeValues(const APMPValueList& statements, APMPErrorSlot& error) {
    // The result is that of the last statement, or undefined for an empty list. The values are
    // already converted, so a list can be run repeatedly without that cost.
    APMPValueRef result = APMPUndefined();
    for (const APMPValueRef& statement : statements) {
        result = APMPEvaluator::evaluateStatement(statement, globalScope_, error);
        if (error) return APMPUndefined();
    }
    return result;
}

std::int64_t APMPRuntime::getInstructionCount(APMPErrorSlot&) const {
    return initScope_->context().instructionCount;
}

void APMPRuntime::resetInstructionCount() {
    // The budget belongs to the context, not to one execution: it carries on across calls to
    // executeStatements and executeValues until this is called.
    initScope_->context().resetBudget();
}

APMPRuntimePlatform::APMPRuntimePlatform()
    : APMPFunctionValue(u"internal.platform", {}, {}, APMPScope::make()) {
    // The module is a function value used as a holder of properties; its methods are reached by
    // name, and calling the module itself gives undefined.
    setValue(std::make_shared<APMPFunctionGetVersion>(), u"getVersion");
}

APMPValueRef APMPRuntimePlatform::invokeWithArguments(const APMPValueList&, const APMPScopeRef&,
                                                      APMPErrorSlot&) {
    return APMPUndefined();
}

// ---- modules ----

void APMPDynamicProvider::setModuleCreator(APMPModuleCreator creator, const std::string& name) {
    // A second creator for the same name replaces the first, but a module that `require` has
    // already cached stays in use.
    creators_[name] = std::move(creator);
}

APMPValueRef APMPDynamicProvider::moduleForName(const std::string& name,
                                                APMPErrorSlot& error) const {
    auto it = creators_.find(name);
    // An unregistered name gives undefined without an error, while a creator that runs and returns
    // null is reported as a missing module.
    if (it == creators_.end() || !it->second) return APMPUndefined();
    APMPValueRef module = it->second();
    if (!module) {
        APMPSetError(error, kAPMPErrorModuleMissing);
        return APMPUndefined();
    }
    return module;
}

APMPRequire::APMPRequire(std::shared_ptr<APMPDynamicProvider> provider)
    : APMPFunctionValue(u"require", {}, {}, APMPScope::make()), provider_(std::move(provider)) {}

APMPValueRef APMPRequire::invokeWithArguments(const APMPValueList& arguments,
                                              const APMPScopeRef& scope, APMPErrorSlot& error) {
    // This check must come first, because values[0] is read below without a test of its own.
    if (!APMPCheckArgumentCount(arguments, 1, error)) return APMPUndefined();
    APMPValueList values = APMPEvaluateArguments(arguments, scope, error);
    if (error) return APMPUndefined();
    std::string name = APMPUTF8(values[0]->stringValueOrError(error));
    if (error) return APMPUndefined();
    // Requiring the same name twice gives the same module object, so state kept in a module is
    // shared by all its users in this runtime.
    if (auto cached = modules_.find(name); cached != modules_.end()) return cached->second;
    if (!provider_) return APMPUndefined();
    APMPValueRef module = provider_->moduleForName(name, error);
    // Failures and undefined are not cached, so a name that is unknown now can still be found once
    // a creator has been registered for it.
    if (error || module->kind() == APMPKind::Undefined) return APMPUndefined();
    modules_[name] = module;
    return module;
}

void APMPRequire::markReferences(APMPMarker& marker) const {
    APMPFunctionValue::markReferences(marker);
    // The cache may be the only holder of a module. Without these marks, releaseUnreachable would
    // treat a cached module as garbage although the next `require` returns it.
    for (const auto& [name, module] : modules_) marker.markValue(module);
}

void APMPRequire::releaseReferences() {
    APMPFunctionValue::releaseReferences();
    // Dropping the cache breaks cycles that run through a module. A later `require` would have to
    // create its modules again.
    modules_.clear();
}

APMPObjectProvider::APMPObjectProvider(const std::string& name, std::function<Value()> block)
    : APMPFunctionValue(APMPUTF16(name), {}, {}, APMPScope::make()), block_(std::move(block)) {}

APMPValueRef APMPObjectProvider::invokeWithArguments(const APMPValueList&, const APMPScopeRef&,
                                                     APMPErrorSlot& error) {
    // The block runs on every call and its result is not cached, so each call gives a fresh
    // conversion of the current object. Arguments are ignored without being evaluated, and a
    // missing block gives the script's null value.
    Value object = block_ ? block_() : Value();
    return APMPRuntimeEntityConverter::runtimeValueFromNSObject(object, error);
}
