#pragma once
// The `lumbrel` program on a fresh temporary home against a simulated
// backend of the test's own: each launch reads commands from the test and
// writes its output to a file of the home.

#include <gtest/gtest.h>

#include <sys/types.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/backend/Backend.h"
#include "platform/backend/TransportBackend.h"

namespace programtest {

// A launch that stays while the test talks to it: commands go to its
// standard input, and its output (standard error included) is read as it
// comes, with blocking reads, so the test waits for what it expects.
class RunningProgram {
  public:
    RunningProgram(const std::vector<std::string>& arguments,
                   const std::vector<std::pair<std::string, std::string>>& environment);
    ~RunningProgram();
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    void send(const std::string& text);
    // Reads until the text appears after the place the previous match ended;
    // false when the output ended first.
    bool readUntil(const std::string& text);
    // Ends its input, reads its output to the end and waits for it; the
    // status as waitpid gives it.
    int finish();
    // What its descriptors above the standard streams refer to
    // ("socket:[inode]", "pipe:[inode]", a path).
    std::set<std::string> openDescriptors() const;
    const std::string& output() const { return output_; }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_fd_ = -1;
    std::string output_;
    std::size_t cursor_ = 0;
};

class ProgramTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the program (with extra environment assignments); its output
    // goes to a file.
    FILE* launch(const std::string& environment = "");
    // Runs the commands to the end of the input; the exit status.
    int run(const std::string& commands, const std::string& environment = "");
    // The output of the latest launch.
    std::string output() const;
    sim::TransportBackend& transport();
    // A launch on this home that stays (see RunningProgram), against the
    // test's backend unless the environment says otherwise.
    std::unique_ptr<RunningProgram> start(
        const std::vector<std::string>& arguments = {},
        std::vector<std::pair<std::string, std::string>> environment = {});
    // A file of the home with this text.
    std::filesystem::path writeFile(const std::string& name, const std::string& text);

    std::filesystem::path home_;
    std::filesystem::path output_;
    int runs_ = 0;
    sim::Backend backend_;
};

}  // namespace programtest
