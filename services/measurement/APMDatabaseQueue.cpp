/*
 * Keeps the upload queue: bundles are serialized, gzipped and stored with an end time and a retry
 * count, then read back oldest first within a row and a size limit. Inserting a bundle also
 * triggers the periodic removal of old raw events and bundles. Reading is not free of side
 * effects, since a queued row that cannot be decoded is deleted on the way. Row IDs handed out
 * with the bundles are what callers pass back to fetch, retry or delete them.
 */
#include <climits>
#include <cmath>

#include "services/measurement/APMDatabase.h"
#include "services/measurement/APMDatabaseInternal.h"
#include "services/measurement/APMErrors.h"
#include "services/measurement/APMMonitor.h"
#include "services/util/ZVUGzip.h"
#include "services/util/ZVUTimeRules.h"

namespace {

// Protobuf field numbers in the bundle message, not limits or sizes.
constexpr int32_t kBundleAppID = 14, kBundleEndTimestamp = 5, kBundleRetryCounter = 35;

// "rowid IN (?, ?, ...)" with the identifiers as its parameters.
std::optional<std::string> rowIDCondition(const Array& rowIDs, NSError* error) {
    if (rowIDs.empty()) {
        APMDatabaseFail(error, 3, "Received empty row IDs to process");
        return std::nullopt;
    }
    // Three IDs give "rowid IN (?,?,?)". The caller must bind the same array, in front of any
    // parameters for conditions it appends, since placeholders are filled by position.
    std::string marks;
    for (const auto& id : rowIDs) {
        if (!id.isNumber()) {
            APMDatabaseFail(error, 3, "Received invalid type for row ID to process");
            return std::nullopt;
        }
        marks += marks.empty() ? "?" : ",?";
    }
    return "rowid IN (" + marks + ")";
}

// Reverses what insertBundle stored: inflate, parse, then pair the bundle with its rowid. Each
// stage rejects empty output, so a returned bundle was parsed from real bytes.
std::optional<APMDatabase::QueuedBundle> decodeRow(const Dictionary& row, NSError* error) {
    if (row.empty()) {
        APMDatabaseFail(error, 3, "Cannot process empty rowData");
        return std::nullopt;
    }
    const Data* data = row["data"].asData();
    if (!data || data->empty()) {
        APMDatabaseFail(error, 3, "Cannot decompress an empty bundle data");
        return std::nullopt;
    }
    // Inflating reports into a local error, whose text is then passed on under this database's own
    // error code.
    NSError inflateError;
    auto bytes = zvu_dataByInflatingGzippedData(*data, &inflateError);
    if (!bytes || bytes->empty()) {
        APMDatabaseFail(error, 2, inflateError.localizedDescription());
        return std::nullopt;
    }
    auto bundle = APMPBMeasurementBundle::initWithBuffer(*bytes);
    if (!bundle) {
        APMDatabaseFail(error, 2, "Unable to parse bundle from decompressed data");
        return std::nullopt;
    }
    // The column is the live count, since retries are added there and not in the compressed bytes.
    // It is copied into the message so the bundle carries the current number; at 0 the message is
    // left as it was stored.
    const int64_t retries = row["retry_count"].asInt().value_or(0);
    if (retries >= 1)
        APMPBSetInt32(bundle.get(), kBundleRetryCounter, static_cast<int32_t>(retries));
    return APMDatabase::QueuedBundle{bundle, row["rowid"].asInt().value_or(0)};
}

}  // namespace

// Validation comes first, so a bundle without bytes, app ID or positive end time is refused before
// any stale data is deleted or anything is written.
bool APMDatabase::insertBundle(const APMPBMeasurementBundle& bundle, bool isRealtime, double now,
                               double maxQueueTime, double deleteStaleInterval, NSError* error,
                               const ZVUStoredStamp* end) {
    auto bytes = bundle.protoBuffer();
    if (!bytes || bytes->empty()) {
        APMDatabaseFail(error, 1, "Failed to insert nil bundle");
        return false;
    }
    if (APMPBGetString(&bundle, kBundleAppID).value_or("").empty()) {
        APMDatabaseFail(error, 1, "Failed to insert bundle without App ID");
        return false;
    }
    const int64_t endMilliseconds = APMPBGetInt64(&bundle, kBundleEndTimestamp);
    if (endMilliseconds <= 0) {
        APMDatabaseFail(error, 1, "Failed to insert bundle without valid timestamp");
        return false;
    }
    // This tests whether the optional holds a value, not the bool inside. A cleanup that was not
    // yet due returns false and lets the insert go on; only a failed cleanup, nullopt, stops it.
    if (!maybeDeleteStaleData(now, maxQueueTime, deleteStaleInterval, error)) return false;
    // Milliseconds become seconds with the fraction kept: 1700000000500 turns into 1700000000.5.
    const double endLabel = static_cast<double>(endMilliseconds) / 1000.0;
    ZVUStoredStamp stamp = end ? *end : ZVUStoredStamp::of(endLabel);
    // The wall time is always the bundle's own end time, even when the caller supplies a stamp;
    // the stamp's other parts are kept.
    stamp.wall = endLabel;
    // The absolute difference catches end times too far in the future as well as in the past. It
    // only logs, and the bundle is still stored.
    if (std::fabs(now - endLabel) > maxQueueTime) {
        APMMonitor::shared().logWithLevel(4, 12016,
                                          "Storing bundle outside of the max uploading time span");
    }
    auto compressed = zvu_dataByGzippingData(*bytes);
    if (!compressed || compressed->empty()) {
        APMDatabaseFail(error, 2, "Failed to compress bundle");
        return false;
    }
    APMMonitor::shared().logWithLevel(7, 12018, "Saving bundle. size (bytes)",
                                      Value(std::to_string(compressed->size())));
    // The compressed bytes are moved into the record, so their size has to be logged before this
    // point. The retry count starts from the bundle's own field, so a bundle that already carries
    // one does not restart at zero.
    Dictionary record{{"data", Value(std::move(*compressed))},
                      {"is_realtime", isRealtime ? 1 : 0},
                      {"retry_count", APMPBGetInt32(&bundle, kBundleRetryCounter)}};
    APMSqliteStore::setStamp(record, "bundle_end_timestamp", stamp);
    return store_->upsertRecord(record, "queue", error);
}

// Callers must check the optional and the bool separately: nullopt is a failed query, while true
// and false are the answer. EXISTS stops at the first row, so a long queue costs no more than a
// short one.
std::optional<bool> APMDatabase::isQueuedBundleTableEmpty(NSError* error) {
    auto n = store_->numberForQuery("SELECT NOT EXISTS (SELECT 1 FROM queue LIMIT 1)", {}, error);
    if (!n) return std::nullopt;
    return n->asInt().value_or(0) != 0;
}

std::optional<double> APMDatabase::queryLatestBundleTime(NSError* error) {
    auto n = store_->numberForQuery("SELECT MAX(bundle_end_timestamp) FROM queue", {}, error);
    if (!n) return std::nullopt;
    return n->asDouble();
}

std::optional<bool> APMDatabase::containsRealtimeBundles(NSError* error) {
    auto n = store_->numberForQuery(
        "SELECT EXISTS (SELECT 1 FROM queue WHERE is_realtime = 1 LIMIT 1)", {}, error);
    if (!n) return std::nullopt;
    return n->asInt().value_or(0) != 0;
}

// Takes the oldest bundles until either limit is reached. The size counted is that of the
// uncompressed message. With a limit of 100, sizes 60 and 50 return only the first, as 110 would
// be too much, while a first bundle of 150 is returned alone so that it cannot block the queue
// forever.
std::optional<std::vector<APMDatabase::QueuedBundle>> APMDatabase::queryBundles(int64_t countLimit,
                                                                                int64_t sizeLimit,
                                                                                NSError* error) {
    for (;;) {
        auto rows = store_->recordsForQuery(
            "SELECT rowid, data, retry_count FROM queue ORDER BY bundle_end_timestamp ASC LIMIT ?",
            Array{Value(static_cast<long long>(countLimit))}, error);
        if (!rows) return std::nullopt;
        std::vector<QueuedBundle> taken;
        int64_t total = 0;
        bool setAside = false;
        for (const auto& row : *rows) {
            auto bundle = decodeRow(row, nullptr);
            if (!bundle) {
                // The delete stands on the left of the || so that it runs for every bad row, even
                // once the flag is set.
                setAside = deleteUndecodableBundle(row) || setAside;
                continue;
            }
            const auto size =
                static_cast<int64_t>(bundle->first->protoBuffer().value_or(Data{}).size());
            if (!taken.empty() && total + size > sizeLimit) break;
            taken.push_back(std::move(*bundle));
            total += size;
            if (total > sizeLimit) break;
        }
        // The rows behind those set aside take their places.
        if (!setAside || !taken.empty()) return taken;
    }
}

bool APMDatabase::deleteUndecodableBundle(const Dictionary& row) {
    const Value& rowID = row["rowid"];
    // One bad bundle must not hold the queue: it never decodes later.
    APMMonitor::shared().logWithLevel(1, 12057, "Queued bundle does not decode and is deleted. Row",
                                      rowID);
    // A local error keeps a failed delete out of the caller's error. The return value tells
    // queryBundles whether the row is gone.
    NSError error;
    return store_->deleteRecord("queue", "rowid", rowID, &error);
}

// Lists the queue without decoding anything, so rows that would not decode are included and left
// in place. The byte count is the compressed size as stored.
std::optional<std::vector<APMQueuedBundleInfo>> APMDatabase::queuedBundleInfos(NSError* error) {
    auto rows = store_->recordsForQuery(
        "SELECT rowid, bundle_end_timestamp, is_realtime, retry_count, length(data) AS bytes "
        "FROM queue ORDER BY bundle_end_timestamp ASC",
        {}, error);
    if (!rows) return std::nullopt;
    std::vector<APMQueuedBundleInfo> infos;
    infos.reserve(rows->size());
    for (const auto& row : *rows) {
        infos.push_back({row["rowid"].asInt().value_or(0),
                         row["bundle_end_timestamp"].asDouble().value_or(0),
                         row["is_realtime"].asInt().value_or(0) != 0,
                         row["retry_count"].asInt().value_or(0), row["bytes"].asInt().value_or(0)});
    }
    return infos;
}

// The result can be shorter than the list of IDs, as unknown rows are absent and undecodable ones
// are deleted. No order is requested either, so match bundles by the rowid paired with them, not
// by position.
std::optional<std::vector<APMDatabase::QueuedBundle>> APMDatabase::queryBundlesWithRowIDs(
    const Array& rowIDs, NSError* error) {
    auto condition = rowIDCondition(rowIDs, error);
    if (!condition) return std::nullopt;
    auto rows = store_->recordsForQuery(
        "SELECT rowid, data, retry_count FROM queue WHERE " + *condition, rowIDs, error);
    if (!rows) return std::nullopt;
    std::vector<QueuedBundle> out;
    for (const auto& row : *rows) {
        if (auto bundle = decodeRow(row, nullptr))
            out.push_back(std::move(*bundle));
        else
            deleteUndecodableBundle(row);
    }
    return out;
}

bool APMDatabase::incrementRetryCounterForBundlesWithIDs(const Array& rowIDs, NSError* error) {
    if (rowIDs.empty()) {
        APMDatabaseFail(error, 1, "Failed to increment retry counter");
        return false;
    }
    auto condition = rowIDCondition(rowIDs, error);
    if (!condition) return false;
    // This query only decides whether to log. The cap itself is enforced by the "retry_count < ?"
    // condition of the update, which leaves rows at INT32_MAX unchanged so that the count still
    // fits the 32-bit field decodeRow writes.
    auto atLimit =
        store_->numberForQuery("SELECT EXISTS (SELECT 1 FROM queue WHERE retry_count = ? LIMIT 1)",
                               Array{Value(static_cast<long long>(INT32_MAX))}, error);
    if (atLimit && atLimit->asInt().value_or(0) != 0) {
        APMMonitor::shared().logWithLevel(
            1, 12054, "The number of upload retries exceeds the limit. Will remain unchanged.");
    }
    // The limit is appended after the row IDs because its placeholder comes last in the condition.
    Array parameters = rowIDs;
    parameters.push_back(Value(static_cast<long long>(INT32_MAX)));
    return store_->increaseColumn("retry_count", 1, "queue", *condition + " AND retry_count < ?",
                                  parameters, error);
}

bool APMDatabase::deleteBundlesWithRowIDs(const Array& rowIDs, NSError* error) {
    auto condition = rowIDCondition(rowIDs, error);
    if (!condition) return false;
    return store_->deleteRecords("queue", *condition, rowIDs, error).has_value();
}

// An age of zero is accepted and a negative one refused. The count is written only on success, so
// on failure the caller's variable keeps its old value.
bool APMDatabase::deleteStaleBundlesOlderThanMaxAge(double maxAge, double now, NSError* error,
                                                    int64_t* deleted) {
    if (maxAge < 0) {
        APMDatabaseFail(error, 1, "Cannot delete stale bundles after negative time period");
        return false;
    }
    const auto stale =
        ZVUStoredStamp::sqlOlderThan("bundle_end_timestamp", maxAge, ZVUStoredStamp::of(now));
    auto count = store_->deleteRecords("queue", stale.condition,
                                       APMSqliteStore::withParameters({}, stale), error);
    if (!count) return false;
    if (deleted) *deleted = *count;
    return true;
}

// Has three outcomes: false when the interval has not passed, true after a cleanup, nullopt when a
// delete failed. Without a persisted config the last run counts as time 0 and no new time is
// recorded.
std::optional<bool> APMDatabase::maybeDeleteStaleData(double now, double maxQueueTime,
                                                      double interval, NSError* error) {
    const double last =
        persistedConfig_ ? persistedConfig_->lastDeleteStaleBundlesTimestamp() : 0.0;
    if (!ZVUTime::isOlderThan(last, interval, now)) return false;
    int64_t rawEvents = 0, bundles = 0;
    if (!deleteStaleRawEventsDataOlderThanMaxAge(maxQueueTime, now, error, &rawEvents) ||
        !deleteStaleBundlesOlderThanMaxAge(maxQueueTime, now, error, &bundles)) {
        return std::nullopt;
    }
    if (rawEvents > 0 || bundles > 0) {
        APMMonitor::shared().logWithLevel(
            4, 12055,
            "Deleted data older than the longest queue time. Raw events, "
            "bundles",
            Value(static_cast<long long>(rawEvents)), Value(static_cast<long long>(bundles)));
    }
    // Recorded only after both deletes succeeded, so a failed cleanup remains due and is tried
    // again on the next call.
    if (persistedConfig_) persistedConfig_->setLastDeleteStaleBundlesTimestamp(now);
    return true;
}
