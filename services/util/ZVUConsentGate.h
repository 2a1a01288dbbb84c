#pragma once
// The one gate where user data leaves the process. Every sender asks it at
// the moment it sends (right before the request starts), not only where the
// data was recorded: data queued before the user withdrew consent must not
// leave after it, whichever path (a timer, a chained send, a reachability
// change, the application resigning active) starts the send.
//
// The component that owns a sender's consent registers the sender's rule;
// a sender whose owner registered none is allowed. Thread-safe; the rule is
// called on the sender's queue with no lock of the gate held.

#include <array>
#include <cstdint>
#include <functional>

// A sender joins by adding itself here and asking allows() where it sends;
// the consent table test then fails until it holds a row for it.
enum class ZVUDataSender : std::uint8_t {
    MeasurementUpload,
};

inline constexpr std::array kZVUDataSenders = {
    ZVUDataSender::MeasurementUpload,
};

const char* ZVUDataSenderName(ZVUDataSender sender);

namespace ZVUConsentGate {

using Rule = std::function<bool()>;

// Sets (or with an empty rule, removes) the rule for a sender.
void setRule(ZVUDataSender sender, Rule rule);
// Whether the sender may send now (the sender logs a refusal its own way).
bool allows(ZVUDataSender sender);
// How many sends the gate refused, per sender (tests).
std::uint64_t refusedCount(ZVUDataSender sender);

}  // namespace ZVUConsentGate
