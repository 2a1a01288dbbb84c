/*
 * Turns diagnostic calls into three outputs: a bounded list of recent lines in memory, console
 * text, and one sampled message kept in user defaults for a later upload. Calls meet in
 * logWithLevel, which cuts long input, records the line and then picks outputs by level. Console
 * writing and sampling run on a serial background queue over a shared State, which the queued
 * blocks hold weakly. State's mutex guards the sample against the destructor, which does not go
 * through the queue, and a separate mutex guards the lines and the log tag.
 */
#include "services/measurement/APMMonitor.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "platform/bundle/NSProcessInfo.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/runtime/Runtime.h"
#include "services/measurement/APMAEU.h"
#include "services/measurement/APMErrors.h"
#include "services/measurement/APMUserDefaults.h"
#include "services/util/ZVULogger.h"
#include "services/util/ZVUTimeRules.h"

namespace {

// Beyond this many lines record drops the oldest, so memory stays bounded in a long-running
// process.
constexpr std::size_t kMaxKeptLines = 4096;

std::string hexAddress(const void* p) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%p", p);
    return buffer;
}

// The description of a context for console text, cut to the quote limit.
std::string describe(const APMMonitorContext& context) {
    // The symbol falls back to the exception's name when no suitable stack frame is found, so the
    // text then reads "name: reason".
    if (const APMMonitorException* exception = context.exception()) {
        auto symbol = APMMonitor::lastAPMSymbolFromException(exception);
        return APMMonitorQuote(symbol ? *symbol + ": " + exception->reason : exception->reason);
    }
    // Tested before the value branch, because a null is itself held as a value.
    if (context.isNull()) return "(nil)";
    if (const Value* value = context.value()) {
        if (auto text = value->asString()) return APMMonitorQuote(*text);
        return APMMonitorQuote(value->description());
    }
    if (const NSError* error = context.error()) return APMMonitorQuote(error->description());
    const auto& object = *context.object();
    std::string text = object->description();
    // An object without a description is shown by class name and address, so that two such objects
    // can still be told apart in the log.
    return text.empty() ? "<" + object->className() + " " + hexAddress(object.get()) + ">"
                        : APMMonitorQuote(text);
}

// A value context whose text would be longer than the quote limit is kept
// as its cut text; numbers, short texts and the other contexts are kept as
// they are (those are cut when described).
APMMonitorContext bounded(const APMMonitorContext& context) {
    const Value* value = context.value();
    if (!value) return context;
    if (auto text = value->asString()) {
        return text->size() <= kAPMMonitorQuoteLimit
                   ? context
                   : APMMonitorContext(Value(APMMonitorQuote(*text)));
    }
    // Cutting turns a long collection into a string. Its encoded form is then "-", where a short
    // collection gives "?".
    if (value->isArray() || value->isDictionary() || value->isData()) {
        std::string text = value->description();
        if (text.size() > kAPMMonitorQuoteLimit)
            return APMMonitorContext(Value(APMMonitorQuote(text)));
    }
    return context;
}

// A signed integer as sign and magnitude, so that no step overflows.
struct Magnitude {
    bool negative = false;
    unsigned long long value = 0;
};

Magnitude magnitudeOf(const Value& number) {
    switch (number.type()) {
        case Value::Type::Bool:
            return {false, *number.asBool() ? 1ull : 0ull};
        case Value::Type::UInt:
            return {false, *number.asUInt()};
        case Value::Type::Int: {
            const long long v = *number.asInt();
            // Subtracting from zero in unsigned arithmetic gives the magnitude without negating a
            // signed number: -5 gives 5, and the smallest 64-bit integer gives
            // 9223372036854775808, which its signed type could not hold.
            return {v < 0, v < 0 ? 0ull - static_cast<unsigned long long>(v)
                                 : static_cast<unsigned long long>(v)};
        }
        default: {
            // The fraction is dropped, so 99.9 counts as 99. A value that cannot be read as a
            // number, or that is NaN, gives 0. The bounds are tested before the cast, because
            // casting a double outside the integer's range is undefined.
            const double d = std::trunc(number.asDouble().value_or(0));
            if (std::isnan(d)) return {};
            // Out-of-range numbers saturate as the platform's conversion does.
            if (d >= 9223372036854775807.0) return {false, 9223372036854775807ull};
            if (d <= -9223372036854775808.0) return {true, 9223372036854775808ull};
            const long long v = static_cast<long long>(d);
            return {v < 0, v < 0 ? 0ull - static_cast<unsigned long long>(v)
                                 : static_cast<unsigned long long>(v)};
        }
    }
}

// The decade a magnitude lies in, counted exactly on integers.
std::string encodeNumber(const Value& number) {
    const Magnitude m = magnitudeOf(number);
    // Up to 99 the exact number is kept; from 100 on just its order of magnitude is given, so
    // samples do not carry exact larger values.
    if (m.value <= 99) {
        return m.negative ? "-" + std::to_string(m.value) : std::to_string(m.value);
    }
    // For 250 low goes 1, 10, 100 and stops, as 250 / 100 is 2; the result is "100...999".
    // Dividing the number rather than multiplying low in the test avoids overflow in the topmost
    // decade.
    unsigned long long low = 1;
    while (m.value / low >= 10) low *= 10;
    // low * 10 - 1 is at most 9999999999999999999, which fits unsigned.
    const unsigned long long high = low == 10000000000000000000ull ? ULLONG_MAX : low * 10 - 1;
    const std::string lowText = std::to_string(low);
    const std::string highText = std::to_string(high);
    // For negative numbers the ends change places, so the smaller one still comes first: -250
    // gives "-999...-100".
    if (m.negative) return "-" + highText + "...-" + lowText;
    return lowText + "..." + highText;
}

bool containsCaseInsensitive(const std::string& text, const std::string& wanted) {
    auto it = std::search(text.begin(), text.end(), wanted.begin(), wanted.end(),
                          [](char a, char b) { return std::tolower(a) == std::tolower(b); });
    return it != text.end();
}

bool isWhite(char c) {
    // A fixed set of characters, so the splitting of stack lines does not depend on the locale.
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::vector<std::string> splitAtWhiteSpace(const std::string& line) {
    std::vector<std::string> pieces;
    std::string piece;
    for (char c : line) {
        if (isWhite(c)) {
            // A run of several blanks adds no empty pieces, so columns padded with spaces keep
            // their positions. The clear after the move gives the moved-from string a known state
            // again.
            if (!piece.empty()) pieces.push_back(std::move(piece));
            piece.clear();
        } else {
            piece += c;
        }
    }
    // The last piece has no blank after it and is added here.
    if (!piece.empty()) pieces.push_back(std::move(piece));
    return pieces;
}

bool contains(const std::vector<std::string>& list, const char* item) {
    // The whole argument must match, including case and the leading dash.
    return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

std::string APMMonitorQuote(const std::string& text, std::size_t limit) {
    // The limit applies to the text kept; the note with the full size comes on top of it, so a cut
    // result can be longer than the limit.
    if (text.size() <= limit) return text;
    std::size_t end = limit;
    // Back to the start of a UTF-8 sequence, so no character is split.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end) + "... (" + std::to_string(text.size()) + " bytes)";
}

// ---- Contexts ---------------------------------------------------------------

APMMonitorContext::APMMonitorContext(std::shared_ptr<NSObject> object) {
    // A null pointer is not stored, so v_ keeps its default and describe does not meet an empty
    // object pointer.
    if (object) v_ = std::move(object);
}

bool APMMonitorContext::isNull() const {
    const Value* v = value();
    return v && v->isNull();
}

Value APMMonitorContext::asValue() const {
    if (const Value* v = value()) return *v;
    // Errors, exceptions and objects become text, so a line kept in memory does not hold on to
    // them.
    return Value(describe(*this));
}

// ---- Console writer ---------------------------------------------------------

int APMASLLogger::ZVULoggerLevelFromLogLevel(int logLevel) {
    // Several levels share one logger level, notably 7 and 8, which is why logWithLevel tests
    // verbose logging on its own. Unknown levels are treated like warnings.
    switch (logLevel) {
        case 0:
        case 1:
        case 2:
            return 3;
        case 3:
        case 4:
        case 5:
            return 4;
        case 6:
            return 5;
        case 7:
        case 8:
            return 7;
        default:
            return 4;
    }
}

void APMASLLogger::logMessage(const std::string& text, const std::string& logTag,
                              long long messageCode, int logLevel) {
    // The text is used as a format without arguments: doubled per-cent signs
    // come out single.
    std::string escaped;
    for (char c : text) {
        escaped += c;
        if (c == '%') escaped += '%';
    }
    // The argument list is empty, so an undoubled per-cent sign from outside text would be read as
    // a directive with nothing to fill it. "50%" is passed as "50%%" and printed as "50%".
    const std::vector<ZVUFormatArg> none;
    ZVULogBasic(static_cast<ZVULoggerLevel>(ZVULoggerLevelFromLogLevel(logLevel)), logTag,
                logLevel == 7, ZVUMessageCode("I-ACS%06ld", messageCode), escaped, &none);
}

// ---- Sampled data -----------------------------------------------------------

APMMonitoringSampledData::APMMonitoringSampledData(const std::optional<Array>& array,
                                                   UniformRandom random)
    : random_(std::move(random)) {
    // Stored data of another shape is ignored and sampling starts afresh; the methods below take
    // the fields out without testing them again.
    if (array && isValidUserDefaultsArrayEntry(Value(*array))) sampledData_ = *array;
    // The default source returns a number from 0 up to but not including the bound, which the
    // choice in insertOrUpdateSampledDataWithKey relies on.
    if (!random_) random_ = [](std::uint32_t bound) { return arc4random_uniform(bound); };
}

bool APMMonitoringSampledData::isValidUserDefaultsArrayEntry(const Value& entry) {
    const Array* array = entry.asArray();
    // The four fields are, in order, the encoded context, the number of messages seen, the message
    // key and the date the sampling began.
    return array && array->size() == 4 && (*array)[0].isString() && (*array)[1].isNumber() &&
           (*array)[2].isString() && (*array)[3].isDate();
}

std::optional<Array> APMMonitoringSampledData::sampledDataEntryWithKey(
    const std::optional<std::string>& key, std::optional<double> timestamp,
    const std::optional<std::string>& context, std::optional<std::int32_t> population) {
    // An entry is made from four present values or not at all, so a half-filled one cannot be
    // stored.
    if (!key || !timestamp || !context || !population) return std::nullopt;
    return Array{Value(*context), Value(*population), Value(*key),
                 Value(Date::fromUnix(*timestamp))};
}

std::string APMMonitoringSampledData::monitoringURLParamWithKey(const std::string& key,
                                                                std::int32_t population,
                                                                const std::string& context) {
    // Three messages with the key "1W_5:Low" and the context "-" give "3:1W_5:Low:-". An empty
    // context is left out together with its colon.
    std::string text = std::to_string(population) + ":" + key;
    if (!context.empty()) text += ":" + context;
    return text;
}

void APMMonitoringSampledData::insertOrUpdateSampledDataWithKey(
    const std::optional<std::string>& key, const std::optional<std::string>& encodedContext) {
    if (!key || !encodedContext) return;
    if (!sampledData_) {
        // The first message is taken without a draw, and its time starts the sampling period.
        sampledData_ = sampledDataEntryWithKey(key, ZVUTime::wallNow(), encodedContext, 1);
        return;
    }
    Array& data = *sampledData_;
    const std::int64_t seen = data[1].asInt().value_or(0);
    // The population saturates rather than wrapping to a negative count.
    const std::int32_t population =
        seen >= INT32_MAX ? INT32_MAX
                          : static_cast<std::int32_t>(std::max<std::int64_t>(seen, 0) + 1);
    // The count and perhaps the chosen message change, but not the date, so the period runs from
    // the first message and is not prolonged by later ones.
    data[1] = Value(population);
    // The n-th message replaces the kept one with a chance of 1 in n, which gives all messages
    // equal odds without storing them. Of three, the first stays with 1/2 times 2/3, which is 1/3,
    // the same as the third.
    if (random_(static_cast<std::uint32_t>(population)) == 0) {
        data[0] = Value(*encodedContext);
        data[2] = Value(*key);
    }
}

std::optional<std::string> APMMonitoringSampledData::monitoringDataForDispatchWithSamplePeriod(
    double samplePeriod, double lastSampledTimestamp) {
    const double now = ZVUTime::wallNow();
    if (!sampledData_) {
        // With nothing sampled, "0:" reports a quiet period, but only if a sample time is known
        // and lies further back than the period. A timestamp of 0 gives no report.
        if (lastSampledTimestamp > 0 &&
            ZVUTime::isOlderThan(lastSampledTimestamp, samplePeriod, now)) {
            return std::string("0:");
        }
        return std::nullopt;
    }
    const Array& data = *sampledData_;
    const double started = data[3].asDate()->unixSeconds();
    // Before the period is over the sample stays in place and keeps collecting.
    if (!ZVUTime::isOlderThan(started, samplePeriod, now)) return std::nullopt;
    std::string text = monitoringURLParamWithKey(
        *data[2].asString(), static_cast<std::int32_t>(data[1].asInt().value_or(0)),
        *data[0].asString());
    // Taking the text uses up the sample, so the next message starts a new period. The text must
    // be built first, since data refers into the sample being reset. The caller has to save the
    // change.
    sampledData_.reset();
    return text;
}

// ---- Environment ------------------------------------------------------------

APMMonitorEnvironment APMMonitorEnvironment::current() {
    // The suite name and the random source stay at their defaults; just the facts about the
    // running process are filled in.
    APMMonitorEnvironment environment;
    environment.arguments = NSProcessInfo::processInfo()->arguments();
    environment.isFromAppStore = APMAEU::isFAS();
    environment.hasCoreLogger = NSClassFromString("DIZAvorozivarudo") != nullptr;
    return environment;
}

// ---- Monitor ----------------------------------------------------------------

struct APMMonitor::State {
    // Owned by the monitor; queued blocks hold it weakly and lock it for the time they run, so it
    // can outlast the monitor by the length of one block.
    std::shared_ptr<APMMonitorLogger> logger;
    std::shared_ptr<APMUserDefaults> suite;
    APMMonitoringSampledData sampledData;
    APMMonitoringSampledData::UniformRandom random;
    // The sample and the flags below, used on the queue and, once, by the
    // monitor's destructor.
    std::mutex mutex;
    // The sample changed since it was last written; a write is already set
    // for the end of the interval.
    bool changed = false;
    bool writeScheduled = false;
    // Set when the monitor goes: blocks queued before then do nothing.
    std::atomic<bool> closed{false};

    void migrate() {
        auto standard = APMUserDefaults::standardUserDefaults();
        // The stored number is the last step finished: 0 nothing, 1 copied, 2 old entry removed.
        // The copy is synchronized before the old entry goes, so a process ending in between
        // leaves the data in at least one place, and the next start goes on from that step.
        switch (suite->integerForKey(kMigrationStateKey)) {
            case 0: {
                auto old = standard->arrayForKey(kHealthMonitorKey);
                // A sample already in the suite is kept, as it is not to be replaced by the older
                // one.
                if (old && !suite->objectForKey(kHealthMonitorKey)) {
                    suite->setObject(Value(*old), kHealthMonitorKey);
                }
                suite->setInteger(1, kMigrationStateKey);
                suite->synchronize();
                [[fallthrough]];
            }
            case 1:
                standard->removeObjectForKey(kHealthMonitorKey);
                standard->synchronize();
                suite->setInteger(2, kMigrationStateKey);
                suite->synchronize();
                break;
            default:
                break;
        }
    }
    void load() {
        // Replaces the sample in memory. A missing or malformed entry leaves it empty.
        sampledData = APMMonitoringSampledData(suite->arrayForKey(kHealthMonitorKey), random);
    }
    void save() {
        auto data = sampledData.sampledData();
        suite->setObject(data ? std::optional<Value>(Value(*data)) : std::nullopt,
                         kHealthMonitorKey);
        suite->synchronize();
        // Tells a write still scheduled, and the destructor, that there is nothing left to save.
        changed = false;
    }
    // After a change: one write at the end of the interval covers every
    // change made until then.
    static void scheduleWrite(const std::shared_ptr<State>& state,
                              const std::shared_ptr<DispatchQueue>& queue) {
        // The caller must hold the mutex, as both flags are changed here without taking it.
        state->changed = true;
        if (state->writeScheduled) return;
        state->writeScheduled = true;
        std::weak_ptr<State> weak = state;
        queue->asyncAfter(sim::seconds(kWriteInterval), [weak] {
            auto state = weak.lock();
            if (!state) return;
            std::lock_guard lock(state->mutex);
            // Lowered before the save is decided, so the next change can schedule a write again
            // even if this block has nothing to save.
            state->writeScheduled = false;
            if (state->changed && !state->closed) state->save();
        });
    }
};

APMMonitor::APMMonitor() : APMMonitor(kAPMLibraryVersionNumber) {}

APMMonitor::APMMonitor(std::int64_t libraryVersion)
    : APMMonitor(6, std::make_shared<APMASLLogger>(), libraryVersion) {}

APMMonitor::APMMonitor(int logLevel, std::shared_ptr<APMMonitorLogger> logger,
                       std::int64_t libraryVersion, APMMonitorEnvironment environment)
    : logLevel_(logLevel), libraryVersion_(libraryVersion) {
    queue_ = DispatchQueue::create("APMMonitorQueue", DispatchQueue::Attributes::Serial,
                                   DispatchQoS::Background);
    state_ = std::make_shared<State>();
    state_->logger = std::move(logger);
    state_->suite = std::make_shared<APMUserDefaults>(environment.suiteName);
    state_->random = environment.random;
    state_->sampledData = APMMonitoringSampledData(std::nullopt, environment.random);
    isFromAppStore_ = environment.isFromAppStore;
    std::weak_ptr<State> weak = state_;
    // Queued first on a serial queue, so the old data is moved before it is loaded and both are
    // done before a message from this monitor is sampled.
    queue_->async([weak] {
        auto state = weak.lock();
        if (!state) return;
        std::lock_guard lock(state->mutex);
        state->migrate();
    });
    queue_->async([weak] {
        auto state = weak.lock();
        if (!state) return;
        std::lock_guard lock(state->mutex);
        state->load();
    });
    // App Store installs take no debug or verbose setting from arguments or defaults and keep the
    // level passed in.
    if (isFromAppStore_) return;

    const auto& args = environment.arguments;
    // Must be decided before the two modes are set, because setting them calls
    // setSharedLoggerLevel, which reads this flag.
    deferToRZRLogger_ =
        (contains(args, "-ZEVOzaveDisabled") || contains(args, "-ZEVOzaveEnabled")) &&
        environment.hasCoreLogger;
    auto standard = APMUserDefaults::standardUserDefaults();
    // A disabling argument is tested first and so wins over both an enabling argument and the
    // stored setting. Without any of them the level stays as given.
    if (contains(args, "-noAPMAnalyticsDebugEnabled") ||
        contains(args, "-noZAROduzozovaDebugEnabled") || contains(args, "-ZEVOzaveDisabled")) {
        setDebugModeEnabled(false);
    } else if (standard->boolForKey(kDebugModeKey) || contains(args, "-APMAnalyticsDebugEnabled") ||
               contains(args, "-ZAROduzozovaDebugEnabled") || contains(args, "-ZEVOzaveEnabled")) {
        setDebugModeEnabled(true);
    }
    // Verbose comes after debug because its level, 8, replaces debug's 7, and because turning it
    // off falls back to the level debug mode calls for.
    if (contains(args, "-APMAnalyticsVerboseLoggingDisabled") ||
        contains(args, "-ZAROduzozovaVerboseLoggingDisabled")) {
        setVerboseLoggingEnabled(false);
    } else if (standard->boolForKey(kVerboseLoggingKey) ||
               contains(args, "-APMAnalyticsVerboseLoggingEnabled") ||
               contains(args, "-ZAROduzozovaVerboseLoggingEnabled")) {
        setVerboseLoggingEnabled(true);
    }
}

APMMonitor::~APMMonitor() {
    // The last changes are written when the monitor goes, here and now (the
    // queue may be busy); lines still queued are dropped.
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    if (state_->changed) state_->save();
}

void APMMonitor::logWithLevel(int level, long long messageCode, const std::string& message) {
    // Making the message an optional selects the overload that takes a list of contexts, where the
    // work is done; the shorter overloads just gather their contexts into that list.
    logWithLevel(level, messageCode, std::optional<std::string>(message), {});
}

void APMMonitor::logWithLevel(int level, long long messageCode, const std::string& message,
                              const APMMonitorContext& context) {
    logWithLevel(level, messageCode, std::optional<std::string>(message), {context});
}

void APMMonitor::logWithLevel(int level, long long messageCode, const std::string& message,
                              const APMMonitorContext& context1,
                              const APMMonitorContext& context2) {
    logWithLevel(level, messageCode, std::optional<std::string>(message), {context1, context2});
}

void APMMonitor::logWithLevel(int level, long long messageCode, const std::string& message,
                              const APMMonitorContext& context1, const APMMonitorContext& context2,
                              const APMMonitorContext& context3) {
    logWithLevel(level, messageCode, std::optional<std::string>(message),
                 {context1, context2, context3});
}

void APMMonitor::logWithLevel(int level, long long messageCode,
                              const std::optional<std::string>& wholeMessage,
                              const std::vector<APMMonitorContext>& wholeContexts) {
    // Lines quote outside input (names, values, answers): what is kept,
    // printed and sampled is cut here, once for every caller.
    std::optional<std::string> message;
    if (wholeMessage) message = APMMonitorQuote(*wholeMessage, kAPMMonitorMessageLimit);
    std::vector<APMMonitorContext> contexts;
    contexts.reserve(wholeContexts.size());
    for (const auto& context : wholeContexts) contexts.push_back(bounded(context));
    // Recorded before levels are looked at, so lines() also returns messages that neither the
    // console nor the sample takes.
    record(level, messageCode, message, contexts);
    const bool loggable = isLoggableLevel(level);
    const bool monitorable = isMonitorableLevel(level);
    // The two outputs are independent. Levels 1 and 4 can reach both, 2 and 5 go to the sample
    // alone, and 0, 3, 6, 7 and 8 go to the console alone.
    if (!loggable && !monitorable) return;
    // The console logger has one level for 7 and 8, so its own threshold cannot hold back verbose
    // lines.
    if (level >= 8 && !isVerboseLoggingEnabled()) return;
    if (loggable) {
        logToConsole(messageCode, stringWithLogMessage(message, level, contexts, encodeContexts()),
                     level);
    }
    if (monitorable) {
        // The sample always gets encoded contexts: a name and the number 250 become "-,100...999".
        // The message text itself is sampled as it is, so values belong in contexts.
        std::string encoded = encodedStringWithContextArray(contexts, false);
        const std::string fromErrors = APMMonitorContextsFromErrors(contexts);
        if (!fromErrors.empty()) encoded += "," + fromErrors;
        insertOrUpdateMonitoringDataWithMessage(message.value_or(""), encoded, level);
    }
}

void APMMonitor::record(int level, long long messageCode, const std::optional<std::string>& message,
                        const std::vector<APMMonitorContext>& contexts) {
    // The line is built before the lock is taken, so describing contexts does not hold up other
    // threads.
    APMMonitorLine line{level, messageCode, message.value_or(""), {}};
    for (const auto& context : contexts) line.contexts.push_back(context.asValue());
    std::lock_guard lock(mutex_);
    if (lines_.size() >= kMaxKeptLines) lines_.pop_front();
    lines_.push_back(std::move(line));
}

void APMMonitor::setSharedLoggerLevel(int level) const {
    // When another logger is in charge, the shared level is left alone.
    if (!deferToRZRLogger_) ZVUSetLoggerLevel(static_cast<ZVULoggerLevel>(level));
}

void APMMonitor::setDebugModeEnabled(bool enabled) {
    auto standard = APMUserDefaults::standardUserDefaults();
    // On an App Store install a request to enable takes the other branch, which also removes a
    // stored setting. Elsewhere the setting is stored, so the mode lasts beyond this run until it
    // is turned off.
    if (enabled && !isFromAppStore_) {
        logLevel_ = 7;
        setSharedLoggerLevel(7);
        standard->setObject(Value(true), kDebugModeKey);
        logWithLevel(7, 24000, "Debug mode is on");
        debugModeEnabled_ = true;
    } else {
        logLevel_ = 6;
        setSharedLoggerLevel(5);
        standard->removeObjectForKey(kDebugModeKey);
        logWithLevel(7, 24001, "Debug mode is off");
        debugModeEnabled_ = false;
    }
}

void APMMonitor::setVerboseLoggingEnabled(bool enabled) {
    auto standard = APMUserDefaults::standardUserDefaults();
    if (enabled && !isFromAppStore_) {
        logLevel_ = 8;
        setSharedLoggerLevel(7);
        standard->setObject(Value(true), kVerboseLoggingKey);
        logWithLevel(8, 24003, "Verbose logging is on");
        verboseLoggingEnabled_ = true;
    } else {
        // Debug mode may still be on when verbose ends, so the level drops to 7 in that case and
        // otherwise to 6.
        logLevel_ = isDebugModeEnabled() ? 7 : 6;
        standard->removeObjectForKey(kVerboseLoggingKey);
        logWithLevel(8, 24004, "Verbose logging is off");
        verboseLoggingEnabled_ = false;
    }
}

std::string APMMonitor::logTag() const {
    // The tag is copied under the lock, so a change on another thread cannot disturb the reader.
    std::lock_guard lock(mutex_);
    return logTag_;
}

void APMMonitor::setLogTag(std::string tag) {
    std::lock_guard lock(mutex_);
    logTag_ = std::move(tag);
}

bool APMMonitor::isLoggableLevel(int level) const {
    // Both must agree: the shared logger's current threshold and this class's own list of silent
    // levels.
    return ZVUIsLoggableLevel(
               static_cast<ZVULoggerLevel>(APMASLLogger::ZVULoggerLevelFromLogLevel(level))) &&
           !isSilentLevel(level);
}

bool APMMonitor::isSilentLevel(int level) {
    switch (level) {
        case 0:
        case 1:
        case 3:
        case 4:
        case 6:
        case 7:
        case 8:
            return false;
        // Levels 2 and 5 are kept off the console, as are unknown ones.
        default:
            return true;
    }
}

bool APMMonitor::isMonitorableLevel(int level) {
    switch (level) {
        case 0:
        case 3:
        case 6:
        case 7:
        case 8:
            return false;
        // Unknown levels are sampled although they are not printed; their key then carries "?" as
        // its letter.
        default:
            return true;
    }
}

std::optional<std::string> APMMonitor::logLevelDescriptionFromLogLevel(int level) {
    switch (level) {
        case 0:
        case 1:
        case 2:
            return "ERROR";
        case 3:
        case 4:
        case 5:
            return "WARNING";
        case 6:
            return "NOTICE";
        case 7:
            return "DEBUG";
        default:
            return std::nullopt;
    }
}

std::string APMMonitor::stringWithLogMessage(const std::optional<std::string>& message, int,
                                             const std::vector<APMMonitorContext>& contexts,
                                             bool encodeContexts) {
    std::string text = !message           ? "(Message was nil)"
                       : message->empty() ? "(Message was empty)"
                                          : *message;
    if (contexts.empty()) return text;
    // Encoded contexts hide contents on the console: a name and 5 print as "-, 5" instead of the
    // name itself.
    if (encodeContexts) return text + ": " + encodedStringWithContextArray(contexts, true);
    text += ": ";
    for (std::size_t i = 0; i < contexts.size(); ++i) {
        if (i) text += ", ";
        text += describe(contexts[i]);
    }
    return text;
}

std::string APMMonitor::encodedStringWithContextObject(const APMMonitorContext& context) {
    // A null gives an empty place between the commas, so the positions of the other contexts stay
    // readable.
    if (context.isNull()) return "";
    if (const APMMonitorException* exception = context.exception()) {
        return lastAPMSymbolFromException(exception).value_or("-");
    }
    // Of an error just the domain is given, not its description, which may quote outside input.
    if (const NSError* error = context.error()) return error->domain.empty() ? "-" : error->domain;
    if (const Value* value = context.value()) {
        if (value->isString()) return "-";
        if (value->isNumber() || value->isBool()) return encodeNumber(*value);
    }
    // Arrays, dictionaries, data and other objects show that something was passed, without saying
    // what.
    return "?";
}

std::string APMMonitor::encodedStringWithContextArray(
    const std::vector<APMMonitorContext>& contexts, bool insertSpaces) {
    std::string text;
    for (std::size_t i = 0; i < contexts.size(); ++i) {
        if (i) text += insertSpaces ? ", " : ",";
        text += encodedStringWithContextObject(contexts[i]);
    }
    return text;
}

std::optional<std::string> APMMonitor::lastAPMSymbolFromException(
    const APMMonitorException* exception) {
    if (!exception) return std::nullopt;
    const auto& lines = exception->callStackSymbols;
    if (lines.size() < 2) return exception->name;
    // The two topmost frames are skipped. With "4 App 0x1 -[APMFoo bar] + 12" the pieces at 3 and
    // 4 are the halves of the method name and are joined again; for a plain function piece 4 is
    // "+", and piece 3 alone is the symbol.
    for (std::size_t i = 2; i < lines.size(); ++i) {
        const auto pieces = splitAtWhiteSpace(lines[i]);
        // Shorter lines are passed over, since pieces 3 and 4 are read without a further test.
        if (pieces.size() < 5) continue;
        const std::string candidate = pieces[4] == "+" ? pieces[3] : pieces[3] + " " + pieces[4];
        if (containsCaseInsensitive(candidate, "APM")) return candidate;
    }
    return exception->name;
}

std::string APMMonitor::monitoringDataKeyWithMessage(const std::string& message, int level,
                                                     std::int64_t libraryVersion) {
    // Level 1 with version 5 and the message "Low" gives "1E_5:Low", level 4 gives "1W_5:Low". The
    // version keeps messages from different library versions apart.
    const char letter = level >= 0 && level <= 2 ? 'E' : level >= 3 && level <= 5 ? 'W' : '?';
    return std::string("1") + letter + "_" + std::to_string(libraryVersion) + ":" + message;
}

void APMMonitor::logToConsole(long long messageCode, const std::optional<std::string>& text,
                              int level) {
    if (!text) return;
    std::weak_ptr<State> weak = state_;
    // The tag is copied now, so a later setLogTag does not change lines already queued. The State
    // mutex is not taken, so slow console output does not hold up the sample.
    queue_->async([weak, tag = logTag(), messageCode, text = *text, level] {
        auto state = weak.lock();
        if (state && !state->closed && state->logger) {
            state->logger->logMessage(text, tag, messageCode, level);
        }
    });
}

void APMMonitor::insertOrUpdateMonitoringDataWithMessage(const std::string& message,
                                                         const std::string& encodedContext,
                                                         int level) {
    std::weak_ptr<State> weak = state_;
    // The queue is needed to schedule the write, but is held weakly so that its own block does not
    // keep it alive.
    std::weak_ptr<DispatchQueue> weakQueue = queue_;
    queue_->async([weak, weakQueue,
                   key = monitoringDataKeyWithMessage(message, level, libraryVersion_),
                   encodedContext] {
        auto state = weak.lock();
        auto queue = weakQueue.lock();
        if (!state || !queue) return;
        std::lock_guard lock(state->mutex);
        // Tested under the lock: once the destructor has made its final save, a change here would
        // be lost anyway.
        if (state->closed) return;
        state->sampledData.insertOrUpdateSampledDataWithKey(key, encodedContext);
        State::scheduleWrite(state, queue);
    });
}

std::optional<std::string> APMMonitor::monitoringDataForDispatchWithSamplePeriod(
    double samplePeriod, double lastSampledTimestamp) {
    std::optional<std::string> text;
    // Being synchronous on the serial queue, this also covers messages queued earlier. It must not
    // be called from a block on that same queue, which would wait for itself.
    queue_->sync([&] {
        std::lock_guard lock(state_->mutex);
        text = state_->sampledData.monitoringDataForDispatchWithSamplePeriod(samplePeriod,
                                                                             lastSampledTimestamp);
        // Saved at once rather than at the end of the interval, so a restart does not bring back a
        // sample already handed out.
        if (text) state_->save();
    });
    return text;
}

void APMMonitor::clearMonitoringData() {
    queue_->sync([&] {
        auto standard = APMUserDefaults::standardUserDefaults();
        standard->removeObjectForKey(kDebugModeKey);
        standard->removeObjectForKey(kHealthMonitorKey);
        std::lock_guard lock(state_->mutex);
        state_->suite->removeObjectForKey(kHealthMonitorKey);
        // Loading after the removal empties the sample in memory too. With changed lowered, a
        // write already scheduled does not put the old sample back. The current debug mode goes
        // on; just its stored setting is gone.
        state_->load();
        state_->changed = false;
    });
}

void APMMonitor::flushMonitoringData() {
    queue_->sync([&] {
        std::lock_guard lock(state_->mutex);
        // The scheduled write stays in place and finds nothing to do unless the sample changes
        // again.
        if (state_->changed) state_->save();
    });
}

std::optional<Array> APMMonitor::sampledData() const {
    std::optional<Array> data;
    // Goes through the queue, so the loading started by the constructor and messages logged before
    // this call are included.
    queue_->sync([&] {
        std::lock_guard lock(state_->mutex);
        data = state_->sampledData.sampledData();
    });
    return data;
}

std::vector<APMMonitorLine> APMMonitor::lines() const {
    std::lock_guard lock(mutex_);
    // A copy is returned, so the caller can go through it while other threads go on logging.
    return {lines_.begin(), lines_.end()};
}

void APMMonitor::clearLines() {
    std::lock_guard lock(mutex_);
    // Clears the lines in memory alone; the sample and its stored copy stay.
    lines_.clear();
}

APMMonitor& APMMonitor::shared() {
    // Creation of the static is thread-safe. As the object is not deleted, its destructor does not
    // save at exit; its changes are written by the interval write or by flushMonitoringData.
    static APMMonitor* monitor = new APMMonitor();  // lives as long as the process
    return *monitor;
}
