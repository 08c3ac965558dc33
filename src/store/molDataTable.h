#pragma once
// The molecule table "MoleculeDataTable": one row per stored molecule, with an
// id-to-row map that is saved as "MolIdIndexTable" in writable files.

#include <H5Cpp.h>
#include <hdf5_hl.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "format/fileFormat.h"

/// One row of "MoleculeDataTable" (1104 bytes).
typedef struct TMolData {
    char id[64];
    int popcount;
    hsize_t fpIndex;  ///< word offset of the compact fingerprint in its bin's "cfpData"
    char smiles[1024];
} TMolData;

/// One row of "MolIdIndexTable" (72 bytes).
typedef struct TMolIdIndex {
    char id[64];
    uint64_t index;
} TMolIdIndex;

class MolDataTable {
  public:
    static const std::string table_name;
    static const std::string mol_id_index_table_name;

    MolDataTable(H5::Group* root_group, bool table_exist, const std::string& file_mode);
    ~MolDataTable();
    MolDataTable(const MolDataTable&) = delete;
    MolDataTable& operator=(const MolDataTable&) = delete;

    /// Adds nrecord rows; false (nothing changed) when the table API fails.
    bool append(TMolData* moldata, int nrecord);
    /// Makes the id map available: loaded from "MolIdIndexTable" when valid, else built and saved.
    void buildMolIdToIndexMap();
    /// The row index of id as a one-element list, or an empty list (with a notice on stderr).
    std::vector<unsigned long> getIndexOfMolDataFromID(std::string id);
    /// Row index of id, or -1 when unknown; prints nothing. The row found through the map is read
    /// (into *row when given) and must hold id: a saved map that disagrees with the table, or that
    /// lacks the id, is replaced by a map built from the table (and saved again in modes "w" and "a").
    long findRowIndex(const std::string& id, TMolData* row = nullptr);
    /// Rows of many ids at once (-1 for an unknown id), from the id map alone: unlike
    /// findRowIndex, it reads no row to confirm a saved map. Callers that read a molecule's record
    /// check its id there. (molDataTableRows.cpp, like the other whole-table operations below.)
    std::vector<long> findRows(const std::vector<std::string>& ids);
    /// The popcount and fpIndex fields of every row, or of the given rows (ascending, distinct).
    void readLocations(std::vector<int>& popcounts, std::vector<hsize_t>& fpIndexes,
                       const std::vector<hsize_t>* rows = nullptr);
    /// The id, popcount and fpIndex fields of every row (not the SMILES: a tenth of each row).
    void readIdsAndLocations(std::vector<std::string>& ids, std::vector<int>& popcounts,
                             std::vector<hsize_t>& fpIndexes);
    /// Reads count rows from start; throws when the read fails.
    void readRows(hsize_t start, hsize_t count, TMolData* rows);
    /// Sets the fpIndex field of every row from firstRow on to fpIndexes[row].
    void writeFpIndexes(const std::vector<hsize_t>& fpIndexes, hsize_t firstRow);
    /// Removes the rows `removed` (ascending, distinct, at or after firstChanged); every other row
    /// keeps its order and gets the fpIndex fpIndexes[its old position]. Rows before firstChanged
    /// are left as they are. The id map follows, and the saved one is dropped until the next save.
    void removeRows(const std::vector<hsize_t>& removed, const std::vector<hsize_t>& fpIndexes, hsize_t firstChanged);
    /// Whether the id map (built or loaded) holds id; reads nothing.
    bool mapHasId(const std::string& id) const { return _molIdToIndexMap.count(id) != 0; }
    /// Copies the row of id into *molData; leaves it unchanged when id is unknown.
    void getMolDataFromId(std::string id, TMolData* molData);
    /// Appends the ids and SMILES of rows [first, first + count) (clipped to the table) to the two
    /// lists, reading only those two fields in blocks; throws std::runtime_error when a read fails.
    void readStructures(hsize_t first, hsize_t count, std::vector<std::string>& ids,
                        std::vector<std::string>& smiles);
    /// Reads one row by index; false when the read fails.
    bool readRow(hsize_t index, TMolData* molData);
    /// Overwrites the row of id with *molData (same id); the id map stays valid.
    void replaceMolDataForId(std::string id, TMolData* molData);
    bool isMolIdToIndexMapBuilt() const { return _isMolIdToIndexMapBuilt; }
    /// Releases the table's open HDF5 handle; called when the store closes its file.
    void releaseHandles();
    /// Points the table at the root group of a reopened file holding the same content; writable
    /// tells whether that handle accepts writes (the saved id map is written only then).
    void rebind(H5::Group* root_group, bool writable);
    /// The map is built but the file holds no current copy of it.
    bool needsSaving() const { return _isMolIdToIndexMapBuilt && !_serializedMapCurrent && _nrecords > 0; }
    /// Writes "MolIdIndexTable" when the map is built and the file holds no current copy of it
    /// (writable modes only), so that the next opening loads it instead of reading every row.
    void saveMolIdToIndexMap();

    hsize_t _nrecords = 0;

  private:
    void _setupDataTypes();
    herr_t _createTable(TMolData* moldata, int nrecord);
    bool _canWriteSerializedMolIdToIndexMap() const;
    bool _loadMolIdToIndexMapFromH5();
    /// Builds the map from the molecule table itself, ignoring any saved map; save writes it out.
    void _buildMolIdToIndexMapFromTable(bool save);
    bool _writeMolIdToIndexMapToH5();
    void _invalidateSerializedMolIdToIndexMap();
    void _holdTableOpen();

    bool _table_exist = false;
    std::string _file_mode = "r";
    bool _writable = false;  ///< the file handle accepts writes (modes "w" and "a")
    H5::Group* _root_group = nullptr;
    hid_t _loc_id = -1;
    hsize_t NFields = 4;
    size_t _row_total_size_bytes = sizeof(TMolData);
    size_t _row_offset_bytes[4];
    size_t _row_fields_size_bytes[4];
    const char* _field_names[4] = {fileformat::kMoleculeTableFields[0], fileformat::kMoleculeTableFields[1],
                                   fileformat::kMoleculeTableFields[2], fileformat::kMoleculeTableFields[3]};
    hid_t _id_type = -1;
    hid_t _smiles_type = -1;
    hid_t _field_types[4];
    hsize_t _chunk_size = fileformat::kTableChunkRows;
    int _compress = fileformat::kTableCompression;
    std::unordered_map<std::string, unsigned long> _molIdToIndexMap;
    bool _isMolIdToIndexMapBuilt = false;
    /// True when the map was built from the table in this session (not loaded from the saved map).
    bool _isMolIdToIndexMapFromTable = false;
    bool _serializedMapCurrent = false;  ///< "MolIdIndexTable" in the file matches the map
    /// Kept open so that HDF5 keeps the table's chunk cache between the table API's calls, which
    /// open and close the dataset each time (a single-row read would otherwise inflate a whole chunk).
    hid_t _table_dataset = -1;
};
