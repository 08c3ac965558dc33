#pragma once
// Butina (sphere exclusion) clustering of a neighbour graph.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace analysis {

struct ButinaClusters {
    std::vector<int64_t> cluster;   ///< cluster of each row, numbered in the order the clusters are made
    std::vector<uint8_t> centroid;  ///< 1 for the row that made its cluster
};

/// Clusters the `count` rows of a symmetric neighbour graph in CSR form (row r's neighbours are
/// indices[indptr[r] .. indptr[r + 1]) with their similarities in scores; no self pairs), keeping
/// the edges of similarity at least `threshold`. Rows are taken by their number of such
/// neighbours, most first, ties by the lower row; a row not yet in a cluster makes a new one
/// with every neighbour not yet in a cluster. Throws std::invalid_argument for an index outside
/// the rows or an indptr that is not ascending.
ButinaClusters butina(const int64_t* indptr, const int32_t* indices, const float* scores, size_t count,
                      float threshold);

}  // namespace analysis
