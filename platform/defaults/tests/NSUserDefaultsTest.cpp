/*
 * Exercises NSUserDefaults from its typed getters down to the file it saves, including refused
 * values, damaged or unreadable files, failed writes, observers and threads. Most tests write
 * through a suite, call resetForTesting to drop what is in memory, and read again, which proves
 * the value came from the file. The suite pointer stays usable across that reset, with its
 * registered defaults and observers. Log captures and injected file failures have to be set up
 * before the call they are meant for, because loading and saving happen synchronously inside it.
 */
#include "platform/bundle/HomeTesting.h"
#include "platform/defaults/NSUserDefaults.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "platform/defaults/tests/DefaultsTestSupport.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/FileSystem.h"
#include "platform/foundation/PropertyList.h"
#include "platform/log/Log.h"
#include "platform/log/LogTesting.h"

namespace fs = std::filesystem;

namespace {

class DefaultsTest : public defaultstest::DefaultsFixture {
  protected:
    DefaultsTest() : DefaultsFixture("com.example.") {}
};

// Keeps a copy of each change dictionary. onChange runs after the copy is stored and still inside
// the delivery, which lets a test change the observer list midway.
struct Recorder : NSKeyValueObserver {
    std::vector<Dictionary> changes;
    std::function<void()> onChange;
    void observeValueForKeyPath(const std::string&, NSObject*, const Dictionary* change,
                                void*) override {
        changes.push_back(*change);
        if (onChange) onChange();
    }
};

}  // namespace

TEST_F(DefaultsTest, PersistentValuesShadowRegisteredOnesAndRemovalRevealsThem) {
    auto suite = NSUserDefaults::initWithSuiteName(suiteName_);
    suite->registerDefaults({{"startOnLogin", true}, {"menubarIcon", 1}});
    EXPECT_TRUE(suite->boolForKey("startOnLogin"));
    suite->setBool(false, "startOnLogin");
    EXPECT_FALSE(suite->boolForKey("startOnLogin"));
    suite->removeObjectForKey("startOnLogin");
    EXPECT_TRUE(suite->boolForKey("startOnLogin"));
    // Registration feeds the getters without entering the persistent domain, so it is not saved.
    // The merged dictionary below has two entries, both registered, as the one persistent value
    // was removed again.
    EXPECT_FALSE(suite->persistentDomain().contains("menubarIcon"));
    EXPECT_EQ(suite->dictionaryRepresentation().size(), 2u);
    // A missing URL acts as a removal; there is nothing persistent to remove, and the registered 1
    // stays visible.
    suite->setURL(std::nullopt, "menubarIcon");
    EXPECT_EQ(suite->integerForKey("menubarIcon"), 1);
}

TEST_F(DefaultsTest, TypedGettersFollowThePlatformsConversions) {
    auto suite = NSUserDefaults::initWithSuiteName(suiteName_);
    suite->setObject(Value("42"), "text");
    suite->setObject(Value(3.5), "real");
    suite->setObject(Value(Array{"a", "b"}), "list");
    // One element that is no string makes the string-array getter give nothing at all, rather than
    // the strings it could find.
    suite->setObject(Value(Array{"a", 1}), "mixed");
    EXPECT_EQ(suite->integerForKey("text"), 42);
    EXPECT_EQ(suite->stringForKey("real"), "3.5");
    EXPECT_FALSE(suite->dataForKey("text").has_value());
    EXPECT_EQ(suite->stringArrayForKey("list"), (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(suite->stringArrayForKey("mixed").has_value());
    EXPECT_FALSE(suite->boolForKey("missing"));

    // Text reads as the platform's string readers read it.
    struct Case {
        const char* text;
        std::int64_t integer;
        bool boolean;
    };
    // The integer reader skips leading space and stops at the first character that does not fit: "
    // -12 items" gives -12 and "0.9" gives 0. The boolean is not derived from that integer, since
    // "Yes" and "t" read as 0 yet are true.
    for (const Case& c : {Case{" -12 items", -12, true}, Case{"Yes", 0, true}, Case{"t", 0, true},
                          Case{"007", 7, true}, Case{"0.9", 0, false}, Case{"NO", 0, false},
                          Case{"off", 0, false}}) {
        suite->setObject(Value(c.text), "text");
        EXPECT_EQ(suite->integerForKey("text"), c.integer) << c.text;
        EXPECT_EQ(suite->boolForKey("text"), c.boolean) << c.text;
    }
}

TEST_F(DefaultsTest, AValueTheFileCannotHoldIsRefusedAndTheSuiteKeepsSaving) {
    auto suite = NSUserDefaults::initWithSuiteName(suiteName_);
    suite->setObject(Value("kept"), "name");
    struct Case {
        const char* what;
        std::string key;
        Value value;
    };
    // The strings with a NUL are built with an explicit length, as a plain literal would end at
    // the NUL. The first two cases aim at "name", which already holds "kept", so they show the old
    // value surviving; the others use new keys, which must stay absent.
    const std::vector<Case> cases = {
        {"invalid UTF-8", "name", Value(std::string("caf\xe9"))},
        {"NUL in a string", "name", Value(std::string("a\0b", 3))},
        {"inside an array", "list", Value(Array{"fine", std::string("\xff")})},
        {"NUL in a key", std::string("na\0me", 5), Value("x")},
        {"null inside a dictionary", "dict", Value(Dictionary{{"a", Value()}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh capture for each case, so the count of one belongs to this write alone.
        sim::LogCapture capture;
        const auto before = suite->objectForKey(c.key);
        suite->setObject(c.value, c.key);
        EXPECT_EQ(suite->objectForKey(c.key), before);
        EXPECT_EQ(capture.records().size(), 1u);
        EXPECT_TRUE(capture.containsSubstring("Refused to store a value"));
    }
    // An ordinary write after the refusals must still reach the disk; a refused value left in the
    // store would spoil the whole file.
    suite->setInteger(3, "count");
    NSUserDefaults::resetForTesting();  // what the next process reads
    EXPECT_EQ(suite->persistentDomain(), (Dictionary{{"name", "kept"}, {"count", 3}}));
}

// A write a test left to a background queue as its home goes: made in that
// home before its folder goes, neither in the home after it nor in the
// folder made again.
TEST(DefaultsHomeTest, AWriteLeftToAQueueLandsInItsTestsHomeBeforeTheHomeGoes) {
    // The queue and the variables the block refers to are declared outside the home's scope, so
    // they outlive it.
    const auto queue = DispatchQueue::create("defaults-home-test");
    std::promise<void> gate;
    std::atomic<bool> written{false};
    std::string writtenInto;
    fs::path folder;
    {
        sim::TemporaryHome home("lumbrel-defaults");
        folder = home.path();
        // The future is taken here, on the posting thread, before the block can run. The block
        // then waits at the gate, so the write cannot happen early.
        queue->async([&, opened = gate.get_future().share()] {
            opened.wait();
            writtenInto = sim::lumbrelHome();
            NSUserDefaults::initWithSuiteName("com.example.late")->setBool(true, "late");
            written = true;
        });
        // Opened as the last step before the home is destroyed, so the write may still be pending
        // when the destructor starts, and the destructor has to wait for it.
        gate.set_value();
    }
    // Checked without waiting for the queue, so true means the home's destructor did the waiting.
    // The flag is set after writtenInto, which makes that plain string readable here.
    EXPECT_TRUE(written);
    EXPECT_EQ(writtenInto, folder.string());
    EXPECT_FALSE(fs::exists(folder));
    queue->sync([] {});
    // This test has no fixture, so it drops the stores' contents itself, as the fixture's TearDown
    // does elsewhere.
    NSUserDefaults::resetForTesting();
}

TEST_F(DefaultsTest, AValueWrittenIsReadBackByTheNextProcess) {
    {
        auto suite = NSUserDefaults::initWithSuiteName(suiteName_);
        // The keys are given as b, a here and as a, b in the comparison below; equality must not
        // depend on their order.
        suite->setObject(Value(Dictionary{{"b", 2}, {"a", Array{1, "x"}}}), "nested");
        suite->setInteger(-7, "negative");
    }
    NSUserDefaults::resetForTesting();
    // The path is put together by hand rather than taken from filePath(), which pins down where
    // the file must lie.
    auto file = home_ / "Library/Preferences" / (suiteName_ + ".plist");
    ASSERT_TRUE(fs::exists(file));

    auto again = NSUserDefaults::initWithSuiteName(suiteName_);
    EXPECT_EQ(again->objectForKey("nested"), Value(Dictionary{{"a", Array{1, "x"}}, {"b", 2}}));
    EXPECT_EQ(again->integerForKey("negative"), -7);
}

TEST_F(DefaultsTest, SuitesAreSharedPerNameAndRefuseTheGlobalDomain) {
    // These compare pointers, so they ask for the same object and not just equal contents. Both
    // temporaries live until the comparison ends, which keeps the first alive while the second is
    // looked up.
    EXPECT_EQ(NSUserDefaults::initWithSuiteName("x"), NSUserDefaults::initWithSuiteName("x"));
    EXPECT_EQ(NSUserDefaults::initWithSuiteName("NSGlobalDomain"), nullptr);
    EXPECT_EQ(NSUserDefaults::initWithSuiteName(""), nullptr);
    EXPECT_EQ(NSUserDefaults::standardUserDefaults(), NSUserDefaults::standardUserDefaults());
}

TEST_F(DefaultsTest, CorruptFileYieldsDefaultsOneErrorAndIsKeptAside) {
    auto file = home_ / "Library/Preferences" / (suiteName_ + ".plist");
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "<plist><dict><key>oops";

    // The capture must exist before the suite does, because the damaged file is read, and its
    // error logged, when the store starts.
    sim::LogCapture capture;
    auto suite = NSUserDefaults::initWithSuiteName(suiteName_);
    suite->registerDefaults({{"keyEnabled", true}});
    EXPECT_TRUE(suite->boolForKey("keyEnabled"));
    auto records = capture.records();
    // Asserted rather than expected, as the next line indexes the first record.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, OSLogType::Error);
    EXPECT_TRUE(fs::exists(home_ / "Library/Preferences" / (suiteName_ + ".plist.corrupt")));

    suite->setBool(false, "keyEnabled");
    EXPECT_FALSE(NSUserDefaults::initWithSuiteName(suiteName_)->boolForKey("keyEnabled"));
}

TEST_F(DefaultsTest, FailedWriteIsLoggedLeavesTheFileAndKeepsTheValueInMemory) {
    auto suite = NSUserDefaults::initWithSuiteName(suiteName_);
    suite->setBool(true, "devicesMuted");
    sim::LogCapture capture;
    // Fails just the next write in that folder. The file keeps the earlier true while memory moves
    // on to false, and after the reset the true is what comes back.
    sim::FileSystem::failNextWrite(ENOSPC, fs::path(suite->filePath()).parent_path());
    suite->setBool(false, "devicesMuted");
    EXPECT_FALSE(suite->boolForKey("devicesMuted"));
    EXPECT_TRUE(capture.containsSubstring("Could not write preferences file"));

    NSUserDefaults::resetForTesting();
    EXPECT_TRUE(NSUserDefaults::initWithSuiteName(suiteName_)->boolForKey("devicesMuted"));
}

// Files at mode 000 are unreadable to this thread even when it runs as
// root: the permission checks' overrides are dropped until the end of scope.
class ScopedPermissionChecks {
  public:
    // Version 3 of the capability interface passes two 32-bit sets, hence the arrays of two. If
    // reading them fails, active_ stays false and the destructor restores nothing.
    ScopedPermissionChecks() {
        header_.version = _LINUX_CAPABILITY_VERSION_3;
        if (::syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
        // Both bits are below 32 and so lie in the first set. They are cleared from the effective
        // set alone; staying in the permitted set is what lets the destructor raise them again.
        lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        active_ = ::syscall(SYS_capset, &header_, lowered) == 0;
    }
    ~ScopedPermissionChecks() {
        if (active_) ::syscall(SYS_capset, &header_, saved_);
    }

  private:
    // The zero process id means the calling thread, so the object has to be destroyed on the
    // thread that made it.
    __user_cap_header_struct header_{};
    __user_cap_data_struct saved_[2]{};
    bool active_ = false;
};

// A file that is there but cannot be read holds settings this process never
// saw: it is left as it is and nothing is written over it until it can be
// read again, and then this run's changes go over what it holds.
TEST_F(DefaultsTest, AnUnreadableFileIsNeverWrittenOver) {
    // The injected I/O error is used up by one read, so that case has nothing to undo; the
    // permission case lasts until the mode is set back.
    struct Case {
        const char* name;
        std::function<void(const fs::path& file)> makeUnreadable;
        std::function<void(const fs::path& file)> makeReadable;
    } const cases[] = {
        {"no permission to read it",
         [](const fs::path& file) { fs::permissions(file, fs::perms::none); },
         [](const fs::path& file) {
             fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
         }},
        {"an input/output error",
         [](const fs::path& file) { sim::FileSystem::failNextRead(EIO, file.parent_path()); },
         [](const fs::path&) {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The index within the array gives each case a suite and file of its own, ending in ".0"
        // and ".1".
        const auto suiteName = suiteName_ + "." + std::to_string(&c - cases);
        auto suite = NSUserDefaults::initWithSuiteName(suiteName);
        suite->setObject(Value("kept"), "earlier");
        suite->setObject(Value("old"), "changed");
        const fs::path file = suite->filePath();
        std::ifstream in(file, std::ios::binary);
        const std::string before(std::istreambuf_iterator<char>(in), {});
        // An empty snapshot would make the later byte comparison prove nothing.
        ASSERT_FALSE(before.empty());
        {
            ScopedPermissionChecks checks;
            c.makeUnreadable(file);
            sim::LogCapture capture;
            // Makes the live store load its file again, now unreadable. In the I/O case this load
            // uses up the failure just injected.
            NSUserDefaults::resetForTesting();
            EXPECT_FALSE(suite->objectForKey("earlier"));
            // Each write while it stays unreadable says why it was not saved.
            for (const char* value : {"new", "newer"}) {
                // A write tries the file again first, so the I/O case needs a new failure for each
                // one. Without it the first write would find the file readable and save.
                if (std::string(c.name) == "an input/output error") {
                    sim::FileSystem::failNextRead(EIO, file.parent_path());
                }
                // Drops the earlier messages, so each write has to log its own reason.
                capture.clear();
                suite->setObject(Value(value), "changed");
                EXPECT_EQ(suite->stringForKey("changed"), value);
                EXPECT_TRUE(capture.containsSubstring("Not saved: the preferences file " +
                                                      file.string() + " cannot be read"))
                    << value;
            }
            c.makeReadable(file);
        }
        // Left as it was (read back with this thread's own rights again).
        std::ifstream again(file, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), {}), before);
        // Readable again: the next write keeps what the file held.
        suite->setObject(Value("later"), "third");
        // Clears memory, so the three values below come from the file: "earlier" was held by it
        // all along, "changed" went from "old" to "newer", and "third" is the write that triggered
        // the merge.
        NSUserDefaults::resetForTesting();
        EXPECT_EQ(suite->stringForKey("earlier"), "kept");
        EXPECT_EQ(suite->stringForKey("changed"), "newer");
        EXPECT_EQ(suite->stringForKey("third"), "later");
        // Neither the withheld writes nor the successful one may leave a temporary file behind.
        for (const auto& entry : fs::directory_iterator(file.parent_path())) {
            EXPECT_FALSE(sim::FileSystem::isTemporaryName(entry.path().filename().string()))
                << entry.path();
        }
    }
}

TEST_F(DefaultsTest, ObservationOptionsShapeTheChangeRecords) {
    auto suite = NSUserDefaults::initWithSuiteName(suiteName_);
    suite->setInteger(1, "pushToTalk");
    auto initial = std::make_shared<Recorder>();
    auto prior = std::make_shared<Recorder>();
    suite->addObserver(initial, "pushToTalk",
                       NSKeyValueObservingOptionNew | NSKeyValueObservingOptionOld |
                           NSKeyValueObservingOptionInitial,
                       nullptr);
    suite->addObserver(prior, "pushToTalk",
                       NSKeyValueObservingOptionNew | NSKeyValueObservingOptionOld |
                           NSKeyValueObservingOptionPrior,
                       nullptr);
    // The Initial option delivers one record from within addObserver, before a write happens. It
    // carries the current value as new and has no old value, although Old was asked for too.
    ASSERT_EQ(initial->changes.size(), 1u);
    EXPECT_EQ(initial->changes[0][NSKeyValueChangeNewKey], Value(1));
    EXPECT_FALSE(initial->changes[0].contains(NSKeyValueChangeOldKey));

    suite->setInteger(2, "pushToTalk");
    // One write gives a Prior observer two records: the first, marked as prior, has the old 1 and
    // no new value; the second has the new 2 and kind 1, a setting.
    ASSERT_EQ(prior->changes.size(), 2u);
    EXPECT_EQ(prior->changes[0][NSKeyValueChangeNotificationIsPriorKey], Value(true));
    EXPECT_EQ(prior->changes[0][NSKeyValueChangeOldKey], Value(1));
    EXPECT_FALSE(prior->changes[0].contains(NSKeyValueChangeNewKey));
    EXPECT_EQ(prior->changes[1][NSKeyValueChangeNewKey], Value(2));
    EXPECT_EQ(prior->changes[1][NSKeyValueChangeKindKey], Value(1u));

    suite->removeObjectForKey("pushToTalk");
    // A removal reaches the observer as null under the new key, not as a missing entry.
    EXPECT_TRUE(initial->changes.back()[NSKeyValueChangeNewKey].isNull());
}

TEST_F(DefaultsTest, UnchangedWritesStillNotify) {
    auto suite = NSUserDefaults::initWithSuiteName(suiteName_);
    auto recorder = std::make_shared<Recorder>();
    suite->addObserver(recorder, "k", NSKeyValueObservingOptionNew, nullptr);
    suite->setBool(true, "k");
    suite->setBool(true, "k");
    EXPECT_EQ(recorder->changes.size(), 2u);
}

TEST_F(DefaultsTest, ObserversRemovedOrReleasedDuringDeliveryAreNotCalled) {
    auto suite = NSUserDefaults::initWithSuiteName(suiteName_);
    auto second = std::make_shared<Recorder>();
    auto first = std::make_shared<Recorder>();
    // Runs while the write to "k" is being delivered. It calls back into the suite, which would
    // deadlock if the store's lock were held, and it removes an observer whose turn has not yet
    // come.
    first->onChange = [&] { suite->removeObserver(second.get(), "k", nullptr); };
    suite->addObserver(first, "k", NSKeyValueObservingOptionNew, nullptr);
    suite->addObserver(second, "k", NSKeyValueObservingOptionNew, nullptr);
    suite->setBool(true, "k");
    EXPECT_EQ(first->changes.size(), 1u);
    EXPECT_TRUE(second->changes.empty());

    auto released = std::make_shared<Recorder>();
    suite->addObserver(released, "other", NSKeyValueObservingOptionNew, nullptr);
    // The registration holds a weak pointer, so this destroys the recorder while it is still
    // registered.
    released.reset();
    suite->setBool(true, "other");  // must not touch the released observer
    EXPECT_EQ(suite->observerCount("k"), 1u);
}

TEST_F(DefaultsTest, ObserversRunOnTheWritingThread) {
    auto suite = NSUserDefaults::initWithSuiteName(suiteName_);
    std::thread::id seen;
    struct ThreadRecorder : NSKeyValueObserver {
        std::thread::id* seen;
        void observeValueForKeyPath(const std::string&, NSObject*, const Dictionary*,
                                    void*) override {
            *seen = std::this_thread::get_id();
        }
    };
    auto observer = std::make_shared<ThreadRecorder>();
    observer->seen = &seen;
    suite->addObserver(observer, "k", NSKeyValueObservingOptionNew, nullptr);
    std::thread::id writer;
    std::thread t([&] {
        writer = std::this_thread::get_id();
        suite->setBool(true, "k");
    });
    // Joining first makes both ids readable here without a lock. A default thread id matches no
    // running thread, so the comparison also fails if the observer was not called.
    t.join();
    EXPECT_EQ(seen, writer);
}

TEST_F(DefaultsTest, ConcurrentWritersAndReadersKeepTheStoreConsistent) {
    auto suite = NSUserDefaults::initWithSuiteName(suiteName_);
    std::vector<std::thread> threads;
    // Each thread has a key of its own and ends with 49, so the result does not depend on how they
    // interleave. As a save covers the whole domain, an outdated save landing last would leave
    // some key below 49 in the file.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([suite, t] {
            for (int i = 0; i < 50; ++i) {
                suite->setInteger(i, "key" + std::to_string(t));
                (void)suite->dictionaryRepresentation();
            }
        });
    }
    for (auto& t : threads) t.join();
    NSUserDefaults::resetForTesting();
    auto again = NSUserDefaults::initWithSuiteName(suiteName_);
    for (int t = 0; t < 4; ++t) EXPECT_EQ(again->integerForKey("key" + std::to_string(t)), 49);
}
