/*
 * Gives programs host functions to call: logging, key lookup with a default, the runtime version,
 * and methods on the event being edited. Functions receive their arguments unevaluated; those that
 * use them check the count first and then evaluate them in the caller's scope. Event handlers
 * differ: they receive values already evaluated by the event handle's dispatch and check the count
 * themselves. Failures travel in the error slot while undefined is returned, so the slot must be
 * tested after each step that can fail. Log lines pass from the log function through a delegate,
 * whose implementation here maps the script level to a monitor level.
 */
#include "services/script/APMPNativeFunctions.h"

#include <cmath>
#include <limits>
#include <unordered_map>

#include "services/measurement/APMMonitor.h"
#include "services/script/APMPEventEditing.h"

namespace {
// Lets a handler record an error and leave in one return statement; the undefined result carries
// no meaning once the slot is set.
APMPValueRef fail(APMPErrorSlot& error, int code) {
    APMPSetError(error, code);
    return APMPUndefined();
}
}  // namespace

// ---- logging ----

int APMScriptLogger::monitorLevel(long long level, bool silent, bool monitored) {
    // Only levels 5 and 6 depend on the flags, and silent is tested first, so monitored has no
    // effect when silent is set. For example, level 5 gives 4 when monitored, 3 when unmonitored
    // and 5 when silent. Level 4 shares 6 with unknown levels, including the extremes that the log
    // function clamps to.
    switch (level) {
        case 2:
            return 8;
        case 3:
            return 7;
        case 4:
            return 6;
        case 5:
            return silent ? 5 : monitored ? 4 : 3;
        case 6:
            return silent ? 2 : monitored ? 1 : 0;
        default:
            return 6;
    }
}

void APMScriptLogger::logWithLevel(long long level, const std::string& message,
                                   const std::vector<std::string>& context, bool silent,
                                   bool monitored) {
    APMMonitor& monitor = APMMonitor::shared();
    int monitorLevel = APMScriptLogger::monitorLevel(level, silent, monitored);
    constexpr long long kScriptLogCode = 24005;
    // The monitor takes context values as separate arguments, so each count needs its own call.
    // More than three values fall into the last case, which passes on the first three.
    switch (context.size()) {
        case 0:
            monitor.logWithLevel(monitorLevel, kScriptLogCode, message);
            break;
        case 1:
            monitor.logWithLevel(monitorLevel, kScriptLogCode, message, Value(context[0]));
            break;
        case 2:
            monitor.logWithLevel(monitorLevel, kScriptLogCode, message, Value(context[0]),
                                 Value(context[1]));
            break;
        default:
            monitor.logWithLevel(monitorLevel, kScriptLogCode, message, Value(context[0]),
                                 Value(context[1]), Value(context[2]));
            break;
    }
}

APMPFunctionLog::APMPFunctionLog(std::shared_ptr<APMPLoggerDelegate> logger, bool silent,
                                 bool monitored)
    : APMPFunctionValue(u"log", {}, {}, APMPScope::make()),
      logger_(std::move(logger)),
      silent_(silent),
      monitored_(monitored) {}

namespace {
// A logged line and each of its context values are cut to this many code
// units: the monitor keeps what it is given, and a program's text is not
// bounded by anything the monitor knows of.
constexpr std::size_t kMaxLoggedLength = 4096;

// If the conversion fails, the error slot is set and the returned text must not be used; callers
// test the slot before logging.
std::string loggedText(const APMPValueRef& value, APMPErrorSlot& error) {
    // A string's text is cut without copying it whole first.
    APMPString converted;
    if (value->kind() != APMPKind::String) converted = value->stringValueOrError(error);
    const APMPString& text = value->kind() == APMPKind::String
                                 ? static_cast<const APMPStringValue&>(*value).value
                                 : converted;
    // The limit counts UTF-16 units, so the UTF-8 result may have more bytes than that. If unit
    // 4096 is the first half of a pair, 4095 units are kept; text of exactly 4096 units is not
    // touched.
    std::size_t length = text.size();
    if (length > kMaxLoggedLength) {
        length = kMaxLoggedLength;
        // Not between the two halves of a surrogate pair.
        if (text[length - 1] >= 0xD800 && text[length - 1] <= 0xDBFF) --length;
    }
    return APMPUTF8(text.substr(0, length));
}
}  // namespace

// A single argument is the message, logged at level 4. With more, the first is the level, the
// second the message and the next three the context. A call with six arguments therefore evaluates
// the sixth but does not log it.
APMPValueRef APMPFunctionLog::invokeWithArguments(const APMPValueList& arguments,
                                                  const APMPScopeRef& scope, APMPErrorSlot& error) {
    if (!APMPCheckMinimumArgumentCount(arguments, 1, error)) return APMPUndefined();
    APMPValueList values = APMPEvaluateArguments(arguments, scope, error);
    if (error) return APMPUndefined();
    long long level = 4;
    std::string message;
    std::vector<std::string> context;
    if (values.size() == 1) {
        message = loggedText(values[0], error);
    } else {
        // Casting a double outside the 64-bit range is undefined behavior, so the limits are
        // tested before the cast; 9.2e18 lies just under the largest value. A level of 5.9 becomes
        // 5, and -0.5 becomes 0.
        double d = values[0]->doubleValueOrError(error);
        if (error) return APMPUndefined();
        // Truncated toward zero; NaN and values beyond 64 bits are clamped.
        if (std::isnan(d))
            level = 0;
        else if (d >= 9.2e18)
            level = std::numeric_limits<long long>::max();
        else if (d <= -9.2e18)
            level = std::numeric_limits<long long>::min();
        else
            level = static_cast<long long>(std::trunc(d));
        message = loggedText(values[1], error);
        for (std::size_t i = 2; i < values.size() && i < 5 && !error; ++i)
            context.push_back(loggedText(values[i], error));
    }
    // Covers the message and the context together: if any of them fails to convert, nothing is
    // logged.
    if (error) return APMPUndefined();
    // Without a logger the line is dropped, but the arguments have still been evaluated and their
    // errors reported.
    if (logger_) logger_->logWithLevel(level, message, context, silent_, monitored_);
    return APMPUndefined();
}

APMPNativeNamespace::APMPNativeNamespace(const std::u16string& name)
    : APMPFunctionValue(name, {}, {}, APMPScope::make()) {}

// The arguments are not even evaluated, so calls written inside them do not run.
APMPValueRef APMPNativeNamespace::invokeWithArguments(const APMPValueList&, const APMPScopeRef&,
                                                      APMPErrorSlot&) {
    return APMPUndefined();
}

// Silent decides the monitor level by itself; the monitored flag is still passed to the delegate.
APMPFunctionLogSilent::APMPFunctionLogSilent(std::shared_ptr<APMPLoggerDelegate> logger)
    : APMPNativeNamespace(u"silent") {
    setValue(std::make_shared<APMPFunctionLog>(std::move(logger), true, true), u"log");
}

APMPFunctionLogUnmonitored::APMPFunctionLogUnmonitored(std::shared_ptr<APMPLoggerDelegate> logger)
    : APMPNativeNamespace(u"unmonitored") {
    setValue(std::make_shared<APMPFunctionLog>(std::move(logger), false, false), u"log");
}

// Programs reach three variants, log, silent.log and unmonitored.log, which share one delegate and
// differ only in their flags.
APMPMessageLogger::APMPMessageLogger(std::shared_ptr<APMPLoggerDelegate> logger)
    : APMPNativeNamespace(u"internal.logger") {
    setValue(std::make_shared<APMPFunctionLog>(logger, false, true), u"log");
    setValue(std::make_shared<APMPFunctionLogSilent>(logger), u"silent");
    setValue(std::make_shared<APMPFunctionLogUnmonitored>(logger), u"unmonitored");
}

// ---- key-value store and version ----

APMPKeyValueStoreGetValue::APMPKeyValueStoreGetValue(APMPGetValueBlock block)
    : APMPFunctionValue(u"getValue", {}, {}, APMPScope::make()), block_(std::move(block)) {}

// Takes a key and a default. Both are evaluated before the lookup, so the default's side effects
// happen even when the key is found.
APMPValueRef APMPKeyValueStoreGetValue::invokeWithArguments(const APMPValueList& arguments,
                                                            const APMPScopeRef& scope,
                                                            APMPErrorSlot& error) {
    if (!APMPCheckArgumentCount(arguments, 2, error)) return APMPUndefined();
    APMPValueList values = APMPEvaluateArguments(arguments, scope, error);
    if (error) return APMPUndefined();
    std::string key = APMPUTF8(values[0]->stringValueOrError(error));
    if (error) return APMPUndefined();
    // An empty block acts like a store without entries. The default comes back with its own kind,
    // while a stored value is always text: with default 3, a missing key gives the number 3 and a
    // stored 7 gives the string "7".
    std::optional<std::string> found = block_ ? block_(key) : std::nullopt;
    if (!found) return values[1];
    return APMPStringValue::make(*found);
}

APMPKeyValueStore::APMPKeyValueStore(const std::string& functionName, APMPGetValueBlock block)
    : APMPNativeNamespace(APMPUTF16(functionName)) {
    setValue(std::make_shared<APMPKeyValueStoreGetValue>(std::move(block)), u"getValue");
}

APMPFunctionGetVersion::APMPFunctionGetVersion()
    : APMPFunctionValue(u"getVersion", {}, {}, APMPScope::make()) {}

// Accepts any arguments without checking or evaluating them.
APMPValueRef APMPFunctionGetVersion::invokeWithArguments(const APMPValueList&, const APMPScopeRef&,
                                                         APMPErrorSlot&) {
    return APMPNumberValue::make(static_cast<double>(APMPRuntime::runtimeVersion()));
}

// ---- event handle ----

namespace {
using Handler = APMPEventNativeFunctions::Handler;

// Reads the output event, so it sees a name set earlier through setEventName.
APMPValueRef getEventName(const APMPValueList& args, APMPEventContext& context,
                          APMPErrorSlot& error) {
    if (!APMPCheckArgumentCount(args, 0, error)) return APMPUndefined();
    return APMPStringValue::make(std::string_view(context.outputEvent().name));
}

// A missing parameter gives null without an error, which sets it apart from the undefined returned
// on failure.
APMPValueRef getParamValue(const APMPValueList& args, APMPEventContext& context,
                           APMPErrorSlot& error) {
    if (!APMPCheckArgumentCount(args, 1, error)) return APMPUndefined();
    std::string name = APMPUTF8(args[0]->stringValueOrError(error));
    if (error) return APMPUndefined();
    const Value* parameter = context.outputEvent().parameters.find(name);
    if (!parameter) return APMPNull();
    return APMPRuntimeEntityConverter::runtimeValueFromNSObject(*parameter, error);
}

// Builds a new map on each call, so adding or replacing entries in it does not change the event;
// setParamValue does that. One value that fails to convert discards the whole map.
APMPValueRef getParams(const APMPValueList& args, APMPEventContext& context, APMPErrorSlot& error) {
    if (!APMPCheckArgumentCount(args, 0, error)) return APMPUndefined();
    auto map = APMPMapValue::make();
    for (const auto& [name, value] : context.outputEvent().parameters) {
        APMPValueRef converted = APMPRuntimeEntityConverter::runtimeValueFromNSObject(value, error);
        if (error) return APMPUndefined();
        map->setValue(converted, APMPUTF16(name));
    }
    return map;
}

APMPValueRef getTimestamp(const APMPValueList& args, APMPEventContext& context,
                          APMPErrorSlot& error) {
    if (!APMPCheckArgumentCount(args, 0, error)) return APMPUndefined();
    return APMPNumberValue::make(context.outputEvent().timestamp);
}

APMPValueRef setEventName(const APMPValueList& args, APMPEventContext& context,
                          APMPErrorSlot& error) {
    if (!APMPCheckArgumentCount(args, 1, error)) return APMPUndefined();
    // Refused before the text conversion, so neither can be turned into an event name.
    if (args[0]->kind() == APMPKind::Undefined || args[0]->kind() == APMPKind::Null)
        return fail(error, kAPMPErrorArgumentKind);
    APMPString name = args[0]->stringValueOrError(error);
    if (error) return APMPUndefined();
    // The UTF-8 copy must be made before the next line moves the text into the result.
    context.outputEvent().name = APMPUTF8(name);
    return APMPStringValue::make(std::move(name));
}

// A value that converts to a null object removes the parameter; anything else adds or replaces it.
// Conversion comes before any change, so a failure leaves the event as it was.
APMPValueRef setParamValue(const APMPValueList& args, APMPEventContext& context,
                           APMPErrorSlot& error) {
    if (!APMPCheckArgumentCount(args, 2, error)) return APMPUndefined();
    std::string name = APMPUTF8(args[0]->stringValueOrError(error));
    if (error) return APMPUndefined();
    APMPHeldBytes held;
    Value object = APMPRuntimeEntityConverter::objectFromRuntimeValue(args[1], held, error);
    if (error) return APMPUndefined();
    if (object.isNull()) {
        context.outputEvent().parameters.remove(name);
        // Keeps the context's byte count in step with the removal.
        context.countParameterBytes(name, 0);
    } else {
        context.outputEvent().parameters.set(name, std::move(object));
        // The name's UTF-8 bytes are added to those held by the value: a name of 5 bytes with 8
        // held bytes counts 13.
        context.countParameterBytes(name, held.bytes() + static_cast<std::int64_t>(name.size()));
    }
    return args[1];
}

// Built on first use and never destroyed, so it stays valid during program exit.
const APMPNameTable<Handler>& eventHandlers() {
    static const auto* table = new APMPNameTable<Handler>{
        {u"getEventName", getEventName}, {u"getParamValue", getParamValue},
        {u"getParams", getParams},       {u"getTimestamp", getTimestamp},
        {u"setEventName", setEventName}, {u"setParamValue", setParamValue},
    };
    return *table;
}
}  // namespace

// Shares ownership, so the context lives as long as a program keeps the handle. It must not be
// null, because the dispatch dereferences it without a check.
APMPEventNativeFunctions::APMPEventNativeFunctions(std::shared_ptr<APMPEventContext> eventContext)
    : eventContext_(std::move(eventContext)) {}

APMPValueRef APMPEventNativeFunctions::applyWithName(const APMPString& name,
                                                     const APMPValueList& arguments,
                                                     const APMPScopeRef& scope,
                                                     APMPErrorSlot& error) {
    const auto& table = eventHandlers();
    auto it = table.find(name);
    // Handler names are looked up first, so a map entry with the same name cannot replace one in a
    // call. Other names go to the map with their arguments still unevaluated, which is why
    // evaluation waits until after this line.
    if (it == table.end()) return APMPMapValue::applyWithName(name, arguments, scope, error);
    APMPValueList values = APMPEvaluateArguments(arguments, scope, error);
    if (error) return APMPUndefined();
    return it->second(values, *eventContext_, error);
}
