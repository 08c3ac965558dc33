/*
 * Keeps a store's molecule table, whose fixed 1104-byte rows are read and written through HDF5's
 * table calls and direct dataset reads, and maps molecule ids to row numbers. The map is loaded
 * from the saved id index table when that has exactly one in-range row per distinct id; otherwise
 * it is rebuilt by scanning only the id field and saved when the store is writable. findRowIndex
 * checks every hit against the row itself, and a map loaded from the saved index is replaced by a
 * table scan on any mismatch or miss. The table's dataset stays open between calls, with its own
 * chunk cache, until releaseHandles or rebind.
 */
#include "store/molDataTable.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "common/buffer.h"
#include "format/h5_utils.h"
#include "format/fileFormat.h"
#include "common/messages.h"

#include "format/h5_utils.h"

// The H5TB calls and the partial-field memory types below take this struct as the record layout,
// so a layout change fails to compile instead of misreading rows.
static_assert(sizeof(TMolData) == 1104, "molecule table rows are 1104 bytes in the file");
static_assert(offsetof(TMolData, popcount) == 64 && offsetof(TMolData, fpIndex) == 72 &&
                  offsetof(TMolData, smiles) == 80,
              "molecule table field offsets are part of the file format");
static_assert(sizeof(TMolIdIndex) == 72, "id index rows are 72 bytes in the file");

const std::string MolDataTable::table_name = fileformat::kMoleculeTable;
const std::string MolDataTable::mol_id_index_table_name = fileformat::kMolIdIndexTable;

namespace {

// Bounds the id scan buffer: 1,000,000 rows of 64 bytes is 64 MB at most.
constexpr hsize_t kMapBuildBatchRows = 1000000;
// Offsets and sizes of the saved index rows, shared by its read and its write.
const size_t kIndexOffsets[2] = {offsetof(TMolIdIndex, id), offsetof(TMolIdIndex, index)};
const size_t kIndexSizes[2] = {sizeof(TMolIdIndex::id), sizeof(TMolIdIndex::index)};

// What H5TBmake_table makes (a chunked compound dataset, deflated when compress is set, with the
// table attributes "CLASS", "VERSION", "TITLE" and "FIELD_<n>_NAME"), plus HDF5's Fletcher32
// checksum on every chunk, which that call cannot add. The table API and every HDF5 reader read it
// as any table; a damaged chunk makes its read fail instead of returning wrong rows.
herr_t makeChecksummedTable(const char* title, hid_t loc, const char* name, hsize_t nfields, hsize_t nrecords,
                            size_t typeSize, const char* const* fieldNames, const size_t* offsets,
                            const hid_t* types, hsize_t chunkSize, int compress, const void* data) {
    // Stays -1 unless every step succeeds; each step runs only while ok holds, and every handle
    // created is closed at the end either way.
    herr_t status = -1;
    hid_t tid = H5Tcreate(H5T_COMPOUND, typeSize);
    hsize_t dims[1] = {nrecords};
    // An unlimited maximum lets H5TBappend_records extend the table later; HDF5 requires chunking
    // for it.
    hsize_t maxDims[1] = {H5S_UNLIMITED};
    hid_t sid = H5Screate_simple(1, dims, maxDims);
    hid_t plist = H5Pcreate(H5P_DATASET_CREATE);
    hid_t did = -1;
    bool ok = tid >= 0 && sid >= 0 && plist >= 0;
    for (hsize_t i = 0; ok && i < nfields; ++i) ok = H5Tinsert(tid, fieldNames[i], offsets[i], types[i]) >= 0;
    ok = ok && H5Pset_chunk(plist, 1, &chunkSize) >= 0;
    if (ok && compress) ok = H5Pset_deflate(plist, 6) >= 0;
    // Added after deflate, so it comes later in the filter pipeline.
    ok = ok && H5Pset_fletcher32(plist) >= 0;
    if (ok) did = H5Dcreate2(loc, name, tid, sid, H5P_DEFAULT, plist, H5P_DEFAULT);
    ok = ok && did >= 0;
    // With no rows or no data the table is created empty and nothing is written.
    if (ok && nrecords > 0 && data != nullptr) ok = H5Dwrite(did, tid, H5S_ALL, H5S_ALL, H5P_DEFAULT, data) >= 0;
    // These attributes are what make the H5TB calls accept the dataset as a table.
    ok = ok && H5LTset_attribute_string(loc, name, "CLASS", "TABLE") >= 0 &&
         H5LTset_attribute_string(loc, name, "VERSION", "3.0") >= 0 &&
         H5LTset_attribute_string(loc, name, "TITLE", title) >= 0;
    for (hsize_t i = 0; ok && i < nfields; ++i) {
        const std::string attribute = "FIELD_" + std::to_string(i) + "_NAME";
        ok = H5LTset_attribute_string(loc, name, attribute.c_str(), fieldNames[i]) >= 0;
    }
    if (ok) status = 0;
    if (did >= 0) H5Dclose(did);
    if (plist >= 0) H5Pclose(plist);
    if (sid >= 0) H5Sclose(sid);
    if (tid >= 0) H5Tclose(tid);
    return status;
}

// Ids fill a 64-byte field that need not end in a NUL: strnlen stops at 64, so "abc" followed by
// NULs gives "abc" and a full 64-character id is kept whole.
std::string idOf(const char (&field)[64]) { return std::string(field, strnlen(field, sizeof(field))); }

}  // namespace

MolDataTable::MolDataTable(H5::Group* root_group, bool table_exist, const std::string& file_mode)
    : _row_offset_bytes{offsetof(TMolData, id), offsetof(TMolData, popcount), offsetof(TMolData, fpIndex),
                        offsetof(TMolData, smiles)},
      _row_fields_size_bytes{sizeof(TMolData::id), sizeof(TMolData::popcount), sizeof(TMolData::fpIndex),
                             sizeof(TMolData::smiles)} {
    _file_mode = file_mode;
    // Only the "w" and "a" modes may write; rebind can narrow this but never widen it.
    _writable = file_mode == "w" || file_mode == "a";
    _root_group = root_group;
    _loc_id = root_group->getId();
    _setupDataTypes();
    _table_exist = table_exist;
    // An existing table is checked in order: its info, its field count, that it opens, then its
    // record size.
    if (_table_exist) {
        // A table that cannot be read is a damaged file, never an empty store.
        hsize_t nfields = 0, nrecords = 0;
        if (H5TBget_table_info(_loc_id, table_name.c_str(), &nfields, &nrecords) < 0)
            throw std::runtime_error(utils::invalidObjectMessage("/" + table_name, "its table information cannot be read"));
        if (nfields != NFields)
            throw std::runtime_error(utils::invalidObjectMessage(
                "/" + table_name, std::to_string(nfields) + " fields instead of " + std::to_string(NFields)));
        // Set before the table is opened, since every later read and append relies on it.
        _nrecords = nrecords;
        _holdTableOpen();
        if (_table_dataset < 0)
            throw std::runtime_error(utils::invalidObjectMessage("/" + table_name, "the table cannot be opened"));
        hid_t type = H5Dget_type(_table_dataset);
        const size_t recordSize = type >= 0 ? H5Tget_size(type) : 0;
        if (type >= 0) H5Tclose(type);
        if (recordSize != sizeof(TMolData)) {
            // A throwing constructor runs no destructor, so the open dataset is closed here.
            releaseHandles();
            throw std::runtime_error(utils::invalidObjectMessage(
                "/" + table_name, "records of " + std::to_string(recordSize) + " bytes instead of " +
                                      std::to_string(sizeof(TMolData))));
        }
    }
}

// Opening is idempotent: an open handle is kept as it is.
void MolDataTable::_holdTableOpen() {
    if (_table_dataset >= 0) return;
    // Rows are compressed in chunks of 1000 (1.1 MB inflated): a cache of up to 128 chunks keeps
    // repeated lookups from inflating the same chunks again. Memory is only taken as chunks are read.
    hid_t access = H5Pcreate(H5P_DATASET_ACCESS);
    // 128 chunks of 1000 rows plus 4096 bytes each is 128 × 1,108,096 = 141,836,288 bytes; the
    // weight 1.0 makes fully read chunks the first evicted.
    H5Pset_chunk_cache(access, 12421, 128 * (sizeof(TMolData) * 1000 + 4096), 1.0);
    _table_dataset = H5Dopen2(_loc_id, table_name.c_str(), access);
    H5Pclose(access);
}

// Closes the old handle before taking the new group, and reopens only a table already known to
// exist.
void MolDataTable::rebind(H5::Group* root_group, bool writable) {
    releaseHandles();
    _writable = writable && (_file_mode == "w" || _file_mode == "a");
    _root_group = root_group;
    _loc_id = root_group->getId();
    if (_table_exist) _holdTableOpen();
}

// Writes the id index only when this table may write and needsSaving() asks for it.
void MolDataTable::saveMolIdToIndexMap() {
    if (_writable && needsSaving()) _writeMolIdToIndexMapToH5();
}

// Resets to -1 so a second call, or the destructor after it, closes nothing twice.
void MolDataTable::releaseHandles() {
    if (_table_dataset >= 0) H5Dclose(_table_dataset);
    _table_dataset = -1;
}

MolDataTable::~MolDataTable() {
    releaseHandles();
    if (_id_type >= 0) H5Tclose(_id_type);
    if (_smiles_type >= 0) H5Tclose(_smiles_type);
}

// Fixed-length strings of 64 and 1024 bytes, matching the id and smiles fields; the order of
// _field_types must follow the field names and offsets.
void MolDataTable::_setupDataTypes() {
    _id_type = H5Tcopy(H5T_C_S1);
    H5Tset_size(_id_type, 64);
    _smiles_type = H5Tcopy(H5T_C_S1);
    H5Tset_size(_smiles_type, 1024);
    _field_types[0] = _id_type;
    _field_types[1] = H5T_NATIVE_INT;
    _field_types[2] = H5T_NATIVE_HSIZE;
    _field_types[3] = _smiles_type;
}

// Creates the table with its first rows; only on success is it marked existing and held open.
herr_t MolDataTable::_createTable(TMolData* moldata, int nrecord) {
    herr_t status = makeChecksummedTable(table_name.c_str(), _loc_id, table_name.c_str(), NFields, nrecord,
                                         _row_total_size_bytes, _field_names, _row_offset_bytes, _field_types,
                                         _chunk_size, _compress, moldata);
    if (status >= 0) {
        _table_exist = true;
        _holdTableOpen();
    }
    return status;
}

// The first append creates the table; later ones extend it, and false reports either failure.
bool MolDataTable::append(TMolData* moldata, int nrecord) {
    if (_table_exist) {
        if (H5TBappend_records(_loc_id, table_name.c_str(), nrecord, _row_total_size_bytes, _row_offset_bytes,
                               _row_fields_size_bytes, moldata) < 0)
            return false;
    } else if (_createTable(moldata, nrecord) < 0) {
        return false;
    }
    // A built map grows with the new rows instead of being read again from the whole table: the
    // writers keep it for the session to refuse ids that are already stored.
    if (_isMolIdToIndexMapBuilt) {
        // New rows start at the old row count: with 10 rows, appending 3 gives indices 10, 11 and
        // 12; a repeated id keeps its last row.
        for (int i = 0; i < nrecord; ++i) _molIdToIndexMap[idOf(moldata[i].id)] = _nrecords + static_cast<hsize_t>(i);
        // The saved index is deleted only on the first append after it was current; later appends
        // find it already stale.
        if (_serializedMapCurrent) _invalidateSerializedMolIdToIndexMap();
        _serializedMapCurrent = false;
    } else {
        // An unbuilt map holds nothing worth keeping; buildMolIdToIndexMap reads it afresh.
        _molIdToIndexMap.clear();
    }
    // Updated only after the map used the old count as the first new index.
    _nrecords += nrecord;
    return true;
}

bool MolDataTable::_canWriteSerializedMolIdToIndexMap() const { return _writable; }

// Deletes the saved index link if present, throwing when the delete fails, so no stale index
// outlives a change to the table.
void MolDataTable::_invalidateSerializedMolIdToIndexMap() {
    if (!_canWriteSerializedMolIdToIndexMap()) return;
    if (utils::nameExists(_root_group, mol_id_index_table_name) &&
        H5Ldelete(_loc_id, mol_id_index_table_name.c_str(), H5P_DEFAULT) < 0)
        throw std::runtime_error("Failed to delete the stale " + mol_id_index_table_name);
}

bool MolDataTable::_loadMolIdToIndexMapFromH5() {
    // An empty table has an empty map, whatever is saved.
    if (_nrecords == 0) {
        _molIdToIndexMap.clear();
        return true;
    }
    if (!utils::nameExists(_root_group, mol_id_index_table_name)) return false;
    hsize_t nfields = 0, nrecords = 0;
    if (H5TBget_table_info(_loc_id, mol_id_index_table_name.c_str(), &nfields, &nrecords) < 0) return false;
    // A row count unlike the table's means the saved index predates later appends.
    if (nfields != 2 || nrecords != _nrecords) return false;
    FreeBuffer<TMolIdIndex> records = callocBuffer<TMolIdIndex>(nrecords);
    if (H5TBread_records(_loc_id, mol_id_index_table_name.c_str(), 0, nrecords, sizeof(TMolIdIndex), kIndexOffsets,
                         kIndexSizes, records.get()) < 0)
        return false;
    _molIdToIndexMap.clear();
    _molIdToIndexMap.reserve(nrecords);
    bool usable = true;
    // Stops at the first index past the table; duplicate ids shrink the map below nrecords, and
    // both cases are rejected below.
    for (hsize_t i = 0; i < nrecords && usable; ++i) {
        usable = records[i].index < _nrecords;
        _molIdToIndexMap[idOf(records[i].id)] = records[i].index;
    }
    // One row per distinct id, each pointing inside the table; anything else is rebuilt.
    if (!usable || _molIdToIndexMap.size() != nrecords) {
        _molIdToIndexMap.clear();
        return false;
    }
    return true;
}

void MolDataTable::buildMolIdToIndexMap() {
    if (_isMolIdToIndexMapBuilt) return;
    if (_loadMolIdToIndexMapFromH5()) {
        _isMolIdToIndexMapBuilt = true;
        // A loaded map is authoritative only for an empty table; otherwise misses and mismatches
        // send findRowIndex back to the table.
        _isMolIdToIndexMapFromTable = _nrecords == 0;
        // The saved index just read matches the map, unless the table is empty.
        _serializedMapCurrent = _nrecords > 0;
        return;
    }
    _buildMolIdToIndexMapFromTable(true);
}

void MolDataTable::_buildMolIdToIndexMapFromTable(bool save) {
    messages::progress(" Building map for molecule Id to index in molecule data table...");
    _molIdToIndexMap.clear();
    _molIdToIndexMap.reserve(_nrecords);
    // Only the "ID" field is read: 64 bytes per row instead of the whole 1104-byte row.
    const hsize_t batchRows = std::min(_nrecords, kMapBuildBatchRows);
    using IdField = char[sizeof(TMolData::id)];
    // The buffer holds one batch; a table under a million rows takes a buffer of its own size.
    FreeBuffer<IdField> ids = callocBuffer<IdField>(batchRows);
    // A memory type of the "ID" field alone: the library converts only that field of each row. The
    // read goes straight to the dataset so that a failure keeps its cause on the error stack.
    hid_t idOnly = H5Tcreate(H5T_COMPOUND, sizeof(IdField));
    // The member takes the file field's name, which is how HDF5 matches it, so only the id bytes
    // of each row are converted.
    H5Tinsert(idOnly, _field_names[0], 0, _id_type);
    hid_t fileSpace = H5Dget_space(_table_dataset);
    for (hsize_t i = 0; i < _nrecords; i += kMapBuildBatchRows) {
        const hsize_t num_to_read = std::min(_nrecords - i, kMapBuildBatchRows);
        hsize_t start[1] = {i}, count[1] = {num_to_read};
        hid_t memSpace = H5Screate_simple(1, count, nullptr);
        herr_t status = H5Sselect_hyperslab(fileSpace, H5S_SELECT_SET, start, nullptr, count, nullptr);
        if (status >= 0) status = H5Dread(_table_dataset, idOnly, memSpace, fileSpace, H5P_DEFAULT, ids.get());
        // Taken before H5Sclose, whose call would start a fresh error stack and lose the read's
        // cause.
        const std::string detail = status < 0 ? utils::hdf5ErrorDetail() : "";
        H5Sclose(memSpace);
        if (status < 0) {
            H5Sclose(fileSpace);
            H5Tclose(idOnly);
            _molIdToIndexMap.clear();
            throw std::runtime_error(utils::readFailureMessage("/" + table_name, detail) +
                                     " (while building the molecule id map)");
        }
        // A repeated id in the table maps to its last row.
        for (hsize_t j = 0; j < num_to_read; ++j) _molIdToIndexMap[idOf(ids[j])] = i + j;
    }
    H5Sclose(fileSpace);
    H5Tclose(idOnly);
    _isMolIdToIndexMapBuilt = true;
    _isMolIdToIndexMapFromTable = true;
    // findRowIndex passes false and saves only when the rebuilt map differs.
    if (save) _writeMolIdToIndexMapToH5();
    messages::progress(" ... finished building map.");
}

bool MolDataTable::_writeMolIdToIndexMapToH5() {
    if (!_canWriteSerializedMolIdToIndexMap()) return false;
    // An empty map writes no index table.
    if (_molIdToIndexMap.empty()) return true;
    // Creating a dataset under an existing name fails, so the old index is deleted first.
    _invalidateSerializedMolIdToIndexMap();
    const size_t count = _molIdToIndexMap.size();
    FreeBuffer<TMolIdIndex> records = callocBuffer<TMolIdIndex>(count);
    size_t i = 0;
    for (const auto& entry : _molIdToIndexMap) {
        // Records are zero-filled and at most 63 bytes are copied, so each stored id ends in a
        // NUL.
        std::memcpy(records[i].id, entry.first.data(), std::min<size_t>(entry.first.size(), 63));
        records[i].index = entry.second;
        ++i;
    }
    hid_t idType = H5Tcopy(H5T_C_S1);
    H5Tset_size(idType, 64);
    hid_t types[2] = {idType, H5T_NATIVE_UINT64};
    const char* names[2] = {fileformat::kMolIdIndexTableFields[0], fileformat::kMolIdIndexTableFields[1]};
    herr_t status = makeChecksummedTable(mol_id_index_table_name.c_str(), _loc_id,
                                         mol_id_index_table_name.c_str(), 2, count, sizeof(TMolIdIndex), names,
                                         kIndexOffsets, types, _chunk_size, _compress, records.get());
    H5Tclose(idType);
    // The index counts as current only after a successful write.
    _serializedMapCurrent = status >= 0;
    return status >= 0;
}

// Returns the row of id, or -1, copying the row into row when found; the loop runs at most twice,
// since after a rebuild the map comes from the table and every path returns or throws.
long MolDataTable::findRowIndex(const std::string& id, TMolData* row) {
    buildMolIdToIndexMap();
    for (;;) {
        auto it = _molIdToIndexMap.find(id);
        if (it != _molIdToIndexMap.end()) {
            TMolData found;
            std::memset(&found, 0, sizeof(found));
            if (it->second >= _nrecords || !readRow(it->second, &found))
                throw std::runtime_error(utils::invalidObjectMessage(
                    "/" + table_name, "row " + std::to_string(it->second) + " of molecule '" + id + "' cannot be read"));
            // The stored row must carry the id itself, not just a row the map points at.
            if (idOf(found.id) == id) {
                if (row != nullptr) *row = found;
                return static_cast<long>(it->second);
            }
            // A table-built map that disagrees with its own table cannot be repaired by another
            // scan.
            if (_isMolIdToIndexMapFromTable)
                throw std::runtime_error(utils::invalidObjectMessage(
                    "/" + table_name, "row " + std::to_string(it->second) + " holds '" + idOf(found.id) +
                                          "' where molecule '" + id + "' was found"));
        } else if (_isMolIdToIndexMapFromTable) {
            // A table-built map lists every stored id, so a miss means the molecule is absent.
            return -1;
        }
        // The saved map disagrees with the table, or lacks the id (a new molecule, or a tampered
        // entry): only the table can tell, and the saved map is replaced when it was wrong.
        if (it != _molIdToIndexMap.end())
            messages::warning("Warning: " + mol_id_index_table_name + " does not match " + table_name +
                              "; rebuilding the molecule id map");
        // The old map is kept aside to tell whether the saved index was wrong.
        std::unordered_map<std::string, unsigned long> loaded;
        loaded.swap(_molIdToIndexMap);
        _isMolIdToIndexMapBuilt = false;
        _buildMolIdToIndexMapFromTable(false);
        if (loaded != _molIdToIndexMap) {
            // A store that is not writing yet saves the repaired map when it publishes.
            _serializedMapCurrent = false;
            // Outside write mode this returns early, leaving _serializedMapCurrent false so the
            // repaired map is saved later.
            _writeMolIdToIndexMapToH5();
        }
    }
}

// Gives one row index, or an empty vector with a warning.
std::vector<unsigned long> MolDataTable::getIndexOfMolDataFromID(std::string id) {
    const long row = findRowIndex(id);
    if (row >= 0) return {static_cast<unsigned long>(row)};
    messages::warning("Molecule id '" + id + "' not found in molecule data table");
    return {};
}

void MolDataTable::readStructures(hsize_t first, hsize_t count, std::vector<std::string>& ids,
                                  std::vector<std::string>& smiles) {
    // Results are appended to ids and smiles; a start past the end adds nothing, and count is cut
    // to the rows left.
    if (first >= _nrecords) return;
    count = std::min(count, _nrecords - first);
    _holdTableOpen();
    if (_table_dataset < 0)
        throw std::runtime_error(utils::invalidObjectMessage("/" + table_name, "the table cannot be opened"));
    // A memory type of the two fields alone: HDF5 converts 1088 of the 1104 bytes of each row, and
    // a block of rows is one read instead of a row-table call per molecule.
    struct Structure {
        char id[sizeof(TMolData::id)];
        char smiles[sizeof(TMolData::smiles)];
    };
    // A block is at most 16384 rows of 1088 bytes, 17,825,792 bytes.
    constexpr hsize_t kBlockRows = 16384;
    FreeBuffer<Structure> block = callocBuffer<Structure>(std::min(count, kBlockRows));
    hid_t twoFields = H5Tcreate(H5T_COMPOUND, sizeof(Structure));
    H5Tinsert(twoFields, _field_names[0], offsetof(Structure, id), _id_type);
    H5Tinsert(twoFields, _field_names[3], offsetof(Structure, smiles), _smiles_type);
    hid_t fileSpace = H5Dget_space(_table_dataset);
    ids.reserve(ids.size() + count);
    smiles.reserve(smiles.size() + count);
    for (hsize_t i = first; i < first + count; i += kBlockRows) {
        const hsize_t rows = std::min(first + count - i, kBlockRows);
        hsize_t start[1] = {i}, extent[1] = {rows};
        hid_t memSpace = H5Screate_simple(1, extent, nullptr);
        herr_t status = H5Sselect_hyperslab(fileSpace, H5S_SELECT_SET, start, nullptr, extent, nullptr);
        if (status >= 0) status = H5Dread(_table_dataset, twoFields, memSpace, fileSpace, H5P_DEFAULT, block.get());
        const std::string detail = status < 0 ? utils::hdf5ErrorDetail() : "";
        H5Sclose(memSpace);
        if (status < 0) {
            H5Sclose(fileSpace);
            H5Tclose(twoFields);
            throw std::runtime_error(utils::readFailureMessage("/" + table_name, detail) +
                                     " (while reading the stored structures)");
        }
        for (hsize_t j = 0; j < rows; ++j) {
            ids.push_back(idOf(block[j].id));
            // Like the id, the 1024-byte smiles field is cut at its first NUL or kept whole.
            smiles.emplace_back(block[j].smiles, strnlen(block[j].smiles, sizeof(block[j].smiles)));
        }
    }
    H5Sclose(fileSpace);
    H5Tclose(twoFields);
}

// Reads all four fields of one row; false reports a failed read.
bool MolDataTable::readRow(hsize_t index, TMolData* molData) {
    return H5TBread_records(_loc_id, table_name.c_str(), index, 1, _row_total_size_bytes, _row_offset_bytes,
                            _row_fields_size_bytes, molData) >= 0;
}

void MolDataTable::getMolDataFromId(std::string id, TMolData* molData) {
    // On a miss molData is left as the caller passed it.
    if (findRowIndex(id, molData) < 0)
        messages::warning("Molecule id '" + id + "' not found in molecule data table");
}

// Overwrites the row in place, with a warning and no write when the id is unknown.
void MolDataTable::replaceMolDataForId(std::string id, TMolData* molData) {
    const long row = findRowIndex(id);
    if (row < 0) {
        messages::warning("Molecule id '" + id + "' not found in molecule data table");
        return;
    }
    const std::vector<unsigned long> index{static_cast<unsigned long>(row)};
    // The row keeps its position and its id, so the id map (in memory and in the file) stays valid.
    if (H5TBwrite_records(_loc_id, table_name.c_str(), index[0], 1, _row_total_size_bytes, _row_offset_bytes,
                          _row_fields_size_bytes, molData) < 0)
        throw std::runtime_error("Failed to write row " + std::to_string(index[0]) + " of " + table_name);
}
