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
    std::vector<std::pair<int32_t, float>> hits;
};

}  // namespace

StoreRows::StoreRows(const std::vector<std::string>& ids) {
    if (ids.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
        throw std::invalid_argument("neighbours: " + std::to_string(ids.size()) +
                                    " molecules are more than the column indexes of a neighbour matrix hold");
    _rows.reserve(ids.size());
    for (size_t r = 0; r < ids.size(); ++r) {
        if (!_rows.emplace(ids[r], static_cast<uint32_t>(r)).second)
            throw std::invalid_argument("neighbours: the id '" + ids[r] + "' is stored twice");
    }
}

int64_t StoreRows::rowOf(const std::string& id) const {
    const auto found = _rows.find(id);
    return found == _rows.end() ? -1 : static_cast<int64_t>(found->second);
}

NeighbourBlock neighbourRows(FPSearchEngine& engine, const QueryRows& queries, uint64_t firstRow,
                             const StoreRows& columns, const NeighbourOptions& options,
                             const NeighbourProgress& progress, const std::function<bool()>& stop) {
    checkThreshold(options.threshold);
    if (options.nearest < 0) throw std::invalid_argument("neighbours: k must not be negative");
    if (options.nearest > 0 && options.upperOnly)
        throw std::invalid_argument("neighbours: the k nearest of each molecule are directed; each pair once needs a threshold search");
    if (options.threads < 1) throw std::invalid_argument("neighbours: threads must be at least 1");
    const bool dropsSelf = options.excludeSelf || options.upperOnly;
    // The self pair takes one place of a top-k list; asking for one more keeps k others.
    int limit = 0;
    if (options.nearest > 0) {
        limit = options.nearest + (dropsSelf && options.nearest < std::numeric_limits<int>::max() ? 1 : 0);
    } else {
        const uint64_t molecules = engine.getNumberOfMolecules();
        limit = static_cast<int>(std::min<uint64_t>(std::max<uint64_t>(molecules, 1), std::numeric_limits<int>::max()));
    }

    NeighbourBlock block;
    block.counts.reserve(queries.count);
    const size_t threads = static_cast<size_t>(options.threads);
    const size_t sliceRows = kSliceRowsPerThread * threads;
    std::vector<RowHits> slice;
    if (progress.total > 0 && progress.before == 0 && queries.count > 0)
        messages::progressEvent(messages::kStageNeighbours, 0, progress.total);
    for (size_t start = 0; start < queries.count; start += sliceRows) {
        const size_t rows = std::min(sliceRows, queries.count - start);
        slice.assign(rows, RowHits{});
        const size_t batches = (rows + kBatchQueries - 1) / kBatchQueries;
        std::exception_ptr failure;
#pragma omp parallel for schedule(dynamic, 1) num_threads(options.threads)
        for (size_t b = 0; b < batches; ++b) {
            try {
                const size_t first = start + b * kBatchQueries;
                const size_t count = std::min(kBatchQueries, start + rows - first);
                const QueryRows batch{queries.row(first), count, queries.wordsPerRow};
                std::vector<SearchResults> found =
                    engine.batchSearch(batch, std::vector<float>(count, options.threshold), limit, options.similarity);
                for (size_t q = 0; q < count; ++q) {
                    const uint64_t row = firstRow + first + q;
                    auto& out = slice[first - start + q].hits;
                    out.reserve(found[q].size());
                    for (const auto& [id, score] : found[q]) {
                        const int64_t column = columns.rowOf(id);
                        if (column < 0) throw std::runtime_error("neighbours: a hit's id '" + id + "' is not a row of the store");
                        if (dropsSelf && static_cast<uint64_t>(column) == row) continue;
                        if (options.upperOnly && static_cast<uint64_t>(column) < row) continue;
                        out.emplace_back(static_cast<int32_t>(column), score);
                    }
                    // Hits come best first (ties by id), so the first k left are the k nearest others.
                    if (options.nearest > 0 && out.size() > static_cast<size_t>(options.nearest))
                        out.resize(static_cast<size_t>(options.nearest));
                    std::sort(out.begin(), out.end());
                }
            } catch (...) {
#pragma omp critical(neighbourFailure)
                if (!failure) failure = std::current_exception();
            }
        }
        if (failure) std::rethrow_exception(failure);
        for (RowHits& rowHits : slice) {
            block.counts.push_back(static_cast<uint32_t>(rowHits.hits.size()));
            for (const auto& [column, score] : rowHits.hits) {
                block.columns.push_back(column);
                block.scores.push_back(score);
            }
        }
        block.rowsDone = start + rows;
        if (progress.total > 0) messages::progressEvent(messages::kStageNeighbours, progress.before + block.rowsDone, progress.total);
        if (block.rowsDone < queries.count && stop && stop()) break;
    }
    return block;
}

}  // namespace analysis
