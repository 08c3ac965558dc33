/*
 * Chooses, bin by bin, how a scan reads a popcount bin's members: in order, cluster by cluster
 * through the bounds, or from the file streamed or in segments. OrderPlanner carries _lastShare
 * from one bin to the next, so one planner must serve the bins of a single scan in
 * decreasing-bound order. scanInOrder estimates a bin's passing share from a strided sample, and
 * bounded records the exact share once every cluster was bounded. seededFileScan first runs a
 * best-first seed, then walks the remaining bins and leaves out every cluster the seed already
 * compared.
 */
#include "search/planner.h"

#include <algorithm>

using utils::dt_inner_clusters_fingerprints;

namespace planner {

namespace {

// A cluster's members occupy the words [memberEnd(c-1), memberEnd(c)), so cluster 0 starts at word
// 0.
uint64_t clusterStart(const SearchIndex& index, const dt_inner_clusters_fingerprints& data, uint64_t c) {
    return c == 0 ? 0 : index.memberEnd(data, c - 1);
}

}  // namespace

bool OrderPlanner::scanInOrder(const ScanContext& scan, const dt_inner_clusters_fingerprints& data,
                               uint64_t minCommon) {
    if (minCommon == 0) return true;  // no bound rules anything out
    const size_t clusters = data.num_clusters;
    // Bins of at most 128 clusters are bounded whole, never sampled. A previous share below 0.15
    // skips sampling too, since the shares only fall from bin to bin.
    if (clusters <= 2 * kPlannerSamples || _lastShare < kScanShare / 2) return false;
    const SearchIndex& index = scan.index;
    // With 1000 clusters, step is 15 and the samples are clusters 0, 15, …, 945.
    const size_t step = clusters / kPlannerSamples;
    uint64_t common[kPlannerSamples];
    index.sampledCommonPopcounts(data, scan.query, step, kPlannerSamples, common);
    scan.stats.clustersBounded += kPlannerSamples;
    uint64_t sampled = 0;
    uint64_t passing = 0;
    for (size_t k = 0; k < kPlannerSamples; ++k) {
        const uint64_t c = k * step;
        // Samples are weighted by their member words, so the share is of members, not clusters.
        // For example, samples of 100 and 300 words with only the second passing give 0.75, and
        // the bin is scanned in order.
        const uint64_t words = index.memberEnd(data, c) - clusterStart(index, data, c);
        sampled += words;
        if (common[k] >= minCommon) passing += words;
    }
    // Stored even when the answer is false, so a low share stops sampling for later bins. An empty
    // sample counts as 0.
    _lastShare = sampled == 0 ? 0.0 : static_cast<double>(passing) / static_cast<double>(sampled);
    return _lastShare >= kScanShare;
}

void OrderPlanner::bounded(const SearchIndex& index, const dt_inner_clusters_fingerprints& data,
                           const uint32_t* clusters, size_t passing, size_t stride) {
    // Without clusters there is no last member end to divide by.
    if (data.num_clusters == 0) return;
    // Most bins of a selective search pass nothing: their share needs no member end (a cache miss
    // per bin, on stores of small bins as much as a tenth of a threshold search).
    if (passing == 0) {
        _lastShare = 0.0;
        return;
    }
    uint64_t words = 0;
    for (size_t k = 0; k < passing; ++k) {
        const uint32_t c = clusters[k * stride];
        words += index.memberEnd(data, c) - clusterStart(index, data, c);
    }
    // The denominator is the bin's total member words, the end of its last cluster.
    _lastShare = static_cast<double>(words) / static_cast<double>(index.memberEnd(data, data.num_clusters - 1));
}

void scanBinInOrder(const ScanContext& scan, const MemberView& members, const dt_inner_clusters_fingerprints& data) {
    ++scan.stats.binsScanned;
    const uint64_t binPopcount = static_cast<uint64_t>(data.popCount);
    for (size_t first = 0; first < data.num_fps; first += kScanBlockMembers) {
        // The last block takes the remainder: 5000 members give blocks of 2048, 2048 and 904.
        const size_t count = std::min<size_t>(kScanBlockMembers, data.num_fps - first);
        offerMembers(scan, members.from(first), count, binPopcount);
    }
}

double chunkShare(const SearchIndex& index, const dt_inner_clusters_fingerprints& data, const uint32_t* clusters,
                  size_t count) {
    if (count == 0 || data.num_clusters == 0) return 0.0;
    constexpr uint64_t kChunk = FileMembers::kChunkWords;
    const uint64_t binWords = index.memberEnd(data, data.num_clusters - 1);
    // Rounded up: 10 words in chunks of 4 make 3 chunks.
    const uint64_t binChunks = (binWords + kChunk - 1) / kChunk;
    if (binChunks == 0) return 0.0;
    uint64_t touched = 0;
    uint64_t nextFree = 0;  // the first chunk not counted yet
    for (size_t k = 0; k < count; ++k) {
        const uint64_t start = clusterStart(index, data, clusters[k]);
        const uint64_t end = index.memberEnd(data, clusters[k]);
        if (end <= start) continue;
        // The clusters come in file order, so nextFree keeps a chunk shared by neighbours from
        // counting twice. With chunks of 4 and clusters [0,6) and [6,10), the first counts chunks
        // 0–1 and the second only chunk 2, so 3 are touched.
        const uint64_t first = std::max(start / kChunk, nextFree);
        const uint64_t last = (end - 1) / kChunk;
        if (last >= first) touched += last - first + 1;
        nextFree = std::max(nextFree, last + 1);
    }
    return static_cast<double>(touched) / static_cast<double>(binChunks);
}

void scanListedFromFile(const ScanContext& scan, const FileMembers& members, const dt_inner_clusters_fingerprints& data,
                        const uint32_t* clusters, const uint64_t* commons, size_t count) {
    if (count == 0) return;
    const uint64_t binPopcount = static_cast<uint64_t>(data.popCount);
    const uint64_t binWords = scan.index.memberEnd(data, data.num_clusters - 1);
    // wholeBinPays is tested first, so chunkShare's walk over the clusters runs only when it can
    // decide.
    const bool stream = FileMembers::wholeBinPays(count, binWords) ||
                        chunkShare(scan.index, data, clusters, count) >= kStreamShare;
    if (stream) ++scan.stats.binsScanned;
    struct Listed {
        const uint32_t* clusters;
        const uint64_t* commons;
        size_t listed;
        uint64_t binPopcount;
        const ScanContext& scan;
        size_t count() const { return listed; }
        uint32_t index(size_t k) const { return clusters[k]; }
        // Compared with the floor at the time of the call, since the working threshold may rise
        // while the bin is read.
        bool wanted(size_t k) const { return commons[k] >= scan.entryCommon(binPopcount); }
        bool worth(size_t k) const { return wanted(k); }
        void keep(size_t) const {}
    } listed{clusters, commons, count, binPopcount, scan};
    scanFromFile(scan, members, data, listed, stream);
}

void seededFileScan(const ScanContext& scan, const FileMembers& members, const BinList& bins) {
    BestFirstSeed& seed = scan.scratch.seed;
    seed.members = seedMembers(scan.hits.limit());
    // A true result means the best-first scan finished the whole search. A false one means it
    // stopped at its seed budget, and the bins are walked below.
    if (bestFirstScan(scan, members, bins, &seed)) return;
    // The clusters the seed scanned, by bin position then cluster, are left out below.
    std::sort(seed.scanned.begin(), seed.scanned.end());
    const SearchIndex& index = scan.index;
    ScanScratch& scratch = scan.scratch;
    index.foldQuery(nullptr, scratch);
    OrderPlanner order;
    size_t seen = 0;
    for (size_t i = 0; i < bins.size(); ++i) {
        const float entryScore = scan.hits.entryScore(scan.threshold);
        // Bins come by decreasing bound, so every later bin is below the floor too.
        if (bins[i].bound < entryScore) break;
        const dt_inner_clusters_fingerprints& data = bins[i].data;
        const uint64_t binPopcount = static_cast<uint64_t>(data.popCount);
        const uint64_t minCommon = scan.similarity.minCommon(scan.queryPopcount, binPopcount, entryScore);
        // A bin is skipped when its floor needs more common bits than the smaller popcount allows.
        if (data.num_clusters == 0 || minCommon > std::min(binPopcount, scan.queryPopcount)) continue;
        ++scan.stats.binsRead;
        while (seen < seed.scanned.size() && seed.scanned[seen].first < i) ++seen;
        const bool seededHere = seen < seed.scanned.size() && seed.scanned[seen].first == i;
        const MemberView binMembers = members.bin(data);
        // A bin the seed touched is never scanned in order, which would compare its seeded members
        // again.
        if (binMembers && !seededHere && order.scanInOrder(scan, data, minCommon)) {
            scanBinInOrder(scan, binMembers, data);
            continue;
        }
        scratch.clusterCommon.resize(data.num_clusters);
        size_t passing = index.reachingClusters(data, scan.query, minCommon, scratch, scratch.clusterCommon.data());
        scan.stats.clustersBounded += data.num_clusters;
        uint32_t* reaching = scratch.reaching.data();
        uint64_t* commons = scratch.clusterCommon.data();
        // Leaves out the seed's clusters of this bin (both lists in cluster order).
        if (seededHere) {
            // Merge filter: both lists are in cluster order, and the kept entries are compacted in
            // place.
            size_t kept = 0;
            for (size_t k = 0; k < passing; ++k) {
                while (seen < seed.scanned.size() && seed.scanned[seen].first == i &&
                       seed.scanned[seen].second < reaching[k])
                    ++seen;
                if (seen < seed.scanned.size() && seed.scanned[seen].first == i &&
                    seed.scanned[seen].second == reaching[k])
                    continue;
                reaching[kept] = reaching[k];
                commons[kept++] = commons[k];
            }
            passing = kept;
            while (seen < seed.scanned.size() && seed.scanned[seen].first == i) ++seen;
        }
        if (passing == 0) continue;
        // Members held in memory are opened cluster by cluster, each checked against the floor as
        // it is at its turn.
        if (binMembers) {
            for (size_t k = 0; k < passing; ++k)
                if (commons[k] >= scan.entryCommon(binPopcount))
                    scanCluster(scan, members, data, reaching[k], binMembers);
            continue;
        }
        scanListedFromFile(scan, members, data, reaching, commons, passing);
    }
}

}  // namespace planner
