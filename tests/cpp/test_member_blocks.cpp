// The disk-mode member reader: its checksum against HDF5's own, exact reads of every storage a
// member array can have, a cache that stays within its budget, and damage found on every read
// from the file.

#include <gtest/gtest.h>

#include <H5Cpp.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "format/fileFormat.h"
#include "format/h5_utils.h"
#include "store/memberBlocks.h"
#include "test_fixtures.h"

namespace {

using memberblocks::MemberBlockReader;

uint32_t swappedHalves(uint32_t value) { return ((value & 0x00ff00ffu) << 8) | ((value >> 8) & 0x00ff00ffu); }

// ---------------------------------------------------------------- checksum

struct ChecksumCase {
    size_t bytes;
    int pattern;  ///< 0: zeros, 1: every bit set (the sums' folding limits), 2: random
};

void PrintTo(const ChecksumCase& c, std::ostream* os) { *os << c.bytes << " bytes, pattern " << c.pattern; }

class Fletcher32Test : public kelvaro_test::TempDirTest, public ::testing::WithParamInterface<ChecksumCase> {};

// HDF5 stores its checksum after each chunk: a one-chunk byte dataset of any length gives the
// value HDF5 computes for exactly those bytes.
TEST_P(Fletcher32Test, EqualsTheChecksumHdf5Stores) {
    const ChecksumCase& c = GetParam();
    std::vector<uint8_t> data(c.bytes);
    std::mt19937 rng(static_cast<unsigned>(c.bytes));
    for (uint8_t& b : data) b = c.pattern == 0 ? 0 : c.pattern == 1 ? 0xff : static_cast<uint8_t>(rng());
    const std::string path = file("sum.h5");
    {
        H5::H5File out(path, H5F_ACC_TRUNC);
        hsize_t extent[1] = {c.bytes};
        H5::DSetCreatPropList props;
        props.setChunk(1, extent);
        props.setFletcher32();
        H5::DataSet dataset =
            out.createDataSet("d", H5::PredType::NATIVE_UINT8, H5::DataSpace(1, extent), props);
        dataset.write(data.data(), H5::PredType::NATIVE_UINT8);
    }
    H5::H5File in(path, H5F_ACC_RDONLY);
    H5::DataSet dataset = in.openDataSet("d");
    hsize_t offset[1] = {0};
    hsize_t stored = 0;
    ASSERT_GE(H5Dget_chunk_storage_size(dataset.getId(), offset, &stored), 0);
    ASSERT_EQ(stored, c.bytes + 4);
    std::vector<uint8_t> raw(stored);
    uint32_t filters = 0;
    ASSERT_GE(H5Dread_chunk(dataset.getId(), H5P_DEFAULT, offset, &filters, raw.data()), 0);
    ASSERT_EQ(filters, 0u);
    ASSERT_TRUE(std::equal(data.begin(), data.end(), raw.begin()));
    const uint32_t expected = uint32_t(raw[c.bytes]) | uint32_t(raw[c.bytes + 1]) << 8 |
                              uint32_t(raw[c.bytes + 2]) << 16 | uint32_t(raw[c.bytes + 3]) << 24;
    EXPECT_EQ(memberblocks::fletcher32(data.data(), c.bytes), expected);
    EXPECT_TRUE(memberblocks::checksumMatches(expected, memberblocks::fletcher32(data.data(), c.bytes)));
    data[c.bytes / 2] ^= 0x10;
    EXPECT_FALSE(memberblocks::checksumMatches(expected, memberblocks::fletcher32(data.data(), c.bytes)));
}

INSTANTIATE_TEST_SUITE_P(Lengths, Fletcher32Test,
                         ::testing::Values(ChecksumCase{1, 2}, ChecksumCase{2, 1}, ChecksumCase{3, 2},
                                           ChecksumCase{719, 1}, ChecksumCase{720, 2}, ChecksumCase{721, 1},
                                           ChecksumCase{1441, 2}, ChecksumCase{24003, 2},
                                           ChecksumCase{32768, 1}, ChecksumCase{32768, 0}));

TEST(Fletcher32, AcceptsTheValueOfOldLittleEndianWritersOnly) {
    const std::vector<uint8_t> data = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    const uint32_t sum = memberblocks::fletcher32(data.data(), data.size());
    EXPECT_TRUE(memberblocks::checksumMatches(sum, sum));
    EXPECT_TRUE(memberblocks::checksumMatches(swappedHalves(sum), sum));
    EXPECT_FALSE(memberblocks::checksumMatches(sum ^ 1u, sum));
    EXPECT_FALSE(memberblocks::checksumMatches((sum << 16) | (sum >> 16), sum));
}

// ---------------------------------------------------------------- reader

// How a bin's member array is stored.
enum class Storage { Checksummed, Plain, Deflated, Contiguous, BigEndian, Missing };

struct BinSpec {
    int popCount;
    Storage storage;
    hsize_t words;
    bool direct;  ///< read by the reader itself rather than through HDF5
};

const std::vector<BinSpec> kBins = {
    {10, Storage::Checksummed, 10000, true},  // kelvaro's own writer: three chunks
    {11, Storage::Checksummed, 19, true},     // a single record
    {12, Storage::Plain, 5000, true},         // files written before checksums
    {13, Storage::Deflated, 3000, false},
    {14, Storage::Contiguous, 2500, false},
    {15, Storage::BigEndian, 2100, false},
    {16, Storage::Missing, 0, false},
};

uint64_t wordOf(int popCount, uint64_t index) {
    uint64_t x = (uint64_t(popCount) << 40) ^ (index * 0x9E3779B97F4A7C15ULL);
    x ^= x >> 29;
    return x * 0xBF58476D1CE4E5B9ULL;
}

// Flips one bit of byte `at` of the chunk of dataset that holds word firstWord, in the file itself.
void damageChunk(const std::string& path, const std::string& dataset, hsize_t firstWord, off_t at) {
    hsize_t offset[1] = {firstWord};
    haddr_t address = 0;
    {
        H5::H5File probe(path, H5F_ACC_RDONLY);
        unsigned mask = 0;
        hsize_t size = 0;
        ASSERT_GE(H5Dget_chunk_info_by_coord(probe.openDataSet(dataset).getId(), offset, &mask, &address, &size), 0);
    }
    const int fd = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    unsigned char byte = 0;
    ASSERT_EQ(pread(fd, &byte, 1, static_cast<off_t>(address) + at), 1);
    byte ^= 0x10;
    ASSERT_EQ(pwrite(fd, &byte, 1, static_cast<off_t>(address) + at), 1);
    ::close(fd);
}

class MemberBlockReaderTest : public kelvaro_test::TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        if (HasFatalFailure()) return;
        path_ = file("members.h5");
        H5::H5File out(path_, H5F_ACC_TRUNC);
        H5::Group bins = out.createGroup(fileformat::kPopCountBinsGroup);
        for (const BinSpec& bin : kBins) {
            H5::Group binGroup = bins.createGroup(fileformat::binGroupName(bin.popCount));
            H5::Group clusters = binGroup.createGroup(fileformat::kClustersGroup);
            if (bin.storage == Storage::Missing) continue;
            std::vector<uint64_t> words(bin.words);
            for (hsize_t i = 0; i < bin.words; ++i) words[i] = wordOf(bin.popCount, i);
            if (bin.storage == Storage::Checksummed) {
                utils::writeFingerPrintDatasetToH5(&clusters, fileformat::kClusterMembers, words.data(), bin.words, 19);
                continue;
            }
            hsize_t extent[1] = {bin.words};
            hsize_t chunk[1] = {1000};
            hsize_t maxExtent[1] = {H5S_UNLIMITED};
            H5::DSetCreatPropList props;
            if (bin.storage != Storage::Contiguous) props.setChunk(1, chunk);
            if (bin.storage == Storage::Deflated) props.setDeflate(1);
            const bool chunked = bin.storage != Storage::Contiguous;
            H5::DataSpace space(1, extent, chunked ? maxExtent : nullptr);
            const H5::PredType& type =
                bin.storage == Storage::BigEndian ? H5::PredType::STD_U64BE : H5::PredType::STD_U64LE;
            clusters.createDataSet(fileformat::kClusterMembers, type, space, props)
                .write(words.data(), H5::PredType::NATIVE_UINT64);
        }
    }

    void TearDown() override {
        reader_.reset();
        file_.reset();
    }

    // Opens the file read-only and maps every bin, keeping at most cacheBytes of chunks.
    MemberBlockReader& openReader(size_t cacheBytes) {
        reader_.reset();
        file_ = std::make_unique<H5::H5File>(path_, H5F_ACC_RDONLY);
        reader_ = std::make_unique<MemberBlockReader>(*file_, cacheBytes);
        H5::Group bins = file_->openGroup(fileformat::kPopCountBinsGroup);
        for (const BinSpec& bin : kBins) {
            H5::Group clusters = bins.openGroup(fileformat::binGroupName(bin.popCount) + "/" + fileformat::kClustersGroup);
            reader_->addBin(bin.popCount, clusters, fileformat::kClusterMembers);
        }
        return *reader_;
    }

    // Checks words [start, start + count) of bin as the reader returns them.
    void expectRange(const BinSpec& bin, uint64_t start, uint64_t count) {
        std::vector<uint64_t> out(count + 1, 0x5A5A5A5A5A5A5A5AULL);
        reader_->read(bin.popCount, start, count, out.data());
        for (uint64_t i = 0; i < count; ++i) {
            if (out[i] != wordOf(bin.popCount, start + i)) {
                ADD_FAILURE() << "bin " << bin.popCount << " word " << start + i << " of [" << start << ", "
                              << start + count << ")";
                return;
            }
        }
        EXPECT_EQ(out[count], 0x5A5A5A5A5A5A5A5AULL) << "written past the range";
    }

    // Flips one byte of the first chunk of the bin's member array in the file itself.
    void damageFirstChunk(int popCount) {
        damageChunk(path_,
                    std::string(fileformat::kPopCountBinsGroup) + "/" + fileformat::binGroupName(popCount) + "/" +
                        fileformat::kClustersGroup + "/" + fileformat::kClusterMembers,
                    0, 100);
    }

    std::string path_;
    std::unique_ptr<H5::H5File> file_;
    std::unique_ptr<MemberBlockReader> reader_;
};

TEST_F(MemberBlockReaderTest, EveryStorageReadsExactlyAnyRange) {
    // A budget of a few small chunks: most reads evict something.
    const size_t budget = 3 * 1000 * sizeof(uint64_t);
    MemberBlockReader& reader = openReader(budget);
    EXPECT_EQ(reader.directBins(), 3u);  // the checksummed and plain arrays
    std::mt19937 rng(17);
    for (int round = 0; round < 400; ++round) {
        const BinSpec& bin = kBins[rng() % (kBins.size() - 1)];
        const uint64_t start = rng() % bin.words;
        const uint64_t count = std::uniform_int_distribution<uint64_t>(0, bin.words - start)(rng);
        expectRange(bin, start, count);
        // The chunk just read is kept even when it alone is larger than the budget.
        EXPECT_LE(reader.cachedBytes(), std::max<size_t>(budget, 4096 * sizeof(uint64_t) + 8));
    }
    for (const BinSpec& bin : kBins) {
        if (bin.storage == Storage::Missing) continue;
        expectRange(bin, 0, bin.words);
        expectRange(bin, bin.words - 1, 1);
        expectRange(bin, bin.words, 0);
    }
}

TEST_F(MemberBlockReaderTest, PartlyReadChunksAreKeptWholeOnesGoStraightToTheCaller) {
    const BinSpec& bin = kBins[0];
    hsize_t chunk[1] = {0};
    {
        H5::H5File probe(path_, H5F_ACC_RDONLY);
        probe.openDataSet(std::string(fileformat::kPopCountBinsGroup) + "/" + fileformat::binGroupName(bin.popCount) +
                          "/" + fileformat::kClustersGroup + "/" + fileformat::kClusterMembers)
            .getCreatePlist()
            .getChunk(1, chunk);
    }
    const uint64_t wholeChunks = bin.words / chunk[0];
    ASSERT_GE(wholeChunks, 2u);
    ASSERT_NE(bin.words % chunk[0], 0u) << "the last chunk should be partly used";

    MemberBlockReader& reader = openReader(memberblocks::kDefaultCacheBytes);
    expectRange(bin, 5, 10);
    EXPECT_EQ(reader.chunksRead(), 1u);
    expectRange(bin, 100, 200);
    EXPECT_EQ(reader.chunksRead(), 1u) << "the chunk read for the first range is kept";
    // Chunk 0 comes from the cache, the other whole chunks from the file into the result, the
    // partly used last chunk from the file into the cache.
    expectRange(bin, 0, bin.words);
    EXPECT_EQ(reader.chunksRead(), 1u + (wholeChunks - 1) + 1);
    expectRange(bin, 0, bin.words);
    EXPECT_EQ(reader.chunksRead(), 1u + 2 * (wholeChunks - 1) + 1);
    EXPECT_EQ(reader.cachedBytes() / sizeof(uint64_t) / chunk[0], 2u);

    MemberBlockReader& small = openReader(1);  // keeps only the chunk being read
    expectRange(bin, 0, 10);
    expectRange(kBins[2], 0, 10);
    const uint64_t before = small.chunksRead();
    expectRange(bin, 0, 10);
    EXPECT_EQ(small.chunksRead(), before + 1);
}

TEST_F(MemberBlockReaderTest, DamageIsFoundOnEveryReadFromTheFile) {
    const BinSpec& bin = kBins[0];
    openReader(1);
    expectRange(bin, 0, 100);
    damageFirstChunk(bin.popCount);
    // The chunk read before the damage is still held: no read from the file, no error.
    expectRange(bin, 0, 100);
    // Once evicted, the chunk comes from the file again and fails its checksum.
    expectRange(kBins[2], 0, 10);
    try {
        std::vector<uint64_t> out(100);
        reader_->read(bin.popCount, 0, 100, out.data());
        ADD_FAILURE() << "a damaged chunk was read";
    } catch (const std::runtime_error& e) {
        const std::string message = e.what();
        EXPECT_NE(message.find("cannot read /popCountBins/popCountBin_10/clusters/fpArrayInCluster: its data "
                               "failed the checksum"),
                  std::string::npos)
            << message;
        EXPECT_NE(message.find("The file is damaged"), std::string::npos) << message;
    }
    // A reader opened afterwards refuses it on its first read; the other chunks still read.
    openReader(memberblocks::kDefaultCacheBytes);
    std::vector<uint64_t> out(bin.words);
    EXPECT_THROW(reader_->read(bin.popCount, 0, bin.words, out.data()), std::runtime_error)
        << "read whole, straight into the result";
    EXPECT_THROW(reader_->read(bin.popCount, 0, 10, out.data()), std::runtime_error) << "read through the cache";
    expectRange(bin, bin.words - 10, 10);
}

// Whole chunks that lie end to end in the file are read together; chunks written in turn with
// another array's lie apart and are read one by one. Either way the words are exact, and a damaged
// chunk in the middle of a joint read is found.
TEST_F(MemberBlockReaderTest, ChunksEndToEndAreReadTogether) {
    const std::string path = file("interleaved.h5");
    const hsize_t chunkWords = 1000, chunks = 6, words = chunks * chunkWords, cWords = 19 * 2000;
    auto wordsOf = [&](int popCount) {
        std::vector<uint64_t> data(popCount == 3 ? cWords : words);
        for (hsize_t i = 0; i < words; ++i) data[i] = wordOf(popCount, i);
        return data;
    };
    {
        H5::H5File out(path, H5F_ACC_TRUNC);
        hsize_t extent[1] = {words};
        hsize_t chunk[1] = {chunkWords};
        H5::DSetCreatPropList props;
        props.setChunk(1, chunk);
        props.setFletcher32();
        std::vector<H5::DataSet> sets;
        for (const char* name : {"a", "b"})
            sets.push_back(out.createGroup(name).createDataSet(fileformat::kClusterMembers, H5::PredType::STD_U64LE,
                                                               H5::DataSpace(1, extent), props));
        H5::Group whole = out.createGroup("c");
        const std::vector<uint64_t> c = wordsOf(3);
        utils::writeFingerPrintDatasetToH5(&whole, fileformat::kClusterMembers, c.data(), cWords, 19);
        // One chunk of a, then one of b, and so on: their chunks alternate in the file.
        const std::vector<uint64_t> data[2] = {wordsOf(1), wordsOf(2)};
        for (hsize_t k = 0; k < chunks; ++k) {
            for (int s = 0; s < 2; ++s) {
                hsize_t offset[1] = {k * chunkWords};
                H5::DataSpace fileSpace = sets[s].getSpace();
                fileSpace.selectHyperslab(H5S_SELECT_SET, chunk, offset);
                sets[s].write(data[s].data() + k * chunkWords, H5::PredType::NATIVE_UINT64, H5::DataSpace(1, chunk),
                              fileSpace);
                out.flush(H5F_SCOPE_GLOBAL);  // the chunk gets its place now, not when the file closes
            }
        }
    }
    auto open = [&](std::unique_ptr<H5::H5File>& in) {
        in = std::make_unique<H5::H5File>(path, H5F_ACC_RDONLY);
        auto reader = std::make_unique<MemberBlockReader>(*in, 1);
        const char* groups[] = {"a", "b", "c"};
        for (int p = 1; p <= 3; ++p) {
            H5::Group group = in->openGroup(groups[p - 1]);
            reader->addBin(p, group, fileformat::kClusterMembers);
        }
        return reader;
    };
    std::unique_ptr<H5::H5File> in;
    std::unique_ptr<MemberBlockReader> reader = open(in);
    ASSERT_EQ(reader->directBins(), 3u);
    std::vector<uint64_t> out(cWords);
    reader->read(1, 0, words, out.data());
    out.resize(words);
    EXPECT_EQ(out, wordsOf(1));
    EXPECT_EQ(reader->fileReads(), chunks) << "chunks that lie apart are read one by one";
    const uint64_t before = reader->fileReads();
    reader->read(2, 0, words, out.data());
    EXPECT_EQ(out, wordsOf(2));
    EXPECT_EQ(reader->fileReads() - before, chunks);

    // c's chunks lie end to end: its whole chunks in one read, a partly read chunk on its own.
    hsize_t cChunk[1] = {0};
    in->openDataSet(std::string("c/") + fileformat::kClusterMembers).getCreatePlist().getChunk(1, cChunk);
    ASSERT_LT(cChunk[0] * 3, cWords);
    out.resize(cWords);
    uint64_t reads = reader->fileReads();
    reader->read(3, 0, cWords, out.data());
    EXPECT_EQ(out, wordsOf(3));
    EXPECT_EQ(reader->fileReads() - reads, cWords % cChunk[0] == 0 ? 1u : 2u);
    reads = reader->fileReads();
    reader->read(3, 5, 2 * cChunk[0] - 10, out.data());
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 2 * cChunk[0] - 10, wordsOf(3).begin() + 5));
    EXPECT_EQ(reader->fileReads() - reads, 2u) << "two partly read chunks";

    // Damage in c's second chunk fails a read of all of them.
    reader.reset();
    in.reset();
    damageChunk(path, std::string("c/") + fileformat::kClusterMembers, cChunk[0], 8);
    reader = open(in);
    EXPECT_THROW(reader->read(3, 0, cWords, out.data()), std::runtime_error);
    reader->read(3, 0, cChunk[0], out.data());
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + cChunk[0], wordsOf(3).begin()));
}

TEST_F(MemberBlockReaderTest, ChunksAreFoundBehindAUserBlock) {
    // Chunk addresses count from the end of a user block: a file that has one reads the same.
    const std::string path = file("userblock.h5");
    const hsize_t words = 9000;
    std::vector<uint64_t> data(words);
    for (hsize_t i = 0; i < words; ++i) data[i] = wordOf(7, i);
    {
        H5::FileCreatPropList create;
        create.setUserblock(4096);
        H5::H5File out(path, H5F_ACC_TRUNC, create);
        H5::Group group = out.createGroup("clusters");
        utils::writeFingerPrintDatasetToH5(&group, fileformat::kClusterMembers, data.data(), words, 19);
    }
    H5::H5File in(path, H5F_ACC_RDONLY);
    MemberBlockReader reader(in);
    H5::Group group = in.openGroup("clusters");
    reader.addBin(7, group, fileformat::kClusterMembers);
    EXPECT_EQ(reader.directBins(), 1u);
    std::vector<uint64_t> out(words);
    reader.read(7, 0, words, out.data());
    EXPECT_EQ(out, data);
}

TEST_F(MemberBlockReaderTest, BadRangesAndMissingArraysAreRefused) {
    MemberBlockReader& reader = openReader(memberblocks::kDefaultCacheBytes);
    std::vector<uint64_t> out(20000);
    for (const BinSpec& bin : kBins) {
        if (bin.storage == Storage::Missing) {
            EXPECT_TRUE(reader.hasBin(bin.popCount));
            EXPECT_THROW(reader.read(bin.popCount, 0, 1, out.data()), std::runtime_error);
            continue;
        }
        EXPECT_THROW(reader.read(bin.popCount, bin.words - 1, 2, out.data()), std::out_of_range) << bin.popCount;
        EXPECT_THROW(reader.read(bin.popCount, bin.words + 1, 0, out.data()), std::out_of_range) << bin.popCount;
        EXPECT_THROW(reader.read(bin.popCount, UINT64_MAX, 2, out.data()), std::out_of_range) << bin.popCount;
    }
    EXPECT_FALSE(reader.hasBin(99));
    EXPECT_THROW(reader.read(99, 0, 1, out.data()), std::runtime_error);
}

}  // namespace
