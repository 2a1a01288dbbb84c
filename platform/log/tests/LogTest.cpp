/*
 * Writes lines through the public log calls and reads them back from a capture. Together the tests
 * cover what a record keeps of its source, delivery from another thread, the cut of overlong lines
 * and the limit on how many records are kept. A capture only sees lines logged while it exists, so
 * each one is created before the lines it checks.
 */
#include "platform/log/Log.h"
#include "platform/log/LogTesting.h"

#include <gtest/gtest.h>

#include <thread>

TEST(LogCapture, RecordsEverySourceWithLevelAndText) {
    sim::LogCapture capture;
    auto log = os_log_create("com.vantorel.Lumbrel", "audio");
    os_log_with_type(*log, OSLogType::Debug, "Unable to get property");
    NSLog("No compatible input devices found.");
    // The percent sign checks that text is passed through as data and not read as a format.
    printLine("%@ stays literal");

    auto records = capture.records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].subsystem, "com.vantorel.Lumbrel");
    EXPECT_EQ(records[0].category, "audio");
    EXPECT_EQ(records[0].level, OSLogType::Debug);
    EXPECT_EQ(records[1].source, sim::LogSource::NSLog);
    EXPECT_EQ(records[2].source, sim::LogSource::StandardOutput);
    EXPECT_TRUE(capture.contains("%@ stays literal"));
    EXPECT_TRUE(capture.containsSubstring("compatible input"));
}

TEST(LogCapture, SeesLinesFromOtherThreadsAndStopsWhenGone) {
    auto capture = std::make_unique<sim::LogCapture>();
    std::thread t([] {
        for (int i = 0; i < 100; ++i) NSLog("line");
    });
    // After the join all 100 lines have been delivered, since logging hands them to the captures
    // before it returns.
    t.join();
    EXPECT_EQ(capture->count("line"), 100u);
    capture.reset();
    NSLog("after");  // no sink left: must not crash
}

// Every way into the log, with texts at, just past and far past the bound:
// a line quoting a server's megabyte of text stays a bounded line, cut at a
// character boundary and saying so.
TEST(LogCapture, EveryLineIsCutToTheBoundOnceWhateverItsSource) {
    const std::function<void(const std::string&)> sources[] = {
        [](const std::string& t) { os_log_error(OSLog::defaultLog(), t); },
        [](const std::string& t) { NSLog(t); },
        [](const std::string& t) { printLine(t); },
    };
    struct Case {
        const char* name;
        std::string text;
        bool cut;
    };
    const std::string euro = "\xE2\x82\xAC";  // three bytes
    // Puts a three-byte character across the cut. With 4054 x's, the first euro fills bytes 4054
    // to 4056 and the cut starts at 4056, its last byte. Backing off twice reaches 4054, so only
    // the x's are kept. Euros are added until the text is 4108 bytes long, and the note says 54
    // bytes were cut.
    std::string straddling(kMaxLogLineLength - 42, 'x');
    while (straddling.size() < kMaxLogLineLength + 10) straddling += euro;
    const Case cases[] = {
        {"at the bound", std::string(kMaxLogLineLength, 'a'), false},
        {"one past", std::string(kMaxLogLineLength + 1, 'b'), true},
        {"a megabyte", std::string(1 << 20, 'c'), true},
        {"characters across the cut", straddling, true},
    };
    for (const auto& log : sources) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // A new capture for each case, so exactly one line is expected in it.
            sim::LogCapture capture;
            log(c.text);
            const auto lines = capture.lines();
            ASSERT_EQ(lines.size(), 1u);
            const std::string& line = lines[0];
            EXPECT_LE(line.size(), kMaxLogLineLength);
            if (!c.cut) {
                EXPECT_EQ(line, c.text);
                continue;
            }
            // None of the texts contains the start of the note, so its position is also the number
            // of bytes kept.
            const std::size_t kept = line.find(" ... (");
            ASSERT_NE(kept, std::string::npos);
            EXPECT_EQ(line.substr(0, kept), c.text.substr(0, kept));
            EXPECT_EQ(line.substr(kept),
                      " ... (" + std::to_string(c.text.size() - kept) + " bytes cut)");
            // The kept part ends on a whole character.
            EXPECT_NE(static_cast<unsigned char>(c.text[kept]) & 0xC0, 0x80);
            // The cut line with its note fits the bound, so a second pass must leave it alone and
            // not add another note.
            EXPECT_EQ(sim::boundedLogLine(line), line) << "a second cut";
        }
    }
}

TEST(LogCapture, KeepsOnlyTheLatestLinesItWasAskedFor) {
    // Five lines into room for three: the two oldest are dropped and the order stays.
    sim::LogCapture capture(3);
    for (int i = 0; i < 5; ++i) NSLog("line " + std::to_string(i));
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"line 2", "line 3", "line 4"}));
    sim::LogCapture defaults;
    // Five more than the default limit, to show that a capture built without an argument is
    // bounded too.
    for (std::size_t i = 0; i < sim::LogCapture::kDefaultMaxRecords + 5; ++i) NSLog("x");
    EXPECT_EQ(defaults.records().size(), sim::LogCapture::kDefaultMaxRecords);
}
