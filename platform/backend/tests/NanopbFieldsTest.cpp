#include "platform/foundation/NanopbFields.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "RZRCTRReport.pb.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

std::optional<std::pair<std::string, Bytes>> roundTrip(const std::string& name,
                                                       const Bytes& contents, std::string& error) {
    rzrctr_ReportFile file = rzrctr_ReportFile_init_zero;
    file.filename = nanopb::bytesField(name);
    file.contents = nanopb::bytesField(contents);
    const auto encoded = nanopb::encodeMessage(rzrctr_ReportFile_fields, &file, error);
    if (!encoded) return std::nullopt;
    std::pair<std::string, Bytes> decoded;
    rzrctr_ReportFile read = rzrctr_ReportFile_init_zero;
    read.filename = nanopb::readBytesField(decoded.first);
    read.contents = nanopb::readBytesField(decoded.second);
    pb_istream_t stream = pb_istream_from_buffer(encoded->data(), encoded->size());
    if (!pb_decode(&stream, rzrctr_ReportFile_fields, &read)) return std::nullopt;
    return decoded;
}

// Byte fields pass whole whatever their size, past the 16-bit counts of
// nanopb's own arrays, and the encoded message is exactly as long as sized.
TEST(NanopbFieldsTest, ByteFieldsOfEverySizeRoundTripWhole) {
    const std::size_t sizes[] = {0, 1, 127, 128, 65535, 65536, 70000, 3u << 20};
    for (const std::size_t size : sizes) {
        SCOPED_TRACE(size);
        Bytes contents(size);
        for (std::size_t i = 0; i < size; ++i) contents[i] = static_cast<std::uint8_t>(i * 7);
        const std::string name(size % 300, 'n');
        std::string error;
        const auto decoded = roundTrip(name, contents, error);
        ASSERT_TRUE(decoded) << error;
        EXPECT_EQ(decoded->first, name);
        EXPECT_EQ(decoded->second, contents);
    }
}

// A message whose callback writes something else the second time is refused,
// not handed on short or padded.
TEST(NanopbFieldsTest, AMessageThatChangesBetweenThePassesIsRefused) {
    struct Case {
        const char* name;
        bool (*encode)(pb_ostream_t*, const pb_field_t*, void* const*);
        const char* error;
    };
    static int calls;
    const Case cases[] = {
        {"longer the second time",
         [](pb_ostream_t* stream, const pb_field_t* field, void* const*) {
             const std::string text(++calls == 1 ? 3 : 9, 'x');
             return pb_encode_tag_for_field(stream, field) &&
                    pb_encode_string(stream, reinterpret_cast<const pb_byte_t*>(text.data()),
                                     text.size());
         },
         "for bytes: "},
        {"shorter the second time",
         [](pb_ostream_t* stream, const pb_field_t* field, void* const*) {
             const std::string text(++calls == 1 ? 9 : 3, 'x');
             return pb_encode_tag_for_field(stream, field) &&
                    pb_encode_string(stream, reinterpret_cast<const pb_byte_t*>(text.data()),
                                     text.size());
         },
         "for bytes: the size changed"},
        {"failing at once", [](pb_ostream_t*, const pb_field_t*, void* const*) { return false; },
         "for size: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        calls = 0;
        rzrctr_ReportFile file = rzrctr_ReportFile_init_zero;
        file.contents.funcs.encode = c.encode;
        std::string error;
        EXPECT_FALSE(nanopb::encodeMessage(rzrctr_ReportFile_fields, &file, error));
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    }
}

}  // namespace
