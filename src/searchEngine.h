#pragma once
// FPSearchEngine: Tanimoto similarity search over one store file.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "fpstore.h"
#include "layout.h"
#include "lib.h"
#include "searchKernels.h"

/// Thrown when the database file does not exist.
class FileNotFoundException : public std::runtime_error {
  public:
    explicit FileNotFoundException(const std::string& message) : std::runtime_error(message) {}
};

using SearchResults = std::vector<std::tuple<std::string, float>>;

class FPSearchEngine;
typedef void (FPSearchEngine::*NormalSearchFn)(
    const std::vector<utils::dt_inner_clusters_fingerprints_maxscore>& popCountBinsWithMaxScore, uint64_t* queryCFp,
    float threshold, int limits, SearchResults& results);
typedef void (FPSearchEngine::*BatchSearchFn)(utils::dt_batch_data& batch_data, float threshold, int limits);

class FPSearchEngine {
  public:
    FPSearchEngine(const std::string& filename, std::string mode);
    ~FPSearchEngine();
    FPSearchEngine(const FPSearchEngine&) = delete;
    FPSearchEngine& operator=(const FPSearchEngine&) = delete;

    /// Releases the loaded data and closes the store; harmless when already closed.
    void close();
    bool isOpen() const { return _fpStore != nullptr; }
    /// Whether searches read member fingerprints from the file (mode "disk").
    bool searchesFile() const { return _mode == "disk"; }
    uint64_t getNumberOfMolecules() const;

    /// Hits with similarity >= threshold, best first, at most limits of them.
    SearchResults search(const std::string& query, float threshold, int limits);
    /// One hit list per query, in input order, each best first and at most limits long.
    std::vector<SearchResults> batchSearch(const std::vector<std::string>& queries, float threshold, int limits);

    /// The store, or null once the engine is closed.
    FingerprintStore* _fpStore = nullptr;

  private:
    uint64_t* prepareQuery(const std::string& query);
    std::vector<utils::dt_inner_clusters_fingerprints_maxscore> filterPopcountBins(uint64_t queryPopcount,
                                                                                   float threshold);
    void _requireOpen(const char* operation) const;
    /// Checks limits and threshold; returns the threshold to search with.
    float _checkedArguments(float threshold, int limits) const;

    void _normal_search_memory(const std::vector<utils::dt_inner_clusters_fingerprints_maxscore>& popCountBinsWithMaxScore,
                               uint64_t* queryCFp, float threshold, int limits, SearchResults& results);
    void _normal_search_memory_stepped(
        const std::vector<utils::dt_inner_clusters_fingerprints_maxscore>& popCountBinsWithMaxScore,
        uint64_t* queryCFp, float threshold, int limits, SearchResults& results);
    void _normal_search_disk(const std::vector<utils::dt_inner_clusters_fingerprints_maxscore>& popCountBinsWithMaxScore,
                             uint64_t* queryCFp, float threshold, int limits, SearchResults& results);
    /// The stepped scheme shared by the stepped memory scan and the disk scan.
    template <bool FromDisk>
    void _stepped_scan(const std::vector<utils::dt_inner_clusters_fingerprints_maxscore>& popCountBinsWithMaxScore,
                       uint64_t* queryCFp, float threshold, int limits, SearchResults& results);
    void _batch_search_memory(utils::dt_batch_data& batch_data, float threshold, int limits);
    void _batch_search_disk(utils::dt_batch_data& batch_data, float threshold, int limits);
    template <bool FromDisk>
    void _batch_scan(utils::dt_batch_data& batch_data, float threshold, int limits);
    void maybe_mark_batch_query_done(utils::dt_batch_query_data* query, float maxScore, int limits);
    /// Appends the members among `count` compact fingerprints whose common popcount with the query
    /// reaches minCommon; returns the highest similarity appended (0 when none).
    float _collectMemberHits(const uint64_t* members, size_t count, const uint64_t* queryCFp, uint64_t minCommon,
                             std::vector<uint64_t>& scratch, SearchResults& results) const;

    NormalSearchFn _normal_search = nullptr;
    BatchSearchFn _batch_search = nullptr;
    std::string _mode = "memory";
    int _molIdMaxLength = 0;
    FingerprintLayout _layout;
    std::vector<float> _div_lookup_table;
    kernels::CommonPopcountsFn _commonPopcounts = kernels::commonPopcountsScalar;
    std::unique_ptr<FingerprintStore> _ownedStore;  ///< outlives close(): Python may still hold the store
};
