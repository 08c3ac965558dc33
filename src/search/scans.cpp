#include "search/scans.h"

#include <algorithm>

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
    FreeBuffer<uint64_t> block;
    MemberView view;
    if (!Members::kReadsFile || binMembers) {
        view = binMembers.from(start / cfpSize - viewFirst);
    } else if constexpr (Members::kReadsFile) {
        // A bin not read whole: this cluster's members from the file.
        block = members.read(data, start, end);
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
    for (const CandidateBin& bin : bins) {
        const dt_inner_clusters_fingerprints& data = bin.data;
        // Exactly the common popcounts whose similarity reaches the threshold; it bounds whole clusters too.
        const uint64_t minCommon =
            scan.similarity.minCommon(scan.queryPopcount, static_cast<uint64_t>(data.popCount), scan.threshold);
        const size_t passing = index.reachingClusters(data, scan.query, minCommon, scratch, nullptr);
        if (passing == 0) continue;
        FreeBuffer<uint64_t> whole;
        // Members kept in memory (all of them in the memory modes; out-of-date bins in disk mode) come from there.
        MemberView binMembers = members.bin(data);
        const uint32_t* reaching = scratch.reaching.data();
        if constexpr (Members::kReadsFile) {
            const uint64_t binWords = index.memberEnd(data, data.num_clusters - 1);
            if (!binMembers && FileMembers::wholeBinPays(passing, binWords)) {
                whole = members.read(data, 0, binWords);
                binMembers = index.recordsView(whole.get());
            }
            if (!binMembers) {
                struct Every {
                    const uint32_t* reaching;
                    size_t passing;
                    size_t count() const { return passing; }
                    uint32_t index(size_t k) const { return reaching[k]; }
                    bool wanted(size_t) const { return true; }
                    bool worth(size_t) const { return true; }
                    void keep(size_t) const {}
                } every{reaching, passing};
                scanFromFile(scan, members, data, every);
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

void bestFirstScan(const ScanContext& scan, const MemoryMembers& members, const BinList& bins) {
    const SearchIndex& index = scan.index;
    ScanScratch& scratch = scan.scratch;
    TopHits& hits = scan.hits;
    const Similarity similarity = scan.similarity;
    const uint64_t queryPopcount = scan.queryPopcount;
    const float threshold = scan.threshold;
    index.foldQuery(scan.query, scratch);
    using Cursor = ScanScratch::Cursor;
    auto lowerKey = [](const Cursor& a, const Cursor& b) { return a.key < b.key; };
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
        cursors.push_back({similarity.bound(entries[begin].common, queryPopcount, binPopcount),
                           static_cast<uint32_t>(i), begin, begin + passing});
        std::push_heap(cursors.begin(), cursors.end(), lowerKey);
    };

    size_t nextBin = 0;
    while (true) {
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
        scanCluster(scan, members, data, entries[scanned].cluster, binMembers);
        if (more) {
            std::push_heap(cursors.begin(), cursors.end(), lowerKey);
        } else {
            cursors.pop_back();
        }
    }
}
