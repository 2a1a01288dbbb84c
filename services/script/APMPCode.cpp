// Statements compiled once, on their first run, into steps over registers.
// A step carries the evaluations its leaves count (literals, variable reads)
// and the nesting levels they check; when all of them fit before the next
// checkpoint and below the depth limit they are taken in one addition,
// otherwise one by one, so counts, stops and errors fall where evaluating
// the statement tree would put them.

#include "services/script/APMPCode.h"

#include <cmath>
#include <memory>
#include <vector>

#include "services/script/APMPEvaluation.h"

namespace {

using Ref = APMPValueRef;
using List = APMPValueList;

const APMPString& textOf(const Ref& value) {
    return static_cast<const APMPStringValue&>(*value).value;
}

bool isStatement(const Ref& value, const char16_t* command) {
    if (value->kind() != APMPKind::Statement) return false;
    const auto& statement = static_cast<const APMPStatementValue&>(*value);
    return statement.command && statement.functionName == command;
}

}  // namespace

// Where an operand comes from.
struct APMPOperand {
    enum Kind : std::uint8_t { Register, Literal, Variable };
    Kind kind = Register;
    std::uint16_t reg = 0;
    const Ref* literal = nullptr;
    const APMPString* name = nullptr;
    mutable APMPNameCache cache;
};

struct APMPStep {
    enum Kind : std::uint8_t {
        Load,          // reg <- operand a
        Compute,       // reg <- compute(operands)
        Assign,        // variable name <- reg
        JumpUnless,    // unless truth(reg) == flag, go to target
        Jump,          // go to target
        Not,           // reg <- !truth(reg)
        Control,       // reg <- control value (literal)
        MakeReturn,    // reg <- return of reg
        Undefined,     // reg <- undefined
        LoopControl,   // after a loop body statement
        ListControl,   // after a statement of a list
        RunArray,      // reg <- running reg's elements when it is an array
        Generic,       // reg <- the statement through its command
        Nop,           // only counts
        End,
    };
    Kind kind;
    std::uint8_t operandCount = 0;
    bool flag = false;
    std::uint16_t reg = 0;
    std::uint16_t level = 0;
    std::uint16_t counted = 0;   // evaluations counted before the step
    std::int16_t deepest = -1;   // highest level checked before it
    std::uint32_t eventsBegin = 0, eventsEnd = 0;
    std::uint32_t target = 0, breakTarget = 0, returnTarget = 0;
    APMPCompute compute = nullptr;
    const APMPStatementValue* statement = nullptr;
    const APMPString* name = nullptr;
    mutable APMPNameCache cache;
    APMPOperand operands[3];
};

class APMPCode {
  public:
    std::vector<APMPStep> steps;
    // Before each step: -1 counts an evaluation, a level checks the depth.
    std::vector<std::int16_t> events;
    std::uint16_t registers = 1;
};

namespace {

class Compiler {
  public:
    explicit Compiler(APMPCode& code) : code_(code) {}

    void statement(const APMPStatementValue& statement) {
        statementAt(statement, 0, 0);
        emit(APMPStep::End, 0);
    }

  private:
    std::uint16_t reserve(std::uint16_t count) {
        std::uint16_t first = next_;
        next_ += count;
        if (next_ > code_.registers) code_.registers = next_;
        return first;
    }

    APMPStep& emit(APMPStep::Kind kind, std::uint16_t reg, std::uint16_t level = 0) {
        APMPStep step{};
        step.kind = kind;
        step.reg = reg;
        step.level = level;
        step.eventsBegin = static_cast<std::uint32_t>(code_.events.size());
        for (std::int16_t event : pending_) {
            code_.events.push_back(event);
            if (event < 0)
                ++step.counted;
            else if (event > step.deepest)
                step.deepest = event;
        }
        step.eventsEnd = static_cast<std::uint32_t>(code_.events.size());
        pending_.clear();
        code_.steps.push_back(step);
        return code_.steps.back();
    }
    std::uint32_t here() const { return static_cast<std::uint32_t>(code_.steps.size()); }

    // An operand evaluated at `level`: leaves are read by the step that
    // takes them, anything else computed into a register first.
    APMPOperand operand(const Ref& value, std::uint16_t level) {
        APMPOperand operand;
        pending_.push_back(-1);
        if (value->kind() != APMPKind::Statement) {
            operand.kind = APMPOperand::Literal;
            operand.literal = &value;
            return operand;
        }
        const auto& statement = static_cast<const APMPStatementValue&>(*value);
        if (readsName(statement)) {
            pending_.push_back(static_cast<std::int16_t>(level));
            pending_.push_back(-1);
            operand.kind = APMPOperand::Variable;
            operand.name = &textOf(statement.arguments[0]);
            return operand;
        }
        operand.reg = reserve(1);
        statementAt(statement, level, operand.reg);
        return operand;
    }

    static bool readsName(const APMPStatementValue& statement) {
        return statement.command && statement.functionName == u"15" &&
               statement.arguments.size() == 1 &&
               statement.arguments[0]->kind() == APMPKind::String;
    }

    // A value evaluated at `level` into `reg`.
    void value(const Ref& value, std::uint16_t level, std::uint16_t reg) {
        std::uint16_t mark = next_;
        APMPOperand source = operand(value, level);
        if (source.kind != APMPOperand::Register || source.reg != reg) {
            APMPStep& step = emit(APMPStep::Load, reg, level);
            step.operands[0] = source;
            step.operandCount = 1;
        }
        next_ = mark;
    }

    // Statements of a list at `level`, as executeStatements runs them.
    void statements(const List& list, std::uint16_t level, std::uint16_t reg,
                    std::vector<std::uint32_t>& exits) {
        emit(APMPStep::Undefined, reg);
        for (const Ref& item : list) {
            value(item, level, reg);
            exits.push_back(here());
            emit(APMPStep::ListControl, reg);
        }
    }

    static bool isListLiteral(const Ref& value) { return isStatement(value, u"46"); }

    void branch(const Ref& value, std::uint16_t level, std::uint16_t reg) {
        if (isListLiteral(value)) {
            pending_.push_back(-1);
            pending_.push_back(static_cast<std::int16_t>(level));
            std::vector<std::uint32_t> exits;
            statements(static_cast<const APMPStatementValue&>(*value).arguments, level, reg,
                       exits);
            for (std::uint32_t exit : exits) code_.steps[exit].target = here();
            return;
        }
        this->value(value, level, reg);
        emit(APMPStep::RunArray, reg, level);
    }

    void loopBody(const List& body, std::uint16_t level, std::uint16_t reg,
                  std::vector<std::uint32_t>& continues, std::vector<std::uint32_t>& breaks,
                  std::vector<std::uint32_t>& returns) {
        for (const Ref& item : body) {
            value(item, level, reg);
            std::uint32_t at = here();
            emit(APMPStep::LoopControl, reg);
            continues.push_back(at);
            breaks.push_back(at);
            returns.push_back(at);
        }
    }

    void statementAt(const APMPStatementValue& statement, std::uint16_t level,
                     std::uint16_t reg) {
        pending_.push_back(static_cast<std::int16_t>(level));
        const auto* slot = static_cast<const APMPCommandSlot*>(statement.command);
        const List& arguments = statement.arguments;
        std::uint16_t inner = level + 1;
        if (slot && slot->compute && arguments.size() == slot->operandCount &&
            arguments.size() <= 3) {
            std::uint16_t mark = next_;
            APMPOperand sources[3];
            // A variable is read in its turn: a later operand may assign it.
            std::size_t lastComputed = 0;
            for (std::size_t i = 0; i < arguments.size(); ++i)
                if (arguments[i]->kind() == APMPKind::Statement &&
                    !readsName(static_cast<const APMPStatementValue&>(*arguments[i])))
                    lastComputed = i;
            for (std::size_t i = 0; i < arguments.size(); ++i) {
                sources[i] = operand(arguments[i], inner);
                if (sources[i].kind == APMPOperand::Variable && i < lastComputed) {
                    std::uint16_t held = reserve(1);
                    APMPStep& load = emit(APMPStep::Load, held, inner);
                    load.operands[0] = sources[i];
                    load.operandCount = 1;
                    sources[i] = APMPOperand{};
                    sources[i].reg = held;
                }
            }
            APMPStep& step = emit(APMPStep::Compute, reg, level);
            step.compute = slot->compute;
            step.operandCount = static_cast<std::uint8_t>(arguments.size());
            for (std::size_t i = 0; i < arguments.size(); ++i) step.operands[i] = sources[i];
            next_ = mark;
            return;
        }
        if (!slot) return generic(statement, level, reg);
        const APMPString& command = statement.functionName;
        if (readsName(statement)) {
            pending_.push_back(-1);
            APMPStep& step = emit(APMPStep::Load, reg, level);
            step.operands[0].kind = APMPOperand::Variable;
            step.operands[0].name = &textOf(arguments[0]);
            step.operandCount = 1;
            return;
        }
        if (command == u"3" && arguments.size() == 2 &&
            arguments[0]->kind() == APMPKind::String) {
            pending_.push_back(-1);
            value(arguments[1], inner, reg);
            APMPStep& step = emit(APMPStep::Assign, reg, level);
            step.name = &textOf(arguments[0]);
            return;
        }
        if ((command == u"1" || command == u"30") && arguments.size() == 2) {
            value(arguments[0], inner, reg);
            std::uint32_t jump = here();
            emit(APMPStep::JumpUnless, reg).flag = command == u"1";
            value(arguments[1], inner, reg);
            code_.steps[jump].target = here();
            return;
        }
        if (command == u"28" && arguments.size() == 1) {
            value(arguments[0], inner, reg);
            emit(APMPStep::Not, reg);
            return;
        }
        if (command == u"39" && arguments.size() == 3) {
            value(arguments[0], inner, reg);
            std::uint32_t toElse = here();
            emit(APMPStep::JumpUnless, reg).flag = true;
            value(arguments[1], inner, reg);
            std::uint32_t toEnd = here();
            emit(APMPStep::Jump, reg);
            code_.steps[toElse].target = here();
            value(arguments[2], inner, reg);
            code_.steps[toEnd].target = here();
            return;
        }
        if (command == u"22" && !arguments.empty() && arguments.size() <= 3) {
            value(arguments[0], inner, reg);
            std::uint32_t toElse = here();
            emit(APMPStep::JumpUnless, reg).flag = true;
            branch(arguments[1], inner, reg);
            std::uint32_t toEnd = here();
            emit(APMPStep::Jump, reg);
            code_.steps[toElse].target = here();
            if (arguments.size() == 3)
                branch(arguments[2], inner, reg);
            else
                emit(APMPStep::Undefined, reg);
            code_.steps[toEnd].target = here();
            return;
        }
        if (command == u"53" && !statement.blockDeclares) {
            std::vector<std::uint32_t> exits;
            statements(arguments, inner, reg, exits);
            for (std::uint32_t exit : exits) code_.steps[exit].target = here();
            return;
        }
        if (command == u"36" && arguments.size() <= 1) {
            if (arguments.empty())
                emit(APMPStep::Undefined, reg);
            else
                value(arguments[0], inner, reg);
            emit(APMPStep::MakeReturn, reg);
            return;
        }
        if ((command == u"4" || command == u"6") && arguments.empty()) {
            emit(APMPStep::Control, reg).flag = command == u"4";
            return;
        }
        if (command == u"42" && arguments.size() == 4 &&
            arguments[2]->kind() == APMPKind::Boolean && isListLiteral(arguments[3]))
            return whileLoop(statement, level, reg);
        generic(statement, level, reg);
    }

    void whileLoop(const APMPStatementValue& statement, std::uint16_t level, std::uint16_t reg) {
        const List& arguments = statement.arguments;
        std::uint16_t inner = level + 1;
        pending_.push_back(-1);  // the run-first flag
        pending_.push_back(-1);  // the body's list
        pending_.push_back(static_cast<std::int16_t>(inner));
        const List& body = static_cast<const APMPStatementValue&>(*arguments[3]).arguments;
        // What comes before the loop is counted once, not per iteration.
        emit(APMPStep::Nop, reg);
        std::vector<std::uint32_t> firstContinues, continues, breaks, returns;
        if (static_cast<const APMPBooleanValue&>(*arguments[2]).value)
            loopBody(body, inner, reg, firstContinues, breaks, returns);
        std::uint32_t condition = here();
        value(arguments[0], inner, reg);
        breaks.push_back(here());
        emit(APMPStep::JumpUnless, reg).flag = true;
        loopBody(body, inner, reg, continues, breaks, returns);
        std::uint32_t update = here();
        value(arguments[1], inner, reg);
        emit(APMPStep::Jump, reg).target = condition;
        std::uint32_t end = here();
        emit(APMPStep::Undefined, reg);
        std::uint32_t after = here();
        for (std::uint32_t at : firstContinues) code_.steps[at].target = condition;
        for (std::uint32_t at : continues) code_.steps[at].target = update;
        for (std::uint32_t at : breaks) {
            APMPStep& step = code_.steps[at];
            if (step.kind == APMPStep::JumpUnless)
                step.target = end;
            else
                step.breakTarget = end;
        }
        for (std::uint32_t at : returns) code_.steps[at].returnTarget = after;
    }

    void generic(const APMPStatementValue& statement, std::uint16_t level, std::uint16_t reg) {
        emit(APMPStep::Generic, reg, level).statement = &statement;
    }

    APMPCode& code_;
    std::vector<std::int16_t> pending_;
    std::uint16_t next_ = 1;
};

using apmp_detail::DepthGuard;

class Machine {
  public:
    Machine(const APMPCode& code, const APMPScopeRef& scope, APMPErrorSlot& error)
        : code_(code), scope_(scope), context_(scope->context()), error_(error),
          base_(context_.depth) {}

    bool run(APMPEvaluated* regs) {
        const APMPStep* steps = code_.steps.data();
        std::uint32_t pc = 0;
        while (true) {
            const APMPStep& step = steps[pc];
            if (step.eventsEnd != step.eventsBegin && !enter(step)) return fail();
            APMPEvaluated& reg = regs[step.reg];
            switch (step.kind) {
                case APMPStep::Load:
                    read(step.operands[0], regs, reg);
                    break;
                case APMPStep::Compute: {
                    APMPEvaluated operands[3];
                    for (std::uint8_t i = 0; i < step.operandCount; ++i)
                        read(step.operands[i], regs, operands[i]);
                    context_.depth = base_ + step.level + 1;
                    if (!step.compute(operands, error_, reg)) return fail();
                    break;
                }
                case APMPStep::Assign:
                    if (!assign(step, reg)) return fail();
                    break;
                case APMPStep::JumpUnless: {
                    bool truth = truthOf(reg);
                    if (error_) return fail();
                    if (truth != step.flag) {
                        pc = step.target;
                        continue;
                    }
                    break;
                }
                case APMPStep::Jump:
                    pc = step.target;
                    continue;
                case APMPStep::Not: {
                    bool truth = truthOf(reg);
                    if (error_) return fail();
                    reg.value = APMPBool(!truth);
                    break;
                }
                case APMPStep::Control:
                    reg.value = step.flag ? APMPControlValue::breakValue()
                                          : APMPControlValue::continueValue();
                    break;
                case APMPStep::MakeReturn:
                    reg.value = APMPControlValue::returnValueWithData(reg.takeBoxed());
                    break;
                case APMPStep::Undefined:
                    reg.value = APMPUndefined();
                    break;
                case APMPStep::LoopControl:
                    if (reg.value && reg.value->kind() == APMPKind::Control) {
                        auto type = static_cast<const APMPControlValue&>(*reg.value).type;
                        if (type == APMPControlType::Continue) {
                            pc = step.target;
                            continue;
                        }
                        if (type == APMPControlType::Break) {
                            pc = step.breakTarget;
                            continue;
                        }
                        pc = step.returnTarget;
                        continue;
                    }
                    break;
                case APMPStep::ListControl:
                    if (reg.value && reg.value->kind() == APMPKind::Control) {
                        pc = step.target;
                        continue;
                    }
                    break;
                case APMPStep::RunArray:
                    if (reg.value && reg.value->kind() == APMPKind::Array) {
                        context_.depth = base_ + step.level;
                        List statements =
                            static_cast<const APMPArrayValue&>(*reg.value).allElements();
                        reg.value = APMPEvaluator::executeStatements(statements, scope_, error_);
                        if (error_) return fail();
                    }
                    break;
                case APMPStep::Generic:
                    context_.depth = base_ + step.level;
                    if (!APMPCommandRegistrar::runUncompiled(*step.statement, scope_, error_, reg))
                        return fail();
                    break;
                case APMPStep::Nop:
                    break;
                case APMPStep::End:
                    context_.depth = base_;
                    return true;
            }
            ++pc;
        }
    }

  private:
    bool fail() {
        context_.depth = base_;
        return false;
    }

    // The evaluations counted and the levels checked before a step.
    bool enter(const APMPStep& step) {
        if (context_.instructionCount + step.counted <= context_.checkpoint &&
            base_ + step.deepest < APMPRunContext::kDepthLimit) {
            context_.instructionCount += step.counted;
            return true;
        }
        for (std::uint32_t i = step.eventsBegin; i < step.eventsEnd; ++i) {
            std::int16_t event = code_.events[i];
            if (event < 0) {
                if (!context_.countEvaluation(error_)) return false;
            } else if (base_ + event >= APMPRunContext::kDepthLimit) {
                APMPSetError(error_, kAPMPErrorDepthLimit);
                return false;
            }
        }
        return true;
    }

    void read(const APMPOperand& operand, APMPEvaluated* regs, APMPEvaluated& into) {
        const APMPRuntimeValue* value;
        switch (operand.kind) {
            case APMPOperand::Register:
                into = std::move(regs[operand.reg]);
                return;
            case APMPOperand::Literal:
                value = operand.literal->get();
                if (value->kind() == APMPKind::Number) {
                    into.setNumber(static_cast<const APMPNumberValue&>(*value).value);
                    return;
                }
                into.value = *operand.literal;
                return;
            default: {
                APMPPropertyMap::Slot* slot =
                    apmp_detail::findName(operand.cache, *operand.name, *scope_);
                const Ref& held = slot ? slot->value : APMPUndefined();
                if (held->kind() == APMPKind::Number)
                    into.setNumber(static_cast<const APMPNumberValue&>(*held).value);
                else
                    into.value = held;
            }
        }
    }

    bool assign(const APMPStep& step, const APMPEvaluated& value) {
        if (apmp_detail::assignName(*step.name, *scope_, step.cache, [&](Ref& held) {
                apmp_detail::storeEvaluated(held, value);
            }))
            return true;
        APMPSetError(error_, kAPMPErrorUndeclared);
        return false;
    }

    bool truthOf(const APMPEvaluated& value) {
        if (value.value) return value.value->booleanValueOrError(error_);
        return !(value.number == 0 || std::isnan(value.number));
    }

    const APMPCode& code_;
    const APMPScopeRef& scope_;
    APMPRunContext& context_;
    APMPErrorSlot& error_;
    int base_;
};

}  // namespace

bool apmp_detail::runCompiled(const APMPStatementValue& statement, const APMPScopeRef& scope,
                              APMPErrorSlot& error, APMPEvaluated& result) {
    if (!statement.code) {
        auto code = std::make_shared<APMPCode>();
        Compiler(*code).statement(statement);
        statement.code = std::move(code);
    }
    const APMPCode* code = statement.code.get();
    apmp_detail::CurrentContext current(scope->context());
    constexpr std::size_t kLocal = 8;
    if (code->registers <= kLocal) {
        APMPEvaluated regs[kLocal];
        if (!Machine(*code, scope, error).run(regs)) return false;
        result = std::move(regs[0]);
        return true;
    }
    std::vector<APMPEvaluated> regs(code->registers);
    if (!Machine(*code, scope, error).run(regs.data())) return false;
    result = std::move(regs[0]);
    return true;
}
