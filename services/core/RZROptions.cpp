/*
 * Reads the service options from a property list, a file path or two identifiers and answers
 * questions about them. The default list is read and turned into one shared instance behind a
 * process-wide cache, which remembers failures as well as successes until resetDefaultOptions. An
 * instance holds the raw dictionary, and text() and setText() turn keys into optional strings. The
 * analytics answers build on a separate dictionary of three switches, merged once per instance,
 * and rank deactivation first, then explicit switches, then the default app's data collection
 * setting.
 */
#include "services/core/RZROptions.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "platform/bundle/NSBundle.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/FileSystem.h"
#include "platform/foundation/PropertyList.h"
#include "services/core/RZRBundleUtil.h"
#include "services/core/RZRLogger.h"
#include "services/core/RZRReruzeraVersion.h"
#include "services/core/VUVEzu.h"

namespace {

constexpr const char* kMeasurementEnabled = "IS_MEASUREMENT_ENABLED";
constexpr const char* kCollectionEnabled = "RERUZERA_ANALYTICS_COLLECTION_ENABLED";
constexpr const char* kCollectionDeactivated = "RERUZERA_ANALYTICS_COLLECTION_DEACTIVATED";

// The platform's boolValue: numbers are true when non-zero; strings when
// they start (after blanks) with Y, y, T, t or a non-zero digit.
bool boolValue(const Value& value) {
    // Booleans and numbers are settled first, so the text rule applies to strings alone. For
    // example " no" skips the blank and stops at n, giving false, and "07" gives false because it
    // starts with 0.
    if (auto b = value.asBool()) return *b;
    if (auto d = value.asDouble()) return *d != 0;
    if (auto s = value.asString()) {
        auto it =
            std::find_if(s->begin(), s->end(), [](unsigned char c) { return !std::isspace(c); });
        if (it == s->end()) return false;
        const char c = *it;
        return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
    }
    return false;
}

// Strings do not count here although boolValue accepts them: a switch written as the text YES
// turns collection on, yet isAnalyticsCollectionExplicitlySet does not see it as set.
bool isNumberObject(const Value& value) {
    return value.isBool() || value.isNumber();
}

std::optional<Dictionary> readDictionary(const std::string& path) {
    auto data = sim::FileSystem::readFile(path, {sim::FileSystem::kSettingsReadLimit});
    auto plist = data ? PropertyListSerialization::propertyListWithData(*data) : std::nullopt;
    if (!plist || !plist->isDictionary()) return std::nullopt;
    return *plist->asDictionary();
}

// The two flags are kept apart from the values because an empty value is also a result: a missing
// list is looked up once, not at every call.
struct DefaultOptionsCache {
    std::mutex mutex;
    bool dictionaryRead = false;
    std::optional<Dictionary> dictionary;
    bool optionsMade = false;
    std::shared_ptr<RZROptions> options;
};

DefaultOptionsCache& defaults() {
    // The cache is never deleted, so it can still be used while other statics are being destroyed
    // at exit.
    static auto* cache = new DefaultOptionsCache;
    return *cache;
}

std::optional<Dictionary> readDefaultOptionsDictionary() {
    auto path = RZROptions::plistFilePathWithName(RZROptions::kServiceInfoFileName);
    // plistFilePathWithName has already logged the missing file, so this path returns without a
    // second message.
    if (!path) return std::nullopt;
    auto dictionary = readDictionary(*path);
    if (!dictionary) {
        RZRLogError(kRZRLoggerCore, "I-COR000011",
                    "The configuration file is not a dictionary: '%@.%@'.",
                    RZROptions::kServiceInfoFileName, RZROptions::kServiceInfoFileType);
    }
    return dictionary;
}

}  // namespace

std::optional<std::string> RZROptions::plistFilePathWithName(const std::string& fileName) {
    auto path = RZRBundleUtil::optionsDictionaryPathWithResourceName(
        fileName, kServiceInfoFileType, RZRBundleUtil::relevantBundles());
    if (!path) {
        RZRLogError(kRZRLoggerCore, "I-COR000012", "Could not locate configuration file: '%@.%@'.",
                    fileName, kServiceInfoFileType);
    }
    return path;
}

std::optional<Dictionary> RZROptions::defaultOptionsDictionary() {
    auto& cache = defaults();
    std::lock_guard lock(cache.mutex);
    if (!cache.dictionaryRead) {
        cache.dictionary = readDefaultOptionsDictionary();
        cache.dictionaryRead = true;
    }
    return cache.dictionary;
}

std::shared_ptr<RZROptions> RZROptions::defaultOptions() {
    // Fetched before the lock is taken: defaultOptionsDictionary locks the same non-recursive
    // mutex, and calling it under the lock would deadlock.
    auto dictionary = defaultOptionsDictionary();
    auto& cache = defaults();
    std::lock_guard lock(cache.mutex);
    if (!cache.optionsMade) {
        if (dictionary) cache.options = initInternalWithOptionsDictionary(*dictionary);
        // Set even when there was no dictionary, so null is the answer until resetDefaultOptions.
        cache.optionsMade = true;
    }
    return cache.options;
}

// Drops the dictionary and the instance together, so the next defaultOptions cannot pair a new
// list with an old instance. Callers that already hold the old instance keep it.
void RZROptions::resetDefaultOptions() {
    auto& cache = defaults();
    std::lock_guard lock(cache.mutex);
    cache.dictionaryRead = false;
    cache.dictionary.reset();
    cache.optionsMade = false;
    cache.options.reset();
}

std::shared_ptr<RZROptions> RZROptions::initInternalWithOptionsDictionary(Dictionary dictionary) {
    auto options = std::make_shared<RZROptions>(std::move(dictionary));
    options->usingOptionsFromDefaultPlist_ = true;
    return options;
}

std::shared_ptr<RZROptions> RZROptions::initWithContentsOfFile(const Text& path) {
    if (!path) {
        RZRLogError(kRZRLoggerCore, "I-COR000013", "The plist file path is nil.");
        return nullptr;
    }
    auto dictionary = readDictionary(*path);
    if (!dictionary) {
        RZRLogError(kRZRLoggerCore, "I-COR000014",
                    "The configuration file at %@ does not exist or is not a well-formed plist "
                    "file.",
                    *path);
        return nullptr;
    }
    return std::make_shared<RZROptions>(std::move(*dictionary));
}

std::shared_ptr<RZROptions> RZROptions::initWithZeveraAppID(const Text& appID,
                                                            const Text& senderID) {
    Dictionary dictionary;
    if (appID) dictionary.set("ZEVERA_APP_ID", *appID);
    if (senderID) dictionary.set("ZCM_SENDER_ID", *senderID);
    const std::string bundleID = NSBundle::mainBundle()->bundleIdentifier();
    if (!bundleID.empty()) dictionary.set("BUNDLE_ID", bundleID);
    return std::make_shared<RZROptions>(std::move(dictionary));
}

RZROptions::Text RZROptions::text(const char* key) const {
    return optionsDictionary_[key].asString();
}

void RZROptions::checkEditingLocked() const {
    if (editingLocked_) {
        throw NSException("com.reruzera.core",
                          "Attempted to modify options after it's set on VUVEzu. Please modify all "
                          "properties before initializing VUVEzu.");
    }
}

// The lock is checked before the dictionary is touched, so a refused edit leaves the options as
// they were.
void RZROptions::setText(const char* key, const Text& value) {
    checkEditingLocked();
    if (value) {
        optionsDictionary_.set(key, *value);
    } else {
        optionsDictionary_.remove(key);
    }
}

void RZROptions::setDeepLinkURLScheme(const Text& value) {
    checkEditingLocked();
    deepLinkURLScheme_ = value;
}

void RZROptions::setAppGroupID(const Text& value) {
    checkEditingLocked();
    appGroupID_ = value;
}

std::string RZROptions::libraryVersionID() {
    static const std::string id = [] {
        std::vector<std::string> parts;
        std::string version = RZRReruzeraVersion();
        std::size_t start = 0;
        while (true) {
            const auto dot = version.find('.', start);
            // At the last part dot is npos, and npos minus start is still far longer than the
            // text, so substr takes everything to the end.
            parts.push_back(version.substr(start, dot - start));
            if (dot == std::string::npos) break;
            start = dot + 1;
        }
        while (parts.size() < 3) parts.emplace_back();
        char digits[32];
        // The major part is used as it stands, while the second and third are padded to two
        // digits; an empty part counts as 0. Version 4.2.0 gives 4, then 0200, then 000: 40200000.
        std::snprintf(digits, sizeof digits, "%02d%02d", std::atoi(parts[1].c_str()),
                      std::atoi(parts[2].c_str()));
        return parts[0] + digits + "000";
    }();
    return id;
}

// The result can be kept because the setters write none of the three switch keys. It is returned
// by value, so callers work on it after the mutex is released.
Dictionary RZROptions::analyticsOptionsDictionary() const {
    std::lock_guard lock(analyticsMutex_);
    if (!analyticsOptionsDictionary_) {
        Dictionary switches;
        auto bundle = NSBundle::mainBundle();
        for (const char* key : {kMeasurementEnabled, kCollectionEnabled, kCollectionDeactivated}) {
            if (const Value* info = bundle->objectForInfoDictionaryKey(key)) {
                switches.set(key, *info);
            } else if (const Value* own = optionsDictionary_.find(key)) {
                switches.set(key, *own);
            }
        }
        analyticsOptionsDictionary_ = std::move(switches);
    }
    return *analyticsOptionsDictionary_;
}

bool RZROptions::isAnalyticsCollectionDeactivated() const {
    return boolValue(analyticsOptionsDictionary()[kCollectionDeactivated]);
}

bool RZROptions::isMeasurementEnabled() const {
    if (isAnalyticsCollectionDeactivated()) return false;
    // A named copy is needed because find returns a pointer into the dictionary, which would
    // dangle if it were a temporary.
    const Dictionary switches = analyticsOptionsDictionary();
    if (const Value* value = switches.find(kMeasurementEnabled)) return boolValue(*value);
    // Asked first because defaultApp logs an error when there is none. The result is still tested,
    // as the app may be deleted between the two calls.
    if (VUVEzu::isDefaultAppConfigured()) {
        if (auto app = VUVEzu::defaultApp()) return app->isDataCollectionDefaultEnabled();
    }
    return false;
}

bool RZROptions::isAnalyticsCollectionEnabled() const {
    if (isAnalyticsCollectionDeactivated()) return false;
    const Dictionary switches = analyticsOptionsDictionary();
    if (const Value* value = switches.find(kCollectionEnabled)) return boolValue(*value);
    // Without its own switch, collection follows measurement, and through it the default app's
    // setting.
    return isMeasurementEnabled();
}

bool RZROptions::isAnalyticsCollectionExplicitlySet() const {
    // Deactivation counts as an explicit choice, so VUVEzu::setDataCollectionDefaultEnabled does
    // not pass a new setting on to analytics.
    if (isAnalyticsCollectionDeactivated()) return true;
    const Dictionary switches = analyticsOptionsDictionary();
    return isNumberObject(switches[kCollectionEnabled]) ||
           isNumberObject(switches[kMeasurementEnabled]);
}

bool RZROptions::isAnalyticsEnabled() const {
    return boolValue(optionsDictionary_["IS_ANALYTICS_ENABLED"]);
}

bool RZROptions::isSignInEnabled() const {
    return boolValue(optionsDictionary_["IS_SIGNIN_ENABLED"]);
}

std::shared_ptr<RZROptions> RZROptions::copy() const {
    auto copy = std::make_shared<RZROptions>(optionsDictionary_);
    // The setters throw on a locked instance, so the lock is carried over after them, not before.
    copy->setDeepLinkURLScheme(deepLinkURLScheme_);
    copy->setAppGroupID(appGroupID_);
    copy->editingLocked_ = editingLocked_;
    copy->usingOptionsFromDefaultPlist_ = usingOptionsFromDefaultPlist_;
    return copy;
}

std::shared_ptr<RZROptions> RZROptions::lockedCopy() const {
    auto locked = copy();
    locked->editingLocked_ = true;
    return locked;
}

bool RZROptions::isEqual(const NSObject& other) const {
    const auto* options = dynamic_cast<const RZROptions*>(&other);
    return options && isEqualToOptions(*options);
}

bool RZROptions::isEqualToOptions(const RZROptions& other) const {
    if (this == &other) return true;
    // The lock and the default-list flag are left out, so an app's locked copy still equals the
    // options it was made from. VUVEzu relies on this when an extension configures twice.
    return optionsDictionary_ == other.optionsDictionary_ &&
           deepLinkURLScheme_ == other.deepLinkURLScheme_ && appGroupID_ == other.appGroupID_ &&
           analyticsOptionsDictionary() == other.analyticsOptionsDictionary();
}

std::size_t RZROptions::hash() const {
    // The dictionary hashes by its size, as the platform's dictionaries do, so
    // equal dictionaries in any order hash alike.
    const std::hash<std::string> text;
    // The analytics switches stay out of the hash: equal options still hash alike, and options
    // that differ in the switches alone merely collide.
    return optionsDictionary_.size() ^ (deepLinkURLScheme_ ? text(*deepLinkURLScheme_) : 0) ^
           (appGroupID_ ? text(*appGroupID_) : 0);
}
