// Compiles statements and function bodies, each once, into steps over
// registers (APMPStep.h), and the loops among them whose variables are
// numbers into places that run on unboxed copies of them.

#include "services/script/APMPCode.h"

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <vector>

#include "services/script/APMPCollectionCommands.h"
#include "services/script/APMPStep.h"

namespace {

using Ref = APMPValueRef;
using List = APMPValueList;
using apmp_detail::isStatement;
using apmp_detail::textOf;

// Per variable of a number loop's places, whether what it holds as the loop
// starts may reach, unchanged, an operand of an equality or a negation,
// where undefined held as a signalling NaN would not act as NaN: it is not
// the same as itself, and negating it only flips its sign, keeping it
// undefined. It travels through loads, the stores of what a step passes
// on, and element writes, which give what they write; every other place
// makes a value of its own.
std::vector<std::uint8_t> undefinedUnsafe(const std::vector<APMPNumberLoop::Place>& places,
                                          std::size_t variables) {
    // More variables than a loop on numbers holds: it never runs, and the
    // analysis would cost what they multiply.
    if (variables > kMostVariables) return std::vector<std::uint8_t>(variables, 1);
    std::vector<std::uint8_t> unsafe(variables, 0);
    std::vector<std::uint8_t> reached;
    auto copies = [](const APMPNumberLoop::Place& place) -> int {
        switch (place.code) {
            case kLoadCode:
                return static_cast<int>(place.operand[0]);
            case kNopCode:
                return static_cast<int>(place.result);
            case kWriteCode:
                return static_cast<int>(place.operand[2]);
            default:
                return -1;
        }
    };
    for (std::size_t v = 0; v < variables; ++v) {
        reached.assign(kMostValues, 0);
        reached[v] = 1;
        for (bool grew = true; grew;) {
            grew = false;
            for (const APMPNumberLoop::Place& place : places) {
                const int from = copies(place);
                if (from < 0 || from >= static_cast<int>(kMostValues) || !reached[from]) continue;
                for (std::uint32_t to : {place.result, place.into})
                    if (to < kMostValues && !reached[to]) reached[to] = grew = true;
            }
        }
        auto reaches = [&](std::uint32_t operand) {
            return operand < kMostValues && reached[operand];
        };
        for (const APMPNumberLoop::Place& place : places) {
            const auto op = static_cast<APMPNumberOp>(place.code);
            if (((op == APMPNumberOp::Equal || op == APMPNumberOp::NotEqual) &&
                 (reaches(place.operand[0]) || reaches(place.operand[1]))) ||
                (op == APMPNumberOp::Negate && reaches(place.operand[0])))
                unsafe[v] = 1;
        }
    }
    return unsafe;
}

class Compiler {
  public:
    explicit Compiler(APMPCode& code, const std::vector<APMPString>* parameters = nullptr)
        : code_(code), parameters_(parameters) {}

    void statement(const APMPStatementValue& statement) {
        // Room for about a step per value, made once: growing a large
        // code step by step costs more than compiling it.
        reserveFor(valuesIn(statement.arguments));
        statementAt(statement, 0, 0);
        emit(APMPStep::End, 0);
        numberLoops();
        landControls();
        markElements();
        markFast();
    }

    // A function body: its statements as a list runs them, a return's value
    // unwrapped at the end.
    void functionBody(const List& body) {
        reserveFor(valuesIn(body));
        std::vector<std::uint32_t> exits;
        statements(body, 0, 0, exits);
        std::uint32_t unwrap = here();
        for (std::uint32_t exit : exits) code_.steps[exit].target = unwrap;
        emit(APMPStep::Unwrap, 0);
        emit(APMPStep::End, 0);
        // Before the loops on numbers, which take a direct return.
        directReturns(unwrap);
        numberLoops();
        landControls();
        markElements();
        markFast();
    }

  private:
    void landControls() {
        const auto count = static_cast<std::uint32_t>(code_.steps.size());
        for (std::uint32_t at = 0; at < count; ++at) {
            APMPStep& step = code_.steps[at];
            if (step.kind == APMPStep::Control) step.landing = controlTarget(at, count);
            if (step.kind == APMPStep::Undefined) {
                step.landing = passedOn(at, count);
                const std::uint32_t to = step.landing ? step.landing : at + 1;
                step.unread = step.then == APMPStep::None && to < count &&
                              overwrites(code_.steps[to], step.reg);
            }
            // An assignment of a name's value or a literal, whose value no
            // step reads, goes from where it is held to the name alone.
            if (step.kind == APMPStep::Load && step.operandCount == 1 &&
                step.operands[0].kind != APMPOperand::Register &&
                (step.then & ~kExits) == APMPStep::Store)
                step.unread = at + 1 < count && overwrites(code_.steps[at + 1], step.reg);
        }
        // A jump that only the step before reaches, when that step computes
        // no control value, goes past the steps that would only check it
        // for one.
        std::vector<bool> reachedElsewhere(count + 1, false);
        for (std::uint32_t at = 0; at < count; ++at) {
            const APMPStep& step = code_.steps[at];
            for (std::uint32_t to : {step.target, step.breakTarget, step.returnTarget, step.landing})
                if (to != at + 1 && to <= count) reachedElsewhere[to] = true;
        }
        for (std::uint32_t at = 1; at < count; ++at) {
            APMPStep& jump = code_.steps[at];
            const APMPStep& before = code_.steps[at - 1];
            const bool plain =
                (before.kind == APMPStep::Compute && before.numberOp != APMPNumberOp::None) ||
                before.kind == APMPStep::Not ||
                (before.kind == APMPStep::Load &&
                 before.operands[0].kind == APMPOperand::Literal);
            if (jump.kind != APMPStep::Jump || reachedElsewhere[at] || !plain ||
                (before.then & APMPStep::Branch) || jump.eventsBegin != jump.eventsEnd)
                continue;
            std::uint32_t to = jump.target;
            for (int hop = 0; hop < 64 && to < count; ++hop) {
                const APMPStep& step = code_.steps[to];
                if (step.eventsBegin != step.eventsEnd || step.loop) break;
                if (step.kind == APMPStep::Jump)
                    to = step.target;
                else if (step.kind == APMPStep::Nop && step.reg == before.reg &&
                         !(step.then & (APMPStep::Store | APMPStep::Branch)))
                    ++to;
                else
                    break;
            }
            jump.target = to;
        }
    }

    void markElements() {
        const auto count = static_cast<std::uint32_t>(code_.steps.size());
        for (APMPStep& step : code_.steps)
            if (step.kind == APMPStep::Compute)
                step.access = elementCode(step) == kReadCode    ? kReadAccess
                              : elementCode(step) == kWriteCode ? kWriteAccess
                                                                : 0;
        // Nothing runs between the two: the next step reads its other
        // operands itself, and nothing jumps to it.
        for (std::uint32_t at = 0; at + 1 < count; ++at) {
            APMPStep& step = code_.steps[at];
            const APMPStep& next = code_.steps[at + 1];
            step.lends = step.access == kReadAccess && step.then == APMPStep::None &&
                         !isLabel(at + 1) && next.kind == APMPStep::Compute && next.access &&
                         next.operands[0].kind == APMPOperand::Register &&
                         next.base == step.reg &&
                         (next.reads | 1u) == (1u << next.operandCount) - 1;
        }
    }

    // Steps the machine takes past its general dispatch while what they
    // read holds numbers: a number operation on literals, variables and
    // registers, stored, branched on or kept; and a jump that counts
    // nothing.
    void markFast() {
        for (APMPStep& step : code_.steps) {
            const bool counts = step.eventsBegin != step.eventsEnd;
            if ((step.kind == APMPStep::Jump || step.kind == APMPStep::Return) && !counts) {
                step.fast = kFastJump;
                continue;
            }
            if (step.kind == APMPStep::Undefined && !(step.then & APMPStep::Store)) {
                step.fast = kFastUndefined;
                continue;
            }
            if (step.kind == APMPStep::Control && step.landing) {
                step.fast = kFastControl;
                continue;
            }
            // Those that nothing follows but what the run takes too.
            const bool alone = step.then == APMPStep::None;
            switch (step.kind) {
                case APMPStep::MethodLookup:
                    if (alone) step.fast = kFastLookup;
                    continue;
                // A call's value may be stored or leave by a control value
                // as the general dispatch would take it; a branch on it not.
                case APMPStep::MethodHandler:
                    if (!(step.then & APMPStep::Branch)) step.fast = kFastMethod;
                    continue;
                case APMPStep::Find:
                    if (alone) step.fast = kFastFind;
                    continue;
                case APMPStep::Call:
                    if (!(step.then & APMPStep::Branch)) step.fast = kFastCall;
                    continue;
                case APMPStep::Declare:
                    if (alone) step.fast = kFastDeclare;
                    continue;
                case APMPStep::Renew:
                    step.fast = kFastRenew;
                    continue;
                default:
                    break;
            }
            if (step.kind == APMPStep::Load && step.operandCount == 1 &&
                (step.then & APMPStep::Branch)) {
                step.fast = kFastTest;
                continue;
            }
            if ((step.kind == APMPStep::Load && step.operandCount == 1) ||
                step.kind == APMPStep::Nop ||
                step.kind == APMPStep::Not) {
                step.fast = kFastPass;
                continue;
            }
            if (step.kind == APMPStep::Compute && step.access == kReadAccess &&
                step.operandCount == 2 &&
                (!(step.then & APMPStep::Branch) ||
                 (step.then == APMPStep::Branch && step.spent))) {
                // A longer name is charged by its length at each look-up:
                // a read sent back to the general dispatch after looking
                // would pay for it twice.
                constexpr std::size_t kShortName = kAPMPTextBlock;
                const APMPOperand& key = step.operands[1];
                if (key.kind != APMPOperand::Literal) {
                    step.fast = kFastRead;
                } else if ((*key.literal)->kind() == APMPKind::Number) {
                    literalNumber(step, 1);
                    step.fast = kFastRead;
                } else if ((*key.literal)->kind() == APMPKind::String &&
                           textOf(*key.literal).size() < kShortName) {
                    step.namesKey = true;
                    step.namesLength = textOf(*key.literal) == u"length";
                    step.fast = kFastRead;
                }
                continue;
            }
            if (step.kind == APMPStep::Compute && step.access == kWriteAccess &&
                step.operandCount == 3 && !(step.then & (APMPStep::Store | APMPStep::Branch))) {
                const APMPOperand& key = step.operands[1];
                const APMPOperand& value = step.operands[2];
                if (key.kind == APMPOperand::Literal) {
                    if ((*key.literal)->kind() == APMPKind::String &&
                        textOf(*key.literal).size() < kAPMPTextBlock)
                        step.namesKey = true;
                    else if ((*key.literal)->kind() == APMPKind::Number)
                        literalNumber(step, 1);
                    else
                        continue;
                }
                if (value.kind == APMPOperand::Literal &&
                    (*value.literal)->kind() == APMPKind::Number)
                    literalNumber(step, 2);
                step.fast = kFastWrite;
                continue;
            }
            if (step.kind != APMPStep::Compute || step.numberOp == APMPNumberOp::None ||
                step.access || step.operandCount < 1 || step.operandCount > 2 ||
                ((step.then & APMPStep::Store) && (step.then & APMPStep::Branch)))
                continue;
            // A strict comparison takes literals of any kind.
            bool numbers = true;
            for (std::uint8_t i = 0; i < step.operandCount; ++i) {
                const APMPOperand& operand = step.operands[i];
                if (operand.kind != APMPOperand::Literal) continue;
                if ((*operand.literal)->kind() != APMPKind::Number)
                    numbers = numbers && step.strict;
                else
                    literalNumber(step, i);
            }
            if (!numbers) continue;
            step.fast = kFastNumber;
            // Those of two numbers, each a literal, a variable or a register:
            // a literal of another kind leaves a strict comparison to the
            // step that looks at kinds.
            unsigned literals = 0;
            for (std::uint8_t i = 0; i < step.operandCount; ++i)
                if (step.operands[i].kind == APMPOperand::Literal) literals |= 1u << i;
            if (step.operandCount == 2 && literals == step.literalNumbers)
                step.fast = numberCode(step.operands[0].kind, step.operands[1].kind);
        }
        const std::size_t count = code_.steps.size();
        auto kindOf = [&](std::size_t at) { return code_.steps[at].fast & ~kFastRun; };
        auto after = [&](std::size_t at) {
            return kindOf(at) == kFastJump      ? code_.steps[at].target
                   : kindOf(at) == kFastControl ? code_.steps[at].landing
                                                : at + 1;
        };
        for (std::size_t at = 0; at + 1 < count; ++at) {
            APMPStep& step = code_.steps[at];
            if (!step.fast) continue;
            // A jump on the way costs the general dispatch no more than
            // the fast one: a run is worth starting for a step beyond it.
            std::size_t next = after(at);
            if (next < count && kindOf(next) == kFastJump) next = after(next);
            // The end of the code, where a function's body returns from,
            // leaves the run no sooner than the general dispatch would.
            if (next < count && ((kindOf(next) && kindOf(next) != kFastJump) ||
                                 code_.steps[next].kind == APMPStep::End))
                step.fast |= kFastRun;
        }
        // Only the start of a loop on numbers looks at the loop, not every
        // step a run takes.
        for (APMPStep& step : code_.steps) {
            if (step.fast) code_.deepestFast = std::max(code_.deepestFast, step.deepest);
            if (!step.loop) continue;
            step.loopFast = step.fast & ~kFastRun;
            step.fast = (step.fast & kFastRun) | kFastLoop;
        }
    }

    static void literalNumber(APMPStep& step, unsigned i) {
        step.numbers[i] = static_cast<const APMPNumberValue&>(**step.operands[i].literal).value;
        step.literalNumbers |= static_cast<std::uint8_t>(1u << i);
    }

    // Whether `step` writes `reg` whatever it finds, without reading it
    // first: a load, or a number operation that is not branched on (a sum
    // appended in place too, which writes the text there).
    static bool overwrites(const APMPStep& step, std::uint32_t reg) {
        if (step.reg != reg || (step.then & APMPStep::Branch) || step.lends) return false;
        const bool load = step.kind == APMPStep::Load && step.operandCount == 1;
        const bool number = step.kind == APMPStep::Compute && step.access == 0 &&
                            step.numberOp != APMPNumberOp::None;
        if (!load && !number) return false;
        for (std::uint32_t i = 0; i < step.operandCount; ++i)
            if (step.operands[i].kind == APMPOperand::Register &&
                (step.operands[i].reg == reg || step.base + i == reg))
                return false;
        return true;
    }

    // Where undefined, written by the step at `at` and stored or branched
    // on nowhere, goes on to: past the steps that would only check it for
    // a control value. Zero when that is the next step.
    std::uint32_t passedOn(std::uint32_t at, std::uint32_t count) const {
        const std::vector<APMPStep>& steps = code_.steps;
        constexpr std::uint8_t kUses = APMPStep::Store | APMPStep::Branch;
        if (steps[at].then & kUses) return 0;
        std::uint32_t s = at + 1;
        for (std::uint32_t hop = 0; hop < 64 && s < count; ++hop) {
            const APMPStep& step = steps[s];
            if (step.eventsEnd != step.eventsBegin || step.loop) return s == at + 1 ? 0 : s;
            if (step.kind == APMPStep::Jump)
                s = step.target;
            else if (step.kind == APMPStep::Nop && !(step.then & kUses))
                ++s;
            else
                return s == at + 1 ? 0 : s;
        }
        return 0;
    }

    void reserveFor(std::size_t values) {
        code_.steps.reserve(values + 4);
        code_.events.reserve(3 * values + 4);
    }

    static std::size_t valuesIn(const List& values) {
        std::size_t count = values.size();
        for (const Ref& value : values)
            if (value->kind() == APMPKind::Statement)
                count += valuesIn(static_cast<const APMPStatementValue&>(*value).arguments);
        return count;
    }

    std::uint32_t reserve(std::uint32_t count) {
        std::uint32_t first = next_;
        next_ += count;
        if (next_ > code_.registers) code_.registers = next_;
        return first;
    }

    APMPStep& emit(APMPStep::Kind kind, std::uint32_t reg, std::uint32_t level = 0) {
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
    // A step that runs `statement` on what its registers from `base` on hold.
    APMPStep& emitFor(APMPStep::Kind kind, const APMPStatementValue& statement, std::uint32_t base,
                      std::uint32_t reg, std::uint32_t level) {
        APMPStep& step = emit(kind, reg, level);
        step.base = base;
        step.statement = &statement;
        return step;
    }
    static void marksReads(APMPStep& step) {
        step.reads = 0;
        for (std::uint8_t i = 0; i < step.operandCount; ++i)
            if (step.operands[i].kind != APMPOperand::Register) step.reads |= 1u << i;
    }
    // Marks the position of the next step as one a jump lands on.
    std::uint32_t here() {
        std::uint32_t at = position();
        if (labels_.size() <= at) labels_.resize(at + 1, false);
        labels_[at] = true;
        return at;
    }
    std::uint32_t position() const { return static_cast<std::uint32_t>(code_.steps.size()); }
    bool isLabel(std::uint32_t at) const { return at < labels_.size() && labels_[at]; }
    // The last step, when what follows may be fused into it: it computed
    // into `reg`, nothing jumps to the step after it, and it has no
    // follow-up yet. Else a step of its own.
    APMPStep& last(std::uint32_t reg, std::uint8_t then) {
        std::uint32_t at = static_cast<std::uint32_t>(code_.steps.size()) - 1;
        APMPStep& step = code_.steps.back();
        bool fuses =
            pending_.empty() && step.reg == reg && step.kind != APMPStep::Jump &&
            step.kind != APMPStep::End && step.kind != APMPStep::LeaveScope && !isLabel(at + 1) &&
            (step.then == APMPStep::None ||
             (step.then == APMPStep::Store && then != APMPStep::Branch && then != APMPStep::Store)) &&
            !(then == APMPStep::Branch && ownsFlag(step.kind));
        if (!fuses) return emit(APMPStep::Nop, reg);
        return step;
    }
    // Whether a step's `flag` says something of its own, which the way a
    // branch fused into it goes would overwrite: a call whose literal
    // arguments it takes in, say, would be given none.
    static bool ownsFlag(std::uint8_t kind) {
        switch (kind) {
            case APMPStep::Control:
            case APMPStep::RunArray:
            case APMPStep::Call:
            case APMPStep::Method:
            case APMPStep::EnterScope:
            case APMPStep::ForEach:
            case APMPStep::TakeList:
            case APMPStep::Define:
                return true;
            default:
                return false;
        }
    }
    // Goes on to `target` unless the truth of `reg` is `flag`.
    // `spent` when every way on writes `reg` before anything reads it.
    std::uint32_t branchOn(std::uint32_t reg, bool flag, bool spent = true) {
        APMPStep& step = last(reg, APMPStep::Branch);
        step.then |= APMPStep::Branch;
        step.flag = flag;
        step.spent = spent;
        return static_cast<std::uint32_t>(&step - code_.steps.data());
    }
    // A condition only branched on, evaluated and counted as `value` would
    // evaluate it into `reg`: goes to the targets `jumps` gains when its
    // truth is `when`, on otherwise. Of a logical chain or a negation, each
    // operand's truth goes where the chain's would, with no value made of it.
    void test(const Ref& value, std::uint32_t level, std::uint32_t reg, bool when,
              std::vector<std::uint32_t>& jumps) {
        const auto* statement = value->kind() == APMPKind::Statement
                                    ? static_cast<const APMPStatementValue*>(value.get())
                                    : nullptr;
        const bool chain = statement && statement->command && statement->arguments.size() == 2 &&
                           (statement->functionName == u"1" || statement->functionName == u"30");
        const bool negation = statement && statement->command &&
                              statement->arguments.size() == 1 && statement->functionName == u"28";
        if (!chain && !negation) {
            this->value(value, level, reg);
            jumps.push_back(branchOn(reg, !when));
            return;
        }
        // Counted and checked as the statement itself.
        pending_.push_back(-1);
        pending_.push_back(static_cast<std::int16_t>(level));
        const List& arguments = statement->arguments;
        if (negation) return test(arguments[0], level + 1, reg, !when, jumps);
        // An and is false, an or true, as soon as its first operand is.
        const bool decides = statement->functionName == u"30";
        if (when == decides) {
            test(arguments[0], level + 1, reg, when, jumps);
        } else {
            std::vector<std::uint32_t> decided;
            test(arguments[0], level + 1, reg, decides, decided);
            test(arguments[1], level + 1, reg, when, jumps);
            return landAll(decided);
        }
        test(arguments[1], level + 1, reg, when, jumps);
    }
    // Points the branches at `at` to the next step.
    void landAll(const std::vector<std::uint32_t>& at) {
        const std::uint32_t target = here();
        for (std::uint32_t step : at) code_.steps[step].target = target;
    }

    // Leaves the list or the loop body when `reg` holds a control value.
    std::uint32_t follow(std::uint32_t reg, std::uint8_t exit) {
        APMPStep& step = last(reg, exit);
        step.then |= exit;
        return static_cast<std::uint32_t>(&step - code_.steps.data());
    }

    // An operand evaluated at `level`: leaves are read by the step that
    // takes them, anything else computed into a register first.
    APMPOperand operand(const Ref& value, std::uint32_t level) {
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
            setVariable(operand, textOf(statement.arguments[0]));
            return operand;
        }
        operand.reg = reserve(1);
        statementAt(statement, level, operand.reg);
        return operand;
    }

    // The same, a computed operand going into `reg`.
    APMPOperand operandInto(const Ref& value, std::uint32_t level, std::uint32_t reg) {
        APMPOperand operand;
        if (value->kind() == APMPKind::Statement &&
            !readsName(static_cast<const APMPStatementValue&>(*value))) {
            pending_.push_back(-1);
            operand.reg = reg;
            statementAt(static_cast<const APMPStatementValue&>(*value), level, reg);
            return operand;
        }
        return this->operand(value, level);
    }

    // Whether evaluating `value` may assign a variable: anything but a
    // literal, a variable read or a computing command over such, whose
    // computation sees no scope. Says yes past `budget` statements.
    static constexpr int kMostScanned = 16;
    static bool mayAssign(const Ref& value, int& budget) {
        if (value->kind() != APMPKind::Statement) return false;
        const auto& statement = static_cast<const APMPStatementValue&>(*value);
        if (readsName(statement)) return false;
        if (--budget < 0) return true;
        const auto* slot = static_cast<const APMPCommandSlot*>(statement.command);
        if (!slot || !slot->compute || statement.arguments.size() != slot->operandCount ||
            statement.arguments.size() > 3)
            return true;
        for (const Ref& argument : statement.arguments)
            if (mayAssign(argument, budget)) return true;
        return false;
    }

    static bool readsName(const APMPStatementValue& statement) {
        return statement.command && statement.functionName == u"15" &&
               statement.arguments.size() == 1 &&
               statement.arguments[0]->kind() == APMPKind::String;
    }

    // A value evaluated at `level` into `reg`.
    void value(const Ref& value, std::uint32_t level, std::uint32_t reg) {
        std::uint32_t mark = next_;
        APMPOperand source = operandInto(value, level, reg);
        if (source.kind != APMPOperand::Register || source.reg != reg) {
            APMPStep& step = emit(APMPStep::Load, reg, level);
            step.operands[0] = source;
            step.operandCount = 1;
        }
        next_ = mark;
    }

    // Statements of a list at `level`, as executeStatements runs them.
    void statements(const List& list, std::uint32_t level, std::uint32_t reg,
                    std::vector<std::uint32_t>& exits) {
        // Only an empty list gives undefined: any other gives its last value.
        if (list.empty()) emit(APMPStep::Undefined, reg);
        for (std::size_t i = 0; i < list.size(); ++i) {
            valueInSequence(list, i, level, reg);
            exits.push_back(follow(reg, APMPStep::ListExit));
        }
    }

    // The statement at `i` of a list run in order, knowing, for a
    // declaration, what the statements after it assign.
    void valueInSequence(const List& list, std::size_t i, std::uint32_t level, std::uint32_t reg) {
        if (isStatement(list[i], u"41")) assignedNext_ = assignedNumbers(list, i + 1);
        value(list[i], level, reg);
        assignedNext_.clear();
    }

    // The names the statements from `from` on assign, one after the other:
    // each a literal number, or a value computed from names other than its
    // own and those of the assignments after it, so that nothing reads
    // what such a name held before it is assigned.
    static std::vector<const APMPString*> assignedNumbers(const List& list, std::size_t from) {
        constexpr std::size_t kMostAssigned = 16;
        std::vector<const APMPString*> names;
        std::vector<const Ref*> values;
        for (std::size_t i = from;
             i < list.size() && names.size() < kMostAssigned && isStatement(list[i], u"3"); ++i) {
            const List& arguments = static_cast<const APMPStatementValue&>(*list[i]).arguments;
            if (arguments.size() != 2 || arguments[0]->kind() != APMPKind::String ||
                !(arguments[1]->kind() == APMPKind::Number ||
                  computesOnly(arguments[1], {}, 0)))
                break;
            names.push_back(&textOf(arguments[0]));
            values.push_back(&arguments[1]);
        }
        for (std::size_t i = 0; i < names.size(); ++i) {
            const std::vector<const APMPString*> later(names.begin() + i, names.end());
            if (!computesOnly(*values[i], later, 0)) {
                names.resize(i);
                break;
            }
        }
        return names;
    }

    static bool isListLiteral(const Ref& value) { return isStatement(value, u"46"); }

    void branch(const Ref& value, std::uint32_t level, std::uint32_t reg) {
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

    void loopBody(const List& body, std::uint32_t level, std::uint32_t reg,
                  std::vector<std::uint32_t>& continues, std::vector<std::uint32_t>& breaks,
                  std::vector<std::uint32_t>& returns) {
        for (std::size_t i = 0; i < body.size(); ++i) {
            valueInSequence(body, i, level, reg);
            std::uint32_t at = follow(reg, APMPStep::LoopExit);
            continues.push_back(at);
            breaks.push_back(at);
            returns.push_back(at);
        }
    }

    void statementAt(const APMPStatementValue& statement, std::uint32_t level,
                     std::uint32_t reg) {
        pending_.push_back(static_cast<std::int16_t>(level));
        const auto* slot = static_cast<const APMPCommandSlot*>(statement.command);
        const List& arguments = statement.arguments;
        std::uint32_t inner = level + 1;
        if (slot && slot->compute && arguments.size() == slot->operandCount &&
            arguments.size() <= 3) {
            std::uint32_t mark = next_;
            std::uint32_t base = reserve(static_cast<std::uint32_t>(arguments.size()));
            // A variable is read in its turn when a later operand may
            // assign it; else by the step, which saves a step of its own.
            std::size_t lastComputed = 0;
            for (std::size_t i = 0; i < arguments.size(); ++i) {
                int budget = kMostScanned;
                if (mayAssign(arguments[i], budget)) lastComputed = i;
            }
            APMPOperand sources[3];
            for (std::size_t i = 0; i < arguments.size(); ++i) {
                auto at = static_cast<std::uint32_t>(base + i);
                sources[i] = operandInto(arguments[i], inner, at);
                if (sources[i].kind == APMPOperand::Variable && i < lastComputed) {
                    APMPStep& load = emit(APMPStep::Load, at, inner);
                    load.operands[0] = sources[i];
                    load.operandCount = 1;
                    sources[i] = APMPOperand{};
                    sources[i].reg = at;
                }
            }
            APMPStep& step = emit(APMPStep::Compute, reg, level);
            step.compute = slot->compute;
            step.decide = slot->decide;
            step.numberOp = slot->numberOp;
            step.strict = statement.functionName == u"20" || statement.functionName == u"21";
            step.base = base;
            step.operandCount = static_cast<std::uint8_t>(arguments.size());
            for (std::size_t i = 0; i < arguments.size(); ++i) step.operands[i] = sources[i];
            marksReads(step);
            next_ = mark;
            return;
        }
        if (!slot) return call(statement, level, reg);
        const APMPString& command = statement.functionName;
        if (readsName(statement)) {
            pending_.push_back(-1);
            APMPStep& step = emit(APMPStep::Load, reg, level);
            setVariable(step.operands[0], textOf(arguments[0]));
            step.operandCount = 1;
            return;
        }
        if (command == u"3" && arguments.size() == 2 &&
            arguments[0]->kind() == APMPKind::String) {
            pending_.push_back(-1);
            value(arguments[1], inner, reg);
            APMPStep& step = last(reg, APMPStep::Store);
            step.then |= APMPStep::Store;
            step.name = &textOf(arguments[0]);
            step.appends = step.kind == APMPStep::Compute &&
                           step.numberOp == APMPNumberOp::Add &&
                           step.operands[0].kind == APMPOperand::Variable &&
                           *step.operands[0].name == *step.name;
            step.parameter = parameterNamed(*step.name);
            step.storeCache = ownCache(*step.name, true);
            return;
        }
        if ((command == u"1" || command == u"30") && arguments.size() == 2) {
            value(arguments[0], inner, reg);
            std::uint32_t jump = branchOn(reg, command == u"1", false);
            value(arguments[1], inner, reg);
            code_.steps[jump].target = here();
            return;
        }
        if (command == u"28" && arguments.size() == 1) {
            value(arguments[0], inner, reg);
            // A variable's truth is read where it is held.
            APMPStep& read = code_.steps.back();
            if (read.kind == APMPStep::Load && read.reg == reg && read.then == APMPStep::None &&
                read.operands[0].kind == APMPOperand::Variable && !isLabel(position())) {
                read.kind = APMPStep::Not;
                return;
            }
            emit(APMPStep::Not, reg);
            return;
        }
        // A conditional: the arms of a ternary are values, those of an if
        // branches, and an if without an else gives undefined.
        bool ternary = command == u"39" && arguments.size() == 3;
        if (ternary || (command == u"22" && arguments.size() >= 2 && arguments.size() <= 3)) {
            auto arm = [&](const Ref& argument) {
                if (ternary)
                    value(argument, inner, reg);
                else
                    branch(argument, inner, reg);
            };
            std::vector<std::uint32_t> toElse;
            test(arguments[0], inner, reg, false, toElse);
            arm(arguments[1]);
            std::uint32_t toEnd = position();
            emit(APMPStep::Jump, reg);
            landAll(toElse);
            if (arguments.size() == 3)
                arm(arguments[2]);
            else
                emit(APMPStep::Undefined, reg);
            code_.steps[toEnd].target = here();
            return;
        }
        if (command == u"53") {
            // One that may declare runs in a scope of its own.
            if (statement.blockDeclares) {
                APMPStep& enter = emit(APMPStep::EnterScope, reg, level);
                enter.statement = &statement;
                enter.declaredFirst = declaredFirst(nullptr, arguments);
                enterScope(nullptr, &arguments);
            }
            std::vector<std::uint32_t> exits;
            statements(arguments, inner, reg, exits);
            for (std::uint32_t exit : exits) code_.steps[exit].target = here();
            if (statement.blockDeclares) {
                emit(APMPStep::LeaveScope, reg);
                leaveScope();
            }
            return;
        }
        if (command == u"13" && !arguments.empty()) {
            for (const Ref& item : arguments) {
                value(item, inner, reg);
                emit(APMPStep::NoControl, reg);
            }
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
        if (command == u"2" && arguments.size() == 3) return methodCall(statement, level, reg);
        if (command == u"42" && arguments.size() == 4) return whileLoop(statement, level, reg);
        if ((command == u"44" || command == u"45") && arguments.empty()) {
            if (command == u"44") {
                emit(APMPStep::Undefined, reg);
                return;
            }
            APMPStep& step = emit(APMPStep::Load, reg, level);
            step.operands[0].kind = APMPOperand::Literal;
            step.operands[0].literal = &APMPNull();
            step.operandCount = 1;
            return;
        }
        if (command == u"38" && arguments.size() == 3) {
            if (isListLiteral(arguments[1]) && isListLiteral(arguments[2])) {
                std::size_t cases = listOf(arguments[1]).size();
                std::size_t bodies = listOf(arguments[2]).size();
                if (bodies == cases || bodies == cases + 1)
                    return switchStatement(statement, level, reg);
            }
            return keptSwitch(statement, level, reg);
        }
        if (command == u"63" && arguments.size() == 4) return forLoop(statement, level, reg);
        if (int binding = entryBinding(command); binding >= 0 && arguments.size() == 3)
            return forEach(statement, level, reg, binding);
        if (command == u"41" && std::all_of(arguments.begin(), arguments.end(), [](const Ref& name) {
                return name->kind() == APMPKind::String;
            }))
            return declare(statement, level, reg);
        if (slot->evaluatesArguments)
            return handled(statement, level, reg,
                           command == u"7"   ? APMPStep::MakeArray
                           : command == u"8" ? APMPStep::MakeMap
                                             : APMPStep::Handler);
        rest(statement, level, reg);
    }

    // The shapes left of the commands that evaluate their own arguments.
    void rest(const APMPStatementValue& statement, std::uint32_t level, std::uint32_t reg) {
        const List& arguments = statement.arguments;
        const APMPString& command = statement.functionName;
        std::uint32_t inner = level + 1;
        if (command == u"46") {
            emitFor(APMPStep::MakeList, statement, 0, reg, level);
            return;
        }
        if ((command == u"5" || command == u"9") && arguments.size() == 1) {
            value(arguments[0], inner, reg);
            emit(APMPStep::RunArray, reg, inner).flag = true;
            return;
        }
        if (command == u"22" && arguments.size() == 1) {
            value(arguments[0], inner, reg);
            std::uint32_t toEnd = branchOn(reg, true);
            code_.steps[toEnd].target = here();
            emit(APMPStep::Undefined, reg);
            return;
        }
        if ((command == u"50" || command == u"51") && arguments.size() >= 2)
            return define(statement, level, reg);
        // Every other shape has a number of arguments its command refuses
        // before it evaluates any.
        emit(APMPStep::Fail, reg, level).base = kAPMPErrorArgumentCount;
    }

    // A function made as its command makes it: its name taken as a text,
    // then its parameter list evaluated.
    void define(const APMPStatementValue& statement, std::uint32_t level, std::uint32_t reg) {
        std::uint32_t mark = next_;
        std::uint32_t base = reserve(2);
        APMPStep& name = emit(APMPStep::Load, base, level);
        name.operands[0].kind = APMPOperand::Literal;
        name.operands[0].literal = &statement.arguments[0];
        name.operandCount = 1;
        emit(APMPStep::ToText, base);
        value(statement.arguments[1], level + 1, base + 1);
        emitFor(APMPStep::Define, statement, base, reg, level).flag =
            statement.functionName == u"50";
        next_ = mark;
    }

    // A list a command takes: a statement-list literal is counted and read
    // in place; any other value evaluated into `into`, whose elements are
    // kept when it is an array (failing with `code` otherwise, unless 0).
    // The literal's statements, or null for a list kept at run time.
    const List* listFrom(const Ref& argument, std::uint32_t level, std::uint32_t into,
                         int code) {
        if (isListLiteral(argument)) {
            pending_.push_back(-1);
            pending_.push_back(static_cast<std::int16_t>(level));
            return &listOf(argument);
        }
        value(argument, level, into);
        emit(APMPStep::TakeList, into).base = static_cast<std::uint32_t>(code);
        return nullptr;
    }

    // A loop's body, its statements known or kept for `kept` at run time.
    void loopBodyOf(const List* listed, std::uint32_t kept, std::uint32_t level,
                    std::uint32_t reg, std::vector<std::uint32_t>& continues,
                    std::vector<std::uint32_t>& breaks, std::vector<std::uint32_t>& returns) {
        if (listed) return loopBody(*listed, level, reg, continues, breaks, returns);
        emit(APMPStep::RunList, reg, level).base = kept;
        std::uint32_t at = follow(reg, APMPStep::LoopExit);
        continues.push_back(at);
        breaks.push_back(at);
        returns.push_back(at);
    }

    // A switch whose cases or bodies are not literals of the usual shape:
    // both lists taken as the command takes them, then run by one step.
    void keptSwitch(const APMPStatementValue& statement, std::uint32_t level, std::uint32_t reg) {
        const List& arguments = statement.arguments;
        std::uint32_t inner = level + 1;
        std::uint32_t mark = next_;
        std::uint32_t base = reserve(3);
        value(arguments[0], inner, base);
        bool literalCases = listFrom(arguments[1], inner, base + 1, 0) != nullptr;
        bool literalBodies = listFrom(arguments[2], inner, base + 2, 0) != nullptr;
        APMPStep& step = emitFor(APMPStep::Switch, statement, base, reg, level);
        step.operandCount = static_cast<std::uint8_t>((literalCases ? 1 : 0) | (literalBodies ? 2 : 0));
        next_ = mark;
    }

    static const List& listOf(const Ref& value) {
        return static_cast<const APMPStatementValue&>(*value).arguments;
    }

    // The names a for loop's body declares first, besides the loop's own,
    // when its condition and update, which run before that in an
    // iteration, only compute on literal names other than those: a scope
    // that holds them from the last iteration then cannot be told from a
    // fresh one, since they are undefined again before anything looks
    // them up. 0 otherwise.
    // A block's (no `loop`) are all it declares first.
    static std::uint8_t declaredFirst(const List* loop, const List& body) {
        if (body.empty() || !isStatement(body[0], u"41")) return 0;
        static const List kNone;
        const List& loopNames = loop ? listOf((*loop)[0]) : kNone;
        std::vector<const APMPString*> declared;
        auto among = [](const std::vector<const APMPString*>& names, const APMPString& name) {
            return std::any_of(names.begin(), names.end(),
                               [&](const APMPString* other) { return *other == name; });
        };
        constexpr std::size_t kMostDeclared = 16;
        for (const Ref& name : listOf(body[0])) {
            if (name->kind() != APMPKind::String) return 0;
            const APMPString& text = textOf(name);
            bool loopName = std::any_of(loopNames.begin(), loopNames.end(),
                                        [&](const Ref& other) { return textOf(other) == text; });
            if (!loopName && !among(declared, text)) declared.push_back(&text);
        }
        if (declared.empty() || declared.size() > kMostDeclared) return 0;
        if (loop && (!computesOnly((*loop)[1], declared, 0) || !computesOnly((*loop)[2], declared, 0)))
            return 0;
        return static_cast<std::uint8_t>(declared.size());
    }
    // Whether an expression only reads and assigns literal names not among
    // `names`, and otherwise computes on values.
    static bool computesOnly(const Ref& value, const std::vector<const APMPString*>& names,
                             int depth) {
        if (value->kind() != APMPKind::Statement) return true;
        constexpr int kDeepest = 32;
        if (depth > kDeepest) return false;
        const auto& statement = static_cast<const APMPStatementValue&>(*value);
        static const std::u16string_view kComputing[] = {
            u"0",  u"1",  u"10", u"16", u"18", u"19", u"20", u"21", u"23",
            u"25", u"26", u"27", u"28", u"30", u"37", u"39", u"44", u"45"};
        const APMPString& command = statement.functionName;
        const List& arguments = statement.arguments;
        std::size_t from = 0;
        if (command == u"15" || command == u"3") {
            if (arguments.size() != (command == u"15" ? 1u : 2u) ||
                arguments[0]->kind() != APMPKind::String)
                return false;
            const APMPString& name = textOf(arguments[0]);
            for (const APMPString* other : names)
                if (*other == name) return false;
            from = 1;
        } else if (std::find(std::begin(kComputing), std::end(kComputing), command) ==
                   std::end(kComputing)) {
            return false;
        }
        for (std::size_t i = from; i < arguments.size(); ++i)
            if (!computesOnly(arguments[i], names, depth + 1)) return false;
        return true;
    }

    // An array literal of a few texts: a for loop's names.
    static bool namesLiteral(const Ref& value) {
        constexpr std::size_t kMostNames = 16;
        if (!isStatement(value, u"7") || listOf(value).size() > kMostNames) return false;
        for (const Ref& name : listOf(value))
            if (name->kind() != APMPKind::String) return false;
        return true;
    }

    // Cases are compared in turn with the discriminant, kept in the register
    // after the case's; bodies run from the matched one on. A break in a
    // body ends the switch, any other control value leaves it.
    void switchStatement(const APMPStatementValue& statement, std::uint32_t level,
                         std::uint32_t reg) {
        static const APMPCommandSlot& strictlyEqual =
            *APMPCommandRegistrar::sharedInstance().slotFor(u"20");
        const List& arguments = statement.arguments;
        const List& cases = listOf(arguments[1]);
        const List& bodies = listOf(arguments[2]);
        std::uint32_t inner = level + 1;
        std::uint32_t mark = next_;
        std::uint32_t base = reserve(2);
        value(arguments[0], inner, base + 1);
        for (int list = 0; list < 2; ++list) {
            pending_.push_back(-1);
            pending_.push_back(static_cast<std::int16_t>(inner));
        }
        std::vector<std::uint32_t> matches;
        for (const Ref& candidate : cases) {
            APMPOperand source = operandInto(candidate, inner, base);
            APMPStep& step = emit(APMPStep::Compute, base, level);
            step.compute = strictlyEqual.compute;
            step.decide = strictlyEqual.decide;
            step.numberOp = APMPNumberOp::Equal;
            step.strict = true;
            step.base = base;
            step.operandCount = 2;
            step.operands[0] = source;
            step.operands[1].reg = base + 1;
            marksReads(step);
            matches.push_back(branchOn(base, false));
        }
        std::uint32_t unmatched = position();
        emit(APMPStep::Jump, reg);
        std::vector<std::uint32_t> exits;
        for (std::size_t i = 0; i < bodies.size(); ++i) {
            code_.steps[i < cases.size() ? matches[i] : unmatched].target = here();
            value(bodies[i], inner, reg);
            exits.push_back(follow(reg, APMPStep::SwitchExit));
        }
        std::uint32_t end = here();
        if (bodies.size() == cases.size()) code_.steps[unmatched].target = end;
        emit(APMPStep::Undefined, reg);
        std::uint32_t after = here();
        for (std::uint32_t at : exits) {
            code_.steps[at].target = after;
            code_.steps[at].breakTarget = end;
        }
        next_ = mark;
    }

    // Its steps run in a scope of its own holding the loop's names, entered
    // once and renewed between iterations.
    // Names that are not a literal of texts are kept at run time.
    void forLoop(const APMPStatementValue& statement, std::uint32_t level, std::uint32_t reg) {
        const List& arguments = statement.arguments;
        std::uint32_t inner = level + 1;
        std::uint32_t mark = next_;
        bool literalNames = namesLiteral(arguments[0]);
        std::uint32_t names = 0;
        if (literalNames) {
            // The names' list is evaluated: it and each name count.
            pending_.push_back(-1);
            pending_.push_back(static_cast<std::int16_t>(inner));
            for (std::size_t i = 0; i < listOf(arguments[0]).size(); ++i) pending_.push_back(-1);
        } else {
            names = reserve(1);
            value(arguments[0], inner, names);
            APMPStep& check = emit(APMPStep::TakeList, names);
            check.base = kAPMPErrorArgumentKind;
            check.flag = true;
        }
        std::uint32_t kept = isListLiteral(arguments[3]) ? 0 : reserve(1);
        const List* body = listFrom(arguments[3], inner, kept, kAPMPErrorArgumentKind);
        if (!literalNames) emit(APMPStep::Names, names);
        const std::uint32_t enterAt = position();
        APMPStep& enter = emit(APMPStep::EnterScope, reg, level);
        enter.statement = &statement;
        enter.flag = true;
        enter.list = literalNames ? 0 : names + 1;
        if (literalNames) {
            // Where the scope's names get their values from, looked up as
            // any variable is.
            enter.readsBegin = static_cast<std::uint32_t>(code_.arguments.size());
            for (const Ref& name : listOf(arguments[0]))
                setVariable(code_.arguments.emplace_back(), textOf(name));
            enter.readsEnd = static_cast<std::uint32_t>(code_.arguments.size());
        }
        enterScope(literalNames ? &listOf(arguments[0]) : nullptr, body);
        std::vector<std::uint32_t> continues, breaks, returns;
        std::uint32_t condition = here();
        test(arguments[1], inner, reg, false, breaks);
        loopBodyOf(body, kept, inner, reg, continues, breaks, returns);
        std::uint32_t renew = here();
        APMPStep& renewal = emit(APMPStep::Renew, reg);
        renewal.base =
            literalNames ? static_cast<std::uint32_t>(listOf(arguments[0]).size()) : 0;
        renewal.list = literalNames ? 0 : names + 1;
        renewal.statement = &statement;
        if (literalNames && body) renewal.declaredFirst = declaredFirst(&arguments, *body);
        code_.steps[enterAt].declaredFirst = renewal.declaredFirst;
        value(arguments[2], inner, reg);
        closeLoop(condition, renew, reg, continues, breaks, returns);
        emit(APMPStep::LeaveScope, reg);
        leaveScope();
        next_ = mark;
    }

    // How a loop over entries binds its name: 0 assigned, 1 immutable, 2
    // mutable, in a scope of each iteration's own; 3 more over the items
    // rather than the keys. -1 for other commands.
    static int entryBinding(const APMPString& command) {
        static const char16_t* const kCommands[] = {u"47", u"54", u"55", u"64", u"65", u"66"};
        for (int i = 0; i < 6; ++i)
            if (command == kCommands[i]) return i;
        return -1;
    }

    // The body runs for each entry up to its LeaveScope, every exit going
    // there with its control value, which the ForEach step then follows.
    void forEach(const APMPStatementValue& statement, std::uint32_t level, std::uint32_t reg,
                 int binding) {
        const List& arguments = statement.arguments;
        std::uint32_t inner = level + 1;
        std::uint32_t mark = next_;
        // The collection, then a name that is not a literal text and a
        // body kept at run time.
        bool literalName = arguments[0]->kind() == APMPKind::String;
        bool literalBody = isListLiteral(arguments[2]);
        std::uint32_t collection = reserve(literalName && literalBody ? 1 : 3);
        if (literalName)
            pending_.push_back(-1);
        else
            value(arguments[0], inner, collection + 1);
        value(arguments[1], inner, collection);
        const List* body = listFrom(arguments[2], inner, collection + 2, 0);
        if (!literalName) emit(APMPStep::ToText, collection + 1);
        std::uint32_t each = position();
        APMPStep& step = emit(APMPStep::ForEach, reg, level);
        step.base = collection;
        step.flag = binding >= 3;
        step.operandCount = static_cast<std::uint8_t>(binding % 3);
        step.name = literalName ? &textOf(arguments[0]) : nullptr;
        step.list = body ? 0 : collection + 3;
        // A body kept at run time is run from its register, which stays.
        if (body) next_ = mark;
        std::vector<std::uint32_t> continues, breaks, returns;
        loopBodyOf(body, collection + 2, inner, reg, continues, breaks, returns);
        next_ = mark;
        std::uint32_t leave = here();
        emit(APMPStep::LeaveScope, reg);
        code_.steps[each].target = leave;
        for (std::uint32_t at : continues) {
            code_.steps[at].target = leave;
            code_.steps[at].breakTarget = leave;
            code_.steps[at].returnTarget = leave;
        }
    }

    // A command given its evaluated arguments: each statement evaluated in
    // order into the next register, a literal taken as it is.
    void handled(const APMPStatementValue& statement, std::uint32_t level, std::uint32_t reg,
                 APMPStep::Kind kind) {
        const List& arguments = statement.arguments;
        std::uint32_t mark = next_;
        auto computed = static_cast<std::uint32_t>(std::count_if(
            arguments.begin(), arguments.end(),
            [](const Ref& argument) { return argument->kind() == APMPKind::Statement; }));
        std::uint32_t base = reserve(computed);
        std::uint32_t at = base;
        for (const Ref& argument : arguments) {
            if (argument->kind() == APMPKind::Statement)
                value(argument, level + 1, at++);
            else
                pending_.push_back(-1);
        }
        emitFor(kind, statement, base, reg, level);
        next_ = mark;
    }

    // A declaration of literal names, each a name the call binds where it is,
    // as a parameter is, when the call's scope holds just those. One that the
    // next statements assign a number keeps the number it held from the
    // last call, which they then write in place: nothing runs between that
    // could tell.
    void declare(const APMPStatementValue& statement, std::uint32_t level, std::uint32_t reg) {
        const auto begin = static_cast<std::uint32_t>(code_.arguments.size());
        for (const Ref& name : statement.arguments) {
            APMPOperand& operand = code_.arguments.emplace_back();
            operand.kind = APMPOperand::Variable;
            operand.name = &textOf(name);
            // Within a loop's or a block's scope, a name is declared there.
            operand.parameter = scopes_.empty() ? parameterNamed(*operand.name) : 0;
            operand.assignedNext =
                std::any_of(assignedNext_.begin(), assignedNext_.end(),
                            [&](const APMPString* assigned) { return *assigned == *operand.name; });
            pending_.push_back(-1);
        }
        // A step a name, the first counting what the statement counts, and
        // declaring them all as the machine runs it (`base` their end): a
        // loop on numbers takes each as a store. More names than such a loop
        // holds are one step, whatever their number.
        const auto end = static_cast<std::uint32_t>(code_.arguments.size());
        const std::uint32_t each =
            std::max<std::uint32_t>(1, (end - begin) / declarationSteps(end - begin));
        for (std::uint32_t at = begin; at == begin || at < end; at += each) {
            APMPStep& step = emitFor(APMPStep::Declare, statement, end, reg, level);
            step.readsBegin = at;
            step.readsEnd = std::min(at + each, end);
        }
    }

    void whileLoop(const APMPStatementValue& statement, std::uint32_t level, std::uint32_t reg) {
        const List& arguments = statement.arguments;
        std::uint32_t inner = level + 1;
        std::uint32_t mark = next_;
        // The run-first flag is taken as a truth before the body's list.
        bool literalFlag = arguments[2]->kind() == APMPKind::Boolean;
        std::uint32_t flag = 0;
        if (literalFlag) {
            pending_.push_back(-1);
        } else {
            flag = reserve(1);
            value(arguments[2], inner, flag);
            emit(APMPStep::Not, flag);
        }
        std::uint32_t kept = isListLiteral(arguments[3]) ? 0 : reserve(1);
        const List* body = listFrom(arguments[3], inner, kept, kAPMPErrorArgumentKind);
        // What comes before the loop is counted once, not per iteration.
        emit(APMPStep::Nop, reg);
        std::vector<std::uint32_t> firstContinues, continues, breaks, returns;
        std::uint32_t skip = 0;
        if (!literalFlag) skip = branchOn(flag, false);
        if (!literalFlag || static_cast<const APMPBooleanValue&>(*arguments[2]).value)
            loopBodyOf(body, kept, inner, reg, firstContinues, breaks, returns);
        std::uint32_t condition = here();
        if (!literalFlag) code_.steps[skip].target = condition;
        test(arguments[0], inner, reg, false, breaks);
        loopBodyOf(body, kept, inner, reg, continues, breaks, returns);
        std::uint32_t update = here();
        value(arguments[1], inner, reg);
        for (std::uint32_t at : firstContinues) code_.steps[at].target = condition;
        closeLoop(condition, update, reg, continues, breaks, returns);
        next_ = mark;
    }

    // Ends a loop's steps: back to its condition, then its value. A
    // continue goes to `update`, a break to its end, a return after it.
    void closeLoop(std::uint32_t condition, std::uint32_t update, std::uint32_t reg,
                   const std::vector<std::uint32_t>& continues,
                   const std::vector<std::uint32_t>& breaks,
                   const std::vector<std::uint32_t>& returns) {
        emit(APMPStep::Jump, reg).target = condition;
        std::uint32_t end = here();
        emit(APMPStep::Undefined, reg);
        std::uint32_t after = here();
        for (std::uint32_t at : continues) code_.steps[at].target = update;
        for (std::uint32_t at : breaks) {
            APMPStep& step = code_.steps[at];
            if (step.then & APMPStep::Branch)
                step.target = end;
            else
                step.breakTarget = end;
        }
        for (std::uint32_t at : returns) code_.steps[at].returnTarget = after;
        loopRanges_.push_back({condition, end});
        loopScopes_.push_back(scopes_);
    }

    // Each loop made to run on numbers where it can, its names bound by the
    // call where the scopes around it leave them so.
    void numberLoops() {
        for (std::size_t i = 0; i < loopRanges_.size(); ++i) {
            scopes_ = std::move(loopScopes_[i]);
            numberLoop(loopRanges_[i].first, loopRanges_[i].second);
        }
        scopes_.clear();
    }

    // The code of an element read or write by a number, which a number
    // loop does where the element is a number; 0 for other steps.
    static std::uint8_t elementCode(const APMPStep& step) {
        static const APMPCompute read =
            APMPCommandRegistrar::sharedInstance().slotFor(u"16")->compute;
        static const APMPCompute write =
            APMPCommandRegistrar::sharedInstance().slotFor(u"43")->compute;
        if (step.compute == read && step.operandCount == 2) return kReadCode;
        if (step.compute == write && step.operandCount == 3) return kWriteCode;
        return 0;
    }

    // Whether an element step reads or writes a property by a literal text
    // other than an array's length: a step on maps, which the machine takes.
    static bool namesProperty(const APMPStep& step) {
        return step.kind == APMPStep::Compute && elementCode(step) &&
               step.operands[1].kind == APMPOperand::Literal &&
               (*step.operands[1].literal)->kind() == APMPKind::String && !readsLength(step);
    }

    // An element read of "length", which a number loop takes as its
    // array's count: the loop runs only on arrays, and reads it each time,
    // as the steps that write elements may add some.
    static bool readsLength(const APMPStep& step) {
        return step.kind == APMPStep::Compute && elementCode(step) == kReadCode &&
               step.operands[1].kind == APMPOperand::Literal &&
               (*step.operands[1].literal)->kind() == APMPKind::String &&
               textOf(*step.operands[1].literal) == u"length";
    }

    // Where a break or continue made at `at` goes: its value passes through
    // steps that only pass it on (counting nothing) to the exit that takes
    // it. Zero when it goes elsewhere.
    std::uint32_t controlTarget(std::uint32_t at, std::uint32_t end) const {
        const std::vector<APMPStep>& steps = code_.steps;
        bool isBreak = steps[at].flag;
        for (std::uint32_t hop = 0, s = at; hop < 64 && s < end; ++hop) {
            const APMPStep& step = steps[s];
            if (s != at) {
                if (step.eventsEnd != step.eventsBegin) return 0;
                if (step.kind == APMPStep::Jump) {
                    s = step.target;
                    continue;
                }
                if (step.kind != APMPStep::Nop) return 0;
            }
            if (step.then & (APMPStep::Store | APMPStep::Branch)) return 0;
            if (step.then & APMPStep::ListExit) {
                s = step.target;
            } else if (step.then & APMPStep::LoopExit) {
                return isBreak ? step.breakTarget : step.target;
            } else if (step.then & APMPStep::SwitchExit) {
                if (isBreak) return step.breakTarget;
                s = step.target;
            } else {
                ++s;
            }
        }
        return 0;
    }

    // Makes the loop over steps [begin, end) run on numbers when the values
    // it stores are numbers. What each register may hold at each step is
    // followed along every path: an operand of a number step or a stored
    // value must be a number, a condition anything the loop makes; a step
    // that computes on other values keeps its value in the machine's
    // register, for other such steps and branches alone. 1 + the loop, or 0.
    std::uint32_t numberLoop(std::uint32_t begin, std::uint32_t end) {
        const std::uint32_t loop = numberLoopOf(begin, end);
        if (loop) code_.steps[begin].loop = loop;
        return loop;
    }

    std::uint32_t numberLoopOf(std::uint32_t begin, std::uint32_t end) {
        const std::vector<APMPStep>& steps = code_.steps;
        APMPNumberLoop loop;
        loop.begin = begin;
        loop.end = end;
        // The loop holds its variables and arrays by their names: a step on
        // a literal where a name would be (`"abc"[i]`, `"abc".length`) has
        // none, and leaves the loop to the machine.
        bool unnamed = false;
        auto variable = [&](const APMPString* name, bool stores) {
            if (!name) {
                unnamed = true;
                return std::uint32_t{0};
            }
            for (std::size_t i = 0; i < loop.names.size(); ++i)
                if (*loop.names[i] == *name) {
                    if (stores) loop.stored[i] = true;
                    return static_cast<std::uint32_t>(i);
                }
            loop.names.push_back(name);
            loop.stored.push_back(stores);
            return static_cast<std::uint32_t>(loop.names.size() - 1);
        };
        const std::uint32_t length = end - begin;
        // Its analysis stays small whatever a program nests: longer loops
        // and ones whose registers do not settle soon are left to the machine.
        constexpr std::uint32_t kMostSteps = 256;
        constexpr int kMostPasses = 16;
        if (length > kMostSteps || code_.registers > kMostValues) return 0;
        std::vector<std::uint32_t> controls(length, 0);
        std::uint32_t blockEnd = 0;
        // The inner for loops' first and last steps, each after those it is
        // within, and those whose last step is still to come, innermost last.
        std::vector<std::pair<std::uint32_t, std::uint32_t>> inners;
        std::vector<std::size_t> open;
        // Steps the loop cannot run, which it may hold only where no path
        // from its start reaches them but through a call.
        std::vector<std::uint32_t> foreign;
        for (std::uint32_t at = begin; at < end; ++at) {
            const APMPStep& step = steps[at];
            if (callsOut(step)) {
                // Within an inner for loop it would have to make that
                // loop's scope first.
                if (!open.empty()) return 0;
                continue;
            }
            switch (step.kind) {
                case APMPStep::Compute:
                    if (namesProperty(step)) return 0;
                    break;
                case APMPStep::Control:
                    controls[at - begin] = controlTarget(at, end);
                    if (controls[at - begin] <= begin || controls[at - begin] > end) return 0;
                    break;
                case APMPStep::Not:
                    break;
                case APMPStep::Load:
                case APMPStep::Nop:
                case APMPStep::Jump:
                case APMPStep::Undefined:
                    break;
                case APMPStep::Return:
                    // Leaves the loop, which hands it to the machine.
                    if (step.target < end) return 0;
                    continue;
                case APMPStep::MakeReturn:
                    // Makes the value a return out of a scope of the loop's
                    // own passes on: the machine makes it where the loop
                    // hands it the step.
                    continue;
                case APMPStep::Renew:
                    if (step.list) return 0;
                    // The inner for loop's scope is not made: nothing in it
                    // could keep it (see below).
                    if (!open.empty()) break;
                    loop.scopeNames = static_cast<std::int32_t>(step.base + step.declaredFirst);
                    break;
                case APMPStep::Declare:
                    // Of one name, which it makes undefined as a store would.
                    if (step.readsEnd - step.readsBegin != 1) return 0;
                    break;
                case APMPStep::EnterScope:
                    if (step.flag) {
                        // A for loop over at most one literal name, and no
                        // other scope.
                        if (step.list || loop.block || inners.size() == kMostInners ||
                            listOf(step.statement->arguments[0]).size() > 1)
                            return 0;
                        open.push_back(inners.size());
                        inners.push_back({at, 0});
                        break;
                    }
                    // A block that declares names first, whose scope a run
                    // kept: the loop runs it in that scope (see
                    // Machine::runInScope), one block and no other scope.
                    if (!step.declaredFirst || loop.block || !inners.empty()) return 0;
                    loop.block = at;
                    loop.blockNames = step.declaredFirst;
                    break;
                case APMPStep::LeaveScope:
                    if (!open.empty()) {
                        inners[open.back()].second = at;
                        open.pop_back();
                        break;
                    }
                    if (!loop.block || blockEnd) return 0;
                    blockEnd = at;
                    break;
                default:
                    foreign.push_back(at);
                    continue;
            }
            if (step.target > end || step.breakTarget > end) return 0;
        }
        auto successors = [&](std::uint32_t at, std::uint32_t* next) {
            const APMPStep& step = steps[at];
            int count = 0;
            if (step.kind == APMPStep::MakeReturn || callsOut(step)) return count;
            if (step.kind == APMPStep::Jump || step.kind == APMPStep::Return) {
                next[count++] = step.target;
            } else if (step.kind == APMPStep::Control) {
                next[count++] = controls[at - begin];
            } else {
                next[count++] = at + 1;
                if (step.then & APMPStep::Branch) next[count++] = step.target;
            }
            return count;
        };
        // The steps a run of the loop may reach from its start: those after
        // a call only the machine runs.
        std::vector<bool> reachable(length, false);
        {
            std::vector<std::uint32_t> work{begin};
            reachable[0] = true;
            while (!work.empty()) {
                const std::uint32_t at = work.back();
                work.pop_back();
                std::uint32_t next[2];
                const int count = successors(at, next);
                for (int k = 0; k < count; ++k) {
                    if (next[k] < begin || next[k] >= end || reachable[next[k] - begin]) continue;
                    reachable[next[k] - begin] = true;
                    work.push_back(next[k]);
                }
            }
        }
        auto reached = [&](std::uint32_t at) { return reachable[at - begin]; };
        for (std::uint32_t at : foreign)
            if (reached(at)) return 0;
        // Within its block, the loop only computes on numbers and jumps
        // within it; the names the block declares are its own.
        std::vector<const APMPString*> blockNames;
        if (loop.block) {
            if (!blockEnd) return 0;
            for (std::uint32_t at = loop.block + 1; at < blockEnd; ++at) {
                const APMPStep& step = steps[at];
                if (step.kind == APMPStep::Control || step.kind == APMPStep::Return ||
                    step.kind == APMPStep::MakeReturn || callsOut(step) ||
                    (step.kind == APMPStep::Compute &&
                     (elementCode(step) || step.numberOp == APMPNumberOp::None)))
                    return 0;
                if ((step.kind == APMPStep::Jump || (step.then & APMPStep::Branch)) &&
                    (step.target <= loop.block || step.target > blockEnd))
                    return 0;
                if (step.kind == APMPStep::Declare)
                    blockNames.push_back(code_.arguments[step.readsBegin].name);
            }
            auto mentions = [&](const APMPStep& step, const APMPString& name) {
                for (std::uint8_t i = 0; i < step.operandCount; ++i)
                    if (step.operands[i].kind == APMPOperand::Variable &&
                        *step.operands[i].name == name)
                        return true;
                if ((step.then & APMPStep::Store) && step.name && *step.name == name) return true;
                return step.kind == APMPStep::Declare &&
                       *code_.arguments[step.readsBegin].name == name;
            };
            for (std::uint32_t at = begin; at < end; ++at) {
                if (at > loop.block && at < blockEnd) continue;
                for (const APMPString* name : blockNames)
                    if (mentions(steps[at], *name)) return 0;
            }
        }
        // An element step whose array was read into its register first (an
        // index computed after it might have assigned the name): when
        // nothing between does, the step reads the name itself. The read
        // still counts; the register is the array's only for the machine.
        std::vector<std::uint32_t> loadsArrayFor(length, 0);
        for (std::uint32_t at = begin; at < end; ++at) {
            const APMPStep& step = steps[at];
            if (step.kind != APMPStep::Compute || !elementCode(step) ||
                step.operands[0].kind != APMPOperand::Register)
                continue;
            for (std::uint32_t j = at; j-- > begin;) {
                const APMPStep& before = steps[j];
                if (before.kind != APMPStep::Compute && before.kind != APMPStep::Load) break;
                if (before.then != APMPStep::None) break;
                if (before.reg != step.base) continue;
                if (before.kind == APMPStep::Load &&
                    before.operands[0].kind == APMPOperand::Variable)
                    loadsArrayFor[j - begin] = at;
                break;
            }
        }
        auto loadsArray = [&](std::uint32_t at) { return loadsArrayFor[at - begin] != 0; };
        // An element read whose value is the array the next element step
        // reads or writes, a row of an array of arrays: the loop holds the
        // row where its array holds it, when nothing that could change that
        // array runs before the step that uses it. Between them only loads,
        // number steps, element reads and jumps among them, none of which
        // writes its register, and no jump from elsewhere lands there.
        std::vector<std::uint32_t> rowFor(length, 0);
        std::vector<std::uint8_t> rowSlot(length, 0);
        std::uint32_t rows = 0;
        auto jumpsTo = [&](std::uint32_t at, std::uint32_t& target) {
            const APMPStep& step = steps[at];
            target = step.kind == APMPStep::Control ? controls[at - begin] : step.target;
            return step.kind == APMPStep::Jump || step.kind == APMPStep::Control ||
                   (step.then & APMPStep::Branch);
        };
        auto entersFromElsewhere = [&](std::uint32_t from, std::uint32_t to) {
            for (std::uint32_t at = begin; at < end; ++at) {
                std::uint32_t target;
                if (jumpsTo(at, target) && (at < from || at > to) && target > from &&
                    target <= to)
                    return true;
            }
            return false;
        };
        for (std::uint32_t at = begin; at < end; ++at) {
            const APMPStep& step = steps[at];
            if (step.kind != APMPStep::Compute || !elementCode(step) ||
                step.operands[0].kind != APMPOperand::Register)
                continue;
            for (std::uint32_t j = at; j-- > begin;) {
                const APMPStep& before = steps[j];
                const std::uint8_t code =
                    before.kind == APMPStep::Compute ? elementCode(before) : 0;
                if (before.kind == APMPStep::Compute && before.reg == step.base) {
                    if (code == kReadCode && before.then == APMPStep::None &&
                        !readsLength(before) && rows < kMostRows &&
                        !entersFromElsewhere(j, at)) {
                        rowFor[j - begin] = at;
                        rowSlot[j - begin] = static_cast<std::uint8_t>(kMostArrays + rows++);
                    }
                    break;
                }
                const bool passes =
                    before.kind == APMPStep::Jump ||
                    ((before.kind == APMPStep::Load ||
                      (before.kind == APMPStep::Compute && code != kWriteCode &&
                       (code || before.numberOp != APMPNumberOp::None))) &&
                     (before.then & ~APMPStep::Branch) == 0);
                if (!passes || before.reg == step.base) break;
            }
        }
        // What a register may hold: bits of these. A value other than a
        // number or a truth stays in the machine's register. No command
        // makes a break, a continue or a return, but a program can leave
        // one in an array or a name, from where an element read, a name or
        // a command that gives an operand back (a write gives its value)
        // hands it on: a value that may be one is marked so, and only such
        // a value ever leaves a list, a loop or a switch.
        constexpr std::uint8_t kNumber = 1, kTruth = 2, kUndefined = 4, kTagged = 8, kArray = 16,
                               kValue = 32, kRow = 64, kMayLeave = 128;
        const std::size_t registers = code_.registers;
        // The steps that run as the machine runs them: those that compute on
        // other values than numbers, found below.
        // The names the loop gives only truths, a negation's, a comparison's
        // or a literal's: held as 1 or 0, and read only for their truth.
        std::vector<const APMPString*> truthNames, otherNames;
        for (std::uint32_t at = begin; at < end; ++at) {
            const APMPStep& step = steps[at];
            if (!(step.then & APMPStep::Store) || !reached(at)) continue;
            const bool truth =
                step.kind == APMPStep::Not ||
                (step.kind == APMPStep::Compute && !elementCode(step) &&
                 apmp_detail::isTruthOperation(step.numberOp)) ||
                (step.kind == APMPStep::Load && step.operands[0].kind == APMPOperand::Literal &&
                 (*step.operands[0].literal)->kind() == APMPKind::Boolean);
            (truth ? truthNames : otherNames).push_back(step.name);
        }
        // A declared name is undefined, which a truth is never held as.
        std::vector<const APMPString*> declaredNames;
        for (std::uint32_t at = begin; at < end; ++at)
            if (steps[at].kind == APMPStep::Declare && reached(at))
                declaredNames.push_back(code_.arguments[steps[at].readsBegin].name);
        otherNames.insert(otherNames.end(), declaredNames.begin(), declaredNames.end());
        auto named = [](const std::vector<const APMPString*>& names, const APMPString* name) {
            return std::any_of(names.begin(), names.end(),
                               [&](const APMPString* other) { return *other == *name; });
        };
        for (const APMPString* name : otherNames)
            if (named(truthNames, name)) return 0;
        auto holdsTruth = [&](const APMPOperand& operand) {
            return operand.kind == APMPOperand::Variable && named(truthNames, operand.name);
        };
        // What a load of a literal or a variable gives: a truth for `true`,
        // `false` and the names given only truths, else a number.
        auto loaded = [&](const APMPOperand& source) {
            return holdsTruth(source) || (source.kind == APMPOperand::Literal &&
                                          (*source.literal)->kind() == APMPKind::Boolean)
                       ? kTruth
                       : kNumber;
        };
        std::vector<bool> general(length, false);
        for (std::uint32_t at = begin; at < end; ++at)
            general[at - begin] = reached(at) && steps[at].kind == APMPStep::Compute &&
                                  steps[at].numberOp == APMPNumberOp::None &&
                                  !elementCode(steps[at]);
        // An inner for loop runs without its scope: nothing in it may look
        // at that scope (a step on values, a declaration, a return), and
        // it is entered only at its start and left only at its end, where
        // the outer name's value comes back. A step handed back within it
        // runs in a scope made then (see Machine::runOnNumbers).
        if (!open.empty()) return 0;
        // Per inner loop, its name, or null.
        std::vector<const APMPString*> innerNames;
        for (auto [enter, leave] : inners) {
            const List& names = listOf(steps[enter].statement->arguments[0]);
            innerNames.push_back(names.empty() ? nullptr : &textOf(names[0]));
        }
        // The innermost inner loop a step is in, past its first step: 1 +
        // its index. One within another comes after it.
        auto innerOf = [&](std::uint32_t at) -> std::size_t {
            std::size_t inside = 0;
            for (std::size_t i = 0; i < inners.size(); ++i)
                if (at > inners[i].first && at <= inners[i].second) inside = i + 1;
            return inside;
        };
        for (std::uint32_t at = begin; !inners.empty() && at < end; ++at) {
            const APMPStep& step = steps[at];
            const std::size_t inside = innerOf(at);
            std::uint32_t target = 0;
            if (inside && at < inners[inside - 1].second &&
                (general[at - begin] || step.kind == APMPStep::Return ||
                 step.kind == APMPStep::MakeReturn || step.kind == APMPStep::Declare))
                return 0;
            if (jumpsTo(at, target) && innerOf(target) != inside) return 0;
        }
        // Whether an element write by a number writes a truth: `true`,
        // `false` or what a comparison gave, which the array holds as a
        // truth value.
        auto writesTruth = [&](const APMPStep& step, const std::uint8_t* state) {
            if (step.kind != APMPStep::Compute || elementCode(step) != kWriteCode) return false;
            const APMPOperand& value = step.operands[2];
            if (value.kind == APMPOperand::Literal)
                return (*value.literal)->kind() == APMPKind::Boolean;
            return value.kind == APMPOperand::Register && state[step.base + 2] == kTruth;
        };
        auto mayLeave = [&](const APMPStep& step, const std::uint8_t* state) {
            const std::uint8_t element = elementCode(step);
            if (element == kReadCode) return true;
            for (std::uint8_t i = element == kWriteCode ? 2 : 0; i < step.operandCount; ++i) {
                const APMPOperand& operand = step.operands[i];
                if (operand.kind == APMPOperand::Variable ||
                    (operand.kind == APMPOperand::Register && (state[step.base + i] & kMayLeave)))
                    return true;
            }
            return false;
        };
        auto transfer = [&](const APMPStep& step, std::uint8_t* state) {
            switch (step.kind) {
                case APMPStep::Compute:
                    state[step.reg] =
                        general[static_cast<std::uint32_t>(&step - steps.data()) - begin]
                            ? static_cast<std::uint8_t>(kValue |
                                                        (mayLeave(step, state) ? kMayLeave : 0))
                        : rowFor[static_cast<std::uint32_t>(&step - steps.data()) - begin] ? kRow
                        : apmp_detail::isTruthOperation(step.numberOp) || writesTruth(step, state)
                            ? kTruth
                            : kNumber;
                    break;
                case APMPStep::Load: {
                    const APMPOperand& source = step.operands[0];
                    if (source.kind == APMPOperand::Register)
                        state[step.reg] = state[source.reg];
                    else if (loadsArray(static_cast<std::uint32_t>(&step - steps.data())))
                        state[step.reg] = kArray;
                    else
                        state[step.reg] = loaded(source);
                    break;
                }
                case APMPStep::Not:
                    state[step.reg] = kTruth;
                    break;
                case APMPStep::Undefined:
                case APMPStep::Declare:
                    state[step.reg] = kUndefined;
                    break;
                default:
                    break;
            }
        };
        std::vector<std::uint8_t> in(std::size_t{length} * registers, 0);
        std::vector<std::uint8_t> out(registers);
        // Whether an operand is a number wherever the step runs: a variable
        // the loop holds is one, which it checks when it starts.
        auto isNumber = [&](const APMPStep& step, std::uint8_t i, const std::uint8_t* state) {
            const APMPOperand& source = step.operands[i];
            if (source.kind == APMPOperand::Literal)
                return (*source.literal)->kind() == APMPKind::Number;
            return source.kind == APMPOperand::Variable || state[step.base + i] == kNumber;
        };
        // Whether the register an element read writes is next read by a step
        // on values, which takes the element as it is.
        auto readForValues = [&](std::uint32_t at) {
            const std::uint32_t reg = steps[at].reg;
            for (std::uint32_t s = at + 1; s < end; ++s) {
                const APMPStep& next = steps[s];
                if (next.kind != APMPStep::Compute && next.kind != APMPStep::Load) return false;
                for (std::uint8_t i = 0; i < next.operandCount; ++i)
                    if (next.operands[i].kind == APMPOperand::Register &&
                        (next.kind == APMPStep::Load ? next.operands[i].reg : next.base + i) == reg)
                        return next.kind == APMPStep::Compute && general[s - begin];
                if (next.reg == reg || next.then != APMPStep::None) return false;
            }
            return false;
        };
        // A step whose operands may be other values than numbers becomes one
        // on values, which changes what its register holds: until it settles,
        // within a few passes (a chain of them settles in two or three).
        constexpr int kMostSettling = 4;
        for (int settling = 0;; ++settling) {
            if (settling >= kMostSettling) return 0;
            std::fill(in.begin(), in.end(), 0);
            int rounds = 0;
            for (bool changed = true; changed;) {
            if (++rounds > kMostPasses) return 0;
            changed = false;
            for (std::uint32_t at = begin; at < end; ++at) {
                if (!reached(at)) continue;
                std::copy_n(&in[(at - begin) * registers], registers, out.begin());
                transfer(steps[at], out.data());
                std::uint32_t next[2];
                int count = successors(at, next);
                for (int k = 0; k < count; ++k) {
                    if (next[k] >= end) continue;
                    std::uint8_t* into = &in[(next[k] - begin) * registers];
                    for (std::size_t r = 0; r < registers; ++r)
                        if ((into[r] | out[r]) != into[r]) {
                            into[r] |= out[r];
                            changed = true;
                        }
                }
            }
            }
            bool settled = true;
            for (std::uint32_t at = begin; at < end; ++at) {
                const APMPStep& step = steps[at];
                if (step.kind != APMPStep::Compute || general[at - begin] || !reached(at))
                    continue;
                const std::uint8_t* state = &in[(at - begin) * registers];
                std::uint8_t element = elementCode(step);
                bool values = false;
                for (std::uint8_t i = element ? (readsLength(step) ? 2 : 1) : 0;
                     i < step.operandCount; ++i)
                    if (!isNumber(step, i, state) && !(i == 2 && writesTruth(step, state)))
                        values = true;
                if (element == kReadCode && step.then == APMPStep::None && readForValues(at))
                    values = true;
                if (values) {
                    general[at - begin] = true;
                    settled = false;
                }
            }
            if (settled) break;
        }
        struct Pending {
            int kind;  // 0 variable, 1 register, 2 constant, 3 array
            std::uint32_t index;
        };
        auto array = [&](const APMPString* name) {
            if (!name) {
                unnamed = true;
                return std::uint32_t{0};
            }
            for (std::size_t i = 0; i < loop.arrays.size(); ++i)
                if (*loop.arrays[i] == *name) return static_cast<std::uint32_t>(i);
            loop.arrays.push_back(name);
            return static_cast<std::uint32_t>(loop.arrays.size() - 1);
        };
        std::vector<std::array<Pending, 4>> places(length);
        std::vector<std::array<std::uint8_t, 3>> froms(length, {0, 0, 0});
        std::vector<bool> truths(length, false);
        loop.handBack.push_back(0);
        // A register that may hold a truth or a number where a step only
        // stores it (as after `a && b || c`) is tagged with which it holds:
        // a truth is handed back to the machine to store.
        std::vector<bool> tagged(registers, false);
        for (std::uint32_t at = begin; at < end; ++at) {
            const APMPStep& step = steps[at];
            const std::uint8_t* state = &in[(at - begin) * registers];
            if (reached(at) && step.kind == APMPStep::Nop && (step.then & APMPStep::Store) &&
                state[step.reg] == (kNumber | kTruth))
                tagged[step.reg] = true;
        }
        // Whether a step handed back reads a register that the loop did not
        // check it for, as it checks the operands of the steps it runs: a
        // return's value, a call's function and arguments.
        auto readsHeld = [&](const APMPStep& step, std::size_t r) {
            if (step.kind == APMPStep::Return || step.kind == APMPStep::MakeReturn)
                return r == step.reg;
            return callsOut(step) && r >= step.base;
        };
        // What the machine is given for the registers where a step is
        // handed back.
        auto handsBack = [&](const std::uint8_t* state, std::uint32_t at) {
            for (std::size_t r = 0; r < registers; ++r) {
                std::uint8_t holds = state[r];
                if (holds == 0) continue;
                if (holds == kArray) {
                    // The array of the element step it was read for, which
                    // has not run yet: else nothing reads the register.
                    std::uint32_t load = at;
                    while (load-- > begin)
                        if (loadsArray(load) && steps[load].reg == r &&
                            loadsArrayFor[load - begin] >= at)
                            break;
                    if (load < begin || load >= at) continue;
                    holds = static_cast<std::uint8_t>(kArray + array(steps[load].operands[0].name));
                } else if (holds == kRow) {
                    // The row of the element step it was read for, which
                    // has not run yet: else nothing reads the register.
                    std::uint32_t row = at;
                    while (row-- > begin)
                        if (rowFor[row - begin] && steps[row].reg == r) break;
                    if (row < begin || rowFor[row - begin] < at) continue;
                    holds = static_cast<std::uint8_t>(kArray + rowSlot[row - begin]);
                } else if ((holds & ~kMayLeave) == kValue) {
                    continue;  // already in the machine's register
                } else if ((holds & kValue) && (holds & (kNumber | kTruth | kUndefined)) &&
                           readsHeld(steps[at], r)) {
                    // A value the machine holds or one the loop holds, by
                    // the path taken (`c ? 7 : typeof x`), which the step
                    // handed back reads: the loop cannot tell the machine
                    // which it is.
                    return false;
                } else if (holds & (kValue | kArray | kRow)) {
                    // Where it may hold a value, an array or a row, or
                    // something else, no step reads it before it is written
                    // again: a step that did would have kept the loop from
                    // being made.
                    continue;
                } else if (holds == (kNumber | kTruth) && tagged[r]) {
                    holds = kTagged;
                } else if (holds != kNumber && holds != kTruth && holds != kUndefined) {
                    return false;
                }
                loop.held.push_back({static_cast<std::uint32_t>(r), holds});
            }
            return true;
        };
        for (std::uint32_t at = begin; at < end; ++at) {
            const APMPStep& step = steps[at];
            const std::uint8_t* state = &in[(at - begin) * registers];
            auto& place = places[at - begin];
            // A call is handed back with the registers as the machine would
            // hold them; what only the machine reaches, the loop never runs.
            if (!reached(at) || callsOut(step)) {
                if (reached(at) && !handsBack(state, at)) return 0;
                loop.callsOut = loop.callsOut || reached(at);
                loop.handBack.push_back(static_cast<std::uint32_t>(loop.held.size()));
                continue;
            }
            auto operand = [&](const APMPOperand& source, std::uint32_t reg, Pending& into) {
                switch (source.kind) {
                    case APMPOperand::Variable:
                        into = {0, variable(source.name, false)};
                        return true;
                    case APMPOperand::Literal:
                        if ((*source.literal)->kind() != APMPKind::Number) return false;
                        loop.constants.push_back(
                            static_cast<const APMPNumberValue&>(**source.literal).value);
                        into = {2, static_cast<std::uint32_t>(loop.constants.size() - 1)};
                        return true;
                    default:
                        into = {1, reg};
                        return state[reg] == kNumber;
                }
            };
            std::uint8_t element = step.kind == APMPStep::Compute ? elementCode(step) : 0;
            // A truth is read where it is held only by a load or a negation.
            if (step.kind == APMPStep::Compute)
                for (std::uint8_t i = 0; i < step.operandCount; ++i)
                    if (holdsTruth(step.operands[i])) return 0;
            switch (step.kind) {
                case APMPStep::Compute: {
                    if (general[at - begin]) {
                        // It stores nothing, and leaves nothing when what it
                        // gives may be a break: those the machine does. Its
                        // array is read by its name.
                        const std::uint8_t leaves = mayLeave(step, state) ? kExits : 0;
                        if ((step.then & ~APMPStep::Branch & ~(kExits & ~leaves)) ||
                            (element && step.operands[0].kind == APMPOperand::Register) ||
                            tagged[step.reg])
                            return 0;
                        for (std::uint8_t i = 0; i < step.operandCount; ++i) {
                            const std::uint32_t reg = step.base + i;
                            if (step.operands[i].kind != APMPOperand::Register)
                                froms[at - begin][i] = 1;  // its name is found below
                            else if ((state[reg] & ~kMayLeave) == kValue)
                                froms[at - begin][i] = 2;
                            else if (state[reg] == kNumber)
                                place[i] = {1, reg};
                            else
                                return 0;
                        }
                        break;
                    }
                    for (std::uint8_t i = element ? (readsLength(step) ? 2 : 1) : 0;
                         i < step.operandCount; ++i) {
                        if (i == 2 && writesTruth(step, state)) {
                            truths[at - begin] = true;
                            if (step.operands[2].kind == APMPOperand::Register) {
                                place[2] = {1, step.base + 2u};
                            } else {
                                loop.constants.push_back(
                                    static_cast<const APMPBooleanValue&>(**step.operands[2].literal)
                                            .value
                                        ? 1
                                        : 0);
                                place[2] = {2,
                                            static_cast<std::uint32_t>(loop.constants.size() - 1)};
                            }
                            continue;
                        }
                        if (!operand(step.operands[i], static_cast<std::uint32_t>(step.base + i),
                                     place[i]))
                            return 0;
                    }
                    // A read only branched on takes a truth element's truth.
                    if (element == kReadCode && step.spent &&
                        step.then == APMPStep::Branch)
                        truths[at - begin] = true;
                    if (element) {
                        const APMPString* name = step.operands[0].name;
                        std::uint32_t container = 0;
                        if (step.operands[0].kind == APMPOperand::Register) {
                            std::uint32_t from = at;
                            while (from-- > begin && loadsArrayFor[from - begin] != at &&
                                   rowFor[from - begin] != at) {
                            }
                            if (from < begin) return 0;
                            if (rowFor[from - begin] == at) {
                                if (state[step.base] != kRow) return 0;
                                container = rowSlot[from - begin];
                            } else {
                                if (state[step.base] != kArray) return 0;
                                name = steps[from].operands[0].name;
                            }
                        }
                        if (rowFor[at - begin]) place[2] = {3, rowSlot[at - begin]};
                        place[0] = {3, container ? container : array(name)};
                        if (!handsBack(state, at)) return 0;
                    }
                    break;
                }
                case APMPStep::Load:
                    if (step.operands[0].kind == APMPOperand::Register) {
                        if (state[step.operands[0].reg] == 0 ||
                            (state[step.operands[0].reg] & (kArray | kRow | kValue)))
                            return 0;
                        place[0] = {1, step.operands[0].reg};
                    } else if (loadsArray(at)) {
                        array(step.operands[0].name);
                    } else if (step.operands[0].kind == APMPOperand::Literal &&
                               (*step.operands[0].literal)->kind() == APMPKind::Boolean) {
                        loop.constants.push_back(
                            static_cast<const APMPBooleanValue&>(**step.operands[0].literal).value
                                ? 1
                                : 0);
                        place[0] = {2, static_cast<std::uint32_t>(loop.constants.size() - 1)};
                    } else if (!operand(step.operands[0], 0, place[0])) {
                        return 0;
                    }
                    break;
                case APMPStep::Not:
                    if (step.operandCount) {
                        place[0] = {0, variable(step.operands[0].name, false)};
                        break;
                    }
                    if (state[step.reg] == 0 || (state[step.reg] & (kArray | kRow | kValue))) return 0;
                    place[0] = {1, step.reg};
                    break;
                case APMPStep::Return:
                case APMPStep::MakeReturn:
                    if (!handsBack(state, at)) return 0;
                    break;
                case APMPStep::Declare:
                    place[3] = {0, variable(code_.arguments[step.readsBegin].name, true)};
                    break;
                case APMPStep::EnterScope:
                    for (std::size_t i = 0; i < inners.size(); ++i)
                        if (at == inners[i].first && innerNames[i])
                            place[0] = {0, variable(innerNames[i], false)};
                    break;
                case APMPStep::LeaveScope:
                    for (std::size_t i = 0; i < inners.size(); ++i)
                        if (at == inners[i].second && innerNames[i])
                            place[3] = {0, variable(innerNames[i], true)};
                    break;
                default:
                    break;
            }
            std::uint8_t after[256];
            if (registers > sizeof after) return 0;
            std::copy_n(state, registers, after);
            transfer(step, after);
            bool checksTruth = step.kind == APMPStep::Nop && (step.then & APMPStep::Store) &&
                               tagged[step.reg] && after[step.reg] == (kNumber | kTruth);
            if (checksTruth && !handsBack(state, at)) return 0;
            if ((step.then & APMPStep::Store) && after[step.reg] != kNumber && !checksTruth &&
                !(after[step.reg] == kTruth && named(truthNames, step.name)))
                return 0;
            if ((step.then & APMPStep::Branch) && after[step.reg] == 0) return 0;
            // A value the loop does not hold is branched on, stored, or left
            // when it may be a break, by only the steps on values, or by a
            // return it hands back.
            const std::uint8_t then =
                (after[step.reg] & kMayLeave) ? step.then : step.then & ~kExits;
            if (!general[at - begin] && then != APMPStep::None && (after[step.reg] & kValue) &&
                step.kind != APMPStep::Return && step.kind != APMPStep::MakeReturn)
                return 0;
            if (step.then & APMPStep::Store) place[3] = {0, variable(step.name, true)};
            loop.handBack.push_back(static_cast<std::uint32_t>(loop.held.size()));
        }
        if (unnamed) return 0;
        // A name is either a number, an array or a value throughout.
        for (const APMPString* name : loop.arrays)
            for (const APMPString* number : loop.names)
                if (*name == *number) return 0;
        // A step on values reads a name the loop holds from the loop, and any
        // other as the machine does.
        for (std::uint32_t at = begin; at < end; ++at) {
            if (!general[at - begin]) continue;
            const APMPStep& step = steps[at];
            for (std::uint8_t i = 0; i < step.operandCount; ++i) {
                if (step.operands[i].kind != APMPOperand::Variable) continue;
                for (std::size_t n = 0; n < loop.names.size(); ++n)
                    if (*loop.names[n] == *step.operands[i].name) {
                        places[at - begin][i] = {0, static_cast<std::uint32_t>(n)};
                        froms[at - begin][i] = 0;
                    }
            }
        }
        // The inner loop's name is a number, as the outer one's, and only
        // that.
        std::vector<std::uint32_t> saved(inners.size(), 0);
        for (std::size_t i = 0; i < inners.size(); ++i) {
            const APMPString* name = innerNames[i];
            if (!name) continue;
            if (named(truthNames, name) || named(declaredNames, name)) return 0;
            saved[i] = static_cast<std::uint32_t>(loop.constants.size());
            loop.constants.push_back(0);
        }
        // Variables first, then registers, then constants.
        std::uint32_t variables = static_cast<std::uint32_t>(loop.names.size());
        std::uint32_t constants = variables + code_.registers;
        auto index = [&](const Pending& p) -> std::uint32_t {
            return p.kind == 0 || p.kind == 3 ? p.index
                   : p.kind == 2              ? constants + p.index
                                              : variables + p.index;
        };
        for (std::uint32_t at = begin; at < end; ++at) {
            const APMPStep& step = steps[at];
            const auto& place = places[at - begin];
            APMPNumberLoop::Place out;
            out.result = static_cast<std::uint32_t>(variables + step.reg);
            if (!reached(at) || callsOut(step)) {
                // Handed back as a return is, counted by the machine.
                out.code = kReturnCode;
                out.counted = step.eventsEnd != step.eventsBegin ? step.counted : 0;
                out.deepest = step.deepest;
                loop.places.push_back(out);
                continue;
            }
            for (int i = 0; i < 3; ++i) out.operand[i] = index(place[i]);
            if ((step.then & APMPStep::Store) || step.kind == APMPStep::Declare)
                out.store = static_cast<std::int32_t>(place[3].index);
            out.target = step.target - begin;
            std::copy_n(froms[at - begin].begin(), 3, out.from);
            switch (step.kind) {
                case APMPStep::Compute:
                    out.code = general[at - begin] ? kGeneralCode
                               : rowFor[at - begin] ? kRowCode
                               : elementCode(step) ? elementCode(step)
                                                   : static_cast<std::uint8_t>(step.numberOp);
                    break;
                case APMPStep::Load:
                    out.code = loadsArray(at) ? kNopCode : kLoadCode;
                    break;
                case APMPStep::Not:
                    out.code = kNotCode;
                    break;
                case APMPStep::Jump:
                    out.code = kJumpCode;
                    break;
                case APMPStep::Control:
                    out.code = kJumpCode;
                    out.target = controls[at - begin] - begin;
                    break;
                case APMPStep::Undefined:
                case APMPStep::Declare:
                    out.code = kUndefinedCode;
                    break;
                case APMPStep::Return:
                case APMPStep::MakeReturn:
                    out.code = kReturnCode;
                    break;
                default:
                    out.code = kNopCode;
            }
            // The inner loop keeps the outer name's value where it starts,
            // and gives it back where it ends.
            for (std::size_t i = 0; i < inners.size(); ++i) {
                if (!innerNames[i] || (at != inners[i].first && at != inners[i].second)) continue;
                out.code = kLoadCode;
                out.result = constants + saved[i];
                if (at == inners[i].second) {
                    out.operand[0] = constants + saved[i];
                    out.store = static_cast<std::int32_t>(place[3].index);
                }
            }
            out.branch = (step.then & APMPStep::Branch) != 0;
            out.flag = step.flag;
            out.truth = truths[at - begin];
            out.length = !general[at - begin] && readsLength(step);
            bool writes = step.kind == APMPStep::Compute || step.kind == APMPStep::Load ||
                          step.kind == APMPStep::Not || step.kind == APMPStep::Undefined;
            if (writes && tagged[step.reg]) {
                std::uint8_t holds = kTruth;
                if (step.kind == APMPStep::Load)
                    holds = step.operands[0].kind == APMPOperand::Register || loadsArray(at)
                                ? 0
                                : loaded(step.operands[0]);
                else if (step.kind == APMPStep::Compute &&
                         !apmp_detail::isTruthOperation(step.numberOp))
                    // An element write gives what it writes, a truth or a number.
                    holds = elementCode(step) == kWriteCode && out.truth ? kTruth : kNumber;
                if (holds == 0 || step.kind == APMPStep::Undefined) return 0;
                out.tag = holds == kTruth ? 1 : 2;
                out.tagged = step.reg;
            }
            out.checksTruth =
                step.kind == APMPStep::Nop && (step.then & APMPStep::Store) && tagged[step.reg];
            out.special = out.checksTruth || out.code >= kReadCode;
            out.counted = step.eventsEnd != step.eventsBegin ? step.counted : 0;
            out.deepest = step.deepest;
            loop.places.push_back(out);
        }
        // A step goes straight past the jumps and empty steps after it that
        // count nothing.
        auto passes = [](const APMPNumberLoop::Place& place) {
            return (place.code == kJumpCode || place.code == kNopCode) && place.counted == 0 &&
                   place.deepest < 0 && !place.branch && place.store < 0 && !place.checksTruth;
        };
        for (std::uint32_t i = 0; i < loop.places.size(); ++i) {
            std::uint32_t next = i + 1;
            for (int hop = 0; hop < 8 && next < loop.places.size() && passes(loop.places[next]);
                 ++hop)
                next = loop.places[next].code == kJumpCode ? loop.places[next].target : next + 1;
            loop.places[i].next = next;
        }
        // An undefined value the next step overwrites unread (a loop's empty
        // update) counts with the step before it, which does its checks
        // after its own where they are taken one by one.
        const std::uint32_t size = static_cast<std::uint32_t>(loop.places.size());
        for (std::uint32_t i = 0; i < size; ++i) {
            APMPNumberLoop::Place& place = loop.places[i];
            std::uint32_t u = place.next;
            bool truth = place.code >= static_cast<std::uint8_t>(APMPNumberOp::Less) &&
                         place.code <= static_cast<std::uint8_t>(APMPNumberOp::NotEqual);
            if (u >= size || u == i || place.branch || place.special || truth ||
                place.code == kJumpCode)
                continue;
            const APMPNumberLoop::Place& undefined = loop.places[u];
            if (undefined.code != kUndefinedCode || undefined.branch || undefined.store >= 0 ||
                undefined.tag || undefined.special || undefined.next >= size)
                continue;
            const APMPNumberLoop::Place& after = loop.places[undefined.next];
            bool overwrites = after.result == undefined.result && !after.special &&
                              after.code != kNotCode && after.code != kNopCode &&
                              after.code != kJumpCode;
            for (std::uint32_t operand : after.operand)
                if (operand == undefined.result) overwrites = false;
            if (!overwrites) continue;
            place.absorbed = u + 1;
            place.counted = static_cast<std::uint32_t>(place.counted + undefined.counted);
            place.deepest = std::max(place.deepest, undefined.deepest);
            place.next = undefined.next;
        }
        skipDeadPlaces(loop.places);
        // Leaving the loop and coming back to its start are places of their
        // own after the last: a run looks at where it is only where it goes.
        const std::uint32_t exit = size, back = size + 1;
        auto lead = [&](std::uint32_t& to) { to = to == 0 ? back : std::min(to, exit); };
        // A comparison for sameness only branched on, whose operands need
        // no look-up.
        auto comparesHeld = [&](const APMPNumberLoop::Place& place) {
            const APMPStep& step = code_.steps[begin + (&place - loop.places.data())];
            if (!step.strict || !step.spent || !place.branch || step.operandCount != 2 ||
                place.absorbed)
                return false;
            for (int i = 0; i < 2; ++i)
                if (place.from[i] == 1 && step.operands[i].kind != APMPOperand::Literal)
                    return false;
            return true;
        };
        // An element read whose key is not a literal text, its container a
        // variable or a literal, not branched on.
        auto readsByNumber = [&](const APMPNumberLoop::Place& place) {
            const APMPStep& step = code_.steps[begin + (&place - loop.places.data())];
            const APMPOperand& key = step.operands[1];
            return elementCode(step) == kReadCode && place.from[0] == 1 && !place.branch &&
                   !place.absorbed && step.then == APMPStep::None &&
                   !(key.kind == APMPOperand::Literal &&
                     (*key.literal)->kind() != APMPKind::Number);
        };
        for (APMPNumberLoop::Place& place : loop.places) {
            bool truth = place.code >= static_cast<std::uint8_t>(APMPNumberOp::Less) &&
                         place.code <= static_cast<std::uint8_t>(APMPNumberOp::NotEqual);
            if (truth && !place.branch) place.target = place.next;
            if (place.code == kJumpCode || truth || place.branch) lead(place.target);
            lead(place.next);
            place.into = place.store >= 0 ? static_cast<std::uint32_t>(place.store) : place.result;
            if (place.tagged != kMostValues) place.special = true;
            place.handler = place.checksTruth || place.tagged != kMostValues ? kSpecialHandler
                            : place.code < kLoadHandler
                                ? place.code
                                : static_cast<std::uint8_t>(kLoadHandler + place.code - kLoadCode);
            if (place.code == kGeneralCode)
                place.handler = comparesHeld(place)    ? kSameHandler
                                : readsByNumber(place) ? kElementHandler
                                                       : kGeneralHandler;
            if (place.code == kReturnCode) place.handler = kReturnHandler;
            if (place.code == kRowCode) place.handler = kRowHandler;
            bool value = place.handler == kLoadHandler ||
                         (place.handler < kLoadHandler && !truth && place.handler != 0);
            if (value && !place.branch && place.next == back)
                place.handler = static_cast<std::uint8_t>(place.handler + kBackHandlers);
        }
        loop.undefinedUnsafe = undefinedUnsafe(loop.places, loop.names.size());
        for (std::size_t n = 0; n < inners.size(); ++n) {
            APMPNumberLoop::Inner inner;
            inner.enter = inners[n].first - begin;
            inner.leave = inners[n].second - begin;
            if (innerNames[n]) {
                inner.saved = constants + saved[n];
                for (std::uint32_t i = 0; i < loop.names.size(); ++i)
                    if (*loop.names[i] == *innerNames[n]) inner.name = i;
            }
            loop.inners.push_back(inner);
        }
        // What a declaration makes undefined must not reach an equality.
        for (std::size_t i = 0; i < loop.names.size(); ++i) {
            const bool declares = named(declaredNames, loop.names[i]);
            if (declares && loop.undefinedUnsafe[i]) return 0;
            loop.declared.push_back(!declares ? 0 : named(blockNames, loop.names[i]) ? 2 : 1);
        }
        for (std::uint8_t code : {kExitCode, kBackCode}) {
            APMPNumberLoop::Place place;
            place.code = code;
            place.handler = static_cast<std::uint8_t>(kLoadHandler + code - kLoadCode);
            loop.places.push_back(place);
        }
        loop.caches.resize(loop.names.size());
        loop.arrayCaches.resize(loop.arrays.size());
        for (std::size_t i = 0; i < loop.names.size(); ++i)
            loop.own.push_back(ownCache(*loop.names[i], loop.stored[i]));
        for (const APMPString* name : loop.arrays) loop.arrayOwn.push_back(ownCache(*name, false));
        // A block's own names are never where the call binds its locals,
        // nor, within a loop's or a block's scope, the names the loop
        // declares, which that scope holds once declared.
        for (std::size_t i = 0; i < loop.names.size(); ++i) {
            const bool scoped = loop.declared[i] == 2 || (loop.declared[i] && !scopes_.empty());
            loop.parameters.push_back(scoped ? 0 : parameterNamed(*loop.names[i]));
            loop.truths.push_back(named(truthNames, loop.names[i]));
        }
        for (const APMPString* array : loop.arrays)
            loop.arrayParameters.push_back(parameterNamed(*array));
        loop.straight = true;
        for (std::uint32_t at = begin; at < end; ++at) {
            const APMPStep& step = steps[at];
            std::uint32_t target =
                step.kind == APMPStep::Control ? controls[at - begin] : step.target;
            bool back = (step.kind == APMPStep::Jump || step.kind == APMPStep::Control ||
                         (step.then & APMPStep::Branch)) &&
                        target <= at;
            if (back && !(step.kind == APMPStep::Jump && at == end - 1 && step.target == begin))
                loop.straight = false;
            loop.mostCounted += step.counted;
            loop.deepest = std::max(loop.deepest, step.deepest);
        }
        if (!loop.straight) checkSegments(loop);
        // A long name is charged by its length at each look-up: a loop that
        // looked its names up and then could not run would charge more than
        // its steps do. Such a loop is left to the machine.
        auto isLong = [](const APMPString* name) {
            return name && name->size() >= kAPMPTextBlock;
        };
        if (std::any_of(loop.names.begin(), loop.names.end(), isLong) ||
            std::any_of(loop.arrays.begin(), loop.arrays.end(), isLong))
            return 0;
        // Nothing in the block hands a step back to the machine, which
        // would run it outside the block's scope.
        for (std::uint32_t at = loop.block + 1; loop.block && at < blockEnd; ++at) {
            const APMPNumberLoop::Place& place = loop.places[at - begin];
            if (place.special || place.checksTruth || place.tagged != kMostValues ||
                loop.handBack[at - begin] != loop.handBack[at - begin + 1])
                return 0;
        }
        code_.loops.push_back(std::move(loop));
        return static_cast<std::uint32_t>(code_.loops.size());
    }

    // A declaration makes its name undefined at each iteration, and an if
    // without an else makes its value undefined where its test fails. Where
    // the places after write it before anything reads it, that value is
    // dead: the run goes past such a place that counts nothing, and such
    // declarations just before a number operation, and places that only
    // count (a block's entry), are counted with it (see Place::before).
    __attribute__((noinline)) static void skipDeadPlaces(
        std::vector<APMPNumberLoop::Place>& places) {
        using Place = APMPNumberLoop::Place;
        const auto size = static_cast<std::uint32_t>(places.size());
        // Each place passed over sends every place that went to it on, so
        // the work grows with the square of a loop's length: a longer loop,
        // which a server may send, keeps its places as they are.
        constexpr std::uint32_t kMostPlaces = 1024;
        if (size > kMostPlaces) return;
        auto declares = [](const Place& place) {
            return place.code == kUndefinedCode && place.store >= 0 && !place.branch &&
                   !place.special && !place.tag && place.absorbed == 0;
        };
        auto counts = [](const Place& place) {
            return place.code == kNopCode && place.store < 0 && !place.branch &&
                   !place.special && !place.checksTruth && place.tagged == kMostValues &&
                   place.absorbed == 0;
        };
        auto plain = [](const Place& place) {
            return !place.branch && !place.special && !place.checksTruth &&
                   place.tagged == kMostValues &&
                   ((place.code > 0 && place.code < kLoadHandler) || place.code == kLoadCode ||
                    place.code == kNotCode);
        };
        // Whether a plain place, a declaration or one that counts reads
        // `value`.
        auto reads = [](const Place& place, std::uint32_t value) {
            if (place.code == kUndefinedCode || place.code == kNopCode) return false;
            const bool one = place.code == kLoadCode || place.code == kNotCode ||
                             place.code == static_cast<std::uint8_t>(APMPNumberOp::Negate) ||
                             place.code == static_cast<std::uint8_t>(APMPNumberOp::Not);
            return place.operand[0] == value || (!one && place.operand[1] == value);
        };
        // Where what the declaration at `at` writes is written again before
        // it is read, on the one path from it; 0 if not so.
        auto writer = [&](std::uint32_t at) -> std::uint32_t {
            const Place& declaration = places[at];
            if (declaration.store >= static_cast<std::int32_t>(kMostVariables)) return 0;
            const auto name = static_cast<std::uint32_t>(declaration.store);
            std::uint32_t written = 0;
            bool resultWritten = false;
            std::uint32_t to = declaration.next;
            for (int hop = 0; hop < 64 && to < size && to != 0; ++hop) {
                const Place& place = places[to];
                if (!plain(place) && !declares(place) && !counts(place)) return 0;
                if ((!written && reads(place, name)) ||
                    (!resultWritten && reads(place, declaration.result)))
                    return 0;
                if (!written && place.store == declaration.store) {
                    // One that counts another step after its store might
                    // fail once it has written.
                    if (!plain(place) || place.absorbed) return 0;
                    written = to;
                }
                resultWritten = resultWritten || place.result == declaration.result;
                if (written && resultWritten) return written;
                to = place.next;
            }
            return 0;
        };
        // Whether the register an undefined value goes to is written before
        // it is read, on the one path from `at`.
        auto overwritten = [&](std::uint32_t at) {
            const std::uint32_t reg = places[at].result;
            std::uint32_t to = places[at].next;
            for (int hop = 0; hop < 64 && to < size && to != 0; ++hop) {
                const Place& place = places[to];
                if (!plain(place) && !counts(place)) return false;
                if (reads(place, reg)) return false;
                if (place.result == reg || place.store == static_cast<std::int32_t>(reg))
                    return true;
                to = place.next;
            }
            return false;
        };
        for (std::uint32_t at = 1; at < size; ++at) {
            const Place& undefined = places[at];
            if (undefined.code != kUndefinedCode || undefined.store >= 0 || undefined.counted ||
                undefined.deepest >= 0 || undefined.branch || undefined.special ||
                undefined.tag || undefined.tagged != kMostValues || undefined.absorbed ||
                undefined.next == at || !overwritten(at))
                continue;
            for (Place& other : places) {
                if (other.next == at) other.next = undefined.next;
                if (other.target == at) other.target = undefined.next;
            }
        }
        std::vector<std::uint32_t> entries(size, 0);
        // How many ways each place is come to, a target counted wherever
        // one is set, whether the place goes there or not.
        for (const Place& place : places) {
            if (place.next < size) ++entries[place.next];
            if (place.target < size) ++entries[place.target];
        }
        for (std::uint32_t at = 1; at < size; ++at) {
            Place& place = places[at];
            if (!plain(place) || place.before || entries[at] != 1) continue;
            // The declarations and the places that count just before, each
            // going on to the next.
            std::uint32_t first = at;
            while (first > 1 && places[first - 1].next == first &&
                   (first == at || entries[first] == 1) &&
                   (counts(places[first - 1]) ||
                    (declares(places[first - 1]) && writer(first - 1))))
                --first;
            if (first == at) continue;
            // A name written after this place is undefined up to its writer,
            // should the count fail there; this place's run one by one makes
            // it so.
            for (std::uint32_t d = first; d < at; ++d) {
                if (!declares(places[d])) continue;
                const std::uint32_t written = writer(d);
                if (written == at) continue;
                for (std::uint32_t to = place.next; to != written; to = places[to].next)
                    places[to].pending |= static_cast<std::uint16_t>(1u << places[d].store);
                places[written].pending |= static_cast<std::uint16_t>(1u << places[d].store);
            }
            for (Place& other : places) {
                if (other.next == first) other.next = at;
                if (other.target == first) other.target = at;
            }
            for (std::uint32_t d = first; d < at; ++d) {
                place.counted += places[d].counted;
                place.deepest = std::max(place.deepest, places[d].deepest);
            }
            place.before = first + 1;
        }
    }

    // Makes the places of a loop that is not straight where it checks the
    // budget: its start and every place a step goes back to. Every other
    // transfer goes forward, so what runs from a check to the next is a
    // path without cycles, whose most counted is found from the last place
    // back.
    static void checkSegments(APMPNumberLoop& loop) {
        const auto size = static_cast<std::uint32_t>(loop.places.size() - 2);  // less exit, back
        auto successors = [&](std::uint32_t at) {
            const APMPNumberLoop::Place& place = loop.places[at];
            std::array<std::uint32_t, 2> to = {place.next, place.next};
            const bool truth = place.code >= static_cast<std::uint8_t>(APMPNumberOp::Less) &&
                               place.code <= static_cast<std::uint8_t>(APMPNumberOp::NotEqual);
            if (place.code == kJumpCode)
                to = {place.target, place.target};
            else if (place.branch || truth || place.handler == kSpecialHandler ||
                     place.handler == kGeneralHandler)
                to[1] = place.target;
            if (place.code == kReturnCode || place.code == kExitCode) to = {size, size};
            return to;
        };
        std::vector<std::uint8_t> checks(size, 0);
        checks[0] = 1;
        for (std::uint32_t at = 0; at < size; ++at)
            for (std::uint32_t to : successors(at))
                if (to <= at) checks[to] = 1;
        std::vector<std::int64_t> most(size);
        std::vector<std::int16_t> deepest(size);
        for (std::uint32_t at = size; at-- > 0;) {
            const APMPNumberLoop::Place& place = loop.places[at];
            most[at] = place.counted;
            deepest[at] = place.deepest;
            std::int64_t after = 0;
            for (std::uint32_t to : successors(at)) {
                if (to >= size || checks[to]) continue;
                after = std::max(after, most[to]);
                deepest[at] = std::max(deepest[at], deepest[to]);
            }
            most[at] += after;
        }
        loop.segments.resize(size);
        for (std::uint32_t at = 0; at < size; ++at) {
            if (!checks[at]) continue;
            loop.segments[at] = {most[at], deepest[at], loop.places[at].handler};
            loop.places[at].handler = kCheckHandler;
        }
    }

    // A return whose control value would only pass jumps and exits on its
    // way to the body's end goes there directly, with its value alone.
    void directReturns(std::uint32_t unwrap) {
        std::vector<APMPStep>& steps = code_.steps;
        // As exitFor sends a return on.
        auto exitOf = [](const APMPStep& step) {
            return (step.then & (APMPStep::ListExit | APMPStep::SwitchExit)) ? step.target
                                                                              : step.returnTarget;
        };
        // Where a control value goes on from `at`; false when it would be
        // counted, stored, tested or run on the way.
        auto passes = [&](std::uint32_t& at, bool start) {
            const APMPStep& step = steps[at];
            if (step.then & (APMPStep::Store | APMPStep::Branch)) return false;
            if (step.then & kExits) {
                at = exitOf(step);
                return true;
            }
            if (!start && step.kind == APMPStep::Jump) {
                at = step.target;
                return true;
            }
            ++at;
            return true;
        };
        for (std::uint32_t i = 0; i < steps.size(); ++i) {
            APMPStep& step = steps[i];
            if (step.kind != APMPStep::MakeReturn || step.reg != 0) continue;
            std::uint32_t at = i;
            bool direct = passes(at, true);
            for (std::size_t hops = 0; direct && hops < steps.size() && at != unwrap; ++hops) {
                const APMPStep& passed = steps[at];
                // A list's end or a branch's array run leaves a control value as it is.
                direct = passed.eventsEnd == passed.eventsBegin && !passed.loop &&
                         passed.reg == 0 &&
                         (passed.kind == APMPStep::Jump || passed.kind == APMPStep::Nop ||
                          passed.kind == APMPStep::RunArray) &&
                         passes(at, false);
            }
            if (!direct || at != unwrap) continue;
            step.kind = APMPStep::Return;
            step.then = APMPStep::None;
            step.target = unwrap + 1;
        }
    }

    // A call by name: the function found first, then its arguments
    // evaluated in order, one level in. Anything but a program's function
    // gives its result at once and the call step only follows up.
    void call(const APMPStatementValue& statement, std::uint32_t level, std::uint32_t reg) {
        const List& arguments = statement.arguments;
        std::uint32_t mark = next_;
        std::uint32_t base = reserve(static_cast<std::uint32_t>(1 + arguments.size()));
        std::uint32_t find = position();
        APMPStep& found = emitFor(APMPStep::Find, statement, base, reg, level);
        found.parameter = parameterNamed(statement.functionName);
        found.findCache = ownCache(statement.functionName, false);
        // A literal argument is counted where it stands and read by the
        // call itself, not by a step of its own; so is a variable that no
        // later argument may assign.
        std::size_t lastComputed = 0;
        for (std::size_t i = 0; i < arguments.size(); ++i) {
            int budget = kMostScanned;
            if (mayAssign(arguments[i], budget)) lastComputed = i;
        }
        bool literals = false;
        const auto readsBegin = static_cast<std::uint32_t>(code_.arguments.size());
        for (std::size_t i = 0; i < arguments.size(); ++i) {
            const auto at = static_cast<std::uint32_t>(base + 1 + i);
            if (arguments[i]->kind() != APMPKind::Statement) {
                operand(arguments[i], level + 1);
                literals = true;
            } else if (i >= lastComputed &&
                       readsName(static_cast<const APMPStatementValue&>(*arguments[i]))) {
                code_.arguments.push_back(operand(arguments[i], level + 1));
                code_.arguments.back().reg = at;
            } else {
                value(arguments[i], level + 1, at);
            }
        }
        // The counts of literals last in the list are taken by a step of
        // their own, which a name that is not a function skips with the
        // arguments it leaves unevaluated.
        if (!pending_.empty()) emit(APMPStep::Nop, reg, level);
        code_.steps[find].target = here();
        APMPStep& made = emitFor(APMPStep::Call, statement, base, reg, level);
        made.flag = literals;
        made.readsBegin = readsBegin;
        made.readsEnd = static_cast<std::uint32_t>(code_.arguments.size());
        next_ = mark;
    }

    // A method call: its target, its name, then its list of arguments,
    // which the method evaluates as it needs; a list literal is counted and
    // read in place.
    void methodCall(const APMPStatementValue& statement, std::uint32_t level, std::uint32_t reg) {
        const List& arguments = statement.arguments;
        std::uint32_t inner = level + 1;
        std::uint32_t mark = next_;
        bool literal = apmp_detail::isStatementListLiteral(arguments[2]);
        const List* listed = literal ? &listOf(arguments[2]) : nullptr;
        // A register for each argument, where a call of a function takes it.
        std::uint32_t base =
            reserve(3 + (listed ? static_cast<std::uint32_t>(listed->size()) : 0));
        // A target held by a variable and a name written in the program are
        // read by the lookup, counted with it; the name goes to its register
        // only for a call made by name.
        APMPOperand target, name;
        if (literal && arguments[0]->kind() == APMPKind::Statement &&
            readsName(static_cast<const APMPStatementValue&>(*arguments[0])))
            target = operand(arguments[0], inner);
        else
            value(arguments[0], inner, base);
        if (literal && arguments[1]->kind() == APMPKind::String)
            name = operand(arguments[1], inner);
        else
            value(arguments[1], inner, static_cast<std::uint32_t>(base + 1));
        if (!literal) {
            value(arguments[2], inner, static_cast<std::uint32_t>(base + 2));
            emitFor(APMPStep::Method, statement, base, reg, level).flag = false;
            next_ = mark;
            return;
        }
        pending_.push_back(-1);
        pending_.push_back(static_cast<std::int16_t>(inner));
        // A built-in method of a text or an array, or a program's function
        // that a map holds, is given its arguments evaluated here, in order,
        // as its evaluator would evaluate them; any other is given them as
        // they are.
        std::uint32_t lookup = position();
        APMPStep& found = emitFor(APMPStep::MethodLookup, statement, base, reg, level);
        found.operands[0] = target;
        found.operands[1] = name;
        std::uint32_t at = base + 3;
        for (const Ref& argument : *listed) {
            if (argument->kind() == APMPKind::Statement)
                value(argument, inner, at);
            else
                pending_.push_back(-1);
            ++at;
        }
        emitFor(APMPStep::MethodHandler, statement, base, reg, level);
        std::uint32_t jump = position();
        emit(APMPStep::Jump, reg);
        code_.steps[lookup].target = here();
        emitFor(APMPStep::Method, statement, base, reg, level).flag = true;
        code_.steps[jump].target = here();
        next_ = mark;
    }

    // An operand that reads the variable `name`.
    void setVariable(APMPOperand& operand, const APMPString& name) {
        operand.kind = APMPOperand::Variable;
        operand.name = &name;
        operand.parameter = parameterNamed(name);
        operand.ownCache = ownCache(name, false);
    }

    // A scope of a loop's literal `names` (or of a block's) whose body, if
    // literal, may declare names first.
    void enterScope(const List* names, const List* body) {
        std::vector<const APMPString*>& held = scopes_.emplace_back();
        if (names)
            for (const Ref& name : *names)
                if (name->kind() == APMPKind::String) held.push_back(&textOf(name));
        if (body && !body->empty() && isStatement((*body)[0], u"41"))
            for (const Ref& name : listOf((*body)[0]))
                if (name->kind() == APMPKind::String) held.push_back(&textOf(name));
    }
    void leaveScope() { scopes_.pop_back(); }

    // A function's body reads its first parameters, then its locals, through
    // the entries its call bound them in.
    // Within the scope of a loop or a block, the names that scope holds
    // when its steps start (its loop's names and those it declares first)
    // are not: a name added after that changes the layout, and the entries
    // bound no longer answer.
    std::uint8_t parameterNamed(const APMPString& name) const {
        if (!parameters_) return 0;
        for (const std::vector<const APMPString*>& names : scopes_)
            for (const APMPString* held : names)
                if (*held == name) return 0;
        std::size_t count =
            std::min<std::size_t>(parameters_->size(), APMPFunctionValue::kBoundParameters);
        for (std::size_t i = 0; i < count; ++i)
            if ((*parameters_)[i] == name) return static_cast<std::uint8_t>(i + 1);
        return 0;
    }

    // In a function's body, a name is found by a cache that each function
    // of the body keeps at each level of its calls, where the entries a
    // call bound do not answer (any name but those, and those in the scope
    // of a loop or a block): closures of one body live in different scopes,
    // and so do a recursion's levels, and one cache for all of them would
    // be refilled at every call of another. An assignment keeps its own,
    // since it caches only an entry it may write.
    std::uint16_t ownCache(const APMPString& name, bool assigns) {
        constexpr std::size_t kMostOwn = 256;
        if (!parameters_) return 0;
        auto [at, added] = ownCaches_.try_emplace({name, assigns}, code_.ownCaches + 1);
        if (added) {
            if (code_.ownCaches == kMostOwn) {
                ownCaches_.erase(at);
                return 0;
            }
            ++code_.ownCaches;
        }
        return at->second;
    }

    APMPCode& code_;
    const std::vector<APMPString>* parameters_;
    std::map<std::pair<std::u16string_view, bool>, std::uint16_t> ownCaches_;
    std::vector<std::int16_t> pending_;
    std::vector<bool> labels_;  // by position: whether a jump lands there
    // While a declaration compiles: the names the statements after it
    // assign a number at once.
    std::vector<const APMPString*> assignedNext_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> loopRanges_;
    // The scopes around each loop, innermost last.
    std::vector<std::vector<std::vector<const APMPString*>>> loopScopes_;
    // The names the scopes of loops and blocks that enclose what compiles
    // hold when they are entered, innermost last.
    std::vector<std::vector<const APMPString*>> scopes_;
    std::uint32_t next_ = 1;
};


// What the statements before a declaration may do with names: read and
// assign the ones written as literals (`touched`), or more (`opaque`).
struct NamesUsed {
    APMPNameSet touched;
    bool opaque = false;
    // Whether a declaration's names count as touched, rather than making
    // what follows opaque.
    bool declarationsTouch = false;

    bool touches(const APMPString& name) const { return touched.count(name) != 0; }

    // Commands that neither declare, define nor run what a value holds as
    // statements, whose names are literals where they read or assign.
    void scan(const Ref& value, int depth) {
        if (opaque || value->kind() != APMPKind::Statement) return;
        constexpr int kDeepest = 256;
        if (depth > kDeepest) {
            opaque = true;
            return;
        }
        static const std::vector<std::u16string_view> kPlain = {
            u"0",  u"1",  u"2",  u"4",  u"6",  u"7",  u"8",  u"10", u"12", u"16", u"17",
            u"18", u"19", u"20", u"21", u"22", u"23", u"24", u"25", u"26", u"27", u"28",
            u"29", u"30", u"32", u"33", u"34", u"35", u"36", u"37", u"39", u"40", u"42",
            u"43", u"44", u"45", u"46", u"56", u"57", u"58", u"59", u"60", u"62"};
        const auto& statement = static_cast<const APMPStatementValue&>(*value);
        const List& arguments = statement.arguments;
        std::size_t from = 0;
        if (declarationsTouch && statement.command && statement.functionName == u"41") {
            for (const Ref& name : arguments) {
                if (name->kind() != APMPKind::String) {
                    opaque = true;
                    return;
                }
                touched.insert(textOf(name));
            }
            return;
        }
        if (!statement.command) {
            touched.insert(statement.functionName);  // a call by name
        } else if (statement.functionName == u"15" || statement.functionName == u"3") {
            if (arguments.empty() || arguments[0]->kind() != APMPKind::String) {
                opaque = true;
                return;
            }
            touched.insert(textOf(arguments[0]));
            from = 1;
        } else if (std::find(kPlain.begin(), kPlain.end(),
                             std::u16string_view(statement.functionName)) == kPlain.end()) {
            opaque = true;
            return;
        }
        for (std::size_t i = from; i < arguments.size(); ++i) scan(arguments[i], depth + 1);
    }
};

// The names a body declares where nothing before the declaration can read
// or assign them, in a declaration of its own statements: a scope that holds
// them already can't be told from one that doesn't until they are declared.
// A declaration that is not such leaves the scope with a name more, which is
// never kept, so none after it counts.
// A while loop among them counts too, for the names its body declares among
// its own statements that nothing in the function's body but the statements
// after that declaration reads or assigns: at each iteration they are
// declared before anything looks at them, and nothing looks at them where
// the loop did not run.
void findLoopLocals(APMPCode& code, APMPNameSet& bound,
                    const NamesUsed& used, std::size_t at) {
    const List& body = code.body;
    if (used.opaque || !isStatement(body[at], u"42")) return;
    const List& loop = static_cast<const APMPStatementValue&>(*body[at]).arguments;
    if (loop.size() != 4 || !isStatement(loop[3], u"46")) return;
    // What follows is read only for a loop that declares: the first such
    // loop leaves `used` opaque, so a body is read so once at most.
    const List& statements = static_cast<const APMPStatementValue&>(*loop[3]).arguments;
    if (std::none_of(statements.begin(), statements.end(),
                     [](const Ref& statement) { return isStatement(statement, u"41"); }))
        return;
    NamesUsed others;
    others.declarationsTouch = true;
    for (std::size_t i = 0; i < 3; ++i) others.scan(loop[i], 0);
    for (std::size_t i = at + 1; i < body.size(); ++i) others.scan(body[i], 0);
    if (others.opaque) return;
    NamesUsed before;
    before.declarationsTouch = true;
    std::vector<std::u16string_view> found;
    for (const Ref& statement : statements) {
        if (isStatement(statement, u"41"))
            for (const Ref& name : static_cast<const APMPStatementValue&>(*statement).arguments)
                if (name->kind() == APMPKind::String && !before.opaque &&
                    !before.touches(textOf(name)) && !others.touches(textOf(name)) &&
                    !used.touches(textOf(name)))
                    found.push_back(textOf(name));
        before.scan(statement, 0);
    }
    for (std::u16string_view name : found)
        if (bound.insert(name).second) code.locals.emplace_back(name);
}

void findLocals(APMPCode& code) {
    NamesUsed used;
    APMPNameSet bound(code.parameters.begin(), code.parameters.end());
    for (std::size_t at = 0; at < code.body.size(); ++at) {
        const Ref& statement = code.body[at];
        if (!isStatement(statement, u"41")) {
            findLoopLocals(code, bound, used, at);
            used.scan(statement, 0);
            continue;
        }
        const List& names = static_cast<const APMPStatementValue&>(*statement).arguments;
        for (const Ref& name : names)
            if (used.opaque || name->kind() != APMPKind::String || used.touches(textOf(name)))
                return;
        for (const Ref& name : names)
            if (bound.insert(textOf(name)).second) code.locals.push_back(textOf(name));
    }
}

}  // namespace

std::shared_ptr<const APMPCode> apmp_detail::compileFunctionBody(
    const APMPValueList& body, const std::vector<APMPString>& parameters) {
    auto code = std::make_shared<APMPCode>();
    code->body = body;
    code->parameters = parameters;
    findLocals(*code);
    code->bound = parameters;
    code->bound.insert(code->bound.end(), code->locals.begin(), code->locals.end());
    Compiler(*code, &code->bound).functionBody(code->body);
    return code;
}

const std::vector<APMPString>& apmp_detail::callLocals(const APMPCode& code) {
    return code.locals;
}

std::size_t apmp_detail::callCaches(const APMPCode& code) {
    return code.ownCaches;
}

std::shared_ptr<const APMPCode> apmp_detail::functionBodyOf(
    APMPCodeCell& kept, const APMPValueList& body, const std::vector<APMPString>& parameters) {
    if (!kept || kept->parameters != parameters || kept->body.size() != body.size() ||
        !std::equal(body.begin(), body.end(), kept->body.begin()))
        kept = compileFunctionBody(body, parameters);
    return kept;
}

std::shared_ptr<const APMPCode> apmp_detail::compileStatement(
    const APMPStatementValue& statement) {
    auto code = std::make_shared<APMPCode>();
    Compiler(*code).statement(statement);
    return code;
}
