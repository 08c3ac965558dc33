#pragma once
// The scans of one query over the popcount bins that may hold hits: every hit in file order,
// best bound first, and the pieces they share (a cluster's members offered to the hits, the
// members of neighbouring clusters read from the file in one piece). The stepped scan is in
// steppedScan.h.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "common/lib.h"
#include "common/similarity.h"
#include "search/memberSource.h"
#include "search/scanScratch.h"
#include "search/searchIndex.h"
#include "search/searchStats.h"
#include "search/topHits.h"

/// A popcount bin a query may find hits in.
struct CandidateBin {
    utils::dt_inner_clusters_fingerprints data;  ///< a copy of the loaded record; its buffers are the store's
    float bound;  ///< the best similarity any of its fingerprints reaches (Similarity::binBound)
};
/// The bins of one query, by decreasing bound.
using BinList = std::vector<CandidateBin>;

uint64_t fingerprintsIn(const BinList& bins);
uint64_t clustersIn(const BinList& bins);

/// One query's scan: what it reads and where its hits go.
struct ScanContext {
    const SearchIndex& index;
    Similarity similarity;
    const uint64_t* query;    ///< the query's fingerprint words
    uint64_t queryPopcount;
    float threshold;          ///< hits reach it; checked (neither negative nor NaN)
    TopHits& hits;
    ScanScratch& scratch;
    SearchStats& stats;

    /// The smallest common popcount with which a member of a bin of binPopcount bits still enters
    /// the hits now.
    uint64_t entryCommon(uint64_t binPopcount) const {
        return similarity.minCommon(queryPopcount, binPopcount, hits.entryScore(threshold));
    }
};

/// Offers `count` members of a bin of popcount binPopcount to the hits.
void offerMembers(const ScanContext& scan, const MemberView& members, size_t count, uint64_t binPopcount);

/// Words [start, end) of the bin's members read from the file into out, counted in the stats.
void readMembers(const ScanContext& scan, const FileMembers& members, const utils::dt_inner_clusters_fingerprints& data,
                 uint64_t start, uint64_t end, uint64_t* out);

/// Offers the members of cluster c of a bin to the hits, by sub-cluster when the index has them.
/// binMembers: the bin's members when they are in memory or were read whole, else empty (the
/// cluster's members are read from the file); viewFirst: the member of the bin binMembers starts with.
template <class Members>
void scanCluster(const ScanContext& scan, const Members& members, const utils::dt_inner_clusters_fingerprints& data,
                 uint64_t c, const MemberView& binMembers, size_t viewFirst = 0);

/// Every bin of `bins` (best bound first) that may still reach the working threshold, its members
/// compared in order from memory without cluster bounds (see StoreSearchOptions::plainScanMembers).
void plainScan(const ScanContext& scan, const BinList& bins);

/// Every cluster that reaches the threshold, in file order: for searches that keep every hit.
template <class Members>
void scanEveryHit(const ScanContext& scan, const Members& members, const BinList& bins);

/// Clusters in order of their bound, best first, until no bound reaches the working threshold
/// (mode "memory"; in mode "disk" the seed of a top-k search). A bin whose members the planner
/// expects to pass mostly is scanned whole in order when its turn comes (see planner.h). With a
/// seed (not null), it stops once the hits are full and at least seed->members members were
/// compared, listing the clusters it scanned in seed->scanned; returns whether it finished.
template <class Members>
bool bestFirstScan(const ScanContext& scan, const Members& members, const BinList& bins,
                   BestFirstSeed* seed = nullptr);

/// A disk-mode scan reads the members of clusters that lie close together in the file with one
/// read of at most this many words: a cluster whose members begin at most two chunks after the
/// chunk where the read so far ends joins it (so at most one chunk in between is read for
/// nothing). Read alone, every cluster would cost a system call per chunk it touches, and a chunk
/// holding clusters of several passes would be read again by each.
constexpr uint64_t kSegmentWords = 32 * FileMembers::kChunkWords;
/// How far apart two wanted clusters may begin, in chunks, and still share a read (see above).
constexpr uint64_t kSegmentGapChunks = 2;
/// A bin the planner streams (see planner.h) is read in pieces of at most this many words, every
/// chunk between its first and last wanted cluster included.
constexpr uint64_t kStreamWords = 128 * FileMembers::kChunkWords;

/// A bin whose members are only in the file: scans the clusters.count() clusters
/// (clusters.index(k), in file order) that clusters.wanted(k), reading the members of those
/// close together in one piece; a cluster between them is scanned too while clusters.worth(k),
/// else passed to clusters.keep(k), as is every other cluster not scanned, in order.
/// stream: every chunk between wanted clusters is read (see kStreamWords), not only those close.
template <typename Clusters>
void scanFromFile(const ScanContext& scan, const FileMembers& members, const utils::dt_inner_clusters_fingerprints& data,
                  Clusters& clusters, bool stream = false) {
    const uint64_t mostWords = stream ? kStreamWords : kSegmentWords;
    const uint64_t gapChunks = stream ? UINT64_MAX / 2 : kSegmentGapChunks;
    const SearchIndex& index = scan.index;
    const size_t cfpSize = index.layout().recordWords;
    const size_t count = clusters.count();
    size_t k = 0;
    while (k < count) {
        if (!clusters.wanted(k)) {
            clusters.keep(k++);
            continue;
        }
        const uint64_t first = clusters.index(k);
        const uint64_t start = first == 0 ? 0 : index.memberEnd(data, first - 1);
        uint64_t end = index.memberEnd(data, first);
        // The segment grows over the wanted clusters that follow closely.
        size_t last = k;
        for (size_t next = k + 1; next < count && end > start; ++next) {
            if (!clusters.wanted(next)) continue;
            const uint64_t c = clusters.index(next);
            const uint64_t from = index.memberEnd(data, c - 1);  // c follows first, so c > 0
            const uint64_t to = index.memberEnd(data, c);
            if (to - start > mostWords || from / FileMembers::kChunkWords > (end - 1) / FileMembers::kChunkWords + gapChunks)
                break;
            end = to;
            last = next;
        }
        if (last == k) {
            scanCluster(scan, members, data, first, MemberView{});
            ++k;
            continue;
        }
        uint64_t* segment = scan.scratch.segmentFor(end - start, mostWords);
        readMembers(scan, members, data, start, end, segment);
        const MemberView view = index.recordsView(segment);
        // The clusters between those wanted were read too: the ones that may still reach the
        // working threshold are scanned now rather than read again by a later pass.
        for (; k <= last; ++k) {
            if (clusters.wanted(k) || clusters.worth(k))
                scanCluster(scan, members, data, clusters.index(k), view, start / cfpSize);
            else
                clusters.keep(k);
        }
    }
}
