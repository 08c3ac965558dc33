// What a store carries besides the fingerprints and how it follows a changing collection: the
// molecule data columns, deleting molecules, widening the ids, and the stored fingerprints read
// back by id and in table order. A plain model of the collection (id -> fingerprint words,
// SMILES, column values) is kept beside the store; the file is read back with the plain HDF5 API
// and compared with the model, and every search is compared with a brute force over the model.

#include <gtest/gtest.h>

#include <H5Cpp.h>
#include <hdf5_hl.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <ostream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/messages.h"
#include "format/fileFormat.h"
#include "format/h5_utils.h"
#include "search/searchEngine.h"
#include "store/fpstore.h"
#include "store/molDataTable.h"
#include "store/storeCheck.h"
#include "store/storeState.h"
#include "test_fixtures.h"

namespace {

using moleculecolumns::ColumnData;
using moleculecolumns::ColumnSpec;
using moleculecolumns::ColumnType;
using moleculecolumns::ColumnValues;

// kWords words of 64 bits each are both the fingerprint length passed to every search and the
// bound on the bit positions that randomWords and variantOf draw.
constexpr size_t kWords = 16;  // 1024-bit fingerprints
// A missing number value. sameNumber treats two of them as equal, since NaN never compares equal
// to itself.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
// Every search comparison is run once for each of these engine modes, each mode with its own
// FPSearchEngine opened on the same file.
const char* const kModes[] = {"memory", "memory-stepped", "disk"};

// ---------------------------------------------------------------- the model

struct Molecule {
    // The key of a Collection and the id written to the store. makeMolecules builds it from a
    // prefix and a running index, so it is unique within one call.
    std::string id;
    // kWords words. Bit position p lives in word p / 64 under the mask 1 << (63 - p % 64), so
    // position 0 is the top bit of word 0.
    std::vector<uint64_t> words;
    std::string smiles;
    double activity = kNaN;  // the number column "activity"
    // An empty string stands for a missing vendor, the same way the file and the lookups report a
    // missing text value.
    std::string vendor;      // the text column "vendor"
};

using Collection = std::map<std::string, Molecule>;

// The declaration order fixes the positions: activity is number column 0 and vendor is text column
// 1. readFile, expectFileHolds and the ColumnReader test all rely on these positions.
const std::vector<ColumnSpec> kColumns = {{"activity", ColumnType::Number}, {"vendor", ColumnType::Text}};

std::vector<uint64_t> randomWords(std::mt19937_64& rng, int ones) {
    // All bit positions are shuffled and the first `ones` of them are set, so the result has
    // exactly `ones` distinct bits. `ones` must not exceed kWords * 64.
    std::vector<int> positions(kWords * 64);
    for (size_t i = 0; i < positions.size(); ++i) positions[i] = static_cast<int>(i);
    std::shuffle(positions.begin(), positions.end(), rng);
    std::vector<uint64_t> words(kWords, 0);
    // Example: position 70 sets bit 57 of word 1, because 70 / 64 = 1 and 63 - 70 % 64 = 57.
    for (int k = 0; k < ones; ++k) words[positions[k] / 64] |= uint64_t{1} << (63 - positions[k] % 64);
    return words;
}

// base with `swaps` set bits moved elsewhere: same popcount, similar fingerprint.
std::vector<uint64_t> variantOf(std::mt19937_64& rng, const std::vector<uint64_t>& base, int swaps) {
    std::vector<uint64_t> words = base;
    for (int s = 0; s < swaps; ++s) {
        // Each swap clears one set bit and sets one clear bit, which keeps the popcount and
        // therefore the bin. The base needs at least one set bit and one clear bit for a draw to
        // succeed.
        for (;;) {
            const size_t on = rng() % (kWords * 64), off = rng() % (kWords * 64);
            const uint64_t onMask = uint64_t{1} << (63 - on % 64), offMask = uint64_t{1} << (63 - off % 64);
            // The pair is redrawn until `on` is set and `off` is clear. This also rules out on ==
            // off, because one bit cannot be both.
            if ((words[on / 64] & onMask) == 0 || (words[off / 64] & offMask) != 0) continue;
            words[on / 64] &= ~onMask;
            words[off / 64] |= offMask;
            break;
        }
    }
    return words;
}

// The popcount is the bin a molecule falls into, and also the size term of the Tanimoto similarity
// in bruteForce.
uint64_t popcountOf(const std::vector<uint64_t>& words) {
    uint64_t bits = 0;
    for (uint64_t w : words) bits += static_cast<uint64_t>(__builtin_popcountll(w));
    return bits;
}

// Families of similar molecules spread over a few popcounts, every third without a vendor and
// every fifth without an activity.
std::vector<Molecule> makeMolecules(unsigned seed, size_t families, size_t perFamily, const std::string& prefix = "m") {
    // A fixed seed makes the same seed yield the same molecules, ids and order on every run.
    std::mt19937_64 rng(seed);
    std::vector<Molecule> mols;
    for (size_t f = 0; f < families; ++f) {
        // Family popcounts cycle through 30, 37, 44, 51, 58 and 65 with f % 6. Variants keep the
        // base's popcount, so each family sits in a single bin.
        const std::vector<uint64_t> base = randomWords(rng, 30 + static_cast<int>(f % 6) * 7);
        for (size_t k = 0; k < perFamily; ++k) {
            Molecule m;
            const size_t n = mols.size();
            m.id = prefix + std::to_string(n);
            // The first member of a family is the base itself. The others carry 1 to 4 swaps (k %
            // 4 + 1), so they are close to the base but not equal to it.
            m.words = k == 0 ? base : variantOf(rng, base, 1 + static_cast<int>(k % 4));
            // Example: n = 7 gives "C" + "NN" + "7" = "CNN7", because 7 % 5 = 2.
            m.smiles = "C" + std::string(n % 5, 'N') + std::to_string(n);
            // The activity is missing when n % 5 == 0. Otherwise, for example, n = 7 gives 7 *
            // 0.25 - 3.0 = -1.25.
            if (n % 5 != 0) m.activity = static_cast<double>(n) * 0.25 - 3.0;
            // The vendor is missing when n % 3 == 0. Otherwise n = 7 gives "vendör-7", whose ö
            // makes the text column carry multi-byte UTF-8.
            if (n % 3 != 0) m.vendor = "vendör-" + std::to_string(n % 11);
            mols.push_back(m);
        }
    }
    // The shuffle keeps input order from matching family or id order, so the store cannot lean on
    // sorted input.
    std::shuffle(mols.begin(), mols.end(), rng);
    return mols;
}

FingerprintWordTuples tuplesOf(const std::vector<Molecule>& mols) {
    FingerprintWordTuples tuples;
    // One entry per molecule, in the order of mols, with a pointer to the molecule's words. The
    // column values from valuesOf must follow the same order.
    for (const Molecule& m : mols) tuples.emplace_back(m.id, m.words.data(), m.smiles);
    return tuples;
}

// Each column holds one value per molecule, aligned with tuplesOf. A false flag leaves that column
// out of the map entirely. The cases below show that the store then treats the column as missing
// on append and keeps the stored value on update.
ColumnValues valuesOf(const std::vector<Molecule>& mols, bool activity = true, bool vendor = true) {
    ColumnValues values;
    if (activity) {
        ColumnData& data = values["activity"];
        data.type = ColumnType::Number;
        for (const Molecule& m : mols) data.numbers.push_back(m.activity);
    }
    if (vendor) {
        ColumnData& data = values["vendor"];
        data.type = ColumnType::Text;
        for (const Molecule& m : mols) data.texts.push_back(m.vendor);
    }
    return values;
}

// NaN counts as equal to NaN, so a missing value read back matches a missing value in the model.
bool sameNumber(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// ---------------------------------------------------------------- the file, read with the plain HDF5 API

struct FileRow {
    std::string id;
    // The words are taken from the bin record at fpIndex, not from the table row. This lets a
    // wrong fpIndex show up as wrong words or a wrong record id.
    std::vector<uint64_t> words;  // fingerprint words of the record the row points at
    std::string smiles;
    std::vector<double> numbers;     // per number column
    std::vector<std::string> texts;  // per text column
};

struct FileContent {
    // Set from the root attribute. readFile falls back to 1 when the attribute is absent.
    int formatVersion = 0;
    int molIdMaxLength = 0;
    // The number of 64-bit words at the start of each record that hold the id, read from the
    // molIdOffset attribute.
    size_t idWords = 0;
    std::vector<std::string> columnNames;
    std::vector<std::string> columnTypes;
    std::vector<FileRow> rows;  // in table order
    std::vector<int> bins;      // popCountArray
    // Bin numbers parsed from the names of the groups under popCountBins, compared as a set with
    // the popCountArray list.
    std::set<int> binGroups;    // popCountBins/*
};

int intAttribute(H5::H5Object& object, const char* name) {
    int value = 0;
    // Reads the attribute as a native int. A missing attribute makes the HDF5 C++ call throw, so
    // the attributes read unconditionally must exist in every store.
    object.openAttribute(name).read(H5::PredType::NATIVE_INT, &value);
    return value;
}

std::string textAttribute(H5::H5Object& object, const char* name) {
    H5::Attribute attribute = object.openAttribute(name);
    std::string value;
    // Reads with the attribute's own string type, so both fixed and variable length strings come
    // back as std::string.
    attribute.read(attribute.getStrType(), value);
    return value;
}

template <typename T>
std::vector<T> readWhole(H5::H5File& file, const std::string& path, const H5::PredType& type) {
    H5::DataSet dataset = file.openDataSet(path);
    // Only one dimension is read, so the dataset must be one-dimensional.
    hsize_t extent[1] = {0};
    dataset.getSpace().getSimpleExtentDims(extent);
    std::vector<T> values(extent[0]);
    // An empty dataset is not read and yields an empty vector.
    if (extent[0] > 0) dataset.read(values.data(), type);
    return values;
}

FileContent readFile(const std::string& path) {
    FileContent content;
    H5::H5File file(path, H5F_ACC_RDONLY);
    H5::Group root = file.openGroup("/");
    // A store without a formatVersion attribute counts as version 1. The store-without-columns
    // test expects exactly that.
    content.formatVersion = root.attrExists("formatVersion") ? intAttribute(root, "formatVersion") : 1;
    content.molIdMaxLength = intAttribute(root, "molIdMaxLength");
    content.idWords = static_cast<size_t>(intAttribute(root, "molIdOffset"));
    const size_t cfp = static_cast<size_t>(intAttribute(root, "CFPSize"));
    if (H5Lexists(root.getId(), "popCountArray", H5P_DEFAULT) > 0)
        content.bins = readWhole<int>(file, "/popCountArray", H5::PredType::NATIVE_INT);
    if (H5Lexists(root.getId(), "popCountBins", H5P_DEFAULT) > 0) {
        H5::Group bins = root.openGroup("popCountBins");
        // Group names have the form popCountBin_<n>. The number after the prefix goes into
        // binGroups.
        for (hsize_t i = 0; i < bins.getNumObjs(); ++i) {
            const std::string name = bins.getObjnameByIdx(i);
            content.binGroups.insert(std::stoi(name.substr(std::strlen("popCountBin_"))));
        }
    }
    std::vector<TMolData> table;
    hsize_t nfields = 0, nrecords = 0;
    // When the table is absent, or its info cannot be read, or it has no records, no rows are read
    // and every later loop over rows is empty.
    if (H5Lexists(root.getId(), "MoleculeDataTable", H5P_DEFAULT) > 0 &&
        H5TBget_table_info(root.getId(), "MoleculeDataTable", &nfields, &nrecords) >= 0 && nrecords > 0) {
        table.resize(nrecords);
        // The offsets and sizes of the four fields as they lie in TMolData, so that H5TBread_table
        // fills the structs directly. Their order must match the field order of the table.
        const size_t offsets[4] = {offsetof(TMolData, id), offsetof(TMolData, popcount), offsetof(TMolData, fpIndex),
                                   offsetof(TMolData, smiles)};
        const size_t sizes[4] = {sizeof(TMolData::id), sizeof(TMolData::popcount), sizeof(TMolData::fpIndex),
                                 sizeof(TMolData::smiles)};
        EXPECT_GE(H5TBread_table(root.getId(), "MoleculeDataTable", sizeof(TMolData), offsets, sizes, table.data()), 0);
    }
    std::map<int, std::vector<uint64_t>> records;
    for (const TMolData& row : table) {
        FileRow fileRow;
        // strnlen is bounded by the field size because a value that fills the whole field has no
        // terminating NUL.
        fileRow.id = std::string(row.id, strnlen(row.id, sizeof(row.id)));
        fileRow.smiles = std::string(row.smiles, strnlen(row.smiles, sizeof(row.smiles)));
        // Each bin's cfpData is read once, on the first row that points into that bin, and later
        // rows reuse the cached words.
        auto& bin = records[row.popcount];
        if (bin.empty())
            bin = readWhole<uint64_t>(file, "/popCountBins/popCountBin_" + std::to_string(row.popcount) + "/cfpData",
                                      H5::PredType::NATIVE_UINT64);
        // fpIndex is a word offset into the flat cfpData of the bin, and the whole record of cfp
        // words has to lie inside it.
        EXPECT_LE(row.fpIndex + cfp, bin.size()) << fileRow.id;
        const uint64_t* record = bin.data() + row.fpIndex;
        // The id at the start of the record must be the row's id. This check catches a row that
        // was left pointing at a slot now used by another molecule after deletes or updates.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(record),
                              strnlen(reinterpret_cast<const char*>(record), content.idWords * 8)),
                  fileRow.id)
            << "the row points at another molecule's record";
        // The words between the id and the last word of the record. Example: with idWords 2 and
        // cfp 19, words 2 to 17 are taken, 16 words, leaving word 18 as the last one.
        fileRow.words.assign(record + content.idWords, record + cfp - 1);
        content.rows.push_back(fileRow);
    }
    if (H5Lexists(root.getId(), "MoleculeColumns", H5P_DEFAULT) > 0) {
        H5::Group columns = root.openGroup("MoleculeColumns");
        // Columns are opened by the name column_<k> for k from 0 to the group's object count minus
        // 1. They are expected to be numbered without gaps in declaration order.
        for (hsize_t k = 0; k < columns.getNumObjs(); ++k) {
            const std::string group = "/MoleculeColumns/column_" + std::to_string(k);
            H5::Group column = file.openGroup(group);
            content.columnNames.push_back(textAttribute(column, "name"));
            content.columnTypes.push_back(textAttribute(column, "type"));
            // A number column is one double per row, in the order of the table.
            if (content.columnTypes.back() == "number") {
                const std::vector<double> values = readWhole<double>(file, group + "/values", H5::PredType::NATIVE_DOUBLE);
                EXPECT_EQ(values.size(), content.rows.size()) << group;
                // The min keeps a size mismatch, already reported above, from indexing past either
                // vector.
                for (size_t r = 0; r < std::min(values.size(), content.rows.size()); ++r)
                    content.rows[r].numbers.push_back(values[r]);
            } else {
                // A text column is all values concatenated in bytes, with ends[r] the end offset
                // of row r. Row r spans from the previous end (0 for the first row) to ends[r].
                // Example: "ab", "" and "xyz" give ends 2, 2, 5 over 5 bytes.
                const std::vector<uint64_t> ends = readWhole<uint64_t>(file, group + "/ends", H5::PredType::NATIVE_UINT64);
                const std::vector<uint8_t> bytes = readWhole<uint8_t>(file, group + "/bytes", H5::PredType::NATIVE_UINT8);
                EXPECT_EQ(ends.size(), content.rows.size()) << group;
                // The last end must equal the byte count. With no rows there must be no bytes.
                EXPECT_EQ(ends.empty() ? 0 : ends.back(), bytes.size()) << group;
                uint64_t start = 0;
                for (size_t r = 0; r < std::min(ends.size(), content.rows.size()); ++r) {
                    content.rows[r].texts.emplace_back(bytes.begin() + static_cast<long>(start),
                                                       bytes.begin() + static_cast<long>(ends[r]));
                    start = ends[r];
                }
            }
        }
    }
    return content;
}

std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // The whole file as one byte string. Comparing it before and after a call shows that the call
    // wrote nothing at all.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The rows of the file against the model: the same molecules with the same fingerprints, SMILES
// and column values (for a file with the columns of kColumns).
void expectFileHolds(const FileContent& content, const Collection& model, bool withColumns = true) {
    // Same count, every row's id in the model and no id twice together mean that the rows and the
    // model hold exactly the same molecules.
    ASSERT_EQ(content.rows.size(), model.size());
    std::set<std::string> seen;
    for (const FileRow& row : content.rows) {
        ASSERT_TRUE(seen.insert(row.id).second) << row.id << " is stored twice";
        auto it = model.find(row.id);
        ASSERT_NE(it, model.end()) << row.id << " is stored but not in the model";
        const Molecule& m = it->second;
        EXPECT_EQ(row.words, m.words) << row.id;
        EXPECT_EQ(row.smiles, m.smiles) << row.id;
        if (!withColumns) continue;
        // Exactly one number column and one text column, as kColumns declares them. Callers with
        // other columns pass withColumns = false.
        ASSERT_EQ(row.numbers.size(), 1u) << row.id;
        ASSERT_EQ(row.texts.size(), 1u) << row.id;
        EXPECT_TRUE(sameNumber(row.numbers[0], m.activity)) << row.id << ": " << row.numbers[0] << " for " << m.activity;
        EXPECT_EQ(row.texts[0], m.vendor) << row.id;
    }
    // Every bin group listed and every listed bin present, none of them empty of rows.
    EXPECT_EQ(std::set<int>(content.bins.begin(), content.bins.end()), content.binGroups);
}

// ---------------------------------------------------------------- searches against a brute force

SearchResults bruteForce(const Collection& model, const std::vector<uint64_t>& query, float threshold, int limit) {
    SearchResults all;
    // Tanimoto similarity is c / (q + p - c), where c is the popcount of the AND. Example: q = 40,
    // p = 30, c = 20 gives 20 / 50 = 0.4.
    const uint64_t q = popcountOf(query);
    for (const auto& [id, m] : model) {
        const uint64_t p = popcountOf(m.words);
        if (p == 0) continue;  // never clustered, never found
        uint64_t c = 0;
        for (size_t w = 0; w < kWords; ++w) c += static_cast<uint64_t>(__builtin_popcountll(m.words[w] & query[w]));
        const uint64_t u = q + p - c;
        const float sim = u == 0 ? 0.0f : static_cast<float>(c) / static_cast<float>(u);
        if (sim >= threshold) all.emplace_back(id, sim);
    }
    // Results are ordered by similarity, highest first, then by id ascending on ties. The engine's
    // results must come in this same order to compare equal.
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
        return std::get<1>(a) != std::get<1>(b) ? std::get<1>(a) > std::get<1>(b) : std::get<0>(a) < std::get<0>(b);
    });
    // The limit is applied after sorting, so the best hits are the ones kept.
    if (all.size() > static_cast<size_t>(limit)) all.resize(static_cast<size_t>(limit));
    return all;
}

// Queries: stored molecules of the model, the removed ones given, and random fingerprints.
std::vector<std::vector<uint64_t>> queriesFor(const Collection& model, const std::vector<Molecule>& removed,
                                              unsigned seed) {
    std::vector<std::vector<uint64_t>> queries;
    size_t k = 0;
    // Every 17th model molecule in id order is a query that must at least find itself.
    for (const auto& [id, m] : model)
        if (k++ % 17 == 0) queries.push_back(m.words);
    // Up to 12 removed molecules are queries. Their own ids must no longer appear among the hits.
    for (size_t r = 0; r < removed.size() && r < 12; ++r) queries.push_back(removed[r].words);
    std::mt19937_64 rng(seed);
    // Random 40-bit fingerprints mostly miss the stored families. With the same seed they are the
    // same queries on every call.
    for (int r = 0; r < 3; ++r) queries.push_back(randomWords(rng, 40));
    return queries;
}

// Every engine mode finds exactly what the brute force over the model finds, for every query, with
// every hit and with the ten best.
void expectSearchesMatch(const std::string& path, const Collection& model, const std::vector<Molecule>& removed,
                         unsigned seed) {
    const auto queries = queriesFor(model, removed, seed);
    for (const char* mode : kModes) {
        SCOPED_TRACE(std::string("mode ") + mode);
        // A fresh engine is opened per mode, so each mode loads the file as it is now.
        FPSearchEngine engine(path, mode);
        for (size_t k = 0; k < queries.size(); ++k) {
            // Two settings are run: every hit at 0.3 or above, since the limit is larger than any
            // collection built here, and the ten best at threshold 0.
            for (const auto& [threshold, limit] : std::vector<std::pair<float, int>>{{0.3f, 1000000}, {0.0f, 10}}) {
                const SearchResults found = engine.search(queries[k].data(), kWords, threshold, limit);
                EXPECT_EQ(found, bruteForce(model, queries[k], threshold, limit))
                    << "query " << k << ", threshold " << threshold << ", limit " << limit;
            }
        }
        engine.close();
    }
}

void expectCheckClean(const std::string& path) {
    const StoreCheckReport report = checkStore(path, false);
    EXPECT_TRUE(report.ok());
    // Each problem the check reports is raised as its own failure, so the log shows all of them
    // and not only a false ok().
    for (const std::string& problem : report.problems) ADD_FAILURE() << "check: " << problem;
}

// ---------------------------------------------------------------- fixture

class StoreDataTest : public kelvaro_test::TempDirTest {
  protected:
    // Runs once for the whole suite rather than once per test.
    static void SetUpTestSuite() { utils::silenceHdf5ErrorPrinting(); }

    void SetUp() override {
        TempDirTest::SetUp();
        // The store file lives in the temporary directory that TempDirTest::SetUp provides.
        path_ = file("store.h5");
        // The clustering runs print lines: they are not what is tested here.
        messages::setHandler([](messages::Stream, const std::string&) {});
    }
    // An empty handler replaces the silent one set in SetUp, so later tests do not inherit it.
    void TearDown() override { messages::setHandler({}); }

    std::unique_ptr<FingerprintStore> open(const std::string& mode, int maxChars = 15) {
        // From the uses below, mode "w" creates the store, "a" opens it for changes and "r" opens
        // it read-only. maxChars is the id length the store is created with.
        return std::make_unique<FingerprintStore>(path_, maxChars, mode, 1024, "", "", 0.5f, "memory", false);
    }

    // A clustered store of mols with the columns of kColumns, and the model of it.
    void build(const std::vector<Molecule>& mols, bool columns = true) {
        auto store = open("w");
        // The columns are declared before the first append, so the values passed with it are
        // accepted.
        if (columns) store->defineColumns(kColumns);
        store->appendFingerprintWords(tuplesOf(mols), columns ? valuesOf(mols) : ColumnValues());
        // Clustering before close means each test starts from a fully clustered store. Several
        // tests later check that no bin is left unclustered.
        store->performInnerClusteringAndWrite();
        store->close();
        // The model is filled only after the store has been written. A later molecule with the
        // same id replaces the earlier one in the model.
        for (const Molecule& m : mols) model_[m.id] = m;
    }

    // Deletes ids from the store and the model; returns what the store did not find.
    std::vector<std::string> remove(FingerprintStore& store, const std::vector<std::string>& ids) {
        // Ids not in the model, whether unknown or already removed, are skipped, so removed_ holds
        // each molecule once. The store still receives the full list and its answer is returned
        // unfiltered.
        for (const std::string& id : ids) {
            auto it = model_.find(id);
            if (it == model_.end()) continue;
            removed_.push_back(it->second);
            model_.erase(it);
        }
        return store.deleteIds(ids);
    }

    void expectAll(bool withColumns = true) {
        // The file is checked against the model, then the store check is run, then every search is
        // compared with the brute force, using the removed molecules as extra queries.
        expectFileHolds(readFile(path_), model_, withColumns);
        expectCheckClean(path_);
        expectSearchesMatch(path_, model_, removed_, 99);
    }

    std::string path_;
    Collection model_;
    std::vector<Molecule> removed_;
};

// ================================================================ data columns

// Each case changes a store of columns and the model in step; the file, the lookups and the check
// must then agree with the model.
struct ColumnCase {
    std::string name;
    // Makes one change to an open store and the same change to the model. The test then compares
    // the two.
    std::function<void(FingerprintStore&, Collection&)> change;
};

// Lets gtest print a case by its name instead of dumping the std::function bytes.
void PrintTo(const ColumnCase& c, std::ostream* os) { *os << c.name; }

class ColumnStorageTest : public StoreDataTest, public ::testing::WithParamInterface<ColumnCase> {};

TEST_P(ColumnStorageTest, FileAndLookupsFollowTheModel) {
    // 12 families of 8 make 96 molecules.
    const std::vector<Molecule> mols = makeMolecules(11, 12, 8);
    build(mols);
    {
        // The store lives in its own scope and is closed before the file is read.
        auto store = open("a");
        GetParam().change(*store, model_);
        store->close();
    }
    const FileContent content = readFile(path_);
    // A store with columns is written as format version 2. The store without columns stays at 1.
    EXPECT_EQ(content.formatVersion, 2);
    EXPECT_EQ(content.columnNames, (std::vector<std::string>{"activity", "vendor"}));
    EXPECT_EQ(content.columnTypes, (std::vector<std::string>{"number", "text"}));
    expectFileHolds(content, model_);
    expectCheckClean(path_);

    // Lookups by id, stored and unknown ones mixed, from a read-only store and from an engine.
    std::vector<std::string> ids{"unknown"};
    for (const auto& entry : model_) ids.push_back(entry.first);
    // ids starts with "unknown", so ids[1] is the first model id. Repeating it at the end checks
    // that a repeated id is answered at every position it occupies.
    ids.push_back(ids[1]);
    FingerprintStore reader(path_, 15, "r", 0, "", "", 0.f, "memory", false);
    FPSearchEngine engine(path_, "memory");
    // The same lookups are run through a read-only store and through the store an engine opened,
    // and both must agree with the model.
    for (FingerprintStore* store : {&reader, engine.store()}) {
        // The columns are requested in the reverse of declaration order. The lookup follows the
        // request order, so vendor comes first and activity second.
        const ColumnLookup lookup = store->getColumnsForIds(ids, {"vendor", "activity"});
        ASSERT_EQ(lookup.columns.size(), 2u);
        EXPECT_EQ(lookup.columns[0].name, "vendor");
        for (size_t i = 0; i < ids.size(); ++i) {
            auto it = model_.find(ids[i]);
            EXPECT_EQ(lookup.found[i], it != model_.end()) << ids[i];
            if (it == model_.end()) {
                // An unknown id comes back as not found, with an empty text and a NaN number.
                EXPECT_EQ(lookup.values[0].texts[i], "");
                EXPECT_TRUE(std::isnan(lookup.values[1].numbers[i]));
                continue;
            }
            EXPECT_EQ(lookup.values[0].texts[i], it->second.vendor) << ids[i];
            EXPECT_TRUE(sameNumber(lookup.values[1].numbers[i], it->second.activity)) << ids[i];
        }
    }
    engine.close();
}

Molecule changed(const Molecule& m, std::mt19937_64& rng, int swaps, int moreBits) {
    Molecule out = m;
    // The swaps keep the popcount, so an update with moreBits = 0 stays in its bin.
    out.words = variantOf(rng, m.words, swaps);
    if (moreBits > 0) {
        const std::vector<uint64_t> extra = randomWords(rng, moreBits);
        // OR-ing in extra random bits usually raises the popcount, so such an update moves the
        // molecule to another bin.
        for (size_t w = 0; w < kWords; ++w) out.words[w] |= extra[w];
    }
    // The SMILES gets an extra "O", so an update shows up in the stored SMILES as well.
    out.smiles += "O";
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ColumnStorageTest,
    ::testing::Values(
        ColumnCase{"AppendWithValues",
                   [](FingerprintStore& store, Collection& model) {
                       // 3 families of 5 with the prefix "n", so the new ids cannot collide with
                       // the "m" ids already stored.
                       const std::vector<Molecule> more = makeMolecules(12, 3, 5, "n");
                       store.appendFingerprintWords(tuplesOf(more), valuesOf(more));
                       for (const Molecule& m : more) model[m.id] = m;
                   }},
        ColumnCase{"AppendWithoutValuesIsMissing",
                   [](FingerprintStore& store, Collection& model) {
                       std::vector<Molecule> more = makeMolecules(13, 3, 5, "n");
                       // The activity column is left out, so these molecules get a missing
                       // activity.
                       store.appendFingerprintWords(tuplesOf(more), valuesOf(more, false, true));
                       std::vector<Molecule> bare = makeMolecules(14, 2, 3, "b");
                       // No values at all, so both columns are missing for these molecules.
                       store.appendFingerprintWords(tuplesOf(bare));
                       // The comma operator sets the missing activity first, then stores the
                       // molecule in the model.
                       for (Molecule& m : more) m.activity = kNaN, model[m.id] = m;
                       for (Molecule& m : bare) m.activity = kNaN, m.vendor.clear(), model[m.id] = m;
                   }},
        ColumnCase{"UpdateReplacesTheValuesGiven",
                   [](FingerprintStore& store, Collection& model) {
                       // In place, moving to other bins, and new molecules; only the vendor is given.
                       std::mt19937_64 rng(5);
                       // The rng is seeded separately, so the updates are the same on every run.
                       std::vector<Molecule> updates;
                       size_t k = 0;
                       for (const auto& [id, m] : model) {
                           if (k++ % 4 != 0) continue;
                           // k has already been incremented, so the updated entries are k = 1, 5,
                           // 9, 13 and so on. Of these, k = 1, 9, 17 (k % 8 == 1) get 9 extra bits
                           // and move bin, while k = 5, 13 stay in place.
                           Molecule u = changed(m, rng, 2, k % 8 == 1 ? 9 : 0);
                           // Every third updated entry gets an empty vendor, which must replace
                           // the stored one. The others get a new text padded with k % 50 'x'
                           // characters, so the values change length.
                           u.vendor = k % 3 == 0 ? "" : "new vendor of " + id + std::string(k % 50, 'x');
                           u.activity = 1e6;  // not given: the stored value stays
                           updates.push_back(u);
                       }
                       // Ids with the prefix "u" are not stored yet, so the update has to insert
                       // them as new molecules.
                       const std::vector<Molecule> fresh = makeMolecules(15, 2, 2, "u");
                       updates.insert(updates.end(), fresh.begin(), fresh.end());
                       store.updateFingerprintWords(tuplesOf(updates), valuesOf(updates, false, true));
                       for (Molecule u : updates) {
                           auto it = model.find(u.id);
                           // Activity was not given, so the model keeps the stored activity for
                           // existing molecules and a missing one for the new ones.
                           u.activity = it == model.end() ? kNaN : it->second.activity;
                           model[u.id] = u;
                       }
                   }},
        ColumnCase{"DeleteKeepsRowsAligned",
                   [](FingerprintStore& store, Collection& model) {
                       std::vector<std::string> ids;
                       size_t k = 0;
                       for (const auto& entry : model)
                           if (k++ % 3 == 1) ids.push_back(entry.first);
                       EXPECT_TRUE(store.deleteIds(ids).empty());
                       for (const std::string& id : ids) model.erase(id);
                   }},
        ColumnCase{"WidenKeepsRowsAligned",
                   [](FingerprintStore& store, Collection& model) {
                       // 40 becomes 47. The expected values here and below are the smallest number
                       // of the form 8k - 1 at or above the request, which leaves (47 + 1) / 8 = 6
                       // id words.
                       EXPECT_EQ(store.widenIds(40), 47);
                       // The ids are longer than the 15 characters the store was created with, so
                       // they only fit after widening. The column rows must still line up with the
                       // table.
                       std::vector<Molecule> longer = makeMolecules(17, 1, 2, "a-much-longer-identifier-of-40-bytes-");
                       store.appendFingerprintWords(tuplesOf(longer), valuesOf(longer));
                       for (const Molecule& m : longer) model[m.id] = m;
                   }}),
    [](const ::testing::TestParamInfo<ColumnCase>& info) { return info.param.name; });

TEST_F(StoreDataTest, ColumnReaderAnswersAlikeFromMemoryAndFromTheFile) {
    std::vector<Molecule> mols = makeMolecules(28, 10, 8);
    // The vendor of mols[3] is 4096 bytes, the longest text value accepted, and is included among
    // the ids below.
    mols[3].vendor = std::string(4096, 'q');
    build(mols);
    H5::H5File file(path_, H5F_ACC_RDONLY);
    H5::Group root = file.openGroup("/");
    std::vector<std::string> ids{"unknown", mols[3].id};
    // Every third molecule is looked up. mols[3] appears a second time through this loop.
    for (size_t k = 0; k < mols.size(); k += 3) ids.push_back(mols[k].id);
    // Rows as the table holds them, read with the plain API; -1 for the unknown id.
    const FileContent content = readFile(path_);
    // Row positions are taken from the table read with the plain HDF5 API. -1 is the unknown id,
    // which the reader must answer as missing.
    std::vector<long> rows(ids.size(), -1);
    for (size_t i = 0; i < ids.size(); ++i) {
        for (size_t r = 0; r < content.rows.size(); ++r)
            if (content.rows[r].id == ids[i]) rows[i] = static_cast<long>(r);
    }
    // A bound of 0 holds nothing (every value read from the file), the default holds everything,
    // and a bound of one number column holds that one only.
    moleculecolumns::ColumnReader fromFile(root, 0), inMemory(root),
        partly(root, content.rows.size() * sizeof(double));
    for (size_t position = 0; position < kColumns.size(); ++position) {
        // The reader that holds everything in memory is the reference the other two must match
        // value for value.
        const ColumnData expected = inMemory.read(position, rows);
        for (moleculecolumns::ColumnReader* reader : {&fromFile, &partly}) {
            const ColumnData got = reader->read(position, rows);
            ASSERT_EQ(got.size(), rows.size());
            EXPECT_EQ(got.texts, expected.texts);
            // Numbers are compared pairwise with sameNumber because NaN makes a whole-vector ==
            // fail.
            for (size_t i = 0; i < got.numbers.size(); ++i) EXPECT_TRUE(sameNumber(got.numbers[i], expected.numbers[i]));
        }
        for (size_t i = 0; i < ids.size(); ++i) {
            if (rows[i] < 0) continue;
            const Molecule& m = model_.at(ids[i]);
            // Position 0 is activity and position 1 is vendor, as in kColumns.
            if (position == 0)
                EXPECT_TRUE(sameNumber(expected.numbers[i], m.activity)) << ids[i];
            else
                EXPECT_EQ(expected.texts[i], m.vendor) << ids[i];
        }
    }
}

TEST_F(StoreDataTest, ColumnAddedLaterIsMissingForStoredMolecules) {
    const std::vector<Molecule> mols = makeMolecules(26, 3, 4);
    build(mols);
    const std::vector<Molecule> more = makeMolecules(27, 1, 3, "c");
    {
        auto store = open("a");
        // The column is declared after rows already exist, so the stored molecules must read back
        // as missing for it.
        store->defineColumns({{"catalogue", ColumnType::Text}});
        ColumnValues values = valuesOf(more);
        // One value per new molecule. The empty middle value makes more[1] indistinguishable from
        // a molecule with a missing catalogue.
        values["catalogue"] = ColumnData{ColumnType::Text, {}, {"C-1", "", "C-3"}};
        store->appendFingerprintWords(tuplesOf(more), values);
        store->close();
    }
    std::map<std::string, std::string> catalogue{{more[0].id, "C-1"}, {more[2].id, "C-3"}};
    const FileContent content = readFile(path_);
    EXPECT_EQ(content.columnNames, (std::vector<std::string>{"activity", "vendor", "catalogue"}));
    ASSERT_EQ(content.rows.size(), mols.size() + more.size());
    for (const FileRow& row : content.rows) {
        // Two text columns now: vendor at index 0, catalogue at index 1.
        ASSERT_EQ(row.texts.size(), 2u);
        EXPECT_EQ(row.texts[1], catalogue.count(row.id) ? catalogue[row.id] : "") << row.id;
    }
    FingerprintStore reader(path_, 15, "r", 0, "", "", 0.f, "memory", false);
    // The last id is an old molecule, and its catalogue must come back empty.
    const ColumnLookup lookup = reader.getColumnsForIds({more[0].id, more[1].id, more[2].id, mols[0].id}, {"catalogue"});
    EXPECT_EQ(lookup.values[0].texts, (std::vector<std::string>{"C-1", "", "C-3", ""}));
    expectCheckClean(path_);
}

TEST_F(StoreDataTest, StoreWithoutColumnsStaysVersionOneWithoutAColumnsGroup) {
    const std::vector<Molecule> mols = makeMolecules(21, 4, 4);
    build(mols, false);
    {
        auto store = open("a");
        EXPECT_TRUE(store->columns().empty());
        // An empty declaration adds no column and does not raise the format version.
        store->defineColumns({});  // declaring nothing changes nothing
        remove(*store, {mols[0].id, mols[1].id});
        // 20 is rounded up to 23 here as well, and the store still gets no columns group.
        EXPECT_EQ(store->widenIds(20), 23);
        store->close();
    }
    const FileContent content = readFile(path_);
    // Delete and widen both rewrite the file, and the version must still stay 1.
    EXPECT_EQ(content.formatVersion, 1);
    H5::H5File file(path_, H5F_ACC_RDONLY);
    EXPECT_EQ(H5Lexists(file.getId(), "MoleculeColumns", H5P_DEFAULT), 0);
    EXPECT_TRUE(describeStore(path_).columns.empty());
    expectFileHolds(content, model_, false);
    expectCheckClean(path_);
}

TEST_F(StoreDataTest, ColumnsAreDeclaredOnceInOrderAndReportedByTheState) {
    build(makeMolecules(22, 2, 3), false);
    auto store = open("a");
    // Two calls add their columns in call order, after any columns already declared.
    store->defineColumns({{"MW", ColumnType::Number}, {"vendor", ColumnType::Text}});
    store->defineColumns({{"catalogue number", ColumnType::Text}});
    store->close();
    const std::vector<ColumnSpec> expected = {
        {"MW", ColumnType::Number}, {"vendor", ColumnType::Text}, {"catalogue number", ColumnType::Text}};
    EXPECT_EQ(describeStore(path_).columns, expected);
    EXPECT_EQ(describeStore(path_).formatVersion, 2);
    const FileContent content = readFile(path_);
    EXPECT_EQ(content.columnNames, (std::vector<std::string>{"MW", "vendor", "catalogue number"}));
    for (const FileRow& row : content.rows) {
        ASSERT_EQ(row.numbers.size(), 1u);
        // The stored molecules got no values, so MW is NaN and both text columns are empty.
        EXPECT_TRUE(std::isnan(row.numbers[0]));
        EXPECT_EQ(row.texts, (std::vector<std::string>{"", ""}));
    }
    expectCheckClean(path_);
}

// Bad declarations and bad values are refused before anything is written.
struct RefusalCase {
    std::string name;
    std::function<void(FingerprintStore&, const std::vector<Molecule>&)> call;
    std::string message;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class ColumnRefusalTest : public StoreDataTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ColumnRefusalTest, NothingIsWritten) {
    const std::vector<Molecule> mols = makeMolecules(23, 3, 4);
    build(mols);
    // The file is compared byte for byte after close, so even a rewrite with the same content
    // would fail the test.
    const std::string before = fileBytes(path_);
    const std::vector<Molecule> more = makeMolecules(24, 1, 3, "n");
    auto store = open("a");
    try {
        GetParam().call(*store, more);
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
    }
    // The refused call must not have added any molecule to the open store.
    EXPECT_EQ(store->getNumberOfMolecules(), mols.size());
    store->close();
    EXPECT_EQ(fileBytes(path_), before);
}

ColumnValues withText(const std::vector<Molecule>& mols, size_t at, const std::string& text) {
    ColumnValues values = valuesOf(mols);
    // Only the vendor value at position `at` changes. Every other value is still valid, so the
    // refusal is due to that one value.
    values["vendor"].texts[at] = text;
    return values;
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, ColumnRefusalTest,
    ::testing::Values(
        RefusalCase{"EmptyName", [](FingerprintStore& s, auto&) { s.defineColumns({{"", ColumnType::Text}}); },
                    "must not be empty"},
        RefusalCase{"LongName",
                    [](FingerprintStore& s, auto&) { s.defineColumns({{std::string(65, 'n'), ColumnType::Text}}); },
                    "65 bytes long, at most 64"},
        RefusalCase{"NameNotUtf8", [](FingerprintStore& s, auto&) { s.defineColumns({{"bad\xff", ColumnType::Text}}); },
                    "is not valid UTF-8"},
        RefusalCase{"NameTwice",
                    [](FingerprintStore& s, auto&) {
                        // The same name twice in one call is refused, even with different types.
                        s.defineColumns({{"x", ColumnType::Text}, {"x", ColumnType::Number}});
                    },
                    "column 'x' is given twice"},
        RefusalCase{"NameDeclared",
                    [](FingerprintStore& s, auto&) { s.defineColumns({{"vendor", ColumnType::Number}}); },
                    "column 'vendor' is already declared"},
        RefusalCase{"UnknownColumn",
                    [](FingerprintStore& s, const std::vector<Molecule>& m) {
                        ColumnValues values = valuesOf(m);
                        // Three values, for the three molecules in `more`.
                        values["price"] = ColumnData{ColumnType::Number, {1, 2, 3}, {}};
                        s.appendFingerprintWords(tuplesOf(m), values);
                    },
                    "no column 'price' is declared"},
        RefusalCase{"WrongType",
                    [](FingerprintStore& s, const std::vector<Molecule>& m) {
                        ColumnValues values;
                        // Text values for the column declared as number.
                        values["activity"] = ColumnData{ColumnType::Text, {}, {"1", "2", "3"}};
                        s.appendFingerprintWords(tuplesOf(m), values);
                    },
                    "holds number values, not text ones"},
        RefusalCase{"WrongCount",
                    [](FingerprintStore& s, const std::vector<Molecule>& m) {
                        ColumnValues values = valuesOf(m);
                        // Dropping one activity leaves 2 values for 3 molecules.
                        values["activity"].numbers.pop_back();
                        s.appendFingerprintWords(tuplesOf(m), values);
                    },
                    "has 2 values for 3 molecules"},
        RefusalCase{"TextTooLong",
                    [](FingerprintStore& s, const std::vector<Molecule>& m) {
                        // 4097 bytes is one past the limit, at index 1, and the message names that
                        // index.
                        s.appendFingerprintWords(tuplesOf(m), withText(m, 1, std::string(4097, 'v')));
                    },
                    "value 1 of column 'vendor' is 4097 bytes long, at most 4096"},
        RefusalCase{"TextWithNul",
                    [](FingerprintStore& s, const std::vector<Molecule>& m) {
                        // The explicit length of 3 keeps the embedded NUL in the string. Built
                        // from the literal alone, the string would end at the NUL.
                        s.appendFingerprintWords(tuplesOf(m), withText(m, 0, std::string("a\0b", 3)));
                    },
                    "contains a NUL character"},
        RefusalCase{"TextNotUtf8",
                    [](FingerprintStore& s, const std::vector<Molecule>& m) {
                        // Sent through updateFingerprintWords, so the values given to an update
                        // are checked as well.
                        s.updateFingerprintWords(tuplesOf(m), withText(m, 2, "\xc3("));
                    },
                    "value 2 of column 'vendor' is not valid UTF-8"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

TEST_F(StoreDataTest, LongestTextValueIsStoredWhole) {
    std::vector<Molecule> mols = makeMolecules(25, 2, 2);
    // Exactly 4096 bytes, the largest accepted length, which must come back whole.
    mols[1].vendor = std::string(4096, 'z');
    mols[2].vendor = "ünïcödé ✓";
    build(mols);
    expectFileHolds(readFile(path_), model_);
    expectCheckClean(path_);
}

// ================================================================ deleting

class DeleteRandomTest : public StoreDataTest, public ::testing::WithParamInterface<unsigned> {};

TEST_P(DeleteRandomTest, RemainingRowsAreFoundExactlyInEveryMode) {
    const unsigned seed = GetParam();
    // 24 families of 10 make 240 molecules. About 35% of them are chosen below.
    const std::vector<Molecule> mols = makeMolecules(seed, 24, 10);
    build(mols);
    std::mt19937_64 rng(seed);
    std::vector<std::string> ids;
    for (const Molecule& m : mols)
        if (rng() % 100 < 35) ids.push_back(m.id);
    {
        auto store = open("a");
        // Two calls, the second one with ids that are unknown or already deleted.
        const std::vector<std::string> first(ids.begin(), ids.begin() + static_cast<long>(ids.size() / 2));
        std::vector<std::string> second(ids.begin() + static_cast<long>(ids.size() / 2), ids.end());
        EXPECT_TRUE(remove(*store, first).empty());
        second.push_back("never-stored");
        // first.front() was already deleted by the first call, so it is reported as not found,
        // like an id never stored.
        second.push_back(first.front());
        // Ids not found are returned in the order they were given.
        EXPECT_EQ(remove(*store, second), (std::vector<std::string>{"never-stored", first.front()}));
        EXPECT_EQ(store->getNumberOfMolecules(), model_.size());
        store->close();
    }
    expectAll();
    // The store stays clustered: no bin is left to scan from its records.
    EXPECT_TRUE(describeStore(path_).unclusteredBins.empty());
}

INSTANTIATE_TEST_SUITE_P(Seeds, DeleteRandomTest, ::testing::Values(1u, 2u, 3u));

struct DeleteCase {
    std::string name;
    std::function<void(StoreDataTest&, FingerprintStore&, const std::vector<Molecule>&)> run;
    // Whether no bin may be left to scan from its records afterwards. It is false when unclustered
    // molecules are appended inside the case.
    bool stayClustered;
};

void PrintTo(const DeleteCase& c, std::ostream* os) { *os << c.name; }

// The using declarations make the protected members public, so the case lambdas, which are not
// members, can reach them through the cast.
class DeleteEdgeTest : public StoreDataTest, public ::testing::WithParamInterface<DeleteCase> {
  public:
    using StoreDataTest::model_;
    using StoreDataTest::remove;
};

TEST_P(DeleteEdgeTest, StoreStaysConsistent) {
    const std::vector<Molecule> mols = makeMolecules(31, 12, 6);
    build(mols);
    {
        auto store = open("a");
        GetParam().run(*this, *store, mols);
        store->close();
    }
    expectAll();
    if (GetParam().stayClustered) {
        EXPECT_TRUE(describeStore(path_).unclusteredBins.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeleteEdgeTest,
    ::testing::Values(
        DeleteCase{"DeleteAll",
                   [](StoreDataTest& t, FingerprintStore& s, const std::vector<Molecule>& mols) {
                       std::vector<std::string> ids;
                       for (const Molecule& m : mols) ids.push_back(m.id);
                       // The fixture object is always a DeleteEdgeTest, so the downcast is valid,
                       // and it gives access to remove.
                       auto& test = static_cast<DeleteEdgeTest&>(t);
                       EXPECT_TRUE(test.remove(s, ids).empty());
                       EXPECT_EQ(s.getNumberOfMolecules(), 0u);
                       // With every molecule gone no bin is left.
                       EXPECT_TRUE(s.getPopCountBins().empty());
                   },
                   true},
        DeleteCase{"EmptyOneBin",
                   [](StoreDataTest& t, FingerprintStore& s, const std::vector<Molecule>& mols) {
                       auto& test = static_cast<DeleteEdgeTest&>(t);
                       // Every molecule with the same popcount as mols[0] is deleted, which
                       // removes that whole bin.
                       const uint64_t popcount = popcountOf(mols[0].words);
                       std::vector<std::string> ids;
                       for (const Molecule& m : mols)
                           if (popcountOf(m.words) == popcount) ids.push_back(m.id);
                       EXPECT_TRUE(test.remove(s, ids).empty());
                       const std::vector<int> bins = s.getPopCountBins();
                       EXPECT_EQ(std::count(bins.begin(), bins.end(), static_cast<int>(popcount)), 0);
                   },
                   true},
        DeleteCase{"DeleteThenAppendTheSameId",
                   [](StoreDataTest& t, FingerprintStore& s, const std::vector<Molecule>& mols) {
                       auto& test = static_cast<DeleteEdgeTest&>(t);
                       // Slots 3 and 4 are deleted. Then id 3 is appended again with new words,
                       // which may put it in another bin.
                       EXPECT_TRUE(test.remove(s, {mols[3].id, mols[4].id}).empty());
                       Molecule again = mols[3];
                       std::mt19937_64 rng(3);
                       again.words = randomWords(rng, 55);
                       again.vendor = "again";
                       s.appendFingerprintWords(tuplesOf({again}), valuesOf({again}));
                       // Reclustering after the append keeps the store clustered.
                       s.performInnerClusteringAndWrite();
                       test.model_[again.id] = again;
                   },
                   true},
        DeleteCase{"UnknownIdsAreReturnedOnceInOrder",
                   [](StoreDataTest& t, FingerprintStore& s, const std::vector<Molecule>& mols) {
                       auto& test = static_cast<DeleteEdgeTest&>(t);
                       // Within one call an unknown id is reported once, in first-seen order, and
                       // the empty string counts as an id. The repeated known id is not reported.
                       EXPECT_EQ(test.remove(s, {"x", mols[0].id, "y", "x", mols[0].id, ""}),
                                 (std::vector<std::string>{"x", "y", ""}));
                   },
                   true},
        DeleteCase{"AfterUpdatesVacatedSlots",
                   [](StoreDataTest& t, FingerprintStore& s, const std::vector<Molecule>& mols) {
                       // Updates that move molecules to other bins leave vacated slots behind.
                       auto& test = static_cast<DeleteEdgeTest&>(t);
                       std::mt19937_64 rng(4);
                       std::vector<Molecule> moved;
                       // Every fifth molecule gets 6 extra bits and moves bin. Some of them, such
                       // as index 5, are also among the deleted ids below.
                       for (size_t k = 0; k < mols.size(); k += 5) moved.push_back(changed(mols[k], rng, 1, 6));
                       s.updateFingerprintWords(tuplesOf(moved), valuesOf(moved));
                       for (const Molecule& m : moved) test.model_[m.id] = m;
                       std::vector<std::string> ids;
                       for (size_t k = 1; k < mols.size(); k += 4) ids.push_back(mols[k].id);
                       EXPECT_TRUE(test.remove(s, ids).empty());
                   },
                   true},
        DeleteCase{"FromBinsNotClusteredYet",
                   [](StoreDataTest& t, FingerprintStore& s, const std::vector<Molecule>&) {
                       // Molecules appended after the clustering: their bins are scanned from the
                       // records, before and after the delete.
                       auto& test = static_cast<DeleteEdgeTest&>(t);
                       // These molecules are appended without clustering, so their bins stay
                       // unclustered, and the case sets stayClustered to false.
                       const std::vector<Molecule> more = makeMolecules(32, 4, 4, "late");
                       s.appendFingerprintWords(tuplesOf(more), valuesOf(more));
                       for (const Molecule& m : more) test.model_[m.id] = m;
                       std::vector<std::string> ids;
                       for (size_t k = 0; k < more.size(); k += 2) ids.push_back(more[k].id);
                       EXPECT_TRUE(test.remove(s, ids).empty());
                   },
                   false},
        DeleteCase{"PendingAppendsAreCommittedFirst",
                   [](StoreDataTest& t, FingerprintStore& s, const std::vector<Molecule>& mols) {
                       auto& test = static_cast<DeleteEdgeTest&>(t);
                       const std::vector<Molecule> more = makeMolecules(33, 2, 3, "p");
                       s.appendFingerprintWords(tuplesOf(more), valuesOf(more));
                       for (const Molecule& m : more) test.model_[m.id] = m;
                       // more[0] is still pending. The delete commits the pending appends first,
                       // so it finds more[0] and nothing is returned.
                       EXPECT_TRUE(test.remove(s, {more[0].id, mols[0].id}).empty());
                       s.performInnerClusteringAndWrite();
                   },
                   true}),
    [](const ::testing::TestParamInfo<DeleteCase>& info) { return info.param.name; });

TEST_F(StoreDataTest, DeletingOnlyUnknownIdsLeavesTheFileAlone) {
    build(makeMolecules(34, 3, 3));
    const std::string before = fileBytes(path_);
    auto store = open("a");
    // "a" is given twice but reported once. Because nothing is deleted, the file is not touched.
    EXPECT_EQ(store->deleteIds({"a", "b", "a"}), (std::vector<std::string>{"a", "b"}));
    store->close();
    EXPECT_EQ(fileBytes(path_), before);
}

TEST_F(StoreDataTest, DeleteAndWidenRefuseAReadOnlyStore) {
    build(makeMolecules(35, 1, 3));
    FingerprintStore store(path_, 15, "r", 0, "", "", 0.f, "memory", false);
    // A read-only store refuses with runtime_error, while bad arguments elsewhere raise
    // invalid_argument.
    EXPECT_THROW(store.deleteIds({"m0"}), std::runtime_error);
    EXPECT_THROW(store.widenIds(30), std::runtime_error);
    EXPECT_THROW(store.defineColumns({{"x", ColumnType::Text}}), std::runtime_error);
}

// ================================================================ widening

struct WidenCase {
    std::string name;
    int createdWith;   // mol_id_max_chars at creation
    int widenTo;       // widenIds argument
    int expected;      // the capacity afterwards
};

void PrintTo(const WidenCase& c, std::ostream* os) { *os << c.name; }

class WidenTest : public StoreDataTest, public ::testing::WithParamInterface<WidenCase> {};

TEST_P(WidenTest, EverythingReadsBackTheSameAndSearchesAreIdentical) {
    const WidenCase& c = GetParam();
    const std::vector<Molecule> mols = makeMolecules(41, 14, 7, "w");
    {
        // The store is created with createdWith characters per id, which the widening below starts
        // from.
        auto store = open("w", c.createdWith);
        store->defineColumns(kColumns);
        store->appendFingerprintWords(tuplesOf(mols), valuesOf(mols));
        store->performInnerClusteringAndWrite();
        // Moved molecules leave vacated slots, which keep their place through the rewrite.
        std::mt19937_64 rng(7);
        std::vector<Molecule> moved;
        // Every ninth molecule moves bin and leaves a vacated slot, which the widening rewrite has
        // to carry over.
        for (size_t k = 0; k < mols.size(); k += 9) moved.push_back(changed(mols[k], rng, 1, 5));
        store->updateFingerprintWords(tuplesOf(moved), valuesOf(moved));
        for (const Molecule& m : mols) model_[m.id] = m;
        // The moved versions are written after the originals, so they replace them in the model.
        for (const Molecule& m : moved) model_[m.id] = m;
        store->close();
    }
    const FileContent before = readFile(path_);
    const auto queries = queriesFor(model_, {}, 5);
    std::map<std::string, std::vector<SearchResults>> searches;
    for (const char* mode : kModes) {
        FPSearchEngine engine(path_, mode);
        // Results are recorded per mode before widening, and the same queries must give identical
        // results afterwards.
        for (const auto& query : queries) searches[mode].push_back(engine.search(query.data(), kWords, 0.2f, 25));
        engine.close();
    }
    {
        auto store = open("a");
        // The return value, idCapacity and getMolIdMaxLength must all report the new capacity.
        EXPECT_EQ(store->widenIds(c.widenTo), c.expected);
        EXPECT_EQ(store->idCapacity(), c.expected);
        EXPECT_EQ(store->getMolIdMaxLength(), c.expected);
        store->close();
    }
    const FileContent after = readFile(path_);
    EXPECT_EQ(after.molIdMaxLength, c.expected);
    // Example: a capacity of 23 gives (23 + 1) / 8 = 3 id words.
    EXPECT_EQ(after.idWords, static_cast<size_t>(c.expected + 1) / 8);
    ASSERT_EQ(after.rows.size(), before.rows.size());
    // The rewrite keeps the table order, so row r before and after widening is the same molecule
    // with the same data.
    for (size_t r = 0; r < after.rows.size(); ++r) {
        EXPECT_EQ(after.rows[r].id, before.rows[r].id);
        EXPECT_EQ(after.rows[r].words, before.rows[r].words);
        EXPECT_EQ(after.rows[r].smiles, before.rows[r].smiles);
        EXPECT_EQ(after.rows[r].texts, before.rows[r].texts);
        ASSERT_EQ(after.rows[r].numbers.size(), 1u);
        EXPECT_TRUE(sameNumber(after.rows[r].numbers[0], before.rows[r].numbers[0]));
    }
    // The bin list is unchanged, since widening moves no molecule between bins.
    EXPECT_EQ(after.bins, before.bins);
    expectFileHolds(after, model_);
    expectCheckClean(path_);
    EXPECT_TRUE(describeStore(path_).unclusteredBins.empty());
    for (const char* mode : kModes) {
        FPSearchEngine engine(path_, mode);
        for (size_t k = 0; k < queries.size(); ++k)
            EXPECT_EQ(engine.search(queries[k].data(), kWords, 0.2f, 25), searches[mode][k]) << mode << " query " << k;
        engine.close();
    }
    // The longest id now fits and is found; one byte more does not fit.
    {
        auto store = open("a");
        Molecule longest = mols[0];
        // The id is exactly c.expected characters, the longest that must now be accepted.
        longest.id = std::string(static_cast<size_t>(c.expected), 'L');
        longest.vendor = "longest";
        store->appendFingerprintWords(tuplesOf({longest}), valuesOf({longest}));
        Molecule tooLong = longest;
        tooLong.id += "L";
        // The refused append throws invalid_argument and leaves the store usable for the
        // clustering and the close that follow.
        EXPECT_THROW(store->appendFingerprintWords(tuplesOf({tooLong})), std::invalid_argument);
        store->performInnerClusteringAndWrite();
        store->close();
        // Only `longest` enters the model, because `tooLong` was refused.
        model_[longest.id] = longest;
    }
    expectAll();
}

INSTANTIATE_TEST_SUITE_P(Widths, WidenTest,
                         ::testing::Values(WidenCase{"From15To16", 15, 16, 23}, WidenCase{"From15To63", 15, 63, 63},
                                           WidenCase{"From7To40", 7, 40, 47}),
                         [](const ::testing::TestParamInfo<WidenCase>& info) { return info.param.name; });

TEST_F(StoreDataTest, WidenWithinAnOpenSessionCommitsThePendingAppendsFirst) {
    build(makeMolecules(42, 4, 4));
    auto store = open("a");
    const std::vector<Molecule> pending = makeMolecules(43, 2, 3, "p");
    store->appendFingerprintWords(tuplesOf(pending), valuesOf(pending));
    for (const Molecule& m : pending) model_[m.id] = m;
    // What the package does before an append of longer ids.
    EXPECT_EQ(store->widenIds(30), 31);
    expectFileHolds(readFile(path_), model_);
    std::vector<Molecule> longer = makeMolecules(44, 1, 3, "an-id-of-thirty-bytes-");
    // The prefix plus the index is padded with '_' to exactly 30 characters. The comma operator
    // resizes the id before the molecule is stored under it in the model.
    for (Molecule& m : longer) m.id.resize(30, '_'), model_[m.id] = m;
    store->appendFingerprintWords(tuplesOf(longer), valuesOf(longer));
    store->performInnerClusteringAndWrite();
    store->close();
    expectAll();
}

TEST_F(StoreDataTest, WidenToAWidthThatFitsDoesNothingNotEvenACommit) {
    build(makeMolecules(45, 2, 3));
    const std::string before = fileBytes(path_);
    auto store = open("a");
    const std::vector<Molecule> pending = makeMolecules(46, 1, 2, "p");
    store->appendFingerprintWords(tuplesOf(pending));
    // 15 already fits and 3 is below the capacity: both return 15 and the capacity never shrinks.
    EXPECT_EQ(store->widenIds(15), 15);
    EXPECT_EQ(store->widenIds(3), 15);
    // Identical bytes show that a widening with nothing to do did not even commit the pending
    // appends.
    EXPECT_EQ(fileBytes(path_), before);  // the appends are still pending
    // 0, -1, 64 and 1000 are all refused, which leaves 1 to 63 as the accepted range.
    for (int bad : {0, -1, 64, 1000}) EXPECT_THROW(store->widenIds(bad), std::invalid_argument) << bad;
    store->close();
    // The close commits the pending appends. model_ was never given them, so they are added to its
    // size.
    EXPECT_EQ(readFile(path_).rows.size(), model_.size() + pending.size());
}

// ================================================================ reading fingerprints back

TEST_F(StoreDataTest, FingerprintsByIdAndInTableOrderReadBackExactly) {
    const std::vector<Molecule> mols = makeMolecules(51, 9, 6);
    build(mols);
    {
        auto store = open("a");
        // The deleted mols[2] is looked up below and must then come back as not found.
        remove(*store, {mols[2].id, mols[7].id});
        store->close();
    }
    FingerprintStore store(path_, 15, "r", 0, "", "", 0.f, "memory", false);
    std::vector<std::string> ids{mols[0].id, "nope", mols[2].id, mols[5].id, mols[0].id};
    // The output is pre-filled with 7, so it shows that not-found slots are overwritten with
    // zeros.
    std::vector<uint64_t> words(ids.size() * kWords, 7);
    const std::vector<bool> found = store.getFingerprintsForIds(ids, words.data());
    // The repeated mols[0] is found at both positions. The deleted and the unknown id are not
    // found.
    EXPECT_EQ(found, (std::vector<bool>{true, false, false, true, true}));
    for (size_t i = 0; i < ids.size(); ++i) {
        const std::vector<uint64_t> got(words.begin() + static_cast<long>(i * kWords),
                                        words.begin() + static_cast<long>((i + 1) * kWords));
        EXPECT_EQ(got, found[i] ? model_.at(ids[i]).words : std::vector<uint64_t>(kWords, 0)) << ids[i];
    }

    // In batches of 7 rows: the table's order, the model's content.
    const FileContent content = readFile(path_);
    std::vector<std::string> allIds, allSmiles;
    std::vector<uint64_t> allWords;
    // Batches of 7 walk the table up to the molecule count. The last batch may be short.
    for (uint64_t start = 0; start < store.getNumberOfMolecules(); start += 7) {
        std::vector<std::string> batchIds, batchSmiles;
        std::vector<uint64_t> batchWords;
        store.readFingerprints(start, 7, batchIds, batchWords, batchSmiles);
        EXPECT_EQ(batchWords.size(), batchIds.size() * kWords);
        allIds.insert(allIds.end(), batchIds.begin(), batchIds.end());
        allSmiles.insert(allSmiles.end(), batchSmiles.begin(), batchSmiles.end());
        allWords.insert(allWords.end(), batchWords.begin(), batchWords.end());
    }
    ASSERT_EQ(allIds.size(), content.rows.size());
    for (size_t r = 0; r < allIds.size(); ++r) {
        // Ids come in the table order that readFile saw. Their SMILES and words must match the
        // model.
        EXPECT_EQ(allIds[r], content.rows[r].id);
        EXPECT_EQ(allSmiles[r], model_.at(allIds[r]).smiles);
        EXPECT_EQ(std::vector<uint64_t>(allWords.begin() + static_cast<long>(r * kWords),
                                        allWords.begin() + static_cast<long>((r + 1) * kWords)),
                  model_.at(allIds[r]).words)
            << allIds[r];
    }
    std::vector<std::string> none, noSmiles;
    std::vector<uint64_t> noWords;
    // A start equal to the count reads nothing, while a start one further throws out_of_range.
    store.readFingerprints(store.getNumberOfMolecules(), 5, none, noWords, noSmiles);
    EXPECT_TRUE(none.empty() && noWords.empty() && noSmiles.empty());
    EXPECT_THROW(store.readFingerprints(store.getNumberOfMolecules() + 1, 1, none, noWords, noSmiles), std::out_of_range);
}

// ================================================================ progress

TEST_F(StoreDataTest, DeleteAndWidenReportTheirProgress) {
    const std::vector<Molecule> mols = makeMolecules(61, 6, 5);
    build(mols);
    struct Event {
        std::string stage;
        uint64_t done, total;
    };
    std::vector<Event> events;
    // Every progress event is recorded with its stage, so the delete and the widen can be checked
    // separately.
    messages::setProgressHandler(
        [&](const std::string& stage, uint64_t done, uint64_t total) { events.push_back({stage, done, total}); });
    auto store = open("a");
    // Three stored ids and one unknown one: the delete stage counts only the three it removes.
    store->deleteIds({mols[0].id, mols[1].id, mols[2].id, "unknown"});
    // Nothing stored matches, so this call must add no events.
    store->deleteIds({"unknown"});  // nothing stored: no events
    // From 15, 24 becomes 31. The widen stage counts every remaining molecule, mols.size() - 3.
    store->widenIds(24);
    store->close();
    messages::setProgressHandler({});
    for (const auto& [stage, total] : std::vector<std::pair<std::string, uint64_t>>{{"delete", 3}, {"widen", mols.size() - 3}}) {
        SCOPED_TRACE(stage);
        std::vector<Event> run;
        for (const Event& e : events)
            if (e.stage == stage) run.push_back(e);
        // At least a starting event at 0 and a final event at the total.
        ASSERT_GE(run.size(), 2u);
        EXPECT_EQ(run.front().done, 0u);
        EXPECT_EQ(run.back().done, total);
        for (size_t k = 0; k < run.size(); ++k) {
            EXPECT_EQ(run[k].total, total);
            if (k > 0) {
                // The done count never goes backwards within a stage.
                EXPECT_GE(run[k].done, run[k - 1].done);
            }
        }
        // Exactly one event reaches the total: the last.
        EXPECT_EQ(std::count_if(run.begin(), run.end(), [&](const Event& e) { return e.done == total; }), 1);
    }
}

}  // namespace
