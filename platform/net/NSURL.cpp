/*
 * Builds URLs and takes them apart, holding each as a single absolute string. The parsing
 * factories store the text libcurl gives back, and most accessors parse that string again into a
 * short-lived handle, so no parsed state is kept between calls. File URLs take a separate route:
 * they are made by prefixing an encoded path, and read by cutting the prefix off and decoding.
 */
#include "platform/net/NSURL.h"

#include "platform/foundation/PercentEncoding.h"

#include <curl/curl.h>

#include <memory>

namespace {

// Owns one libcurl URL handle for the length of a scope. Keep it a local and don't copy it,
// because the destructor frees the handle.
struct UrlHandle {
    CURLU* h = curl_url();
    ~UrlHandle() { curl_url_cleanup(h); }
    // A missing part and a failed lookup both give an empty string. The text belongs to libcurl,
    // so it is copied before being freed.
    std::string part(CURLUPart which, unsigned flags = 0) const {
        char* out = nullptr;
        if (curl_url_get(h, which, &out, flags) != CURLUE_OK || !out) return {};
        std::string s(out);
        curl_free(out);
        return s;
    }
};

// The length is taken from libcurl because decoded text may contain a zero byte (%00). Text that
// can't be decoded is returned as it came.
std::string percentDecode(const std::string& text) {
    int length = 0;
    char* decoded =
        curl_easy_unescape(nullptr, text.c_str(), static_cast<int>(text.size()), &length);
    if (!decoded) return text;
    std::string out(decoded, static_cast<std::size_t>(length));
    curl_free(decoded);
    return out;
}

}  // namespace

std::optional<NSURL> NSURL::URLWithString(const std::string& text) {
    if (text.empty()) return std::nullopt;
    UrlHandle u;
    // The flag admits schemes libcurl can't fetch. Relative text still fails here, as it has no
    // scheme.
    if (curl_url_set(u.h, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return std::nullopt;
    }
    NSURL url;
    url.absolute_ = u.part(CURLUPART_URL);
    if (url.absolute_.empty()) return std::nullopt;
    return url;
}

// Order matters: setting a URL on a handle that already holds one resolves the new text against
// it. With a base path of /a/b, the text "c" gives /a/c, while an absolute text replaces the base.
std::optional<NSURL> NSURL::URLWithString(const std::string& text, const NSURL& base) {
    UrlHandle u;
    if (curl_url_set(u.h, CURLUPART_URL, base.absolute_.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
            CURLUE_OK ||
        curl_url_set(u.h, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return std::nullopt;
    }
    NSURL url;
    url.absolute_ = u.part(CURLUPART_URL);
    if (url.absolute_.empty()) return std::nullopt;
    return url;
}

NSURL NSURL::fileURLWithPath(const std::string& path) {
    NSURL url;
    url.absolute_ = "file://" + percent::encode(path, percent::kPath);
    return url;
}

std::string NSURL::scheme() const {
    auto colon = absolute_.find(':');
    return colon == std::string::npos ? std::string() : absolute_.substr(0, colon);
}

std::string NSURL::host() const {
    UrlHandle u;
    curl_url_set(u.h, CURLUPART_URL, absolute_.c_str(), CURLU_NON_SUPPORT_SCHEME);
    std::string h = u.part(CURLUPART_HOST);
    // IPv6 hosts come back in brackets; "[::1]" becomes "::1".
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    return h;
}

// Only a port written in the URL is reported. The scheme's default is not filled in, so an https
// URL without one gives nullopt, not 443.
std::optional<int> NSURL::port() const {
    UrlHandle u;
    curl_url_set(u.h, CURLUPART_URL, absolute_.c_str(), CURLU_NON_SUPPORT_SCHEME);
    std::string p = u.part(CURLUPART_PORT);
    if (p.empty()) return std::nullopt;
    return std::stoi(p);
}

std::string NSURL::path() const {
    if (isFileURL()) return percentDecode(absolute_.substr(7));
    UrlHandle u;
    curl_url_set(u.h, CURLUPART_URL, absolute_.c_str(), CURLU_NON_SUPPORT_SCHEME);
    std::string p = u.part(CURLUPART_PATH, CURLU_URLDECODE);
    return p.empty() ? "/" : p;
}

std::string NSURL::query() const {
    UrlHandle u;
    curl_url_set(u.h, CURLUPART_URL, absolute_.c_str(), CURLU_NON_SUPPORT_SCHEME);
    return u.part(CURLUPART_QUERY);
}

// File URLs are decoded first, so that encoding the joined path does not escape existing escapes
// twice. For others only the new component is encoded, and it goes in before the query or
// fragment: /a?x=1 with "b" becomes /a/b?x=1.
NSURL NSURL::URLByAppendingPathComponent(const std::string& component) const {
    if (isFileURL()) {
        std::string p = path();
        if (p.empty() || p.back() != '/') p += '/';
        return fileURLWithPath(p + component);
    }
    std::string base = absolute_;
    auto cut = base.find_first_of("?#");
    std::string tail = cut == std::string::npos ? "" : base.substr(cut);
    if (cut != std::string::npos) base.resize(cut);
    if (base.empty() || base.back() != '/') base += '/';
    NSURL url;
    url.absolute_ = base + percent::encode(component, percent::kPath) + tail;
    return url;
}

// Trailing slashes are dropped first, so /a/b/ gives "b"; the root path stays "/".
std::string NSURL::lastPathComponent() const {
    std::string p = path();
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    auto slash = p.rfind('/');
    return slash == std::string::npos ? p : (p.size() == 1 ? p : p.substr(slash + 1));
}
