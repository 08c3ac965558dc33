// Search helpers: the threshold ladder of the stepped scans; then a small search end to end
// (store file, clustering, engine) against a brute force over the bit texts, and the checks of
// the search arguments at every entry point.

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
#include "search/steppedScan.h"
#include "shard/shardSearch.h"
#include "query_texts.h"
#include "test_fixtures.h"

namespace {

using kelvaro_test::batchSearchTexts;
using kelvaro_test::searchText;
using kelvaro_test::startScanText;

std::vector<float> ladder(float threshold) {
    const ThresholdLadder buffer = thresholdLadder(threshold);
    // The ladder holds at most 11 steps: the ten tenth products from 9 * 0.1f down to 0 * 0.1f,
    // then the threshold itself. Anything longer is reported as a failure, and the copy is cut to
    // 11 so it stays within the buffer.
    EXPECT_LE(buffer.size, 11u);
    return std::vector<float>(buffer.data, buffer.data + std::min<size_t>(buffer.size, 11));
}

// (float) tenth * 0.1f for the given tenths, highest first.
std::vector<float> tenths(int from, int to) {
    std::vector<float> steps;
    // Each step is computed as a float product, exactly as the ladder computes it, not written as
    // a decimal literal. 9 * 0.1f is 0.90000004f, not 0.9f, so an expected ladder written with
    // literals would be off by one unit in the last place.
    for (int tenth = from; tenth >= to; --tenth) steps.push_back(static_cast<float>(tenth) * 0.1f);
    return steps;
}

// Takes a by value so it can append to its own copy and return it, leaving the caller's vector
// untouched.
std::vector<float> concat(std::vector<float> a, const std::vector<float>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// ---------------------------------------------------------------- threshold ladder

struct LadderCase {
    // Used as the suffix of the generated test name, so it must be a valid gtest identifier.
    const char* name;
    float threshold;
    // The whole ladder, highest step first, compared element by element with exact float equality.
    std::vector<float> expected;
};

// One test instance per table row, named after LadderCase::name.
class SearchThresholdLadder : public ::testing::TestWithParam<LadderCase> {};

TEST_P(SearchThresholdLadder, StepsAreTheTenthProductsDownToTheThreshold) {
    const LadderCase& c = GetParam();
    EXPECT_EQ(ladder(c.threshold), c.expected) << "threshold " << c.threshold;
}

// Worked cases. For 0.9f, 9 * 0.1f is 0.90000004f, which is at least 0.9f and above it, so both
// steps appear. For 0.95f, no product reaches it, leaving only the threshold. For 0.75f, 0.9 and
// 0.8 pass, 0.7 does not, and 0.75 is appended. For -0.2f, all ten products down to 0 pass, and
// -0.2 is appended because 0 is above it.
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

// Pins down the float arithmetic the table relies on: the first step is the single-precision
// product, not the literal 0.9f, and a zero threshold ends the ladder at 0 exactly.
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
    // Thresholds from -0.2 to 1.2 in steps of 0.001, covering both sides of the [0, 1] range.
    for (int k = -200; k <= 1200; ++k) thresholds.push_back(static_cast<float>(k) / 1000.0f);
    for (int tenth = 0; tenth <= 10; ++tenth) {
        const float step = static_cast<float>(tenth) * 0.1f;
        // For each tenth, the grid adds one float below the product, the product itself, one float
        // above it, and tenth / 10.0f. The division can differ from the product by one unit in the
        // last place (0.9f against 0.90000004f), so both spellings are tested.
        thresholds.push_back(std::nextafter(step, -1.0f));
        thresholds.push_back(step);
        thresholds.push_back(std::nextafter(step, 2.0f));
        thresholds.push_back(static_cast<float>(tenth) / 10.0f);
    }
    // Minus infinity lies below every product, so its expected ladder is all ten tenths followed
    // by -inf.
    thresholds.push_back(-std::numeric_limits<float>::infinity());
    for (float t : thresholds) {
        std::vector<float> expected;
        // The expected ladder is rebuilt independently with the same float products. It keeps
        // those at or above t in descending order.
        for (int tenth = 9; tenth >= 0; --tenth) {
            const float step = static_cast<float>(tenth) * 0.1f;
            if (step >= t) expected.push_back(step);
        }
        // The threshold is appended only when it is not already the last kept step. For t = 0.5f,
        // 5 * 0.1f equals 0.5f, so the ladder ends at that product with no duplicate. For t =
        // 0.55f, it ends 0.6, 0.55.
        if (expected.empty() || expected.back() > t) expected.push_back(t);
        EXPECT_EQ(ladder(t), expected) << "threshold " << t;
    }
}

// Thresholds far above 1 (a caller may pass any float) leave no tenth: the ladder is
// the threshold alone, as for 1.5. Converting ceil(threshold * 10) to int before
// bounding it has no defined result for these.
TEST(SearchThresholdLadderFacts, HugeThresholdIsTheOnlyStep) {
    // Infinity is included. Every one of these values is above 0.90000004f, so no tenth passes and
    // the one-element ladder is the threshold itself.
    for (float t : {3.0e9f, 1.0e30f, std::numeric_limits<float>::max(), std::numeric_limits<float>::infinity()})
        EXPECT_EQ(ladder(t), std::vector<float>{t}) << "threshold " << t;
}

// ---------------------------------------------------------------- end to end

constexpr int kBits = 256;

using kelvaro_test::bitText;

// Analog series of 256-bit fingerprints (12-20 bits set), plus one empty fingerprint.
std::vector<std::vector<bool>> makeFingerprints(unsigned seed) {
    // A fixed seed keeps the store and its expected results the same on every run. The result is
    // 12 series of 11 fingerprints (a base and 10 variants), plus the empty one: 133 in all, with
    // ids mol0 to mol132.
    std::mt19937 rng(seed);
    std::vector<std::vector<bool>> fps;
    for (int series = 0; series < 12; ++series) {
        std::vector<bool> base(kBits, false);
        // Between 12 and 20 bits per base (rng() % 9 is 0..8).
        const int setBits = 12 + static_cast<int>(rng() % 9);
        // k advances only when a new bit is set, so a base has exactly setBits bits even when rng
        // repeats a position.
        for (int k = 0; k < setBits;) {
            const int b = static_cast<int>(rng() % kBits);
            if (!base[b]) base[b] = true, ++k;
        }
        fps.push_back(base);
        for (int v = 0; v < 10; ++v) {
            std::vector<bool> variant = base;
            // One to four flips at random positions. A flip may set or clear a bit, and flipping
            // the same position twice undoes it. A variant of a base with at least 12 bits
            // therefore keeps at least 8, so the final fingerprint is the only empty one.
            const int flips = 1 + static_cast<int>(rng() % 4);
            for (int f = 0; f < flips; ++f) variant[rng() % kBits].flip();
            fps.push_back(variant);
        }
    }
    // mol132 has no bits set. bruteForce skips it, and the end-to-end test expects it never to
    // appear.
    fps.push_back(std::vector<bool>(kBits, false));
    return fps;
}

struct Hit {
    // The store id, "mol" followed by the fingerprint's index in fps.
    std::string id;
    // Computed in float from the integer counts, so it can be compared with the engine's value by
    // exact equality.
    float sim;
};

// Every searchable molecule's similarity to the query, counted bit by bit.
std::vector<Hit> bruteForce(const std::vector<std::vector<bool>>& fps, const std::vector<bool>& query) {
    std::vector<Hit> all;
    for (size_t m = 0; m < fps.size(); ++m) {
        // a counts the molecule's bits, b the query's bits and c the bits they share. The result
        // is the Tanimoto ratio c / (a + b - c). For example, a = 14, b = 16, c = 12 gives 12 /
        // 18, about 0.667.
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

// The same with any coefficient: its score of the three counts (the scores themselves are checked
// against their definitions in test_similarity.cpp).
std::vector<Hit> bruteForce(const std::vector<std::vector<bool>>& fps, const std::vector<bool>& query,
                            const Similarity& similarity) {
    std::vector<Hit> all;
    for (size_t m = 0; m < fps.size(); ++m) {
        uint64_t a = 0, b = 0, c = 0;
        for (int k = 0; k < kBits; ++k) {
            a += fps[m][k];
            b += query[k];
            c += fps[m][k] && query[k];
        }
        // Molecules with no bits are skipped here too, so both brute forces describe the same
        // searchable set.
        if (a == 0) continue;
        // The counts are passed as shared bits, query bits, molecule bits, in that order. The
        // asymmetric Tversky cases below would expose a swap of the last two.
        all.push_back({"mol" + std::to_string(m), similarity.score(c, b, a)});
    }
    return all;
}

// Results must be a prefix of the brute-force ranking: every returned id is a hit with exactly its
// brute-force similarity. The order is descending by similarity, with equal similarities in
// ascending string order of id (so "mol10" comes before "mol2"). The similarity list must equal
// the best min(limits, hits) values. Among tied molecules at the cut, only the values are checked,
// not which ids were kept.
void expectBest(const SearchResults& results, const std::vector<Hit>& all, float threshold, int limits,
                const std::string& what) {
    std::map<std::string, float> hits;
    std::vector<float> sims;
    for (const Hit& h : all)
        if (h.sim >= std::max(threshold, 0.0f)) hits[h.id] = h.sim, sims.push_back(h.sim);
    // Reverse iterators sort the values in descending order.
    std::sort(sims.rbegin(), sims.rend());
    if (sims.size() > static_cast<size_t>(limits)) sims.resize(static_cast<size_t>(limits));
    std::vector<float> got;
    for (size_t k = 0; k < results.size(); ++k) {
        const auto& [id, sim] = results[k];
        got.push_back(sim);
        auto it = hits.find(id);
        // ASSERT inside a void helper returns from expectBest at the first unknown id, so the
        // similarity lookup below never dereferences end().
        ASSERT_NE(it, hits.end()) << what << ": " << id << " is no hit";
        EXPECT_EQ(it->second, sim) << what << ": similarity of " << id;
        if (k > 0) {
            const auto& [prevId, prevSim] = results[k - 1];
            EXPECT_TRUE(prevSim > sim || (prevSim == sim && prevId < id)) << what << ": order at " << k;
        }
    }
    // Compares only the similarity values. This catches both a missing best hit and too many
    // results.
    EXPECT_EQ(got, sims) << what;
}

// Writes fps (ids "mol0", "mol1", ...) to a new store at path and clusters it.
void buildClusteredStore(const std::string& path, const std::vector<std::vector<bool>>& fps, float clusterThreshold) {
    FingerprintTuples tuples;
    // Each tuple is (id, bit text, "C"), and the ids match those bruteForce generates, so results
    // can be looked up by id.
    for (size_t m = 0; m < fps.size(); ++m) tuples.emplace_back("mol" + std::to_string(m), bitText(fps[m]), "C");
    FingerprintStore store(path, 15, "w", kBits, "", "", clusterThreshold, "memory", false);
    // Fingerprints are appended first, then clustered and written, then the store is closed before
    // any test opens the file with an engine.
    store.AppendFingerprints(tuples);
    store.performInnerClusteringAndWrite();
    store.close();
}

// gtest parameter names allow only letters, digits and underscores, so "memory-stepped" becomes
// memory_stepped.
std::string modeName(const ::testing::TestParamInfo<std::string>& info) {
    std::string name = info.param;
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

// The parameter is the mode string handed to FPSearchEngine. Every test in the suite reads the
// same store file.
class SearchEndToEnd : public ::testing::TestWithParam<std::string> {
  protected:
    // One store for the whole suite: building and clustering it is the expensive part.
    static void SetUpTestSuite() {
        // dir_, path_ and fps_ are static and shared by all tests and modes of the suite. fps_ is
        // kept in memory as the reference for the brute force.
        dir_ = std::make_unique<kelvaro_test::TempDir>();
        ASSERT_TRUE(dir_->created()) << dir_->error();
        path_ = dir_->file("store.h5");
        fps_ = makeFingerprints(20240611u);
        // The store is clustered at threshold 0.4.
        buildClusteredStore(path_, fps_, 0.4f);
    }

    static void TearDownTestSuite() { dir_.reset(); }

    // Queries, 16 in all. Every 13th stored fingerprint (mol0, mol13, ..., mol130: 11 queries,
    // each matching itself at similarity 1). Then four random ones with up to 16 bits (a repeated
    // position sets nothing new). Then the empty query, whose Tanimoto against every molecule is 0
    // / a, that is 0.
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

    // Static members need the out-of-class definitions that follow the class.
    static std::unique_ptr<kelvaro_test::TempDir> dir_;
    static std::string path_;
    static std::vector<std::vector<bool>> fps_;
};

std::unique_ptr<kelvaro_test::TempDir> SearchEndToEnd::dir_;
std::string SearchEndToEnd::path_;
std::vector<std::vector<bool>> SearchEndToEnd::fps_;

TEST_P(SearchEndToEnd, SingleAndBatchMatchBruteForce) {
    FPSearchEngine engine(path_, GetParam());
    // The molecule count includes the empty fingerprint, 133, even though no search ever returns
    // it.
    EXPECT_EQ(engine.getNumberOfMolecules(), fps_.size());
    const auto qs = queries();
    std::vector<std::string> texts;
    for (const auto& q : qs) texts.push_back(bitText(q));
    // Threshold 0 takes every searchable molecule, and 1 only exact matches. A limit of 100000
    // exceeds the store, so then only the threshold cuts.
    for (float threshold : {0.0f, 0.4f, 0.8f, 1.0f}) {
        for (int limits : {1, 5, 100000}) {
            // One batch call per threshold and limit covers all queries. Each query's slot must
            // equal both its own single search and the brute force.
            const std::vector<SearchResults> batch = batchSearchTexts(engine, texts, threshold, limits);
            ASSERT_EQ(batch.size(), qs.size());
            for (size_t k = 0; k < qs.size(); ++k) {
                const auto all = bruteForce(fps_, qs[k]);
                const std::string what = "query " + std::to_string(k) + " threshold " + std::to_string(threshold) +
                                         " limits " + std::to_string(limits);
                expectBest(searchText(engine, texts[k], threshold, limits), all, threshold, limits, "single " + what);
                expectBest(batch[k], all, threshold, limits, "batch " + what);
            }
        }
    }
    // After close, the engine reports itself closed, and a further search throws runtime_error.
    engine.close();
    EXPECT_FALSE(engine.isOpen());
    EXPECT_THROW(searchText(engine, texts[0], 0.5f, 10), std::runtime_error);
}

// Each search names its coefficient: single, batch and stepped searches of one engine, in any
// order of coefficients, each equal to the brute force of its own coefficient.
TEST_P(SearchEndToEnd, EveryCoefficientMatchesItsBruteForce) {
    FPSearchEngine engine(path_, GetParam());
    const auto qs = queries();
    std::vector<std::string> texts;
    for (const auto& q : qs) texts.push_back(bitText(q));
    // Each query is packed into `words` 64-bit words. Row k starts at k * words in the flat vector
    // that batchSearch and search both read.
    const size_t words = engine.fingerprintWords();
    const std::vector<uint64_t> rows = kelvaro_test::textRows(texts, words);
    // Tversky weights are given in both orders and at the extremes (1, 0) and (0, 1), so confusing
    // the query's count with the molecule's would show. The list ends with Tanimoto to check that
    // the coefficient of the previous search does not linger.
    const std::vector<std::pair<const char*, Similarity>> coefficients = {
        {"dice", Similarity::dice()},
        {"tversky(0.9,0.1)", Similarity::tversky(0.9, 0.1)},
        {"tversky(0.1,0.9)", Similarity::tversky(0.1, 0.9)},
        {"tversky(1,0)", Similarity::tversky(1.0, 0.0)},
        {"tversky(0,1)", Similarity::tversky(0.0, 1.0)},
        {"tversky(2,0.5)", Similarity::tversky(2.0, 0.5)},
        {"tanimoto", Similarity::tanimoto()},
    };
    for (const auto& [name, similarity] : coefficients) {
        for (float threshold : {0.0f, 0.3f, 0.7f, 0.8f, 1.0f}) {
            for (int limits : {1, 5, 100000}) {
                const std::vector<SearchResults> batch =
                    engine.batchSearch(QueryRows{rows.data(), qs.size(), words}, threshold, limits, similarity);
                for (size_t k = 0; k < qs.size(); ++k) {
                    const auto all = bruteForce(fps_, qs[k], similarity);
                    const std::string what = std::string(name) + " query " + std::to_string(k) + " threshold " +
                                             std::to_string(threshold) + " limits " + std::to_string(limits);
                    const uint64_t* row = rows.data() + k * words;
                    // nullptr is passed where the stepped tests pass a SharedBest, so the search
                    // keeps its own best list.
                    expectBest(engine.search(row, words, threshold, limits, nullptr, similarity), all, threshold,
                               limits, "single " + what);
                    expectBest(batch[k], all, threshold, limits, "batch " + what);
                    // Only modes that scan in steps offer startScan. The scan is stepped until
                    // done, and take() yields its results.
                    if (engine.scansInSteps()) {
                        auto scan = engine.startScan(row, words, threshold, limits, nullptr, similarity);
                        while (!scan->done()) scan->step();
                        expectBest(scan->take(), all, threshold, limits, "stepped " + what);
                    }
                }
            }
        }
    }
}

// Thresholds are checked in one place: every entry point refuses a negative or NaN one with the
// same message, before searching anything; above 1 is accepted and finds nothing.
struct BadThreshold {
    const char* name;
    float threshold;
    // The exact text the threshold is shown as at the end of the expected message, including
    // "-inf" and "NaN".
    const char* shown;
};

TEST_P(SearchEndToEnd, NegativeOrNaNThresholdIsRefusedByEveryEntryPoint) {
    FPSearchEngine engine(path_, GetParam());
    const std::vector<std::string> texts = {bitText(fps_[0]), bitText(fps_[1]), bitText(fps_[2])};
    const std::vector<BadThreshold> table = {{"tiny negative", -1e-6f, "-1e-06"},
                                             {"negative", -0.1f, "-0.1"},
                                             {"minus one", -1.0f, "-1"},
                                             {"minus infinity", -std::numeric_limits<float>::infinity(), "-inf"},
                                             {"NaN", std::numeric_limits<float>::quiet_NaN(), "NaN"}};
    for (const BadThreshold& bad : table) {
        // Every entry point must produce this same message.
        const std::string expected = std::string("threshold must be between 0 and 1, got ") + bad.shown;
        // A call that returns normally is a failure. A call throwing a different exception type
        // escapes the lambda and fails the test too. Only invalid_argument with the exact message
        // passes.
        auto expectRefused = [&](const char* entry, auto&& call) {
            try {
                call();
                ADD_FAILURE() << entry << " accepted " << bad.name;
            } catch (const std::invalid_argument& e) {
                EXPECT_EQ(std::string(e.what()), expected) << entry << ", " << bad.name;
            }
        };
        expectRefused("single", [&] { searchText(engine, texts[0], bad.threshold, 10); });
        // The threshold is checked even when no hit is wanted (limits 0).
        expectRefused("single, no hit wanted", [&] { searchText(engine, texts[0], bad.threshold, 0); });
        expectRefused("batch", [&] { batchSearchTexts(engine, texts, bad.threshold, 10); });
        // The threshold is checked even when the batch has no query to search.
        expectRefused("empty batch", [&] { batchSearchTexts(engine, {}, bad.threshold, 10); });
        // With one threshold per query, a single bad value in the middle refuses the whole batch.
        expectRefused("batch, one per query",
                      [&] { batchSearchTexts(engine, texts, std::vector<float>{0.5f, bad.threshold, 0.5f}, 10); });
        expectRefused("shards", [&] {
            // A shard search over this one engine, with per-query thresholds, the third of them
            // bad.
            kelvaro_test::searchShardTexts({&engine}, texts, kBits, {0.2f, 0.3f, bad.threshold}, 10, 1);
        });
        if (engine.scansInSteps()) {
            // A best list of 10 for the stepped scan. It must exist before startScanText is
            // called, since the scan receives its address.
            SharedBest best(10);
            expectRefused("stepped", [&] { startScanText(engine, texts[0], bad.threshold, 10, &best); });
        }
    }
    // Above 1 nothing reaches the threshold; 0, negative zero included, takes every molecule.
    EXPECT_TRUE(searchText(engine, texts[0], 1.5f, 10).empty());
    // -0.0f compares equal to 0, so it is accepted and takes all 132 non-empty molecules.
    EXPECT_EQ(searchText(engine, texts[0], -0.0f, 100000).size(), fps_.size() - 1);  // the empty one is never found
}

// Each test of the suite runs in all three modes against the same store.
INSTANTIATE_TEST_SUITE_P(Modes, SearchEndToEnd, ::testing::Values("memory", "memory-stepped", "disk"),
                         modeName);

// Two bins of about 1,500 molecules each (16 or 17 of 256 bits set), far more than one chunk of
// the file's member arrays: a disk search reads them in pieces of neighbouring clusters, which a
// small store never makes it do.
std::vector<std::vector<bool>> makeLargeBins(unsigned seed) {
    // Each round adds a base and five analogs, six fingerprints. After 500 rounds the size reaches
    // exactly 3000, and the loop stops.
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
        // Bases have 16 or 17 bits, so the whole set falls into just two popcount bins.
        const std::vector<bool> base = withBits(16 + static_cast<int>(rng() % 2));
        fps.push_back(base);
        // Analogs: a few set bits moved elsewhere, the popcount kept.
        for (int v = 0; v < 5; ++v) {
            std::vector<bool> variant = base;
            const int moves = 1 + static_cast<int>(rng() % 6);
            for (int m = 0; m < moves; ++m) {
                int on = 0, off = 0;
                // Picks a set bit and a clear bit. Both loops end because at most 17 of the 256
                // bits are set. Moving one bit to the other keeps the popcount, so analogs stay in
                // their base's bin.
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
        // Clustered at 0.5, a looser threshold than the small store's 0.4.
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
    // Every 251st fingerprint, indices 0 to 2761, gives 12 queries. The three random queries have
    // up to 24 bits, denser than any stored fingerprint.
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
            // A limit of 300 cuts the result inside a bin of about 1,500 molecules, so the top-k
            // cut falls partway through a bin.
            for (int limits : {1, 10, 300, 100000}) {
                expectBest(searchText(engine, text, threshold, limits), all, threshold, limits,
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
    // The small store holds the first 40 large-store fingerprints under the same ids mol0 to
    // mol39, so a brute force over few names the same molecules.
    const std::vector<std::vector<bool>> few(fps_.begin(), fps_.begin() + 40);
    const std::string smallPath = dir.file("small.h5");
    buildClusteredStore(smallPath, few, 0.5f);
    FPSearchEngine large(path_, GetParam());
    FPSearchEngine small(smallPath, GetParam());
    struct Store {
        FPSearchEngine* engine;
        const std::vector<std::vector<bool>>* fps;
    };
    // Small, large, small, large: each store is searched both right after the other store and
    // right after itself.
    const Store stores[] = {{&small, &few}, {&large, &fps_}, {&small, &few}, {&large, &fps_}};
    // Queries at indices 0, 499, ..., 2994, seven in all. Only the first is also a member of the
    // small store.
    for (size_t m = 0; m < fps_.size(); m += 499) {
        const std::string text = bitText(fps_[m]);
        for (const Store& store : stores) {
            // Each store is checked against the brute force over its own fingerprints, not the
            // large set.
            const auto all = bruteForce(*store.fps, fps_[m]);
            const std::string what = "query " + std::to_string(m) + " of " + std::to_string(store.fps->size());
            expectBest(searchText(*store.engine, text, 0.0f, 10), all, 0.0f, 10, what + " top 10");
            expectBest(searchText(*store.engine, text, 0.3f, 100000), all, 0.3f, 100000, what + " t=0.3");
        }
        // The open-scans part needs startScan, which only stepped modes offer.
        if (!large.scansInSteps()) continue;
        // Four scans open together, stepped in turns; each its own best, since the stores share molecules.
        std::vector<SharedBest> bests(std::size(stores), SharedBest(10));
        std::vector<std::unique_ptr<FPSearchEngine::Scan>> scans;
        for (size_t s = 0; s < bests.size(); ++s)
            scans.push_back(startScanText(*stores[s].engine, text, 0.0f, 10, &bests[s]));
        // Round robin: each pass steps every unfinished scan once, and the loop ends after a pass
        // in which no scan stepped.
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

// Dense 2048-bit fingerprints over many small popcount bins, mostly one molecule per cluster
// (the shape of RDKit path fingerprints), and one bin of close analogs of a query. A query 60
// bits denser than the analogs opens a dozen bins that pass nothing (the planner records a share
// of nothing for each) before it reaches theirs, whose clusters nearly all pass. Every case of
// the table is checked against a brute force.
constexpr int kDenseBits = 2048;
constexpr int kSeriesPopcount = 800;

// Returns the series base first (800 bits), then for each popcount 600, 605, ..., 995 (80 bins) 5
// to 24 random fingerprints plus a base and one moved analog. Last come 300 analogs of the series
// base, which keep its 800 bits.
std::vector<std::vector<bool>> makeSmallDenseBins(unsigned seed) {
    std::mt19937 rng(seed);
    auto withBits = [&](int bits) {
        std::vector<bool> fp(kDenseBits, false);
        for (int k = 0; k < bits;) {
            const int b = static_cast<int>(rng() % kDenseBits);
            if (!fp[b]) fp[b] = true, ++k;
        }
        return fp;
    };
    // Each move clears a set bit and sets a clear one, so the popcount is unchanged. The loops end
    // because a bin of at most 995 of 2048 bits always has both kinds.
    auto moved = [&](std::vector<bool> fp, int moves) {
        for (int m = 0; m < moves; ++m) {
            int on = 0, off = 0;
            do on = static_cast<int>(rng() % kDenseBits); while (!fp[on]);
            do off = static_cast<int>(rng() % kDenseBits); while (fp[off]);
            fp[on] = false;
            fp[off] = true;
        }
        return fp;
    };
    std::vector<std::vector<bool>> fps;
    const std::vector<bool> seriesBase = withBits(kSeriesPopcount);
    fps.push_back(seriesBase);  // the first: the queries take it
    for (int popcount = 600; popcount < 1000; popcount += 5) {
        // The 5 to 24 random fingerprints per bin have no analog among themselves.
        const int count = 5 + static_cast<int>(rng() % 20);
        for (int m = 0; m < count; ++m) fps.push_back(withBits(popcount));
        const std::vector<bool> base = withBits(popcount);
        fps.push_back(base);
        fps.push_back(moved(base, 20 + static_cast<int>(rng() % 120)));
    }
    for (int m = 0; m < 300; ++m) fps.push_back(moved(seriesBase, 5 + static_cast<int>(rng() % 90)));
    return fps;
}

// No skip of empty molecules: every fingerprint here has at least 600 bits, so a + b - c is never
// 0.
std::vector<Hit> denseBruteForce(const std::vector<std::vector<bool>>& fps, const std::vector<bool>& query) {
    std::vector<Hit> all;
    for (size_t m = 0; m < fps.size(); ++m) {
        uint64_t a = 0, b = 0, c = 0;
        for (int k = 0; k < kDenseBits; ++k) {
            a += fps[m][k];
            b += query[k];
            c += fps[m][k] && query[k];
        }
        all.push_back({"mol" + std::to_string(m), static_cast<float>(c) / static_cast<float>(a + b - c)});
    }
    return all;
}

// One row of the table: a mode, a threshold and a limit.
struct DenseCase {
    const char* mode;
    float threshold;
    int limits;
};

class SearchSmallDenseBins : public ::testing::TestWithParam<DenseCase> {
  protected:
    static void SetUpTestSuite() {
        dir_ = std::make_unique<kelvaro_test::TempDir>();
        ASSERT_TRUE(dir_->created()) << dir_->error();
        path_ = dir_->file("dense.h5");
        fps_ = makeSmallDenseBins(2029u);
        FingerprintTuples tuples;
        for (size_t m = 0; m < fps_.size(); ++m)
            tuples.emplace_back("mol" + std::to_string(m), bitText(fps_[m]), "C");
        // Stored at 2048 bits and clustered at 0.8.
        FingerprintStore store(path_, 15, "w", kDenseBits, "", "", 0.8f, "memory", false);
        store.AppendFingerprints(tuples);
        store.performInnerClusteringAndWrite();
        store.close();
    }

    static void TearDownTestSuite() { dir_.reset(); }

    static std::unique_ptr<kelvaro_test::TempDir> dir_;
    static std::string path_;
    static std::vector<std::vector<bool>> fps_;
};

std::unique_ptr<kelvaro_test::TempDir> SearchSmallDenseBins::dir_;
std::string SearchSmallDenseBins::path_;
std::vector<std::vector<bool>> SearchSmallDenseBins::fps_;

TEST_P(SearchSmallDenseBins, SingleAndBatchMatchBruteForce) {
    const DenseCase param = GetParam();
    FPSearchEngine engine(path_, param.mode);
    // The queries are the series base, fps_[7] (at least five random fingerprints follow the base,
    // so indices 1 to 7 all lie in the 600-bit bin), one more stored molecule, and the last
    // fingerprint, which is an analog of the series base.
    std::vector<std::vector<bool>> qs = {fps_[0], fps_[7], fps_[200], fps_[fps_.size() - 1]};
    std::mt19937 rng(11);
    std::vector<bool> denser = fps_[0];
    // Adds 60 bits the series base lacks, giving 860 bits in all.
    for (int k = 0; k < 60;) {
        const int b = static_cast<int>(rng() % kDenseBits);
        if (!denser[b]) denser[b] = true, ++k;
    }
    qs.push_back(denser);
    // Random queries at the low end, the middle and the high end of the bins' 600 to 995 range.
    for (int popcount : {620, 800, 990}) {
        std::vector<bool> q(kDenseBits, false);
        for (int k = 0; k < popcount;) {
            const int b = static_cast<int>(rng() % kDenseBits);
            if (!q[b]) q[b] = true, ++k;
        }
        qs.push_back(q);
    }
    std::vector<std::string> texts;
    for (const auto& q : qs) texts.push_back(bitText(q));
    const auto batch = batchSearchTexts(engine, texts, param.threshold, param.limits);
    ASSERT_EQ(batch.size(), qs.size());
    for (size_t k = 0; k < qs.size(); ++k) {
        const auto all = denseBruteForce(fps_, qs[k]);
        const std::string what = "query " + std::to_string(k);
        expectBest(searchText(engine, texts[k], param.threshold, param.limits), all, param.threshold, param.limits,
                   what);
        expectBest(batch[k], all, param.threshold, param.limits, what + " in a batch");
    }
}

// 3 modes times 8 cases gives 24 instances: whole-threshold searches with no practical limit,
// top-k at threshold 0, and 0.7 with a limit of 5.
std::vector<DenseCase> denseCases() {
    std::vector<DenseCase> cases;
    for (const char* mode : {"memory", "memory-stepped", "disk"})
        for (const auto& [threshold, limits] : std::vector<std::pair<float, int>>{
                 {0.3f, 100000}, {0.6f, 100000}, {0.7f, 100000}, {0.9f, 100000}, {0.0f, 1}, {0.0f, 10}, {0.0f, 100}, {0.7f, 5}})
            cases.push_back({mode, threshold, limits});
    return cases;
}

// For example, memory-stepped at 0.7 with a limit of 5: lround(0.7f * 100) is 70, and after the
// dash is replaced the name reads memory_stepped_t70_k5.
std::string denseCaseName(const ::testing::TestParamInfo<DenseCase>& info) {
    std::string name = std::string(info.param.mode) + "_t" +
                       std::to_string(static_cast<int>(std::lround(info.param.threshold * 100))) + "_k" +
                       std::to_string(info.param.limits);
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

INSTANTIATE_TEST_SUITE_P(Cases, SearchSmallDenseBins, ::testing::ValuesIn(denseCases()), denseCaseName);

// The directory does not exist. Constructing the engine must throw FileNotFoundException with the
// path quoted in its message; FAIL is reached only if construction succeeds.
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
