#pragma once
// The root header of a store file: the magic number, the store format version, the compact
// fingerprint layout, the clustering threshold, the fingerprint parameters and the free-form info.
// The store's writer and loader, the checker and the state query read and write it only here.

#include <H5Cpp.h>

#include <string>
#include <vector>

#include "format/fileFormat.h"
#include "common/layout.h"

namespace fileformat {

struct RootHeader {
    bool hasMagic = false;
    /// kUnmarkedFormatVersion when the file carries no version attribute.
    int formatVersion = kFormatVersion;
    int molIdMaxLength = 0;
    /// As stored; check layoutProblem before any arithmetic on it.
    FingerprintLayout layout;
    float threshold = 0;
    std::string fpParams = kAbsentText;
    std::string info = kAbsentText;
    /// Empty when the file is no shard of a sharded folder.
    std::string shardIdentity;
    /// Empty unless the file is the base of a library with segments.
    std::string libraryIdentity;
    /// Layout attributes the file lacks (each reads as 0).
    std::vector<std::string> missing;
    /// Attributes present but not readable as their type (each keeps the value above).
    std::vector<std::string> unreadable;
};

/// Reads every root attribute; absent and unreadable ones are listed, never thrown. Throws only
/// when the root group itself cannot be read.
RootHeader readRootHeader(H5::Group& root);

/// Writes the whole header of a new file: the magic number, kFormatVersion (whatever
/// header.formatVersion says) and every other field.
void writeRootHeader(H5::Group& root, const RootHeader& header);

/// Rewrites single fields of the header of an existing file.
void writeMagic(H5::Group& root);
void writeInfo(H5::Group& root, const std::string& info);
void writeThreshold(H5::Group& root, float threshold);
/// Sets the store format version (a store that gains data columns becomes kColumnsFormatVersion).
void writeFormatVersion(H5::Group& root, int version);
/// Rewrites the id length and the compact fingerprint layout (a store whose ids were widened).
void writeLayout(H5::Group& root, int molIdMaxLength, const FingerprintLayout& layout);
void writeShardIdentity(H5::Group& root, const std::string& identity);
void writeLibraryIdentity(H5::Group& root, const std::string& identity);

/// The largest fpSize (in 64-bit words) whose bit count and every product computed from it fit an int.
inline constexpr size_t kMaxFpWords = 2147483647 / 64;

/// Why this code cannot read a file with this header's version, completing a sentence that
/// names the file ("... was written with store format version 3; this kelvaro reads versions up
/// to 2: ..."); empty when it can.
std::string versionProblem(const RootHeader& header);

/// Why the layout cannot be used (a damaged file may hold anything), as "<attribute> <value> is
/// not ..."; empty when it is consistent and small enough for every product computed from it.
/// Checks in an order that does no arithmetic on an unchecked value.
std::string layoutProblem(int molIdMaxLength, const FingerprintLayout& layout);

/// Why a stored popcount bin list is unusable (negative, repeated or unordered entries); empty
/// when it is strictly ascending and non-negative.
std::string binListProblem(const std::vector<int>& popcounts);

}  // namespace fileformat
