// The HDF5 helper layer against real files in a private temporary directory.

#include <gtest/gtest.h>

#include <H5Cpp.h>

#include <cctype>
#include <climits>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "format/h5_utils.h"
#include "test_fixtures.h"

namespace {

// Each compact fingerprint here is 19 words, or 152 bytes, and chunk and size expectations below
// are multiples of it (3 fingerprints = 57 words).
constexpr hsize_t kCFPSize = 19;  // 2 id words, 16 fingerprint words, 1 popcount word
// Fill value for buffers, so a word still holding it shows the code under test never wrote there.
constexpr uint64_t kSentinel = 0xA5A5A5A5A5A5A5A5ULL;

using GroupPtr = std::unique_ptr<H5::Group>;

// A fresh HDF5 file in the test's own temporary directory.
class H5TempFile : public kelvaro_test::TempDirTest {
protected:
    // When the base SetUp fails its directory assertion, HasFatalFailure stops the file from being
    // created under a path that does not exist.
    void SetUp() override {
        TempDirTest::SetUp();
        if (HasFatalFailure()) return;
        path_ = file("test.h5");
        open(H5F_ACC_TRUNC);
    }

    // The file is closed here, before the directory goes.
    void TearDown() override { closeFile(); }

    // Keeps the root group open next to the file; the tests pass root() to the helpers under test.
    void open(unsigned flags) {
        file_ = std::make_unique<H5::H5File>(path_, flags);
        root_ = std::make_unique<H5::Group>(file_->openGroup("/"));
    }

    // Closes and reopens the file, so that reads come from disk rather than from open handles.
    void reopen() {
        // Reopens read-write, because tests go on writing after a reopen (an empty dataset is
        // added after one).
        closeFile();
        open(H5F_ACC_RDWR);
    }

    // The group is closed before the file. The null checks let TearDown run when SetUp never
    // opened anything.
    void closeFile() {
        if (root_) root_->close();
        root_.reset();
        if (file_) file_->close();
        file_.reset();
    }

    H5::Group* root() { return root_.get(); }

    // H5Lexists is negative on error and zero when the link is absent, so only a positive result
    // counts as existing.
    static bool linkExists(H5::Group* group, const std::string& path) {
        return H5Lexists(group->getId(), path.c_str(), H5P_DEFAULT) > 0;
    }

    // Every word of a rank-1 dataset, read with the plain HDF5 API.
    static std::vector<uint64_t> readWords(H5::Group* group, const std::string& name) {
        // Reads through the plain HDF5 API, so checks do not depend on the helpers under test.
        H5::DataSet dataset = group->openDataSet(name);
        hsize_t dims[1] = {0};
        dataset.getSpace().getSimpleExtentDims(dims);
        std::vector<uint64_t> words(dims[0]);
        // A zero-length dataset is not read at all; the returned vector is just empty.
        if (dims[0] > 0) dataset.read(words.data(), H5::PredType::NATIVE_UINT64);
        return words;
    }

    struct WordDatasetShape {
        hsize_t size;
        hsize_t maxSize;
        H5D_layout_t layout;
        hsize_t chunk;  // 0 unless chunked
        bool uint64;
        bool checksummed;  // Fletcher32 filter present
    };

    // Value-initialising shape leaves chunk at 0 for a layout that is not chunked. The Fletcher32
    // probe counts only a non-negative H5Pget_filter_by_id2 result as the filter being present.
    static WordDatasetShape shapeOf(H5::Group* group, const std::string& name) {
        H5::DataSet dataset = group->openDataSet(name);
        WordDatasetShape shape{};
        H5::DataSpace space = dataset.getSpace();
        // A non-EXPECT failure here would abort the helper; EXPECT records the wrong rank and the
        // shape is still returned.
        EXPECT_EQ(space.getSimpleExtentNdims(), 1);
        space.getSimpleExtentDims(&shape.size, &shape.maxSize);
        H5::DSetCreatPropList props = dataset.getCreatePlist();
        shape.layout = props.getLayout();
        if (shape.layout == H5D_CHUNKED) props.getChunk(1, &shape.chunk);
        shape.uint64 = dataset.getDataType() == H5::PredType::NATIVE_UINT64;
        shape.checksummed = props.allFiltersAvail() && H5Pget_filter_by_id2(props.getId(), H5Z_FILTER_FLETCHER32,
                                                                            nullptr, nullptr, nullptr, 0, nullptr,
                                                                            nullptr) >= 0;
        return shape;
    }

    // Distinct words that use all 64 bits.
    static std::vector<uint64_t> patternWords(size_t n, uint64_t salt) {
        std::vector<uint64_t> words(n);
        // The multiplier is odd, so (i+1) × multiplier takes distinct values modulo 2^64 for
        // distinct i. XOR with one salt keeps them distinct, and different salts give different
        // sequences.
        for (size_t i = 0; i < n; ++i) words[i] = (i + 1) * 0x9E3779B97F4A7C15ULL ^ salt;
        return words;
    }

    std::string path_;
    std::unique_ptr<H5::H5File> file_;
    std::unique_ptr<H5::Group> root_;
};

// ------------------------------------------------------------------ groups

using H5Groups = H5TempFile;

TEST_F(H5Groups, CreateOrOpenGroupCreatesMissingGroup) {
    GroupPtr group(utils::createOrOpenGroup(root(), "popCountBins"));
    ASSERT_NE(group, nullptr);
    EXPECT_TRUE(linkExists(root(), "popCountBins"));
    EXPECT_EQ(root()->childObjType("popCountBins"), H5O_TYPE_GROUP);
    EXPECT_EQ(group->getNumObjs(), 0u);
}

// The first handle goes out of scope before the second call, so that call opens the group from the
// file and not through a live handle.
TEST_F(H5Groups, CreateOrOpenGroupOpensExistingGroupWithItsContent) {
    {
        GroupPtr first(utils::createOrOpenGroup(root(), "bins"));
        first->createGroup("popCountBin_7").close();
    }
    GroupPtr again(utils::createOrOpenGroup(root(), "bins"));
    EXPECT_TRUE(linkExists(again.get(), "popCountBin_7"));
    EXPECT_EQ(again->getNumObjs(), 1u);
    // Opening again must not add a second object to the root.
    EXPECT_EQ(root()->getNumObjs(), 1u);
}

// The old group holds a child group, a dataset and an attribute. After replacement none of them
// may remain, and the reopen shows the empty group is what reached the disk.
TEST_F(H5Groups, RemoveAndOpenGroupReplacesGroupWithEmptyOne) {
    {
        GroupPtr old(utils::createOrOpenGroup(root(), "clusters"));
        old->createGroup("inner").close();
        const std::vector<uint64_t> words = patternWords(kCFPSize, 1);
        utils::appendFingerPrintDatasetToH5(old.get(), "clusterFP", words.data(), words.size(), kCFPSize);
        utils::set_scaler_attribute<int>(old.get(), "n", H5::PredType::NATIVE_INT, 3);
    }
    GroupPtr fresh(utils::removeAndOpenGroup(root(), "clusters"));
    EXPECT_EQ(fresh->getNumObjs(), 0u);
    EXPECT_EQ(fresh->getNumAttrs(), 0);
    EXPECT_FALSE(linkExists(root(), "clusters/inner"));
    EXPECT_FALSE(linkExists(root(), "clusters/clusterFP"));
    EXPECT_EQ(root()->getNumObjs(), 1u) << "the old group must be gone, not moved aside";

    // The group handle is dropped before reopen closes the file.
    fresh.reset();
    reopen();
    EXPECT_TRUE(linkExists(root(), "clusters"));
    EXPECT_FALSE(linkExists(root(), "clusters/clusterFP"));
}

TEST_F(H5Groups, RemoveAndOpenGroupCreatesMissingGroup) {
    GroupPtr group(utils::removeAndOpenGroup(root(), "clusters"));
    EXPECT_TRUE(linkExists(root(), "clusters"));
    EXPECT_EQ(group->getNumObjs(), 0u);
}

// ------------------------------------------------------------------ scalar attributes

template <typename T>
struct AttributeSamples;

template <>
struct AttributeSamples<int> {
    static H5::PredType type() { return H5::PredType::NATIVE_INT; }
    // The samples include zero, a negative value and both int extremes, so sign and full width
    // must survive the round trip.
    static std::vector<int> values() { return {42, 0, -7, INT_MAX, INT_MIN}; }
};

template <>
struct AttributeSamples<float> {
    static H5::PredType type() { return H5::PredType::NATIVE_FLOAT; }
    static std::vector<float> values() { return {0.15f, 0.0f, -2.5f, 1e-30f, 0.8f}; }
};

template <>
struct AttributeSamples<unsigned long> {
    static H5::PredType type() { return H5::PredType::NATIVE_ULONG; }
    // (1ul << 40) + 3 needs more than 32 bits, so the round trip shows no narrowing to int.
    static std::vector<unsigned long> values() { return {19, 0, (1ul << 40) + 3, ULONG_MAX}; }
};

template <typename T>
class ScalarAttributes : public H5TempFile {};

using AttributeTypes = ::testing::Types<int, float, unsigned long>;
TYPED_TEST_SUITE(ScalarAttributes, AttributeTypes);

// Each write replaces the attribute under the same name: the count stays 1 and the stored type is
// the one requested. The reopen shows the last value is the one kept on disk.
TYPED_TEST(ScalarAttributes, RoundTripAndReplaceUnderOneName) {
    using Samples = AttributeSamples<TypeParam>;
    for (const TypeParam value : Samples::values()) {
        EXPECT_TRUE(utils::set_scaler_attribute<TypeParam>(this->root(), "value", Samples::type(), value));
        EXPECT_EQ(utils::get_scaler_attribute<TypeParam>(this->root(), "value"), value);
        EXPECT_EQ(this->root()->getNumAttrs(), 1);
        EXPECT_TRUE(this->root()->openAttribute("value").getDataType() == Samples::type());
    }
    this->reopen();
    EXPECT_EQ(utils::get_scaler_attribute<TypeParam>(this->root(), "value"), Samples::values().back());
}

TYPED_TEST(ScalarAttributes, AbsentAttributeReadsZero) {
    utils::set_scaler_attribute<int>(this->root(), "other", H5::PredType::NATIVE_INT, 5);
    // Reading an absent attribute gives 0 and must not create it.
    EXPECT_EQ(utils::get_scaler_attribute<TypeParam>(this->root(), "value"), TypeParam(0));
    EXPECT_FALSE(this->root()->attrExists("value"));
}

using H5Attributes = H5TempFile;

TEST_F(H5Attributes, UnsignedLongWrittenAsNativeIntKeepsLow32Bits) {
    // The value is 3 × 2^32 + 19. A 4-byte NATIVE_INT attribute keeps only the low 32 bits, so
    // both int and unsigned long reads give 19.
    const unsigned long value = (3ul << 32) + 19;
    utils::set_scaler_attribute<unsigned long>(root(), "CFPSize", H5::PredType::NATIVE_INT, value);
    EXPECT_EQ(root()->openAttribute("CFPSize").getDataType().getSize(), 4u);
    EXPECT_EQ(utils::get_scaler_attribute<int>(root(), "CFPSize"), 19);
    EXPECT_EQ(utils::get_scaler_attribute<unsigned long>(root(), "CFPSize"), 19ul);
}

TEST_F(H5Attributes, AbsentStringAttributeReadsNotFound) {
    utils::set_string_attribute(root(), "info", "x");
    // The absent string attribute reads as the literal "not-found", not as an empty string.
    EXPECT_EQ(utils::get_string_attribute(root(), "fp_params"), "not-found");
    EXPECT_FALSE(root()->attrExists("fp_params"));
}

TEST_F(H5Attributes, StringAttributeRoundTripsAndReplaces) {
    // The cases cover an empty string, JSON with quotes, a newline, multi-byte UTF-8 and a
    // 5000-character string, each stored as a variable-length string.
    const std::vector<std::string> values = {
        "abc", "", "{\"radius\": 2, \"fpSize\": 1024}", "two\nlines and spaces", "\xc3\x9cnic\xc3\xb6" "de",
        std::string(5000, 'k')};
    for (const std::string& value : values) {
        EXPECT_TRUE(utils::set_string_attribute(root(), "info", value));
        EXPECT_EQ(utils::get_string_attribute(root(), "info"), value);
        EXPECT_EQ(root()->getNumAttrs(), 1);
        EXPECT_TRUE(root()->openAttribute("info").getStrType().isVariableStr());
    }
    reopen();
    EXPECT_EQ(utils::get_string_attribute(root(), "info"), values.back());
}

// ------------------------------------------------------------------ whole datasets

using H5WholeDatasets = H5TempFile;

// The dataset is one checksummed chunk the length of the data (5) with a fixed maximum. The
// shorter second write replaces it, and only one object stays under the root.
TEST_F(H5WholeDatasets, AddDataSetWritesAndReplacesWithNewLength) {
    const std::vector<int> first = {3, 5, 7, 11, 13};
    utils::addDataSetToH5(root(), "popCountArray", H5::PredType::NATIVE_INT, first.data(), {first.size()});
    std::vector<int> read;
    ASSERT_TRUE(utils::readDataSetFromH5<int>(root(), "popCountArray", H5::PredType::NATIVE_INT, read));
    EXPECT_EQ(read, first);
    // One checksummed chunk holding the whole dataset, which stays fixed-size.
    const WordDatasetShape shape = shapeOf(root(), "popCountArray");
    EXPECT_EQ(shape.layout, H5D_CHUNKED);
    EXPECT_EQ(shape.chunk, first.size());
    EXPECT_EQ(shape.maxSize, first.size());
    EXPECT_TRUE(shape.checksummed);

    const std::vector<int> second = {-1, 0, 2};
    utils::addDataSetToH5(root(), "popCountArray", H5::PredType::NATIVE_INT, second.data(), {second.size()});
    ASSERT_TRUE(utils::readDataSetFromH5<int>(root(), "popCountArray", H5::PredType::NATIVE_INT, read));
    EXPECT_EQ(read, second);
    EXPECT_EQ(root()->getNumObjs(), 1u) << "the old dataset must be gone, not moved aside";

    reopen();
    ASSERT_TRUE(utils::readDataSetFromH5<int>(root(), "popCountArray", H5::PredType::NATIVE_INT, read));
    EXPECT_EQ(read, second);

    // An empty dataset has nothing to checksum and keeps the contiguous layout.
    utils::addDataSetToH5(root(), "clusterIDs", H5::PredType::NATIVE_INT, nullptr, {0});
    EXPECT_EQ(shapeOf(root(), "clusterIDs").layout, H5D_CONTIGUOUS);
    ASSERT_TRUE(utils::readDataSetFromH5<int>(root(), "clusterIDs", H5::PredType::NATIVE_INT, read));
    EXPECT_TRUE(read.empty());
}

TEST_F(H5WholeDatasets, AddDataSetOfZeroLengthReadsBackEmpty) {
    const std::vector<int> some = {1, 2};
    utils::addDataSetToH5(root(), "clusterIDs", H5::PredType::NATIVE_INT, some.data(), {some.size()});
    utils::addDataSetToH5(root(), "clusterIDs", H5::PredType::NATIVE_INT, nullptr, {0});
    EXPECT_TRUE(linkExists(root(), "clusterIDs"));
    // The output is filled beforehand, so the test shows the read resizes it to the dataset's zero
    // length.
    std::vector<int> read = {9, 9, 9};
    ASSERT_TRUE(utils::readDataSetFromH5<int>(root(), "clusterIDs", H5::PredType::NATIVE_INT, read));
    EXPECT_TRUE(read.empty());
}

TEST_F(H5WholeDatasets, UnsignedLongDatasetKeepsAll64Bits) {
    const std::vector<unsigned long> values = {0, 1ul << 40, ULONG_MAX, 12345};
    utils::addDataSetToH5(root(), "wide", H5::PredType::NATIVE_ULONG, values.data(), {values.size()});
    std::vector<unsigned long> read;
    ASSERT_TRUE(utils::readDataSetFromH5<unsigned long>(root(), "wide", H5::PredType::NATIVE_ULONG, read));
    EXPECT_EQ(read, values);
}

TEST_F(H5WholeDatasets, ReadDataSetOfAbsentNameLeavesOutputAlone) {
    std::vector<int> output = {7, 8, 9};
    // An absent dataset returns false and leaves the output's old contents as they were.
    EXPECT_FALSE(utils::readDataSetFromH5<int>(root(), "popCountArray", H5::PredType::NATIVE_INT, output));
    EXPECT_EQ(output, (std::vector<int>{7, 8, 9}));
}

TEST_F(H5WholeDatasets, ReadDataSetFitsOutputToDatasetLength) {
    const std::vector<int> stored = {4, 8, 15, 16};
    utils::addDataSetToH5(root(), "ids", H5::PredType::NATIVE_INT, stored.data(), {stored.size()});
    // Starting sizes below, equal to and above the stored length all end at exactly 4 values.
    for (size_t initial : {0u, 2u, 4u, 10u}) {
        std::vector<int> output(initial, -3);
        ASSERT_TRUE(utils::readDataSetFromH5<int>(root(), "ids", H5::PredType::NATIVE_INT, output));
        EXPECT_EQ(output, stored) << "initial size " << initial;
    }
}

// ------------------------------------------------------------------ word datasets

using H5WordDatasets = H5TempFile;

// 3 fingerprints (57 words) get an unlimited maximum and chunks of 2 fingerprints (38 words).
// Appending 2 more gives 95 words, and the later CFPSize of 41 is ignored.
TEST_F(H5WordDatasets, AppendCreatesChunkedExtendibleDatasetAndExtendsIt) {
    const std::vector<uint64_t> first = patternWords(3 * kCFPSize, 0);
    utils::appendFingerPrintDatasetToH5(root(), "cfpData", first.data(), first.size(), kCFPSize);
    WordDatasetShape shape = shapeOf(root(), "cfpData");
    EXPECT_EQ(shape.size, 57u);
    EXPECT_EQ(shape.maxSize, H5S_UNLIMITED);
    EXPECT_EQ(shape.layout, H5D_CHUNKED);
    EXPECT_EQ(shape.chunk, 2 * kCFPSize) << "a growing dataset of 3 fingerprints gets chunks of 2";
    EXPECT_TRUE(shape.uint64);
    EXPECT_TRUE(shape.checksummed);
    EXPECT_EQ(readWords(root(), "cfpData"), first);
    EXPECT_EQ(utils::sizeOfFingerPrintDatasetInH5(root(), "cfpData"), 57u);

    // A different CFPSize on a later append does not change the existing chunking.
    const std::vector<uint64_t> second = patternWords(2 * kCFPSize, 0xFFFF0000FFFF0000ULL);
    utils::appendFingerPrintDatasetToH5(root(), "cfpData", second.data(), second.size(), 41);
    shape = shapeOf(root(), "cfpData");
    EXPECT_EQ(shape.size, 95u);
    EXPECT_EQ(shape.chunk, 2 * kCFPSize);

    reopen();
    const std::vector<uint64_t> words = readWords(root(), "cfpData");
    ASSERT_EQ(words.size(), 95u);
    // The first 57 words must be the first append and the rest the second, in order.
    EXPECT_EQ(std::vector<uint64_t>(words.begin(), words.begin() + 57), first);
    EXPECT_EQ(std::vector<uint64_t>(words.begin() + 57, words.end()), second);
    EXPECT_EQ(utils::sizeOfFingerPrintDatasetInH5(root(), "cfpData"), 95u);
}

TEST_F(H5WordDatasets, CreateEmptyFpDatasetMakesWritableExtendibleDataset) {
    // Creates 2 fingerprints' worth (38 words) of room, all in one chunk, which fingerprints can
    // then be written into by word index.
    utils::createEmptyFpDataset(root(), "fpArrayInCluster", 2 * kCFPSize, kCFPSize);
    WordDatasetShape shape = shapeOf(root(), "fpArrayInCluster");
    EXPECT_EQ(shape.size, 38u);
    EXPECT_EQ(shape.maxSize, H5S_UNLIMITED);
    EXPECT_EQ(shape.chunk, 38u) << "a dataset written once is one chunk when it fits";
    EXPECT_TRUE(shape.uint64);

    const std::vector<uint64_t> a = patternWords(kCFPSize, 1), b = patternWords(kCFPSize, 2);
    // The second slot is written before the first to show each write lands at its own offset. The
    // append then grows the dataset to 57 words.
    ASSERT_TRUE(utils::updateFingerprintAtIndex(root(), "fpArrayInCluster", kCFPSize, kCFPSize, b.data()));
    ASSERT_TRUE(utils::updateFingerprintAtIndex(root(), "fpArrayInCluster", 0, kCFPSize, a.data()));
    const std::vector<uint64_t> extra = patternWords(kCFPSize, 3);
    utils::appendFingerPrintDatasetToH5(root(), "fpArrayInCluster", extra.data(), extra.size(), kCFPSize);

    std::vector<uint64_t> expected = a;
    expected.insert(expected.end(), b.begin(), b.end());
    expected.insert(expected.end(), extra.begin(), extra.end());
    EXPECT_EQ(readWords(root(), "fpArrayInCluster"), expected);
}

TEST_F(H5WordDatasets, CreateEmptyFpDatasetLeavesExistingDatasetAlone) {
    const std::vector<uint64_t> words = patternWords(3 * kCFPSize, 5);
    utils::appendFingerPrintDatasetToH5(root(), "clusterFP", words.data(), words.size(), kCFPSize);
    // The existing 57 words must keep their size and content even though a smaller size is asked
    // for.
    utils::createEmptyFpDataset(root(), "clusterFP", 10, kCFPSize);
    EXPECT_EQ(utils::sizeOfFingerPrintDatasetInH5(root(), "clusterFP"), 57u);
    EXPECT_EQ(readWords(root(), "clusterFP"), words);
}

// Chunk lengths, in fingerprints, for a compact fingerprint of 19 words (152 bytes: at most 215
// per 32 KiB chunk) and of 4100 words (32,800 bytes: larger than the byte cap on its own).
struct ChunkRuleCase {
    // The compact fingerprint size in words.
    hsize_t cfpSize;
    // The number of fingerprints in the dataset.
    hsize_t records;
    // Whether the dataset is expected to grow after its first write.
    bool grows;
    // The expected chunk length, in fingerprints.
    hsize_t chunkRecords;
};

std::ostream& operator<<(std::ostream& os, const ChunkRuleCase& c) {
    return os << c.records << " x " << c.cfpSize << (c.grows ? " growing" : " written once");
}

class WordChunkRule : public ::testing::TestWithParam<ChunkRuleCase> {};

TEST_P(WordChunkRule, ChunksFollowTheData) {
    const ChunkRuleCase& c = GetParam();
    // wordChunkLength takes the total word count, the fingerprint size and whether the dataset
    // grows, and returns a chunk length in words.
    const hsize_t chunk = utils::wordChunkLength(c.records * c.cfpSize, c.cfpSize, c.grows);
    EXPECT_EQ(chunk, c.chunkRecords * c.cfpSize);
    EXPECT_EQ(chunk % c.cfpSize, 0u) << "chunks hold whole compact fingerprints";
    // The one exception to the 32 KiB cap: a 4100-word fingerprint (32,800 bytes) is over it
    // alone, so its chunk is one fingerprint.
    EXPECT_TRUE(chunk * 8 <= 32 * 1024 || chunk == c.cfpSize) << "at most 32 KiB unless one fingerprint is larger";
    if (c.records > 0) {
        // What the chunks of the first write allocate beyond the data: nothing but rounding for data
        // written once, at most half the data for a dataset that grows.
        const hsize_t chunks = (c.records * c.cfpSize + chunk - 1) / chunk;
        const hsize_t unused = chunks * chunk - c.records * c.cfpSize;
        // For growing data the waste bound is half. For example, 215 growing records get chunks of
        // 108, so 2 chunks hold 216 and 19 unused words × 2 ≤ 215 × 19.
        if (c.grows)
            EXPECT_LE(2 * unused, c.records * c.cfpSize);
        else
            EXPECT_LT(unused, chunks * c.cfpSize);
    }
}

// 215 records is the most that fit in 32 KiB. Written once they make one chunk; 216 split evenly
// into two chunks of 108. A growing dataset of 215 also gets 108, and 100000 records written once
// hit the cap of 215.
INSTANTIATE_TEST_SUITE_P(Lengths, WordChunkRule,
                         ::testing::Values(ChunkRuleCase{19, 0, false, 1}, ChunkRuleCase{19, 0, true, 1},
                                           ChunkRuleCase{19, 1, false, 1}, ChunkRuleCase{19, 1, true, 1},
                                           ChunkRuleCase{19, 2, true, 1}, ChunkRuleCase{19, 3, true, 2},
                                           ChunkRuleCase{19, 215, false, 215}, ChunkRuleCase{19, 215, true, 108},
                                           ChunkRuleCase{19, 216, false, 108}, ChunkRuleCase{19, 431, false, 144},
                                           ChunkRuleCase{19, 1000, true, 200}, ChunkRuleCase{19, 100000, false, 215},
                                           ChunkRuleCase{4100, 1, false, 1}, ChunkRuleCase{4100, 5, true, 1}));

// With one record the chunk is one fingerprint. Growing to 4 keeps that chunk, but growing to 1004
// rewrites the dataset with the chunk length that wordChunkLength gives for 1004 growing records.
TEST_F(H5WordDatasets, AppendRechunksADatasetThatOutgrewItsChunks) {
    // Created with one fingerprint (chunks of one), then grown a thousandfold: the dataset is
    // rewritten with chunks fitted to its size and keeps every word in place.
    std::vector<uint64_t> expected = patternWords(kCFPSize, 7);
    utils::appendFingerPrintDatasetToH5(root(), "cfpData", expected.data(), expected.size(), kCFPSize);
    EXPECT_EQ(shapeOf(root(), "cfpData").chunk, kCFPSize);
    const std::vector<uint64_t> small = patternWords(3 * kCFPSize, 8);
    utils::appendFingerPrintDatasetToH5(root(), "cfpData", small.data(), small.size(), kCFPSize);
    expected.insert(expected.end(), small.begin(), small.end());
    EXPECT_EQ(shapeOf(root(), "cfpData").chunk, kCFPSize) << "a small growth keeps the chunks";

    const std::vector<uint64_t> big = patternWords(1000 * kCFPSize, 9);
    utils::appendFingerPrintDatasetToH5(root(), "cfpData", big.data(), big.size(), kCFPSize);
    expected.insert(expected.end(), big.begin(), big.end());
    const WordDatasetShape shape = shapeOf(root(), "cfpData");
    EXPECT_EQ(shape.chunk, utils::wordChunkLength(1004 * kCFPSize, kCFPSize, true));
    EXPECT_EQ(shape.size, 1004 * kCFPSize);
    EXPECT_EQ(shape.maxSize, H5S_UNLIMITED);
    EXPECT_TRUE(shape.uint64);
    // The rewrite goes through a copy under the _rechunked suffix, and no link by that name may be
    // left behind.
    EXPECT_FALSE(linkExists(root(), "cfpData_rechunked")) << "the temporary copy is renamed";
    reopen();
    EXPECT_EQ(readWords(root(), "cfpData"), expected);
}

// 300 records are over the 215-per-chunk cap, so writing them in one go splits them into two
// chunks of 150, with no growth allowance added.
TEST_F(H5WordDatasets, WriteFingerPrintDatasetReplacesWithExactChunks) {
    const std::vector<uint64_t> old = patternWords(5 * kCFPSize, 1);
    utils::appendFingerPrintDatasetToH5(root(), "clusterFP", old.data(), old.size(), kCFPSize);
    const std::vector<uint64_t> words = patternWords(300 * kCFPSize, 2);
    utils::writeFingerPrintDatasetToH5(root(), "clusterFP", words.data(), words.size(), kCFPSize);
    const WordDatasetShape shape = shapeOf(root(), "clusterFP");
    EXPECT_EQ(shape.size, 300 * kCFPSize);
    EXPECT_EQ(shape.chunk, 150 * kCFPSize) << "300 fingerprints split into two equal chunks";
    EXPECT_EQ(shape.maxSize, H5S_UNLIMITED);
    EXPECT_EQ(readWords(root(), "clusterFP"), words);
}

// An absent dataset has size 0. The read returns false and leaves the buffer unwritten, and the
// update returns false without creating the dataset.
TEST_F(H5WordDatasets, AbsentDatasetIsNotAnError) {
    EXPECT_EQ(utils::sizeOfFingerPrintDatasetInH5(root(), "cfpData"), 0u);
    std::vector<uint64_t> buffer(kCFPSize, kSentinel);
    EXPECT_FALSE(utils::getFingerprintFromIndex(root(), "cfpData", 0, kCFPSize, buffer.data()));
    EXPECT_EQ(buffer, std::vector<uint64_t>(kCFPSize, kSentinel));
    EXPECT_FALSE(utils::updateFingerprintAtIndex(root(), "cfpData", 0, kCFPSize, buffer.data()));
    EXPECT_FALSE(linkExists(root(), "cfpData"));
}

// Partial reads and writes on a dataset of 5 compact fingerprints (95 words).
struct BlockCase {
    // The block's first word. Index and count are in words, not fingerprints.
    hsize_t index;
    hsize_t count;
    bool inside;
};

std::ostream& operator<<(std::ostream& os, const BlockCase& c) {
    return os << "words " << c.index << " + " << c.count << (c.inside ? " (inside)" : " (outside)");
}

class H5WordBlocks : public H5TempFile, public ::testing::WithParamInterface<BlockCase> {
protected:
    // Each case starts from a fresh file holding 5 fingerprints (95 words) of known words.
    void SetUp() override {
        H5TempFile::SetUp();
        stored_ = patternWords(5 * kCFPSize, 0x0123456789ABCDEFULL);
        utils::appendFingerPrintDatasetToH5(root(), "cfpData", stored_.data(), stored_.size(), kCFPSize);
    }
    std::vector<uint64_t> stored_;
};

TEST_P(H5WordBlocks, ReadsTheSelectedWordsOnly) {
    const BlockCase& c = GetParam();
    // One extra sentinel word after the requested ones catches any write past the block.
    std::vector<uint64_t> buffer(c.count + 1, kSentinel);
    if (!c.inside) {
        // Called before the expected out-of-range throw, so that HDF5 does not print its error
        // stack.
        utils::silenceHdf5ErrorPrinting();
        EXPECT_THROW(utils::getFingerprintFromIndex(root(), "cfpData", c.index, c.count, buffer.data()),
                     H5::Exception);
        return;
    }
    ASSERT_TRUE(utils::getFingerprintFromIndex(root(), "cfpData", c.index, c.count, buffer.data()));
    EXPECT_EQ(std::vector<uint64_t>(buffer.begin(), buffer.end() - 1),
              std::vector<uint64_t>(stored_.begin() + c.index, stored_.begin() + c.index + c.count));
    EXPECT_EQ(buffer.back(), kSentinel) << "wrote past the requested words";
}

// An out-of-range write must throw and leave all 95 words unchanged. The reopen checks both size
// and content on disk.
TEST_P(H5WordBlocks, WritesTheSelectedWordsOnly) {
    const BlockCase& c = GetParam();
    const std::vector<uint64_t> update = patternWords(c.count, 0xDEADBEEF00000000ULL);
    std::vector<uint64_t> expected = stored_;
    if (!c.inside) {
        utils::silenceHdf5ErrorPrinting();
        EXPECT_THROW(utils::updateFingerprintAtIndex(root(), "cfpData", c.index, c.count, update.data()),
                     H5::Exception);
    } else {
        ASSERT_TRUE(utils::updateFingerprintAtIndex(root(), "cfpData", c.index, c.count, update.data()));
        std::copy(update.begin(), update.end(), expected.begin() + c.index);
    }
    reopen();
    EXPECT_EQ(utils::sizeOfFingerPrintDatasetInH5(root(), "cfpData"), 95u);
    EXPECT_EQ(readWords(root(), "cfpData"), expected);
}

// The cases include the last word alone (94 + 1) and a block ending exactly at word 95. Outside
// the range are a start at 95, a block one word past the end (90 + 6), a block of 114 words ending
// past 95, and a start far past the end. The name lambda turns each case into a name such as
// at90_count5_inside.
INSTANTIATE_TEST_SUITE_P(H5Utils, H5WordBlocks,
                         ::testing::Values(BlockCase{0, kCFPSize, true}, BlockCase{2 * kCFPSize, kCFPSize, true},
                                           BlockCase{kCFPSize, 2 * kCFPSize, true}, BlockCase{0, 95, true},
                                           BlockCase{94, 1, true}, BlockCase{90, 5, true},
                                           BlockCase{95, 1, false}, BlockCase{90, 6, false},
                                           BlockCase{4 * kCFPSize, 2 * kCFPSize, false},
                                           BlockCase{1000, kCFPSize, false}),
                         [](const ::testing::TestParamInfo<BlockCase>& info) {
                             const BlockCase& c = info.param;
                             return "at" + std::to_string(c.index) + "_count" + std::to_string(c.count) +
                                    (c.inside ? "_inside" : "_outside");
                         });

// ------------------------------------------------------------------ random names

const std::string kAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

TEST(RandomString, HasRequestedLengthAndOnlyAlphanumerics) {
    // Length 0 is among the cases and must give an empty string; every character of a non-empty
    // one must be in kAlphabet.
    for (size_t length : {0u, 1u, 8u, 100u}) {
        const std::string s = utils::randomString(length);
        EXPECT_EQ(s.size(), length);
        for (char c : s) EXPECT_NE(kAlphabet.find(c), std::string::npos) << "character " << int(c);
    }
    // Two 8-character draws should differ.
    EXPECT_NE(utils::randomString(8), utils::randomString(8));
}

TEST(RandomString, UsesEveryCharacterOfTheAlphabet) {
    // 200 draws of 62 characters give 12,400 characters, which the test expects to cover all 62
    // symbols. std::set sorts them as digits, then upper case, then lower case, which is
    // kAlphabet's order.
    std::set<char> seen;
    for (int i = 0; i < 200; ++i)
        for (char c : utils::randomString(62)) seen.insert(c);
    EXPECT_EQ(std::string(seen.begin(), seen.end()), kAlphabet);
}

}  // namespace
