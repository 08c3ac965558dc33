/*
 * Clusters the rows of a neighbour graph in CSR form by sphere exclusion in two passes. The first
 * pass checks the row pointers and columns and counts each row's neighbours at or above the
 * threshold. The second pass visits the rows by that count, most first, and each row not yet
 * clustered founds a cluster that takes in its unclustered neighbours.
 */
#include "analysis/butina.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <string>

namespace analysis {

ButinaClusters butina(const int64_t* indptr, const int32_t* indices, const float* scores, size_t count,
                      float threshold) {
    std::vector<uint64_t> degree(count, 0);
    for (size_t r = 0; r < count; ++r) {
        // The loop reads indptr[r + 1] for every row, so indptr must hold count + 1 entries. A row
        // whose end is below its start throws before any of its columns are read.
        if (indptr[r] > indptr[r + 1] || indptr[r] < 0)
            throw std::invalid_argument("butina: the row pointers must ascend from 0; row " + std::to_string(r) +
                                        " does not");
        for (int64_t e = indptr[r]; e < indptr[r + 1]; ++e) {
            if (indices[e] < 0 || static_cast<size_t>(indices[e]) >= count)
                throw std::invalid_argument("butina: column " + std::to_string(indices[e]) + " is outside the " +
                                            std::to_string(count) + " rows");
            if (scores[e] >= threshold) ++degree[r];
        }
    }
    std::vector<size_t> order(count);
    std::iota(order.begin(), order.end(), size_t{0});
    // stable_sort keeps rows of equal degree in row order, so ties go to the lower row: if rows 3
    // and 5 both have degree 2, row 3 is taken first.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return degree[a] > degree[b]; });

    ButinaClusters result;
    result.cluster.assign(count, -1);
    result.centroid.assign(count, 0);
    int64_t clusters = 0;
    for (size_t r : order) {
        if (result.cluster[r] >= 0) continue;
        const int64_t id = clusters++;
        result.cluster[r] = id;
        result.centroid[r] = 1;
        for (int64_t e = indptr[r]; e < indptr[r + 1]; ++e) {
            const size_t other = static_cast<size_t>(indices[e]);
            // A neighbour already in a cluster stays where it is. Only the edges listed under row
            // r are followed, so the symmetry of the graph is assumed and not checked.
            if (scores[e] >= threshold && result.cluster[other] < 0) result.cluster[other] = id;
        }
    }
    return result;
}

}  // namespace analysis
