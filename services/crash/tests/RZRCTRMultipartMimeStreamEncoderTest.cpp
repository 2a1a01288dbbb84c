/*
 * Checks the multipart body the encoder writes, byte for byte where the boundary is fixed, and the
 * headers it sets on a request. encodeWith runs a block against a memory stream with the boundary
 * B and returns what the stream collected; the block adds the parts, and encode frames them with
 * the opening header and the closing boundary. One test caps the stream so that writes fall short,
 * and the last one reads a part from disk and takes the boundary from the request's Content-Type.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/log/Log.h"
#include "platform/log/LogTesting.h"
#include "platform/testing/TemporaryFolder.h"
#include "services/crash/RZRCTRMultipartMimeStreamEncoder.h"
#include "services/util/ZVULoggerTesting.h"

namespace {

std::string text(const Data& data) {
    return std::string(data.begin(), data.end());
}

Data bytes(const std::string& s) {
    return Data(s.begin(), s.end());
}

// The length is read after encode, when it covers the closing line too, and encode must have
// closed the stream by then. The default capacity sets no practical limit on what the stream
// collects.
std::string encodeWith(const RZRCTRMultipartMimeStreamEncoder::EncodeBlock& block,
                       std::uint64_t* length = nullptr, std::size_t capacity = SIZE_MAX) {
    auto stream = std::make_shared<NSMemoryOutputStream>(capacity);
    auto encoder = RZRCTRMultipartMimeStreamEncoder::encoderWithStream(stream, std::string("B"));
    encoder->encode(block);
    if (length) *length = encoder->length();
    EXPECT_FALSE(stream->isOpen());
    return text(stream->dataWritten());
}

TEST(RZRCTRMultipartMimeStreamEncoderTest, PartsAreLaidOutAsFormData) {
    using Encoder = RZRCTRMultipartMimeStreamEncoder;
    struct Case {
        std::string name;
        Encoder::EncodeBlock block;
        std::string body;
    };
    const std::string head = "MIME-Version: 1.0\r\n";
    const std::string foot = "--B--\r\n";
    // Only the file with a given type gets a Content-Transfer-Encoding line; without a type it
    // falls back to application/octet-stream and that line is left out. Values go out as
    // text/plain, a number as its digits.
    const std::vector<Case> cases = {
        {"value", [](Encoder& e) { e.addValue(Value("1"), "a"); },
         head +
             "--B\r\nContent-Disposition: form-data; name=\"a\"\r\nContent-Type: "
             "text/plain\r\n\r\n1\r\n" +
             foot},
        {"number", [](Encoder& e) { e.addValue(Value(7), "n"); },
         head +
             "--B\r\nContent-Disposition: form-data; name=\"n\"\r\nContent-Type: "
             "text/plain\r\n\r\n7\r\n" +
             foot},
        {"typed file",
         [](Encoder& e) { e.addFileData(bytes("xy"), "f.json", "application/json", "file"); },
         head +
             "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f.json\"\r\n"
             "Content-Type: application/json\r\nContent-Transfer-Encoding: binary\r\n\r\nxy\r\n" +
             foot},
        {"untyped file",
         [](Encoder& e) { e.addFileData(bytes("z"), "f.bin", std::nullopt, "file"); },
         head +
             "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f.bin\"\r\n"
             "Content-Type: application/octet-stream\r\n\r\nz\r\n" +
             foot},
        {"refused",
         [](Encoder& e) {
             // Empty data, an empty file or field name and a null value are refused with nothing
             // of the part written. The body is then just the 19-byte header and the 7-byte
             // closing line, 26 bytes.
             e.addFileData({}, "f", std::nullopt, "empty");
             e.addFileData(bytes("z"), "", std::nullopt, "file");
             e.addFileData(bytes("z"), "f", std::nullopt, "");
             e.addValue(Value(), "a");
             e.addValue(Value("1"), "");
         },
         head + foot},
    };
    for (const auto& c : cases) {
        std::uint64_t length = 0;
        EXPECT_EQ(encodeWith(c.block, &length), c.body) << c.name;
        EXPECT_EQ(length, c.body.size()) << c.name;
    }
}

TEST(RZRCTRMultipartMimeStreamEncoderTest, RefusalsAreLogged) {
    sim::LogCapture capture;
    encodeWith([](RZRCTRMultipartMimeStreamEncoder& e) {
        e.addFileData({}, "f", std::nullopt, "empty");
        e.addValue(Value(), "a");
        e.addFileData(bytes("z"), "", std::nullopt, "file");
    });
    sim::flushZVULogger();
    EXPECT_TRUE(capture.containsSubstring("Unable to MIME encode data with zero length (empty)"));
    EXPECT_TRUE(capture.containsSubstring("name (a) or value ("));
    EXPECT_TRUE(capture.containsSubstring("name (file) or fieldname () is invalid"));
}

TEST(RZRCTRMultipartMimeStreamEncoderTest, ContentLengthMatchesTheBytesCollectedAfterShortWrites) {
    // The full body would be 246 bytes: 19 for the header, 82 for the value part, 138 for the file
    // part and 7 for the closing line. The capacities are all smaller, so the cut falls inside the
    // header at 5, right after it at 19, in the value part at 95 and in the file part at 110. The
    // length must count what the stream took, not what was offered, or Content-Length would
    // disagree with the body.
    for (std::size_t capacity : {0u, 5u, 19u, 20u, 40u, 80u, 95u, 110u, 150u}) {
        std::uint64_t length = 0;
        const std::string body = encodeWith(
            [](RZRCTRMultipartMimeStreamEncoder& e) {
                e.addValue(Value("value"), "a");
                e.addFileData(bytes(std::string(30, 'x')), "f", std::nullopt, "file");
            },
            &length, capacity);
        EXPECT_EQ(length, body.size()) << capacity;
    }
}

TEST(RZRCTRMultipartMimeStreamEncoderTest, PopulatesARequestFromAFile) {
    sim::TemporaryFolder folder("mime");
    const auto path = folder / "report.txt";
    // The temporary stream closes at the end of this statement, so the contents are written out
    // before the encoder opens the file.
    std::ofstream(path) << "contents";
    NSURLRequest request(*NSURL::URLWithString("https://h.test/upload"));
    RZRCTRMultipartMimeStreamEncoder::populateRequest(request, [&](auto& e) {
        e.addFile(NSURL::fileURLWithPath(path.string()), "r.txt", "text/plain", "report");
        // A missing file drops only its own part; the request still gets a body with the other
        // one.
        e.addFile(NSURL::fileURLWithPath(path.string() + ".missing"), "m.txt", std::nullopt,
                  "gone");
    });
    std::filesystem::remove(path);
    ASSERT_TRUE(request.HTTPBody);
    const std::string body = text(*request.HTTPBody);
    const auto contentType = request.valueForHTTPHeaderField("Content-Type");
    ASSERT_TRUE(contentType);
    const std::string prefix = "multipart/form-data; boundary=";
    ASSERT_EQ(contentType->rfind(prefix, 0), 0u);
    const std::string boundary = contentType->substr(prefix.size());
    EXPECT_EQ(boundary.size(), 36u);
    EXPECT_EQ(request.valueForHTTPHeaderField("Content-Length"), std::to_string(body.size()));
    EXPECT_NE(body.find("filename=\"r.txt\"\r\nContent-Type: text/plain\r\n"
                        "Content-Transfer-Encoding: binary\r\n\r\ncontents\r\n"),
              std::string::npos);
    EXPECT_EQ(body.find("gone"), std::string::npos);
    // The closing line is the boundary between two pairs of dashes plus the line end, hence the 6:
    // 36 + 6 = 42 characters.
    EXPECT_EQ(body.substr(body.size() - boundary.size() - 6), "--" + boundary + "--\r\n");
}

}  // namespace
