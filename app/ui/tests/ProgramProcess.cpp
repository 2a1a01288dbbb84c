/*
 * Runs the program as a child with pipes for its standard streams and lets the caller converse
 * with it. What is read gathers in output_, and cursor_ marks the end of the last match, so
 * successive waits look only at later text. Ending goes through waitForExit(), which resets pid_
 * and input_ to -1; the destructor reads these to tell whether a child is still to be finished.
 */
#include "app/ui/tests/ProgramProcess.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

extern char** environ;

namespace fs = std::filesystem;

namespace programtest {

RunningProgram::RunningProgram(
    const std::vector<std::string>& arguments,
    const std::vector<std::pair<std::string, std::string>>& environment) {
    int toChild[2], fromChild[2];
    // Close-on-exec keeps the original pipe ends out of the program, while the dup2 copies on 0 to
    // 2 survive. Otherwise the child would hold the write end of its own input and never see it
    // end.
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) return;
    std::vector<std::string> words{LUMBREL_PROGRAM};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of words, which must not change until the exec.
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    // Made before the fork: the child of a process with threads only execs.
    std::vector<std::string> assignments;
    for (char** entry = environ; *entry; ++entry) {
        const std::string assignment = *entry;
        bool replaced = false;
        // The "=" belongs to the match: LUMBREL_HOME replaces "LUMBREL_HOME=/a" but leaves
        // "LUMBREL_HOME_X=/a" alone.
        for (const auto& [name, value] : environment)
            replaced = replaced || assignment.rfind(name + "=", 0) == 0;
        if (!replaced) assignments.push_back(assignment);
    }
    for (const auto& [name, value] : environment) assignments.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& assignment : assignments) envp.push_back(assignment.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(toChild[0], 0);
        ::dup2(fromChild[1], 1);
        ::dup2(fromChild[1], 2);
        ::execve(LUMBREL_PROGRAM, argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    input_ = toChild[1];
    output_fd_ = fromChild[0];
}

RunningProgram::~RunningProgram() {
    if (pid_ > 0 && input_ >= 0) finish();
}

void RunningProgram::send(const std::string& text) {
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(input_, text.data() + written, text.size() - written);
        if (n <= 0) return;
        written += static_cast<std::size_t>(n);
    }
}

bool RunningProgram::readUntil(const std::string& text) {
    char buffer[4096];
    for (;;) {
        // Searching the gathered text before reading finds what has already arrived without
        // blocking, and also a match split between two reads.
        if (auto at = output_.find(text, cursor_); at != std::string::npos) {
            cursor_ = at + text.size();
            return true;
        }
        const ssize_t n = ::read(output_fd_, buffer, sizeof buffer);
        if (n <= 0) return false;
        output_.append(buffer, static_cast<std::size_t>(n));
    }
}

int RunningProgram::finish() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
    return waitForExit();
}

int RunningProgram::waitForExit() {
    char buffer[4096];
    ssize_t n;
    // Draining comes before waitpid: a child blocked on a full pipe would never exit.
    while ((n = ::read(output_fd_, buffer, sizeof buffer)) > 0)
        output_.append(buffer, static_cast<std::size_t>(n));
    ::close(output_fd_);
    int status = -1;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    if (input_ >= 0) ::close(input_);
    input_ = -1;
    return status;
}

std::set<std::string> RunningProgram::openDescriptors() const {
    std::set<std::string> targets;
    std::error_code error;
    for (const auto& entry :
         fs::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", error)) {
        if (std::stoi(entry.path().filename().string()) <= 2) continue;
        const auto target = fs::read_symlink(entry.path(), error);
        // A descriptor closed since the listing has no link to read and is left out.
        if (!error) targets.insert(target.string());
    }
    return targets;
}

}  // namespace programtest
