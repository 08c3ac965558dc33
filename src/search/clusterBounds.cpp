// The bounds of the clusters' common popcounts with a query, on the index's packed, folded and
// split cluster fingerprints.

#include <algorithm>

#include "search/scanScratch.h"
#include "search/searchIndex.h"

using utils::dt_inner_clusters_fingerprints;

namespace {

// Clusters of a bin bounded folded before deciding whether the folded bound pays for this query...
constexpr size_t kFoldedProbe = 256;
// ... which it does while at most one in this many passes it (the clusters it lets through are
// read again in full).
constexpr size_t kFoldedMostPassing = 16;
// Split clusters are bounded this many at a time.
constexpr size_t kSplitBlock = 256;
// Suffixes of split clusters are fetched one by one while at most one cluster in this many of a
// block needs its suffix, else streamed for the whole block.
constexpr size_t kSplitMostFetched = 4;
// Most losses in a row counted: at most 63 blocks bounded in full before the next try.
constexpr uint32_t kSplitMostLosses = 6;

}  // namespace

void SearchIndex::foldQuery(const uint64_t* query, ScanScratch& scratch) const {
    scratch.splitSkips = 0;
    scratch.splitLosses = 0;
    scratch.foldedQuery.clear();
    if (query == nullptr || !_foldedClusterWords) return;
    const size_t half = _layout.fpWords / 2;
    scratch.foldedQuery.resize(half);
    scratch.queryBitsInBothHalves = 0;
    for (size_t w = 0; w < half; ++w) {
        scratch.foldedQuery[w] = query[w] | query[half + w];
        scratch.queryBitsInBothHalves += __builtin_popcountll(query[w] & query[half + w]);
    }
}

size_t SearchIndex::reachingClusters(const dt_inner_clusters_fingerprints& data, const uint64_t* query,
                                     uint64_t minCommon, ScanScratch& scratch, uint64_t* counts) const {
    const size_t fpSize = _layout.fpWords;
    const size_t popcount = static_cast<size_t>(data.popCount);
    const size_t count = data.num_clusters;
    scratch.reaching.resize(count);
    uint32_t* reaching = scratch.reaching.data();
    const uint64_t* packed =
        popcount < _packedClustersByPopcount.size() ? _packedClustersByPopcount[popcount] : nullptr;
    if (packed == nullptr)
        return _reaching(query, data.clusterFp + _layout.idWords, count, _layout.recordWords, fpSize, minCommon,
                         nullptr, reaching, counts);
    const uint64_t* folded =
        popcount < _foldedClustersByPopcount.size() ? _foldedClustersByPopcount[popcount] : nullptr;
    if (const SplitClusters* splitBin = split(popcount))
        return reachingSplit(*splitBin, packed, count, query, minCommon, scratch, counts);
    if (folded == nullptr || scratch.foldedQuery.empty() || minCommon <= scratch.queryBitsInBothHalves)
        return _reaching(query, packed, count, fpSize, fpSize, minCommon, nullptr, reaching, counts);

    // The folded bound pays only while it rules out nearly every cluster: each one it lets through
    // is read again in full. The clusters are bounded folded a block at a time; once too many of
    // a block pass, the rest of the bin is bounded in full.
    const size_t half = fpSize / 2;
    const uint64_t foldedMin = minCommon - scratch.queryBitsInBothHalves;
    auto shifted = [reaching](size_t from, size_t n, size_t by) {
        for (size_t k = from; k < from + n; ++k) reaching[k] += static_cast<uint32_t>(by);
    };
    size_t found = 0;
    size_t done = 0;
    bool foldedPays = true;
    while (done < count) {
        const size_t block = foldedPays ? std::min(kFoldedProbe, count - done) : count - done;
        size_t passed;
        if (foldedPays) {
            const size_t candidates = _reaching(scratch.foldedQuery.data(), folded + done * half, block, half, half,
                                                foldedMin, nullptr, reaching + found, nullptr);
            shifted(found, candidates, done);
            passed =
                _reaching(query, packed, candidates, fpSize, fpSize, minCommon, reaching + found, reaching + found,
                          counts ? counts + found : nullptr);
            foldedPays = candidates * kFoldedMostPassing <= block;
        } else {
            passed =
                _reaching(query, packed + done * fpSize, block, fpSize, fpSize, minCommon, nullptr, reaching + found,
                          counts ? counts + found : nullptr);
            shifted(found, passed, done);
        }
        found += passed;
        done += block;
    }
    return found;
}

const SearchIndex::SplitClusters* SearchIndex::split(size_t popcount) const {
    return popcount < _splitClustersByPopcount.size() && _splitClustersByPopcount[popcount].suffixes != nullptr
               ? &_splitClustersByPopcount[popcount]
               : nullptr;
}

size_t SearchIndex::reachingSplit(const SplitClusters& split, const uint64_t* prefixes, size_t count,
                                  const uint64_t* query, uint64_t minCommon, ScanScratch& scratch,
                                  uint64_t* counts) const {
    // A block of clusters at a time: the prefixes against their bound (one streamed pass over half
    // the bytes), then the suffixes of the clusters left, fetched one by one. Where many are left
    // (dense queries, the low working thresholds of nearest-neighbour searches), fetching costs
    // more than streaming both halves: the blocks that follow are then bounded in full, for 1, 3,
    // 7, ... blocks after as many such losses in a row.
    const size_t fpSize = _layout.fpWords;
    const size_t suffixWords = fpSize - _prefixWords;
    const uint64_t* querySuffix = query + _prefixWords;
    uint64_t querySuffixBits = 0;
    for (size_t w = 0; w < suffixWords; ++w) querySuffixBits += __builtin_popcountll(querySuffix[w]);
    const size_t most = std::min(count, kSplitBlock);
    scratch.prefixCommon.resize(most);
    scratch.suffixCommon.resize(most);
    uint64_t* prefixCommon = scratch.prefixCommon.data();
    uint64_t* suffixCommon = scratch.suffixCommon.data();
    size_t found = 0;
    for (size_t done = 0; done < count; done += kSplitBlock) {
        const size_t block = std::min(kSplitBlock, count - done);
        const uint64_t* blockPrefixes = prefixes + done * _prefixWords;
        const uint64_t* blockSuffixes = split.suffixes + done * suffixWords;
        uint32_t* out = scratch.reaching.data() + found;
        size_t passed = 0;
        if (scratch.splitSkips > 0) {
            --scratch.splitSkips;
            passed = _splitReaching(query, blockPrefixes, blockSuffixes, block, _prefixWords, suffixWords, minCommon,
                                    out, counts ? counts + found : nullptr);
            for (size_t k = 0; k < passed; ++k) out[k] += static_cast<uint32_t>(done);
            found += passed;
            continue;
        }
        const size_t kept = _prefixReaching(query, blockPrefixes, block, _prefixWords, split.suffixBits.data() + done,
                                            querySuffixBits, minCommon, out, prefixCommon);
        if (kept * kSplitMostFetched <= block) {
            scratch.splitLosses = 0;
        } else {
            scratch.splitLosses = std::min(scratch.splitLosses + 1, kSplitMostLosses);
            scratch.splitSkips = (1u << scratch.splitLosses) - 1;
        }
        _reaching(querySuffix, blockSuffixes, kept, suffixWords, suffixWords, 0, out, out, suffixCommon);
        for (size_t k = 0; k < kept; ++k) {
            const uint64_t common = prefixCommon[k] + suffixCommon[k];
            out[passed] = out[k] + static_cast<uint32_t>(done);
            if (counts) counts[found + passed] = common;
            passed += common >= minCommon;
        }
        found += passed;
    }
    return found;
}

void SearchIndex::clusterCommonPopcounts(const dt_inner_clusters_fingerprints& data, const uint64_t* query,
                                         uint64_t* common) const {
    const size_t fpSize = _layout.fpWords;
    const size_t popcount = static_cast<size_t>(data.popCount);
    const uint64_t* packed = popcount < _packedClustersByPopcount.size() ? _packedClustersByPopcount[popcount] : nullptr;
    if (const SplitClusters* splitBin = split(popcount)) {
        const size_t suffixWords = fpSize - _prefixWords;
        uint64_t suffixCommon[kSplitBlock];
        for (size_t done = 0; done < data.num_clusters; done += kSplitBlock) {
            const size_t block = std::min<size_t>(kSplitBlock, data.num_clusters - done);
            _commonPopcounts(query, packed + done * _prefixWords, block, _prefixWords, _prefixWords, common + done);
            _commonPopcounts(query + _prefixWords, splitBin->suffixes + done * suffixWords, block, suffixWords,
                             suffixWords, suffixCommon);
            for (size_t k = 0; k < block; ++k) common[done + k] += suffixCommon[k];
        }
    } else if (packed != nullptr) {
        _commonPopcounts(query, packed, data.num_clusters, fpSize, fpSize, common);
    } else {
        _commonPopcounts(query, data.clusterFp + _layout.idWords, data.num_clusters, _layout.recordWords, fpSize,
                         common);
    }
}

void SearchIndex::sampledCommonPopcounts(const dt_inner_clusters_fingerprints& data, const uint64_t* query, size_t step,
                                         size_t count, uint64_t* common) const {
    const size_t fpSize = _layout.fpWords;
    const size_t popcount = static_cast<size_t>(data.popCount);
    const uint64_t* packed = popcount < _packedClustersByPopcount.size() ? _packedClustersByPopcount[popcount] : nullptr;
    if (const SplitClusters* splitBin = split(popcount)) {
        const size_t suffixWords = fpSize - _prefixWords;
        uint64_t suffixCommon[kSplitBlock];
        for (size_t done = 0; done < count; done += kSplitBlock) {
            const size_t block = std::min<size_t>(kSplitBlock, count - done);
            _commonPopcounts(query, packed + done * step * _prefixWords, block, step * _prefixWords, _prefixWords,
                             common + done);
            _commonPopcounts(query + _prefixWords, splitBin->suffixes + done * step * suffixWords, block,
                             step * suffixWords, suffixWords, suffixCommon);
            for (size_t k = 0; k < block; ++k) common[done + k] += suffixCommon[k];
        }
    } else if (packed != nullptr) {
        _commonPopcounts(query, packed, count, step * fpSize, fpSize, common);
    } else {
        _commonPopcounts(query, data.clusterFp + _layout.idWords, count, step * _layout.recordWords, fpSize, common);
    }
}

void SearchIndex::prefetchClusters(const dt_inner_clusters_fingerprints& data) const {
    // Bins of dense fingerprints hold a hundred clusters or so each: without a hint, the bound of
    // every bin would first wait for memory until the hardware prefetcher catches up.
    const size_t popcount = static_cast<size_t>(data.popCount);
    const uint64_t* packed = popcount < _packedClustersByPopcount.size() ? _packedClustersByPopcount[popcount] : nullptr;
    if (packed == nullptr) return;
    constexpr size_t kMostWords = 64;  // the first 512 bytes: the hardware prefetcher follows on
    const SplitClusters* splitBin = split(popcount);
    const uint64_t* folded =
        popcount < _foldedClustersByPopcount.size() ? _foldedClustersByPopcount[popcount] : nullptr;
    // The words a bound reads first: the prefixes of a split bin, the folded copy, else the whole ones.
    const uint64_t* first = splitBin ? packed : folded ? folded : packed;
    const size_t perCluster = splitBin ? _prefixWords : folded ? _layout.fpWords / 2 : _layout.fpWords;
    const size_t words = std::min<size_t>(data.num_clusters * perCluster, kMostWords);
    for (size_t w = 0; w < words; w += 8) __builtin_prefetch(first + w);
    if (splitBin != nullptr) __builtin_prefetch(splitBin->suffixBits.data());
}

void SearchIndex::prefetchMembers(const dt_inner_clusters_fingerprints& data, uint64_t c) const {
    const MemberView members = memoryMembers(data);
    if (!members) return;
    constexpr uint64_t kMostWords = 512;  // the first 4 KB: the hardware prefetcher follows on
    const size_t cfpSize = _layout.recordWords;
    const uint64_t first = (c == 0 ? 0 : memberEnd(data, c - 1)) / cfpSize;
    const uint64_t words = std::min((memberEnd(data, c) / cfpSize - first) * members.fpStride, kMostWords);
    const uint64_t* fps = members.from(first).fps;
    for (uint64_t w = 0; w < words; w += 8) __builtin_prefetch(fps + w);
}
