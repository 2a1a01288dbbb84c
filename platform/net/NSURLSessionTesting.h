#pragma once
// Control surface of the URL loading system, for tests and the program's console only.

#include "platform/net/NSURLSession.h"

namespace sim {
// Every http(s) URL whose host is not loopback is fetched from this base
// instead ("http://127.0.0.1:PORT"): https://any.host/a/b?c goes to
// http://127.0.0.1:PORT/a/b?c, with the original host in X-Forwarded-Host.
// Without an override, $LUMBREL_SERVICE_BASE_URL serves. An empty text
// clears it. Only a loopback base (127.0.0.0/8, localhost, [::1]) is used;
// any other is refused with a logged error (once per value) and URLs are
// fetched as they are.
void setServiceHostOverride(const std::string& baseURL);
void clearServiceHostOverride();
// The URL actually fetched for url.
NSURL resolveServiceURL(const NSURL& url);
// Off: every task fails with NSURLErrorNotConnectedToInternet.
void setNetworkConnected(bool connected);
bool isNetworkConnected();
// Transfers on the loader thread right now.
std::size_t activeTransferCount();
}  // namespace sim
