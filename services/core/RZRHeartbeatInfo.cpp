/*
 * Answers whether a heartbeat is due for a tag and records it in the same step, so asking is not
 * free of effects: a repeated call soon after gets no.
 */
#include "services/core/RZRHeartbeatInfo.h"

#include <mutex>

#include "platform/dispatch/Clock.h"
#include "services/util/ZVUHeartbeatDateStorage.h"
#include "services/util/ZVUTimeRules.h"

namespace {

std::mutex& heartbeatMutex() {
    static std::mutex m;
    return m;
}

}  // namespace

bool RZRHeartbeatInfo::updateIfNeededHeartbeatDateForTag(const std::string& tag) {
    // Held from reading the date to storing it, so two threads can't both find the same heartbeat
    // due.
    std::lock_guard lock(heartbeatMutex());
    auto storage = ZVUHeartbeatDateStorage::initWithFileName(std::string(kStorageFileName));
    const Date now = Date::fromUnix(ZVUTime::wallNow());
    if (auto last = storage->heartbeatDateForTag(tag);
        last && !ZVUTime::hasElapsed(last->unixSeconds(), kHeartbeatInterval, now.unixSeconds()))
        return false;
    // If the date can't be stored, the heartbeat is reported as not due.
    return storage->setHearbeatDate(now, tag);
}

RZRHeartbeatInfoCode RZRHeartbeatInfo::heartbeatCodeForTag(const std::string& tag) {
    const bool library = updateIfNeededHeartbeatDateForTag(tag);
    const bool global = updateIfNeededHeartbeatDateForTag(kGlobalTag);
    if (library && global) return RZRHeartbeatInfoCode::Combined;
    if (library) return RZRHeartbeatInfoCode::SDK;
    if (global) return RZRHeartbeatInfoCode::Global;
    return RZRHeartbeatInfoCode::None;
}
