/*
 * Checks the record writer byte for byte, along with the reader and hex helpers that take its
 * output apart. Most tests go through record(), which opens a new file, runs a body of writer
 * calls, closes it and returns the bytes. Tests of failing or partial writes put scriptedWrite in
 * place of the system call and steer it through the global gScript. The fixture resets that script
 * before each test and removes the hook afterwards. The format under test is one JSON object per
 * line, so the reader can drop a damaged line and keep the others.
 */
#include "services/crash/RZRCTRFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/FileSystem.h"
#include "platform/testing/TemporaryFolder.h"
#include "services/crash/RZRCTRFileReader.h"
#include "services/crash/tests/CrashTestSupport.h"

namespace {

using crashtest::readFile;
using crashtest::writeFile;

// What the write hook does with each call.
struct WriteScript {
    std::vector<std::size_t> sizes;  // every call's request
    int interruptFirst = 0;          // this many calls fail with EINTR first
    std::size_t maxPerCall = 0;      // 0: everything
    int failCall = -1;               // this call (counting from 0) fails with ENOSPC
    int calls = 0;
    ssize_t answer = -2;  // a fixed answer instead of writing, when >= -1
};
// Global because the write hook is a plain function with no context argument. SetUp resets it, and
// tests that run several scripts reset it in between, since the counters keep running.
WriteScript gScript;

// The request is recorded before anything can fail, so sizes and calls include interrupted and
// failed attempts. The interruptions are used up first, then comes failCall, then a fixed answer,
// and only what is left reaches the real write.
ssize_t scriptedWrite(int fd, const void* bytes, std::size_t length) {
    gScript.sizes.push_back(length);
    const int call = gScript.calls++;
    if (gScript.interruptFirst > 0) {
        --gScript.interruptFirst;
        errno = EINTR;
        return -1;
    }
    if (call == gScript.failCall) {
        errno = ENOSPC;
        return -1;
    }
    if (gScript.answer >= -1) return gScript.answer;
    // This makes a genuine partial write: with maxPerCall 3, a request for 10 bytes writes 3 and
    // returns 3, and the caller has to send the other 7.
    if (gScript.maxPerCall && length > gScript.maxPerCall) length = gScript.maxPerCall;
    return ::write(fd, bytes, length);
}

class RecordFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        folder_.emplace("ctrfile");
        dir_ = folder_->path();
        path_ = (dir_ / "test.ctrrecord").string();
        gScript = WriteScript{};
    }
    void TearDown() override {
        // Without this, later tests would go on writing through the script. With no hook set, the
        // writer's bytes go to the file again.
        RZRCTRFileSetWriteFunction(nullptr);
        folder_.reset();
    }
    // Writes through a fresh writer and answers the file's bytes.
    std::string record(const std::function<void(RZRCTRFile*)>& body, bool buffered = false) {
        // RZRCTRFileInitWithPath appends to a file that is already there, so the output of an
        // earlier call in the same test has to go first.
        std::filesystem::remove(path_);
        RZRCTRFile file;
        EXPECT_TRUE(RZRCTRFileInitWithPath(&file, path_.c_str(), buffered));
        body(&file);
        // Closing comes before reading, as a buffered writer may hold its last bytes until then.
        EXPECT_TRUE(RZRCTRFileClose(&file));
        return readFile(path_);
    }
    std::optional<sim::TemporaryFolder> folder_;
    std::filesystem::path dir_;
    std::string path_;
};

// Frames the entries as one full line: {"name":{ before them and }} with a newline after. The
// close calls mirror the open calls in reverse order.
void section(RZRCTRFile* file, const char* name, const std::function<void()>& entries) {
    RZRCTRFileOpenSection(file, name);
    RZRCTRFileOpenHash(file);
    entries();
    RZRCTRFileCloseHash(file);
    RZRCTRFileCloseSection(file);
}

struct LineCase {
    const char* name;
    std::function<void(RZRCTRFile*)> body;
    const char* expected;
};

TEST_F(RecordFileTest, WritesByteExactLines) {
    const std::vector<LineCase> cases = {
        {"storage",
         [](RZRCTRFile* f) {
             section(f, "storage", [f] {
                 RZRCTRFileWriteUInt64Entry(f, "free", 1024);
                 RZRCTRFileWriteUInt64Entry(f, "total", 4096);
             });
         },
         "{\"storage\":{\"free\":1024,\"total\":4096}}\n"},
        {"empty hash", [](RZRCTRFile* f) { section(f, "storage", [] {}); }, "{\"storage\":{}}\n"},
        {"empty array",
         [](RZRCTRFile* f) {
             // Opens the array directly under the section, without the hash that section() would
             // put there.
             RZRCTRFileOpenSection(f, "threads");
             RZRCTRFileOpenArray(f);
             RZRCTRFileCloseArray(f);
             RZRCTRFileCloseSection(f);
         },
         "{\"threads\":[]}\n"},
        {"nulls",
         [](RZRCTRFile* f) {
             section(f, "kv", [f] {
                 // A null pointer gives a bare null without quotes, for hex and plain strings
                 // alike.
                 RZRCTRFileWriteHexStringEntry(f, "key", nullptr);
                 RZRCTRFileWriteStringEntry(f, "value", nullptr);
             });
         },
         "{\"kv\":{\"key\":null,\"value\":null}}\n"},
        {"hex and bool",
         [](RZRCTRFile* f) {
             section(f, "kv", [f] {
                 // The bytes 61, 62 and 22 are written as hex digits, so the quote needs no
                 // escaping.
                 RZRCTRFileWriteHexStringEntry(f, "key", "ab\"");
                 RZRCTRFileWriteBoolEntry(f, "on", true);
                 RZRCTRFileWriteBoolEntry(f, "off", false);
             });
         },
         "{\"kv\":{\"key\":\"616222\",\"on\":true,\"off\":false}}\n"},
        {"numbers",
         [](RZRCTRFile* f) {
             section(f, "n", [f] {
                 RZRCTRFileWriteUInt64Entry(f, "zero", 0);
                 // These are the ends of both ranges. The lowest signed value has no positive
                 // counterpart in 64 bits, so simply negating it before printing would overflow.
                 RZRCTRFileWriteUInt64Entry(f, "max", std::numeric_limits<std::uint64_t>::max());
                 RZRCTRFileWriteInt64Entry(f, "min", std::numeric_limits<std::int64_t>::min());
                 RZRCTRFileWriteInt64Entry(f, "minus", -1);
                 RZRCTRFileWriteInt64Entry(f, "plus", 42);
             });
         },
         "{\"n\":{\"zero\":0,\"max\":18446744073709551615,\"min\":-9223372036854775808,"
         "\"minus\":-1,\"plus\":42}}\n"},
        {"array of hashes and values",
         [](RZRCTRFile* f) {
             RZRCTRFileOpenSection(f, "threads");
             RZRCTRFileOpenArray(f);
             RZRCTRFileOpenHash(f);
             RZRCTRFileWriteBoolEntry(f, "crashed", true);
             // A bare key followed by an array nests a list inside a hash. Commas must then be
             // right on both levels: between the entries here, and between this hash and the empty
             // one after it.
             RZRCTRFileWriteKey(f, "stacktrace");
             RZRCTRFileOpenArray(f);
             RZRCTRFileAppendUInt64(f, 1);
             RZRCTRFileAppendString(f, "a");
             RZRCTRFileAppendString(f, nullptr);
             RZRCTRFileAppendHexString(f, "hi");
             RZRCTRFileCloseArray(f);
             RZRCTRFileCloseHash(f);
             RZRCTRFileOpenHash(f);
             RZRCTRFileCloseHash(f);
             RZRCTRFileCloseArray(f);
             RZRCTRFileCloseSection(f);
         },
         "{\"threads\":[{\"crashed\":true,\"stacktrace\":[1,\"a\",null,\"6869\"]},{}]}\n"},
        {"string objects",
         [](RZRCTRFile* f) {
             section(f, "load", [f] {
                 RZRCTRFileWriteNSStringEntry(f, "path", "/Applications/A \"B\".app");
                 // The non-empty variant leaves out the key as well as the value, and no stray
                 // comma may remain. The plain variant writes "" for "uuid" below.
                 RZRCTRFileWriteNonEmptyNSStringEntry(f, "bundle_id", "");
                 RZRCTRFileWriteNonEmptyNSStringEntry(f, "build_version", "12");
                 RZRCTRFileWriteNSStringEntry(f, "uuid", "");
             });
         },
         "{\"load\":{\"path\":\"/Applications/A \\\"B\\\".app\",\"build_version\":\"12\","
         "\"uuid\":\"\"}}\n"},
        {"two sections",
         [](RZRCTRFile* f) {
             // Each section ends its own line, so two sections give two separate JSON objects and
             // not one with two keys.
             section(f, "a", [f] { RZRCTRFileWriteUInt64Entry(f, "x", 1); });
             section(f, "b", [f] { RZRCTRFileWriteStringEntry(f, "y", "z"); });
         },
         "{\"a\":{\"x\":1}}\n{\"b\":{\"y\":\"z\"}}\n"},
    };
    // Buffering may change when bytes are written but not which bytes, so both modes share the
    // same expected lines.
    for (const bool buffered : {false, true}) {
        for (const auto& c : cases) {
            EXPECT_EQ(record(c.body, buffered), c.expected) << c.name << " buffered " << buffered;
        }
    }
}

TEST_F(RecordFileTest, EveryStringIsEscapedIntoValidJSON) {
    struct Case {
        std::string input;
        std::string escaped;
    };
    const std::vector<Case> cases = {
        {"say \"hi\"", "say \\\"hi\\\""},
        {"back\\slash", "back\\\\slash"},
        {"line\nnext\ttab\rret\bbs\fff", "line\\nnext\\ttab\\rret\\bbs\\fff"},
        {std::string("\x01\x1f\x7f", 3), "\\u0001\\u001f\x7f"},
        {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
        {"\xff", "\\ufffd"},
        {"cut \xc3", "cut \\ufffd"},
        {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},
        {"\xc0\xaf", "\\ufffd\\ufffd"},
        {"\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
        {std::string("nul\0byte", 8), "nul\\u0000byte"},
    };
    for (const auto& c : cases) {
        const auto line = record([&](RZRCTRFile* f) {
            section(f, "thread_names", [&] {
                RZRCTRFileWriteStringEntryWithLength(f, "k", c.input.data(), c.input.size());
            });
        });
        const std::string quoted = "\"" + c.escaped + "\"";
        EXPECT_EQ(line, "{\"thread_names\":{\"k\":" + quoted + "}}\n") << c.escaped;
        // With exceptions switched off, a parse error gives a discarded value, so a bad line is
        // reported and the loop goes on.
        const auto parsed = nlohmann::json::parse(line, nullptr, false);
        EXPECT_FALSE(parsed.is_discarded()) << line;
    }
    EXPECT_EQ(record([](RZRCTRFile* f) {
                  // Keys go through the same escaping as values.
                  section(f, "s", [f] { RZRCTRFileWriteBoolEntry(f, "a\"b\n", true); });
              }),
              "{\"s\":{\"a\\\"b\\n\":true}}\n");
    // A valid string comes back unchanged.
    const std::string text = "quote\" back\\ tab\t caf\xc3\xa9 \x02";
    const auto line = record([&](RZRCTRFile* f) {
        RZRCTRFileOpenSection(f, "dispatch_queue_names");
        RZRCTRFileOpenArray(f);
        RZRCTRFileAppendString(f, text.c_str());
        RZRCTRFileCloseArray(f);
        RZRCTRFileCloseSection(f);
    });
    EXPECT_EQ(nlohmann::json::parse(line)["dispatch_queue_names"][0], text);
}

TEST_F(RecordFileTest, ShortAndLongStringsWriteTheSameBytes) {
    // The lengths run one by one from 11 to 14 and from 61 to 64, so a byte lost or doubled at a
    // size limit in those stretches would show. Key and value use different letters, so mixing
    // them up would show too.
    for (const std::size_t length : {11u, 12u, 13u, 14u, 61u, 62u, 63u, 64u, 200u}) {
        const std::string key(length, 'k');
        const std::string value(length, 'v');
        for (const bool buffered : {false, true}) {
            const auto line = record(
                [&](RZRCTRFile* f) {
                    section(f, "s",
                            [&] { RZRCTRFileWriteStringEntry(f, key.c_str(), value.c_str()); });
                },
                buffered);
            EXPECT_EQ(line, "{\"s\":{\"" + key + "\":\"" + value + "\"}}\n") << length;
        }
    }
}

TEST_F(RecordFileTest, BufferedWritesFlushAt999Bytes) {
    RZRCTRFileSetWriteFunction(scriptedWrite);
    RZRCTRFile file;
    ASSERT_TRUE(RZRCTRFileInitWithPath(&file, path_.c_str(), true));
    // A quoted array element of 2,500 bytes into an empty buffer.
    const std::string text(2498, 'x');
    RZRCTRFileAppendString(&file, text.c_str());
    // 2,498 characters and two quotes make 2,500 bytes. Two full buffers of 999 go out, 1,998
    // bytes, and 502 stay behind until the file is closed.
    EXPECT_EQ(gScript.sizes, (std::vector<std::size_t>{999, 999}));
    EXPECT_EQ(file.writeBufferLength, 502u);
    // The byte after the buffered content is zero, so the buffer can be read as a C string.
    EXPECT_EQ(file.writeBuffer[file.writeBufferLength], '\0');
    std::int64_t size = 0;
    ASSERT_TRUE(RZRCTRFileCloseWithOffset(&file, &size));
    EXPECT_EQ(gScript.sizes, (std::vector<std::size_t>{999, 999, 502}));
    // The reported size includes the 502 bytes that closing itself wrote.
    EXPECT_EQ(size, 2500);
    EXPECT_EQ(readFile(path_), "\"" + text + "\"");
    EXPECT_EQ(file.fd, -1);
}

TEST_F(RecordFileTest, AppendModeCountsTheBytesAlreadyThere) {
    for (const bool buffered : {false, true}) {
        // Written anew on each pass, because the end of the loop body leaves a file of 3 bytes.
        writeFile(path_, std::string(200, 'o'));
        RZRCTRFile file;
        ASSERT_TRUE(RZRCTRFileInitWithPath(&file, path_.c_str(), buffered));
        RZRCTRFileAppendString(&file, "12345678");
        std::int64_t size = 0;
        ASSERT_TRUE(RZRCTRFileCloseWithOffset(&file, &size));
        // 200 bytes were there, and 8 characters with two quotes add 10.
        EXPECT_EQ(size, 210);
        EXPECT_EQ(std::filesystem::file_size(path_), 210u);

        // With false as the third argument the old content is dropped: the 210 bytes give way to
        // 3, and counting starts from zero.
        ASSERT_TRUE(RZRCTRFileInitWithPathMode(&file, path_.c_str(), false, buffered));
        RZRCTRFileAppendString(&file, "x");
        ASSERT_TRUE(RZRCTRFileCloseWithOffset(&file, &size));
        EXPECT_EQ(size, 3);
        EXPECT_EQ(readFile(path_), "\"x\"");
    }
}

TEST_F(RecordFileTest, InterruptedAndPartialWritesAreCompleted) {
    RZRCTRFileSetWriteFunction(scriptedWrite);
    const std::string expected = "{\"signal\":{\"name\":\"SIGSEGV\",\"errno\":0}}\n";
    const auto body = [](RZRCTRFile* f) {
        section(f, "signal", [f] {
            RZRCTRFileWriteStringEntry(f, "name", "SIGSEGV");
            RZRCTRFileWriteUInt64Entry(f, "errno", 0);
        });
    };
    // The first three attempts fail with EINTR, and none of them may lose or repeat a byte.
    gScript.interruptFirst = 3;
    EXPECT_EQ(record(body), expected);
    gScript = WriteScript{};
    // Any piece longer than 3 bytes now takes several calls, each starting where the one before
    // stopped.
    gScript.maxPerCall = 3;
    EXPECT_EQ(record(body), expected);
    gScript = WriteScript{};
    gScript.interruptFirst = 2;
    // Buffered, the short line is still in memory when the file is closed, so the retries have to
    // work there as well.
    EXPECT_EQ(record(body, true), expected);
}

TEST_F(RecordFileTest, TheWriteLoopFailsOnNothingWrittenTooMuchOrTooManyCalls) {
    RZRCTRFileSetWriteFunction(scriptedWrite);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const std::string bytes(60, 'b');
    gScript.maxPerCall = 1;
    // One byte per call puts the limit at 50 calls: 50 bytes just fit, and the 51st below is one
    // too many.
    EXPECT_TRUE(RZRCTRFileWriteWithRetries(fd, bytes.data(), 50));
    gScript = WriteScript{};
    gScript.maxPerCall = 1;
    EXPECT_FALSE(RZRCTRFileWriteWithRetries(fd, bytes.data(), 51));
    // Nothing written, an error, and one byte more than the 60 asked for. The last must not be
    // taken as success, since subtracting it from the remaining length would go below zero.
    for (const ssize_t answer : {ssize_t{0}, ssize_t{-1}, ssize_t{61}}) {
        gScript = WriteScript{};
        gScript.answer = answer;
        EXPECT_FALSE(RZRCTRFileWriteWithRetries(fd, bytes.data(), 60)) << answer;
    }
    ::close(fd);
}

TEST_F(RecordFileTest, ALineWithLostBytesNeverRunsIntoTheNext) {
    RZRCTRFileSetWriteFunction(scriptedWrite);
    for (int failing = 0; failing < 10; ++failing) {  // each write of the first line
        gScript = WriteScript{};
        // Exactly one write fails in each round, and the ones after it succeed again, so the first
        // line may have a gap in any place, its closing newline included.
        gScript.failCall = failing;
        const auto text = record([](RZRCTRFile* f) {
            section(f, "log", [f] {
                RZRCTRFileWriteHexStringEntry(f, "msg", "first");
                RZRCTRFileWriteUInt64Entry(f, "time", 1);
            });
            section(f, "log", [f] {
                RZRCTRFileWriteHexStringEntry(f, "msg", "second");
                RZRCTRFileWriteUInt64Entry(f, "time", 2);
            });
        });
        auto sections = RZRCTRFileReadSections(path_.c_str(), false);
        ASSERT_TRUE(sections) << failing;
        ASSERT_FALSE(sections->empty()) << text;
        // The first line may have been dropped by the reader, so the check looks at the last
        // section. It holds time 2 only if the second record began on a line of its own.
        EXPECT_EQ(sections->back()["log"]["time"].asUInt(), 2u) << failing << ": " << text;
    }
}

TEST_F(RecordFileTest, OpeningAndClosingReportFailures) {
    RZRCTRFile file;
    EXPECT_FALSE(RZRCTRFileInitWithPath(nullptr, path_.c_str(), false));
    EXPECT_FALSE(RZRCTRFileInitWithPath(&file, nullptr, false));
    // The parent folder does not exist, and opening does not create it.
    EXPECT_FALSE(RZRCTRFileInitWithPath(&file, (dir_ / "missing" / "x").c_str(), false));
    // After failed attempts the file must count as closed, so callers can test it without having
    // opened it.
    EXPECT_FALSE(RZRCTRFileIsOpen(&file));
    ASSERT_TRUE(RZRCTRFileInitWithPath(&file, path_.c_str(), false));
    EXPECT_TRUE(RZRCTRFileIsOpen(&file));
    EXPECT_TRUE(RZRCTRFileClose(&file));
    EXPECT_FALSE(RZRCTRFileIsOpen(&file));
}

TEST_F(RecordFileTest, RawDescriptorWritersFormatNumbers) {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Zero still has to print one digit.
    RZRCTRFileWriteUInt64ToFD(fd, 0, false);
    RZRCTRFileWriteWithRetries(fd, " ", 1);
    // The last argument selects hex, which comes out in lower case and without a 0x prefix.
    RZRCTRFileWriteUInt64ToFD(fd, 0xdeadbeef, true);
    RZRCTRFileWriteWithRetries(fd, " ", 1);
    RZRCTRFileWriteInt64ToFD(fd, -1234);
    RZRCTRFileWriteWithRetries(fd, " ", 1);
    RZRCTRFileWriteInt64ToFD(fd, std::numeric_limits<std::int64_t>::min());
    ::close(fd);
    EXPECT_EQ(readFile(path_), "0 deadbeef -1234 -9223372036854775808");
}

TEST_F(RecordFileTest, ReaderSkipsLinesThatDoNotParse) {
    writeFile(path_,
              "{\"a\":{\"x\":1}}\nnot json\n{\"b\":[1,2]}\n{\"torn\":\"\xc3\"}\n{\"c\":{}}\n");
    auto sections = RZRCTRFileReadSections(path_.c_str(), false);
    ASSERT_TRUE(sections);
    // Five lines go in and three come out. "not json" fails to parse, and so does the "torn" line,
    // because a lone c3 byte is not valid UTF-8. The remaining sections keep their order.
    ASSERT_EQ(sections->size(), 3u);
    EXPECT_EQ((*sections)[0]["a"]["x"].asUInt(), 1u);
    EXPECT_EQ((*(*sections)[1]["b"].asArray())[1].asUInt(), 2u);
    EXPECT_TRUE((*sections)[2]["c"].isDictionary());

    auto mapped =
        RZRCTRFileReadSections(path_.c_str(), false, [](const Value& line) -> std::optional<Value> {
            // A key that is not there reads as null, and an empty result drops the line. Of the
            // three parsed lines only the one with "b" is left, and its array takes the place of
            // the whole line.
            if (line["b"].isNull()) return std::nullopt;
            return line["b"];
        });
    ASSERT_TRUE(mapped);
    ASSERT_EQ(mapped->size(), 1u);
    EXPECT_EQ((*(*mapped)[0].asArray())[0].asUInt(), 1u);
}

TEST_F(RecordFileTest, AnUnreadableFileGivesNothingAndIsDeletedWhenAsked) {
    EXPECT_FALSE(RZRCTRFileReadSections(nullptr, true));
    EXPECT_FALSE(RZRCTRFileReadSections((dir_ / "missing").c_str(), true));
    for (const bool remove : {false, true}) {
        writeFile(path_, "{\"a\":{}}\n");
        // The failure is armed in each pass because it applies to the next read only, and after
        // writeFile so that the file is complete on disk.
        sim::FileSystem::failNextRead(EIO, dir_);
        EXPECT_FALSE(RZRCTRFileReadSections(path_.c_str(), remove));
        // With the flag set, the file goes even though its content was never read; otherwise it
        // stays for another try.
        EXPECT_EQ(std::filesystem::exists(path_), !remove);
    }
}

TEST(RecordFileHex, DecodesPairsUpToTheFirstThatIsNotHex) {
    struct Case {
        const char* hex;
        std::optional<std::string> text;
    };
    // Decoding goes pair by pair and keeps what came before a bad pair: "4a6z" gives J, as does
    // "4a6" with its lone last digit. A result that is not valid UTF-8, such as ff or a cut-off
    // c3, gives nothing at all, which is different from the empty string that empty input gives.
    const Case cases[] = {
        {"4a6b", "Jk"}, {"4a6z", "J"},        {"4A6B", "Jk"},       {"4a6", "J"},
        {"", ""},       {"c3a9", "\xc3\xa9"}, {"ff", std::nullopt}, {"c3", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(RZRCTRFileHexDecodeString(c.hex), c.text) << c.hex;
    EXPECT_EQ(RZRCTRFileHexEncodeString("Jk\"\n"), "4a6b220a");
    // The zero byte at the front is encoded like any other and does not end the data.
    EXPECT_EQ(RZRCTRNSDataToNSString(Data{0x00, 0xab, 0xff}), "00abff");
    EXPECT_FALSE(RZRCTRFileHexDecodeString(nullptr));
}

}  // namespace
