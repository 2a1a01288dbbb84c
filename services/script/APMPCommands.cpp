// The command evaluators. The control, loop and logical commands, which give
// programs their structure, have no handlers: their statements run only as
// the steps the compiler makes of them (APMPCompiler.cpp). Here are the
// variable commands, the comparison, math and bitwise operators that the
// steps compute with, and what the steps share with them.

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>

#include "services/script/APMPEvaluation.h"
#include "services/script/APMPRuntime.h"

namespace {

using Ref = APMPValueRef;
using List = APMPValueList;
using Scope = APMPScopeRef;
using Slot = APMPErrorSlot;

// Handed out by reference because callers pass the reference on: readName returns it and
// propertyNamed gives out its address, so it must refer to an object that outlives them.
const Ref& undefinedValue() {
    return APMPUndefined();
}

// Undefined is also an ordinary result, so a caller learns of the failure from the error slot
// alone and has to test it before using what came back.
Ref fail(Slot& error, int code) {
    APMPSetError(error, code);
    return APMPUndefined();
}

bool isControl(const Ref& value) {
    return value->kind() == APMPKind::Control;
}

// The cast is unchecked: ask isControl first.
APMPControlType controlType(const Ref& value) {
    return static_cast<const APMPControlValue&>(*value).type;
}

Ref evaluate(const Ref& value, const Scope& scope, Slot& error) {
    return APMPEvaluator::evaluateStatement(value, scope, error);
}

// An operand with a null `value` is a number held unboxed in `number`, which cannot fail. A boxed
// one is converted, which may set the error, so the callers test the slot after each operand.
double numberOf(const APMPEvaluated& operand, Slot& error) {
    return operand.value ? operand.value->doubleValueOrError(error) : operand.number;
}

}  // namespace

namespace apmp_detail {

bool isStatementListLiteral(const Ref& argument) {
    return argument->kind() == APMPKind::Statement &&
           static_cast<const APMPStatementValue&>(*argument).functionName == u"46";
}

// A null argument list fails with the same error as a name that is not a text. Beyond these two
// checks the target's own applyWithName decides what the name means.
APMPValueRef applyMethod(const APMPValueRef& target, const APMPValueRef& name,
                         const APMPValueList* arguments, const APMPScopeRef& scope,
                         APMPErrorSlot& error) {
    if (name->kind() != APMPKind::String || !arguments) return fail(error, kAPMPErrorArgumentKind);
    return target->applyWithName(static_cast<const APMPStringValue&>(*name).value, *arguments,
                                 scope, error);
}

}  // namespace apmp_detail

namespace {

using apmp_detail::isStatementListLiteral;
using apmp_detail::textOf;

// Takes the list by value so that a caller may move its own in. A null array from make becomes
// undefined, with the reason left in the error slot.
Ref makeArray(List elements, Slot& error) {
    auto array = APMPArrayValue::make(std::move(elements), error);
    if (!array) return APMPUndefined();
    return array;
}

// ---- control ----

}  // namespace

// Finds the index of the first case strictly equal to the discriminant, then uses that index in
// the body list. With 3 cases and 4 bodies, a match at 1 runs bodies 1, 2 and 3 until a control
// value stops them; no match leaves the index at 3, which is the default body. With 3 bodies there
// is no default, and no match runs nothing.
APMPValueRef apmp_detail::runSwitch(const APMPValueRef& discriminant, const APMPValueList* caseList,
                                    const APMPValueList* bodyList, const APMPScopeRef& scope,
                                    APMPErrorSlot& error) {
    if (!caseList || !bodyList) return fail(error, kAPMPErrorArgumentCount);
    const List& cases = *caseList;
    const List& bodies = *bodyList;
    std::size_t first = 0;
    for (; first < cases.size(); ++first) {
        // Cases are evaluated one by one as the search reaches them, so those after the match are
        // not evaluated and their side effects do not happen.
        Ref candidate = evaluate(cases[first], scope, error);
        if (error) return undefinedValue();
        bool matched = APMPStrictEquals(*candidate, *discriminant, error);
        if (error) return undefinedValue();
        if (matched) break;
    }
    // Bodies run from the matched case on, then the default body, which
    // follows the case bodies when there is one. A break ends the switch;
    // any other control value leaves it.
    bool hasDefault = bodies.size() == cases.size() + 1;
    // When nothing matched, `first` equals cases.size(), so this loop runs once for a default body
    // and not at all without one.
    for (std::size_t i = first; i < cases.size() + (hasDefault ? 1 : 0); ++i) {
        // A matched case without a body of its own is a malformed program.
        if (i >= bodies.size()) return fail(error, kAPMPErrorArgumentCount);
        Ref result = evaluate(bodies[i], scope, error);
        if (error) return undefinedValue();
        // An ordinary result is dropped and the next body runs: this is how one case falls through
        // into the next.
        if (!isControl(result)) continue;
        // The break is used up here, so the code around the switch does not take it for its own.
        // Another control value is returned as it is, for the caller to act on.
        if (controlType(result) == APMPControlType::Break) return undefinedValue();
        return result;
    }
    return undefinedValue();
}

namespace {

// A function named `name` with the parameters a list value names.
Ref makeFunction(APMPString name, const Ref& parameterList, List statements, const Scope& scope,
                 Slot& error) {
    // The parameter list has to be an array already evaluated. Its elements need not be texts:
    // each is converted, and the first that fails to convert ends the definition before a function
    // is made.
    if (parameterList->kind() != APMPKind::Array) return fail(error, kAPMPErrorArgumentKind);
    std::vector<APMPString> parameters;
    for (const Ref& parameter : static_cast<const APMPArrayValue&>(*parameterList).allElements()) {
        parameters.push_back(parameter->stringValueOrError(error));
        if (error) return undefinedValue();
    }
    return APMPFunctionValue::make(std::move(name), std::move(parameters), std::move(statements),
                                   scope);
}

}  // namespace

// A definition run as a statement: the functions it makes share the body
// compiled for the first of them that is called.
APMPValueRef apmp_detail::defineFunction(const APMPStatementValue& statement,
                                         const APMPValueRef& name,
                                         const APMPValueRef& parameterList, bool declares,
                                         const APMPScopeRef& scope, APMPErrorSlot& error) {
    // The first two arguments are the places of the name and the parameter list, whose values
    // arrive as parameters of their own. The rest are the body, so the statement must have at
    // least two arguments.
    const List& arguments = statement.arguments;
    Ref function = makeFunction(textOf(name), parameterList,
                                List(arguments.begin() + 2, arguments.end()), scope, error);
    if (error) return undefinedValue();
    // The cell hangs on the statement, not on the function, and is made only on the first run. A
    // definition run again in a loop gives its new function the same cell; replacing it each time
    // would part the functions from the body already compiled.
    if (!statement.bodyCode) statement.bodyCode = std::make_shared<APMPCodeCell>();
    auto& made = static_cast<APMPFunctionValue&>(*function);
    made.madeBy(statement.bodyCode);
    // Without `declares` the scope is left alone and the function exists only as the returned
    // value.
    if (declares) scope->setValue(function, made.functionName);
    return function;
}

namespace {

// ---- variables ----

bool isString(const Ref& value) {
    return value->kind() == APMPKind::String;
}

// Takes the name and the value, and gives the value back so that an assignment can stand inside
// another expression. It does not create names: one that is not found is an error, whereas
// readName gives undefined for it.
Ref assign(const List& values, const Scope& scope, Slot& error) {
    if (!APMPCheckArgumentCount(values, 2, error)) return undefinedValue();
    if (!isString(values[0])) return fail(error, kAPMPErrorArgumentKind);
    // The cache lasts for this one call, so nothing found here is reused by a later one.
    APMPNameCache cache;
    if (!apmp_detail::assignName(textOf(values[0]), *scope, cache,
                                 [&](Ref& held) { held = values[1]; }))
        return fail(error, kAPMPErrorUndeclared);
    return values[1];
}

// Names are added as the loop goes. With the values "a", 5, "b", the name a is already in the
// scope when 5 fails, and b is not reached.
Ref declareVariables(const List& values, const Scope& scope, Slot& error) {
    for (const Ref& name : values) {
        if (!isString(name)) return fail(error, kAPMPErrorArgumentKind);
        scope->addValue(undefinedValue(), textOf(name));
    }
    return undefinedValue();
}

// Names and values come by turns. An odd count is refused before the first constant is added, but
// a name that is not a text is found only when its pair is reached, after the earlier pairs have
// been added.
Ref declareConstants(const List& values, const Scope& scope, Slot& error) {
    if (values.size() % 2 != 0) return fail(error, kAPMPErrorArgumentCount);
    for (std::size_t i = 0; i < values.size(); i += 2) {
        if (!isString(values[i])) return fail(error, kAPMPErrorArgumentKind);
        scope->addImmutableValue(values[i + 1], textOf(values[i]));
    }
    return undefinedValue();
}

// The given list is const, so its elements are copied into the list that makeArray then moves into
// the array.
Ref arrayLiteral(const List& values, const Scope&, Slot& error) {
    return makeArray(values, error);
}

// A map of `count` values, keys and values by turns, `next` giving each in
// order.
template <class Next>
Ref mapOf(std::size_t count, Next next, Slot& error) {
    // Checked before `next` is first called, so the loop can take values in pairs without running
    // past the caller's source.
    if (count % 2 != 0) return fail(error, kAPMPErrorArgumentCount);
    auto map = APMPMapValue::make();
    // Room for every key at once rather than growing by them.
    map->propertyMap.reserve(count / 2);
    for (std::size_t i = 0; i < count; i += 2) {
        // Key and value are fetched in two statements because `next` steps through its source. As
        // two arguments of one call their order would be unspecified, and a key could change
        // places with its value.
        Ref key = next();
        Ref value = next();
        // A key written as a text is named as it is held.
        if (isString(key)) {
            map->setValue(value, textOf(key));
            continue;
        }
        // A key of another kind is stored under its text form. If that conversion fails, the map
        // built so far is dropped with the local reference.
        APMPString text = key->stringValueOrError(error);
        if (error) return undefinedValue();
        map->setValue(value, text);
    }
    return map;
}

// The iterator is captured by reference, so each call moves it on. mapOf asks for exactly
// values.size() values, or for none when the count is odd, so it stays within the list.
Ref mapLiteral(const List& values, const Scope&, Slot& error) {
    auto value = values.begin();
    return mapOf(values.size(), [&] { return *value++; }, error);
}

// An undeclared name reads as undefined and sets no error. The reference may point into the
// scope's own slot, so copy it before anything can change the scope, as readVariable does by
// returning a Ref.
const Ref& readName(const APMPString& name, const Scope& scope, APMPNameCache& cache) {
    APMPPropertyMap::Slot* slot = apmp_detail::findName(cache, name, *scope);
    return slot ? slot->value : undefinedValue();
}

Ref readVariable(const List& values, const Scope& scope, Slot& error) {
    if (!APMPCheckArgumentCount(values, 1, error)) return undefinedValue();
    if (!isString(values[0])) return fail(error, kAPMPErrorArgumentKind);
    APMPNameCache cache;
    return readName(textOf(values[0]), scope, cache);
}

// An element by its number is read and written without boxing the number.
APMPArrayValue* arrayIndexed(APMPRuntimeValue* container, apmp_detail::APMPKey key) {
    // A null `key.value` means that the key is the number in `key.number`. Whether that number is
    // a usable index is left for the caller to test.
    if (!container || container->kind() != APMPKind::Array || key.value) return nullptr;
    return static_cast<APMPArrayValue*>(container);
}

// A value as an evaluation's result: a number unboxed.
void takeValue(const Ref& value, APMPEvaluated& result) {
    if (value->kind() == APMPKind::Number)
        result.setNumber(static_cast<const APMPNumberValue&>(*value).value);
    else
        result.value = value;
}

// The map when a property of a map is named by a text.
APMPMapValue* mapNamed(APMPRuntimeValue* container, apmp_detail::APMPKey key) {
    // A key that is not a text gives null here, which sends the caller to the path that converts
    // keys.
    if (!container || container->kind() != APMPKind::Map || !key.value ||
        key.value->kind() != APMPKind::String)
        return nullptr;
    return static_cast<APMPMapValue*>(container);
}

}  // namespace

// Builds the same map as the literal command, from two sources: arguments that are statements take
// their values from `computed`, the others stand for themselves.
APMPValueRef apmp_detail::mapLiteral(const APMPValueList& arguments, APMPEvaluated* computed,
                                     APMPErrorSlot& error) {
    auto argument = arguments.begin();
    return mapOf(
        arguments.size(),
        [&] {
            // `computed` has entries only for the statement arguments, in their order, and moves
            // on only when one is met. For the arguments "a", a statement, "b", 5 it holds a
            // single value, used second. Each entry is moved from, so the caller must not read it
            // again.
            const Ref& next = *argument++;
            return next->kind() == APMPKind::Statement ? (computed++)->takeBoxed() : next;
        },
        error);
}

namespace {
// Unchecked: the key must hold a text, as it does once mapNamed or the kind test in findElement
// has accepted it.
const APMPString& keyText(apmp_detail::APMPKey key) {
    return static_cast<const APMPStringValue&>(*key.value).value;
}
}  // namespace

namespace {
// The slower reads of findElement, out of line: the element and record
// reads it answers in line then need no registers saved.
__attribute__((noinline)) const Ref* propertyNamed(const APMPMapValue& map,
                                                  const APMPString& name) {
    // A missing key still yields a pointer, to undefined, so a text key on a map is fully answered
    // here and findElement need not fall back to the general read.
    const Ref* held = map.propertyMap.find(name);
    return held ? held : &undefinedValue();
}

// The length of an array or a text, read as often as their elements, is
// what APMPPropertyOf gives for it.
__attribute__((noinline)) int lengthNamed(const APMPRuntimeValue& container,
                                          const APMPString& name, double& number) {
    // Returns the codes findElement passes on: 1 with `number` set, or 0 for not answered. Maps
    // are dealt with before this is called, so "length" on a map stays an ordinary key.
    if (name != u"length") return 0;
    if (container.kind() == APMPKind::Array) {
        number = static_cast<double>(static_cast<const APMPArrayValue&>(container).count());
        return 1;
    }
    if (container.kind() == APMPKind::String) {
        number = static_cast<double>(static_cast<const APMPStringValue&>(container).value.size());
        return 1;
    }
    return 0;
}
}  // namespace

// The fast read. The result says which output is set: 1 a number in `number`, 2 a value at `held`,
// 3 a text's code unit in `number`, and 0 neither, when the caller must ask APMPPropertyOf. After
// 2 the pointer may lead into the container, so copy the value before the container is changed or
// released.
int apmp_detail::findElement(APMPRuntimeValue* container, APMPKey key,
                             double& number, const APMPValueRef*& held) {
    // The container is null when the operand is a number held unboxed; 0 leaves that to the
    // general read, which gives undefined.
    if (!container) return 0;
    if (!key.value) {
        // An index textUnitAt refuses, such as 7 in a text of 3 units, gives 0 and not an error;
        // the general read then finds it past the end and gives undefined.
        if (container->kind() == APMPKind::String)
            return apmp_detail::textUnitAt(static_cast<const APMPStringValue&>(*container).value,
                                           key.number, number)
                       ? 3
                       : 0;
        if (container->kind() != APMPKind::Array) return 0;
        const auto& array = static_cast<const APMPArrayValue&>(*container);
        const double index = key.number;
        // A number is read as it is held, boxed or not.
        if (array.readBelowCount(index, held, number)) return held ? 2 : 1;
        // Reached for an index that readBelowCount does not answer. A null element pointer becomes
        // 0, so the general read has the last word.
        return (held = array.elementForIndex(index)) ? 2 : 0;
    }
    // A boxed key that is not a text would have to be converted first, which can fail; this
    // function has no error slot, so it passes such keys on.
    if (key.value->kind() != APMPKind::String) return 0;
    if (container->kind() == APMPKind::Map) {
        held = propertyNamed(static_cast<const APMPMapValue&>(*container), keyText(key));
        return 2;
    }
    return lengthNamed(*container, keyText(key), number);
}

// The fast write. True means the write was dealt with, even if it failed, so the caller still has
// to test the error slot. False means nothing was written and APMPSetProperty must do it.
bool apmp_detail::writeElement(APMPRuntimeValue* container, APMPKey key,
                               const APMPEvaluated& value, APMPErrorSlot& error) {
    APMPArrayValue* array = arrayIndexed(container, key);
    if (array && APMPArrayValue::indexes(key.number)) {
        if (value.value)
            array->setElement(key.number, value.value, error);
        else
            array->setNumberElement(key.number, value.number, error);
        return true;
    }
    APMPMapValue* map = mapNamed(container, key);
    // An array with a key that is not an index comes here too; mapNamed refuses it, and the
    // general write decides what the key means.
    if (!map) return false;
    // A number replacing a number nothing else holds is written in place.
    APMPPropertyMap& table = map->propertyMap;
    // The slot stays null for a boxed value, for an immutable table and for a key not yet present.
    // All three go through setValue, as does a slot that is itself immutable, so the shortcut
    // never overwrites a constant.
    APMPPropertyMap::Slot* slot =
        value.value || table.isImmutable() ? nullptr : table.findSlot(keyText(key));
    if (slot && !slot->immutable && apmp_detail::ownsNumber(slot->value))
        static_cast<APMPNumberValue&>(*slot->value).value = value.number;
    else
        map->setValue(value.boxed(), keyText(key));
    return true;
}

namespace {

// Operands are the container and the key. findElement answers the common reads; what it leaves at
// 0 is boxed and given to APMPPropertyOf, the only step here that can set the error.
bool readProperty(APMPEvaluated* v, Slot& error, APMPEvaluated& result) {
    double number;
    const Ref* held;
    switch (apmp_detail::findElement(v[0].value.get(), v[1], number, held)) {
        case 1:
            result.setNumber(number);
            return true;
        case 2:
            takeValue(*held, result);
            return true;
        case 3:
            // Code 3 carries the code unit as a number; it becomes a text of one unit, as indexing
            // a text gives in APMPPropertyOf.
            result.value = APMPStringValue::make(APMPString(1, static_cast<char16_t>(number)));
            return true;
        default:
            break;
    }
    Ref found = APMPPropertyOf(v[0].boxed(), v[1].boxed(), error);
    if (error) return false;
    takeValue(found, result);
    return true;
}

// Operands are the container, the key and the value. The general write runs only when the fast one
// returns false, so a value is not written twice.
bool writeProperty(APMPEvaluated* v, Slot& error, APMPEvaluated& result) {
    if (!apmp_detail::writeElement(v[0].value.get(), v[1], v[2], error))
        APMPSetProperty(v[0].boxed(), v[1].boxed(), v[2].boxed(), error);
    if (error) return false;
    // Moved only now, because both writes above read the value from its operand. The result is the
    // value assigned.
    result = std::move(v[2]);
    return true;
}

// Kinds without a name of their own, such as arrays, maps and null, report "object". The table is
// indexed by kind and ends at Statement, so a kind numbered after Statement would need a larger
// table.
bool typeName(APMPEvaluated* v, Slot&, APMPEvaluated& result) {
    // One shared name for each kind: a type check makes no text.
    static const auto kNames = [] {
        std::array<APMPValueRef, static_cast<std::size_t>(APMPKind::Statement) + 1> names;
        names.fill(APMPStringValue::makeShared(u"object"));
        const std::pair<APMPKind, const char16_t*> own[] = {{APMPKind::Boolean, u"boolean"},
                                                            {APMPKind::Function, u"function"},
                                                            {APMPKind::Number, u"number"},
                                                            {APMPKind::String, u"string"},
                                                            {APMPKind::Undefined, u"undefined"}};
        for (const auto& [kind, name] : own)
            names[static_cast<std::size_t>(kind)] = APMPStringValue::makeShared(name);
        return names;
    }();
    // An operand without a value object is an unboxed number.
    APMPKind kind = v[0].value ? v[0].value->kind() : APMPKind::Number;
    result.value = kNames[static_cast<std::size_t>(kind)];
    return true;
}

Ref undefinedCommand(const List&, const Scope&, Slot&) {
    return undefinedValue();
}
Ref nullCommand(const List&, const Scope&, Slot&) {
    return APMPNull();
}

// ---- declarations ----

// Whether running `statements` might add a name to the scope they run in:
// a declaration, or statements that only arrive as values (an array run by
// a command, a branch or body that is not a statement-list literal). A block
// said to might runs in a scope made for it, whose end sends every name
// looked up anywhere back to the tables, so the look goes as far as the
// compiling of such a block would: it says yes only past more statements
// than a block compiled by hand holds, where its recursion stops too.
class DeclarationScan {
  public:
    // The budget is a member and is spent over the whole recursion, nested lists included, so each
    // question needs a new scan object, as mayDeclare makes.
    bool statements(const List& list) {
        for (const Ref& value : list)
            if (statement(value)) return true;
        return false;
    }

  private:
    // Literal values declare nothing; statement-list literals are scanned.
    bool literalList(const Ref& value) {
        // For an argument that a command runs as a list. A statement that is not a list literal
        // produces its list only when run, so its contents cannot be looked at here and the answer
        // has to be yes.
        if (value->kind() != APMPKind::Statement) return false;
        if (!isStatementListLiteral(value)) return true;
        return statements(static_cast<const APMPStatementValue&>(*value).arguments);
    }

    bool statement(const Ref& value) {
        if (value->kind() != APMPKind::Statement) return false;
        // Each statement met costs one, nested ones too: 4096 are examined, and the next one
        // answers yes unseen. Yes is the cautious answer, costing a scope that may not be needed,
        // where a wrong no would let a name land in the surrounding scope.
        if (--budget_ < 0) return true;
        const auto& node = static_cast<const APMPStatementValue&>(*value);
        const List& arguments = node.arguments;
        if (!node.command) return statements(arguments);  // a call runs in its own scope
        const APMPString& command = node.functionName;
        // Declarations, arrays run as statements, and loops that assign
        // their entries to a name.
        for (const char16_t* declares : {u"41", u"50", u"52", u"5", u"9", u"47", u"64"})
            if (command == declares) return true;
        if (command == u"53") return false;  // in a scope of its own
        // Only the second argument is looked at, and with fewer than two there is nothing that
        // could declare.
        if (command == u"51") return arguments.size() > 1 && statement(arguments[1]);
        // The arguments from which on a command takes statement lists.
        std::size_t listFrom = arguments.size();
        // Arguments before `listFrom` are scanned as expressions, those from it on as lists. For
        // 42 with five arguments, 0 to 2 go to `statement` and 3 and 4 to `literalList`. The
        // difference matters for a computed list: `statement` would look only inside the
        // expression, while `literalList` says yes.
        if (command == u"22" || command == u"38")
            listFrom = 1;
        else if (command == u"2")
            listFrom = 2;
        else if (command == u"42")
            listFrom = 3;
        for (std::size_t i = 0; i < arguments.size(); ++i)
            if (i >= listFrom ? literalList(arguments[i]) : statement(arguments[i])) return true;
        return false;
    }

    int budget_ = 4096;
};

bool mayDeclare(const List& statements) {
    return DeclarationScan().statements(statements);
}

// ---- evaluation results ----

using Compute = bool (*)(APMPEvaluated* operands, Slot& error, APMPEvaluated& result);

// A command whose `N` arguments are evaluated before it computes: its
// handler is given them evaluated and fails on any other number of them.
template <std::size_t N, Compute C>
Ref handleOperands(const List& values, const Scope&, Slot& error) {
    // The count is checked first because the compute function reads its operands by fixed position
    // and does no checking of its own.
    if (!APMPCheckArgumentCount(values, N, error)) return undefinedValue();
    APMPEvaluated operands[N];
    // The operands are copies of the references, so a compute function may move from them and
    // leave the caller's list whole.
    for (std::size_t i = 0; i < N; ++i) operands[i].value = values[i];
    APMPEvaluated result;
    if (!C(operands, error, result)) return undefinedValue();
    return result.takeBoxed();
}
// The operation on numbers of an arithmetic, bitwise or comparison command.
constexpr APMPNumberOp numberOpOf(int command) {
    using enum APMPNumberOp;
    // The loose and strict codes share one operation, 12 with 20 and 29 with 21, because it is
    // used only when both operands are numbers. A code not in this table gives None.
    constexpr std::pair<int, APMPNumberOp> kOps[] = {{0, Add},
                                                     {37, Subtract},
                                                     {26, Multiply},
                                                     {10, Divide},
                                                     {25, Remainder},
                                                     {27, Negate},
                                                     {56, And},
                                                     {59, Or},
                                                     {62, Xor},
                                                     {58, Not},
                                                     {57, ShiftLeft},
                                                     {60, ShiftRight},
                                                     {61, ShiftRightUnsigned},
                                                     {12, Equal},
                                                     {20, Equal},
                                                     {29, NotEqual},
                                                     {21, NotEqual},
                                                     {23, Less},
                                                     {24, LessEqual},
                                                     {18, Greater},
                                                     {19, GreaterEqual}};
    for (const auto& [code, op] : kOps)
        if (code == command) return op;
    return None;
}
// The same, found while compiling.
template <int Command>
constexpr APMPNumberOp kNumberOp = numberOpOf(Command);

using Command = APMPCommandEvaluator::Command;
// For commands without an operation on plain numbers; the handler and the bare compute function
// are two ways into the same code.
template <std::size_t N, Compute C>
Command withOperands() {
    return {handleOperands<N, C>, C, N};
}
// Also records the number operation of `Op`. It must agree with what `C` does for two numbers,
// since the result must not depend on which of them is used.
template <std::size_t N, Compute C, int Op>
Command numeric() {
    return {handleOperands<N, C>, C, N, kNumberOp<Op>};
}

// ---- comparison ----

int equalityCategory(const APMPRuntimeValue& value) {
    // The numbers are a ranking, not just labels: looseEquals puts the lower one first and lets it
    // choose how both sides are compared.
    switch (value.kind()) {
        case APMPKind::Undefined:
        case APMPKind::Null:
            return 0;
        case APMPKind::Number:
        case APMPKind::Boolean:
            return 1;
        case APMPKind::String:
            return 2;
        default:
            return 3;
    }
}

// The side of lower category decides. For "5" and 5 the number comes first, both sides are
// converted, and 5 == 5 holds. For null and 0 null comes first, and 0 is not in its category, so
// they differ. A text against an array compares as texts.
bool looseEquals(const APMPRuntimeValue& a, const APMPRuntimeValue& b, Slot& error) {
    const APMPRuntimeValue* first = &a;
    const APMPRuntimeValue* second = &b;
    if (equalityCategory(*second) < equalityCategory(*first)) std::swap(first, second);
    switch (equalityCategory(*first)) {
        case 2: {
            // The views may point into these two storages, so both have to live until the
            // comparison is done.
            APMPString storageX, storageY;
            std::u16string_view x = APMPTextOf(*first, storageX, error);
            std::u16string_view y = APMPTextOf(*second, storageY, error);
            return !error && APMPStringsEqual(x, y);
        }
        case 1: {
            // After a failed conversion the truth returned here means nothing; decideOperands
            // discards it when it sees the error.
            double x = first->doubleValueOrError(error);
            double y = second->doubleValueOrError(error);
            return x == y;
        }
        case 0:
            return equalityCategory(*second) == 0;
        // The lower category is 3, so both are: two such values are equal only when they are the
        // same object.
        default:
            return first == second;
    }
}

// A NaN fails all three tests and reaches the last return, giving 1. Hence both `< 0` and `<= 0`
// are false for it, which the callers rely on.
int numberOrder(double a, double b) {
    if (a < b) return -1;
    if (a > b) return 1;
    if (a == b) return 0;
    return 1;
}

// -1 less, 0 same, 1 greater (also whenever a NaN is involved). Operands are
// compared where they are held: a number held unboxed is never boxed for it.
int order(const APMPEvaluated& x, const APMPEvaluated& y, Slot& error) {
    if (x.isNumber() && y.isNumber()) return numberOrder(x.numeric(), y.numeric());
    // Text order applies only when both sides are text-like. "10" against "9" is compared as
    // texts, while "10" against the number 9 is converted and gives 1. On error the result is 0,
    // which looks like "same", so the slot must be tested.
    if (x.value && y.value && APMPIsStringLike(*x.value) && APMPIsStringLike(*y.value)) {
        APMPString storageA, storageB;
        std::u16string_view a = APMPTextOf(*x.value, storageA, error);
        if (error) return 0;
        std::u16string_view b = APMPTextOf(*y.value, storageB, error);
        if (error) return 0;
        int compared = APMPCompareTexts(a, b);
        return compared < 0 ? -1 : compared == 0 ? 0 : 1;
    }
    double a = x.value ? x.value->doubleValueOrError(error) : x.number;
    if (error) return 0;
    double b = y.value ? y.value->doubleValueOrError(error) : y.number;
    if (error) return 0;
    return numberOrder(a, b);
}

// Two numbers are equal alike loosely and strictly. A number held unboxed
// equals a value as its box would: a value of any kind but undefined and
// null converted to a number.
__attribute__((noinline)) bool looselyEqual(const APMPEvaluated& x, const APMPEvaluated& y,
                                            Slot& error) {
    if (x.value && y.value) return looseEquals(*x.value, *y.value, error);
    if (!x.value && !y.value) return x.number == y.number;
    // Exactly one side is unboxed from here on; `number` is that side and `other` the boxed one,
    // whichever way round they came.
    const double number = x.value ? y.number : x.number;
    const APMPRuntimeValue& other = x.value ? *x.value : *y.value;
    // Undefined and null are turned away before the conversion, so the number they would convert
    // to cannot make them equal to anything.
    if (equalityCategory(other) == 0) return false;
    const double converted = other.doubleValueOrError(error);
    return !error && number == converted;
}

bool equals(const APMPEvaluated& x, const APMPEvaluated& y, bool strict, Slot& error) {
    if (x.isNumber() && y.isNumber()) return x.numeric() == y.numeric();
    if (!strict) return looselyEqual(x, y, error);
    // A null pointer tells APMPSame to take the number beside it, so neither side is boxed for the
    // comparison.
    return APMPSame(x.value.get(), x.number, y.value.get(), y.number, error);
}

template <int Op>
int decideOperands(const APMPEvaluated* v, Slot& error) {
    // Gives 1 for true, 0 for false and -1 on error. Two numbers are settled here without a
    // conversion, so no error can arise for them.
    if (v[0].isNumber() && v[1].isNumber())
        return apmp_detail::numberValue(kNumberOp<Op>, v[0].numeric(), v[1].numeric()) != 0;
    bool truth = false;
    if constexpr (Op == 12 || Op == 29) {
        // For 29 the right side is false, so the comparison turns "equal" into "not equal" without
        // a second branch.
        truth = equals(v[0], v[1], false, error) == (Op == 12);
    } else if constexpr (Op == 20 || Op == 21) {
        truth = equals(v[0], v[1], true, error) == (Op == 20);
    } else if constexpr (Op == 23) {
        truth = order(v[0], v[1], error) < 0;
    } else if constexpr (Op == 24) {
        truth = order(v[0], v[1], error) <= 0;
    } else if constexpr (Op == 18) {
        // Greater is asked as less with the operands exchanged, because order gives 1 for a NaN:
        // testing order(x, y) > 0 would make NaN > 1 true. As written, order(1, NaN) is 1, and 1 <
        // 0 is false. The exchange also means that the right operand is converted first.
        truth = order(v[1], v[0], error) < 0;
    } else {
        truth = order(v[1], v[0], error) <= 0;
    }
    // Needed even though a truth was computed: on error order gives 0, which the `<=` forms read
    // as true.
    return error ? -1 : truth;
}

template <int Op>
bool compareOperands(APMPEvaluated* v, Slot& error, APMPEvaluated& result) {
    if (v[0].isNumber() && v[1].isNumber()) {
        apmp_detail::numberOperation(kNumberOp<Op>, v[0].numeric(), v[1].numeric(), result);
        return true;
    }
    int truth = decideOperands<Op>(v, error);
    if (truth < 0) return false;
    apmp_detail::setTruth(result, truth != 0);
    return true;
}

// A comparison's statements always run compiled, as steps of their own.
template <int Op>
Command comparison() {
    return {nullptr, compareOperands<Op>, 2, kNumberOp<Op>, decideOperands<Op>};
}

// ---- math ----

// The text of an operand of a sum: a string's own, or its conversion into
// `storage`. Null on error.
const APMPString* textOfOperand(const Ref& value, APMPString& storage, Slot& error) {
    // The pointer leads into the value or into `storage`, so the caller has to keep both alive
    // while it reads the text.
    if (isString(value)) return &textOf(value);
    storage = value->stringValueOrError(error);
    return error ? nullptr : &storage;
}

bool add(APMPEvaluated* v, Slot& error, APMPEvaluated& result) {
    if (v[0].isNumber() && v[1].isNumber()) {
        apmp_detail::numberOperation(APMPNumberOp::Add, v[0].numeric(), v[1].numeric(), result);
        return true;
    }
    // These references keep both operands' texts alive while `left` and `right` point into them.
    Ref first = v[0].boxed(), second = v[1].boxed();
    // One text-like side is enough to make the sum a text: "1" and 2 give "12". Only when neither
    // is text-like are both converted to numbers and added.
    if (!APMPIsStringLike(*first) && !APMPIsStringLike(*second)) {
        double a = first->doubleValueOrError(error);
        double b = second->doubleValueOrError(error);
        if (error) return false;
        result.setNumber(a + b);
        return true;
    }
    // Strings are read in place and the sum built once: copying the
    // growing left side twice made repeated appends twice as slow.
    APMPString a, b;
    const APMPString* left = textOfOperand(first, a, error);
    if (!left) return false;
    const APMPString* right = textOfOperand(second, b, error);
    if (!right) return false;
    // Checked before reserving, so a sum over the limit fails without first taking the memory for
    // it.
    if (!APMPCheckStringLength(left->size() + right->size(), error)) return false;
    APMPString sum;
    sum.reserve(left->size() + right->size());
    sum.append(*left).append(*right);
    result.value = APMPStringValue::make(std::move(sum));
    return true;
}

}  // namespace

// Both operands are cut to 32 bits signed before the operation, and the result goes back as a
// double.
double apmp_detail::bitwiseValue(APMPNumberOp op, double a, double b) {
    if (op == APMPNumberOp::Not) return static_cast<double>(~APMPToInt32(a));
    const std::int32_t x = APMPToInt32(a), y = APMPToInt32(b);
    // Only the low five bits of the count are used: 33 shifts by 1, and -1 shifts by 31.
    const std::uint32_t shift = static_cast<std::uint32_t>(y) & 31u;
    switch (op) {
        case APMPNumberOp::And:
            return x & y;
        case APMPNumberOp::Or:
            return x | y;
        case APMPNumberOp::Xor:
            return x ^ y;
        case APMPNumberOp::ShiftLeft:
            // The bits are shifted unsigned and then read as signed, so 1 shifted by 31 gives
            // -2147483648.
            return static_cast<std::int32_t>(static_cast<std::uint32_t>(x) << shift);
        case APMPNumberOp::ShiftRight:
            // Shifts the signed value, so the sign is kept: -8 shifted by 1 gives -4.
            return x >> shift;
        default:
            // The unsigned value goes into the double as it is, without passing through a signed
            // type: -1 shifted by 0 gives 4294967295. An operation not named above ends here too,
            // so pass only bitwise ones.
            return static_cast<std::uint32_t>(x) >> shift;
    }
}

void apmp_detail::storeNumberBoxed(APMPValueRef& held, double number) {
    // A shared number has no owner to count: one that held a number before
    // is likely to be written again.
    if (held->kind() == APMPKind::Number && held.use_count() == 0)
        held = APMPNumberValue::makeOwned(number);
    else
        held = APMPNumberValue::make(number);
}

// False means the left operand is not a text and nothing was done, so the caller must add in the
// ordinary way. True means the append was dealt with, including when it failed, which only the
// error slot shows.
bool apmp_detail::appendInPlace(APMPEvaluated* v, APMPErrorSlot& error) {
    if (!v[0].value || v[0].value->kind() != APMPKind::String) return false;
    Ref second = v[1].boxed();
    APMPString storage;
    const APMPString* right = textOfOperand(second, storage, error);
    if (!right) return true;
    auto& left = static_cast<APMPStringValue&>(*v[0].value);
    if (!APMPCheckStringLength(left.value.size() + right->size(), error)) return true;
    // The text grows inside the value itself and no new value is made, so another holder of the
    // same value would see it change. The caller must know that nobody else relies on the old
    // text.
    left.appendInPlace(*right);
    return true;
}

namespace {

// The left operand is converted before the right one, and a failure on the left leaves the right
// unconverted.
template <int Op>
bool arithmetic(APMPEvaluated* v, Slot& error, APMPEvaluated& result) {
    double a = numberOf(v[0], error);
    if (error) return false;
    double b = numberOf(v[1], error);
    if (error) return false;
    apmp_detail::numberOperation(kNumberOp<Op>, a, b, result);
    return true;
}

bool negate(APMPEvaluated* v, Slot& error, APMPEvaluated& result) {
    double a = numberOf(v[0], error);
    if (error) return false;
    // The 0 only fills the place of the second operand, which a negation does not have.
    apmp_detail::numberOperation(APMPNumberOp::Negate, a, 0, result);
    return true;
}

// Passes its first operand on unconverted. Where a command is defined with two operands, the
// second has been evaluated by then, for its effects only, and its value is dropped.
bool first(APMPEvaluated* v, Slot&, APMPEvaluated& result) {
    result = std::move(v[0]);
    return true;
}

// ---- bitwise ----

template <int Op>
bool bitwise(APMPEvaluated* v, Slot& error, APMPEvaluated& result) {
    double a = numberOf(v[0], error);
    if (error) return false;
    // 58 is defined with a single operand, so reading v[1] for it would go past the operands
    // handed in. The test is made at compile time, and `b` stays 0.
    double b = 0;
    if constexpr (Op != 58) {
        b = numberOf(v[1], error);
        if (error) return false;
    }
    apmp_detail::numberOperation(kNumberOp<Op>, a, b, result);
    return true;
}

}  // namespace

// DeclarationScan keeps its own lists of command codes. A command added here that can declare a
// name or that takes statement lists needs an entry there as well, or mayDeclare would answer no
// for a block that declares.
APMPControlCommandEvaluator::APMPControlCommandEvaluator() {
    compiled({u"2", u"4", u"5", u"6", u"9", u"13", u"22", u"36", u"38", u"39", u"46", u"50", u"51",
              u"53"});
}

// Opens the scan to other files. Each call starts with a full budget.
bool APMPMayDeclare(const APMPValueList& statements) {
    return mayDeclare(statements);
}

APMPVariableCommandEvaluator::APMPVariableCommandEvaluator() : APMPCommandEvaluator(true) {
    // These need the scope or take a varying number of arguments, which the fixed operand form
    // does not offer, so they work on the whole list of values.
    handlers = {{u"3", assign},        {u"7", arrayLiteral},      {u"8", mapLiteral},
                {u"15", readVariable},

                {u"41", declareVariables}, {u"44", undefinedCommand},
                {u"45", nullCommand},  {u"52", declareConstants}};
    // Each of these takes a fixed number of operands and no scope. 16 and 17 read a property in
    // exactly the same way.
    define({{u"16", withOperands<2, readProperty>()},
            {u"40", withOperands<1, typeName>()},
            {u"17", withOperands<2, readProperty>()},
            {u"43", withOperands<3, writeProperty>()}});
}

APMPLoopCommandEvaluator::APMPLoopCommandEvaluator() {
    compiled({u"42", u"47", u"54", u"55", u"63", u"64", u"65", u"66"});
}

APMPComparisonCommandEvaluator::APMPComparisonCommandEvaluator() {
    // The number in each template argument selects both the number operation and the branch in
    // decideOperands, so it must repeat the text beside it. A mismatch would compile and compare
    // the wrong way.
    define({{u"12", comparison<12>()},
            {u"29", comparison<29>()},
            {u"20", comparison<20>()},
            {u"21", comparison<21>()},
            {u"18", comparison<18>()},
            {u"19", comparison<19>()},
            {u"23", comparison<23>()},
            {u"24", comparison<24>()}});
}

APMPLogicalCommandEvaluator::APMPLogicalCommandEvaluator() {
    compiled({u"1", u"30", u"28"});
}

APMPMathCommandEvaluator::APMPMathCommandEvaluator() : APMPCommandEvaluator(true) {
    // The code stands in a row up to three times: as the name, inside `arithmetic` and as the last
    // argument of `numeric`, and these must agree. The last four rows have no number operation, as
    // they hand a value on whatever its kind.
    define({{u"0", numeric<2, add, 0>()},
            {u"37", numeric<2, arithmetic<37>, 37>()},
            {u"26", numeric<2, arithmetic<26>, 26>()},
            {u"10", numeric<2, arithmetic<10>, 10>()},
            {u"25", numeric<2, arithmetic<25>, 25>()},
            {u"27", numeric<1, negate, 27>()},
            {u"32", withOperands<2, first>()},
            {u"33", withOperands<2, first>()},
            {u"34", withOperands<1, first>()},
            {u"35", withOperands<1, first>()}});
}

APMPBitwiseCommandEvaluator::APMPBitwiseCommandEvaluator() : APMPCommandEvaluator(true) {
    // 58 is the only row with one operand, matching the branch in `bitwise` that leaves the second
    // unread.
    define({{u"56", numeric<2, bitwise<56>, 56>()},
            {u"59", numeric<2, bitwise<59>, 59>()},
            {u"62", numeric<2, bitwise<62>, 62>()},
            {u"58", numeric<1, bitwise<58>, 58>()},
            {u"57", numeric<2, bitwise<57>, 57>()},
            {u"60", numeric<2, bitwise<60>, 60>()},
            {u"61", numeric<2, bitwise<61>, 61>()}});
}

// The general read, which takes a key of any kind and converts it where the container needs a
// text. Kinds without properties, null and undefined among them, give undefined and no error,
// unlike a write in APMPSetProperty.
APMPValueRef APMPPropertyOf(const APMPValueRef& object, const APMPValueRef& key,
                            APMPErrorSlot& error) {
    switch (object->kind()) {
        case APMPKind::Array:
            return static_cast<const APMPArrayValue&>(*object).valueForProperty(key, error);
        case APMPKind::Map: {
            // A key that is already a text is used where it is held, which saves the copy that a
            // conversion makes.
            if (isString(key))
                return static_cast<const APMPMapValue&>(*object).valueForProperty(textOf(key));
            APMPString name = key->stringValueOrError(error);
            if (error) return undefinedValue();
            return static_cast<const APMPMapValue&>(*object).valueForProperty(name);
        }
        case APMPKind::Function: {
            APMPString name = key->stringValueOrError(error);
            if (error) return undefinedValue();
            return static_cast<const APMPFunctionValue&>(*object).valueForProperty(name);
        }
        case APMPKind::String: {
            const APMPString& text = textOf(object);
            APMPString converted;
            // `converted` is filled only when the key is not a text; `name` below then refers to
            // it, so it has to outlive that use.
            if (!isString(key)) {
                converted = key->stringValueOrError(error);
                if (error) return undefinedValue();
            }
            const APMPString& name = isString(key) ? textOf(key) : converted;
            if (name == u"length") return APMPNumberValue::make(static_cast<double>(text.size()));
            if (APMPIsArrayIndex(*key)) {
                double index = key->doubleValueOrError(error);
                // The index must be below the length: in "abc", 1 gives "b", while 3 fails the
                // test and gives undefined.
                if (index < static_cast<double>(text.size()))
                    return APMPStringValue::make(
                        APMPString(1, text[static_cast<std::size_t>(index)]));
            }
            return undefinedValue();
        }
        default:
            return undefinedValue();
    }
}

// The general write. Null and undefined fail with an error, but the kinds that reach the default,
// such as a text or a number, ignore the write and leave the slot unset.
void APMPSetProperty(const APMPValueRef& object, const APMPValueRef& key, const APMPValueRef& value,
                     APMPErrorSlot& error) {
    switch (object->kind()) {
        case APMPKind::Null:
        case APMPKind::Undefined:
            APMPSetError(error, kAPMPErrorWriteOnNull);
            return;
        case APMPKind::Array:
            // The array gets the key unconverted and decides itself what it names.
            static_cast<APMPArrayValue&>(*object).setValue(value, key, error);
            return;
        case APMPKind::Map:
            if (isString(key)) {
                static_cast<APMPMapValue&>(*object).setValue(value, textOf(key));
                return;
            }
            // A map whose key is not a text shares the conversion below with functions, which is
            // why the kind is tested once more there.
            [[fallthrough]];
        case APMPKind::Function: {
            APMPString name = key->stringValueOrError(error);
            if (error) return;
            if (object->kind() == APMPKind::Map)
                static_cast<APMPMapValue&>(*object).setValue(value, name);
            else
                static_cast<APMPFunctionValue&>(*object).setValue(value, name);
            return;
        }
        default:
            return;
    }
}
