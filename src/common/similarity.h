#pragma once
// The similarity coefficient of two fingerprints, from three bit counts: Q bits set in the query,
// P in the target (all targets of a popcount bin share P), c in both.

#include <algorithm>
#include <cstdint>

/// A similarity coefficient and what the scans need to know about it to skip work. Every
/// coefficient is a function of (c, Q, P) with values in [0, 1], non-decreasing in c for fixed Q
/// and P; the scans rely on that alone, and never on symmetry in Q and P:
/// - a target reaches a threshold t only with at least minCommon(Q, P, t) common bits, which the
///   block kernels test without computing any similarity;
/// - a cluster whose members share at most c' bits with the query (the common bits of its OR
///   fingerprint) holds no member above bound(c', Q, P);
/// - a popcount bin holds no target above binBound(Q, P).
///
/// Only the Tanimoto coefficient exists so far. Another one is added here alone (its enumerator
/// and its case in score(), commonEstimate() and joinsCluster()); the scans ask this type.
class Similarity {
  public:
    enum class Coefficient : uint8_t { Tanimoto };

    constexpr Similarity() = default;
    constexpr explicit Similarity(Coefficient coefficient) : _coefficient(coefficient) {}

    constexpr Coefficient coefficient() const { return _coefficient; }
    constexpr bool operator==(const Similarity& other) const { return _coefficient == other._coefficient; }
    constexpr bool operator!=(const Similarity& other) const { return !(*this == other); }

    /// The similarity of a target of targetBits bits that shares `common` bits with a query of
    /// queryBits bits, correctly rounded to single precision: Tanimoto c / (Q + P - c), and 0 when
    /// the denominator is 0 (two empty fingerprints).
    float score(uint64_t common, uint64_t queryBits, uint64_t targetBits) const {
        switch (_coefficient) {
            case Coefficient::Tanimoto:
                return quotient(common, queryBits + targetBits - common);
        }
        return 0.0f;  // not reached: every coefficient returns above
    }

    /// The smallest common popcount c <= min(Q, P) with score(c, Q, P) >= threshold, decided
    /// exactly as score() decides; min(Q, P) + 1 when there is none. 0 for a threshold of 0 or
    /// below; a NaN threshold reaches nothing.
    uint64_t minCommon(uint64_t queryBits, uint64_t targetBits, float threshold) const {
        const uint64_t most = std::min(queryBits, targetBits);
        if (!(threshold > 0.0f)) return threshold <= 0.0f ? 0 : most + 1;
        // The rounded scores cross the threshold within a step or two of the real-valued
        // estimate; being monotone in c, they are searched exactly from there, either way.
        const double estimate = commonEstimate(queryBits, targetBits, threshold);
        uint64_t c = estimate < static_cast<double>(most) ? static_cast<uint64_t>(estimate) : most;  // NaN: most
        while (c > 0 && score(c - 1, queryBits, targetBits) >= threshold) --c;
        while (c <= most && score(c, queryBits, targetBits) < threshold) ++c;
        return c;
    }

    /// The highest similarity a target of targetBits bits reaches when it shares at most
    /// commonAtMost bits with the query (the bound of a cluster from its OR fingerprint).
    float bound(uint64_t commonAtMost, uint64_t queryBits, uint64_t targetBits) const {
        return score(std::min({commonAtMost, queryBits, targetBits}), queryBits, targetBits);
    }

    /// The highest similarity any target of targetBits bits reaches: the popcount bins worth
    /// reading, and their order.
    float binBound(uint64_t queryBits, uint64_t targetBits) const {
        return bound(std::min(queryBits, targetBits), queryBits, targetBits);
    }

    /// The leader clustering's membership test: whether a fingerprint of memberBits bits that
    /// shares `common` bits with a cluster of clusterBits bits joins it at the threshold. It
    /// decides score >= threshold with a product in single precision instead of the quotient
    /// (Tanimoto: c >= (Q + P - c) * t), which may differ from score() in the last float step: a
    /// cluster only has to hold its members, the search ranks them with score().
    bool joinsCluster(uint64_t common, uint64_t memberBits, uint64_t clusterBits, float threshold) const {
        switch (_coefficient) {
            case Coefficient::Tanimoto:
                return static_cast<float>(common) >=
                       static_cast<float>(memberBits + clusterBits - common) * threshold;
        }
        return false;  // not reached
    }

  private:
    static float quotient(uint64_t numerator, uint64_t denominator) {
        return denominator == 0 ? 0.0f : static_cast<float>(numerator) / static_cast<float>(denominator);
    }

    /// Where the real-valued coefficient reaches t, as a common popcount (Tanimoto:
    /// c / (Q + P - c) >= t exactly when c >= t (Q + P) / (1 + t)).
    double commonEstimate(uint64_t queryBits, uint64_t targetBits, float threshold) const {
        switch (_coefficient) {
            case Coefficient::Tanimoto:
                return static_cast<double>(threshold) * static_cast<double>(queryBits + targetBits) /
                       (1.0 + static_cast<double>(threshold));
        }
        return 0.0;  // not reached
    }

    Coefficient _coefficient = Coefficient::Tanimoto;
};
