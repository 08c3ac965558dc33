/*
 * Stores molecules' compact fingerprints in an HDF5 file, one group per popcount bin, with a
 * MolDataTable row per molecule that points at its fingerprint by word offset. Mode "w" creates
 * the file and writes the root attributes from the arguments; "a" and "r" read them back. Appends
 * and updates sort fingerprints by popcount, write each bin's words in one append and keep the
 * sorted _popCountBins list mirrored to a root dataset; updates also hand their changed bins to
 * InnerClusteringAgent, which only writable stores own. loadDataInMemory copies clusters into
 * memory, while initH5GroupsMappingForPopCountBins keeps handles open for getFPsForCluster until
 * close.
 */
#include "fpstore.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <unordered_set>

#include "h5_utils.h"
#include "innerClustering.h"
#include "messages.h"
#include "utils.h"

namespace {

constexpr size_t kMaxSmilesLength = 1023;  // the SMILES field keeps a terminating NUL

using GroupPtr = std::unique_ptr<H5::Group>;

// Zero-fills the whole field, then copies at most fieldSize - 1 bytes up to the text's first NUL,
// so the field always ends in NUL: with fieldSize 8, "abcdefghij" is stored as "abcdefg".
void copyText(char* field, size_t fieldSize, const char* text) {
    std::memset(field, 0, fieldSize);
    std::memcpy(field, text, strnlen(text, fieldSize - 1));
}

}  // namespace

// Builds the message thrown whenever a group or dataset implied by the bin list or by a clusters
// group is absent from the file.
std::string inconsistencyMessage(const std::string& missingName) {
    return "The following path in h5 file does not exist: " + missingName +
           "!\n  There are inconsistencies in h5 file. Please rebuild the file!";
}

FingerprintStore::FingerprintStore(const std::string& filename, int molIdMaxLength, std::string mode, int fpSize,
                                   std::string fp_params, std::string info, float clusterThreshold,
                                   std::string clusterMode, bool clusterParallel) {
    _filename = filename;
    _file_mode = mode;
    // This flag decides both whether the cluster mode is checked and whether a clustering agent is
    // created below.
    const bool writable = fileformat::isWritableMode(mode);

    // Refuse bad arguments before the file is opened, so that "w" never truncates a file in vain.
    if (writable && !InnerClusteringAgent::isValidMode(clusterMode)) {
        throw std::invalid_argument("unknown cluster_mode '" + clusterMode +
                                    "': clustering mode should be either memory, disk, or cuda");
    }
    if (mode == "w") {
        // The range gives 1 to 8 id words under the rule that layoutProblem checks: (7 + 1) / 8 =
        // 1 and (63 + 1) / 8 = 8.
        if (molIdMaxLength < 7 || molIdMaxLength > 63) {
            throw std::invalid_argument("mol_id_max_chars must be between 7 and 63, got " +
                                        std::to_string(molIdMaxLength));
        }
        // Only whole 64-bit words pass: 1024 bits is accepted, while 1000 is refused because 1000
        // % 64 = 40.
        if (fpSize <= 0 || fpSize % 64 != 0) {
            throw std::invalid_argument("fpSize must be a positive multiple of 64 bits, got " +
                                        std::to_string(fpSize));
        }
        // Only "w" takes the layout, threshold and texts from the arguments; the other modes read
        // them from the file in _populateRootAttributes.
        _molIdMaxLength = molIdMaxLength;
        _innerClusteringThreshold = clusterThreshold;
        _fp_params = fp_params;
        const FingerprintLayout layout = FingerprintLayout::forSizes(molIdMaxLength, fpSize);
        _molIdOffset = layout.idWords;
        _fpSize = layout.fpWords;
        _CFPPopCountIndex = layout.popcountIndex;
        _CFPSize = layout.recordWords;
        _info = info;
    }

    // Any mode other than "w" and "a" opens the file read-only.
    unsigned int flag = H5F_ACC_RDONLY;
    if (mode == "w") flag = H5F_ACC_TRUNC;
    if (mode == "a") flag = H5F_ACC_RDWR;

    try {
        try {
            _file = new H5::H5File(_filename, flag);
        } catch (const H5::Exception& e) {
            throw std::runtime_error("cannot open '" + _filename + "' in mode '" + mode + "': " + e.getDetailMsg());
        }
        _root_group = new H5::Group(_file->openGroup("/"));
        // The second argument tells the table whether its dataset already exists in the file.
        _molDataTable = new MolDataTable(_root_group, utils::nameExists(_root_group, MolDataTable::table_name),
                                         _file_mode);
        // Only "a" and "r" are checked: a "w" file was just truncated and receives the magic
        // string a few lines below.
        if ((mode == "a" || mode == "r") && !magicNumberExists())
            throw std::runtime_error("The input h5 file is not created by kelvaro!");
        if (mode == "w") {
            setMagicNumber();
            _writeRootAttributes();
        } else {
            _populateRootAttributes();
            // Writing into a file whose layout attributes are damaged would corrupt it further.
            if (mode == "a" && !layout().consistent())
                throw std::runtime_error("The input h5 file '" + _filename + "' has an invalid fingerprint layout");
        }
        // Created last, once the header is settled, and only for writable modes;
        // performInnerClusteringAndWrite and reDoInnerClusteringInMemory test it for null.
        if (writable) _innerClusteringAgent = new InnerClusteringAgent(this, clusterMode, clusterParallel);
    } catch (...) {
        close();
        delete _molDataTable;
        _molDataTable = nullptr;
        throw;
    }
}

FingerprintStore::~FingerprintStore() {
    try {
        close();
    } catch (...) {
        // a destructor must not throw; the handles are released as far as the library allows
    }
    // close runs before the table is deleted because close calls the table's releaseHandles;
    // freeMemory touches only heap buffers.
    freeMemory();
    delete _innerClusteringAgent;
    delete _molDataTable;
}

// Closes children before parents: member datasets, clusters groups, bin groups and the bins group,
// then the table's handles, the root group and the file. Every pointer is nulled and every map
// cleared, so a second call does nothing, and _requireOpen refuses later calls once _file is null.
void FingerprintStore::close() {
    if (_popCountBinsGroup != nullptr) {
        for (auto& entry : _popCountToMemberDatasetMap) {
            entry.second->close();
            delete entry.second;
        }
        _popCountToMemberDatasetMap.clear();
        for (auto& entry : _popCountToClustersGroupMap) {
            entry.second->close();
            delete entry.second;
        }
        _popCountToClustersGroupMap.clear();
        for (auto& entry : _popCountToGroupMap) {
            entry.second->close();
            delete entry.second;
        }
        _popCountToGroupMap.clear();
        _popCountBinsGroup->close();
        delete _popCountBinsGroup;
        _popCountBinsGroup = nullptr;
    }
    if (_molDataTable != nullptr) _molDataTable->releaseHandles();
    if (_root_group != nullptr) {
        _root_group->close();
        delete _root_group;
        _root_group = nullptr;
    }
    if (_file != nullptr) {
        // Only the store's own handles are closed: the same file may be open in another store or
        // engine of this process, and HDF5 shares the open objects of one file among them.
        _file->close();
        delete _file;
        _file = nullptr;
    }
}

void FingerprintStore::_requireOpen(const char* operation) const {
    if (_file == nullptr)
        throw std::runtime_error(std::string("cannot ") + operation + ": the store '" + _filename + "' is closed");
}

void FingerprintStore::_requireWritable(const char* operation) const {
    // Openness is checked first, so a closed store reports that it is closed rather than
    // read-only.
    _requireOpen(operation);
    if (!fileformat::isWritableMode(_file_mode))
        throw std::runtime_error(std::string("cannot ") + operation + ": the store '" + _filename +
                                 "' is opened read-only (mode '" + _file_mode + "')");
}

uint64_t FingerprintStore::getNumberOfMolecules() const {
    // Reports 0 when no table object exists instead of dereferencing it.
    return _molDataTable != nullptr ? _molDataTable->_nrecords : 0;
}

std::string FingerprintStore::_getPopCountGroupName(int popCount) const {
    return fileformat::binGroupName(popCount);
}

bool FingerprintStore::magicNumberExists() {
    _requireOpen("check the magic number");
    return utils::get_string_attribute(_root_group, MagicFingerPrintNumberKey) == MagicFingerPrintNumberValue;
}

bool FingerprintStore::setMagicNumber() {
    _requireOpen("set the magic number");
    return utils::set_string_attribute(_root_group, MagicFingerPrintNumberKey, MagicFingerPrintNumberValue);
}

bool FingerprintStore::setInfo(std::string info) {
    _requireOpen("set info");
    // Unlike appending and updating, a read-only store gets a warning and false here rather than
    // an exception.
    if (!fileformat::isWritableMode(_file_mode)) {
        messages::warning("Warning: Cannot set info attribute in read-only mode!");
        return false;
    }
    _info = info;
    utils::set_string_attribute(_root_group, fileformat::kInfoAttr, _info);
    return true;
}

bool FingerprintStore::_writeRootAttributes() {
    // Always returns true; each attribute written here is read back by _populateRootAttributes
    // under the same name.
    utils::set_scaler_attribute<int>(_root_group, fileformat::kMolIdMaxLengthAttr, H5::PredType::NATIVE_INT, _molIdMaxLength);
    // The size attributes are stored as 32-bit ints: the low 32 bits of the 64-bit values.
    utils::set_scaler_attribute<unsigned long>(_root_group, fileformat::kFpSizeAttr, H5::PredType::NATIVE_INT, _fpSize);
    utils::set_scaler_attribute<unsigned long>(_root_group, fileformat::kCfpSizeAttr, H5::PredType::NATIVE_INT, _CFPSize);
    utils::set_scaler_attribute<unsigned long>(_root_group, fileformat::kPopCountIndexAttr, H5::PredType::NATIVE_INT,
                                               _CFPPopCountIndex);
    utils::set_scaler_attribute<unsigned long>(_root_group, fileformat::kMolIdOffsetAttr, H5::PredType::NATIVE_INT, _molIdOffset);
    utils::set_scaler_attribute<float>(_root_group, fileformat::kThresholdAttr, H5::PredType::NATIVE_FLOAT,
                                       _innerClusteringThreshold);
    utils::set_string_attribute(_root_group, fileformat::kFpParamsAttr, _fp_params);
    utils::set_string_attribute(_root_group, fileformat::kInfoAttr, _info);
    return true;
}

bool FingerprintStore::_populateRootAttributes() {
    // The bin list is read only while _popCountBins is empty, so a repeated call keeps the list
    // already in memory; a file without the dataset leaves it empty.
    if (_popCountBins.empty() && utils::nameExists(_root_group, _popCountDatasetName))
        utils::readDataSetFromH5<int>(_root_group, _popCountDatasetName, H5::PredType::NATIVE_INT, _popCountBins);
    _molIdMaxLength = utils::get_scaler_attribute<int>(_root_group, fileformat::kMolIdMaxLengthAttr);
    // Negative stored ints become huge sizes here; in mode "a" the constructor then requires
    // layout().consistent() before anything is written.
    _fpSize = static_cast<size_t>(utils::get_scaler_attribute<int>(_root_group, fileformat::kFpSizeAttr));
    _CFPSize = static_cast<size_t>(utils::get_scaler_attribute<int>(_root_group, fileformat::kCfpSizeAttr));
    _CFPPopCountIndex = static_cast<size_t>(utils::get_scaler_attribute<int>(_root_group, fileformat::kPopCountIndexAttr));
    _molIdOffset = static_cast<size_t>(utils::get_scaler_attribute<int>(_root_group, fileformat::kMolIdOffsetAttr));
    _innerClusteringThreshold = utils::get_scaler_attribute<float>(_root_group, fileformat::kThresholdAttr);
    _fp_params = utils::get_string_attribute(_root_group, fileformat::kFpParamsAttr);
    _info = utils::get_string_attribute(_root_group, fileformat::kInfoAttr);
    return true;
}

// ---------------------------------------------------------------- appending

std::vector<utils::dt_mol_fp_data> FingerprintStore::_buildSortedMolFpData(const FingerprintTuples& fingerprints,
                                                                          FreeBuffer<uint64_t>& words) {
    const size_t num_fps = fingerprints.size();
    // Check every molecule before converting any, so that a bad one leaves nothing behind.
    for (const auto& tuple : fingerprints) {
        const std::string& mol_id = std::get<0>(tuple);
        utils::checkMolIdFits(mol_id, layout());
        const std::string& smiles = std::get<2>(tuple);
        if (smiles.find('\0') != std::string::npos)
            throw std::invalid_argument("SMILES of molecule '" + mol_id + "' contains a NUL character");
        if (smiles.size() > kMaxSmilesLength) {
            throw std::invalid_argument("SMILES of molecule '" + mol_id + "' is too long: " +
                                        std::to_string(smiles.size()) + " characters, at most " +
                                        std::to_string(kMaxSmilesLength) + " are stored");
        }
    }

    // One block holds every compact fingerprint; the records point into it.
    words = mallocBuffer<uint64_t>(num_fps * _CFPSize);
    // Each record's fp points into the caller's words buffer, so that buffer must outlive the
    // returned records; both callers keep it alive until the records are written.
    std::vector<utils::dt_mol_fp_data> records(num_fps);
    for (size_t i = 0; i < num_fps; ++i) {
        const auto& [mol_id, fp_string, smiles] = fingerprints[i];
        utils::dt_mol_fp_data& record = records[i];
        record.fp = words.get() + i * _CFPSize;
        copyText(record.mol_id, sizeof(record.mol_id), mol_id.c_str());
        copyText(record.smiles, sizeof(record.smiles), smiles.c_str());
        try {
            utils::BitStrToCompactFPArray(fp_string, mol_id, record.fp, layout());
        } catch (const std::invalid_argument& e) {
            // An exception whose message is exactly "stoull" passes through unchanged; every other
            // invalid_argument gets the molecule id put in front.
            if (std::string(e.what()) == "stoull") throw;
            throw std::invalid_argument("molecule '" + mol_id + "': " + e.what());
        }
        // The popcount word is narrowed to an int for the table row; sorting and bin grouping
        // still read the word itself.
        record.popCount = static_cast<int>(record.fp[_CFPPopCountIndex]);
    }

    // Sort positions rather than the 1 KB records; equal popcounts keep their input order.
    std::vector<size_t> order(num_fps);
    std::iota(order.begin(), order.end(), 0);
    // Example: popcounts 5, 3, 5 give the order 1, 0, 2, so the two 5s keep their input order.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return records[a].fp[_CFPPopCountIndex] < records[b].fp[_CFPPopCountIndex];
    });
    std::vector<utils::dt_mol_fp_data> sorted;
    sorted.reserve(num_fps);
    // Copying a record copies its fp pointer, so the sorted records still point into words.
    for (size_t i : order) sorted.push_back(records[i]);
    return sorted;
}

void FingerprintStore::_registerPopCountBins(const std::vector<int>& popCounts) {
    // Keeps _popCountBins sorted and free of duplicates, and rewrites the root dataset only when a
    // bin was added or the dataset is absent; the linear find costs one pass over the bins per
    // popcount.
    bool changed = false;
    for (int pc : popCounts) {
        if (std::find(_popCountBins.begin(), _popCountBins.end(), pc) == _popCountBins.end()) {
            _popCountBins.push_back(pc);
            changed = true;
        }
    }
    if (!changed && utils::nameExists(_root_group, _popCountDatasetName)) return;
    std::sort(_popCountBins.begin(), _popCountBins.end());
    utils::addDataSetToH5(_root_group, _popCountDatasetName, H5::PredType::NATIVE_INT, _popCountBins.data(),
                          {static_cast<unsigned long>(_popCountBins.size())});
}

void FingerprintStore::_saveFpMolData(std::vector<utils::dt_mol_fp_data>& sortedMolFpData) {
    // The input must be sorted by popcount so that each bin is one contiguous run [begin, end):
    // popcounts 3, 3, 5 give the runs [0, 2) and [2, 3), with one append per bin.
    if (sortedMolFpData.empty()) return;
    const size_t count = sortedMolFpData.size();
    // Table row i belongs to sorted record i; calloc leaves the unused bytes of every row zero.
    FreeBuffer<TMolData> molDataRecords = callocBuffer<TMolData>(count);

    GroupPtr popcountBinsGroup(utils::createOrOpenGroup(_root_group, _popCountBinsGroupName));
    std::vector<int> localPopCountBins;
    std::vector<uint64_t> cfp;  // the new compact fingerprints of one bin, written at once

    size_t begin = 0;
    while (begin < count) {
        const int popcount = static_cast<int>(sortedMolFpData[begin].fp[_CFPPopCountIndex]);
        size_t end = begin;
        while (end < count && static_cast<int>(sortedMolFpData[end].fp[_CFPPopCountIndex]) == popcount) ++end;

        GroupPtr popcountGroup(utils::createOrOpenGroup(popcountBinsGroup.get(), _getPopCountGroupName(popcount)));
        // fpIndex is a word offset in the bin's dataset that starts at its current size: with
        // _CFPSize 19 and 38 words already stored, the new fingerprints get 38, 57 and so on.
        hsize_t index = utils::sizeOfFingerPrintDatasetInH5(popcountGroup.get(), fileformat::kCfpData);
        cfp.clear();
        cfp.reserve((end - begin) * _CFPSize);
        for (size_t i = begin; i < end; ++i) {
            const utils::dt_mol_fp_data& data = sortedMolFpData[i];
            cfp.insert(cfp.end(), data.fp, data.fp + _CFPSize);
            TMolData& row = molDataRecords[i];
            copyText(row.id, sizeof(row.id), data.mol_id);
            copyText(row.smiles, sizeof(row.smiles), data.smiles);
            row.fpIndex = index;
            row.popcount = data.popCount;
            index += _CFPSize;
        }
        utils::appendFingerPrintDatasetToH5(popcountGroup.get(), fileformat::kCfpData, cfp.data(), cfp.size(), _CFPSize);
        // The bin's clusters no longer cover all its fingerprints: the next clustering run must redo it.
        if (popcountGroup->attrExists(fileformat::kThresholdAttr)) popcountGroup->removeAttr(fileformat::kThresholdAttr);
        popcountGroup->close();
        localPopCountBins.push_back(popcount);
        begin = end;
    }
    popcountBinsGroup->close();

    // The bins are written and registered first, and the table rows are appended last.
    _registerPopCountBins(localPopCountBins);
    if (!_molDataTable->append(molDataRecords.get(), static_cast<int>(count)))
        throw std::runtime_error("Failed to append " + std::to_string(count) + " rows to " + MolDataTable::table_name);
}

void FingerprintStore::AppendFingerprints(FingerprintTuples fingerprints) {
    _requireWritable("append fingerprints");
    // An empty batch only warns: nothing is opened or written.
    if (fingerprints.empty()) {
        messages::warning("Warning: No fingerprints to append!");
        return;
    }
    // Declared here so that the buffer the records point into lives until _saveFpMolData returns.
    FreeBuffer<uint64_t> words;
    std::vector<utils::dt_mol_fp_data> molFpData = _buildSortedMolFpData(fingerprints, words);
    _saveFpMolData(molFpData);
}

// ---------------------------------------------------------------- updating

void FingerprintStore::updateFingerprints(FingerprintTuples fingerprints) {
    _requireWritable("update fingerprints");
    {
        // Duplicate ids are refused before any conversion or write, so such a batch leaves the
        // file unchanged.
        std::unordered_set<std::string> seen;
        seen.reserve(fingerprints.size());
        for (const auto& tuple : fingerprints) {
            if (!seen.insert(std::get<0>(tuple)).second)
                throw std::invalid_argument("molecule id '" + std::get<0>(tuple) +
                                            "' appears more than once in one update");
        }
    }
    FreeBuffer<uint64_t> words;
    std::vector<utils::dt_mol_fp_data> allMolFpData = _buildSortedMolFpData(fingerprints, words);

    std::vector<utils::dt_mol_fp_data> modifiedMolFpData;
    std::vector<TMolData> existingMolsData;
    std::vector<utils::dt_mol_fp_data> newMolFpData;
    std::set<int> modifiedPopCounts;
    for (const utils::dt_mol_fp_data& record : allMolFpData) {
        // Only the first row found for an id is used.
        std::vector<unsigned long> rowIndex = _molDataTable->getIndexOfMolDataFromID(record.mol_id);
        if (!rowIndex.empty()) {
            TMolData row;
            std::memset(&row, 0, sizeof(row));
            if (!_molDataTable->readRow(rowIndex[0], &row))
                throw std::runtime_error("Failed to read the row of molecule '" + std::string(record.mol_id) + "'");
            modifiedMolFpData.push_back(record);
            existingMolsData.push_back(row);
            // Both the old and the new popcount are collected because a moved molecule changes two
            // bins; the set keeps them unique and ascending.
            modifiedPopCounts.insert(record.popCount);
            modifiedPopCounts.insert(row.popcount);
        } else {
            newMolFpData.push_back(record);
            modifiedPopCounts.insert(record.popCount);
        }
    }
    // Existing molecules are rewritten in place or moved before the new ones are appended.
    if (!modifiedMolFpData.empty()) _saveModifiedFpMolData(modifiedMolFpData, existingMolsData);
    if (!newMolFpData.empty()) _saveFpMolData(newMolFpData);
    // Only the collected bins are handed to the agent, not every bin in _popCountBins.
    _innerClusteringAgent->performInnerClusteringAfterUpdate(
        _clusteringRun(std::vector<int>(modifiedPopCounts.begin(), modifiedPopCounts.end())));
}

void FingerprintStore::_saveModifiedFpMolData(std::vector<utils::dt_mol_fp_data>& sortedMolFpData,
                                              std::vector<TMolData> sortedExistingMolsData) {
    GroupPtr popcountBinsGroup(utils::createOrOpenGroup(_root_group, _popCountBinsGroupName));
    std::vector<uint64_t> existingCfp(_CFPSize);

    // Molecules that move are gathered per new bin and appended with one write per bin.
    std::map<int, std::vector<size_t>> movesByNewBin;  // new popcount -> positions of the moving records

    for (size_t i = 0; i < sortedMolFpData.size(); ++i) {
        utils::dt_mol_fp_data& molFp = sortedMolFpData[i];
        TMolData& existing = sortedExistingMolsData[i];
        GroupPtr existingGroup(
            utils::createOrOpenGroup(popcountBinsGroup.get(), _getPopCountGroupName(existing.popcount)));
        // A fingerprint that cannot be read at its recorded index skips the molecule: it is
        // neither rewritten nor moved.
        if (!utils::getFingerprintFromIndex(existingGroup.get(), fileformat::kCfpData, existing.fpIndex, _CFPSize,
                                            existingCfp.data())) {
            existingGroup->close();
            continue;
        }
        // With an unchanged popcount the slot stays: only the words [_molIdOffset,
        // _CFPPopCountIndex) are compared, so id and popcount words are ignored, and the whole
        // record is rewritten only when they differ.
        if (molFp.popCount == existing.popcount) {
            if (!std::equal(molFp.fp + _molIdOffset, molFp.fp + _CFPPopCountIndex,
                            existingCfp.begin() + static_cast<long>(_molIdOffset))) {
                utils::updateFingerprintAtIndex(existingGroup.get(), fileformat::kCfpData, existing.fpIndex, _CFPSize,
                                                molFp.fp);
            }
            // The SMILES is compared separately from the fingerprint, bounded by the field size,
            // and the table row is replaced only when it changed.
            if (std::strncmp(existing.smiles, molFp.smiles, sizeof(existing.smiles)) != 0) {
                copyText(existing.smiles, sizeof(existing.smiles), molFp.smiles);
                _molDataTable->replaceMolDataForId(molFp.mol_id, &existing);
            }
        } else {
            // Vacate the old slot: its id words stay, fingerprint and popcount words become zero.
            std::fill(existingCfp.begin() + static_cast<long>(_molIdOffset), existingCfp.end(), 0);
            utils::updateFingerprintAtIndex(existingGroup.get(), fileformat::kCfpData, existing.fpIndex, _CFPSize,
                                            existingCfp.data());
            // Moves are kept as positions in sortedMolFpData, so the new fingerprint is taken from
            // there when its bin is written.
            movesByNewBin[molFp.popCount].push_back(i);
        }
        existingGroup->close();
    }

    std::vector<int> newBins;
    std::vector<TMolData> movedRows;
    std::vector<uint64_t> cfp;
    // std::map visits the new bins in ascending popcount; each bin gets one append, with fpIndex
    // counted from its current size as in _saveFpMolData.
    for (auto& [popcount, moves] : movesByNewBin) {
        GroupPtr newGroup(utils::createOrOpenGroup(popcountBinsGroup.get(), _getPopCountGroupName(popcount)));
        hsize_t index = utils::sizeOfFingerPrintDatasetInH5(newGroup.get(), fileformat::kCfpData);
        cfp.clear();
        for (size_t position : moves) {
            const utils::dt_mol_fp_data& molFp = sortedMolFpData[position];
            cfp.insert(cfp.end(), molFp.fp, molFp.fp + _CFPSize);
            TMolData newMolData;
            std::memset(&newMolData, 0, sizeof(newMolData));
            copyText(newMolData.id, sizeof(newMolData.id), molFp.mol_id);
            copyText(newMolData.smiles, sizeof(newMolData.smiles), molFp.smiles);
            newMolData.popcount = molFp.popCount;
            newMolData.fpIndex = index;
            index += _CFPSize;
            movedRows.push_back(newMolData);
        }
        utils::appendFingerPrintDatasetToH5(newGroup.get(), fileformat::kCfpData, cfp.data(), cfp.size(), _CFPSize);
        newGroup->close();
        newBins.push_back(popcount);
    }
    popcountBinsGroup->close();
    if (!newBins.empty()) _registerPopCountBins(newBins);
    // Table rows are replaced only after every append, each row carrying its new popcount and
    // fpIndex.
    for (TMolData& row : movedRows) _molDataTable->replaceMolDataForId(row.id, &row);
}

// ---------------------------------------------------------------- clustering

void FingerprintStore::performInnerClusteringAndWrite() {
    _requireOpen("perform clustering");
    if (_innerClusteringAgent == nullptr) {
        messages::progress("Inner clustering not allowed!");
        return;
    }
    // Clusters every registered bin with the store's current threshold.
    _innerClusteringAgent->performInnerClusteringAndWrite(_clusteringRun(_popCountBins));
}

ClusteringRun FingerprintStore::_clusteringRun(std::vector<int> bins) const {
    // The run carries the raw root group pointer, which is valid only until close.
    return ClusteringRun{_root_group, layout(), _innerClusteringThreshold, std::move(bins)};
}

void FingerprintStore::reDoInnerClusteringInMemory(float threshold) {
    _requireOpen("redo clustering");
    if (_innerClusteringAgent == nullptr) {
        messages::progress("Inner clustering not allowed!");
        return;
    }
    // The new threshold is stored before the run so that the run uses it, and is written to the
    // root attribute only after the run returns.
    _innerClusteringThreshold = threshold;
    _innerClusteringAgent->performInnerClusteringAndWrite(_clusteringRun(_popCountBins));
    utils::set_scaler_attribute<float>(_root_group, fileformat::kThresholdAttr, H5::PredType::NATIVE_FLOAT,
                                       _innerClusteringThreshold);
}

// ---------------------------------------------------------------- loading and lookups

void FingerprintStore::loadDataInMemory(bool onlyClusterFPs) {
    _requireOpen("load data in memory");
    // Only stores opened as "r" load data; any other mode returns without doing anything.
    if (_file_mode != "r") return;
    // Releases an earlier load first, so a second call does not leak the first one's buffers.
    freeMemory();
    _populateDataInMemory(onlyClusterFPs);
}

bool FingerprintStore::_populateDataInMemory(bool onlyClusterFPs) {
    const size_t numBins = _popCountBins.size();
    if (numBins > 0 && !utils::nameExists(_root_group, _popCountBinsGroupName))
        throw std::runtime_error(inconsistencyMessage(_popCountBinsGroupName));
    // Calloc gives every record zero counts and null buffers, so a partial load is released cleanly.
    _fp_inner_clusters_by_popcount = callocBuffer<utils::dt_inner_clusters_fingerprints>(numBins).release();
    if (numBins == 0) return true;

    GroupPtr binsGroup(utils::createOrOpenGroup(_root_group, _popCountBinsGroupName));
    // Entry i of the array belongs to _popCountBins[i], and freeMemory frees as many entries as
    // _popCountBins holds, so the list must not change while data is loaded.
    for (size_t i = 0; i < numBins; ++i) {
        const std::string name = _getPopCountGroupName(_popCountBins[i]);
        if (!utils::nameExists(binsGroup.get(), name)) throw std::runtime_error(inconsistencyMessage(name));
        _fp_inner_clusters_by_popcount[i].popCount = _popCountBins[i];
        _populateClustersInMemory(_popCountBins[i], &_fp_inner_clusters_by_popcount[i], onlyClusterFPs);
    }
    binsGroup->close();
    return true;
}

void FingerprintStore::_populateClustersInMemory(int popCount, utils::dt_inner_clusters_fingerprints* record,
                                                 bool onlyClusterFPs) {
    GroupPtr binsGroup(utils::createOrOpenGroup(_root_group, _popCountBinsGroupName));
    const std::string binName = _getPopCountGroupName(popCount);
    GroupPtr binGroup(utils::createOrOpenGroup(binsGroup.get(), binName));
    // A bin without a clusters group keeps the zero counts and null buffers from the calloc.
    if (!utils::nameExists(binGroup.get(), _clustersGroupName)) return;

    GroupPtr clustersGroup(utils::createOrOpenGroup(binGroup.get(), _clustersGroupName));
    std::vector<int> clusterIds;
    if (!utils::readDataSetFromH5<int>(clustersGroup.get(), _ClusterIdDataSetName, H5::PredType::NATIVE_INT,
                                       clusterIds))
        throw std::runtime_error(inconsistencyMessage(_ClusterIdDataSetName));
    const uint64_t numClusters = clusterIds.size();
    record->popCount = popCount;
    // A bin with zero clusters stops here, before the cluster and member datasets are required.
    if (numClusters == 0) return;
    for (const std::string& name : {_clustersFPGroupName, _fpArrayInClusterGroupName}) {
        if (!utils::nameExists(clustersGroup.get(), name)) throw std::runtime_error(inconsistencyMessage(name));
    }

    const hsize_t clusterWords = utils::sizeOfFingerPrintDatasetInH5(clustersGroup.get(), _clustersFPGroupName);
    const hsize_t memberWords = utils::sizeOfFingerPrintDatasetInH5(clustersGroup.get(), _fpArrayInClusterGroupName);
    const std::string where = binName + "/" + _clustersGroupName;
    // Each cluster record spans _CFPSize words: 3 clusters with _CFPSize 19 must fill 57 words.
    if (clusterWords != numClusters * _CFPSize) {
        throw std::runtime_error(where + "/" + _clustersFPGroupName + " holds " + std::to_string(clusterWords) +
                                 " words for " + std::to_string(numClusters) +
                                 " clusters. There are inconsistencies in h5 file. Please rebuild the file!");
    }
    FreeBuffer<uint64_t> clusterFp = mallocBuffer<uint64_t>(clusterWords);
    utils::getFingerprintFromIndex(clustersGroup.get(), _clustersFPGroupName, 0, clusterWords, clusterFp.get());
    // Every cluster's member range must lie inside the member array, or a search would read past it.
    uint64_t previousEnd = 0;
    for (uint64_t c = 0; c < numClusters; ++c) {
        // The first word of each cluster record is the word offset where its members end, and the
        // previous cluster's end is its start. With _CFPSize 19, ends 38 and 57 over 57 member
        // words give 2 and 1 members; an end of 50 after 38 is refused because 12 words are no
        // whole record.
        const uint64_t end = clusterFp[c * _CFPSize];
        if (end < previousEnd || end > memberWords || (end - previousEnd) % _CFPSize != 0) {
            throw std::runtime_error(where + ": member range of cluster " + std::to_string(c) + " lies outside " +
                                     _fpArrayInClusterGroupName +
                                     ". There are inconsistencies in h5 file. Please rebuild the file!");
        }
        previousEnd = end;
    }
    FreeBuffer<uint64_t> members;
    // With onlyClusterFPs the member array is not read, though num_fps below still counts its
    // records.
    if (!onlyClusterFPs && memberWords > 0) {
        members = mallocBuffer<uint64_t>(memberWords);
        utils::getFingerprintFromIndex(clustersGroup.get(), _fpArrayInClusterGroupName, 0, memberWords, members.get());
    }
    // The record owns its buffers from here on (released by freeMemory).
    record->clusterFp = clusterFp.release();
    record->fp = members.release();
    record->num_clusters = numClusters;
    record->num_fps = memberWords / _CFPSize;
}

void FingerprintStore::freeMemory() {
    // Does nothing when no data is loaded; each bin's buffers are freed before the calloc'd array
    // itself.
    if (_fp_inner_clusters_by_popcount == nullptr) return;
    for (size_t i = 0; i < _popCountBins.size(); ++i) utils::free_dt_inner_clusters_fingerprints(_fp_inner_clusters_by_popcount[i]);
    free(_fp_inner_clusters_by_popcount);
    _fp_inner_clusters_by_popcount = nullptr;
}

void FingerprintStore::initH5GroupsMappingForPopCountBins() {
    _requireOpen("map the popcount bin groups");
    if (_popCountBinsGroup != nullptr) return;  // already mapped; the groups stay open until close()
    if (!utils::nameExists(_root_group, _popCountBinsGroupName)) {
        // A missing bins group is accepted only for a store without bins; nothing is mapped then,
        // and getFPsForCluster refuses every popcount.
        if (_popCountBins.empty()) return;
        throw std::runtime_error(inconsistencyMessage(_popCountBinsGroupName));
    }
    _popCountBinsGroup = utils::createOrOpenGroup(_root_group, _popCountBinsGroupName);
    for (int popCount : _popCountBins) {
        const std::string name = _getPopCountGroupName(popCount);
        if (!utils::nameExists(_popCountBinsGroup, name)) throw std::runtime_error(inconsistencyMessage(name));
        H5::Group* binGroup = utils::createOrOpenGroup(_popCountBinsGroup, name);
        _popCountToGroupMap[popCount] = binGroup;
        // A bin without clusters is mapped as a group only, so getFPsForCluster refuses its
        // popcount.
        if (!utils::nameExists(binGroup, _clustersGroupName)) continue;
        H5::Group* clustersGroup = utils::createOrOpenGroup(binGroup, _clustersGroupName);
        _popCountToClustersGroupMap[popCount] = clustersGroup;
        // Kept open so that reading one cluster's members costs a single selection and read.
        if (utils::nameExists(clustersGroup, _fpArrayInClusterGroupName))
            _popCountToMemberDatasetMap[popCount] = new H5::DataSet(clustersGroup->openDataSet(_fpArrayInClusterGroupName));
    }
}

// Requires initH5GroupsMappingForPopCountBins first. The indices are word offsets into the bin's
// member array, the same ends stored in the cluster records, so [38, 57) reads one record of 19
// words.
FreeBuffer<uint64_t> FingerprintStore::getFPsForCluster(int popCount, uint64_t fpStartIndex, uint64_t fpEndIndex) {
    _requireOpen("read cluster members");
    if (_popCountToClustersGroupMap.find(popCount) == _popCountToClustersGroupMap.end())
        throw std::runtime_error("no clusters group is mapped for " + _getPopCountGroupName(popCount));
    if (fpEndIndex < fpStartIndex) throw std::invalid_argument("cluster member range ends before it starts");
    const uint64_t words = fpEndIndex - fpStartIndex;
    FreeBuffer<uint64_t> buffer = mallocBuffer<uint64_t>(words);
    // An empty range returns an empty buffer without needing the member dataset.
    if (words == 0) return buffer;
    auto dataset = _popCountToMemberDatasetMap.find(popCount);
    if (dataset == _popCountToMemberDatasetMap.end())
        throw std::runtime_error(inconsistencyMessage(_fpArrayInClusterGroupName));
    utils::readWordsAt(*dataset->second, fpStartIndex, words, buffer.get());
    return buffer;
}

std::string FingerprintStore::getSmilesFromID(std::string id) {
    _requireOpen("look up a SMILES");
    TMolData row;
    std::memset(&row, 0, sizeof(row));
    std::vector<unsigned long> index = _molDataTable->getIndexOfMolDataFromID(id);
    // An unknown id or an unreadable row gives "", which looks the same as a stored empty SMILES.
    if (index.empty() || !_molDataTable->readRow(index[0], &row)) return "";
    // strnlen bounds the length when the field is full and has no terminating NUL.
    return std::string(row.smiles, strnlen(row.smiles, sizeof(row.smiles)));
}

void FingerprintStore::buildMolIdToIndexMap() {
    _requireOpen("build the molecule id map");
    _molDataTable->buildMolIdToIndexMap();
}

void FingerprintStore::buildMolIdIndexTable() {
    _requireOpen("build the molecule id index table");
    _molDataTable->buildMolIdToIndexMap();
}
