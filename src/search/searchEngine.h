#pragma once
// FPSearchEngine: Tanimoto similarity search over one store file.

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "store/fpstore.h"
#include "common/layout.h"
#include "common/lib.h"
#include "search/searchHelper.h"
#include "search/searchKernels.h"
#include "search/topHits.h"


using SearchResults = std::vector<std::tuple<std::string, float>>;

class FPSearchEngine;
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
/// A scan for one query: offers every candidate that may belong to the best hits to `hits`.
typedef void (FPSearchEngine::*NormalSearchFn)(
    const std::vector<utils::dt_inner_clusters_fingerprints_maxscore>& popCountBinsWithMaxScore,
    const uint64_t* queryCFp, float threshold, TopHits& hits, ScanScratch& scratch);

class FPSearchEngine {
  public:
    using BinList = std::vector<utils::dt_inner_clusters_fingerprints_maxscore>;

    FPSearchEngine(const std::string& filename, std::string mode);
    ~FPSearchEngine();
    FPSearchEngine(const FPSearchEngine&) = delete;
    FPSearchEngine& operator=(const FPSearchEngine&) = delete;

    /// Releases the loaded data and closes the store; harmless when already closed. Waits for the
    /// searches in progress on other threads; later searches raise. Never call it holding a lock
    /// that a search may wait for (the Python binding releases the interpreter lock first).
    void close();
    /// The engine's store, or null once closed.
    FingerprintStore* store() const;
    bool isOpen() const { return _fpStore != nullptr; }
    /// Whether searches read member fingerprints from the file (mode "disk").
    bool searchesFile() const { return _mode == "disk"; }
    uint64_t getNumberOfMolecules() const;

    /// Hits with similarity >= threshold, best first, at most limits of them. With a sharedFloor,
    /// the scan shares its k-th best similarity with the searches of other stores for the same
    /// query (see TopHits::shareFloor): it may then leave out molecules below the floor, which
    /// the best `limits` of all those stores together do not hold.
    SearchResults search(const std::string& query, float threshold, int limits,
                         std::atomic<float>* sharedFloor = nullptr);
    /// One hit list per query, in input order, each best first and at most limits long.
    std::vector<SearchResults> batchSearch(const std::vector<std::string>& queries, float threshold, int limits);
    /// As above, each query with its own threshold (thresholds[k] for queries[k]).
    std::vector<SearchResults> batchSearch(const std::vector<std::string>& queries,
                                           const std::vector<float>& thresholds, int limits);

    /// A search of one query for its best hits in steps (mode "memory-stepped"), one pass of the
    /// ladder at a time, so that one thread can take the searches of several stores for the same
    /// query pass by pass across all of them (see searchShards). It keeps the engine open while it
    /// lives.
    class Scan {
      public:
        virtual ~Scan() = default;
        /// Whether nothing left can reach the working threshold.
        virtual bool done() const = 0;
        /// The highest similarity the next pass may find.
        virtual float nextKey() const = 0;
        /// Does the next pass; only when not done().
        virtual void step() = 0;
        /// The hits kept, best first, ties by id.
        virtual SearchResults take() = 0;
    };
    /// Whether searches go in steps (mode "memory-stepped"), so that startScan may be used.
    bool scansInSteps() const { return _mode == "memory-stepped"; }
    /// Clusters of the store; a search in steps reserves 8 bytes per cluster of the bins it may
    /// open (those left to scan, with their common popcounts with the query).
    uint64_t clusterCount() const { return _clusterCount; }
    /// Starts a search for the `limits` best hits of the query with similarity >= threshold. With a
    /// SharedBest, every hit kept also goes there, and the scan leaves out the molecules below its
    /// floor. Throws std::logic_error unless scansInSteps().
    std::unique_ptr<Scan> startScan(const std::string& query, float threshold, int limits, SharedBest* best);

    /// The store, or null once the engine is closed.
    FingerprintStore* _fpStore = nullptr;

  private:
    /// Bins whose packed clusters hold the first _prefixWords words of every cluster fingerprint,
    /// then the remaining words of every one (see _splitClusterFingerprints).
    struct SplitClusters {
        const uint64_t* suffixes = nullptr;  ///< the remaining words; null for bins not split
        std::vector<uint32_t> suffixBits;    ///< popcount of each cluster's remaining words
    };
    template <bool FromDisk>
    class Stepped;
    class SteppedScan;
    class FinishedScan;

    uint64_t* prepareQuery(const std::string& query);
    std::vector<utils::dt_inner_clusters_fingerprints_maxscore> filterPopcountBins(uint64_t queryPopcount,
                                                                                   float threshold);
    void _requireOpen(const char* operation) const;
    /// Checks limits and threshold; returns the threshold to search with.
    float _checkedArguments(float threshold, int limits) const;

    void _normal_search_memory(const BinList& bins, const uint64_t* queryCFp, float threshold, TopHits& hits,
                               ScanScratch& scratch);
    void _normal_search_memory_stepped(const BinList& bins, const uint64_t* queryCFp, float threshold,
                                       TopHits& hits, ScanScratch& scratch);
    void _normal_search_disk(const BinList& bins, const uint64_t* queryCFp, float threshold, TopHits& hits,
                             ScanScratch& scratch);
    /// Clusters in order of their bound, best first, until no bound reaches the working threshold
    /// (mode "memory").
    void _bestFirstScan(const BinList& bins, const uint64_t* queryCFp, float threshold, TopHits& hits,
                        ScanScratch& scratch);
    /// Every cluster that reaches the threshold, in file order: for searches that keep every hit.
    template <bool FromDisk>
    void _scanEveryHit(const BinList& bins, const uint64_t* queryCFp, float threshold, TopHits& hits,
                       ScanScratch& scratch);
    /// Passes over a descending ladder of thresholds, each opening the clusters that reach its step.
    void _steppedScan(const BinList& bins, const uint64_t* queryCFp, float threshold, TopHits& hits,
                      ScanScratch& scratch);
    /// Copies every bin's cluster fingerprint words into one aligned block, bin after bin, and the
    /// ends of their members into small arrays; whether every bin with clusters was copied.
    bool _packClusterFingerprints();
    /// Folds the packed cluster fingerprints of the bins where the folded ones stay sparse enough
    /// to rule out most clusters.
    void _foldClusterFingerprints();
    /// Puts in scratch.reaching the clusters of the bin whose common popcount with the query is at
    /// least minCommon, in order, and their common popcounts in counts when it is not null;
    /// returns how many there are. Bins with folded clusters are bounded on those first, split
    /// bins on their first halves (see _reachingSplit).
    size_t _reachingClusters(const utils::dt_inner_clusters_fingerprints& data, const uint64_t* queryCFp,
                             uint64_t minCommon, ScanScratch& scratch, uint64_t* counts) const;
    /// Splits the packed cluster fingerprints of the bins left unfolded into halves, in place.
    void _splitClusterFingerprints();
    /// The bin's split clusters, or null when it is not split.
    const SplitClusters* _split(size_t popcount) const;
    /// _reachingClusters for a bin of split clusters.
    size_t _reachingSplit(const SplitClusters& split, const uint64_t* prefixes, size_t count, const uint64_t* query,
                          uint64_t minCommon, ScanScratch& scratch, uint64_t* counts) const;
    /// Sets up the query's folded words in scratch (none when queryCFp is null or nothing is folded)
    /// and resets its per-scan state.
    void _foldQuery(const uint64_t* queryCFp, ScanScratch& scratch) const;
    /// common[c] = common popcount of the query with cluster c of the bin, for every cluster.
    void _clusterCommonPopcounts(const utils::dt_inner_clusters_fingerprints& data, const uint64_t* queryCFp,
                                 uint64_t* common) const;
    /// Whether a bin of this popcount has a slot in the per-popcount tables (0 to the fingerprint's bits).
    bool _indexable(int popcount) const;
    /// End of the members of cluster c of the bin, in words.
    uint64_t _memberEnd(const utils::dt_inner_clusters_fingerprints& data, uint64_t c) const;
    /// Asks the processor to fetch the first members of cluster c of the bin when they are in memory.
    void _prefetchMembers(const utils::dt_inner_clusters_fingerprints& data, uint64_t c) const;
    /// Copies the members of every bin held in memory into packed arrays, and frees the loaded
    /// records when every such bin could be copied.
    void _packMembers();
    /// Whole member compact fingerprints back to back, as read from the file.
    MemberView _recordsView(const uint64_t* records) const;
    /// The bin's members held in memory (packed, else the loaded records), or an empty view.
    MemberView _memoryMembers(const utils::dt_inner_clusters_fingerprints& data) const;
    /// Splits the large clusters of the loaded bins into sub-clusters (memory modes only).
    void _buildSubclusters();
    /// Offers `count` members of a bin of popcount binPopcount to hits.
    void _offerMembers(const MemberView& members, size_t count, uint64_t binPopcount, const uint64_t* queryCFp,
                       float threshold, TopHits& hits, ScanScratch& scratch) const;
    /// Offers the members of cluster c of a bin to hits; members come from memory or from the file.
    /// binMembers: the bin's members when they are in memory or were read whole, else empty (read the
    /// cluster from the file).
    /// viewFirst: the member of the bin that binMembers starts with.
    template <bool FromDisk>
    void _scanCluster(const utils::dt_inner_clusters_fingerprints& data, uint64_t c, const MemberView& binMembers,
                      const uint64_t* queryCFp, float threshold, TopHits& hits, ScanScratch& scratch,
                      size_t viewFirst = 0);
    /// Disk mode, a bin whose members are only in the file: scans the clusters.count() clusters
    /// (clusters.index(k), in file order) that clusters.wanted(k), reading the members of those
    /// close together in one piece; a cluster between them is scanned too while clusters.worth(k),
    /// else passed to clusters.keep(k), as is every other cluster not scanned, in order.
    template <typename Clusters>
    void _scanFromFile(const utils::dt_inner_clusters_fingerprints& data, Clusters& clusters,
                       const uint64_t* queryCFp, float threshold, TopHits& hits, ScanScratch& scratch);

    NormalSearchFn _normal_search = nullptr;
    std::string _mode = "memory";
    int _molIdMaxLength = 0;
    FingerprintLayout _layout;
    std::vector<float> _div_lookup_table;
    kernels::CommonPopcountsFn _commonPopcounts = kernels::commonPopcountsScalar;
    kernels::ReachingFn _reaching = kernels::reachingScalar;
    kernels::PrefixReachingFn _prefixReaching = kernels::prefixReachingScalar;
    kernels::SplitReachingFn _splitReaching = kernels::splitReachingScalar;
    /// Cluster fingerprint words of every loaded bin, packed (see _packClusterFingerprints).
    FreeBuffer<uint64_t> _packedClusterWords;
    /// Packed cluster fingerprints folded in half (word w OR word w + fpWords / 2), by popcount;
    /// null for bins without them (see _foldClusterFingerprints).
    FreeBuffer<uint64_t> _foldedClusterWords;
    std::vector<const uint64_t*> _foldedClustersByPopcount;
    std::vector<SplitClusters> _splitClustersByPopcount;  ///< indexed by popcount
    size_t _prefixWords = 0;
    uint64_t _clusterCount = 0;
    /// Start of each bin's packed clusters, indexed by popcount; null for bins without clusters.
    /// Split bins hold the first halves there (see SplitClusters).
    std::vector<const uint64_t*> _packedClustersByPopcount;
    /// Word 0 of each cluster compact fingerprint (the end of its members), per bin, indexed by popcount:
    /// opening a cluster then reads a small array that stays in cache, not the cluster's record.
    std::vector<std::vector<uint64_t>> _memberEndsByPopcount;
    /// Members of the bins held in memory, fingerprint words and id words apart, indexed by popcount.
    struct PackedMembers {
        const uint64_t* fps = nullptr;  ///< fpWords per member, 64-byte aligned
        const uint64_t* ids = nullptr;  ///< idWords per member
    };
    std::vector<PackedMembers> _membersByPopcount;
    FreeBuffer<uint64_t> _packedMemberWords;  ///< the blocks _membersByPopcount points into
    /// Sub-clusters of the large clusters of one bin, built at load time in the memory modes.
    struct SubclusterIndex {
        std::vector<uint32_t> firstSub;  ///< per cluster, its first sub-cluster; one more entry at the end
        std::vector<uint32_t> subEnd;    ///< per sub-cluster, end of its members, counted from its cluster's start
        FreeBuffer<uint64_t> words;  ///< OR fingerprint words per sub-cluster, packed
    };
    std::vector<SubclusterIndex> _subclustersByPopcount;  ///< indexed by popcount
    /// Searches share it; close takes it alone, so it never releases what a search scans.
    mutable std::shared_mutex _useMutex;
    std::unique_ptr<FingerprintStore> _ownedStore;  ///< outlives close(): Python may still hold the store
};
