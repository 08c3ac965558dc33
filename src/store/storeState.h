#pragma once
// What a store file holds, read from its header and bin groups without loading any fingerprint.

#include <cstdint>
#include <string>
#include <vector>

#include "store/moleculeColumns.h"

struct StoreState {
    int formatVersion = 0;
    /// Popcounts of the bins, ascending.
    std::vector<int> bins;
    /// Bins a search scans from their records: never clustered, changed since their last
    /// clustering, or clustered from fewer records than they hold now.
    std::vector<int> unclusteredBins;
    /// The store-wide clustering threshold.
    float threshold = 0;
    uint64_t molecules = 0;
    /// The fingerprint parameters as stored (JSON text), as FingerprintStore reports them.
    std::string fpParams;
    /// The molecule data columns, in declaration order.
    std::vector<moleculecolumns::ColumnSpec> columns;
    /// The shard identity text of a shard of a sharded folder (empty for any other store).
    std::string shardIdentity;
    /// The library identity text of the base of a library with segments (empty for any other store).
    std::string libraryIdentity;
};

/// Describes the store file filename. Reads the root header, the bin list, the molecule count, the
/// data columns' names and types and each bin's clustering marks (for bins without a record of the words they were clustered from,
/// the records' popcount words too). Throws FileNotFoundException for a missing file and
/// std::runtime_error for a file that is not a store, is of a newer format or is damaged where
/// these reads go.
StoreState describeStore(const std::string& filename);
