#pragma once
// The `lumbrel` program run as a separate process by tests and benchmarks:
// a shell command run to its end, or a launch that stays while the caller
// talks to it. No test framework here, so benchmarks use it too; the target
// defines LUMBREL_PROGRAM.

#include <sys/types.h>

#include <array>
#include <cstdio>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace programtest {

struct CommandRun {
    std::string output;
    int status = -1;  // as pclose gives it
};

// Runs a shell command line to its end, reading its standard output.
inline CommandRun runCommand(const std::string& command) {
    CommandRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return run;
    std::array<char, 4096> buffer{};
    while (std::fgets(buffer.data(), buffer.size(), pipe)) run.output += buffer.data();
    run.status = ::pclose(pipe);
    return run;
}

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
    // Reads its output to the end and waits for it, its input still open (it
    // ends on its own or on a signal); the status as waitpid gives it.
    int waitForExit();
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

}  // namespace programtest
