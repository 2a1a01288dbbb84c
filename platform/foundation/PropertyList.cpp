/*
 * Converts between Value trees and property-list bytes through libplist. Writing builds a node
 * tree recursively and then serializes it; reading tells binary from XML by the first bytes,
 * screens the input before libplist parses it, and converts the resulting nodes recursively.
 * Failures inside travel as exceptions, which the outer functions turn into an empty result and,
 * when the caller passed one, a filled NSError. A UID is carried as a dictionary with one special
 * key: reading produces that form for every UID node, and writing turns it back into a UID only on
 * request.
 */
#include "platform/foundation/PropertyList.h"

#include <plist/plist.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "platform/foundation/Error.h"

using namespace foundation_errors;

namespace {

// Bounds the recursion of both build and convert, so that a deeply nested value ends in an error
// instead of exhausting the stack. The root counts as depth 0.
constexpr int kMaxDepth = 512;

struct PlistDeleter {
    void operator()(void* p) const {
        if (p) plist_free(static_cast<plist_t>(p));
    }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

// Thrown by build at any depth and caught in write, where the reason becomes the error text. It
// does not derive from std::exception, so it needs its own catch clause.
struct WriteFailure {
    std::string reason;
};

// Callers may pass a null error when they want only the empty result.
void setPropertyListError(NSError* error, long long code, std::string text) {
    if (error) *error = NSError::withDescription(NSCocoaErrorDomain, code, std::move(text));
}

// Decodes each sequence to its code point, because checking the bit patterns alone would let
// overlong forms and surrogates through. An empty string is valid.
bool validUTF8(const std::string& s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t n = s.size(), i = 0;
    while (i < n) {
        unsigned char c = p[i];
        if (c == 0) return false;  // libplist keeps C strings
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        std::uint32_t cp;
        if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else
            return false;
        // A sequence cut off by the end of the text is refused before its missing bytes are read.
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // Each length has a smallest code point it may carry, so C0 80, which decodes to 0, is
        // refused as overlong. ED A0 80 decodes to 0xD800, a surrogate, and F4 90 80 80 to
        // 0x110000, past the last code point.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
            cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

// Appends the lowest `bytes` bytes of v, most significant first, as the binary format wants them:
// 17 in 8 bytes is seven zeros and then 0x11.
void putBigEndian(std::string& out, std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// libplist 2.2 creates dates from int32 seconds only; to keep the full
// range and microseconds we let it read a one-object binary plist instead.
plist_t newDate(double secondsSinceReference) {
    // The 8-byte header is followed by the date marker at offset 8 and the double's bytes at 9 to
    // 16. The one-byte offset table therefore sits at 17, and the 32-byte trailer ends the text.
    // These offsets depend on each other, so a change to one part means recomputing the rest.
    std::string bin = "bplist00";
    bin += static_cast<char>(0x33);
    std::uint64_t bits;
    std::memcpy(&bits, &secondsSinceReference, sizeof bits);
    putBigEndian(bin, bits, 8);
    bin += static_cast<char>(0x08);  // offset table: object 0 at offset 8
    bin += std::string(6, '\0');
    bin += static_cast<char>(1);  // offset int size
    bin += static_cast<char>(1);  // object ref size
    putBigEndian(bin, 1, 8);      // number of objects
    putBigEndian(bin, 0, 8);      // top object
    putBigEndian(bin, 17, 8);     // offset table offset
    plist_t node = nullptr;
    plist_from_bin(bin.data(), static_cast<std::uint32_t>(bin.size()), &node);
    return node;
}

// libplist 2.2 creates every integer as a signed 8-byte one; an unsigned value
// above INT64_MAX is marked as such only when read from XML digits.
plist_t newBigUnsigned(std::uint64_t u) {
    // The text holds only digits from to_string, so nothing in it needs escaping. The caller owns
    // the node, which stays null if libplist refuses the text.
    std::string xml = "<plist version=\"1.0\"><integer>" + std::to_string(u) + "</integer></plist>";
    plist_t node = nullptr;
    plist_from_xml(xml.data(), static_cast<std::uint32_t>(xml.size()), &node);
    return node;
}

// Serializes a single node to binary, so that we can read what libplist's
// getters truncate (dates) or hide (whether an integer is unsigned).
std::string nodeToBinary(plist_t node) {
    // The object lands directly after the 8-byte header, so callers find its marker at index 8 and
    // its content from index 9. The result is empty when libplist produces nothing, which is why
    // callers check the size first.
    char* bin = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(node, &bin, &length);
    std::string out;
    if (bin) {
        out.assign(bin, length);
        plist_to_bin_free(bin);
    }
    return out;
}

// Returns a node that the caller owns and never null: each failure leaves by exception. With
// `uids` set, a dictionary in the UID form becomes a UID node; the flag is passed down unchanged,
// so it holds for the whole tree.
plist_t build(const Value& value, bool uids, int depth) {
    if (depth > kMaxDepth) throw WriteFailure{"Property list nested too deeply"};
    plist_t node = nullptr;
    switch (value.type()) {
        case Value::Type::Null:
            throw WriteFailure{
                "Property list invalid for format: null is not a property-list value"};
        case Value::Type::Bool:
            node = plist_new_bool(*value.asBool() ? 1 : 0);
            break;
        case Value::Type::Int:
            // A negative number goes through as its two's complement bits: -1 becomes 2^64 - 1.
            // convert casts such a value back to signed when the node is not stored as a 16-byte
            // integer.
            node = plist_new_uint(static_cast<std::uint64_t>(*value.asInt()));
            break;
        case Value::Type::UInt: {
            std::uint64_t u = *value.asUInt();
            // Up to INT64_MAX the signed and unsigned readings agree, so the plain constructor is
            // enough; the detour through XML is only for larger values.
            node = u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                       ? newBigUnsigned(u)
                       : plist_new_uint(u);
            break;
        }
        case Value::Type::Double:
            node = plist_new_real(*value.asDouble());
            break;
        case Value::Type::String: {
            auto s = *value.asString();
            if (!validUTF8(s))
                throw WriteFailure{
                    "Property list invalid for format: string is not valid UTF-8 or holds NUL"};
            node = plist_new_string(s.c_str());
            break;
        }
        case Value::Type::Data: {
            const Data& d = *value.asData();
            node = plist_new_data(reinterpret_cast<const char*>(d.data()), d.size());
            break;
        }
        case Value::Type::Date: {
            double s = value.asDate()->secondsSinceReferenceDate;
            if (!std::isfinite(s))
                throw WriteFailure{"Property list invalid for format: date is not finite"};
            node = newDate(s);
            break;
        }
        case Value::Type::Array: {
            // The smart pointer owns the array while its items are built, so a throw from a nested
            // build frees what was already added. Each appended item belongs to the array, and
            // release hands the whole to the caller.
            PlistPtr array(plist_new_array());
            for (const auto& item : *value.asArray())
                plist_array_append_item(array.get(), build(item, uids, depth + 1));
            node = array.release();
            break;
        }
        case Value::Type::Dictionary: {
            if (uids)
                if (auto uid = plist_uid::get(value)) {
                    node = plist_new_uid(*uid);
                    break;
                }
            PlistPtr dict(plist_new_dict());
            for (const auto& [key, item] : *value.asDictionary()) {
                if (!validUTF8(key))
                    throw WriteFailure{
                        "Property list invalid for format: key is not valid UTF-8 or holds NUL"};
                plist_dict_set_item(dict.get(), key.c_str(), build(item, uids, depth + 1));
            }
            node = dict.release();
            break;
        }
    }
    // Catches a null node from any of the constructors above, so that no parent receives one.
    if (!node) throw WriteFailure{"Property list invalid for format"};
    return node;
}

// libplist 2.2 aborts (assert) when asked for a string or key holding a NUL
// character, so such input is refused before libplist sees it. XML may not
// hold NUL at all; in binary we check every string object of the object
// table (and refuse a table we cannot walk).
bool binaryStringsAreSafe(const std::uint8_t* p, std::size_t n) {
    // The smallest input that can be walked has the 8-byte header and the 32-byte trailer;
    // anything shorter would put the trailer before the start of the buffer.
    if (n < 8 + 32) return false;
    const std::uint8_t* trailer = p + n - 32;
    auto be = [](const std::uint8_t* q, unsigned bytes) {
        std::uint64_t v = 0;
        for (unsigned i = 0; i < bytes; ++i) v = (v << 8) | q[i];
        return v;
    };
    // The trailer gives the width of one table entry at byte 6, the object count at 8 and the
    // table's position at 24. A width above 8 would not fit the 64-bit accumulator.
    unsigned offsetSize = trailer[6];
    if (offsetSize < 1 || offsetSize > 8) return false;
    std::uint64_t count = be(trailer + 8, 8);
    std::uint64_t table = be(trailer + 24, 8);
    std::uint64_t end = n - 32;
    // Compares by division so that a huge count cannot wrap a product. With 10 bytes between table
    // and trailer and entries of 2 bytes, at most 5 objects are accepted.
    if (table > end || count > (end - table) / offsetSize) return false;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t off = be(p + table + i * offsetSize, offsetSize);
        // Objects must lie between the header and the offset table; the later bounds are measured
        // against the table for the same reason.
        if (off < 8 || off >= table) return false;
        std::uint8_t marker = p[off];
        unsigned kind = marker >> 4;
        // The high half of the marker is the kind: 5 is an ASCII string and 6 a UTF-16 one.
        // Dictionary keys are string objects in the same table, so they are checked here too.
        if (kind != 0x5 && kind != 0x6) continue;
        std::uint64_t length = marker & 0x0F;
        std::uint64_t start = off + 1;
        // A low half of 15 means that an integer object with the real length follows. For 5F 10 14
        // the integer is one byte wide, the length is 20 and the text starts three bytes after the
        // marker.
        if (length == 0x0F) {
            if (start >= table) return false;
            std::uint8_t intMarker = p[start];
            if ((intMarker & 0xF0) != 0x10) return false;
            unsigned bytes = 1u << (intMarker & 0x0F);
            // The width is a power of two taken from the input, up to 2^15, so it is limited
            // before any byte is read.
            if (bytes > 8 || start + 1 + bytes > table) return false;
            length = be(p + start + 1, bytes);
            start += 1 + bytes;
        }
        std::uint64_t size = kind == 0x5 ? length : length * 2;
        // UTF-16 lengths count two-byte units. Doubling a huge length can wrap to a small size
        // that would pass the next test, so the undoubled length is checked first.
        if (kind == 0x6 && length > (table - start) / 2) return false;
        if (size > table - start) return false;
        if (kind == 0x5) {
            if (std::memchr(p + start, 0, size)) return false;
        } else {
            // Only a zero pair on a unit boundary is a NUL character; a single zero byte is
            // normal, as in 00 41 for "A".
            for (std::uint64_t k = 0; k < size; k += 2)
                if (p[start + k] == 0 && p[start + k + 1] == 0) return false;
        }
    }
    return true;
}

// The reading side's counterpart of WriteFailure: thrown by convert and caught in
// propertyListWithData.
struct ReadFailure {
    std::string reason;
};

std::uint64_t readBigEndian(const std::string& s, std::size_t at, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
}

// Copies everything it needs out of the node, so the result stays valid after the tree is freed.
// The node remains the caller's.
Value convert(plist_t node, int depth) {
    if (!node) throw ReadFailure{"missing object"};
    if (depth > kMaxDepth) throw ReadFailure{"nested too deeply"};
    switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            std::uint8_t b = 0;
            plist_get_bool_val(node, &b);
            return Value(b != 0);
        }
        case PLIST_UINT: {
            std::uint64_t u = 0;
            plist_get_uint_val(node, &u);
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return Value(static_cast<std::int64_t>(u));
            // Above INT64_MAX: unsigned only when stored as a 16-byte integer.
            std::string bin = nodeToBinary(node);
            // 0x14 marks an integer of 2^4 = 16 bytes. A stored 2^64 - 1 with that marker stays
            // unsigned, while the same 64 bits in an 8-byte integer read as -1.
            if (bin.size() > 8 && static_cast<unsigned char>(bin[8]) == 0x14) return Value(u);
            return Value(static_cast<std::int64_t>(u));
        }
        case PLIST_REAL: {
            double d = 0;
            plist_get_real_val(node, &d);
            return Value(d);
        }
        case PLIST_STRING: {
            std::uint64_t length = 0;
            // This pointer belongs to the node and must not be freed, unlike the buffer that the
            // data getter below allocates.
            const char* s = plist_get_string_ptr(node, &length);
            return Value(s ? std::string(s, length) : std::string());
        }
        case PLIST_DATA: {
            char* bytes = nullptr;
            std::uint64_t length = 0;
            plist_get_data_val(node, &bytes, &length);
            Data d;
            if (bytes)
                d.assign(reinterpret_cast<std::uint8_t*>(bytes),
                         reinterpret_cast<std::uint8_t*>(bytes) + length);
            std::free(bytes);
            return Value(std::move(d));
        }
        case PLIST_DATE: {
            std::string bin = nodeToBinary(node);
            // 0x33 marks a date, whose 8 bytes are copied bit for bit into a double, the reverse
            // of newDate. If the bytes do not have that shape, libplist's own getter supplies
            // whole seconds and microseconds.
            if (bin.size() >= 17 && static_cast<unsigned char>(bin[8]) == 0x33) {
                std::uint64_t bits = readBigEndian(bin, 9, 8);
                double s;
                std::memcpy(&s, &bits, sizeof s);
                return Value(Date{s});
            }
            std::int32_t sec = 0, usec = 0;
            plist_get_date_val(node, &sec, &usec);
            return Value(Date{sec + usec / 1e6});
        }
        case PLIST_UID: {
            std::uint64_t u = 0;
            plist_get_uid_val(node, &u);
            return plist_uid::make(u);
        }
        case PLIST_ARRAY: {
            Array out;
            std::uint32_t n = plist_array_get_size(node);
            out.reserve(n);
            for (std::uint32_t i = 0; i < n; ++i)
                out.push_back(convert(plist_array_get_item(node, i), depth + 1));
            return Value(std::move(out));
        }
        case PLIST_DICT: {
            Dictionary out;
            plist_dict_iter it = nullptr;
            plist_dict_new_iter(node, &it);
            if (!it) throw ReadFailure{"unreadable dictionary"};
            // Frees the iterator on every way out, including a throw from a nested convert.
            struct IterFree {
                plist_dict_iter it;
                ~IterFree() { std::free(it); }
            } guard{it};
            for (;;) {
                char* key = nullptr;
                plist_t item = nullptr;
                plist_dict_next_item(node, it, &key, &item);
                // A null item is how libplist signals the end. The key is a copy owned by this
                // loop, so it is freed on both paths.
                if (!item) {
                    std::free(key);
                    break;
                }
                std::string k = key ? key : "";
                std::free(key);
                out.set(std::move(k), convert(item, depth + 1));
            }
            return Value(std::move(out));
        }
        default:
            throw ReadFailure{"unknown object type"};
    }
}

std::optional<Data> write(const Value& value, PropertyListFormat format, NSError* error,
                          bool uids) {
    // Shared by the plain and the UID-aware writers. No WriteFailure or standard exception, such
    // as one from a failed allocation, leaves this function.
    try {
        PlistPtr root(build(value, uids, 0));
        char* out = nullptr;
        std::uint32_t length = 0;
        if (format == PropertyListFormat::XML) {
            plist_to_xml(root.get(), &out, &length);
        } else {
            plist_to_bin(root.get(), &out, &length);
        }
        if (!out) {
            setPropertyListError(error, kWriteInvalid, "Property list could not be written");
            return std::nullopt;
        }
        // The bytes are copied because libplist's buffer has to go back through the free function
        // that matches the format.
        Data data(reinterpret_cast<std::uint8_t*>(out),
                  reinterpret_cast<std::uint8_t*>(out) + length);
        if (format == PropertyListFormat::XML)
            plist_to_xml_free(out);
        else
            plist_to_bin_free(out);
        return data;
    } catch (const WriteFailure& f) {
        setPropertyListError(error, kWriteInvalid, f.reason);
        return std::nullopt;
    } catch (const std::exception& e) {
        setPropertyListError(error, kWriteInvalid,
                             std::string("Property list could not be written (") + e.what() + ")");
        return std::nullopt;
    }
}

// Used alone when input is refused before conversion; when an exception ends the reading, its
// reason follows in parentheses.
const char* kCorrupt =
    "The data couldn\u2019t be read because it isn\u2019t in the correct format.";

}  // namespace

std::optional<Data> PropertyListSerialization::dataWithPropertyList(const Value& value,
                                                                    PropertyListFormat format,
                                                                    NSError* error) {
    return write(value, format, error, false);
}

std::optional<Value> PropertyListSerialization::propertyListWithData(const Data& data,
                                                                     NSError* error,
                                                                     PropertyListFormat* format) {
    try {
        // libplist takes 32-bit lengths, so a larger input is refused rather than cut short by the
        // cast below.
        if (data.empty() || data.size() > std::numeric_limits<std::uint32_t>::max()) {
            setPropertyListError(error, kReadCorrupt, kCorrupt);
            return std::nullopt;
        }
        const char* bytes = reinterpret_cast<const char*>(data.data());
        auto length = static_cast<std::uint32_t>(data.size());
        bool binary = data.size() >= 8 && std::memcmp(bytes, "bplist00", 8) == 0;
        plist_t raw = nullptr;
        if (binary) {
            // Has to run before plist_from_bin, which would otherwise meet the strings that make
            // libplist abort.
            if (!binaryStringsAreSafe(data.data(), data.size())) {
                setPropertyListError(error, kReadCorrupt, kCorrupt);
                return std::nullopt;
            }
            plist_from_bin(bytes, length, &raw);
        } else {
            // Only try XML on text that looks like it (libplist's XML reader
            // wants the <plist> element).
            std::string_view text(bytes, length);
            // The NUL test also turns away UTF-16 text, whose ASCII characters each contain a zero
            // byte.
            if (text.find("<plist") == std::string_view::npos ||
                text.find('\0') != std::string_view::npos) {
                setPropertyListError(error, kReadCorrupt, kCorrupt);
                return std::nullopt;
            }
            plist_from_xml(bytes, length, &raw);
        }
        PlistPtr root(raw);
        if (!root) {
            setPropertyListError(error, kReadCorrupt, kCorrupt);
            return std::nullopt;
        }
        Value value = convert(root.get(), 0);
        // Set only after the conversion succeeded, so on failure the caller's variable keeps its
        // old value.
        if (format) *format = binary ? PropertyListFormat::Binary : PropertyListFormat::XML;
        return value;
    } catch (const ReadFailure& f) {
        setPropertyListError(error, kReadCorrupt, std::string(kCorrupt) + " (" + f.reason + ")");
        return std::nullopt;
    } catch (const std::exception& e) {
        setPropertyListError(error, kReadCorrupt, std::string(kCorrupt) + " (" + e.what() + ")");
        return std::nullopt;
    }
}

namespace plist_uid {

// The inverse of get. A dictionary from ordinary data that happens to have just this key and an
// integer looks the same.
Value make(std::uint64_t uid) {
    Dictionary d;
    d.set(kKey, Value(uid));
    return Value(std::move(d));
}

std::optional<std::uint64_t> get(const Value& value) {
    const Dictionary* d = value.asDictionary();
    // Exactly one entry is required, so a dictionary that has the key beside others keeps all its
    // content.
    if (!d || d->size() != 1) return std::nullopt;
    const Value* v = d->find(kKey);
    if (!v || !v->isInteger()) return std::nullopt;
    return v->asUInt();
}

std::optional<Data> dataWithUIDs(const Value& value, PropertyListFormat format, NSError* error) {
    // In XML the UID form is written as the plain dictionary it is.
    return write(value, format, error, format == PropertyListFormat::Binary);
}

}  // namespace plist_uid
