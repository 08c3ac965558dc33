#pragma once
// The planner: for each popcount bin a scan opens, whether the cluster bounds will rule out enough
// of its members to pay for themselves, or the bin is cheaper scanned in order (memory) or read in
// long sequential pieces (disk) with the working threshold as a floor. A search never pays for the
// index where it cannot help: at low thresholds and for the far neighbours of top-k searches most
// clusters pass their bounds, and reading them one by one costs more than a plain scan.
//
// The rule, per bin, with the working threshold as it is when the bin's turn comes:
// - memory modes: the bounds of a strided sample of kPlannerSamples clusters estimate the share
//   of the bin's members in passing clusters; at kScanShare or more (or when the threshold's
//   common popcount is 0, so no bound can rule anything out) the bin's members are scanned in
//   order, block by block, and no other cluster is bounded;
// - disk mode: every cluster is bounded (the cluster fingerprints are in memory, the members are
//   not); when the passing clusters touch at least kStreamShare of the bin's member chunks, the
//   bin is read from its first to its last passing cluster in pieces of kStreamWords, else in
//   segments of neighbouring clusters.
// Both only choose how to read: every member that can reach the working threshold is compared, so
// the results are exact whichever way a bin goes. They use Similarity::minCommon alone.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "search/scans.h"

namespace planner {

/// Clusters sampled per bin in the memory modes (bins of at most twice as many are bounded whole).
constexpr size_t kPlannerSamples = 64;
/// Share of a bin's members in passing clusters from which the memory modes scan it in order: the
/// clusters' members are read scattered, at about two to three times the cost per member of an
/// ordered scan, plus their bounds and sub-cluster bounds.
constexpr double kScanShare = 0.3;
/// Share of a bin's member chunks touched by passing clusters from which disk mode streams it.
constexpr double kStreamShare = 0.5;
/// Members scanned at a time in an ordered scan of a bin: their common popcounts stay in cache and
/// the floor rises between blocks.
constexpr size_t kScanBlockMembers = 2048;

/// Memory modes: per scan, whether each bin is scanned in order rather than through its cluster
/// bounds. A bin is sampled only while the bins before it in the scan (by decreasing bound, whose
/// shares only fall from one to the next at a given threshold) passed at least half of kScanShare:
/// threshold searches that the index serves well pay for one sample.
class OrderPlanner {
  public:
    /// Whether the bin is scanned in order at minCommon common bits (the working threshold's).
    bool scanInOrder(const ScanContext& scan, const utils::dt_inner_clusters_fingerprints& data, uint64_t minCommon);
    /// Records the share of the bin's members in the `passing` clusters listed in `clusters`.
    void bounded(const SearchIndex& index, const utils::dt_inner_clusters_fingerprints& data, const uint32_t* clusters,
                 size_t passing, size_t stride = 1);

  private:
    double _lastShare = 1.0;
};

/// Scans every member of a bin held in memory in order, block by block, and counts the bin as scanned.
void scanBinInOrder(const ScanContext& scan, const MemberView& members, const utils::dt_inner_clusters_fingerprints& data);

/// Share of the bin's member chunks that the listed clusters (file order) touch.
double chunkShare(const SearchIndex& index, const utils::dt_inner_clusters_fingerprints& data, const uint32_t* clusters,
                  size_t count);

/// Disk mode: scans the listed clusters of a bin (clusters[k] in file order, with common
/// popcount bounds commons[k]) from the file: the ones that still reach the working threshold,
/// streamed when they touch most chunks (see above), else in segments of neighbours.
void scanListedFromFile(const ScanContext& scan, const FileMembers& members,
                        const utils::dt_inner_clusters_fingerprints& data, const uint32_t* clusters,
                        const uint64_t* commons, size_t count);

/// Disk mode, top-k: seeds the floor best bound first (about kSeedMembersPerHit members per hit
/// wanted, at least kSeedMembers), then takes the bins by decreasing bound, each bounded at the
/// floor of its turn and read as scanListedFromFile reads it.
void seededFileScan(const ScanContext& scan, const FileMembers& members, const BinList& bins);
constexpr uint64_t kSeedMembers = 2048;
constexpr uint64_t kSeedMembersPerHit = 32;
/// Members a top-k search for `limit` hits compares best bound first before the planner may scan
/// bins in order.
inline uint64_t seedMembers(size_t limit) { return std::max<uint64_t>(kSeedMembers, kSeedMembersPerHit * limit); }

}  // namespace planner
