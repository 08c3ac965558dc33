#pragma once
// The similarity coefficient of two fingerprints, from three bit counts: Q bits set in the query,
// P in the target (all targets of a popcount bin share P), c in both.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

/// A similarity coefficient and what the scans need to know about it to skip work. Every
/// coefficient is a function of (c, Q, P) with values in [0, 1], non-decreasing in c for fixed Q
/// and P, and so is its rounded value; the scans rely on that alone, and never on symmetry in Q
/// and P:
/// - a target reaches a threshold t only with at least minCommon(Q, P, t) common bits, which the
///   block kernels test without computing any similarity;
/// - a cluster whose members share at most c' bits with the query (the common bits of its OR
///   fingerprint) holds no member above bound(c', Q, P);
/// - a popcount bin holds no target above binBound(Q, P).
///
/// The coefficients: Tanimoto c / (Q + P - c), Dice 2c / (Q + P), and Tversky
/// c / (c + alpha (Q - c) + beta (P - c)) with weights alpha (the query's bits the target lacks)
/// and beta (the target's bits the query lacks). A coefficient is a value passed to each search;
/// the clustering and the bounds of the index never depend on it.
class Similarity {
  public:
    enum class Coefficient : uint8_t { Tanimoto, Dice, Tversky };

    constexpr Similarity() = default;
    /// Tanimoto or Dice (Tversky needs its weights: use tversky()).
    constexpr explicit Similarity(Coefficient coefficient) : _coefficient(coefficient) {
        if (coefficient == Coefficient::Tversky) _alpha = _beta = 1.0;
    }

    static constexpr Similarity tanimoto() { return Similarity(Coefficient::Tanimoto); }
    static constexpr Similarity dice() { return Similarity(Coefficient::Dice); }
    /// Tversky with weights alpha and beta: finite, not negative, not both 0; throws
    /// std::invalid_argument otherwise.
    static Similarity tversky(double alpha, double beta) {
        checkTverskyWeights(alpha, beta);
        Similarity similarity(Coefficient::Tversky);
        similarity._alpha = alpha;
        similarity._beta = beta;
        return similarity;
    }
    static void checkTverskyWeights(double alpha, double beta) {
        auto valid = [](double w) { return std::isfinite(w) && w >= 0.0; };
        if (!valid(alpha) || !valid(beta) || (alpha == 0.0 && beta == 0.0))
            throw std::invalid_argument("Tversky weights alpha and beta must be finite numbers of at least 0, "
                                        "not both 0; got alpha " + std::to_string(alpha) + ", beta " +
                                        std::to_string(beta));
    }

    constexpr Coefficient coefficient() const { return _coefficient; }
    constexpr double alpha() const { return _alpha; }
    constexpr double beta() const { return _beta; }
    constexpr bool operator==(const Similarity& other) const {
        return _coefficient == other._coefficient && _alpha == other._alpha && _beta == other._beta;
    }
    constexpr bool operator!=(const Similarity& other) const { return !(*this == other); }
    /// "tanimoto", "dice" or "tversky(alpha,beta)" (shortest decimals), for messages.
    std::string name() const {
        switch (_coefficient) {
            case Coefficient::Tanimoto: return "tanimoto";
            case Coefficient::Dice: return "dice";
            case Coefficient::Tversky: return "tversky(" + shortest(_alpha) + "," + shortest(_beta) + ")";
        }
        return "";
    }

    /// The similarity of a target of targetBits bits that shares `common` bits with a query of
    /// queryBits bits, in single precision, and 0 when the denominator is 0 (two empty
    /// fingerprints):
    /// - Tanimoto c / (Q + P - c) and Dice 2c / (Q + P): the exact quotient rounded once to
    ///   float (the float quotient of the exact integer counts is that);
    /// - Tversky, for c > 0: r = alpha (Q - c) + beta (P - c), then 1 / (1 + r / c), every
    ///   operation in double in this order (no fused multiply-add), then rounded to float. Each
    ///   step is monotone, so the rounded score is non-decreasing in c as the real one is; it is
    ///   within one float step of the exact value. 0 for c = 0.
    float score(uint64_t common, uint64_t queryBits, uint64_t targetBits) const {
        switch (_coefficient) {
            case Coefficient::Tanimoto:
                return quotient(common, queryBits + targetBits - common);
            case Coefficient::Dice:
                return quotient(2 * common, queryBits + targetBits);
            case Coefficient::Tversky: {
                if (common == 0) return 0.0f;
                const double unshared = _alpha * static_cast<double>(queryBits - common) +
                                        _beta * static_cast<double>(targetBits - common);
                return static_cast<float>(1.0 / (1.0 + unshared / static_cast<double>(common)));
            }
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
        uint64_t c = !(estimate > 0.0) ? 0 : estimate < static_cast<double>(most) ? static_cast<uint64_t>(estimate) : most;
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
    /// shares `common` bits with a cluster of clusterBits bits joins it at the threshold. For
    /// Tanimoto (the clustering's coefficient) it decides score >= threshold with a product in
    /// single precision instead of the quotient (c >= (Q + P - c) * t), which may differ from
    /// score() in the last float step: a cluster only has to hold its members, the search ranks
    /// them with score(). The other coefficients compare score().
    bool joinsCluster(uint64_t common, uint64_t memberBits, uint64_t clusterBits, float threshold) const {
        switch (_coefficient) {
            case Coefficient::Tanimoto:
                return static_cast<float>(common) >=
                       static_cast<float>(memberBits + clusterBits - common) * threshold;
            case Coefficient::Dice:
            case Coefficient::Tversky:
                return score(common, memberBits, clusterBits) >= threshold;
        }
        return false;  // not reached
    }

  private:
    static float quotient(uint64_t numerator, uint64_t denominator) {
        return denominator == 0 ? 0.0f : static_cast<float>(numerator) / static_cast<float>(denominator);
    }

    static std::string shortest(double value) {
        char text[32];
        for (int digits = 1; digits <= 17; ++digits) {
            std::snprintf(text, sizeof(text), "%.*g", digits, value);
            if (std::strtod(text, nullptr) == value) break;
        }
        return text;
    }

    /// Where the real-valued coefficient reaches t, as a common popcount:
    /// Tanimoto c / (Q + P - c) >= t exactly when c >= t (Q + P) / (1 + t);
    /// Dice 2c / (Q + P) >= t when c >= t (Q + P) / 2;
    /// Tversky c / (c (1 - alpha - beta) + alpha Q + beta P) >= t when
    /// c >= t (alpha Q + beta P) / (1 - t (1 - alpha - beta)) (a positive divisor for t <= 1).
    double commonEstimate(uint64_t queryBits, uint64_t targetBits, float threshold) const {
        const double t = static_cast<double>(threshold);
        const double q = static_cast<double>(queryBits);
        const double p = static_cast<double>(targetBits);
        switch (_coefficient) {
            case Coefficient::Tanimoto:
                return t * (q + p) / (1.0 + t);
            case Coefficient::Dice:
                return t * (q + p) / 2.0;
            case Coefficient::Tversky: {
                const double divisor = 1.0 - t * (1.0 - _alpha - _beta);
                return divisor > 0.0 ? t * (_alpha * q + _beta * p) / divisor : static_cast<double>(std::min(q, p));
            }
        }
        return 0.0;  // not reached
    }

    Coefficient _coefficient = Coefficient::Tanimoto;
    double _alpha = 0.0;  ///< Tversky only
    double _beta = 0.0;   ///< Tversky only
};
