#include "search/searchIndex.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/popcnt.h"

using utils::dt_inner_clusters_fingerprints;

namespace {

constexpr size_t kLineWords = 8;

size_t roundedToLine(size_t words) { return (words + kLineWords - 1) / kLineWords * kLineWords; }

// The packed cluster and member words, read all over on every search. On 2 MB pages (where the
// system gives them on request) a few hundred megabytes need a few hundred address translations,
// which stay cached, instead of one per 4 KB page touched.
FreeBuffer<uint64_t> allocateSearchData(size_t words) {
    constexpr size_t kHugePage = size_t(2) << 20;
    const size_t bytes = std::max<size_t>(words * sizeof(uint64_t), 64);
    const bool huge = bytes >= kHugePage;
    const size_t alignment = huge ? kHugePage : 64;
    auto* block = static_cast<uint64_t*>(aligned_alloc(alignment, (bytes + alignment - 1) / alignment * alignment));
    if (block == nullptr) throw std::bad_alloc();
    if (huge) madvise(block, (bytes + alignment - 1) / alignment * alignment, MADV_HUGEPAGE);  // a hint: failure is harmless
    return FreeBuffer<uint64_t>(block);
}

// A folded fingerprint keeps a bit wherever either half has it. Bins whose folded clusters have
// more bits than this share of their words set pass nearly every cluster through the folded
// bound, which then only adds work.
constexpr double kMostFoldedDensity = 0.5;

}  // namespace

SearchIndex::SearchIndex()
    : _commonPopcounts(kernels::bestCommonPopcounts()),
      _reaching(kernels::bestReaching()),
      _prefixReaching(kernels::bestPrefixReaching()),
      _splitReaching(kernels::bestSplitReaching()) {}

void SearchIndex::build(const FingerprintLayout& layout, const LoadedBins& bins, bool inMemory,
                        const Similarity& similarity, const std::function<void()>& releaseClusterRecords,
                        const std::function<void(size_t)>& releaseMembers) {
    _layout = layout;
    // The searches read the packed copy and the member ends only: the records' copy goes.
    if (packClusterFingerprints(bins)) releaseClusterRecords();
    if (inMemory) {
        buildSubclusters(bins, similarity);
        foldClusterFingerprints(bins);
    }
    splitClusterFingerprints(bins);  // in place: no memory added
    packMembers(bins, releaseMembers);
    _clusterCount = 0;
    for (size_t i = 0; i < bins.size(); ++i) _clusterCount += bins.records[i].num_clusters;
}

void SearchIndex::clear() {
    _packedClustersByPopcount.clear();
    _packedClusterWords.reset();
    _foldedClustersByPopcount.clear();
    _foldedClusterWords.reset();
    _splitClustersByPopcount.clear();
    _memberEndsByPopcount.clear();
    _membersByPopcount.clear();
    _packedMemberWords.reset();
    _subclustersByPopcount.clear();
}

bool SearchIndex::indexable(int popcount) const {
    return popcount >= 0 && static_cast<size_t>(popcount) <= 64 * _layout.fpWords;
}

bool SearchIndex::packClusterFingerprints(const LoadedBins& bins) {
    // Every search bounds all clusters of the bins it opens, so their fingerprint words are the
    // data read most. Packed without id and popcount words, each bin's block starting on a cache
    // line, a fingerprint of 8k words spans exactly k cache lines instead of k + 1.
    const size_t fpSize = _layout.fpWords;
    const size_t cfpSize = _layout.recordWords;
    _packedClustersByPopcount.assign(64 * fpSize + 1, nullptr);
    _memberEndsByPopcount.clear();
    _memberEndsByPopcount.resize(64 * fpSize + 1);
    if (bins.records == nullptr) return true;
    const std::vector<int>& popcounts = *bins.popcounts;
    bool everyBin = true;
    size_t total = 0;
    for (size_t i = 0; i < bins.size(); ++i) total += roundedToLine(bins.records[i].num_clusters * fpSize);
    if (total == 0) return true;
    _packedClusterWords = allocateSearchData(total);
    uint64_t* words = _packedClusterWords.get();
    for (size_t i = 0; i < bins.size(); ++i) {
        const dt_inner_clusters_fingerprints& data = bins.records[i];
        if (data.num_clusters == 0) continue;
        if (!indexable(popcounts[i])) {
            everyBin = false;
            continue;
        }
        _packedClustersByPopcount[static_cast<size_t>(popcounts[i])] = words;
        std::vector<uint64_t>& ends = _memberEndsByPopcount[static_cast<size_t>(popcounts[i])];
        ends.resize(data.num_clusters);
        for (uint64_t c = 0; c < data.num_clusters; ++c) ends[c] = data.clusterFp[c * cfpSize];
        for (uint64_t c = 0; c < data.num_clusters; ++c)
            std::memcpy(words + c * fpSize, data.clusterFp + c * cfpSize + _layout.idWords, fpSize * sizeof(uint64_t));
        words += roundedToLine(data.num_clusters * fpSize);
    }
    return everyBin;
}

void SearchIndex::foldClusterFingerprints(const LoadedBins& bins) {
    // A threshold search bounds every cluster of the bins it opens: on a million Morgan
    // fingerprints that is tens of thousands of cluster fingerprints per query, read from memory
    // far larger than the caches. A folded cluster is half as many bytes; the common popcount of
    // the folded query with it, plus the bits the query has in both halves, bounds the common
    // popcount of the full ones (a bit in both halves of the query may meet the cluster twice; any
    // other bit at most once, and only where the folded cluster has it). Only clusters that pass
    // this bound are read in full.
    const size_t fpSize = _layout.fpWords;
    _foldedClustersByPopcount.assign(_packedClustersByPopcount.size(), nullptr);
    if (fpSize < 2 || fpSize % 2 != 0) return;
    const size_t half = fpSize / 2;
    if (bins.records == nullptr) return;
    const std::vector<int>& popcounts = *bins.popcounts;
    auto foldedWord = [fpSize, half](const uint64_t* packed, uint64_t c, size_t w) {
        return packed[c * fpSize + w] | packed[c * fpSize + half + w];
    };
    std::vector<size_t> foldedBins;
    size_t total = 0;
    for (size_t i = 0; i < bins.size(); ++i) {
        const uint64_t n = bins.records[i].num_clusters;
        if (n == 0 || !indexable(popcounts[i])) continue;
        const uint64_t* packed = _packedClustersByPopcount[static_cast<size_t>(popcounts[i])];
        if (packed == nullptr) continue;
        uint64_t bits = 0;
        for (uint64_t c = 0; c < n; ++c)
            for (size_t w = 0; w < half; ++w) bits += __builtin_popcountll(foldedWord(packed, c, w));
        if (static_cast<double>(bits) > kMostFoldedDensity * static_cast<double>(n * half * 64)) continue;
        foldedBins.push_back(i);
        total += roundedToLine(n * half);
    }
    if (total == 0) return;
    _foldedClusterWords = allocateSearchData(total);
    uint64_t* words = _foldedClusterWords.get();
    for (size_t i : foldedBins) {
        const size_t popcount = static_cast<size_t>(popcounts[i]);
        const uint64_t* packed = _packedClustersByPopcount[popcount];
        const uint64_t n = bins.records[i].num_clusters;
        for (uint64_t c = 0; c < n; ++c)
            for (size_t w = 0; w < half; ++w) words[c * half + w] = foldedWord(packed, c, w);
        _foldedClustersByPopcount[popcount] = words;
        words += roundedToLine(n * half);
    }
}

void SearchIndex::splitClusterFingerprints(const LoadedBins& bins) {
    // Bins of dense fingerprints (RDKit path fingerprints set 40% of 2048 bits) are not folded:
    // their folded clusters would be nearly all ones. Their clusters are mostly single molecules,
    // so a threshold search reads the full fingerprint of about every cluster in the bins it opens.
    // The first half of a cluster fingerprint bounds the common popcount with the query: common
    // bits of that half, plus at most the fewer of the query's and the cluster's bits in the other
    // half, which rules out nearly every cluster at the usual thresholds. Such bins keep all first
    // halves, then all second halves, so that the bound streams half the bytes. Disk mode, which
    // keeps no folded copy, splits every bin.
    _splitClustersByPopcount.clear();
    _splitClustersByPopcount.resize(_packedClustersByPopcount.size());
    const size_t fpSize = _layout.fpWords;
    _prefixWords = fpSize / 2 / 8 * 8;  // whole vectors of the block kernels, and whole cache lines
    if (_prefixWords == 0 || bins.records == nullptr) return;
    const size_t suffixWords = fpSize - _prefixWords;
    const std::vector<int>& popcounts = *bins.popcounts;
    std::vector<uint64_t> bin;
    for (size_t i = 0; i < bins.size(); ++i) {
        const uint64_t n = bins.records[i].num_clusters;
        const size_t popcount = static_cast<size_t>(popcounts[i]);
        if (n == 0 || !indexable(popcounts[i]) || _packedClustersByPopcount[popcount] == nullptr) continue;
        if (popcount < _foldedClustersByPopcount.size() && _foldedClustersByPopcount[popcount] != nullptr) continue;
        // The packed block is the index's own: the halves are laid out again in place.
        uint64_t* words = const_cast<uint64_t*>(_packedClustersByPopcount[popcount]);
        bin.assign(words, words + n * fpSize);
        SplitClusters& split = _splitClustersByPopcount[popcount];
        split.suffixes = words + n * _prefixWords;
        split.suffixBits.resize(n);
        uint64_t* suffixes = words + n * _prefixWords;
        for (uint64_t c = 0; c < n; ++c) {
            const uint64_t* cluster = bin.data() + c * fpSize;
            std::memcpy(words + c * _prefixWords, cluster, _prefixWords * sizeof(uint64_t));
            std::memcpy(suffixes + c * suffixWords, cluster + _prefixWords, suffixWords * sizeof(uint64_t));
            uint32_t bits = 0;
            for (size_t w = _prefixWords; w < fpSize; ++w) bits += static_cast<uint32_t>(__builtin_popcountll(cluster[w]));
            split.suffixBits[c] = bits;
        }
    }
}

void SearchIndex::packMembers(const LoadedBins& bins, const std::function<void(size_t)>& releaseMembers) {
    // Scans read member fingerprint words far more than anything else. Apart from their id and
    // popcount words (the popcount is the bin's), the fingerprints of a 1024-bit store take exactly
    // two cache lines each instead of three on average.
    const size_t fpSize = _layout.fpWords;
    const size_t idWords = _layout.idWords;
    const size_t cfpSize = _layout.recordWords;
    _membersByPopcount.clear();
    _membersByPopcount.resize(64 * fpSize + 1);
    _packedMemberWords.reset();
    if (bins.records == nullptr) return;
    const std::vector<int>& popcounts = *bins.popcounts;
    bool everyBin = true;
    size_t total = 0;
    for (size_t i = 0; i < bins.size(); ++i) {
        const dt_inner_clusters_fingerprints& data = bins.records[i];
        if (data.fp == nullptr || data.num_fps == 0) continue;
        if (!indexable(popcounts[i])) everyBin = false;
        else total += roundedToLine(data.num_fps * fpSize) + roundedToLine(data.num_fps * idWords);
    }
    if (total == 0) return;
    _packedMemberWords = allocateSearchData(total);
    uint64_t* words = _packedMemberWords.get();
    for (size_t i = 0; i < bins.size(); ++i) {
        const dt_inner_clusters_fingerprints& data = bins.records[i];
        if (data.fp == nullptr || data.num_fps == 0 || !indexable(popcounts[i])) continue;
        PackedMembers& packed = _membersByPopcount[static_cast<size_t>(popcounts[i])];
        uint64_t* fps = words;
        uint64_t* ids = words + roundedToLine(data.num_fps * fpSize);
        words = ids + roundedToLine(data.num_fps * idWords);
        for (uint64_t m = 0; m < data.num_fps; ++m) {
            const uint64_t* record = data.fp + m * cfpSize;
            std::memcpy(fps + m * fpSize, record + idWords, fpSize * sizeof(uint64_t));
            std::memcpy(ids + m * idWords, record, idWords * sizeof(uint64_t));
        }
        packed = {fps, ids};
        // Freed bin by bin, so that the two copies never coexist whole; kept when some bin stays unpacked.
        if (everyBin) releaseMembers(i);
    }
}

void SearchIndex::buildSubclusters(const LoadedBins& bins, const Similarity& similarity) {
    // Clusters made at a low clustering threshold grow large and their OR fingerprints loose: at
    // mid similarities (the 10th nearest neighbour of a typical query lies near 0.45) nearly every
    // cluster of a bin passes its bound. Large clusters are therefore split once more here, by the
    // same leader rule at a tighter threshold, and their members regrouped by sub-cluster inside the
    // cluster's own range (member order within a cluster carries no meaning). A search bounds the
    // sub-clusters of a cluster it opens by their own OR fingerprints, so the file stays as it is and
    // every search stays exact.
    constexpr float kSubThreshold = 0.5f;
    constexpr size_t kMinSplit = 16;  // smaller clusters are scanned whole
    const size_t fpSize = _layout.fpWords;
    const size_t cfpSize = _layout.recordWords;
    const size_t mol = _layout.idWords;
    _subclustersByPopcount.clear();
    _subclustersByPopcount.resize(64 * fpSize + 1);
    if (bins.records == nullptr) return;
    const std::vector<int>& popcounts = *bins.popcounts;
    std::vector<uint64_t> ors;        // OR words of the sub-clusters of one cluster
    std::vector<uint64_t> orCounts;   // their popcounts
    std::vector<uint32_t> subOf, placed;
    std::vector<uint64_t> reordered;
    for (size_t i = 0; i < bins.size(); ++i) {
        const dt_inner_clusters_fingerprints& data = bins.records[i];
        if (data.fp == nullptr || data.num_clusters == 0 || !indexable(popcounts[i])) continue;
        SubclusterIndex& index = _subclustersByPopcount[static_cast<size_t>(popcounts[i])];
        index.firstSub.assign(data.num_clusters + 1, 0);
        std::vector<uint64_t> words;
        for (uint64_t c = 0; c < data.num_clusters; ++c) {
            index.firstSub[c] = static_cast<uint32_t>(index.subEnd.size());
            const uint64_t start = c == 0 ? 0 : memberEnd(data, c - 1);
            const size_t count = static_cast<size_t>((memberEnd(data, c) - start) / cfpSize);
            if (count <= kMinSplit) continue;
            uint64_t* members = data.fp + start;
            ors.clear();
            orCounts.clear();
            subOf.resize(count);
            for (size_t m = 0; m < count; ++m) {
                const uint64_t* fp = members + m * cfpSize;
                const uint64_t pc = fp[_layout.popcountIndex];
                size_t chosen = orCounts.size();
                for (size_t u = 0; u < orCounts.size(); ++u) {
                    const uint64_t common = bitwise_and_popcount(fp + mol, ors.data() + u * fpSize, fpSize);
                    if (similarity.joinsCluster(common, pc, orCounts[u], kSubThreshold)) {
                        chosen = u;
                        break;
                    }
                }
                if (chosen == orCounts.size()) {
                    ors.insert(ors.end(), fp + mol, fp + mol + fpSize);
                    orCounts.push_back(pc);
                } else {
                    uint64_t* u = ors.data() + chosen * fpSize;
                    uint64_t bits = 0;
                    for (size_t k = 0; k < fpSize; ++k) bits += __builtin_popcountll(u[k] |= fp[mol + k]);
                    orCounts[chosen] = bits;
                }
                subOf[m] = static_cast<uint32_t>(chosen);
            }
            if (orCounts.size() < 2) continue;
            // Members regrouped by sub-cluster, keeping their order inside each.
            placed.assign(orCounts.size() + 1, 0);
            for (size_t m = 0; m < count; ++m) ++placed[subOf[m] + 1];
            for (size_t u = 1; u < placed.size(); ++u) placed[u] += placed[u - 1];
            for (size_t u = 0; u < orCounts.size(); ++u) index.subEnd.push_back(placed[u + 1]);
            reordered.resize(count * cfpSize);
            for (size_t m = 0; m < count; ++m)
                std::memcpy(reordered.data() + static_cast<size_t>(placed[subOf[m]]++) * cfpSize, members + m * cfpSize,
                            cfpSize * sizeof(uint64_t));
            std::memcpy(members, reordered.data(), count * cfpSize * sizeof(uint64_t));
            words.insert(words.end(), ors.begin(), ors.end());
        }
        index.firstSub[data.num_clusters] = static_cast<uint32_t>(index.subEnd.size());
        if (index.subEnd.empty()) {
            index = SubclusterIndex();
            continue;
        }
        auto* block = static_cast<uint64_t*>(aligned_alloc(64, (words.size() * sizeof(uint64_t) + 63) / 64 * 64));
        if (block == nullptr) throw std::bad_alloc();
        std::memcpy(block, words.data(), words.size() * sizeof(uint64_t));
        index.words.reset(block);
    }
}
