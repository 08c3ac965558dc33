// Batches: many queries of one engine in one call, their bins taken together (see batchScan.h).

#include <algorithm>
#include <mutex>
#include <numeric>

#include "search/batchScan.h"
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
                                                       int limits, const Similarity& similarity,
                                                       SearchStats* stats, const StoreSearchOptions& options) {
    std::shared_lock<std::shared_mutex> use(_useMutex);
    _requireOpen("search");
    if (thresholds.size() != queries.count)
        throw std::invalid_argument("batch search: " + std::to_string(queries.count) + " queries and " +
                                    std::to_string(thresholds.size()) + " thresholds; the two must match");
    checkLimits(limits);
    for (float threshold : thresholds) checkThreshold(threshold);
    if (queries.count > 0) _checkQueryWords(queries.wordsPerRow);
    std::vector<SearchResults> results(queries.count);
    if (limits == 0 || queries.count == 0) return results;

    std::vector<uint64_t> popcounts(queries.count, 0);
    for (size_t k = 0; k < queries.count; ++k) {
        const uint64_t* row = queries.row(k);
        for (size_t w = 0; w < queries.wordsPerRow; ++w) popcounts[k] += static_cast<uint64_t>(__builtin_popcountll(row[w]));
    }
    ScratchLease scratch;
    SearchStats counted;
    if (queries.count == 1) {
        TopHits hits(static_cast<size_t>(limits), _layout.idWords);
        hits.exclude(options.excluded);
        const BinList bins = _candidateBins(popcounts[0], thresholds[0], similarity);
        _scan(ScanContext{_index, similarity, queries.row(0), popcounts[0], thresholds[0], hits, *scratch, counted},
              bins, options.plainScanMembers);
        results[0] = hits.take();
        if (stats != nullptr) *stats += counted;
        return results;
    }
    // Every query keeps its own hits and working threshold, exactly as a single search would; the
    // bins are taken together (see batchScan), but for the queries scanned plainly, each at once.
    std::vector<TopHits> hits;
    std::vector<BinList> bins(queries.count);
    std::vector<ScanContext> contexts;
    std::vector<BatchQuery> batch;
    hits.reserve(queries.count);
    contexts.reserve(queries.count);
    batch.reserve(queries.count);
    for (size_t q = 0; q < queries.count; ++q) {
        hits.emplace_back(static_cast<size_t>(limits), _layout.idWords);
        hits[q].exclude(options.excluded);
        bins[q] = _candidateBins(popcounts[q], thresholds[q], similarity);
        contexts.push_back(
            ScanContext{_index, similarity, queries.row(q), popcounts[q], thresholds[q], hits[q], *scratch, counted});
        if (_scansPlainly(bins[q], options.plainScanMembers)) {
            plainScan(contexts[q], bins[q]);
        } else {
            batch.push_back({&contexts[q], &bins[q]});
        }
    }
    if (batch.empty()) {
        for (size_t q = 0; q < queries.count; ++q) results[q] = hits[q].take();
        if (stats != nullptr) *stats += counted;
        return results;
    }
    // The store's bins in file order (by popcount): at threshold 0 every bin qualifies, whatever
    // the coefficient; their bounds are not used.
    BinList order = _candidateBins(0, 0.0f, similarity);
    std::sort(order.begin(), order.end(),
              [](const CandidateBin& a, const CandidateBin& b) { return a.data.popCount < b.data.popCount; });
    if (_mode == Mode::Disk) {
        batchScan(batch, FileMembers(_index, *_fpStore), order);
    } else {
        batchScan(batch, MemoryMembers(_index), order);
    }
    for (size_t q = 0; q < queries.count; ++q) results[q] = hits[q].take();
    if (stats != nullptr) *stats += counted;
    return results;
}
