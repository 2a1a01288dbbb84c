#pragma once
// The rules every service client follows when it talks to a server. Each
// client makes its URL sessions here and nowhere else, so a client added later
// inherits them:
//  * Time-outs: no request waits longer than the client's own bound (at most
//    kRequestTimeoutSeconds without a byte, kResourceTimeoutSeconds in all),
//    on the injectable clock and in real time alike. Reaching it fails the
//    task with NSURLErrorTimedOut, which the client's retry rules see as any
//    other transport failure.
//  * Redirects: every request carries a key, a token or user data, so none
//    follows a redirect to another origin (scheme, host and port). Within the
//    origin at most kMaxRedirects are followed per task; the next one, and any
//    refused one, ends the task with that redirect as the server's answer (a
//    loop is an answer, never a transport error), for the client to hold back
//    as it does for any answer it cannot use.
//  * Bodies: every answer of a client is bounded by answerLimit(client),
//    as sent and after inflating, downloads included; the transfer stops at
//    the bound and the task fails with NSURLErrorDataLengthExceedsMaximum,
//    which the client refuses as a server error, keeping its earlier state.
//  * Values an answer hands on into a header or a file pass
//    isAcceptableValue first; a client refuses an answer that fails it as a
//    server error and keeps its earlier state.
// The client's own delegate, when it has one, is asked after the policy.

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/net/NSURLSession.h"

// Every client that makes URL sessions.
enum class ZVURequestClient {
    Installations,   // installation registration and auth tokens
    EventTransport,  // event uploads (core diagnostics, crash reports, measurement logs)
    CrashSettings,   // crash reporter settings
    RemoteConfig,    // remote configuration fetches
    Fetcher,         // one-request fetchers (experiments, measurement uploads and configs)
};
inline constexpr std::array<ZVURequestClient, 5> kZVURequestClients = {
    ZVURequestClient::Installations, ZVURequestClient::EventTransport,
    ZVURequestClient::CrashSettings, ZVURequestClient::RemoteConfig, ZVURequestClient::Fetcher};
const char* ZVURequestClientName(ZVURequestClient client);

// The longest body a client takes from one answer.
struct ZVUAnswerLimit {
    std::size_t encoded;  // as sent
    std::size_t decoded;  // after inflating
};

class ZVURequestPolicy {
  public:
    static constexpr double kRequestTimeoutSeconds = 60;
    static constexpr double kResourceTimeoutSeconds = 120;
    static constexpr int kMaxRedirects = 3;
    // Longest value taken from an answer into a header or a file.
    static constexpr std::size_t kMaxValueLength = 4096;

    // A session for client. The configuration (default when null) keeps its
    // own time-outs when they are shorter than the policy's.
    static std::shared_ptr<NSURLSession> session(
        ZVURequestClient client, std::shared_ptr<NSURLSessionConfiguration> configuration,
        std::shared_ptr<NSURLSessionDelegate> delegate = nullptr,
        std::shared_ptr<DispatchQueue> delegateQueue = nullptr);

    // Installations and event uploads answer a few fields; crash settings a
    // small document; remote configuration a template of many parameters;
    // the fetchers a measurement configuration or an experiments list, a
    // typical one about 0.1 MB.
    static ZVUAnswerLimit answerLimit(ZVURequestClient client);

    // At most maxLength bytes and no control characters (tab included).
    static bool isAcceptableValue(std::string_view value, std::size_t maxLength = kMaxValueLength);

    // Same scheme, host and port (the scheme's default when none is given).
    static bool sameOrigin(const NSURL& a, const NSURL& b);

    // Sessions made for client in this process (for tests: proof that a
    // client's send path goes through here).
    static std::size_t sessionCount(ZVURequestClient client);
    // Tests shorten the bounds of sessions made from now on (zero restores
    // the constants above), so a real-time bound is reached in a test's time.
    static void setTimeoutLimitsForTesting(double requestSeconds, double resourceSeconds);
};
