#pragma once
// Control surface of the log, for tests and the program's console only.

#include "platform/log/Log.h"

namespace sim {

enum class LogSource { UnifiedLog, NSLog, StandardOutput };

struct LogRecord {
    LogSource source = LogSource::UnifiedLog;
    std::string subsystem;
    std::string category;
    OSLogType level = OSLogType::Default;
    std::string text;
};

// Collects the log lines written while it lives, from any thread: the
// latest maxRecords of them (a long session's console keeps a bounded tail).
class LogCapture {
  public:
    static constexpr std::size_t kDefaultMaxRecords = 20000;
    explicit LogCapture(std::size_t maxRecords = kDefaultMaxRecords);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogRecord> records() const;
    std::vector<std::string> lines() const;        // the texts, in order
    bool contains(const std::string& text) const;  // exact line
    bool containsSubstring(const std::string& fragment) const;
    std::size_t count(const std::string& text) const;
    void clear();

  private:
    friend void deliver(const LogRecord&);
    void add(const LogRecord& record);
    mutable std::mutex mutex_;
    std::size_t maxRecords_;
    std::deque<LogRecord> records_;
};

// The line as the log keeps it: text longer than kMaxLogLineLength is cut at
// a character boundary and ends with a note of how many bytes were left out.
std::string boundedLogLine(const std::string& text);

// Echo to the terminal on or off (on by default; tests may silence it).
void setLogEcho(bool enabled);

}  // namespace sim
