/*
 * Formats log lines on the calling thread and writes them on one serial background queue, to the
 * unified log and optionally to standard error. A caller's line is first checked against the
 * atomic level, then expanded and prefixed with the version, and only then queued. On the queue a
 * second filter, the level mask, decides what reaches the unified log; level changes update it
 * through the same queue, so they keep their place among the lines. All of this shares one state
 * object whose queue and client are created once, on first use.
 */
#include "services/util/ZVULogger.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/log/Log.h"
#include "services/util/ZVUAppEnvironmentUtil.h"
#include "services/util/ZVULoggerTesting.h"

// ---- Formatting ------------------------------------------------------------

ZVUFormatArg::ZVUFormatArg(const Value& v) : kind_(Kind::Text) {
    // The kind chosen here later decides how ZVUFormat prints the argument. Text is the starting
    // kind, so the string, null and default cases fill in only the text.
    switch (v.type()) {
        case Value::Type::Bool:
            kind_ = Kind::Signed;
            signed_ = *v.asBool() ? 1 : 0;
            text_ = signed_ ? "1" : "0";
            break;
        case Value::Type::Int:
            kind_ = Kind::Signed;
            signed_ = *v.asInt();
            break;
        case Value::Type::UInt:
            kind_ = Kind::Unsigned;
            unsigned_ = *v.asUInt();
            break;
        case Value::Type::Double:
            kind_ = Kind::Real;
            real_ = *v.asDouble();
            break;
        case Value::Type::String:
            text_ = *v.asString();
            break;
        case Value::Type::Null:
            // Differs from the "(null)" that null pointers and empty optionals give.
            text_ = "<null>";
            break;
        default:
            text_ = v.description();
            break;
    }
}

std::string ZVUFormatArg::description() const {
    switch (kind_) {
        case Kind::Signed:
            // Among signed arguments only booleans carry a text, "1" or "0"; other integers are
            // converted here.
            return text_.empty() ? std::to_string(signed_) : text_;
        case Kind::Unsigned:
            return std::to_string(unsigned_);
        case Kind::Real: {
            char buf[64];
            // %g keeps six significant digits: 1234567.0 becomes "1.23457e+06".
            std::snprintf(buf, sizeof buf, "%g", real_);
            return buf;
        }
        case Kind::Text:
            return text_;
    }
    return text_;
}

long long ZVUFormatArg::asSigned() const {
    switch (kind_) {
        case Kind::Signed:
            return signed_;
        case Kind::Unsigned:
            return static_cast<long long>(unsigned_);
        case Kind::Real:
            // Drops the fraction, so 2.9 gives 2 and -2.9 gives -2; the result must fit in a long
            // long.
            return static_cast<long long>(real_);
        case Kind::Text:
            return 0;
    }
    return 0;
}

unsigned long long ZVUFormatArg::asUnsigned() const {
    switch (kind_) {
        case Kind::Signed:
            // Negative numbers wrap modulo 2^64: -1 printed with %x comes out as sixteen f digits.
            return static_cast<unsigned long long>(signed_);
        case Kind::Unsigned:
            return unsigned_;
        case Kind::Real:
            return static_cast<unsigned long long>(real_);
        case Kind::Text:
            return 0;
    }
    return 0;
}

double ZVUFormatArg::asReal() const {
    switch (kind_) {
        case Kind::Signed:
            return static_cast<double>(signed_);
        case Kind::Unsigned:
            // A double holds integers exactly up to 2^53; larger ones may be rounded.
            return static_cast<double>(unsigned_);
        case Kind::Real:
            return real_;
        case Kind::Text:
            return 0;
    }
    return 0;
}

namespace {

// Prints one value with a directive that must match T, since snprintf cannot check it. The
// returned length excludes the terminator: a result of 200 characters does not fit the buffer, so
// a string of 201 is printed into and then cut back to 200.
template <class T>
std::string printOne(const std::string& directive, T value) {
    char buf[128];
    int n = std::snprintf(buf, sizeof buf, directive.c_str(), value);
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
    std::string out(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(out.data(), out.size(), directive.c_str(), value);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

}  // namespace

// Copies plain text through and takes each directive apart, then rebuilds it with a length that
// fits the stored argument. For "%06ld" and 42 the flags are "0", the width "6" and the "l" is
// dropped; the number is printed with "%06lld" as "000042".
std::string ZVUFormat(const std::string& format, const std::vector<ZVUFormatArg>& args) {
    std::string out;
    std::size_t next = 0;
    std::size_t i = 0;
    while (i < format.size()) {
        char c = format[i];
        if (c != '%') {
            out += c;
            ++i;
            continue;
        }
        std::size_t start = i++;
        if (i < format.size() && format[i] == '%') {
            out += '%';
            ++i;
            continue;
        }
        std::string flags;
        while (i < format.size() &&
               std::string_view("-+ #0'").find(format[i]) != std::string::npos) {
            // The grouping apostrophe is accepted but not passed on to snprintf.
            if (format[i] != '\'') flags += format[i];
            ++i;
        }
        std::string width;
        while (i < format.size() && std::isdigit(static_cast<unsigned char>(format[i]))) {
            width += format[i++];
        }
        std::string precision;
        if (i < format.size() && format[i] == '.') {
            // A dot without digits is kept, as printf reads it as precision zero.
            precision = ".";
            ++i;
            while (i < format.size() && std::isdigit(static_cast<unsigned char>(format[i]))) {
                precision += format[i++];
            }
        }
        // Length modifiers are skipped because arguments are held as 64-bit integers or doubles,
        // whatever width the format names.
        while (i < format.size() &&
               std::string_view("hlqztjL").find(format[i]) != std::string::npos) {
            ++i;
        }
        if (i >= format.size()) {
            // The format ended inside a directive, as in "abc %5"; the unfinished part is copied
            // as written.
            out += format.substr(start);
            break;
        }
        char conversion = format[i++];
        const std::string directive = "%" + flags + width + precision;
        if (std::string_view("@diouxXcfFeEgGaAsp").find(conversion) == std::string::npos ||
            next >= args.size()) {
            // Unknown conversions and those without an argument stay as written and use up no
            // argument: "%d %d" with only 7 gives "7 %d".
            out += format.substr(start, i - start);
            continue;
        }
        const ZVUFormatArg& arg = args[next++];
        switch (conversion) {
            case '@':
            case 'p':
                // Flags, width and precision have no effect on these two conversions.
                out += arg.description();
                break;
            case 's':
                // The text is passed as a value, so per-cent signs in it are not expanded.
                // Precision cuts it: "%.3s" with "abcdef" gives "abc".
                out += printOne(directive + "s", arg.description().c_str());
                break;
            case 'c':
                out += static_cast<char>(arg.asSigned());
                break;
            case 'd':
            case 'i':
                // A text given to a number conversion is written as it is, not as the 0 that
                // asSigned would return; the other number conversions do the same.
                if (arg.kind() == ZVUFormatArg::Kind::Text) {
                    out += arg.description();
                } else {
                    out += printOne(directive + "lld", arg.asSigned());
                }
                break;
            case 'o':
            case 'u':
            case 'x':
            case 'X':
                if (arg.kind() == ZVUFormatArg::Kind::Text) {
                    out += arg.description();
                } else {
                    out += printOne(directive + "ll" + conversion, arg.asUnsigned());
                }
                break;
            default:
                if (arg.kind() == ZVUFormatArg::Kind::Text) {
                    out += arg.description();
                } else {
                    // Integers are converted first, so "%.2f" with 3 gives "3.00".
                    out += printOne(directive + conversion, arg.asReal());
                }
                break;
        }
    }
    return out;
}

// ---- Logger ----------------------------------------------------------------

namespace {

constexpr const char* kFacility = "com.zevera.utilities.logger";
constexpr std::int64_t kInitialLevel = 5;

struct LoggerState {
    std::once_flag setUp;
    std::atomic<std::int64_t> level{kInitialLevel};
    std::atomic<bool> forceDebug{false};
    std::atomic<bool> copyToStandardError{false};
    // Touched only on the logging queue.
    std::uint32_t filterMask = 0;
    std::mutex versionMutex;
    std::string version;
    // Null until setUp has run, so code that queues work calls setUp first.
    std::shared_ptr<DispatchQueue> queue;
    std::shared_ptr<OSLog> client;
};

LoggerState& loggerState() {
    static LoggerState* s = new LoggerState;  // lives until exit, used by late loggers
    return *s;
}

std::uint32_t maskUpTo(std::int64_t level) {
    // Sets bits 0 to level: level 5 gives 63, level 7 gives 255. The level must stay below 31 to
    // keep the shift defined.
    return static_cast<std::uint32_t>((1u << (level + 1)) - 1);
}

const char* levelName(std::int64_t level) {
    switch (level) {
        case 3:
            return "Error";
        case 4:
            return "Warning";
        case 5:
            return "Notice";
        case 6:
            return "Info";
        default:
            return "Debug";
    }
}

// Warning and Notice have no type of their own and share Default.
OSLogType osLogType(std::int64_t level) {
    if (level <= 3) return OSLogType::Error;
    if (level == 6) return OSLogType::Info;
    if (level >= 7) return OSLogType::Debug;
    return OSLogType::Default;
}

void setUp() {
    auto& s = loggerState();
    // Threads that arrive during the first call wait for it to finish, so on return the client and
    // queue are ready for every caller.
    std::call_once(s.setUp, [&s] {
        const std::string version = ZVUAppEnvironmentUtil::systemVersion();
        // Reads only the leading number, 9 for "9.3.1"; a text without one gives 0 and so counts
        // as below 10.
        const long major = std::strtol(version.c_str(), nullptr, 10);
        // Systems before 10 needed the explicit standard-error option.
        if (major < 10) s.copyToStandardError = true;
        s.client = os_log_create(kFacility, "");
        s.level = kInitialLevel;
        // Can be set directly here because the queue does not exist yet, so no block can be
        // reading the mask.
        s.filterMask = maskUpTo(kInitialLevel);
        s.queue = DispatchQueue::create("ZVULoggingClientQueue", DispatchQueue::Attributes::Serial,
                                        DispatchQoS::Background);
    });
}

bool passesFilter(std::uint32_t mask, std::int64_t level) {
    // The range check comes first, as shifting by a negative count or by 32 and more is undefined.
    // With mask 63, level 5 passes and level 6 does not.
    return level >= 0 && level < 32 && (mask & (1u << level)) != 0;
}

void write(std::int64_t level, const std::string& line) {
    auto& s = loggerState();
    // The client's filter decides what reaches the system log, so a forced
    // line above the level goes only to standard error, whose copy is a
    // destination of its own. The unified log has no warning or notice
    // level: the category keeps the logger's own level name.
    if (passesFilter(s.filterMask, level))
        os_log_with_type(OSLog{kFacility, levelName(level)}, osLogType(level), line);
    if (s.copyToStandardError) {
        std::string copy = line + "\n";
        // The leading :: selects the POSIX call instead of this function. Line and newline go out
        // in one call, and a failed copy is ignored.
        [[maybe_unused]] auto n = ::write(2, copy.data(), copy.size());
    }
}

}  // namespace

void ZVULoggerInitializeASL() {
    setUp();
}

void ZVULoggerEnableSTDERR() {
    // Works before setUp too, which may turn the flag on but does not turn it off.
    loggerState().copyToStandardError = true;
}

void ZVULoggerForceDebug() {
    if (ZVUAppEnvironmentUtil::isFromAppStore()) return;
    loggerState().forceDebug = true;
    // The flag alone gets lines past the callers' check; raising the level also widens the mask,
    // so they reach the unified log.
    ZVUSetLoggerLevel(ZVULoggerLevel::Debug);
}

void ZVUSetLoggerLevel(ZVULoggerLevel level) {
    const auto raw = static_cast<std::int64_t>(level);
    if (raw < 3 || raw > 7) {
        ZVULogError("[ZVULogger]", false, "I-COR000023", "Invalid logger level, %ld", raw);
        return;
    }
    // Must come before the level is stored: the first setUp writes the starting level and would
    // otherwise overwrite this one later.
    setUp();
    // In App Store builds a request for 5 to 7 leaves the current level as it is.
    if (raw >= 5 && ZVUAppEnvironmentUtil::isFromAppStore()) return;
    auto& s = loggerState();
    s.level = raw;
    // The level counts for callers at once, the mask only after the lines already queued. A debug
    // line logged at level 7 just before a change to 3 is still filtered with 255 and written.
    s.queue->async([raw] { loggerState().filterMask = maskUpTo(raw); });
}

bool ZVUIsLoggableLevel(ZVULoggerLevel level) {
    setUp();
    auto& s = loggerState();
    return s.forceDebug || static_cast<std::int64_t>(level) <= s.level;
}

void ZVULoggerRegisterVersion(const std::string& version) {
    auto& s = loggerState();
    std::lock_guard lock(s.versionMutex);
    // Lines already queued keep the version they were built with.
    s.version = version;
}

void ZVULogBasic(ZVULoggerLevel level, const std::string& service, bool force,
                 const std::string& messageCode, const std::string& message,
                 const std::vector<ZVUFormatArg>* args) {
    setUp();
    auto& s = loggerState();
    const auto raw = static_cast<std::int64_t>(level);
    // Leaves before any formatting, so a filtered line costs little.
    if (raw > s.level && !s.forceDebug && !force) return;
    const std::string text = args ? ZVUFormat(message, *args) : message;
    std::string version;
    {
        // The lock covers only the copy, not the building of the line.
        std::lock_guard lock(s.versionMutex);
        version = s.version;
    }
    std::string line = version + " - " + service + "[" + messageCode + "] " + text;
    // The line is complete by now and moved into the block, so nothing of the caller's needs to
    // outlive this call.
    s.queue->async([raw, line = std::move(line)] { write(raw, line); });
}

namespace sim {

void flushZVULogger() {
    setUp();
    // On a serial queue the empty block runs after all lines queued before it, so they are written
    // on return. Calling this from the logging queue itself would deadlock.
    loggerState().queue->sync([] {});
}

void resetZVULoggerForTesting() {
    setUp();
    auto& s = loggerState();
    // Pending lines are written under the old settings before these are reset.
    flushZVULogger();
    s.level = kInitialLevel;
    s.forceDebug = false;
    s.copyToStandardError = false;
    ZVULoggerRegisterVersion("");
    // Waits for the block, so the starting mask is in force when this returns.
    s.queue->sync([] { loggerState().filterMask = maskUpTo(kInitialLevel); });
}

}  // namespace sim
