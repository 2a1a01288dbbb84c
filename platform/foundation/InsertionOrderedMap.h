#pragma once
// A map from text to V that keeps insertion order and answers every
// operation in amortised constant time: maps built from a server's answer or
// a file may hold hundreds of thousands of keys.
//
// Entries sit in a vector in insertion order. A removed entry leaves a hole
// that iteration skips; the holes are squeezed out once they outnumber the
// live entries, and one at the end is dropped at once. An open-addressing
// index of positions finds a key; a map of a few keys has no index and is
// searched directly, which is faster at that size.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/foundation/KeyedHash.h"

namespace insertion_ordered_map {
// Probes, key comparisons and entry moves made by every map on this thread.
// Tests read it to check the work per operation without timing anything.
inline thread_local std::uint64_t steps = 0;
}  // namespace insertion_ordered_map

template <class V>
class InsertionOrderedMap {
  public:
    using Entry = std::pair<std::string, V>;

    class const_iterator {
      public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Entry;
        using difference_type = std::ptrdiff_t;
        using pointer = const Entry*;
        using reference = const Entry&;

        const_iterator() = default;
        reference operator*() const { return map_->entries_[at_]; }
        pointer operator->() const { return &map_->entries_[at_]; }
        const_iterator& operator++() {
            ++at_;
            skipHoles();
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator before = *this;
            ++*this;
            return before;
        }
        bool operator==(const const_iterator& other) const { return at_ == other.at_; }

      private:
        friend class InsertionOrderedMap;
        const_iterator(const InsertionOrderedMap* map, std::size_t at) : map_(map), at_(at) {
            skipHoles();
        }
        void skipHoles() {
            for (; at_ < map_->entries_.size() && !map_->live_[at_]; ++at_)
                ++insertion_ordered_map::steps;
        }
        const InsertionOrderedMap* map_ = nullptr;
        std::size_t at_ = 0;
    };

    std::size_t size() const { return entries_.size() - holes_; }
    bool empty() const { return size() == 0; }
    const_iterator begin() const { return const_iterator(this, front_); }
    const_iterator end() const { return const_iterator(this, entries_.size()); }

    const V* find(std::string_view key) const {
        const std::size_t at = positionOf(key);
        return at == kNone ? nullptr : &entries_[at].second;
    }
    V* find(std::string_view key) {
        const std::size_t at = positionOf(key);
        return at == kNone ? nullptr : &entries_[at].second;
    }

    // A new key goes last; an existing one keeps its place.
    void set(std::string key, V value) {
        const std::size_t hash = index_.empty() ? 0 : hashOf(key);
        const std::size_t at = index_.empty() ? positionOf(key) : positionOf(key, hash);
        if (at != kNone) {
            entries_[at].second = std::move(value);
            return;
        }
        entries_.emplace_back(std::move(key), std::move(value));
        live_.push_back(true);
        hashes_.push_back(hash);
        if (!index_.empty() && size() * 2 <= index_.size()) {
            place(entries_.size() - 1);
        } else if (size() > kLinearLimit) {
            rebuildIndex();
        }
    }

    bool remove(std::string_view key) {
        const std::size_t at = positionOf(key);
        if (at == kNone) return false;
        if (!index_.empty()) unplace(at);
        entries_[at] = Entry();
        live_[at] = false;
        ++holes_;
        // Removing the oldest entries one by one must not make each begin()
        // walk over all the holes before them.
        for (; front_ < entries_.size() && !live_[front_]; ++front_) ++insertion_ordered_map::steps;
        while (!entries_.empty() && !live_.back()) {
            entries_.pop_back();
            live_.pop_back();
            hashes_.pop_back();
            --holes_;
        }
        if (front_ > entries_.size()) front_ = entries_.size();
        if (holes_ > size() && holes_ > kLinearLimit) squeeze();
        return true;
    }

    void clear() {
        entries_.clear();
        live_.clear();
        hashes_.clear();
        index_.clear();
        holes_ = 0;
        front_ = 0;
    }

    void reserve(std::size_t count) {
        entries_.reserve(count);
        live_.reserve(count);
        hashes_.reserve(count);
    }

  private:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    static constexpr std::size_t kLinearLimit = 8;

    static std::size_t hashOf(std::string_view key) { return KeyedStringHash{}(key); }

    std::size_t positionOf(std::string_view key) const {
        if (index_.empty()) {
            for (std::size_t at = 0; at < entries_.size(); ++at) {
                ++insertion_ordered_map::steps;
                if (live_[at] && entries_[at].first == key) return at;
            }
            return kNone;
        }
        return positionOf(key, hashOf(key));
    }

    std::size_t positionOf(std::string_view key, std::size_t hash) const {
        if (index_.empty()) return positionOf(key);
        const std::size_t mask = index_.size() - 1;
        for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
            ++insertion_ordered_map::steps;
            const std::uint32_t held = index_[slot];
            if (held == 0) return kNone;
            const std::size_t at = held - 1;
            if (hashes_[at] == hash && entries_[at].first == key) return at;
        }
    }

    void place(std::size_t at) {
        const std::size_t mask = index_.size() - 1;
        std::size_t slot = hashes_[at] & mask;
        while (index_[slot] != 0) {
            ++insertion_ordered_map::steps;
            slot = (slot + 1) & mask;
        }
        index_[slot] = static_cast<std::uint32_t>(at + 1);
    }

    // Takes the entry out of the index, moving back the entries after it in
    // its run so that no probe stops early.
    void unplace(std::size_t at) {
        const std::size_t mask = index_.size() - 1;
        std::size_t hole = hashes_[at] & mask;
        while (index_[hole] != at + 1) {
            ++insertion_ordered_map::steps;
            hole = (hole + 1) & mask;
        }
        for (std::size_t slot = (hole + 1) & mask;; slot = (slot + 1) & mask) {
            ++insertion_ordered_map::steps;
            const std::uint32_t held = index_[slot];
            if (held == 0) break;
            const std::size_t home = hashes_[held - 1] & mask;
            const bool staysPut =
                hole <= slot ? hole < home && home <= slot : hole < home || home <= slot;
            if (staysPut) continue;
            index_[hole] = held;
            hole = slot;
        }
        index_[hole] = 0;
    }

    void squeeze() {
        std::size_t kept = 0;
        for (std::size_t at = 0; at < entries_.size(); ++at) {
            ++insertion_ordered_map::steps;
            if (!live_[at]) continue;
            if (kept != at) {
                entries_[kept] = std::move(entries_[at]);
                hashes_[kept] = hashes_[at];
            }
            ++kept;
        }
        entries_.resize(kept);
        hashes_.resize(kept);
        live_.assign(kept, true);
        holes_ = 0;
        front_ = 0;
        if (index_.empty()) return;
        if (kept > kLinearLimit)
            rebuildIndex();
        else
            index_.clear();
    }

    // Room for twice the live entries and more, so a probe ends soon.
    void rebuildIndex() {
        std::size_t capacity = 16;
        while (capacity < size() * 4) capacity *= 2;
        const bool hashed = !index_.empty();
        index_.assign(capacity, 0);
        for (std::size_t at = 0; at < entries_.size(); ++at) {
            ++insertion_ordered_map::steps;
            if (!live_[at]) continue;
            if (!hashed) hashes_[at] = hashOf(entries_[at].first);
            place(at);
        }
    }

    std::vector<Entry> entries_;
    std::vector<bool> live_;
    std::vector<std::size_t> hashes_;   // of each entry's key, while there is an index
    std::vector<std::uint32_t> index_;  // position + 1, or 0 for a free slot
    std::size_t holes_ = 0;
    std::size_t front_ = 0;  // holes before the first live entry
};
