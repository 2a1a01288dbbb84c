/*
 * Converts events into a protocol-buffer upload body and network details into a fixed 16-byte
 * record. Events are grouped by mapping ID, and each group becomes one source batch with its own
 * list of event records. The message structs hold pointers to these C++ containers, and nanopb
 * reads through them only while encoding. The containers must therefore stay alive and unmoved
 * until encodeMessage returns. The network record is written when an event is made to carry it and
 * parsed again when the event is encoded.
 */
#include "services/transport/ZDTLGSMessages.h"

#include <cctype>
#include <cstring>
#include <map>
#include <string>

#include "LogUpload.pb.h"
#include "platform/foundation/NanopbFields.h"
#include "services/transport/ZDTCORClock.h"
#include "services/transport/ZDTCORConsoleLogger.h"
#include "services/transport/ZDTCORPlatform.h"

namespace {

// Payloads, event lists and batch lists are written by callbacks: nanopb's
// own byte arrays and counts are 16 bits wide in the system's runtime, and
// a callback writes any size whole.
struct EventPart {
    zdtlgs_EventRecord record = zdtlgs_EventRecord_init_zero;
    Data payload;
};
struct BatchPart {
    zdtlgs_SourceBatch batch = zdtlgs_SourceBatch_init_zero;
    std::vector<EventPart> events;
};

// nanopb runs a submessage's encoder once to measure it and again to write it, so this callback
// may run several times for one message. It only reads the parts, which keeps the output of each
// pass identical. Returning false aborts the whole encoding.
bool encodeEvents(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
    for (const auto& part : *static_cast<const std::vector<EventPart>*>(*arg)) {
        if (!pb_encode_tag_for_field(stream, field) ||
            !pb_encode_submessage(stream, zdtlgs_EventRecord_fields, &part.record))
            return false;
    }
    return true;
}

bool encodeBatches(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
    for (const auto& part : *static_cast<const std::vector<BatchPart>*>(*arg)) {
        if (!pb_encode_tag_for_field(stream, field) ||
            !pb_encode_submessage(stream, zdtlgs_SourceBatch_fields, &part.batch))
            return false;
    }
    return true;
}

void fillEventRecord(EventPart& part, const ZDTCOREvent& event) {
    auto& record = part.record;
    const auto& clock = event.clockSnapshot();
    record.has_wall_time_ms = true;
    record.wall_time_ms = clock ? clock->timeMillis() : 0;
    // The payload bytes are kept in the part beside the record built from them, so they last until
    // encoding is over. An event without serialized bytes gets an empty payload.
    part.payload = event.serializedDataObjectBytes().value_or(Data{});
    record.payload = nanopb::bytesField(part.payload);
    // The event code and the network details are sent only for events that carry custom bytes;
    // other events go without them even if they have them.
    if (event.customBytes()) {
        if (auto code = event.eventCode()) {
            record.has_event_code = true;
            record.event_code = static_cast<std::int32_t>(*code);
        }
        if (auto stored = event.networkConnectionInfoData()) {
            // Only a whole record is copied; anything else is refused.
            if (auto network = ZDTLGSParseNetworkRecord(*stored)) {
                record.has_network_connection_info = true;
                record.network_connection_info.has_connection_kind = network->hasConnectionKind;
                record.network_connection_info.connection_kind = network->connectionKind;
                record.network_connection_info.has_cellular_kind = network->hasCellularKind;
                record.network_connection_info.cellular_kind =
                    static_cast<std::uint32_t>(network->cellularKind);
            } else {
                ZDTCORLogError(ZDTCORMCEGeneralError,
                               "A stored network record of %ld bytes was refused.",
                               {static_cast<long long>(stored->size())});
            }
        }
    }
    record.has_utc_offset_s = true;
    record.utc_offset_s = clock ? clock->timezoneOffsetSeconds() : 0;
    record.has_uptime_ms = true;
    record.uptime_ms = clock ? static_cast<std::int64_t>(clock->uptimeMilliseconds()) : 0;
}

void fillSourceBatch(BatchPart& part, const std::string& mappingID,
                     const std::vector<std::shared_ptr<ZDTCOREvent>>& events) {
    auto& batch = part.batch;
    batch.has_client = true;
    batch.client.has_client_kind = true;
    batch.client.client_kind = 15;
    batch.has_source_id = true;
    batch.source_id = ZDTLGSSourceID(mappingID);
    // The list gets its full size before any record is filled, because growing it later would move
    // parts that are already filled.
    part.events.resize(events.size());
    for (std::size_t i = 0; i < events.size(); ++i) fillEventRecord(part.events[i], *events[i]);
    batch.events.funcs.encode = encodeEvents;
    // This stores the address of the list inside the part, so the part itself must not be moved or
    // copied afterwards.
    batch.events.arg = &part.events;
    // One snapshot supplies both times, so the wall clock and the uptime describe the same
    // instant.
    auto now = ZDTCORClock::snapshot();
    batch.has_sent_at_ms = true;
    batch.sent_at_ms = now->timeMillis();
    batch.has_sent_uptime_ms = true;
    batch.sent_uptime_ms = static_cast<std::int64_t>(now->uptimeMilliseconds());
}

}  // namespace

// Stops at the first character that is not a digit: "12a4" gives 12 and "a12" gives 0. The limit
// is checked after each digit, so the 64-bit value cannot overflow. For "2147483648" the last step
// makes 214748364 * 10 + 8, which exceeds 0x7FFFFFFF, and that maximum is returned.
std::int32_t ZDTLGSSourceID(const std::string& mappingID) {
    std::int64_t value = 0;
    for (char c : mappingID) {
        if (!std::isdigit(static_cast<unsigned char>(c))) break;
        value = value * 10 + (c - '0');
        if (value > 0x7FFFFFFF) return 0x7FFFFFFF;
    }
    return static_cast<std::int32_t>(value);
}

std::optional<Data> ZDTLGSConstructRequest(
    const std::vector<std::shared_ptr<ZDTCOREvent>>& events) {
    // The map orders the batches by mapping ID, while events within one group keep the order they
    // came in. Null events are dropped.
    std::map<std::string, std::vector<std::shared_ptr<ZDTCOREvent>>> byMapping;
    for (const auto& event : events) {
        if (event) byMapping[event->mappingID()].push_back(event);
    }
    // Sized once up front, since each filled batch holds a pointer into its own element of this
    // vector.
    std::vector<BatchPart> batches(byMapping.size());
    std::size_t i = 0;
    for (const auto& [mapping, group] : byMapping) fillSourceBatch(batches[i++], mapping, group);
    zdtlgs_UploadBody message = zdtlgs_UploadBody_init_zero;
    message.source_batches.funcs.encode = encodeBatches;
    message.source_batches.arg = &batches;
    std::string error;
    auto bytes = nanopb::encodeMessage(zdtlgs_UploadBody_fields, &message, error);
    if (!bytes) ZDTCORLogError(ZDTCORMCEGeneralError, "Error in nanopb encoding %s", {error});
    return bytes;
}

std::int32_t ZDTLGSMobileSubtypeMessageValue(std::int64_t code) {
    // Read on upload threads until the process ends: never destroyed.
    static const auto* table =
        new std::map<std::int64_t, std::int32_t>{{1, 1}, {2, 2}, {3, 0},  {4, 8},   {5, 9},  {6, 4},
                                                 {7, 5}, {8, 6}, {9, 12}, {10, 14}, {11, 13}};
    auto it = table->find(code);
    // Unknown codes give 0, the same value as code 3, and the network record treats 0 as no
    // cellular kind.
    return it == table->end() ? 0 : it->second;
}

// Byte 0 and byte 8 are presence flags, and the numbers sit at bytes 4 to 7 and 12 to 15 in the
// machine's own byte order. The bytes between are padding that is not read. memcpy avoids
// unaligned access into the buffer.
std::optional<ZDTLGSNetworkRecord> ZDTLGSParseNetworkRecord(const Data& record) {
    if (record.size() != 16) return std::nullopt;
    ZDTLGSNetworkRecord out;
    out.hasConnectionKind = record[0] != 0;
    std::memcpy(&out.connectionKind, record.data() + 4, 4);
    out.hasCellularKind = record[8] != 0;
    std::memcpy(&out.cellularKind, record.data() + 12, 4);
    return out;
}

Data ZDTLGSSerializeNetworkRecord(const ZDTLGSNetworkRecord& record) {
    Data out(16, 0);
    out[0] = record.hasConnectionKind ? 1 : 0;
    std::memcpy(out.data() + 4, &record.connectionKind, 4);
    out[8] = record.hasCellularKind ? 1 : 0;
    std::memcpy(out.data() + 12, &record.cellularKind, 4);
    return out;
}

Data ZDTLGSCurrentNetworkConnectionRecord() {
    ZDTLGSNetworkRecord record;
    const auto type = ZDTCORCurrentNetworkType();
    // Type 0 leaves the defaults, so both presence flags stay false. Type 2 gives connection kind
    // 0 plus a cellular kind: subtype 9 becomes 12, while subtype 3 becomes 0 and is marked
    // absent. Any other type gives kind 1.
    if (type != 0) {
        record.hasConnectionKind = true;
        if (type == 2) {
            record.connectionKind = 0;
            record.cellularKind = ZDTLGSMobileSubtypeMessageValue(ZDTCORCurrentMobileSubtype());
            record.hasCellularKind = record.cellularKind != 0;
        } else {
            record.connectionKind = 1;
        }
    }
    return ZDTLGSSerializeNetworkRecord(record);
}
