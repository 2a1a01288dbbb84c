#pragma once
// Pieces of the evaluator shared by the command registrar and the command
// handlers: the instruction budget, the depth guard, number arithmetic,
// name resolution and the statement lists commands take.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "services/script/APMPRuntime.h"

namespace apmp_detail {

// Marks one level of evaluation on the run context of the scope.
class DepthGuard {
  public:
    explicit DepthGuard(APMPRunContext& context)
        : context_(context), previous_(APMPRunContext::current()) {
        ++context_.depth;
        if (previous_ != &context_) APMPRunContext::setCurrent(&context_);
    }
    ~DepthGuard() {
        --context_.depth;
        if (previous_ != &context_) APMPRunContext::setCurrent(previous_);
    }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;

  private:
    APMPRunContext& context_;
    APMPRunContext* previous_;
};

// Makes `context` the current one while values are converted or a command's
// handler runs: bounds on nested conversions and container tracking use it.
class CurrentContext {
  public:
    explicit CurrentContext(APMPRunContext& context) : previous_(APMPRunContext::current()) {
        changed_ = previous_ != &context;
        if (changed_) APMPRunContext::setCurrent(&context);
    }
    ~CurrentContext() {
        if (changed_) APMPRunContext::setCurrent(previous_);
    }
    CurrentContext(const CurrentContext&) = delete;
    CurrentContext& operator=(const CurrentContext&) = delete;

  private:
    APMPRunContext* previous_;
    bool changed_ = false;
};

// False with kAPMPErrorDepthLimit once evaluation is nested too deeply, or
// the thread's stack is near its end.
inline bool checkDepth(const APMPRunContext& context, APMPErrorSlot& error) {
    if (context.depth >= context.depthLimit || !APMPStackHasRoom()) {
        APMPSetError(error, kAPMPErrorDepthLimit);
        return false;
    }
    return true;
}

// The remainder of a division as fmod gives it. Whole numbers below 2^53
// take the integer remainder, which is the same and many times faster; a
// zero result keeps the dividend's sign.
inline double remainder(double a, double b) {
    constexpr double kExact = 9007199254740992.0;
    // Below 2^53 a whole number survives the round trip through an integer.
    if (std::fabs(a) < kExact && std::fabs(b) < kExact && b != 0 &&
        static_cast<double>(static_cast<std::int64_t>(a)) == a &&
        static_cast<double>(static_cast<std::int64_t>(b)) == b) {
        auto x = static_cast<std::int64_t>(a);
        auto y = static_cast<std::int64_t>(b);
        // A 32-bit division is several times quicker than a 64-bit one.
        constexpr std::int64_t kSmall = std::int64_t{1} << 31;
        std::int64_t r = x > -kSmall && x < kSmall && y > -kSmall && y < kSmall
                             ? static_cast<std::int32_t>(x) % static_cast<std::int32_t>(y)
                             : x % y;
        if (r == 0) return std::signbit(a) ? -0.0 : 0.0;
        return static_cast<double>(r);
    }
    return std::fmod(a, b);
}

// Whether `op` compares: its value is then a truth, 1 or 0.
inline bool isTruthOperation(APMPNumberOp op) {
    return op >= APMPNumberOp::Less && op <= APMPNumberOp::NotEqual;
}

// What a bitwise `op` gives for numbers, kept out of line: every number
// step takes numberValue in line.
double bitwiseValue(APMPNumberOp op, double a, double b);

// What `op` gives for numbers: a number, or 1 or 0 for a comparison.
__attribute__((always_inline)) inline double numberValue(APMPNumberOp op, double a, double b) {
    switch (op) {
        case APMPNumberOp::Add:
            return a + b;
        case APMPNumberOp::Subtract:
            return a - b;
        case APMPNumberOp::Multiply:
            return a * b;
        case APMPNumberOp::Divide:
            return a / b;
        case APMPNumberOp::Remainder:
            // Whole numbers from zero below 2^31 by a positive one, the
            // usual case, take their remainder here.
            if (a >= 0 && a < 2147483648.0 && b > 0 && b < 2147483648.0) {
                auto x = static_cast<std::int32_t>(a), y = static_cast<std::int32_t>(b);
                if (x == a && y == b) return x % y == 0 ? std::copysign(0.0, a) : x % y;
            }
            return remainder(a, b);
        case APMPNumberOp::Negate:
            return -a;
        case APMPNumberOp::Less:
            return a < b;
        case APMPNumberOp::LessEqual:
            return a <= b;
        case APMPNumberOp::Greater:
            return b < a;
        case APMPNumberOp::GreaterEqual:
            return b <= a;
        case APMPNumberOp::Equal:
            return a == b;
        case APMPNumberOp::NotEqual:
            return !(a == b);
        default:
            return bitwiseValue(op, a, b);
    }
}

// A truth as an evaluation's result.
inline void setTruth(APMPEvaluated& result, bool truth) {
    static const APMPValueRef& yes = APMPBool(true);
    static const APMPValueRef& no = APMPBool(false);
    result.value = truth ? yes : no;
}

// The same as an evaluation's result: a comparison gives a truth value.
// Every computing step takes it, so it is taken in place.
__attribute__((always_inline)) inline void numberOperation(APMPNumberOp op, double a, double b,
                                                           APMPEvaluated& result) {
    double value = numberValue(op, a, b);
    if (isTruthOperation(op))
        setTruth(result, value != 0);
    else
        result.setNumber(value);
}

// The entry `name` names as seen from `scope`, as APMPScope::valueForName
// walks; null when no scope declares it. `cache` keeps where it was found.
inline APMPPropertyMap::Slot* findName(APMPNameCache& cache, const APMPString& name,
                                       APMPScope& scope) {
    const std::uint64_t stamp = scope.stamp(APMPScopeLayoutEpoch());
    if (cache.stamp == stamp) return cache.slot;
    APMPPropertyMap::Slot* slot = nullptr;
    for (APMPScope* current = &scope; current && !slot; current = current->parentScope().get())
        slot = current->contents.findSlot(name);
    cache = {stamp, slot};
    return slot;
}

// Has `store` write the entry `name` names as seen from `scope`, as
// APMPScope::assignExisting writes: a frozen scope on the way or an
// immutable name leaves it unchanged. False when no scope declares the
// name. `cache` keeps a writable entry where it was found.
template <class Store>
__attribute__((always_inline)) inline bool assignName(const APMPString& name, APMPScope& scope,
                                                      APMPNameCache& cache, Store store) {
    const std::uint64_t stamp = scope.stamp(APMPScopeLayoutEpoch());
    if (cache.stamp == stamp && cache.slot) {
        store(cache.slot->value);
        return true;
    }
    bool frozen = false;
    for (APMPScope* current = &scope; current; current = current->parentScope().get()) {
        frozen = frozen || current->contents.isImmutable();
        APMPPropertyMap::Slot* slot = current->contents.findSlot(name);
        if (!slot) continue;
        if (!frozen && !slot->immutable) {
            store(slot->value);
            cache = {stamp, slot};
        }
        return true;
    }
    return false;
}

// Stores a number where a value is held: into the number held there when
// nothing else holds it. A variable written twice gets a number of its own
// in place of a shared one, so that a loop's counter is rewritten in place
// from then on rather than looked up among the shared ones at every step.
void storeNumberBoxed(APMPValueRef& held, double number);
// Whether a held value is a number nothing else holds, which a store may
// rewrite in place.
__attribute__((always_inline)) inline bool ownsNumber(const APMPValueRef& held) {
    return held->kind() == APMPKind::Number && held.use_count() == 1;
}
__attribute__((always_inline)) inline void storeNumber(APMPValueRef& held, double number) {
    if (ownsNumber(held))
        static_cast<APMPNumberValue&>(*held).value = number;
    else
        storeNumberBoxed(held, number);
}

// Stores the result of an evaluation where a value is held.
__attribute__((always_inline)) inline void storeEvaluated(APMPValueRef& held,
                                                          const APMPEvaluated& result) {
    if (result.value)
        held = result.value;
    else
        storeNumber(held, result.number);
}

// The sum of a text and what follows it, when the text is the value being
// replaced by the sum and nothing else holds it: appended in place, as the
// sum would be made. False, with nothing done, when the first operand is
// not a text; true otherwise (with the error when the sum fails).
bool appendInPlace(APMPEvaluated* operands, APMPErrorSlot& error);
// The scope an iteration of a three-part for loop runs in: a child of
// `outer` holding the loop's names with the values `from` gives them.
template <class Names, class NameOf>
APMPScopeRef iterationScope(APMPScope& outer, const APMPScope& from, const Names& names,
                            NameOf nameOf) {
    APMPScopeRef scope = outer.createChildScope();
    for (const auto& name : names) scope->addValue(from.valueForName(nameOf(name)), nameOf(name));
    return scope;
}

// Whether the next iteration of a for loop over `names` names may run in
// the scope of the last. Each has its own bindings; when nothing kept the
// last one's scope (no closure, no inner scope) and it holds just the
// loop's names, a copy of it could not be told from it: it is kept, so
// that the names resolved in it stay resolved.
// `holders` counts the runner's own references to it.
inline bool keepsIterationScope(const APMPScopeRef& current, std::size_t names,
                                long holders = 1) {
    return current.use_count() == holders && !current->contents.isImmutable() &&
           current->contents.count() == names;
}

// Binds `name` to `entry` for an iteration of a loop over entries that
// runs in a scope of its own: the last iteration's `scope` when nothing
// could tell it from a fresh one, else a fresh child of `outer`.
inline void entryScope(APMPScopeRef& scope, APMPScope& outer, const APMPString& name,
                       const APMPValueRef& entry, bool immutable) {
    if (scope && keepsIterationScope(scope, 1)) {
        if (APMPPropertyMap::Slot* slot = scope->contents.findSlot(name)) {
            slot->value = entry;
            return;
        }
    }
    scope = outer.createChildScope();
    if (immutable)
        scope->addImmutableValue(entry, name);
    else
        scope->addValue(entry, name);
}

// An element's key as its reader looks at it, borrowed from where it is
// held: a value, or a number when `value` is null.
struct APMPKey {
    const APMPRuntimeValue* value = nullptr;
    double number = 0;
    APMPKey(const APMPEvaluated& key) : value(key.value.get()), number(key.number) {}
    explicit APMPKey(const APMPRuntimeValue& held) {
        if (held.kind() == APMPKind::Number)
            number = static_cast<const APMPNumberValue&>(held).value;
        else
            value = &held;
    }
};

// The fast reads of the element read command, of `key` in `container`
// (null for a number): 1 with `number` for a number element or a length,
// 2 with `held` for a value an array or a map holds (undefined where none),
// 3 with `number` for the unit of a text at an index within it (see
// textUnitAt), 0 when the general reading must answer. It only looks at the container,
// which its caller may hold or borrow.
int findElement(APMPRuntimeValue* container, APMPKey key, double& number,
                const APMPValueRef*& held);
// The unit of `text` at `index` when that is a whole index within it: its
// element, which reading it gives as a text of that unit alone.
inline bool textUnitAt(const APMPString& text, double index, double& unit) {
    if (!APMPArrayValue::indexes(index) || !(index < static_cast<double>(text.size())))
        return false;
    unit = text[static_cast<std::size_t>(index)];
    return true;
}
// The same for the element write command: true when it wrote an array's
// element by a number or a map's property by a text (the error set when
// that failed); false, with nothing done, otherwise.
bool writeElement(APMPRuntimeValue* container, APMPKey key,
                  const APMPEvaluated& value, APMPErrorSlot& error);

// The text a string value holds.
inline const APMPString& textOf(const APMPValueRef& value) {
    return static_cast<const APMPStringValue&>(*value).value;
}

// Whether a value is a statement-list literal, read in place by the
// commands that take lists.
bool isStatementListLiteral(const APMPValueRef& argument);

// Calls the method `name` names on `target` with the unevaluated
// `arguments`, as the method call command does once it has evaluated them;
// null `arguments` when its list was not an array.
APMPValueRef applyMethod(const APMPValueRef& target, const APMPValueRef& name,
                         const APMPValueList* arguments, const APMPScopeRef& scope,
                         APMPErrorSlot& error);

// Runs a switch on its evaluated discriminant, its cases and bodies kept
// as lists (null when its list was not an array).
APMPValueRef runSwitch(const APMPValueRef& discriminant, const APMPValueList* cases,
                       const APMPValueList* bodies, const APMPScopeRef& scope,
                       APMPErrorSlot& error);

// A map literal's map: its arguments in order, keys and values by turns,
// each statement among them taken from `computed` in turn (moved from).
APMPValueRef mapLiteral(const APMPValueList& arguments, APMPEvaluated* computed,
                        APMPErrorSlot& error);

// The function a definition statement makes from its name, already a text,
// and its evaluated parameter list; also set in `scope` when `declares`.
APMPValueRef defineFunction(const APMPStatementValue& statement, const APMPValueRef& name,
                            const APMPValueRef& parameterList, bool declares,
                            const APMPScopeRef& scope, APMPErrorSlot& error);

}  // namespace apmp_detail
