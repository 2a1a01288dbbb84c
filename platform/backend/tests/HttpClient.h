/*
 * Turns a Request into one blocking curl transfer and gathers the answer in a Reply. send() gives
 * curl pointers into that Reply, and the two callbacks fill body and headers while the transfer
 * runs. Status and content type are read afterwards, and just when the transfer succeeded, so a
 * failure shows as status 0.
 */
#pragma once
// The backend tests' own HTTP client: one request with curl to a test's
// backend on 127.0.0.1, no proxy, ten seconds at most.

#include <curl/curl.h>

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace backend_test {

struct Request {
    // Empty: GET, or POST when there is a body.
    std::string method;
    // An empty string still makes a POST, with length 0; nullopt makes a GET.
    std::optional<std::string> body;
    std::vector<std::string> headers;
};

struct Reply {
    // 0 when no answer came.
    long status = 0;
    std::string body;
    std::string contentType;
    // Keyed by the name as the server spelled it; when a name repeats, the last value stays.
    std::map<std::string, std::string> headers;
};

namespace detail {
// Curl aborts the transfer when a callback returns a count other than the one it was given.
inline std::size_t collectBody(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}
inline std::size_t collectHeader(char* data, std::size_t size, std::size_t count, void* out) {
    // The data is not null-terminated, so the length is needed. The status line and the closing
    // blank line have no colon and are skipped.
    const std::string line(data, size * count);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(value.begin());
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
        (*static_cast<std::map<std::string, std::string>*>(out))[line.substr(0, colon)] = value;
    }
    return size * count;
}
}  // namespace detail

inline Reply send(const std::string& url, const Request& request = {}) {
    Reply reply;
    CURL* easy = curl_easy_init();
    curl_slist* list = nullptr;
    for (const auto& h : request.headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 10000L);
    if (!request.method.empty())
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.body) {
        // Curl keeps the pointer without copying, so the body must outlive the transfer. The
        // explicit size lets compressed bodies contain zero bytes.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body->size()));
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &detail::collectBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &detail::collectHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &reply.headers);
    if (curl_easy_perform(easy) == CURLE_OK) {
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &reply.status);
        char* type = nullptr;
        curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &type);
        // The string belongs to the handle, so it is copied before the cleanup below; it is null
        // when the answer had no content type.
        if (type) reply.contentType = type;
    }
    // Curl does not copy the header list, so it can be freed only once the transfer is over.
    curl_slist_free_all(list);
    curl_easy_cleanup(easy);
    return reply;
}

}  // namespace backend_test
