#pragma once
// Diversity picking by MaxMin over fingerprints held in memory: each step picks the molecule whose
// highest similarity to the molecules picked so far is lowest.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "common/similarity.h"

namespace analysis {

struct MaxMinPicks {
    std::vector<uint64_t> rows;  ///< picked rows, in the order picked (the first is the start row)
    /// Highest similarity of each pick to the ones picked before it (the start row: 0).
    std::vector<float> similarities;
};

/// Picks up to `picks` rows of the `count` fingerprints (`words` words each, back to back),
/// starting with row `first`: every later pick is the row whose highest similarity to the picked
/// rows is lowest, ties by the lowest row. The similarity of a new pick to every other row is
/// computed on `threads` threads, skipping the rows where the coefficient's popcount bound cannot
/// raise what is known (exact: the bound is never below the similarity). After each pick it
/// reports progress (stage "pick") and calls `stop` (when given), which ends the picking early
/// when it returns true.
MaxMinPicks maxMinPick(const uint64_t* fingerprints, size_t count, size_t words, size_t picks, uint64_t first,
                       const Similarity& similarity, int threads, const std::function<bool()>& stop = {});

}  // namespace analysis
