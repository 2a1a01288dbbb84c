/*
 * Hands out the deep link stored for an advertising identifier. handle parses the query with
 * queryArguments, refuses incomplete or malformed arguments with 400, then looks the identifier up
 * in a table that setLink and removeLink maintain. Serving a link leaves it in the table, so
 * repeated requests get the same answer. One mutex guards the table and the counter.
 */
#include "platform/backend/DeepLinkBackend.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/foundation/HexDigits.h"

namespace sim {

namespace {

// Undoes form encoding: a plus becomes a space and %41 becomes 4 * 16 + 1 = 65, the letter A. A
// percent sign without two hex digits after it is kept as it is, so "100%" comes through
// unchanged.
std::string decode(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && hexDigitValue(text[i + 1]) >= 0 &&
                   hexDigitValue(text[i + 2]) >= 0) {
            out += static_cast<char>(hexDigitValue(text[i + 1]) * 16 + hexDigitValue(text[i + 2]));
            // The loop's own increment steps over the third character of the escape.
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool isDecimal(const std::string& text) {
    // Signs and points are refused along with empty text, so "-1" and "1.5" fail. The unsigned
    // char parameter matters: isdigit is undefined for negative values.
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

}  // namespace

std::map<std::string, std::string> DeepLinkBackend::queryArguments(const std::string& query) {
    std::map<std::string, std::string> arguments;
    std::stringstream pieces(query);
    std::string piece;
    while (std::getline(pieces, piece, '&')) {
        if (piece.empty()) continue;
        const auto equals = piece.find('=');
        // Keys and values are decoded after the split, so an escaped & or = (%26, %3D) stays part
        // of its text. Without an equals sign the whole piece is the key and its value is empty.
        const std::string key = decode(piece.substr(0, equals));
        const std::string value =
            equals == std::string::npos ? std::string() : decode(piece.substr(equals + 1));
        // emplace leaves an existing key alone, which is what makes the first occurrence win.
        arguments.emplace(key, value);
    }
    return arguments;
}

std::optional<std::string> DeepLinkBackend::route(const RecordedRequest& request) const {
    if (request.method != "GET" || request.path != kPath) return std::nullopt;
    return std::string(kDeepLink);
}

ScriptedResponse DeepLinkBackend::handle(const std::string&, const RecordedRequest& request) {
    const auto arguments = queryArguments(request.query);
    for (const char* key : {"sdk_version", "rdid", "id_type", "bundleid", "retry"}) {
        auto found = arguments.find(key);
        if (found == arguments.end() || found->second.empty())
            return backendJSONError(400, std::string("Missing query argument ") + key + ".");
    }
    // The at() calls from here on cannot throw, because the loop above has returned for any
    // missing key.
    if (arguments.at("id_type") != "idfa")
        return backendJSONError(400, "Only the advertising identifier is supported.");
    if (!isDecimal(arguments.at("sdk_version")) || !isDecimal(arguments.at("retry")))
        return backendJSONError(400, "sdk_version and retry must be decimal numbers.");
    std::lock_guard lock(mutex_);
    auto link = links_.find(arguments.at("rdid"));
    // This answer is not counted as served.
    if (link == links_.end()) return ScriptedResponse::text(204, "", "application/json");
    nlohmann::json body = {{"deeplink", link->second.deeplink}};
    if (link->second.zclid) body["zclid"] = *link->second.zclid;
    if (link->second.zbraid) body["zbraid"] = *link->second.zbraid;
    if (link->second.timestamp) body["timestamp"] = *link->second.timestamp;
    ++served_;
    return backendJSON(200, body.dump());
}

void DeepLinkBackend::reset() {
    std::lock_guard lock(mutex_);
    links_.clear();
    served_ = 0;
}

std::string DeepLinkBackend::describeState() const {
    std::lock_guard lock(mutex_);
    std::ostringstream out;
    out << "deferred deep links: " << links_.size() << " waiting, " << served_ << " served";
    for (const auto& [rdid, link] : links_) out << "\n  " << rdid << ": " << link.deeplink;
    return out.str();
}

void DeepLinkBackend::setLink(const std::string& rdid, Link link) {
    std::lock_guard lock(mutex_);
    links_[rdid] = std::move(link);
}

void DeepLinkBackend::removeLink(const std::string& rdid) {
    std::lock_guard lock(mutex_);
    links_.erase(rdid);
}

std::size_t DeepLinkBackend::servedCount() const {
    std::lock_guard lock(mutex_);
    return served_;
}

}  // namespace sim
