/*
 * Takes gzip uploads of measurement batches and serves stored configurations as protocol-buffer
 * bytes. A request goes through handle either to upload, which decodes and checks the batch, or to
 * config, which looks up the app named in the path. Both record the outcome in a history that the
 * getters and describeState read. Configurations come in through setConfiguration, which encodes
 * them, or setConfigurationBody, which takes finished bytes. One mutex guards histories, counters
 * and configurations; keep and the setters lock it themselves, so they must not be called with it
 * held.
 */
#include "platform/backend/MeasurementBackend.h"

#include <cmath>
#include <ctime>
#include <sstream>

#include "platform/backend/Wire.h"
#include "platform/dispatch/Clock.h"
#include "platform/foundation/HexDigits.h"

namespace sim {

namespace {

constexpr const char* kConfigPrefix = "/config/app/";
constexpr std::size_t kDescribedUploads = 10;

// Percent-decoding; a stray '%' stays as it is.
std::string percentDecoded(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An escape needs both digits: %2 at the end of the text is copied unchanged.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hexDigitValue(text[i + 1]), low = hexDigitValue(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                // Skips the two digits, so decoded text is not decoded again: %2541 gives %41.
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// Splits before decoding, so an encoded & or = stays inside its name or value. Only the first =
// divides a pair: a=b=c gives a the value b=c. A repeated name keeps its last value, and a name
// without = gets an empty one.
std::map<std::string, std::string> queryPairs(const std::string& query) {
    std::map<std::string, std::string> pairs;
    std::istringstream in(query);
    std::string pair;
    while (std::getline(in, pair, '&')) {
        if (pair.empty()) continue;
        const auto equals = pair.find('=');
        if (equals == std::string::npos) {
            pairs[percentDecoded(pair)] = "";
        } else {
            pairs[percentDecoded(pair.substr(0, equals))] = percentDecoded(pair.substr(equals + 1));
        }
    }
    return pairs;
}

// Formats in UTC, as HTTP dates require; 0 gives Thu, 01 Jan 1970 00:00:00 GMT.
std::string httpDate(std::int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buffer[64];
    std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buffer;
}

// Plain two's complement without zigzag: -1 becomes the largest 64-bit value, the form protocol
// buffers use for int64.
std::uint64_t signedVarint(std::int64_t value) {
    return static_cast<std::uint64_t>(value);
}

}  // namespace

// Optional values that are unset are left out, while a flag set to false is still handed to the
// writer as 0. Each setting and event is first encoded by a writer of its own, because a nested
// message goes into its parent as one run of bytes.
std::string MeasurementBackend::encodeConfiguration(const std::string& appID,
                                                    const Configuration& configuration) {
    wire::Writer message;
    if (configuration.version) message.varint(1, signedVarint(*configuration.version));
    message.bytes(2, configuration.appID.value_or(appID));
    for (const auto& [name, value] : configuration.settings) {
        wire::Writer setting;
        setting.bytes(1, name);
        setting.bytes(2, value);
        message.bytes(4, setting.data());
    }
    for (const auto& event : configuration.events) {
        wire::Writer entry;
        entry.bytes(1, event.name);
        if (event.blocklisted) entry.varint(2, *event.blocklisted ? 1 : 0);
        if (event.customConversion) entry.varint(3, *event.customConversion ? 1 : 0);
        if (event.samplingRate) entry.varint(4, signedVarint(*event.samplingRate));
        message.bytes(5, entry.data());
    }
    for (const auto& audience : configuration.audiences) message.bytes(6, audience);
    for (const auto& program : configuration.programs) message.bytes(9, program);
    return message.data();
}

std::optional<std::string> MeasurementBackend::route(const RecordedRequest& request) const {
    if (request.method == "POST" && request.path == "/a") return kUpload;
    // Searching from position 0 makes rfind a prefix test. What follows must be one non-empty
    // segment: /config/app/x is routed, /config/app/x/y is not.
    if (request.method == "GET" && request.path.rfind(kConfigPrefix, 0) == 0) {
        const std::string appID = request.path.substr(std::string(kConfigPrefix).size());
        if (!appID.empty() && appID.find('/') == std::string::npos) return kConfig;
    }
    return std::nullopt;
}

ScriptedResponse MeasurementBackend::handle(const std::string& endpoint,
                                            const RecordedRequest& request) {
    // Everything but an upload goes to config, which relies on a path that route has accepted,
    // since it cuts the prefix off unchecked.
    return endpoint == kUpload ? upload(request) : config(request);
}

ScriptedResponse MeasurementBackend::upload(const RecordedRequest& request) {
    UploadRecord record;
    record.contentType = request.header("Content-Type");
    // Records the refusal and builds the answer from the same text. The record is moved away, so
    // each use returns at once.
    auto reject = [&](std::string reason) {
        record.reason = reason;
        keep(std::move(record));
        return backendJSONError(400, reason);
    };
    if (request.header("Content-Encoding").value_or("") != "gzip")
        return reject("The request body must be gzip-compressed.");
    // The server hands declared gzip bodies over inflated, so a body that is
    // still compressed was compressed twice.
    const std::string& body = request.body;
    if (wire::hasGzipMagic(body)) return reject("The request body is compressed twice.");
    std::string reason;
    auto batch = decodeMeasurementBatch(body, &reason);
    if (!batch) return reject(reason);
    // Stored before the checks below, so an upload refused for a wrong checksum still has its
    // decoded bundles in the history.
    record.batch = std::move(*batch);
    if (record.batch.bundles.empty()) return reject("The batch holds no bundles.");
    // One bad bundle refuses the whole batch, and the message counts bundles from 0.
    for (std::size_t i = 0; i < record.batch.bundles.size(); ++i) {
        if (!record.batch.bundles[i].checksumMatches)
            return reject("Bundle " + std::to_string(i) + " has a wrong checksum.");
    }
    record.accepted = true;
    keep(std::move(record));
    return ScriptedResponse::text(200, "", "application/octet-stream");
}

// Every upload ends here, accepted or not. The counters change under the same lock as the history,
// so the rejected count, which is taken as a difference, stays consistent.
void MeasurementBackend::keep(UploadRecord record) {
    std::lock_guard lock(mutex_);
    if (record.accepted) {
        ++acceptedUploads_;
        acceptedBundles_ += record.batch.bundles.size();
    }
    uploads_.add(std::move(record));
}

ScriptedResponse MeasurementBackend::config(const RecordedRequest& request) {
    ConfigRequest record;
    // The server hands the path over already decoded.
    record.appID = request.path.substr(std::string(kConfigPrefix).size());
    record.query = queryPairs(request.query);
    record.ifModifiedSince = request.header("If-Modified-Since");
    ScriptedResponse response;
    {
        std::lock_guard lock(mutex_);
        // A scripted error comes first, even for an app without a configuration; then 404, then
        // 304 or the full body.
        auto error = configErrors_.find(record.appID);
        auto stored = configs_.find(record.appID);
        if (error != configErrors_.end()) {
            response = backendJSONError(error->second, "Scripted configuration error.");
        } else if (stored == configs_.end()) {
            response = backendJSONError(404, "No configuration for this app.");
        } else if (record.ifModifiedSince == stored->second.lastModified) {
            // The header is compared as text, not as a date, so a date later than the stored one
            // still gets the full body.
            response = ScriptedResponse::text(304, "", "application/x-protobuf");
            response.headers.emplace("Last-Modified", stored->second.lastModified);
        } else {
            response = ScriptedResponse::text(200, stored->second.body, "application/x-protobuf");
            response.headers.emplace("Last-Modified", stored->second.lastModified);
        }
        // Recorded under the same lock as the lookup, so the history lists fetches in the order
        // they were answered.
        record.status = response.status;
        configRequests_.add(std::move(record));
    }
    return response;
}

void MeasurementBackend::setConfiguration(const std::string& appID,
                                          const Configuration& configuration,
                                          const std::string& lastModified) {
    setConfigurationBody(appID, encodeConfiguration(appID, configuration), lastModified);
}

void MeasurementBackend::setConfigurationBody(const std::string& appID, std::string body,
                                              const std::string& lastModified) {
    std::lock_guard lock(mutex_);
    StoredConfig& stored = configs_[appID];
    if (lastModified.empty()) {
        // A new stamp for every change, also within one second, so a
        // conditional fetch never misses it.
        static std::int64_t lastStamp = 0;
        std::int64_t now = static_cast<std::int64_t>(std::floor(wallClockSeconds()));
        // If the clock stays at 1000, three changes in a row are stamped 1000, 1001 and 1002. The
        // last stamp is not cleared by reset().
        if (now <= lastStamp) now = lastStamp + 1;
        lastStamp = now;
        stored.lastModified = httpDate(now);
    } else {
        stored.lastModified = lastModified;
    }
    stored.body = std::move(body);
}

void MeasurementBackend::removeConfiguration(const std::string& appID) {
    std::lock_guard lock(mutex_);
    configs_.erase(appID);
}

// Status 0 clears the error. The stored configuration is left alone and is served again
// afterwards.
void MeasurementBackend::setConfigurationError(const std::string& appID, int status) {
    std::lock_guard lock(mutex_);
    if (status == 0) {
        configErrors_.erase(appID);
    } else {
        configErrors_[appID] = status;
    }
}

std::optional<std::string> MeasurementBackend::lastModified(const std::string& appID) const {
    std::lock_guard lock(mutex_);
    auto it = configs_.find(appID);
    if (it == configs_.end()) return std::nullopt;
    return it->second.lastModified;
}

std::vector<MeasurementBackend::UploadRecord> MeasurementBackend::uploads() const {
    std::lock_guard lock(mutex_);
    return uploads_.toVector();
}

// Reads the kept history only, so once old uploads are dropped it can return fewer bundles than
// acceptedBundleCount() reports.
std::vector<MeasurementBundle> MeasurementBackend::acceptedBundles() const {
    std::lock_guard lock(mutex_);
    std::vector<MeasurementBundle> bundles;
    for (const auto& upload : uploads_) {
        if (!upload.accepted) continue;
        bundles.insert(bundles.end(), upload.batch.bundles.begin(), upload.batch.bundles.end());
    }
    return bundles;
}

std::size_t MeasurementBackend::acceptedBundleCount() const {
    std::lock_guard lock(mutex_);
    return acceptedBundles_;
}

std::size_t MeasurementBackend::rejectedCount() const {
    std::lock_guard lock(mutex_);
    return uploads_.total() - acceptedUploads_;
}

std::vector<MeasurementBackend::ConfigRequest> MeasurementBackend::configRequests() const {
    std::lock_guard lock(mutex_);
    return configRequests_.toVector();
}

void MeasurementBackend::setHistoryLimit(std::size_t limit) {
    std::lock_guard lock(mutex_);
    uploads_.setLimit(limit);
    configRequests_.setLimit(limit);
}

// The accepted counters go back to zero together with the uploads, since rejectedCount() subtracts
// one from the other. The history limit is not set here.
void MeasurementBackend::reset() {
    std::lock_guard lock(mutex_);
    uploads_.clear();
    acceptedUploads_ = 0;
    acceptedBundles_ = 0;
    configs_.clear();
    configErrors_.clear();
    configRequests_.clear();
}

std::string MeasurementBackend::describeState() const {
    std::lock_guard lock(mutex_);
    std::ostringstream out;
    out << acceptedUploads_ << " batch(es) accepted, " << uploads_.total() - acceptedUploads_
        << " rejected, " << configs_.size() << " configuration(s), " << configRequests_.total()
        << " configuration fetch(es)";
    const std::size_t skip =
        uploads_.size() > kDescribedUploads ? uploads_.size() - kDescribedUploads : 0;
    // Numbering takes in the dropped uploads. With 5 dropped and 12 kept, skip is 2, so 6 and 7
    // are passed over and 8 to 17 are printed.
    std::size_t number = uploads_.dropped();
    for (const auto& upload : uploads_) {
        if (++number <= uploads_.dropped() + skip) continue;
        out << "\n  batch " << number << ": ";
        if (!upload.accepted) {
            out << "rejected (" << upload.reason << ")";
            continue;
        }
        std::size_t events = 0, properties = 0, audiences = 0;
        std::string names;
        for (const auto& bundle : upload.batch.bundles) {
            events += bundle.events.size();
            properties += bundle.userProperties.size();
            audiences += bundle.audienceResults.size();
            for (const auto& event : bundle.events) {
                // Checked before adding, so the name that crosses 60 characters is kept whole and
                // later ones are left out, while the counts above still cover every event.
                if (names.size() > 60) continue;
                names += (names.empty() ? "" : " ") + event.name;
            }
        }
        out << upload.batch.bundles.size() << " bundle(s), " << events << " event(s), "
            << properties << " user propert" << (properties == 1 ? "y" : "ies") << ", " << audiences
            << " audience result(s)";
        if (!names.empty()) out << ": " << names << (names.size() > 60 ? " ..." : "");
    }
    return out.str();
}

}  // namespace sim
