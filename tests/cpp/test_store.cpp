// The store core without Python: the molecule table, the store layout, appends,
// loading into memory, the per-cluster member reads, and the error paths (a bad
// molecule in the middle of a list, a read-only or closed store, a damaged file).
// Files are read back with the plain HDF5 API and compared with compact
// fingerprints computed here from the bit strings.

#include <gtest/gtest.h>

#include <H5Cpp.h>
#include <hdf5_hl.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "store/fpstore.h"
#include "format/h5_utils.h"
#include "common/lib.h"
#include "store/molDataTable.h"
#include "store/storeCheck.h"
#include "test_fixtures.h"
#include "common/utils.h"

namespace {

// The exact text printed on standard output around each build of the id-to-row map; tests compare
// captured output with both lines joined to tell a rebuilt map (both lines) from a reloaded one
// (nothing printed).
const char kBuildStart[] = " Building map for molecule Id to index in molecule data table...\n";
const char kBuildEnd[] = " ... finished building map.\n";

// The text that loading must contain when an object is absent; the tests search the thrown message
// for it with find, so the name passed is whatever part of the path the message is expected to
// quote.
std::string missingObjectMessage(const std::string& name) {
    return "The following path in h5 file does not exist: " + name +
           "!\n  There are inconsistencies in h5 file. Please rebuild the file!";
}

// One input molecule as the store receives it: the fingerprint is a text of '0' and '1' characters
// whose length is the store's bit width.
struct Mol {
    std::string id;
    std::string bits;
    std::string smiles;
};

// Keeps the input order, which matters: within one append, molecules of equal popcount are
// expected to keep this order in the file.
FingerprintTuples tuplesOf(const std::vector<Mol>& mols) {
    FingerprintTuples tuples;
    for (const Mol& m : mols) tuples.emplace_back(m.id, m.bits, m.smiles);
    return tuples;
}

// The popcount the store should compute for the text, and so the number in the name of the bin it
// lands in.
int onesIn(const std::string& bits) { return static_cast<int>(std::count(bits.begin(), bits.end(), '1')); }

// A fingerprint text of nbits characters with exactly `ones` distinct positions set.
std::string randomBits(std::mt19937& rng, int nbits, int ones) {
    // Precondition: ones <= nbits, since the first `ones` shuffled positions are used; the shuffle
    // makes them distinct, so the popcount is exactly `ones` (e.g. nbits 1024, ones 40 gives 40
    // set characters).
    std::vector<int> positions(static_cast<size_t>(nbits));
    std::iota(positions.begin(), positions.end(), 0);
    std::shuffle(positions.begin(), positions.end(), rng);
    std::string bits(static_cast<size_t>(nbits), '0');
    for (int i = 0; i < ones; ++i) bits[static_cast<size_t>(positions[static_cast<size_t>(i)])] = '1';
    return bits;
}

// base with `swaps` set bits moved to unset positions: same popcount, high similarity.
std::string variantOf(std::mt19937& rng, const std::string& base, int swaps) {
    // Precondition: swaps is at most both the number of set and of unset characters. With n set
    // bits and s swaps, base and variant share n - s bits, a Tanimoto of (n - s) / (n + s): n =
    // 20, s = 1 gives 19/21, about 0.905, above the default 0.5 threshold.
    std::string bits = base;
    std::vector<size_t> ones, zeros;
    // Splits the indices into set and unset positions; shuffling each list picks which set bits
    // move and where they go.
    for (size_t i = 0; i < bits.size(); ++i) (bits[i] == '1' ? ones : zeros).push_back(i);
    std::shuffle(ones.begin(), ones.end(), rng);
    std::shuffle(zeros.begin(), zeros.end(), rng);
    for (int s = 0; s < swaps; ++s) {
        bits[ones[static_cast<size_t>(s)]] = '0';
        bits[zeros[static_cast<size_t>(s)]] = '1';
    }
    return bits;
}

// The compact fingerprint of a molecule, built bit by bit: the id's bytes in the id
// words, character i of the text as bit 63 - i % 64 of fingerprint word i / 64, the
// popcount last. Texts here always fill whole words.
std::vector<uint64_t> referenceCompact(const std::string& id, const std::string& bits, size_t idWords,
                                       size_t fpWords) {
    // idWords id words, then fpWords fingerprint words, then one popcount word: with 2 and 16 this
    // is the 19-word record used across these tests. Precondition: id.size() <= idWords * 8; the
    // bytes after a shorter id stay zero, which ends it.
    std::vector<uint64_t> words(idWords + fpWords + 1, 0);
    std::memcpy(words.data(), id.data(), id.size());
    for (size_t i = 0; i < bits.size(); ++i)
        if (bits[i] == '1') words[idWords + i / 64] |= uint64_t{1} << (63 - i % 64);
    words[idWords + fpWords] = static_cast<uint64_t>(onesIn(bits));
    return words;
}

// strnlen is bounded by the id words' bytes, so an id filling them with no NUL still ends at their
// last byte.
std::string idOfCompact(const uint64_t* cfp, size_t idWords) {
    const char* bytes = reinterpret_cast<const char*>(cfp);
    return std::string(bytes, strnlen(bytes, idWords * 8));
}

// The whole file as raw bytes; equal strings before and after an operation show that it left the
// file unchanged. A missing file gives an empty string.
std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// H5Lexists returns a negative value on error, so only a strict positive counts as present.
bool linkExists(hid_t loc, const std::string& path) { return H5Lexists(loc, path.c_str(), H5P_DEFAULT) > 0; }

// Every word of a rank-1 dataset, read with the plain HDF5 API.
template <typename T>
std::vector<T> readAll(H5::H5File& file, const std::string& path, const H5::PredType& type) {
    // Expects a rank-1 dataset; only the first dimension is read.
    H5::DataSet dataset = file.openDataSet(path);
    hsize_t dims[1] = {0};
    dataset.getSpace().getSimpleExtentDims(dims);
    std::vector<T> values(dims[0]);
    // An empty dataset is not read: values.data() may be null for an empty vector.
    if (dims[0] > 0) dataset.read(values.data(), type);
    return values;
}

// Reads an int attribute of the root group; a missing attribute makes openAttribute throw rather
// than return the initial -1.
int readIntAttribute(H5::H5File& file, const std::string& name) {
    int value = -1;
    file.openGroup("/").openAttribute(name).read(H5::PredType::NATIVE_INT, &value);
    return value;
}

// Offsets and sizes of the four TMolData fields in table column order (id, popcount, fpIndex,
// smiles), so H5TBread_table can place each column into the struct.
const size_t kRowOffsets[4] = {offsetof(TMolData, id), offsetof(TMolData, popcount), offsetof(TMolData, fpIndex),
                               offsetof(TMolData, smiles)};
const size_t kRowSizes[4] = {sizeof(TMolData::id), sizeof(TMolData::popcount), sizeof(TMolData::fpIndex),
                             sizeof(TMolData::smiles)};

std::vector<TMolData> readMoleculeRows(hid_t loc) {
    hsize_t nfields = 0, nrecords = 0;
    // A missing table yields no rows instead of a failure, so a caller sees an empty vector.
    if (H5TBget_table_info(loc, "MoleculeDataTable", &nfields, &nrecords) < 0) return {};
    std::vector<TMolData> rows(nrecords);
    if (nrecords > 0) {
        EXPECT_GE(H5TBread_table(loc, "MoleculeDataTable", sizeof(TMolData), kRowOffsets, kRowSizes, rows.data()), 0);
    }
    return rows;
}

// id -> index rows of "MolIdIndexTable".
std::map<std::string, uint64_t> readIdIndexTable(hid_t loc) {
    std::map<std::string, uint64_t> entries;
    hsize_t nfields = 0, nrecords = 0;
    if (H5TBget_table_info(loc, "MolIdIndexTable", &nfields, &nrecords) < 0) return entries;
    // The saved table is expected to have exactly two columns: id and row index.
    EXPECT_EQ(nfields, 2u);
    std::vector<TMolIdIndex> rows(nrecords);
    const size_t offsets[2] = {offsetof(TMolIdIndex, id), offsetof(TMolIdIndex, index)};
    const size_t sizes[2] = {sizeof(TMolIdIndex::id), sizeof(TMolIdIndex::index)};
    if (nrecords > 0) {
        EXPECT_GE(H5TBread_table(loc, "MolIdIndexTable", sizeof(TMolIdIndex), offsets, sizes, rows.data()), 0);
    }
    // The id field may be filled to its end without a NUL, so its length is bounded by the field
    // size.
    for (const TMolIdIndex& row : rows) entries[std::string(row.id, strnlen(row.id, sizeof(row.id)))] = row.index;
    // The map merges repeated ids, so a map smaller than the record count means some id was saved
    // more than once.
    EXPECT_EQ(entries.size(), nrecords) << "an id is listed twice";
    return entries;
}

// Zeroing first pads id and smiles with NULs and leaves no stray bytes; precondition: id and
// smiles are shorter than their fields.
TMolData makeRow(const std::string& id, int popcount, hsize_t fpIndex, const std::string& smiles) {
    TMolData row;
    std::memset(&row, 0, sizeof(row));
    std::memcpy(row.id, id.data(), id.size());
    row.popcount = popcount;
    row.fpIndex = fpIndex;
    std::memcpy(row.smiles, smiles.data(), smiles.size());
    return row;
}

// Runs f with standard output captured; returns what it printed.
std::string stdoutOf(const std::function<void()>& f) {
    testing::internal::CaptureStdout();
    try {
        f();
    } catch (...) {
        testing::internal::GetCapturedStdout();
        throw;
    }
    return testing::internal::GetCapturedStdout();
}

// Same as stdoutOf, for standard error.
std::string stderrOf(const std::function<void()>& f) {
    testing::internal::CaptureStderr();
    try {
        f();
    } catch (...) {
        testing::internal::GetCapturedStderr();
        throw;
    }
    return testing::internal::GetCapturedStderr();
}

// A store file in the test's own temporary directory.
class StoreFileTest : public kelvaro_test::TempDirTest {
  protected:
    // Runs once before the suite's tests; many of them provoke HDF5 failures on purpose (missing
    // objects, short datasets, read-only writes).
    static void SetUpTestSuite() { utils::silenceHdf5ErrorPrinting(); }

    // The base SetUp creates the temporary directory first, so file() can name a path inside it.
    void SetUp() override {
        TempDirTest::SetUp();
        path_ = file("store.h5");
    }

    // The defaults (15 id characters, 1024 bits, threshold 0.5, cluster mode "memory") give the 2
    // + 16 + 1 = 19-word records the tests hard-code; the fingerprint parameters and info text are
    // the values later read back after reopening.
    std::unique_ptr<FingerprintStore> openStore(const std::string& mode, int maxChars = 15, int bits = 1024,
                                                float threshold = 0.5f, const std::string& clusterMode = "memory") {
        return std::make_unique<FingerprintStore>(path_, maxChars, mode, bits, "{\"radius\": 2}", "test store",
                                                  threshold, clusterMode, false);
    }

    // Creates the store with the molecules appended and, if asked, clustered; closes it.
    void buildStore(const std::vector<Mol>& mols, bool cluster, float threshold = 0.5f) {
        // Mode "w" writes a new store at path_, replacing what an earlier test step built there.
        auto store = openStore("w", 15, 1024, threshold);
        // An empty list is not appended, so a store with no molecules can be built.
        if (!mols.empty()) store->AppendFingerprints(tuplesOf(mols));
        // Clustering prints progress; capturing stdout keeps it out of the test log.
        if (cluster) stdoutOf([&] { store->performInnerClusteringAndWrite(); });
        store->close();
    }

    // Set in SetUp to "store.h5" inside the temporary directory; every store of a test uses this
    // one file.
    std::string path_;
};

// Families of similar fingerprints in a few popcount bins, ids unique.
std::vector<Mol> familyMolecules(unsigned seed, const std::vector<int>& popcounts, int familiesPerBin,
                                 int membersPerFamily) {
    std::mt19937 rng(seed);
    std::vector<Mol> mols;
    int n = 0;
    for (int popcount : popcounts) {
        for (int f = 0; f < familiesPerBin; ++f) {
            const std::string base = randomBits(rng, 1024, popcount);
            for (int m = 0; m < membersPerFamily; ++m) {
                // Ids "mol0", "mol1", ... are unique; the SMILES are varied and distinct, e.g. n =
                // 9 gives "C" + "OO" + "9" = "COO9".
                Mol mol{"mol" + std::to_string(n), m == 0 ? base : variantOf(rng, base, 1 + m % 3),
                        "C" + std::string(static_cast<size_t>(n % 7), 'O') + std::to_string(n)};
                mols.push_back(mol);
                ++n;
            }
        }
    }
    // Scatter the input order so that the store's sort has work to do.
    std::shuffle(mols.begin(), mols.end(), rng);
    return mols;
}

// ================================================================ molecule table

struct IdMapCase {
    // Ids of the table's rows in row order; repeats are allowed.
    std::vector<std::string> ids;
    std::string lookup;
    // Index of the last row holding lookup: with ids A, B, A the lookup of A gives 2.
    unsigned long expectedRow;
    // Rows expected in the saved id-to-row table: one per distinct id.
    size_t serializedRows;
    bool rebuiltAtEveryOpening;  ///< the saved map does not match the table's row count
};

// Each case gets a fresh temporary directory from StoreFileTest and its parameters from IdMapCase.
class StoreMolDataTableTest : public StoreFileTest, public ::testing::WithParamInterface<IdMapCase> {};

// With repeated ids the saved map has fewer rows than the molecule table, so every reopening
// rebuilds it (and prints); with unique ids a reopening reuses the saved map silently.
TEST_P(StoreMolDataTableTest, MapsIdsToLastRowAndReloadsOnlyAMatchingSavedMap) {
    const IdMapCase& c = GetParam();
    {
        H5::H5File file(path_, H5F_ACC_TRUNC);
        H5::Group root = file.openGroup("/");
        MolDataTable table(&root, false, "w");
        std::vector<TMolData> rows;
        for (size_t i = 0; i < c.ids.size(); ++i)
            rows.push_back(makeRow(c.ids[i], static_cast<int>(i + 1), 19 * i, "S" + std::to_string(i)));
        ASSERT_TRUE(table.append(rows.data(), static_cast<int>(rows.size())));
        // _nrecords counts every appended row, repeats included.
        EXPECT_EQ(table._nrecords, c.ids.size());

        std::vector<unsigned long> index;
        // The first lookup builds the map, which prints both lines and, as the reads below show,
        // also saves the map into the file.
        const std::string out = stdoutOf([&] { index = table.getIndexOfMolDataFromID(c.lookup); });
        EXPECT_EQ(out, std::string(kBuildStart) + kBuildEnd);
        EXPECT_EQ(index, std::vector<unsigned long>{c.expectedRow});

        // Filled with other values first, so a lookup that wrote nothing would be seen.
        TMolData row = makeRow("untouched", -7, 99, "untouched");
        table.getMolDataFromId(c.lookup, &row);
        EXPECT_STREQ(row.id, c.lookup.c_str());
        EXPECT_EQ(row.popcount, static_cast<int>(c.expectedRow + 1));
        EXPECT_EQ(row.fpIndex, 19 * c.expectedRow);
        EXPECT_STREQ(row.smiles, ("S" + std::to_string(c.expectedRow)).c_str());

        // Read straight from the file after the first lookup: the map must already be saved there.
        const std::map<std::string, uint64_t> saved = readIdIndexTable(root.getId());
        EXPECT_EQ(saved.size(), c.serializedRows);
        for (const auto& [id, savedRow] : saved) {
            // Each id is saved with its last row.
            size_t last = 0;
            for (size_t i = 0; i < c.ids.size(); ++i)
                if (c.ids[i] == id) last = i;
            EXPECT_EQ(savedRow, last) << id;
        }
    }
    // Reopening in "a" and "r" must give the same row count and lookups; only whether the map is
    // rebuilt depends on the case.
    for (const std::string mode : {"a", "r"}) {
        SCOPED_TRACE("reopened in mode " + mode);
        H5::H5File file(path_, mode == "a" ? H5F_ACC_RDWR : H5F_ACC_RDONLY);
        H5::Group root = file.openGroup("/");
        MolDataTable table(&root, true, mode);
        EXPECT_EQ(table._nrecords, c.ids.size());
        std::vector<unsigned long> index;
        const std::string out = stdoutOf([&] { index = table.getIndexOfMolDataFromID(c.lookup); });
        // Build lines are printed only when the saved map is rebuilt, i.e. when its row count
        // differs from the table's.
        EXPECT_EQ(out, c.rebuiltAtEveryOpening ? std::string(kBuildStart) + kBuildEnd : std::string());
        EXPECT_EQ(index, std::vector<unsigned long>{c.expectedRow});
        EXPECT_EQ(readIdIndexTable(root.getId()).size(), c.serializedRows);
    }
}

// Cases: A, B, A saves 2 rows for 3 records and is rebuilt, whichever id is looked up; A, B, C
// saves 3 for 3 and is reused; four rows of which three are "same" save 2 and look up row 2.
INSTANTIATE_TEST_SUITE_P(
    Tables, StoreMolDataTableTest,
    ::testing::Values(IdMapCase{{"A", "B", "A"}, "A", 2, 2, true}, IdMapCase{{"A", "B", "A"}, "B", 1, 2, true},
                      IdMapCase{{"A", "B", "C"}, "A", 0, 3, false},
                      IdMapCase{{"same", "same", "same", "other"}, "same", 2, 2, true}));

// An empty table: building the map prints nothing and marks it built; lookups report the missing
// id on stderr and write nothing; neither the molecule table nor the id table is created.
TEST_F(StoreFileTest, EmptyMoleculeTableBuildsSilentlyAndFindsNothing) {
    H5::H5File file(path_, H5F_ACC_TRUNC);
    H5::Group root = file.openGroup("/");
    MolDataTable table(&root, false, "w");
    const std::string out = stdoutOf([&] { table.buildMolIdToIndexMap(); });
    EXPECT_EQ(out, "");
    EXPECT_TRUE(table.isMolIdToIndexMapBuilt());
    for (const std::string id : {"A", "", "mol0"}) {
        // Preset to {42} so an empty result shows the lookup did overwrite it.
        std::vector<unsigned long> index{42};
        const std::string err = stderrOf([&] { index = table.getIndexOfMolDataFromID(id); });
        EXPECT_TRUE(index.empty()) << id;
        EXPECT_EQ(err, "Molecule id '" + id + "' not found in molecule data table\n");
        // Filled with other values first: after a failed lookup they must still be there.
        TMolData row = makeRow("keep", 5, 6, "keep");
        stderrOf([&] { table.getMolDataFromId(id, &row); });
        EXPECT_STREQ(row.id, "keep");
        EXPECT_EQ(row.popcount, 5);
    }
    EXPECT_FALSE(linkExists(root.getId(), "MolIdIndexTable"));
    EXPECT_FALSE(linkExists(root.getId(), "MoleculeDataTable"));
}

// A store with no molecules: building the id table prints nothing, and a SMILES lookup gives an
// empty string (its stderr message is discarded).
TEST_F(StoreFileTest, StoreWithoutMoleculesAnswersLookupsEmpty) {
    auto store = openStore("w");
    std::string smiles = "unset";
    const std::string out = stdoutOf([&] {
        store->buildMolIdIndexTable();
        stderrOf([&] { smiles = store->getSmilesFromID("mol0"); });
    });
    EXPECT_EQ(out, "");
    EXPECT_EQ(smiles, "");
    EXPECT_EQ(store->getNumberOfMolecules(), 0u);
}

// ================================================================ layout

struct LayoutCase {
    // Requested maximum id length; the tests below show the id words, not this value, set how long
    // an accepted id may be.
    int maxChars;
    // Fingerprint width in bits; every row of the table uses a multiple of 64.
    int bits;
    // Words that hold the id; the longest accepted id is idWords * 8 - 1 characters, e.g. 15 for
    // maxChars 20.
    size_t idWords;
    size_t fpWords;
    // Index of the popcount word in a record; in every row of the table it equals idWords +
    // fpWords.
    size_t popIndex;
    // Words per record; in every row of the table it is popIndex + 1.
    size_t cfpSize;
};

// Each layout case gets a fresh temporary directory from StoreFileTest.
class StoreLayoutTest : public StoreFileTest, public ::testing::WithParamInterface<LayoutCase> {};

// Checks the layout three ways: the members of the store that was created, the root attributes and
// the record as written, and the members of the store after reopening.
TEST_P(StoreLayoutTest, MembersAttributesAndStoredCompactFingerprint) {
    const LayoutCase& c = GetParam();
    std::mt19937 rng(42);
    // The longest id that fits the id words (with its NUL), and a fingerprint filling every word.
    const Mol mol{std::string(c.idWords * 8 - 1, 'x'), randomBits(rng, c.bits, c.bits / 3), "CCO"};
    {
        auto store = openStore("w", c.maxChars, c.bits);
        EXPECT_EQ(store->_molIdOffset, c.idWords);
        EXPECT_EQ(store->_fpSize, c.fpWords);
        EXPECT_EQ(store->_CFPPopCountIndex, c.popIndex);
        EXPECT_EQ(store->_CFPSize, c.cfpSize);
        EXPECT_EQ(store->getFPBitsSize(), c.bits);
        EXPECT_EQ(store->getMolIdMaxLength(), c.maxChars);
        // One character more does not fit.
        EXPECT_THROW(store->AppendFingerprints({{mol.id + "y", mol.bits, mol.smiles}}), std::invalid_argument);
        store->AppendFingerprints(tuplesOf({mol}));
        store->close();
    }
    {
        H5::H5File file(path_, H5F_ACC_RDONLY);
        EXPECT_EQ(readIntAttribute(file, "molIdMaxLength"), c.maxChars);
        EXPECT_EQ(readIntAttribute(file, "molIdOffset"), static_cast<int>(c.idWords));
        EXPECT_EQ(readIntAttribute(file, "fpSize"), static_cast<int>(c.fpWords));
        EXPECT_EQ(readIntAttribute(file, "CFPPopCountIndex"), static_cast<int>(c.popIndex));
        EXPECT_EQ(readIntAttribute(file, "CFPSize"), static_cast<int>(c.cfpSize));
        // A molecule's record lies in the dataset of the bin named by its popcount.
        const auto cfp = readAll<uint64_t>(
            file, "popCountBins/popCountBin_" + std::to_string(onesIn(mol.bits)) + "/cfpData",
            H5::PredType::NATIVE_UINT64);
        EXPECT_EQ(cfp, referenceCompact(mol.id, mol.bits, c.idWords, c.fpWords));
    }
    for (const std::string mode : {"a", "r"}) {
        // Reopening takes the layout from the file whatever the arguments say.
        auto store = std::make_unique<FingerprintStore>(path_, 40, mode, 4096, "", "", 0.9f, "memory", false);
        EXPECT_EQ(store->_molIdOffset, c.idWords) << mode;
        EXPECT_EQ(store->_fpSize, c.fpWords) << mode;
        EXPECT_EQ(store->_CFPPopCountIndex, c.popIndex) << mode;
        EXPECT_EQ(store->_CFPSize, c.cfpSize) << mode;
        EXPECT_EQ(store->getFPBitsSize(), c.bits) << mode;
        EXPECT_EQ(store->getMolIdMaxLength(), c.maxChars) << mode;
        EXPECT_EQ(store->getFingerprintParameters(), "{\"radius\": 2}") << mode;
        EXPECT_EQ(store->getInfo(), "test store") << mode;
        EXPECT_FLOAT_EQ(store->getInnerClusteringThreshold(), 0.5f) << mode;
        EXPECT_EQ(store->getNumberOfMolecules(), 1u) << mode;
    }
}

// In each row fpWords = bits / 64, popIndex = idWords + fpWords and cfpSize = popIndex + 1;
// maxChars 7 and 8 both give one id word, 20 and 15 both two.
INSTANTIATE_TEST_SUITE_P(Layouts, StoreLayoutTest,
                         ::testing::Values(LayoutCase{15, 1024, 2, 16, 18, 19}, LayoutCase{7, 1024, 1, 16, 17, 18},
                                           LayoutCase{20, 1024, 2, 16, 18, 19}, LayoutCase{63, 2048, 8, 32, 40, 41},
                                           LayoutCase{8, 64, 1, 1, 2, 3}, LayoutCase{23, 512, 3, 8, 11, 12}));

// Constructor arguments that must be refused; mode "a" needs an existing file, so only mode "w" is
// also tried without one.
struct BadArgumentsCase {
    std::string mode;
    int maxChars;
    int bits;
    std::string clusterMode;
};

class StoreBadArgumentsTest : public StoreFileTest, public ::testing::WithParamInterface<BadArgumentsCase> {};

// A refused store must leave no new file and must not change an existing one; the existing store
// must still open and hold its molecule.
TEST_P(StoreBadArgumentsTest, ThrowsInvalidArgumentBeforeTouchingTheFile) {
    const BadArgumentsCase& c = GetParam();
    auto attempt = [&] {
        FingerprintStore store(path_, c.maxChars, c.mode, c.bits, "", "", 0.5f, c.clusterMode, false);
    };
    // Only mode "w" is tried before a file exists.
    if (c.mode == "w") {
        EXPECT_THROW(attempt(), std::invalid_argument);
        EXPECT_FALSE(std::filesystem::exists(path_)) << "a refused store created its file";
    }
    std::mt19937 rng(3);
    // Builds a real store at the same path, so the second attempt meets an existing file.
    buildStore({{"kept", randomBits(rng, 1024, 30), "CC"}}, true);
    const std::string before = fileBytes(path_);
    ASSERT_FALSE(before.empty());
    EXPECT_THROW(attempt(), std::invalid_argument);
    EXPECT_EQ(fileBytes(path_), before) << "a refused store changed the existing file";
    auto store = openStore("r");
    EXPECT_EQ(store->getNumberOfMolecules(), 1u);
}

// Refused values: id lengths 6 and 64, widths 1000 (not a multiple of 64), 0 and -64, cluster
// modes "gpu", empty and "Memory" (the spelling matters).
INSTANTIATE_TEST_SUITE_P(
    Arguments, StoreBadArgumentsTest,
    ::testing::Values(BadArgumentsCase{"w", 6, 1024, "memory"}, BadArgumentsCase{"w", 64, 1024, "memory"},
                      BadArgumentsCase{"w", 15, 1000, "memory"}, BadArgumentsCase{"w", 15, 0, "memory"},
                      BadArgumentsCase{"w", 15, -64, "memory"}, BadArgumentsCase{"w", 15, 1024, "gpu"},
                      BadArgumentsCase{"w", 15, 1024, ""}, BadArgumentsCase{"a", 15, 1024, "Memory"}));

// ================================================================ appending

TEST_F(StoreFileTest, AppendsSortBinsAndContinueEachBinsWordOffsets) {
    // Each call sorts its own molecules by popcount; a bin's records continue after those of
    // earlier calls, and a bin that receives records loses its clustering mark.
    std::mt19937 rng(42);
    auto molWith = [&](const std::string& id, int ones) { return Mol{id, randomBits(rng, 1024, ones), "S" + id}; };
    const std::vector<Mol> first = {molWith("a1", 40), molWith("a2", 12), molWith("a3", 40)};
    const std::vector<Mol> second = {molWith("b1", 12), molWith("b2", 7)};
    auto store = openStore("w");
    store->AppendFingerprints(tuplesOf(first));
    // Bins are listed in ascending popcount whatever the input order.
    EXPECT_EQ(store->getPopCountBins(), (std::vector<int>{12, 40}));
    EXPECT_EQ(store->getNumberOfMolecules(), 3u);
    // Clusters the first three molecules, marking bins 12 and 40 as clustered before the second
    // append.
    stdoutOf([&] { store->performInnerClusteringAndWrite(); });
    store->AppendFingerprints(tuplesOf(second));
    EXPECT_EQ(store->getPopCountBins(), (std::vector<int>{7, 12, 40}));
    // The member and the getter must agree after the second call.
    EXPECT_EQ(store->_popCountBins, (std::vector<int>{7, 12, 40}));
    EXPECT_EQ(store->getNumberOfMolecules(), 5u);
    store->close();

    H5::H5File file(path_, H5F_ACC_RDONLY);
    EXPECT_EQ(readAll<int>(file, "popCountArray", H5::PredType::NATIVE_INT), (std::vector<int>{7, 12, 40}));
    // Rows in sorted order per call; equal popcounts keep their input order.
    const std::vector<std::pair<Mol, hsize_t>> expected = {
        {first[1], 0}, {first[0], 0}, {first[2], 19}, {second[1], 0}, {second[0], 19}};
    const std::vector<TMolData> rows = readMoleculeRows(file.getId());
    ASSERT_EQ(rows.size(), expected.size());
    std::map<int, std::vector<uint64_t>> cfpData;
    for (int p : {7, 12, 40})
        cfpData[p] = readAll<uint64_t>(file, "popCountBins/popCountBin_" + std::to_string(p) + "/cfpData",
                                       H5::PredType::NATIVE_UINT64);
    // One 19-word record in bin 7, two each in bins 12 and 40.
    EXPECT_EQ(cfpData[7].size(), 19u);
    EXPECT_EQ(cfpData[12].size(), 38u);
    EXPECT_EQ(cfpData[40].size(), 38u);
    for (size_t i = 0; i < rows.size(); ++i) {
        const Mol& mol = expected[i].first;
        SCOPED_TRACE(mol.id);
        EXPECT_STREQ(rows[i].id, mol.id.c_str());
        EXPECT_EQ(rows[i].popcount, onesIn(mol.bits));
        EXPECT_EQ(rows[i].fpIndex, expected[i].second);
        EXPECT_STREQ(rows[i].smiles, mol.smiles.c_str());
        // Selects the bin's records by the popcount stored in the row; the map holds bins 7, 12
        // and 40.
        const std::vector<uint64_t>& words = cfpData[rows[i].popcount];
        ASSERT_LE(rows[i].fpIndex + 19, words.size());
        // The 19 words at fpIndex must be the molecule's own record: id words, fingerprint words,
        // popcount.
        EXPECT_EQ(std::vector<uint64_t>(words.begin() + static_cast<long>(rows[i].fpIndex),
                                        words.begin() + static_cast<long>(rows[i].fpIndex) + 19),
                  referenceCompact(mol.id, mol.bits, 2, 16));
    }
    // The second append extended bin 12, which must be clustered again; bin 40 was left alone.
    H5::Group bins = file.openGroup("popCountBins");
    // Bin 12 gained a record after clustering, so its threshold attribute is gone; bin 7 was never
    // clustered.
    EXPECT_FALSE(bins.openGroup("popCountBin_12").attrExists("innerClusteringThreshold"));
    EXPECT_TRUE(bins.openGroup("popCountBin_40").attrExists("innerClusteringThreshold"));
    EXPECT_FALSE(bins.openGroup("popCountBin_7").attrExists("innerClusteringThreshold"));
}

// ================================================================ loading

TEST_F(StoreFileTest, LoadingOutsideReadModeDoesNothing) {
    // Loading only fills memory in mode "r"; in "a" and "w" both kinds of load leave no bins
    // loaded.
    std::mt19937 rng(5);
    buildStore({{"m0", randomBits(rng, 1024, 20), "C"}, {"m1", randomBits(rng, 1024, 21), "N"}}, true);
    for (const std::string mode : {"a", "w"}) {
        auto store = openStore(mode);
        store->loadDataInMemory(false);
        EXPECT_EQ(store->getLoadedBins(), nullptr) << mode;
        store->loadDataInMemory(true);
        EXPECT_EQ(store->getLoadedBins(), nullptr) << mode;
    }
}

// Checks one loaded bin against the molecules of its popcount: the clusters' member
// ranges partition fp, each cluster fingerprint is the OR of its members with that OR's
// popcount, and the members are exactly the bin's molecules.
void expectBinHoldsClusteredMolecules(const utils::dt_inner_clusters_fingerprints& bin, const std::vector<Mol>& mols,
                                      size_t cfpSize) {
    SCOPED_TRACE("popcount " + std::to_string(bin.popCount));
    // Multisets compare the bin's records with the molecules' records regardless of order, while
    // still counting duplicates.
    std::multiset<std::vector<uint64_t>> expected;
    for (const Mol& m : mols)
        if (onesIn(m.bits) == bin.popCount) expected.insert(referenceCompact(m.id, m.bits, 2, 16));
    ASSERT_EQ(bin.num_fps, expected.size());
    ASSERT_NE(bin.clusterFp, nullptr);
    ASSERT_NE(bin.fp, nullptr);
    ASSERT_GT(bin.num_clusters, 0u);
    std::multiset<std::vector<uint64_t>> members;
    uint64_t start = 0;
    for (uint64_t c = 0; c < bin.num_clusters; ++c) {
        const uint64_t* clusterFp = bin.clusterFp + c * cfpSize;
        const uint64_t end = clusterFp[0];
        // A strictly larger end means every cluster has at least one member and the ranges follow
        // each other in order.
        ASSERT_GT(end, start) << "cluster " << c << " is empty or out of order";
        ASSERT_EQ((end - start) % cfpSize, 0u);
        ASSERT_LE(end, bin.num_fps * cfpSize);
        EXPECT_EQ(clusterFp[1], 0u) << "the cluster fingerprint's id words after word 0 are zero";
        std::vector<uint64_t> unionWords(16, 0);
        for (uint64_t w = start; w < end; w += cfpSize) {
            const uint64_t* member = bin.fp + w;
            for (size_t k = 0; k < 16; ++k) {
                // Every set bit of a member must also be set in its cluster's OR.
                EXPECT_EQ(member[2 + k] & ~clusterFp[2 + k], 0u) << "member outside its cluster's OR";
                unionWords[k] |= member[2 + k];
            }
            members.insert(std::vector<uint64_t>(member, member + cfpSize));
        }
        uint64_t popcount = 0;
        for (size_t k = 0; k < 16; ++k) {
            EXPECT_EQ(clusterFp[2 + k], unionWords[k]) << "cluster fingerprint is not the OR of its members";
            // __builtin_popcountll is a GCC and Clang builtin counting the set bits of a 64-bit
            // word.
            popcount += static_cast<uint64_t>(__builtin_popcountll(unionWords[k]));
        }
        EXPECT_EQ(clusterFp[18], popcount);
        start = end;
    }
    // The ranges together must end exactly at the last record of fp: none left over, none past the
    // end.
    EXPECT_EQ(start, bin.num_fps * cfpSize) << "member ranges do not cover fp";
    EXPECT_EQ(members, expected);
}

// Checks both loads: the full load with members and clusters, and the cluster-only load that must
// give the same clusters; repeated loads replace earlier ones and freeMemory may be called twice.
TEST_F(StoreFileTest, LoadedBinsPartitionMembersIntoClustersAndReloadReleasesTheFirstLoad) {
    // 3 bins × 4 families × 5 members = 60 molecules, 20 per bin.
    const std::vector<Mol> mols = familyMolecules(42, {18, 25, 31}, 4, 5);
    buildStore(mols, true);
    auto store = openStore("r");
    ASSERT_EQ(store->getPopCountBins(), (std::vector<int>{18, 25, 31}));
    store->loadDataInMemory(false);
    const utils::dt_inner_clusters_fingerprints* bins = store->getLoadedBins();
    ASSERT_NE(bins, nullptr);
    std::vector<std::vector<uint64_t>> clusterWords;
    std::vector<uint64_t> numFps, numClusters;
    size_t binsWithSharedClusters = 0;
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(bins[i].popCount, store->_popCountBins[i]);
        expectBinHoldsClusteredMolecules(bins[i], mols, 19);
        clusterWords.emplace_back(bins[i].clusterFp, bins[i].clusterFp + bins[i].num_clusters * 19);
        numFps.push_back(bins[i].num_fps);
        numClusters.push_back(bins[i].num_clusters);
        // A bin with fewer clusters than records has at least one cluster of two or more members.
        binsWithSharedClusters += bins[i].num_clusters < bins[i].num_fps;
    }
    EXPECT_EQ(binsWithSharedClusters, 3u) << "the families should form clusters of several members";

    // A second load replaces the first one (the first buffers are released: the sanitizer build checks it).
    store->loadDataInMemory(true);
    bins = store->getLoadedBins();
    ASSERT_NE(bins, nullptr);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(bins[i].popCount, store->_popCountBins[i]);
        EXPECT_EQ(bins[i].fp, nullptr);
        EXPECT_EQ(bins[i].num_fps, numFps[i]);
        EXPECT_EQ(bins[i].num_clusters, numClusters[i]);
        ASSERT_NE(bins[i].clusterFp, nullptr);
        EXPECT_EQ(std::vector<uint64_t>(bins[i].clusterFp, bins[i].clusterFp + numClusters[i] * 19), clusterWords[i]);
    }
    // Loading members again after a cluster-only load must give them back.
    store->loadDataInMemory(false);
    ASSERT_NE(store->getLoadedBins(), nullptr);
    EXPECT_NE(store->getLoadedBins()[0].fp, nullptr);
    store->freeMemory();
    EXPECT_EQ(store->getLoadedBins(), nullptr);
    store->freeMemory();
    EXPECT_EQ(store->getLoadedBins(), nullptr);
    // Loaded data left at destruction is released by the destructor.
    store->loadDataInMemory(false);
}

// Bin 20 is built and clustered with 2 × 3 = 6 molecules; bin 44 is only appended later in mode
// "a" and never clustered.
TEST_F(StoreFileTest, BinNeverClusteredIsLoadedFromItsRecords) {
    std::vector<Mol> mols = familyMolecules(7, {20}, 2, 3);
    buildStore(mols, true);
    std::mt19937 rng(8);
    const std::string lateBits = randomBits(rng, 1024, 44);
    {
        auto store = openStore("a");
        store->AppendFingerprints({{"late", lateBits, "CC"}});
    }
    std::vector<uint64_t> lateCfp(19);
    // The record the store should hold for the late molecule, built with the library's own
    // conversion (2 id words, 19 words in all).
    utils::BitStrToCompactFPArray(lateBits, "late", lateCfp.data(), 2, 19);
    auto store = openStore("r");
    ASSERT_EQ(store->getPopCountBins(), (std::vector<int>{20, 44}));
    for (bool onlyClusterFPs : {false, true}) {
        // The molecule is in no cluster of the file: the load makes one for it, members in memory in both modes.
        store->loadDataInMemory(onlyClusterFPs);
        const utils::dt_inner_clusters_fingerprints& late = store->getLoadedBins()[1];
        EXPECT_EQ(late.popCount, 44);
        ASSERT_EQ(late.num_clusters, 1u);
        ASSERT_EQ(late.num_fps, 1u);
        ASSERT_NE(late.fp, nullptr);
        EXPECT_EQ(std::vector<uint64_t>(late.fp, late.fp + 19), lateCfp);
        // One member: its cluster ends at word 19, and the cluster's fingerprint words and
        // popcount equal the member's.
        EXPECT_EQ(late.clusterFp[0], 19u);
        EXPECT_EQ(std::vector<uint64_t>(late.clusterFp + 2, late.clusterFp + 19),
                  std::vector<uint64_t>(lateCfp.begin() + 2, lateCfp.end()));
        EXPECT_EQ(store->getLoadedBins()[0].num_fps, 6u);
        // The clustered bin keeps its members in memory only in the full load.
        EXPECT_EQ(store->getLoadedBins()[0].fp == nullptr, onlyClusterFPs);
    }
    store->initH5GroupsMappingForPopCountBins();
    // After the mapping, the never-clustered bin 44 has no cluster members in the file to read.
    EXPECT_THROW(store->getFPsForCluster(44, 0, 19), std::runtime_error);
}

// Reads each cluster's members from the file and compares them with the loaded fp range; all reads
// need the mapping of the bins first.
TEST_F(StoreFileTest, GetFPsForClusterReturnsExactlyTheClustersMembers) {
    const std::vector<Mol> mols = familyMolecules(11, {15, 22}, 3, 4);
    buildStore(mols, true);
    auto store = openStore("r");
    EXPECT_THROW(store->getFPsForCluster(15, 0, 19), std::runtime_error) << "bins not mapped yet";
    store->initH5GroupsMappingForPopCountBins();
    // A second call keeps the existing mapping.
    store->initH5GroupsMappingForPopCountBins();  // a second call keeps the first mapping
    store->loadDataInMemory(false);
    const utils::dt_inner_clusters_fingerprints* bins = store->getLoadedBins();
    size_t clustersRead = 0;
    for (size_t i = 0; i < store->_popCountBins.size(); ++i) {
        uint64_t start = 0;
        for (uint64_t c = 0; c < bins[i].num_clusters; ++c) {
            // The start is carried over from the previous cluster's end, as the record layout
            // requires.
            const uint64_t end = bins[i].clusterFp[c * 19];
            // FreeBuffer owns the returned block and releases it when the loop body ends.
            FreeBuffer<uint64_t> block = store->getFPsForCluster(bins[i].popCount, start, end);
            const uint64_t* members = block.get();
            ASSERT_NE(members, nullptr);
            EXPECT_EQ(std::vector<uint64_t>(members, members + (end - start)),
                      std::vector<uint64_t>(bins[i].fp + start, bins[i].fp + end))
                << "popcount " << bins[i].popCount << " cluster " << c;
            for (uint64_t w = 0; w < end - start; w += 19) {
                // The first two words of a member record hold its id; each read id must be a
                // molecule of this popcount.
                const std::string id = idOfCompact(members + w, 2);
                EXPECT_TRUE(std::any_of(mols.begin(), mols.end(), [&](const Mol& m) {
                    return m.id == id && onesIn(m.bits) == bins[i].popCount;
                })) << id;
            }
            start = end;
            ++clustersRead;
        }
    }
    // Two bins of three families of four members each must give more than two clusters.
    EXPECT_GT(clustersRead, 2u);
    // Popcounts that are no bins of the store (0, 16, 1024, -1) are refused with runtime_error.
    for (int unmapped : {0, 16, 1024, -1}) {
        EXPECT_THROW(store->getFPsForCluster(unmapped, 0, 19), std::runtime_error) << unmapped;
    }
    // A start past its end is refused as invalid_argument before any read.
    EXPECT_THROW(store->getFPsForCluster(15, 38, 19), std::invalid_argument);
    // A range past the end of the member array is an HDF5 error, not a read of foreign memory.
    EXPECT_ANY_THROW(store->getFPsForCluster(15, 0, 19 * 1000));
}

// Bins 10 to 49 each hold 2 families × 2 members; each cluster index c is read across all bins,
// ascending in round 0 and descending in round 1.
TEST_F(StoreFileTest, GetFPsForClusterServesManyBinsInAnyOrder) {
    // More bins than the store keeps member datasets open: reading clusters of every bin in turn,
    // twice, closes and reopens datasets and must still return each cluster's own members.
    std::vector<int> popCounts;
    for (int p = 10; p < 50; ++p) popCounts.push_back(p);
    buildStore(familyMolecules(21, popCounts, 2, 2), true);
    auto store = openStore("r");
    store->initH5GroupsMappingForPopCountBins();
    store->loadDataInMemory(false);
    const utils::dt_inner_clusters_fingerprints* bins = store->getLoadedBins();
    ASSERT_EQ(store->_popCountBins.size(), popCounts.size());
    size_t reads = 0;
    for (int round = 0; round < 2; ++round) {
        // Runs until no bin has a cluster c.
        for (uint64_t c = 0;; ++c) {
            bool any = false;
            for (size_t i = 0; i < store->_popCountBins.size(); ++i) {
                const size_t bin = round == 0 ? i : store->_popCountBins.size() - 1 - i;
                if (c >= bins[bin].num_clusters) continue;
                any = true;
                // The previous cluster's end is this cluster's start; cluster 0 starts at word 0.
                const uint64_t start = c == 0 ? 0 : bins[bin].clusterFp[(c - 1) * 19];
                const uint64_t end = bins[bin].clusterFp[c * 19];
                FreeBuffer<uint64_t> block = store->getFPsForCluster(bins[bin].popCount, start, end);
                const uint64_t* members = block.get();
                EXPECT_EQ(std::vector<uint64_t>(members, members + (end - start)),
                          std::vector<uint64_t>(bins[bin].fp + start, bins[bin].fp + end))
                    << "round " << round << " popcount " << bins[bin].popCount << " cluster " << c;
                ++reads;
            }
            if (!any) break;
        }
    }
    // Each of the 40 bins has at least one cluster, read in both rounds: at least 80 reads.
    EXPECT_GE(reads, 2 * popCounts.size());
}

// ================================================================ error paths

struct BadListCase {
    std::string name;
    std::function<void(std::vector<Mol>&)> spoil;  ///< makes the list unacceptable
    std::string messagePart;                        ///< expected in what()
};

// gtest prints this name instead of the struct's bytes when a case fails.
void PrintTo(const BadListCase& c, std::ostream* os) { *os << c.name; }

// Each bad list is tried both as an update and as an append.
class StoreBadListTest : public StoreFileTest,
                         public ::testing::WithParamInterface<std::tuple<BadListCase, bool /*update*/>> {};

// A list with one bad molecule among good ones must be refused whole: no stdout (so no
// clustering), the same molecules and bins, the same file bytes.
TEST_P(StoreBadListTest, RefusesTheWholeListBeforeWritingAnything) {
    const auto& [c, update] = GetParam();
    std::mt19937 rng(21);
    std::vector<Mol> stored;
    // Six molecules with popcounts 10 to 15, one per bin.
    for (int i = 0; i < 6; ++i) stored.push_back({"old" + std::to_string(i), randomBits(rng, 1024, 10 + i), "C"});
    buildStore(stored, true);
    const std::string before = fileBytes(path_);

    // Good molecules around the bad one: an existing id, a new one in a new bin, a new one in an old bin.
    std::vector<Mol> list = {{"old1", randomBits(rng, 1024, 33), "CN"},
                             {"new0", randomBits(rng, 1024, 50), "CO"},
                             {"new1", randomBits(rng, 1024, 12), "CS"},
                             {"new2", randomBits(rng, 1024, 13), "CF"}};
    // Most cases spoil element 2 ("new1"), between good molecules; one spoils the last.
    c.spoil(list);
    {
        auto store = openStore("a");
        const std::string out = stdoutOf([&] {
            try {
                // Both calls are expected to throw invalid_argument before writing; any other
                // exception fails the test.
                if (update)
                    store->updateFingerprints(tuplesOf(list));
                else
                    store->AppendFingerprints(tuplesOf(list));
                ADD_FAILURE() << "the list was accepted";
            } catch (const std::invalid_argument& e) {
                EXPECT_NE(std::string(e.what()).find(c.messagePart), std::string::npos) << e.what();
            }
        });
        EXPECT_EQ(out, "") << "nothing may be clustered";
        EXPECT_EQ(store->getNumberOfMolecules(), stored.size());
        EXPECT_EQ(store->getPopCountBins(), (std::vector<int>{10, 11, 12, 13, 14, 15}));
    }
    EXPECT_EQ(fileBytes(path_), before) << "the refused list changed the file";
}

// "stoull" is expected in messages about unreadable bits; BitsTooLong expects "", which find
// matches at 0, so any message passes. The 16-character id exceeds the 15 allowed and is named;
// the long SMILES is reported by its molecule's id "new1".
INSTANTIATE_TEST_SUITE_P(
    Lists, StoreBadListTest,
    ::testing::Combine(
        ::testing::Values(
            BadListCase{"LetterInBits", [](std::vector<Mol>& l) { l[2].bits[100] = 'x'; }, "stoull"},
            BadListCase{"BlankInBits", [](std::vector<Mol>& l) { l[2].bits[0] = ' '; }, "stoull"},
            BadListCase{"BitsTooLong", [](std::vector<Mol>& l) { l[2].bits += "0"; }, ""},
            BadListCase{"IdTooLong", [](std::vector<Mol>& l) { l[2].id = "id_of_16_chars__"; }, "id_of_16_chars__"},
            BadListCase{"SmilesTooLong", [](std::vector<Mol>& l) { l[2].smiles = std::string(1024, 'C'); }, "new1"},
            BadListCase{"BadLastMolecule", [](std::vector<Mol>& l) { l.back().bits = "2"; }, "stoull"}),
        ::testing::Bool()),
    [](const ::testing::TestParamInfo<StoreBadListTest::ParamType>& info) {
        // Gives names such as "LetterInBitsUpdate" and "BitsTooLongAppend".
        return std::get<0>(info.param).name + (std::get<1>(info.param) ? "Update" : "Append");
    });

// An id repeated within one update list is refused, quoted in the message, both for an id already
// in the store and for a new one; the file stays byte for byte the same.
TEST_F(StoreFileTest, UpdateWithRepeatedIdIsRefusedNamingIt) {
    std::mt19937 rng(4);
    buildStore({{"dup", randomBits(rng, 1024, 20), "C"}, {"other", randomBits(rng, 1024, 21), "N"}}, true);
    const std::string before = fileBytes(path_);
    for (const std::string id : {"dup", "fresh"}) {
        auto store = openStore("a");
        try {
            store->updateFingerprints({{id, randomBits(rng, 1024, 30), "CC"},
                                       {"other", randomBits(rng, 1024, 21), "N"},
                                       {id, randomBits(rng, 1024, 31), "CCC"}});
            ADD_FAILURE() << "a repeated id was accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find("'" + id + "'"), std::string::npos) << e.what();
        }
        store->close();
        EXPECT_EQ(fileBytes(path_), before) << id;
    }
}

TEST_F(StoreFileTest, WritesToReadOnlyStoreAreRefused) {
    std::mt19937 rng(6);
    buildStore({{"m0", randomBits(rng, 1024, 20), "C"}}, true);
    const std::string before = fileBytes(path_);
    {
        auto store = openStore("r");
        // The first molecule reuses a stored id and the second is new; both calls are refused
        // either way.
        const FingerprintTuples list = {{"m0", randomBits(rng, 1024, 25), "C"}, {"m1", randomBits(rng, 1024, 5), "N"}};
        EXPECT_THROW(store->AppendFingerprints(list), std::runtime_error);
        EXPECT_THROW(store->updateFingerprints(list), std::runtime_error);
        // Even an empty list is refused in mode "r".
        EXPECT_THROW(store->AppendFingerprints({}), std::runtime_error);
        // Clustering in read-only mode prints a notice and returns instead of throwing.
        EXPECT_EQ(stdoutOf([&] { store->performInnerClusteringAndWrite(); }), "Inner clustering not allowed!\n");
        EXPECT_EQ(stdoutOf([&] { store->reDoInnerClusteringInMemory(0.9f); }), "Inner clustering not allowed!\n");
        // setInfo returns false and writes something on stderr; the info keeps its old value.
        EXPECT_FALSE(stderrOf([&] { EXPECT_FALSE(store->setInfo("changed")); }).empty());
        EXPECT_EQ(store->getInfo(), "test store");
        EXPECT_EQ(store->getNumberOfMolecules(), 1u);
    }
    EXPECT_EQ(fileBytes(path_), before);
}

// Mode "w" leaves the old file until its first commit; discard() leaves it for good; the
// transaction of rows and clusters (publish = false) reaches the file at close in one step.
TEST_F(StoreFileTest, ModeWPublishesAtItsFirstCommitAndDiscardLeavesTheOldFile) {
    std::mt19937 rng(8);
    std::vector<Mol> old, fresh;
    for (int i = 0; i < 20; ++i) old.push_back({"o" + std::to_string(i), randomBits(rng, 1024, 10 + i), "C"});
    for (int i = 0; i < 12; ++i) fresh.push_back({"n" + std::to_string(i), randomBits(rng, 1024, 30 + i), "N"});
    buildStore(old, true);
    const std::string before = fileBytes(path_);
    {
        auto store = openStore("w");
        store->AppendFingerprints(tuplesOf(fresh));
        // With publish set to false the file keeps the old bytes after clustering.
        stdoutOf([&] { store->performInnerClusteringAndWrite(false); });
        EXPECT_EQ(fileBytes(path_), before);
        // discard drops the pending store and leaves the old file in place.
        store->discard();
        store->discard();  // safe to call again
    }
    EXPECT_EQ(fileBytes(path_), before);
    {
        auto store = openStore("w");
        store->AppendFingerprints(tuplesOf(fresh));
        stdoutOf([&] { store->performInnerClusteringAndWrite(false); });
        EXPECT_EQ(fileBytes(path_), before);
        // close writes the pending rows and clusters at once: the reader finds only the fresh
        // molecules.
        store->close();
    }
    auto reader = openStore("r");
    EXPECT_EQ(reader->getNumberOfMolecules(), fresh.size());
    EXPECT_EQ(reader->getSmilesFromID("n3"), "N");
    // The old molecules are gone, so the lookup gives an empty string.
    EXPECT_EQ(reader->getSmilesFromID("o3"), "");
}

// fpSize is overwritten with 1 << 30 words; at 64 bits per word that would be 2^36 bits, more than
// a 32-bit int holds, and getFPBitsSize must throw a runtime_error naming the stored value
// instead.
TEST_F(StoreFileTest, DamagedFpSizeIsRefusedBeforeItsBitCountIsComputed) {
    std::mt19937 rng(9);
    buildStore({{"m0", randomBits(rng, 1024, 20), "C"}}, true);
    {
        H5::H5File file(path_, H5F_ACC_RDWR);
        H5::Group root = file.openGroup("/");
        utils::set_scaler_attribute<int>(&root, "fpSize", H5::PredType::NATIVE_INT, 1 << 30);
    }
    auto store = openStore("r");
    try {
        store->getFPBitsSize();
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        // 1073741824 is 1 << 30, the value written above.
        EXPECT_NE(std::string(e.what()).find("invalid fingerprint layout: fpSize 1073741824"), std::string::npos)
            << e.what();
    }
}

struct DamageCase {
    std::string name;
    std::string path;      ///< object of a clustered store that is damaged
    size_t dropWords;      ///< 0: the object is removed; else the dataset loses that many words at its end
    std::string messagePart;
    bool breaksMapping;  ///< initH5GroupsMappingForPopCountBins refuses it too
};

// gtest prints the case name instead of the struct's bytes when a case fails.
void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class StoreDamagedFileTest : public StoreFileTest, public ::testing::WithParamInterface<DamageCase> {};

// For each damage, both kinds of load must throw runtime_error with the expected text, and nothing
// may stay loaded whether freeMemory or the destructor releases it.
TEST_P(StoreDamagedFileTest, LoadingRefusesWithMessageAndLeaksNothing) {
    const DamageCase& c = GetParam();
    // 3 bins × 2 families × 3 members = 18 molecules.
    buildStore(familyMolecules(13, {12, 19, 27}, 2, 3), true);
    {
        H5::H5File file(path_, H5F_ACC_RDWR);
        if (c.dropWords > 0) {
            // Shortens a dataset by reading it, deleting it and writing it back without its last
            // dropWords words.
            std::vector<uint64_t> words = readAll<uint64_t>(file, c.path, H5::PredType::NATIVE_UINT64);
            // At least one word must stay, or the damage would be an empty dataset.
            ASSERT_GT(words.size(), c.dropWords);
            words.resize(words.size() - c.dropWords);
            file.unlink(c.path);
            hsize_t dims[1] = {words.size()};
            H5::DataSpace space(1, dims);
            file.createDataSet(c.path, H5::PredType::NATIVE_UINT64, space)
                .write(words.data(), H5::PredType::NATIVE_UINT64);
        } else {
            file.unlink(c.path);
        }
    }
    // Each store is new, so a failure of the full load cannot affect the cluster-only load.
    for (bool onlyClusterFPs : {false, true}) {
        auto store = openStore("r");
        try {
            store->loadDataInMemory(onlyClusterFPs);
            ADD_FAILURE() << "the damaged file was loaded";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.messagePart), std::string::npos) << e.what();
        }
        store->freeMemory();
        EXPECT_EQ(store->getLoadedBins(), nullptr);
        store->freeMemory();
    }
    {
        // Released by the destructor instead of freeMemory.
        auto store = openStore("r");
        EXPECT_THROW(store->loadDataInMemory(false), std::runtime_error);
    }
    auto store = openStore("r");
    // Only damage to the bins group or a bin group stops the mapping; missing or short cluster
    // datasets are found only on load.
    if (c.breaksMapping)
        EXPECT_THROW(store->initH5GroupsMappingForPopCountBins(), std::runtime_error);
    else
        EXPECT_NO_THROW(store->initH5GroupsMappingForPopCountBins());
}

// ShortClusterFP loses a single word, so the cluster records no longer fill whole records;
// ShortMembers loses one 19-word member record.
INSTANTIATE_TEST_SUITE_P(
    Damages, StoreDamagedFileTest,
    ::testing::Values(
        DamageCase{"MissingBinsGroup", "popCountBins", 0, missingObjectMessage("popCountBins"), true},
        DamageCase{"MissingBinGroup", "popCountBins/popCountBin_19", 0, missingObjectMessage("popCountBin_19"),
                   true},
        DamageCase{"MissingClusterIds", "popCountBins/popCountBin_27/clusters/clusterIDs", 0,
                   missingObjectMessage("clusterIDs"), false},
        DamageCase{"MissingClusterFP", "popCountBins/popCountBin_27/clusters/clusterFP", 0,
                   missingObjectMessage("clusterFP"), false},
        DamageCase{"MissingMembers", "popCountBins/popCountBin_19/clusters/fpArrayInCluster", 0,
                   missingObjectMessage("fpArrayInCluster"), false},
        // A cluster fingerprint array that is not one record per cluster.
        DamageCase{"ShortClusterFP", "popCountBins/popCountBin_19/clusters/clusterFP", 1, "inconsistencies", false},
        // The member array lost its last record although the bin records that its clusters took every record.
        DamageCase{"ShortMembers", "popCountBins/popCountBin_27/clusters/fpArrayInCluster", 19, "inconsistencies",
                   false}),
    [](const ::testing::TestParamInfo<DamageCase>& info) { return info.param.name; });

// ================================================================ closing

TEST_F(StoreFileTest, OperationsAfterCloseThrowAndAccessorsKeepTheirValues) {
    std::mt19937 rng(9);
    const std::vector<Mol> mols = familyMolecules(9, {14, 16}, 2, 2);
    buildStore(mols, true);
    for (const std::string mode : {"a", "r"}) {
        SCOPED_TRACE(mode);
        auto store = openStore(mode);
        if (mode == "r") {
            store->loadDataInMemory(false);
            store->initH5GroupsMappingForPopCountBins();
        }
        store->close();
        // A second close is allowed.
        store->close();
        EXPECT_FALSE(store->isOpen());
        // These values are read from memory after close; the file is not opened again.
        EXPECT_EQ(store->getFPBitsSize(), 1024);
        EXPECT_EQ(store->getMolIdMaxLength(), 15);
        EXPECT_FLOAT_EQ(store->getInnerClusteringThreshold(), 0.5f);
        EXPECT_EQ(store->getFingerprintParameters(), "{\"radius\": 2}");
        EXPECT_EQ(store->getInfo(), "test store");
        EXPECT_EQ(store->getNumberOfMolecules(), mols.size());

        const FingerprintTuples list = {{"mol0", randomBits(rng, 1024, 14), "C"}};
        const std::vector<std::pair<std::string, std::function<void()>>> operations = {
            {"AppendFingerprints", [&] { store->AppendFingerprints(list); }},
            {"AppendFingerprints(empty)", [&] { store->AppendFingerprints({}); }},
            {"updateFingerprints", [&] { store->updateFingerprints(list); }},
            {"performInnerClusteringAndWrite", [&] { store->performInnerClusteringAndWrite(); }},
            {"reDoInnerClusteringInMemory", [&] { store->reDoInnerClusteringInMemory(0.7f); }},
            {"loadDataInMemory", [&] { store->loadDataInMemory(false); }},
            {"initH5GroupsMappingForPopCountBins", [&] { store->initH5GroupsMappingForPopCountBins(); }},
            {"getFPsForCluster", [&] { store->getFPsForCluster(14, 0, 19); }},
            {"getSmilesFromID", [&] { store->getSmilesFromID("mol0"); }},
            {"buildMolIdToIndexMap", [&] { store->buildMolIdToIndexMap(); }},
            {"buildMolIdIndexTable", [&] { store->buildMolIdIndexTable(); }},
            {"setInfo", [&] { store->setInfo("x"); }},
            {"magicNumberExists", [&] { store->magicNumberExists(); }},
            {"setMagicNumber", [&] { store->setMagicNumber(); }},
        };
        for (const auto& [name, operation] : operations) {
            std::string out;
            // Each operation runs under stdoutOf, so what it prints before throwing is captured;
            // the exception must be a runtime_error.
            EXPECT_THROW(out = stdoutOf(operation), std::runtime_error) << name;
        }
        store->freeMemory();
        // freeMemory after close is allowed, twice, and leaves nothing loaded.
        store->freeMemory();
        EXPECT_EQ(store->getLoadedBins(), nullptr);
    }
    // The file is intact and closed: it reopens and holds what it held.
    auto store = openStore("r");
    EXPECT_EQ(store->getNumberOfMolecules(), mols.size());
    // The store's magic number is still in the file after both closes.
    EXPECT_TRUE(store->magicNumberExists());
}

// ================================================================ store check

// Rewrites a rank-1 dataset of the file with its words changed by edit.
template <typename T>
void editDataset(H5::H5File& file, const std::string& path, const H5::PredType& type,
                 const std::function<void(std::vector<T>&)>& edit) {
    // Rewrites the dataset with the same element type; its length may change.
    std::vector<T> words = readAll<T>(file, path, type);
    edit(words);
    file.unlink(path);
    hsize_t dims[1] = {words.size()};
    H5::DataSpace space(1, dims);
    file.createDataSet(path, type, space).write(words.data(), type);
}

struct CheckCase {
    std::string name;
    std::function<void(H5::H5File&)> damage;
    std::string problemPart;
    bool repairable;
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class StoreCheckTest : public StoreFileTest, public ::testing::WithParamInterface<CheckCase> {};

// A clustered store checks clean; after the damage checkStore must report it, and with repair the
// damage is removed only where the stored records determine it; after a repair the store checks
// clean and loads in both modes.
TEST_P(StoreCheckTest, ReportsTheDamageAndRepairsWhatTheRecordsDetermine) {
    const CheckCase& c = GetParam();
    buildStore(familyMolecules(21, {12, 19, 27}, 2, 3), true);
    StoreCheckReport sound = checkStore(path_, false);
    EXPECT_TRUE(sound.ok());
    // gtest evaluates this message only on failure, i.e. only when problems is not empty, so
    // front() is never called on an empty list.
    EXPECT_TRUE(sound.problems.empty()) << sound.problems.front();
    {
        H5::H5File file(path_, H5F_ACC_RDWR);
        c.damage(file);
    }
    const StoreCheckReport found = checkStore(path_, false);
    EXPECT_FALSE(found.ok());
    bool named = false;
    for (const std::string& problem : found.problems) named = named || problem.find(c.problemPart) != std::string::npos;
    EXPECT_TRUE(named) << (found.problems.empty() ? std::string("no problem reported") : found.problems.front());

    StoreCheckReport repaired;
    // Repair prints what it does; the output is captured and dropped.
    stdoutOf([&] { repaired = checkStore(path_, true); });
    EXPECT_EQ(repaired.ok(), c.repairable);
    // A repairable case leaves nothing unrepaired, and one that is not repairable leaves
    // something.
    EXPECT_EQ(repaired.notRepaired.empty(), c.repairable);
    if (!c.repairable) return;
    EXPECT_FALSE(repaired.repaired.empty());
    EXPECT_TRUE(checkStore(path_, false).problems.empty());
    auto store = openStore("r");
    for (bool onlyClusterFPs : {false, true}) EXPECT_NO_THROW(store->loadDataInMemory(onlyClusterFPs));
}

// The member records of bin 27; two damages below edit them.
const std::string kMembers27 = "popCountBins/popCountBin_27/clusters/fpArrayInCluster";

// MemberDropped removes the last member record; MemberTwice copies the first member over the last;
// BinsOutOfOrder reverses the bin list; ClusterOrLosesABit clears a bit of the first cluster's OR;
// RecordPopcountWordChanged changes a stored popcount, which the check reports but cannot repair.
INSTANTIATE_TEST_SUITE_P(
    Damages, StoreCheckTest,
    ::testing::Values(
        CheckCase{"MemberDropped",
                  [](H5::H5File& f) {
                      editDataset<uint64_t>(f, kMembers27, H5::PredType::NATIVE_UINT64,
                                            [](std::vector<uint64_t>& w) { w.resize(w.size() - 19); });
                  },
                  "in no cluster", true},
        CheckCase{"MemberTwice",
                  [](H5::H5File& f) {
                      editDataset<uint64_t>(f, kMembers27, H5::PredType::NATIVE_UINT64, [](std::vector<uint64_t>& w) {
                          // Overwrites the last record with the first, so one record appears twice
                          // in bin 27.
                          std::copy(w.begin(), w.begin() + 19, w.end() - 19);
                      });
                  },
                  "held twice", true},
        CheckCase{"BinsOutOfOrder",
                  [](H5::H5File& f) {
                      editDataset<int>(f, "popCountArray", H5::PredType::NATIVE_INT,
                                       [](std::vector<int>& w) { std::reverse(w.begin(), w.end()); });
                  },
                  "not in ascending order", true},
        CheckCase{"ClusterOrLosesABit",
                  [](H5::H5File& f) {
                      const std::string path = "popCountBins/popCountBin_27/clusters/clusterFP";
                      editDataset<uint64_t>(f, path, H5::PredType::NATIVE_UINT64, [](std::vector<uint64_t>& w) {
                          // Starts at word 2, after the end-offset word and the zero word of the
                          // first cluster record; bin 27 holds set bits, so some OR word is
                          // non-zero.
                          size_t word = 2;
                          while (w[word] == 0) ++word;
                          // w & (w - 1) clears the lowest set bit: 0b1100 becomes 0b1000.
                          w[word] &= w[word] - 1;  // the lowest set bit goes
                      });
                  },
                  "not covered by their cluster's OR", true},
        CheckCase{"RecordPopcountWordChanged",
                  [](H5::H5File& f) {
                      // Word 18 is the popcount word of bin 19's first record (2 id words, 16
                      // fingerprint words); 20 is not the bin's popcount.
                      editDataset<uint64_t>(f, "popCountBins/popCountBin_19/cfpData", H5::PredType::NATIVE_UINT64,
                                            [](std::vector<uint64_t>& w) { w[18] = 20; });
                  },
                  "popcount word other than the bin's", false}),
    [](const ::testing::TestParamInfo<CheckCase>& info) { return info.param.name; });

}  // namespace
