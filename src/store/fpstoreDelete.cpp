// FingerprintStore: deleting molecules. The molecules leave their bins' records and clusters, the
// molecule table, the id index and the data columns in one transaction, and the store stays
// clustered: a bin's clusters lose the deleted members and their OR fingerprints are made again
// from the members left, so a search right after needs no clustering run.

#include <algorithm>
#include <cstring>
#include <map>
#include <numeric>
#include <stdexcept>
#include <unordered_set>

#include "common/messages.h"
#include "format/fileFormat.h"
#include "format/h5_utils.h"
#include "store/fpstore.h"
#include "store/fpstoreOperations.h"

using fpstore_detail::GroupPtr;

namespace {

// Deletes molecules by id from every structure that refers to them, within one transaction.
// deleteIds removes repeated ids and skips the transaction when none of them is stored. Otherwise
// _deleteIds runs. It finds each molecule's row, popcount bin and record, and checks every row
// pointer and the id stored in every targeted record before any write. For each affected bin it
// then rewrites the record dataset with only the records of surviving rows, shrinks the clusters
// through removeClusterMembers when they cover the bin, and removes the bin when it becomes empty.
// Last, it removes the table rows with their recomputed word offsets, removes the column rows, and
// rewrites the bin list. A record holds the id words first, then the fingerprint words up to the
// popcount index, then the popcount word. In a cluster record, word 0 holds the exclusive end of
// the cluster's members, in words.
std::string idOfRecord(const uint64_t* record, size_t idWords) {
    const char* bytes = reinterpret_cast<const char*>(record);
    // The id is NUL-padded inside its words; an id that fills every byte has no terminator and is
    // cut at idWords * 8 bytes, for example 16 bytes when idWords is 2.
    return std::string(bytes, strnlen(bytes, idWords * sizeof(uint64_t)));
}

// Returns the exception rather than throwing it, so callers write throw invalid(...).
std::runtime_error invalid(const std::string& path, const std::string& problem) {
    return std::runtime_error(utils::invalidObjectMessage(path, problem));
}

// Rewrites the clusters of a clustered bin without the members whose ids are deleted: clusters
// left without members go, the others get the OR of the members they keep (a tighter bound than
// before, and an exact one).
void removeClusterMembers(H5::Group& bin, const std::unordered_set<std::string>& deleted, const FingerprintLayout& layout) {
    const size_t cfp = layout.recordWords;
    H5::Group clusters = bin.openGroup(fileformat::kClustersGroup);
    const std::string where = utils::objectPath(clusters);
    std::vector<int> clusterIds;
    // A clustered bin without its cluster id dataset is reported as an inconsistency.
    if (!utils::readDataSetFromH5<int>(&clusters, fileformat::kClusterIds, H5::PredType::NATIVE_INT, clusterIds))
        throw std::runtime_error(utils::inconsistencyMessage(where + "/" + fileformat::kClusterIds));
    const hsize_t clusterWords = utils::checkedWordDatasetSize(&clusters, fileformat::kClusterFp, cfp);
    const hsize_t memberWords = utils::checkedWordDatasetSize(&clusters, fileformat::kClusterMembers, cfp);
    // There must be exactly one record of cfp words for each cluster id.
    if (clusterWords != clusterIds.size() * cfp)
        throw invalid(where + "/" + fileformat::kClusterFp,
                      std::to_string(clusterWords) + " words for " + std::to_string(clusterIds.size()) + " clusters");
    std::vector<uint64_t> clusterFp(clusterWords), members(memberWords);
    if (clusterWords > 0) utils::getFingerprintFromIndex(&clusters, fileformat::kClusterFp, 0, clusterWords, clusterFp.data());
    if (memberWords > 0) utils::getFingerprintFromIndex(&clusters, fileformat::kClusterMembers, 0, memberWords, members.data());

    std::vector<uint64_t> keptClusters, keptMembers;
    keptMembers.reserve(members.size());
    // start is the end of the previous cluster, so the member ranges must be contiguous and
    // ascending.
    uint64_t start = 0;
    for (size_t c = 0; c < clusterIds.size(); ++c) {
        // Example with cfp 4: cluster end words 8 and 12 mean cluster 0 owns member words 0 to 7
        // (two members) and cluster 1 owns words 8 to 11.
        const uint64_t end = clusterFp[c * cfp];
        if (end < start || end > memberWords || (end - start) % cfp != 0)
            throw invalid(where + "/" + fileformat::kClusterFp,
                          "the member range of cluster " + std::to_string(c) + " lies outside " + fileformat::kClusterMembers);
        // The new OR starts from zero and only kept members are ORed into it, which is what makes
        // the new bound exact.
        std::vector<uint64_t> cluster(cfp, 0);
        const size_t before = keptMembers.size();
        for (uint64_t m = start; m < end; m += cfp) {
            const uint64_t* member = members.data() + m;
            if (deleted.count(idOfRecord(member, layout.idWords)) != 0) continue;
            keptMembers.insert(keptMembers.end(), member, member + cfp);
            // Only the fingerprint words are ORed; the id words and the popcount word are set
            // separately below.
            for (size_t w = layout.idWords; w < layout.popcountIndex; ++w) cluster[w] |= member[w];
        }
        start = end;
        // A cluster that keeps no member is dropped, so the clusters after it shift down.
        if (keptMembers.size() == before) continue;
        uint64_t bits = 0;
        // The cluster's popcount word is the number of bits set in its OR, not a member's
        // popcount.
        for (size_t w = layout.idWords; w < layout.popcountIndex; ++w) bits += static_cast<uint64_t>(__builtin_popcountll(cluster[w]));
        cluster[layout.popcountIndex] = bits;
        cluster[0] = keptMembers.size();  // exclusive end of the cluster's members, in words
        keptClusters.insert(keptClusters.end(), cluster.begin(), cluster.end());
    }
    // The clusters must account for every member word, or the old member array held records that
    // no cluster owned.
    if (start != memberWords)
        throw invalid(where + "/" + fileformat::kClusterFp,
                      "the clusters end at word " + std::to_string(start) + " of the " + std::to_string(memberWords) +
                          " words of " + fileformat::kClusterMembers);

    // The old member array is always unlinked; if no cluster is left, the cluster fingerprints go
    // too, and only an empty id dataset is written.
    if (utils::nameExists(&clusters, fileformat::kClusterMembers)) clusters.unlink(fileformat::kClusterMembers);
    if (keptClusters.empty()) {
        if (utils::nameExists(&clusters, fileformat::kClusterFp)) clusters.unlink(fileformat::kClusterFp);
    } else {
        utils::writeFingerPrintDatasetToH5(&clusters, fileformat::kClusterFp, keptClusters.data(), keptClusters.size(), cfp);
        utils::createEmptyFpDataset(&clusters, fileformat::kClusterMembers, keptMembers.size(), cfp);
        H5::DataSet dataset = clusters.openDataSet(fileformat::kClusterMembers);
        utils::writeWordsAt(dataset, 0, keptMembers.size(), keptMembers.data());
    }
    // Surviving clusters are renumbered from zero. Example: with three clusters and the middle one
    // emptied, the ids become [0, 1].
    std::vector<int> ids(keptClusters.size() / cfp);
    std::iota(ids.begin(), ids.end(), 0);
    utils::addDataSetToH5(&clusters, fileformat::kClusterIds, H5::PredType::NATIVE_INT, ids.data(),
                          {static_cast<unsigned long>(ids.size())});
}

}  // namespace

// Returns the requested ids that are not stored, each only once, in the order of their first
// appearance.
std::vector<std::string> FingerprintStore::deleteIds(const std::vector<std::string>& ids, bool publish) {
    _requireWritable("delete molecules");
    std::vector<std::string> distinct;
    std::unordered_set<std::string> seen;
    for (const std::string& id : ids)
        if (seen.insert(id).second) distinct.push_back(id);
    // Ids none of which is stored change nothing: no transaction, no commit.
    const std::vector<long> rows = _molDataTable->findRows(distinct);
    // When none is stored, the distinct ids are exactly the ones not found.
    if (std::none_of(rows.begin(), rows.end(), [](long row) { return row >= 0; })) return distinct;
    std::vector<std::string> notFound;
    _transaction("delete molecules", publish, [&] { notFound = _deleteIds(distinct); });
    return notFound;
}

std::vector<std::string> FingerprintStore::_deleteIds(const std::vector<std::string>& ids) {
    // The layout is checked before any offsets are computed from _CFPSize.
    checkLayout();
    const size_t cfp = _CFPSize;
    const std::string table = "/" + MolDataTable::table_name;
    const std::vector<long> found = _molDataTable->findRows(ids);
    std::vector<std::string> notFound;
    // Keyed by row so that the rows come out in ascending order; removedRows is built from this
    // order, and its front is the lowest deleted row.
    std::map<hsize_t, std::string> deletedRows;  // row -> id
    for (size_t i = 0; i < ids.size(); ++i) {
        if (found[i] < 0)
            notFound.push_back(ids[i]);
        else
            deletedRows.emplace(static_cast<hsize_t>(found[i]), ids[i]);
    }
    if (deletedRows.empty()) return notFound;

    // Everything is located and checked before the first write.
    const hsize_t rowCount = getNumberOfMolecules();
    std::vector<int> popcounts;
    std::vector<hsize_t> fpIndexes;
    _molDataTable->readLocations(popcounts, fpIndexes);
    std::map<int, std::map<hsize_t, std::string>> deletedByBin;  // popcount -> record -> id
    for (const auto& [row, id] : deletedRows) {
        // A row's fp index is a word offset into its bin's record dataset, so the record number is
        // that offset divided by cfp. Example: cfp 5 and offset 15 give record 3.
        if (fpIndexes[row] % cfp != 0)
            throw invalid(table, "the row of molecule '" + id + "' points at word " + std::to_string(fpIndexes[row]) +
                                     ", which does not start a record");
        deletedByBin[popcounts[row]][fpIndexes[row] / cfp] = id;
    }
    // The rows of the bins that lose molecules, as (record, row), in record order.
    std::map<int, std::vector<std::pair<hsize_t, hsize_t>>> rowsByBin;
    // Every row is scanned, and both the deleted and the surviving rows of each affected bin are
    // collected, because surviving records move.
    for (hsize_t row = 0; row < rowCount; ++row) {
        auto bin = deletedByBin.find(popcounts[row]);
        if (bin == deletedByBin.end()) continue;
        if (fpIndexes[row] % cfp != 0)
            throw invalid(table, "row " + std::to_string(row) + " points at word " + std::to_string(fpIndexes[row]) +
                                     ", which does not start a record");
        rowsByBin[popcounts[row]].emplace_back(fpIndexes[row] / cfp, row);
    }
    const std::vector<moleculecolumns::ColumnSpec> columnSpecs = moleculecolumns::readSpecs(*_root_group);
    if (!utils::nameExists(_root_group, _popCountBinsGroupName))
        throw std::runtime_error(utils::inconsistencyMessage(_popCountBinsGroupName));
    GroupPtr binsGroup(utils::createOrOpenGroup(_root_group, _popCountBinsGroupName));
    // Each deleted row must point at its molecule's record: a damaged table or id map is refused
    // before anything changes.
    std::vector<uint64_t> idWords(_molIdOffset);
    for (const auto& [popcount, deleted] : deletedByBin) {
        const std::string name = _getPopCountGroupName(popcount);
        if (!utils::nameExists(binsGroup.get(), name)) throw std::runtime_error(utils::inconsistencyMessage(name));
        GroupPtr binGroup(utils::createOrOpenGroup(binsGroup.get(), name));
        const hsize_t words = utils::checkedWordDatasetSize(binGroup.get(), fileformat::kCfpData, cfp);
        H5::DataSet records = binGroup->openDataSet(fileformat::kCfpData);
        for (const auto& [record, id] : deleted) {
            // A record past the end of the dataset is not read; the next line then reports it as
            // not holding the molecule.
            if ((record + 1) * cfp <= words) utils::readWordsAt(records, record * cfp, _molIdOffset, idWords.data());
            if ((record + 1) * cfp > words || idOfRecord(idWords.data(), _molIdOffset) != id)
                throw invalid(utils::objectPath(records), "record " + std::to_string(record) +
                                                              " does not hold molecule '" + id +
                                                              "', whose row points at it");
        }
    }

    const uint64_t total = deletedRows.size();
    uint64_t done = 0;
    messages::progressEvent(messages::kStageDelete, 0, total);
    // A copy, so that rows in bins that are not touched keep their offsets and the offsets before
    // the change stay available for the comparison below.
    std::vector<hsize_t> newFpIndexes = fpIndexes;
    std::vector<int> emptiedBins;
    for (const auto& [popcount, deleted] : deletedByBin) {
        const std::string name = _getPopCountGroupName(popcount);
        if (!utils::nameExists(binsGroup.get(), name)) throw std::runtime_error(utils::inconsistencyMessage(name));
        GroupPtr binGroup(utils::createOrOpenGroup(binsGroup.get(), name));
        const hsize_t words = utils::checkedWordDatasetSize(binGroup.get(), fileformat::kCfpData, cfp);
        std::vector<uint64_t> records(words);
        if (words > 0) utils::getFingerprintFromIndex(binGroup.get(), fileformat::kCfpData, 0, words, records.data());
        std::unordered_set<std::string> deletedIds;
        for (const auto& entry : deleted) deletedIds.insert(entry.second);
        // The bin keeps the records of its other rows, in their order; records no row points at
        // (slots vacated by updates) go too.
        std::vector<std::pair<hsize_t, hsize_t>>& live = rowsByBin[popcount];
        // Sorting by record keeps the surviving records in their old order and puts rows that
        // share a record next to each other for the check below.
        std::sort(live.begin(), live.end());
        std::vector<uint64_t> kept;
        kept.reserve(words);
        for (size_t k = 0; k < live.size(); ++k) {
            const auto [record, row] = live[k];
            if ((record + 1) * cfp > words)
                throw invalid(table, "row " + std::to_string(row) + " points outside the records of " + name);
            if (k > 0 && live[k - 1].first == record)
                throw invalid(table, "rows " + std::to_string(live[k - 1].second) + " and " + std::to_string(row) +
                                         " point at the same record of " + name);
            // Deleted records are skipped here, and any record that no row points at is never
            // copied at all.
            if (deleted.count(record) != 0) continue;
            // The new offset is the word count kept so far. Example with cfp 4: records 0, 1 and 2
            // with record 1 deleted leave record 2 at word 4.
            newFpIndexes[row] = kept.size();
            kept.insert(kept.end(), records.begin() + static_cast<long>(record * cfp),
                        records.begin() + static_cast<long>((record + 1) * cfp));
        }

        // Decided before the threshold attribute is removed below, since its presence is part of
        // the test.
        const bool clustered = binGroup->attrExists(fileformat::kThresholdAttr) &&
                               utils::nameExists(binGroup.get(), _clustersGroupName) &&
                               utils::binClustersCoverRecords(binGroup.get(), layout());
        // The threshold is saved here so that it can be restored once the clusters have been
        // rewritten.
        const float threshold =
            clustered ? utils::get_scaler_attribute<float>(binGroup.get(), fileformat::kThresholdAttr) : 0.0f;
        _writeStarted = true;
        // As in a clustering run, the bin stops counting as clustered until its clusters are
        // rewritten (what a writer without safe writes leaves if it dies in between).
        if (binGroup->attrExists(fileformat::kThresholdAttr)) binGroup->removeAttr(fileformat::kThresholdAttr);
        if (kept.empty()) {
            // The group is closed and its handle released before the bin is unlinked from its
            // parent.
            binGroup->close();
            binGroup.reset();
            binsGroup->unlink(name);
            emptiedBins.push_back(popcount);
        } else {
            binGroup->unlink(fileformat::kCfpData);
            // The record dataset is unlinked and written again from the kept records only.
            utils::appendFingerPrintDatasetToH5(binGroup.get(), fileformat::kCfpData, kept.data(), kept.size(), cfp);
            if (clustered) {
                // Cluster members are copies of records and are matched by id, not by record
                // number, which has just changed.
                removeClusterMembers(*binGroup, deletedIds, layout());
                utils::set_scaler_attribute<unsigned long>(binGroup.get(), fileformat::kClusteredWordsAttr,
                                                           H5::PredType::NATIVE_UINT64, kept.size());
                // The threshold is written last, so the bin counts as clustered again only after
                // its clusters and clustered-words count are in place.
                utils::set_scaler_attribute<float>(binGroup.get(), fileformat::kThresholdAttr,
                                                   H5::PredType::NATIVE_FLOAT, threshold);
            } else {
                // Clusters that did not cover the bin hold copies of the deleted records: they go,
                // and the bin is clustered again by the next clustering run.
                if (utils::nameExists(binGroup.get(), _clustersGroupName)) binGroup->unlink(_clustersGroupName);
                if (binGroup->attrExists(fileformat::kClusteredWordsAttr))
                    binGroup->removeAttr(fileformat::kClusteredWordsAttr);
            }
            binGroup->close();
        }
        done += deleted.size();
        // The progress event for the full count is held back until the molecule table and columns
        // are done.
        if (done < total) messages::progressEvent(messages::kStageDelete, done, total);  // the last waits for the table
    }
    binsGroup->close();

    std::vector<hsize_t> removedRows;
    removedRows.reserve(deletedRows.size());
    for (const auto& entry : deletedRows) removedRows.push_back(entry.first);
    // firstChanged ends as the lowest row that is either removed or gets a new fp index; only rows
    // below the lowest removed row need checking.
    hsize_t firstChanged = removedRows.front();
    for (hsize_t row = 0; row < firstChanged; ++row) {
        if (newFpIndexes[row] != fpIndexes[row]) {
            firstChanged = row;
            break;
        }
    }
    _molDataTable->removeRows(removedRows, newFpIndexes, firstChanged);
    // Uses the column specs and row count read before the first write.
    moleculecolumns::removeRows(*_root_group, columnSpecs, removedRows, rowCount);
    if (!emptiedBins.empty()) {
        std::vector<int> bins;
        // Bins that were emptied are dropped from the list; the remaining bins keep their order.
        for (int popcount : _popCountBins)
            if (std::find(emptiedBins.begin(), emptiedBins.end(), popcount) == emptiedBins.end()) bins.push_back(popcount);
        _popCountBins = bins;
        utils::addDataSetToH5(_root_group, _popCountDatasetName, H5::PredType::NATIVE_INT, _popCountBins.data(),
                              {static_cast<unsigned long>(_popCountBins.size())});
    }
    messages::progressEvent(messages::kStageDelete, total, total);
    return notFound;
}
