// The measurement batch as the service reads it, with its own reader rather
// than the client's codecs, so a test checks what really went on the wire.

#include <openssl/evp.h>

#include <cstring>

#include "platform/backend/MeasurementBackend.h"
#include "platform/backend/Wire.h"

namespace sim {

namespace {

using wire::forEachField;
using wire::Reader;

// The low three bits of a protocol-buffer key give the wire type and the bits above them the field
// number: a key of 10 is field 1 with type 2, length-delimited.
constexpr std::uint32_t kVarint = 0;
constexpr std::uint32_t kFixed64 = 1;
constexpr std::uint32_t kBytes = 2;
constexpr std::uint32_t kFixed32 = 5;
// decodeBundle reads the checksum from this field and withoutChecksum leaves the same field out,
// so both must go by this one number.
constexpr std::uint32_t kBundleChecksumField = 47;
// Parameters nest; deeper ones are refused rather than followed.
constexpr int kMaxParamDepth = 8;

// Reads a little-endian value of 8 bytes, or of 4 for every type but kFixed64, so the caller must
// have checked the type first. The position is worked out from what the reader has left: with 20
// bytes of data and 12 remaining, the value starts at offset 8. That holds only if data is the
// very string r reads from.
bool fixed(Reader& r, const std::string& data, std::uint32_t type, std::uint64_t& out) {
    const std::size_t size = type == kFixed64 ? 8 : 4;
    if (r.remaining() < size) return false;
    const std::size_t offset = data.size() - r.remaining();
    out = 0;
    // The first byte is the least significant: 01 02 00 00 gives 0x0201, or 513. Going through
    // uint8_t keeps a byte of 0x80 or more from being sign-extended over the higher bits where
    // char is signed.
    for (std::size_t i = 0; i < size; ++i)
        out |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(data[offset + i])) << (8 * i);
    // The bytes were taken from data directly, so the reader still stands before them and has to
    // be moved past the value here.
    return r.skip(type);
}

// Accepts either width and lets the wire type, not the field number, decide which one it is. The
// type test comes before the call to fixed, which would read any other type as 4 bytes.
bool floating(Reader& r, const std::string& data, std::uint32_t type, double& out) {
    std::uint64_t bits = 0;
    if ((type != kFixed64 && type != kFixed32) || !fixed(r, data, type, bits)) return false;
    if (type == kFixed64) {
        std::memcpy(&out, &bits, sizeof out);
    } else {
        // Narrowing to 32 bits before the copy picks the right half whatever the byte order of the
        // host. The bits 0x3F800000 become 1.0f, and widening a float to double loses nothing.
        const auto narrow = static_cast<std::uint32_t>(bits);
        float value = 0;
        std::memcpy(&value, &narrow, sizeof value);
        out = value;
    }
    return true;
}

// Takes the varint's 64 bits as two's complement, so a varint with all 64 bits set reads as -1.
// There is no zigzag decoding. A known field with another wire type is a failure, not something to
// skip.
bool integer(Reader& r, std::uint32_t type, std::int64_t& out) {
    std::uint64_t value = 0;
    if (type != kVarint || !r.varint(value)) return false;
    out = static_cast<std::int64_t>(value);
    return true;
}

// Also fetches the raw bytes of nested messages, so nothing here checks the content as text.
bool text(Reader& r, std::uint32_t type, std::string& out) {
    return type == kBytes && r.bytes(out);
}

// An optional member is set only from a field that decodes.
template <typename T, typename Decode>
bool optionalField(std::optional<T>& out, Decode decode) {
    // Decoding into a local leaves the member as it was when the field fails. When a field occurs
    // twice the later value replaces the earlier one whole, nested messages included; they are not
    // merged.
    T value{};
    if (!decode(value)) return false;
    out = std::move(value);
    return true;
}

// A length-delimited field holding one nested message.
template <typename T, typename Decode>
bool message(Reader& r, std::uint32_t type, T& out, Decode decode) {
    // The nested message gets a string of its own, which its decoder passes on as data; offsets
    // computed in fixed then count from the start of that message.
    std::string bytes;
    return text(r, type, bytes) && decode(bytes, out);
}

// One element of a repeated message member.
template <typename T, typename Decode>
bool appendMessage(Reader& r, std::uint32_t type, std::vector<T>& out, Decode decode) {
    // The element joins the list only once it has decoded completely, so a failure adds nothing
    // half-filled.
    T element{};
    if (!message(r, type, element, decode)) return false;
    out.push_back(std::move(element));
    return true;
}

// Repeated varints, packed or one per key.
bool varints(Reader& r, std::uint32_t type, std::vector<std::uint64_t>& out) {
    // A packed field holds varints back to back: the bytes 01 96 01 append 1 and 150. An empty
    // packed field appends nothing and succeeds. Values read before a broken one stay in out,
    // which does no harm as the failure makes the caller give up the message.
    std::uint64_t value = 0;
    if (type == kVarint) {
        if (!r.varint(value)) return false;
        out.push_back(value);
        return true;
    }
    std::string packed;
    if (type != kBytes || !r.bytes(packed)) return false;
    Reader p(packed);
    while (!p.done()) {
        if (!p.varint(value)) return false;
        out.push_back(value);
    }
    return true;
}

// The value a parameter or a user property holds, by its field's place among
// the value fields: text, integer, then a double or a float.
template <typename Holder>
bool value(Reader& r, const std::string& data, std::uint32_t type, std::uint32_t place,
           Holder& holder) {
    // Callers subtract the number of their first value field: parameter fields 2 to 5 and user
    // property fields 3 to 6 both become places 0 to 3. Places 2 and 3 share the last return,
    // since floating tells double from float by the wire type.
    if (place == 0)
        return optionalField(holder.stringValue,
                             [&](std::string& out) { return text(r, type, out); });
    if (place == 1)
        return optionalField(holder.intValue,
                             [&](std::int64_t& out) { return integer(r, type, out); });
    return optionalField(holder.doubleValue,
                         [&](double& out) { return floating(r, data, type, out); });
}

// Calls itself for nested parameters. An event's own parameters have depth 1, so eight levels
// decode and a ninth returns false, which fails the enclosing messages and with them the batch.
// The limit bounds the recursion on input that nests without end.
bool decodeParam(const std::string& data, MeasurementParam& param, int depth) {
    if (depth > kMaxParamDepth) return false;
    return forEachField(data, [&](Reader& r, std::uint32_t field, std::uint32_t type) {
        switch (field) {
            case 1:
                return text(r, type, param.name);
            case 2:
            case 3:
            case 4:
            case 5:
                // Field 2 is the first value field, so field 4 is passed as place 2, a
                // floating-point value.
                return value(r, data, type, field - 2, param);
            case 6:
                return appendMessage(r, type, param.nested,
                                     [&](const std::string& bytes, MeasurementParam& nested) {
                                         return decodeParam(bytes, nested, depth + 1);
                                     });
            default:
                return r.skip(type);
        }
    });
}

// Fields may come in any order. A scalar that is absent keeps its default, and one that occurs
// again overwrites the earlier value, while each parameter field adds an element.
bool decodeEvent(const std::string& data, MeasurementEvent& event) {
    return forEachField(data, [&](Reader& r, std::uint32_t field, std::uint32_t type) {
        switch (field) {
            case 1:
                return appendMessage(r, type, event.params,
                                     [](const std::string& bytes, MeasurementParam& param) {
                                         return decodeParam(bytes, param, 1);
                                     });
            case 2:
                return text(r, type, event.name);
            case 3:
                return integer(r, type, event.timestampMillis);
            case 4:
                return integer(r, type, event.previousTimestampMillis);
            default:
                return r.skip(type);
        }
    });
}

// Here the name is field 2 and the time field 1, the values starting one field later than in a
// parameter; hence the subtraction of 3 below.
bool decodeUserProperty(const std::string& data, MeasurementUserProperty& property) {
    return forEachField(data, [&](Reader& r, std::uint32_t field, std::uint32_t type) {
        switch (field) {
            case 1:
                return integer(r, type, property.setTimestampMillis);
            case 2:
                return text(r, type, property.name);
            case 3:
            case 4:
            case 5:
            case 6:
                return value(r, data, type, field - 3, property);
            default:
                return r.skip(type);
        }
    });
}

bool decodeResultData(const std::string& data, MeasurementResultData& result) {
    return forEachField(data, [&](Reader& r, std::uint32_t field, std::uint32_t type) {
        std::string bytes;
        switch (field) {
            case 1:
                return varints(r, type, result.status);
            case 2:
                return varints(r, type, result.results);
            case 3: {
                // Each entry is a small message of its own. A part that is absent stays 0, and the
                // pair is added all the same.
                std::int64_t id = 0, timestamp = 0;
                if (!text(r, type, bytes)) return false;
                const bool ok =
                    forEachField(bytes, [&](Reader& e, std::uint32_t f, std::uint32_t t) {
                        if (f == 1) return integer(e, t, id);
                        if (f == 2) return integer(e, t, timestamp);
                        return e.skip(t);
                    });
                if (!ok) return false;
                result.dynamicTimestamps.emplace_back(static_cast<std::int32_t>(id), timestamp);
                return true;
            }
            case 4: {
                std::int64_t id = 0;
                // varints yields unsigned values, so the times are gathered here first and
                // converted after the entry has decoded.
                std::vector<std::uint64_t> timestamps;
                if (!text(r, type, bytes)) return false;
                const bool ok =
                    forEachField(bytes, [&](Reader& e, std::uint32_t f, std::uint32_t t) {
                        if (f == 1) return integer(e, t, id);
                        if (f == 2) return varints(e, t, timestamps);
                        return e.skip(t);
                    });
                if (!ok) return false;
                // The conversion keeps the 64 bits, so a negative time sent as a ten-byte varint
                // comes out negative again.
                std::vector<std::int64_t> signedTimestamps(timestamps.begin(), timestamps.end());
                result.sequenceTimestamps.emplace_back(static_cast<std::int32_t>(id),
                                                       std::move(signedTimestamps));
                return true;
            }
            default:
                return r.skip(type);
        }
    });
}

bool decodeAudienceResult(const std::string& data, MeasurementAudienceResult& audience) {
    return forEachField(data, [&](Reader& r, std::uint32_t field, std::uint32_t type) {
        std::int64_t number = 0;
        switch (field) {
            case 1:
                if (!integer(r, type, number)) return false;
                audience.audienceID = static_cast<std::int32_t>(number);
                return true;
            case 2:
            case 3:
                // A result that is present but empty still sets the optional, which keeps it
                // distinct from one that was not sent.
                return optionalField(field == 2 ? audience.current : audience.previous,
                                     [&](MeasurementResultData& result) {
                                         return message(r, type, result, decodeResultData);
                                     });
            case 4:
                if (!integer(r, type, number)) return false;
                audience.newAudience = number != 0;
                return true;
            default:
                return r.skip(type);
        }
    });
}

// The bundle's bytes without its checksum fields, in their order.
bool withoutChecksum(const std::string& data, std::string& out) {
    // Works on the encoded bytes instead of encoding the decoded bundle again: fields that
    // decodeBundle skips, and the sender's field order, count towards the checksum but are not
    // kept in MeasurementBundle.
    Reader r(data);
    out.clear();
    while (!r.done()) {
        // Taken before the key is read, so the copied range covers key and value together.
        const std::size_t start = data.size() - r.remaining();
        std::uint32_t field = 0, type = 0;
        if (!r.key(field, type) || !r.skip(type)) return false;
        const std::size_t end = data.size() - r.remaining();
        // Drops every occurrence of the field. As a varint its key is (47 << 3) | 0 = 376, the two
        // bytes F8 02, and these go along with the value.
        if (field != kBundleChecksumField) out.append(data, start, end - start);
    }
    return true;
}

// Reads the fields first and verifies the checksum afterwards, as that needs the complete bytes. A
// wrong checksum still returns true and shows only in checksumMatches; false means the bytes
// themselves could not be read.
bool decodeBundle(const std::string& data, MeasurementBundle& bundle) {
    const bool ok = forEachField(data, [&](Reader& r, std::uint32_t field, std::uint32_t type) {
        switch (field) {
            case 2:
                return appendMessage(r, type, bundle.events, decodeEvent);
            case 3:
                return appendMessage(r, type, bundle.userProperties, decodeUserProperty);
            case 4:
                return integer(r, type, bundle.uploadTimestampMillis);
            case 5:
                return integer(r, type, bundle.startTimestampMillis);
            case 6:
                return integer(r, type, bundle.endTimestampMillis);
            case 8:
                return text(r, type, bundle.platform);
            case 14:
                return text(r, type, bundle.appID);
            case 18:
                return integer(r, type, bundle.uploadLibraryVersion);
            case 19:
                return text(r, type, bundle.resettableDeviceID);
            case 21:
                return text(r, type, bundle.appInstanceID);
            case 27:
                return text(r, type, bundle.vendorDeviceID);
            case 29:
                return appendMessage(r, type, bundle.audienceResults, decodeAudienceResult);
            case kBundleChecksumField:
                return optionalField(bundle.checksum,
                                     [&](std::int64_t& out) { return integer(r, type, out); });
            default:
                return r.skip(type);
        }
    });
    if (!ok) return false;
    // Without a checksum there is nothing to compare, and checksumMatches keeps its default of
    // true.
    if (bundle.checksum) {
        std::string stripped;
        if (!withoutChecksum(data, stripped)) return false;
        bundle.checksumMatches = measurementBundleChecksum(stripped) == *bundle.checksum;
    }
    return true;
}

}  // namespace

// The pointer leads into this event's own params, so it is valid only while the event lives and
// that vector is not changed.
const MeasurementParam* MeasurementEvent::param(const std::string& paramName) const {
    for (const auto& p : params) {
        if (p.name == paramName) return &p;
    }
    return nullptr;
}

std::int64_t measurementBundleChecksum(const std::string& encodedBundle) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(encodedBundle.data(), encodedBundle.size(), digest, &length, EVP_md5(),
                   nullptr) != 1 ||
        length != 16) {
        return 0;
    }
    std::uint64_t value = 0;
    // Shifts in digest bytes 8 to 15, so byte 8 ends up in the top position. If that byte is 0x80
    // or more the signed result is negative, which matches how integer reads the field.
    for (unsigned int i = 8; i < 16; ++i) value = (value << 8) | digest[i];
    return static_cast<std::int64_t>(value);
}

// A single bundle that fails makes the whole batch nullopt, including the bundles decoded before
// it. A batch without any bundle field is not an error at this level and comes back with an empty
// list.
std::optional<MeasurementBatch> decodeMeasurementBatch(const std::string& body,
                                                       std::string* reason) {
    MeasurementBatch batch;
    std::string failure;
    const bool ok = forEachField(body, [&](Reader& r, std::uint32_t field, std::uint32_t type) {
        if (field != 1) return r.skip(type);
        std::string bytes;
        MeasurementBundle bundle;
        if (!text(r, type, bytes) || !decodeBundle(bytes, bundle)) {
            // The number is the count of bundles decoded so far, so it starts at zero: a failure
            // in the third bundle is reported as "Bundle 2".
            failure = "Bundle " + std::to_string(batch.bundles.size()) + " does not decode.";
            return false;
        }
        batch.bundles.push_back(std::move(bundle));
        return true;
    });
    if (!ok) {
        // failure is still empty when the outer message broke rather than a bundle, which selects
        // the general text.
        if (reason) *reason = failure.empty() ? "The batch does not decode." : failure;
        return std::nullopt;
    }
    return batch;
}

}  // namespace sim
