/*
 * Simulates an experiments service that speaks protobuf over gzip, with messages read and written
 * field by field through the wire helpers. handle decodes the request, picks the stored snapshot
 * and error for each SDK the request names, records the request with what it was given, and
 * encodes the answer. Tests steer the answers through the setters and read back the recorded
 * requests; all of this state is guarded by one mutex.
 */
#include "platform/backend/ExperimentsBackend.h"

#include "platform/backend/Wire.h"

#include <cstring>
#include <sstream>

namespace sim {

namespace {

using wire::forEachField;
using wire::Reader;
using wire::Writer;

// Reads one client message. For each field the callback must consume the value, by reading it or
// with skip, and return false on bad data. Type 0 is a varint and type 2 a length-prefixed value;
// a known field number with another type falls through to skip, as unknown fields do.
bool decodeClient(const std::string& data, ExperimentsBackend::ReceivedClient& client) {
    return forEachField(data, [&](Reader& r, std::uint32_t field, std::uint32_t type) {
        std::string text;
        std::uint64_t number = 0;
        if (field == 1 && type == 2) return r.bytes(client.sdkName);
        if (field == 2 && type == 2) return r.bytes(client.hashedDiversionKey);
        if (field == 3 && type == 0) {
            if (!r.varint(number)) return false;
            // Negative numbers travel as 64-bit two's complement, so the cast restores the sign:
            // all 64 bits set reads as -1.
            client.version = static_cast<std::int64_t>(number);
            return true;
        }
        if (field == 4 && type == 2) {
            if (!r.bytes(text)) return false;
            client.appID = text;
            return true;
        }
        if (field == 5 && type == 2) {
            // A map entry is a nested message with the key in field 1 and the value in field 2.
            // Either may be left out and then counts as empty text; a repeated key takes the last
            // value.
            std::string key, value;
            const bool entry = r.bytes(text) &&
                               forEachField(text, [&](Reader& e, std::uint32_t f, std::uint32_t t) {
                                   if (f == 1 && t == 2) return e.bytes(key);
                                   if (f == 2 && t == 2) return e.bytes(value);
                                   return e.skip(t);
                               });
            if (!entry) return false;
            client.customProperties[key] = value;
            return true;
        }
        return r.skip(type);
    });
}

bool decodeApp(const std::string& data, ExperimentsBackend::ReceivedRequest& request) {
    return forEachField(data, [&](Reader& r, std::uint32_t field, std::uint32_t type) {
        std::string text;
        std::uint64_t number = 0;
        // The five text fields are read in one place, so the default case below can only be field
        // 5.
        if (type == 2 && field >= 1 && field <= 5) {
            if (!r.bytes(text)) return false;
            switch (field) {
                case 1:
                    request.platform = text;
                    break;
                case 2:
                    request.osVersion = text;
                    break;
                case 3:
                    request.deviceModel = text;
                    break;
                case 4:
                    request.language = text;
                    break;
                default:
                    request.bundleID = text;
            }
            return true;
        }
        if (type == 0 && (field == 6 || field == 7)) {
            if (!r.varint(number)) return false;
            if (field == 6) request.fromAppStore = number != 0;
            if (field == 7) request.libraryVersion = static_cast<std::int64_t>(number);
            return true;
        }
        return r.skip(type);
    });
}

// Writes one SDK's snapshot: its name in field 1, then each experiment as a nested field 2, which
// in turn nests its flags. Inner messages are completed in their own Writer first, because a
// nested message is preceded by its length.
std::string encodeSnapshot(const std::string& sdk,
                           const std::vector<ExperimentsBackend::Experiment>& experiments) {
    Writer snapshot;
    snapshot.bytes(1, sdk);
    for (const auto& e : experiments) {
        Writer experiment;
        // An experiment without an id gets no field at all, which differs from sending id 0.
        // Widening through a signed type keeps a negative id's sign, so -1 is written with all 64
        // bits set.
        if (e.id)
            experiment.varint(1, static_cast<std::uint64_t>(static_cast<std::int64_t>(*e.id)));
        for (const auto& f : e.flags) {
            Writer flag;
            flag.bytes(1, f.name);
            // The field number tells the reader the value's type, so a flag carries exactly one of
            // fields 2 to 5.
            if (const auto* i = std::get_if<std::int64_t>(&f.value)) {
                flag.varint(2, static_cast<std::uint64_t>(*i));
            } else if (const auto* s = std::get_if<std::string>(&f.value)) {
                flag.bytes(3, *s);
            } else if (const auto* d = std::get_if<double>(&f.value)) {
                flag.fixed64(4, *d);
            } else {
                // The last branch assumes bool, and std::get throws for anything else: a new value
                // type needs its own branch above.
                flag.varint(5, std::get<bool>(f.value) ? 1 : 0);
            }
            experiment.bytes(2, flag.data());
        }
        snapshot.bytes(2, experiment.data());
    }
    return snapshot.data();
}

}  // namespace

// Every client message adds an entry in the order sent, while a repeated app message writes into
// the same request, its later values replacing earlier ones. Bad data at any depth makes the whole
// result nullopt.
std::optional<ExperimentsBackend::ReceivedRequest> ExperimentsBackend::decodeRequest(
    const std::string& body) {
    ReceivedRequest request;
    const bool ok = forEachField(body, [&](Reader& r, std::uint32_t field, std::uint32_t type) {
        std::string nested;
        if (field == 1 && type == 2) return r.bytes(nested) && decodeApp(nested, request);
        if (field == 2 && type == 2) {
            ReceivedClient client;
            if (!r.bytes(nested) || !decodeClient(nested, client)) return false;
            request.clients.push_back(std::move(client));
            return true;
        }
        return r.skip(type);
    });
    if (!ok) return std::nullopt;
    return request;
}

// Snapshots go out in one of two places: directly in the response's field 1, or inside the per-SDK
// entries of field 2. Errors use the entries in both cases. With inSdkResponses off, an SDK having
// both a snapshot and error 7 therefore appears twice, once in field 1 and once as an entry with
// code 7.
std::string ExperimentsBackend::encodeResponse(
    const std::map<std::string, std::vector<Experiment>>& snapshots,
    const std::map<std::string, std::uint32_t>& errors, bool inSdkResponses) {
    Writer response;
    // Keyed by SDK so that a snapshot and an error for the same name end up in one entry. The
    // optional tells an entry without a snapshot apart.
    std::map<std::string, std::pair<std::optional<std::string>, std::uint32_t>> answers;
    for (const auto& [sdk, experiments] : snapshots) {
        if (inSdkResponses) {
            answers[sdk].first = encodeSnapshot(sdk, experiments);
        } else {
            response.bytes(1, encodeSnapshot(sdk, experiments));
        }
    }
    for (const auto& [sdk, code] : errors) answers[sdk].second = code;
    for (const auto& [sdk, answer] : answers) {
        Writer entry;
        entry.bytes(1, sdk);
        if (answer.second) entry.varint(2, answer.second);
        if (answer.first) entry.bytes(3, *answer.first);
        response.bytes(2, entry.data());
    }
    return response.data();
}

std::string ExperimentsBackend::gzip(const std::string& data) {
    return wire::gzip(data);
}

std::optional<std::string> ExperimentsBackend::route(const RecordedRequest& request) const {
    if (request.method == "POST" && request.path == "/sdk-exp") return kFetch;
    return std::nullopt;
}

ScriptedResponse ExperimentsBackend::handle(const std::string&, const RecordedRequest& request) {
    if (request.header("Content-Encoding").value_or("") != "gzip") {
        return backendJSONError(400, "The request body must be gzip-compressed.");
    }
    // The server records declared gzip bodies inflated.
    auto decoded = decodeRequest(request.body);
    // A request refused here or above is not recorded, so received() and receivedCount() leave it
    // out.
    if (!decoded) return backendJSONError(400, "The request does not decode.");
    std::map<std::string, std::vector<Experiment>> snapshots;
    std::map<std::string, std::uint32_t> errors;
    bool inSdkResponses = false;
    {
        std::lock_guard lock(mutex_);
        // An SDK with neither a snapshot nor an error adds nothing, and one named twice is still
        // answered once, since both results are maps. If nothing matches, the answer is still 200,
        // with an empty message inside the gzip data.
        for (const auto& client : decoded->clients) {
            auto s = snapshots_.find(client.sdkName);
            if (s != snapshots_.end()) snapshots[client.sdkName] = s->second;
            auto e = errors_.find(client.sdkName);
            if (e != errors_.end()) errors[client.sdkName] = e->second;
        }
        // Has to happen before the move below gives the request away. It is a copy because the
        // snapshots are still needed for the answer.
        decoded->served = snapshots;
        received_.add(std::move(*decoded));
        inSdkResponses = inSdkResponses_;
    }
    // Encoding and compression work on local copies, so they run without holding the lock and a
    // setter called meanwhile affects only later requests.
    return ScriptedResponse::text(200, gzip(encodeResponse(snapshots, errors, inSdkResponses)),
                                  "application/x-protobuf");
}

void ExperimentsBackend::setSnapshot(const std::string& sdkName,
                                     std::vector<Experiment> experiments) {
    std::lock_guard lock(mutex_);
    snapshots_[sdkName] = std::move(experiments);
}

void ExperimentsBackend::removeSnapshot(const std::string& sdkName) {
    std::lock_guard lock(mutex_);
    snapshots_.erase(sdkName);
}

void ExperimentsBackend::setError(const std::string& sdkName, std::uint32_t code) {
    std::lock_guard lock(mutex_);
    // Code 0 stands for no error. Removing the entry keeps the error count in describeState to
    // real errors and spares the SDK an entry that would carry just its name.
    if (code == 0) {
        errors_.erase(sdkName);
    } else {
        errors_[sdkName] = code;
    }
}

void ExperimentsBackend::setSnapshotsInSdkResponses(bool inSdkResponses) {
    std::lock_guard lock(mutex_);
    inSdkResponses_ = inSdkResponses;
}

std::vector<ExperimentsBackend::ReceivedRequest> ExperimentsBackend::received() const {
    std::lock_guard lock(mutex_);
    return received_.toVector();
}

std::size_t ExperimentsBackend::receivedCount() const {
    std::lock_guard lock(mutex_);
    // Counts every recorded request since the last clear, so it can exceed the size of received(),
    // which holds only those the history limit kept.
    return received_.total();
}

void ExperimentsBackend::setHistoryLimit(std::size_t limit) {
    std::lock_guard lock(mutex_);
    received_.setLimit(limit);
}

void ExperimentsBackend::reset() {
    std::lock_guard lock(mutex_);
    snapshots_.clear();
    errors_.clear();
    inSdkResponses_ = false;
    received_.clear();
}

std::map<std::string, std::vector<ExperimentsBackend::Experiment>> ExperimentsBackend::snapshots()
    const {
    std::lock_guard lock(mutex_);
    return snapshots_;
}

std::string ExperimentsBackend::describeState() const {
    std::lock_guard lock(mutex_);
    std::ostringstream out;
    out << "experiments: " << snapshots_.size() << " snapshot(s), " << errors_.size()
        << " error(s), " << received_.total() << " request(s) received";
    return out.str();
}

}  // namespace sim
