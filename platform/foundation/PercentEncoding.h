#pragma once
// The one percent-encoder: every byte other than an ASCII letter, an ASCII
// digit or one of the caller's kept characters becomes "%XX" (upper-case
// hex). Callers differ only in what they keep, so each names its set below
// instead of writing its own loop.

#include <string>
#include <string_view>

namespace percent {

// Unreserved characters only: a value that can add nothing of its own to a
// query (no "&", "=", "?" or "#" survives).
inline constexpr std::string_view kUnreserved = "-._~";
// A URL path: sub-delimiters, ":", "@" and "/" stay.
inline constexpr std::string_view kPath = "/-._~!$&'()*+,;=:@";
// A query argument as links write them: the path's set plus "?".
inline constexpr std::string_view kQuery = "-._~!$&'()*+,;=:@/?";
// A file-name component that must not hold a separator or a dot.
inline constexpr std::string_view kNameComponent = "-";

std::string encode(std::string_view text, std::string_view kept);

}  // namespace percent
