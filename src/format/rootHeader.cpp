/*
 * Reads, writes and checks the attributes on a store file's root group. readRootHeader gathers
 * every attribute into a RootHeader without throwing for absent or malformed ones, and records
 * their names in missing or unreadable instead. versionProblem and layoutProblem then turn the
 * gathered values into a reason to refuse the file, or into an empty string. The write functions
 * set a whole header for a new file or single attributes of an existing one, under the same
 * attribute names the reader uses. readRootHeader stores whatever integers it finds, so
 * layoutProblem must pass before the layout is used.
 */
#include "format/rootHeader.h"

#include <limits>

#include "format/h5_utils.h"

namespace fileformat {

// Ties the header's literal to the real int limit, INT_MAX / 64 = 33554431 words, so fpWords * 64
// bits is at most 2147483584 and still fits an int.
static_assert(kMaxFpWords == static_cast<size_t>(std::numeric_limits<int>::max()) / 64);

namespace {

// Reads one attribute with read(); an absent one is listed in missing when that is given, and
// one that cannot be read in unreadable. Either way the target keeps its value.
template <typename Read>
void readAttribute(H5::Group& root, const char* name, RootHeader& header, bool layoutAttribute, Read&& read) {
    // The try covers attrExists as well as read(), so a failing existence check also lists the
    // name as unreadable.
    try {
        if (!root.attrExists(name)) {
            if (layoutAttribute) header.missing.push_back(name);
            return;
        }
        read();
    } catch (const H5::Exception&) {
        header.unreadable.push_back(name);
    }
}

// Opens the attribute only to compare its type class; if opening fails, the exception reaches
// readAttribute, which lists the name as unreadable.
bool isIntegerAttribute(H5::Group& root, const char* name) {
    H5::Attribute attribute = root.openAttribute(name);
    return attribute.getTypeClass() == H5T_INTEGER;
}

void writeInt(H5::Group& root, const char* name, int value) {
    utils::set_scaler_attribute<int>(&root, name, H5::PredType::NATIVE_INT, value);
}

// The layout values are written as 32-bit ints; layoutProblem bounds them far below that.
int storedSize(size_t value) { return static_cast<int>(value); }

}  // namespace

RootHeader readRootHeader(H5::Group& root) {
    RootHeader header;
    try {
        // A magic number that is not the text is no magic number: the file is someone else's.
        header.hasMagic = root.attrExists(kMagicKey) && utils::get_string_attribute(&root, kMagicKey) == kMagicValue;
    } catch (const H5::Exception&) {
        // A magic attribute that cannot be read as a string, or whose check throws, counts the
        // same as no magic.
        header.hasMagic = false;
    }
    // Set before the read so that an absent or non-integer version leaves this value in place;
    // layoutAttribute is false here, so an absent version is not listed in missing.
    header.formatVersion = kUnmarkedFormatVersion;
    readAttribute(root, kFormatVersionAttr, header, false, [&] {
        // A text or a float is no version: reading it as an int would make one up.
        if (!isIntegerAttribute(root, kFormatVersionAttr)) {
            // Listed by the lambda itself, with no exception; versionProblem looks for this name
            // before it looks at the number.
            header.unreadable.push_back(kFormatVersionAttr);
            return;
        }
        header.formatVersion = utils::get_scaler_attribute<int>(&root, kFormatVersionAttr);
    });
    auto readSize = [&](const char* name, size_t& field) {
        // Reset first, so a missing or unreadable size reads as 0, which layoutProblem refuses for
        // idWords and fpWords.
        field = 0;
        // Negative values become huge ones, which layoutProblem refuses like any other.
        readAttribute(root, name, header, true,
                      [&] { field = static_cast<size_t>(utils::get_scaler_attribute<int>(&root, name)); });
    };
    // An absent length keeps the struct default of 0; since (0 + 1) / 8 = 0 never equals an
    // accepted idWords of at least 1, layoutProblem refuses it.
    readAttribute(root, kMolIdMaxLengthAttr, header, true,
                  [&] { header.molIdMaxLength = utils::get_scaler_attribute<int>(&root, kMolIdMaxLengthAttr); });
    readSize(kMolIdOffsetAttr, header.layout.idWords);
    readSize(kFpSizeAttr, header.layout.fpWords);
    readSize(kPopCountIndexAttr, header.layout.popcountIndex);
    readSize(kCfpSizeAttr, header.layout.recordWords);
    // The threshold and the texts are not layout values: an absent one keeps its struct default
    // and is not listed in missing.
    readAttribute(root, kThresholdAttr, header, false,
                  [&] { header.threshold = utils::get_scaler_attribute<float>(&root, kThresholdAttr); });
    readAttribute(root, kFpParamsAttr, header, false,
                  [&] { header.fpParams = utils::get_string_attribute(&root, kFpParamsAttr); });
    readAttribute(root, kInfoAttr, header, false, [&] { header.info = utils::get_string_attribute(&root, kInfoAttr); });
    readAttribute(root, kShardIdentityAttr, header, false,
                  [&] { header.shardIdentity = utils::get_string_attribute(&root, kShardIdentityAttr); });
    readAttribute(root, kLibraryIdentityAttr, header, false,
                  [&] { header.libraryIdentity = utils::get_string_attribute(&root, kLibraryIdentityAttr); });
    return header;
}

void writeRootHeader(H5::Group& root, const RootHeader& header) {
    // Writes kFormatVersion and never reads header.formatVersion; the shard and library identities
    // are not written here, only by their own writers.
    writeMagic(root);
    writeFormatVersion(root, kFormatVersion);
    writeLayout(root, header.molIdMaxLength, header.layout);
    writeThreshold(root, header.threshold);
    utils::set_string_attribute(&root, kFpParamsAttr, header.fpParams);
    writeInfo(root, header.info);
}

void writeFormatVersion(H5::Group& root, int version) { writeInt(root, kFormatVersionAttr, version); }

void writeLayout(H5::Group& root, int molIdMaxLength, const FingerprintLayout& layout) {
    writeInt(root, kMolIdMaxLengthAttr, molIdMaxLength);
    writeInt(root, kFpSizeAttr, storedSize(layout.fpWords));
    writeInt(root, kCfpSizeAttr, storedSize(layout.recordWords));
    writeInt(root, kPopCountIndexAttr, storedSize(layout.popcountIndex));
    writeInt(root, kMolIdOffsetAttr, storedSize(layout.idWords));
}

void writeMagic(H5::Group& root) { utils::set_string_attribute(&root, kMagicKey, kMagicValue); }

void writeInfo(H5::Group& root, const std::string& info) { utils::set_string_attribute(&root, kInfoAttr, info); }

void writeThreshold(H5::Group& root, float threshold) {
    utils::set_scaler_attribute<float>(&root, kThresholdAttr, H5::PredType::NATIVE_FLOAT, threshold);
}

void writeShardIdentity(H5::Group& root, const std::string& identity) {
    utils::set_string_attribute(&root, kShardIdentityAttr, identity);
}

void writeLibraryIdentity(H5::Group& root, const std::string& identity) {
    utils::set_string_attribute(&root, kLibraryIdentityAttr, identity);
}

std::string versionProblem(const RootHeader& header) {
    for (const std::string& name : header.unreadable) {
        if (name == kFormatVersionAttr)
            return std::string("has a root attribute \"") + kFormatVersionAttr + "\" that is not an integer";
    }
    // Version 0 or a negative stored int is refused here; a version above kNewestFormatVersion is
    // refused next, with a message that points to a newer reader.
    if (header.formatVersion < 1)
        return "has an invalid store format version " + std::to_string(header.formatVersion) + " (root attribute \"" +
               kFormatVersionAttr + "\")";
    if (header.formatVersion > kNewestFormatVersion)
        return "was written with store format version " + std::to_string(header.formatVersion) +
               "; this kelvaro reads versions up to " + std::to_string(kNewestFormatVersion) +
               ": open it with a newer kelvaro";
    // Empty means all three checks passed.
    return "";
}

std::string layoutProblem(int molIdMaxLength, const FingerprintLayout& layout) {
    // The limits keep every product of the layout values (bits, words, bytes) inside its type.
    constexpr size_t kMaxIdWords = 8;  // the id fields of the molecule records hold 64 bytes
    // idWords and fpWords are bounded before anything is added, so the sums below cannot overflow:
    // at most 8 + 33554431 + 1 words.
    if (layout.idWords < 1 || layout.idWords > kMaxIdWords)
        return std::string(kMolIdOffsetAttr) + " " + std::to_string(layout.idWords) + " is not between 1 and " +
               std::to_string(kMaxIdWords);
    if (layout.fpWords < 1 || layout.fpWords > kMaxFpWords)
        return std::string(kFpSizeAttr) + " " + std::to_string(layout.fpWords) + " is not between 1 and " +
               std::to_string(kMaxFpWords);
    // Example: idWords 2 and fpWords 16 require popcountIndex 18 and recordWords 19, and then a
    // molIdMaxLength with (molIdMaxLength + 1) / 8 equal to 2, such as 15 or 22; 14 gives 15 / 8 =
    // 1 and is refused.
    if (layout.popcountIndex != layout.idWords + layout.fpWords)
        return std::string(kPopCountIndexAttr) + " " + std::to_string(layout.popcountIndex) + " is not " +
               kMolIdOffsetAttr + " + " + kFpSizeAttr;
    if (layout.recordWords != layout.popcountIndex + 1)
        return std::string(kCfpSizeAttr) + " " + std::to_string(layout.recordWords) + " is not " + kPopCountIndexAttr +
               " + 1";
    // Widened: the stored int may be anything up to INT_MAX.
    if (molIdMaxLength < 0 || static_cast<size_t>((static_cast<long long>(molIdMaxLength) + 1) / 8) != layout.idWords)
        return std::string(kMolIdMaxLengthAttr) + " " + std::to_string(molIdMaxLength) + " does not give " +
               kMolIdOffsetAttr + " " + std::to_string(layout.idWords);
    return "";
}

// Scans once and returns the first problem by position, testing equality before order, so 3, 5, 5,
// 4 reports 5 as listed twice before the drop to 4 is seen. An empty list passes.
std::string binListProblem(const std::vector<int>& popcounts) {
    for (size_t i = 0; i < popcounts.size(); ++i) {
        const int popcount = popcounts[i];
        if (popcount < 0) return "negative popcount " + std::to_string(popcount);
        if (i > 0 && popcount == popcounts[i - 1]) return "popcount " + std::to_string(popcount) + " is listed twice";
        if (i > 0 && popcount < popcounts[i - 1]) return "popcounts are not in ascending order";
    }
    return "";
}

}  // namespace fileformat
