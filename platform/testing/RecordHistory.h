#pragma once
// What a stand-in remembers of what it received: the latest records within
// a bound, and the exact count of all of them. A stand-in that runs for a
// long session keeps its memory flat while every count it reports stays
// exact; tests read the latest records as before.
//
// Not thread-safe: the owner guards it with its own lock.

#include <cstddef>
#include <deque>
#include <utility>
#include <vector>

namespace sim {

template <class T>
class RecordHistory {
  public:
    // More than any test inspects; an owner that runs for a long session
    // sets less.
    static constexpr std::size_t kDefaultLimit = 4096;

    explicit RecordHistory(std::size_t limit = kDefaultLimit) : limit_(limit) {}

    void add(T record) {
        ++total_;
        if (limit_ == 0) return;
        if (records_.size() >= limit_) records_.pop_front();
        records_.push_back(std::move(record));
    }

    // The kept records, oldest first.
    auto begin() const { return records_.begin(); }
    auto end() const { return records_.end(); }
    std::size_t size() const { return records_.size(); }
    bool empty() const { return records_.empty(); }
    const T& back() const { return records_.back(); }
    std::vector<T> toVector() const { return {records_.begin(), records_.end()}; }

    // Records added since the last clear, kept or not.
    std::size_t total() const { return total_; }
    // How many of the oldest records were let go: the first kept record is
    // number dropped() + 1 of total().
    std::size_t dropped() const { return total_ - records_.size(); }

    std::size_t limit() const { return limit_; }
    void setLimit(std::size_t limit) {
        limit_ = limit;
        while (records_.size() > limit_) records_.pop_front();
        if (records_.empty()) records_.shrink_to_fit();
    }
    void clear() {
        records_.clear();
        records_.shrink_to_fit();
        total_ = 0;
    }

  private:
    std::deque<T> records_;
    std::size_t total_ = 0;
    std::size_t limit_;
};

}  // namespace sim
