#include "search/steppedScan.h"

#include <algorithm>
#include <cmath>

using utils::dt_inner_clusters_fingerprints;

ThresholdLadder thresholdLadder(float threshold) {
    constexpr float kStep = 0.1f;
    ThresholdLadder ladder;
    // Bounded in float first: converting a huge or infinite value to int is undefined.
    const float scaled = std::ceil(threshold * 10.0f);
    const int minTenth = !(scaled > 0.0f) ? 0 : (scaled >= 10.0f ? 10 : static_cast<int>(scaled));
    for (int tenth = 9; tenth >= minTenth; --tenth) ladder.data[ladder.size++] = static_cast<float>(tenth) * kStep;
    if (ladder.size == 0 || ladder.data[ladder.size - 1] > threshold) ladder.data[ladder.size++] = threshold;
    return ladder;
}

template <class Members>
SteppedPasses<Members>::SteppedPasses(const ScanContext& scan, const Members& members, const BinList& bins)
    : _scan(scan),
      _members(members),
      _bins(bins),
      _opened(bins.size()),
      // Room for every cluster of the bins, left uninitialized: a scan lists a fraction of them.
      _left(scan.scratch.leftFor(clustersIn(bins))),
      _steps(thresholdLadder(scan.threshold)),
      _seedStart(scan.stats.membersCompared) {
    scan.index.foldQuery(scan.query, scan.scratch);
}

template <class Members>
bool SteppedPasses<Members>::done() const {
    if (_step >= _steps.size) return true;
    // Every cluster left unscanned failed the previous step's floor, so its members score below
    // that step (which is above the threshold): once the working threshold reaches it, none of
    // them can enter, not even by a tie.
    return _step > 0 && _scan.hits.entryScore(_scan.threshold) >= _steps.data[_step - 1];
}

template <class Members>
void SteppedPasses<Members>::step() {
    // Locals, not members, in the loop: the calls inside it could otherwise make the compiler
    // read every member again after each one.
    const float runningThreshold = _steps.data[_step++];
    const ScanContext& scan = _scan;
    const Members& members = _members;
    const SearchIndex& index = scan.index;
    const BinList& bins = _bins;
    const Similarity similarity = scan.similarity;
    const float threshold = scan.threshold;
    const uint64_t queryPopcount = scan.queryPopcount;
    const TopHits& hits = scan.hits;
    for (size_t i = 0; i < bins.size(); ++i) {
        const float entryScore = hits.entryScore(threshold);
        const float maxScore = bins[i].bound;
        if (maxScore < runningThreshold || maxScore < entryScore) break;
        const dt_inner_clusters_fingerprints& data = bins[i].data;
        const uint64_t binPopcount = static_cast<uint64_t>(data.popCount);
        Opened& bin = _opened[i];
        if (!bin.listed) list(data, entryScore, bin);
        const uint64_t stepCommon =
            similarity.minCommon(queryPopcount, binPopcount, std::max(runningThreshold, entryScore));
        // The clusters that reach the step are scanned in file order, the others kept for the
        // passes below.
        Left* left = _left;
        MemberView binMembers = members.bin(data);
        FreeBuffer<uint64_t> whole;
        if constexpr (Members::kReadsFile) {
            if (!binMembers) {
                // A small bin with many clusters in this pass is read in one piece.
                size_t passing = 0;
                for (size_t k = bin.begin; k < bin.end; ++k) passing += left[k].common >= stepCommon;
                if (passing == 0) continue;
                const uint64_t words = index.memberEnd(data, data.num_clusters - 1);
                if (FileMembers::wholeBinPays(passing, words)) {
                    whole = members.read(data, 0, words);
                    binMembers = index.recordsView(whole.get());
                }
            }
            if (!binMembers) {
                // The clusters kept move down over those scanned, never past the one being read.
                struct Pass {
                    Left* left;
                    size_t begin, end, kept;
                    uint64_t stepCommon;
                    uint64_t binPopcount;
                    const ScanContext& scan;
                    size_t count() const { return end - begin; }
                    uint32_t index(size_t k) const { return left[begin + k].index; }
                    bool wanted(size_t k) const { return left[begin + k].common >= stepCommon; }
                    bool worth(size_t k) const { return left[begin + k].common >= scan.entryCommon(binPopcount); }
                    void keep(size_t k) { left[kept++] = left[begin + k]; }
                } pass{left, bin.begin, bin.end, bin.begin, stepCommon, binPopcount, scan};
                scanFromFile(scan, members, data, pass);
                bin.end = pass.kept;
                continue;
            }
        }
        size_t kept = bin.begin;
        for (size_t k = bin.begin; k < bin.end; ++k) {
            const Left cluster = left[k];
            if (cluster.common >= stepCommon) {
                scanCluster(scan, members, data, cluster.index, binMembers);
            } else {
                left[kept++] = cluster;
            }
        }
        bin.end = kept;
    }
}

template <class Members>
void SteppedPasses<Members>::list(const dt_inner_clusters_fingerprints& data, float entryScore, Opened& bin) {
    // The working threshold only rises, so the clusters that cannot reach it now are never
    // opened; the bounds of reachingClusters (on folded or split clusters) rule most of them out
    // for a fraction of the bytes of their counts. Without a working threshold every cluster is
    // listed.
    const ScanContext& scan = _scan;
    bin.listed = true;
    bin.begin = bin.end = _listed;
    const uint64_t binPopcount = static_cast<uint64_t>(data.popCount);
    const uint64_t least = scan.similarity.minCommon(scan.queryPopcount, binPopcount, entryScore);
    if (data.num_clusters == 0 || least > std::min(binPopcount, scan.queryPopcount)) return;
    ++scan.stats.binsRead;
    // Once the first passes have seeded the floor, a bin whose clusters would mostly pass is
    // scanned in order when it is first reached (none of its clusters was scanned before).
    if (scan.hits.full() && scan.stats.membersCompared - _seedStart >= planner::seedMembers(scan.hits.limit())) {
        const MemberView binMembers = _members.bin(data);
        if (binMembers && _order.scanInOrder(scan, data, least)) {
            planner::scanBinInOrder(scan, binMembers, data);
            return;
        }
    }
    scan.stats.clustersBounded += data.num_clusters;
    std::vector<uint64_t>& counts = scan.scratch.clusterCommon;
    counts.resize(data.num_clusters);
    size_t listed = data.num_clusters;
    const uint32_t* clusters = nullptr;
    if (least > 0) {
        listed = scan.index.reachingClusters(data, scan.query, least, scan.scratch, counts.data());
        clusters = scan.scratch.reaching.data();
    } else {
        scan.index.clusterCommonPopcounts(data, scan.query, counts.data());
    }
    if (clusters != nullptr) _order.bounded(scan.index, data, clusters, listed);
    Left* left = _left + bin.begin;
    for (size_t k = 0; k < listed; ++k)
        left[k] = {clusters ? clusters[k] : static_cast<uint32_t>(k), static_cast<uint32_t>(counts[k])};
    _listed += listed;
    bin.end = _listed;
}

template class SteppedPasses<MemoryMembers>;
template class SteppedPasses<FileMembers>;
