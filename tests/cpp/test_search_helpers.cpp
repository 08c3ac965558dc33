// Search helpers: the threshold ladder of the stepped scans, the per-search cluster
// caches, the exact similarity and the common-popcount floor; then a small search
// end to end (store file, clustering, engine) against a brute force over the bit texts.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "store/fpstore.h"
#include "common/lib.h"
#include "search/searchEngine.h"
#include "search/searchHelper.h"
#include "test_fixtures.h"

namespace {

using utils::dt_inner_clusters_fingerprints_maxscore;

std::vector<float> ladder(float threshold) {
    const ThresholdBuffer buffer = generate_threshold_steps(threshold);
    EXPECT_LE(buffer.size, 11u);
    return std::vector<float>(buffer.data, buffer.data + std::min<size_t>(buffer.size, 11));
}

// (float) tenth * 0.1f for the given tenths, highest first.
std::vector<float> tenths(int from, int to) {
    std::vector<float> steps;
    for (int tenth = from; tenth >= to; --tenth) steps.push_back(static_cast<float>(tenth) * 0.1f);
    return steps;
}

std::vector<float> concat(std::vector<float> a, const std::vector<float>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// ---------------------------------------------------------------- threshold ladder

struct LadderCase {
    const char* name;
    float threshold;
    std::vector<float> expected;
};

class SearchThresholdLadder : public ::testing::TestWithParam<LadderCase> {};

TEST_P(SearchThresholdLadder, StepsAreTheTenthProductsDownToTheThreshold) {
    const LadderCase& c = GetParam();
    EXPECT_EQ(ladder(c.threshold), c.expected) << "threshold " << c.threshold;
}

INSTANTIATE_TEST_SUITE_P(
    Table, SearchThresholdLadder,
    ::testing::Values(
        LadderCase{"t070", 0.7f, tenths(9, 7)},  // 7 * 0.1f is 0.7f itself: nothing appended
        LadderCase{"t075", 0.75f, concat(tenths(9, 8), {0.75f})},
        LadderCase{"t090", 0.9f, {0.90000004f, 0.9f}},
        LadderCase{"t095", 0.95f, {0.95f}},
        LadderCase{"t000", 0.0f, tenths(9, 0)},
        LadderCase{"t005", 0.05f, concat(tenths(9, 1), {0.05f})},
        LadderCase{"t010", 0.1f, tenths(9, 1)},
        LadderCase{"t050", 0.5f, tenths(9, 5)},
        LadderCase{"t100", 1.0f, {1.0f}},
        LadderCase{"t150", 1.5f, {1.5f}},
        LadderCase{"negative", -0.2f, concat(tenths(9, 0), {-0.2f})}),
    [](const ::testing::TestParamInfo<LadderCase>& info) { return std::string(info.param.name); });

TEST(SearchThresholdLadderFacts, FirstStepIsTheSinglePrecisionProduct) {
    EXPECT_EQ(9.0f * 0.1f, 0.90000004f);
    EXPECT_NE(0.90000004f, 0.9f);
    EXPECT_EQ(ladder(0.0f).front(), 0.90000004f);
    EXPECT_EQ(ladder(0.0f).back(), 0.0f);
}

// Over a fine grid of thresholds and the neighbours of every tenth: the ladder holds
// each tenth product that is not below the threshold, highest first, and ends with the
// threshold itself.
TEST(SearchThresholdLadderFacts, HoldsTheTenthsAboveTheThresholdAndEndsWithIt) {
    std::vector<float> thresholds;
    for (int k = -200; k <= 1200; ++k) thresholds.push_back(static_cast<float>(k) / 1000.0f);
    for (int tenth = 0; tenth <= 10; ++tenth) {
        const float step = static_cast<float>(tenth) * 0.1f;
        thresholds.push_back(std::nextafter(step, -1.0f));
        thresholds.push_back(step);
        thresholds.push_back(std::nextafter(step, 2.0f));
        thresholds.push_back(static_cast<float>(tenth) / 10.0f);
    }
    thresholds.push_back(-std::numeric_limits<float>::infinity());
    for (float t : thresholds) {
        std::vector<float> expected;
        for (int tenth = 9; tenth >= 0; --tenth) {
            const float step = static_cast<float>(tenth) * 0.1f;
            if (step >= t) expected.push_back(step);
        }
        if (expected.empty() || expected.back() > t) expected.push_back(t);
        EXPECT_EQ(ladder(t), expected) << "threshold " << t;
    }
}

// Thresholds far above 1 (a caller may pass any float) leave no tenth: the ladder is
// the threshold alone, as for 1.5. Converting ceil(threshold * 10) to int before
// bounding it has no defined result for these.
TEST(SearchThresholdLadderFacts, HugeThresholdIsTheOnlyStep) {
    for (float t : {3.0e9f, 1.0e30f, std::numeric_limits<float>::max(), std::numeric_limits<float>::infinity()})
        EXPECT_EQ(ladder(t), std::vector<float>{t}) << "threshold " << t;
}

// ---------------------------------------------------------------- cluster caches

std::vector<dt_inner_clusters_fingerprints_maxscore> binsWithClusters(const std::vector<uint64_t>& counts) {
    std::vector<dt_inner_clusters_fingerprints_maxscore> bins;
    int popCount = 10;
    for (uint64_t n : counts) {
        dt_inner_clusters_fingerprints_maxscore bin{};
        bin.inner_clusters_fingerprints.popCount = popCount++;
        bin.inner_clusters_fingerprints.num_clusters = n;
        bin.score = 1.0f;
        bin.maxPopCountWithQuery = popCount;
        bins.push_back(bin);
    }
    return bins;
}

// Row pointers at cumulative offsets of one zero-filled block; every cell reachable
// through the rows is distinct (writing through the rows fills the block in order).
template <typename Cache, typename Element>
void checkRows(const Cache& cache, const std::vector<uint64_t>& counts) {
    ASSERT_EQ(cache.view.size(), counts.size());
    const uint64_t total = std::accumulate(counts.begin(), counts.end(), uint64_t{0});
    Element* block = cache.memory_owner.get();
    if (total > 0) {
        ASSERT_NE(block, nullptr);
    }
    uint64_t offset = 0;
    for (size_t i = 0; i < counts.size(); ++i) {
        EXPECT_EQ(cache.view[i], block + offset) << "row " << i;
        offset += counts[i];
    }
    for (uint64_t k = 0; k < total; ++k) EXPECT_EQ(block[k], Element{0}) << "cell " << k << " not zero";
    Element value = 1;
    for (size_t i = 0; i < counts.size(); ++i)
        for (uint64_t c = 0; c < counts[i]; ++c) cache.view[i][c] = value++;
    for (uint64_t k = 0; k < total; ++k) EXPECT_EQ(block[k], static_cast<Element>(k + 1)) << "cell " << k;
}

class SearchClusterCaches : public ::testing::TestWithParam<std::vector<uint64_t>> {};

TEST_P(SearchClusterCaches, PopcountCacheRowsCoverEveryClusterOnce) {
    const auto bins = binsWithClusters(GetParam());
    const PopcntCache cache = create_popcnt_clusters_cache(bins);
    checkRows<PopcntCache, uint64_t>(cache, GetParam());
}

TEST_P(SearchClusterCaches, DoneCacheRowsCoverEveryClusterOnce) {
    const auto bins = binsWithClusters(GetParam());
    const ClustersDoneCache cache = create_clusters_done_cache(bins);
    checkRows<ClustersDoneCache, unsigned char>(cache, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Table, SearchClusterCaches,
                         ::testing::Values(std::vector<uint64_t>{0, 3, 5}, std::vector<uint64_t>{3, 0, 5},
                                           std::vector<uint64_t>{5, 3, 0}, std::vector<uint64_t>{0, 0, 0},
                                           std::vector<uint64_t>{7}, std::vector<uint64_t>{},
                                           std::vector<uint64_t>{2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2}));

// ---------------------------------------------------------------- similarity and floor

// The quotient in double rounded once more to float equals the correctly rounded float
// quotient (double carries more than twice the float precision).
TEST(SearchTanimoto, IsTheCorrectlyRoundedFloatQuotient) {
    for (uint64_t u = 0; u <= 2100; ++u) {
        for (uint64_t c = 0; c <= u; ++c) {
            const float expected = u == 0 ? 0.0f : static_cast<float>(static_cast<double>(c) / static_cast<double>(u));
            ASSERT_EQ(tanimotoCoefficient(c, u), expected) << c << " / " << u;
        }
    }
}

TEST(SearchTanimoto, IdenticalFingerprintsScoreExactlyOne) {
    for (uint64_t c : {1u, 3u, 41u, 49u, 64u, 97u, 1023u, 1024u}) EXPECT_EQ(tanimotoCoefficient(c, c), 1.0f) << c;
    EXPECT_EQ(tanimotoCoefficient(41, 41), 1.0f);
    EXPECT_EQ(tanimotoCoefficient(0, 0), 0.0f);
    EXPECT_EQ(tanimotoCoefficient(0, 17), 0.0f);
}

uint64_t bruteForceMinimumCommon(uint64_t p, uint64_t q, float threshold) {
    const uint64_t most = std::min(p, q);
    for (uint64_t c = 0; c <= most; ++c)
        if (tanimotoCoefficient(c, p + q - c) >= threshold) return c;
    return most + 1;
}

class SearchMinimumCommonPopcount : public ::testing::TestWithParam<float> {};

TEST_P(SearchMinimumCommonPopcount, IsTheSmallestQualifyingCommonPopcount) {
    const float threshold = GetParam();
    for (uint64_t p = 0; p <= 200; ++p) {
        for (uint64_t q = 0; q <= 200; ++q) {
            const uint64_t expected = bruteForceMinimumCommon(p, q, threshold);
            ASSERT_EQ(minimumCommonPopcount(p, q, threshold), expected)
                << "bin popcount " << p << ", query popcount " << q << ", threshold " << threshold;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SearchMinimumCommonPopcount,
                         ::testing::Values(0.0f, 0.1f, 0.3333f, 0.5f, 0.7f, 0.9f, 1.0f, 1.5f, -0.2f,
                                           std::nextafter(0.7f, 1.0f), 1e-6f,
                                           std::numeric_limits<float>::quiet_NaN()));

TEST(SearchMinimumCommonPopcountFacts, WorkedValues) {
    EXPECT_EQ(minimumCommonPopcount(41, 41, 1.0f), 41u);  // 41 / 41 is exactly 1
    EXPECT_EQ(minimumCommonPopcount(40, 41, 1.0f), 41u);  // never 1: none qualifies
    EXPECT_EQ(minimumCommonPopcount(20, 20, 0.5f), 14u);  // 13/27 < 0.5 <= 14/26
    EXPECT_EQ(minimumCommonPopcount(0, 0, 0.5f), 1u);
    EXPECT_EQ(minimumCommonPopcount(30, 50, 0.0f), 0u);
}

// ---------------------------------------------------------------- end to end

constexpr int kBits = 256;

using kelvaro_test::bitText;

// Analog series of 256-bit fingerprints (12-20 bits set), plus one empty fingerprint.
std::vector<std::vector<bool>> makeFingerprints(unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::vector<bool>> fps;
    for (int series = 0; series < 12; ++series) {
        std::vector<bool> base(kBits, false);
        const int setBits = 12 + static_cast<int>(rng() % 9);
        for (int k = 0; k < setBits;) {
            const int b = static_cast<int>(rng() % kBits);
            if (!base[b]) base[b] = true, ++k;
        }
        fps.push_back(base);
        for (int v = 0; v < 10; ++v) {
            std::vector<bool> variant = base;
            const int flips = 1 + static_cast<int>(rng() % 4);
            for (int f = 0; f < flips; ++f) variant[rng() % kBits].flip();
            fps.push_back(variant);
        }
    }
    fps.push_back(std::vector<bool>(kBits, false));
    return fps;
}

struct Hit {
    std::string id;
    float sim;
};

// Every searchable molecule's similarity to the query, counted bit by bit.
std::vector<Hit> bruteForce(const std::vector<std::vector<bool>>& fps, const std::vector<bool>& query) {
    std::vector<Hit> all;
    for (size_t m = 0; m < fps.size(); ++m) {
        uint64_t a = 0, b = 0, c = 0;
        for (int k = 0; k < kBits; ++k) {
            a += fps[m][k];
            b += query[k];
            c += fps[m][k] && query[k];
        }
        if (a == 0) continue;  // never clustered, never found
        const uint64_t u = a + b - c;
        all.push_back({"mol" + std::to_string(m), u == 0 ? 0.0f : static_cast<float>(c) / static_cast<float>(u)});
    }
    return all;
}

void expectBest(const SearchResults& results, const std::vector<Hit>& all, float threshold, int limits,
                const std::string& what) {
    std::map<std::string, float> hits;
    std::vector<float> sims;
    for (const Hit& h : all)
        if (h.sim >= std::max(threshold, 0.0f)) hits[h.id] = h.sim, sims.push_back(h.sim);
    std::sort(sims.rbegin(), sims.rend());
    if (sims.size() > static_cast<size_t>(limits)) sims.resize(static_cast<size_t>(limits));
    std::vector<float> got;
    for (size_t k = 0; k < results.size(); ++k) {
        const auto& [id, sim] = results[k];
        got.push_back(sim);
        auto it = hits.find(id);
        ASSERT_NE(it, hits.end()) << what << ": " << id << " is no hit";
        EXPECT_EQ(it->second, sim) << what << ": similarity of " << id;
        if (k > 0) {
            const auto& [prevId, prevSim] = results[k - 1];
            EXPECT_TRUE(prevSim > sim || (prevSim == sim && prevId < id)) << what << ": order at " << k;
        }
    }
    EXPECT_EQ(got, sims) << what;
}

// Writes fps (ids "mol0", "mol1", ...) to a new store at path and clusters it.
void buildClusteredStore(const std::string& path, const std::vector<std::vector<bool>>& fps, float clusterThreshold) {
    FingerprintTuples tuples;
    for (size_t m = 0; m < fps.size(); ++m) tuples.emplace_back("mol" + std::to_string(m), bitText(fps[m]), "C");
    FingerprintStore store(path, 15, "w", kBits, "", "", clusterThreshold, "memory", false);
    store.AppendFingerprints(tuples);
    store.performInnerClusteringAndWrite();
    store.close();
}

std::string modeName(const ::testing::TestParamInfo<std::string>& info) {
    std::string name = info.param;
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

class SearchEndToEnd : public ::testing::TestWithParam<std::string> {
  protected:
    // One store for the whole suite: building and clustering it is the expensive part.
    static void SetUpTestSuite() {
        dir_ = std::make_unique<kelvaro_test::TempDir>();
        ASSERT_TRUE(dir_->created()) << dir_->error();
        path_ = dir_->file("store.h5");
        fps_ = makeFingerprints(20240611u);
        buildClusteredStore(path_, fps_, 0.4f);
    }

    static void TearDownTestSuite() { dir_.reset(); }

    static std::vector<std::vector<bool>> queries() {
        std::vector<std::vector<bool>> qs;
        for (size_t m = 0; m < fps_.size(); m += 13) qs.push_back(fps_[m]);
        std::mt19937 rng(7);
        for (int r = 0; r < 4; ++r) {
            std::vector<bool> q(kBits, false);
            for (int k = 0; k < 16; ++k) q[rng() % kBits] = true;
            qs.push_back(q);
        }
        qs.push_back(std::vector<bool>(kBits, false));
        return qs;
    }

    static std::unique_ptr<kelvaro_test::TempDir> dir_;
    static std::string path_;
    static std::vector<std::vector<bool>> fps_;
};

std::unique_ptr<kelvaro_test::TempDir> SearchEndToEnd::dir_;
std::string SearchEndToEnd::path_;
std::vector<std::vector<bool>> SearchEndToEnd::fps_;

TEST_P(SearchEndToEnd, SingleAndBatchMatchBruteForce) {
    FPSearchEngine engine(path_, GetParam());
    EXPECT_EQ(engine.getNumberOfMolecules(), fps_.size());
    const auto qs = queries();
    std::vector<std::string> texts;
    for (const auto& q : qs) texts.push_back(bitText(q));
    for (float threshold : {0.0f, 0.4f, 0.8f, 1.0f}) {
        for (int limits : {1, 5, 100000}) {
            const std::vector<SearchResults> batch = engine.batchSearch(texts, threshold, limits);
            ASSERT_EQ(batch.size(), qs.size());
            for (size_t k = 0; k < qs.size(); ++k) {
                const auto all = bruteForce(fps_, qs[k]);
                const std::string what = "query " + std::to_string(k) + " threshold " + std::to_string(threshold) +
                                         " limits " + std::to_string(limits);
                expectBest(engine.search(texts[k], threshold, limits), all, threshold, limits, "single " + what);
                expectBest(batch[k], all, threshold, limits, "batch " + what);
            }
        }
    }
    engine.close();
    EXPECT_FALSE(engine.isOpen());
    EXPECT_THROW(engine.search(texts[0], 0.5f, 10), std::runtime_error);
}

INSTANTIATE_TEST_SUITE_P(Modes, SearchEndToEnd, ::testing::Values("memory", "memory-stepped", "disk"),
                         modeName);

// Two bins of about 1,500 molecules each (16 or 17 of 256 bits set), far more than one chunk of
// the file's member arrays: a disk search reads them in pieces of neighbouring clusters, which a
// small store never makes it do.
std::vector<std::vector<bool>> makeLargeBins(unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::vector<bool>> fps;
    auto withBits = [&](int bits) {
        std::vector<bool> fp(kBits, false);
        for (int k = 0; k < bits;) {
            const int b = static_cast<int>(rng() % kBits);
            if (!fp[b]) fp[b] = true, ++k;
        }
        return fp;
    };
    while (fps.size() < 3000) {
        const std::vector<bool> base = withBits(16 + static_cast<int>(rng() % 2));
        fps.push_back(base);
        // Analogs: a few set bits moved elsewhere, the popcount kept.
        for (int v = 0; v < 5; ++v) {
            std::vector<bool> variant = base;
            const int moves = 1 + static_cast<int>(rng() % 6);
            for (int m = 0; m < moves; ++m) {
                int on = 0, off = 0;
                do on = static_cast<int>(rng() % kBits); while (!variant[on]);
                do off = static_cast<int>(rng() % kBits); while (variant[off]);
                variant[on] = false;
                variant[off] = true;
            }
            fps.push_back(variant);
        }
    }
    return fps;
}

class SearchLargeBins : public ::testing::TestWithParam<std::string> {
  protected:
    static void SetUpTestSuite() {
        dir_ = std::make_unique<kelvaro_test::TempDir>();
        ASSERT_TRUE(dir_->created()) << dir_->error();
        path_ = dir_->file("large.h5");
        fps_ = makeLargeBins(99u);
        buildClusteredStore(path_, fps_, 0.5f);
    }

    static void TearDownTestSuite() { dir_.reset(); }

    static std::unique_ptr<kelvaro_test::TempDir> dir_;
    static std::string path_;
    static std::vector<std::vector<bool>> fps_;
};

std::unique_ptr<kelvaro_test::TempDir> SearchLargeBins::dir_;
std::string SearchLargeBins::path_;
std::vector<std::vector<bool>> SearchLargeBins::fps_;

TEST_P(SearchLargeBins, MatchBruteForce) {
    FPSearchEngine engine(path_, GetParam());
    std::vector<std::vector<bool>> qs;
    for (size_t m = 0; m < fps_.size(); m += 251) qs.push_back(fps_[m]);
    std::mt19937 rng(5);
    for (int r = 0; r < 3; ++r) {
        std::vector<bool> q(kBits, false);
        for (int k = 0; k < 24; ++k) q[rng() % kBits] = true;
        qs.push_back(q);
    }
    for (size_t k = 0; k < qs.size(); ++k) {
        const auto all = bruteForce(fps_, qs[k]);
        const std::string text = bitText(qs[k]);
        for (float threshold : {0.0f, 0.3f, 0.6f}) {
            for (int limits : {1, 10, 300, 100000}) {
                expectBest(engine.search(text, threshold, limits), all, threshold, limits,
                           "query " + std::to_string(k) + " threshold " + std::to_string(threshold) + " limits " +
                               std::to_string(limits));
            }
        }
    }
}

// A thread keeps the scratch of its finished scans for the next ones: a scan of the large store
// must not make do with the room a scan of a small one left, nor find its leftovers, whichever
// comes first and however many scans are open at once.
TEST_P(SearchLargeBins, ScansOfSmallAndLargeStoresTakeTurnsInOneThread) {
    kelvaro_test::TempDir dir;
    ASSERT_TRUE(dir.created()) << dir.error();
    const std::vector<std::vector<bool>> few(fps_.begin(), fps_.begin() + 40);
    const std::string smallPath = dir.file("small.h5");
    buildClusteredStore(smallPath, few, 0.5f);
    FPSearchEngine large(path_, GetParam());
    FPSearchEngine small(smallPath, GetParam());
    struct Store {
        FPSearchEngine* engine;
        const std::vector<std::vector<bool>>* fps;
    };
    const Store stores[] = {{&small, &few}, {&large, &fps_}, {&small, &few}, {&large, &fps_}};
    for (size_t m = 0; m < fps_.size(); m += 499) {
        const std::string text = bitText(fps_[m]);
        for (const Store& store : stores) {
            const auto all = bruteForce(*store.fps, fps_[m]);
            const std::string what = "query " + std::to_string(m) + " of " + std::to_string(store.fps->size());
            expectBest(store.engine->search(text, 0.0f, 10), all, 0.0f, 10, what + " top 10");
            expectBest(store.engine->search(text, 0.3f, 100000), all, 0.3f, 100000, what + " t=0.3");
        }
        if (!large.scansInSteps()) continue;
        // Four scans open together, stepped in turns; each its own best, since the stores share molecules.
        std::vector<SharedBest> bests(std::size(stores), SharedBest(10));
        std::vector<std::unique_ptr<FPSearchEngine::Scan>> scans;
        for (size_t s = 0; s < bests.size(); ++s)
            scans.push_back(stores[s].engine->startScan(text, 0.0f, 10, &bests[s]));
        for (bool stepped = true; stepped;) {
            stepped = false;
            for (auto& scan : scans)
                if (!scan->done()) scan->step(), stepped = true;
        }
        for (size_t s = 0; s < scans.size(); ++s)
            expectBest(scans[s]->take(), bruteForce(*stores[s].fps, fps_[m]), 0.0f, 10,
                       "scan " + std::to_string(s) + " of query " + std::to_string(m));
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, SearchLargeBins, ::testing::Values("memory", "memory-stepped", "disk"),
                         modeName);

TEST(SearchEngineSetup, MissingFileThrowsFileNotFound) {
    const std::string path = "/nonexistent-kelvaro-dir/absent.h5";
    try {
        FPSearchEngine engine(path, "memory");
        FAIL() << "no exception";
    } catch (const FileNotFoundException& e) {
        EXPECT_EQ(std::string(e.what()), "Database file not found: '" + path + "'");
    }
}

}  // namespace
