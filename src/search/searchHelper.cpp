/*
 * Builds the threshold ladder a stepped search descends, allocates per-bin cluster caches as one
 * zeroed block with a row pointer per bin, and finds the least common popcount that reaches a
 * Tanimoto threshold.
 */
#include "search/searchHelper.h"

#include <algorithm>
#include <cmath>
#include <new>

ThresholdBuffer generate_threshold_steps(float threshold) {
    constexpr float kStep = 0.1f;
    ThresholdBuffer buffer;
    // Bounded in float first: converting a huge or infinite value to int is undefined.
    const float scaled = std::ceil(threshold * 10.0f);
    // For 0.35, ceil(3.5) is 4 and the ladder runs 0.9 down to 0.4. Zero or NaN starts at 0, and 1
    // or more gives no tenth.
    const int min_tenth = !(scaled > 0.0f) ? 0 : (scaled >= 10.0f ? 10 : static_cast<int>(scaled));
    for (int tenth = 9; tenth >= min_tenth; --tenth) buffer.data[buffer.size++] = static_cast<float>(tenth) * kStep;
    // The exact threshold ends the ladder unless the last tenth equals it, so 0.35 follows 0.4.
    if (buffer.size == 0 || buffer.data[buffer.size - 1] > threshold) buffer.data[buffer.size++] = threshold;
    return buffer;
}

namespace {

template <typename Cache, typename Element>
Cache create_cluster_cache(const std::vector<utils::dt_inner_clusters_fingerprints_maxscore>& bins) {
    size_t total_elements = 0;
    for (const auto& bin : bins) total_elements += bin.inner_clusters_fingerprints.num_clusters;
    Cache cache;
    // Row i begins after the clusters of all earlier bins, so a bin with no clusters shares its
    // pointer with the next bin.
    cache.memory_owner = callocBuffer<Element>(total_elements);
    Element* flat_cache = cache.memory_owner.get();
    cache.view.reserve(bins.size());
    Element* current_row = flat_cache;
    for (const auto& bin : bins) {
        cache.view.push_back(current_row);
        current_row += bin.inner_clusters_fingerprints.num_clusters;
    }
    return cache;
}

}  // namespace

PopcntCache create_popcnt_clusters_cache(
    const std::vector<utils::dt_inner_clusters_fingerprints_maxscore>& popCountBinsWithMaxScore) {
    return create_cluster_cache<PopcntCache, uint64_t>(popCountBinsWithMaxScore);
}

ClustersDoneCache create_clusters_done_cache(
    const std::vector<utils::dt_inner_clusters_fingerprints_maxscore>& popCountBinsWithMaxScore) {
    return create_cluster_cache<ClustersDoneCache, unsigned char>(popCountBinsWithMaxScore);
}

uint64_t minimumCommonPopcount(uint64_t binPopCount, uint64_t queryPopCount, float threshold) {
    const uint64_t most = std::min(binPopCount, queryPopCount);
    if (!(threshold > 0.0f)) return threshold <= 0.0f ? 0 : most + 1;  // NaN reaches nothing
    const uint64_t sum = binPopCount + queryPopCount;
    // Below the real-valued root t * sum / (1 + t) by more than the float rounding can bridge, no c qualifies.
    const double root = static_cast<double>(threshold) * static_cast<double>(sum) / (1.0 + threshold);
    // Counting up from two below the root absorbs float rounding. For popcounts 10 and 10 at 0.5,
    // the root is 6.67 and the loop starts at 4 and returns 7, since 7/13 passes and 6/14 fails.
    uint64_t c = root > 2.0 ? static_cast<uint64_t>(root) - 2 : 0;
    for (; c <= most; ++c) {
        if (tanimotoCoefficient(c, sum - c) >= threshold) return c;
    }
    return most + 1;
}
