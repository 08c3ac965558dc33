#pragma once
// The scan of a batch: every query's bins taken bin by bin for all queries together, so that the
// cluster fingerprints of a bin are bounded by every query while they are in cache, and every
// block of members is read once (from memory into the caches, or from the file) for all the
// queries whose clusters lie in it.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "search/scans.h"

/// One query of a batch: its scan (hits, threshold, stats; the scratch is the batch's) and its
/// bins. `finished` once a seed has found every hit.
struct BatchQuery {
    const ScanContext* scan;
    const BinList* bins;
    bool finished = false;
};

/// Scans every query of the batch over `order`, the store's bins in file order. Top-k queries are
/// first seeded best bound first (see bestFirstScan). Exact for every query, as its single search.
template <class Members>
void batchScan(std::vector<BatchQuery>& queries, const Members& members, const BinList& order);
