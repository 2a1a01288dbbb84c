/*
 * Checks how addresses recorded in a crash report turn into function names, using the running test
 * program as the crashed one. The fixture looks up the program's own load base, UUID and size,
 * then writes binary image records that claim it was loaded at another base. Resolver tests load
 * such a record and look up single addresses, while operation tests run the whole step over a
 * report directory and read back the files it writes. The record files have to be written before
 * the resolver or the operation runs, because both take their images from them. Demangling is
 * tested separately and needs no fixture.
 */
#include "platform/log/LogTesting.h"
#include "services/crash/RZRCTRProcessReportOperation.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/log/Log.h"
#include "services/crash/RZRCTRBinaryImage.h"
#include "services/crash/RZRCTRFileReader.h"
#include "services/crash/RZRCTRInternalReport.h"
#include "services/crash/RZRCTRSymbolResolver.h"
#include "services/crash/RZRStackFrame.h"
#include "services/crash/tests/CrashTestSupport.h"
#include "services/util/ZVULoggerTesting.h"

namespace symtest {
// Two functions the frames below point into; kept apart and out of line,
// each longer than the offsets the frames take into it, whatever the
// optimizer makes of its arithmetic or pads between functions.
__attribute__((noinline)) int before(int value) {
    // Puts sixteen bytes of filler inside the body, so offsets up to 8, the largest the tests use,
    // stay within the function even if the arithmetic compiles to very little.
    asm volatile(".skip 16, 0x90" ::: "memory");
    return value * 3 + 1;
}
__attribute__((noinline)) int target(int value) {
    asm volatile(".skip 16, 0x90" ::: "memory");
    return value * 5 + 2;
}
}  // namespace symtest

namespace {

namespace fs = std::filesystem;

// Where the test program was loaded "at crash time": anywhere but where it
// is loaded now, so every lookup has to rebase.
constexpr std::uint64_t kRecordedBase = 0x100000000;

// Holds the identity of the test program as it is loaded now. The UUID is what ties a recorded
// image to it, as the recorded base differs on purpose.
class SymbolicationTest : public crashtest::CrashFixture {
  protected:
    void SetUp() override {
        CrashFixture::SetUp();
        Dl_info info{};
        // dladdr returns 0 on failure. On success dli_fbase is the base of the module containing
        // target, which is the test program itself.
        ASSERT_NE(::dladdr(reinterpret_cast<const void*>(&symtest::target), &info), 0);
        base_ = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
        RZRCTRBinaryImageDetails details;
        ASSERT_TRUE(RZRCTRBinaryImageDetailsForBase(base_, &details));
        uuid_ = details.uuidString;
        size_ = details.node.size;
        // An empty UUID would leave nothing to match the record against. A fatal failure in SetUp
        // also keeps the test body from running.
        ASSERT_FALSE(uuid_.empty());
    }
    // The address a frame in `function` + offset had at crash time.
    std::uint64_t recorded(int (*function)(int), std::uint64_t offset) const {
        // Takes the address relative to the present base and moves it to the recorded one. With
        // base_ 0x7f0000000000 and the function at 0x7f0000001200, offset 4 gives 0x100001204.
        return reinterpret_cast<std::uintptr_t>(function) + offset - base_ + kRecordedBase;
    }
    // Writes two loads and one unload, one JSON object per line. The second image covers 4096 up
    // to but not including 69632 and carries a UUID that differs from the program's. The unload
    // names an image that was never loaded, so two images remain. Needs uuid_ and size_ from
    // SetUp.
    void writeImages(const std::string& otherUUID = "00112233445566778899aabbccddeeff") {
        crashtest::writeFile(
            file("binary_images.ctrrecord"),
            "{\"load\":{\"path\":\"/opt/lumbrel/bin/lumbrel\",\"uuid\":\"" + uuid_ +
                "\",\"base\":" + std::to_string(kRecordedBase) +
                ",\"size\":" + std::to_string(size_) +
                "}}\n"
                "{\"load\":{\"path\":\"/opt/lumbrel/plugin.so\",\"uuid\":\"" +
                otherUUID +
                "\",\"base\":4096,\"size\":65536}}\n"
                "{\"unload\":{\"path\":\"/gone.so\",\"uuid\":\"ff\",\"base\":8192,\"size\":16}}\n");
    }
    std::uintptr_t base_ = 0;
    std::uint64_t size_ = 0;
    std::string uuid_;
};

TEST_F(SymbolicationTest, RecordedAddressesBecomeSymbolsOfTheImageLoadedNow) {
    writeImages();
    auto resolver = std::make_shared<RZRCTRSymbolResolver>();
    ASSERT_TRUE(resolver->loadBinaryImagesFromFile(file("binary_images.ctrrecord")));
    ASSERT_EQ(resolver->binaryImages().size(), 2u);
    // The image at 4096 is written second yet expected first, so the list follows the base address
    // and not the order in the file.
    EXPECT_EQ(resolver->binaryImages()[0]["base"].asUInt(), 4096u);

    struct Case {
        const char* name;
        std::uint64_t address;
        std::optional<std::string> symbol;
        std::uint64_t offset;
        std::optional<std::string> library;
    };
    // The address 4096 + 16 falls inside the second image, which has no counterpart in this
    // process, while 12 lies below both images. Each failed lookup must leave the symbol and
    // library unset and the offset 0. The library expected on success is the last component of the
    // recorded path.
    const Case cases[] = {
        {"inside the function", recorded(&symtest::target, 4), "_ZN7symtest6targetEi", 4,
         "lumbrel"},
        {"image not loaded now", 4096 + 16, std::nullopt, 0, std::nullopt},
        {"no image", 12, std::nullopt, 0, std::nullopt},
        {"zero", 0, std::nullopt, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto frame = RZRStackFrame::stackFrameWithAddress(c.address);
        // updateStackFrame looks the address up exactly as given, so offset 4 comes back as 4.
        // frameForAddress, used below, treats its argument as a return address instead.
        EXPECT_EQ(resolver->updateStackFrame(*frame), c.symbol.has_value());
        EXPECT_EQ(frame->symbol, c.symbol);
        EXPECT_EQ(frame->rawSymbol, c.symbol);
        EXPECT_EQ(frame->offset, c.offset);
        EXPECT_EQ(frame->library, c.library);
    }

    // A return address right at a function's start is the call at the end
    // of the function before it.
    auto atStart = resolver->frameForAddress(recorded(&symtest::target, 0));
    // Stops here when there is no frame, since the next lines dereference it.
    ASSERT_TRUE(atStart);
    EXPECT_NE(atStart->symbol, "_ZN7symtest6targetEi");
    EXPECT_GT(atStart->offset, 0u);
    EXPECT_FALSE(resolver->frameForAddress(4096 + 16));
}

// An address belongs to the image loaded at crash time: the last load at
// its base that no unload of the same image followed. "gone" is another
// library, now loaded nowhere.
TEST_F(SymbolicationTest, UnloadedImagesOwnNoAddresses) {
    // The program and "gone" share base and size and differ only in UUID, so the cases show that
    // an unload removes an image by identity and not merely by address.
    const std::string program = "\"uuid\":\"" + uuid_ +
                                "\",\"base\":" + std::to_string(kRecordedBase) +
                                ",\"size\":" + std::to_string(size_);
    const std::string gone =
        "\"uuid\":\"00112233445566778899aabbccddeeff\",\"base\":" + std::to_string(kRecordedBase) +
        ",\"size\":" + std::to_string(size_);
    // Below the program's base and over all of it.
    const std::string goneBelow = "\"uuid\":\"00112233445566778899aabbccddeeff\",\"base\":" +
                                  std::to_string(kRecordedBase - 4096) +
                                  ",\"size\":" + std::to_string(size_ + 8192);
    // Every image gets the same path, which leaves the UUID and the base to tell them apart.
    const auto line = [](const char* kind, const std::string& fields) {
        return std::string("{\"") + kind + "\":{\"path\":\"/opt/lumbrel/x\"," + fields + "}}\n";
    };
    struct Case {
        const char* name;
        std::string record;
        // Separate from uuid because an image can be found and still give no symbol: the lower
        // image that stays loaded owns the address, but it is not in this process.
        bool resolved;     // to the program's own function
        const char* uuid;  // of the image found, none when null
    };
    // The cases keep bare pointers into this string, so it has to outlive them and stay
    // unmodified.
    const std::string programUUID = uuid_;
    // The lower image runs from 4096 bytes before the program's base to 4096 bytes past its end,
    // so it contains every program address. While it remains loaded it is the one found; once
    // unloaded it must not hide the program. An unload that gives only a base removes whatever is
    // loaded there.
    const Case cases[] = {
        {"loaded", line("load", program), true, programUUID.c_str()},
        {"loaded then unloaded", line("load", program) + line("unload", program), false, nullptr},
        {"unloaded, loaded again",
         line("load", program) + line("unload", program) + line("load", program), true,
         programUUID.c_str()},
        {"another unloaded where it was loaded after",
         line("load", gone) + line("unload", gone) + line("load", program), true,
         programUUID.c_str()},
        {"another's unload written after this one's load",
         line("load", gone) + line("load", program) + line("unload", gone), true,
         programUUID.c_str()},
        {"another unloaded below it, over its addresses",
         line("load", goneBelow) + line("unload", goneBelow) + line("load", program), true,
         programUUID.c_str()},
        {"another loaded below it and still there", line("load", goneBelow) + line("load", program),
         false, "00112233445566778899aabbccddeeff"},
        {"unloaded by base alone",
         line("load", program) + "{\"unload\":{\"base\":" + std::to_string(kRecordedBase) + "}}\n",
         false, nullptr},
        {"an unload of nothing loaded", line("unload", gone) + line("load", program), true,
         programUUID.c_str()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        crashtest::writeFile(file("binary_images.ctrrecord"), c.record);
        // A new resolver for each case, so images from the previous record cannot affect the
        // result.
        RZRCTRSymbolResolver resolver;
        ASSERT_TRUE(resolver.loadBinaryImagesFromFile(file("binary_images.ctrrecord")));
        const std::uint64_t address = recorded(&symtest::target, 4);
        const auto image = resolver.loadedBinaryImageForPC(address);
        EXPECT_EQ(image.has_value(), c.uuid != nullptr);
        // The check above does not end the test when it fails, so both sides are tested again
        // before they are used.
        if (image && c.uuid != nullptr) {
            EXPECT_EQ((*image)["uuid"].asString(), c.uuid);
        }
        auto frame = RZRStackFrame::stackFrameWithAddress(address);
        EXPECT_EQ(resolver.updateStackFrame(*frame), c.resolved);
        EXPECT_EQ(frame->symbol,
                  c.resolved ? std::optional<std::string>("_ZN7symtest6targetEi") : std::nullopt);
    }
}

// A doubled leading underscore is accepted only together with a block suffix: the inner name is
// demangled and the suffix, number included, is put back after it. The same name without the
// suffix yields nothing, as does a _Z prefix followed by text that is not a valid mangled name.
TEST(Demangling, CppAndBlockSymbolsAreDemangledOthersAreNot) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"_ZN7symtest6targetEi", "symtest::target(int)"},
        {"__ZN7symtest6targetEi_block_invoke_2", "symtest::target(int)_block_invoke_2"},
        {"__Z_block_invoke", std::nullopt},
        {"__ZN7symtest6targetEi", std::nullopt},
        {"_Znot a mangled name", std::nullopt},
        {"main", std::nullopt},
    };
    for (const auto& [symbol, expected] : cases) {
        EXPECT_EQ(RZRCTRDemangleOperation::demangleSymbol(symbol), expected) << symbol;
    }
    EXPECT_FALSE(RZRCTRDemangleOperation::demangleSymbol(nullptr));
}

// Runs the whole operation on a record with two threads. The first has a frame at target + 8 and
// one at 4112, which is 4096 + 16 in the image not loaded now. The second starts exactly at before
// and continues exactly at target.
TEST_F(SymbolicationTest, EachCrashFileGetsItsSymbolicatedCompanion) {
    writeImages();
    crashtest::writeFile(file("signal.ctrrecord"),
                         "{\"signal\":{\"number\":11,\"time\":1700000000}}\n"
                         "{\"threads\":[{\"thread_id\":1,\"stacktrace\":[" +
                             std::to_string(recorded(&symtest::target, 8)) +
                             ",4112]},{\"thread_id\":2,"
                             "\"stacktrace\":[" +
                             std::to_string(recorded(&symtest::before, 0)) + "," +
                             std::to_string(recorded(&symtest::target, 0)) + "]}]}\n");
    crashtest::writeFile(file("errors_a.ctrrecord"), "{\"threads\":[]}\n");
    auto report = RZRCTRInternalReport::reportWithPath(reportDir_.string(), "id");
    RZRCTRProcessReportOperation operation(report, std::make_shared<RZRCTRSymbolResolver>());
    // The results are checked right after this call, so start() has to finish the work before it
    // returns.
    operation.start();

    // A record whose thread list is empty gets no companion file.
    EXPECT_FALSE(fs::exists(file("errors_a.ctrrecord.symbolicated")));
    EXPECT_FALSE(fs::exists(file("exception.ctrrecord.symbolicated")));
    auto sections = RZRCTRFileReadSections(file("signal.ctrrecord.symbolicated").c_str(), false);
    ASSERT_TRUE(sections);
    // The signal record has two sections but its companion only one: the threads, each now a plain
    // array of frames in the original order, without the thread_id.
    ASSERT_EQ(sections->size(), 1u);
    const Array* threads = (*sections)[0]["threads"].asArray();
    ASSERT_TRUE(threads);
    ASSERT_EQ(threads->size(), 2u);
    const Array& first = *(*threads)[0].asArray();
    ASSERT_EQ(first.size(), 2u);
    // The demangled name goes in symbol and the mangled one is kept in raw_symbol.
    EXPECT_EQ(first[0]["symbol"].asString(), "symtest::target(int)");
    EXPECT_EQ(first[0]["raw_symbol"].asString(), "_ZN7symtest6targetEi");
    EXPECT_EQ(first[0]["offset"].asUInt(), 8u);
    EXPECT_EQ(first[0]["library"].asString(), "lumbrel");
    // An unresolved frame keeps its place in the array, so positions still match the recorded
    // stack trace; its symbol is null and raw_symbol is left out altogether.
    EXPECT_TRUE(first[1]["symbol"].isNull());
    EXPECT_FALSE(first[1].asDictionary()->contains("raw_symbol"));
    // A thread's first frame is where it stopped, even at a function's
    // first instruction; the frames after it are return addresses.
    const Array& second = *(*threads)[1].asArray();
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[0]["symbol"].asString(), "symtest::before(int)");
    EXPECT_EQ(second[0]["offset"].asUInt(), 0u);
    // The same address as a first frame would be target at offset 0. As a later frame it is a
    // return address, so the lookup lands before target.
    EXPECT_NE(second[1]["symbol"].asString(), "symtest::target(int)");
    // The record files read are left as they were.
    EXPECT_TRUE(fs::exists(file("signal.ctrrecord")));
}

// An empty image record counts as a failed read: the operation logs the path and writes no
// companion, although the signal record does contain a frame.
TEST_F(SymbolicationTest, WithoutBinaryImagesNothingIsSymbolicated) {
    crashtest::writeFile(file("binary_images.ctrrecord"), "");
    crashtest::writeFile(file("signal.ctrrecord"), "{\"threads\":[{\"stacktrace\":[1]}]}\n");
    auto report = RZRCTRInternalReport::reportWithPath(reportDir_.string(), "id");
    // Has to exist before the operation starts in order to catch what it logs; the flush comes
    // before the check so that pending messages are counted.
    sim::LogCapture capture;
    RZRCTRProcessReportOperation(report, std::make_shared<RZRCTRSymbolResolver>()).start();
    sim::flushZVULogger();
    EXPECT_TRUE(capture.containsSubstring("Failed to read binary image file " +
                                          file("binary_images.ctrrecord").string()));
    EXPECT_FALSE(fs::exists(file("signal.ctrrecord.symbolicated")));
}

}  // namespace
