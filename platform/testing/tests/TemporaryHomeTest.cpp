#include "platform/testing/TemporaryHome.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>


namespace {

namespace fs = std::filesystem;

TEST(TemporaryHomeTest, IsAnEmptyHomeOfItsOwnUntilItGoesThenTheFolderGoesToo) {
    const std::string before = sim::lumbrelHome();
    fs::path outer;
    fs::path inner;
    {
        sim::TemporaryHome home("home-test");
        outer = home.path();
        EXPECT_TRUE(fs::is_directory(outer));
        EXPECT_TRUE(fs::is_empty(outer));
        // Reachable, as a home is, by a child that runs as another user.
        EXPECT_NE(fs::status(outer).permissions() & fs::perms::others_exec, fs::perms::none);
        EXPECT_EQ(sim::lumbrelHome(), outer.string());
        EXPECT_NE(outer.filename().string().find("home-test-TemporaryHomeTest-"),
                  std::string::npos);
        std::ofstream(outer / "left") << "x";
        {
            // A second home in the same test: its own folder, and the first
            // comes back after it.
            sim::TemporaryHome second("home-test");
            inner = second.path();
            EXPECT_NE(inner, outer);
            EXPECT_EQ(sim::lumbrelHome(), inner.string());
            EXPECT_FALSE(fs::exists(inner / "left"));
        }
        EXPECT_FALSE(fs::exists(inner));
        EXPECT_EQ(sim::lumbrelHome(), outer.string());
        EXPECT_TRUE(fs::exists(outer / "left"));
    }
    EXPECT_FALSE(fs::exists(outer));
    EXPECT_EQ(sim::lumbrelHome(), before);
}

class TemporaryHomeNamesTest : public ::testing::TestWithParam<std::size_t> {};

// Parameterised tests have "/" in their names, and a long prefix would pass
// the limit on one name: the home is still one folder right under the
// temporary folder.
TEST_P(TemporaryHomeNamesTest, IsOneFolderRightUnderTheTemporaryFolder) {
    sim::TemporaryHome home(std::string(GetParam(), 'p'));
    EXPECT_EQ(home.path().parent_path(), fs::temp_directory_path());
    EXPECT_TRUE(fs::is_directory(home.path()));
    EXPECT_LE(home.path().filename().string().size(), 127u);
}

INSTANTIATE_TEST_SUITE_P(Prefixes, TemporaryHomeNamesTest, ::testing::Values(1, 300));

}  // namespace
