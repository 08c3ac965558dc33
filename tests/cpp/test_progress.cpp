// Progress events: the sequence each operation reports (stage names, done never decreasing, a
// first event at 0 and a last one at the total, totals that count what the stage says), always
// from the thread that runs the operation.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/messages.h"
#include "format/h5_utils.h"
#include "search/searchEngine.h"
#include "store/fpstore.h"
#include "store/storeCheck.h"
#include "test_fixtures.h"

namespace {

constexpr int kBits = 128;

struct Event {
    std::string stage;
    uint64_t done;
    uint64_t total;
    std::thread::id thread;
};

// One run of a stage: its events from a done == 0 event on.
using Run = std::vector<Event>;

// A fingerprint text of kBits bits with `ones` random bits set.
std::string randomText(std::mt19937& rng, int ones) {
    std::vector<int> positions(kBits);
    for (int i = 0; i < kBits; ++i) positions[static_cast<size_t>(i)] = i;
    std::shuffle(positions.begin(), positions.end(), rng);
    std::string text(kBits, '0');
    for (int i = 0; i < ones; ++i) text[static_cast<size_t>(positions[static_cast<size_t>(i)])] = '1';
    return text;
}

// Molecules with the given popcounts, ids "<prefix><n>".
FingerprintTuples molecules(unsigned seed, const std::vector<int>& popcounts, const std::string& prefix) {
    std::mt19937 rng(seed);
    FingerprintTuples tuples;
    for (size_t i = 0; i < popcounts.size(); ++i)
        tuples.emplace_back(prefix + std::to_string(i), randomText(rng, popcounts[i]), "C");
    return tuples;
}

class ProgressTest : public kelvaro_test::TempDirTest {
  protected:
    static void SetUpTestSuite() { utils::silenceHdf5ErrorPrinting(); }

    void SetUp() override {
        TempDirTest::SetUp();
        path_ = file("store.h5");
        messages::setHandler([](messages::Stream, const std::string&) {});  // keeps the lines out of the log
        messages::setProgressHandler([this](const std::string& stage, uint64_t done, uint64_t total) {
            events_.push_back({stage, done, total, std::this_thread::get_id()});
        });
    }

    void TearDown() override {
        messages::setProgressHandler({});
        messages::setHandler({});
    }

    std::unique_ptr<FingerprintStore> open(const std::string& mode, float threshold = 0.5f, bool parallel = false) {
        return std::make_unique<FingerprintStore>(path_, 15, mode, kBits, "", "", threshold, "memory", parallel);
    }

    // Runs f and returns the events it reported; every one must come from this thread.
    std::vector<Event> eventsOf(const std::function<void()>& f) {
        events_.clear();
        f();
        for (const Event& e : events_) EXPECT_EQ(e.thread, std::this_thread::get_id()) << e.stage;
        return events_;
    }

    std::string path_;
    std::vector<Event> events_;
};

// The runs of each stage, checked: a run starts at 0, keeps its total, never goes back, and ends
// at its total.
std::map<std::string, std::vector<Run>> runsOf(const std::vector<Event>& events) {
    std::map<std::string, std::vector<Run>> runs;
    for (const Event& e : events) {
        std::vector<Run>& stageRuns = runs[e.stage];
        if (e.done == 0 && (stageRuns.empty() || stageRuns.back().back().done == stageRuns.back().back().total))
            stageRuns.emplace_back();
        if (stageRuns.empty()) {
            ADD_FAILURE() << e.stage << ": the first event has done " << e.done;
            stageRuns.emplace_back();
        }
        Run& run = stageRuns.back();
        if (!run.empty()) {
            EXPECT_EQ(e.total, run.back().total) << e.stage << ": the total changed within a run";
            EXPECT_GE(e.done, run.back().done) << e.stage << ": done went back";
        }
        EXPECT_LE(e.done, e.total) << e.stage;
        run.push_back(e);
    }
    for (const auto& [stage, stageRuns] : runs) {
        for (const Run& run : stageRuns) {
            EXPECT_EQ(run.front().done, 0u) << stage;
            EXPECT_EQ(run.back().done, run.back().total) << stage << ": the run did not end at its total";
        }
    }
    return runs;
}

std::vector<uint64_t> doneOf(const Run& run) {
    std::vector<uint64_t> done;
    for (const Event& e : run) done.push_back(e.done);
    return done;
}

std::set<std::string> stagesOf(const std::vector<Event>& events) {
    std::set<std::string> stages;
    for (const Event& e : events) stages.insert(e.stage);
    return stages;
}

// Popcounts 20 (three molecules), 31 (two), 40 and 52 (one each), given out of order.
const std::vector<int> kPopcounts = {31, 20, 52, 20, 40, 31, 20};

TEST_F(ProgressTest, AppendReportsMoleculesPerBinAndEndsWithTheTable) {
    auto store = open("w");
    const auto events = eventsOf([&] { store->AppendFingerprints(molecules(1, kPopcounts, "m")); });
    EXPECT_EQ(stagesOf(events), std::set<std::string>{"append"});
    const auto runs = runsOf(events);
    ASSERT_EQ(runs.at("append").size(), 1u);
    // Bins in ascending popcount: 20 (3), 31 (2), 40 (1), then 52 and the table (7).
    EXPECT_EQ(doneOf(runs.at("append")[0]), (std::vector<uint64_t>{0, 3, 5, 6, 7}));
    EXPECT_EQ(runs.at("append")[0].back().total, 7u);

    // One bin: a first and a last event.
    const auto single = eventsOf([&] { store->AppendFingerprints(molecules(2, {44, 44}, "s")); });
    EXPECT_EQ(doneOf(runsOf(single).at("append")[0]), (std::vector<uint64_t>{0, 2}));
    // Nothing appended, nothing reported; a refused append neither.
    EXPECT_TRUE(eventsOf([&] { store->AppendFingerprints({}); }).empty());
    EXPECT_TRUE(eventsOf([&] {
                    EXPECT_THROW(store->AppendFingerprints(molecules(1, {20}, "m")), std::invalid_argument);
                }).empty());
    store->close();
}

TEST_F(ProgressTest, ClusteringCountsTheRecordsOfTheBinsItClusters) {
    auto store = open("w");
    store->AppendFingerprints(molecules(1, kPopcounts, "m"));
    const auto first = eventsOf([&] { store->performInnerClusteringAndWrite(); });
    EXPECT_EQ(stagesOf(first), std::set<std::string>{"cluster"});
    EXPECT_EQ(doneOf(runsOf(first).at("cluster")[0]), (std::vector<uint64_t>{0, 3, 5, 6, 7}));

    // Only the bins an append changed are clustered again; nothing to do is one event at 0 of 0.
    store->AppendFingerprints(molecules(3, {40, 60, 60}, "late"));
    const auto second = eventsOf([&] { store->performInnerClusteringAndWrite(); });
    EXPECT_EQ(doneOf(runsOf(second).at("cluster")[0]), (std::vector<uint64_t>{0, 2, 4}));
    const auto nothing = eventsOf([&] { store->performInnerClusteringAndWrite(); });
    ASSERT_EQ(nothing.size(), 1u);
    EXPECT_EQ(nothing[0].done, 0u);
    EXPECT_EQ(nothing[0].total, 0u);

    // A new threshold clusters again every bin it changes: not the dense bins (more than a quarter
    // of the 128 bits set), which are clustered at 0.8 whatever the store's threshold below it.
    const auto redo = eventsOf([&] { store->reDoInnerClusteringInMemory(0.8f); });
    EXPECT_EQ(doneOf(runsOf(redo).at("cluster")[0]), (std::vector<uint64_t>{0, 3, 5}));
    const auto redoAll = eventsOf([&] { store->reDoInnerClusteringInMemory(0.9f); });
    EXPECT_EQ(doneOf(runsOf(redoAll).at("cluster")[0]), (std::vector<uint64_t>{0, 3, 5, 7, 8, 10}));
    store->close();
}

TEST_F(ProgressTest, UpdateReportsItsMoleculesThenTheClusteringOfTheBinsItTouched) {
    {
        auto store = open("w");
        store->AppendFingerprints(molecules(1, kPopcounts, "m"));
        store->performInnerClusteringAndWrite();
        store->close();
    }
    auto store = open("a");
    // m2 moves from bin 52 to bin 33, m0 stays in 31, "new" arrives in 20.
    FingerprintTuples changes = molecules(5, {33, 31, 20}, "x");
    std::get<0>(changes[0]) = "m2";
    std::get<0>(changes[1]) = "m0";
    std::get<0>(changes[2]) = "new";
    const auto events = eventsOf([&] { store->updateFingerprints(changes); });
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[0].stage, "update");
    EXPECT_EQ(events[1].stage, "update");
    EXPECT_EQ(doneOf(runsOf(events).at("update")[0]), (std::vector<uint64_t>{0, 3}));
    // Bins 20 (4 records), 31 (2), 33 (1) and 52 (1, vacated) are clustered again.
    const auto runs = runsOf(events);
    ASSERT_EQ(runs.at("cluster").size(), 1u);
    EXPECT_EQ(doneOf(runs.at("cluster")[0]), (std::vector<uint64_t>{0, 4, 6, 7, 8}));
    EXPECT_EQ(stagesOf(events), (std::set<std::string>{"update", "cluster"}));
    store->close();
}

TEST_F(ProgressTest, CheckReportsBinsOnceAndLoadingReportsBins) {
    {
        auto store = open("w");
        store->AppendFingerprints(molecules(1, kPopcounts, "m"));
        store->performInnerClusteringAndWrite();
        store->close();
    }
    const auto check = eventsOf([&] { EXPECT_TRUE(checkStore(path_, false).ok()); });
    EXPECT_EQ(stagesOf(check), std::set<std::string>{"check"});
    EXPECT_EQ(doneOf(runsOf(check).at("check")[0]), (std::vector<uint64_t>{0, 1, 2, 3, 4}));
    // A repair checks twice but reports the first pass only.
    const auto repair = eventsOf([&] { EXPECT_TRUE(checkStore(path_, true).ok()); });
    EXPECT_EQ(runsOf(repair).at("check").size(), 1u);

    for (const std::string mode : {"memory", "memory-stepped", "disk"}) {
        SCOPED_TRACE(mode);
        const auto load = eventsOf([&] { FPSearchEngine(path_, mode).close(); });
        EXPECT_EQ(stagesOf(load), std::set<std::string>{"load"});
        EXPECT_EQ(doneOf(runsOf(load).at("load")[0]), (std::vector<uint64_t>{0, 1, 2, 3, 4}));
    }
}

TEST_F(ProgressTest, EmptyStoreLoadsAndChecksAsOneEventAtZero) {
    open("w")->close();
    for (const auto& run : {std::function<void()>([&] { FPSearchEngine(path_, "memory").close(); }),
                            std::function<void()>([&] { checkStore(path_, false); })}) {
        const auto events = eventsOf(run);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].done, 0u);
        EXPECT_EQ(events[0].total, 0u);
    }
}

TEST_F(ProgressTest, ParallelClusteringReportsFromTheCallingThreadOnly) {
    kelvaro_test::OmpThreadCount threads;
    threads.set(2);
    // Far more clusters than the parallel search starts at: unrelated fingerprints of one popcount.
    std::vector<int> popcounts(1500, 40);
    auto store = open("w", 0.9f, true);
    store->AppendFingerprints(molecules(8, popcounts, "p"));
    const auto events = eventsOf([&] { store->performInnerClusteringAndWrite(); });
    EXPECT_EQ(doneOf(runsOf(events).at("cluster")[0]), (std::vector<uint64_t>{0, 1500}));
    store->close();
}

}  // namespace
