/*
 * Plays the store's side of in-app purchases: it registers the runtime classes callers look up by
 * name, and lets sim:: calls push transactions and answers to them. Callers' observers and started
 * requests collect in one process-wide Store, and the sim:: functions take them out again and
 * message them on their own thread. One mutex guards that shared state and is released before any
 * message is sent, because a callback may well start a request or change the observers, which
 * takes the same non-recursive mutex.
 */
#include "platform/storekit/StoreKit.h"

#include <algorithm>
#include <any>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/runtime/Runtime.h"
#include "platform/storekit/StoreKitTesting.h"

namespace {

std::any optionalString(const std::optional<std::string>& text) {
    return text ? std::any(*text) : std::any();
}

class SKPriceLocale : public RuntimeObject {
  public:
    // The function-local static registers the class on the first call and hands back the same one
    // afterwards. The constructor goes through here too, so no instance can exist before its
    // class; the other classes follow the same pattern.
    static Class runtimeClass() {
        static Class cls = ClassBuilder<SKPriceLocale>("SKPriceLocale")
                               .method("currencyCode",
                                       [](SKPriceLocale& self) -> std::any {
                                           return optionalString(self.currencyCode);
                                       })
                               .registerClass();
        return cls;
    }
    SKPriceLocale() : RuntimeObject(runtimeClass()) {}
    std::optional<std::string> currencyCode;
};

class SKProduct : public RuntimeObject {
  public:
    static Class runtimeClass() {
        static Class cls =
            ClassBuilder<SKProduct>("SKProduct")
                .method("productIdentifier", [](SKProduct& self) { return self.details.identifier; })
                .method("price",
                        [](SKProduct& self) -> std::any {
                            // A missing price gives an empty value, which callers can tell from a
                            // price of 0.
                            return self.details.price ? std::any(*self.details.price) : std::any();
                        })
                .method("priceLocale", [](SKProduct& self) -> id { return self.locale; })
                .method("localizedTitle",
                        [](SKProduct& self) -> std::any { return optionalString(self.details.title); })
                .registerClass();
        return cls;
    }
    SKProduct() : RuntimeObject(runtimeClass()) {}
    sim::StoreProduct details;
    // Null until makeProduct fills it in.
    std::shared_ptr<SKPriceLocale> locale;
};

class SKPayment : public RuntimeObject {
  public:
    static Class runtimeClass() {
        static Class cls =
            ClassBuilder<SKPayment>("SKPayment")
                .method("productIdentifier", [](SKPayment& self) { return self.productIdentifier; })
                .method("quantity", [](SKPayment& self) { return self.quantity; })
                .registerClass();
        return cls;
    }
    SKPayment() : RuntimeObject(runtimeClass()) {}
    std::string productIdentifier;
    std::int64_t quantity = 1;
};

class SKPaymentTransaction : public RuntimeObject {
  public:
    static Class runtimeClass() {
        static Class cls =
            ClassBuilder<SKPaymentTransaction>("SKPaymentTransaction")
                .method("transactionState",
                        [](SKPaymentTransaction& self) {
                            // Callers expect a plain int64_t, so the enum must not get out as its
                            // own type.
                            return static_cast<std::int64_t>(self.state);
                        })
                .method("transactionIdentifier",
                        [](SKPaymentTransaction& self) -> std::any {
                            return optionalString(self.identifier);
                        })
                .method("errorCode", [](SKPaymentTransaction& self) { return self.errorCode; })
                .method("payment", [](SKPaymentTransaction& self) -> id { return self.payment; })
                .registerClass();
        return cls;
    }
    SKPaymentTransaction() : RuntimeObject(runtimeClass()) {}
    SKPaymentTransactionState state = SKPaymentTransactionState::Purchasing;
    std::optional<std::string> identifier;
    std::int64_t errorCode = 0;
    // Null until postTransactions attaches the payment that carries the product and quantity.
    std::shared_ptr<SKPayment> payment;
};

class SKProductsResponse : public RuntimeObject {
  public:
    static Class runtimeClass() {
        static Class cls =
            ClassBuilder<SKProductsResponse>("SKProductsResponse")
                .method("products", [](SKProductsResponse& self) { return self.products; })
                .method("invalidProductIdentifiers",
                        [](SKProductsResponse& self) { return self.invalid; })
                .registerClass();
        return cls;
    }
    SKProductsResponse() : RuntimeObject(runtimeClass()) {}
    std::vector<id> products;
    std::vector<std::string> invalid;
};

class SKProductsRequest;

struct Store {
    // Guards the members below and also the delegate and started flag of the requests.
    std::mutex mutex;
    // Weak, so observing does not keep an object alive. Expired entries stay until the next
    // removal sweeps them, and readers have to skip them.
    std::vector<std::weak_ptr<NSObject>> observers;
    // Oldest first. The strong pointers let a caller drop its request after starting it.
    std::deque<std::shared_ptr<SKProductsRequest>> pending;
    // A product identifier the next failed creation must ask for: another
    // component's request for other products goes on.
    std::string failNextCreationFor;
};

Store& store() {
    static auto* shared = new Store();  // used from queue threads until exit
    return *shared;
}

// A request is made by create, queued by start, and leaves the queue through cancel, an answer, a
// failure or a reset.
class SKProductsRequest : public RuntimeObject {
  public:
    static Class runtimeClass() {
        static Class cls =
            ClassBuilder<SKProductsRequest>("SKProductsRequest")
                .classMethod("requestWithProductIdentifiers:",
                             [](RuntimeObject&, const std::vector<std::string>& identifiers) -> id {
                                 return create(identifiers);
                             })
                .method("setDelegate:",
                        [](SKProductsRequest& self, const id& delegate) {
                            // The answering thread reads the delegate under the same lock.
                            std::lock_guard lock(store().mutex);
                            self.delegate = delegate;
                        })
                .method("start", [](SKProductsRequest& self) { self.start(); })
                .method("cancel", [](SKProductsRequest& self) { self.cancel(); })
                .registerClass();
        return cls;
    }
    SKProductsRequest() : RuntimeObject(runtimeClass()) {}

    // An armed failure is used up by the first list that contains its product: aimed at "b", it
    // lets {"a"} pass and turns {"a", "b"} into nil once.
    static std::shared_ptr<SKProductsRequest> create(const std::vector<std::string>& identifiers) {
        {
            std::lock_guard lock(store().mutex);
            auto& failing = store().failNextCreationFor;
            if (!failing.empty() &&
                std::find(identifiers.begin(), identifiers.end(), failing) != identifiers.end()) {
                failing.clear();
                return nullptr;
            }
        }
        // Tested after the armed failure, which an empty list cannot match and so leaves armed.
        if (identifiers.empty()) return nullptr;
        auto request = std::make_shared<SKProductsRequest>();
        request->identifiers = identifiers;
        // Sorting puts duplicates side by side, which std::unique needs: {"b", "a", "b"} becomes
        // {"a", "b"}.
        std::sort(request->identifiers.begin(), request->identifiers.end());
        request->identifiers.erase(
            std::unique(request->identifiers.begin(), request->identifiers.end()),
            request->identifiers.end());
        return request;
    }

    void start() {
        std::lock_guard lock(store().mutex);
        // The flag is not cleared again, so a request enters the queue at most once, even after a
        // cancel.
        if (started) return;
        started = true;
        // The store keeps a started request alive until it has answered.
        store().pending.push_back(std::static_pointer_cast<SKProductsRequest>(shared_from_this()));
    }
    void cancel() {
        std::lock_guard lock(store().mutex);
        // A request that was not started, or was already taken for an answer, is not in the queue,
        // and cancelling it changes nothing.
        auto& pending = store().pending;
        pending.erase(std::remove(pending.begin(), pending.end(), shared_from_this()),
                      pending.end());
    }

    std::vector<std::string> identifiers;
    std::weak_ptr<NSObject> delegate;
    bool started = false;
};

// Holds no state of its own: the observers live in the Store, and the methods work on that.
class SKPaymentQueue : public RuntimeObject {
  public:
    static Class runtimeClass() {
        static Class cls =
            ClassBuilder<SKPaymentQueue>("SKPaymentQueue")
                .classMethod("defaultQueue", [](RuntimeObject&) -> id { return shared(); })
                .method("addTransactionObserver:",
                        [](SKPaymentQueue&, const id& observer) {
                            // A null observer would equal the null that an expired entry locks to,
                            // so it has to be turned away before the comparison.
                            if (!observer) return;
                            std::lock_guard lock(store().mutex);
                            auto& observers = store().observers;
                            for (const auto& known : observers)
                                if (known.lock() == observer) return;
                            observers.push_back(observer);
                        })
                .method("removeTransactionObserver:",
                        [](SKPaymentQueue&, const id& observer) {
                            std::lock_guard lock(store().mutex);
                            auto& observers = store().observers;
                            // Expired entries go along with the named one, which keeps the list
                            // from filling up with dead observers.
                            std::erase_if(observers, [&](const std::weak_ptr<NSObject>& known) {
                                auto live = known.lock();
                                return !live || live == observer;
                            });
                        })
                .registerClass();
        return cls;
    }
    SKPaymentQueue() : RuntimeObject(runtimeClass()) {}
    static std::shared_ptr<SKPaymentQueue> shared() {
        // One instance for the whole process, held by a pointer that is not freed, so callers can
        // use it until exit.
        static auto* queue =
            new std::shared_ptr<SKPaymentQueue>(std::make_shared<SKPaymentQueue>());
        return *queue;
    }
};

// Takes a snapshot of strong pointers. Delivery can then run without the lock, and an observer
// stays alive until its message has returned.
std::vector<id> liveObservers() {
    std::lock_guard lock(store().mutex);
    std::vector<id> live;
    for (const auto& observer : store().observers)
        if (auto object = observer.lock()) live.push_back(object);
    return live;
}

// Taking the request off the queue in the same locked step means that two answering calls cannot
// get the same one. The returned pointer keeps it alive during delivery.
std::shared_ptr<SKProductsRequest> takeOldestPending() {
    std::lock_guard lock(store().mutex);
    if (store().pending.empty()) return nullptr;
    auto request = store().pending.front();
    store().pending.pop_front();
    return request;
}

}  // namespace

namespace sim {

// Registration is a side effect of asking for each class; repeating it does nothing new.
void installStoreKit() {
    SKPriceLocale::runtimeClass();
    SKProduct::runtimeClass();
    SKPayment::runtimeClass();
    SKPaymentTransaction::runtimeClass();
    SKProductsResponse::runtimeClass();
    SKProductsRequest::runtimeClass();
    SKPaymentQueue::runtimeClass();
}

bool isStoreKitInstalled() {
    // The payment queue is registered last, so finding it means the other classes are there as
    // well.
    return objc_getClass("SKPaymentQueue") != nullptr;
}

std::size_t transactionObserverCount() {
    return liveObservers().size();
}

// All transactions are built before the first delivery, and observers receive the very objects
// that are returned. The observer list is fixed when delivery starts: one added by a callback
// misses this batch, and one removed by a callback still gets it.
std::vector<std::shared_ptr<NSObject>> postTransactions(
    const std::vector<StoreTransaction>& transactions) {
    installStoreKit();
    std::vector<id> made;
    for (const StoreTransaction& wanted : transactions) {
        auto payment = std::make_shared<SKPayment>();
        payment->productIdentifier = wanted.productIdentifier;
        payment->quantity = wanted.quantity;
        auto transaction = std::make_shared<SKPaymentTransaction>();
        transaction->state = wanted.state;
        transaction->identifier = wanted.identifier;
        transaction->errorCode = wanted.errorCode;
        transaction->payment = std::move(payment);
        made.push_back(std::move(transaction));
    }
    const id queue = SKPaymentQueue::shared();
    for (const id& observer : liveObservers()) {
        // Observers that are not runtime objects, or do not implement the method, are passed over.
        auto* object = dynamic_cast<RuntimeObject*>(observer.get());
        if (object && object->respondsToSelector("paymentQueue:updatedTransactions:"))
            objc_msgSend(object, "paymentQueue:updatedTransactions:", queue, made);
    }
    return made;
}

// The currency code moves to a locale object of its own, since callers reach it through
// -priceLocale.
std::shared_ptr<NSObject> makeProduct(const StoreProduct& wanted) {
    installStoreKit();
    auto product = std::make_shared<SKProduct>();
    product->details = wanted;
    product->locale = std::make_shared<SKPriceLocale>();
    product->locale->currencyCode = wanted.currencyCode;
    return product;
}

std::size_t pendingProductRequests() {
    std::lock_guard lock(store().mutex);
    return store().pending.size();
}

// Looks at the front without taking it, so the same request is still there for the answer.
std::vector<std::string> pendingProductRequestIdentifiers() {
    std::lock_guard lock(store().mutex);
    if (store().pending.empty()) return {};
    return store().pending.front()->identifiers;
}

// The request counts as answered even when its delegate is gone or lacks the method: it leaves the
// queue and the result is true. The products and invalid identifiers are passed on as given,
// without comparing them to what was asked.
bool answerProductRequest(const std::vector<StoreProduct>& products,
                          const std::vector<std::string>& invalidIdentifiers) {
    auto request = takeOldestPending();
    if (!request) return false;
    auto response = std::make_shared<SKProductsResponse>();
    for (const StoreProduct& product : products) response->products.push_back(makeProduct(product));
    response->invalid = invalidIdentifiers;
    id delegate;
    {
        // The weak delegate is turned into a strong pointer under the lock, then messaged outside
        // it.
        std::lock_guard lock(store().mutex);
        delegate = request->delegate.lock();
    }
    auto* object = dynamic_cast<RuntimeObject*>(delegate.get());
    if (object && object->respondsToSelector("productsRequest:didReceiveResponse:"))
        objc_msgSend(object, "productsRequest:didReceiveResponse:", id(request), id(response));
    return true;
}

// Consumes the oldest request just as an answer does, but sends the delegate an error in place of
// a response.
bool failProductRequest(const NSError& error) {
    auto request = takeOldestPending();
    if (!request) return false;
    id delegate;
    {
        std::lock_guard lock(store().mutex);
        delegate = request->delegate.lock();
    }
    auto* object = dynamic_cast<RuntimeObject*>(delegate.get());
    if (object && object->respondsToSelector("request:didFailWithError:"))
        objc_msgSend(object, "request:didFailWithError:", id(request), error);
    return true;
}

void failNextProductRequestCreation(const std::string& productIdentifier) {
    // An empty string marks "no failure armed" in the Store, so it cannot serve as a target.
    if (productIdentifier.empty())
        throw std::invalid_argument(
            "failNextProductRequestCreation: no product to aim the failure at");
    std::lock_guard lock(store().mutex);
    // There is one slot: a second call before the first failure is used replaces its target.
    store().failNextCreationFor = productIdentifier;
}

// Delegates of dropped requests hear nothing. The classes stay registered.
void resetStoreKit() {
    std::lock_guard lock(store().mutex);
    store().pending.clear();
    store().observers.clear();
    store().failNextCreationFor.clear();
}

}  // namespace sim
