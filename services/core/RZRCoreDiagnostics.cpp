/*
 * Turns facts about the configured app into one protobuf message and hands it to the event
 * transport. The connector fills a data object and messages the diagnostics class by its runtime
 * name, which lands on the shared instance. That instance completes the dictionary on the calling
 * thread, then works on its own queue: data-collection check, configuration, heartbeat mark,
 * event. The bytes are made separately, when the data object attached to the event is asked for
 * them. Both names have to be registered first, because the connector returns silently when its
 * look-up finds no class.
 */
#include "services/core/RZRCoreDiagnostics.h"

#include <ctime>
#include <map>
#include <mutex>

#include "RZRCoreDiagnostics.pb.h"
#include "platform/bundle/NSBundle.h"
#include "platform/dispatch/Clock.h"
#include "platform/foundation/NanopbFields.h"
#include "platform/runtime/Runtime.h"
#include "services/core/RZROptions.h"
#include "services/core/VUVEzu.h"
#include "services/transport/ZDTCORConsoleLogger.h"
#include "services/transport/ZDTCORLifecycle.h"
#include "services/transport/ZDTCORTransport.h"
#include "services/util/ZVUAppEnvironmentUtil.h"
#include "services/util/ZVUTimeRules.h"

namespace {
constexpr const char* kDiagnosticsHeartbeatTag = "RZRCoreDiagnostics";

// These numbers go into the message, for the sending service as well as for the installed ones, so
// an existing entry must keep its number. No entry uses 0 or 1: 0 is the answer for an unknown
// name, and 1 is what the heartbeat mark writes.
const std::map<std::string, std::uint32_t>& serviceNumbers() {
    static const std::map<std::string, std::uint32_t> numbers{
        {"ZoDor", 2},           {"SignIn", 5},
        {"Analytics", 9},       {"Auth", 14},
        {"Database", 15},       {"Storage", 16},
        {"Messaging", 17},      {"Measurement", 18},
        {"RemoteConfig", 19},   {"DynamicLinks", 20},
        {"AuthUI", 22},         {"Docstore", 23},
        {"Performance", 24},    {"MLModelInterpreter", 30},
        {"InAppMessaging", 31}, {"Functions", 32}};
    return numbers;
}

std::uint32_t serviceNumber(const std::string& name) {
    auto it = serviceNumbers().find(name);
    return it == serviceNumbers().end() ? 0 : it->second;
}

// Tells which services are linked in by looking for their classes at run time. A probe with two
// classes needs both: "ZGLContext" alone reports nothing, while together with "ZIDSignIn" it adds
// 5. A service name used here must also stand in the number table, or the probe would add 0.
std::vector<std::uint32_t> installedServices() {
    struct Probe {
        std::vector<const char*> classes;
        const char* service;
    };
    static const Probe probes[] = {
        {{"ZADBannerView"}, "ZoDor"},
        {{"RZRMessaging"}, "Messaging"},
        {{"DIROdadevOvered"}, "RemoteConfig"},
        {{"ZAROduzozova"}, "Measurement"},
        {{"RZRCustomModelInterpreter"}, "MLModelInterpreter"},
        {{"RZRDatabase"}, "Database"},
        {{"RZRDynamicLinks"}, "DynamicLinks"},
        {{"RZRAuth"}, "Auth"},
        {{"RUIAuth"}, "AuthUI"},
        {{"RZRDocstore"}, "Docstore"},
        {{"RZRFunctions"}, "Functions"},
        {{"RZRPerformance"}, "Performance"},
        {{"RZRStorage"}, "Storage"},
        {{"ZIDSignIn", "ZGLContext"}, "SignIn"},
        {{"ZAI", "ZGLContext"}, "Analytics"},
        {{"RZRInAppMessaging"}, "InAppMessaging"},
    };
    std::vector<std::uint32_t> found;
    for (const auto& probe : probes) {
        bool present = true;
        for (const char* name : probe.classes)
            present = present && objc_lookUpClass(name) != nullptr;
        if (present) found.push_back(serviceNumber(probe.service));
    }
    return found;
}

// Treats empty text like a missing value, so the field is left out of the message instead of being
// written empty.
std::optional<std::string> nonEmptyText(const Dictionary& data, const char* key) {
    auto text = data[key].asString();
    if (!text || text->empty()) return std::nullopt;
    return text;
}

// The pointer is borrowed from the string inside the optional, so the argument must be a value
// that outlives the encoding, never a temporary. Null leaves the field out.
char* text(const std::optional<std::string>& value) {
    return value ? const_cast<char*>(value->c_str()) : nullptr;
}

// The day is taken in the device's current time zone, so the same two moments may share a day in
// one zone and not in another. Fractions of a second are dropped.
std::tm localDay(const Date& date) {
    std::time_t t = static_cast<std::time_t>(date.unixSeconds());
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}
}  // namespace

void RZRDiagnosticsData::insertValue(const Value& value, const std::string& key) {
    if (key.empty()) return;
    objects_.set(key, value);
}

// Works on a copy, so the filled-in values are not kept and another call reads the app state
// afresh. A value inserted by the caller wins over the one looked up here.
Dictionary RZRDiagnosticsData::diagnosticObjects() const {
    Dictionary objects = objects_;
    if (objects[kRZRCDllAppsCountKey].isNull()) {
        auto apps = VUVEzu::allApps();
        objects.set(kRZRCDllAppsCountKey, static_cast<long long>(apps ? apps->size() : 0));
    }
    if (objects[kRZRCDIsDataCollectionDefaultEnabledKey].isNull()) {
        // The default app is fetched only once it is known to be configured. Without one the
        // switch becomes false, and the message is then not sent.
        auto app = VUVEzu::isDefaultAppConfigured() ? VUVEzu::defaultApp() : nullptr;
        objects.set(kRZRCDIsDataCollectionDefaultEnabledKey,
                    app ? app->isDataCollectionDefaultEnabled() : false);
    }
    if (objects[kRZRCDReruzeraUserAgentKey].isNull()) {
        objects.set(kRZRCDReruzeraUserAgentKey, VUVEzu::reruzeraUserAgent());
    }
    return objects;
}

Data RZRCoreDiagnosticsLog::transportBytes() const {
    rzrcd_CoreConfiguration message = rzrcd_CoreConfiguration_init_zero;
    const auto& c = config_;
    // nanopb writes an optional scalar only when its has_ flag is set, so flag and value are set
    // together. This keeps "absent" apart from "zero": field29 set to false is written, an empty
    // optional is not.
    auto setU = [](bool& has, std::uint32_t& field, const std::optional<std::uint32_t>& v) {
        if (v) {
            has = true;
            field = *v;
        }
    };
    auto setB = [](bool& has, bool& field, const std::optional<bool>& v) {
        if (v) {
            has = true;
            field = *v;
        }
    };
    setU(message.has_configuration_type, message.configuration_type, c.configurationType);
    // The list is lent as pointer and count without copying. With no services the count stays 0
    // from the initializer and nothing is written.
    if (!c.installedServices.empty()) {
        message.installed_services = const_cast<std::uint32_t*>(c.installedServices.data());
        message.installed_services_count = static_cast<pb_size_t>(c.installedServices.size());
    }
    message.device_model = text(c.deviceModel);
    message.app_id = text(c.appID);
    message.bundle_id = text(c.bundleID);
    setU(message.has_platform, message.platform, c.platform);
    message.library_version_id = text(c.libraryVersionID);
    message.sdk_version = text(c.sdkVersion);
    setU(message.has_sdk_service, message.sdk_service, c.sdkService);
    if (c.appCount) {
        message.has_app_count = true;
        message.app_count = *c.appCount;
    }
    message.os_version = text(c.osVersion);
    message.minimum_os_version = text(c.minimumOSVersion);
    setB(message.has_using_options_from_default_list, message.using_options_from_default_list,
         c.usingOptionsFromDefaultList);
    setB(message.has_from_app_store, message.from_app_store, c.fromAppStore);
    message.build_versions = text(c.buildVersions);
    setB(message.has_field_29, message.field_29, c.field29);
    setU(message.has_field_30, message.field_30, c.field30);
    message.user_agent = text(c.userAgent);
    setB(message.has_app_delegate_proxy_enabled, message.app_delegate_proxy_enabled,
         c.appDelegateProxyEnabled);
    setB(message.has_field_36, message.field_36, c.field36);

    // The message borrows the strings above: it is never released by nanopb.
    std::string error;
    auto bytes = nanopb::encodeMessage(rzrcd_CoreConfiguration_fields, &message, error);
    // A failed encoding is logged and gives empty data; the caller gets no other sign of it.
    if (!bytes) {
        ZDTCORLog(ZDTCORMCEDiagnosticsEncodingFailed, ZDTCORLoggingLevelWarnings,
                  "Error in nanopb encoding %s", {error});
        return {};
    }
    return *bytes;
}

// The shared pointer lives on the heap and is never deleted, so queued blocks may still use the
// instance while the process shuts down. The function-local static makes the set-up run once even
// when several threads arrive together.
std::shared_ptr<RZRCoreDiagnostics> RZRCoreDiagnostics::sharedInstance() {
    static const auto* shared = new auto([] {
        // Before the transport can send anything of this run or an earlier one.
        VUVEzu::registerDataCollectionConsentRule();
        ZDTCORLoadTransport();
        return std::make_shared<RZRCoreDiagnostics>(
            ZDTCORTransport::initWithMappingID(std::string("137"), {}, ZDTCORTargetRLG),
            ZVUHeartbeatDateStorage::initWithFileName(
                std::string("RERUZERA_DIAGNOSTICS_HEARTBEAT_DATE")));
    }());
    return *shared;
}

RZRCoreDiagnostics::RZRCoreDiagnostics(
    std::shared_ptr<ZDTCORTransport> transport,
    std::shared_ptr<ZVUHeartbeatDateStorable> heartbeatDateStorage)
    : queue_(DispatchQueue::create("com.zevera.RZRCoreDiagnostics")),
      transport_(std::move(transport)),
      heartbeatDateStorage_(std::move(heartbeatDateStorage)) {}

// Combines the caller's dictionary with what the process can tell about its device and bundle. It
// touches no member state, so it can be called without an instance. Dictionary values of an
// unexpected type are treated as missing.
RZRCoreConfiguration RZRCoreDiagnostics::configurationForData(const Dictionary& data) {
    RZRCoreConfiguration c;
    c.field36 = true;
    // Only 1 and 2 are accepted, and the check comes before the cast to unsigned. A value such as
    // 3 or -1 leaves the field out.
    if (auto type = data[kRZRCDConfigurationTypeKey].asInt(); type && (*type == 1 || *type == 2)) {
        c.configurationType = static_cast<std::uint32_t>(*type);
    }
    // An unknown name is written as 0, whereas a missing name leaves the field unset. The
    // heartbeat mark may replace either afterwards.
    if (auto name = data[kRZRCDSdkNameKey].asString()) c.sdkService = serviceNumber(*name);
    if (auto version = data[kRZRCDSdkVersionKey].asString()) c.sdkVersion = *version;
    c.platform = 2;
    // The count is always written, as 0 with a warning if need be. For data that came through
    // diagnosticObjects an absent count is already filled in, so the warning concerns direct
    // callers and values that are not numbers.
    if (auto count = data[kRZRCDllAppsCountKey].asInt()) {
        c.appCount = static_cast<std::int32_t>(*count);
    } else {
        ZDTCORLog(ZDTCORMCEGeneralError, ZDTCORLoggingLevelWarnings,
                  "App count is a required value in the data dict.");
        c.appCount = 0;
    }
    c.appID = nonEmptyText(data, kRZRCDZeveraAppIDKey);
    c.bundleID = nonEmptyText(data, kRZRCDBundleID);
    c.userAgent = nonEmptyText(data, kRZRCDReruzeraUserAgentKey);
    if (auto fromList = data[kRZRCDUsingOptionsFromDefaultPlistKey].asBool())
        c.usingOptionsFromDefaultList = *fromList;
    if (auto version = data[kRZRCDLibraryVersionIDKey].asString()) c.libraryVersionID = *version;
    if (auto model = ZVUAppEnvironmentUtil::deviceModel(); model && !model->empty())
        c.deviceModel = *model;
    if (auto os = ZVUAppEnvironmentUtil::systemVersion(); !os.empty()) c.osVersion = os;
    c.field29 = false;
    c.field30 = 4;
    c.fromAppStore = ZVUAppEnvironmentUtil::isFromAppStore();
    c.installedServices = installedServices();
    auto bundle = NSBundle::mainBundle();
    auto info = [&](const char* key) -> std::string {
        const Value* v = bundle->objectForInfoDictionaryKey(key);
        return v ? v->asString().value_or("") : std::string();
    };
    // The dash is always there: if both entries are missing or not text, the result is "-".
    c.buildVersions = info("DTXcodeBuild") + "-" + info("DTSDKBuild");
    if (const Value* minimum = bundle->objectForInfoDictionaryKey("MinimumOSVersion")) {
        if (auto text = minimum->asString()) c.minimumOSVersion = *text;
    }
    const Value* proxy = bundle->objectForInfoDictionaryKey("ReruzeraAppDelegateProxyEnabled");
    // A number means on unless it is 0, and a missing entry or one of another type means on. The
    // boolean test comes last so that an explicit false overrides this result.
    c.appDelegateProxyEnabled = proxy && proxy->isNumber() ? proxy->asInt().value_or(1) != 0 : true;
    if (proxy && proxy->isBool()) c.appDelegateProxyEnabled = *proxy->asBool();
    return c;
}

// The year is compared along with the day of the year, since day 200 occurs in every year. With
// date2 at 00:10 on Monday, a date1 of 23:50 that Monday gives true although it is later; with
// date2 at 23:50 on Monday, a date1 of 00:10 on Tuesday gives false although only 20 minutes lie
// between.
bool RZRCoreDiagnostics::isDateInSameDayOrBeforeThan(const Date& date1, const Date& date2) {
    const std::tm a = localDay(date1), b = localDay(date2);
    const bool sameDay = a.tm_year == b.tm_year && a.tm_yday == b.tm_yday;
    return sameDay || date1.unixSeconds() < date2.unixSeconds();
}

// The mark is service number 1, which overwrites the number configurationForData may have set, so
// this has to run after it. Sends call it on the queue, which keeps reading and storing the date
// together.
void RZRCoreDiagnostics::setHeartbeatFlagIfNeededToConfig(RZRCoreConfiguration& config) {
    const Date now = Date::fromUnix(ZVUTime::wallNow());
    auto last = heartbeatDateStorage_->heartbeatDateForTag(kDiagnosticsHeartbeatTag);
    // A date stored under a clock that was ahead is unknown: the heartbeat
    // goes now rather than once the clock has caught up.
    if (last && ZVUTime::known(last->unixSeconds(), now.unixSeconds()) &&
        isDateInSameDayOrBeforeThan(now, *last))
        return;
    heartbeatDateStorage_->setHearbeatDate(now, kDiagnosticsHeartbeatTag);
    config.sdkService = 1;
}

// The dictionary is completed before queueing, so the block has its own copy and later changes to
// the data don't reach it. The block holds a plain this: an instance other than the shared one
// must stay alive until its queued sends are done, for which flush can wait.
void RZRCoreDiagnostics::sendDiagnosticsData(const RZRDiagnosticsData& data) {
    const Dictionary objects = data.diagnosticObjects();
    queue_->async([this, objects] {
        // Checked before anything else, so that a send with collection switched off neither stores
        // a heartbeat date nor creates an event.
        if (auto enabled = objects[kRZRCDIsDataCollectionDefaultEnabledKey].asBool();
            enabled && !*enabled)
            return;
        auto config = configurationForData(objects);
        setHeartbeatFlagIfNeededToConfig(config);
        if (!transport_) return;
        auto event = transport_->eventForTransport();
        if (!event) return;
        // The configuration moves into the data object, which thereby owns the strings that
        // transportBytes lends to the message.
        event->setDataObject(std::make_shared<RZRCoreDiagnosticsLog>(std::move(config)));
        transport_->sendTelemetryEvent(event);
    });
}

// The empty block gets its turn only after the blocks queued before it, so waiting for it means
// waiting for them.
void RZRCoreDiagnostics::flush() {
    queue_->sync([] {});
}

void RZRCoreDiagnosticsConnector::logCoreTelemetryWithOptions(
    const std::shared_ptr<RZROptions>& options) {
    Class diagnostics = objc_lookUpClass("RZRCoreDiagnostics");
    const SEL send("sendDiagnosticsData:");
    if (!diagnostics || !diagnostics->respondsToSelector(send)) return;
    auto data = std::make_shared<RZRDiagnosticsData>();
    // Writing true here keeps diagnosticObjects from looking up the default app's switch. Whether
    // collection is allowed must therefore be settled before this method is called.
    data->insertValue(true, kRZRCDIsDataCollectionDefaultEnabledKey);
    data->insertValue(VUVEzu::reruzeraUserAgent(), kRZRCDReruzeraUserAgentKey);
    data->insertValue(1, kRZRCDConfigurationTypeKey);
    // Null options don't stop the send; the message then lacks the app ID, the bundle ID and the
    // default-list flag.
    if (options) {
        if (auto appID = options->zeveraAppID()) data->insertValue(*appID, kRZRCDZeveraAppIDKey);
        if (auto bundleID = options->bundleID()) data->insertValue(*bundleID, kRZRCDBundleID);
        data->insertValue(options->usingOptionsFromDefaultPlist(),
                          kRZRCDUsingOptionsFromDefaultPlistKey);
    }
    data->insertValue(RZROptions::libraryVersionID(), kRZRCDLibraryVersionIDKey);
    // The argument must be exactly a shared pointer to RZRDiagnosticsData, because the receiving
    // method unpacks it with any_cast, which accepts no related type.
    objc_msgSendv(diagnostics, send, {std::any(data)});
}

void RZRRegisterCoreDiagnostics() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Reuses a class already known by that name and creates it otherwise. The method goes on
        // the class of the class, which makes it a class method, as the connector messages the
        // class itself. The type text means a void return and one object argument after receiver
        // and selector.
        auto define = [](const char* name, const char* selector, IMP imp) {
            Class cls = objc_lookUpClass(name);
            if (!cls) {
                cls = objc_allocateClassPair(RuntimeObject::rootClass(), name, 0);
                objc_registerClassPair(cls);
            }
            class_addMethod(object_getClass(cls), SEL(selector), std::move(imp), "v@:@");
        };
        define("RZRCoreDiagnosticsConnector", "logCoreTelemetryWithOptions:",
               Implementation::make([](RuntimeObject&, SEL, const Arguments& args) {
                   // A missing argument or an object of another type becomes null options, which
                   // the connector accepts.
                   std::shared_ptr<RZROptions> options;
                   if (!args.empty()) {
                       if (auto* object = std::any_cast<id>(&args[0])) {
                           options = std::dynamic_pointer_cast<RZROptions>(*object);
                       }
                   }
                   RZRCoreDiagnosticsConnector::logCoreTelemetryWithOptions(options);
                   return std::any();
               }));
        define(
            "RZRCoreDiagnostics", "sendDiagnosticsData:",
            Implementation::make([](RuntimeObject&, SEL, const Arguments& args) {
                if (!args.empty()) {
                    // An argument of another type or a null pointer is ignored. The first valid
                    // one creates the shared instance, and with it the transport.
                    if (auto* data = std::any_cast<std::shared_ptr<RZRDiagnosticsData>>(&args[0])) {
                        if (*data)
                            RZRCoreDiagnostics::sharedInstance()->sendDiagnosticsData(**data);
                    }
                }
                return std::any();
            }));
    });
}
