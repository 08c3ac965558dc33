#pragma once
// Per-search working state shared by the stepped and disk scans.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "common/buffer.h"
#include "common/lib.h"

/// The descending ladder of thresholds of a stepped scan; no allocation.
struct ThresholdBuffer {
    float data[11];
    size_t size = 0;
};

/// Common popcount of the query with every cluster of the filtered bins; 0 = not computed yet.
struct PopcntCache {
    FreeBuffer<uint64_t> memory_owner;
    std::vector<uint64_t*> view;
};

/// Whether each cluster of the filtered bins has had its members scanned.
struct ClustersDoneCache {
    FreeBuffer<unsigned char> memory_owner;
    std::vector<unsigned char*> view;
};

ThresholdBuffer generate_threshold_steps(float threshold);
PopcntCache create_popcnt_clusters_cache(
    const std::vector<utils::dt_inner_clusters_fingerprints_maxscore>& popCountBinsWithMaxScore);
ClustersDoneCache create_clusters_done_cache(
    const std::vector<utils::dt_inner_clusters_fingerprints_maxscore>& popCountBinsWithMaxScore);

/// Similarity as the correctly rounded single-precision quotient common / (a + b - common); 0 when the union is empty.
inline float tanimotoCoefficient(uint64_t common, uint64_t unionCount) {
    return unionCount == 0 ? 0.0f : static_cast<float>(common) / static_cast<float>(unionCount);
}

/// Smallest common popcount c with which a member of popcount binPopCount scores at least
/// threshold against a query of popcount queryPopCount (exactly as tanimotoCoefficient decides);
/// min(binPopCount, queryPopCount) + 1 when no common popcount reaches it.
uint64_t minimumCommonPopcount(uint64_t binPopCount, uint64_t queryPopCount, float threshold);
