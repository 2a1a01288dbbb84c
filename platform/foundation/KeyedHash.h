#pragma once
// The hash of every map whose keys come from outside (a server's answer, a
// file, the host): SipHash-2-4 (libsodium's short-input hash) keyed with a
// secret drawn once per process from the kernel's random source, so keys
// chosen against a fixed hash do not share a bucket and reading an answer
// stays linear in its size. Any thread may hash at once.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

struct KeyedStringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept;
};

// Maps and sets of text keys filled from outside data; look-ups take any
// text (std::string_view included) without a copy.
template <class V>
using KeyedStringMap = std::unordered_map<std::string, V, KeyedStringHash, std::equal_to<>>;
using KeyedStringSet = std::unordered_set<std::string, KeyedStringHash, std::equal_to<>>;
