#include "analysis/maxMin.h"

#include <omp.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

#include "common/messages.h"
#include "common/popcnt.h"

namespace analysis {

namespace {

/// Rows each thread scans per pick at least: a pick over fewer rows than this per thread costs
/// less than waking and joining the threads (far less on a busy machine, where a thread may wait
/// for a core at every pick).
constexpr size_t kRowsPerThread = 65536;

/// The highest similarity of a picked row: above every real similarity, so it is never the lowest.
constexpr float kPicked = std::numeric_limits<float>::infinity();

/// The lowest (similarity, row) of the rows not yet picked.
struct Lowest {
    float similarity = kPicked;
    uint64_t row = std::numeric_limits<uint64_t>::max();
    bool before(const Lowest& other) const {
        return similarity < other.similarity || (similarity == other.similarity && row < other.row);
    }
};

}  // namespace

MaxMinPicks maxMinPick(const uint64_t* fingerprints, size_t count, size_t words, size_t picks, uint64_t first,
                       const Similarity& similarity, int threads, const std::function<bool()>& stop) {
    if (threads < 1) throw std::invalid_argument("pick: threads must be at least 1");
    MaxMinPicks result;
    if (count == 0 || picks == 0) return result;
    if (first >= count)
        throw std::invalid_argument("pick: the first row " + std::to_string(first) + " is past the " +
                                    std::to_string(count) + " molecules");
    picks = std::min(picks, count);
    threads = static_cast<int>(std::max<size_t>(1, std::min<size_t>(static_cast<size_t>(threads), count / kRowsPerThread)));
    std::vector<uint32_t> popcounts(count);
    std::vector<float> highest(count, -1.0f);  // highest similarity to the picked rows so far
    const int64_t n = static_cast<int64_t>(count);
#pragma omp parallel for schedule(static) num_threads(threads)
    for (int64_t i = 0; i < n; ++i) {
        uint32_t bits = 0;
        const uint64_t* fp = fingerprints + static_cast<size_t>(i) * words;
        for (size_t w = 0; w < words; ++w) bits += static_cast<uint32_t>(__builtin_popcountll(fp[w]));
        popcounts[static_cast<size_t>(i)] = bits;
    }
    uint64_t pick = first;
    float pickSimilarity = 0.0f;
    messages::progressEvent(messages::kStagePick, 0, picks);
    while (true) {
        result.rows.push_back(pick);
        result.similarities.push_back(pickSimilarity);
        highest[pick] = kPicked;
        if (result.rows.size() == picks) {
            messages::progressEvent(messages::kStagePick, picks, picks);
            break;
        }
        const uint64_t* picked = fingerprints + pick * words;
        const uint32_t pickedBits = popcounts[pick];
        Lowest lowest;
#pragma omp parallel num_threads(threads)
        {
            Lowest own;
#pragma omp for schedule(static)
            for (int64_t i = 0; i < n; ++i) {
                const size_t r = static_cast<size_t>(i);
                float known = highest[r];
                if (known == kPicked) continue;
                if (similarity.binBound(pickedBits, popcounts[r]) > known) {
                    const uint64_t common = bitwise_and_popcount(picked, fingerprints + r * words, words);
                    const float score = similarity.score(common, pickedBits, popcounts[r]);
                    if (score > known) {
                        known = score;
                        highest[r] = score;
                    }
                }
                const Lowest candidate{known, static_cast<uint64_t>(r)};
                if (candidate.before(own)) own = candidate;
            }
#pragma omp critical(maxMinLowest)
            if (own.before(lowest)) lowest = own;
        }
        if (lowest.similarity == kPicked) break;  // every row is picked
        pick = lowest.row;
        pickSimilarity = lowest.similarity;
        messages::progressEvent(messages::kStagePick, result.rows.size(), picks);
        if (stop && stop()) break;
    }
    return result;
}

}  // namespace analysis
