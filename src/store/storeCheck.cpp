/*
 * Checks a fingerprint store file and, when asked, repairs what can be rebuilt. StoreChecker opens
 * the file read-only and works through it in a fixed order: root header, popcount bin list, each
 * bin's records and clusters, the molecule table, the id map, then the molecule columns. Each step
 * leans on the ones before it: readBinList fills binsOnDisk, which readBins walks to fill _bins,
 * which checkRows compares rows against, and readMoleculeTable sets _rowsRead, which gates the
 * row, id-map and column checks. Findings go to the report as problems or notes. The flags
 * needsBinList, binsToCluster and needsIdMap tell checkStore which repairs repairStore should run
 * before a second pass re-checks the file.
 */
#include "store/storeCheck.h"

#include <H5Cpp.h>
#include <hdf5_hl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <unordered_map>

#include "store/fpstore.h"
#include "format/h5_utils.h"
#include "format/rootHeader.h"
#include "common/messages.h"
#include "store/molDataTable.h"
#include "store/moleculeColumns.h"

namespace {

using fileformat::kCfpData;
using fileformat::kClusterFp;
using fileformat::kClusterIds;
using fileformat::kPopCountArray;
using fileformat::kThresholdAttr;
const char* const kBinsGroup = fileformat::kPopCountBinsGroup;
const char* const kClusters = fileformat::kClustersGroup;
const char* const kMembers = fileformat::kClusterMembers;
// Rows of the molecule table read per H5TBread_records call; this also caps the size of the batch
// buffer.
constexpr hsize_t kRowBatch = 10000;

std::string binName(int popcount) { return fileformat::binGroupName(popcount); }

// "entry" is the only irregular noun handled; any other noun just takes an "s", so plural(0,
// "bin") gives "0 bins" and plural(1, "bin") gives "1 bin".
std::string plural(uint64_t n, const std::string& word) {
    if (n == 1) return "1 " + word;
    return std::to_string(n) + " " + (word == "entry" ? std::string("entries") : word + "s");
}

// "3 rows point", "1 row points": verb is given in its plural form.
std::string counted(uint64_t n, const std::string& noun, const std::string& verb) {
    // Only the verbs in this map can be passed to counted; any other verb makes at() throw
    // std::out_of_range when n is 1.
    static const std::map<std::string, std::string> singular = {
        {"are", "is"}, {"have", "has"}, {"carry", "carries"}, {"point", "points"}, {"name", "names"}};
    return plural(n, noun) + " " + (n == 1 ? singular.at(verb) : verb);
}

// Per-record findings are counted and reported once per bin with a first example.
struct Tally {
    uint64_t count = 0;
    std::string example;
    // The post-increment test is true only on the first call, so the example stays the first
    // finding and later ones are only counted.
    void add(const std::string& what) {
        if (count++ == 0) example = what;
    }
};

// A molecule table row kept for cross-checks: id is cut at its first NUL, and fpIndex is a word
// offset into the cfpData of the bin named by popcount.
struct Row {
    std::string id;
    int popcount;
    hsize_t fpIndex;
};

// words is the length of cfpData in 64-bit words, not in records.
struct BinContent {
    hsize_t words = 0;
    std::vector<uint64_t> records;  // cfpData, all of it
    // Set only after cfpData has been fully read, so a bin whose read threw keeps false and
    // checkRows counts rows naming it as pointing at no bin.
    bool readable = false;
};

class StoreChecker {
  public:
    /// reportProgress: the bins read go out as progress events (stage "check").
    StoreChecker(const std::string& filename, StoreCheckReport& report, bool reportProgress)
        : _filename(filename), _report(report), _reportProgress(reportProgress) {}

    void run();
    // The group is released before the file that owns it.
    void closeFile() {
        _root.reset();
        _file.reset();
    }

    // These public flags are the checker's verdicts, read by repairStore and checkStore after
    // run().
    bool needsBinList = false;
    std::set<int> binsToCluster;
    bool needsIdMap = false;
    std::set<int> binsOnDisk;  // bin groups present in the file

  private:
    // Problems count against StoreCheckReport::ok; notes do not.
    void problem(const std::string& text) { _report.problems.push_back(text); }
    void note(const std::string& text) { _report.notes.push_back(text); }
    /// One problem for all the findings of one kind: "<where>: <count> <noun> <verb><rest> (first: ...)".
    void tallied(const std::string& where, const Tally& tally, const char* noun, const char* verb,
                 const std::string& rest) {
        if (tally.count > 0)
            problem(where + ": " + counted(tally.count, noun, verb) + rest + " (first: " + tally.example + ")");
    }
    bool readHeader();
    void readBinList();
    void readBins();
    void checkBin(int popcount, H5::Group& binGroup, BinContent& content);
    void checkClusters(int popcount, H5::Group& binGroup, const BinContent& content);
    void readMoleculeTable();
    void checkRows();
    void checkIdMap();
    std::string idOfRecord(const uint64_t* record) const;

    std::string _filename;
    StoreCheckReport& _report;
    bool _reportProgress;
    std::unique_ptr<H5::H5File> _file;
    std::unique_ptr<H5::Group> _root;
    FingerprintLayout _layout;
    int _formatVersion = fileformat::kUnmarkedFormatVersion;
    std::vector<int> _listed;  // popCountArray as read
    std::map<int, BinContent> _bins;
    std::vector<Row> _rows;
    bool _rowsRead = false;
};

// The id fills the first idWords words of a record as bytes and stops at the first NUL or at
// idWords * 8 bytes; with idWords 2 an id is at most 16 characters.
std::string StoreChecker::idOfRecord(const uint64_t* record) const {
    const char* bytes = reinterpret_cast<const char*>(record);
    const size_t limit = _layout.idWords * 8;
    return std::string(bytes, strnlen(bytes, limit));
}

void StoreChecker::run() {
    try {
        // If the file cannot be opened, one problem is reported and nothing else is checked.
        _file = std::make_unique<H5::H5File>(_filename, H5F_ACC_RDONLY);
        _root = std::make_unique<H5::Group>(_file->openGroup("/"));
    } catch (const H5::Exception& e) {
        problem("the file cannot be opened as an HDF5 file (" + e.getDetailMsg() + ")");
        return;
    }
    try {
        // Without a valid header the record layout is unknown, so no later step can run.
        if (!readHeader()) return;
        readBinList();
        readBins();
        readMoleculeTable();
        // checkRows needs the whole table, so a table that failed to read is not compared with the
        // bins.
        if (_rowsRead) checkRows();
        checkIdMap();
        // The columns are checked against the row count of the molecule table, which is why this
        // step also needs _rowsRead.
        if (_rowsRead)
            for (const std::string& found : moleculecolumns::check(*_root, _rows.size(), _formatVersion)) problem(found);
    } catch (const H5::Exception& e) {
        // An HDF5 error thrown by any step ends the check there; problems found before it remain
        // in the report.
        problem("the file cannot be read: " + e.getFuncName() + ": " + e.getDetailMsg());
    } catch (const std::runtime_error& e) {
        problem(e.what());
    }
}

// Returns false whenever later steps could not rely on the layout: no magic attribute, an unusable
// version, missing or unreadable layout attributes, or a layout that does not add up.
bool StoreChecker::readHeader() {
    const fileformat::RootHeader header = fileformat::readRootHeader(*_root);
    if (!header.hasMagic) {
        problem(std::string("the file is not a kelvaro store: its root attribute \"") + fileformat::kMagicKey +
                "\" is missing or different");
        return false;
    }
    const std::string version = fileformat::versionProblem(header);
    if (!version.empty()) {
        problem("the file " + version + "; nothing else can be checked");
        return false;
    }
    for (const std::string& name : header.missing) problem("the layout attribute \"" + name + "\" is missing");
    for (const std::string& name : header.unreadable) problem("the root attribute \"" + name + "\" cannot be read");
    // Every missing and unreadable name is reported before giving up, not only the first.
    if (!header.missing.empty() || !header.unreadable.empty()) return false;
    const std::string why = fileformat::layoutProblem(header.molIdMaxLength, header.layout);
    if (!why.empty()) {
        problem("the fingerprint layout attributes are inconsistent: " + why + "; nothing else can be checked");
        return false;
    }
    // _layout and _formatVersion are set only on success, so no caller reads a half-read layout.
    _layout = header.layout;
    _formatVersion = header.formatVersion;
    return true;
}

void StoreChecker::readBinList() {
    if (utils::nameExists(_root.get(), kPopCountArray)) {
        try {
            // A failed read clears the list, so every bin group on disk is then reported as
            // unlisted.
            utils::readDataSetFromH5<int>(_root.get(), kPopCountArray, H5::PredType::NATIVE_INT, _listed);
        } catch (const std::runtime_error& e) {
            problem(std::string(kPopCountArray) + " cannot be used: " + e.what());
            needsBinList = true;
            _listed.clear();
        }
        // Only neighbours are compared: [3, 3, 5] is reported as listing bin 3 twice and [5, 3] as
        // not ascending; a list with several bad pairs gives one problem per pair.
        for (size_t i = 1; i < _listed.size(); ++i) {
            if (_listed[i] == _listed[i - 1]) {
                problem(std::string(kPopCountArray) + " lists " + binName(_listed[i]) + " twice");
                needsBinList = true;
            } else if (_listed[i] < _listed[i - 1]) {
                problem(std::string(kPopCountArray) + " is not in ascending order");
                needsBinList = true;
            }
        }
    } else if (utils::nameExists(_root.get(), MolDataTable::table_name)) {
        problem(std::string("\"") + kPopCountArray + "\" is missing");
        needsBinList = true;
    }
    if (!utils::nameExists(_root.get(), kBinsGroup)) {
        // binsOnDisk stays empty here, so readBins has nothing to read.
        if (!_listed.empty()) {
            problem(std::string("the group \"") + kBinsGroup + "\" is missing: every fingerprint record is lost");
        }
        return;
    }
    H5::Group bins = _root->openGroup(kBinsGroup);
    for (const std::string& name : utils::linkNames(bins)) {
        int popcount = 0;
        // Links whose names do not parse as bin names are left out of binsOnDisk and are never
        // checked.
        if (fileformat::parseBinGroupName(name, popcount)) binsOnDisk.insert(popcount);  // not moved-aside objects
    }
    const std::set<int> listed(_listed.begin(), _listed.end());
    // Differences either way set needsBinList; the repair rewrites the list from binsOnDisk, so
    // the groups on disk win over the list.
    for (int popcount : binsOnDisk) {
        if (!listed.count(popcount)) {
            problem(std::string(kPopCountArray) + " does not list " + binName(popcount) +
                    ": its molecules are never searched");
            needsBinList = true;
        }
    }
    for (int popcount : listed) {
        if (!binsOnDisk.count(popcount)) {
            problem(std::string(kPopCountArray) + " lists " + binName(popcount) + ", which does not exist");
            needsBinList = true;
        }
    }
}

void StoreChecker::readBins() {
    uint64_t done = 0;
    // Emits done/total once before any bin and once after each; three bins give 0/3, 1/3, 2/3,
    // 3/3.
    auto progress = [&] {
        if (_reportProgress) messages::progressEvent(messages::kStageCheck, done, binsOnDisk.size());
    };
    progress();
    if (binsOnDisk.empty()) return;
    H5::Group bins = _root->openGroup(kBinsGroup);
    for (int popcount : binsOnDisk) {
        // The entry is made before the read, so a bin that fails to read still appears in _bins,
        // with readable false.
        BinContent& content = _bins[popcount];
        try {
            H5::Group binGroup = bins.openGroup(binName(popcount));
            checkBin(popcount, binGroup, content);
        } catch (const H5::Exception& e) {
            problem(binName(popcount) + " cannot be read: " + e.getDetailMsg());
        } catch (const std::runtime_error& e) {
            problem(binName(popcount) + ": " + e.what());
        }
        ++done;
        progress();
    }
}

void StoreChecker::checkBin(int popcount, H5::Group& binGroup, BinContent& content) {
    const size_t cfp = _layout.recordWords;
    // The size of cfpData comes from utils::checkedWordDatasetSize with the record width, and the
    // whole dataset is then read into memory.
    content.words = utils::checkedWordDatasetSize(&binGroup, kCfpData, cfp);
    content.records.resize(content.words);
    if (content.words > 0)
        utils::getFingerprintFromIndex(&binGroup, kCfpData, 0, content.words, content.records.data());
    content.readable = true;
    Tally wrongPopcountWord, wrongBits;
    uint64_t occupied = 0;
    // Each record is cfp words long; a popcount word of 0 marks a vacated slot, which is skipped
    // and not counted as occupied.
    for (hsize_t r = 0; r < content.words / cfp; ++r) {
        const uint64_t* record = content.records.data() + r * cfp;
        const uint64_t word = record[_layout.popcountIndex];
        if (word == 0) continue;
        ++occupied;
        uint64_t bits = 0;
        // The fingerprint is the words from idWords up to, but not including, popcountIndex.
        for (size_t w = _layout.idWords; w < _layout.popcountIndex; ++w) bits += __builtin_popcountll(record[w]);
        // The bit count is checked only when the popcount word matches the bin, so a record adds
        // to at most one tally; in bin 12, a record saying 12 with 11 bits set counts under
        // wrongBits.
        if (word != static_cast<uint64_t>(popcount))
            wrongPopcountWord.add("record " + std::to_string(r) + " ('" + idOfRecord(record) + "') says " +
                                  std::to_string(word));
        else if (bits != word)
            wrongBits.add("record " + std::to_string(r) + " ('" + idOfRecord(record) + "') has " +
                          std::to_string(bits) + " bits set");
    }
    const std::string where = binName(popcount) + "/" + kCfpData;
    tallied(where, wrongPopcountWord, "record", "carry", " a popcount word other than the bin's");
    tallied(where, wrongBits, "record", "have", " a fingerprint whose bit count differs from the popcount word");

    // A threshold attribute marks the bin as clustered; without it any clusters group is not
    // examined.
    const bool hasThreshold = binGroup.attrExists(kThresholdAttr);
    const bool hasClusters = utils::nameExists(&binGroup, kClusters);
    // An unclustered bin is only a note, but it is always queued in binsToCluster, so a repair run
    // clusters it.
    if (!hasThreshold) {
        if (occupied > 0)
            note(binName(popcount) + " was changed since it was last clustered (or its clustering did not finish): " +
                 "searches scan its " + plural(occupied, "record") + " directly until perform_clustering_write is run");
        // A bin whose records were all moved out still counts as not clustered until it is.
        binsToCluster.insert(popcount);
        return;
    }
    if (!hasClusters) {
        // A bin with a threshold but no clusters group is a problem only if it holds occupied
        // records.
        if (occupied > 0) {
            problem(binName(popcount) + " is marked clustered but has no clusters group for its " +
                    plural(occupied, "record"));
            binsToCluster.insert(popcount);
        }
        return;
    }
    checkClusters(popcount, binGroup, content);
}

void StoreChecker::checkClusters(int popcount, H5::Group& binGroup, const BinContent& content) {
    const size_t cfp = _layout.recordWords;
    const std::string where = binName(popcount) + "/" + kClusters;
    // Any problem added from here on, including those from the catch clauses, queues the bin for
    // reclustering at the end.
    const size_t before = _report.problems.size();
    try {
        H5::Group clusters = binGroup.openGroup(kClusters);
        std::vector<int> ids;
        // Read as a missing dataset on false; the ids must run 0, 1, 2, ..., and only the first
        // break in that order is reported.
        if (!utils::readDataSetFromH5<int>(&clusters, kClusterIds, H5::PredType::NATIVE_INT, ids)) {
            problem(where + ": \"" + kClusterIds + "\" is missing");
        } else {
            for (size_t k = 0; k < ids.size(); ++k) {
                if (ids[k] != static_cast<int>(k)) {
                    problem(where + "/" + kClusterIds + " does not number the clusters 0, 1, 2, ...");
                    break;
                }
            }
        }
        // When the ids are missing this is 0, and the size checks below then expect no cluster
        // records.
        const uint64_t numClusters = ids.size();
        const hsize_t clusterWords = utils::checkedWordDatasetSize(&clusters, kClusterFp, cfp);
        const hsize_t memberWords = utils::checkedWordDatasetSize(&clusters, kMembers, cfp);
        if (numClusters > 0 && (!utils::nameExists(&clusters, kClusterFp) || !utils::nameExists(&clusters, kMembers)))
            problem(where + ": clusters are listed but \"" + kClusterFp + "\" or \"" + kMembers + "\" is missing");
        // One record of cfp words per listed cluster: 3 ids with cfp 5 need 15 words.
        if (clusterWords != numClusters * cfp)
            problem(where + "/" + kClusterFp + " holds " + std::to_string(clusterWords / cfp) +
                    " cluster records for " + plural(numClusters, "cluster"));
        std::vector<uint64_t> clusterFp(clusterWords), members(memberWords);
        if (clusterWords > 0) utils::getFingerprintFromIndex(&clusters, kClusterFp, 0, clusterWords, clusterFp.data());
        if (memberWords > 0) utils::getFingerprintFromIndex(&clusters, kMembers, 0, memberWords, members.data());

        // Cluster ranges, OR coverage, members' popcount words.
        Tally badRange, emptyCluster, notCovered, badOrCount, badMemberWord;
        uint64_t start = 0;
        // Word 0 of each cluster record is the end word offset of its members in kMembers; ranges
        // run back to back from the previous end. With cfp 4 and ends 8 and 20, cluster 0 owns
        // members 0 to 1 and cluster 1 owns members 2 to 4.
        for (uint64_t c = 0; c < clusterWords / cfp; ++c) {
            const uint64_t* cluster = clusterFp.data() + c * cfp;
            const uint64_t end = cluster[0];
            // The end must not go back, must stay inside kMembers, and must cover whole records; a
            // bad range is skipped without moving start, so the next cluster is measured from the
            // same start.
            if (end < start || end > memberWords || (end - start) % cfp != 0) {
                badRange.add("cluster " + std::to_string(c) + " ends at word " + std::to_string(end));
                continue;
            }
            if (end == start) emptyCluster.add("cluster " + std::to_string(c));
            uint64_t bits = 0;
            // A cluster record's fingerprint words must carry the bit count of their OR in the
            // popcount word.
            for (size_t w = _layout.idWords; w < _layout.popcountIndex; ++w) bits += __builtin_popcountll(cluster[w]);
            if (bits != cluster[_layout.popcountIndex]) badOrCount.add("cluster " + std::to_string(c));
            for (uint64_t m = start; m < end; m += cfp) {
                const uint64_t* member = members.data() + m;
                if (member[_layout.popcountIndex] != static_cast<uint64_t>(popcount))
                    badMemberWord.add("member " + std::to_string(m / cfp) + " ('" + idOfRecord(member) + "') says " +
                                      std::to_string(member[_layout.popcountIndex]));
                for (size_t w = _layout.idWords; w < _layout.popcountIndex; ++w) {
                    // A member bit missing from the cluster's OR means the member is not covered;
                    // the break makes each member count once.
                    if ((member[w] & ~cluster[w]) != 0) {
                        notCovered.add("cluster " + std::to_string(c) + ", member '" + idOfRecord(member) + "'");
                        break;
                    }
                }
            }
            start = end;
        }
        tallied(where, badRange, "cluster", "have", std::string(" a member range outside ") + kMembers);
        // Only when every range was good does start hold the last end; any value short of
        // memberWords leaves trailing members in no cluster.
        if (badRange.count == 0 && start != memberWords)
            problem(where + ": the clusters end at member " + std::to_string(start / cfp) + " of the " +
                    std::to_string(memberWords / cfp) + " in " + kMembers);
        tallied(where, emptyCluster, "cluster", "have", " no member");
        tallied(where, badOrCount, "cluster record", "carry", " a popcount word that is not the bit count of their OR");
        tallied(where, badMemberWord, "member", "carry", " a popcount word other than the bin's");
        tallied(where, notCovered, "member", "are", " not covered by their cluster's OR, so searches skip them");

        // Every occupied record in exactly one cluster: the members and the records as multisets.
        std::unordered_map<std::string, long> balance;
        const size_t bytes = cfp * sizeof(uint64_t);
        for (hsize_t r = 0; r < content.words / cfp; ++r) {
            const uint64_t* record = content.records.data() + r * cfp;
            if (record[_layout.popcountIndex] == 0) continue;
            balance[std::string(reinterpret_cast<const char*>(record), bytes)] += 1;
        }
        for (hsize_t m = 0; m < memberWords / cfp; ++m)
            balance[std::string(reinterpret_cast<const char*>(members.data() + m * cfp), bytes)] -= 1;
        Tally missing, extra;
        for (const auto& [key, count] : balance) {
            const uint64_t* record = reinterpret_cast<const uint64_t*>(key.data());
            // Each unit of imbalance is counted separately, so a record missing from all clusters
            // twice counts as two.
            for (long k = 0; k < count; ++k) missing.add("'" + idOfRecord(record) + "'");
            for (long k = 0; k < -count; ++k) extra.add("'" + idOfRecord(record) + "'");
        }
        tallied(where, missing, "record", "are", " in no cluster");
        tallied(where, extra, "cluster member", "are", " not a record of the bin, or a record held twice");
    } catch (const std::runtime_error& e) {
        problem(where + ": " + e.what());
    } catch (const H5::Exception& e) {
        problem(where + " cannot be read: " + e.getDetailMsg());
    }
    if (_report.problems.size() != before) binsToCluster.insert(popcount);
}

void StoreChecker::readMoleculeTable() {
    const std::string& table = MolDataTable::table_name;
    if (!utils::nameExists(_root.get(), table)) {
        uint64_t records = 0;
        // Counts every record slot, vacated or not, so a bins group of empty slots still makes a
        // missing table a problem.
        for (const auto& [popcount, content] : _bins) records += content.words / _layout.recordWords;
        if (records > 0) problem("\"" + table + "\" is missing: no molecule can be looked up");
        return;
    }
    const hid_t loc = _root->getId();
    hsize_t nfields = 0, nrecords = 0;
    // The table must report exactly the four fields of TMolData read below.
    if (H5TBget_table_info(loc, table.c_str(), &nfields, &nrecords) < 0 || nfields != 4) {
        problem("\"" + table + "\" is not a readable table of 4 fields");
        return;
    }
    const size_t offsets[4] = {offsetof(TMolData, id), offsetof(TMolData, popcount), offsetof(TMolData, fpIndex),
                               offsetof(TMolData, smiles)};
    const size_t sizes[4] = {sizeof(TMolData::id), sizeof(TMolData::popcount), sizeof(TMolData::fpIndex),
                             sizeof(TMolData::smiles)};
    // At least one element, so data() is usable for an empty table; 25000 rows are read as 10000,
    // 10000, then 5000.
    std::vector<TMolData> batch(std::min<hsize_t>(std::max<hsize_t>(nrecords, 1), kRowBatch));
    _rows.reserve(nrecords);
    for (hsize_t start = 0; start < nrecords; start += kRowBatch) {
        const hsize_t count = std::min<hsize_t>(kRowBatch, nrecords - start);
        if (H5TBread_records(loc, table.c_str(), start, count, sizeof(TMolData), offsets, sizes, batch.data()) < 0) {
            problem("rows " + std::to_string(start) + " to " + std::to_string(start + count - 1) + " of \"" + table +
                    "\" cannot be read");
            // _rowsRead stays false, so the partly filled _rows is never used.
            return;
        }
        for (hsize_t k = 0; k < count; ++k)
            _rows.push_back({std::string(batch[k].id, strnlen(batch[k].id, sizeof(batch[k].id))), batch[k].popcount,
                             batch[k].fpIndex});
    }
    _rowsRead = true;
}

void StoreChecker::checkRows() {
    const size_t cfp = _layout.recordWords;
    std::unordered_map<std::string, size_t> firstRow;
    Tally duplicates, noBin, outside, mismatch;
    // (bin, record) pairs that a row points at, to find records without a row.
    std::set<std::pair<int, hsize_t>> referenced;
    for (size_t i = 0; i < _rows.size(); ++i) {
        const Row& row = _rows[i];
        // A repeated id is reported with the row where it first appeared.
        auto [it, inserted] = firstRow.emplace(row.id, i);
        if (!inserted)
            duplicates.add("'" + row.id + "' in rows " + std::to_string(it->second) + " and " + std::to_string(i));
        auto bin = _bins.find(row.popcount);
        if (bin == _bins.end() || !bin->second.readable) {
            noBin.add("'" + row.id + "' in " + binName(row.popcount));
            continue;
        }
        const BinContent& content = bin->second;
        // fpIndex must be a record-aligned word offset inside the bin: with cfp 5, word 10 is
        // record 2 and word 12 is outside.
        if (row.fpIndex % cfp != 0 || row.fpIndex >= content.words) {
            outside.add("'" + row.id + "' at word " + std::to_string(row.fpIndex) + " of " + binName(row.popcount));
            continue;
        }
        const uint64_t* record = content.records.data() + row.fpIndex;
        // The record is marked referenced before the id comparison, so a mismatching row still
        // keeps its record from being counted as an orphan.
        referenced.insert({row.popcount, row.fpIndex / cfp});
        // In bin 0 the popcount word is 0 even for a live record, so there every record counts as
        // occupied.
        const bool occupied = record[_layout.popcountIndex] != 0 || row.popcount == 0;
        if (idOfRecord(record) != row.id || !occupied)
            mismatch.add("'" + row.id + "' points at record " + std::to_string(row.fpIndex / cfp) + " of " +
                         binName(row.popcount) + ", which holds " +
                         (occupied ? "'" + idOfRecord(record) + "'" : std::string("a vacated slot")));
    }
    const std::string& table = MolDataTable::table_name;
    tallied(table, duplicates, "id", "are", " stored more than once");
    tallied(table, noBin, "row", "name", " a popcount bin that does not exist");
    tallied(table, outside, "row", "point", " outside their bin's records");
    tallied(table, mismatch, "row", "point", " at a record of another molecule");
    Tally orphans;
    for (const auto& [popcount, content] : _bins) {
        for (hsize_t r = 0; r < content.words / cfp; ++r) {
            const uint64_t* record = content.records.data() + r * cfp;
            // The same rule as above: vacated slots are skipped except in bin 0.
            if (record[_layout.popcountIndex] == 0 && popcount != 0) continue;
            if (!referenced.count({popcount, r}))
                orphans.add("record " + std::to_string(r) + " of " + binName(popcount) + " ('" + idOfRecord(record) +
                            "')");
        }
    }
    if (orphans.count > 0)
        problem(counted(orphans.count, "fingerprint record", "have") + " no row in " + table +
                ": searches find them but their SMILES cannot be looked up (first: " + orphans.example + ")");
}

void StoreChecker::checkIdMap() {
    const std::string& name = MolDataTable::mol_id_index_table_name;
    // A missing id map is not reported at all.
    if (!utils::nameExists(_root.get(), name)) return;
    const hid_t loc = _root->getId();
    hsize_t nfields = 0, nrecords = 0;
    // A malformed map is flagged for the repair, which unlinks it and rebuilds it.
    if (H5TBget_table_info(loc, name.c_str(), &nfields, &nrecords) < 0 || nfields != 2) {
        problem("\"" + name + "\" is not a readable table of 2 fields");
        needsIdMap = true;
        return;
    }
    if (!_rowsRead) return;
    // A wrong entry count is only a note and sets no repair flag, so no entry is compared.
    if (nrecords != _rows.size()) {
        note("\"" + name + "\" is out of date (" + plural(nrecords, "entry") + " for " + plural(_rows.size(), "row") +
             "); it is rebuilt at the next lookup");
        return;
    }
    // At least one element, so data() is usable when the map is empty.
    std::vector<TMolIdIndex> entries(std::max<hsize_t>(nrecords, 1));
    const size_t offsets[2] = {offsetof(TMolIdIndex, id), offsetof(TMolIdIndex, index)};
    const size_t sizes[2] = {sizeof(TMolIdIndex::id), sizeof(TMolIdIndex::index)};
    if (nrecords > 0 &&
        H5TBread_records(loc, name.c_str(), 0, nrecords, sizeof(TMolIdIndex), offsets, sizes, entries.data()) < 0) {
        problem("\"" + name + "\" cannot be read");
        needsIdMap = true;
        return;
    }
    Tally wrong;
    for (hsize_t k = 0; k < nrecords; ++k) {
        const std::string id(entries[k].id, strnlen(entries[k].id, sizeof(entries[k].id)));
        const uint64_t index = entries[k].index;
        // An entry is wrong when its index falls past the rows or names a row with another id.
        if (index >= _rows.size() || _rows[index].id != id) wrong.add("'" + id + "' -> row " + std::to_string(index));
    }
    if (wrong.count > 0) {
        problem("\"" + name + "\": " + counted(wrong.count, "entry", "point") +
                " at a row of another molecule (first: " + wrong.example + ")");
        needsIdMap = true;
    }
}

// The repairs, done on the file opened for writing.
void repairStore(const std::string& filename, const StoreChecker& found, StoreCheckReport& report) {
    {
        // The read-write handles live only in this block, so they are closed before
        // FingerprintStore opens the file below.
        H5::H5File file(filename, H5F_ACC_RDWR);
        H5::Group root = file.openGroup("/");
        if (found.needsBinList) {
            // Every bin group with records: the records decide which bins exist.
            std::vector<int> bins(found.binsOnDisk.begin(), found.binsOnDisk.end());
            // binsOnDisk is a std::set, so the rebuilt list comes out ascending and without
            // repeats.
            utils::addDataSetToH5(&root, kPopCountArray, H5::PredType::NATIVE_INT, bins.data(),
                                  {static_cast<unsigned long>(bins.size())});
            report.repaired.push_back(std::string(kPopCountArray) + " rebuilt from the bin groups (" +
                                      plural(bins.size(), "bin") + ")");
        }
        if (!found.binsToCluster.empty() && utils::nameExists(&root, kBinsGroup)) {
            H5::Group bins = root.openGroup(kBinsGroup);
            for (int popcount : found.binsToCluster) {
                H5::Group binGroup = bins.openGroup(binName(popcount));
                // Removing the threshold leaves these bins in the state checkBin reads as not
                // clustered.
                if (binGroup.attrExists(kThresholdAttr)) binGroup.removeAttr(kThresholdAttr);
            }
        }
        if (found.needsIdMap && utils::nameExists(&root, MolDataTable::mol_id_index_table_name)) {
            // The damaged map is unlinked here and rebuilt through the store below.
            root.unlink(MolDataTable::mol_id_index_table_name);
        }
        file.flush(H5F_SCOPE_GLOBAL);
    }
    // When only the bin list needed repair, no store is opened.
    if (found.binsToCluster.empty() && !found.needsIdMap) return;
    FingerprintStore store(filename, 15, "a", 0, "", "", 0.0f, "memory", false);
    if (!found.binsToCluster.empty()) {
        store.performInnerClusteringAndWrite();
        std::string names;
        // Bin names are joined with ", " for the single repair entry.
        for (int popcount : found.binsToCluster) names += (names.empty() ? "" : ", ") + binName(popcount);
        report.repaired.push_back("clusters rebuilt from the records of " + names);
    }
    if (found.needsIdMap) {
        store.buildMolIdIndexTable();
        report.repaired.push_back("\"" + MolDataTable::mol_id_index_table_name + "\" rebuilt from \"" +
                                  MolDataTable::table_name + "\"");
    }
    store.close();
}

}  // namespace

// Without repairs, ok means no problems were found; with repairs, it means the second pass found
// none. A file whose problems were all repaired is ok even though problems is not empty.
bool StoreCheckReport::ok() const { return repaired.empty() ? problems.empty() : notRepaired.empty(); }

StoreCheckReport checkStore(const std::string& filename, bool repair) {
    struct stat info;
    // A missing path throws instead of returning a report.
    if (stat(filename.c_str(), &info) != 0) throw FileNotFoundException(databaseFileNotFoundMessage(filename));
    StoreCheckReport report;
    StoreChecker checker(filename, report, true);
    checker.run();
    checker.closeFile();  // the read-only handles go before the file is opened for writing
    const bool repairable = checker.needsBinList || !checker.binsToCluster.empty() || checker.needsIdMap;
    if (repair && repairable) repairStore(filename, checker, report);
    // Without repair, notRepaired stays empty.
    if (!repair) return report;
    StoreCheckReport after;
    // The second pass runs on every repair request, even when nothing was repairable, and its
    // problems become notRepaired.
    StoreChecker again(filename, after, false);  // the second pass of a repair reports no progress
    again.run();
    report.notRepaired = after.problems;
    return report;
}
