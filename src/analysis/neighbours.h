#pragma once
// Library-scale neighbour graphs: every stored fingerprint searched against a store, or against
// several stores taken as one collection (the shards of a folder, the files of a library with
// segments), with the engine's exact threshold and top-k searches, many queries per thread, the
// hits returned as columns in the collection's row order (each store's molecule table order, the
// stores one after the other).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/similarity.h"
#include "search/searchEngine.h"

namespace analysis {

/// The row of every stored id (the molecule table's order), to turn hit ids into columns.
class StoreRows {
  public:
    /// ids[r] is the id of row r; throws std::invalid_argument for a repeated id or more rows than
    /// an int32 column index holds.
    explicit StoreRows(const std::vector<std::string>& ids);
    /// The row of an id, or -1 when it is not stored.
    int64_t rowOf(const std::string& id) const;
    size_t size() const { return _rows.size(); }

  private:
    std::unordered_map<std::string, uint32_t> _rows;
};

struct NeighbourOptions {
    float threshold = 0.7f;
    /// 0: every hit at or above the threshold; else the `nearest` best of each row (ties by id,
    /// as the engine's top-k).
    int nearest = 0;
    /// Leave out the query row's own column (queries taken from the searched store).
    bool excludeSelf = true;
    /// Keep only columns after the query's row: each pair once (a symmetric coefficient, all hits).
    bool upperOnly = false;
    int threads = 1;
    Similarity similarity;
};

/// A block of rows of the neighbour matrix: for query q, counts[q] columns, in ascending order,
/// with their similarities, all rows back to back.
struct NeighbourBlock {
    std::vector<uint32_t> counts;
    std::vector<int32_t> columns;
    std::vector<float> scores;
    /// Rows done; fewer than the queries when `stop` asked to stop.
    size_t rowsDone = 0;
};

/// One store of a collection searched for neighbours: its rows are the collection's columns
/// offset .. offset + rows->size().
struct NeighbourTarget {
    FPSearchEngine* engine = nullptr;
    const StoreRows* rows = nullptr;
    int64_t offset = 0;
    /// Molecules the store holds that are no rows of the collection (the masked rows of a library
    /// with segments): their hits are dropped, and a top-k search asks the store for this many more,
    /// which keeps its k best rows in its list whatever the hidden ones score.
    uint64_t hidden = 0;
};

/// Where a block stands in a longer run, for the progress events of stage "neighbours".
struct NeighbourProgress {
    uint64_t before = 0;  ///< rows of the run done before this block
    uint64_t total = 0;   ///< rows of the whole run; 0 reports nothing
};

/// Searches every query row against the engine and returns its hits as columns of `columns` (the
/// searched store's rows). Query q is row firstRow + q of the searched store when excludeSelf or
/// upperOnly apply. Runs on options.threads threads, a slice of rows at a time; after each slice
/// it reports progress and calls `stop` (when given), which ends the block early when it returns
/// true. A hit whose id is not in `columns` throws std::runtime_error.
NeighbourBlock neighbourRows(FPSearchEngine& engine, const QueryRows& queries, uint64_t firstRow,
                             const StoreRows& columns, const NeighbourOptions& options,
                             const NeighbourProgress& progress = {}, const std::function<bool()>& stop = {});

/// As above over several stores taken as one collection (disjoint ids): query q is row
/// firstRow + q of the collection; each batch of queries is searched in every store with the
/// engine's batch search and the hits merged exactly, as one store holding every row would return
/// them (for k nearest: the k best of the stores' k best, ties by id). A hit whose id is not a row
/// of its store throws std::runtime_error, unless the store has hidden molecules (then it is one).
NeighbourBlock neighbourRows(const std::vector<NeighbourTarget>& targets, const QueryRows& queries, uint64_t firstRow,
                             const NeighbourOptions& options, const NeighbourProgress& progress = {},
                             const std::function<bool()>& stop = {});

}  // namespace analysis
