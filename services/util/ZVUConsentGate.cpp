/*
 * Keeps one process-wide table of consent rules and decides from it whether a sender may send. A
 * sender maps to its switch through ZVUDataSenderInfo, and the switch's number picks the rule
 * slot, so several senders can share one rule. Rules and observer are swapped under the mutex but
 * called outside it, while refusals are counted in atomics that need no lock.
 */
#include "services/util/ZVUConsentGate.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace {

// The arrays are indexed by the enumerators' numeric values and sized by the header's lists, so
// the enumerators must stay numbered from zero without gaps and each must be listed. An empty rule
// slot means that nothing restricts the switch.
struct Gate {
    std::mutex mutex;
    std::array<std::shared_ptr<const ZVUConsentGate::Rule>, kZVUConsentSwitches.size()> rules;
    std::shared_ptr<const ZVUConsentGate::Observer> observer;
    std::array<std::atomic<std::uint64_t>, kZVUDataSenders.size()> refused{};
};

Gate& gate() {
    static Gate* g = new Gate();  // outlives every sender's queue at exit
    return *g;
}

}  // namespace

ZVUDataSenderDescription ZVUDataSenderInfo(ZVUDataSender sender) {
    // There is no default case, so a compiler can warn when a new sender has no description.
    switch (sender) {
        case ZVUDataSender::MeasurementUpload:
            return {"measurement upload", "measurement batches",
                    ZVUConsentSwitch::AnalyticsCollection};
        case ZVUDataSender::RemoteConfigUserProperties:
            return {"remote configuration user properties",
                    "analytics user properties in a configuration fetch",
                    ZVUConsentSwitch::AnalyticsCollection};
        case ZVUDataSender::CoreDiagnosticsUpload:
            return {"core diagnostics upload", "core diagnostics events",
                    ZVUConsentSwitch::CoreDataCollection};
        case ZVUDataSender::CrashReportUpload:
            return {"crash report upload", "crash reports", ZVUConsentSwitch::CrashtraceCollection};
        case ZVUDataSender::EventUpload:
            // No component of its own: the app's global switch covers it.
            return {"event upload", "events of other transport targets",
                    ZVUConsentSwitch::CoreDataCollection};
        case ZVUDataSender::DeferredDeepLinkFetch:
            return {"deferred deep link fetch", "the advertising identifier",
                    ZVUConsentSwitch::AnalyticsCollection};
    }
    return {"unknown", "", ZVUConsentSwitch::CoreDataCollection};
}

const char* ZVUDataSenderName(ZVUDataSender sender) {
    return ZVUDataSenderInfo(sender).name;
}

const char* ZVUConsentSwitchName(ZVUConsentSwitch consentSwitch) {
    switch (consentSwitch) {
        case ZVUConsentSwitch::AnalyticsCollection:
            return "analytics collection";
        case ZVUConsentSwitch::CoreDataCollection:
            return "global data collection";
        case ZVUConsentSwitch::CrashtraceCollection:
            return "crash reporter collection";
    }
    return "unknown";
}

namespace ZVUConsentGate {

void setRule(ZVUConsentSwitch consentSwitch, Rule rule) {
    auto& g = gate();
    std::lock_guard lock(g.mutex);
    // An empty function is stored as a null pointer, which allows() reads as "no rule"; calling an
    // empty std::function would throw.
    g.rules[static_cast<std::size_t>(consentSwitch)] =
        rule ? std::make_shared<const Rule>(std::move(rule)) : nullptr;
}

// Replaces the rule for the whole switch, not for this sender alone: a rule set through
// MeasurementUpload also governs RemoteConfigUserProperties and DeferredDeepLinkFetch.
void setRule(ZVUDataSender sender, Rule rule) {
    setRule(ZVUDataSenderInfo(sender).governedBy, std::move(rule));
}

bool allows(ZVUDataSender sender) {
    auto& g = gate();
    std::shared_ptr<const Rule> rule;
    std::shared_ptr<const Observer> observer;
    {
        // Only the pointers are copied under the lock. The copies keep rule and observer alive if
        // another thread replaces them meanwhile, and a callback may call setRule without
        // deadlocking on the mutex.
        std::lock_guard lock(g.mutex);
        rule = g.rules[static_cast<std::size_t>(ZVUDataSenderInfo(sender).governedBy)];
        observer = g.observer;
    }
    const bool allowed = !rule || (*rule)();
    // Counted before the observer runs, so an observer that reads refusedCount already sees this
    // refusal.
    if (!allowed) g.refused[static_cast<std::size_t>(sender)].fetch_add(1);
    if (observer) (*observer)(sender, allowed);
    return allowed;
}

std::uint64_t refusedCount(ZVUDataSender sender) {
    return gate().refused[static_cast<std::size_t>(sender)].load();
}

void setObserverForTesting(Observer observer) {
    auto& g = gate();
    std::lock_guard lock(g.mutex);
    g.observer = observer ? std::make_shared<const Observer>(std::move(observer)) : nullptr;
}

}  // namespace ZVUConsentGate
