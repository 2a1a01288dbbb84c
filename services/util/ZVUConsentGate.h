#pragma once
// The one gate where user data leaves the process. Every sender asks it at
// the moment it sends (right before the request is handed to the network),
// not only where the data was recorded: data queued before the user withdrew
// consent must not leave after it, whichever path (a timer, a chained send,
// a reachability change, the application resigning active, a redirect
// followed) starts the send.
//
// Each sender names what it carries and the user's switch that governs it.
// The component that owns a switch registers the switch's rule; a switch
// whose owner registered none (its component was never started in this
// process) allows. A refused send keeps its data where it was stored, so it
// leaves once the user allows again. Thread-safe; the rule is called on the
// sender's queue with no lock of the gate held.

#include <array>
#include <cstdint>
#include <functional>

// The user's switches, each owned by one component.
enum class ZVUConsentSwitch : std::uint8_t {
    AnalyticsCollection,   // analytics collection (measurement engine)
    CoreDataCollection,    // the default app's global data collection (service core)
    CrashtraceCollection,  // the crash reporter's collection (its arbiter)
};

inline constexpr std::array kZVUConsentSwitches = {
    ZVUConsentSwitch::AnalyticsCollection,
    ZVUConsentSwitch::CoreDataCollection,
    ZVUConsentSwitch::CrashtraceCollection,
};

// A sender joins by adding itself here and to ZVUDataSenderInfo, and asking
// allows() where it sends; the consent table test then fails until it holds
// a row for it.
enum class ZVUDataSender : std::uint8_t {
    MeasurementUpload,           // measurement batches
    RemoteConfigUserProperties,  // analytics user properties in a configuration fetch
    CoreDiagnosticsUpload,       // core diagnostics events (transport, core target)
    CrashReportUpload,           // crash reports (transport, crash target)
    EventUpload,                 // events of the transport's other targets
    DeferredDeepLinkFetch,       // the advertising identifier, asking for a deferred deep link
};

inline constexpr std::array kZVUDataSenders = {
    ZVUDataSender::MeasurementUpload,     ZVUDataSender::RemoteConfigUserProperties,
    ZVUDataSender::CoreDiagnosticsUpload, ZVUDataSender::CrashReportUpload,
    ZVUDataSender::EventUpload,           ZVUDataSender::DeferredDeepLinkFetch,
};

struct ZVUDataSenderDescription {
    const char* name;
    const char* carries;
    ZVUConsentSwitch governedBy;
};

ZVUDataSenderDescription ZVUDataSenderInfo(ZVUDataSender sender);
const char* ZVUDataSenderName(ZVUDataSender sender);
const char* ZVUConsentSwitchName(ZVUConsentSwitch consentSwitch);

namespace ZVUConsentGate {

using Rule = std::function<bool()>;

// Sets (or with an empty rule, removes) the rule of a switch.
void setRule(ZVUConsentSwitch consentSwitch, Rule rule);
// Sets the rule of the switch that governs the sender.
void setRule(ZVUDataSender sender, Rule rule);
// Whether the sender may send now (the sender logs a refusal its own way).
bool allows(ZVUDataSender sender);
// How many sends the gate refused, per sender (tests).
std::uint64_t refusedCount(ZVUDataSender sender);

// Tests: called after every decision, on the sender's queue with no lock of
// the gate held (so it may change a switch, as a user could at that moment).
using Observer = std::function<void(ZVUDataSender sender, bool allowed)>;
void setObserverForTesting(Observer observer);

}  // namespace ZVUConsentGate
