#include "search/searchEngine.h"

#include <sys/mman.h>
#include <sys/stat.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <numeric>

#include "format/fileFormat.h"
#include "format/h5_utils.h"
#include "common/popcnt.h"
#include "search/searchHelper.h"
#include "common/utils.h"

using utils::dt_inner_clusters_fingerprints;
using utils::dt_inner_clusters_fingerprints_maxscore;
using BinList = FPSearchEngine::BinList;

namespace {

// Members [start, end) of a bin, read from its file. Members read from the file are checked as they
// come: a wrong popcount word would give wrong similarities without any error.
void readCheckedMembersInto(FingerprintStore* store, const dt_inner_clusters_fingerprints& data,
                            uint64_t inner_start, uint64_t inner_end, uint64_t* block) {
    store->readFPsForCluster(data.popCount, inner_start, inner_end, block);
    const size_t cfpSize = store->_CFPSize;
    for (uint64_t m = 0; m < (inner_end - inner_start) / cfpSize; ++m) {
        const uint64_t word = block[m * cfpSize + store->_CFPPopCountIndex];
        if (word != static_cast<uint64_t>(data.popCount))
            throw std::runtime_error(utils::invalidObjectMessage(
                "/popCountBins/" + store->_getPopCountGroupName(data.popCount) + "/clusters/fpArrayInCluster",
                "member " + std::to_string(inner_start / cfpSize + m) + " has popcount word " + std::to_string(word)));
    }
}

FreeBuffer<uint64_t> readCheckedMembers(FingerprintStore* store, const dt_inner_clusters_fingerprints& data,
                                        uint64_t inner_start, uint64_t inner_end) {
    FreeBuffer<uint64_t> block = mallocBuffer<uint64_t>(inner_end - inner_start);
    readCheckedMembersInto(store, data, inner_start, inner_end, block.get());
    return block;
}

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

}  // namespace

FPSearchEngine::FPSearchEngine(const std::string& filename, std::string mode) {
    struct stat info;
    if (stat(filename.c_str(), &info) != 0) throw FileNotFoundException(databaseFileNotFoundMessage(filename));

    _ownedStore = std::make_unique<FingerprintStore>(filename, 15, "r", 0, "", "", 0.2f, "memory", false);
    _fpStore = _ownedStore.get();
    _fpStore->_holdForEngine();
    _molIdMaxLength = _fpStore->_molIdMaxLength;
    _layout = _fpStore->layout();
    _mode = mode;
    // Batch queries carry their position in word 0, and clusters their member end there.
    if (!_layout.consistent())
        throw std::runtime_error("The input h5 file '" + filename + "' has an invalid fingerprint layout");

    if (mode == "disk") {
        _normal_search = &FPSearchEngine::_normal_search_disk;
        _fpStore->_loadData(true);
        _fpStore->initH5GroupsMappingForPopCountBins();
    } else if (mode == "memory-stepped") {
        _normal_search = &FPSearchEngine::_normal_search_memory_stepped;
        _fpStore->_loadData(false);
    } else {
        _normal_search = &FPSearchEngine::_normal_search_memory;
        _fpStore->_loadData(false);
    }

    _commonPopcounts = kernels::bestCommonPopcounts();
    _reaching = kernels::bestReaching();
    _prefixReaching = kernels::bestPrefixReaching();
    _splitReaching = kernels::bestSplitReaching();
    // The searches read the packed copy and the member ends only: the records' copy goes.
    if (_packClusterFingerprints()) _fpStore->_releaseClusterFingerprints();
    if (mode != "disk") {
        _buildSubclusters();
        _foldClusterFingerprints();
    }
    _splitClusterFingerprints();  // in place: no memory added
    _packMembers();
    if (const dt_inner_clusters_fingerprints* loaded = _fpStore->getLoadedBins())
        for (size_t i = 0; i < _fpStore->_popCountBins.size(); ++i) _clusterCount += loaded[i].num_clusters;

    const size_t n = 128 * _layout.fpWords;
    _div_lookup_table.resize(n + 2);
    _div_lookup_table[0] = 0.0f;
    for (size_t j = 1; j <= n + 1; ++j) _div_lookup_table[j] = 1.0f / static_cast<float>(j);

#if defined(__GLIBC__)
    // Loading reads every bin's records into blocks that are freed once copied into the packed
    // arrays; the allocator keeps those pages for the process unless asked, since small blocks
    // allocated later sit above them. On stores of many bins that is as much memory again as the
    // engine holds (90 against 50 MB in disk mode on 200,000 RDKit path fingerprints).
    malloc_trim(0);
#endif
}

FPSearchEngine::~FPSearchEngine() = default;

void FPSearchEngine::close() {
    // Waits for the searches in progress: they scan the data released here.
    std::unique_lock<std::shared_mutex> use(_useMutex);
    if (_fpStore == nullptr) return;
    _packedClustersByPopcount.clear();
    _packedClusterWords.reset();
    _foldedClustersByPopcount.clear();
    _foldedClusterWords.reset();
    _splitClustersByPopcount.clear();
    _memberEndsByPopcount.clear();
    _membersByPopcount.clear();
    _packedMemberWords.reset();
    _subclustersByPopcount.clear();
    _fpStore->_releaseMemory();
    _fpStore->_closeFile();
    // The store object itself lives on until the engine is destroyed: a Python handle to it must stay valid.
    _fpStore = nullptr;
}

void FPSearchEngine::_requireOpen(const char* operation) const {
    if (_fpStore == nullptr) throw std::runtime_error(std::string("cannot ") + operation + ": the search engine is closed");
}

FingerprintStore* FPSearchEngine::store() const {
    std::shared_lock<std::shared_mutex> use(_useMutex);
    return _fpStore;
}

uint64_t FPSearchEngine::getNumberOfMolecules() const {
    std::shared_lock<std::shared_mutex> use(_useMutex);
    _requireOpen("count molecules");
    return _fpStore->getNumberOfMolecules();
}

float FPSearchEngine::_checkedArguments(float threshold, int limits) const {
    if (limits < 0) throw std::invalid_argument("limits must not be negative, got " + std::to_string(limits));
    if (std::isnan(threshold)) throw std::invalid_argument("threshold must be a number, got NaN");
    return threshold < 0.0f ? 0.0f : threshold;
}

uint64_t* FPSearchEngine::prepareQuery(const std::string& query) {
    std::unique_ptr<uint64_t[]> queryCFp(new uint64_t[_layout.recordWords]);
    utils::BitStrToCompactFPArray(query, "_", queryCFp.get(), _layout);
    return queryCFp.release();
}

BinList FPSearchEngine::filterPopcountBins(uint64_t queryPopcount, float threshold) {
    const int Q = static_cast<int>(static_cast<uint32_t>(queryPopcount));
    const std::vector<int>& bins = _fpStore->_popCountBins;
    const dt_inner_clusters_fingerprints* loaded = _fpStore->getLoadedBins();
    BinList result;
    if (loaded == nullptr) return result;
    for (size_t i = 0; i < bins.size(); ++i) {
        const int P = bins[i];
        const float score = static_cast<float>(std::min(P, Q)) / static_cast<float>(std::max(P, Q));
        if (score >= threshold) result.push_back({loaded[i], score, std::max(P, Q)});
    }
    std::sort(result.begin(), result.end(), [Q](const auto& a, const auto& b) {
        if (a.score != b.score) return a.score > b.score;
        return std::abs(a.inner_clusters_fingerprints.popCount - Q) < std::abs(b.inner_clusters_fingerprints.popCount - Q);
    });
    return result;
}

// Working buffers of the scans, reused across the queries of a batch.
struct ScanScratch {
    /// A cluster that reaches the working threshold, with its bound on the common popcount.
    struct Entry {
        uint32_t common;
        uint32_t cluster;
    };
    /// A bin whose passing clusters are sorted best first; key = bound of the next one.
    struct Cursor {
        float key;
        uint32_t bin;
        size_t next;
        size_t end;
    };
    std::vector<uint64_t> clusterCommon;
    /// Clusters of a bin that reach the threshold (see _reachingClusters).
    std::vector<uint32_t> reaching;
    /// The query folded like the clusters (empty when unused), and how many of its bits are in
    /// both halves.
    std::vector<uint64_t> foldedQuery;
    uint64_t queryBitsInBothHalves = 0;
    /// Common popcounts of the query with the prefixes and the suffixes of a block of split
    /// clusters (see _reachingSplit).
    std::vector<uint64_t> prefixCommon;
    std::vector<uint64_t> suffixCommon;
    /// Blocks of split clusters left to bound in full, and the losses in a row that set it (see
    /// _reachingSplit); reset for every scan.
    uint32_t splitSkips = 0;
    uint32_t splitLosses = 0;
    std::vector<uint64_t> memberCommon;
    std::vector<uint64_t> subCommon;
    std::vector<uint32_t> subReaching;  ///< sub-clusters of one cluster that reach the threshold
    /// Members of neighbouring clusters read from the file together (see _scanFromFile); left
    /// uninitialised, since every read fills what it uses.
    FreeBuffer<uint64_t> segment;
    size_t segmentWords = 0;
    std::vector<Entry> entries;
    std::vector<uint32_t> bucketStart;
    std::vector<Cursor> cursors;
    /// A cluster a stepped scan has not scanned yet, with its common popcount with the query.
    struct Left {
        uint32_t index;
        uint32_t common;
    };
    /// Room for the clusters a stepped scan lists, left uninitialised (see Stepped).
    FreeBuffer<Left> left;
    size_t leftCapacity = 0;

    Left* leftFor(size_t count) {
        if (leftCapacity < count) {
            left = mallocBuffer<Left>(count);
            leftCapacity = count;
        }
        return left.get();
    }

    /// Back to the state of a new scratch, keeping what the containers hold room for.
    void reset() {
        clusterCommon.clear();
        reaching.clear();
        foldedQuery.clear();
        queryBitsInBothHalves = 0;
        prefixCommon.clear();
        suffixCommon.clear();
        splitSkips = 0;
        splitLosses = 0;
        memberCommon.clear();
        subCommon.clear();
        subReaching.clear();
        entries.clear();
        bucketStart.clear();
        cursors.clear();
    }

    size_t heldBytes() const {
        return clusterCommon.capacity() * sizeof(uint64_t) + reaching.capacity() * sizeof(uint32_t) +
               foldedQuery.capacity() * sizeof(uint64_t) + prefixCommon.capacity() * sizeof(uint64_t) +
               suffixCommon.capacity() * sizeof(uint64_t) + memberCommon.capacity() * sizeof(uint64_t) +
               subCommon.capacity() * sizeof(uint64_t) + subReaching.capacity() * sizeof(uint32_t) +
               segmentWords * sizeof(uint64_t) + entries.capacity() * sizeof(Entry) +
               bucketStart.capacity() * sizeof(uint32_t) + cursors.capacity() * sizeof(Cursor) +
               leftCapacity * sizeof(Left);
    }
};

namespace {

// Each thread keeps the scratch of its finished scans for its next ones. A scan needs room for
// every cluster of the bins it opens (hundreds of KB on a store of a million molecules), and
// allocating it for each query costs page faults wherever malloc hands such blocks back to the
// system at once: it does in Dask's worker processes, whose MALLOC_TRIM_THRESHOLD_ fixes the
// mmap threshold, and their top-10 searches took 1.3-2x the CPU time they take elsewhere.
constexpr size_t kKeptScratches = 8;                         // per thread
constexpr size_t kMostKeptScratchBytes = size_t(16) << 20;  // larger ones are freed

// 0: this thread has no pool yet; 1: it has one; 2: its pool is gone (the thread is ending).
thread_local int t_scratchPoolState = 0;

struct ScratchPool {
    std::vector<std::unique_ptr<ScanScratch>> kept;
    ScratchPool() { t_scratchPoolState = 1; }
    ~ScratchPool() { t_scratchPoolState = 2; }
};

ScratchPool* threadScratchPool() {
    if (t_scratchPoolState == 2) return nullptr;
    thread_local ScratchPool pool;
    return &pool;
}

}  // namespace

/// A scan's scratch, taken from the pool of the thread that starts the scan (or made new) and
/// given back to the pool of the thread that ends it.
class ScratchLease {
  public:
    ScratchLease();
    ~ScratchLease();
    ScratchLease(const ScratchLease&) = delete;
    ScratchLease& operator=(const ScratchLease&) = delete;
    ScanScratch& operator*() { return *_scratch; }

  private:
    std::unique_ptr<ScanScratch> _scratch;
};

ScratchLease::ScratchLease() {
    ScratchPool* pool = threadScratchPool();
    if (pool != nullptr && !pool->kept.empty()) {
        _scratch = std::move(pool->kept.back());
        pool->kept.pop_back();
        _scratch->reset();
    } else {
        _scratch = std::make_unique<ScanScratch>();
    }
}

ScratchLease::~ScratchLease() {
    if (!_scratch) return;
    ScratchPool* pool = threadScratchPool();
    if (pool == nullptr || pool->kept.size() >= kKeptScratches || _scratch->heldBytes() > kMostKeptScratchBytes)
        return;
    try {
        pool->kept.push_back(std::move(_scratch));
    } catch (...) {
        // Out of memory for the pool's slot: the scratch is simply freed.
    }
}

namespace {

// Disk mode reads a small bin's members in one piece when enough of its clusters pass (the
// threshold, or the step of a pass) to touch about every chunk of its member array anyway. Larger
// bins are read in pieces of neighbouring clusters (see _scanFromFile). On 1 M Morgan
// fingerprints, whole reads of large bins whose passing clusters were many
// made top-10 searches without a threshold take 136 ms instead of 21 ms, and t=0.6 0.85 ms
// instead of 0.66 ms.
constexpr uint64_t kWholeBinWords = 8192;
// Words of a member chunk as the store writes them (at most; files written otherwise only make
// the rule below read whole bins a little more or less often).
constexpr uint64_t kMemberChunkWords = fileformat::kMaxMemberChunkBytes / sizeof(uint64_t);

/// Whether the members of a bin of binWords words, `passing` of whose clusters pass, are read in
/// one piece: a small bin with at least as many passing clusters as member chunks. Fewer are read
/// one by one: on 200,000 RDKit path fingerprints, whose bins hold 3-4 chunks, mostly with one
/// or two passing clusters, whole reads made disk t=0.7 1.7x slower.
inline bool readWholeBin(size_t passing, uint64_t binWords) {
    return binWords <= kWholeBinWords && passing * kMemberChunkWords >= binWords;
}

/// End of the members of cluster c: word 0 of its cluster compact fingerprint.
inline uint64_t memberEnd(const dt_inner_clusters_fingerprints& data, uint64_t c, size_t cfpSize) {
    return data.clusterFp[c * cfpSize];
}

}  // namespace

SearchResults FPSearchEngine::search(const std::string& query, float threshold, int limits,
                                     std::atomic<float>* sharedFloor) {
    std::shared_lock<std::shared_mutex> use(_useMutex);
    _requireOpen("search");
    threshold = _checkedArguments(threshold, limits);
    std::unique_ptr<uint64_t[]> queryCFp(prepareQuery(query));
    if (limits == 0) return {};
    const BinList bins = filterPopcountBins(queryCFp[_layout.popcountIndex], threshold);
    TopHits hits(static_cast<size_t>(limits), _layout.idWords);
    hits.shareFloor(sharedFloor);
    ScratchLease scratch;
    (this->*_normal_search)(bins, queryCFp.get(), threshold, hits, *scratch);
    return hits.take();
}

// ---------------------------------------------------------------- shared pieces of the scans

bool FPSearchEngine::_packClusterFingerprints() {
    // Every search bounds all clusters of the bins it opens, so their fingerprint words are the
    // data read most. Packed without id and popcount words, each bin's block starting on a cache
    // line, a fingerprint of 8k words spans exactly k cache lines instead of k + 1 (about 1.4x
    // faster block kernels on 1024-bit fingerprints).
    const dt_inner_clusters_fingerprints* loaded = _fpStore->getLoadedBins();
    const std::vector<int>& popcounts = _fpStore->_popCountBins;
    const size_t fpSize = _layout.fpWords;
    const size_t cfpSize = _layout.recordWords;
    _packedClustersByPopcount.assign(64 * fpSize + 1, nullptr);
    _memberEndsByPopcount.clear();
    _memberEndsByPopcount.resize(64 * fpSize + 1);
    if (loaded == nullptr) return true;
    bool everyBin = true;
    size_t total = 0;
    for (size_t i = 0; i < popcounts.size(); ++i) total += roundedToLine(loaded[i].num_clusters * fpSize);
    if (total == 0) return true;
    _packedClusterWords = allocateSearchData(total);
    uint64_t* words = _packedClusterWords.get();
    for (size_t i = 0; i < popcounts.size(); ++i) {
        const dt_inner_clusters_fingerprints& data = loaded[i];
        if (data.num_clusters == 0) continue;
        if (!_indexable(popcounts[i])) {
            everyBin = false;
            continue;
        }
        _packedClustersByPopcount[static_cast<size_t>(popcounts[i])] = words;
        std::vector<uint64_t>& ends = _memberEndsByPopcount[static_cast<size_t>(popcounts[i])];
        ends.resize(data.num_clusters);
        for (uint64_t c = 0; c < data.num_clusters; ++c) ends[c] = memberEnd(data, c, cfpSize);
        for (uint64_t c = 0; c < data.num_clusters; ++c)
            std::memcpy(words + c * fpSize, data.clusterFp + c * cfpSize + _layout.idWords, fpSize * sizeof(uint64_t));
        words += roundedToLine(data.num_clusters * fpSize);
    }
    return everyBin;
}

namespace {

// A folded fingerprint keeps a bit wherever either half has it. Bins whose folded clusters have
// more bits than this share of their words set pass nearly every cluster through the folded
// bound, which then only adds work.
constexpr double kMostFoldedDensity = 0.5;
// Clusters of a bin bounded folded before deciding whether the folded bound pays for this query...
constexpr size_t kFoldedProbe = 256;
// ... which it does while at most one in this many passes it. On 1 M Morgan fingerprints, where
// about one in 22 clusters passed at t=0.6 and one in 5 at t=0.5, the folded bound made t=0.7
// 1.7x faster and t=0.6 1.1x, and one in 16 switched it off where it lost.
constexpr size_t kFoldedMostPassing = 16;
// Split clusters are bounded this many at a time.
constexpr size_t kSplitBlock = 256;
// Suffixes of split clusters are fetched one by one while at most one cluster in this many of a
// block needs its suffix, else streamed for the whole block.
constexpr size_t kSplitMostFetched = 4;
// Most losses in a row counted: at most 63 blocks bounded in full before the next try.
constexpr uint32_t kSplitMostLosses = 6;

}  // namespace

void FPSearchEngine::_foldClusterFingerprints() {
    // A threshold search bounds every cluster of the bins it opens: on 1 M Morgan fingerprints
    // that is tens of thousands of cluster fingerprints per query, read from memory far larger
    // than the caches. A folded cluster is half as many bytes; the common popcount of the folded
    // query with it, plus the bits the query has in both halves, bounds the common popcount of
    // the full ones (a bit in both halves of the query may meet the cluster twice; any other bit
    // at most once, and only where the folded cluster has it). Only clusters that pass this
    // bound are read in full.
    const size_t fpSize = _layout.fpWords;
    _foldedClustersByPopcount.assign(_packedClustersByPopcount.size(), nullptr);
    if (fpSize < 2 || fpSize % 2 != 0) return;
    const size_t half = fpSize / 2;
    const dt_inner_clusters_fingerprints* loaded = _fpStore->getLoadedBins();
    if (loaded == nullptr) return;
    const std::vector<int>& popcounts = _fpStore->_popCountBins;
    auto foldedWord = [fpSize, half](const uint64_t* packed, uint64_t c, size_t w) {
        return packed[c * fpSize + w] | packed[c * fpSize + half + w];
    };
    std::vector<size_t> foldedBins;
    size_t total = 0;
    for (size_t i = 0; i < popcounts.size(); ++i) {
        const uint64_t n = loaded[i].num_clusters;
        if (n == 0 || !_indexable(popcounts[i])) continue;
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
        const uint64_t n = loaded[i].num_clusters;
        for (uint64_t c = 0; c < n; ++c)
            for (size_t w = 0; w < half; ++w) words[c * half + w] = foldedWord(packed, c, w);
        _foldedClustersByPopcount[popcount] = words;
        words += roundedToLine(n * half);
    }
}

void FPSearchEngine::_splitClusterFingerprints() {
    // Bins of dense fingerprints (RDKit path fingerprints set 40% of 2048 bits) are not folded:
    // their folded clusters would be nearly all ones. Their clusters are mostly single molecules,
    // so a threshold search reads the full fingerprint of about every cluster in the bins it opens.
    // The first half of a cluster fingerprint bounds the common popcount with the query: common
    // bits of that half, plus at most the fewer of the query's and the cluster's bits in the other
    // half. On 200,000 RDKit path fingerprints at t=0.7 that rules out all but about one cluster
    // in a thousand for the median query. Such bins keep all first halves, then all second halves,
    // so that the bound streams half the bytes. Disk mode, which keeps no folded copy, splits
    // every bin: on 1 M Morgan fingerprints that made no difference at t=0.6 and top-10, and
    // t=0.7 1.15x faster.
    _splitClustersByPopcount.clear();
    _splitClustersByPopcount.resize(_packedClustersByPopcount.size());
    const size_t fpSize = _layout.fpWords;
    _prefixWords = fpSize / 2 / 8 * 8;  // whole vectors of the block kernels, and whole cache lines
    const dt_inner_clusters_fingerprints* loaded = _fpStore->getLoadedBins();
    if (_prefixWords == 0 || loaded == nullptr) return;
    const size_t suffixWords = fpSize - _prefixWords;
    const std::vector<int>& popcounts = _fpStore->_popCountBins;
    std::vector<uint64_t> bin;
    for (size_t i = 0; i < popcounts.size(); ++i) {
        const uint64_t n = loaded[i].num_clusters;
        const size_t popcount = static_cast<size_t>(popcounts[i]);
        if (n == 0 || !_indexable(popcounts[i]) || _packedClustersByPopcount[popcount] == nullptr) continue;
        if (popcount < _foldedClustersByPopcount.size() && _foldedClustersByPopcount[popcount] != nullptr) continue;
        // The packed block is the engine's own: the halves are laid out again in place.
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

void FPSearchEngine::_foldQuery(const uint64_t* queryCFp, ScanScratch& scratch) const {
    scratch.splitSkips = 0;
    scratch.splitLosses = 0;
    scratch.foldedQuery.clear();
    if (queryCFp == nullptr || !_foldedClusterWords) return;
    const size_t half = _layout.fpWords / 2;
    const uint64_t* query = queryCFp + _layout.idWords;
    scratch.foldedQuery.resize(half);
    scratch.queryBitsInBothHalves = 0;
    for (size_t w = 0; w < half; ++w) {
        scratch.foldedQuery[w] = query[w] | query[half + w];
        scratch.queryBitsInBothHalves += __builtin_popcountll(query[w] & query[half + w]);
    }
}

size_t FPSearchEngine::_reachingClusters(const dt_inner_clusters_fingerprints& data, const uint64_t* queryCFp,
                                         uint64_t minCommon, ScanScratch& scratch, uint64_t* counts) const {
    const size_t fpSize = _layout.fpWords;
    const size_t popcount = static_cast<size_t>(data.popCount);
    const uint64_t* query = queryCFp + _layout.idWords;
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
    if (const SplitClusters* split = _split(popcount))
        return _reachingSplit(*split, packed, count, query, minCommon, scratch, counts);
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

const FPSearchEngine::SplitClusters* FPSearchEngine::_split(size_t popcount) const {
    return popcount < _splitClustersByPopcount.size() && _splitClustersByPopcount[popcount].suffixes != nullptr
               ? &_splitClustersByPopcount[popcount]
               : nullptr;
}

size_t FPSearchEngine::_reachingSplit(const SplitClusters& split, const uint64_t* prefixes, size_t count,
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

bool FPSearchEngine::_indexable(int popcount) const {
    return popcount >= 0 && static_cast<size_t>(popcount) <= 64 * _layout.fpWords;
}

uint64_t FPSearchEngine::_memberEnd(const dt_inner_clusters_fingerprints& data, uint64_t c) const {
    const size_t popcount = static_cast<size_t>(data.popCount);
    if (popcount < _memberEndsByPopcount.size() && !_memberEndsByPopcount[popcount].empty())
        return _memberEndsByPopcount[popcount][c];
    return memberEnd(data, c, _layout.recordWords);
}

void FPSearchEngine::_prefetchMembers(const dt_inner_clusters_fingerprints& data, uint64_t c) const {
    const MemberView members = _memoryMembers(data);
    if (!members) return;
    constexpr uint64_t kMostWords = 512;  // the first 4 KB: the hardware prefetcher follows on
    const size_t cfpSize = _layout.recordWords;
    const uint64_t first = (c == 0 ? 0 : _memberEnd(data, c - 1)) / cfpSize;
    const uint64_t words = std::min((_memberEnd(data, c) / cfpSize - first) * members.fpStride, kMostWords);
    const uint64_t* fps = members.from(first).fps;
    for (uint64_t w = 0; w < words; w += 8) __builtin_prefetch(fps + w);
}

MemberView FPSearchEngine::_recordsView(const uint64_t* records) const {
    return {records + _layout.idWords, records, _layout.recordWords, _layout.recordWords};
}

MemberView FPSearchEngine::_memoryMembers(const dt_inner_clusters_fingerprints& data) const {
    const size_t popcount = static_cast<size_t>(data.popCount);
    if (popcount < _membersByPopcount.size() && _membersByPopcount[popcount].fps != nullptr) {
        const PackedMembers& packed = _membersByPopcount[popcount];
        return {packed.fps, packed.ids, _layout.fpWords, _layout.idWords};
    }
    return data.fp != nullptr ? _recordsView(data.fp) : MemberView{};
}

void FPSearchEngine::_packMembers() {
    // Scans read member fingerprint words far more than anything else. Apart from their id and
    // popcount words (the popcount is the bin's), the fingerprints of a 1024-bit store take exactly
    // two cache lines each instead of three on average.
    const dt_inner_clusters_fingerprints* loaded = _fpStore->getLoadedBins();
    const std::vector<int>& popcounts = _fpStore->_popCountBins;
    const size_t fpSize = _layout.fpWords;
    const size_t idWords = _layout.idWords;
    const size_t cfpSize = _layout.recordWords;
    _membersByPopcount.clear();
    _membersByPopcount.resize(64 * fpSize + 1);
    _packedMemberWords.reset();
    if (loaded == nullptr) return;
    bool everyBin = true;
    size_t total = 0;
    for (size_t i = 0; i < popcounts.size(); ++i) {
        if (loaded[i].fp == nullptr || loaded[i].num_fps == 0) continue;
        if (!_indexable(popcounts[i])) everyBin = false;
        else total += roundedToLine(loaded[i].num_fps * fpSize) + roundedToLine(loaded[i].num_fps * idWords);
    }
    if (total == 0) return;
    _packedMemberWords = allocateSearchData(total);
    uint64_t* words = _packedMemberWords.get();
    for (size_t i = 0; i < popcounts.size(); ++i) {
        const dt_inner_clusters_fingerprints& data = loaded[i];
        if (data.fp == nullptr || data.num_fps == 0 || !_indexable(popcounts[i])) continue;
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
        if (everyBin) _fpStore->_releaseMembers(i);
    }
}

void FPSearchEngine::_clusterCommonPopcounts(const dt_inner_clusters_fingerprints& data, const uint64_t* queryCFp,
                                             uint64_t* common) const {
    const size_t fpSize = _layout.fpWords;
    const size_t popcount = static_cast<size_t>(data.popCount);
    const uint64_t* packed = popcount < _packedClustersByPopcount.size() ? _packedClustersByPopcount[popcount] : nullptr;
    if (const SplitClusters* split = _split(popcount)) {
        const uint64_t* query = queryCFp + _layout.idWords;
        const size_t suffixWords = fpSize - _prefixWords;
        uint64_t suffixCommon[kSplitBlock];
        for (size_t done = 0; done < data.num_clusters; done += kSplitBlock) {
            const size_t block = std::min<size_t>(kSplitBlock, data.num_clusters - done);
            _commonPopcounts(query, packed + done * _prefixWords, block, _prefixWords, _prefixWords, common + done);
            _commonPopcounts(query + _prefixWords, split->suffixes + done * suffixWords, block, suffixWords,
                             suffixWords, suffixCommon);
            for (size_t k = 0; k < block; ++k) common[done + k] += suffixCommon[k];
        }
    } else if (packed != nullptr) {
        _commonPopcounts(queryCFp + _layout.idWords, packed, data.num_clusters, fpSize, fpSize, common);
    } else {
        _commonPopcounts(queryCFp + _layout.idWords, data.clusterFp + _layout.idWords, data.num_clusters,
                         _layout.recordWords, fpSize, common);
    }
}

void FPSearchEngine::_buildSubclusters() {
    // Clusters made at a low clustering threshold grow large and their OR fingerprints loose: at
    // mid similarities (the 10th nearest neighbour of a typical query lies near 0.45) nearly every
    // cluster of a bin passes its bound. Large clusters are therefore split once more here, by the
    // same leader rule at a tighter threshold, and their members regrouped by sub-cluster inside the
    // cluster's own range (member order within a cluster carries no meaning). A search bounds the
    // sub-clusters of a cluster it opens by their own OR fingerprints, so the file stays as it is and
    // every search stays exact.
    constexpr float kSubThreshold = 0.5f;
    constexpr size_t kMinSplit = 16;  // smaller clusters are scanned whole
    const dt_inner_clusters_fingerprints* loaded = _fpStore->getLoadedBins();
    const std::vector<int>& popcounts = _fpStore->_popCountBins;
    const size_t fpSize = _layout.fpWords;
    const size_t cfpSize = _layout.recordWords;
    const size_t mol = _layout.idWords;
    _subclustersByPopcount.clear();
    _subclustersByPopcount.resize(64 * fpSize + 1);
    if (loaded == nullptr) return;
    std::vector<uint64_t> ors;        // OR words of the sub-clusters of one cluster
    std::vector<uint64_t> orCounts;   // their popcounts
    std::vector<uint32_t> subOf, placed;
    std::vector<uint64_t> reordered;
    for (size_t i = 0; i < popcounts.size(); ++i) {
        const dt_inner_clusters_fingerprints& data = loaded[i];
        if (data.fp == nullptr || data.num_clusters == 0 || !_indexable(popcounts[i])) continue;
        SubclusterIndex& index = _subclustersByPopcount[static_cast<size_t>(popcounts[i])];
        index.firstSub.assign(data.num_clusters + 1, 0);
        std::vector<uint64_t> words;
        for (uint64_t c = 0; c < data.num_clusters; ++c) {
            index.firstSub[c] = static_cast<uint32_t>(index.subEnd.size());
            const uint64_t start = c == 0 ? 0 : _memberEnd(data, c - 1);
            const size_t count = static_cast<size_t>((_memberEnd(data, c) - start) / cfpSize);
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
                    if (static_cast<float>(common) >=
                        static_cast<float>(orCounts[u] + pc - common) * kSubThreshold) {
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

void FPSearchEngine::_offerMembers(const MemberView& members, size_t count, uint64_t binPopcount,
                                   const uint64_t* queryCFp, float threshold, TopHits& hits,
                                   ScanScratch& scratch) const {
    scratch.memberCommon.resize(count);
    // Packed members keep their ids apart: those of the hits must not each wait for memory.
    if (members.idStride != members.fpStride) {
        for (size_t w = 0; w < count * members.idStride; w += 8) __builtin_prefetch(members.ids + w);
    }
    _commonPopcounts(queryCFp + _layout.idWords, members.fps, count, members.fpStride, _layout.fpWords,
                     scratch.memberCommon.data());
    const uint64_t queryPopcount = queryCFp[_layout.popcountIndex];
    float entry = hits.entryScore(threshold);
    uint64_t minCommon = minimumCommonPopcount(binPopcount, queryPopcount, entry);
    for (size_t m = 0; m < count; ++m) {
        const uint64_t common_popcnt = scratch.memberCommon[m];
        if (common_popcnt < minCommon) continue;
        // Every member's popcount is its bin's: checked when it was loaded or read.
        const float coeff = tanimotoCoefficient(common_popcnt, binPopcount + queryPopcount - common_popcnt);
        if (coeff < entry || !hits.offer(coeff, members.ids + m * members.idStride)) continue;
        const float raised = hits.entryScore(threshold);
        if (raised != entry) {
            entry = raised;
            minCommon = minimumCommonPopcount(binPopcount, queryPopcount, entry);
        }
    }
}

template <bool FromDisk>
void FPSearchEngine::_scanCluster(const dt_inner_clusters_fingerprints& data, uint64_t c, const MemberView& binMembers,
                                  const uint64_t* queryCFp, float threshold, TopHits& hits, ScanScratch& scratch,
                                  size_t viewFirst) {
    const size_t cfpSize = _layout.recordWords;
    const size_t fpSize = _layout.fpWords;
    const uint64_t inner_start = c == 0 ? 0 : _memberEnd(data, c - 1);
    const uint64_t inner_end = _memberEnd(data, c);
    const size_t count = static_cast<size_t>((inner_end - inner_start) / cfpSize);
    if (count == 0) return;
    FreeBuffer<uint64_t> block;
    MemberView members;
    if (binMembers) {
        members = binMembers.from(inner_start / cfpSize - viewFirst);
    } else {
        // Disk mode, a bin not read whole: this cluster's members from the file.
        block = readCheckedMembers(_fpStore, data, inner_start, inner_end);
        members = _recordsView(block.get());
    }
    const uint64_t binPopcount = static_cast<uint64_t>(data.popCount);
    const size_t popcount = static_cast<size_t>(data.popCount);
    const SubclusterIndex* index = !FromDisk && popcount < _subclustersByPopcount.size()
                                       ? &_subclustersByPopcount[popcount]
                                       : nullptr;
    if (index == nullptr || index->words == nullptr || index->firstSub[c] == index->firstSub[c + 1])
        return _offerMembers(members, count, binPopcount, queryCFp, threshold, hits, scratch);

    const size_t first = index->firstSub[c];
    const size_t subs = index->firstSub[c + 1] - first;
    const uint64_t queryPopcount = queryCFp[_layout.popcountIndex];
    // The sub-clusters that reach the working threshold as it is now, with their bounds; it may rise
    // with each sub-cluster's hits, and its common popcount floor is worked out again only then.
    float entry = hits.entryScore(threshold);
    uint64_t minCommon = minimumCommonPopcount(binPopcount, queryPopcount, entry);
    std::vector<uint32_t>& reaching = scratch.subReaching;
    std::vector<uint64_t>& subCommon = scratch.subCommon;
    reaching.resize(subs);
    subCommon.resize(subs);
    const size_t passing = _reaching(queryCFp + _layout.idWords, index->words.get() + first * fpSize, subs, fpSize,
                                     fpSize, minCommon, nullptr, reaching.data(), subCommon.data());
    for (size_t k = 0; k < passing; ++k) {
        const size_t u = reaching[k];
        if (hits.entryScore(threshold) != entry) {
            entry = hits.entryScore(threshold);
            minCommon = minimumCommonPopcount(binPopcount, queryPopcount, entry);
        }
        if (subCommon[k] < minCommon) continue;
        const size_t subStart = u == 0 ? 0 : index->subEnd[first + u - 1];
        _offerMembers(members.from(subStart), index->subEnd[first + u] - subStart, binPopcount, queryCFp, threshold,
                      hits, scratch);
    }
}

namespace {

// A disk-mode scan reads the members of clusters that lie close together in the file with one
// read of at most this many words: a cluster whose members begin at most two chunks after the
// chunk where the read so far ends joins it (so at most one chunk in between is read for nothing).
// Read alone, every cluster cost a system call per chunk it touched, and a chunk holding clusters
// of several passes was read again by each. On 1 M Morgan fingerprints, top-100 searches without
// a threshold went from 94 to 52-59 ms per query (means), top-10 from 32 to 21-25 ms.
constexpr uint64_t kSegmentWords = 32 * kMemberChunkWords;

}  // namespace

template <typename Clusters>
void FPSearchEngine::_scanFromFile(const dt_inner_clusters_fingerprints& data, Clusters& clusters,
                                   const uint64_t* queryCFp, float threshold, TopHits& hits, ScanScratch& scratch) {
    const size_t cfpSize = _layout.recordWords;
    const size_t count = clusters.count();
    size_t k = 0;
    while (k < count) {
        if (!clusters.wanted(k)) {
            clusters.keep(k++);
            continue;
        }
        const uint64_t first = clusters.index(k);
        const uint64_t start = first == 0 ? 0 : _memberEnd(data, first - 1);
        uint64_t end = _memberEnd(data, first);
        // The segment grows over the wanted clusters that follow closely.
        size_t last = k;
        for (size_t next = k + 1; next < count && end > start; ++next) {
            if (!clusters.wanted(next)) continue;
            const uint64_t c = clusters.index(next);
            const uint64_t from = _memberEnd(data, c - 1);  // c follows first, so c > 0
            const uint64_t to = _memberEnd(data, c);
            if (to - start > kSegmentWords || from / kMemberChunkWords > (end - 1) / kMemberChunkWords + 2) break;
            end = to;
            last = next;
        }
        if (last == k) {
            _scanCluster<true>(data, first, MemberView{}, queryCFp, threshold, hits, scratch);
            ++k;
            continue;
        }
        if (scratch.segmentWords < end - start) {
            scratch.segmentWords =
                std::max<size_t>(end - start, std::min<size_t>(kSegmentWords, 2 * scratch.segmentWords));
            scratch.segment = mallocBuffer<uint64_t>(scratch.segmentWords);
        }
        readCheckedMembersInto(_fpStore, data, start, end, scratch.segment.get());
        const MemberView view = _recordsView(scratch.segment.get());
        // The clusters between those wanted were read too: the ones that may still reach the
        // working threshold are scanned now rather than read again by a later pass.
        for (; k <= last; ++k) {
            if (clusters.wanted(k) || clusters.worth(k))
                _scanCluster<true>(data, clusters.index(k), view, queryCFp, threshold, hits, scratch,
                                   start / cfpSize);
            else
                clusters.keep(k);
        }
    }
}

// ---------------------------------------------------------------- every hit, file order

template <bool FromDisk>
void FPSearchEngine::_scanEveryHit(const BinList& bins, const uint64_t* queryCFp, float threshold, TopHits& hits,
                                   ScanScratch& scratch) {
    const uint64_t queryPopcount = queryCFp[_layout.popcountIndex];
    _foldQuery(FromDisk ? nullptr : queryCFp, scratch);
    for (const auto& bin : bins) {
        const dt_inner_clusters_fingerprints& data = bin.inner_clusters_fingerprints;
        // Exactly the common popcounts whose coefficient reaches the threshold; it bounds whole clusters too.
        const uint64_t minCommon =
            minimumCommonPopcount(static_cast<uint64_t>(data.popCount), queryPopcount, threshold);
        const size_t passing = _reachingClusters(data, queryCFp, minCommon, scratch, nullptr);
        if (passing == 0) continue;
        FreeBuffer<uint64_t> whole;
        // Members kept in memory (all of them in the memory modes; out-of-date bins in disk mode) come from there.
        MemberView binMembers = _memoryMembers(data);
        const uint64_t binWords = _memberEnd(data, data.num_clusters - 1);
        if (FromDisk && !binMembers && readWholeBin(passing, binWords)) {
            whole = readCheckedMembers(_fpStore, data, 0, binWords);
            binMembers = _recordsView(whole.get());
        }
        const uint32_t* reaching = scratch.reaching.data();
        if (FromDisk && !binMembers) {
            struct Every {
                const uint32_t* reaching;
                size_t passing;
                size_t count() const { return passing; }
                uint32_t index(size_t k) const { return reaching[k]; }
                bool wanted(size_t) const { return true; }
                bool worth(size_t) const { return true; }
                void keep(size_t) const {}
            } every{reaching, passing};
            _scanFromFile(data, every, queryCFp, threshold, hits, scratch);
            continue;
        }
        for (size_t k = 0; k < passing; ++k) {
            if (!FromDisk && k + 1 < passing) _prefetchMembers(data, reaching[k + 1]);
            _scanCluster<FromDisk>(data, reaching[k], binMembers, queryCFp, threshold, hits, scratch);
        }
    }
}

// ---------------------------------------------------------------- best bound first

namespace {

uint64_t fingerprintsIn(const BinList& bins) {
    uint64_t total = 0;
    for (const auto& bin : bins) total += bin.inner_clusters_fingerprints.num_fps;
    return total;
}

uint64_t clustersIn(const BinList& bins) {
    uint64_t total = 0;
    for (const auto& bin : bins) total += bin.inner_clusters_fingerprints.num_clusters;
    return total;
}

/// Highest similarity a member of popcount binPopcount can reach with a query of popcount
/// queryPopcount when they share at most `common` bits.
float similarityBound(uint64_t common, uint64_t binPopcount, uint64_t queryPopcount) {
    common = std::min({common, binPopcount, queryPopcount});
    return tanimotoCoefficient(common, binPopcount + queryPopcount - common);
}

}  // namespace

void FPSearchEngine::_bestFirstScan(const BinList& bins, const uint64_t* queryCFp, float threshold, TopHits& hits,
                                    ScanScratch& scratch) {
    // A search that keeps every hit gains nothing from the order and skips the sorting.
    if (hits.limit() >= fingerprintsIn(bins)) return _scanEveryHit<false>(bins, queryCFp, threshold, hits, scratch);

    const uint64_t queryPopcount = queryCFp[_layout.popcountIndex];
    _foldQuery(queryCFp, scratch);
    using Cursor = ScanScratch::Cursor;
    auto lowerKey = [](const Cursor& a, const Cursor& b) { return a.key < b.key; };
    std::vector<Cursor>& cursors = scratch.cursors;  // a max-heap on the key
    std::vector<ScanScratch::Entry>& entries = scratch.entries;
    cursors.clear();
    entries.clear();

    // Opens bin i: bounds its clusters by one common popcount each and queues those that reach
    // the working threshold, best first (a counting sort: the bounds are small integers).
    auto expand = [&](size_t i, float entryScore) {
        const dt_inner_clusters_fingerprints& data = bins[i].inner_clusters_fingerprints;
        const uint64_t binPopcount = static_cast<uint64_t>(data.popCount);
        const uint64_t most = std::min(binPopcount, queryPopcount);
        const uint64_t minCommon = minimumCommonPopcount(binPopcount, queryPopcount, entryScore);
        if (data.num_clusters == 0 || minCommon > most) return;
        // With a working threshold, only the clusters that reach it are listed (see _reachingClusters);
        // without one, every cluster is, and the plain counts are cheaper.
        scratch.clusterCommon.resize(data.num_clusters);
        size_t listed = data.num_clusters;
        const uint32_t* clusterAt = nullptr;
        if (minCommon > 0) {
            listed = _reachingClusters(data, queryCFp, minCommon, scratch, scratch.clusterCommon.data());
            clusterAt = scratch.reaching.data();
        } else {
            _clusterCommonPopcounts(data, queryCFp, scratch.clusterCommon.data());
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
        cursors.push_back({similarityBound(entries[begin].common, binPopcount, queryPopcount),
                           static_cast<uint32_t>(i), begin, begin + passing});
        std::push_heap(cursors.begin(), cursors.end(), lowerKey);
    };

    size_t nextBin = 0;
    while (true) {
        const float entryScore = hits.entryScore(threshold);
        // Bins come by decreasing bound; a cluster's bound never exceeds its bin's.
        const bool binLeft = nextBin < bins.size() && bins[nextBin].score >= entryScore;
        const bool clusterLeft = !cursors.empty() && cursors.front().key >= entryScore;
        if (!binLeft && !clusterLeft) break;
        if (binLeft && (!clusterLeft || bins[nextBin].score >= cursors.front().key)) {
            expand(nextBin++, entryScore);
            continue;
        }
        std::pop_heap(cursors.begin(), cursors.end(), lowerKey);
        Cursor& cursor = cursors.back();
        const dt_inner_clusters_fingerprints& data = bins[cursor.bin].inner_clusters_fingerprints;
        const MemberView binMembers = _memoryMembers(data);
        // The clusters come from all over memory: the members of the one likely to come next (the
        // best bound left) are fetched while this one is scanned.
        const size_t scanned = cursor.next++;
        const bool more = cursor.next < cursor.end;
        if (more)
            cursor.key = similarityBound(entries[cursor.next].common, static_cast<uint64_t>(data.popCount),
                                         queryPopcount);
        const Cursor* following = cursors.size() > 1 ? &cursors.front() : nullptr;
        if (more && (following == nullptr || cursor.key >= following->key)) {
            _prefetchMembers(data, entries[cursor.next].cluster);
        } else if (following != nullptr) {
            _prefetchMembers(bins[following->bin].inner_clusters_fingerprints, entries[following->next].cluster);
        }
        _scanCluster<false>(data, entries[scanned].cluster, binMembers, queryCFp, threshold, hits, scratch);
        if (more) {
            std::push_heap(cursors.begin(), cursors.end(), lowerKey);
        } else {
            cursors.pop_back();
        }
    }
}

void FPSearchEngine::_normal_search_memory(const BinList& bins, const uint64_t* queryCFp, float threshold,
                                           TopHits& hits, ScanScratch& scratch) {
    _bestFirstScan(bins, queryCFp, threshold, hits, scratch);
}

// ---------------------------------------------------------------- stepped

/// The stepped scan of one query, one pass (one step of the ladder) at a time: mode
/// "memory-stepped", and the top-k searches of mode "disk", whose passes read each bin's members
/// in file order, so that the clusters of a pass that share a chunk of the file share one read.
template <bool FromDisk>
class FPSearchEngine::Stepped {
  public:
    Stepped(FPSearchEngine& engine, const BinList& bins, const uint64_t* queryCFp, float threshold, TopHits& hits,
            ScanScratch& scratch)
        : _engine(engine),
          _bins(bins),
          _queryCFp(queryCFp),
          _threshold(threshold),
          _hits(hits),
          _scratch(scratch),
          _queryPopcount(queryCFp[engine._layout.popcountIndex]),
          _opened(bins.size()),
          // Room for every cluster of the bins, left uninitialized: a scan lists a fraction of them.
          _left(scratch.leftFor(clustersIn(bins))),
          _steps(generate_threshold_steps(threshold)) {
        engine._foldQuery(queryCFp, scratch);
    }

    /// Whether nothing left can reach the working threshold.
    bool done() const {
        if (_step >= _steps.size) return true;
        // Every cluster left unscanned failed the previous step's floor, so its members score below
        // that step (which is above the threshold): once the working threshold reaches it, none of
        // them can enter, not even by a tie.
        return _step > 0 && _hits.entryScore(_threshold) >= _steps.data[_step - 1];
    }

    /// The highest similarity the next pass may find: below the previous step.
    float nextKey() const { return _step == 0 ? 1.0f : _steps.data[_step - 1]; }

    /// Scans every cluster that reaches the next step and was not scanned before.
    void step() {
        // Locals, not members, in the loop: the calls inside it could otherwise make the compiler
        // read every member again after each one.
        const float running_threshold = _steps.data[_step++];
        FPSearchEngine& engine = _engine;
        const BinList& bins = _bins;
        const uint64_t* queryCFp = _queryCFp;
        const float threshold = _threshold;
        const uint64_t queryPopcount = _queryPopcount;
        TopHits& hits = _hits;
        ScanScratch& scratch = _scratch;
        for (size_t i = 0; i < bins.size(); ++i) {
            const float entryScore = hits.entryScore(threshold);
            const float maxScore = bins[i].score;
            if (maxScore < running_threshold || maxScore < entryScore) break;
            const dt_inner_clusters_fingerprints& data = bins[i].inner_clusters_fingerprints;
            const uint64_t binPopcount = static_cast<uint64_t>(data.popCount);
            Opened& bin = _opened[i];
            if (!bin.listed) list(data, entryScore, bin);
            const uint64_t stepCommon =
                minimumCommonPopcount(binPopcount, queryPopcount, std::max(running_threshold, entryScore));
            // The clusters that reach the step are scanned in file order, the others kept for the
            // passes below.
            Left* left = _left;
            MemberView members = engine._memoryMembers(data);
            FreeBuffer<uint64_t> whole;
            if (FromDisk && !members) {
                // A small bin with many clusters in this pass is read in one piece (see readWholeBin).
                size_t passing = 0;
                for (size_t k = bin.begin; k < bin.end; ++k) passing += left[k].common >= stepCommon;
                if (passing == 0) continue;
                const uint64_t words = engine._memberEnd(data, data.num_clusters - 1);
                if (readWholeBin(passing, words)) {
                    whole = readCheckedMembers(engine._fpStore, data, 0, words);
                    members = engine._recordsView(whole.get());
                }
            }
            size_t kept = bin.begin;
            if (FromDisk && !members) {
                // The clusters kept move down over those scanned, never past the one being read.
                struct Pass {
                    Left* left;
                    size_t begin, end, kept;
                    uint64_t stepCommon, binPopcount, queryPopcount;
                    float threshold;
                    const TopHits& hits;
                    size_t count() const { return end - begin; }
                    uint32_t index(size_t k) const { return left[begin + k].index; }
                    bool wanted(size_t k) const { return left[begin + k].common >= stepCommon; }
                    bool worth(size_t k) const {
                        return left[begin + k].common >=
                               minimumCommonPopcount(binPopcount, queryPopcount, hits.entryScore(threshold));
                    }
                    void keep(size_t k) { left[kept++] = left[begin + k]; }
                } pass{left, bin.begin, bin.end, bin.begin, stepCommon, binPopcount, queryPopcount, threshold, hits};
                engine._scanFromFile(data, pass, queryCFp, threshold, hits, scratch);
                kept = pass.kept;
            } else {
                for (size_t k = bin.begin; k < bin.end; ++k) {
                    const Left cluster = left[k];
                    if (cluster.common >= stepCommon) {
                        engine._scanCluster<FromDisk>(data, cluster.index, members, queryCFp, threshold, hits,
                                                      scratch);
                    } else {
                        left[kept++] = cluster;
                    }
                }
            }
            bin.end = kept;
        }
    }

  private:
    using Left = ScanScratch::Left;
    /// A bin's clusters left to scan: _left[begin, end), in file order.
    struct Opened {
        bool listed = false;
        size_t begin = 0;
        size_t end = 0;
    };

    /// Lists the bin's clusters that may reach the working threshold entryScore, with their common
    /// popcounts. It only rises, so the others are never opened; the bounds of _reachingClusters
    /// (on folded or split clusters) rule most of them out for a fraction of the bytes of their
    /// counts. Without a working threshold every cluster is listed.
    void list(const dt_inner_clusters_fingerprints& data, float entryScore, Opened& bin) {
        bin.listed = true;
        bin.begin = bin.end = _listed;
        const uint64_t least = minimumCommonPopcount(static_cast<uint64_t>(data.popCount), _queryPopcount, entryScore);
        if (data.num_clusters == 0 || least > std::min(static_cast<uint64_t>(data.popCount), _queryPopcount)) return;
        std::vector<uint64_t>& counts = _scratch.clusterCommon;
        counts.resize(data.num_clusters);
        size_t listed = data.num_clusters;
        const uint32_t* clusters = nullptr;
        if (least > 0) {
            listed = _engine._reachingClusters(data, _queryCFp, least, _scratch, counts.data());
            clusters = _scratch.reaching.data();
        } else {
            _engine._clusterCommonPopcounts(data, _queryCFp, counts.data());
        }
        Left* left = _left + bin.begin;
        for (size_t k = 0; k < listed; ++k)
            left[k] = {clusters ? clusters[k] : static_cast<uint32_t>(k), static_cast<uint32_t>(counts[k])};
        _listed += listed;
        bin.end = _listed;
    }

    FPSearchEngine& _engine;
    const BinList& _bins;
    const uint64_t* _queryCFp;
    float _threshold;
    TopHits& _hits;
    ScanScratch& _scratch;
    uint64_t _queryPopcount;
    std::vector<Opened> _opened;
    Left* _left;  ///< the scratch's room for the clusters listed
    size_t _listed = 0;  ///< entries of _left in use
    ThresholdBuffer _steps;
    size_t _step = 0;
};

void FPSearchEngine::_steppedScan(const BinList& bins, const uint64_t* queryCFp, float threshold, TopHits& hits,
                                  ScanScratch& scratch) {
    Stepped<false> scan(*this, bins, queryCFp, threshold, hits, scratch);
    while (!scan.done()) scan.step();
}

void FPSearchEngine::_normal_search_disk(const BinList& bins, const uint64_t* queryCFp, float threshold,
                                         TopHits& hits, ScanScratch& scratch) {
    if (hits.limit() >= fingerprintsIn(bins)) return _scanEveryHit<true>(bins, queryCFp, threshold, hits, scratch);
    Stepped<true> scan(*this, bins, queryCFp, threshold, hits, scratch);
    while (!scan.done()) scan.step();
}

void FPSearchEngine::_normal_search_memory_stepped(const BinList& bins, const uint64_t* queryCFp, float threshold,
                                                   TopHits& hits, ScanScratch& scratch) {
    if (hits.limit() >= fingerprintsIn(bins)) return _scanEveryHit<false>(bins, queryCFp, threshold, hits, scratch);
    _steppedScan(bins, queryCFp, threshold, hits, scratch);
}

// ---------------------------------------------------------------- one pass at a time

/// A stepped search of one query that owns what it scans, for Scan.
class FPSearchEngine::SteppedScan : public FPSearchEngine::Scan {
  public:
    SteppedScan(FPSearchEngine& engine, std::shared_lock<std::shared_mutex> use, std::unique_ptr<uint64_t[]> queryCFp,
                BinList bins, float threshold, int limits, SharedBest* best)
        : _use(std::move(use)),
          _queryCFp(std::move(queryCFp)),
          _bins(std::move(bins)),
          _hits(static_cast<size_t>(limits), engine._layout.idWords),
          _passes(engine, _bins, _queryCFp.get(), threshold, _hits, *_scratch) {
        _hits.shareBest(best);
    }
    bool done() const override { return _passes.done(); }
    float nextKey() const override { return _passes.nextKey(); }
    void step() override { _passes.step(); }
    SearchResults take() override { return _hits.take(); }

  private:
    std::shared_lock<std::shared_mutex> _use;
    std::unique_ptr<uint64_t[]> _queryCFp;
    BinList _bins;
    TopHits _hits;
    ScratchLease _scratch;
    Stepped<false> _passes;
};

/// A search with nothing to do: no hit is wanted.
class FPSearchEngine::FinishedScan : public FPSearchEngine::Scan {
  public:
    bool done() const override { return true; }
    float nextKey() const override { return -1.0f; }
    void step() override {}
    SearchResults take() override { return {}; }
};

std::unique_ptr<FPSearchEngine::Scan> FPSearchEngine::startScan(const std::string& query, float threshold, int limits,
                                                                SharedBest* best) {
    std::shared_lock<std::shared_mutex> use(_useMutex);
    _requireOpen("search");
    if (!scansInSteps())
        throw std::logic_error("startScan: an engine in mode \"" + _mode + "\" does not search in steps");
    threshold = _checkedArguments(threshold, limits);
    std::unique_ptr<uint64_t[]> queryCFp(prepareQuery(query));
    if (limits == 0) return std::make_unique<FinishedScan>();
    BinList bins = filterPopcountBins(queryCFp[_layout.popcountIndex], threshold);
    return std::make_unique<SteppedScan>(*this, std::move(use), std::move(queryCFp), std::move(bins), threshold,
                                         limits, best);
}

// ---------------------------------------------------------------- batch

std::vector<SearchResults> FPSearchEngine::batchSearch(const std::vector<std::string>& queries, float threshold,
                                                       int limits) {
    _checkedArguments(threshold, limits);  // also when there are no queries
    return batchSearch(queries, std::vector<float>(queries.size(), threshold), limits);
}

std::vector<SearchResults> FPSearchEngine::batchSearch(const std::vector<std::string>& queries,
                                                       const std::vector<float>& thresholds, int limits) {
    std::shared_lock<std::shared_mutex> use(_useMutex);
    _requireOpen("search");
    if (thresholds.size() != queries.size())
        throw std::invalid_argument("batch search: " + std::to_string(queries.size()) + " queries and " +
                                    std::to_string(thresholds.size()) + " thresholds; the two must match");
    std::vector<float> checked(thresholds.size());
    for (size_t k = 0; k < thresholds.size(); ++k) checked[k] = _checkedArguments(thresholds[k], limits);
    _checkedArguments(0.0f, limits);
    std::vector<std::unique_ptr<uint64_t[]>> queriesCFp;
    queriesCFp.reserve(queries.size());
    for (const std::string& query : queries) queriesCFp.emplace_back(prepareQuery(query));
    std::vector<SearchResults> finalResults(queries.size());
    if (limits == 0) return finalResults;

    // Queries of one popcount and threshold share one filtered bin list; each query is then
    // scanned on its own, with its own best hits and working threshold, exactly as a single
    // search would.
    const size_t popIndex = _layout.popcountIndex;
    auto popcount = [&](size_t k) { return queriesCFp[k][popIndex]; };
    std::vector<size_t> order(queries.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        if (popcount(a) != popcount(b)) return popcount(a) > popcount(b);
        return checked[a] < checked[b];
    });
    TopHits hits(static_cast<size_t>(limits), _layout.idWords);
    ScratchLease scratch;
    BinList bins;
    for (size_t k = 0; k < order.size(); ++k) {
        const size_t q = order[k];
        const uint64_t* cfp = queriesCFp[q].get();
        if (k == 0 || popcount(order[k - 1]) != popcount(q) || checked[order[k - 1]] != checked[q])
            bins = filterPopcountBins(cfp[popIndex], checked[q]);
        hits.reset(static_cast<size_t>(limits));
        (this->*_normal_search)(bins, cfp, checked[q], hits, *scratch);
        finalResults[q] = hits.take();
    }
    return finalResults;
}
