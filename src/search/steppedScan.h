#pragma once
// The stepped scan: passes over a descending ladder of thresholds, each opening the clusters that
// reach its step and were not scanned before.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "search/planner.h"
#include "search/scans.h"

/// The descending ladder of thresholds of a stepped scan; no allocation.
struct ThresholdLadder {
    float data[11];
    size_t size = 0;
};

/// The tenths 0.9f, 0.8f, ... (each the single-precision product tenth * 0.1f) that are not below
/// the threshold, highest first, then the threshold itself unless it is the last of them.
ThresholdLadder thresholdLadder(float threshold);

/// The stepped scan of one query, one pass (one step of the ladder) at a time: mode
/// "memory-stepped", and the top-k searches of mode "disk", whose passes read each bin's members
/// in file order, so that the clusters of a pass that share a chunk of the file share one read.
template <class Members>
class SteppedPasses {
  public:
    SteppedPasses(const ScanContext& scan, const Members& members, const BinList& bins);

    /// Whether nothing left can reach the working threshold.
    bool done() const;
    /// The highest similarity the next pass may find: below the previous step.
    float nextKey() const { return _step == 0 ? 1.0f : _steps.data[_step - 1]; }
    /// Scans every cluster that reaches the next step and was not scanned before.
    void step();

  private:
    using Left = ScanScratch::Left;
    /// A bin's clusters left to scan: _left[begin, end), in file order.
    struct Opened {
        bool listed = false;
        size_t begin = 0;
        size_t end = 0;
    };

    /// Lists the bin's clusters that may reach the working threshold entryScore, with their common
    /// popcounts.
    void list(const utils::dt_inner_clusters_fingerprints& data, float entryScore, Opened& bin);

    const ScanContext& _scan;
    const Members& _members;
    const BinList& _bins;
    std::vector<Opened> _opened;
    Left* _left;         ///< the scratch's room for the clusters listed
    size_t _listed = 0;  ///< entries of _left in use
    ThresholdLadder _steps;
    size_t _step = 0;
    planner::OrderPlanner _order;
    uint64_t _seedStart;  ///< members compared when the scan began (see planner::seedMembers)
};

/// Every pass of a stepped scan.
template <class Members>
void steppedScan(const ScanContext& scan, const Members& members, const BinList& bins) {
    SteppedPasses<Members> passes(scan, members, bins);
    while (!passes.done()) passes.step();
}
