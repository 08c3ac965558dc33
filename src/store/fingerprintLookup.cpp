// FingerprintStore: the stored fingerprints read back, by id (a search by a stored molecule needs
// no chemistry toolkit) and in molecule table order (an export gives back exactly what is stored).

#include <algorithm>
#include <cstring>
#include <numeric>
#include <stdexcept>

#include "common/buffer.h"
#include "format/fileFormat.h"
#include "format/h5_utils.h"
#include "store/fpstore.h"
#include "store/fpstoreOperations.h"

using fpstore_detail::GroupPtr;

namespace {

/// Rows of the molecule table read per call of readFingerprints.
constexpr uint64_t kRowBatch = 10000;
/// Records read with one call when they lie end to end.
constexpr hsize_t kMostRunRecords = 4096;
/// Words of a bin read with one call by readAllFingerprints (4 MiB).
constexpr hsize_t kPieceWords = hsize_t{1} << 19;

// The id fills the first idWords words of a record as raw bytes. strnlen stops at the first NUL or
// after idWords*8 bytes, so an id using every byte has no terminator and is still read whole. For
// example, with idWords 2 that is at most 16 bytes.
std::string idOfRecord(const uint64_t* record, size_t idWords) {
    const char* bytes = reinterpret_cast<const char*>(record);
    return std::string(bytes, strnlen(bytes, idWords * sizeof(uint64_t)));
}

}  // namespace

// For each i, copies the fingerprint words of the record at word offset fpIndexes[i] in bin
// popcounts[i] to words + i*_fpSize, keeping the caller's order. Every record's stored id is
// checked against ids[i], so a row that points at the wrong record raises an error instead of
// returning another molecule's fingerprint.
void FingerprintStore::_readRecordWords(const std::vector<int>& popcounts, const std::vector<hsize_t>& fpIndexes,
                                        const std::vector<std::string>& ids, uint64_t* words) {
    const size_t count = ids.size();
    // Returning before the bins group is checked lets an empty request succeed on a store that has
    // no bins yet.
    if (count == 0) return;
    const size_t cfp = _CFPSize;
    std::vector<size_t> order(count);
    std::iota(order.begin(), order.end(), 0);
    // Sorting by bin and then by offset opens each bin once and visits its records in file order,
    // which lets neighbouring records merge into one read.
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return popcounts[a] != popcounts[b] ? popcounts[a] < popcounts[b] : fpIndexes[a] < fpIndexes[b];
    });
    if (!utils::nameExists(_root_group, _popCountBinsGroupName))
        throw std::runtime_error(utils::inconsistencyMessage(_popCountBinsGroupName));
    GroupPtr binsGroup(utils::createOrOpenGroup(_root_group, _popCountBinsGroupName));
    std::vector<uint64_t> run;
    size_t k = 0;
    while (k < count) {
        const int popcount = popcounts[order[k]];
        const std::string name = _getPopCountGroupName(popcount);
        if (!utils::nameExists(binsGroup.get(), name)) throw std::runtime_error(utils::inconsistencyMessage(name));
        GroupPtr binGroup(utils::createOrOpenGroup(binsGroup.get(), name));
        // binWords bounds every record read from this bin below.
        const hsize_t binWords = utils::checkedWordDatasetSize(binGroup.get(), fileformat::kCfpData, cfp);
        H5::DataSet dataset = binGroup->openDataSet(fileformat::kCfpData);
        const std::string where = utils::objectPath(dataset);
        // Records of the bin one after another in the file are read with one call.
        while (k < count && popcounts[order[k]] == popcount) {
            const hsize_t first = fpIndexes[order[k]];
            size_t end = k + 1;
            while (end < count && end - k < kMostRunRecords && popcounts[order[end]] == popcount &&
                   fpIndexes[order[end]] == first + (end - k) * cfp)
                ++end;
            const hsize_t runWords = (end - k) * cfp;
            // Only the first offset is checked for alignment; the rest of the run follows it by
            // whole records. The end check covers the whole run at once.
            if (first % cfp != 0 || first + runWords > binWords)
                throw std::runtime_error(utils::invalidObjectMessage(
                    "/" + MolDataTable::table_name, "the row of molecule '" + ids[order[k]] + "' points at word " +
                                                        std::to_string(first) + " of " + where + ", outside its records"));
            run.resize(runWords);
            utils::readWordsAt(dataset, first, runWords, run.data());
            for (size_t j = k; j < end; ++j) {
                const uint64_t* record = run.data() + (j - k) * cfp;
                const size_t i = order[j];
                if (idOfRecord(record, _molIdOffset) != ids[i])
                    throw std::runtime_error(utils::invalidObjectMessage(
                        where, "record " + std::to_string(fpIndexes[i] / cfp) + " holds '" +
                                   idOfRecord(record, _molIdOffset) + "', not molecule '" + ids[i] +
                                   "' whose row points at it"));
                // Skips the id words and stops at the popcount word, leaving the fingerprint. The
                // destination uses i = order[j], so results land at the caller's positions, not in
                // sorted order.
                std::copy(record + _molIdOffset, record + _CFPPopCountIndex, words + i * _fpSize);
            }
            k = end;
        }
    }
}

std::vector<bool> FingerprintStore::getFingerprintsForIds(const std::vector<std::string>& ids, uint64_t* words) {
    _requireOpen("look up fingerprints");
    checkLayout();
    // Zero-filled first, so ids that are not found keep all-zero words and are flagged false in
    // the result.
    std::fill(words, words + ids.size() * _fpSize, uint64_t{0});
    const std::vector<long> rows = _molDataTable->findRows(ids);
    std::vector<bool> found(ids.size());
    std::vector<hsize_t> points;
    for (size_t i = 0; i < ids.size(); ++i) {
        // findRows marks an unknown id with a negative row.
        found[i] = rows[i] >= 0;
        if (found[i]) points.push_back(static_cast<hsize_t>(rows[i]));
    }
    std::sort(points.begin(), points.end());
    // Sorted, distinct rows: an id asked for twice is read only once. readLocations fills
    // pointPopcounts and pointIndexes at the same positions as points.
    points.erase(std::unique(points.begin(), points.end()), points.end());
    std::vector<int> pointPopcounts;
    std::vector<hsize_t> pointIndexes;
    _molDataTable->readLocations(pointPopcounts, pointIndexes, &points);
    // Each stored id once, its words then copied to every place it was asked for.
    std::vector<int> popcounts(points.size());
    std::vector<hsize_t> fpIndexes(points.size());
    std::vector<std::string> pointIds(points.size());
    for (size_t i = 0; i < ids.size(); ++i) {
        if (!found[i]) continue;
        // Finds the position of this row in points. For ids {"b", "a", "b"} at rows {7, 3, 7},
        // points is {3, 7}; row 7 is read once and its words go to places 0 and 2.
        const size_t p = static_cast<size_t>(std::lower_bound(points.begin(), points.end(), static_cast<hsize_t>(rows[i])) -
                                             points.begin());
        popcounts[p] = pointPopcounts[p];
        fpIndexes[p] = pointIndexes[p];
        // Several requests of one row write the same id here, since they all matched that stored
        // id.
        pointIds[p] = ids[i];
    }
    std::vector<uint64_t> pointWords(points.size() * _fpSize);
    _readRecordWords(popcounts, fpIndexes, pointIds, pointWords.data());
    for (size_t i = 0; i < ids.size(); ++i) {
        if (!found[i]) continue;
        const size_t p = static_cast<size_t>(std::lower_bound(points.begin(), points.end(), static_cast<hsize_t>(rows[i])) -
                                             points.begin());
        std::copy(pointWords.begin() + static_cast<long>(p * _fpSize),
                  pointWords.begin() + static_cast<long>((p + 1) * _fpSize), words + i * _fpSize);
    }
    return found;
}

void FingerprintStore::readFingerprints(uint64_t start, uint64_t count, std::vector<std::string>& ids,
                                        std::vector<uint64_t>& words, std::vector<std::string>& smiles) {
    _requireOpen("read fingerprints");
    checkLayout();
    const uint64_t rows = getNumberOfMolecules();
    // start equal to the number of molecules is allowed and yields empty results.
    if (start > rows)
        throw std::out_of_range("read_fingerprints: start " + std::to_string(start) + " is past the " +
                                std::to_string(rows) + " molecules of the store");
    // Clamped to the rows that exist: with 25000 molecules, start 20000 and count 10000, only 5000
    // rows are read.
    count = std::min(count, rows - start);
    ids.clear();
    smiles.clear();
    ids.reserve(count);
    smiles.reserve(count);
    words.assign(count * _fpSize, 0);
    // One buffer of at most kRowBatch rows is reused for every batch.
    FreeBuffer<TMolData> batch = callocBuffer<TMolData>(std::min(count, kRowBatch));
    std::vector<int> popcounts;
    std::vector<hsize_t> fpIndexes;
    std::vector<std::string> batchIds;
    for (uint64_t first = 0; first < count; first += kRowBatch) {
        const uint64_t n = std::min(kRowBatch, count - first);
        _molDataTable->readRows(start + first, n, batch.get());
        popcounts.resize(n);
        fpIndexes.resize(n);
        batchIds.resize(n);
        for (uint64_t k = 0; k < n; ++k) {
            const TMolData& row = batch[k];
            // Bounded by the field size, because an id or SMILES that fills its field has no
            // terminating NUL.
            batchIds[k].assign(row.id, strnlen(row.id, sizeof(row.id)));
            popcounts[k] = row.popcount;
            fpIndexes[k] = row.fpIndex;
            ids.push_back(batchIds[k]);
            smiles.emplace_back(row.smiles, strnlen(row.smiles, sizeof(row.smiles)));
        }
        // Each batch writes at first*_fpSize, so words follow table order across batches.
        _readRecordWords(popcounts, fpIndexes, batchIds, words.data() + first * _fpSize);
    }
}

void FingerprintStore::readAllFingerprints(uint64_t* words, std::vector<std::string>* ids) {
    _requireOpen("read fingerprints");
    checkLayout();
    std::vector<int> popcounts;
    std::vector<hsize_t> fpIndexes;
    if (ids != nullptr) {
        // Ids are read only when asked for. Either way, popcounts and fpIndexes are indexed by
        // table row.
        _molDataTable->readIdsAndLocations(*ids, popcounts, fpIndexes);
    } else {
        _molDataTable->readLocations(popcounts, fpIndexes);
    }
    const size_t rows = popcounts.size();
    // An empty table returns before the bins group is required to exist.
    if (rows == 0) return;
    const size_t cfp = _CFPSize;
    std::vector<size_t> order(rows);
    std::iota(order.begin(), order.end(), size_t{0});
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return popcounts[a] != popcounts[b] ? popcounts[a] < popcounts[b] : fpIndexes[a] < fpIndexes[b];
    });
    if (!utils::nameExists(_root_group, _popCountBinsGroupName))
        throw std::runtime_error(utils::inconsistencyMessage(_popCountBinsGroupName));
    GroupPtr binsGroup(utils::createOrOpenGroup(_root_group, _popCountBinsGroupName));
    std::vector<uint64_t> piece;
    size_t k = 0;
    while (k < rows) {
        const int popcount = popcounts[order[k]];
        const std::string name = _getPopCountGroupName(popcount);
        if (!utils::nameExists(binsGroup.get(), name)) throw std::runtime_error(utils::inconsistencyMessage(name));
        GroupPtr binGroup(utils::createOrOpenGroup(binsGroup.get(), name));
        const hsize_t binWords = utils::checkedWordDatasetSize(binGroup.get(), fileformat::kCfpData, cfp);
        H5::DataSet dataset = binGroup->openDataSet(fileformat::kCfpData);
        hsize_t pieceStart = 0;
        hsize_t pieceEnd = 0;
        // Within one bin, records come in ascending offset order and are served from a piece of up
        // to kPieceWords/cfp whole records, at least one. With cfp 20, that is 26214 records, or
        // 524280 words, clipped to binWords.
        for (; k < rows && popcounts[order[k]] == popcount; ++k) {
            const size_t row = order[k];
            const hsize_t first = fpIndexes[row];
            // The message names the table row, since this path has no id to report.
            if (first % cfp != 0 || first + cfp > binWords)
                throw std::runtime_error(utils::invalidObjectMessage(
                    "/" + MolDataTable::table_name, "row " + std::to_string(row) + " points at word " +
                                                        std::to_string(first) + " of " + utils::objectPath(dataset) +
                                                        ", outside its records"));
            // The rows of a bin come in file order: the piece moves forward along the records.
            if (first < pieceStart || first + cfp > pieceEnd) {
                pieceStart = first;
                pieceEnd = std::min(binWords, first + std::max<hsize_t>(kPieceWords / cfp, 1) * cfp);
                piece.resize(pieceEnd - pieceStart);
                utils::readWordsAt(dataset, pieceStart, pieceEnd - pieceStart, piece.data());
            }
            const uint64_t* record = piece.data() + (first - pieceStart);
            // Written at row*_fpSize, so words must hold one fingerprint for each table row, in
            // table order. Unlike _readRecordWords, no stored id is checked here.
            std::copy(record + _molIdOffset, record + _CFPPopCountIndex, words + row * _fpSize);
        }
    }
}
