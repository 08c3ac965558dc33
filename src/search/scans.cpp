#include "search/scans.h"

#include <algorithm>
#include <stdexcept>

#include "search/planner.h"

using utils::dt_inner_clusters_fingerprints;

uint64_t fingerprintsIn(const BinList& bins) {
    uint64_t total = 0;
    for (const CandidateBin& bin : bins) total += bin.data.num_fps;
    return total;
}

uint64_t clustersIn(const BinList& bins) {
    uint64_t total = 0;
    for (const CandidateBin& bin : bins) total += bin.data.num_clusters;
    return total;
}

void offerMembers(const ScanContext& scan, const MemberView& members, size_t count, uint64_t binPopcount) {
    ScanScratch& scratch = scan.scratch;
    TopHits& hits = scan.hits;
    const Similarity similarity = scan.similarity;
    const uint64_t queryPopcount = scan.queryPopcount;
    const float threshold = scan.threshold;
    scratch.memberCommon.resize(count);
    scan.stats.membersCompared += count;
    // Packed members keep their ids apart: those of the hits must not each wait for memory.
    if (members.idStride != members.fpStride) {
        for (size_t w = 0; w < count * members.idStride; w += 8) __builtin_prefetch(members.ids + w);
    }
    scan.index.commonPopcounts(scan.query, members.fps, count, members.fpStride, scratch.memberCommon.data());
    float entry = hits.entryScore(threshold);
    uint64_t minCommon = similarity.minCommon(queryPopcount, binPopcount, entry);
    for (size_t m = 0; m < count; ++m) {
        const uint64_t common = scratch.memberCommon[m];
        if (common < minCommon) continue;
        // Every member's popcount is its bin's: checked when it was loaded or read.
        const float score = similarity.score(common, queryPopcount, binPopcount);
        if (score < entry || !hits.offer(score, members.ids + m * members.idStride)) continue;
        const float raised = hits.entryScore(threshold);
        if (raised != entry) {
            entry = raised;
            minCommon = similarity.minCommon(queryPopcount, binPopcount, entry);
        }
    }
}

void plainScan(const ScanContext& scan, const BinList& bins) {
    for (const CandidateBin& bin : bins) {
        // Best bound first: once a bin's bound is below the working threshold, so are the rest.
        if (bin.bound < scan.hits.entryScore(scan.threshold)) break;
        const MemberView members = scan.index.memoryMembers(bin.data);
        if (!members) throw std::logic_error("plain scan: a bin's members are not in memory");
        ++scan.stats.binsRead;
        planner::scanBinInOrder(scan, members, bin.data);
    }
}

void readMembers(const ScanContext& scan, const FileMembers& members, const dt_inner_clusters_fingerprints& data,
                 uint64_t start, uint64_t end, uint64_t* out) {
    members.read(data, start, end, out);
    scan.stats.wordsRead += end - start;
    ++scan.stats.fileReads;
}

template <class Members>
void scanCluster(const ScanContext& scan, const Members& members, const dt_inner_clusters_fingerprints& data,
                 uint64_t c, const MemberView& binMembers, size_t viewFirst) {
    const SearchIndex& index = scan.index;
    const size_t cfpSize = index.layout().recordWords;
    const size_t fpSize = index.layout().fpWords;
    const uint64_t start = c == 0 ? 0 : index.memberEnd(data, c - 1);
    const uint64_t end = index.memberEnd(data, c);
    const size_t count = static_cast<size_t>((end - start) / cfpSize);
    if (count == 0) return;
    ++scan.stats.clustersOpened;
    FreeBuffer<uint64_t> block;
    MemberView view;
    if (!Members::kReadsFile || binMembers) {
        view = binMembers.from(start / cfpSize - viewFirst);
    } else if constexpr (Members::kReadsFile) {
        // A bin not read whole: this cluster's members from the file.
        block = mallocBuffer<uint64_t>(end - start);
        readMembers(scan, members, data, start, end, block.get());
        view = index.recordsView(block.get());
    }
    const uint64_t binPopcount = static_cast<uint64_t>(data.popCount);
    const SubclusterIndex* subs = Members::kReadsFile ? nullptr : index.subclusters(data);
    if (subs == nullptr || subs->firstSub[c] == subs->firstSub[c + 1])
        return offerMembers(scan, view, count, binPopcount);

    const size_t first = subs->firstSub[c];
    const size_t subCount = subs->firstSub[c + 1] - first;
    // The sub-clusters that reach the working threshold as it is now, with their bounds; it may rise
    // with each sub-cluster's hits, and its common popcount floor is worked out again only then.
    const float threshold = scan.threshold;
    float entry = scan.hits.entryScore(threshold);
    uint64_t minCommon = scan.similarity.minCommon(scan.queryPopcount, binPopcount, entry);
    std::vector<uint32_t>& reaching = scan.scratch.subReaching;
    std::vector<uint64_t>& subCommon = scan.scratch.subCommon;
    reaching.resize(subCount);
    subCommon.resize(subCount);
    const size_t passing = index.reaching(scan.query, subs->words.get() + first * fpSize, subCount, fpSize, minCommon,
                                          reaching.data(), subCommon.data());
    for (size_t k = 0; k < passing; ++k) {
        const size_t u = reaching[k];
        if (scan.hits.entryScore(threshold) != entry) {
            entry = scan.hits.entryScore(threshold);
            minCommon = scan.similarity.minCommon(scan.queryPopcount, binPopcount, entry);
        }
        if (subCommon[k] < minCommon) continue;
        const size_t subStart = u == 0 ? 0 : subs->subEnd[first + u - 1];
        offerMembers(scan, view.from(subStart), subs->subEnd[first + u] - subStart, binPopcount);
    }
}

template void scanCluster<MemoryMembers>(const ScanContext&, const MemoryMembers&, const dt_inner_clusters_fingerprints&,
                                         uint64_t, const MemberView&, size_t);
template void scanCluster<FileMembers>(const ScanContext&, const FileMembers&, const dt_inner_clusters_fingerprints&,
                                       uint64_t, const MemberView&, size_t);

// ---------------------------------------------------------------- every hit, file order

template <class Members>
void scanEveryHit(const ScanContext& scan, const Members& members, const BinList& bins) {
    const SearchIndex& index = scan.index;
    ScanScratch& scratch = scan.scratch;
    index.foldQuery(Members::kReadsFile ? nullptr : scan.query, scratch);
    planner::OrderPlanner order;
    for (size_t i = 0; i < bins.size(); ++i) {
        const dt_inner_clusters_fingerprints& data = bins[i].data;
        if (!Members::kReadsFile && i + 1 < bins.size()) index.prefetchClusters(bins[i + 1].data);
        // Exactly the common popcounts whose similarity reaches the threshold; it bounds whole clusters too.
        const uint64_t minCommon =
            scan.similarity.minCommon(scan.queryPopcount, static_cast<uint64_t>(data.popCount), scan.threshold);
        ++scan.stats.binsRead;
        // Members kept in memory (all of them in the memory modes; out-of-date bins in disk mode) come from there.
        const MemberView binMembers = members.bin(data);
        if (binMembers && order.scanInOrder(scan, data, minCommon)) {
            planner::scanBinInOrder(scan, binMembers, data);
            continue;
        }
        // The file's clusters keep their bounds: the working threshold of a top-k pass may rise.
        uint64_t* counts = nullptr;
        if (Members::kReadsFile && !binMembers) {
            scratch.clusterCommon.resize(data.num_clusters);
            counts = scratch.clusterCommon.data();
        }
        const size_t passing = index.reachingClusters(data, scan.query, minCommon, scratch, counts);
        scan.stats.clustersBounded += data.num_clusters;
        if (binMembers) order.bounded(index, data, scratch.reaching.data(), passing);
        if (passing == 0) continue;
        const uint32_t* reaching = scratch.reaching.data();
        if constexpr (Members::kReadsFile) {
            if (!binMembers) {
                planner::scanListedFromFile(scan, members, data, reaching, counts, passing);
                continue;
            }
        }
        for (size_t k = 0; k < passing; ++k) {
            if (!Members::kReadsFile && k + 1 < passing) index.prefetchMembers(data, reaching[k + 1]);
            scanCluster(scan, members, data, reaching[k], binMembers);
        }
    }
}

template void scanEveryHit<MemoryMembers>(const ScanContext&, const MemoryMembers&, const BinList&);
template void scanEveryHit<FileMembers>(const ScanContext&, const FileMembers&, const BinList&);

// ---------------------------------------------------------------- best bound first

template <class Members>
bool bestFirstScan(const ScanContext& scan, const Members& members, const BinList& bins, BestFirstSeed* seed) {
    const SearchIndex& index = scan.index;
    ScanScratch& scratch = scan.scratch;
    TopHits& hits = scan.hits;
    const Similarity similarity = scan.similarity;
    const uint64_t queryPopcount = scan.queryPopcount;
    const float threshold = scan.threshold;
    index.foldQuery(scan.query, scratch);
    using Cursor = ScanScratch::Cursor;
    auto lowerKey = [](const Cursor& a, const Cursor& b) { return a.key < b.key; };
    // The first clusters, best bound first, seed the floor; until they have, no bin is scanned in
    // order (a floor that is still far below its final value makes every bin look worth it).
    const uint64_t seedStart = scan.stats.membersCompared;
    const uint64_t seedMembers = planner::seedMembers(hits.limit());
    planner::OrderPlanner order;
    std::vector<Cursor>& cursors = scratch.cursors;  // a max-heap on the key
    std::vector<ScanScratch::Entry>& entries = scratch.entries;
    cursors.clear();
    entries.clear();

    // Opens bin i: bounds its clusters by one common popcount each and queues those that reach
    // the working threshold, best first (a counting sort: the bounds are small integers).
    auto expand = [&](size_t i, float entryScore) {
        const dt_inner_clusters_fingerprints& data = bins[i].data;
        const uint64_t binPopcount = static_cast<uint64_t>(data.popCount);
        const uint64_t most = std::min(binPopcount, queryPopcount);
        const uint64_t minCommon = similarity.minCommon(queryPopcount, binPopcount, entryScore);
        if (data.num_clusters == 0 || minCommon > most) return;
        ++scan.stats.binsRead;
        // Once there is a floor, a bin whose clusters would mostly pass is scanned in order at once;
        // without one (the first bins of a top-k search) the bounds order the clusters, which
        // raises the floor fastest.
        if (hits.full() && scan.stats.membersCompared - seedStart >= seedMembers) {
            const MemberView binMembers = members.bin(data);
            if (binMembers && order.scanInOrder(scan, data, minCommon)) {
                planner::scanBinInOrder(scan, binMembers, data);
                return;
            }
        }
        scan.stats.clustersBounded += data.num_clusters;
        // With a working threshold, only the clusters that reach it are listed (see reachingClusters);
        // without one, every cluster is, and the plain counts are cheaper.
        scratch.clusterCommon.resize(data.num_clusters);
        size_t listed = data.num_clusters;
        const uint32_t* clusterAt = nullptr;
        if (minCommon > 0) {
            listed = index.reachingClusters(data, scan.query, minCommon, scratch, scratch.clusterCommon.data());
            clusterAt = scratch.reaching.data();
        } else {
            index.clusterCommonPopcounts(data, scan.query, scratch.clusterCommon.data());
        }
        std::vector<uint32_t>& start = scratch.bucketStart;
        start.assign(static_cast<size_t>(most - minCommon) + 2, 0);
        size_t passing = 0;
        for (size_t k = 0; k < listed; ++k) {
            const uint64_t common = std::min(scratch.clusterCommon[k], most);
            if (common < minCommon) continue;
            ++start[static_cast<size_t>(most - common) + 1];
            ++passing;
        }
        if (passing == 0) return;
        for (size_t b = 1; b < start.size(); ++b) start[b] += start[b - 1];
        const size_t begin = entries.size();
        entries.resize(begin + passing);
        for (size_t k = 0; k < listed; ++k) {
            const uint64_t common = std::min(scratch.clusterCommon[k], most);
            if (common < minCommon) continue;
            const uint32_t cluster = clusterAt ? clusterAt[k] : static_cast<uint32_t>(k);
            entries[begin + start[static_cast<size_t>(most - common)]++] = {static_cast<uint32_t>(common), cluster};
        }
        order.bounded(index, data, &entries[begin].cluster, passing, sizeof(ScanScratch::Entry) / sizeof(uint32_t));
        cursors.push_back({similarity.bound(entries[begin].common, queryPopcount, binPopcount),
                           static_cast<uint32_t>(i), begin, begin + passing});
        std::push_heap(cursors.begin(), cursors.end(), lowerKey);
    };

    size_t nextBin = 0;
    if (seed != nullptr) seed->scanned.clear();
    while (true) {
        if (seed != nullptr && hits.full() && scan.stats.membersCompared - seedStart >= seed->members) return false;
        const float entryScore = hits.entryScore(threshold);
        // Bins come by decreasing bound; a cluster's bound never exceeds its bin's.
        const bool binLeft = nextBin < bins.size() && bins[nextBin].bound >= entryScore;
        const bool clusterLeft = !cursors.empty() && cursors.front().key >= entryScore;
        if (!binLeft && !clusterLeft) break;
        if (binLeft && (!clusterLeft || bins[nextBin].bound >= cursors.front().key)) {
            expand(nextBin++, entryScore);
            continue;
        }
        std::pop_heap(cursors.begin(), cursors.end(), lowerKey);
        Cursor& cursor = cursors.back();
        const dt_inner_clusters_fingerprints& data = bins[cursor.bin].data;
        const MemberView binMembers = members.bin(data);
        // The clusters come from all over memory: the members of the one likely to come next (the
        // best bound left) are fetched while this one is scanned.
        const size_t scanned = cursor.next++;
        const bool more = cursor.next < cursor.end;
        if (more)
            cursor.key = similarity.bound(entries[cursor.next].common, queryPopcount,
                                          static_cast<uint64_t>(data.popCount));
        const Cursor* following = cursors.size() > 1 ? &cursors.front() : nullptr;
        if (more && (following == nullptr || cursor.key >= following->key)) {
            index.prefetchMembers(data, entries[cursor.next].cluster);
        } else if (following != nullptr) {
            index.prefetchMembers(bins[following->bin].data, entries[following->next].cluster);
        }
        const bool seeding = scan.stats.membersCompared - seedStart < seedMembers;
        scanCluster(scan, members, data, entries[scanned].cluster, binMembers);
        if (seeding) ++scan.stats.seedClusters;
        if (seed != nullptr) seed->scanned.emplace_back(cursor.bin, entries[scanned].cluster);
        if (more) {
            std::push_heap(cursors.begin(), cursors.end(), lowerKey);
        } else {
            cursors.pop_back();
        }
    }
    return true;
}

template bool bestFirstScan<MemoryMembers>(const ScanContext&, const MemoryMembers&, const BinList&, BestFirstSeed*);
template bool bestFirstScan<FileMembers>(const ScanContext&, const FileMembers&, const BinList&, BestFirstSeed*);
