/*
 * Works out whether collection is on from the stored choice, the information list and the
 * application, and whether held reports may go, which an explicit grant can also allow. The
 * promise and the two flags share one mutex and change together when the setting changes. The
 * consent rule asks the second question anew each time the gate runs it.
 */
#include "services/crash/RZRCTRDataCollectionArbiter.h"

#include <cctype>

#include "services/core/VUVEzu.h"
#include "services/crash/RZRCTRUserDefaults.h"
#include "services/util/PRMPromise.h"
#include "services/util/ZVUConsentGate.h"

namespace {

// The platform's reading of a string as a boolean.
bool stringTruth(const std::string& text) {
    // The first character that is not white space decides: " yes" and "10" are true, while "no",
    // "0" and an empty string are false.
    for (unsigned char c : text) {
        if (std::isspace(c)) continue;
        return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
    }
    return false;
}

}  // namespace

RZRCTRDataCollectionArbiter::RZRCTRDataCollectionArbiter(std::shared_ptr<VUVEzu> app,
                                                         Dictionary appInfo)
    : app_(std::move(app)), appInfo_(std::move(appInfo)) {
    if (isCrashtraceCollectionEnabledWithApp(app_, appInfo_)) {
        dataCollectionEnabled_ = PRMPromise::resolvedWith(PRMValue::null());
        promiseResolved_ = true;
    } else {
        dataCollectionEnabled_ = PRMPromise::pendingPromise();
    }
}

void RZRCTRDataCollectionArbiter::registerConsentRule(
    const std::shared_ptr<RZRCTRDataCollectionArbiter>& arbiter) {
    // The rule holds only a weak reference, so registering it does not keep the arbiter alive.
    ZVUConsentGate::setRule(ZVUConsentSwitch::CrashtraceCollection,
                            [weak = std::weak_ptr(arbiter)] {
                                auto live = weak.lock();
                                return !live || live->mayReportsLeave();
                            });
}

long RZRCTRDataCollectionArbiter::stickySetting() {
    return static_cast<long>(
        RZRCTRUserDefaults::standardUserDefaults()->integerForKey(kRZRCTRDataCollectionKey));
}

bool RZRCTRDataCollectionArbiter::isCrashtraceCollectionEnabledWithApp(
    const std::shared_ptr<VUVEzu>& app, const Dictionary& appInfo) {
    // Zero falls through to the next source. A stored 1 means on; any other nonzero value, such as
    // 2, means off.
    if (const long sticky = stickySetting(); sticky != 0) return sticky == 1;
    const Value& info = appInfo[kRZRCTRCollectionEnabledInfoKey];
    if (auto text = info.asString()) return stringTruth(*text);
    if (auto flag = info.asBool()) return *flag;
    if (info.isNumber()) return info.asDouble().value_or(0) != 0;
    return app && app->isDataCollectionDefaultEnabled();
}

bool RZRCTRDataCollectionArbiter::isCrashtraceCollectionEnabled() const {
    return isCrashtraceCollectionEnabledWithApp(app_, appInfo_);
}

void RZRCTRDataCollectionArbiter::setCrashtraceCollectionEnabled(bool enabled) {
    auto defaults = RZRCTRUserDefaults::standardUserDefaults();
    defaults->setInteger(enabled ? 1 : 2, kRZRCTRDataCollectionKey);
    defaults->synchronize();

    std::lock_guard lock(mutex_);
    // A later "off" wins over an earlier release of the held reports.
    if (!enabled) sendingHeldReportsGranted_ = false;
    // The flag keeps a second enabling from fulfilling the same promise again, and a second
    // disabling from replacing a pending promise that callers already wait on. A promise handed
    // out before a disabling stays resolved; later callers get the new pending one.
    if (enabled && !promiseResolved_) {
        dataCollectionEnabled_->fulfill(PRMValue::null());
        promiseResolved_ = true;
    } else if (!enabled && promiseResolved_) {
        dataCollectionEnabled_ = PRMPromise::pendingPromise();
        promiseResolved_ = false;
    }
}

void RZRCTRDataCollectionArbiter::grantSendingHeldReports() {
    std::lock_guard lock(mutex_);
    sendingHeldReportsGranted_ = true;
}

bool RZRCTRDataCollectionArbiter::mayReportsLeave() const {
    {
        // The lock covers the flag alone and is released before the settings are read.
        std::lock_guard lock(mutex_);
        if (sendingHeldReportsGranted_) return true;
    }
    return isCrashtraceCollectionEnabled();
}

std::shared_ptr<PRMPromise> RZRCTRDataCollectionArbiter::waitForCrashtraceCollectionEnabled()
    const {
    std::lock_guard lock(mutex_);
    return dataCollectionEnabled_;
}

bool RZRCTRDataCollectionArbiter::isLegacyDataCollectionKeyInPlist() const {
    return appInfo_.contains(kRZRCTRLegacyCollectionInfoKey);
}

std::shared_ptr<RZRCTRDataCollectionToken> RZRCTRDataCollectionToken::validToken() {
    return std::make_shared<RZRCTRDataCollectionToken>();
}
