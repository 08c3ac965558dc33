#pragma once
// Plain records shared by storage, clustering and search.

#include <cstdint>
#include <string>
#include <vector>

namespace utils {

/// One popcount bin after clustering (clusters and members back to back),
/// or one cluster while a bin is being clustered.
struct dt_inner_clusters_fingerprints {
    int popCount;
    uint64_t num_clusters = 0;
    uint64_t* clusterFp = nullptr;  ///< num_clusters x CFPSize words; word 0 = running end of members
    uint64_t num_fps = 0;
    uint64_t* fp = nullptr;         ///< num_fps x CFPSize words, cluster after cluster
};

/// One molecule on its way into the store.
struct dt_mol_fp_data {
    int popCount;
    uint64_t* fp;        ///< CFPSize words inside a block owned by whoever built the record
    char mol_id[64];
    char smiles[1024];
};

/// Releases the two buffers of a record; the record itself is left as it was.
void free_dt_inner_clusters_fingerprints(dt_inner_clusters_fingerprints& inner_clusters_fingerprints);

/// Milliseconds of the monotonic clock, 0.0 when it cannot be read.
double get_posix_clock_time();

}  // namespace utils
