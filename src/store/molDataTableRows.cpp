// MolDataTable: the operations on many rows at once (lookups of many ids, reads of the record
// locations, and the rewrites that deleting molecules and widening ids make).

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string>
#include <unordered_set>

#include "common/buffer.h"
#include "format/h5_utils.h"
#include "store/molDataTable.h"

namespace {

/// Rows read or written per call by the whole-table passes (about 11 MB of rows).
constexpr hsize_t kRowBatch = 10000;
/// Location fields read per call.
constexpr hsize_t kLocationBatch = 1000000;

// Memory layout for the two location fields of a row; HDF5 fills the members by field name, so
// this struct's offsets need not match the row layout in TMolData.
struct Location {
    int popcount;
    hsize_t fpIndex;
};

// A compound memory type of some fields of the table's rows; HDF5 converts only those fields.
class FieldsType {
  public:
    // H5Tcreate can return a negative id; the destructor then closes nothing, and the first add
    // fails in H5Tinsert and throws.
    explicit FieldsType(size_t size) : _id(H5Tcreate(H5T_COMPOUND, size)) {}
    ~FieldsType() {
        if (_id >= 0) H5Tclose(_id);
    }
    FieldsType(const FieldsType&) = delete;
    FieldsType& operator=(const FieldsType&) = delete;
    // name must be one of the table's field names, since HDF5 matches compound members by name
    // when it converts; offset is the member's place in the memory struct.
    void add(const char* name, size_t offset, hid_t type) {
        if (H5Tinsert(_id, name, offset, type) < 0) throw std::runtime_error(std::string("cannot describe the field ") + name);
    }
    hid_t id() const { return _id; }

  private:
    hid_t _id;
};

// A dataspace id closed on scope exit.
class Space {
  public:
    // Takes ownership of the id and throws on a negative one, so the destructor only ever closes a
    // valid dataspace.
    explicit Space(hid_t id) : _id(id) {
        if (_id < 0) throw std::runtime_error("cannot make an HDF5 dataspace");
    }
    ~Space() { H5Sclose(_id); }
    Space(const Space&) = delete;
    Space& operator=(const Space&) = delete;
    hid_t id() const { return _id; }

  private:
    hid_t _id;
};

// Reads (write = false) or writes count rows from start of the fields in type.
void transferRange(hid_t dataset, hid_t type, hsize_t start, hsize_t count, void* buffer, bool write,
                   const std::string& table) {
    // Returning on zero keeps the write message below from computing start + count - 1, which
    // would wrap around for count 0.
    if (count == 0) return;
    Space fileSpace(H5Dget_space(dataset));
    hsize_t offset[1] = {start}, extent[1] = {count};
    // Selects rows [start, start + count) in the file; the memory side is a plain array of count
    // elements.
    herr_t status = H5Sselect_hyperslab(fileSpace.id(), H5S_SELECT_SET, offset, nullptr, extent, nullptr);
    Space memorySpace(H5Screate_simple(1, extent, nullptr));
    // Both dataspaces exist before the status check, so a failed selection skips the transfer,
    // reaches the error below and still closes both spaces.
    if (status >= 0)
        status = write ? H5Dwrite(dataset, type, memorySpace.id(), fileSpace.id(), H5P_DEFAULT, buffer)
                       : H5Dread(dataset, type, memorySpace.id(), fileSpace.id(), H5P_DEFAULT, buffer);
    // Read failures use the shared read message; write failures name the row range, e.g. start 10
    // and count 5 give "rows 10 to 14".
    if (status < 0) {
        const std::string detail = utils::hdf5ErrorDetail();
        if (!write) throw std::runtime_error(utils::readFailureMessage("/" + table, detail));
        throw std::runtime_error("cannot write rows " + std::to_string(start) + " to " + std::to_string(start + count - 1) +
                                 " of " + table + (detail.empty() ? "" : ": " + detail));
    }
}

// Point selection: buffer element k receives the row points[k], so the buffer must hold
// points.size() elements.
void readPoints(hid_t dataset, hid_t type, const std::vector<hsize_t>& points, void* buffer, const std::string& table) {
    if (points.empty()) return;
    Space fileSpace(H5Dget_space(dataset));
    herr_t status = H5Sselect_elements(fileSpace.id(), H5S_SELECT_SET, points.size(), points.data());
    hsize_t extent[1] = {points.size()};
    Space memorySpace(H5Screate_simple(1, extent, nullptr));
    if (status >= 0) status = H5Dread(dataset, type, memorySpace.id(), fileSpace.id(), H5P_DEFAULT, buffer);
    if (status < 0) throw std::runtime_error(utils::readFailureMessage("/" + table, utils::hdf5ErrorDetail()));
}

// An id that fills all 64 bytes has no terminating NUL; strnlen stops at the field width, so such
// an id becomes a 64-character string.
std::string idOf(const char* field) { return std::string(field, strnlen(field, sizeof(TMolData::id))); }

}  // namespace

// Each id is looked up on its own, so a repeated id gets the same row each time, and an id absent
// from the map keeps -1.
std::vector<long> MolDataTable::findRows(const std::vector<std::string>& ids) {
    // The map is taken as the table's own: a saved one is only loaded with exactly one entry per
    // row, each inside the table, and the store check compares it with the table. Reading each
    // row to confirm it, as findRowIndex does for the row it returns, would decompress a chunk of
    // a thousand rows per id: far more than the lookups it serves.
    buildMolIdToIndexMap();
    std::vector<long> rows(ids.size(), -1);
    for (size_t i = 0; i < ids.size(); ++i) {
        auto it = _molIdToIndexMap.find(ids[i]);
        if (it == _molIdToIndexMap.end()) continue;
        // A map entry at or past the row count would hand out a row beyond the table, so it throws
        // instead of returning it.
        if (it->second >= _nrecords)
            throw std::runtime_error(utils::invalidObjectMessage(
                "/" + mol_id_index_table_name, "molecule '" + ids[i] + "' is mapped to row " +
                                                   std::to_string(it->second) + " of " + std::to_string(_nrecords)));
        rows[i] = static_cast<long>(it->second);
    }
    return rows;
}

void MolDataTable::readIdsAndLocations(std::vector<std::string>& ids, std::vector<int>& popcounts,
                                       std::vector<hsize_t>& fpIndexes) {
    // The id member has the same width as the row's id, so _id_type converts into it directly.
    struct IdLocation {
        char id[sizeof(TMolData::id)];
        int popcount;
        hsize_t fpIndex;
    };
    const hsize_t count = _nrecords;
    // ids grows by emplace_back while the other two lists are filled by row index; a read that
    // throws part way leaves all three partly filled.
    ids.clear();
    ids.reserve(count);
    popcounts.resize(count);
    fpIndexes.resize(count);
    if (count == 0) return;
    FieldsType fieldsType(sizeof(IdLocation));
    fieldsType.add(_field_names[0], offsetof(IdLocation, id), _id_type);
    fieldsType.add(_field_names[1], offsetof(IdLocation, popcount), H5T_NATIVE_INT);
    fieldsType.add(_field_names[2], offsetof(IdLocation, fpIndex), H5T_NATIVE_HSIZE);
    constexpr hsize_t kBatch = 100000;
    // The buffer is no larger than the table: 250 rows allocate 250 entries. For 250,000 rows the
    // loop reads 100,000, 100,000 and then 50,000.
    std::vector<IdLocation> batch(std::min(count, kBatch));
    for (hsize_t start = 0; start < count; start += kBatch) {
        const hsize_t n = std::min(kBatch, count - start);
        transferRange(_table_dataset, fieldsType.id(), start, n, batch.data(), false, table_name);
        for (hsize_t k = 0; k < n; ++k) {
            ids.emplace_back(batch[k].id, strnlen(batch[k].id, sizeof(batch[k].id)));
            popcounts[start + k] = batch[k].popcount;
            fpIndexes[start + k] = batch[k].fpIndex;
        }
    }
}

void MolDataTable::readLocations(std::vector<int>& popcounts, std::vector<hsize_t>& fpIndexes,
                                 const std::vector<hsize_t>* rows) {
    // With a row list, output position k belongs to rows[k]; without one, it belongs to row k.
    const hsize_t count = rows != nullptr ? rows->size() : _nrecords;
    popcounts.resize(count);
    fpIndexes.resize(count);
    if (count == 0) return;
    FieldsType locationType(sizeof(Location));
    locationType.add(_field_names[1], offsetof(Location, popcount), H5T_NATIVE_INT);
    locationType.add(_field_names[2], offsetof(Location, fpIndex), H5T_NATIVE_HSIZE);
    std::vector<Location> batch(std::min(count, kLocationBatch));
    for (hsize_t start = 0; start < count; start += kLocationBatch) {
        const hsize_t n = std::min(kLocationBatch, count - start);
        if (rows == nullptr) {
            transferRange(_table_dataset, locationType.id(), start, n, batch.data(), false, table_name);
        } else {
            // Each block of up to kLocationBatch indexes is copied into its own point list, so the
            // selection and the batch buffer both stay within that bound.
            const std::vector<hsize_t> points(rows->begin() + static_cast<long>(start),
                                              rows->begin() + static_cast<long>(start + n));
            readPoints(_table_dataset, locationType.id(), points, batch.data(), table_name);
        }
        for (hsize_t k = 0; k < n; ++k) {
            popcounts[start + k] = batch[k].popcount;
            fpIndexes[start + k] = batch[k].fpIndex;
        }
    }
}

void MolDataTable::readRows(hsize_t start, hsize_t count, TMolData* rows) {
    if (count == 0) return;
    // The second test catches start + count wrapping past the largest hsize_t, which would
    // otherwise pass the first.
    if (start + count > _nrecords || start + count < start)
        throw std::out_of_range("rows " + std::to_string(start) + " to " + std::to_string(start + count - 1) + " of " +
                                table_name + ", which holds " + std::to_string(_nrecords) + " rows");
    // The table API reads whole rows in the TMolData layout, including the 1024-byte SMILES field.
    if (H5TBread_records(_loc_id, table_name.c_str(), start, count, _row_total_size_bytes, _row_offset_bytes,
                         _row_fields_size_bytes, rows) < 0)
        throw std::runtime_error(utils::readFailureMessage("/" + table_name, utils::hdf5ErrorDetail()));
}

// fpIndexes is indexed by absolute row and must hold at least _nrecords entries; when firstRow >=
// _nrecords nothing is written.
void MolDataTable::writeFpIndexes(const std::vector<hsize_t>& fpIndexes, hsize_t firstRow) {
    FieldsType fpIndexOnly(sizeof(hsize_t));
    fpIndexOnly.add(_field_names[2], 0, H5T_NATIVE_HSIZE);
    for (hsize_t start = firstRow; start < _nrecords; start += kLocationBatch) {
        const hsize_t n = std::min(kLocationBatch, _nrecords - start);
        // HDF5 writes the one field and keeps the others of each row.
        transferRange(_table_dataset, fpIndexOnly.id(), start, n, const_cast<hsize_t*>(fpIndexes.data() + start), true,
                      table_name);
    }
}

void MolDataTable::removeRows(const std::vector<hsize_t>& removed, const std::vector<hsize_t>& fpIndexes,
                              hsize_t firstChanged) {
    if (_nrecords == 0) return;
    // One zeroed buffer of at most kRowBatch rows serves every batch; a small table allocates only
    // its own row count.
    FreeBuffer<TMolData> batch = callocBuffer<TMolData>(std::min(_nrecords, kRowBatch));
    std::unordered_set<std::string> removedIds;
    size_t next = 0;  // the next removed row to meet
    // cursor is the next write position: firstChanged plus the rows kept so far.
    hsize_t cursor = firstChanged;
    // The kept rows move forward in place a batch at a time: the write position never passes the
    // read position.
    for (hsize_t start = firstChanged; start < _nrecords; start += kRowBatch) {
        const hsize_t n = std::min(kRowBatch, _nrecords - start);
        readRows(start, n, batch.get());
        hsize_t kept = 0;
        for (hsize_t k = 0; k < n; ++k) {
            const hsize_t row = start + k;
            while (next < removed.size() && removed[next] < row) ++next;
            // removed is ascending, so next only moves forward across the whole pass; entries
            // below firstChanged are passed over by the loop above.
            if (next < removed.size() && removed[next] == row) {
                removedIds.insert(idOf(batch[k].id));
                continue;
            }
            // Kept rows are packed to the front of the batch; kept never exceeds k, so no row is
            // overwritten before it is read.
            if (kept != k) batch[kept] = batch[k];
            // The new fpIndex is looked up by the row's old position. Example: 5 rows,
            // firstChanged 1, removed {2}: old rows 1, 3 and 4 are written at 1, 2 and 3, and
            // cursor ends at 4.
            batch[kept].fpIndex = fpIndexes[row];
            ++kept;
        }
        if (kept > 0 && H5TBwrite_records(_loc_id, table_name.c_str(), cursor, kept, _row_total_size_bytes,
                                          _row_offset_bytes, _row_fields_size_bytes, batch.get()) < 0)
            throw std::runtime_error("cannot write rows " + std::to_string(cursor) + " to " +
                                     std::to_string(cursor + kept - 1) + " of " + table_name);
        cursor += kept;
    }
    // Shrinking the extent to cursor drops the rows past the last kept one, which still hold stale
    // copies.
    hsize_t extent[1] = {cursor};
    if (H5Dset_extent(_table_dataset, extent) < 0)
        throw std::runtime_error("cannot shrink " + table_name + " to " + std::to_string(cursor) + " rows");
    // Removed ids leave the map; every other entry moves down by the number of removed rows below
    // it. Example: removed {2, 5}, an entry at 7: lower_bound returns 2, so it becomes 5.
    if (_isMolIdToIndexMapBuilt) {
        for (auto it = _molIdToIndexMap.begin(); it != _molIdToIndexMap.end();) {
            if (removedIds.count(it->first) != 0) {
                it = _molIdToIndexMap.erase(it);
                continue;
            }
            const hsize_t below = static_cast<hsize_t>(std::lower_bound(removed.begin(), removed.end(), it->second) -
                                                       removed.begin());
            it->second -= below;
            ++it;
        }
    }
    // _nrecords changes only after every write and the shrink have succeeded; a throw earlier
    // leaves the old count in place.
    _nrecords = cursor;
    // With the saved map marked out of date, needsSaving reports true while the map is built and
    // rows remain, so the next save rewrites it.
    _invalidateSerializedMolIdToIndexMap();
    _serializedMapCurrent = false;
}
