#pragma once
// What a search engine builds from the store's loaded bins when it opens, and the bounds of the
// clusters' common popcounts with a query that the scans compute on it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "common/buffer.h"
#include "common/lib.h"
#include "common/similarity.h"
#include "common/layout.h"
#include "search/searchKernels.h"

struct ScanScratch;

/// Member fingerprints as a scan reads them: fingerprint words and id words, each a stride apart
/// (whole compact fingerprints read from the file, or the engine's packed copy). Empty when fps is null.
struct MemberView {
    const uint64_t* fps = nullptr;
    const uint64_t* ids = nullptr;
    size_t fpStride = 0;
    size_t idStride = 0;
    /// The members from member `first` on.
    MemberView from(size_t first) const { return {fps + first * fpStride, ids + first * idStride, fpStride, idStride}; }
    explicit operator bool() const { return fps != nullptr; }
};

/// The store's bins as loaded: records[i] is the bin of popcount popcounts[i].
struct LoadedBins {
    const utils::dt_inner_clusters_fingerprints* records = nullptr;
    const std::vector<int>* popcounts = nullptr;
    size_t size() const { return records == nullptr ? 0 : popcounts->size(); }
};

/// Sub-clusters of the large clusters of one bin, built at load time in the memory modes.
struct SubclusterIndex {
    std::vector<uint32_t> firstSub;  ///< per cluster, its first sub-cluster; one more entry at the end
    std::vector<uint32_t> subEnd;    ///< per sub-cluster, end of its members, counted from its cluster's start
    FreeBuffer<uint64_t> words;      ///< OR fingerprint words per sub-cluster, packed
};

class SearchIndex {
  public:
    SearchIndex();

    /// Builds the index of the loaded bins (see searchIndex.cpp for each part). Calls
    /// releaseClusterRecords once every bin's cluster fingerprints are copied, and
    /// releaseMembers(i) for the bin at position i once its members are copied, when every bin's
    /// members can be (a bin is never held twice whole). inMemory: the members are all loaded
    /// (memory modes), so clusters are also folded and split into sub-clusters.
    void build(const FingerprintLayout& layout, const LoadedBins& bins, bool inMemory, const Similarity& similarity,
               const std::function<void()>& releaseClusterRecords,
               const std::function<void(size_t)>& releaseMembers);
    /// Frees everything built.
    void clear();

    const FingerprintLayout& layout() const { return _layout; }
    uint64_t clusterCount() const { return _clusterCount; }

    // ---------------------------------------------------------------- members

    /// End of the members of cluster c of the bin, in words.
    uint64_t memberEnd(const utils::dt_inner_clusters_fingerprints& data, uint64_t c) const {
        const size_t popcount = static_cast<size_t>(data.popCount);
        if (popcount < _memberEndsByPopcount.size() && !_memberEndsByPopcount[popcount].empty())
            return _memberEndsByPopcount[popcount][c];
        return data.clusterFp[c * _layout.recordWords];
    }
    /// Whole member compact fingerprints back to back, as read from the file.
    MemberView recordsView(const uint64_t* records) const {
        return {records + _layout.idWords, records, _layout.recordWords, _layout.recordWords};
    }
    /// The bin's members held in memory (packed, else the loaded records), or an empty view.
    MemberView memoryMembers(const utils::dt_inner_clusters_fingerprints& data) const {
        const size_t popcount = static_cast<size_t>(data.popCount);
        if (popcount < _membersByPopcount.size() && _membersByPopcount[popcount].fps != nullptr) {
            const PackedMembers& packed = _membersByPopcount[popcount];
            return {packed.fps, packed.ids, _layout.fpWords, _layout.idWords};
        }
        return data.fp != nullptr ? recordsView(data.fp) : MemberView{};
    }
    /// Asks the processor to fetch the first members of cluster c of the bin when they are in memory.
    void prefetchMembers(const utils::dt_inner_clusters_fingerprints& data, uint64_t c) const;
    /// Asks the processor to fetch the first cluster fingerprint words of the bin.
    void prefetchClusters(const utils::dt_inner_clusters_fingerprints& data) const;
    /// The sub-clusters of the bin's clusters, or null when it has none.
    const SubclusterIndex* subclusters(const utils::dt_inner_clusters_fingerprints& data) const {
        const size_t popcount = static_cast<size_t>(data.popCount);
        return popcount < _subclustersByPopcount.size() && _subclustersByPopcount[popcount].words != nullptr
                   ? &_subclustersByPopcount[popcount]
                   : nullptr;
    }

    // ---------------------------------------------------------------- kernels (fingerprint words only)

    /// common[i] = common popcount of the query with fingerprint i of fps (a stride apart), i < count.
    void commonPopcounts(const uint64_t* query, const uint64_t* fps, size_t count, size_t stride,
                         uint64_t* common) const {
        _commonPopcounts(query, fps, count, stride, _layout.fpWords, common);
    }
    /// kernels::ReachingFn over count fingerprints of fps, a stride apart.
    size_t reaching(const uint64_t* query, const uint64_t* fps, size_t count, size_t stride, uint64_t minCommon,
                    uint32_t* out, uint64_t* counts) const {
        return _reaching(query, fps, count, stride, _layout.fpWords, minCommon, nullptr, out, counts);
    }

    // ---------------------------------------------------------------- cluster bounds (clusterBounds.cpp)

    /// Sets up the query's folded words in scratch (none when query is null or nothing is folded)
    /// and resets its per-scan state.
    void foldQuery(const uint64_t* query, ScanScratch& scratch) const;
    /// Puts in scratch.reaching the clusters of the bin whose common popcount with the query is at
    /// least minCommon, in order, and their common popcounts in counts when it is not null;
    /// returns how many there are. Bins with folded clusters are bounded on those first, split
    /// bins on their first halves (see reachingSplit).
    size_t reachingClusters(const utils::dt_inner_clusters_fingerprints& data, const uint64_t* query,
                            uint64_t minCommon, ScanScratch& scratch, uint64_t* counts) const;
    /// common[k] = common popcount of the query with cluster k * step of the bin, for k < count (the
    /// planner's sample).
    void sampledCommonPopcounts(const utils::dt_inner_clusters_fingerprints& data, const uint64_t* query, size_t step,
                                size_t count, uint64_t* common) const;
    /// common[c] = common popcount of the query with cluster c of the bin, for every cluster.
    void clusterCommonPopcounts(const utils::dt_inner_clusters_fingerprints& data, const uint64_t* query,
                                uint64_t* common) const;

  private:
    /// Bins whose packed clusters hold the first _prefixWords words of every cluster fingerprint,
    /// then the remaining words of every one (see splitClusterFingerprints).
    struct SplitClusters {
        const uint64_t* suffixes = nullptr;  ///< the remaining words; null for bins not split
        std::vector<uint32_t> suffixBits;    ///< popcount of each cluster's remaining words
    };
    /// Members of a bin held in memory, fingerprint words and id words apart.
    struct PackedMembers {
        const uint64_t* fps = nullptr;  ///< fpWords per member, 64-byte aligned
        const uint64_t* ids = nullptr;  ///< idWords per member
    };

    /// Copies every bin's cluster fingerprint words into one aligned block, bin after bin, and the
    /// ends of their members into small arrays; whether every bin with clusters was copied.
    bool packClusterFingerprints(const LoadedBins& bins);
    /// Splits the large clusters of the loaded bins into sub-clusters.
    void buildSubclusters(const LoadedBins& bins, const Similarity& similarity);
    /// Folds the packed cluster fingerprints of the bins where the folded ones stay sparse enough
    /// to rule out most clusters.
    void foldClusterFingerprints(const LoadedBins& bins);
    /// Splits the packed cluster fingerprints of the bins left unfolded into halves, in place.
    void splitClusterFingerprints(const LoadedBins& bins);
    /// Copies the members of every bin held in memory into packed arrays.
    void packMembers(const LoadedBins& bins, const std::function<void(size_t)>& releaseMembers);

    /// Whether a bin of this popcount has a slot in the per-popcount tables (0 to the fingerprint's bits).
    bool indexable(int popcount) const;
    /// The bin's split clusters, or null when it is not split.
    const SplitClusters* split(size_t popcount) const;
    /// reachingClusters for a bin of split clusters.
    size_t reachingSplit(const SplitClusters& split, const uint64_t* prefixes, size_t count, const uint64_t* query,
                         uint64_t minCommon, ScanScratch& scratch, uint64_t* counts) const;

    FingerprintLayout _layout;
    kernels::CommonPopcountsFn _commonPopcounts;
    kernels::ReachingFn _reaching;
    kernels::PrefixReachingFn _prefixReaching;
    kernels::SplitReachingFn _splitReaching;
    uint64_t _clusterCount = 0;
    /// Cluster fingerprint words of every loaded bin, packed (see packClusterFingerprints).
    FreeBuffer<uint64_t> _packedClusterWords;
    /// Start of each bin's packed clusters, indexed by popcount; null for bins without clusters.
    /// Split bins hold the first halves there (see SplitClusters).
    std::vector<const uint64_t*> _packedClustersByPopcount;
    /// Word 0 of each cluster compact fingerprint (the end of its members), per bin, indexed by popcount:
    /// opening a cluster then reads a small array that stays in cache, not the cluster's record.
    std::vector<std::vector<uint64_t>> _memberEndsByPopcount;
    /// Packed cluster fingerprints folded in half (word w OR word w + fpWords / 2), by popcount;
    /// null for bins without them (see foldClusterFingerprints).
    FreeBuffer<uint64_t> _foldedClusterWords;
    std::vector<const uint64_t*> _foldedClustersByPopcount;
    std::vector<SplitClusters> _splitClustersByPopcount;  ///< indexed by popcount
    size_t _prefixWords = 0;
    std::vector<PackedMembers> _membersByPopcount;  ///< indexed by popcount
    FreeBuffer<uint64_t> _packedMemberWords;        ///< the blocks _membersByPopcount points into
    std::vector<SubclusterIndex> _subclustersByPopcount;  ///< indexed by popcount
};
