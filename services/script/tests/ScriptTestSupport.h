#pragma once
// Builds programs for tests as real RuntimeEntity bytes from a compact
// notation: (cmd arg ...) is a statement, "text" a string literal, 12.5 a
// number literal, true and false booleans, nan a number literal NaN;
// {...} a raw entity with explicit fields: {type=N name="x" str="s"} for
// malformed entities.

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "services/measurement/APMPBMessage.h"
#include "services/script/APMPRuntime.h"

namespace script_test {

class Reader {
  public:
    explicit Reader(std::string text) : text_(std::move(text)) {}

    // Every top-level expression, each encoded and decoded through bytes.
    std::vector<std::shared_ptr<APMPBRuntimeEntity>> program() {
        std::vector<std::shared_ptr<APMPBRuntimeEntity>> out;
        skip();
        while (pos_ < text_.size()) {
            out.push_back(roundTrip(expression()));
            skip();
        }
        return out;
    }

    std::shared_ptr<APMPBRuntimeEntity> expression() {
        skip();
        auto entity = APMPBRuntimeEntity::make();
        char c = text_.at(pos_);
        if (c == '(') {
            ++pos_;
            skip();
            std::string name = token();
            APMPBSetInt32(entity.get(), 0, 4);
            APMPBSetString(entity.get(), 2, Value(name));
            std::vector<APMPBObject> arguments;
            skip();
            while (text_.at(pos_) != ')') {
                arguments.emplace_back(expression());
                skip();
            }
            ++pos_;
            if (!arguments.empty()) APMPBSetArray(entity.get(), 1, arguments);
        } else if (c == '{') {
            ++pos_;
            std::vector<APMPBObject> arguments;
            while (true) {
                skip();
                if (text_.at(pos_) == '}') break;
                if (text_.at(pos_) == '(') {
                    arguments.emplace_back(expression());
                    continue;
                }
                std::string key = token('=');
                ++pos_;
                if (key == "type") APMPBSetInt32(entity.get(), 0, std::stoi(token()));
                if (key == "name") APMPBSetString(entity.get(), 2, Value(quoted()));
                if (key == "str") APMPBSetString(entity.get(), 3, Value(quoted()));
                if (key == "bool") APMPBSetBool(entity.get(), 4, token() == "true");
                if (key == "num") APMPBSetDouble(entity.get(), 5, number(token()));
            }
            ++pos_;
            if (!arguments.empty()) APMPBSetArray(entity.get(), 1, arguments);
        } else if (c == '"') {
            APMPBSetInt32(entity.get(), 0, 1);
            APMPBSetString(entity.get(), 3, Value(quoted()));
        } else {
            std::string word = token();
            if (word == "true" || word == "false") {
                APMPBSetInt32(entity.get(), 0, 3);
                APMPBSetBool(entity.get(), 4, word == "true");
            } else {
                APMPBSetInt32(entity.get(), 0, 2);
                APMPBSetDouble(entity.get(), 5, number(word));
            }
        }
        return entity;
    }

  private:
    static std::shared_ptr<APMPBRuntimeEntity> roundTrip(
        const std::shared_ptr<APMPBRuntimeEntity>& e) {
        std::optional<Data> bytes = e->protoBuffer();
        EXPECT_TRUE(bytes.has_value());
        return APMPBRuntimeEntity::initWithBuffer(*bytes);
    }
    void skip() {
        while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    }
    // A number as a program's text writes it, one below the normal range
    // of doubles, which std::stod refuses, and "nan" included.
    static double number(const std::string& word) {
        char* end = nullptr;
        const double value = std::strtod(word.c_str(), &end);
        if (end == word.c_str() || *end) throw std::invalid_argument("not a number: " + word);
        return value;
    }
    std::string token(char stop = ' ') {
        std::size_t start = pos_;
        while (pos_ < text_.size() && !std::isspace(static_cast<unsigned char>(text_[pos_])) &&
               text_[pos_] != ')' && text_[pos_] != '(' && text_[pos_] != '}' &&
               text_[pos_] != stop)
            ++pos_;
        return text_.substr(start, pos_ - start);
    }
    std::string quoted() {
        std::string out;
        ++pos_;  // opening quote
        while (text_.at(pos_) != '"') {
            if (text_[pos_] == '\\') {
                ++pos_;
                char e = text_.at(pos_);
                out += e == 'n' ? '\n' : e == 't' ? '\t' : e;
            } else {
                out += text_[pos_];
            }
            ++pos_;
        }
        ++pos_;
        return out;
    }

    std::string text_;
    std::size_t pos_ = 0;
};

inline std::vector<std::shared_ptr<APMPBRuntimeEntity>> program(const std::string& text) {
    return Reader(text).program();
}

// A readable, typed rendering of a result: n:1, s:abc, b:true, null,
// undefined, [n:1,hole,s:x], {a=n:1} (names sorted), f:name, control:return(n:1).
inline std::string show(const APMPValueRef& value, int depth = 0) {
    if (depth > 8) return "...";
    APMPErrorSlot ignored;
    switch (value->kind()) {
        case APMPKind::Number:
            return "n:" + APMPUTF8(value->stringValueOrError(ignored));
        case APMPKind::String:
            return "s:" + APMPUTF8(value->stringValueOrError(ignored));
        case APMPKind::Boolean:
            return std::string("b:") + (value->booleanValueOrError(ignored) ? "true" : "false");
        case APMPKind::Null:
            return "null";
        case APMPKind::Undefined:
            return "undefined";
        case APMPKind::Array: {
            std::string out = "[";
            const auto& array = static_cast<const APMPArrayValue&>(*value);
            for (std::size_t i = 0; i < array.count(); ++i) {
                if (i) out += ",";
                APMPValueRef element = array.elementAt(i);
                out += element == APMPArrayValue::emptyValue() ? "hole" : show(element, depth + 1);
            }
            return out + "]";
        }
        case APMPKind::Map: {
            const auto& map = static_cast<const APMPMapValue&>(*value);
            std::vector<APMPString> names = map.allPropertyNames();
            std::sort(names.begin(), names.end());
            std::string out = "{";
            for (std::size_t i = 0; i < names.size(); ++i) {
                if (i) out += ",";
                out += APMPUTF8(names[i]) + "=" + show(map.valueForProperty(names[i]), depth + 1);
            }
            return out + "}";
        }
        case APMPKind::Function:
            return "f:" + APMPUTF8(static_cast<const APMPFunctionValue&>(*value).functionName);
        case APMPKind::Control: {
            const auto& control = static_cast<const APMPControlValue&>(*value);
            const char* type = control.type == APMPControlType::Break      ? "break"
                               : control.type == APMPControlType::Continue ? "continue"
                                                                           : "return";
            return std::string("control:") + type + "(" + show(control.data, depth + 1) + ")";
        }
        default:
            return "other";
    }
}

// Runs a program on a fresh runtime: the typed result, or "error N" with the
// code of the error.
inline std::string run(APMPRuntime& runtime, const std::string& text) {
    APMPErrorSlot error;
    APMPValueRef result = runtime.executeStatements(program(text), error);
    if (error) {
        std::string domain = error->domain == kAPMPScriptErrorDomain ? "" : error->domain + " ";
        return "error " + domain + std::to_string(error->code);
    }
    return show(result);
}

// What a run ended with: its value or error, the evaluations it counted
// and every global variable.
inline std::string outcome(APMPRuntime& runtime, const APMPValueRef& result,
                           APMPErrorSlot& error) {
    std::string shown = error ? "error " + std::to_string(error->code) : show(result);
    error.reset();
    shown += " after " + std::to_string(runtime.getInstructionCount(error));
    for (const APMPString& name : runtime.globalScope()->contents.allNames())
        shown += " " + APMPUTF8(name) + "=" + show(runtime.globalScope()->valueForName(name));
    return shown;
}

// The runtime every test runs programs on. It stops them by what they count
// alone, not by the processor time they took: both limits end a program with
// code 18, so a test that counts to the budget or expects success after many
// evaluations would otherwise fail wherever a sanitizer or a loaded machine
// made the clock run out first. A test of the time limit sets one on its
// runtime (`context().timeLimitNanoseconds`, `processorClock`). Tests make
// their runtimes, and those of editing programs, only through these helpers
// (ScriptBoundsTest.TestsMakeTheirRuntimesThroughOneHelper).
inline void withoutTheClock(APMPRuntime& runtime) {
    runtime.initScope()->context().timeLimitNanoseconds = std::numeric_limits<std::int64_t>::max();
}

class Runtime : public APMPRuntime {
  public:
    Runtime() { withoutTheClock(*this); }
};

// The same, for an editing program, which owns its runtime.
inline std::unique_ptr<APMPRuntime> runtimeForEditing() {
    auto runtime = std::make_unique<APMPRuntime>();
    withoutTheClock(*runtime);
    return runtime;
}

using Entities = std::vector<std::shared_ptr<APMPBRuntimeEntity>>;

// What running `entities` with `budget` evaluations left gives, globals
// included.
inline std::string outcome(const Entities& entities, std::int64_t budget) {
    Runtime runtime;
    APMPRunContext& context = runtime.initScope()->context();
    // Work already charged leaves only `budget` evaluations.
    context.addWork(APMPRunContext::kInstructionLimit - budget);
    APMPErrorSlot error;
    APMPValueRef result = runtime.executeStatements(entities, error);
    return outcome(runtime, result, error);
}

inline std::string run(const std::string& text) {
    Runtime runtime;
    return run(runtime, text);
}

struct Case {
    const char* program;
    const char* expected;
};

// Runs each case's program on a fresh runtime and checks its result.
inline void expectResults(std::span<const Case> cases) {
    for (const Case& c : cases) EXPECT_EQ(run(c.program), c.expected) << c.program;
}

// A loop that runs `body` `times` times.
inline std::string loop(int times, const std::string& body) {
    return "(41 \"i\") (3 \"i\" 0) (42 (23 (15 \"i\") " + std::to_string(times) +
           ") (3 \"i\" (0 (15 \"i\") 1)) false (46 " + body + ")) (15 \"i\")";
}

}  // namespace script_test
