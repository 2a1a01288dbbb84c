#pragma once

#include <memory>
#include <mutex>
#include <utility>

// A process-wide instance made at its first use, which tests can drop so
// that the next use makes a fresh one. Declare it as a function-local
// `static auto* slot = new RCNSharedInstance<T>()`: it is never destroyed,
// so a call made while the process exits still finds it.
template <class T>
class RCNSharedInstance {
  public:
    template <class Make>
    std::shared_ptr<T> get(Make&& make) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!instance_) instance_ = std::forward<Make>(make)();
        return instance_;
    }

    // Drops the instance; `finish` runs on it first, still under the lock,
    // so that no use makes a new one before the old one has finished.
    template <class Finish>
    void reset(Finish&& finish) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (instance_) std::forward<Finish>(finish)(*instance_);
        instance_.reset();
    }
    void reset() {
        reset([](T&) {});
    }

  private:
    std::mutex mutex_;
    std::shared_ptr<T> instance_;
};
