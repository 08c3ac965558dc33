#pragma once
// FPSearchEngine: similarity search over one store file.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "common/similarity.h"
#include "common/layout.h"
#include "search/searchIndex.h"
#include "search/searchStats.h"
#include "search/topHits.h"
#include "store/fpstore.h"

using SearchResults = std::vector<std::tuple<std::string, float>>;

/// Query fingerprints as words, the store's word layout (bit b of a fingerprint is word b / 64
/// under the mask 1 << (63 - b % 64)): `count` rows of `wordsPerRow` words, back to back.
struct QueryRows {
    const uint64_t* words = nullptr;
    size_t count = 0;
    size_t wordsPerRow = 0;
    const uint64_t* row(size_t k) const { return words + k * wordsPerRow; }
};

/// Throws std::invalid_argument unless the threshold is a number of at least 0. A threshold
/// above 1 is accepted: it finds nothing.
void checkThreshold(float threshold);
/// Throws std::invalid_argument for a negative limit.
void checkLimits(int limits);

struct ScanContext;
struct CandidateBin;

/// What the search of one store leaves out, and how it scans, for callers that search several
/// stores as one (see searchShards).
struct StoreSearchOptions {
    /// Molecules never returned and never counted toward the working threshold (their id words
    /// must be this store's); null: none.
    const ExcludedIds* excluded = nullptr;
    /// In the memory modes, a query whose candidate bins hold at most this many members compares
    /// every member of the bins that may still reach the working threshold, in order, without
    /// cluster bounds, planner or seed: on a small store that costs less per query and bin than
    /// the index does. 0: never.
    uint64_t plainScanMembers = 0;
};

class FPSearchEngine {
  public:
    /// mode: "memory" (the default for any other text), "memory-stepped" or "disk". The index
    /// built at load (clusters and sub-clusters) only holds OR bounds, valid for every coefficient:
    /// each search names its own (Tanimoto by default).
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
    /// Words of each query fingerprint (the store's fingerprint words); known after close() too.
    size_t fingerprintWords() const { return _layout.fpWords; }
    /// Whether searches read member fingerprints from the file (mode "disk").
    bool searchesFile() const { return _mode == Mode::Disk; }
    uint64_t getNumberOfMolecules() const;

    /// Hits of the query (fingerprintWords() words) with similarity >= threshold, best first, at
    /// most limits of them, the similarity being the coefficient `similarity`. With a sharedFloor,
    /// the scan shares its k-th best similarity with the searches of other stores for the same
    /// query (see TopHits::shareFloor): it may then leave out molecules below the floor, which the
    /// best `limits` of all those stores together do not hold. With stats, adds to them what the
    /// search did (the explain output).
    SearchResults search(const uint64_t* query, size_t words, float threshold, int limits,
                         std::atomic<float>* sharedFloor = nullptr, const Similarity& similarity = Similarity(),
                         SearchStats* stats = nullptr, const StoreSearchOptions& options = {});
    /// One hit list per query row, in row order, each best first and at most limits long, each
    /// row with its own threshold (thresholds[k] for row k), every row with the same coefficient.
    std::vector<SearchResults> batchSearch(const QueryRows& queries, const std::vector<float>& thresholds,
                                           int limits, const Similarity& similarity = Similarity(),
                                           SearchStats* stats = nullptr, const StoreSearchOptions& options = {});
    /// As above, one threshold for every row.
    std::vector<SearchResults> batchSearch(const QueryRows& queries, float threshold, int limits,
                                           const Similarity& similarity = Similarity());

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
    bool scansInSteps() const { return _mode == Mode::MemoryStepped; }
    /// Clusters of the store; a search in steps reserves 8 bytes per cluster of the bins it may
    /// open (those left to scan, with their common popcounts with the query).
    uint64_t clusterCount() const { return _index.clusterCount(); }
    /// Starts a search for the `limits` best hits of the query with similarity >= threshold. With a
    /// SharedBest, every hit kept also goes there, and the scan leaves out the molecules below its
    /// floor. The molecules of `excluded` (null: none) are left out as StoreSearchOptions says.
    /// Throws std::logic_error unless scansInSteps().
    std::unique_ptr<Scan> startScan(const uint64_t* query, size_t words, float threshold, int limits,
                                    SharedBest* best, const Similarity& similarity = Similarity(),
                                    const ExcludedIds* excluded = nullptr);

  private:
    enum class Mode { Memory, MemoryStepped, Disk };
    class SteppedScan;
    class FinishedScan;

    void _requireOpen(const char* operation) const;
    /// Throws std::invalid_argument unless a query has the store's fingerprint words.
    void _checkQueryWords(size_t words) const;
    /// The popcount bins that may hold hits of a query of queryPopcount bits, best bound first.
    std::vector<CandidateBin> _candidateBins(uint64_t queryPopcount, float threshold,
                                             const Similarity& similarity) const;
    /// Runs the scan of the engine's mode for one query (a plain scan where `plainScanMembers` says).
    void _scan(const ScanContext& scan, const std::vector<CandidateBin>& bins, uint64_t plainScanMembers = 0) const;
    /// Whether a query with these candidate bins is scanned plainly (see StoreSearchOptions).
    bool _scansPlainly(const std::vector<CandidateBin>& bins, uint64_t plainScanMembers) const;

    FingerprintStore* _fpStore = nullptr;
    Mode _mode = Mode::Memory;
    FingerprintLayout _layout;
    SearchIndex _index;
    /// Searches share it; close takes it alone, so it never releases what a search scans.
    mutable std::shared_mutex _useMutex;
    std::unique_ptr<FingerprintStore> _ownedStore;  ///< outlives close(): Python may still hold the store
};
