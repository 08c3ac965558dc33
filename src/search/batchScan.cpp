#include "search/batchScan.h"

#include <algorithm>

#include "search/planner.h"

using utils::dt_inner_clusters_fingerprints;

namespace {

using Left = ScanScratch::Left;

/// A query's clusters of the bin being scanned, in file order, and how far the scan got.
struct Listed {
    std::vector<Left> clusters;
    size_t next = 0;
};

uint64_t clusterStart(const SearchIndex& index, const dt_inner_clusters_fingerprints& data, uint64_t c) {
    return c == 0 ? 0 : index.memberEnd(data, c - 1);
}

/// Lists the clusters of the bin that may still hold hits of the query, leaving out those its seed scanned.
void listClusters(const ScanContext& scan, const dt_inner_clusters_fingerprints& data, size_t binPosition,
                  const std::vector<std::pair<uint32_t, uint32_t>>& seeded, bool foldsQuery, Listed& listed) {
    listed.clusters.clear();
    listed.next = 0;
    const uint64_t binPopcount = static_cast<uint64_t>(data.popCount);
    const float entry = scan.hits.entryScore(scan.threshold);
    if (scan.similarity.binBound(scan.queryPopcount, binPopcount) < entry) return;
    const uint64_t minCommon = scan.similarity.minCommon(scan.queryPopcount, binPopcount, entry);
    if (minCommon > std::min(binPopcount, scan.queryPopcount)) return;
    ScanScratch& scratch = scan.scratch;
    scan.index.foldQuery(foldsQuery ? scan.query : nullptr, scratch);
    scratch.clusterCommon.resize(data.num_clusters);
    const size_t passing = scan.index.reachingClusters(data, scan.query, minCommon, scratch, scratch.clusterCommon.data());
    ++scan.stats.binsRead;
    scan.stats.clustersBounded += data.num_clusters;
    auto seed = std::lower_bound(seeded.begin(), seeded.end(), std::make_pair(static_cast<uint32_t>(binPosition), 0u));
    for (size_t k = 0; k < passing; ++k) {
        const uint32_t c = scratch.reaching[k];
        while (seed != seeded.end() && seed->first == binPosition && seed->second < c) ++seed;
        if (seed != seeded.end() && seed->first == binPosition && seed->second == c) continue;
        listed.clusters.push_back({c, static_cast<uint32_t>(scratch.clusterCommon[k])});
    }
}

/// Scans the query's listed clusters that end by cluster `last` (inclusive) on the members of view,
/// which start with member viewFirst of the bin.
template <class Members>
void scanListedUpTo(const ScanContext& scan, const Members& members, const dt_inner_clusters_fingerprints& data,
                    Listed& listed, uint64_t last, const MemberView& view, size_t viewFirst) {
    const uint64_t binPopcount = static_cast<uint64_t>(data.popCount);
    while (listed.next < listed.clusters.size() && listed.clusters[listed.next].index <= last) {
        const Left cluster = listed.clusters[listed.next++];
        if (cluster.common >= scan.entryCommon(binPopcount))
            scanCluster(scan, members, data, cluster.index, view, viewFirst);
    }
}

}  // namespace

template <class Members>
void batchScan(std::vector<BatchQuery>& queries, const Members& members, const BinList& order) {
    if (queries.empty()) return;
    ScanScratch& scratch = queries.front().scan->scratch;
    // Seeds: each top-k query's first members best bound first, so that its floor is close to
    // final before the bins are taken in file order.
    std::vector<std::vector<std::pair<uint32_t, uint32_t>>> seeded(queries.size());
    std::vector<size_t> binPosition;  // per query, its bin list position of each bin of `order`
    for (size_t q = 0; q < queries.size(); ++q) {
        BatchQuery& query = queries[q];
        const ScanContext& scan = *query.scan;
        if (scan.hits.limit() >= fingerprintsIn(*query.bins)) continue;
        scratch.seed.members = planner::seedMembers(scan.hits.limit());
        query.finished = bestFirstScan(scan, members, *query.bins, &scratch.seed);
        // Seeds are kept as (position in `order`, cluster).
        for (auto& [bin, cluster] : scratch.seed.scanned) {
            const int popcount = (*query.bins)[bin].data.popCount;
            const auto at = std::find_if(order.begin(), order.end(),
                                         [popcount](const CandidateBin& b) { return b.data.popCount == popcount; });
            seeded[q].emplace_back(static_cast<uint32_t>(at - order.begin()), cluster);
        }
        std::sort(seeded[q].begin(), seeded[q].end());
    }

    const SearchIndex& index = queries.front().scan->index;
    const size_t cfpSize = index.layout().recordWords;
    std::vector<Listed> listed(queries.size());
    std::vector<size_t> active;
    std::vector<uint32_t> wanted;  // clusters listed by any query, file order
    std::vector<uint8_t> marked;
    for (size_t b = 0; b < order.size(); ++b) {
        const dt_inner_clusters_fingerprints& data = order[b].data;
        if (data.num_clusters == 0) continue;
        active.clear();
        for (size_t q = 0; q < queries.size(); ++q) {
            if (queries[q].finished) continue;
            listClusters(*queries[q].scan, data, b, seeded[q], !Members::kReadsFile, listed[q]);
            if (!listed[q].clusters.empty()) active.push_back(q);
        }
        if (active.empty()) continue;
        const MemberView binMembers = members.bin(data);
        const uint64_t binWords = index.memberEnd(data, data.num_clusters - 1);
        if (binMembers) {
            // Blocks of members in order, each scanned by every query with clusters in it while it is in cache.
            const uint64_t blockWords = planner::kScanBlockMembers * cfpSize;
            uint64_t c = 0;
            while (c < data.num_clusters) {
                const uint64_t blockStart = clusterStart(index, data, c);
                uint64_t last = c;
                while (last + 1 < data.num_clusters && index.memberEnd(data, last + 1) - blockStart <= blockWords) ++last;
                for (size_t q : active) scanListedUpTo(*queries[q].scan, members, data, listed[q], last, binMembers, 0);
                c = last + 1;
            }
            continue;
        }
        if constexpr (Members::kReadsFile) {
            // The clusters any query wants, read once in segments (streamed when they touch most chunks).
            marked.assign(data.num_clusters, 0);
            for (size_t q : active)
                for (const Left& cluster : listed[q].clusters) marked[cluster.index] = 1;
            wanted.clear();
            for (uint32_t c = 0; c < data.num_clusters; ++c)
                if (marked[c]) wanted.push_back(c);
            const bool stream = FileMembers::wholeBinPays(wanted.size(), binWords) ||
                                planner::chunkShare(index, data, wanted.data(), wanted.size()) >= planner::kStreamShare;
            const uint64_t mostWords = stream ? kStreamWords : kSegmentWords;
            const uint64_t gapChunks = stream ? UINT64_MAX / 2 : kSegmentGapChunks;
            size_t k = 0;
            while (k < wanted.size()) {
                const uint64_t start = clusterStart(index, data, wanted[k]);
                uint64_t end = index.memberEnd(data, wanted[k]);
                size_t last = k;
                while (last + 1 < wanted.size()) {
                    const uint64_t from = clusterStart(index, data, wanted[last + 1]);
                    const uint64_t to = index.memberEnd(data, wanted[last + 1]);
                    if (to - start > mostWords || from / FileMembers::kChunkWords > (end - 1) / FileMembers::kChunkWords + gapChunks)
                        break;
                    end = to;
                    ++last;
                }
                // Read once, for every query; the stats of the first query that uses it count the read.
                uint64_t* segment = scratch.segmentFor(end - start, std::max(mostWords, end - start));
                members.read(data, start, end, segment);
                bool counted = false;
                const MemberView view = index.recordsView(segment);
                for (size_t q : active) {
                    const ScanContext& scan = *queries[q].scan;
                    if (!counted && listed[q].next < listed[q].clusters.size() &&
                        listed[q].clusters[listed[q].next].index <= wanted[last]) {
                        scan.stats.wordsRead += end - start;
                        ++scan.stats.fileReads;
                        if (stream) ++scan.stats.binsScanned;
                        counted = true;
                    }
                    scanListedUpTo(scan, members, data, listed[q], wanted[last], view, start / cfpSize);
                }
                k = last + 1;
            }
        }
    }
}

template void batchScan<MemoryMembers>(std::vector<BatchQuery>&, const MemoryMembers&, const BinList&);
template void batchScan<FileMembers>(std::vector<BatchQuery>&, const FileMembers&, const BinList&);
