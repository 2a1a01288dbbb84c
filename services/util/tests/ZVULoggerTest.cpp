/*
 * Checks which messages the logger lets through, how it builds a line from version, service,
 * message code and text, and how its output to the log differs from that to standard error. Level
 * and version are shared by the whole process, so the fixture resets the logger before and after
 * each test. lines() flushes the logger before it reads the capture, so the checks see what was
 * logged up to then. The App Store case runs in a child process, because it changes state that the
 * other tests depend on.
 */
#include "platform/log/LogTesting.h"
#include "platform/system/SysctlTesting.h"
#include "services/util/ZVULogger.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/log/Log.h"
#include "platform/system/Sysctl.h"
#include "services/util/ZVUAppEnvironmentUtil.h"
#include "services/util/ZVULoggerTesting.h"

namespace {

class ZVULoggerTest : public ::testing::Test {
  protected:
    void SetUp() override { sim::resetZVULoggerForTesting(); }
    void TearDown() override { sim::resetZVULoggerForTesting(); }
    std::vector<std::string> lines() {
        sim::flushZVULogger();
        return capture_.lines();
    }
    sim::LogCapture capture_;
};

TEST_F(ZVULoggerTest, LineFormatAndVersion) {
    // No version is registered yet, so the line begins with a space and the dash. Once "4.2.0" is
    // registered, it stands in front of the dash.
    ZVULogNotice("[S]", false, "I-ABC000001", "plain");
    ZVULoggerRegisterVersion("4.2.0");
    // Level 9 is refused, and the logger reports that with a line of its own. It is the last
    // record, so back() shows the subsystem and category the logger uses.
    ZVUSetLoggerLevel(static_cast<ZVULoggerLevel>(9));
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           " - [S][I-ABC000001] plain",
                           "4.2.0 - [ZVULogger][I-COR000023] Invalid logger level, 9"}));
    auto records = capture_.records();
    EXPECT_EQ(records.back().subsystem, "com.zevera.utilities.logger");
    EXPECT_EQ(records.back().category, "Error");
}

TEST_F(ZVULoggerTest, LevelFiltersUnlessForced) {
    ZVULogDebug("[S]", false, "I-A000001", "hidden");
    ZVULogDebug("[S]", true, "I-A000002", "forced");
    ZVULogInfo("[S]", false, "I-A000003", "hidden too");
    ZVUSetLoggerLevel(ZVULoggerLevel::Info);
    ZVULogInfo("[S]", false, "I-A000004", "shown");
    ZVUSetLoggerLevel(static_cast<ZVULoggerLevel>(2));  // refused, level stays Info
    // A level admits itself and the more severe ones: at Info, Error passes and Debug does not.
    EXPECT_TRUE(ZVUIsLoggableLevel(ZVULoggerLevel::Info));
    EXPECT_FALSE(ZVUIsLoggableLevel(ZVULoggerLevel::Debug));
    EXPECT_TRUE(ZVUIsLoggableLevel(ZVULoggerLevel::Error));
    // Forcing debug lifts the level from Info, so the unforced debug line after it is shown,
    // unlike I-A000001 at the start.
    ZVULoggerForceDebug();
    EXPECT_TRUE(ZVUIsLoggableLevel(ZVULoggerLevel::Debug));
    ZVULogDebug("[S]", false, "I-A000005", "debug now");
    auto out = lines();
    // The forced debug line passed the level but not the client's filter.
    EXPECT_EQ(out, (std::vector<std::string>{" - [S][I-A000004] shown",
                                             " - [ZVULogger][I-COR000023] Invalid logger level, 2",
                                             " - [S][I-A000005] debug now"}));
}

// Standard error sent to a temporary file for the life of the object.
class StandardErrorCapture {
  public:
    // Members are initialised in the order of their declaration, so dup(2) has saved the real
    // standard error before the body redirects it. The flush comes before dup2 so that text
    // buffered earlier goes to the old target and not into the file.
    StandardErrorCapture() : file_(std::tmpfile()), saved_(::dup(2)) {
        std::fflush(stderr);
        ::dup2(::fileno(file_), 2);
    }
    ~StandardErrorCapture() {
        restore();
        std::fclose(file_);
    }
    // The lines written with the given fragment, in order.
    std::vector<std::string> lines(const std::string& fragment) {
        // Ends the capture before reading: whatever is written to standard error after the first
        // call no longer reaches the file.
        restore();
        std::rewind(file_);
        std::vector<std::string> out;
        // fgets takes at most 511 characters at a time. A longer line comes in pieces, and the
        // fragment is looked for in each piece by itself.
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, file_)) {
            std::string line(buffer);
            if (!line.empty() && line.back() == '\n') line.pop_back();
            if (line.find(fragment) != std::string::npos) out.push_back(line);
        }
        return out;
    }

  private:
    void restore() {
        // A saved_ of -1 means that standard error is already back. This lets the destructor run
        // after lines() without using or closing the descriptor a second time.
        if (saved_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
    }
    std::FILE* file_;
    int saved_;
};

TEST_F(ZVULoggerTest, TheClientFilterFollowsTheLevelInOrderWithTheLines) {
    sim::setLogEcho(false);
    StandardErrorCapture standardError;
    ZVULoggerEnableSTDERR();
    ZVULogDebug("[S]", true, "I-A000001", "forced debug");
    ZVUSetLoggerLevel(ZVULoggerLevel::Error);
    ZVULogWarning("[S]", true, "I-A000002", "forced warning");
    ZVULogError("[S]", false, "I-A000003", "error");
    // Raising the level must not reach back to lines logged before it. If the filter changed ahead
    // of them, the forced debug and forced warning lines would turn up in the capture as well.
    ZVUSetLoggerLevel(ZVULoggerLevel::Debug);
    ZVULogDebug("[S]", true, "I-A000004", "forced debug, now within the level");
    EXPECT_EQ(lines(),
              (std::vector<std::string>{" - [S][I-A000003] error",
                                        " - [S][I-A000004] forced debug, now within the level"}));
    // Standard error gets all four lines, since forced messages pass the level and the client's
    // filter does not apply there. The log capture above holds only the two that were within the
    // level when logged.
    EXPECT_EQ(
        standardError.lines("[S]"),
        (std::vector<std::string>{" - [S][I-A000001] forced debug",
                                  " - [S][I-A000002] forced warning", " - [S][I-A000003] error",
                                  " - [S][I-A000004] forced debug, now within the level"}));
}

TEST_F(ZVULoggerTest, MessagesAreFormattedOnlyWithArguments) {
    // Without arguments the text is passed on as it is, so the percent signs are not read as
    // conversions.
    ZVULogError("[S]", false, "I-A000001", "100% sure %d");
    // The code pads 42 to six digits, giving I-NET000042. In the message %.1f turns 2.5 into
    // "2.5", and %% becomes a single percent sign.
    ZVULogError("[S]", false, ZVUMessageCode("I-NET%06ld", 42), "%@ has %ld items, %.1f%%",
                std::string("list"), 3L, 2.5);
    EXPECT_EQ(lines(), (std::vector<std::string>{" - [S][I-A000001] 100% sure %d",
                                                 " - [S][I-NET000042] list has 3 items, 2.5%"}));
    // %5d pads 7 to five places, 255 becomes ff in hexadecimal, and the last %@ has no argument
    // left, so it stays as written.
    EXPECT_EQ(ZVUFormat("%s|%5d|%x|%@", {"a", 7, 255u}), "a|    7|ff|%@");
}

TEST_F(ZVULoggerTest, LevelAndVersionMayChangeWhileOtherThreadsLog) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) {
                if (t == 0)
                    ZVUSetLoggerLevel(i % 2 ? ZVULoggerLevel::Debug : ZVULoggerLevel::Error);
                if (t == 1) ZVULoggerRegisterVersion(i % 2 ? "1.0" : "2.0");
                // All four threads log, while thread 0 also flips the level and thread 1 the
                // version. Warnings are dropped whenever the level is Error, so the number of
                // lines varies from run to run; the test checks each line's content, not the
                // count.
                ZVULogWarning("[S]", false, "I-A000001", "line %d", i);
            }
        });
    }
    for (auto& th : threads) th.join();
    for (const auto& line : lines())
        EXPECT_NE(line.find("[S][I-A000001] line "), std::string::npos);
}

TEST(ZVULoggerAppStoreTest, AppStoreBuildsKeepTheLevelLow) {
    // In this style the child process runs the test binary afresh, so it does not inherit the
    // level left by other tests, and what it changes does not come back to the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The exit code carries the result. It is 0 only if the process is taken for an App Store
    // build, Debug stays unloggable even after being forced, and Notice stays unloggable once
    // Warning is asked for.
    EXPECT_EXIT(
        {
            sim::setMainExecutableCryptId(1);
            const bool store = ZVUAppEnvironmentUtil::isFromAppStore();
            ZVUSetLoggerLevel(ZVULoggerLevel::Debug);
            ZVULoggerForceDebug();
            const bool debugLoggable = ZVUIsLoggableLevel(ZVULoggerLevel::Debug);
            ZVUSetLoggerLevel(ZVULoggerLevel::Warning);
            const bool noticeLoggable = ZVUIsLoggableLevel(ZVULoggerLevel::Notice);
            std::exit(store && !debugLoggable && !noticeLoggable ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
