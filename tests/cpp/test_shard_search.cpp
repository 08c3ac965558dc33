// Several stores searched as one collection, and the thread pool that shares the work.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "store/fpstore.h"
#include "search/searchEngine.h"
#include "shard/shardSearch.h"
#include "query_texts.h"
#include "test_fixtures.h"
#include "shard/workerPool.h"

namespace {

// ---------------------------------------------------------------- the pool

TEST(WorkerPool, RunsEveryIndexOnceForAnyCountOfTasksAndThreads) {
    // Every combination of 1, 2, 3 and 8 threads with 0 to 50 tasks; n of 0 checks that an empty
    // run returns.
    for (int threads : {1, 2, 3, 8}) {
        for (size_t n : {0, 1, 2, 3, 7, 50}) {
            // The counters are atomic because several pool threads may increment them at the same
            // time.
            std::vector<std::atomic<int>> calls(n);
            // Threads woken ahead of a run take part in it like any other (or in a later one).
            if (n % 2 == 1) WorkerPool::shared().prepare(threads);
            // `run` calls the function once for each index in [0, n) and returns once all calls
            // are finished; the check below relies on that.
            WorkerPool::shared().run(n, threads, [&](size_t i) { calls[i]++; });
            for (size_t i = 0; i < n; ++i) EXPECT_EQ(calls[i].load(), 1) << "n " << n << " threads " << threads;
        }
    }
}

// Records how many tasks are in flight at once and which threads ran them, and checks both against
// the requested thread count.
TEST(WorkerPool, UsesNoMoreThreadsThanAsked) {
    for (int threads : {1, 2, 3}) {
        // `running` is the number of tasks in progress, and `most` is the highest value it
        // reached.
        std::atomic<int> running{0}, most{0};
        std::mutex mutex;
        std::set<std::thread::id> seen;
        WorkerPool::shared().run(12, threads, [&](size_t) {
            const int now = ++running;
            int prev = most.load();
            // Raises `most` to `now` unless another thread has already stored something larger; on
            // failure, `compare_exchange_weak` reloads `prev` and the loop tries again.
            while (now > prev && !most.compare_exchange_weak(prev, now)) {
            }
            {
                std::lock_guard<std::mutex> lock(mutex);
                seen.insert(std::this_thread::get_id());
            }
            // The sleep keeps tasks overlapping, so if more threads than asked were used, that
            // would show in `most`.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            --running;
        });
        EXPECT_LE(most.load(), threads);
        EXPECT_LE(seen.size(), static_cast<size_t>(threads));
        // With one thread, the calling thread runs every task itself.
        if (threads == 1) {
            EXPECT_EQ(seen, std::set<std::thread::id>{std::this_thread::get_id()});
        }
    }
}

// Tasks 3 and 5 of 40 throw. The test checks which exception `run` rethrows, that not every task
// ran, and that a following run on the same pool completes all its tasks.
TEST(WorkerPool, RethrowsTheLowestFailingIndexAndStaysUsable) {
    for (int threads : {1, 2, 4}) {
        std::atomic<int> ran{0};
        try {
            WorkerPool::shared().run(40, threads, [&](size_t i) {
                ++ran;
                if (i == 3 || i == 5) throw std::runtime_error("task " + std::to_string(i));
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            });
            // This line is reached only if `run` returned without throwing.
            FAIL() << "no exception";
        } catch (const std::runtime_error& e) {
            // One thread stops at the first failure. With several, task 5 may fail before task 3 is
            // handed out, and then task 3 is skipped; when both ran, the lower index wins.
            if (threads == 1) {
                EXPECT_EQ(std::string(e.what()), "task 3");
            } else {
                EXPECT_TRUE(std::string(e.what()) == "task 3" || std::string(e.what()) == "task 5") << e.what();
            }
        }
        // Each task sleeps 200 µs, so if the pool kept handing out work after a failure, all 40
        // tasks would have run.
        EXPECT_LT(ran.load(), 40) << "tasks went on after a failure";
        std::atomic<int> after{0};
        // The shared pool must still run every task after a run that failed.
        WorkerPool::shared().run(10, threads, [&](size_t) { ++after; });
        EXPECT_EQ(after.load(), 10);
    }
}

// Four threads each call `run` 200 times with 5 tasks that add i + 1. Each run adds 1 + 2 + 3 + 4
// + 5 = 15, so the total is 4 * 200 * 15 = 12000.
TEST(WorkerPool, ServesSeveralCallersAtOnce) {
    std::vector<std::thread> callers;
    std::atomic<long> total{0};
    for (int c = 0; c < 4; ++c)
        callers.emplace_back([&] {
            for (int round = 0; round < 200; ++round)
                WorkerPool::shared().run(5, 3, [&](size_t i) { total += static_cast<long>(i) + 1; });
        });
    for (std::thread& t : callers) t.join();
    EXPECT_EQ(total.load(), 4L * 200 * 15);
}

TEST(WorkerPool, ChildOfForkGetsAWorkingPool) {
    // The parent's pool threads do not exist in a child: using the pool there must not wait for them.
    WorkerPool::shared().run(8, 2, [](size_t) { std::this_thread::sleep_for(std::chrono::microseconds(100)); });
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    // In the child, `_exit` ends the process without running atexit handlers or static
    // destructors. The exit status is 0 only if all 16 tasks ran.
    if (child == 0) {
        std::atomic<int> calls{0};
        WorkerPool::shared().run(16, 2, [&](size_t) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            ++calls;
        });
        _exit(calls.load() == 16 ? 0 : 1);
    }
    int status = 0;
    // The parent polls with WNOHANG until a 20-second deadline, so a child stuck on the pool fails
    // the test instead of blocking it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    pid_t done = 0;
    while ((done = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // `done` is still 0 when the deadline passed with the child alive. The child is then killed
    // and reaped before the failure is reported.
    if (done == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the child hung on the pool";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---------------------------------------------------------------- merging

struct MergeCase {
    const char* name;
    // Each inner list holds one store's hits, already ordered best first with ties by id.
    std::vector<SearchResults> lists;  ///< what each store returned: its best, ties by id
    // How many hits to keep; INT_MAX keeps them all and 0 keeps none.
    int limits;
    SearchResults expected;
};

class MergeShardHitsTest : public ::testing::TestWithParam<MergeCase> {};

// Checks the merged list against the expected one, and also checks that every input list is left
// empty afterwards.
TEST_P(MergeShardHitsTest, KeepsTheBestWithTiesByIdAcrossStores) {
    // Copied out of the parameter because `mergeShardHits` empties the lists it is given.
    MergeCase c = GetParam();
    EXPECT_EQ(mergeShardHits(c.lists, c.limits), c.expected);
    for (const SearchResults& list : c.lists) EXPECT_TRUE(list.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MergeShardHitsTest,
    ::testing::Values(
        // Both stores end on the k-th similarity: the k-th place goes to the smaller id, whichever
        // store holds it.
        MergeCase{"tie_across_stores", {{{"a", 1.0f}, {"c", 0.5f}}, {{"b", 0.5f}}}, 2, {{"a", 1.0f}, {"b", 0.5f}}},
        MergeCase{"tie_kept_by_the_first_store", {{{"a", 1.0f}, {"b", 0.5f}}, {{"c", 0.5f}}}, 2,
                  {{"a", 1.0f}, {"b", 0.5f}}},
        // Everything one store returned ranks first.
        MergeCase{"one_store_first", {{{"e", 0.9f}, {"f", 0.6f}}, {{"a", 0.5f}}}, 2, {{"e", 0.9f}, {"f", 0.6f}}},
        MergeCase{"interleaved", {{{"e", 0.9f}, {"f", 0.6f}}, {{"a", 1.0f}, {"g", 0.6f}}}, 3,
                  {{"a", 1.0f}, {"e", 0.9f}, {"f", 0.6f}}},
        // Fewer hits than asked for.
        MergeCase{"short", {{{"x", 0.3f}}, {}}, 5, {{"x", 0.3f}}},
        // Every hit: merged by similarity, then id.
        MergeCase{"every_hit", {{{"b", 0.5f}}, {{"c", 0.7f}, {"a", 0.5f}}}, INT_MAX,
                  {{"c", 0.7f}, {"a", 0.5f}, {"b", 0.5f}}},
        MergeCase{"none_wanted", {{{"a", 1.0f}}}, 0, {}}),
    [](const ::testing::TestParamInfo<MergeCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- shards against one store

constexpr int kBits = 256;

using kelvaro_test::bitText;
using kelvaro_test::searchText;

// searchShards for query texts of kBits bits.
std::vector<SearchResults> searchShardTexts(const std::vector<FPSearchEngine*>& engines, const std::vector<std::string>& texts,
                                            const std::vector<float>& thresholds, int limits, int threads) {
    // Forwards to the shared helper with the fixed fingerprint size of 256 bits.
    return kelvaro_test::searchShardTexts(engines, texts, kBits, thresholds, limits, threads);
}

// Draws bit positions until `setBits` distinct ones are set, since `k` advances only on a position
// not already set. A `setBits` above `kBits` would therefore never finish.
std::vector<bool> randomFingerprint(std::mt19937& rng, int setBits) {
    std::vector<bool> fp(kBits, false);
    for (int k = 0; k < setBits;) {
        const size_t b = rng() % kBits;
        if (!fp[b]) fp[b] = true, ++k;
    }
    return fp;
}

// Analog series with many exact copies, so that k-best lists end inside ties, spread over three
// shards of unequal size; the same molecules also go into one store.
class ShardSearchTest : public ::testing::TestWithParam<std::string> {
  protected:
    static constexpr size_t kShards = 3;

    // Builds the stores once for the whole suite, shared by every test and every mode: the three
    // shards and the one store holding all their molecules together.
    static void SetUpTestSuite() {
        dir_ = std::make_unique<kelvaro_test::TempDir>();
        ASSERT_TRUE(dir_->created()) << dir_->error();
        std::mt19937 rng(99);
        std::vector<FingerprintTuples> shards(kShards);
        FingerprintTuples all;
        int id = 0;
        // 10 series, each a base with 14 to 18 bits set plus 14 variants, give 150 fingerprints in
        // total.
        for (int series = 0; series < 10; ++series) {
            const std::vector<bool> base = randomFingerprint(rng, 14 + series % 5);
            fps_.push_back(base);
            for (int v = 0; v < 14; ++v) {
                std::vector<bool> variant = base;
                // Variants 0, 3, 6, 9 and 12 stay exact copies, so each series has six equal
                // fingerprints. The others flip 1 to 4 random bits.
                if (v % 3 != 0)  // a third are copies of the base: ties at every similarity
                    for (int f = 0; f < 1 + v % 4; ++f) variant[rng() % kBits].flip();
                fps_.push_back(variant);
            }
        }
        for (const std::vector<bool>& fp : fps_) {
            // The names run from m0000 to m0149, so name order is the same as insertion order.
            char name[16];
            std::snprintf(name, sizeof name, "m%04d", id);
            // Unequal shares: shard 0 holds half, shard 2 a sixth.
            const size_t shard = (id % 6 < 3) ? 0 : (id % 6 < 5 ? 1 : 2);
            shards[shard].emplace_back(name, bitText(fp), "C");
            all.emplace_back(name, bitText(fp), "C");
            ++id;
        }
        // Creates a store, appends the tuples, clusters and writes them, and closes the store, so
        // it can later be opened by the search engines.
        auto build = [](const std::string& path, const FingerprintTuples& tuples) {
            FingerprintStore store(path, 15, "w", kBits, "", "", 0.3f, "memory", false);
            store.AppendFingerprints(tuples);
            store.performInnerClusteringAndWrite();
            store.close();
        };
        onePath_ = dir_->file("one.h5");
        build(onePath_, all);
        for (size_t s = 0; s < kShards; ++s) {
            shardPaths_.push_back(dir_->file("shard" + std::to_string(s) + ".h5"));
            build(shardPaths_.back(), shards[s]);
        }
    }

    static void TearDownTestSuite() {
        dir_.reset();
        fps_.clear();
        shardPaths_.clear();
    }

    // The queries are every ninth stored fingerprint (17 of them, from 0 to 144), three random
    // fingerprints with 16 bits set, and the empty fingerprint, for 21 in all.
    static std::vector<std::string> queries() {
        std::vector<std::string> qs;
        for (size_t m = 0; m < fps_.size(); m += 9) qs.push_back(bitText(fps_[m]));
        std::mt19937 rng(5);
        for (int r = 0; r < 3; ++r) qs.push_back(bitText(randomFingerprint(rng, 16)));
        qs.push_back(bitText(std::vector<bool>(kBits, false)));
        return qs;
    }

    // Each test opens fresh engines in the mode given by the parameter. `engines_` holds
    // non-owning pointers into `owned_` in shard order, and those pointers are what the shard
    // search takes.
    void SetUp() override {
        one_ = std::make_unique<FPSearchEngine>(onePath_, GetParam());
        for (const std::string& path : shardPaths_) owned_.push_back(std::make_unique<FPSearchEngine>(path, GetParam()));
        for (auto& engine : owned_) engines_.push_back(engine.get());
    }

    // Static members live for the whole suite and are released in TearDownTestSuite.
    static std::unique_ptr<kelvaro_test::TempDir> dir_;
    static std::vector<std::vector<bool>> fps_;
    static std::string onePath_;
    static std::vector<std::string> shardPaths_;
    // The single store holding every molecule, whose results the shard search must reproduce
    // exactly.
    std::unique_ptr<FPSearchEngine> one_;
    std::vector<std::unique_ptr<FPSearchEngine>> owned_;
    std::vector<FPSearchEngine*> engines_;
};

std::unique_ptr<kelvaro_test::TempDir> ShardSearchTest::dir_;
std::vector<std::vector<bool>> ShardSearchTest::fps_;
std::string ShardSearchTest::onePath_;
std::vector<std::string> ShardSearchTest::shardPaths_;

// For each threshold and limit, the results of the one store are compared with the shard search,
// run both as one batch and as single queries, with 1 to 3 threads.
TEST_P(ShardSearchTest, EqualsOneStoreHoldingEveryMoleculeTiesIncluded) {
    const std::vector<std::string> qs = queries();
    for (float threshold : {0.0f, 0.3f, 0.6f, 1.0f}) {
        for (int limits : {1, 3, 7, 40, INT_MAX}) {
            std::vector<SearchResults> expected;
            for (const std::string& q : qs) expected.push_back(searchText(*one_, q, threshold, limits));
            const std::vector<float> thresholds(qs.size(), threshold);
            for (int threads : {1, 2, 3}) {
                const std::string what = "threshold " + std::to_string(threshold) + " limits " +
                                         std::to_string(limits) + " threads " + std::to_string(threads);
                EXPECT_EQ(searchShardTexts(engines_, qs, thresholds, limits, threads), expected) << "batch, " << what;
                for (size_t q = 0; q < qs.size(); ++q)
                    EXPECT_EQ(searchShardTexts(engines_, {qs[q]}, {threshold}, limits, threads)[0], expected[q])
                        << "query " << q << ", " << what;
            }
        }
    }
}

// The coefficient of a call reaches every store, for single queries and batches alike.
TEST_P(ShardSearchTest, EveryCoefficientEqualsOneStoreHoldingEveryMolecule) {
    const std::vector<std::string> qs = queries();
    // Packs each query's text into `kBits / 64` = 4 words per row, the same layout `search` and
    // `QueryRows` read.
    const std::vector<uint64_t> rows = kelvaro_test::textRows(qs, kBits / 64);
    const size_t words = kBits / 64;
    for (const Similarity& similarity :
         {Similarity::dice(), Similarity::tversky(0.9, 0.1), Similarity::tversky(1.0, 0.0), Similarity::tversky(0.2, 1.5)}) {
        for (float threshold : {0.0f, 0.6f, 0.8f}) {
            for (int limits : {1, 7, INT_MAX}) {
                std::vector<SearchResults> expected;
                for (size_t q = 0; q < qs.size(); ++q)
                    expected.push_back(one_->search(rows.data() + q * words, words, threshold, limits, nullptr, similarity));
                const std::vector<float> thresholds(qs.size(), threshold);
                for (int threads : {1, 2}) {
                    const std::string what = similarity.name() + " threshold " + std::to_string(threshold) +
                                             " limits " + std::to_string(limits) + " threads " + std::to_string(threads);
                    // `QueryRows` is given the rows, the number of queries and the number of words
                    // per query.
                    EXPECT_EQ(searchShards(engines_, QueryRows{rows.data(), qs.size(), words}, thresholds, limits, threads,
                                           similarity),
                              expected)
                        << "batch, " << what;
                    for (size_t q = 0; q < qs.size(); ++q)
                        EXPECT_EQ(searchShards(engines_, QueryRows{rows.data() + q * words, 1, words}, {threshold}, limits,
                                               threads, similarity)[0],
                                  expected[q])
                            << "query " << q << ", " << what;
                }
            }
        }
    }
}

TEST_P(ShardSearchTest, StoresTakenThroughTheLadderInWindowsGiveTheSameAnswer) {
    // One cluster: every store alone, each from the floor of those before; the smallest store's
    // clusters: a window of one or two stores.
    uint64_t smallest = engines_[0]->clusterCount();
    for (const FPSearchEngine* engine : engines_) smallest = std::min(smallest, engine->clusterCount());
    const std::vector<std::string> qs = queries();
    // Window 1 versus the smallest store's cluster count plus the cluster count of store 2.
    for (uint64_t window : {uint64_t(1), smallest + engines_[2]->clusterCount()}) {
        // This changes a global setting, which is why it is set back at the end of the test.
        setStepsTogetherClusters(window);
        for (int limits : {1, 3, 40}) {
            std::vector<SearchResults> expected;
            for (const std::string& q : qs) expected.push_back(searchText(*one_, q, 0.0f, limits));
            for (int threads : {1, 2})
                EXPECT_EQ(searchShardTexts(engines_, qs, std::vector<float>(qs.size(), 0.0f), limits, threads), expected)
                    << "window " << window << " limits " << limits << " threads " << threads;
            // A single query run on one thread, for each window.
            EXPECT_EQ(searchShardTexts(engines_, {qs[1]}, {0.0f}, limits, 1)[0], expected[1]) << "window " << window;
        }
    }
    // Sets the global back to 4 << 20 (4194304), so that later tests do not run with the window
    // left by this one.
    setStepsTogetherClusters(uint64_t(4) << 20);
}

TEST_P(ShardSearchTest, EachQueryOfABatchKeepsItsOwnThreshold) {
    const std::vector<std::string> qs = queries();
    std::vector<float> thresholds;
    // The thresholds cycle through 0, 0.2, 0.4, 0.6 and 0.8 across the batch.
    for (size_t q = 0; q < qs.size(); ++q) thresholds.push_back(0.2f * static_cast<float>(q % 5));
    for (int limits : {2, INT_MAX}) {
        const auto got = searchShardTexts(engines_, qs, thresholds, limits, 2);
        ASSERT_EQ(got.size(), qs.size());
        for (size_t q = 0; q < qs.size(); ++q)
            EXPECT_EQ(got[q], searchText(*one_, qs[q], thresholds[q], limits)) << "query " << q << " limits " << limits;
    }
}

TEST_P(ShardSearchTest, AFailingStoreIsNamedAndBadArgumentsBlameNone) {
    const std::vector<std::string> qs = queries();
    const std::vector<float> thresholds(qs.size(), 0.5f);
    // A limit of 0 gives one empty list for each query, without an error.
    EXPECT_TRUE(searchShardTexts(engines_, qs, thresholds, 0, 2) == std::vector<SearchResults>(qs.size()));
    // No queries give no results.
    EXPECT_TRUE(searchShardTexts(engines_, {}, {}, 5, 2).empty());
    // Argument errors must come out as `std::invalid_argument` with `words` in the message. A
    // `ShardFailure` here counts as a failure, because it would blame a store for the caller's
    // mistake.
    auto expectInvalid = [&](auto&& call, const std::string& words) {
        try {
            call();
            ADD_FAILURE() << "no exception for " << words;
        } catch (const ShardFailure& e) {
            ADD_FAILURE() << "blamed shard " << e.shard() << ": " << e.what();
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(words), std::string::npos) << e.what();
        }
    };
    // Respectively: no stores, a threshold count that does not match the query count, a NaN
    // threshold, a negative limit, and zero threads.
    expectInvalid([&] { searchShardTexts({}, qs, thresholds, 5, 1); }, "no stores");
    expectInvalid([&] { searchShardTexts(engines_, qs, {0.5f}, 5, 1); }, "thresholds");
    expectInvalid([&] { searchShardTexts(engines_, {qs[0]}, {std::nanf("")}, 5, 1); }, "NaN");
    expectInvalid([&] { searchShardTexts(engines_, {qs[0]}, {0.5f}, -1, 1); }, "negative");
    expectInvalid([&] { searchShardTexts(engines_, {qs[0]}, {0.5f}, 5, 0); }, "threads");

    // Once store 1 is closed, both a single query and the full batch must raise a `ShardFailure`
    // naming index 1, with "closed" in the message.
    owned_[1]->close();
    for (size_t n : {size_t{1}, qs.size()}) {
        for (int threads : {1, 2}) {
            try {
                searchShardTexts(engines_, std::vector<std::string>(qs.begin(), qs.begin() + n),
                             std::vector<float>(n, 0.5f), 5, threads);
                ADD_FAILURE() << "no exception";
            } catch (const ShardFailure& e) {
                EXPECT_EQ(e.shard(), 1u);
                EXPECT_NE(std::string(e.what()).find("closed"), std::string::npos) << e.what();
            }
        }
    }
}

// ---------------------------------------------------------------- excluded molecules

std::string moleculeName(size_t m) {
    char name[32];
    std::snprintf(name, sizeof name, "m%04zu", m);
    return name;
}

size_t shardOf(size_t m) { return (m % 6 < 3) ? 0 : (m % 6 < 5 ? 1 : 2); }

// The brute force: every molecule not excluded, scored with the coefficient, at least the
// threshold, best first, ties by id, the first `limits`.
SearchResults bruteForce(const std::vector<std::vector<bool>>& fps, const std::set<std::string>& excluded,
                         const std::vector<bool>& query, const Similarity& similarity, float threshold, int limits) {
    // The query's popcount is needed by the coefficient together with the common and stored
    // counts.
    uint64_t queryBits = 0;
    for (bool bit : query) queryBits += bit;
    SearchResults kept;
    for (size_t m = 0; m < fps.size(); ++m) {
        if (excluded.count(moleculeName(m))) continue;
        uint64_t bits = 0, common = 0;
        for (size_t b = 0; b < fps[m].size(); ++b) {
            bits += fps[m][b];
            common += fps[m][b] && query[b];
        }
        const float score = similarity.score(common, queryBits, bits);
        if (score >= threshold) kept.emplace_back(moleculeName(m), score);
    }
    // Highest score first, then ascending id, so a tie at the last kept place goes to the smaller
    // id.
    std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
        return std::get<1>(a) != std::get<1>(b) ? std::get<1>(a) > std::get<1>(b) : std::get<0>(a) < std::get<0>(b);
    });
    // INT_MAX stands for no limit.
    if (limits != INT_MAX && kept.size() > static_cast<size_t>(limits)) kept.resize(static_cast<size_t>(limits));
    return kept;
}

// Which molecules a case leaves out, chosen from the queries' unexcluded answers where it matters.
struct ExcludeCase {
    // `choose` is given the stored fingerprints and the query bit vectors, and returns the names
    // to exclude.
    const char* name;
    std::function<std::set<std::string>(const std::vector<std::vector<bool>>& fps,
                                        const std::vector<std::vector<bool>>& queries)>
        choose;
};

// For every query, the molecule at its k-th place (k = 3) of a top-k search at threshold 0.
std::set<std::string> kthBest(const std::vector<std::vector<bool>>& fps, const std::vector<std::vector<bool>>& queries,
                              bool tiedOnly) {
    // `ranked[2]` is the third place. At least four hits are needed, because `ranked[3]` is read
    // to test for a tie.
    std::set<std::string> out;
    for (const std::vector<bool>& query : queries) {
        const SearchResults ranked = bruteForce(fps, {}, query, Similarity::tanimoto(), 0.0f, INT_MAX);
        if (ranked.size() < 4) continue;
        // tiedOnly: the k-th place only when the next molecule ties with it, so the floor falls
        // on a tie that the next id must win.
        if (!tiedOnly || std::get<1>(ranked[2]) == std::get<1>(ranked[3])) out.insert(std::get<0>(ranked[2]));
    }
    return out;
}

// Built once on first use and returned by reference for every mode.
const std::vector<ExcludeCase>& excludeCases() {
    static const std::vector<ExcludeCase> cases = {
        {"none", [](const auto&, const auto&) { return std::set<std::string>{}; }},
        {"every_fourth",
         [](const auto& fps, const auto&) {
             std::set<std::string> out;
             // m0000, m0004, m0008 and so on.
             for (size_t m = 0; m < fps.size(); m += 4) out.insert(moleculeName(m));
             return out;
         }},
        {"every_molecule_of_a_store",
         [](const auto& fps, const auto&) {
             std::set<std::string> out;
             // All of shard 1's molecules, leaving that store with nothing to return.
             for (size_t m = 0; m < fps.size(); ++m)
                 if (shardOf(m) == 1) out.insert(moleculeName(m));
             return out;
         }},
        {"every_molecule", [](const auto& fps, const auto&) {
             std::set<std::string> out;
             for (size_t m = 0; m < fps.size(); ++m) out.insert(moleculeName(m));
             return out;
         }},
        {"the_best_of_each_query",
         [](const auto& fps, const auto& queries) {
             std::set<std::string> out;
             for (const auto& query : queries) {
                 // The top five Tanimoto hits of each query, so that every query loses its best
                 // answers.
                 const SearchResults ranked = bruteForce(fps, {}, query, Similarity::tanimoto(), 0.0f, 5);
                 for (const auto& hit : ranked) out.insert(std::get<0>(hit));
             }
             return out;
         }},
        {"the_kth_best", [](const auto& fps, const auto& queries) { return kthBest(fps, queries, false); }},
        {"the_kth_best_tied_with_the_next", [](const auto& fps, const auto& queries) { return kthBest(fps, queries, true); }},
    };
    return cases;
}

// Each store leaves out the molecules of the case it holds; the sets of the other stores also
// name molecules they do not hold (and one unknown id, and one too long for any store), which
// must change nothing.
TEST_P(ShardSearchTest, ExcludedMoleculesNeverComeBackNorRaiseTheFloor) {
    const std::vector<std::string> qs = queries();
    std::vector<std::vector<bool>> queryBits;
    for (const std::string& q : qs) {
        std::vector<bool> bits(kBits);
        // Query texts hold one '0' or '1' character per bit.
        for (size_t b = 0; b < kBits; ++b) bits[b] = q[b] == '1';
        queryBits.push_back(bits);
    }
    const size_t words = kBits / 64;
    const std::vector<uint64_t> rows = kelvaro_test::textRows(qs, words);
    // The id width in words, taken from the first store's layout, is used to size each excluded
    // set.
    const size_t idWords = engines_[0]->store()->layout().idWords;
    // The global plain-scan setting is saved here and restored at the end of the test.
    const uint64_t plainBefore = plainScanMembers();
    for (const ExcludeCase& c : excludeCases()) {
        const std::set<std::string> excluded = c.choose(fps_, queryBits);
        std::vector<std::vector<std::string>> perStore(kShards);
        // `substr(1)` drops the "m", and the number gives the molecule's index, which `shardOf`
        // maps to its store.
        for (const std::string& id : excluded) perStore[shardOf(static_cast<size_t>(std::stoi(id.substr(1))))].push_back(id);
        // Store 2 also names ids of store 0, an unknown one and one longer than any id the stores hold.
        for (const std::string& id : perStore[0]) perStore[2].push_back(id);
        perStore[2].push_back("unknown");
        // One character longer than `idWords` words of 8 bytes can hold.
        perStore[2].push_back(std::string(idWords * 8 + 1, 'm'));
        std::vector<std::unique_ptr<ExcludedIds>> sets;
        ShardSearchOptions options;
        for (size_t s = 0; s < kShards; ++s) {
            sets.push_back(std::make_unique<ExcludedIds>(idWords, perStore[s]));
            // Store 1 gets a null pointer when its list is empty, so a store with no excluded set
            // is covered too.
            options.excluded.push_back(s == 1 && perStore[s].empty() ? nullptr : sets.back().get());
        }
        for (const Similarity& similarity : {Similarity::tanimoto(), Similarity::dice(), Similarity::tversky(0.9, 0.1)}) {
            for (float threshold : {0.0f, 0.6f, 1.0f}) {
                for (int limits : {1, 3, 7, INT_MAX}) {
                    std::vector<SearchResults> expected;
                    for (const auto& q : queryBits)
                        expected.push_back(bruteForce(fps_, excluded, q, similarity, threshold, limits));
                    const std::vector<float> thresholds(qs.size(), threshold);
                    for (bool inOrder : {false, true}) {
                        for (uint64_t plain : {plainBefore, uint64_t(0)}) {
                            if (!inOrder && plain == 0) continue;  // only in order scans plainly
                            // Runs both with the saved value and with 0, the latter only for
                            // in-order searches.
                            setPlainScanMembers(plain);
                            options.inOrder = inOrder;
                            for (int threads : {1, 2}) {
                                const std::string what = std::string(c.name) + ", " + similarity.name() +
                                                         " threshold " + std::to_string(threshold) + " limits " +
                                                         std::to_string(limits) + " in order " +
                                                         std::to_string(inOrder) + " plain " + std::to_string(plain) +
                                                         " threads " + std::to_string(threads);
                                EXPECT_EQ(searchShards(engines_, QueryRows{rows.data(), qs.size(), words}, thresholds,
                                                       limits, threads, similarity, options),
                                          expected)
                                    << "batch, " << what;
                                for (size_t q = 0; q < qs.size(); ++q)
                                    EXPECT_EQ(searchShards(engines_, QueryRows{rows.data() + q * words, 1, words},
                                                           {threshold}, limits, threads, similarity, options)[0],
                                              expected[q])
                                        << "query " << q << ", " << what;
                            }
                        }
                    }
                }
            }
        }
    }
    setPlainScanMembers(plainBefore);
}

TEST_P(ShardSearchTest, ExcludedIdsMustMatchTheStores) {
    const std::vector<std::string> qs = queries();
    const size_t words = kBits / 64;
    const std::vector<uint64_t> rows = kelvaro_test::textRows(qs, words);
    const size_t idWords = engines_[0]->store()->layout().idWords;
    const ExcludedIds right(idWords, {"m0001"});
    // One word wider than the stores' ids.
    const ExcludedIds wider(idWords + 1, {"m0001"});
    auto expectInvalid = [&](const ShardSearchOptions& options, const std::string& words_) {
        try {
            searchShards(engines_, QueryRows{rows.data(), qs.size(), words}, std::vector<float>(qs.size(), 0.5f), 5, 1,
                         Similarity::tanimoto(), options);
            ADD_FAILURE() << "no exception for " << words_;
        } catch (const ShardFailure& e) {
            ADD_FAILURE() << "blamed shard " << e.shard() << ": " << e.what();
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(words_), std::string::npos) << e.what();
        }
    };
    // One set for three stores.
    ShardSearchOptions tooFew;
    tooFew.excluded = {&right};
    expectInvalid(tooFew, "sets of excluded ids");
    ShardSearchOptions otherWidth;
    // Store 1's set has the wrong width. The null entry for store 2 must not be the reason for the
    // error.
    otherWidth.excluded = {&right, &wider, nullptr};
    expectInvalid(otherWidth, "store 1");
    // Width 0 throws.
    EXPECT_THROW(ExcludedIds(0, {"a"}), std::invalid_argument);
    // Each id once, however often given; an id longer than the store's ids is dropped.
    EXPECT_EQ(ExcludedIds(idWords, {"m0001", "m0002", "m0001", std::string(idWords * 8 + 1, 'x')}).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Modes, ShardSearchTest, ::testing::Values("memory", "memory-stepped", "disk"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             // gtest test names allow only letters, digits and underscores, so
                             // "memory-stepped" becomes "memory_stepped".
                             std::string name = info.param;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

}  // namespace
