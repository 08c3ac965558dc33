#pragma once
// Checking a store file's structure and content, and rebuilding what can be rebuilt from its
// fingerprint records.

#include <string>
#include <vector>

/// What a check found, in plain words.
struct StoreCheckReport {
    /// Damage or inconsistencies: each would make a search or a lookup wrong, or fail.
    std::vector<std::string> problems;
    /// States that are not damage but worth knowing (bins not clustered since their last change,
    /// a saved id map that is out of date and will be rebuilt).
    std::vector<std::string> notes;
    /// What a repair rebuilt.
    std::vector<std::string> repaired;
    /// Problems still present after a repair (only filled by a repair).
    std::vector<std::string> notRepaired;

    /// No problem left: none found, or every one repaired.
    bool ok() const;
};

/// Reads everything in the store file filename: the layout attributes, the popcount bin list, every
/// bin's records and clusters, the molecule table and the saved id map. Every record must be in
/// exactly one cluster of its bin, cluster ranges must lie inside the member array, each cluster's
/// OR must cover its members, popcount words must match the bin and the bits, table rows must point
/// at records holding their molecule, the data columns must hold one valid value per table row in a
/// file that says their format version, and every dataset must read back (which verifies checksums
/// where the file has them). Throws FileNotFoundException for a missing file; a file that cannot be
/// opened is reported as a problem.
///
/// With repair, the file is then opened for writing and what the records determine is rebuilt:
/// the popcount bin list, the clusters of every bin with a cluster problem or not clustered, and
/// the saved id map. The file is checked again afterwards; what remains is in notRepaired.
StoreCheckReport checkStore(const std::string& filename, bool repair);
