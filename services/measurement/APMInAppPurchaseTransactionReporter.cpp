/*
 * Turns the store's purchased transactions into "_iap" events with price, value and currency.
 * Transactions handed to the reporter are reduced to purchased ones with a product identifier;
 * products not yet cached are requested first, and then each transaction is paired with its cached
 * product and logged. A separate filter on the measurement engine drops purchases whose
 * fingerprint the database already holds. Store objects are read by selector through small helpers
 * that tolerate missing answers. The reporter's mutex guards both its list of received
 * transactions and the count of unfinished work.
 */
#include "services/measurement/APMInAppPurchaseTransactionReporter.h"

#include <any>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>
#include <string_view>
#include <utility>
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/runtime/Runtime.h"
#include "services/measurement/APMDatabase.h"
#include "services/measurement/APMExtensions.h"
#include "services/measurement/APMInAppPurchaseProductCache.h"
#include "services/measurement/APMMeasurement.h"
#include "services/measurement/APMMonitor.h"
#include "services/measurement/APMScreenViewReporter.h"

namespace {

std::shared_ptr<RuntimeObject> asRuntimeObject(const std::shared_ptr<NSObject>& object) {
    return std::dynamic_pointer_cast<RuntimeObject>(object);
}

// A message answering an optional value; nothing when the object does not
// answer it or answers nil.
std::any optionalAnswer(const std::shared_ptr<RuntimeObject>& object, const char* selector) {
    // Checking the selector first matters because store objects are reached only by name; an empty
    // result stands for a null object and for an unknown selector alike.
    if (!object || !object->respondsToSelector(selector)) return {};
    return objc_msgSend<std::any>(object, selector);
}

std::optional<std::string> optionalString(const std::shared_ptr<RuntimeObject>& object,
                                          const char* selector) {
    const std::any answer = optionalAnswer(object, selector);
    // The pointer form of any_cast gives null for an empty answer or another type, where the
    // reference form would throw.
    if (const auto* text = std::any_cast<std::string>(&answer)) return *text;
    return std::nullopt;
}

std::optional<double> optionalNumber(const std::shared_ptr<RuntimeObject>& object,
                                     const char* selector) {
    const std::any answer = optionalAnswer(object, selector);
    if (!answer.has_value()) return std::nullopt;
    double number = 0;
    // Numbers pass through a double whatever their arithmetic type, and an answer that cannot be
    // converted counts as missing.
    if (runtime_detail::convertArithmetic(answer, number)) return number;
    return std::nullopt;
}

int64_t stateOf(const std::shared_ptr<RuntimeObject>& transaction) {
    // StoreKit's states start at 0, so -1 cannot be mistaken for one and such a transaction fails
    // the comparison with kPurchasedState.
    if (!transaction || !transaction->respondsToSelector("transactionState")) return -1;
    return objc_msgSend<int64_t>(transaction, "transactionState");
}

// Serves the log messages only; 0 also stands for a missing code.
int64_t errorCodeOf(const std::shared_ptr<RuntimeObject>& transaction) {
    return static_cast<int64_t>(optionalNumber(transaction, "errorCode").value_or(0));
}

std::shared_ptr<RuntimeObject> paymentOf(const std::shared_ptr<RuntimeObject>& transaction) {
    if (!transaction || !transaction->respondsToSelector("payment")) return nullptr;
    return asRuntimeObject(objc_msgSend<id>(transaction, "payment"));
}

// A text that APMValue refuses leaves its key out. For a required key such as "currency" this
// later drops the whole event, for "product_name" just the name.
void addString(APMEventParameters& parameters, const char* key, const std::string& text) {
    const Value value(text);
    if (auto typed = APMValue::initWithString(&value)) parameters.insert_or_assign(key, *typed);
}

// Reports must run away from the product cache's lock queue, because they read the cache and those
// reads wait for that queue.
std::shared_ptr<DispatchQueue> reportingQueue() {
    return DispatchQueue::global(DispatchQoS::Default);
}

}  // namespace

APMInAppPurchaseTransactionReporter& APMInAppPurchaseTransactionReporter::sharedInstance() {
    // Never deleted, because queued blocks hold a bare `this` and may run at any time.
    static auto* reporter = new APMInAppPurchaseTransactionReporter();
    return *reporter;
}

// The fingerprint is the MD5 of the transaction identifier, so equal identifiers give equal
// fingerprints. Identifiers that could not tell purchases apart give none and are logged; a
// transaction in another state gives none without a log.
std::optional<std::string> APMInAppPurchaseTransactionReporter::transactionFingerprint(
    const std::shared_ptr<NSObject>& transaction) {
    if (!transaction) {
        APMMeasurement::monitor().logWithLevel(2, 21014, "Transaction is nil");
        return std::nullopt;
    }
    auto object = asRuntimeObject(transaction);
    if (stateOf(object) != kPurchasedState) return std::nullopt;
    const auto identifier = optionalString(object, "transactionIdentifier");
    const Value code(static_cast<long long>(errorCodeOf(object)));
    if (!identifier) {
        APMMeasurement::monitor().logWithLevel(2, 21015, "Transaction identifier is nil. Code",
                                               APMMonitorContext(code));
        return std::nullopt;
    }
    if (identifier->empty()) {
        APMMeasurement::monitor().logWithLevel(2, 21016, "Transaction identifier is empty. Code",
                                               APMMonitorContext(code));
        return std::nullopt;
    }
    // Matches identifiers made of zeroes and dashes alone: "0000-0000" is refused, "1000-0" passes
    // because of its 1. An empty text would match too, so it is handled before.
    if (identifier->find_first_not_of("0-") == std::string::npos) {
        APMMeasurement::monitor().logWithLevel(
            2, 21017, "Transaction identifier is only zeroes. Code", APMMonitorContext(code));
        return std::nullopt;
    }
    return apm_MD5String(*identifier);
}

// Any missing link, be it the transaction, its payment or the identifier, ends in an empty string,
// which callers treat as "no product".
std::string APMInAppPurchaseTransactionReporter::productIdentifierOfTransaction(
    const std::shared_ptr<NSObject>& transaction) {
    return optionalString(paymentOf(asRuntimeObject(transaction)), "productIdentifier")
        .value_or("");
}

void APMInAppPurchaseTransactionReporter::paymentQueueUpdatedFilteredTransactions(
    const std::shared_ptr<NSObject>&, const std::vector<std::shared_ptr<NSObject>>& transactions) {
    {
        // Everything received is recorded, including transactions that the loop below skips.
        std::lock_guard lock(mutex_);
        reported_.insert(reported_.end(), transactions.begin(), transactions.end());
    }
    auto cache = APMInAppPurchaseProductCache::sharedInstance();
    std::vector<std::shared_ptr<NSObject>> kept;
    std::set<std::string> missing;
    for (const auto& transaction : transactions) {
        if (stateOf(asRuntimeObject(transaction)) != kPurchasedState) continue;
        const std::string productID = productIdentifierOfTransaction(transaction);
        if (productID.empty()) continue;
        kept.push_back(transaction);
        // Being a set, this asks for each product once. For purchases of A, A and B with B cached,
        // the request covers A alone, while all three transactions stay in `kept`.
        if (!cache->cachedProductForProductIdentifier(productID)) missing.insert(productID);
    }
    if (kept.empty()) return;
    // Counted before anything is queued, so a waiter cannot see zero while a report is still to
    // come. Either path below must end with one endWork.
    beginWork();
    if (missing.empty()) {
        reportingQueue()->async([this, kept] {
            reportTransactionsFromArray(kept);
            endWork();
        });
        return;
    }
    cache->requestProductsWithProductIdentifiers(
        missing, reportingQueue(),
        [this, kept](const std::map<std::string, id>& products, const std::set<std::string>&,
                     const std::optional<NSError>& error) {
            // The handler sees the answer to this request alone. An error without products drops
            // this batch; otherwise it is reported, and a product the store called invalid falls
            // out later for want of a cached entry.
            if (error && products.empty()) {
                APMMeasurement::monitor().logWithLevel(1, 21027,
                                                       "Cannot request product information. Error",
                                                       APMMonitorContext(*error));
            } else {
                reportTransactionsFromArray(kept);
            }
            endWork();
        });
}

void APMInAppPurchaseTransactionReporter::reportTransactionsFromArray(
    const std::vector<std::shared_ptr<NSObject>>& transactions) {
    auto cache = APMInAppPurchaseProductCache::sharedInstance();
    for (const auto& transaction : transactions) {
        // Looked up again here because the store's answer covers only the products that were
        // missing, while the batch may also hold ones cached earlier.
        const id product =
            cache->cachedProductForProductIdentifier(productIdentifierOfTransaction(transaction));
        auto parameters = APMPurchaseEventParameters(product, transaction);
        if (!parameters || parameters->empty()) continue;
        // The event carries the time of reporting, not a date from the transaction.
        APMLogReporterEvent("auto", "_iap", *parameters, sim::wallClockSeconds());
    }
}

std::vector<std::shared_ptr<NSObject>> APMInAppPurchaseTransactionReporter::reportedTransactions()
    const {
    std::lock_guard lock(mutex_);
    return reported_;
}

void APMInAppPurchaseTransactionReporter::beginWork() {
    std::lock_guard lock(mutex_);
    ++pendingWork_;
}

void APMInAppPurchaseTransactionReporter::endWork() {
    std::lock_guard lock(mutex_);
    if (--pendingWork_ == 0) idle_.notify_all();
}

void APMInAppPurchaseTransactionReporter::waitForPendingWorkForTesting() {
    std::unique_lock lock(mutex_);
    // The predicate returns at once when nothing is pending and guards against spurious wake-ups.
    idle_.wait(lock, [this] { return pendingWork_ == 0; });
}

// Gives parameters only when price, value, currency and product identifier are all present. A
// price of 0.99 with quantity 3 gives "price" 990000, "value" 2970000 and "quantity" 3; a price of
// 0 is valid and gives 0 for both amounts.
std::optional<APMEventParameters> APMPurchaseEventParameters(
    const std::shared_ptr<NSObject>& product, const std::shared_ptr<NSObject>& transaction) {
    auto item = asRuntimeObject(product);
    if (!item) {
        APMMeasurement::monitor().logWithLevel(
            8, 40026, "IAP Transaction cannot be created from nil product");
        return std::nullopt;
    }
    const std::string productID = optionalString(item, "productIdentifier").value_or("");
    if (productID.empty()) {
        APMMeasurement::monitor().logWithLevel(
            8, 40027, "IAP Transaction cannot be created from empty or nil product ID");
        return std::nullopt;
    }
    if (!transaction) {
        APMMeasurement::monitor().logWithLevel(
            8, 40028, "IAP Transaction cannot be created from nil transaction");
        return std::nullopt;
    }
    APMEventParameters parameters;
    addString(parameters, "product_id", productID);
    if (const auto price = optionalNumber(item, "price")) {
        if (const auto micros = APMPurchaseValueMicros(*price, 1))
            parameters.insert_or_assign("price", APMValue::initWithInt64(*micros));
        auto payment = paymentOf(asRuntimeObject(transaction));
        const auto quantity = static_cast<int64_t>(optionalNumber(payment, "quantity").value_or(0));
        // A missing or zero quantity leaves out "value", and the check at the end then rejects the
        // purchase.
        if (quantity != 0) {
            if (const auto value = APMPurchaseValueMicros(*price, quantity))
                parameters.insert_or_assign("value", APMValue::initWithInt64(*value));
            parameters.insert_or_assign("quantity", APMValue::initWithInt64(quantity));
        }
    }
    auto locale = item->respondsToSelector("priceLocale")
                      ? asRuntimeObject(objc_msgSend<id>(item, "priceLocale"))
                      : nullptr;
    if (const auto currency = optionalString(locale, "currencyCode");
        currency && !currency->empty())
        addString(parameters, "currency", *currency);
    if (const auto title = optionalString(item, "localizedTitle"); title && !title->empty())
        addString(parameters, "product_name", *title);
    // The optional name may be absent. Quantity needs no entry here, since "value" is only ever
    // set together with it.
    for (const char* required : {"price", "value", "currency", "product_id"})
        if (!parameters.count(required)) return std::nullopt;
    return parameters;
}

// Price times quantity in millionths, cut toward zero and clamped to the 64-bit range. Only NaN
// gives no result.
std::optional<int64_t> APMPurchaseValueMicros(double price, int64_t quantity) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    if (std::isnan(price)) return std::nullopt;
    // Must precede the infinity test, so that an infinite price with quantity 0 gives 0.
    if (quantity == 0 || price == 0) return 0;
    // Equal signs give a positive product: minus infinity times -1 ends at the maximum.
    if (std::isinf(price)) return (price > 0) == (quantity > 0) ? kMax : kMin;
    // Store prices are decimal: work on the shortest decimal that reads back
    // as this double ("0.99", not 0.98999...), exactly, in 128 bits.
    char text[64];
    const auto written =
        std::to_chars(text, text + sizeof text, std::fabs(price), std::chars_format::scientific);
    const std::string_view decimal(text, static_cast<size_t>(written.ptr - text));
    const size_t e = decimal.find('e');
    __int128 amount = 0;
    int digits = 0;
    for (char c : decimal.substr(0, e)) {
        if (c == '.') continue;
        amount = amount * 10 + (c - '0');
        ++digits;
    }
    // The digits were read as a whole number, so the exponent is corrected for those after the
    // point and raised by 6 for millionths. 0.99 is written "9.9e-01": amount 99, two digits,
    // scale -1 - 1 + 6 = 4, hence 990000.
    int scale = std::stoi(std::string(decimal.substr(e + 1))) - (digits - 1) + 6;
    // Multiplying before any division loses nothing per item: 0.0000005 times 2 is 5 x 2 = 10 at
    // scale -1, giving 1, while cutting first would give 0.
    amount *= quantity;  // below 10^17 x 2^63: fits
    if (price < 0) amount = -amount;
    const __int128 limit = static_cast<__int128>(kMax) + 1;
    // Stops as soon as the amount leaves the 64-bit range, which keeps the next step inside 128
    // bits. Further factors of ten could only move it further out, so the clamp below is already
    // decided.
    for (; scale > 0 && amount > -limit && amount < limit; --scale) amount *= 10;
    for (; scale < 0 && amount != 0; ++scale) amount /= 10;  // toward zero
    // The limit is 2^63, one above the largest value but in size exactly the smallest, hence >=
    // here and a strict < on the negative side.
    if (amount >= limit) return kMax;
    if (amount < -limit) return kMin;
    return static_cast<int64_t>(amount);
}

// Hands the callback the purchased transactions not known as duplicates, in their original order;
// other states are removed, and the list may be empty.
void APMMeasurement::filterPurchaseTransactions(
    std::vector<std::shared_ptr<NSObject>> transactions,
    std::function<void(std::vector<std::shared_ptr<NSObject>>)> callback) {
    if (!callback) return;
    scheduleWeakly("APMMeasurement:3380", [transactions = std::move(transactions),
                                           callback = std::move(callback)](
                                              const std::shared_ptr<APMMeasurement>& engine) {
        std::vector<std::shared_ptr<NSObject>> kept;
        for (const auto& transaction : transactions) {
            if (stateOf(asRuntimeObject(transaction)) !=
                APMInAppPurchaseTransactionReporter::kPurchasedState) {
                continue;
            }
            const auto fingerprint =
                APMInAppPurchaseTransactionReporter::transactionFingerprint(transaction);
            const auto productID =
                APMInAppPurchaseTransactionReporter::productIdentifierOfTransaction(transaction);
            // Without a fingerprint there is nothing to compare, so the purchase passes unchecked.
            if (!fingerprint || fingerprint->empty()) {
                APMMeasurement::monitor().logWithLevel(
                    2, 23139,
                    "Purchase has nil or empty fingerprint. Purchase "
                    "will not be checked for duplicates. Product ID",
                    APMMonitorContext(productID));
                kept.push_back(transaction);
                continue;
            }
            APMDatabase* database = engine->database();
            NSError error;
            // There are three outcomes: true for a new fingerprint, false for a known one, and
            // nothing when saving failed or there is no database. Only false removes the purchase.
            // As the call also stores the fingerprint, filtering is not a mere query and should
            // happen once per delivery.
            const auto inserted =
                database ? database->insertIfNotDuplicatePurchaseFingerprint(*fingerprint, &error)
                         : std::nullopt;
            if (!inserted) {
                APMMeasurement::monitor().logWithLevel(
                    1, 23140,
                    "Failed to save purchase fingerprint. Purchase will "
                    "not be checked for duplicates. Product ID, error",
                    APMMonitorContext(productID), APMMonitorContext(error));
                kept.push_back(transaction);
            } else if (*inserted) {
                kept.push_back(transaction);
            } else {
                APMMeasurement::monitor().logWithLevel(
                    4, 23141, "Purchase is a duplicate and will not be reported. Product ID",
                    APMMonitorContext(productID));
            }
        }
        // The caller's work does not run on (or hold) the worker queue.
        DispatchQueue::global()->async(
            [callback, kept = std::move(kept)]() mutable { callback(std::move(kept)); });
    });
}
