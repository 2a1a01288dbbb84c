#pragma once
// The script runtime: programs arrive as RuntimeEntity messages, are
// converted into statement values and evaluated in scopes, with a budget of
// instructions per reset. Each statement resolves its command once, when it
// is made, and is compiled on its first run into steps over registers
// (APMPCompiler.cpp) that the machine runs (APMPCode.cpp): commands that
// compute from their operands, variables, control flow, loops and calls by
// name run as steps; any other command runs through its handler, whose
// arguments are compiled statements again.
//
// A runtime and its values are used by one thread at a time (the engine's
// worker queue). The registrar is created once and only read afterwards.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/foundation/Value.h"
#include "services/measurement/APMPBMessage.h"
#include "services/script/APMPRuntimeValue.h"

// The handler of one command: unevaluated arguments, scope, error slot.
using APMPCommandHandler = APMPValueRef (*)(const APMPValueList& arguments,
                                            const APMPScopeRef& scope, APMPErrorSlot& error);
// What an evaluation gives: a number, held unboxed, or a value.
struct APMPEvaluated {
    double number = 0;
    APMPValueRef value;  // null for the number

    // Taken in line at every step that gives a number: the release of a
    // value held before is rare and kept out of line.
    __attribute__((always_inline)) void setNumber(double result) {
        number = result;
        if (value) [[unlikely]]
            dropValue();
    }
    __attribute__((noinline)) void dropValue() { value.reset(); }
    // The value, or the number as a value of its own.
    APMPValueRef boxed() const { return value ? value : APMPNumberValue::make(number); }
    APMPValueRef takeBoxed() { return value ? std::move(value) : APMPNumberValue::make(number); }
    // Whether it is a number, unboxed or not; `numeric` then gives it.
    __attribute__((always_inline)) bool isNumber() const { return !value || value->kind() == APMPKind::Number; }
    __attribute__((always_inline)) double numeric() const {
        return value ? static_cast<const APMPNumberValue&>(*value).value : number;
    }
};

// Strict sameness of two values, each held (`x`, `y`) or, where that is
// null, a number held unboxed (`xNumber`, `yNumber`). Nothing is copied.
__attribute__((always_inline)) inline bool APMPSame(const APMPRuntimeValue* x, double xNumber,
                                                    const APMPRuntimeValue* y, double yNumber,
                                                    APMPErrorSlot& error) {
    const APMPKind kind = x ? x->kind() : APMPKind::Number;
    if (kind != (y ? y->kind() : APMPKind::Number)) return false;
    if (kind == APMPKind::Number)
        return (x ? static_cast<const APMPNumberValue&>(*x).value : xNumber) ==
               (y ? static_cast<const APMPNumberValue&>(*y).value : yNumber);
    return APMPStrictEquals(*x, *y, error);
}

// The operation a command does on operands that are all numbers.
enum class APMPNumberOp : std::uint8_t {
    None, Add, Subtract, Multiply, Divide, Remainder, Negate,
    Less, LessEqual, Greater, GreaterEqual, Equal, NotEqual,
    And, Or, Xor, Not, ShiftLeft, ShiftRight, ShiftRightUnsigned,
};

// What a command computes from its evaluated operands; false on error.
using APMPCompute = bool (*)(APMPEvaluated* operands, APMPErrorSlot& error, APMPEvaluated& result);
// The truth a comparison gives its evaluated operands, for a branch that
// needs no value made of it: 1 or 0, and -1 on error.
using APMPDecide = int (*)(const APMPEvaluated* operands, APMPErrorSlot& error);

class APMPCommandEvaluator {
  public:
    struct Command {
        APMPCommandHandler handler;
        // For a command that computes from its evaluated operands.
        APMPCompute compute = nullptr;
        std::uint8_t operandCount = 0;
        APMPNumberOp numberOp = APMPNumberOp::None;
        APMPDecide decide = nullptr;
    };
    virtual ~APMPCommandEvaluator() = default;
    virtual APMPValueRef evaluateCommand(const APMPString& command, const APMPValueList& arguments,
                                         const APMPScopeRef& scope, APMPErrorSlot& error);
    virtual std::vector<APMPString> allSupportedCommands() const;

    // The handler for a command, or null. Handlers are final after creation.
    APMPCommandHandler handlerFor(const APMPString& command) const;
    // What a command computes from its operands, with their number.
    Command computeFor(const APMPString& command) const {
        auto it = computes.find(command);
        return it == computes.end() ? Command{} : it->second;
    }
    // Whether every argument is evaluated before a handler runs.
    bool evaluatesArguments() const { return evaluatesArguments_; }

  protected:
    // Whether the evaluator evaluates all arguments before its handlers run.
    explicit APMPCommandEvaluator(bool evaluatesArguments = false)
        : evaluatesArguments_(evaluatesArguments) {}
    // Commands with a runner for their statements besides their handler.
    void define(std::initializer_list<std::pair<const char16_t*, Command>> commands) {
        for (const auto& [name, command] : commands) {
            handlers[name] = command.handler;
            if (command.compute) computes[name] = command;
        }
    }
    // Commands whose statements the compiler turns into steps of their
    // own: they have no handler, and evaluateCommand runs them compiled.
    void compiled(std::initializer_list<const char16_t*> names) {
        for (const char16_t* name : names) handlers[name] = nullptr;
    }
    APMPNameTable<APMPCommandHandler> handlers;
    APMPNameTable<Command> computes;
    bool evaluatesArguments_;
};

#define APMP_DECLARE_EVALUATOR(Name)                 \
    class Name final : public APMPCommandEvaluator { \
      public:                                        \
        Name();                                      \
    };
APMP_DECLARE_EVALUATOR(APMPBitwiseCommandEvaluator)
APMP_DECLARE_EVALUATOR(APMPComparisonCommandEvaluator)
APMP_DECLARE_EVALUATOR(APMPControlCommandEvaluator)
APMP_DECLARE_EVALUATOR(APMPLogicalCommandEvaluator)
APMP_DECLARE_EVALUATOR(APMPLoopCommandEvaluator)
APMP_DECLARE_EVALUATOR(APMPMathCommandEvaluator)
APMP_DECLARE_EVALUATOR(APMPVariableCommandEvaluator)
#undef APMP_DECLARE_EVALUATOR

// Every command name that no evaluator registered: the name is looked up in
// the scope and called when it names a function value.
class APMPFunctionEvaluator final : public APMPCommandEvaluator {
  public:
    APMPValueRef evaluateCommand(const APMPString& command, const APMPValueList& arguments,
                                 const APMPScopeRef& scope, APMPErrorSlot& error) override;
};

// Resolved dispatch of one command name, as a statement keeps it.
struct APMPCommandSlot {
    APMPCommandEvaluator* evaluator = nullptr;
    APMPCommandHandler handler = nullptr;
    bool evaluatesArguments = false;
    APMPCompute compute = nullptr;
    std::uint8_t operandCount = 0;
    APMPNumberOp numberOp = APMPNumberOp::None;
    APMPDecide decide = nullptr;
};

// A property of an evaluated object, as the property read command gives it.
APMPValueRef APMPPropertyOf(const APMPValueRef& object, const APMPValueRef& key,
                            APMPErrorSlot& error);
// Writes a property as the property write command does.
void APMPSetProperty(const APMPValueRef& object, const APMPValueRef& key, const APMPValueRef& value,
                     APMPErrorSlot& error);
// Whether running `statements` might add a name to the scope they run in.
bool APMPMayDeclare(const APMPValueList& statements);

// Every statement runs through here; the evaluation itself needs no
// instance.
class APMPCommandRegistrar {
  public:
    static APMPCommandRegistrar& sharedInstance();
    void registerEvaluator(std::shared_ptr<APMPCommandEvaluator> evaluator);
    static APMPValueRef evaluateStatement(const APMPValueRef& value, const APMPScopeRef& scope,
                                          APMPErrorSlot& error);
    // Evaluates as evaluateStatement does, a number coming out unboxed
    // where the command gives one so. False on error.
    static bool evaluateInto(const APMPValueRef& value, const APMPScopeRef& scope,
                             APMPErrorSlot& error, APMPEvaluated& result) {
        if (!scope->context().countEvaluation(error)) return false;
        switch (value->kind()) {
            case APMPKind::Number:
                result.setNumber(static_cast<const APMPNumberValue&>(*value).value);
                return true;
            case APMPKind::Statement:
                return evaluateStatementInto(value, scope, error, result);
            default:
                result.value = value;
                return true;
        }
    }
    // The slot for a command name; null for names nobody registered.
    const APMPCommandSlot* slotFor(const APMPString& command) const;
    APMPFunctionEvaluator& functionEvaluator() { return functionEvaluator_; }

  private:
    APMPCommandRegistrar();
    // evaluateInto for a statement, once its evaluation is counted.
    static bool evaluateStatementInto(const APMPValueRef& value, const APMPScopeRef& scope,
                                      APMPErrorSlot& error, APMPEvaluated& result);
    APMPNameTable<APMPCommandSlot> commandEvaluators_;
    std::vector<std::shared_ptr<APMPCommandEvaluator>> owned_;
    APMPFunctionEvaluator functionEvaluator_;
};

namespace APMPEvaluator {
APMPValueRef evaluateStatement(const APMPValueRef& value, const APMPScopeRef& scope,
                               APMPErrorSlot& error);
APMPValueRef executeStatements(const APMPValueList& statements, const APMPScopeRef& scope,
                               APMPErrorSlot& error);
// Whether runs take the counts of several evaluations in one addition, run
// loops on numbers unboxed and evaluate the arguments of built-in methods
// as steps (on by default). Results, counts, stops and errors are the same
// either way; tests compare the two.
void setShortcutsEnabled(bool enabled);
}  // namespace APMPEvaluator

// Argument routines shared by every command.
APMPValueList APMPEvaluateArguments(const APMPValueList& arguments, const APMPScopeRef& scope,
                                    APMPErrorSlot& error);
// The same into `values`, emptied first: a caller that keeps a list for
// arguments makes none.
void APMPEvaluateArgumentsInto(const APMPValueList& arguments, const APMPScopeRef& scope,
                               APMPErrorSlot& error, APMPValueList& values);
// Each false with kAPMPErrorArgumentCount when the list has another size.
inline bool APMPCheckArgumentCount(const APMPValueList& list, std::size_t count,
                                   APMPErrorSlot& error) {
    if (list.size() == count) return true;
    APMPSetError(error, kAPMPErrorArgumentCount);
    return false;
}
inline bool APMPCheckMinimumArgumentCount(const APMPValueList& list, std::size_t count,
                                          APMPErrorSlot& error) {
    if (list.size() >= count) return true;
    APMPSetError(error, kAPMPErrorArgumentCount);
    return false;
}
inline bool APMPCheckMaximumArgumentCount(const APMPValueList& list, std::size_t count,
                                          APMPErrorSlot& error) {
    if (list.size() <= count) return true;
    APMPSetError(error, kAPMPErrorArgumentCount);
    return false;
}

// Conversions between serialized entities, runtime values and plain objects.
namespace APMPRuntimeEntityConverter {
APMPValueRef runtimeValueFromRuntimeEntity(const APMPBRuntimeEntity& entity, APMPErrorSlot& error);
APMPValueRef statementValueFromRuntimeEntity(const APMPBRuntimeEntity& entity,
                                             APMPErrorSlot& error);
APMPValueRef stringValueFromRuntimeEntity(const APMPBRuntimeEntity& entity);
APMPValueRef numberValueFromRuntimeEntity(const APMPBRuntimeEntity& entity);
APMPValueRef booleanValueFromRuntimeEntity(const APMPBRuntimeEntity& entity);
// A plain object: null, boolean, number, string, array or dictionary.
// Data and dates fail with code 13.
APMPValueRef runtimeValueFromNSObject(const Value& object, APMPErrorSlot& error);
Value objectFromRuntimeValue(const APMPValueRef& value, APMPErrorSlot& error);
Value objectFromRuntimeValue(const APMPValueRef& value, APMPHeldBytes& held, APMPErrorSlot& error);
// A map's copy, with the bytes of the copy counted in `held` for as long
// as the caller keeps it.
Dictionary dictionaryFromMapValue(const APMPMapValue& map, APMPHeldBytes& held,
                                  APMPErrorSlot& error);
}  // namespace APMPRuntimeEntityConverter

class APMPDynamicProvider;

using APMPModuleCreator = std::function<APMPValueRef()>;

// Owns the scopes of the programs run on it. Functions keep their defining
// scopes alive, so the cycles they form are broken when the runtime goes
// away: arrays, maps, functions and scopes made while it ran are emptied then.
class APMPRuntime {
  public:
    APMPRuntime();
    ~APMPRuntime();
    APMPRuntime(const APMPRuntime&) = delete;
    APMPRuntime& operator=(const APMPRuntime&) = delete;

    static std::int64_t runtimeVersion() { return 0; }

    void setModuleCreator(APMPModuleCreator creator, const std::string& name);
    APMPValueRef executeStatements(
        const std::vector<std::shared_ptr<APMPBRuntimeEntity>>& statements, APMPErrorSlot& error);
    // Evaluates already converted statements in the global scope.
    APMPValueRef executeValues(const APMPValueList& statements, APMPErrorSlot& error);
    APMPScopeRef getRunScope() const { return globalScope_->createChildScope(); }
    std::int64_t getInstructionCount(APMPErrorSlot& error) const;
    // Empties the containers made on this runtime that neither its scopes
    // nor `roots` reach any more, so that cycles among them are freed. Only
    // between runs: values held by the host alone count as unreachable.
    void releaseUnreachable(const APMPValueList& roots);
    void resetInstructionCount();

    const APMPScopeRef& initScope() const { return initScope_; }
    const APMPScopeRef& globalScope() const { return globalScope_; }
    const std::shared_ptr<APMPDynamicProvider>& apiProvider() const { return apiProvider_; }

  private:
    APMPScopeRef initScope_;
    APMPScopeRef globalScope_;
    std::shared_ptr<APMPDynamicProvider> apiProvider_;
};

// The "internal.platform" module: a function value carrying "getVersion".
class APMPRuntimePlatform final : public APMPFunctionValue {
  public:
    APMPRuntimePlatform();
    APMPValueRef invokeWithArguments(const APMPValueList& arguments, const APMPScopeRef& scope,
                                     APMPErrorSlot& error) override;
};
