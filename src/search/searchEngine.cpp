// The engine's entry points: opening (the store's bins loaded and indexed), closing, the argument
// checks, the bins worth reading for a query, and the single and stepped searches. Batches are in
// batchSearch.cpp.

#include "search/searchEngine.h"

#include <sys/stat.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "search/planner.h"
#include "search/scans.h"
#include "search/steppedScan.h"

using utils::dt_inner_clusters_fingerprints;

namespace {

std::string thresholdText(float threshold) {
    if (std::isnan(threshold)) return "NaN";
    char text[32];
    std::snprintf(text, sizeof(text), "%g", static_cast<double>(threshold));
    return text;
}

}  // namespace

void checkThreshold(float threshold) {
    if (!(threshold >= 0.0f))
        throw std::invalid_argument("threshold must be between 0 and 1, got " + thresholdText(threshold));
}

void checkLimits(int limits) {
    if (limits < 0) throw std::invalid_argument("limits must not be negative, got " + std::to_string(limits));
}

FPSearchEngine::FPSearchEngine(const std::string& filename, std::string mode) {
    struct stat info;
    if (stat(filename.c_str(), &info) != 0) throw FileNotFoundException(databaseFileNotFoundMessage(filename));

    _ownedStore = std::make_unique<FingerprintStore>(filename, 15, "r", 0, "", "", 0.2f, "memory", false);
    _fpStore = _ownedStore.get();
    _fpStore->_holdForEngine();
    _layout = _fpStore->layout();
    // Clusters carry their member end in word 0, and every index is built from this layout.
    if (!_layout.consistent())
        throw std::runtime_error("The input h5 file '" + filename + "' has an invalid fingerprint layout");

    if (mode == "disk") {
        _mode = Mode::Disk;
        _fpStore->_loadData(true);
        _fpStore->initH5GroupsMappingForPopCountBins();
    } else {
        _mode = mode == "memory-stepped" ? Mode::MemoryStepped : Mode::Memory;
        _fpStore->_loadData(false);
    }
    FingerprintStore* store = _fpStore;
    _index.build(
        _layout, LoadedBins{store->getLoadedBins(), &store->_popCountBins}, _mode != Mode::Disk, Similarity::tanimoto(),
        [store] { store->_releaseClusterFingerprints(); }, [store](size_t i) { store->_releaseMembers(i); });

#if defined(__GLIBC__)
    // Loading reads every bin's records into blocks that are freed once copied into the packed
    // arrays; the allocator keeps those pages for the process unless asked, since small blocks
    // allocated later sit above them. On stores of many bins that is about as much memory again
    // as the engine holds.
    malloc_trim(0);
#endif
}

FPSearchEngine::~FPSearchEngine() = default;

void FPSearchEngine::close() {
    // Waits for the searches in progress: they scan the data released here.
    std::unique_lock<std::shared_mutex> use(_useMutex);
    if (_fpStore == nullptr) return;
    _index.clear();
    _fpStore->_releaseMemory();
    _fpStore->_closeFile();
    // The store object itself lives on until the engine is destroyed: a Python handle to it must stay valid.
    _fpStore = nullptr;
}

void FPSearchEngine::_requireOpen(const char* operation) const {
    if (_fpStore == nullptr) throw std::runtime_error(std::string("cannot ") + operation + ": the search engine is closed");
}

void FPSearchEngine::_checkQueryWords(size_t words) const {
    if (words != _layout.fpWords)
        throw std::invalid_argument("a query of " + std::to_string(words) + " words holds " +
                                    std::to_string(words * 64) + " bits; the store's fingerprints have " +
                                    std::to_string(_layout.fpWords * 64));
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

std::vector<CandidateBin> FPSearchEngine::_candidateBins(uint64_t queryPopcount, float threshold,
                                                         const Similarity& similarity) const {
    const std::vector<int>& popcounts = _fpStore->_popCountBins;
    const dt_inner_clusters_fingerprints* loaded = _fpStore->getLoadedBins();
    BinList result;
    if (loaded == nullptr) return result;
    for (size_t i = 0; i < popcounts.size(); ++i) {
        // A bin without clusters holds nothing a scan can find (the empty fingerprints' bin).
        if (popcounts[i] < 0 || loaded[i].num_clusters == 0) continue;
        const float bound = similarity.binBound(queryPopcount, static_cast<uint64_t>(popcounts[i]));
        if (bound >= threshold) result.push_back({loaded[i], bound});
    }
    const int64_t q = static_cast<int64_t>(queryPopcount);
    std::sort(result.begin(), result.end(), [q](const CandidateBin& a, const CandidateBin& b) {
        if (a.bound != b.bound) return a.bound > b.bound;
        return std::abs(a.data.popCount - q) < std::abs(b.data.popCount - q);
    });
    return result;
}

bool FPSearchEngine::_scansPlainly(const BinList& bins, uint64_t plainScanMembers) const {
    return _mode != Mode::Disk && plainScanMembers > 0 && fingerprintsIn(bins) <= plainScanMembers;
}

void FPSearchEngine::_scan(const ScanContext& scan, const BinList& bins, uint64_t plainScanMembers) const {
    if (_scansPlainly(bins, plainScanMembers)) return plainScan(scan, bins);
    // A search that keeps every hit gains nothing from the order of the clusters: it reads them in
    // file order.
    const bool everyHit = scan.hits.limit() >= fingerprintsIn(bins);
    switch (_mode) {
        case Mode::Memory: {
            const MemoryMembers members(_index);
            if (everyHit) return scanEveryHit(scan, members, bins);
            bestFirstScan(scan, members, bins);
            return;
        }
        case Mode::MemoryStepped: {
            const MemoryMembers members(_index);
            return everyHit ? scanEveryHit(scan, members, bins) : steppedScan(scan, members, bins);
        }
        case Mode::Disk: {
            const FileMembers members(_index, *_fpStore);
            return everyHit ? scanEveryHit(scan, members, bins) : planner::seededFileScan(scan, members, bins);
        }
    }
}

namespace {

uint64_t popcountOf(const uint64_t* words, size_t count) {
    uint64_t bits = 0;
    for (size_t w = 0; w < count; ++w) bits += static_cast<uint64_t>(__builtin_popcountll(words[w]));
    return bits;
}

}  // namespace

SearchResults FPSearchEngine::search(const uint64_t* query, size_t words, float threshold, int limits,
                                     std::atomic<float>* sharedFloor, const Similarity& similarity,
                                     SearchStats* stats, const StoreSearchOptions& options) {
    std::shared_lock<std::shared_mutex> use(_useMutex);
    _requireOpen("search");
    checkLimits(limits);
    checkThreshold(threshold);
    _checkQueryWords(words);
    if (limits == 0) return {};
    const uint64_t popcount = popcountOf(query, words);
    const BinList bins = _candidateBins(popcount, threshold, similarity);
    TopHits hits(static_cast<size_t>(limits), _layout.idWords);
    hits.shareFloor(sharedFloor);
    hits.exclude(options.excluded);
    ScratchLease scratch;
    SearchStats counted;
    _scan(ScanContext{_index, similarity, query, popcount, threshold, hits, *scratch, counted}, bins,
          options.plainScanMembers);
    if (stats != nullptr) *stats += counted;
    return hits.take();
}

// ---------------------------------------------------------------- one pass at a time

/// A stepped search of one query that owns what it scans, for Scan.
class FPSearchEngine::SteppedScan : public FPSearchEngine::Scan {
  public:
    SteppedScan(const FPSearchEngine& engine, std::shared_lock<std::shared_mutex> use, const uint64_t* query,
                uint64_t popcount, BinList bins, float threshold, int limits, SharedBest* best,
                const Similarity& similarity, const ExcludedIds* excluded)
        : _use(std::move(use)),
          _query(query, query + engine._layout.fpWords),
          _bins(std::move(bins)),
          _hits(static_cast<size_t>(limits), engine._layout.idWords),
          _members(engine._index),
          _context{engine._index, similarity, _query.data(), popcount, threshold, _hits, *_scratch, _stats},
          _passes(_context, _members, _bins) {
        _hits.shareBest(best);
        _hits.exclude(excluded);
    }
    bool done() const override { return _passes.done(); }
    float nextKey() const override { return _passes.nextKey(); }
    void step() override { _passes.step(); }
    SearchResults take() override { return _hits.take(); }

  private:
    std::shared_lock<std::shared_mutex> _use;
    std::vector<uint64_t> _query;
    BinList _bins;
    TopHits _hits;
    ScratchLease _scratch;
    SearchStats _stats;
    MemoryMembers _members;
    ScanContext _context;
    SteppedPasses<MemoryMembers> _passes;
};

/// A search with nothing to do: no hit is wanted.
class FPSearchEngine::FinishedScan : public FPSearchEngine::Scan {
  public:
    bool done() const override { return true; }
    float nextKey() const override { return -1.0f; }
    void step() override {}
    SearchResults take() override { return {}; }
};

std::unique_ptr<FPSearchEngine::Scan> FPSearchEngine::startScan(const uint64_t* query, size_t words, float threshold,
                                                                int limits, SharedBest* best,
                                                                const Similarity& similarity,
                                                                const ExcludedIds* excluded) {
    std::shared_lock<std::shared_mutex> use(_useMutex);
    _requireOpen("search");
    if (!scansInSteps()) throw std::logic_error("startScan: an engine that is not in mode \"memory-stepped\" does not search in steps");
    checkLimits(limits);
    checkThreshold(threshold);
    _checkQueryWords(words);
    if (limits == 0) return std::make_unique<FinishedScan>();
    const uint64_t popcount = popcountOf(query, words);
    BinList bins = _candidateBins(popcount, threshold, similarity);
    return std::make_unique<SteppedScan>(*this, std::move(use), query, popcount, std::move(bins), threshold, limits,
                                         best, similarity, excluded);
}
