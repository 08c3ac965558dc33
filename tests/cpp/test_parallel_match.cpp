// parallelFirstMatch: the OpenMP search for the first matching cluster. With the default
// runtime settings (cancellation off) it must return the smallest matching index for any
// thread count, and an exception thrown by the predicate inside the parallel region must
// reach the caller intact instead of terminating the process.

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cluster/innerClustering.h"
#include "test_fixtures.h"

namespace {

struct MatchCase {
    const char* name;
    long n;
    std::vector<long> matching;  // indices for which the predicate holds
    long expected;               // smallest matching index below n, or -1
};

const MatchCase kMatchCases[] = {
    {"n0_none", 0, {}, -1},
    {"n0_index_outside", 0, {0}, -1},
    {"n1_none", 1, {}, -1},
    {"n1_single", 1, {0}, 0},
    {"n7_none", 7, {}, -1},
    {"n7_first", 7, {0}, 0},
    {"n7_last", 7, {6}, 6},
    {"n7_several", 7, {6, 3, 5}, 3},
    {"n7_outside_only", 7, {7, 100}, -1},
    {"n1001_none", 1001, {}, -1},
    {"n1001_last", 1001, {1000}, 1000},
    {"n1001_ends_and_middle", 1001, {1000, 500, 0}, 0},
    {"n1001_second_half_pair", 1001, {999, 501}, 501},
    {"n5000_none", 5000, {}, -1},
    {"n5000_single_middle", 5000, {2500}, 2500},
    {"n5000_several_late", 5000, {4999, 2600, 2501}, 2501},
    {"n5000_one_per_quarter", 5000, {4000, 2700, 1300, 1234}, 1234},
    {"n5000_dense_tail", 5000, {4996, 4997, 4998, 4999}, 4996},
};

class ParallelFirstMatchTest : public kelvaro_test::OmpThreadsTest,
                               public ::testing::WithParamInterface<std::tuple<MatchCase, int>> {
  protected:
    void SetUp() override {
        if (omp_get_cancellation())
            GTEST_SKIP() << "OMP_CANCELLATION is enabled: the smallest index is not guaranteed then";
        useThreads(std::get<1>(GetParam()));
    }
};

TEST_P(ParallelFirstMatchTest, ReturnsSmallestMatchingIndex) {
    const MatchCase& c = std::get<0>(GetParam());
    const std::set<long> matching(c.matching.begin(), c.matching.end());
    std::atomic<long> calls{0};
    std::atomic<long> outOfRange{0};
    const long found = parallelFirstMatch(c.n, [&](long i) {
        calls.fetch_add(1);
        if (i < 0 || i >= c.n) outOfRange.fetch_add(1);
        return matching.count(i) != 0;
    });
    EXPECT_EQ(found, c.expected);
    EXPECT_EQ(outOfRange.load(), 0) << "predicate called outside [0, n)";
    EXPECT_LE(calls.load(), c.n) << "an index was tested more than once";
    if (c.expected == -1) {
        EXPECT_EQ(calls.load(), c.n) << "without a match every index must be tested";
    }
}

std::string caseName(const ::testing::TestParamInfo<std::tuple<MatchCase, int>>& info) {
    return std::string(std::get<0>(info.param).name) + "_threads" + std::to_string(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Table, ParallelFirstMatchTest,
                         ::testing::Combine(::testing::ValuesIn(kMatchCases), ::testing::Values(1, 2, 3, 8)),
                         caseName);

TEST(ParallelFirstMatch, SlowLaterMatchDoesNotReplaceAnEarlierOne) {
    // Index 0 matches after a short pause; the first index of every other thread's range matches
    // too, but answers only after a longer pause, when index 0 has been recorded (the other
    // threads start testing their first index before that). The result must stay 0.
    if (omp_get_cancellation()) GTEST_SKIP() << "OMP_CANCELLATION is enabled";
    kelvaro_test::OmpThreadCount threadCount;
    const long n = 5000;
    for (int threads : {2, 4}) {
        threadCount.set(threads);
        std::set<long> slow;
        for (int t = 1; t < threads; ++t) slow.insert(t * n / threads);  // static schedule range starts
        const long found = parallelFirstMatch(n, [&](long i) {
            if (i == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                return true;
            }
            if (slow.count(i) != 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(60));
                return true;
            }
            return false;
        });
        EXPECT_EQ(found, 0) << threads << " threads";
    }
}

// ---------------------------------------------------------------- exceptions

class ClusterReadError : public std::runtime_error {
  public:
    ClusterReadError(const std::string& what, long index) : std::runtime_error(what), index(index) {}
    long index;
};

struct ThrowCase {
    const char* name;
    long n;
    long throwAt;
    std::vector<long> matching;  // indices that match (none of them below throwAt, so throwAt is always tested)
};

const ThrowCase kThrowCases[] = {
    {"first_index", 5000, 0, {}},
    {"middle_no_match", 5000, 1234, {}},
    {"last_index", 5000, 4999, {}},
    {"match_after_the_throw", 5000, 5, {10, 4000}},
    {"small_loop", 7, 3, {6}},
    {"just_above_parallel_limit", 1001, 1000, {}},
};

class ParallelFirstMatchThrowTest : public kelvaro_test::OmpThreadsTest,
                                    public ::testing::WithParamInterface<std::tuple<ThrowCase, int>> {
  protected:
    void SetUp() override {
        if (omp_get_cancellation())
            GTEST_SKIP() << "OMP_CANCELLATION is enabled: a cancelled thread may not reach the throwing index";
        useThreads(std::get<1>(GetParam()));
    }
};

TEST_P(ParallelFirstMatchThrowTest, ExceptionArrivesIntactAfterTheLoop) {
    const ThrowCase& c = std::get<0>(GetParam());
    const std::set<long> matching(c.matching.begin(), c.matching.end());
    const std::string message = "cluster " + std::to_string(c.throwAt) + " could not be read";
    auto predicate = [&](long i) -> bool {
        if (i == c.throwAt) throw ClusterReadError(message, i);
        return matching.count(i) != 0;
    };
    // The standard base type with its message, as the clustering code lets it propagate.
    EXPECT_THROW(
        {
            try {
                parallelFirstMatch(c.n, predicate);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), message.c_str());
                throw;
            }
        },
        std::runtime_error);
    // The dynamic type and its payload survive the trip out of the parallel region.
    try {
        parallelFirstMatch(c.n, predicate);
        ADD_FAILURE() << "no exception";
    } catch (const ClusterReadError& e) {
        EXPECT_EQ(e.index, c.throwAt);
        EXPECT_EQ(std::string(e.what()), message);
    } catch (...) {
        ADD_FAILURE() << "exception of another type";
    }
}

std::string throwCaseName(const ::testing::TestParamInfo<std::tuple<ThrowCase, int>>& info) {
    return std::string(std::get<0>(info.param).name) + "_threads" + std::to_string(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Table, ParallelFirstMatchThrowTest,
                         ::testing::Combine(::testing::ValuesIn(kThrowCases), ::testing::Values(1, 2, 4)),
                         throwCaseName);

TEST(ParallelFirstMatchThrow, EveryIndexThrowingGivesOneOfTheMessages) {
    // Each thread's range throws at every index: exactly one exception comes out, one of those thrown.
    const long n = 3000;
    try {
        parallelFirstMatch(n, [](long i) -> bool { throw std::runtime_error("index " + std::to_string(i)); });
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        ASSERT_EQ(what.rfind("index ", 0), 0u) << what;
        const long index = std::stol(what.substr(6));
        EXPECT_GE(index, 0);
        EXPECT_LT(index, n);
    }
}

TEST(ParallelFirstMatchThrow, RepeatedFailuresLeaveTheRuntimeUsable) {
    if (omp_get_cancellation()) GTEST_SKIP() << "OMP_CANCELLATION is enabled";
    for (int round = 0; round < 50; ++round) {
        const long throwAt = (round * 617) % 2000;
        EXPECT_THROW(parallelFirstMatch(2000,
                                        [&](long i) -> bool {
                                            if (i == throwAt) throw std::logic_error("bad predicate");
                                            return false;
                                        }),
                     std::logic_error);
        const long target = 1999 - throwAt;
        EXPECT_EQ(parallelFirstMatch(2000, [&](long i) { return i >= target; }), target);
    }
}

}  // namespace

namespace {

// The threshold each bin is clustered at: the store's, except that a bin with more than a
// quarter of the bits set gets kDenseBinThreshold at least.
struct BinThresholdCase {
    int popcount;
    size_t fpBits;
    float storeThreshold;
    float expected;
};

class BinClusteringThreshold : public ::testing::TestWithParam<BinThresholdCase> {};

TEST_P(BinClusteringThreshold, DenseBinsAtTheDenseThresholdAtLeast) {
    const BinThresholdCase& c = GetParam();
    EXPECT_EQ(binClusteringThreshold(c.popcount, c.fpBits, c.storeThreshold), c.expected)
        << "popcount " << c.popcount << " of " << c.fpBits << " bits, store threshold " << c.storeThreshold;
}

INSTANTIATE_TEST_SUITE_P(Table, BinClusteringThreshold,
                         ::testing::Values(BinThresholdCase{50, 1024, 0.15f, 0.15f},     // sparse
                                           BinThresholdCase{256, 1024, 0.15f, 0.15f},    // exactly a quarter
                                           BinThresholdCase{257, 1024, 0.15f, kDenseBinThreshold},
                                           BinThresholdCase{940, 2048, 0.15f, kDenseBinThreshold},
                                           BinThresholdCase{940, 2048, 0.9f, 0.9f},      // already tighter
                                           BinThresholdCase{64, 64, -1.0f, kDenseBinThreshold},
                                           BinThresholdCase{0, 64, 0.15f, 0.15f}));       // empty bin

TEST(BinClusteringThresholdFacts, NaNStoreThresholdStaysNaN) {
    // A NaN threshold never equals the stored one, so such bins are clustered again at every run.
    EXPECT_TRUE(std::isnan(binClusteringThreshold(900, 1024, std::nanf(""))));
}

}  // namespace
