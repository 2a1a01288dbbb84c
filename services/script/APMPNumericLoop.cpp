// The numeric loop (while and three-part for). A loop whose condition
// compares, and whose statements compute numbers from number literals,
// variables that hold numbers and the numbers arrays and maps hold, and
// assign them to such variables, elements and entries, calls nothing and
// changes no scope, and no other code runs while it does: its variables
// may live in registers until it ends. Each time such a loop starts, its
// statements are translated into a few steps over unboxed registers, one
// per variable, literal and intermediate result, that run whole iterations
// and count their instructions as the statement forms do. Branches and
// switches on numbers whose statements only assign become jumps, counted
// as their commands count. A step that meets a value it does not handle
// (an element that is not a number, an index outside the array) hands the
// iteration back at the statement it is in; anything else, and the
// iteration that might run out of budget, is left to the statement forms.

#include <algorithm>
#include <array>
#include <limits>

#include "services/script/APMPEvaluation.h"

namespace apmp_detail {
namespace {

using Form = APMPStatementForm;
using Slot = APMPPropertyMap::Slot;

constexpr std::size_t kMaxRegisters = 32;
constexpr std::size_t kMaxSteps = 64;
constexpr std::size_t kMaxObjects = 8;
// Statements of an iteration: the condition, then the body, then the update.
constexpr std::size_t kMaxStatements = kMaxSteps + 2;
// The comparison code of strict equality, as a case is matched.
constexpr std::uint8_t kStrictEquality = 20;

enum class Op : std::uint8_t {
    Compare,  // the loop's condition: the iteration ends when it is false
    Copy,     // target = first
    // target = first (op) second
    Add,
    Subtract,
    Multiply,
    Divide,
    Modulo,
    ReadElement,   // target = array `first` at index `second`
    WriteElement,  // array `first` at index `second` = target
    ReadEntry,     // target = map entry `first`
    WriteEntry,    // map entry `first` = target
    Count,         // counts amount `first`
    Jump,          // goes on at step `jump`
    JumpIf,        // goes on at step `jump` when the comparison holds
    JumpUnless,    // goes on at step `jump` unless it holds
};

Op arithmeticOp(Form form) {
    return static_cast<Op>(static_cast<int>(Op::Add) + static_cast<int>(form) -
                           static_cast<int>(Form::Add));
}

// Registers are named by `target`, `first` and `second`, except where the
// operation says an array, an entry or an amount (an index into the loop's
// objects or amounts).
struct alignas(8) Step {
    Op op;
    std::uint8_t target;
    std::uint8_t first;
    std::uint8_t second;
    // The statement of the iteration whose evaluation it is part of.
    std::uint8_t statement;
    std::uint8_t comparison;
    std::uint8_t jump;
};

// An array or a map entry the loop reads or writes: the variables naming
// them hold no number, so no statement of the loop can change them.
union Object {
    APMPArrayValue* array;
    Slot* entry;
};

const APMPStatementValue* statementOf(const APMPValueRef& value) {
    return value->kind() == APMPKind::Statement
               ? static_cast<const APMPStatementValue*>(value.get())
               : nullptr;
}

bool runsHandler(const APMPStatementValue& statement, APMPCommandHandler handler) {
    const auto* slot = static_cast<const APMPCommandSlot*>(statement.command);
    return slot && slot->handler == handler;
}

bool isArithmetic(Form form) {
    return form >= Form::Add && form <= Form::Modulo;
}

double numberIn(const APMPValueRef& value) {
    return static_cast<const APMPNumberValue&>(*value).value;
}

class NumericLoop {
  public:
    explicit NumericLoop(APMPScope& scope) : scope_(scope) {}

    // False when the loop is not of that shape or could fail on depth.
    bool compile(const APMPValueRef& condition, const APMPValueRef& update,
                 const APMPValueList& body, const APMPRunContext& context);
    // kFinished when the condition turned false or a write failed (with the
    // error); otherwise the statement of the iteration the steps could not
    // run, with the iterations and statements before it done and counted.
    std::size_t run(APMPRunContext& context, APMPErrorSlot& error);

    static constexpr std::size_t kFinished = std::numeric_limits<std::size_t>::max();

  private:
    static constexpr int kNone = -1;

    // The register holding an operand's value, or kNone.
    int operand(const APMPValueRef& value);
    // The value a variable that holds something other than a number has.
    const APMPRuntimeValue* fixedValue(const APMPValueRef& value);
    const APMPString* fixedName(const APMPValueRef& value);
    int elementRead(const APMPStatementValue& read);
    bool elementWrite(const APMPStatementValue& write);
    bool assignment(const APMPStatementValue& statement);
    bool statement(const APMPValueRef& value);
    bool branching(const APMPStatementValue& statement);
    bool ifStatement(const APMPStatementValue& statement);
    bool branch(const APMPValueRef& value);
    bool switchStatement(const APMPStatementValue& statement);
    bool caseBody(const APMPValueRef& body);
    bool caseStatement(const APMPValueRef& value, std::uint32_t level, bool& broke);
    bool innerStatement(const APMPValueRef& value, std::uint32_t level);
    bool addCost(const APMPStatementValue& statement);
    bool addCount(std::int64_t amount);
    void reach(std::uint32_t height) { height_ = std::max(height_, height); }
    int addRegister(double value, Slot* slot);
    int variableRegister(Slot* slot);
    int addObject(Object object);
    bool addStep(Op op, int target, int first, int second = 0);
    // A jump whose destination is set later, or kNone.
    int addJump(Op op, std::uint8_t comparison = 0, int first = 0, int second = 0);
    void land(int jump) {
        steps_[static_cast<std::size_t>(jump)].jump = static_cast<std::uint8_t>(stepCount_);
    }
    // The step that ended an iteration early: the condition's, false, or
    // one that could not run (with the error when a write failed). Null
    // when the whole iteration ran; `counted` has what its branches counted.
    const Step* runIteration(std::int64_t& counted, APMPErrorSlot& error);
    void writeBack();

    APMPScope& scope_;
    // Only the first registerCount_ registers and stepCount_ steps are set.
    std::array<double, kMaxRegisters> registers_;
    // The variable's entry, null for literals and intermediate results.
    std::array<Slot*, kMaxRegisters> slots_;
    std::array<bool, kMaxRegisters> assigned_;
    std::size_t registerCount_ = 0;
    std::array<Step, kMaxSteps> steps_;
    std::size_t stepCount_ = 0;
    std::array<Object, kMaxObjects> objects_;
    std::size_t objectCount_ = 0;
    std::array<std::int64_t, kMaxSteps> amounts_;
    std::size_t amountCount_ = 0;
    // The breaks of the switch being compiled, which jump to its end.
    std::array<int, kMaxSteps> breaks_;
    std::size_t breakCount_ = 0;
    bool writesElements_ = false;
    // Within a branch or a switch no step may hand the iteration back: the
    // statement could not be resumed from its start.
    bool inBranch_ = false;
    std::uint8_t comparison_ = 0;
    // The statement being compiled, and what an iteration counts before
    // each statement outside the amounts its branches count.
    std::size_t statementCount_ = 0;
    std::array<std::int64_t, kMaxStatements + 1> costBefore_;
    std::int64_t iterationCost_ = 0;
    // The most an iteration can count: every amount at most once.
    std::int64_t mostCost_ = 0;
    // The levels below the body's statements at which depth is checked.
    std::uint32_t height_ = 0;
};

int NumericLoop::addRegister(double value, Slot* slot) {
    if (registerCount_ == kMaxRegisters) return kNone;
    registers_[registerCount_] = value;
    slots_[registerCount_] = slot;
    assigned_[registerCount_] = false;
    return static_cast<int>(registerCount_++);
}

int NumericLoop::variableRegister(Slot* slot) {
    for (std::size_t i = 0; i < registerCount_; ++i)
        if (slots_[i] == slot) return static_cast<int>(i);
    return addRegister(numberIn(slot->value), slot);
}

int NumericLoop::addObject(Object object) {
    if (objectCount_ == kMaxObjects) return kNone;
    objects_[objectCount_] = object;
    return static_cast<int>(objectCount_++);
}

bool NumericLoop::addStep(Op op, int target, int first, int second) {
    if (target == kNone || first == kNone || second == kNone || stepCount_ == kMaxSteps)
        return false;
    steps_[stepCount_++] = {op,
                            static_cast<std::uint8_t>(target),
                            static_cast<std::uint8_t>(first),
                            static_cast<std::uint8_t>(second),
                            static_cast<std::uint8_t>(statementCount_),
                            0,
                            0};
    return true;
}

int NumericLoop::addJump(Op op, std::uint8_t comparison, int first, int second) {
    if (!addStep(op, 0, first, second)) return kNone;
    steps_[stepCount_ - 1].comparison = comparison;
    return static_cast<int>(stepCount_ - 1);
}

// Only statements whose cost is known in advance: they are the ones the
// statement forms count in one step.
bool NumericLoop::addCost(const APMPStatementValue& statement) {
    if (statement.cost.count == 0) return false;
    iterationCost_ += statement.cost.count;
    mostCost_ += statement.cost.count;
    reach(statement.cost.height);
    return true;
}

bool NumericLoop::addCount(std::int64_t amount) {
    if (amountCount_ == kMaxSteps) return false;
    amounts_[amountCount_] = amount;
    mostCost_ += amount;
    return addStep(Op::Count, 0, static_cast<int>(amountCount_++));
}

const APMPRuntimeValue* NumericLoop::fixedValue(const APMPValueRef& value) {
    const APMPStatementValue* read = statementOf(value);
    if (!read || read->form != Form::ReadVariable) return nullptr;
    Slot* slot = findVariable(*read, scope_);
    // A variable holding a number may be assigned by the loop.
    return slot && slot->value->kind() != APMPKind::Number ? slot->value.get() : nullptr;
}

// A name as a literal or a variable holding text.
const APMPString* NumericLoop::fixedName(const APMPValueRef& value) {
    const APMPRuntimeValue* name =
        value->kind() == APMPKind::String ? value.get() : fixedValue(value);
    if (!name || name->kind() != APMPKind::String) return nullptr;
    return &static_cast<const APMPStringValue*>(name)->value;
}

// As stepElement reads: an array's element at a whole index within it, a
// map's entry, a text's length; each a number.
int NumericLoop::elementRead(const APMPStatementValue& read) {
    const APMPRuntimeValue* object = fixedValue(read.arguments[0]);
    if (!object) return kNone;
    switch (object->kind()) {
        case APMPKind::Array: {
            if (inBranch_) return kNone;
            // The loop writes the array only where a write statement says.
            int array = addObject(
                {.array = const_cast<APMPArrayValue*>(static_cast<const APMPArrayValue*>(object))});
            int index = array == kNone ? kNone : operand(read.arguments[1]);
            int result = addRegister(0, nullptr);
            return addStep(Op::ReadElement, result, array, index) ? result : kNone;
        }
        case APMPKind::Map: {
            const APMPString* name = inBranch_ ? nullptr : fixedName(read.arguments[1]);
            Slot* entry = name ? const_cast<APMPMapValue*>(static_cast<const APMPMapValue*>(object))
                                     ->propertyMap.findSlot(*name)
                               : nullptr;
            int found = entry ? addObject({.entry = entry}) : kNone;
            int result = addRegister(0, nullptr);
            return addStep(Op::ReadEntry, result, found, 0) ? result : kNone;
        }
        case APMPKind::String: {
            const APMPString* name = fixedName(read.arguments[1]);
            if (!name || *name != u"length") return kNone;
            auto length = static_cast<const APMPStringValue*>(object)->value.size();
            return addRegister(static_cast<double>(length), nullptr);
        }
        default:
            return kNone;
    }
}

int NumericLoop::operand(const APMPValueRef& value) {
    if (value->kind() == APMPKind::Number) return addRegister(numberIn(value), nullptr);
    const APMPStatementValue* statement = statementOf(value);
    if (!statement) return kNone;
    if (statement->form == Form::ReadVariable) {
        Slot* slot = findVariable(*statement, scope_);
        if (!slot || slot->value->kind() != APMPKind::Number) return kNone;
        return variableRegister(slot);
    }
    if (statement->form == Form::ReadProperty) return elementRead(*statement);
    if (!isArithmetic(statement->form)) return kNone;
    int first = operand(statement->arguments[0]);
    int second = first == kNone ? kNone : operand(statement->arguments[1]);
    int result = addRegister(0, nullptr);
    return addStep(arithmeticOp(statement->form), result, first, second) ? result : kNone;
}

// As the write command writes a number: into an array element at an
// element index, or into a map's entry, in the number there when nothing
// else holds it. Only an entry that is there and writable: nothing in the
// loop can add one or change that.
bool NumericLoop::elementWrite(const APMPStatementValue& write) {
    const APMPRuntimeValue* object = fixedValue(write.arguments[0]);
    if (!object) return false;
    if (object->kind() == APMPKind::Array) {
        if (inBranch_) return false;
        int array = addObject(
            {.array = const_cast<APMPArrayValue*>(static_cast<const APMPArrayValue*>(object))});
        int index = array == kNone ? kNone : operand(write.arguments[1]);
        int value = index == kNone ? kNone : operand(write.arguments[2]);
        writesElements_ = true;
        return addStep(Op::WriteElement, value, array, index);
    }
    const APMPString* name = fixedName(write.arguments[1]);
    if (object->kind() != APMPKind::Map || !name) return false;
    APMPPropertyMap& table =
        const_cast<APMPMapValue*>(static_cast<const APMPMapValue*>(object))->propertyMap;
    Slot* entry = table.isImmutable() ? nullptr : table.findSlot(*name);
    if (!entry || entry->immutable) return false;
    int found = addObject({.entry = entry});
    int value = found == kNone ? kNone : operand(write.arguments[2]);
    return addStep(Op::WriteEntry, value, found, 0);
}

// An assignment to a variable holding a number, or an element or entry
// write; its cost is counted by the caller.
bool NumericLoop::assignment(const APMPStatementValue& statement) {
    if (statement.form == Form::WriteProperty) return elementWrite(statement);
    if (statement.form != Form::Assign && statement.form != Form::AssignSum) return false;
    Access access;
    Slot* slot = findAssignable(statement, scope_, access);
    if (access != Access::Writable || slot->value->kind() != APMPKind::Number) return false;
    int target = variableRegister(slot);
    if (target == kNone) return false;
    assigned_[static_cast<std::size_t>(target)] = true;
    // The result goes straight into the variable once its operands are in.
    const APMPValueRef& assigned = statement.arguments[1];
    const APMPStatementValue* expression = statementOf(assigned);
    if (expression && isArithmetic(expression->form)) {
        int first = operand(expression->arguments[0]);
        int second = first == kNone ? kNone : operand(expression->arguments[1]);
        return addStep(arithmeticOp(expression->form), target, first, second);
    }
    return addStep(Op::Copy, target, operand(assigned));
}

bool NumericLoop::statement(const APMPValueRef& value) {
    if (statementCount_ == kMaxStatements) return false;
    costBefore_[statementCount_] = iterationCost_;
    const APMPStatementValue* statement = statementOf(value);
    bool compiled =
        statement && (branching(*statement) || (addCost(*statement) && assignment(*statement)));
    ++statementCount_;
    return compiled;
}

// An if or a switch run for its effect, as the body runs it: counted and
// checked at the body's level, its handler one level below.
bool NumericLoop::branching(const APMPStatementValue& statement) {
    if (!statement.runsHandlerDirectly) return false;
    inBranch_ = true;
    bool compiled = runsHandler(statement, APMPIfHandler())       ? ifStatement(statement)
                    : runsHandler(statement, APMPSwitchHandler()) ? switchStatement(statement)
                                                                  : false;
    inBranch_ = false;
    return compiled;
}

bool NumericLoop::ifStatement(const APMPStatementValue& statement) {
    const APMPValueList& arguments = statement.arguments;
    if (arguments.size() < 2 || arguments.size() > 3) return false;
    const APMPStatementValue* condition = statementOf(arguments[0]);
    if (!condition || condition->form != Form::Compare || condition->cost.count == 0 ||
        !addCount(1 + condition->cost.count))
        return false;
    reach(1);
    reach(1 + condition->cost.height);
    int first = operand(condition->arguments[0]);
    int second = first == kNone ? kNone : operand(condition->arguments[1]);
    int test = addJump(Op::JumpUnless, condition->comparison, first, second);
    if (test == kNone || !branch(arguments[1])) return false;
    if (arguments.size() == 2) {
        land(test);
        return true;
    }
    int skip = addJump(Op::Jump);
    if (skip == kNone) return false;
    land(test);
    if (!branch(arguments[2])) return false;
    land(skip);
    return true;
}

// A branch runs one level below the if: a statement list, counted and
// checked there, or a single statement.
bool NumericLoop::branch(const APMPValueRef& value) {
    const APMPStatementValue* statement = statementOf(value);
    if (!statement) return false;
    if (!isStatementListLiteral(value)) return innerStatement(value, 1);
    if (!addCount(1)) return false;
    reach(2);
    for (const APMPValueRef& inner : statement->arguments)
        if (!innerStatement(inner, 1)) return false;
    return true;
}

// A switch on a number whose cases are number literals: the discriminant
// and both lists are counted one level below it, then each case compared.
bool NumericLoop::switchStatement(const APMPStatementValue& statement) {
    const APMPValueList& arguments = statement.arguments;
    if (arguments.size() != 3) return false;
    const APMPStatementValue* caseList = statementOf(arguments[1]);
    const APMPStatementValue* bodyList = statementOf(arguments[2]);
    if (!caseList || !isStatementListLiteral(arguments[1]) || !bodyList ||
        !isStatementListLiteral(arguments[2]))
        return false;
    const APMPValueList& cases = caseList->arguments;
    const APMPValueList& bodies = bodyList->arguments;
    if (cases.size() >= kMaxSteps ||
        (bodies.size() != cases.size() && bodies.size() != cases.size() + 1))
        return false;
    const APMPStatementValue* computed = statementOf(arguments[0]);
    APMPStatementCost discriminant = computed ? computed->cost : APMPStatementCost{1, 0};
    if (discriminant.count == 0 || !addCount(1 + discriminant.count + 2)) return false;
    reach(2);
    reach(1 + discriminant.height);
    int value = operand(arguments[0]);
    std::array<int, kMaxSteps> matches;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        if (cases[i]->kind() != APMPKind::Number || !addCount(1)) return false;
        matches[i] = addJump(Op::JumpIf, kStrictEquality, value, operand(cases[i]));
        if (matches[i] == kNone) return false;
    }
    // Without a match, the default body when there is one.
    int unmatched = addJump(Op::Jump);
    if (unmatched == kNone) return false;
    breakCount_ = 0;
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        land(i < cases.size() ? matches[i] : unmatched);
        if (!caseBody(bodies[i])) return false;
    }
    if (bodies.size() == cases.size()) land(unmatched);
    for (std::size_t i = 0; i < breakCount_; ++i) land(breaks_[i]);
    return true;
}

// A block that declares nothing has its statements run a level further
// down, as the switch runs it; any other body is a statement of its own.
bool NumericLoop::caseBody(const APMPValueRef& body) {
    const APMPStatementValue* statement = statementOf(body);
    const auto* slot =
        statement ? static_cast<const APMPCommandSlot*>(statement->command) : nullptr;
    bool broke = false;
    if (!slot || !slot->runsBlock || statement->blockDeclares) return caseStatement(body, 1, broke);
    if (!addCount(1)) return false;
    reach(2);
    for (const APMPValueRef& inner : statement->arguments) {
        if (!caseStatement(inner, 2, broke)) return false;
        // What follows a break never runs.
        if (broke) break;
    }
    return true;
}

bool NumericLoop::caseStatement(const APMPValueRef& value, std::uint32_t level, bool& broke) {
    if (!isBreakStatement(value)) return innerStatement(value, level);
    // Counted and checked as its command would be.
    if (!addCount(1) || breakCount_ == kMaxSteps) return false;
    reach(level + 1);
    broke = true;
    breaks_[breakCount_] = addJump(Op::Jump);
    return breaks_[breakCount_++] != kNone;
}

// An assignment or entry write `level` levels below the body's statements.
bool NumericLoop::innerStatement(const APMPValueRef& value, std::uint32_t level) {
    const APMPStatementValue* statement = statementOf(value);
    if (!statement || statement->cost.count == 0 || !addCount(statement->cost.count)) return false;
    reach(level + statement->cost.height);
    return assignment(*statement);
}

bool NumericLoop::compile(const APMPValueRef& conditionValue, const APMPValueRef& update,
                          const APMPValueList& body, const APMPRunContext& context) {
    const APMPStatementValue* condition = statementOf(conditionValue);
    costBefore_[0] = 0;
    if (!condition || condition->form != Form::Compare || !addCost(*condition)) return false;
    int first = operand(condition->arguments[0]);
    int second = first == kNone ? kNone : operand(condition->arguments[1]);
    if (!addStep(Op::Compare, 0, first, second)) return false;
    comparison_ = condition->comparison;
    ++statementCount_;
    for (const APMPValueRef& value : body)
        if (!statement(value)) return false;
    if (!statement(update)) return false;
    // A write failing in the update is counted whole.
    costBefore_[statementCount_] = iterationCost_;
    // Every statement runs at the loop's depth, which stays as it is.
    return context.depth + static_cast<std::int64_t>(height_) <= APMPRunContext::kDepthLimit;
}

// As an assignment stores a number: in place when the variable holds the
// only reference.
void NumericLoop::writeBack() {
    for (std::size_t i = 0; i < registerCount_; ++i)
        if (assigned_[i]) storeNumberInPlace(slots_[i]->value, registers_[i]);
}

inline const Step* NumericLoop::runIteration(std::int64_t& counted, APMPErrorSlot& error) {
    double* r = registers_.data();
    const Object* objects = objects_.data();
    const Step* steps = steps_.data();
    const Step* end = steps + stepCount_;
    // Registers are read within each case: read ahead of the switch, they
    // would pass through the stack on the loop's critical path.
    for (const Step* step = steps; step != end; ++step) {
        switch (step->op) {
            case Op::Compare:
                if (!compareNumbers(comparison_, r[step->first], r[step->second])) return step;
                break;
            case Op::Copy:
                r[step->target] = r[step->first];
                break;
            case Op::Add:
                r[step->target] = r[step->first] + r[step->second];
                break;
            case Op::Subtract:
                r[step->target] = r[step->first] - r[step->second];
                break;
            case Op::Multiply:
                r[step->target] = r[step->first] * r[step->second];
                break;
            case Op::Divide:
                r[step->target] = r[step->first] / r[step->second];
                break;
            case Op::Modulo:
                r[step->target] = remainder(r[step->first], r[step->second]);
                break;
            case Op::ReadElement: {
                const auto& elements = objects[step->first].array->elements();
                double index = r[step->second];
                if (!isIndexBelow(index, elements.size())) return step;
                const APMPValueRef& element = elements[static_cast<std::size_t>(index)];
                if (element->kind() != APMPKind::Number) return step;
                r[step->target] = numberIn(element);
                break;
            }
            case Op::WriteElement: {
                double index = r[step->second];
                // A write beyond the end charges the slots it adds as work,
                // which may end the budget before the iteration does: the
                // forms run it, and stop where the commands stop.
                if (!isElementIndex(index) ||
                    index > static_cast<double>(objects[step->first].array->count()))
                    return step;
                storeElement(*objects[step->first].array, index, r[step->target], error);
                if (error) return step;
                break;
            }
            case Op::ReadEntry: {
                const APMPValueRef& held = objects[step->first].entry->value;
                if (held->kind() != APMPKind::Number) return step;
                r[step->target] = numberIn(held);
                break;
            }
            case Op::WriteEntry:
                storeNumberInPlace(objects[step->first].entry->value, r[step->target]);
                break;
            case Op::Count:
                counted += amounts_[step->first];
                break;
            case Op::Jump:
                step = steps + step->jump - 1;
                break;
            case Op::JumpIf:
                if (compareNumbers(step->comparison, r[step->first], r[step->second]))
                    step = steps + step->jump - 1;
                break;
            case Op::JumpUnless:
                if (!compareNumbers(step->comparison, r[step->first], r[step->second]))
                    step = steps + step->jump - 1;
                break;
        }
    }
    return nullptr;
}

std::size_t NumericLoop::run(APMPRunContext& context, APMPErrorSlot& error) {
    std::optional<CurrentContext> current;
    if (writesElements_) current.emplace(context);
    // The budget is counted locally; an iteration starts only when the most
    // it can count fits before the next checkpoint. The checkpoint is passed
    // early (it only looks at the clock and the budget), so a long loop
    // stays here; what is left when the budget itself ends is left to the
    // forms. Work charged by an iteration moves the checkpoint nearer, so
    // it is read again each time.
    std::int64_t count = context.instructionCount;
    std::size_t next = 0;
    bool changed = false;
    while (true) {
        if (count > context.checkpoint - mostCost_) {
            context.instructionCount = count;
            APMPErrorSlot stop;
            if (!context.passCheckpoint(stop)) break;
            if (count > context.checkpoint - mostCost_) break;
        }
        std::int64_t counted = 0;
        const Step* ended = runIteration(counted, error);
        if (!ended) {
            count += iterationCost_ + counted;
            changed = true;
            continue;
        }
        if (ended->op == Op::Compare) {
            count += costBefore_[1];
            next = kFinished;
        } else {
            // A failed write has been counted whole, as its form counts it.
            next = ended->statement + (error ? 1 : 0);
            count += costBefore_[next] + counted;
            changed = changed || next > 0;
            if (error) next = kFinished;
        }
        break;
    }
    context.instructionCount = count;
    if (changed) writeBack();
    return next;
}

}  // namespace

bool runNumericLoop(const APMPValueRef& condition, const APMPValueRef& update,
                    const APMPValueList& body, const APMPScopeRef& scope, APMPErrorSlot& error) {
    APMPRunContext& context = scope->context();
    NumericLoop numeric(*scope);
    if (!numeric.compile(condition, update, body, context)) return false;
    std::size_t next = numeric.run(context, error);
    if (next == NumericLoop::kFinished) return true;
    if (next == 0) return false;
    // The iteration the steps left unfinished goes on statement by statement.
    for (std::size_t i = next - 1; i < body.size(); ++i) {
        evaluateForEffect(body[i], scope, error);
        if (error) return true;
    }
    evaluateForEffect(update, scope, error);
    return static_cast<bool>(error);
}

}  // namespace apmp_detail
