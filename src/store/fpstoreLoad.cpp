// FingerprintStore: loading into memory, the disk-mode member reads and the lookups.

#include "store/fpstore.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "format/h5_utils.h"
#include "store/fpstoreOperations.h"
#include "store/memberBlocks.h"
#include "common/messages.h"

using fpstore_detail::GroupPtr;

// ---------------------------------------------------------------- loading and lookups

void FingerprintStore::loadDataInMemory(bool onlyClusterFPs) {
    // The refusal check runs first; the load itself is shared with internal callers through
    // _loadData.
    _refuseWhileHeld("load data in memory");
    _loadData(onlyClusterFPs);
}

void FingerprintStore::_loadData(bool onlyClusterFPs) {
    _requireOpen("load data in memory");
    // Only a store opened in mode "r" loads into memory; in any other mode the call returns
    // quietly and keeps what is already loaded.
    if (_file_mode != "r") return;
    // A previous load is released first, so loading again replaces it rather than leaking it.
    _releaseMemory();
    _populateDataInMemory(onlyClusterFPs);
}

bool FingerprintStore::_populateDataInMemory(bool onlyClusterFPs) {
    checkLayout();
    const size_t numBins = _popCountBins.size();
    // Molecules without any bin: the bin list is lost (a damaged link can hide it without an error).
    if (numBins == 0 && getNumberOfMolecules() > 0)
        throw std::runtime_error(utils::inconsistencyMessage(_popCountDatasetName));
    const bool hasBinsGroup = utils::nameExists(_root_group, _popCountBinsGroupName);
    // Listed bins without the bins group mean the file is inconsistent.
    if (numBins > 0 && !hasBinsGroup) throw std::runtime_error(utils::inconsistencyMessage(_popCountBinsGroupName));
    // Calloc gives every record zero counts and null buffers, so a partial load is released cleanly.
    _fp_inner_clusters_by_popcount = callocBuffer<utils::dt_inner_clusters_fingerprints>(numBins).release();
    messages::progressEvent(messages::kStageLoad, 0, numBins);
    // With no bins group and no bins, the zero-length array is the whole load.
    if (!hasBinsGroup) return true;

    GroupPtr binsGroup(utils::createOrOpenGroup(_root_group, _popCountBinsGroupName));
    // Done before any bin is loaded, so a stray bin group fails the load at the start.
    _refuseUnlistedBins(binsGroup.get());
    UnclusteredRows unclustered;
    for (size_t i = 0; i < numBins; ++i) {
        const std::string name = _getPopCountGroupName(_popCountBins[i]);
        if (!utils::nameExists(binsGroup.get(), name)) throw std::runtime_error(utils::inconsistencyMessage(name));
        _fp_inner_clusters_by_popcount[i].popCount = _popCountBins[i];
        _populateClustersInMemory(_popCountBins[i], &_fp_inner_clusters_by_popcount[i], onlyClusterFPs, unclustered);
        messages::progressEvent(messages::kStageLoad, i + 1, numBins);
    }
    binsGroup->close();
    // One warning covers every bin that was clustered in memory.
    if (unclustered.molecules > 0) {
        messages::warning("Warning: " + std::to_string(unclustered.molecules) + " molecules in " +
                          std::to_string(unclustered.bins) +
                          " popcount bins are not covered by clusters; they are searched without clustering until "
                          "perform_clustering_write is run");
    }
    return true;
}

void FingerprintStore::_refuseUnlistedBins(H5::Group* binsGroup) const {
    // A bin group that popCountArray does not list would never be searched.
    const std::vector<std::string> names = utils::linkNames(*binsGroup);
    for (const std::string& name : names) {
        int popCount = 0;
        // Names that do not parse as bin names are passed over.
        if (!fileformat::parseBinGroupName(name, popCount)) continue;  // moved-aside objects and other names
        // binary_search needs _popCountBins in ascending order.
        if (!std::binary_search(_popCountBins.begin(), _popCountBins.end(), popCount)) {
            throw std::runtime_error(utils::invalidObjectMessage(
                "/" + _popCountDatasetName, "it does not list " + name + ", whose molecules would never be searched"));
        }
    }
}

namespace {

// The clusters a search walks for a bin whose file clusters are missing or out of date: runs of
// consecutive fingerprint records under the OR of their fingerprints. Exact, with no clustering cost.
constexpr uint64_t kRecordsPerRowCluster = 16;

}  // namespace

void FingerprintStore::_clusterRowsInMemory(H5::Group* binGroup, int popCount, hsize_t rowWords,
                                            utils::dt_inner_clusters_fingerprints* record,
                                            UnclusteredRows& unclustered) {
    // Path used only in error messages.
    const std::string where = "/" + _popCountBinsGroupName + "/" + _getPopCountGroupName(popCount) + "/" + fileformat::kCfpData;
    // The whole record dataset of the bin is read into one buffer.
    FreeBuffer<uint64_t> rows = mallocBuffer<uint64_t>(rowWords);
    if (rowWords > 0) utils::getFingerprintFromIndex(binGroup, fileformat::kCfpData, 0, rowWords, rows.get());
    // Vacated slots (popcount word 0) are dropped; the kept records move to the front.
    uint64_t kept = 0;
    for (uint64_t r = 0; r < rowWords / _CFPSize; ++r) {
        const uint64_t* cfp = rows.get() + r * _CFPSize;
        const uint64_t popcountWord = cfp[_CFPPopCountIndex];
        if (popcountWord == 0) continue;
        // Any record that is not vacated must carry the bin's own popcount.
        if (popcountWord != static_cast<uint64_t>(popCount))
            throw std::runtime_error(utils::invalidObjectMessage(
                where, "record " + std::to_string(r) + " has popcount word " + std::to_string(popcountWord)));
        // memmove, because the kept records are packed toward the front of the same buffer and the
        // source and destination ranges can overlap.
        if (kept != r) std::memmove(rows.get() + kept * _CFPSize, cfp, _CFPSize * sizeof(uint64_t));
        ++kept;
    }
    // When every slot is vacated, the record keeps its zero counts and null buffers, the row
    // buffer is freed when it goes out of scope, and the bin is not counted as unclustered.
    if (kept == 0) return;
    // Rounds up: 40 kept records make 3 clusters, of 16, 16 and 8 members.
    const uint64_t numClusters = (kept + kRecordsPerRowCluster - 1) / kRecordsPerRowCluster;
    FreeBuffer<uint64_t> clusterFp = callocBuffer<uint64_t>(numClusters * _CFPSize);
    for (uint64_t c = 0; c < numClusters; ++c) {
        uint64_t* cluster = clusterFp.get() + c * _CFPSize;
        // The last cluster can be shorter; its end is capped at the number of kept records.
        const uint64_t end = std::min(kept, (c + 1) * kRecordsPerRowCluster);
        for (uint64_t m = c * kRecordsPerRowCluster; m < end; ++m) {
            const uint64_t* member = rows.get() + m * _CFPSize;
            for (size_t w = _molIdOffset; w < _CFPPopCountIndex; ++w) cluster[w] |= member[w];
        }
        uint64_t bits = 0;
        for (size_t w = _molIdOffset; w < _CFPPopCountIndex; ++w) bits += static_cast<uint64_t>(__builtin_popcountll(cluster[w]));
        cluster[_CFPPopCountIndex] = bits;
        cluster[0] = end * _CFPSize;  // exclusive end of the members, in words
    }
    // From here on the record owns both buffers and _releaseMemory frees them.
    record->clusterFp = clusterFp.release();
    record->num_clusters = numClusters;
    record->fp = rows.release();
    record->num_fps = kept;
    // These records are counted for the warning in _populateDataInMemory.
    unclustered.molecules += kept;
    unclustered.bins += 1;
}

// Uses the file's clusters only when the threshold attribute is present, the clusters group exists
// and it covers the bin's records; in every other case the bin is clustered in memory from its
// records.
void FingerprintStore::_populateClustersInMemory(int popCount, utils::dt_inner_clusters_fingerprints* record,
                                                 bool onlyClusterFPs, UnclusteredRows& unclustered) {
    GroupPtr binsGroup(utils::createOrOpenGroup(_root_group, _popCountBinsGroupName));
    const std::string binName = _getPopCountGroupName(popCount);
    GroupPtr binGroup(utils::createOrOpenGroup(binsGroup.get(), binName));
    // Set here as well as by the caller, so the record names its bin on every path.
    record->popCount = popCount;
    const hsize_t rowWords = utils::checkedWordDatasetSize(binGroup.get(), fileformat::kCfpData, _CFPSize);
    // Without its threshold attribute a bin was changed after its last clustering, or that
    // clustering did not finish: its clusters group, if any, cannot be trusted to cover it.
    if (!binGroup->attrExists(fileformat::kThresholdAttr)) {
        _clusterRowsInMemory(binGroup.get(), popCount, rowWords, record, unclustered);
        return;
    }
    if (!utils::nameExists(binGroup.get(), _clustersGroupName)) {
        _clusterRowsInMemory(binGroup.get(), popCount, rowWords, record, unclustered);
        return;
    }

    GroupPtr clustersGroup(utils::createOrOpenGroup(binGroup.get(), _clustersGroupName));
    std::vector<int> clusterIds;
    if (!utils::readDataSetFromH5<int>(clustersGroup.get(), _ClusterIdDataSetName, H5::PredType::NATIVE_INT,
                                       clusterIds))
        throw std::runtime_error(utils::inconsistencyMessage(_ClusterIdDataSetName));
    const uint64_t numClusters = clusterIds.size();
    const std::string where = "/" + _popCountBinsGroupName + "/" + binName + "/" + _clustersGroupName;
    hsize_t memberWords = 0;
    if (numClusters > 0) {
        // Both datasets are required only when there is at least one cluster.
        for (const std::string& name : {_clustersFPGroupName, _fpArrayInClusterGroupName}) {
            if (!utils::nameExists(clustersGroup.get(), name)) throw std::runtime_error(utils::inconsistencyMessage(name));
        }
        memberWords = utils::checkedWordDatasetSize(clustersGroup.get(), _fpArrayInClusterGroupName, _CFPSize);
    }
    // memberWords is 0 when there are no clusters, so the coverage test then decides whether an
    // empty cluster set is acceptable.
    if (!_clustersCoverRows(binGroup.get(), memberWords, rowWords)) {
        _clusterRowsInMemory(binGroup.get(), popCount, rowWords, record, unclustered);
        return;
    }
    // A covered bin with no clusters keeps zero counts and null buffers.
    if (numClusters == 0) return;

    const hsize_t clusterWords = utils::checkedWordDatasetSize(clustersGroup.get(), _clustersFPGroupName, _CFPSize);
    // Exactly one record of _CFPSize words per cluster id.
    if (clusterWords != numClusters * _CFPSize) {
        throw std::runtime_error(utils::invalidObjectMessage(
            where + "/" + _clustersFPGroupName,
            std::to_string(clusterWords) + " words for " + std::to_string(numClusters) + " clusters"));
    }
    FreeBuffer<uint64_t> clusterFp = mallocBuffer<uint64_t>(clusterWords);
    utils::getFingerprintFromIndex(clustersGroup.get(), _clustersFPGroupName, 0, clusterWords, clusterFp.get());
    // Every cluster's member range must lie inside the member array, or a search would read past
    // it, and together they must cover it, or some members would never be searched.
    uint64_t previousEnd = 0;
    for (uint64_t c = 0; c < numClusters; ++c) {
        const uint64_t end = clusterFp.get()[c * _CFPSize];
        if (end < previousEnd || end > memberWords || (end - previousEnd) % _CFPSize != 0) {
            throw std::runtime_error(utils::invalidObjectMessage(
                where + "/" + _clustersFPGroupName,
                "the member range of cluster " + std::to_string(c) + " lies outside " + _fpArrayInClusterGroupName));
        }
        previousEnd = end;
    }
    if (previousEnd != memberWords) {
        throw std::runtime_error(utils::invalidObjectMessage(
            where + "/" + _clustersFPGroupName, "the clusters end at word " + std::to_string(previousEnd) + " of the " +
                                                    std::to_string(memberWords) + " words of " +
                                                    _fpArrayInClusterGroupName));
    }
    FreeBuffer<uint64_t> members;
    // With onlyClusterFPs the members are neither read nor checked; fp stays null while num_fps
    // still gives the member count.
    if (!onlyClusterFPs && memberWords > 0) {
        members = mallocBuffer<uint64_t>(memberWords);
        utils::getFingerprintFromIndex(clustersGroup.get(), _fpArrayInClusterGroupName, 0, memberWords, members.get());
        _checkLoadedMembers(where, popCount, clusterFp.get(), numClusters, members.get());
    }
    record->clusterFp = clusterFp.release();
    record->num_clusters = numClusters;
    record->num_fps = memberWords / _CFPSize;
    record->fp = members.release();
}

// Delegates to the shared coverage test with this store's layout.
bool FingerprintStore::_clustersCoverRows(H5::Group* binGroup, hsize_t memberWords, hsize_t rowWords) const {
    return utils::clustersCoverRecords(binGroup, layout(), memberWords, rowWords);
}

void FingerprintStore::_checkLoadedMembers(const std::string& where, int popCount, const uint64_t* clusterFp,
                                           uint64_t numClusters, const uint64_t* members) const {
    // Cheap next to the read: a wrong popcount word gives wrong similarities, and a member outside
    // its cluster's OR is skipped by every search that the OR rules out.
    uint64_t start = 0;
    for (uint64_t c = 0; c < numClusters; ++c) {
        const uint64_t* cluster = clusterFp + c * _CFPSize;
        // cluster[0] is the exclusive end of the cluster's members in words; the caller has
        // already checked that the ranges are contiguous and in bounds.
        const uint64_t end = cluster[0];
        for (uint64_t m = start; m < end; m += _CFPSize) {
            const uint64_t* member = members + m;
            if (member[_CFPPopCountIndex] != static_cast<uint64_t>(popCount))
                throw std::runtime_error(utils::invalidObjectMessage(
                    where + "/" + _fpArrayInClusterGroupName,
                    "member " + std::to_string(m / _CFPSize) + " has popcount word " +
                        std::to_string(member[_CFPPopCountIndex])));
            for (size_t w = _molIdOffset; w < _CFPPopCountIndex; ++w) {
                // A member bit that is missing from the cluster's OR.
                if ((member[w] & ~cluster[w]) != 0)
                    throw std::runtime_error(utils::invalidObjectMessage(
                        where + "/" + _clustersFPGroupName, "cluster " + std::to_string(c) +
                                                                " does not cover its member " +
                                                                std::to_string(m / _CFPSize)));
            }
        }
        start = end;
    }
}

void FingerprintStore::freeMemory() {
    _refuseWhileHeld("release the loaded data");
    _releaseMemory();
}

void FingerprintStore::_releaseMemory() {
    // Safe to call when nothing is loaded, and again after a release.
    if (_fp_inner_clusters_by_popcount == nullptr) return;
    // The array holds one record per entry of _popCountBins, as allocated in
    // _populateDataInMemory.
    for (size_t i = 0; i < _popCountBins.size(); ++i) utils::free_dt_inner_clusters_fingerprints(_fp_inner_clusters_by_popcount[i]);
    free(_fp_inner_clusters_by_popcount);
    _fp_inner_clusters_by_popcount = nullptr;
}

// Frees only the cluster fingerprints; the member buffers and counts stay as they are.
void FingerprintStore::_releaseClusterFingerprints() {
    if (_fp_inner_clusters_by_popcount == nullptr) return;
    for (size_t i = 0; i < _popCountBins.size(); ++i) {
        free(_fp_inner_clusters_by_popcount[i].clusterFp);
        _fp_inner_clusters_by_popcount[i].clusterFp = nullptr;
    }
}

void FingerprintStore::_releaseMembers(size_t i) {
    // An index beyond the bin list, or a call with nothing loaded, is ignored.
    if (_fp_inner_clusters_by_popcount == nullptr || i >= _popCountBins.size()) return;
    free(_fp_inner_clusters_by_popcount[i].fp);
    _fp_inner_clusters_by_popcount[i].fp = nullptr;
}

void FingerprintStore::initH5GroupsMappingForPopCountBins() {
    _requireOpen("map the popcount bin groups");
    // Repeat calls do nothing once the map exists.
    if (_memberBlocks != nullptr) return;  // already mapped; the map lives until close()
    if (!utils::nameExists(_root_group, _popCountBinsGroupName)) {
        // With no bins group and no bins, nothing is mapped; _memberBlocks stays null, so
        // readFPsForCluster reports that no clusters group is mapped.
        if (_popCountBins.empty()) return;
        throw std::runtime_error(utils::inconsistencyMessage(_popCountBinsGroupName));
    }
    // Only where each bin's members lie is kept: no HDF5 object stays open per bin.
    GroupPtr binsGroup(utils::createOrOpenGroup(_root_group, _popCountBinsGroupName));
    auto reader = std::make_unique<memberblocks::MemberBlockReader>(*_file);
    for (int popCount : _popCountBins) {
        const std::string name = _getPopCountGroupName(popCount);
        if (!utils::nameExists(binsGroup.get(), name)) throw std::runtime_error(utils::inconsistencyMessage(name));
        GroupPtr binGroup(utils::createOrOpenGroup(binsGroup.get(), name));
        // Bins without a clusters group are left out of the map, and member reads for them fail in
        // readFPsForCluster.
        if (!utils::nameExists(binGroup.get(), _clustersGroupName)) continue;
        GroupPtr clustersGroup(utils::createOrOpenGroup(binGroup.get(), _clustersGroupName));
        reader->addBin(popCount, *clustersGroup, _fpArrayInClusterGroupName);
    }
    _memberBlocks = std::move(reader);
}

// The range is in words, start inclusive and end exclusive, and the buffer holds end minus start
// words.
FreeBuffer<uint64_t> FingerprintStore::getFPsForCluster(int popCount, uint64_t fpStartIndex, uint64_t fpEndIndex) {
    if (fpEndIndex < fpStartIndex) throw std::invalid_argument("cluster member range ends before it starts");
    FreeBuffer<uint64_t> buffer = mallocBuffer<uint64_t>(fpEndIndex - fpStartIndex);
    readFPsForCluster(popCount, fpStartIndex, fpEndIndex, buffer.get());
    return buffer;
}

void FingerprintStore::readFPsForCluster(int popCount, uint64_t fpStartIndex, uint64_t fpEndIndex, uint64_t* out) {
    _requireOpen("read cluster members");
    if (_memberBlocks == nullptr || !_memberBlocks->hasBin(popCount))
        throw std::runtime_error("no clusters group is mapped for " + _getPopCountGroupName(popCount));
    if (fpEndIndex < fpStartIndex) throw std::invalid_argument("cluster member range ends before it starts");
    // An empty range reads nothing.
    if (fpEndIndex > fpStartIndex) _memberBlocks->read(popCount, fpStartIndex, fpEndIndex - fpStartIndex, out);
}

std::string FingerprintStore::getSmilesFromID(std::string id) {
    _requireOpen("look up a SMILES");
    TMolData row;
    // Zeroed before the lookup, so every field has a defined value.
    std::memset(&row, 0, sizeof(row));
    if (_molDataTable->findRowIndex(id, &row) < 0) {
        messages::warning("Molecule id '" + id + "' not found in molecule data table");
        // An unknown id gives a warning and an empty string rather than an exception.
        return "";
    }
    // strnlen bounds the copy, since a SMILES that fills the whole field has no terminator.
    return std::string(row.smiles, strnlen(row.smiles, sizeof(row.smiles)));
}

void FingerprintStore::readStructures(uint64_t first, uint64_t count, std::vector<std::string>& ids,
                                      std::vector<std::string>& smiles) {
    _requireOpen("read the stored structures");
    _molDataTable->readStructures(first, count, ids, smiles);
}

void FingerprintStore::buildMolIdToIndexMap() {
    _requireOpen("build the molecule id map");
    _molDataTable->buildMolIdToIndexMap();
}

void FingerprintStore::buildMolIdIndexTable() {
    _requireOpen("build the molecule id index table");
    // Calls the same table method as buildMolIdToIndexMap.
    _molDataTable->buildMolIdToIndexMap();
}
