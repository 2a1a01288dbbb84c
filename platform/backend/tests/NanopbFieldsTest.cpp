#include "platform/foundation/NanopbFields.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "RZRCTRReport.pb.h"
#include "platform/testing/SourceFiles.h"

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
        // Bytes the callback writes in the first and second pass; -1 fails.
        int sizes[2];
        const char* error;
    };
    const Case cases[] = {
        {"longer the second time", {3, 9}, "for bytes: "},
        {"shorter the second time", {9, 3}, "for bytes: the size changed"},
        {"failing at once", {-1, 3}, "for size: "},
        {"failing the second time", {3, -1}, "for bytes: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        struct Passes {
            const int* sizes;
            int pass = 0;
        } passes{c.sizes};
        rzrctr_ReportFile file = rzrctr_ReportFile_init_zero;
        file.contents.arg = &passes;
        file.contents.funcs.encode = [](pb_ostream_t* stream, const pb_field_t* field,
                                        void* const* arg) {
            auto* p = static_cast<Passes*>(*arg);
            const int size = p->sizes[p->pass++ % 2];
            if (size < 0) return false;
            const std::string text(static_cast<std::size_t>(size), 'x');
            return pb_encode_tag_for_field(stream, field) &&
                   pb_encode_string(stream, reinterpret_cast<const pb_byte_t*>(text.data()),
                                    text.size());
        };
        std::string error;
        EXPECT_FALSE(nanopb::encodeMessage(rzrctr_ReportFile_fields, &file, error));
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    }
}

// Sizing a message and then encoding it into a buffer of that size is done
// by the helper alone, which checks that both passes agree.
TEST(NanopbFieldsTest, NoOtherSourceSizesAndEncodesByItself) {
    std::string offenders;
    const auto scanned =
        sim::forEachProjectSource([&](const std::string& relative, const std::string& text) {
            if (relative == "platform/foundation/NanopbFields.h") return;
            const bool sizes = text.find("pb_get_encoded_size") != std::string::npos ||
                               text.find("PB_OSTREAM_SIZING") != std::string::npos;
            if (sizes && (text.find("pb_get_encoded_size") != std::string::npos ||
                          text.find("pb_ostream_from_buffer") != std::string::npos))
                offenders += relative + " ";
        });
    EXPECT_GT(scanned, 100u);
    EXPECT_EQ(offenders, "");
}

}  // namespace
