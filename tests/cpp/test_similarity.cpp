// The similarity coefficient the scans ask: its score against the correctly rounded quotient,
// and minCommon, bound and binBound against a brute force over every (c, Q, P) of small widths,
// at thresholds placed on and next to every score those widths can produce.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/similarity.h"

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The smallest c <= min(Q, P) whose score reaches t, found by trying every c; min(Q, P) + 1 when none.
uint64_t bruteForceMinCommon(const Similarity& similarity, uint64_t q, uint64_t p, float t) {
    const uint64_t most = std::min(q, p);
    for (uint64_t c = 0; c <= most; ++c)
        if (similarity.score(c, q, p) >= t) return c;
    return most + 1;
}

// ---------------------------------------------------------------- Tanimoto's values

// The quotient in double rounded once more to float equals the correctly rounded float
// quotient (double carries more than twice the float precision).
TEST(SimilarityTanimoto, ScoreIsTheCorrectlyRoundedFloatQuotient) {
    const Similarity tanimoto;
    for (uint64_t u = 0; u <= 2100; ++u) {
        for (uint64_t c = 0; c <= u; ++c) {
            const float expected = u == 0 ? 0.0f : static_cast<float>(static_cast<double>(c) / static_cast<double>(u));
            // A query of u bits and a target of c bits, all of them shared: the union is u.
            ASSERT_EQ(tanimoto.score(c, u, c), expected) << c << " / " << u;
            ASSERT_EQ(tanimoto.score(c, c, u), expected) << c << " / " << u;
        }
    }
}

TEST(SimilarityTanimoto, IdenticalFingerprintsScoreExactlyOne) {
    const Similarity tanimoto;
    for (uint64_t c : {1u, 3u, 41u, 49u, 64u, 97u, 1023u, 1024u}) EXPECT_EQ(tanimoto.score(c, c, c), 1.0f) << c;
    EXPECT_EQ(tanimoto.score(0, 0, 0), 0.0f);
    EXPECT_EQ(tanimoto.score(0, 17, 0), 0.0f);
    EXPECT_EQ(tanimoto.score(0, 9, 8), 0.0f);
}

TEST(SimilarityTanimoto, MinCommonWorkedValues) {
    const Similarity tanimoto;
    EXPECT_EQ(tanimoto.minCommon(41, 41, 1.0f), 41u);  // 41 / 41 is exactly 1
    EXPECT_EQ(tanimoto.minCommon(41, 40, 1.0f), 41u);  // never 1: none qualifies
    EXPECT_EQ(tanimoto.minCommon(20, 20, 0.5f), 14u);  // 13/27 < 0.5 <= 14/26
    EXPECT_EQ(tanimoto.minCommon(0, 0, 0.5f), 1u);
    EXPECT_EQ(tanimoto.minCommon(50, 30, 0.0f), 0u);
}

// The bound of a bin is the quotient of the fewer and the more bits, as the bins have always
// been chosen and ordered.
TEST(SimilarityTanimoto, BinBoundIsTheFewerOverTheMoreBits) {
    const Similarity tanimoto;
    for (uint64_t q = 0; q <= 300; ++q)
        for (uint64_t p = 0; p <= 300; ++p) {
            const float expected = q == 0 && p == 0 ? 0.0f
                                                    : static_cast<float>(std::min(q, p)) / static_cast<float>(std::max(q, p));
            ASSERT_EQ(tanimoto.binBound(q, p), expected) << q << " " << p;
        }
}

// The leader clustering's test, as the clustering reference in the Python tests writes it.
TEST(SimilarityTanimoto, JoinsClusterComparesTheProductInSinglePrecision) {
    const Similarity tanimoto;
    for (float t : {0.0f, 0.15f, 0.3f, 0.5f, 0.8f, 1.0f, 1.5f, -0.25f, kNaN})
        for (uint64_t member = 0; member <= 70; ++member)
            for (uint64_t cluster = 0; cluster <= 70; ++cluster)
                for (uint64_t c = 0; c <= std::min(member, cluster); ++c)
                    ASSERT_EQ(tanimoto.joinsCluster(c, member, cluster, t),
                              static_cast<float>(c) >= static_cast<float>(member + cluster - c) * t)
                        << c << " " << member << " " << cluster << " " << t;
}

class SimilarityMinCommonAtThreshold : public ::testing::TestWithParam<float> {};

TEST_P(SimilarityMinCommonAtThreshold, IsTheSmallestQualifyingCommonPopcount) {
    const Similarity tanimoto;
    const float threshold = GetParam();
    for (uint64_t p = 0; p <= 200; ++p) {
        for (uint64_t q = 0; q <= 200; ++q) {
            ASSERT_EQ(tanimoto.minCommon(q, p, threshold), bruteForceMinCommon(tanimoto, q, p, threshold))
                << "target popcount " << p << ", query popcount " << q << ", threshold " << threshold;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SimilarityMinCommonAtThreshold,
                         ::testing::Values(0.0f, 0.1f, 0.3333f, 0.5f, 0.7f, 0.9f, 1.0f, 1.5f, -0.2f, -0.0f,
                                           std::nextafter(0.7f, 1.0f), std::nextafter(1.0f, 0.0f), 1e-6f,
                                           std::numeric_limits<float>::denorm_min(), kInf, kNaN));

// ---------------------------------------------------------------- every (c, Q, P) of small widths

struct WidthCase {
    const char* name;
    Similarity similarity;
    uint64_t width;  ///< fingerprint bits: Q, P <= width
};

std::ostream& operator<<(std::ostream& os, const WidthCase& c) { return os << c.name; }

class SimilarityOverWidth : public ::testing::TestWithParam<WidthCase> {
  protected:
    // Thresholds that matter for a query of q bits and targets of p bits: every score they can
    // produce, the floats just below and above each, and the edges of the range.
    static std::vector<float> thresholdsFor(const Similarity& similarity, uint64_t q, uint64_t p) {
        std::vector<float> ts = {0.0f, -0.0f, 1.0f, std::nextafter(1.0f, 0.0f), std::nextafter(1.0f, 2.0f),
                                 1e-7f, -0.5f, 2.0f, kInf, -kInf, kNaN};
        for (uint64_t c = 0; c <= std::min(q, p); ++c) {
            const float s = similarity.score(c, q, p);
            ts.push_back(s);
            ts.push_back(std::nextafter(s, -1.0f));
            ts.push_back(std::nextafter(s, 2.0f));
        }
        return ts;
    }
};

TEST_P(SimilarityOverWidth, MinCommonAgreesWithScoreEverywhere) {
    const WidthCase& w = GetParam();
    for (uint64_t q = 0; q <= w.width; ++q) {
        for (uint64_t p = 0; p <= w.width; ++p) {
            const uint64_t most = std::min(q, p);
            for (float t : thresholdsFor(w.similarity, q, p)) {
                const uint64_t floor = w.similarity.minCommon(q, p, t);
                ASSERT_EQ(floor, bruteForceMinCommon(w.similarity, q, p, t)) << q << " " << p << " " << t;
                // The block kernels keep exactly the common popcounts from the floor on.
                for (uint64_t c = 0; c <= most; ++c)
                    ASSERT_EQ(c >= floor, w.similarity.score(c, q, p) >= t) << c << " " << q << " " << p << " " << t;
            }
        }
    }
}

TEST_P(SimilarityOverWidth, BoundIsNeverBelowTheScoreOfAReachableMember) {
    const WidthCase& w = GetParam();
    for (uint64_t q = 0; q <= w.width; ++q) {
        for (uint64_t p = 0; p <= w.width; ++p) {
            // A target of p bits shares at least q + p - width bits with the query.
            const uint64_t least = q + p > w.width ? q + p - w.width : 0;
            float best = 0.0f;
            for (uint64_t atMost = 0; atMost <= w.width; ++atMost) {
                const float bound = w.similarity.bound(atMost, q, p);
                for (uint64_t c = least; c <= std::min({atMost, q, p}); ++c) {
                    const float score = w.similarity.score(c, q, p);
                    ASSERT_GE(bound, score) << "at most " << atMost << " common, " << c << " " << q << " " << p;
                    best = std::max(best, score);
                }
            }
            ASSERT_GE(w.similarity.binBound(q, p), best) << q << " " << p;
            // The bin bound is reached: it orders the bins by what they may hold, not by less.
            ASSERT_EQ(w.similarity.binBound(q, p), best) << q << " " << p;
        }
    }
}

TEST_P(SimilarityOverWidth, ScoresStayInTheUnitIntervalAndGrowWithTheCommonBits) {
    const WidthCase& w = GetParam();
    for (uint64_t q = 0; q <= w.width; ++q) {
        for (uint64_t p = 0; p <= w.width; ++p) {
            float previous = 0.0f;
            for (uint64_t c = 0; c <= std::min(q, p); ++c) {
                const float score = w.similarity.score(c, q, p);
                ASSERT_GE(score, 0.0f);
                ASSERT_LE(score, 1.0f);
                ASSERT_GE(score, previous) << c << " " << q << " " << p;
                previous = score;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Widths, SimilarityOverWidth,
                         ::testing::Values(WidthCase{"tanimoto_8", Similarity(Similarity::Coefficient::Tanimoto), 8},
                                           WidthCase{"tanimoto_31", Similarity(), 31},
                                           WidthCase{"tanimoto_64", Similarity(), 64}),
                         [](const ::testing::TestParamInfo<WidthCase>& info) { return std::string(info.param.name); });

}  // namespace
