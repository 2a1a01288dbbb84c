/*
 * Sorts uploaded event batches by target, unpacks them and keeps both a history and running
 * counts. handle decodes the body through nested field walks (upload, source batch, event,
 * network) using locals alone, then takes mutex_ once to update the counters and history and build
 * the reply. batches_ holds the latest uploads, while totals_, crashReports_ and undecodable_ run
 * on since the last reset. Queries therefore differ: batches and crashReports see kept uploads,
 * the count methods see everything.
 */
#include "platform/backend/TransportBackend.h"

#include "platform/backend/Wire.h"

#include <sstream>

namespace sim {

namespace {

using wire::forEachField;
using wire::Reader;

// A varint field's value into a narrower or signed member.
template <typename T>
bool number(Reader& r, T& out) {
    // The cast keeps the low bits, so a negative int32 sent as a sign-extended 64-bit varint comes
    // back intact: ten bytes holding 0xFFFFFFFFFFFFFFFF give -1. T may also be an optional, which
    // becomes engaged. A failed read leaves out untouched.
    std::uint64_t v = 0;
    if (!r.varint(v)) return false;
    out = static_cast<T>(v);
    return true;
}

bool decodeNetwork(const std::string& data, TransportBackend::ReceivedEvent& event) {
    // Set before the walk so that three cases stay apart: no network message leaves nullopt, a
    // message without field 1 gives -1, and one with it gives its value.
    event.connectionKind = -1;
    return forEachField(data, [&](Reader& r, std::uint32_t field, std::uint32_t type) {
        if (field == 1 && type == 0) return number(r, event.connectionKind);
        return r.skip(type);
    });
}

bool decodeTransportEvent(const std::string& data, std::int32_t source,
                          TransportBackend::ReceivedEvent& event) {
    // The source number is sent once per batch, not per event, so the caller passes it down.
    event.sourceID = source;
    return forEachField(data, [&](Reader& r, std::uint32_t field, std::uint32_t type) {
        if (field == 1 && type == 0) return number(r, event.wallTimeMs);
        if (field == 6 && type == 2) return r.bytes(event.payload);
        if (field == 11 && type == 0) return number(r, event.eventCode);
        if (field == 23 && type == 2) {
            std::string nested;
            return r.bytes(nested) && decodeNetwork(nested, event);
        }
        // A known field number with an unexpected wire type also lands here and is skipped,
        // leaving the member at its default.
        return r.skip(type);
    });
}

bool decodeSourceBatch(const std::string& data, TransportBackend::ReceivedBatch& batch) {
    std::int32_t source = 0;
    // Events wait as raw bytes until the walk ends, because protobuf fields may come in any order
    // and the source in field 2 can follow the events that need it.
    std::vector<std::string> events;
    const bool ok = forEachField(data, [&](Reader& r, std::uint32_t field, std::uint32_t type) {
        if (field == 2 && type == 0) return number(r, source);
        if (field == 3 && type == 2) {
            std::string nested;
            if (!r.bytes(nested)) return false;
            events.push_back(std::move(nested));
            return true;
        }
        return r.skip(type);
    });
    if (!ok) return false;
    // One entry per source batch, so repeated sources stay repeated, and a batch without field 2
    // adds 0.
    batch.sourceIDs.push_back(source);
    for (const auto& e : events) {
        TransportBackend::ReceivedEvent event;
        // One bad event makes the whole upload undecodable; decodeUpload then drops the events
        // already gathered.
        if (!decodeTransportEvent(e, source, event)) return false;
        batch.events.push_back(std::move(event));
    }
    return true;
}

}  // namespace

std::vector<std::string> TransportBackend::endpoints() const {
    return {kLGS, kRLG, kCRS, kINT};
}

std::optional<std::string> TransportBackend::route(const RecordedRequest& request) const {
    if (request.method != "POST") return std::nullopt;
    if (request.path == "/v0/log/batch") return kLGS;
    if (request.path == "/dummy/api/very/long") return kINT;
    if (request.path == "/v1/rzrlog/legacy/batchlog") {
        const auto host = request.header("X-Forwarded-Host").value_or("");
        // A missing header reads as an empty host and falls to kRLG; a host merely containing
        // "crashreports" selects kCRS.
        return host.find("crashreports") != std::string::npos ? kCRS : kRLG;
    }
    return std::nullopt;
}

std::optional<TransportBackend::ReceivedBatch> TransportBackend::decodeUpload(
    const std::string& body) {
    ReceivedBatch batch;
    const bool ok = forEachField(body, [&](Reader& r, std::uint32_t field, std::uint32_t type) {
        if (field == 1 && type == 2) {
            std::string nested;
            // Repeated field 1 entries all append to the same batch, in body order.
            return r.bytes(nested) && decodeSourceBatch(nested, batch);
        }
        return r.skip(type);
    });
    if (!ok) return std::nullopt;
    // Set once the whole walk has succeeded. An empty body has no fields to fail on, so it counts
    // as a decoded upload with no events.
    batch.decoded = true;
    return batch;
}

ScriptedResponse TransportBackend::handle(const std::string& endpoint,
                                          const RecordedRequest& request) {
    const bool gzipped = request.header("Content-Encoding").value_or("") == "gzip";
    // The HTTP server inflates gzip bodies itself; only a body that still
    // carries the gzip magic is inflated here.
    std::optional<std::string> body = gzipped && wire::hasGzipMagic(request.body)
                                          ? wire::gunzip(request.body)
                                          : std::optional<std::string>(request.body);
    ReceivedBatch batch;
    // When inflating or decoding fails, batch keeps decoded false and no events, but it is still
    // filled in below, counted and stored.
    if (body) {
        if (auto decoded = decodeUpload(*body)) batch = std::move(*decoded);
    }
    batch.endpoint = endpoint;
    batch.apiKey = request.header("X-Zevera-Api-Key");
    batch.userAgent = request.header("User-Agent").value_or("");
    batch.gzipped = gzipped;
    // A body that fails adds one here and has no events for the loop below. A crash upload of
    // three events with one unreadable report adds 2 to reports and 1 to undecodable, and is still
    // answered with 200.
    std::size_t undecodable = batch.decoded ? 0 : 1;
    std::size_t reports = 0;
    if (endpoint == kCRS) {
        for (const auto& event : batch.events) {
            if (decodeCrashReport(event.payload))
                ++reports;
            else
                ++undecodable;
        }
    }
    std::lock_guard lock(mutex_);
    undecodable_ += undecodable;
    crashReports_ += reports;
    Totals& totals = totals_[endpoint];
    ++totals.batches;
    totals.events += batch.events.size();
    // Copied, like the event count above, before batch is moved into the history.
    const bool decoded = batch.decoded;
    batches_.add(std::move(batch));
    if (!decoded) return ScriptedResponse::text(400, "not an upload body");
    std::string reply;
    // 0x08 is the key of field 1 with wire type 0, followed by the wait as a varint: 300 gives the
    // bytes 08 AC 02. A wait of 0 still sends two bytes, unlike nullopt.
    if (waitMillis_) reply = "\x08" + wire::encodeVarint(static_cast<std::uint64_t>(*waitMillis_));
    return ScriptedResponse::text(200, reply, "application/x-protobuf");
}

void TransportBackend::reset() {
    std::lock_guard lock(mutex_);
    batches_.clear();
    totals_.clear();
    crashReports_ = 0;
    // The configured wait goes too, so a caller that needs it must set it again after a reset.
    waitMillis_.reset();
    undecodable_ = 0;
}

std::string TransportBackend::describeState() const {
    std::lock_guard lock(mutex_);
    std::ostringstream out;
    out << "transport: " << batches_.total() << " uploads";
    for (const char* endpoint : {kLGS, kRLG, kCRS, kINT}) {
        auto it = totals_.find(endpoint);
        // An endpoint gets its entry with its first upload; until then it is printed with zeros.
        const Totals totals = it == totals_.end() ? Totals{} : it->second;
        out << "\n  " << endpoint << ": " << totals.batches << " uploads, " << totals.events
            << " events";
    }
    return out.str();
}

std::size_t TransportBackend::undecodableUploads() const {
    std::lock_guard lock(mutex_);
    return undecodable_;
}

std::vector<TransportBackend::ReceivedBatch> TransportBackend::batches(
    const std::string& endpoint) const {
    std::lock_guard lock(mutex_);
    // Copies are returned, so callers can read them after the lock is released.
    std::vector<ReceivedBatch> out;
    for (const auto& b : batches_) {
        if (endpoint.empty() || b.endpoint == endpoint) out.push_back(b);
    }
    return out;
}

std::size_t TransportBackend::batchCount(const std::string& endpoint) const {
    std::lock_guard lock(mutex_);
    if (endpoint.empty()) return batches_.total();
    auto it = totals_.find(endpoint);
    return it == totals_.end() ? 0 : it->second.batches;
}

std::size_t TransportBackend::eventCount(const std::string& endpoint) const {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const auto& [name, totals] : totals_) {
        if (endpoint.empty() || name == endpoint) count += totals.events;
    }
    return count;
}

std::size_t TransportBackend::crashReportCount() const {
    std::lock_guard lock(mutex_);
    return crashReports_;
}

void TransportBackend::setHistoryLimit(std::size_t limit) {
    std::lock_guard lock(mutex_);
    batches_.setLimit(limit);
}

std::vector<ReceivedCrashReport> TransportBackend::crashReports() const {
    std::vector<ReceivedCrashReport> reports;
    // batches() locks mutex_ itself, and std::mutex is not recursive, so this method must not hold
    // the lock here. Payloads are decoded anew from the kept uploads, so the result can be shorter
    // than crashReportCount().
    for (const auto& batch : batches(kCRS)) {
        for (const auto& event : batch.events) {
            if (auto report = decodeCrashReport(event.payload))
                reports.push_back(std::move(*report));
        }
    }
    return reports;
}

void TransportBackend::setWaitMillis(std::optional<std::int64_t> millis) {
    std::lock_guard lock(mutex_);
    waitMillis_ = millis;
}

}  // namespace sim
