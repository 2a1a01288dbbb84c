/*
 * Points the home folder at a temporary one before the defaults are reset and a suite named after
 * the running test is opened.
 */
#include "app/settings/tests/SettingsTestSupport.h"

#include "platform/bundle/Home.h"
#include "platform/bundle/HomeTesting.h"

void SettingsTest::SetUp() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    folder_.emplace("lumbrel-settings");
    home_ = folder_->path();
    sim::setHomeOverride(home_.string());
    NSUserDefaults::resetForTesting();
    suiteName_ = std::string("com.example.") + info->test_suite_name() + "." + info->name();
    suite_ = NSUserDefaults::initWithSuiteName(suiteName_);
}

// Undoes SetUp in reverse order, so the folder goes last.
void SettingsTest::TearDown() {
    suite_.reset();
    NSUserDefaults::resetForTesting();
    sim::clearHomeOverride();
    folder_.reset();
}
