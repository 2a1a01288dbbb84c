#pragma once
// The loader behind every URL session: one thread that runs all transfers
// over one curl multi handle. Sessions and tasks (caching, challenges,
// redirects, body limits, delegate calls) live in NSURLSession.cpp; this
// header is the whole of what they see of the loader, and URLLoader.cpp is
// the only file that calls curl.
//
// Thread-safety: add() and remove() may be called from any thread. A
// transfer's task hears of it on the loader thread, through the task's
// transferHeaders, transferData, transferEncodedBytes and transferDone; the
// last is called exactly once for a transfer that was added and not removed.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "platform/dispatch/Clock.h"
#include "platform/foundation/Object.h"
#include "platform/net/NSURLRequest.h"

class NSURLSessionTask;

struct URLTransferFileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// One request as it goes on the wire, after the session's policy has been
// applied.
struct URLTransferRequest {
    std::string url;
    std::string method;  // "GET", "HEAD", "POST", "PUT", ...
    // Sent as they are (an empty value too), with no other field of the
    // loader's own but the host and the body's length.
    NSHTTPHeaders headers;
    // The body, from memory or from a file (held until the transfer ends);
    // neither for a request without one.
    std::shared_ptr<const Data> body;
    std::unique_ptr<std::FILE, URLTransferFileCloser> bodyFile;
    std::uint64_t bodyFileSize = 0;
    // Bounds on the virtual clock: the longest time with no byte moving, and
    // the deadline for the whole transfer.
    sim::Duration idleTimeout{};
    sim::Time resourceDeadline{};
    // The same bounds in real time: the whole transfer, and the seconds below
    // one byte a second.
    double realTimeLeftSeconds = 0;
    double realIdleSeconds = 0;
};

// One transfer on the loader; what it holds is the loader's own.
struct URLTransfer;

// A transfer for task, ready to be added; nullptr when the loader cannot make
// one.
std::shared_ptr<URLTransfer> makeURLTransfer(std::shared_ptr<NSURLSessionTask> task,
                                             URLTransferRequest request);

struct URLLoader {
    static URLLoader& shared();

    void add(std::shared_ptr<URLTransfer> transfer);
    // The transfer stops without its task hearing more of it.
    void remove(const std::shared_ptr<URLTransfer>& transfer);
    std::size_t activeCount() const;

  private:
    URLLoader();
    struct State;
    void run();
    std::unique_ptr<State> state_;
};
