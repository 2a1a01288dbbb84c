#pragma once
// Builds script programs from a fuzzer's input, and runs them with and
// without the evaluator's shortcuts: shared by the fuzz targets of the
// script runtime. Each target includes it once.

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "services/script/APMPRuntime.h"

namespace {

class Input {
  public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return pos_ >= size_; }
    std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

const char* const kCommands[] = {
    "0",  "1",  "2",  "3",  "4",  "5",  "6",  "7",  "8",       "9",  "10", "12", "13", "15",
    "16", "17", "18", "19", "20", "21", "22", "23", "24",      "25", "26", "27", "28", "29",
    "30", "32", "33", "34", "35", "36", "37", "38", "39",      "40", "41", "42", "43", "44",
    "45", "46", "47", "50", "51", "52", "53", "54", "55",      "56", "57", "58", "59", "60",
    "61", "62", "63", "64", "65", "66", "f",  "g",  "require", "11"};
const char* const kStrings[] = {"",
                                "f",
                                "g",
                                "x",
                                "length",
                                "push",
                                "map",
                                "sort",
                                "split",
                                "concat",
                                "join",
                                "replace",
                                "match",
                                "(a+)+$",
                                "a",
                                "toString",
                                "reduce",
                                "slice",
                                "splice",
                                "internal.eventLogger",
                                "internal.registerCallback",
                                "internal.platform",
                                "getVersion",
                                "type",
                                "edit",
                                "create",
                                "priority",
                                "setEventName",
                                "getParams",
                                "indexOf",
                                "charAt",
                                "lastIndexOf",
                                "search",
                                "(a|a)*b",
                                "e\xCC\x81",
                                "\xC3\xA9",
                                "t",
                                "d",
                                "\xD0\xB1\xD0\xB0",
                                "\xE0\xB9\x80\xE0\xB8\x81",
                                "[\\p{L}]+\\d",
                                "toUpperCase"};
const double kNumbers[] = {0, 1, -1, 2, 3, 0.5, 1e21, -1e-7, 4294967296.0, 1e9, 7, 65535, 65536};

std::shared_ptr<APMPBRuntimeEntity> text(const char* value) {
    auto entity = APMPBRuntimeEntity::make();
    APMPBSetInt32(entity.get(), 0, 1);
    APMPBSetString(entity.get(), 3, Value(value));
    return entity;
}

std::shared_ptr<APMPBRuntimeEntity> number(double value) {
    auto entity = APMPBRuntimeEntity::make();
    APMPBSetInt32(entity.get(), 0, 2);
    APMPBSetDouble(entity.get(), 5, value);
    return entity;
}

std::shared_ptr<APMPBRuntimeEntity> truth(bool value) {
    auto entity = APMPBRuntimeEntity::make();
    APMPBSetInt32(entity.get(), 0, 3);
    APMPBSetBool(entity.get(), 4, value);
    return entity;
}

std::shared_ptr<APMPBRuntimeEntity> statement(
    const char* command, const std::vector<std::shared_ptr<APMPBRuntimeEntity>>& arguments) {
    auto entity = APMPBRuntimeEntity::make();
    APMPBSetInt32(entity.get(), 0, 4);
    APMPBSetString(entity.get(), 2, Value(command));
    std::vector<APMPBObject> objects(arguments.begin(), arguments.end());
    if (!objects.empty()) APMPBSetArray(entity.get(), 1, objects);
    return entity;
}

std::shared_ptr<APMPBRuntimeEntity> build(Input& in, int depth);
std::shared_ptr<APMPBRuntimeEntity> methodOfMap(Input& in, int depth);

// a.sort(function (p, q) { t = t + 1; <random>; return t % k ? -1 : 1 }),
// where the random statement may change the array or fail.
std::shared_ptr<APMPBRuntimeEntity> statefulSort(Input& in, int depth) {
    std::vector<std::shared_ptr<APMPBRuntimeEntity>> elements;
    int count = in.byte() % 40;
    for (int i = 0; i < count; ++i) elements.push_back(number(in.byte() % 7));
    auto counter = statement("15", {text("t")});
    auto comparator = statement(
        "51",
        {text(""), statement("7", {text("p"), text("q")}),
         statement("3", {text("t"), statement("0", {counter, number(1)})}), build(in, depth + 1),
         statement("36", {statement("39", {statement("25", {counter, number(1 + in.byte() % 3)}),
                                           number(-1), number(1)})})});
    return statement(
        "13", {statement("41", {text("t"), text("a")}), statement("3", {text("t"), number(0)}),
               statement("3", {text("a"), statement("7", elements)}),
               statement("2", {statement("15", {text("a")}), text("sort"),
                               statement("46", {comparator})})});
}

// m = {f: function (p, q) { <random>; return <random> }, g: <random>};
// then m.f or m.g called with random arguments, some of which may replace
// or remove what m holds before the call.
std::shared_ptr<APMPBRuntimeEntity> methodOfMap(Input& in, int depth) {
    auto map = statement("15", {text("m")});
    auto function = statement("51", {text(""), statement("7", {text("p"), text("q")}),
                                     build(in, depth + 1),
                                     statement("36", {build(in, depth + 1)})});
    std::vector<std::shared_ptr<APMPBRuntimeEntity>> arguments;
    int count = in.byte() % 4;
    for (int i = 0; i < count && !in.empty(); ++i)
        arguments.push_back(in.byte() % 4 == 0
                                ? statement("43", {map, text("f"), build(in, depth + 1)})
                                : build(in, depth + 1));
    return statement(
        "13", {statement("41", {text("m")}),
               statement("3", {text("m"), statement("8", {text("f"), function, text("g"),
                                                          build(in, depth + 1)})}),
               statement("2", {map, text(in.byte() & 1 ? "f" : "g"),
                               statement("46", arguments)})});
}

// d = [d] (or {d: d}) repeated until the loop or the budget ends.
std::shared_ptr<APMPBRuntimeEntity> deepData(Input& in) {
    auto held = statement("15", {text("d")});
    auto wrap = in.byte() & 1 ? statement("7", {held}) : statement("8", {text("d"), held});
    auto index = statement("15", {text("i")});
    return statement(
        "13", {statement("41", {text("d"), text("i")}), statement("3", {text("i"), number(0)}),
               statement("42", {statement("23", {index, number(1000.0 * (1 + in.byte() % 200))}),
                                statement("3", {text("i"), statement("0", {index, number(1)})}),
                                number(0), statement("46", {statement("3", {text("d"), wrap})})}),
               statement("3", {text("d"), number(0)})});
}

std::shared_ptr<APMPBRuntimeEntity> build(Input& in, int depth) {
    auto entity = APMPBRuntimeEntity::make();
    std::uint8_t kind = in.byte();
    if (depth < 40 && kind % 16 == 14) return statefulSort(in, depth);
    if (depth < 40 && kind % 16 == 15) return deepData(in);
    if (depth < 40 && kind % 16 == 13) return methodOfMap(in, depth);
    switch (depth >= 40 ? kind % 3 : kind % 6) {
        case 0:
            APMPBSetInt32(entity.get(), 0, 1);
            APMPBSetString(entity.get(), 3,
                           Value(kStrings[in.byte() % (sizeof kStrings / sizeof *kStrings)]));
            break;
        case 1:
            APMPBSetInt32(entity.get(), 0, 2);
            APMPBSetDouble(entity.get(), 5,
                           kNumbers[in.byte() % (sizeof kNumbers / sizeof *kNumbers)]);
            break;
        case 2:
            APMPBSetInt32(entity.get(), 0, 3);
            APMPBSetBool(entity.get(), 4, in.byte() & 1);
            break;
        default: {
            APMPBSetInt32(entity.get(), 0, 4);
            APMPBSetString(entity.get(), 2,
                           Value(kCommands[in.byte() % (sizeof kCommands / sizeof *kCommands)]));
            std::vector<APMPBObject> arguments;
            int count = in.byte() % 5;
            for (int i = 0; i < count && !in.empty(); ++i)
                arguments.emplace_back(build(in, depth + 1));
            if (!arguments.empty()) APMPBSetArray(entity.get(), 1, arguments);
            break;
        }
    }
    return entity;
}

using Entities = std::vector<std::shared_ptr<APMPBRuntimeEntity>>;

std::shared_ptr<APMPBRuntimeEntity> variable(const char* name) {
    return statement("15", {text(name)});
}

const char* const kVariables[] = {"x", "y", "i", "a", "o"};
const char* const kArithmetic[] = {"0", "37", "26", "10", "25"};
const char* const kComparisons[] = {"23", "24", "18", "19", "20", "21", "12", "29"};

template <class T, std::size_t N>
const T& pick(Input& in, const T (&values)[N]) {
    return values[in.byte() % N];
}

// Whether the loop being built also holds truths: true and false, their
// negations, logical and, or and choices among values, negated numbers,
// continues and loops that run their body first. Off, the loop is built as
// it was before these, so that the seeds still give the programs they were
// kept for.
bool gTruths = false;
// Whether it also plants breaks and continues as values (in names, in
// elements, in operands) and reads and writes entries of o by a key a
// name, k, holds: a short one, "length", or one long enough to be
// charged at each look-up. Implies gTruths.
bool gPlanted = false;

// Whether it also makes and calls a closure, c, that reads and writes the
// loop's names (a function's locals and parameters where the loop is a
// function's), from the start and again from within the loop, so that the
// names a loop holds unboxed are also changed by code it calls. Implies
// gPlanted.
bool gClosures = false;
// Set while a closure's body is built, which does not call c itself.
bool gInClosure = false;

// A text of 130 units: a name that long is charged at each look-up.
const char* longKey() {
    static const std::string key(130, 'k');
    return key.c_str();
}

// Mostly numbers: literals, x, y, i, elements of a, of the rows of m and
// of literals, entries of o, calls of h, and arithmetic on them; now and
// then texts, types and anything else.
std::shared_ptr<APMPBRuntimeEntity> numberExpression(Input& in, int depth) {
    static const char* const kTexts[] = {"number", "string", "t", ""};
    std::uint8_t kind = in.byte() % (gClosures ? 20 : gPlanted ? 19 : gTruths ? 17 : 12);
    if (depth > 4) kind %= 3;
    switch (kind) {
        case 19:
            if (gInClosure) return variable("x");
            return statement("c", {numberExpression(in, depth + 1)});
        case 17:
            return statement(in.byte() & 1 ? "4" : "6", {});
        case 18:
            return statement("16", {variable("o"), variable("k")});
        case 12:
            return statement(in.byte() & 1 ? "1" : "30",
                             {numberExpression(in, depth + 1), numberExpression(in, depth + 1)});
        case 13:
            return statement("28", {numberExpression(in, depth + 1)});
        case 14:
            return statement("39",
                             {numberExpression(in, depth + 1), numberExpression(in, depth + 1),
                              numberExpression(in, depth + 1)});
        case 15:
            return statement("27", {numberExpression(in, depth + 1)});
        case 16:
            return truth(in.byte() & 1);
        case 11:
            return statement("16", {statement("16", {variable("m"), numberExpression(in, depth + 1)}),
                                    numberExpression(in, depth + 1)});
        case 9:
            return statement("40", {numberExpression(in, depth + 1)});
        case 10:
            return text(pick(in, kTexts));
        case 0:
            return number(pick(in, kNumbers));
        case 1:
            return variable(pick(in, kVariables));
        case 2:
            return statement("16", {variable("a"), numberExpression(in, depth + 1)});
        case 3:
            return statement("16", {variable("o"), text(in.byte() & 1 ? "x" : "t")});
        case 4:
            return build(in, 40);
        case 8:
            return statement("h", {numberExpression(in, depth + 1)});
        case 7:
            // An element or the length of a literal, which no name holds.
            if (in.byte() & 1)
                return statement("16", {in.byte() & 1 ? text("t1") : number(pick(in, kNumbers)),
                                        in.byte() & 1 ? text("length")
                                                      : numberExpression(in, depth + 1)});
            [[fallthrough]];
        default:
            return statement(pick(in, kArithmetic),
                             {numberExpression(in, depth + 1), numberExpression(in, depth + 1)});
    }
}

std::shared_ptr<APMPBRuntimeEntity> numberStatement(Input& in, int depth);
Entities numberStatements(Input& in, int depth, int most);

// c = function (v) { <a few statements on the loop's names>; return <an
// expression> }.
std::shared_ptr<APMPBRuntimeEntity> closure(Input& in) {
    gInClosure = true;
    Entities function{text(""), statement("7", {text("v")})};
    for (auto& body : numberStatements(in, 3, 3)) function.push_back(body);
    function.push_back(statement("36", {numberExpression(in, 0)}));
    gInClosure = false;
    return statement("3", {text("c"), statement("51", function)});
}

Entities numberStatements(Input& in, int depth, int most) {
    Entities statements;
    int count = in.byte() % (most + 1);
    for (int i = 0; i < count && !in.empty(); ++i) statements.push_back(numberStatement(in, depth));
    return statements;
}

std::shared_ptr<APMPBRuntimeEntity> numberStatement(Input& in, int depth) {
    std::uint8_t kind = in.byte() % (gClosures ? 21 : gPlanted ? 19 : gTruths ? 16 : 14);
    if (depth > 2) kind %= 5;
    switch (kind) {
        case 19:
            // c made again in the loop, over the names as they are now.
            if (!gInClosure) return closure(in);
            [[fallthrough]];
        case 20:
            if (!gInClosure) return statement("c", {numberExpression(in, 0)});
            return statement("4", {});
        case 16: {
            static const char* const kKeys[] = {"x", "t", "length", "n"};
            const std::uint8_t key = in.byte() % 5;
            return statement("3", {text("k"), text(key < 4 ? kKeys[key] : longKey())});
        }
        case 17:
            return statement("43", {variable("o"), variable("k"), numberExpression(in, 0)});
        case 18:
            // A break or a continue left in an element, or in x.
            if (in.byte() & 1)
                return statement("3", {text("x"), statement(in.byte() & 1 ? "4" : "6", {})});
            return statement("43", {variable("a"), numberExpression(in, 0),
                                    statement(in.byte() & 1 ? "4" : "6", {})});
        case 14:
            return statement("6", {});
        case 15: {
            // A loop that runs its body first, over a `j` of its own.
            auto inner = variable("j");
            auto test = statement(in.byte() & 1 ? "23" : "29", {inner, number(1 + in.byte() % 8)});
            auto step = statement("3", {text("j"), statement("0", {inner, number(1)})});
            auto body = statement("46", numberStatements(in, depth + 1, 3));
            return statement("53", {statement("3", {text("j"), number(0)}),
                                    statement("42", {test, step, truth(true), body})});
        }
        case 12: {
            // A name declared in the loop, or in a block of its own that
            // gives it a value and adds it to x.
            if (in.byte() & 1) return statement("41", {text("q")});
            return statement(
                "53",
                {statement("41", {text("q")}), statement("3", {text("q"), numberExpression(in, 0)}),
                 statement("3", {text("x"), statement("0", {variable("x"), variable("q")})})});
        }
        case 13:
            // A return: out of the function whose loop it is, or out of the
            // program.
            return statement("36", {numberExpression(in, 0)});
        case 10:
            // An element of a row written, or a row replaced.
            if (in.byte() & 1)
                return statement("43", {statement("16", {variable("m"), numberExpression(in, 0)}),
                                        numberExpression(in, 0), numberExpression(in, 0)});
            return statement("43", {variable("m"), numberExpression(in, 0),
                                    in.byte() & 1 ? numberExpression(in, 0)
                                                  : statement("7", {numberExpression(in, 0)})});
        case 11: {
            // A loop in the loop: a while, or a for loop over a `j` of its
            // own or over no name.
            auto inner = variable("j");
            auto test = statement("23", {inner, number(1 + in.byte() % 8)});
            auto step = statement("3", {text("j"), statement("0", {inner, number(1)})});
            const std::uint8_t shape = in.byte() % 3;
            auto body = statement("46", numberStatements(in, depth + 1, 3));
            auto loop = shape == 0 ? statement("42", {test, step, number(0), body})
                                   : statement("63", {statement("7", shape == 1
                                                                         ? Entities{text("j")}
                                                                         : Entities{}),
                                                      test, step, body});
            return statement("53", {statement("3", {text("j"), number(0)}), loop});
        }
        case 0:
        case 1:
            return statement("3", {text(in.byte() & 1 ? "x" : "y"), numberExpression(in, 0)});
        case 2:
            return statement("43", {in.byte() % 8 ? variable("a") : text("t"),
                                    numberExpression(in, 0), numberExpression(in, 0)});
        case 3:
            return statement(
                "43", {variable("o"), text(in.byte() & 1 ? "x" : "t"), numberExpression(in, 0)});
        case 4:
            return statement("4", {});
        case 5:
        case 6: {
            Entities arguments{statement(pick(in, kComparisons),
                                         {numberExpression(in, 0), numberExpression(in, 0)})};
            arguments.push_back(statement("46", numberStatements(in, depth + 1, 3)));
            if (in.byte() & 1)
                arguments.push_back(statement("46", numberStatements(in, depth + 1, 3)));
            return statement("22", arguments);
        }
        case 7:
        case 8: {
            Entities cases, bodies;
            int count = in.byte() % 5;
            for (int i = 0; i < count; ++i)
                cases.push_back(in.byte() % 4 ? number(pick(in, kNumbers)) : text("t"));
            int bodyCount = count + (in.byte() % 3 == 0 ? 0 : 1);
            for (int i = 0; i < bodyCount; ++i)
                bodies.push_back(in.byte() & 1 ? statement("53", numberStatements(in, depth + 1, 3))
                                               : numberStatement(in, depth + 1));
            return statement(
                "38", {numberExpression(in, 0), statement("46", cases), statement("46", bodies)});
        }
        case 9:
            // A method that changes the length of a or of a row of m while
            // the loop reads them.
            if (in.byte() & 1) {
                struct Method {
                    const char* name;
                    bool takesValue;
                };
                static const Method kMethods[] = {
                    {"push", true}, {"pop", false}, {"shift", false}, {"unshift", true}};
                const Method& method = pick(in, kMethods);
                Entities arguments;
                if (method.takesValue) arguments.push_back(numberExpression(in, 0));
                auto target = in.byte() & 1
                                  ? variable("a")
                                  : statement("16", {variable("m"), numberExpression(in, 0)});
                return statement("2", {target, text(method.name), statement("46", arguments)});
            }
            [[fallthrough]];
        default:
            return build(in, 40);
    }
}

// while (i < n) { ... ; i = i + 1 } over x, y, an array a, an array of
// arrays m and a map o, then the values it left. A function h, which the
// loop may call, writes y and an element of a and gives a number, or a
// text for some arguments. Now and then the loop is a function's, over its
// parameters a and x and its locals, and the function is called twice:
// h then writes the caller's y and the elements of the array both see,
// and may call the function again.
Entities numberLoop(Input& in) {
    const bool inFunction = in.byte() % 3 == 0;
    Entities elements;
    for (int i = in.byte() % 6; i > 0; --i)
        elements.push_back(in.byte() % 5 ? number(pick(in, kNumbers)) : text("t"));
    Entities rows;
    for (int i = in.byte() % 4; i > 0; --i)
        rows.push_back(in.byte() % 4 ? statement("7", {number(1), number(2), number(3)})
                                     : number(pick(in, kNumbers)));
    const double x = pick(in, kNumbers), y = pick(in, kNumbers);
    Entities setup{statement("3", {text("m"), statement("7", rows)}),
                   statement("3", {text("y"), number(y)}), statement("3", {text("i"), number(0)}),
                   statement("3", {text("o"), statement("8", {text("x"), number(1), text("t"),
                                                              number(pick(in, kNumbers))})})};
    Entities h{
        text("h"), statement("7", {text("v")}),
        statement("3", {text("y"), statement("0", {variable("y"), number(1)})}),
        statement("43", {variable("a"), number(0), variable("v")}),
        statement("36", {statement("39", {statement("20", {variable("v"), number(3)}), text("t"),
                                          statement("37", {variable("v"), number(1)})})})};
    // In a function, h may call it again for a small v: a recursion
    // through the loop, which runs again within its own call.
    if (inFunction && (in.byte() & 1))
        h.insert(
            h.begin() + 2,
            statement(
                "22",
                {statement("23", {variable("v"), number(1)}),
                 statement("46", {statement("3", {text("y"), statement("f", {variable("a"),
                                                                             variable("v")})})})}));
    Entities names{text("x"), text("y"), text("i"), text("a"), text("o"), text("m"), text("j")};
    if (gPlanted) names.push_back(text("k"));
    if (gClosures) {
        names.push_back(text("c"));
        setup.push_back(closure(in));
    }
    Entities program{statement("41", names), statement("3", {text("x"), number(x)}),
                     statement("3", {text("y"), number(y)}),
                     statement("3", {text("a"), statement("7", elements)}), statement("50", h)};
    Entities body = numberStatements(in, 0, 6);
    auto index = variable("i");
    auto increment = statement("3", {text("i"), statement("0", {index, number(1)})});
    auto condition = statement("23", {index, number(1 + in.byte() % 64)});
    // Now and then the update is a statement of its own, the count kept by the body.
    auto update = increment;
    if (in.byte() % 4 == 0) {
        body.push_back(increment);
        update = numberStatement(in, 0);
    }
    Entities run = setup;
    if (in.byte() & 1)
        run.push_back(statement(
            "42", {condition, update, gTruths && (in.byte() & 1) ? truth(true) : number(0),
                   statement("46", body)}));
    else
        run.push_back(statement(
            "63", {statement("7", {text("x")}), condition, update, statement("46", body)}));
    auto left = statement("7", {variable("x"), variable("y"), variable("i"), variable("a"),
                                statement("16", {variable("o"), text("x")}),
                                statement("16", {variable("o"), text("t")}), variable("m")});
    if (!inFunction) {
        program.insert(program.end(), run.begin(), run.end());
        program.push_back(left);
        return program;
    }
    Entities function{text("f"), statement("7", {text("a"), text("x")}),
                      statement("41", {text("y"), text("i"), text("o"), text("m"), text("j")})};
    if (gClosures) function.push_back(statement("41", {text("c")}));
    function.insert(function.end(), run.begin(), run.end());
    function.push_back(statement("36", {left}));
    program.push_back(statement("50", function));
    auto call = [&] { return statement("f", {variable("a"), number(x)}); };
    program.push_back(statement("7", {call(), call()}));
    return program;
}

struct Outcome {
    int error = 0;
    std::string result;
    std::int64_t instructions = 0;
    bool operator==(const Outcome&) const = default;
};

// Each input runs six programs to their end under the sanitizers, whose
// slowdown the runtime's own limits leave out: a quarter of a program's
// budget, still past fifteen checkpoints, and a tenth of a second of
// processor time for each event keep every input far inside libFuzzer's
// timeout on a loaded machine, and let a bounded run try four times the
// inputs.
constexpr std::int64_t kFuzzBudget = APMPRunContext::kInstructionLimit / 4;
constexpr std::int64_t kFuzzEventNanoseconds = 100000000;

// A value's kind and text, an array's first elements and a map's
// properties each so, a few levels down: outside a run nothing bounds the
// work of turning into text an array that holds itself, or its rows, twice.
std::string describe(const APMPValueRef& value, int depth = 0) {
    std::string described = std::to_string(static_cast<int>(value->kind()));
    if (value->kind() == APMPKind::Function || depth > 3) return described;
    if (value->kind() == APMPKind::Map) {
        const auto& map = static_cast<const APMPMapValue&>(*value);
        for (const APMPString& name : map.allPropertyNames())
            described +=
                " " + APMPUTF8(name) + ":" + describe(map.valueForProperty(name), depth + 1);
        return described;
    }
    if (value->kind() == APMPKind::Array) {
        const auto& array = static_cast<const APMPArrayValue&>(*value);
        described += " " + std::to_string(array.count()) + "[";
        for (std::size_t i = 0; i < array.count() && i < 16; ++i)
            described += describe(array.elementAt(i), depth + 1) + ",";
        return described + "]";
    }
    APMPErrorSlot error;
    return described + ":" + APMPUTF8(value->stringValueOrError(error));
}

// Runs `program` on a fresh runtime whose clock is off, with `budget`
// evaluations left. The result is kept as its kind, or as its text when
// `asText`.
Outcome runWithoutClock(const Entities& program, bool asText, bool shortcuts,
                        std::int64_t budget = kFuzzBudget) {
    APMPEvaluator::setShortcutsEnabled(shortcuts);
    Outcome outcome;
    APMPRuntime runtime;
    APMPRunContext& context = runtime.initScope()->context();
    context.timeLimitNanoseconds = INT64_MAX;
    context.addWork(APMPRunContext::kInstructionLimit - budget);
    APMPErrorSlot error;
    APMPValueRef result = runtime.executeStatements(program, error);
    if (error) {
        outcome.error = error->code;
    } else if (asText) {
        APMPErrorSlot textError;
        outcome.result = APMPUTF8(result->stringValueOrError(textError));
    } else {
        outcome.result = std::to_string(static_cast<int>(result->kind()));
    }
    // A loop's names as it leaves them, also where the budget stopped it:
    // a later event would read them.
    if (asText)
        for (const APMPString& name : runtime.globalScope()->contents.allNames())
            outcome.result +=
                " " + APMPUTF8(name) + "=" + describe(runtime.globalScope()->valueForName(name));
    APMPErrorSlot countError;
    outcome.instructions = runtime.getInstructionCount(countError);
    APMPEvaluator::setShortcutsEnabled(true);
    return outcome;
}

void expectAlike(const char* what, const Outcome& first, const Outcome& second) {
    if (first == second) return;
    std::fprintf(stderr, "%s: %d %s %lld, then %d %s %lld\n", what, first.error,
                 first.result.c_str(), static_cast<long long>(first.instructions), second.error,
                 second.result.c_str(), static_cast<long long>(second.instructions));
    std::abort();
}



// Aborts unless the bytes counted are those counted before the programs
// ran: once their runtimes are gone, nothing they made is still held.
void expectNothingHeld(std::int64_t liveBefore) {
    if (APMPLiveBytes() == liveBefore) return;
    std::fprintf(stderr, "%lld bytes still counted\n",
                 static_cast<long long>(APMPLiveBytes() - liveBefore));
    std::abort();
}

// Runs the loops built from the input (see numberLoop), each with the
// shortcuts and without them: both must end alike.
void runLoops(const std::uint8_t* data, std::size_t size) {
    struct Form {
        const char* what;
        bool truths, planted, closures;
    };
    static const Form kForms[] = {
        {"a number loop with shortcuts, then one by one", false, false, false},
        {"a loop of numbers and truths with shortcuts, then one by one", true, false, false},
        {"a loop with breaks planted and keys held with shortcuts, then one by one", true, true,
         false},
        {"a loop calling a closure over its names with shortcuts, then one by one", true, true,
         true},
    };
    for (const Form& form : kForms) {
        Input again(data, size);
        std::int64_t budget = 1 + (again.byte() | again.byte() << 8) % 4096;
        gTruths = form.truths;
        gPlanted = form.planted;
        gClosures = form.closures;
        Entities program = numberLoop(again);
        gTruths = gPlanted = gClosures = false;
        expectAlike(form.what, runWithoutClock(program, true, true, budget),
                    runWithoutClock(program, true, false, budget));
    }
}

}  // namespace
