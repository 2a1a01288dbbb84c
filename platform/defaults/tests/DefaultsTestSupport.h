#pragma once
// A defaults test on a temporary home of its own, with a store named after
// the test; every defaults object, and any file failure the test injected,
// is gone after it.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "platform/defaults/NSUserDefaults.h"
#include "platform/foundation/FileSystem.h"
#include "platform/testing/TemporaryHome.h"

namespace defaultstest {

class DefaultsFixture : public ::testing::Test {
  protected:
    // The store's name is the prefix followed by the test's name.
    explicit DefaultsFixture(std::string storePrefix) : storePrefix_(std::move(storePrefix)) {}

    void SetUp() override {
        temporaryHome_ = std::make_unique<sim::TemporaryHome>("lumbrel-defaults");
        home_ = temporaryHome_->path();
        suiteName_ = storePrefix_ + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        NSUserDefaults::resetForTesting();
    }
    void TearDown() override {
        NSUserDefaults::resetForTesting();
        sim::FileSystem::clearFailures();
        temporaryHome_.reset();
    }

    std::filesystem::path home_;
    std::string suiteName_;

  private:
    std::string storePrefix_;
    std::unique_ptr<sim::TemporaryHome> temporaryHome_;
};

}  // namespace defaultstest
