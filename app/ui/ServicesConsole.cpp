/*
 * Provides console commands and checks that look into the service clients and steer the simulated
 * backend they talk to, with the helpers that start that backend and wait for the clients at
 * launch. startSimulatedBackend() fills one process-wide pointer, which stays null when the
 * environment names another base URL; code that needs the backend tests for that first. A command
 * prints its result through the console and returns an empty string, or returns the text of a
 * refusal or usage. Waits for the clients run the main loop, since their answers are handled
 * there. A second shared slot remembers a remote config fetch that outlasted its command.
 */
#include "app/ui/ServicesConsole.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <iomanip>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <type_traits>
#include <variant>

#include "app/mute/RemoteValues.h"
#include "app/settings/AppSettings.h"
#include "app/ui/CrashConsole.h"
#include "platform/backend/Backend.h"
#include "platform/backend/CrashReports.h"
#include "platform/backend/ExperimentsBackend.h"
#include "platform/backend/InstallationsBackend.h"
#include "platform/backend/MeasurementBackend.h"
#include "platform/backend/RemoteConfigBackend.h"
#include "platform/backend/TransportBackend.h"
#include "platform/console/Console.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/net/NSURLSession.h"
#include "platform/net/NSURLSessionTesting.h"
#include "services/core/RZRInstallations.h"
#include "services/core/RZROptions.h"
#include "services/core/VUVEzu.h"
#include "services/measurement/APMMeasurement.h"
#include "services/measurement/APMRemoteConfig.h"
#include "services/remoteconfig/DIROdadevOvered.h"
#include "services/transport/ZDTCORTransportSummary.h"
#include "services/util/PRMPromise.h"

namespace {

using Args = sim::Console::Arguments;

constexpr std::size_t kProgramBackendHistory = 8;

// Lives as long as the process: requests may still arrive while it exits.
std::unique_ptr<sim::Backend>& backend() {
    // The pointer itself lives on the heap and is never deleted, so no static destructor takes the
    // backend down at exit. A reference is returned because startSimulatedBackend() assigns
    // through it; until then it holds null.
    static auto* b = new std::unique_ptr<sim::Backend>();
    return *b;
}

// Lets answers in flight arrive and their handling run on the main queue.
void letRequestsFinish() {
    // The promises come first: settling before they are done would leave the work they put on the
    // main queue for later, and a command would print a state that is about to change.
    PRMWaitForAllPromises(10);
    sim::Console::settle();
}

// Null both when no default app is configured and when asking for the instance throws, so callers
// have a single case to test. The configuration is checked first because the instance depends on
// the default app.
std::shared_ptr<RZRInstallations> defaultInstallations() {
    if (!VUVEzu::isDefaultAppConfigured()) return nullptr;
    try {
        return RZRInstallations::installations();
    } catch (const NSException&) {
        return nullptr;
    }
}

// The count covers requests that have since been dropped from the history, the list just the kept
// ones: with 20 counted and 8 kept the text begins "20 request(s), the latest 8 kept".
std::string requestsText(const std::string& service) {
    std::ostringstream out;
    auto requests = backend()->requests(service);
    const std::size_t count = backend()->requestCount(service);
    out << count << " request(s)";
    if (count > requests.size()) out << ", the latest " << requests.size() << " kept";
    for (const auto& r : requests) {
        // A dash takes the place of an empty service or endpoint name, so the columns of the line
        // keep their positions.
        out << "\n  " << (r.service.empty() ? "-" : r.service) << " "
            << (r.endpoint.empty() ? "-" : r.endpoint) << " " << r.status
            << (r.scripted ? " (scripted) " : " ") << r.request.method << " " << r.request.path;
    }
    return out.str();
}

// Hex text as the crash reporter writes it, back to its bytes; other text
// as it is.
std::string unhex(const std::string& text) {
    // Both tests have to pass before decoding: an odd length would leave half a byte, and
    // std::stoi throws on a pair without hex digits. "6d7574" becomes "mut", while "mute" comes
    // back as it is because of its "m".
    if (text.empty() || text.size() % 2 != 0 ||
        text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return text;
    std::string bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2)
        bytes += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    return bytes;
}

// Strings go through unhex(); anything else is printed as JSON, so a number stays a number and a
// member that was missing, passed in as a null value, shows as "null".
std::string jsonText(const nlohmann::json& value) {
    return value.is_string() ? unhex(value.get<std::string>()) : value.dump();
}

// The last crash report the backend decoded: each file (whole, or the first
// line that does not decode), the custom keys and the log lines.
std::string crashReportText() {
    // The cast gives null when the service is absent or of another type, and the text then says so
    // instead of failing.
    auto* transport =
        dynamic_cast<sim::TransportBackend*>(backend()->service(sim::TransportBackend::kName));
    if (!transport) return "No transport service.";
    const auto reports = transport->crashReports();
    std::ostringstream out;
    out << transport->crashReportCount() << " crash report(s) received; "
        << backend()->undecodableUploads() << " upload(s) that did not decode";
    // The counts are told even when no report is kept; back() below needs at least one.
    if (reports.empty()) return out.str();
    const auto& report = reports.back();
    out << "\nThe last report: build " << report.buildVersion << " (" << report.displayVersion
        << "), " << report.files.size() << " file(s)";
    std::vector<std::pair<std::string, std::string>> keys;
    std::vector<std::string> logs;
    for (const auto& [name, contents] : report.files) {
        std::size_t lines = 0, bad = 0;
        std::istringstream in(contents);
        // A last line without a newline is counted too. An empty line in the middle counts as well
        // and does not parse, so it can be the one reported as undecodable.
        for (std::string line; std::getline(in, line);) {
            ++lines;
            // The last argument turns exceptions off: a broken line yields a discarded value, and
            // the reading goes on with the next line.
            auto json = nlohmann::json::parse(line, nullptr, false);
            if (json.is_discarded()) {
                if (!bad) bad = lines;
                continue;
            }
            if (!json.is_object()) continue;
            // The entry itself has to be an object, because value() throws on any other kind of
            // JSON. A missing "key" or "value" falls back to null rather than dropping the pair.
            if (auto kv = json.find("kv"); kv != json.end() && kv->is_object())
                keys.emplace_back(jsonText(kv->value("key", nlohmann::json())),
                                  jsonText(kv->value("value", nlohmann::json())));
            if (auto log = json.find("log"); log != json.end() && log->is_object())
                logs.push_back(jsonText(log->value("msg", nlohmann::json())));
        }
        out << "\n  " << name << ": " << contents.size() << " byte(s), " << lines << " line(s), "
            << (bad ? "line " + std::to_string(bad) + " does not decode" : std::string("whole"));
    }
    out << "\n  " << keys.size() << " custom key(s)";
    for (const auto& [key, value] : keys) out << "\n    " << key << " = " << value;
    constexpr std::size_t kLogsShown = 5;
    out << "\n  " << logs.size() << " log line(s)"
        << (logs.size() > kLogsShown ? ", the last " + std::to_string(kLogsShown) : "");
    // With 12 log lines the loop starts at 12 - 5 = 7 and prints indexes 7 to 11; with 3 it starts
    // at 0. The comparison comes before the subtraction because the sizes are unsigned and 3 - 5
    // would wrap round.
    for (std::size_t i = logs.size() > kLogsShown ? logs.size() - kLogsShown : 0; i < logs.size();
         ++i)
        out << "\n    " << logs[i];
    return out.str();
}

// The first value that is set, in the order text, integer, floating point, is printed after the
// name. With none of them the parameter is taken as a list, and only its length is told, as in
// "items=(2 nested)".
std::string paramText(const sim::MeasurementParam& param) {
    std::ostringstream out;
    out << param.name << "=";
    if (param.stringValue)
        out << *param.stringValue;
    else if (param.intValue)
        out << *param.intValue;
    else if (param.doubleValue)
        out << *param.doubleValue;
    else
        out << "(" << param.nested.size() << " nested)";
    return out.str();
}

// The measurement bundles the backend accepted: their events (with their
// parameters) and audiences.
std::string bundlesText() {
    auto* measurement =
        dynamic_cast<sim::MeasurementBackend*>(backend()->service(sim::MeasurementBackend::kName));
    if (!measurement) return "No measurement service.";
    const auto bundles = measurement->acceptedBundles();
    const std::size_t count = measurement->acceptedBundleCount();
    std::ostringstream out;
    out << count << " measurement bundle(s) accepted, " << measurement->rejectedCount()
        << " upload(s) rejected";
    if (count > bundles.size()) out << "; the latest " << bundles.size() << " kept";
    // How many accepted bundles came before the oldest one kept, so that numbers stay the same as
    // the history moves on: with 20 accepted and 8 kept, the first bundle listed is 12 + 0 + 1 =
    // 13. The test keeps the unsigned subtraction from wrapping.
    const std::size_t dropped = count > bundles.size() ? count - bundles.size() : 0;
    for (std::size_t i = 0; i < bundles.size(); ++i) {
        const auto& bundle = bundles[i];
        // A bundle without a checksum is told apart from one whose checksum differs;
        // checksumMatches is looked at only when there is a checksum.
        out << "\n  bundle " << dropped + i + 1 << ": " << bundle.events.size() << " event(s), "
            << bundle.audienceResults.size() << " audience(s), checksum "
            << (!bundle.checksum         ? "none"
                : bundle.checksumMatches ? "right"
                                         : "wrong");
        for (const auto& event : bundle.events) {
            out << "\n    " << event.name;
            // Collected apart from the output, so that the parentheses appear only around at least
            // one parameter.
            std::string params;
            for (const auto& param : event.params)
                params += (params.empty() ? "" : ", ") + paramText(param);
            if (!params.empty()) out << " (" << params << ")";
        }
        for (const auto& audience : bundle.audienceResults)
            out << "\n    audience " << audience.audienceID
                << (audience.newAudience ? " (new)" : "");
    }
    return out.str();
}

std::string flagText(const sim::ExperimentsBackend::FlagValue& value) {
    // The type is chosen at compile time for each alternative of the variant. Booleans need their
    // own branch because a stream would print them as 1 and 0; the remaining types are printed as
    // the stream writes them.
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>)
                return v;
            else if constexpr (std::is_same_v<T, bool>)
                return v ? "true" : "false";
            else {
                std::ostringstream out;
                out << v;
                return out.str();
            }
        },
        value);
}

// A whole number written in decimal digits (a sign allowed), nullopt when
// the text is none or out of the 64-bit range.
std::optional<long long> wholeNumber(const std::string& text) {
    // Empty text has to be refused here: strtoll would read it as 0 and stop at the terminating
    // null, just as after a valid number.
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise spoil a good number. "-5" gives -5, while "12x" stops at the "x" and gives
    // nullopt.
    errno = 0;
    const long long number = std::strtoll(text.c_str(), &end, 10);
    if (*end != '\0' || errno == ERANGE) return std::nullopt;
    return number;
}

// What the experiments service served: each request's clients and the
// snapshot it was given then.
std::string experimentsText() {
    auto* experiments =
        dynamic_cast<sim::ExperimentsBackend*>(backend()->service(sim::ExperimentsBackend::kName));
    if (!experiments) return "No experiments service.";
    const auto received = experiments->received();
    const std::size_t count = experiments->receivedCount();
    std::ostringstream out;
    out << count << " experiment fetch(es) served";
    if (count > received.size()) out << "; the latest " << received.size() << " kept";
    // Starts at the number of fetches no longer kept and is raised before each use: with 10 served
    // and 8 kept, the first one listed is fetch 3.
    std::size_t number = count - received.size();
    for (const auto& request : received) {
        out << "\n  fetch " << ++number << ":";
        for (const auto& client : request.clients) {
            out << "\n    " << client.sdkName << ": ";
            // A client with no entry is shown as "no snapshot", which differs from an entry with
            // an empty list, shown as "0 experiment(s)".
            auto found = request.served.find(client.sdkName);
            if (found == request.served.end()) {
                out << "no snapshot";
                continue;
            }
            out << found->second.size() << " experiment(s)";
            for (const auto& experiment : found->second) {
                // An entry without an identifier is listed as "launched"; its flags are printed
                // like those of a numbered experiment.
                out << "\n      "
                    << (experiment.id ? "experiment " + std::to_string(*experiment.id)
                                      : std::string("launched"));
                for (const auto& flag : experiment.flags)
                    out << ", " << flag.name << " = " << flagText(flag.value);
            }
        }
    }
    return out.str();
}

// The first argument picks the action, "requests" when there is none. Actions with a fixed number
// of arguments test it together with their name, so "experiment 5 flag" without a value falls
// through to the usage text at the end.
std::string backendCommand(sim::Console& console, const Args& args) {
    // Everything below uses the backend without testing it again, so this has to stay first.
    if (!backend()) {
        const char* base = std::getenv("LUMBREL_SERVICE_BASE_URL");
        return std::string("No simulated backend: the services are at ") + (base ? base : "?") +
               ".";
    }
    const std::string what = args.empty() ? "requests" : args[0];
    if (what == "requests") {
        console.say(requestsText(args.size() > 1 ? args[1] : ""));
        return "";
    }
    if (what == "state") {
        std::ostringstream out;
        out << "Backend at " << backend()->url();
        for (const auto& name : backend()->serviceNames()) {
            out << "\n" << name << ": " << backend()->service(name)->describeState();
        }
        console.say(out.str());
        return "";
    }
    if (what == "crash" || what == "bundles" || what == "experiments") {
        console.say(what == "crash"     ? crashReportText()
                    : what == "bundles" ? bundlesText()
                                        : experimentsText());
        return "";
    }
    if (what == "experiment" && args.size() == 4) {
        // One experiment for the measurement engine, deciding one flag.
        char* end = nullptr;
        // The range from 1 to INT32_MAX makes the later cast to 32 bits lossless and also refuses
        // empty text, which strtol reads as 0.
        const long id = std::strtol(args[1].c_str(), &end, 10);
        if (*end != '\0' || id < 1 || id > INT32_MAX)
            return "Not an experiment number: " + args[1] + ".";
        // Exactly "true" and "false" become booleans; anything else stays text, so "1" is sent as
        // the string "1".
        sim::ExperimentsBackend::FlagValue value = args[3];
        if (args[3] == "true" || args[3] == "false") value = args[3] == "true";
        auto* experiments = dynamic_cast<sim::ExperimentsBackend*>(
            backend()->service(sim::ExperimentsBackend::kName));
        // The snapshot handed over holds this one experiment, under the name by which
        // experimentsText() lists the client asking for it.
        experiments->setSnapshot("app_measurement",
                                 {{static_cast<std::int32_t>(id), {{args[2], value}}}});
        console.say("The backend assigns experiment " + args[1] + " (" + args[2] + " = " + args[3] +
                    ") to the measurement engine.");
        return "";
    }
    if (what == "clear") {
        backend()->clearScripts();
        backend()->clearRequests();
        console.say("Backend scripts and recorded requests cleared.");
        return "";
    }
    if ((what == "script" || what == "delay") && (args.size() == 4 || args.size() == 5)) {
        // Each scripted answer is kept until used, and a delay holds a
        // request that long: both are bounded.
        constexpr long kMostTimes = 1000;
        constexpr long kLongestDelay = 600000;
        const auto number = wholeNumber(args[3]);
        // An absent number is tested before it is dereferenced, and the limits are checked before
        // the cast to int: "99" and "600" are refused, "100" and "599" pass.
        if (what == "script" && (!number || *number < 100 || *number > 599))
            return "The status is a number from 100 to 599: " + args[3] + " is not.";
        if (what == "delay" && (!number || *number < 0 || *number > kLongestDelay))
            return "The delay is a number of milliseconds from 0 to " +
                   std::to_string(kLongestDelay) + ": " + args[3] + " is not.";
        // By now the number lies within the limits of its own command, so both conversions keep
        // its value.
        const sim::BackendScript script =
            what == "script" ? sim::BackendScript::withStatus(static_cast<int>(*number))
                             : sim::BackendScript::delayed(std::chrono::milliseconds(*number));
        // Kept as text because it may be the word "always" and is repeated in the answer; without
        // a fifth argument the script applies once.
        const std::string times = args.size() == 5 ? args[4] : "1";
        // Empty for "always", which is why the word is tested first here and the count is
        // dereferenced only in the branch for numbers.
        const auto count = wholeNumber(times);
        if (times != "always" && (!count || *count < 1 || *count > kMostTimes))
            return "Times is a number from 1 to " + std::to_string(kMostTimes) +
                   ", or always: " + times + " is not.";
        bool ok = false;
        // "always" sets one standing answer, while a number puts that many single answers in the
        // queue: "3" calls enqueue() three times. The loop ends at the first refusal.
        if (times == "always") {
            ok = backend()->setDefault(args[1], args[2], script);
        } else {
            ok = true;
            for (long i = 0; i < *count && ok; ++i)
                ok = backend()->enqueue(args[1], args[2], script);
        }
        if (!ok) {
            // A refusal is answered with each service and endpoint pair the backend names, written
            // as the two words the command expects.
            std::string known;
            for (const auto& name : backend()->serviceNames()) {
                for (const auto& e : backend()->service(name)->endpoints()) {
                    known += (known.empty() ? "" : ", ") + name + " " + e;
                }
            }
            return "Unknown endpoint. Endpoints: " + known + ".";
        }
        console.say(
            args[1] + " " + args[2] +
            (what == "script" ? " answers " + args[3] : " answers after " + args[3] + " ms") +
            (times == "always" ? " from now on." : " (" + times + " time(s))."));
        return "";
    }
    return "Usage: backend [requests [service] | state | crash | bundles | experiments | "
           "experiment <id> <flag> <value> | clear | script <service> <endpoint> <status> "
           "[times|always] | delay <service> <endpoint> "
           "<milliseconds> [times|always]]";
}

// A status other than the two named ones is told as invalid, which also covers a value added to
// the enumeration later.
std::string registrationWord(RZRInstallationsRegistrationStatus status) {
    switch (status) {
        case RZRInstallationsRegistrationStatus::Registered:
            return "registered";
        case RZRInstallationsRegistrationStatus::Unregistered:
            return "not registered yet";
        default:
            return "invalid";
    }
}

// The measurement engine's database: every stored raw event, the queued
// bundles, and the current session.
std::string measurementSummary() {
    auto engine = APMMeasurement::sharedInstance();
    if (!engine) return "Measurement: no engine.";
    const auto summary = engine->summary();
    // An engine that has not started has nothing to list. The collection setting tells the two
    // reasons apart: with collection on, the database is to blame; with it off, not starting is
    // what the user chose.
    if (!summary.started)
        return Defaults::get(Defaults::Keys::collectData())
                   ? "Measurement: not started: it could not open its database (log tells why)."
                   : "Measurement: not started (collection off).";
    std::ostringstream out;
    // Applies to the timestamps, which would otherwise be shortened or put in exponent form; the
    // whole-number counts are not affected.
    out << std::fixed << std::setprecision(3);
    out << "Measurement: " << summary.storedEvents.size() << " stored event(s)";
    for (const APMEvent& event : summary.storedEvents)
        out << "\n  " << event.name() << " (" << event.origin() << ") at " << event.timestamp();
    out << "\n  " << summary.queuedBundles.size() << " queued bundle(s)";
    for (const auto& bundle : summary.queuedBundles)
        out << "\n  bundle " << bundle.rowID << " ending " << bundle.endTimestamp << ", "
            << bundle.compressedBytes << " bytes" << (bundle.realtime ? ", realtime" : "")
            << ", retried " << bundle.retryCount << " time(s)";
    // Without a session reporter the session line is left out. With one, the identifier and the
    // number are optional independently of each other and each shows "(none)" when absent.
    if (summary.hasSessionReporter) {
        out << "\n  session "
            << (summary.sessionID ? std::to_string(*summary.sessionID) : std::string("(none)"))
            << ", number "
            << (summary.sessionNumber ? std::to_string(*summary.sessionNumber)
                                      : std::string("(none)"))
            << (summary.sessionExpired ? ", expired" : ", current");
    }
    return out.str();
}

std::string servicesCommand(sim::Console& console) {
    // Comes before anything is read, so that the summaries show how outstanding requests ended
    // rather than a state halfway through.
    letRequestsFinish();
    console.say(ZDTCORTransportSummary());
    // The transport and measurement parts are printed before the installations are looked up, so
    // they are shown even when the services are not configured.
    console.say(measurementSummary());
    auto installations = defaultInstallations();
    if (!installations) {
        console.say("Installations: the services are not configured.");
        return "";
    }
    auto controller = installations->installationsIDController();
    auto read = controller->installationsStore()->installationForAppID(controller->appID(),
                                                                       controller->appName());
    // The read is asynchronous and the loop has to run for its answer to arrive. The wait ends
    // after ten seconds at the latest, and a result that is not an installation item is told as
    // none stored.
    sim::MainLoop::runUntil([&] { return !read->isPending(); }, std::chrono::seconds(10));
    std::ostringstream out;
    out << "Installations (" << controller->appName() << "):";
    if (auto item = read->value().as<RZRInstallationsItem>()) {
        out << "\n  identifier " << item->reruzeraInstallationID.value_or("(none)") << ", "
            << registrationWord(item->registrationStatus);
        // A missing token and a token without an expiration date take the same path and are both
        // shown as "no auth token".
        auto expiry = item->authToken ? item->authToken->expirationDate() : std::nullopt;
        if (expiry) {
            // The expiry is a wall-clock date, so it is compared with the wall clock. Rounding
            // down makes 3599.4 s show as 3599 and an expiry half a second ago as -1, so a token
            // past its time is never shown as 0.
            const double left = expiry->unixSeconds() - sim::wallClockSeconds();
            out << "\n  auth token expires in " << static_cast<long long>(std::floor(left)) << " s";
        } else {
            out << "\n  no auth token";
        }
    } else {
        out << "\n  no installation stored";
    }
    // A backoff controller of another class gives null here and is reported like one that has seen
    // no request.
    auto backoff = std::dynamic_pointer_cast<RZRInstallationsBackoffController>(
        controller->backoffController());
    auto last = backoff ? backoff->lastEventData() : nullptr;
    if (!last) {
        out << "\n  backoff: no request yet, requests allowed";
    } else {
        // The order has to follow the numeric values of the event type, which serves as the index.
        // The check against 3 below keeps a value outside the table from reading past it and
        // prints "other".
        const char* kinds[] = {"success", "recoverable failure", "unrecoverable failure"};
        const auto kind = static_cast<std::size_t>(last->eventType());
        // Unlike the token's expiry, the backoff is measured on the program's steady clock; the
        // wall clock would not fit the event's date.
        const double now = sim::toSeconds(sim::Clock::now().time_since_epoch());
        // What is left of the interval: 30 s of backoff after an event at 100, asked about at 112,
        // leaves 30 - 12 = 18 s. It is printed only while the controller refuses the next request,
        // so a wait that has run out does not show.
        const double wait = last->backoffTimeInterval() - (now - last->lastEventDate());
        out << "\n  backoff: last outcome " << (kind < 3 ? kinds[kind] : "other") << " (x"
            << last->eventCount() << "), ";
        if (backoff->isNextRequestAllowed()) {
            out << "requests allowed";
        } else {
            out << "next request in " << std::fixed << std::setprecision(1) << wait << " s";
        }
    }
    console.say(out.str());
    return "";
}

}  // namespace

namespace {

// A console fetch: its outcome, once known.
struct ConsoleFetch {
    // Empty while the fetch is still going on; the waiting loop and the show action both take a
    // value here as the end of it.
    std::optional<std::string> outcome;
};

// The fetch the console last gave up on, until `remoteconfig show` has told
// its outcome.
std::shared_ptr<ConsoleFetch>& lateFetch() {
    // On the heap and never deleted, like the backend, as a completion may still come while the
    // process exits. Null means that there is no fetch left to tell about.
    static auto* fetch = new std::shared_ptr<ConsoleFetch>();
    return *fetch;
}

}  // namespace

// remoteconfig set <key> <value> | remove <key> | fetch | show
static std::string remoteConfigCommand(sim::Console& console, const Args& args) {
    const std::string what = args.empty() ? "show" : args[0];
    auto config = DIROdadevOvered::remoteConfig();
    if (what == "set" || what == "remove") {
        // Both are needed: the backend to hold the value, and the default app for the project it
        // belongs to.
        if (!backend() || !VUVEzu::isDefaultAppConfigured()) return "No simulated backend here.";
        if (args.size() != (what == "set" ? 3u : 2u))
            return "Usage: remoteconfig set <key> <value> | remove <key>";
        // Values are filed by project, so the one the client is configured with is used. This
        // changes the backend alone; the client sees the new value after a fetch and an
        // activation.
        const auto project = VUVEzu::defaultApp()->options()->projectID().value_or("");
        if (what == "set")
            backend()->remoteConfig().setValue(project, "reruzera", args[1], args[2]);
        else
            backend()->remoteConfig().removeValue(project, "reruzera", args[1]);
        console.say("The backend's " + args[1] +
                    (what == "set" ? " is now " + args[2] + "." : " is gone."));
        return "";
    }
    if (what == "fetch") {
        waitForRemoteConfigAtLaunch();  // one fetch at a time
        // Shared with the completions, which may come after the console
        // gave up; they write it on the main queue only.
        auto fetch = std::make_shared<ConsoleFetch>();
        // Stored before the request starts, so the fetch can be found however the command ends. It
        // takes the place of an earlier fetch whose outcome was not shown yet; that one lives on
        // in its completions but is no longer reported.
        lateFetch() = fetch;
        // Copies the shared pointer, so the record outlives this command. Going through the main
        // queue puts the write on the thread whose loop reads the outcome below, and no lock is
        // needed.
        const auto conclude = [fetch](std::string text) {
            DispatchQueue::main()->async(
                [fetch, text = std::move(text)] { fetch->outcome = text; });
        };
        // The client asks the backend only once time has passed since its
        // last fetch; at the same simulated moment it answers from what it has.
        const double lastFetch = config->lastFetchTime().unixSeconds();
        // Worked out before the request, because the fetch itself moves the last fetch time. With
        // a last fetch at 1000 and the clock at 1000 this is true, at 1005 false; a time of 0 or
        // less counts as no fetch so far.
        const bool sameMoment = lastFetch > 0 && !(sim::wallClockSeconds() > lastFetch);
        config->fetchWithExpirationDuration(
            0, [conclude, config, sameMoment](DIROdadevOveredFetchStatus status,
                                              std::optional<NSError> error) {
                // Either sign of failure is enough. The error's own description is preferred, with
                // the bare status number as the fallback when there is no error object.
                if (status != DIROdadevOveredFetchStatus::Success || error) {
                    conclude("Fetch failed: " +
                             (error ? error->localizedDescription()
                                    : std::string("status ") +
                                          std::to_string(static_cast<long>(status))));
                    return;
                }
                // Activation starts only once the fetch has succeeded, and the outcome is set at
                // its end, so the waiting command reports on both steps together. An activation
                // that changed nothing is a normal result with its own wording.
                config->activateWithCompletion(
                    [conclude, sameMoment](bool changed, std::optional<NSError>) {
                        if (!sameMoment)
                            conclude(changed ? "Fetched and activated."
                                             : "Fetched; nothing new to activate.");
                        else
                            conclude(std::string("No request made: the last fetch was at this same "
                                                 "simulated moment (wait moves time on); ") +
                                     (changed ? "activated what it had fetched."
                                              : "nothing new to activate."));
                    });
            });
        sim::MainLoop::runUntil([&fetch] { return fetch->outcome.has_value(); },
                                sim::Console::patience());
        // An outcome told here is removed from the slot, so a later show does not repeat it.
        // Otherwise the slot keeps the record, and the completion fills it in when it comes.
        if (fetch->outcome) {
            lateFetch().reset();
            console.say(*fetch->outcome);
        } else {
            console.say("The fetch did not finish; remoteconfig show tells how it ends.");
        }
        return "";
    }
    if (what != "show")
        return "Usage: remoteconfig [set <key> <value> | remove <key> | fetch | show]";
    std::ostringstream out;
    if (const auto& late = lateFetch()) {
        out << "The fetch the console gave up on: " << late->outcome.value_or("still going on.")
            << "\n";
        // Cleared only after the outcome has been printed, since "late" refers to the slot itself.
        // A fetch still under way stays there, so the next show can tell how it ended.
        if (late->outcome) lateFetch().reset();
    }
    out << "Remote config: last fetch status " << static_cast<long>(config->lastFetchStatus())
        << ", activated:";
    // Lists values that came from the remote source, leaving out other sources; a value that
    // cannot be read as text is shown as "(bytes)".
    for (const auto& key : config->allKeysFromSource(DIROdadevOveredSource::Remote))
        out << "\n  " << key << " = "
            << config->configValueForKey(key)->stringValue().value_or("(bytes)");
    console.say(out.str());
    return "";
}

// The answer has three forms: an empty string when the fact holds, a text when it does not or
// cannot be checked, and nullopt when the arguments name no fact known here. The number of
// arguments belongs to the match, so a known word with too few of them gives nullopt as well.
std::optional<std::string> expectServicesFact(const std::vector<std::string>& args) {
    if (args.size() == 2 && args[0] == "installation") {
        auto installations = defaultInstallations();
        if (!installations)
            return "Expected the installation " + args[1] + ", the services are not configured.";
        auto controller = installations->installationsIDController();
        auto read = controller->installationsStore()->installationForAppID(controller->appID(),
                                                                           controller->appName());
        sim::MainLoop::runUntil([&] { return !read->isPending(); }, sim::Console::patience());
        auto item = read->value().as<RZRInstallationsItem>();
        // Reduced to two words: a missing item and any status but Registered both count as
        // "not-registered", so that is also what to expect for an invalid registration.
        const std::string found =
            item && item->registrationStatus == RZRInstallationsRegistrationStatus::Registered
                ? "registered"
                : "not-registered";
        if (found != args[1])
            return "Expected the installation " + args[1] + ", it is " + found + ".";
        return "";
    }
    if (args.size() == 3 && args[0] == "remote-value") {
        // As the mute engine reads it.
        const auto value = remotevalues::text(args[1]).value_or("(none)");
        // An absent value was replaced by "(none)", so expecting "(none)" checks that the value is
        // missing.
        if (value != args[2])
            return "Expected the remote value " + args[1] + " = " + args[2] +
                   ", the mute engine reads " + value + ".";
        return "";
    }
    if ((args.size() == 2 && args[0] == "experiment") ||
        (args.size() == 3 && args[0] == "switch")) {
        // As the measurement engine has applied it.
        auto configuration = APMMeasurement::remoteConfig();
        if (!configuration) return "The measurement engine has not started.";
        if (args[0] == "experiment") {
            // No list of experiments is treated like an empty one. The numbers are compared as
            // text, so "7" matches experiment 7 but "07" does not.
            const auto ids = configuration->experimentIDs().value_or(std::vector<std::int64_t>{});
            for (auto id : ids)
                if (std::to_string(id) == args[1]) return "";
            return "Expected experiment " + args[1] + " to be active, it is not.";
        }
        // The first switch of that name decides the answer. A switch in the wrong state and one
        // that no experiment decides get different messages, the latter after the loop has found
        // nothing.
        for (const auto& [flag, on] : configuration->experimentSwitchStates()) {
            if (flag != args[1]) continue;
            if ((on ? "on" : "off") == args[2]) return "";
            return "Expected the switch " + flag + " " + args[2] + ", it is " +
                   (on ? "on" : "off") + ".";
        }
        return "No experiment-decided switch " + args[1] + ".";
    }
    if (args.size() == 2 && args[0] == "backend-event") {
        if (!backend()) return "No simulated backend here.";
        auto* measurement = dynamic_cast<sim::MeasurementBackend*>(
            backend()->service(sim::MeasurementBackend::kName));
        // Looks through the bundles the backend still keeps and counts events by exact name; one
        // match is enough. An event whose bundle has left the history is not found any more.
        std::size_t found = 0;
        for (const auto& bundle : measurement->acceptedBundles())
            for (const auto& event : bundle.events)
                if (event.name == args[1]) ++found;
        if (found == 0)
            return "Expected the backend to have accepted a bundle with " + args[1] +
                   ", it has none.";
        return "";
    }
    return std::nullopt;
}

std::string startSimulatedBackend() {
    // An empty variable counts as not set. With a base given, the backend is never created, and
    // its null pointer is how the commands know that the services are elsewhere.
    if (const char* base = std::getenv("LUMBREL_SERVICE_BASE_URL"); base && *base) return base;
    backend() = std::make_unique<sim::Backend>();
    // The program runs for hours: its backend keeps the latest records only
    // (an hourly measurement upload of a busy hour decodes to some hundred
    // kilobytes), enough for what the console lists, while its counts stay
    // exact.
    backend()->setHistoryLimit(kProgramBackendHistory);
    // Set once the backend exists and has its limit, because its URL is what the service hosts are
    // replaced by.
    sim::setServiceHostOverride(backend()->url());
    return backend()->url();
}

void waitForRemoteConfigAtLaunch() {
    // The three steps follow the data: first no fetch or activation is in flight, then the work
    // left on the main queue runs, then the writes it caused are finished. The first wait gives up
    // after 30 seconds, so launch goes on without an answer. The console's fetch runs this too,
    // before starting its own.
    sim::MainLoop::runUntil([] { return DIROdadevOvered::fetchAndActivateInFlight() == 0; },
                            std::chrono::seconds(30));
    sim::Console::settle();
    DIROdadevOvered::waitForPendingWrites();
}

void readInstallationAtLaunch() {
    if (auto installations = defaultInstallations()) {
        // The result is dropped, as the call is made for what the client does in answering it.
        // Without configured services nothing is asked.
        installations->installationIDWithCompletion([](auto, auto) {});
    }
}

// The handlers hold the console by reference and are stored in that same console, so it has to
// stay at one address for as long as commands can run. The crash commands are registered along
// with these.
void addServicesCommands(sim::Console& console) {
    console.addCommand(
        "backend",
        "backend [requests [service] | state | crash | bundles | experiments | experiment "
        "<id> <flag> <value> | clear | script <service> <endpoint> <status> [times|always] | delay "
        "<service> "
        "<endpoint> <ms> [times|always]]",
        "the simulated hosted services: requests received, their state, the last "
        "crash report, measurement bundles and experiments served, an experiment to "
        "assign, scripted answers",
        [&console](const Args& args) { return backendCommand(console, args); });
    console.addCommand("services", "services",
                       "the service clients: stored events and uploads, installation identifier, "
                       "token expiry, backoff",
                       [&console](const Args&) { return servicesCommand(console); });
    console.addCommand(
        "remoteconfig", "remoteconfig [set <key> <value> | remove <key> | fetch | show]",
        "remote values: set them at the backend, fetch and activate, show the activated ones",
        [&console](const Args& args) { return remoteConfigCommand(console, args); });
    addCrashCommands(console);
}
