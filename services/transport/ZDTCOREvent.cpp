/*
 * Builds, copies, compares and archives the events that the transport stores and uploads. A new
 * event gets an ID, the default tier and a default expiry; its payload is serialised when the data
 * object is set, and it is those bytes, not the object, that are archived and compared. The
 * extension values share one JSON object held as bytes: each getter parses it afresh, and the
 * setters parse, change and write it back. An event restored from an archive therefore has payload
 * bytes but no data object. Coding classes are registered separately through a run-once call.
 */
#include "services/transport/ZDTCOREvent.h"


#include <cctype>
#include <charconv>
#include <functional>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/dispatch/Clock.h"
#include "platform/foundation/UUID.h"
#include "services/transport/ZDTCORConsoleLogger.h"
#include "services/util/ZVUBase64.h"

namespace {
constexpr const char* kEventIDKey = "ZDTCOREventEventIDKey";
constexpr const char* kMappingIDKey = "ZDTCOREventMappingIDKey";
constexpr const char* kTargetKey = "ZDTCOREventTargetKey";
constexpr const char* kQoSTierKey = "ZDTCOREventQoSTierKey";
constexpr const char* kClockSnapshotKey = "ZDTCOREventClockSnapshotKey";
constexpr const char* kCustomDataKey = "ZDTCOREventCustomDataKey";
constexpr const char* kExpirationDateKey = "ZDTCOREventExpirationDateKey";
constexpr const char* kSerializedBytesKey = "ZDTCOREventSerializedDataObjectBytesKey";

constexpr const char* kNeedsNetworkInfoMember = "needs_network_connection_info";
constexpr const char* kNetworkInfoMember = "network_connection_info";
constexpr const char* kEventCodeMember = "event_code_info";

using json = nlohmann::json;

std::optional<json> parseObject(const Data& bytes) {
    // The last argument turns exceptions off, so malformed text comes back as a discarded value.
    // Valid JSON that is not an object, such as an array or a number, is refused as well, because
    // the callers look members up by name.
    json parsed = json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    return parsed;
}

// The custom bytes as the object a setter changes (an empty one when there
// are none); nothing, and `message` logged, when they are not an object.
std::optional<json> objectToChange(const std::optional<Data>& customBytes, const char* message) {
    if (!customBytes) return json::object();
    auto parsed = parseObject(*customBytes);
    if (!parsed) ZDTCORLogDebug(message, {std::string("invalid JSON")});
    return parsed;
}

Data toBytes(const json& object) {
    const std::string text = object.dump();
    return Data(text.begin(), text.end());
}

std::optional<Data> dataValue(const Id& id) {
    if (const Value* v = id.value()) {
        if (const Data* d = v->asData()) return *d;
    }
    return std::nullopt;
}

std::size_t hashData(const std::optional<Data>& data) {
    if (!data) return 0;
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
}
}  // namespace

std::string ZDTCOREvent::nextEventID() {
    std::string id = randomUUIDString();
    // The 36-character UUID text loses its four hyphens, leaving 32 characters. Event file names
    // use "-" to separate fields and put the ID first, so a hyphen left in the ID would shift
    // every field after it.
    std::erase(id, '-');
    return id;
}

std::shared_ptr<ZDTCOREvent> ZDTCOREvent::initWithMappingID(
    const std::optional<std::string>& mappingID, ZDTCORTarget target) {
    // Both conditions are evaluated before returning, so a call with a bad mapping ID and a bad
    // target reports both.
    const bool validMapping =
        ZDTCORAssert(mappingID && !mappingID->empty(), "Please give a valid mapping ID");
    const bool validTarget = ZDTCORAssert(target > 0, "A target cannot be negative or 0");
    if (!validMapping || !validTarget) return nullptr;
    auto event = std::make_shared<ZDTCOREvent>();
    event->eventID_ = nextEventID();
    event->mappingID_ = *mappingID;
    event->target_ = target;
    event->qosTier_ = ZDTCOREventQoSDefault;
    // Goes through the setter so that the stamp is taken together with the date. The default
    // lifetime of 604800 seconds is seven days.
    event->setExpirationDate(Date::fromUnix(ZVUTime::wallNow() + kDefaultLifetimeSeconds));
    ZDTCORLogDebug("Event %@ created. ID:%@ mappingID: %@ target:%ld",
                   {event->description(), event->eventID_, event->mappingID_, event->target_});
    return event;
}

void ZDTCOREvent::setExpirationDate(std::optional<Date> date) {
    expirationDate_ = date;
    // The old stamp belongs to the old date and must go first; clearing the date then leaves no
    // stamp behind.
    expiryStamp_.reset();
    if (date) expiryStamp_ = ZVUStoredStamp::of(date->unixSeconds());
}

ZVUStoredStamp ZDTCOREvent::expiry() const {
    // A missing expiry would make the sweep drop the event at once.
    if (!expirationDate_) return ZVUStoredStamp::of(ZVUTime::wallNow() + kDefaultLifetimeSeconds);
    // The stored stamp is used only while it matches the date, which keeps the uptime from when
    // the expiry was set. A decoded event has a date but no stamp, so it falls through and gets
    // one made at the time of the call.
    if (expiryStamp_ && expiryStamp_->wall == expirationDate_->unixSeconds()) return *expiryStamp_;
    return ZVUStoredStamp::of(expirationDate_->unixSeconds());
}

std::shared_ptr<ZDTCOREvent> ZDTCOREvent::copy() const {
    // Uses the normal initialiser for its checks, so an event with an empty mapping ID or a target
    // that is not positive, which decoding can produce, has no copy. The new ID, default tier and
    // fresh expiry it sets are all overwritten below.
    auto copy = initWithMappingID(mappingID_, target_);
    if (!copy) return nullptr;
    copy->eventID_ = eventID_;
    // Shares the data object with the source but serialises it again for the copy.
    copy->setDataObject(dataObject_);
    // A decoded event has no data object; its payload still travels.
    if (!dataObject_) copy->serializedDataObjectBytes_ = serializedDataObjectBytes_;
    copy->qosTier_ = qosTier_;
    copy->clockSnapshot_ = clockSnapshot_;
    copy->customBytes_ = customBytes_;
    // Date and stamp are copied as a pair. Calling the setter here would take a new stamp and lose
    // the moment at which the source's expiry was set.
    copy->expirationDate_ = expirationDate_;
    copy->expiryStamp_ = expiryStamp_;
    ZDTCORLogDebug("Copying event %@ to event %@", {description(), copy->description()});
    return copy;
}

void ZDTCOREvent::setDataObject(std::shared_ptr<ZDTCOREventDataObject> dataObject) {
    dataObject_ = std::move(dataObject);
    // The payload is serialised now, so later changes to the object do not reach these bytes until
    // it is set again.
    if (dataObject_) serializedDataObjectBytes_ = dataObject_->transportBytes();
}

void ZDTCOREvent::setNeedsNetworkConnectionInfoPopulated(bool needs) {
    const char* message = "Error when setting the event for needs_network_connection_info: %@";
    if (!needs) {
        if (!customBytes_) return;
        auto object = parseObject(*customBytes_);
        if (!object) {
            ZDTCORLogDebug(message, {std::string("invalid JSON")});
            return;
        }
        if (object->contains(kEventCodeMember)) {
            json only = json::object();
            only[kEventCodeMember] = (*object)[kEventCodeMember];
            customBytes_ = toBytes(only);
        }
        return;
    }
    auto object = objectToChange(customBytes_, message);
    // Bytes that are not a JSON object are left as they were, so the setter has no effect on them
    // beyond the debug message.
    if (!object) return;
    (*object)[kNeedsNetworkInfoMember] = true;
    customBytes_ = toBytes(*object);
}

bool ZDTCOREvent::needsNetworkConnectionInfoPopulated() const {
    if (!customBytes_) return false;
    auto object = parseObject(*customBytes_);
    if (!object || !object->contains(kNeedsNetworkInfoMember)) return false;
    const json& member = (*object)[kNeedsNetworkInfoMember];
    // Accepts a boolean or a number, where 1 reads as true and 0 as false. Other types, the string
    // "true" included, read as false.
    if (member.is_boolean()) return member.get<bool>();
    if (member.is_number()) return member.get<double>() != 0;
    return false;
}

void ZDTCOREvent::setNetworkConnectionInfoData(const std::optional<Data>& data) {
    // Passing nothing does not remove an earlier value; it leaves the custom bytes unchanged.
    if (!data) return;
    auto object =
        objectToChange(customBytes_, "Error when setting an event's network_connection_info: %@");
    if (!object) return;
    (*object)[kNetworkInfoMember] = ZVUBase64Encode(*data);
    // The info is stored as Base64 text because a JSON string cannot carry arbitrary bytes. The
    // getter accepts only a string member and decodes it again.
    customBytes_ = toBytes(*object);
}

std::optional<Data> ZDTCOREvent::networkConnectionInfoData() const {
    if (!customBytes_) return std::nullopt;
    auto object = parseObject(*customBytes_);
    if (!object || !object->contains(kNetworkInfoMember)) return std::nullopt;
    const json& member = (*object)[kNetworkInfoMember];
    if (!member.is_string()) return std::nullopt;
    return ZVUBase64Decode(member.get<std::string>());
}

void ZDTCOREvent::setEventCode(std::optional<std::int64_t> code) {
    const char* message = "Error when setting an event's event_code: %@";
    // Without this return, clearing a code on an event with no custom bytes would store an empty
    // object "{}" where there had been nothing.
    if (!code && !customBytes_) return;
    auto object = objectToChange(customBytes_, message);
    if (!object) return;
    // The code is written as decimal text, so 42 becomes the string "42". The getter refuses a
    // JSON number, so the two must change together.
    if (code) {
        (*object)[kEventCodeMember] = std::to_string(*code);
    } else {
        object->erase(kEventCodeMember);
    }
    customBytes_ = toBytes(*object);
}

std::optional<std::int64_t> ZDTCOREvent::eventCode() const {
    if (!customBytes_) return std::nullopt;
    auto object = parseObject(*customBytes_);
    if (!object || !object->contains(kEventCodeMember)) return std::nullopt;
    const json& member = (*object)[kEventCodeMember];
    if (!member.is_string()) return std::nullopt;
    const std::string text = member.get<std::string>();
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be one number that fits: "42" gives 42, while "42x" stops before the end
    // and is refused, as are an empty string and a value beyond 64 bits.
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

std::size_t ZDTCOREvent::hash() const {
    // Mixes the same fields that isEqual compares, so that equal events hash alike; a field added
    // to one belongs in the other. Expiry, custom bytes and the data object take no part in
    // either.
    std::hash<std::string> h;
    return h(eventID_) ^ h(mappingID_) ^ (clockSnapshot_ ? clockSnapshot_->hash() : 0) ^
           hashData(serializedDataObjectBytes_) ^ static_cast<std::size_t>(target_) ^
           static_cast<std::size_t>(qosTier_);
}

bool ZDTCOREvent::isEqual(const NSObject& other) const {
    auto* event = dynamic_cast<const ZDTCOREvent*>(&other);
    if (!event) return false;
    // Two clocks are compared by value, two missing clocks count as equal, and one missing clock
    // makes the events differ.
    const bool sameClock = clockSnapshot_ && event->clockSnapshot_
                               ? clockSnapshot_->isEqual(*event->clockSnapshot_)
                               : !clockSnapshot_ && !event->clockSnapshot_;
    return event->eventID_ == eventID_ && event->mappingID_ == mappingID_ &&
           event->target_ == target_ && event->qosTier_ == qosTier_ && sameClock &&
           event->serializedDataObjectBytes_ == serializedDataObjectBytes_;
}

std::string ZDTCOREvent::description() const {
    return "<ZDTCOREvent " + eventID_ + " mappingID:" + mappingID_ +
           " target:" + std::to_string(target_) + ">";
}

void ZDTCOREvent::encodeWithCoder(NSCoder& coder) const {
    coder.encodeObject(eventID_, kEventIDKey);
    coder.encodeObject(mappingID_, kMappingIDKey);
    coder.encodeInteger(target_, kTargetKey);
    coder.encodeInteger(qosTier_, kQoSTierKey);
    // Optional fields are written only when present, so their keys are simply absent otherwise.
    // The data object and the expiry stamp are not archived.
    if (clockSnapshot_) coder.encodeObject(Id(clockSnapshot_), kClockSnapshotKey);
    if (customBytes_) coder.encodeObject(Id(Value(*customBytes_)), kCustomDataKey);
    if (expirationDate_) coder.encodeObject(Id(Value(*expirationDate_)), kExpirationDateKey);
    if (serializedDataObjectBytes_) {
        coder.encodeObject(Id(Value(*serializedDataObjectBytes_)), kSerializedBytesKey);
    }
}

std::shared_ptr<ZDTCOREvent> ZDTCOREvent::initWithCoder(NSCoder& coder) {
    auto event = std::make_shared<ZDTCOREvent>();
    const Id mappingID = coder.decodeObjectOfClass("NSString", kMappingIDKey);
    if (auto v = mappingID.value()) event->mappingID_ = v->asString().value_or("");
    event->target_ = coder.decodeIntegerForKey(kTargetKey);
    const Id eventID = coder.decodeObjectOfClass("NSString", kEventIDKey);
    if (auto v = eventID.value()) event->eventID_ = v->asString().value_or("");
    // An archive without a usable ID still yields an identifiable event, though with a different
    // ID each time it is decoded.
    if (event->eventID_.empty()) event->eventID_ = nextEventID();
    event->qosTier_ = coder.decodeIntegerForKey(kQoSTierKey);
    event->clockSnapshot_ =
        coder.decodeObjectOfClass(ZDTCORClock::kClassName, kClockSnapshotKey).as<ZDTCORClock>();
    event->customBytes_ = dataValue(coder.decodeObjectOfClass("NSData", kCustomDataKey));
    const Id expiration = coder.decodeObjectOfClass("NSDate", kExpirationDateKey);
    if (auto v = expiration.value()) event->expirationDate_ = v->asDate();
    event->serializedDataObjectBytes_ =
        dataValue(coder.decodeObjectOfClass("NSData", kSerializedBytesKey));
    // The payload is the one field an event cannot be restored without; a missing mapping ID
    // merely becomes empty. The coder's error is tested after the last read so that it covers all
    // the fields.
    if (!event->serializedDataObjectBytes_ || coder.error()) return nullptr;
    return event;
}

void ZDTCOREvent::registerCoding() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The clock is registered too because an event's archive may contain one.
        ZDTCORClock::registerCoding();
        registerCodingClass<ZDTCOREvent>();
    });
}
