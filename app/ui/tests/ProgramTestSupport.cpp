/*
 * Gives each test its own home and two ways to launch the program on it. run() goes through a
 * shell and leaves the output in a file that output() reads back, while start() returns a live
 * process that holds its own output, which output() does not show. Both pass the same home and
 * backend through the environment.
 */
#include "app/ui/tests/ProgramTestSupport.h"

#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace programtest {

void ProgramTest::SetUp() {
    folder_.emplace("lumbrel-program");
    home_ = folder_->path();
}

void ProgramTest::TearDown() {
    folder_.reset();
}

FILE* ProgramTest::launch(const std::string& environment) {
    output_ = home_ / ("run-" + std::to_string(++runs_) + ".txt");
    // The extra assignments follow the defaults, so the shell lets them override.
    const std::string command = "LUMBREL_HOME='" + home_.string() + "' LUMBREL_SERVICE_BASE_URL='" +
                                backend_.url() + "' " + environment + " " + LUMBREL_PROGRAM +
                                " > '" + output_.string() + "' 2>&1";
    return ::popen(command.c_str(), "w");
}

int ProgramTest::run(const std::string& commands, const std::string& environment) {
    FILE* program = launch(environment);
    std::fputs(commands.c_str(), program);
    // pclose ends the program's input and waits for its exit, so the output file is complete on
    // return.
    return ::pclose(program);
}

std::string ProgramTest::output() const {
    std::ifstream in(output_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::unique_ptr<RunningProgram> ProgramTest::start(
    const std::vector<std::string>& arguments,
    std::vector<std::pair<std::string, std::string>> environment) {
    environment.insert(environment.begin(), {{"LUMBREL_HOME", home_.string()},
                                             {"LUMBREL_SERVICE_BASE_URL", backend_.url()}});
    return std::make_unique<RunningProgram>(arguments, environment);
}

fs::path ProgramTest::writeFile(const std::string& name, const std::string& text) {
    const auto path = home_ / name;
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement, so the text is written before a
    // launch can read it.
    std::ofstream(path) << text;
    return path;
}

sim::TransportBackend& ProgramTest::transport() {
    return *dynamic_cast<sim::TransportBackend*>(backend_.service(sim::TransportBackend::kName));
}

}  // namespace programtest
