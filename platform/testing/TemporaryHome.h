#pragma once
// A fresh, empty home folder of a test's own (a TemporaryFolder), made the
// home folder until this object goes; then the previous home comes back and
// the folder is removed with all it holds.

#include <filesystem>
#include <memory>
#include <string>

#include "platform/bundle/Home.h"
#include "platform/bundle/HomeTesting.h"
#include "platform/testing/TemporaryFolder.h"

namespace sim {

// Waits, a short while at most, until no block of a queue is under way: what
// a test left to be written into its home is written before the home goes,
// neither into a folder made again after it went nor into the next test's
// home. Linked into every test program with its process home
// (ProcessHome.cpp).
void settleBeforeHomeGoes();

class TemporaryHome {
  public:
    explicit TemporaryHome(const std::string& prefix = "test") : folder_(prefix) {
        override_ = std::make_unique<ScopedHomeOverride>(folder_.path().string());
    }
    // The previous home comes back before the folder goes.
    ~TemporaryHome() {
        settleBeforeHomeGoes();
        override_.reset();
    }
    TemporaryHome(const TemporaryHome&) = delete;
    TemporaryHome& operator=(const TemporaryHome&) = delete;

    const std::filesystem::path& path() const { return folder_.path(); }

  private:
    TemporaryFolder folder_;
    std::unique_ptr<ScopedHomeOverride> override_;
};

}  // namespace sim
