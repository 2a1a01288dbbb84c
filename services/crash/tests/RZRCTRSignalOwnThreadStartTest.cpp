// A program that defines pthread_create itself links with the crash
// reporter, its own definition is the one every thread start reaches, and
// crashes are still recorded.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "services/crash/RZRCTRSignal.h"
#include "services/crash/tests/CrashTestSupport.h"

namespace {

std::atomic<int> gOwnStarts{0};

__attribute__((noinline)) void nullDereference() {
    *static_cast<volatile int*>(nullptr) = 1;
    asm volatile("" ::: "memory");
}
// Through a pointer the optimizer cannot see through.
void (*volatile gNullDereference)() = nullDereference;

}  // namespace

// Defined at global scope with C linkage, so the start made inside std::thread binds to it too. It
// counts the call, then forwards the same arguments and result.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                              void* (*routine)(void*), void* argument) noexcept {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    // RTLD_NEXT looks past this object, giving the definition that comes after this one; calling
    // pthread_create by name here would recurse. The static keeps the lookup to the first start.
    static const auto next = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
    gOwnStarts.fetch_add(1);
    return next(thread, attributes, routine, argument);
}

namespace {

class OwnThreadStartTest : public crashtest::CrashFixture {
  protected:
    void TearDown() override {
        // Signal actions belong to the whole process, so they go back to default before the
        // fixture is torn down.
        for (const int signal : kRZRCTRHandledSignals) ::signal(signal, SIG_DFL);
        CrashFixture::TearDown();
    }
};

TEST_F(OwnThreadStartTest, TheProgramsDefinitionIsCalledAndCrashesAreStillRecorded) {
    // Compared as a difference, since earlier starts in this process count too.
    const int before = gOwnStarts.load();
    std::thread([] {}).join();
    EXPECT_EQ(gOwnStarts.load(), before + 1);

    // Skips only the crash half; the count above is checked in every build.
    CRASHTEST_SKIP_UNDER_SANITIZERS();
    RZRCTRContextInstallers installers;
    installers.signal = [] { RZRCTRSignalInitialize(&_rzrctrContext.readonly->signal); };
    RZRCTRContextSetInstallers(installers);
    initializeContext();
    // The fault happens on a thread that was itself started through the definition above.
    const int status = crashtest::crashInChild([] { std::thread(gNullDereference).join(); }, 20);
    EXPECT_TRUE(crashtest::diedOfSignal(status, SIGSEGV)) << status;
    int signals = 0;
    // Each line is parsed as a JSON document of its own, and a line cut short would throw and fail
    // the test.
    for (const auto& line : crashtest::readLines(file("signal.ctrrecord")))
        signals += nlohmann::json::parse(line).contains("signal") ? 1 : 0;
    EXPECT_EQ(signals, 1);
}

}  // namespace
