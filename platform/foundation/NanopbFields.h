#pragma once
// The few nanopb pieces every codec needs, written once: callbacks that
// write or read a bytes or string field whole, and the size-then-encode of
// a message into a buffer of exactly its size.
//
// Byte fields go through callbacks because nanopb's own byte arrays and
// counts are 16 bits wide in the system's runtime; a callback moves any
// size whole. Header only: it needs the nanopb runtime that the including
// target's generated codecs already bring.

#include <pb_decode.h>
#include <pb_encode.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nanopb {

// A field callback that writes `bytes` (a std::string or byte vector, which must
// outlive the encoding) as one length-delimited field.
template <class Bytes>
pb_callback_t bytesField(const Bytes& bytes) {
    pb_callback_t callback{};
    callback.funcs.encode = [](pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
        const auto* value = static_cast<const Bytes*>(*arg);
        return pb_encode_tag_for_field(stream, field) &&
               pb_encode_string(stream, reinterpret_cast<const pb_byte_t*>(value->data()),
                                value->size());
    };
    callback.arg = const_cast<Bytes*>(&bytes);
    return callback;
}

// A field callback that reads one length-delimited field whole into `bytes`
// (a std::string or byte vector); a repeated field keeps the last.
template <class Bytes>
pb_callback_t readBytesField(Bytes& bytes) {
    pb_callback_t callback{};
    callback.funcs.decode = [](pb_istream_t* stream, const pb_field_t*, void** arg) {
        auto* value = static_cast<Bytes*>(*arg);
        value->resize(stream->bytes_left);
        return pb_read(stream, reinterpret_cast<pb_byte_t*>(value->data()), value->size());
    };
    callback.arg = &bytes;
    return callback;
}

// Sizes `message`, takes a buffer of exactly that size from `allocate`
// (std::size_t -> pb_byte_t*, null when it has none) and encodes into it;
// answers the size. Nothing on failure, with `error` saying which pass
// failed and nanopb's reason ("for size: ..." or "for bytes: ..."); a
// message whose callbacks write a different size the second time fails too.
template <class Allocate>
std::optional<std::size_t> encodeSized(const pb_msgdesc_t* fields, const void* message,
                                       Allocate&& allocate, std::string& error) {
    pb_ostream_t sizing = PB_OSTREAM_SIZING;
    if (!pb_encode(&sizing, fields, message)) {
        error = std::string("for size: ") + PB_GET_ERROR(&sizing);
        return std::nullopt;
    }
    const std::size_t size = sizing.bytes_written;
    pb_byte_t* buffer = allocate(size);
    if (buffer == nullptr) {
        error = "for bytes: no buffer";
        return std::nullopt;
    }
    pb_ostream_t stream = pb_ostream_from_buffer(buffer, size);
    if (!pb_encode(&stream, fields, message)) {
        error = std::string("for bytes: ") + PB_GET_ERROR(&stream);
        return std::nullopt;
    }
    if (stream.bytes_written != size) {
        error = "for bytes: the size changed between the passes";
        return std::nullopt;
    }
    return size;
}

// The same into a byte vector of its own.
inline std::optional<std::vector<std::uint8_t>> encodeMessage(const pb_msgdesc_t* fields,
                                                              const void* message,
                                                              std::string& error) {
    std::vector<std::uint8_t> bytes;
    const auto size = encodeSized(
        fields, message,
        [&](std::size_t wanted) {
            // Never null, also for an empty message.
            bytes.reserve(wanted > 0 ? wanted : 1);
            bytes.resize(wanted);
            return bytes.data();
        },
        error);
    if (!size) return std::nullopt;
    return bytes;
}

}  // namespace nanopb
