#pragma once
// Logging stand-ins: the unified log (subsystem, category, level), the plain
// NSLog call and lines printed to standard output. Every line goes to the
// capture sinks (tests) and is echoed to the terminal: unified-log and NSLog
// lines to standard error (debug lines only when LUMBREL_LOG_DEBUG is set),
// printed lines to standard output.
//
// Callers format their message before logging; a message is never used as a
// format string. Messages quote what servers, files and the host hand in, so
// the logger itself cuts every line to kMaxLogLineLength bytes (at a
// character boundary, the cut said at the end) before any sink sees it.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The longest line a log keeps, the note of a cut included.
inline constexpr std::size_t kMaxLogLineLength = 4096;

enum class OSLogType : std::uint8_t {
    Default = 0x00,
    Info = 0x01,
    Debug = 0x02,
    Error = 0x10,
    Fault = 0x11,
};

struct OSLog {
    std::string subsystem;
    std::string category;
    // OS_LOG_DEFAULT: the log with no subsystem.
    static const OSLog& defaultLog();
};

std::shared_ptr<OSLog> os_log_create(std::string subsystem, std::string category);
void os_log_with_type(const OSLog& log, OSLogType type, const std::string& message);
inline void os_log(const OSLog& log, const std::string& message) {
    os_log_with_type(log, OSLogType::Default, message);
}
inline void os_log_debug(const OSLog& log, const std::string& message) {
    os_log_with_type(log, OSLogType::Debug, message);
}
inline void os_log_error(const OSLog& log, const std::string& message) {
    os_log_with_type(log, OSLogType::Error, message);
}
// The platform's plain log call.
void NSLog(const std::string& message);
// A line written to standard output (the language's print).
void printLine(const std::string& line);
