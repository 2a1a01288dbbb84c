#pragma once
// Control surface of the keychain, for tests only.

#include "platform/keychain/SecItem.h"

namespace sim {

struct Keychain {
    enum class Operation { Add, CopyMatching, Update, Delete };
    // The next call of that operation aimed at the item returns the status
    // without touching the store: a call whose query (the attributes, for an
    // add) names every attribute of `aim` with the same value. `aim` holds
    // identity attributes only (class, service, account, access group,
    // application tag, key type, key class), e.g. the service and account
    // the code under test uses; calls at other items go on. An empty aim,
    // or one with any other attribute, is refused (std::invalid_argument).
    static void failNext(Operation operation, OSStatus status, const Dictionary& aim);
    // The next call of that operation aimed at the item (as for failNext,
    // and refused likewise) waits, before anything else (an injected failure
    // included), until release(); calls at other items go on. waitUntilHeld()
    // returns true once such a call is waiting (false after the time-out).
    // Lets a test act while a keychain call is under way.
    static void holdNext(Operation operation, const Dictionary& aim);
    static bool waitUntilHeld(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    static void release();
    // Also releases a held call.
    static void clearFailures();
    // The path of a keychain's file under the current home.
    static std::string filePath(const SecKeychainRef& keychain = "login");
    // Number of items in a keychain (-1 when its file cannot be read).
    static long itemCount(const SecKeychainRef& keychain = "login");
};

}  // namespace sim
