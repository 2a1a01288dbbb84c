/*
 * Typed getters all fetch through objectForKey and then check or convert what came back, so a
 * value of an unsuitable type reads as missing, zero or false. Writes pass through setObject, and
 * removing a key is a write of no value. One flag picks the backend for each operation: the Core
 * Foundation functions, or a preferences object that is held only while the flag is off. Setting a
 * value does not flush it; synchronize does that and then tries to keep the preferences file out
 * of backups until it has succeeded once.
 */
#include "services/measurement/APMUserDefaults.h"

#include <filesystem>

#include "platform/bundle/NSBundle.h"
#include "platform/defaults/CFPreferences.h"
#include "platform/defaults/NSUserDefaults.h"
#include "services/measurement/APMFileUtils.h"
#include "services/util/ZVULogger.h"

namespace {

constexpr const char* kUserDefaultsService = "[<RedIdizezadodu>]";

// Pads the number to six digits, so 41001 becomes I-ACS041001.
std::string userDefaultsCode(long long number) {
    return ZVUMessageCode("I-ACS%06ld", number);
}

}  // namespace

// Judges the outer type only; the elements of an array or dictionary are not looked at here.
bool APMConfigStore::isStorable(const Value& value) {
    switch (value.type()) {
        case Value::Type::String:
        case Value::Type::Bool:
        case Value::Type::Int:
        case Value::Type::UInt:
        case Value::Type::Double:
        case Value::Type::Array:
        case Value::Type::Dictionary:
        case Value::Type::Date:
        case Value::Type::Data:
            return true;
        default:
            return false;
    }
}

// Depth-first search that stops at the first null, however deeply nested. An empty container holds
// none and gives false.
bool APMConfigStore::containsNull(const Value& value) {
    if (value.isNull()) return true;
    if (const Array* array = value.asArray()) {
        for (const auto& item : *array) {
            if (containsNull(item)) return true;
        }
    }
    if (const Dictionary* dictionary = value.asDictionary()) {
        for (const auto& [key, item] : *dictionary) {
            if (containsNull(item)) return true;
        }
    }
    return false;
}

std::optional<Array> APMConfigStore::arrayForKey(const std::string& key) {
    auto value = objectForKey(key);
    if (!value || !value->isArray()) return std::nullopt;
    return *value->asArray();
}

std::optional<Dictionary> APMConfigStore::dictionaryForKey(const std::string& key) {
    auto value = objectForKey(key);
    if (!value || !value->isDictionary()) return std::nullopt;
    return *value->asDictionary();
}

// No conversion is made: a stored number 42 gives nullopt here, not its text.
std::optional<std::string> APMConfigStore::stringForKey(const std::string& key) {
    auto value = objectForKey(key);
    if (!value || !value->isString()) return std::nullopt;
    return value->asString();
}

// A missing key and a value that is neither boolean nor number both give 0, so a caller cannot
// tell them from a stored 0. A double loses its fraction toward zero: 2.9 gives 2 and -2.9 gives
// -2.
int64_t APMConfigStore::integerForKey(const std::string& key) {
    auto value = objectForKey(key);
    if (!value) return 0;
    if (value->isBool()) return *value->asBool() ? 1 : 0;
    if (!value->isNumber()) return 0;
    if (value->type() == Value::Type::Double) return static_cast<int64_t>(*value->asDouble());
    // The signed reading is preferred; the unsigned one is used only when there is no signed one.
    return value->asInt().value_or(static_cast<int64_t>(value->asUInt().value_or(0)));
}

double APMConfigStore::doubleForKey(const std::string& key) {
    auto value = objectForKey(key);
    if (!value) return 0;
    if (value->isBool()) return *value->asBool() ? 1 : 0;
    return value->isNumber() ? value->asDouble().value_or(0) : 0;
}

// Follows the rules of doubleForKey, then rounds to float precision.
float APMConfigStore::floatForKey(const std::string& key) {
    return static_cast<float>(doubleForKey(key));
}

// Numbers are tested as doubles, so 0.5 is true here although integerForKey gives 0 for it.
bool APMConfigStore::boolForKey(const std::string& key) {
    auto value = objectForKey(key);
    if (!value) return false;
    if (value->isBool()) return *value->asBool();
    return value->isNumber() && value->asDouble().value_or(0) != 0;
}

bool APMUserDefaults::userPreferenceEnabled() {
    // The initializer runs once, on the first call, and concurrent first callers wait for it. The
    // answer then holds for the life of the process.
    static const bool enabled = [] {
        auto bundle = NSBundle::mainBundle();
        const Value* value =
            bundle ? bundle->objectForInfoDictionaryKey("UseCFPreferencesLibrary") : nullptr;
        if (value && (value->isNumber() || value->isBool())) {
            return value->isBool() ? *value->asBool() : value->asDouble().value_or(0) != 0;
        }
        return true;
    }();
    return enabled;
}

std::shared_ptr<APMUserDefaults> APMUserDefaults::standardUserDefaults() {
    // Never destroyed: the monitor's queue outlives static destruction and still reads it.
    static const auto* shared = new std::shared_ptr<APMUserDefaults>([] {
        auto defaults = std::make_shared<APMUserDefaults>();
        // Set before the pointer is handed out, so that synchronize on the shared instance skips
        // the backup step from the first call.
        defaults->setIsPreferenceFileExcluded(true);
        return defaults;
    }());
    return *shared;
}

// The members are initialized in the order of their declaration, and appNameRef_ must come after
// suiteName_: it reads the member, because the parameter has already been moved from.
APMUserDefaults::APMUserDefaults(std::string suiteName)
    : suiteName_(std::move(suiteName)),
      appNameRef_(suiteName_.empty() ? kCFPreferencesCurrentApplication : suiteName_),
      useCFPreferencesLibrary_(userPreferenceEnabled()) {
    // With the flag on there is nothing to prepare. With it off, the setter has to create the
    // preferences object, which the other methods use without a null check.
    if (!useCFPreferencesLibrary_) setUseCFPreferencesLibrary(false);
}

void APMUserDefaults::setUseCFPreferencesLibrary(bool use) {
    std::lock_guard guard(lock_);
    useCFPreferencesLibrary_ = use;
    if (use) {
        // An object already held is kept when the flag is set to false again; turning the flag on
        // drops it, and a later switch off obtains one anew.
        userDefaults_.reset();
    } else if (!userDefaults_) {
        userDefaults_ = suiteName_.empty() ? NSUserDefaults::standardUserDefaults()
                                           : NSUserDefaults::initWithSuiteName(suiteName_);
        // Without an object for the suite, the application's own domain is used, so that
        // userDefaults_ is not left null by that failure.
        if (!userDefaults_) userDefaults_ = NSUserDefaults::standardUserDefaults();
    }
}

std::optional<Value> APMUserDefaults::objectForKey(const std::string& key) {
    if (key.empty()) {
        ZVULogWarning(kUserDefaultsService, false, userDefaultsCode(41001),
                      "Cannot get object for invalid user default key.");
        return std::nullopt;
    }
    if (useCFPreferencesLibrary_) return CFPreferencesCopyAppValue(key, appNameRef_);
    return userDefaults_->objectForKey(key);
}

void APMUserDefaults::setObject(const std::optional<Value>& value, const std::string& key) {
    if (key.empty()) {
        ZVULogWarning(kUserDefaultsService, false, userDefaultsCode(41002),
                      "Cannot set object for invalid user default key.");
        return;
    }
    // Tested before isStorable, which would refuse a null with a warning; here null means that the
    // key is to be removed.
    if (!value || value->isNull()) {
        if (useCFPreferencesLibrary_) {
            CFPreferencesSetAppValue(key, std::nullopt, appNameRef_);
        } else {
            userDefaults_->setObject(std::nullopt, key);
        }
        return;
    }
    // A refused value leaves whatever the key held before untouched.
    if (!isStorable(*value)) {
        ZVULogWarning(kUserDefaultsService, false, userDefaultsCode(41003),
                      "Cannot set invalid object to user defaults. Must be a string or number or "
                      "an array. Value %@",
                      value->description());
        return;
    }
    if (useCFPreferencesLibrary_) {
        CFPreferencesSetAppValue(key, *value, appNameRef_);
    } else {
        userDefaults_->setObject(*value, key);
    }
}

void APMUserDefaults::removeObjectForKey(const std::string& key) {
    // Shares setObject's check, so an empty key is logged and ignored.
    setObject(std::nullopt, key);
}

// Clears only the domain of this suite, key by key, and does not synchronize afterwards.
void APMUserDefaults::clearAllData() {
    if (useCFPreferencesLibrary_) {
        for (const auto& key : CFPreferencesCopyKeyList(appNameRef_)) {
            CFPreferencesSetAppValue(key, std::nullopt, appNameRef_);
        }
    } else {
        for (const auto& key : userDefaults_->persistentDomain().keys()) {
            userDefaults_->removeObjectForKey(key);
        }
    }
}

// The result reports the flush alone; trouble with the backup step is only logged.
bool APMUserDefaults::synchronize() {
    bool synced;
    if (useCFPreferencesLibrary_) {
        synced = CFPreferencesAppSynchronize(appNameRef_);
        if (!synced) {
            ZVULogError(kUserDefaultsService, false, userDefaultsCode(41004),
                        "Cannot synchronize user defaults to disk");
        }
    } else {
        synced = userDefaults_->synchronize();
    }
    // Held across the test and the update of the flag, so that concurrent callers do not mark the
    // file twice. It comes after the flush, which may be what creates the file.
    std::lock_guard guard(lock_);
    if (!isPreferenceFileExcluded_) {
        std::string name = suiteName_.empty() ? NSUserDefaults::standardDomainName() : suiteName_;
        std::string path = APMPreferencesPlistPath(name);
        std::error_code ec;
        // The error_code form keeps a failed lookup from throwing. With no file yet the flag stays
        // false, and the next synchronize tries again.
        if (!path.empty() && std::filesystem::exists(path, ec)) {
            NSError error;
            if (APMSetExcludedFromBackup(path, &error)) {
                isPreferenceFileExcluded_ = true;
            } else {
                ZVULogWarning(kUserDefaultsService, false, userDefaultsCode(41000),
                              "Failed to exclude preferences file from backup. Error code %@",
                              error.localizedDescription());
            }
        }
    }
    return synced;
}
