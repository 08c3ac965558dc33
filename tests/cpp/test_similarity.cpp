// The similarity coefficients the scans ask: their scores against the rounding rule of each
// (Tanimoto and Dice: the correctly rounded quotient; Tversky: its double steps, within a float
// step of the exact value), and minCommon, bound and binBound against a brute force over every
// (c, Q, P) of small widths, at thresholds placed on and next to every score those widths can
// produce.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <utility>
#include <stdexcept>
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

// ---------------------------------------------------------------- Dice and Tversky's values

TEST(SimilarityDice, ScoreIsTheCorrectlyRoundedFloatQuotient) {
    const Similarity dice = Similarity::dice();
    for (uint64_t q = 0; q <= 600; ++q)
        for (uint64_t p = 0; p <= 600; p += 3)
            for (uint64_t c = 0; c <= std::min(q, p); ++c) {
                const float expected = q + p == 0 ? 0.0f
                                                  : static_cast<float>(static_cast<double>(2 * c) /
                                                                       static_cast<double>(q + p));
                ASSERT_EQ(dice.score(c, q, p), expected) << c << " " << q << " " << p;
                ASSERT_EQ(dice.score(c, q, p), dice.score(c, p, q)) << "Dice is symmetric";
            }
    EXPECT_EQ(dice.score(5, 5, 5), 1.0f);
    EXPECT_EQ(dice.score(0, 0, 0), 0.0f);
    EXPECT_EQ(dice.minCommon(10, 10, 0.7f), 7u);   // 14/20 is exactly 0.7 in the float of 0.7
    EXPECT_EQ(dice.minCommon(10, 30, 0.5f), 10u);  // 2c/40 >= 0.5 at c = 10
    EXPECT_EQ(dice.minCommon(10, 30, 0.6f), 11u);  // none qualifies: c <= 10
}

// The score's definition written out again: r = alpha (Q - c) + beta (P - c), 1 / (1 + r / c).
float tverskySteps(double alpha, double beta, uint64_t c, uint64_t q, uint64_t p) {
    if (c == 0) return 0.0f;
    volatile double a = alpha * static_cast<double>(q - c);  // volatile: no fused multiply-add here either
    volatile double b = beta * static_cast<double>(p - c);
    const double r = a + b;
    return static_cast<float>(1.0 / (1.0 + r / static_cast<double>(c)));
}

struct Weights {
    double alpha, beta;
};

class SimilarityTversky : public ::testing::TestWithParam<Weights> {};

TEST_P(SimilarityTversky, ScoreFollowsItsStepsAndIsWithinAFloatStepOfTheExactValue) {
    const Weights w = GetParam();
    const Similarity tversky = Similarity::tversky(w.alpha, w.beta);
    for (uint64_t q = 0; q <= 300; ++q)
        for (uint64_t p = 0; p <= 300; p += 7)
            for (uint64_t c = 0; c <= std::min(q, p); ++c) {
                const float score = tversky.score(c, q, p);
                ASSERT_EQ(score, tverskySteps(w.alpha, w.beta, c, q, p)) << c << " " << q << " " << p;
                const long double exact =
                    c == 0 ? 0.0L
                           : static_cast<long double>(c) /
                                 (static_cast<long double>(c) + static_cast<long double>(w.alpha) * (q - c) +
                                  static_cast<long double>(w.beta) * (p - c));
                ASSERT_LE(std::fabs(static_cast<long double>(score) - exact),
                          static_cast<long double>(std::nextafter(score, 2.0f) - score))
                    << c << " " << q << " " << p;
            }
}

TEST_P(SimilarityTversky, IsAsymmetricAsItsWeights) {
    const Weights w = GetParam();
    const Similarity forward = Similarity::tversky(w.alpha, w.beta);
    const Similarity swapped = Similarity::tversky(w.beta, w.alpha);
    for (uint64_t q = 1; q <= 80; ++q)
        for (uint64_t p = 1; p <= 80; ++p)
            for (uint64_t c = 0; c <= std::min(q, p); ++c)
                ASSERT_EQ(forward.score(c, q, p), swapped.score(c, p, q)) << c << " " << q << " " << p;
}

INSTANTIATE_TEST_SUITE_P(Weights, SimilarityTversky,
                         ::testing::Values(Weights{0.9, 0.1}, Weights{0.1, 0.9}, Weights{1.0, 0.0}, Weights{0.0, 1.0},
                                           Weights{0.5, 0.5}, Weights{1.0, 1.0}, Weights{2.0, 0.3},
                                           Weights{1e-9, 5.0}, Weights{0.7, 0.7}));

// Tversky(1, 0) at threshold 1 is the substructure screen: a target qualifies exactly when it
// holds every bit of the query.
TEST(SimilarityTverskyScreen, AlphaOneBetaZeroAtOneNeedsEveryQueryBit) {
    const Similarity screen = Similarity::tversky(1.0, 0.0);
    for (uint64_t q = 0; q <= 400; ++q)
        for (uint64_t p = 0; p <= 400; ++p) {
            const uint64_t expected = q == 0 ? 1 : (p >= q ? q : std::min(q, p) + 1);
            ASSERT_EQ(screen.minCommon(q, p, 1.0f), expected) << q << " " << p;
            ASSERT_EQ(screen.binBound(q, p) >= 1.0f, q > 0 && p >= q) << q << " " << p;
        }
}

struct BadWeights {
    const char* name;
    double alpha, beta;
};

class SimilarityTverskyWeights : public ::testing::TestWithParam<BadWeights> {};

TEST_P(SimilarityTverskyWeights, AreRefused) {
    const BadWeights w = GetParam();
    try {
        Similarity::tversky(w.alpha, w.beta);
        FAIL() << "accepted " << w.name;
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("alpha and beta"), std::string::npos) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SimilarityTverskyWeights,
    ::testing::Values(BadWeights{"both_zero", 0.0, 0.0}, BadWeights{"negative_alpha", -0.1, 1.0},
                      BadWeights{"negative_beta", 1.0, -1e-300}, BadWeights{"nan", std::nan(""), 1.0},
                      BadWeights{"infinite", 1.0, std::numeric_limits<double>::infinity()}),
    [](const ::testing::TestParamInfo<BadWeights>& info) { return std::string(info.param.name); });

TEST(SimilarityNames, NameEveryCoefficientAndCompareTheirWeights) {
    EXPECT_EQ(Similarity().name(), "tanimoto");
    EXPECT_EQ(Similarity::dice().name(), "dice");
    EXPECT_EQ(Similarity::tversky(0.9, 0.1).name(), "tversky(0.9,0.1)");
    EXPECT_EQ(Similarity::tversky(1, 0).name(), "tversky(1,0)");
    EXPECT_EQ(Similarity::tversky(0.9, 0.1), Similarity::tversky(0.9, 0.1));
    EXPECT_NE(Similarity::tversky(0.9, 0.1), Similarity::tversky(0.1, 0.9));
    EXPECT_NE(Similarity::dice(), Similarity::tanimoto());
}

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

// Wide fingerprints (up to 4096 bits): random popcounts, and the adversarial ones where Q and P
// are far apart or equal, at random thresholds and at the scores themselves.
TEST_P(SimilarityOverWidth, MinCommonAgreesWithScoreOnWideFingerprints) {
    const WidthCase& w = GetParam();
    std::mt19937_64 rng(20260105u);
    std::vector<std::pair<uint64_t, uint64_t>> pairs = {{4096, 4096}, {1, 4096}, {4096, 1}, {2048, 2047},
                                                        {3000, 17},   {17, 3000}, {0, 4096}, {4096, 0}};
    for (int k = 0; k < 300; ++k) pairs.push_back({rng() % 4097, rng() % 4097});
    std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
    for (const auto& [q, p] : pairs) {
        std::vector<float> ts = {0.7f, 0.8f, 1.0f, uniform(rng), uniform(rng)};
        const uint64_t c = std::min(q, p) == 0 ? 0 : rng() % (std::min(q, p) + 1);
        const float s = w.similarity.score(c, q, p);
        ts.insert(ts.end(), {s, std::nextafter(s, 2.0f), std::nextafter(s, -1.0f)});
        for (float t : ts)
            ASSERT_EQ(w.similarity.minCommon(q, p, t), bruteForceMinCommon(w.similarity, q, p, t))
                << q << " " << p << " " << t;
    }
}

INSTANTIATE_TEST_SUITE_P(Widths, SimilarityOverWidth,
                         ::testing::Values(WidthCase{"tanimoto_8", Similarity(Similarity::Coefficient::Tanimoto), 8},
                                           WidthCase{"tanimoto_31", Similarity(), 31},
                                           WidthCase{"tanimoto_64", Similarity(), 64},
                                           WidthCase{"dice_31", Similarity::dice(), 31},
                                           WidthCase{"dice_64", Similarity::dice(), 64},
                                           WidthCase{"tversky_09_01_64", Similarity::tversky(0.9, 0.1), 64},
                                           WidthCase{"tversky_01_09_64", Similarity::tversky(0.1, 0.9), 64},
                                           WidthCase{"tversky_1_0_64", Similarity::tversky(1.0, 0.0), 64},
                                           WidthCase{"tversky_0_1_31", Similarity::tversky(0.0, 1.0), 31},
                                           WidthCase{"tversky_2_03_31", Similarity::tversky(2.0, 0.3), 31},
                                           WidthCase{"tversky_tiny_alpha_31", Similarity::tversky(1e-9, 5.0), 31}),
                         [](const ::testing::TestParamInfo<WidthCase>& info) { return std::string(info.param.name); });

}  // namespace
