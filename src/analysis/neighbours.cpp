/*
 * Builds rows of a sparse neighbour matrix by running batch similarity searches against one or
 * more stores, whose molecules become columns through StoreRows plus each store's offset. Queries
 * are taken in slices of 1024 rows per thread, and each slice is split into batches of 32 queries
 * that are searched in parallel. For each query, the hits from all stores are merged, self and
 * lower pairs are dropped on request, the list is cut to k when asked, and it is sorted by column.
 * After each slice, its rows are appended in order, progress is reported and stop is consulted.
 */
#include "analysis/neighbours.h"

#include <omp.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <stdexcept>
#include <utility>

#include "common/messages.h"

namespace analysis {

namespace {

/// Queries one thread hands to one batch search: enough for the batch to share a bin's cluster
/// bounds between them, few enough to spread a slice over the threads.
constexpr size_t kBatchQueries = 32;
/// Rows searched between two progress events and stop checks, per thread.
constexpr size_t kSliceRowsPerThread = 1024;

/// One query's columns and similarities, before they are appended to the block.
struct RowHits {
    // Pairs of (column, similarity) for one query row.
    std::vector<std::pair<int32_t, float>> hits;
};

/// A hit of one query in one store of the collection, its id held by the store's result list.
struct Candidate {
    float score;
    // Points into the store's search results held in found, so a candidate is only valid while
    // that batch's found lives.
    const std::string* id;
    int32_t column;
};

/// Best first, ties by id: the order of a store's hit lists.
bool ranksBefore(const Candidate& a, const Candidate& b) {
    if (a.score != b.score) return a.score > b.score;
    // Ids compare as strings, so at equal scores "m10" ranks before "m2".
    return *a.id < *b.id;
}

}  // namespace

StoreRows::StoreRows(const std::vector<std::string>& ids) {
    // The block's columns are int32_t, so a store with more ids than int32_t can count cannot be
    // numbered.
    if (ids.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
        throw std::invalid_argument("neighbours: " + std::to_string(ids.size()) +
                                    " molecules are more than the column indexes of a neighbour matrix hold");
    _rows.reserve(ids.size());
    for (size_t r = 0; r < ids.size(); ++r) {
        // emplace fails on an id that is already present, so a duplicate id throws instead of two
        // rows sharing one column.
        if (!_rows.emplace(ids[r], static_cast<uint32_t>(r)).second)
            throw std::invalid_argument("neighbours: the id '" + ids[r] + "' is stored twice");
    }
}

int64_t StoreRows::rowOf(const std::string& id) const {
    const auto found = _rows.find(id);
    // -1 marks an id that is not in the list; neighbourRows drops such hits only for targets with
    // hidden molecules and throws otherwise.
    return found == _rows.end() ? -1 : static_cast<int64_t>(found->second);
}

NeighbourBlock neighbourRows(FPSearchEngine& engine, const QueryRows& queries, uint64_t firstRow,
                             const StoreRows& columns, const NeighbourOptions& options,
                             const NeighbourProgress& progress, const std::function<bool()>& stop) {
    // A single store with offset 0 and no hidden molecules, so its columns are its own rows.
    return neighbourRows({NeighbourTarget{&engine, &columns, 0, 0}}, queries, firstRow, options, progress, stop);
}

NeighbourBlock neighbourRows(const std::vector<NeighbourTarget>& targets, const QueryRows& queries, uint64_t firstRow,
                             const NeighbourOptions& options, const NeighbourProgress& progress,
                             const std::function<bool()>& stop) {
    checkThreshold(options.threshold);
    if (options.nearest < 0) throw std::invalid_argument("neighbours: k must not be negative");
    if (options.nearest > 0 && options.upperOnly)
        throw std::invalid_argument("neighbours: the k nearest of each molecule are directed; each pair once needs a threshold search");
    if (options.threads < 1) throw std::invalid_argument("neighbours: threads must be at least 1");
    if (targets.empty()) throw std::invalid_argument("neighbours: no store to search");
    constexpr uint64_t kMaxInt = static_cast<uint64_t>(std::numeric_limits<int>::max());
    // An upper-only matrix also leaves out the diagonal, keeping each pair once with its column
    // above its row.
    const bool dropsSelf = options.excludeSelf || options.upperOnly;
    // Each store's limit: for k nearest, the self pair takes one place of a top-k list and each
    // hidden molecule may take another; asking for that many more keeps k others.
    std::vector<int> limits;
    for (const NeighbourTarget& target : targets) {
        if (target.engine == nullptr || target.rows == nullptr)
            throw std::invalid_argument("neighbours: a store of the collection is missing");
        if (target.offset < 0 ||
            static_cast<uint64_t>(target.offset) + target.rows->size() > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
            throw std::invalid_argument("neighbours: the collection has more molecules than the column indexes of a "
                                        "neighbour matrix hold");
        uint64_t limit = 0;
        // For example, k = 5 with self dropped and 2 hidden molecules gives a limit of 5 + 1 + 2 =
        // 8.
        if (options.nearest > 0)
            limit = static_cast<uint64_t>(options.nearest) + (dropsSelf ? 1 : 0) + target.hidden;
        else
            limit = std::max<uint64_t>(target.engine->getNumberOfMolecules(), 1);
        // Limits are held as int, so larger values are clamped to the largest int.
        limits.push_back(static_cast<int>(std::min(limit, kMaxInt)));
    }

    NeighbourBlock block;
    block.counts.reserve(queries.count);
    const size_t threads = static_cast<size_t>(options.threads);
    const size_t sliceRows = kSliceRowsPerThread * threads;
    std::vector<RowHits> slice;
    // Only a call with before == 0 sends the starting event, so a run split over several calls
    // reports 0 once.
    if (progress.total > 0 && progress.before == 0 && queries.count > 0)
        messages::progressEvent(messages::kStageNeighbours, 0, progress.total);
    for (size_t start = 0; start < queries.count; start += sliceRows) {
        const size_t rows = std::min(sliceRows, queries.count - start);
        slice.assign(rows, RowHits{});
        // Batches are rounded up: 1000 rows give 32 batches, the last one holding 8 queries.
        const size_t batches = (rows + kBatchQueries - 1) / kBatchQueries;
        // An exception must not leave the OpenMP loop, so each batch catches its own and the first
        // one caught is kept here.
        std::exception_ptr failure;
#pragma omp parallel for schedule(dynamic, 1) num_threads(options.threads)
        for (size_t b = 0; b < batches; ++b) {
            try {
                const size_t first = start + b * kBatchQueries;
                const size_t count = std::min(kBatchQueries, start + rows - first);
                const QueryRows batch{queries.row(first), count, queries.wordsPerRow};
                const std::vector<float> thresholds(count, options.threshold);
                std::vector<std::vector<SearchResults>> found;  // [store][query]
                found.reserve(targets.size());
                for (size_t t = 0; t < targets.size(); ++t)
                    found.push_back(targets[t].engine->batchSearch(batch, thresholds, limits[t], options.similarity));
                std::vector<Candidate> candidates;
                for (size_t q = 0; q < count; ++q) {
                    // The query's row in the whole matrix, which is compared with the columns to
                    // find self and lower pairs.
                    const uint64_t row = firstRow + first + q;
                    candidates.clear();
                    for (size_t t = 0; t < targets.size(); ++t) {
                        const NeighbourTarget& target = targets[t];
                        for (const auto& [id, score] : found[t][q]) {
                            const int64_t local = target.rows->rowOf(id);
                            if (local < 0) {
                                // A hit whose id is not listed counts as a hidden molecule of a
                                // target that has hidden ones and is skipped; for any other target
                                // it is an error.
                                if (target.hidden > 0) continue;
                                throw std::runtime_error("neighbours: a hit's id '" + id + "' is not a row of the store");
                            }
                            const int64_t column = target.offset + local;
                            if (dropsSelf && static_cast<uint64_t>(column) == row) continue;
                            if (options.upperOnly && static_cast<uint64_t>(column) < row) continue;
                            candidates.push_back({score, &id, static_cast<int32_t>(column)});
                        }
                    }
                    if (options.nearest > 0 && candidates.size() > static_cast<size_t>(options.nearest)) {
                        // The k best of the stores' lists, ties by id: a store's list holds its k best
                        // others, so every row of the collection's k best is among the candidates.
                        const auto middle = candidates.begin() + options.nearest;
                        std::partial_sort(candidates.begin(), middle, candidates.end(), ranksBefore);
                        candidates.erase(middle, candidates.end());
                    }
                    // Each batch writes only its own entries of slice, so the threads need no lock
                    // here.
                    auto& out = slice[first - start + q].hits;
                    out.reserve(candidates.size());
                    for (const Candidate& candidate : candidates) out.emplace_back(candidate.column, candidate.score);
                    // Sorting the (column, score) pairs puts each row's columns in ascending order
                    // before they are appended.
                    std::sort(out.begin(), out.end());
                }
            } catch (...) {
#pragma omp critical(neighbourFailure)
                if (!failure) failure = std::current_exception();
            }
        }
        // The failure is rethrown before anything of this slice is appended, so the block never
        // holds a partly searched slice.
        if (failure) std::rethrow_exception(failure);
        for (RowHits& rowHits : slice) {
            block.counts.push_back(static_cast<uint32_t>(rowHits.hits.size()));
            for (const auto& [column, score] : rowHits.hits) {
                block.columns.push_back(column);
                block.scores.push_back(score);
            }
        }
        // rowsDone counts rows of queries, not matrix rows, so firstRow is not added.
        block.rowsDone = start + rows;
        if (progress.total > 0) messages::progressEvent(messages::kStageNeighbours, progress.before + block.rowsDone, progress.total);
        // stop is asked only while rows remain; the block returned then holds whole slices up to
        // rowsDone.
        if (block.rowsDone < queries.count && stop && stop()) break;
    }
    return block;
}

}  // namespace analysis
