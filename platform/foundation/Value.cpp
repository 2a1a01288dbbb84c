/*
 * Carries out the reading, converting, comparing and printing of Value, and the Dictionary
 * operations that forward to its ordered map. Arrays and dictionaries sit behind shared pointers,
 * so copies of a Value share one container until array() or dictionary() is called on a copy,
 * which first detaches it. Numeric conversion and cross-kind equality rest on the same two range
 * bounds, so a double is cast to an integer only once it is known to fit. Printing recurses
 * through describe(), which appends to one output string.
 */
#include "platform/foundation/Value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <ostream>

// ---------------------------------------------------------------------------
// Dictionary

Dictionary::Dictionary(std::initializer_list<Entry> entries) {
    // Going through set() means a key repeated in the list keeps its first place but takes its
    // last value: a=1, b=2, a=3 gives a=3, b=2.
    for (const auto& e : entries) set(e.first, e.second);
}

const Value* Dictionary::find(std::string_view key) const {
    return entries_.find(key);
}

Value* Dictionary::find(std::string_view key) {
    return entries_.find(key);
}

void Dictionary::set(std::string key, Value value) {
    entries_.set(std::move(key), std::move(value));
}

bool Dictionary::remove(std::string_view key) {
    return entries_.remove(key);
}

void Dictionary::reserve(std::size_t count) {
    entries_.reserve(count);
}

// The result holds copies, so a caller can change the dictionary while walking the list.
std::vector<std::string> Dictionary::keys() const {
    std::vector<std::string> result;
    result.reserve(entries_.size());
    for (const auto& e : entries_) result.push_back(e.first);
    return result;
}

bool Dictionary::operator==(const Dictionary& other) const {
    // Keys are unique, so with equal sizes, finding each entry of one side in the other also
    // proves that the other has no extra keys.
    if (size() != other.size()) return false;
    for (const auto& e : entries_) {
        const Value* v = other.find(e.first);
        if (!v || !(*v == e.second)) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Value accessors

bool Value::isNumber() const {
    auto t = type();
    return t == Type::Int || t == Type::UInt || t == Type::Double;
}

std::optional<bool> Value::asBool() const {
    if (auto p = std::get_if<bool>(&v_)) return *p;
    return std::nullopt;
}

std::optional<std::string> Value::asString() const {
    if (auto p = std::get_if<std::string>(&v_)) return *p;
    return std::nullopt;
}

const ::Data* Value::asData() const {
    return std::get_if<::Data>(&v_);
}

std::optional<::Date> Value::asDate() const {
    if (auto p = std::get_if<::Date>(&v_)) return *p;
    return std::nullopt;
}

const ::Array* Value::asArray() const {
    // The pointer is borrowed: it is good only as long as some Value still holds this container.
    if (auto p = std::get_if<std::shared_ptr<::Array>>(&v_)) return p->get();
    return nullptr;
}

const ::Dictionary* Value::asDictionary() const {
    if (auto p = std::get_if<std::shared_ptr<::Dictionary>>(&v_)) return p->get();
    return nullptr;
}

namespace {
// Both powers of two are exact as doubles, while the largest int64 and uint64 values would round
// up to them. That is why the upper bounds below are exclusive.
constexpr double kTwo63 = 9223372036854775808.0;   // 2^63
constexpr double kTwo64 = 18446744073709551616.0;  // 2^64
}  // namespace

std::optional<std::int64_t> Value::asInt() const {
    // type() is the variant's index, so each std::get relies on the Type enumerators and the
    // Storage alternatives standing in the same order.
    switch (type()) {
        case Type::Bool:
            return std::get<bool>(v_) ? 1 : 0;
        case Type::Int:
            return std::get<std::int64_t>(v_);
        case Type::UInt: {
            auto u = std::get<std::uint64_t>(v_);
            // Checked before the cast, so 2^63 - 1 converts while 2^63 comes back absent instead
            // of negative.
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return std::nullopt;
            return static_cast<std::int64_t>(u);
        }
        case Type::Double: {
            // The fraction is dropped toward zero before the range test: 3.9 gives 3 and -3.9
            // gives -3.
            double d = std::trunc(std::get<double>(v_));
            // Casting NaN, an infinity or an out-of-range double to an integer is undefined, so
            // these must leave first. -2^63 itself fits and passes.
            if (!std::isfinite(d) || d < -kTwo63 || d >= kTwo63) return std::nullopt;
            return static_cast<std::int64_t>(d);
        }
        default:
            return std::nullopt;
    }
}

std::optional<std::uint64_t> Value::asUInt() const {
    switch (type()) {
        case Type::Bool:
            return std::get<bool>(v_) ? 1u : 0u;
        case Type::Int: {
            auto i = std::get<std::int64_t>(v_);
            if (i < 0) return std::nullopt;
            return static_cast<std::uint64_t>(i);
        }
        case Type::UInt:
            return std::get<std::uint64_t>(v_);
        case Type::Double: {
            // Truncating first lets -0.5 through as zero, while -1.0 is still refused as negative.
            double d = std::trunc(std::get<double>(v_));
            if (!std::isfinite(d) || d < 0 || d >= kTwo64) return std::nullopt;
            return static_cast<std::uint64_t>(d);
        }
        default:
            return std::nullopt;
    }
}

std::optional<double> Value::asDouble() const {
    switch (type()) {
        case Type::Bool:
            return std::get<bool>(v_) ? 1.0 : 0.0;
        case Type::Int:
            // Large integers round instead of coming back absent: 2^53 + 1 gives 2^53.
            return static_cast<double>(std::get<std::int64_t>(v_));
        case Type::UInt:
            return static_cast<double>(std::get<std::uint64_t>(v_));
        case Type::Double:
            return std::get<double>(v_);
        default:
            return std::nullopt;
    }
}

::Array& Value::array() {
    // Asking for an array turns a value of another type into an empty one, dropping what it held.
    auto* p = std::get_if<std::shared_ptr<::Array>>(&v_);
    // The second test covers a moved-from Value, whose variant still names an array although its
    // pointer is empty.
    if (!p || !*p) {
        v_ = std::make_shared<::Array>();
        return *std::get<std::shared_ptr<::Array>>(v_);
    }
    // A count above one means another Value holds this array, so it is copied before the caller
    // writes. Only this level is duplicated; nested containers stay shared until they are detached
    // in turn. Call array() again after copying the Value, since a reference taken earlier would
    // write into the array both now share.
    if (p->use_count() > 1) *p = std::make_shared<::Array>(**p);
    return **p;
}

::Dictionary& Value::dictionary() {
    auto* p = std::get_if<std::shared_ptr<::Dictionary>>(&v_);
    if (!p || !*p) {
        v_ = std::make_shared<::Dictionary>();
        return *std::get<std::shared_ptr<::Dictionary>>(v_);
    }
    // Same detaching as in array(), and the same limit on references kept across a copy.
    if (p->use_count() > 1) *p = std::make_shared<::Dictionary>(**p);
    return **p;
}

const Value& Value::operator[](std::string_view key) const {
    if (const ::Dictionary* d = asDictionary())
        if (const Value* v = d->find(key)) return *v;
    // Returning the shared null makes chained lookups work without checks: if "a" is missing,
    // v["a"]["b"] looks in null and yields null again.
    return null();
}

const Value& Value::null() {
    // A static object lets callers keep the returned reference after the lookup ends.
    static const Value kNull;
    return kNull;
}

// ---------------------------------------------------------------------------
// Equality

namespace {

// Compares as integers, because converting i to double could round it: 2^53 + 1 would wrongly
// match 2^53. The whole-number and range tests make the cast exact.
bool intEqualsDouble(std::int64_t i, double d) {
    if (!std::isfinite(d) || d != std::trunc(d)) return false;
    if (d < -kTwo63 || d >= kTwo63) return false;
    return static_cast<std::int64_t>(d) == i;
}

bool uintEqualsDouble(std::uint64_t u, double d) {
    if (!std::isfinite(d) || d != std::trunc(d)) return false;
    if (d < 0 || d >= kTwo64) return false;
    return static_cast<std::uint64_t>(d) == u;
}

}  // namespace

bool Value::operator==(const Value& other) const {
    // Numbers are handled before the type comparison because equal numbers may be of different
    // kinds.
    if (isNumber() && other.isNumber()) {
        const auto& a = v_;
        const auto& b = other.v_;
        if (auto ai = std::get_if<std::int64_t>(&a)) {
            if (auto bi = std::get_if<std::int64_t>(&b)) return *ai == *bi;
            // Without the sign test, -1 would cast to the largest uint64 and equal it.
            if (auto bu = std::get_if<std::uint64_t>(&b))
                return *ai >= 0 && static_cast<std::uint64_t>(*ai) == *bu;
            return intEqualsDouble(*ai, std::get<double>(b));
        }
        if (auto au = std::get_if<std::uint64_t>(&a)) {
            if (auto bi = std::get_if<std::int64_t>(&b))
                return *bi >= 0 && static_cast<std::uint64_t>(*bi) == *au;
            if (auto bu = std::get_if<std::uint64_t>(&b)) return *au == *bu;
            return uintEqualsDouble(*au, std::get<double>(b));
        }
        double ad = std::get<double>(a);
        if (auto bi = std::get_if<std::int64_t>(&b)) return intEqualsDouble(*bi, ad);
        if (auto bu = std::get_if<std::uint64_t>(&b)) return uintEqualsDouble(*bu, ad);
        // Follows floating-point rules, so NaN is unequal even to itself.
        return ad == std::get<double>(b);
    }
    // From here both sides hold the same alternative, so std::get cannot throw. A boolean against
    // a number also ends here, as unequal.
    if (type() != other.type()) return false;
    switch (type()) {
        case Type::Null:
            return true;
        case Type::Bool:
            return std::get<bool>(v_) == std::get<bool>(other.v_);
        case Type::String:
            return std::get<std::string>(v_) == std::get<std::string>(other.v_);
        case Type::Data:
            return std::get<::Data>(v_) == std::get<::Data>(other.v_);
        case Type::Date:
            return std::get<::Date>(v_) == std::get<::Date>(other.v_);
        case Type::Array: {
            const auto* a = asArray();
            const auto* b = other.asArray();
            // Copies that still share one array are equal at once, without visiting the elements.
            return a == b || *a == *b;
        }
        case Type::Dictionary: {
            const auto* a = asDictionary();
            const auto* b = other.asDictionary();
            return a == b || *a == *b;
        }
        default:
            return false;
    }
}

// ---------------------------------------------------------------------------
// Description

namespace {

std::string indentString(int level) {
    return std::string(static_cast<std::size_t>(level) * 4, ' ');
}

bool needsQuotes(const std::string& s) {
    if (s.empty()) return true;
    // Works on bytes, so any non-ASCII character forces quotes, as do spaces and hyphens: abc_1
    // stays bare, a-b does not.
    for (unsigned char c : s) {
        bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return true;
    }
    return false;
}

std::string describeString(const std::string& s) {
    if (!needsQuotes(s)) return s;
    std::string out = "\"";
    for (char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            // Other bytes pass through unchanged, which keeps UTF-8 sequences whole.
            default:
                out += c;
        }
    }
    out += '"';
    return out;
}

std::string describeDouble(double d) {
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
    char buf[64];
    // Without a precision, to_chars writes the shortest text that reads back as the same double,
    // so 0.1 stays 0.1 and 1.0 prints as 1. It adds no terminator, hence the end pointer.
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    return std::string(buf, r.ptr);
}

std::string hexBytes(const std::uint8_t* p, std::size_t n) {
    static const char* kHex = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += kHex[p[i] >> 4];
        s += kHex[p[i] & 15];
    }
    return s;
}

std::string describeData(const Data& d) {
    std::string out = "{length = " + std::to_string(d.size()) + ", bytes = 0x";
    // Up to 24 bytes are shown in full. Longer data shows its first and last 8, so 25 bytes leave
    // out the middle 9.
    if (d.size() <= 24) {
        out += hexBytes(d.data(), d.size());
    } else {
        out += hexBytes(d.data(), 8) + " ... " + hexBytes(d.data() + d.size() - 8, 8);
    }
    out += "}";
    return out;
}

std::string describeDate(const Date& date) {
    // Rounding down, not toward zero, keeps times before 1970 in their own second: -0.5 becomes
    // -1, which prints as 23:59:59 on 1969-12-31.
    double unix = std::floor(date.unixSeconds());
    // The limit, about 1.9 million years either side of 1970, keeps the year within an int and the
    // text within the buffer. Dates beyond it print as raw reference seconds.
    if (!std::isfinite(unix) || unix < -6e13 || unix > 6e13)
        return describeDouble(date.secondsSinceReferenceDate);
    std::time_t t = static_cast<std::time_t>(unix);
    std::tm tm{};
    if (!gmtime_r(&t, &tm)) return describeDouble(date.secondsSinceReferenceDate);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d +0000", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// Mirrors descriptionWithLocale:indent: — containers start with the
// indentation of their level, as the platform prints them.
void describe(const Value& v, int level, std::string& out) {
    // Each optional accessor below matches the type just tested, so its result is present.
    switch (v.type()) {
        case Value::Type::Null:
            out += "<null>";
            break;
        case Value::Type::Bool:
            out += *v.asBool() ? "1" : "0";
            break;
        case Value::Type::Int:
            out += std::to_string(*v.asInt());
            break;
        case Value::Type::UInt:
            out += std::to_string(*v.asUInt());
            break;
        case Value::Type::Double:
            out += describeDouble(*v.asDouble());
            break;
        case Value::Type::String:
            out += describeString(*v.asString());
            break;
        case Value::Type::Data:
            out += describeData(*v.asData());
            break;
        case Value::Type::Date:
            out += describeDate(*v.asDate());
            break;
        case Value::Type::Array: {
            const Array& a = *v.asArray();
            // The parent has already indented this line, so a nested array's opening bracket is
            // indented twice: at level 1 it follows 8 spaces, while its closing bracket follows 4.
            out += indentString(level) + "(";
            if (a.empty()) {
                out += "\n" + indentString(level) + ")";
                break;
            }
            for (std::size_t i = 0; i < a.size(); ++i) {
                out += "\n" + indentString(level + 1);
                describe(a[i], level + 1, out);
                // Commas only separate array elements; dictionary entries each end with a
                // semicolon, the last included.
                if (i + 1 < a.size()) out += ",";
            }
            out += "\n" + indentString(level) + ")";
            break;
        }
        case Value::Type::Dictionary: {
            const Dictionary& d = *v.asDictionary();
            out += indentString(level) + "{";
            for (const auto& [key, value] : d) {
                out += "\n" + indentString(level + 1) + describeString(key) + " = ";
                // A container value writes its own indentation after the equals sign, so at level
                // 1 four more spaces precede its brace.
                describe(value, level + 1, out);
                out += ";";
            }
            out += "\n" + indentString(level) + "}";
            break;
        }
    }
}

}  // namespace

std::string Value::description() const {
    std::string out;
    describe(*this, 0, out);
    return out;
}

std::string typeName(Value::Type type) {
    // With no default label, compilers that check enum switches can point out a Type added without
    // a name here.
    switch (type) {
        case Value::Type::Null:
            return "null";
        case Value::Type::Bool:
            return "bool";
        case Value::Type::Int:
            return "int";
        case Value::Type::UInt:
            return "uint";
        case Value::Type::Double:
            return "double";
        case Value::Type::String:
            return "string";
        case Value::Type::Data:
            return "data";
        case Value::Type::Date:
            return "date";
        case Value::Type::Array:
            return "array";
        case Value::Type::Dictionary:
            return "dictionary";
    }
    return "unknown";
}

std::ostream& operator<<(std::ostream& out, const Value& value) {
    return out << value.description();
}
