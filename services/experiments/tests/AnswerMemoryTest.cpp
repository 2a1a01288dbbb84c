// The heap an experiments answer takes, from its inflated bytes to the
// snapshots made of it, counted at every malloc of the process: at most what
// the decoder allows its input (kAPMPBDecodeHeapPerInputByte per byte and
// the allowance), however the answer is shaped. Under a sanitizer the
// allocator is the sanitizer's and the test is skipped.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "services/experiments/tests/TaskManagerTestSupport.h"
#include "services/measurement/APMPBCells.h"
#include "services/measurement/tests/ProcessHeap.h"

namespace {

using Flag = sim::ExperimentsBackend::Flag;
using Experiment = sim::ExperimentsBackend::Experiment;

class AnswerMemoryTest : public TaskManagerFixture {};

TEST_F(AnswerMemoryTest, SnapshotsCostNoMoreThanTheDecoderAllows) {
    if (!kProcessHeapCounted) GTEST_SKIP() << "the sanitizer's allocator is not counted";
    struct Case {
        const char* what;
        std::size_t snapshots, experiments, flags;
        std::size_t nameLength;
        bool converts;  // else refused whole, within the same bound
    };
    // Each answer just under the largest an answer may inflate to. Flags of
    // three-letter names cost more than the limit allows once made into
    // snapshots; ordinary names fit.
    const Case cases[] = {
        {"1,000-flag experiments", 100, 4, 1000, 3, false},
        {"one flag per experiment", 100, 1500, 1, 3, false},
        {"1,000-flag experiments with 24-letter names", 100, 1, 1000, 24, true},
        {"long flag names", 100, 2, 200, 90, true},
    };
    makeTaskManager();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::map<std::string, std::vector<Experiment>> snapshots;
        for (std::size_t s = 0; s < c.snapshots; ++s) {
            std::vector<Experiment> experiments;
            for (std::size_t e = 0; e < c.experiments; ++e) {
                std::vector<Flag> flags;
                for (std::size_t f = 0; f < c.flags; ++f) {
                    std::string name = std::to_string(f);
                    name.insert(0, c.nameLength > name.size() ? c.nameLength - name.size() : 0,
                                'f');
                    flags.push_back(Flag{name, std::int64_t{1}});
                }
                experiments.push_back(Experiment{static_cast<std::int64_t>(e + 1), flags});
            }
            snapshots["sdk" + std::to_string(s)] = experiments;
        }
        const std::string bytes = sim::ExperimentsBackend::encodeResponse(snapshots, {}, false);
        snapshots.clear();
        ASSERT_LE(bytes.size(), kAPMExperimentMaxAnswerBytes);
        ASSERT_GE(bytes.size(), kAPMExperimentMaxAnswerBytes / 2);
        const Data data(bytes.begin(), bytes.end());

        const std::int64_t before = gHeapInUse.load();
        gHeapPeak = before;
        auto made = taskManager_->experimentSnapshotsFromData(data);
        const std::int64_t peak = gHeapPeak.load() - before;
        EXPECT_EQ(made.has_value(), c.converts);
        if (made) {
            EXPECT_EQ(made->size(), c.snapshots);
        }
        const double ratio = static_cast<double>(peak) / static_cast<double>(bytes.size());
        std::printf("%s: %zu bytes, peak %lld bytes, %.1fx\n", c.what, bytes.size(),
                    static_cast<long long>(peak), ratio);
        EXPECT_LE(static_cast<std::size_t>(peak),
                  bytes.size() * kAPMPBDecodeHeapPerInputByte + kAPMPBDecodeHeapAllowance);
    }
}

}  // namespace
