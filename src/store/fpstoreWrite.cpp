// FingerprintStore: appending, updating and the clustering runs.

#include "store/fpstore.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <numeric>
#include <set>
#include <stdexcept>
#include <unordered_set>

#include "format/h5_utils.h"
#include "format/rootHeader.h"
#include "cluster/innerClustering.h"
#include "store/fpstoreOperations.h"
#include "common/messages.h"
#include "common/utils.h"

using fpstore_detail::copyText;
using fpstore_detail::GroupPtr;

namespace {

// A molecule's compact fingerprint from its fingerprint as a '0'/'1' text or as words.
void fillCompactFingerprint(const std::string& text, const std::string& id, uint64_t* record,
                            const FingerprintLayout& layout) {
    // The '0'/'1' text form; the overload is picked at compile time by the type of each tuple's
    // second element, so _buildSortedMolFpData serves both text and word input.
    utils::BitStrToCompactFPArray(text, id, record, layout);
}
void fillCompactFingerprint(const uint64_t* words, const std::string& id, uint64_t* record,
                            const FingerprintLayout& layout) {
    utils::wordsToCompactFPArray(words, id, record, layout);
}

// A longer SMILES is rejected in _buildSortedMolFpData before anything is copied, so copyText
// never has to cut one.
constexpr size_t kMaxSmilesLength = 1023;  // the SMILES field keeps a terminating NUL

}  // namespace

// ---------------------------------------------------------------- appending

void FingerprintStore::_markBinChanged(H5::Group* binGroup) {
    // The bin's clusters no longer cover its fingerprints: the next clustering run must redo it.
    if (binGroup->attrExists(fileformat::kThresholdAttr)) binGroup->removeAttr(fileformat::kThresholdAttr);
}

// Molecules is an indexable sequence of (id, fingerprint, SMILES) tuples. The returned records are
// sorted by popcount, and their fp pointers point into `words`, so the caller must keep `words`
// alive for as long as it uses the records.
template <typename Molecules>
std::vector<utils::dt_mol_fp_data> FingerprintStore::_buildSortedMolFpData(const Molecules& fingerprints,
                                                                          FreeBuffer<uint64_t>& words) {
    const size_t num_fps = fingerprints.size();
    // Check every molecule before converting any, so that a bad one leaves nothing behind.
    for (const auto& tuple : fingerprints) {
        const std::string& mol_id = std::get<0>(tuple);
        // Every reader decodes ids and SMILES as UTF-8: a stored invalid text would break them for good.
        if (!utils::isValidUtf8(mol_id))
            throw std::invalid_argument("molecule id '" + utils::escapedText(mol_id) + "' is not valid UTF-8");
        // The id is checked against the layout the store has now; widenIds is how a store comes to
        // take longer ids.
        utils::checkMolIdFits(mol_id, layout());
        const std::string& smiles = std::get<2>(tuple);
        if (!utils::isValidUtf8(smiles))
            throw std::invalid_argument("SMILES of molecule '" + mol_id + "' is not valid UTF-8: '" +
                                        utils::escapedText(smiles) + "'");
        // copyText copies only up to the first NUL (strnlen), so a SMILES with an embedded NUL
        // would otherwise be stored cut short without any error.
        if (smiles.find('\0') != std::string::npos)
            throw std::invalid_argument("SMILES of molecule '" + mol_id + "' contains a NUL character");
        // For example, a SMILES of 1023 characters is stored whole, and one of 1024 throws here.
        if (smiles.size() > kMaxSmilesLength) {
            throw std::invalid_argument("SMILES of molecule '" + mol_id + "' is too long: " +
                                        std::to_string(smiles.size()) + " characters, at most " +
                                        std::to_string(kMaxSmilesLength) + " are stored");
        }
    }

    // One block holds every compact fingerprint; the records point into it.
    words = mallocBuffer<uint64_t>(num_fps * _CFPSize);
    std::vector<utils::dt_mol_fp_data> records(num_fps);
    for (size_t i = 0; i < num_fps; ++i) {
        const auto& [mol_id, fingerprint, smiles] = fingerprints[i];
        utils::dt_mol_fp_data& record = records[i];
        // Record i owns words i*_CFPSize up to (i+1)*_CFPSize. With _CFPSize 20, record 3 uses
        // words 60 to 79 of the block.
        record.fp = words.get() + i * _CFPSize;
        copyText(record.mol_id, sizeof(record.mol_id), mol_id.c_str());
        copyText(record.smiles, sizeof(record.smiles), smiles.c_str());
        try {
            fillCompactFingerprint(fingerprint, mol_id, record.fp, layout());
        } catch (const std::invalid_argument& e) {
            // An invalid_argument whose message is just "stoull" is passed on unchanged; any other
            // gets the molecule's id put in front of its message.
            if (std::string(e.what()) == "stoull") throw;
            throw std::invalid_argument("molecule '" + mol_id + "': " + e.what());
        }
        // The popcount is read back from the popcount word that the conversion wrote into the
        // compact record.
        record.popCount = static_cast<int>(record.fp[_CFPPopCountIndex]);
    }

    // Sort positions rather than the 1 KB records; equal popcounts keep their input order.
    std::vector<size_t> order(num_fps);
    std::iota(order.begin(), order.end(), 0);
    // The sort is stable. For example, popcounts [5, 3, 5, 2] give the order [3, 1, 0, 2], so the
    // two molecules with popcount 5 keep their input order.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return records[a].fp[_CFPPopCountIndex] < records[b].fp[_CFPPopCountIndex];
    });
    std::vector<utils::dt_mol_fp_data> sorted;
    sorted.reserve(num_fps);
    for (size_t i : order) sorted.push_back(records[i]);
    return sorted;
}

// Merges the given popcounts into _popCountBins. The popcount dataset is rewritten only when a new
// popcount was added or when the dataset does not exist yet.
void FingerprintStore::_registerPopCountBins(const std::vector<int>& popCounts) {
    bool changed = false;
    for (int pc : popCounts) {
        if (std::find(_popCountBins.begin(), _popCountBins.end(), pc) == _popCountBins.end()) {
            _popCountBins.push_back(pc);
            changed = true;
        }
    }
    if (!changed && utils::nameExists(_root_group, _popCountDatasetName)) return;
    // The list is kept ascending; clustering runs are given _popCountBins as their list of bins.
    std::sort(_popCountBins.begin(), _popCountBins.end());
    utils::addDataSetToH5(_root_group, _popCountDatasetName, H5::PredType::NATIVE_INT, _popCountBins.data(),
                          {static_cast<unsigned long>(_popCountBins.size())});
}

// Requires records sorted by popcount, so that each bin's records form one contiguous run and are
// written with one append. Table rows follow this sorted order, not the input order. A null
// progressStage emits no events, which is how the update path calls it.
void FingerprintStore::_saveFpMolData(std::vector<utils::dt_mol_fp_data>& sortedMolFpData, const char* progressStage) {
    if (sortedMolFpData.empty()) return;
    const size_t count = sortedMolFpData.size();
    auto progress = [&](uint64_t done) {
        if (progressStage != nullptr) messages::progressEvent(progressStage, done, count);
    };
    progress(0);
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
        // Starts at the bin's current word count, so each row's fpIndex is the word where its
        // record lands after the append. With _CFPSize 20 and a bin of 40 words, the new records
        // land at words 40 and 60.
        hsize_t index = utils::checkedWordDatasetSize(popcountGroup.get(), fileformat::kCfpData, _CFPSize);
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
        // Bins that receive records lose their threshold attribute, so the next clustering run
        // redoes them.
        _markBinChanged(popcountGroup.get());
        popcountGroup->close();
        localPopCountBins.push_back(popcount);
        begin = end;
        if (end < count) progress(end);  // the last event waits for the molecule table
    }
    popcountBinsGroup->close();

    _registerPopCountBins(localPopCountBins);
    // The table rows are appended only after every bin is written. A failure throws inside a body
    // that has already set _writeStarted, so _writeOperation rolls the store back when safe writes
    // are on.
    if (!_molDataTable->append(molDataRecords.get(), static_cast<int>(count)))
        throw std::runtime_error("Failed to append " + std::to_string(count) + " rows to " + MolDataTable::table_name);
    progress(count);
}

template <typename Molecules>
void FingerprintStore::_append(const Molecules& fingerprints, const moleculecolumns::ColumnValues& columns) {
    // Every check runs before _writeStarted is set: conversion, the id checks and setting up the
    // column write. A bad input therefore leaves the session as it was, and the original exception
    // is rethrown.
    _writeOperation("append fingerprints", [&] {
        if (fingerprints.empty()) {
            messages::warning("Warning: No fingerprints to append!");
            return;
        }
        FreeBuffer<uint64_t> words;
        std::vector<utils::dt_mol_fp_data> molFpData = _buildSortedMolFpData(fingerprints, words);
        _checkNewIds(fingerprints);
        const moleculecolumns::ColumnWrite columnWrite(*_root_group, columns, fingerprints.size());
        _writeStarted = true;
        // Read before _saveFpMolData, which adds rows. The new rows start at this row, in popcount
        // order.
        const hsize_t firstRow = getNumberOfMolecules();
        _saveFpMolData(molFpData, messages::kStageAppend);
        if (!columnWrite.empty())
            columnWrite.appendRows(*_root_group, firstRow, fpstore_detail::givenPositions(fingerprints, molFpData));
    });
}

void FingerprintStore::AppendFingerprints(FingerprintTuples fingerprints, const moleculecolumns::ColumnValues& columns) {
    _append(fingerprints, columns);
}

void FingerprintStore::appendFingerprintWords(const FingerprintWordTuples& molecules,
                                              const moleculecolumns::ColumnValues& columns) {
    _append(molecules, columns);
}

// Rejects an id that is repeated within one append as well as an id already in the table. It runs
// after the ids have been validated by _buildSortedMolFpData.
template <typename Molecules>
void FingerprintStore::_checkNewIds(const Molecules& fingerprints) {
    // The map is built once per session (loaded from the saved index when it is current) and then
    // grows with every append, so this costs one hash lookup per molecule.
    _molDataTable->buildMolIdToIndexMap();
    std::unordered_set<std::string> seen;
    seen.reserve(fingerprints.size());
    for (const auto& tuple : fingerprints) {
        const std::string& id = std::get<0>(tuple);
        if (!seen.insert(id).second)
            throw std::invalid_argument("molecule id '" + utils::escapedText(id) +
                                        "' appears more than once in one append");
        // An id the map does not hold is new: a saved map is only taken when it has one entry per row,
        // so trusting its absences spares every append session a read of the whole table. An id it
        // does hold is confirmed against its row.
        if (_molDataTable->mapHasId(id) && _molDataTable->findRowIndex(id) >= 0)
            throw std::invalid_argument("molecule id '" + utils::escapedText(id) +
                                        "' is already stored; use update_fingerprints to change it");
    }
}

// ---------------------------------------------------------------- updating

void FingerprintStore::updateFingerprints(FingerprintTuples fingerprints, const moleculecolumns::ColumnValues& columns,
                                          bool publish) {
    // With publish, the update commits before and after itself and also reclusters the bins it
    // touched. Without it, the update joins the pending transaction and leaves those bins marked
    // for the next clustering run.
    _transaction("update fingerprints", publish, [&] { _updateFingerprints(fingerprints, columns, publish); });
}

void FingerprintStore::updateFingerprintWords(const FingerprintWordTuples& molecules,
                                              const moleculecolumns::ColumnValues& columns, bool publish) {
    _transaction("update fingerprints", publish, [&] { _updateFingerprints(molecules, columns, publish); });
}

// Each molecule whose id has a row is rewritten in place or moved to another bin. Each unknown id
// is appended as a new molecule, with a warning.
template <typename Molecules>
void FingerprintStore::_updateFingerprints(const Molecules& fingerprints, const moleculecolumns::ColumnValues& columns,
                                           bool cluster) {
    {
        std::unordered_set<std::string> seen;
        seen.reserve(fingerprints.size());
        for (const auto& tuple : fingerprints) {
            if (!seen.insert(std::get<0>(tuple)).second)
                throw std::invalid_argument("molecule id '" + utils::escapedText(std::get<0>(tuple)) +
                                            "' appears more than once in one update");
        }
    }
    FreeBuffer<uint64_t> words;
    std::vector<utils::dt_mol_fp_data> allMolFpData = _buildSortedMolFpData(fingerprints, words);

    std::vector<utils::dt_mol_fp_data> modifiedMolFpData;
    std::vector<TMolData> existingMolsData;
    std::vector<utils::dt_mol_fp_data> newMolFpData;
    std::vector<hsize_t> existingRows;
    std::set<int> modifiedPopCounts;
    for (const utils::dt_mol_fp_data& record : allMolFpData) {
        TMolData row;
        std::memset(&row, 0, sizeof(row));
        // findRowIndex also fills row with the stored data. Both the old and the new popcount are
        // collected, because a molecule that moves changes both of its bins.
        const long rowIndex = _molDataTable->findRowIndex(record.mol_id, &row);
        if (rowIndex >= 0) {
            modifiedMolFpData.push_back(record);
            existingMolsData.push_back(row);
            existingRows.push_back(static_cast<hsize_t>(rowIndex));
            modifiedPopCounts.insert(record.popCount);
            modifiedPopCounts.insert(row.popcount);
        } else {
            messages::warning("Molecule id '" + std::string(record.mol_id) + "' not found in molecule data table");
            newMolFpData.push_back(record);
            modifiedPopCounts.insert(record.popCount);
        }
    }
    const moleculecolumns::ColumnWrite columnWrite(*_root_group, columns, fingerprints.size());
    // Everything above only reads or throws on bad input; from here on, a failure makes
    // _writeOperation roll back when safe writes are on.
    _writeStarted = true;
    messages::progressEvent(messages::kStageUpdate, 0, fingerprints.size());
    if (!modifiedMolFpData.empty()) _saveModifiedFpMolData(modifiedMolFpData, existingMolsData);
    // Read after the modified molecules are saved and before the new ones are appended, so the
    // appended rows start at this index.
    const hsize_t firstNewRow = getNumberOfMolecules();
    if (!newMolFpData.empty()) _saveFpMolData(newMolFpData);
    if (!columnWrite.empty()) {
        // existingRows is in the same popcount-sorted order as modifiedMolFpData, so each row
        // lines up with the input position that givenPositions finds for it.
        columnWrite.setRows(*_root_group, existingRows, fpstore_detail::givenPositions(fingerprints, modifiedMolFpData),
                            firstNewRow);
        columnWrite.appendRows(*_root_group, firstNewRow, fpstore_detail::givenPositions(fingerprints, newMolFpData));
    }
    messages::progressEvent(messages::kStageUpdate, fingerprints.size(), fingerprints.size());
    // Without clustering here, the touched bins stay marked as not clustered (see
    // _markBinChanged) and the next clustering run of this transaction takes them.
    if (!cluster) return;
    // Reclusters only the bins whose records changed, both the bins molecules left and the bins
    // they went to.
    _innerClusteringAgent->performInnerClusteringAfterUpdate(
        _clusteringRun(std::vector<int>(modifiedPopCounts.begin(), modifiedPopCounts.end())));
}

// Works in two passes: first it verifies that every stored record belongs to its molecule, then it
// writes. sortedExistingMolsData is taken by value, because its SMILES fields are edited before
// rows are replaced.
void FingerprintStore::_saveModifiedFpMolData(std::vector<utils::dt_mol_fp_data>& sortedMolFpData,
                                              std::vector<TMolData> sortedExistingMolsData) {
    if (!utils::nameExists(_root_group, _popCountBinsGroupName))
        throw std::runtime_error(utils::inconsistencyMessage(_popCountBinsGroupName));
    GroupPtr popcountBinsGroup(utils::createOrOpenGroup(_root_group, _popCountBinsGroupName));

    // Every stored record is located and checked before anything is written: a row that points
    // at another molecule's record (a damaged table) must not make the update overwrite it.
    std::vector<uint64_t> existingCfps(sortedMolFpData.size() * _CFPSize);
    for (size_t i = 0; i < sortedMolFpData.size(); ++i) {
        const TMolData& existing = sortedExistingMolsData[i];
        const std::string binName = _getPopCountGroupName(existing.popcount);
        if (!utils::nameExists(popcountBinsGroup.get(), binName)) throw std::runtime_error(utils::inconsistencyMessage(binName));
        GroupPtr existingGroup(utils::createOrOpenGroup(popcountBinsGroup.get(), binName));
        const hsize_t words = utils::checkedWordDatasetSize(existingGroup.get(), fileformat::kCfpData, _CFPSize);
        uint64_t* existingCfp = existingCfps.data() + i * _CFPSize;
        // fpIndex must start a record and lie inside the dataset. With _CFPSize 20 and 100 words,
        // 40 passes, while 50 and 100 fail.
        const bool inside = existing.fpIndex % _CFPSize == 0 && existing.fpIndex < words;
        if (inside) utils::getFingerprintFromIndex(existingGroup.get(), fileformat::kCfpData, existing.fpIndex, _CFPSize, existingCfp);
        // Only the id words are compared; matching ids show that the row points at this molecule's
        // own record.
        if (!inside || !std::equal(existingCfp, existingCfp + _molIdOffset, sortedMolFpData[i].fp)) {
            throw std::runtime_error(utils::invalidObjectMessage(
                "/" + MolDataTable::table_name, "the row of molecule '" + std::string(existing.id) + "' points at word " +
                                                    std::to_string(existing.fpIndex) + " of " + binName + "/" +
                                                    fileformat::kCfpData + ", which does not hold that molecule"));
        }
        existingGroup->close();
    }

    // Molecules that move are gathered per new bin and appended with one write per bin.
    std::map<int, std::vector<size_t>> movesByNewBin;  // new popcount -> positions of the moving records

    for (size_t i = 0; i < sortedMolFpData.size(); ++i) {
        utils::dt_mol_fp_data& molFp = sortedMolFpData[i];
        TMolData& existing = sortedExistingMolsData[i];
        GroupPtr existingGroup(
            utils::createOrOpenGroup(popcountBinsGroup.get(), _getPopCountGroupName(existing.popcount)));
        std::vector<uint64_t> existingCfp(existingCfps.begin() + static_cast<long>(i * _CFPSize),
                                          existingCfps.begin() + static_cast<long>((i + 1) * _CFPSize));
        // The bin's clusters no longer hold what its records hold.
        _markBinChanged(existingGroup.get());
        // With the same popcount the record stays in its slot and is rewritten only if its
        // fingerprint words differ. The table row changes only if the SMILES differs.
        if (molFp.popCount == existing.popcount) {
            if (!std::equal(molFp.fp + _molIdOffset, molFp.fp + _CFPPopCountIndex,
                            existingCfp.begin() + static_cast<long>(_molIdOffset))) {
                utils::updateFingerprintAtIndex(existingGroup.get(), fileformat::kCfpData, existing.fpIndex, _CFPSize,
                                                molFp.fp);
            }
            if (std::strncmp(existing.smiles, molFp.smiles, sizeof(existing.smiles)) != 0) {
                copyText(existing.smiles, sizeof(existing.smiles), molFp.smiles);
                _molDataTable->replaceMolDataForId(molFp.mol_id, &existing);
            }
        } else {
            // Vacate the old slot: its id words stay, fingerprint and popcount words become zero.
            std::fill(existingCfp.begin() + static_cast<long>(_molIdOffset), existingCfp.end(), 0);
            utils::updateFingerprintAtIndex(existingGroup.get(), fileformat::kCfpData, existing.fpIndex, _CFPSize,
                                            existingCfp.data());
            // std::map walks the new popcounts in ascending order, so the bins are appended in
            // popcount order.
            movesByNewBin[molFp.popCount].push_back(i);
        }
        existingGroup->close();
    }

    std::vector<int> newBins;
    std::vector<TMolData> movedRows;
    std::vector<uint64_t> cfp;
    for (auto& [popcount, moves] : movesByNewBin) {
        GroupPtr newGroup(utils::createOrOpenGroup(popcountBinsGroup.get(), _getPopCountGroupName(popcount)));
        // Same offset rule as in _saveFpMolData: the moved records are numbered from the bin's
        // current end.
        hsize_t index = utils::checkedWordDatasetSize(newGroup.get(), fileformat::kCfpData, _CFPSize);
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
        _markBinChanged(newGroup.get());
        newGroup->close();
        newBins.push_back(popcount);
    }
    popcountBinsGroup->close();
    if (!newBins.empty()) _registerPopCountBins(newBins);
    // Rows are replaced by id only after every append has succeeded, so each row's fpIndex names
    // its new slot.
    for (TMolData& row : movedRows) _molDataTable->replaceMolDataForId(row.id, &row);
}

// ---------------------------------------------------------------- clustering

void FingerprintStore::performInnerClusteringAndWrite(bool publish) {
    // Only an open store is required here; the writable check comes from _transaction.
    _requireOpen("perform clustering");
    if (_innerClusteringAgent == nullptr) {
        messages::progress("Inner clustering not allowed!");
        return;
    }
    _transaction("perform clustering", publish, [&] {
        // Clustering writes to the file, so _writeStarted is set first; otherwise a failure would
        // not roll back.
        _writeStarted = true;
        _innerClusteringAgent->performInnerClusteringAndWrite(_clusteringRun(_popCountBins));
    });
}

ClusteringRun FingerprintStore::_clusteringRun(std::vector<int> bins) const {
    // The bins are taken by value and moved into the run, so the caller's list (such as
    // _popCountBins) is left untouched.
    return ClusteringRun{_root_group, layout(), _innerClusteringThreshold, std::move(bins)};
}

void FingerprintStore::reDoInnerClusteringInMemory(float threshold) {
    _requireOpen("redo clustering");
    if (_innerClusteringAgent == nullptr) {
        messages::progress("Inner clustering not allowed!");
        return;
    }
    // Always runs as a transaction of its own, whatever the publish setting. The new threshold is
    // set before clustering so the run uses it, and it is written to the header afterwards.
    _ownTransaction("redo clustering", [&] {
        _writeStarted = true;
        _innerClusteringThreshold = threshold;
        _innerClusteringAgent->performInnerClusteringAndWrite(_clusteringRun(_popCountBins));
        fileformat::writeThreshold(*_root_group, _innerClusteringThreshold);
    });
}
