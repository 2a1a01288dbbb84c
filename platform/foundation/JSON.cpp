/*
 * Turns JSON text into Value trees and back, and converts between Value and nlohmann's ordered
 * tree for callers that want one. Reading scans the bytes for nesting depth first, then lets a
 * streaming parser feed a handler that assembles the Value directly. Writing goes through a
 * recursive conversion into an ordered tree, whose member order is kept when it is dumped as text.
 * The text entry points let no parse or conversion exception out: they answer nullopt and describe
 * the failure in the caller's NSError, if one was given.
 */
#include "platform/foundation/JSON.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

using namespace foundation_errors;

namespace {

// Not derived from std::exception, so it needs a catch clause of its own; a handler for
// std::exception alone would let it through.
struct InvalidValue {
    std::string reason;
};

// Recurses once per container level, with the top value at depth 0, and reports what JSON cannot
// hold by throwing InvalidValue. String bytes are not checked here: invalid UTF-8 only comes to
// light when the tree is dumped.
nlohmann::ordered_json convert(const Value& value, bool sortedKeys, int depth) {
    if (depth > 512) throw InvalidValue{"nesting too deep"};
    switch (value.type()) {
        case Value::Type::Null:
            return nullptr;
        case Value::Type::Bool:
            return *value.asBool();
        case Value::Type::Int:
            return *value.asInt();
        case Value::Type::UInt:
            return *value.asUInt();
        case Value::Type::Double: {
            double d = *value.asDouble();
            // Checked here because nlohmann's dump writes a non-finite number as null, which would
            // change the value without an error.
            if (!std::isfinite(d))
                throw InvalidValue{"Invalid number value (NaN or infinity) in JSON write"};
            return d;
        }
        case Value::Type::String:
            return *value.asString();
        case Value::Type::Data:
            throw InvalidValue{"Invalid type in JSON write (data)"};
        case Value::Type::Date:
            throw InvalidValue{"Invalid type in JSON write (date)"};
        case Value::Type::Array: {
            auto out = nlohmann::ordered_json::array();
            for (const auto& item : *value.asArray())
                out.push_back(convert(item, sortedKeys, depth + 1));
            return out;
        }
        case Value::Type::Dictionary: {
            auto out = nlohmann::ordered_json::object();
            const Dictionary& dict = *value.asDictionary();
            // The keys are unique already: appended directly, since the
            // object's own insertion searches every key before it.
            auto& members = out.get_ref<nlohmann::ordered_json::object_t&>();
            members.reserve(dict.size());
            if (sortedKeys) {
                // Sorting works on a copy of the keys, so the dictionary keeps its own order. Each
                // key came from this dictionary, which is why the result of find is dereferenced
                // untested.
                auto keys = dict.keys();
                std::sort(keys.begin(), keys.end());
                for (const auto& k : keys)
                    members.emplace_back(k, convert(*dict.find(k), sortedKeys, depth + 1));
            } else {
                for (const auto& [k, v] : dict)
                    members.emplace_back(k, convert(v, sortedKeys, depth + 1));
            }
            return out;
        }
    }
    // Reached only if type() matches none of the cases above, since the switch has no default.
    throw InvalidValue{"unknown value type"};
}

// A null error means the caller wants no details; the text is then dropped.
void setError(NSError* error, long long code, std::string text) {
    if (error) *error = NSError::withDescription(NSCocoaErrorDomain, code, std::move(text));
}

}  // namespace

// Any top-level value is accepted, a bare string or number too, unlike dataWithJSONObject. The
// reason for a failure is lost: every exception becomes nullopt.
std::optional<nlohmann::ordered_json> toJSON(const Value& value, bool sortedKeys) {
    try {
        return convert(value, sortedKeys, 0);
    } catch (...) {
        return std::nullopt;
    }
}

Value fromJSON(const nlohmann::ordered_json& json) {
    using T = nlohmann::ordered_json::value_t;
    switch (json.type()) {
        case T::null:
            return Value();
        case T::boolean:
            return Value(json.get<bool>());
        case T::number_integer:
            return Value(json.get<std::int64_t>());
        // nlohmann's parser reports non-negative integers as unsigned, so those that fit are
        // brought back to the signed type: 9223372036854775807 becomes an Int, 9223372036854775808
        // stays a UInt.
        case T::number_unsigned: {
            auto u = json.get<std::uint64_t>();
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return Value(static_cast<std::int64_t>(u));
            return Value(u);
        }
        case T::number_float:
            return Value(json.get<double>());
        case T::string:
            return Value(json.get_ref<const std::string&>());
        case T::array: {
            Array out;
            out.reserve(json.size());
            for (const auto& item : json) out.push_back(fromJSON(item));
            return Value(std::move(out));
        }
        case T::object: {
            Dictionary out;
            for (auto it = json.begin(); it != json.end(); ++it)
                out.set(it.key(), fromJSON(it.value()));
            return Value(std::move(out));
        }
        // Binary and discarded values have no counterpart here and become null.
        default:
            return Value();
    }
}

namespace {

// Builds the value while the text is read, with no tree in between: each
// object fills its dictionary through the dictionary's own index, so an
// object of many keys costs in proportion to its size. Of a key given twice
// the later value counts, in the place of the first.
class ValueReader final : public nlohmann::json_sax<nlohmann::ordered_json> {
  public:
    bool null() override { return add(Value()); }
    bool boolean(bool b) override { return add(Value(b)); }
    bool number_integer(number_integer_t i) override {
        return add(Value(static_cast<std::int64_t>(i)));
    }
    // Same split as in fromJSON, so a number gets the same type whether it comes from text or from
    // a tree.
    bool number_unsigned(number_unsigned_t u) override {
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return add(Value(static_cast<std::int64_t>(u)));
        return add(Value(static_cast<std::uint64_t>(u)));
    }
    // Integers too large for 64 bits arrive here too, so 18446744073709551616 becomes a double. A
    // non-finite number only raises the flag; JSONObjectWithData refuses the document after
    // parsing.
    bool number_float(number_float_t d, const string_t&) override {
        // e.g. 1e999 overflows to infinity
        if (!std::isfinite(d)) nonFinite = true;
        return add(Value(d));
    }
    bool string(string_t& text) override { return add(Value(std::move(text))); }
    bool binary(binary_t&) override { return add(Value()); }
    bool start_object(std::size_t) override {
        open_.push_back({Value(Dictionary{}), {}});
        return true;
    }
    // The name waits in the innermost open object until add takes it for the value that follows.
    bool key(string_t& name) override {
        open_.back().key = std::move(name);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override {
        open_.push_back({Value(Array{}), {}});
        return true;
    }
    bool end_array() override { return close(); }
    // Returning false stops the parser; the message is kept for the caller's NSError.
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& failure) override {
        error = failure.what();
        return false;
    }

    Value result;
    bool nonFinite = false;
    std::string error;

  private:
    // A container still being filled. Each level holds its own pending key, because a nested
    // object receives keys of its own before the outer member is stored; for an array the key
    // stays empty.
    struct Open {
        Value container;
        std::string key;
    };
    // Hands a finished value to the innermost open container, or makes it the result when none is
    // open. For {"a":[1]}, 1 goes into the array, the closed array goes under "a", and the closed
    // object becomes the result.
    bool add(Value value) {
        if (open_.empty()) {
            result = std::move(value);
            return true;
        }
        Open& top = open_.back();
        if (top.container.isArray())
            top.container.array().push_back(std::move(value));
        else
            top.container.dictionary().set(std::move(top.key), std::move(value));
        return true;
    }
    // The container must leave the stack before add runs, or it would be added to itself instead
    // of to its parent.
    bool close() {
        Value done = std::move(open_.back().container);
        open_.pop_back();
        return add(std::move(done));
    }
    std::vector<Open> open_;
};

}  // namespace

std::optional<Value> NSJSONSerialization::JSONObjectWithData(const Data& data, NSError* error,
                                                             bool allowFragments) {
    try {
        if (data.empty()) {
            setError(error, kReadCorrupt,
                     "The data couldn\u2019t be read because it isn\u2019t in the correct format. "
                     "(Unexpected end of file.)");
            return std::nullopt;
        }
        // Guard the recursive conversion below against absurd nesting.
        int depth = 0, maxDepth = 0;
        // Brackets inside strings do not nest, so the scan follows quotes and backslashes: in
        // "a\"[" the escaped quote does not end the string and the bracket is not counted.
        bool inString = false, escaped = false;
        for (auto c : data) {
            if (inString) {
                if (escaped)
                    escaped = false;
                else if (c == '\\')
                    escaped = true;
                else if (c == '"')
                    inString = false;
            } else if (c == '"')
                inString = true;
            else if (c == '[' || c == '{')
                maxDepth = std::max(maxDepth, ++depth);
            else if (c == ']' || c == '}')
                --depth;
        }
        // 512 nested containers pass and 513 are refused. This agrees with convert, where a scalar
        // inside 512 containers sits at depth 512, so the nesting of a document read here never
        // prevents writing it again.
        if (maxDepth > 512) {
            setError(error, kReadCorrupt,
                     "The data couldn\u2019t be read because it isn\u2019t in the correct format. "
                     "(Too many nested arrays or dictionaries.)");
            return std::nullopt;
        }
        ValueReader reader;
        // sax_parse is strict by default, so anything but whitespace after the first value is an
        // error too.
        if (!nlohmann::ordered_json::sax_parse(data.begin(), data.end(), &reader)) {
            setError(error, kReadCorrupt,
                     "The data couldn\u2019t be read because it isn\u2019t in the correct format. (" +
                         reader.error + ")");
            return std::nullopt;
        }
        if (!allowFragments && !reader.result.isArray() && !reader.result.isDictionary()) {
            setError(
                error, kReadCorrupt,
                "The data couldn\u2019t be read because it isn\u2019t in the correct format. (JSON "
                "text did not start with array or object and option to allow fragments not set.)");
            return std::nullopt;
        }
        if (reader.nonFinite) {
            setError(error, kReadCorrupt,
                     "The data couldn\u2019t be read because it isn\u2019t in the correct format. "
                     "(Number out of range.)");
            return std::nullopt;
        }
        // The result is a member of a local, which a plain return would copy, tree and all.
        return std::move(reader.result);
    } catch (const std::exception& e) {
        setError(
            error, kReadCorrupt,
            std::string(
                "The data couldn\u2019t be read because it isn\u2019t in the correct format. (") +
                e.what() + ")");
        return std::nullopt;
    } catch (...) {
        setError(error, kReadCorrupt,
                 "The data couldn\u2019t be read because it isn\u2019t in the correct format.");
        return std::nullopt;
    }
}

std::optional<Data> NSJSONSerialization::dataWithJSONObject(const Value& value, NSError* error,
                                                            bool sortedKeys, bool prettyPrinted) {
    try {
        // Checked before convert, which would take a scalar at the top as readily as a container.
        if (!value.isArray() && !value.isDictionary()) {
            setError(error, kWriteInvalid,
                     "Invalid top-level type in JSON write (" + typeName(value.type()) + ")");
            return std::nullopt;
        }
        auto json = convert(value, sortedKeys, 0);
        // Pretty printing indents by two spaces per level. This call is also where invalid UTF-8
        // throws, caught below as a std::exception.
        std::string text = prettyPrinted ? json.dump(2) : json.dump();
        return Data(text.begin(), text.end());
    } catch (const InvalidValue& e) {
        setError(error, kWriteInvalid, e.reason);
        return std::nullopt;
    } catch (const std::exception& e) {
        // e.g. invalid UTF-8 in a string
        setError(error, kWriteInvalid,
                 std::string("Invalid value in JSON write (") + e.what() + ")");
        return std::nullopt;
    } catch (...) {
        setError(error, kWriteInvalid, "Invalid value in JSON write");
        return std::nullopt;
    }
}

// Does the whole write and discards the text, so the answer covers everything that can fail there,
// string encoding included, at the cost of a full serialization.
bool NSJSONSerialization::isValidJSONObject(const Value& value) {
    return dataWithJSONObject(value).has_value();
}
