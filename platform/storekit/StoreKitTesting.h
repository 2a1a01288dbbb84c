#pragma once
// Control surface of the store, for tests only.

#include "platform/storekit/StoreKit.h"

namespace sim {

// Registers the classes (once per process; they cannot be removed again).
void installStoreKit();
bool isStoreKitInstalled();

struct StoreTransaction {
    std::optional<std::string> identifier;  // nullopt: the transaction has none
    std::string productIdentifier;
    std::int64_t quantity = 1;
    SKPaymentTransactionState state = SKPaymentTransactionState::Purchased;
    std::int64_t errorCode = 0;
};

struct StoreProduct {
    std::string identifier;
    std::optional<double> price;
    std::optional<std::string> currencyCode;
    std::optional<std::string> title;
};

// The default queue's live observers.
std::size_t transactionObserverCount();
// Makes the transactions and delivers them as one batch to every live
// observer of the default queue; answers the transaction objects. Installs
// the classes when needed.
std::vector<std::shared_ptr<NSObject>> postTransactions(
    const std::vector<StoreTransaction>& transactions);
// A product object as the store would answer it.
std::shared_ptr<NSObject> makeProduct(const StoreProduct& product);

// Started requests not answered yet, oldest first.
std::size_t pendingProductRequests();
// The identifiers the oldest pending request asks for (sorted).
std::vector<std::string> pendingProductRequestIdentifiers();
// Answers the oldest pending request with products and invalid identifiers;
// false when none is pending.
bool answerProductRequest(const std::vector<StoreProduct>& products,
                          const std::vector<std::string>& invalidIdentifiers);
// Fails the oldest pending request; false when none is pending.
bool failProductRequest(const NSError& error);
// The next requestWithProductIdentifiers: that asks for this product
// (among others or alone) answers nil; requests for other products go on.
// An empty identifier throws std::invalid_argument.
void failNextProductRequestCreation(const std::string& productIdentifier);
// Forgets pending requests, observers and a pending creation failure.
void resetStoreKit();

}  // namespace sim
