#pragma once
// Leader clustering of the popcount bins of a store, in memory or disk mode.

#include <H5Cpp.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/buffer.h"
#include "common/layout.h"
#include "common/lib.h"

/// Smallest index in [0, n) for which matches(i) holds, or -1. The OpenMP threads scan contiguous
/// ranges (static schedule); a thread that finds a match requests cancellation, so when the runtime
/// honours it (OMP_CANCELLATION=true) the index found may not be the smallest. An exception thrown
/// by matches never leaves the parallel region: the first one is rethrown after the loop.
template <typename Matches>
long parallelFirstMatch(long n, Matches&& matches) {
    std::atomic<long> best{n};
    std::exception_ptr error;
#pragma omp parallel shared(best, error)
    {
#pragma omp for schedule(static)
        for (long c = 0; c < n; ++c) {
#pragma omp cancellation point for
            if (c > best.load(std::memory_order_relaxed)) continue;
            bool hit = false;
            try {
                hit = matches(c);
            } catch (...) {
#pragma omp critical(kelvaro_parallel_match_error)
                {
                    if (!error) error = std::current_exception();
                }
            }
            if (hit) {
                long current = best.load(std::memory_order_relaxed);
                while (c < current && !best.compare_exchange_weak(current, c, std::memory_order_relaxed)) {
                }
#pragma omp cancel for
            }
        }
    }
    if (error) std::rethrow_exception(error);
    const long found = best.load();
    return found < n ? found : -1;
}

/// Bins of dense fingerprints are clustered at this threshold at least.
inline constexpr float kDenseBinThreshold = 0.8f;

/// The threshold a bin of fingerprints with `popcount` of `fpBits` bits set is clustered at, in a
/// store clustered at storeThreshold. A bin with more than a quarter of the bits set is dense: its
/// clusters' OR fingerprints fill up quickly, and at a low threshold they bound nothing: a search
/// would pass nearly every cluster. Such bins are clustered at kDenseBinThreshold at least; every
/// other bin at the store's threshold.
float binClusteringThreshold(int popcount, size_t fpBits, float storeThreshold);

/// What one clustering run works on: the file's root group, its word layout, the threshold and
/// the popcount bins (ascending) to consider.
struct ClusteringRun {
    H5::Group* root = nullptr;
    FingerprintLayout layout;
    float threshold = 0;
    std::vector<int> bins;
};

class InnerClusteringAgent {
  public:
    /// mode must be "memory", "disk" or "cuda"; anything else throws a plain C string. Each run
    /// brings everything it needs.
    InnerClusteringAgent(std::string mode, bool parallel);

    /// Clusters every bin of the run not yet clustered with the run's threshold.
    void performInnerClusteringAndWrite(const ClusteringRun& run);
    /// Clusters exactly the bins of the run, whatever their state.
    void performInnerClusteringAfterUpdate(const ClusteringRun& run);

    static bool isValidMode(const std::string& mode) { return mode == "memory" || mode == "disk" || mode == "cuda"; }

  private:
    /// One cluster of the bin being clustered.
    struct Cluster {
        FreeBuffer<uint64_t> fp;       ///< cluster compact fingerprint (OR of the members); word 0 = end of members once written
        FreeBuffer<uint64_t> members;  ///< memory mode: the members' compact fingerprints, capacity a power of two
        uint64_t numMembers = 0;
    };
    using ClusterList = std::vector<Cluster>;

    void _addFingerprintToCluster(const uint64_t* currentFP, ClusterList& clusters);
    void _addFingerprintToClusterDiskMemory(const uint64_t* currentFP, uint64_t cfpIndex, ClusterList& clusters,
                                            std::vector<uint64_t>& cFpIndexToClusterID);
    /// Index of a cluster that currentFP matches, or -1.
    int _findMatchingCluster(const uint64_t* currentFP, const ClusterList& clusters) const;
    void _doInnerClustering(int popCount, H5::Group* popcountGroup);
    [[noreturn]] void _doInnerClusteringCUDA(int popCount, H5::Group* popcountGroup);
    void _writeClusters(H5::Group* popCountGroup, ClusterList& clusters);
    void _writeClustersDiskMemory(H5::Group* popCountGroup, ClusterList& clusters,
                                  const std::vector<uint64_t>& cFpIndexToClusterID);
    /// Replaces the bin's "clusters" group and writes "clusterFP" (word 0 of each cluster = end of its
    /// members); memberStarts receives each cluster's first member word and, last, the total.
    std::unique_ptr<H5::Group> _startClustersGroup(H5::Group* popCountGroup, ClusterList& clusters,
                                                   std::vector<uint64_t>& memberStarts);
    /// Writes "clusterIDs" and the bin's threshold attribute, then closes the group.
    void _finishClustersGroup(H5::Group* popCountGroup, H5::Group* clustersGroup, size_t numClusters);
    /// Clusters the run's bins with the framing lines; skipDone leaves bins clustered with the run's threshold.
    void _clusterBins(const ClusteringRun& run, bool skipDone);

    std::string _mode;
    bool _parallel;
    FingerprintLayout _layout;  ///< of the current run
    float _threshold = 0;       ///< of the bin being clustered (see binClusteringThreshold)
};
