#pragma once
// Every name and size that a database file holds: stored files depend on each of them, so they
// are spelled once, here.

#include <cstddef>
#include <string>

namespace fileformat {

// Root attributes.
inline constexpr char kMagicKey[] = "magic-number";
inline constexpr char kMagicValue[] = "kelvaro-search-892167801775531034751912048751";
inline constexpr char kMolIdMaxLengthAttr[] = "molIdMaxLength";
inline constexpr char kFpSizeAttr[] = "fpSize";  ///< fingerprint words, as 32-bit int, like the three below
inline constexpr char kCfpSizeAttr[] = "CFPSize";
inline constexpr char kPopCountIndexAttr[] = "CFPPopCountIndex";
inline constexpr char kMolIdOffsetAttr[] = "molIdOffset";
/// On the root: the store's threshold; on a bin group: the threshold its clusters were made with.
inline constexpr char kThresholdAttr[] = "innerClusteringThreshold";
/// On a bin group: the length in words of "cfpData" when its clusters were made.
inline constexpr char kClusteredWordsAttr[] = "clusteredWords";
inline constexpr char kFpParamsAttr[] = "fp_params";
inline constexpr char kInfoAttr[] = "info";
/// A shard of a sharded folder records which folder, shard and generation it belongs to (a JSON
/// text written by the package). Additive: readers that do not know it ignore it.
inline constexpr char kShardIdentityAttr[] = "shardIdentity";
/// The base file of a library with segments records the library's id and the manifest generation
/// it was compacted through (a JSON text written by the package). Additive, like shardIdentity.
inline constexpr char kLibraryIdentityAttr[] = "libraryIdentity";
/// On the root: the store format version the file was written with (integer).
inline constexpr char kFormatVersionAttr[] = "formatVersion";

// Versions. A file carries the version of the format it was written in; a reader refuses a
// version newer than the one it knows instead of misreading it. Version 2 adds the molecule data
// columns: a store gets it when its first column is declared, so that a reader that does not know
// columns refuses the file instead of rewriting it without them; a store without columns stays 1.
inline constexpr int kFormatVersion = 1;          ///< the version of a new file, and of any file without columns
inline constexpr int kColumnsFormatVersion = 2;   ///< the version of a file that holds molecule data columns
inline constexpr int kNewestFormatVersion = 2;    ///< the newest version this code reads
inline constexpr int kUnmarkedFormatVersion = 1;  ///< the version of a file without the attribute
/// What a text attribute reads as when the file lacks it.
inline constexpr char kAbsentText[] = "not-found";

// The popcount bins.
inline constexpr char kPopCountArray[] = "popCountArray";  ///< ascending popcounts of the bins (int)
inline constexpr char kPopCountBinsGroup[] = "popCountBins";
inline constexpr char kBinGroupPrefix[] = "popCountBin_";  ///< followed by the popcount in decimal
inline constexpr char kCfpData[] = "cfpData";              ///< a bin's compact fingerprints in append order

// A bin's clusters.
inline constexpr char kClustersGroup[] = "clusters";
inline constexpr char kClusterFp[] = "clusterFP";              ///< cluster compact fingerprints
inline constexpr char kClusterMembers[] = "fpArrayInCluster";  ///< members, cluster after cluster
inline constexpr char kClusterIds[] = "clusterIDs";

// The molecule tables.
inline constexpr char kMoleculeTable[] = "MoleculeDataTable";
inline constexpr char kMolIdIndexTable[] = "MolIdIndexTable";
inline constexpr const char* kMoleculeTableFields[4] = {"ID", "popcount", "fpIndex", "SMILES"};
inline constexpr const char* kMolIdIndexTableFields[2] = {"ID", "index"};

// Molecule data columns: typed values per molecule, row r of every column belonging to row r of
// "MoleculeDataTable". Each column is a group "column_<k>" (k = 0, 1, ... in declaration order)
// of the columns group, with the attributes kColumnNameAttr (its UTF-8 name) and kColumnTypeAttr.
//   number: "values", float64, one per row, NaN for a missing value.
//   text:   "ends", uint64, one per row: the end of the row's value in "bytes", which holds the
//           UTF-8 bytes of every row's value back to back (row r spans [ends[r-1], ends[r]), with
//           ends[-1] = 0); an empty value is a missing one.
// Every dataset is chunked, extendible and carries the Fletcher32 checksum.
inline constexpr char kColumnsGroup[] = "MoleculeColumns";
inline constexpr char kColumnGroupPrefix[] = "column_";  ///< followed by the column's position in decimal
inline constexpr char kColumnNameAttr[] = "name";
inline constexpr char kColumnTypeAttr[] = "type";
inline constexpr char kColumnTypeNumber[] = "number";
inline constexpr char kColumnTypeText[] = "text";
inline constexpr char kColumnValues[] = "values";
inline constexpr char kColumnTextEnds[] = "ends";
inline constexpr char kColumnTextBytes[] = "bytes";
inline constexpr size_t kMaxColumnNameBytes = 64;     ///< UTF-8 bytes of a column name
inline constexpr size_t kMaxColumnTextBytes = 4096;   ///< UTF-8 bytes of one text value
inline constexpr size_t kMaxColumns = 256;            ///< columns of one store
inline constexpr size_t kColumnChunkRows = 4096;      ///< rows per chunk of "values" and "ends"
inline constexpr size_t kColumnTextChunkBytes = 32 * 1024;  ///< bytes per chunk of "bytes"

inline std::string columnGroupName(size_t position) { return kColumnGroupPrefix + std::to_string(position); }

// Objects the library refuses to unlink are renamed with these suffixes and a random tail.
inline constexpr char kGroupAsideSuffix[] = "_toBeRemove_";
inline constexpr char kDatasetAsideSuffix[] = "_toBeRemove_-";

// Chunking.
/// Word datasets are chunked in whole compact fingerprints of at most this many bytes (one when a
/// compact fingerprint is larger), sized by the data they hold when created.
inline constexpr size_t kMaxWordChunkBytes = 32 * 1024;
/// Cluster member arrays ("fpArrayInCluster") take smaller chunks: a disk-mode search reads one
/// cluster (a few kilobytes) at a time, and every read fetches and checks whole chunks.
inline constexpr size_t kMaxMemberChunkBytes = 8 * 1024;
inline constexpr size_t kTableChunkRows = 1000;    ///< rows per chunk of both molecule tables
inline constexpr int kTableCompression = 1;        ///< deflate level of both molecule tables

inline std::string binGroupName(int popCount) { return kBinGroupPrefix + std::to_string(popCount); }

/// The popcount of a bin group's name; false for any other name (objects moved aside, for one).
inline bool parseBinGroupName(const std::string& name, int& popCount) {
    const size_t prefix = sizeof(kBinGroupPrefix) - 1;
    if (name.compare(0, prefix, kBinGroupPrefix) != 0) return false;
    const std::string digits = name.substr(prefix);
    // Nine digits at most: the value fits an int; a leading zero is another name.
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const int value = std::stoi(digits);
    if (binGroupName(value) != name) return false;
    popCount = value;
    return true;
}

/// Modes "w" and "a" may change the file; "r" and anything else may not.
inline bool isWritableMode(const std::string& mode) { return mode == "w" || mode == "a"; }

}  // namespace fileformat
