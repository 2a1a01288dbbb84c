#include "services/util/ZVUConsentGate.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace {

struct Gate {
    std::mutex mutex;
    std::array<std::shared_ptr<const ZVUConsentGate::Rule>, kZVUDataSenders.size()> rules;
    std::array<std::atomic<std::uint64_t>, kZVUDataSenders.size()> refused{};
};

Gate& gate() {
    static Gate* g = new Gate();  // outlives every sender's queue at exit
    return *g;
}

}  // namespace

const char* ZVUDataSenderName(ZVUDataSender sender) {
    switch (sender) {
        case ZVUDataSender::MeasurementUpload:
            return "measurement upload";
    }
    return "unknown";
}

namespace ZVUConsentGate {

void setRule(ZVUDataSender sender, Rule rule) {
    auto& g = gate();
    std::lock_guard lock(g.mutex);
    g.rules[static_cast<std::size_t>(sender)] =
        rule ? std::make_shared<const Rule>(std::move(rule)) : nullptr;
}

bool allows(ZVUDataSender sender) {
    auto& g = gate();
    std::shared_ptr<const Rule> rule;
    {
        std::lock_guard lock(g.mutex);
        rule = g.rules[static_cast<std::size_t>(sender)];
    }
    if (!rule || (*rule)()) return true;
    g.refused[static_cast<std::size_t>(sender)].fetch_add(1);
    return false;
}

std::uint64_t refusedCount(ZVUDataSender sender) {
    return gate().refused[static_cast<std::size_t>(sender)].load();
}

}  // namespace ZVUConsentGate
