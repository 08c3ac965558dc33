// Batches: many queries of one engine in one call.

#include <algorithm>
#include <mutex>
#include <numeric>

#include "search/scans.h"
#include "search/searchEngine.h"

std::vector<SearchResults> FPSearchEngine::batchSearch(const QueryRows& queries, float threshold, int limits,
                                                       const Similarity& similarity) {
    // Checked here too: a batch without queries must still refuse them.
    checkLimits(limits);
    checkThreshold(threshold);
    return batchSearch(queries, std::vector<float>(queries.count, threshold), limits, similarity);
}

std::vector<SearchResults> FPSearchEngine::batchSearch(const QueryRows& queries, const std::vector<float>& thresholds,
                                                       int limits, const Similarity& similarity) {
    std::shared_lock<std::shared_mutex> use(_useMutex);
    _requireOpen("search");
    if (thresholds.size() != queries.count)
        throw std::invalid_argument("batch search: " + std::to_string(queries.count) + " queries and " +
                                    std::to_string(thresholds.size()) + " thresholds; the two must match");
    checkLimits(limits);
    for (float threshold : thresholds) checkThreshold(threshold);
    if (queries.count > 0) _checkQueryWords(queries.wordsPerRow);
    std::vector<SearchResults> results(queries.count);
    if (limits == 0) return results;

    // Queries of one popcount and threshold share one list of bins; each query is then scanned on
    // its own, with its own best hits and working threshold, exactly as a single search would.
    std::vector<uint64_t> popcounts(queries.count, 0);
    for (size_t k = 0; k < queries.count; ++k) {
        const uint64_t* row = queries.row(k);
        for (size_t w = 0; w < queries.wordsPerRow; ++w) popcounts[k] += static_cast<uint64_t>(__builtin_popcountll(row[w]));
    }
    std::vector<size_t> order(queries.count);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        if (popcounts[a] != popcounts[b]) return popcounts[a] > popcounts[b];
        return thresholds[a] < thresholds[b];
    });
    TopHits hits(static_cast<size_t>(limits), _layout.idWords);
    ScratchLease scratch;
    BinList bins;
    for (size_t k = 0; k < order.size(); ++k) {
        const size_t q = order[k];
        if (k == 0 || popcounts[order[k - 1]] != popcounts[q] || thresholds[order[k - 1]] != thresholds[q])
            bins = _candidateBins(popcounts[q], thresholds[q], similarity);
        hits.reset(static_cast<size_t>(limits));
        _scan(ScanContext{_index, similarity, queries.row(q), popcounts[q], thresholds[q], hits, *scratch}, bins);
        results[q] = hits.take();
    }
    return results;
}
