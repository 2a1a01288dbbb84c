/*
 * Funnels the unified log, NSLog and printed lines into one delivery function, which bounds the
 * text, hands the record to every registered capture and then echoes it to the terminal if echo is
 * on. Captures register themselves when built and leave when destroyed, under the same lock that
 * delivery holds while it walks the list. Each capture guards its own records with a second lock,
 * taken after the list's lock during delivery.
 */
#include "platform/log/Log.h"
#include "platform/log/LogTesting.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace sim {
namespace {

// Never destroyed: background queues may still log while the process exits.
std::mutex& sinksMutex() {
    static auto* m = new std::mutex;
    return *m;
}
std::vector<LogCapture*>& sinks() {
    static auto* s = new std::vector<LogCapture*>;
    return *s;
}
// Echo starts off when the variable exists at all, even if empty. It is atomic because any logging
// thread reads it without a lock.
std::atomic<bool> echo{std::getenv("LUMBREL_TEST") == nullptr};

const char* levelName(OSLogType t) {
    switch (t) {
        case OSLogType::Info:
            return "Info";
        case OSLogType::Debug:
            return "Debug";
        case OSLogType::Error:
            return "Error";
        case OSLogType::Fault:
            return "Fault";
        default:
            return "Default";
    }
}

}  // namespace

// Text of 5000 one-byte characters keeps 4096 - 40 = 4056 bytes and gains " ... (944 bytes cut)",
// 4076 bytes in all. The result never exceeds the bound, so passing it through again changes
// nothing.
std::string boundedLogLine(const std::string& text) {
    if (text.size() <= kMaxLogLineLength) return text;
    // The note is at most this long: " ... (" + 20 digits + " bytes cut)".
    constexpr std::size_t kNoteRoom = 40;
    std::size_t keep = kMaxLogLineLength - kNoteRoom;
    // Never inside a UTF-8 sequence: back off over continuation bytes.
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
    return text.substr(0, keep) + " ... (" + std::to_string(text.size() - keep) + " bytes cut)";
}

// The record is copied only when its text has to be cut; the usual short line is passed on by
// reference.
void deliver(const LogRecord& unbounded) {
    LogRecord bounded;
    const bool tooLong = unbounded.text.size() > kMaxLogLineLength;
    if (tooLong) {
        bounded = unbounded;
        bounded.text = boundedLogLine(unbounded.text);
    }
    const LogRecord& record = tooLong ? bounded : unbounded;
    {
        // Held across the whole loop so that no capture can be destroyed while it is being added
        // to. It is released before the terminal is written, so slow output does not block
        // captures.
        std::lock_guard lock(sinksMutex());
        for (auto* sink : sinks()) sink->add(record);
    }
    if (!echo.load()) return;
    if (record.source == LogSource::StandardOutput) {
        std::fprintf(stdout, "%s\n", record.text.c_str());
        std::fflush(stdout);
        return;
    }
    // Comes after the sinks and the printed lines, so captures still receive debug records that
    // the terminal leaves out.
    if (record.level == OSLogType::Debug && std::getenv("LUMBREL_LOG_DEBUG") == nullptr) return;
    if (record.source == LogSource::NSLog) {
        std::fprintf(stderr, "%s\n", record.text.c_str());
    } else {
        std::fprintf(stderr, "[%s:%s] %s: %s\n", record.subsystem.c_str(), record.category.c_str(),
                     levelName(record.level), record.text.c_str());
    }
}

// A limit of 0 is raised to 1, because add() would otherwise call pop_front on an empty deque.
LogCapture::LogCapture(std::size_t maxRecords) : maxRecords_(std::max<std::size_t>(maxRecords, 1)) {
    std::lock_guard lock(sinksMutex());
    sinks().push_back(this);
}

// Waits for a delivery in progress, after which no thread can reach this capture through the list.
LogCapture::~LogCapture() {
    std::lock_guard lock(sinksMutex());
    auto& s = sinks();
    s.erase(std::remove(s.begin(), s.end(), this), s.end());
}

void LogCapture::add(const LogRecord& record) {
    std::lock_guard lock(mutex_);
    if (records_.size() >= maxRecords_) records_.pop_front();
    records_.push_back(record);
}

std::vector<LogRecord> LogCapture::records() const {
    std::lock_guard lock(mutex_);
    return {records_.begin(), records_.end()};
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& r : records_) out.push_back(r.text);
    return out;
}

// Takes no lock itself: count() does, and the mutex is not recursive.
bool LogCapture::contains(const std::string& text) const {
    return count(text) > 0;
}

bool LogCapture::containsSubstring(const std::string& fragment) const {
    std::lock_guard lock(mutex_);
    return std::any_of(records_.begin(), records_.end(), [&](const LogRecord& r) {
        return r.text.find(fragment) != std::string::npos;
    });
}

std::size_t LogCapture::count(const std::string& text) const {
    std::lock_guard lock(mutex_);
    return std::count_if(records_.begin(), records_.end(),
                         [&](const LogRecord& r) { return r.text == text; });
}

void LogCapture::clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
}

void setLogEcho(bool enabled) {
    echo.store(enabled);
}

}  // namespace sim

const OSLog& OSLog::defaultLog() {
    // One shared instance, kept for the life of the process, so callers may hold on to the
    // reference.
    static const auto* log = new OSLog{"", ""};
    return *log;
}

std::shared_ptr<OSLog> os_log_create(std::string subsystem, std::string category) {
    return std::make_shared<OSLog>(OSLog{std::move(subsystem), std::move(category)});
}

void os_log_with_type(const OSLog& log, OSLogType type, const std::string& message) {
    sim::deliver({sim::LogSource::UnifiedLog, log.subsystem, log.category, type, message});
}

void NSLog(const std::string& message) {
    sim::deliver({sim::LogSource::NSLog, "", "", OSLogType::Default, message});
}

void printLine(const std::string& line) {
    sim::deliver({sim::LogSource::StandardOutput, "", "", OSLogType::Default, line});
}
