#pragma once
// FingerprintStore: one open database file (modes "w", "a", "r").

#include <H5Cpp.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "store/fileTransaction.h"
#include "common/buffer.h"
#include "format/fileFormat.h"
#include "common/layout.h"
#include "common/lib.h"
#include "store/molDataTable.h"
#include "store/moleculeColumns.h"

class InnerClusteringAgent;
namespace memberblocks {
class MemberBlockReader;
}
struct ClusteringRun;
class FPSearchEngine;

/// Thrown when the database file does not exist.
class FileNotFoundException : public std::runtime_error {
  public:
    explicit FileNotFoundException(const std::string& message) : std::runtime_error(message) {}
};

/// The message of FileNotFoundException for a missing database file.
std::string databaseFileNotFoundMessage(const std::string& filename);

/// (id, fingerprint as a '0'/'1' text, SMILES) per molecule.
using FingerprintTuples = std::vector<std::tuple<std::string, std::string, std::string>>;
/// (id, fingerprint words, SMILES) per molecule: getFPBitsSize() / 64 words in the store's layout
/// (bit b in word b / 64 under the mask 1 << (63 - b % 64)), which stay the caller's.
using FingerprintWordTuples = std::vector<std::tuple<std::string, const uint64_t*, std::string>>;

/// The values of some data columns for a list of ids (FingerprintStore::getColumnsForIds).
struct ColumnLookup {
    std::vector<moleculecolumns::ColumnSpec> columns;  ///< the columns read, in the order asked for
    std::vector<moleculecolumns::ColumnData> values;   ///< per column, one value per id (missing for unknown ids)
    std::vector<bool> found;                           ///< per id, whether it is stored
};

class FingerprintStore {
  public:
    FingerprintStore(const std::string& filename, int molIdMaxLength, std::string mode, int fpSize,
                     std::string fp_params, std::string info, float clusterThreshold, std::string clusterMode,
                     bool clusterParallel, bool safeWrites = true);
    ~FingerprintStore();
    FingerprintStore(const FingerprintStore&) = delete;
    FingerprintStore& operator=(const FingerprintStore&) = delete;

    /// Publishes the store's changes (see commit) and releases every handle; safe to call again.
    void close();
    /// Throws away every change since the last commit and releases every handle, publishing
    /// nothing: a store opened in mode "w" and never committed leaves the file as it was before
    /// (the old file, or none). Safe writes only; safe to call again.
    void discard();
    bool isOpen() const { return _file != nullptr; }
    /// Makes every change made so far durable and visible in the file, atomically (safe writes);
    /// with safe writes off it only flushes the library's buffers to the file.
    void commit();
    bool safeWrites() const { return _safeWrites; }
    /// Closes (and so publishes) every store of this process that is open for writing; for the
    /// interpreter's exit, where objects may never be destroyed. The caller holds the HDF5 lock.
    static void closeAllWriters();

    bool magicNumberExists();
    bool setMagicNumber();
    bool setInfo(std::string info);

    int getMolIdMaxLength() const { return _molIdMaxLength; }
    /// Throws "... has an invalid fingerprint layout" when the stored fpSize is too large to give a bit count.
    int getFPBitsSize() const;
    float getInnerClusteringThreshold() const { return _innerClusteringThreshold; }
    std::string getFingerprintParameters() const { return _fp_params; }
    std::string getInfo() const { return _info; }
    /// The shard identity text of a store that is a shard of a sharded folder (empty otherwise).
    std::string getShardIdentity() const { return _shardIdentity; }
    /// Records the shard identity text in the pending transaction (see fileformat::writeShardIdentity).
    void setShardIdentity(const std::string& identity);
    /// The library identity text of the base file of a library with segments (empty otherwise).
    std::string getLibraryIdentity() const { return _libraryIdentity; }
    /// Records the library identity text in the pending transaction (see fileformat::writeLibraryIdentity).
    void setLibraryIdentity(const std::string& identity);
    uint64_t getNumberOfMolecules() const;
    std::vector<int> getPopCountBins() const { return _popCountBins; }
    /// The word layout as stored in the file (check consistent() before trusting a file opened read-only).
    FingerprintLayout layout() const { return {_molIdOffset, _fpSize, _CFPPopCountIndex, _CFPSize}; }

    std::string _getPopCountGroupName(int popCount) const;

    /// Throws "... has an invalid fingerprint layout: <why>" unless the layout attributes are
    /// consistent and small enough for every product computed from them.
    void checkLayout() const;

    // Appending and updating; the texts are read as utils::fingerprintTextToWords reads them.
    // Column values come one per molecule, in the order of the molecules. An update with
    // publish = true is a transaction of its own that re-clusters the bins it touched; with
    // publish = false it joins the pending transaction and leaves the touched bins marked as not
    // clustered, for a clustering run before the next commit.
    void AppendFingerprints(FingerprintTuples fingerprints,
                            const moleculecolumns::ColumnValues& columns = moleculecolumns::ColumnValues());
    void updateFingerprints(FingerprintTuples fingerprints,
                            const moleculecolumns::ColumnValues& columns = moleculecolumns::ColumnValues(),
                            bool publish = true);
    void appendFingerprintWords(const FingerprintWordTuples& molecules,
                                const moleculecolumns::ColumnValues& columns = moleculecolumns::ColumnValues());
    void updateFingerprintWords(const FingerprintWordTuples& molecules,
                                const moleculecolumns::ColumnValues& columns = moleculecolumns::ColumnValues(),
                                bool publish = true);

    // Molecule data columns (fpstoreColumns.cpp).
    /// Declares new columns after the existing ones, each missing for the molecules stored; a
    /// store's first column makes it format version 2. Refuses bad names (std::invalid_argument)
    /// before writing; joins the pending transaction like an append.
    void defineColumns(const std::vector<moleculecolumns::ColumnSpec>& columns);
    /// The declared columns, in order.
    std::vector<moleculecolumns::ColumnSpec> columns();
    /// Sets the values of declared columns for stored molecules, one value per id in the order of
    /// ids; the other columns and molecules keep theirs. Refuses (std::invalid_argument) an id
    /// given twice or not stored and values that do not fit their column, before writing. With
    /// publish = true a transaction of its own, else it joins the pending one (after
    /// defineColumns, say, so that both are published together by commit).
    void setColumnValues(const std::vector<std::string>& ids, const moleculecolumns::ColumnValues& columns,
                         bool publish = true);
    /// The values of the named columns (every column when names is empty) for each id;
    /// std::invalid_argument for a name that is not declared.
    ColumnLookup getColumnsForIds(const std::vector<std::string>& ids, const std::vector<std::string>& names);

    /// Deletes the molecules of the ids from their bins and clusters, the molecule table, the id
    /// index and the columns. Returns the ids not stored, in the order given (fpstoreDelete.cpp).
    /// With publish = true a transaction of its own (what is pending is committed first); with
    /// publish = false it joins the pending transaction. Ids none of which is stored change
    /// nothing, not even a commit.
    std::vector<std::string> deleteIds(const std::vector<std::string>& ids, bool publish = true);

    /// The longest id the records hold, in bytes (fpstoreWiden.cpp).
    int idCapacity() const;
    /// Makes the records hold ids of maxChars bytes: every record is rewritten with more id words.
    /// With publish = true a transaction of its own; with publish = false it joins the pending
    /// transaction (so that a writer can widen right before appending a longer id and publish both
    /// at once, or discard both). Does nothing, not even a commit, when the records already hold
    /// such ids. Returns getMolIdMaxLength() afterwards.
    int widenIds(int maxChars, bool publish = true);

    // Reading stored fingerprints, in any mode (fingerprintLookup.cpp).
    /// The fingerprint words (getFPBitsSize() / 64 per id, zeros for an unknown id) into words;
    /// returns whether each id is stored.
    std::vector<bool> getFingerprintsForIds(const std::vector<std::string>& ids, uint64_t* words);
    /// Rows [start, start + count) of the molecule table, cut at its end: ids, fingerprint words
    /// and SMILES in table order. std::out_of_range when start is past the end.
    void readFingerprints(uint64_t start, uint64_t count, std::vector<std::string>& ids, std::vector<uint64_t>& words,
                          std::vector<std::string>& smiles);
    /// The fingerprint words of every row of the molecule table, in table order, into words
    /// (getNumberOfMolecules() * getFPBitsSize() / 64 of them), and the ids into ids when given:
    /// one pass over the table's id and location fields, then each bin's records read in long
    /// sequential pieces rather than record by record.
    void readAllFingerprints(uint64_t* words, std::vector<std::string>* ids = nullptr);

    // Clustering, forwarded to the agent. With publish = true a transaction of its own (what is
    // pending is committed first); with publish = false the bins not yet clustered are clustered
    // inside the pending transaction, so that rows and clusters are published together.
    void performInnerClusteringAndWrite(bool publish = true);
    void reDoInnerClusteringInMemory(float threshold);

    // Loading and lookups.
    void loadDataInMemory(bool onlyClusterFPs);
    void freeMemory();
    void initH5GroupsMappingForPopCountBins();
    /// Words [fpStartIndex, fpEndIndex) of the bin's "fpArrayInCluster".
    FreeBuffer<uint64_t> getFPsForCluster(int popCount, uint64_t fpStartIndex, uint64_t fpEndIndex);
    /// The same words into out, which holds fpEndIndex - fpStartIndex of them.
    void readFPsForCluster(int popCount, uint64_t fpStartIndex, uint64_t fpEndIndex, uint64_t* out);
    std::string getSmilesFromID(std::string id);
    /// Ids and SMILES of the molecule table's rows [first, first + count), in row order (see
    /// MolDataTable::readStructures): the stored structures in bulk.
    void readStructures(uint64_t first, uint64_t count, std::vector<std::string>& ids,
                        std::vector<std::string>& smiles);
    void buildMolIdToIndexMap();
    void buildMolIdIndexTable();
    const utils::dt_inner_clusters_fingerprints* getLoadedBins() const { return _fp_inner_clusters_by_popcount; }

  private:
    friend class FPSearchEngine;
    /// The engine's own uses of what it forbids from outside while it holds the store.
    void _holdForEngine() { _heldByEngine = true; }
    void _loadData(bool onlyClusterFPs);
    void _releaseMemory();
    /// Frees the cluster compact fingerprints of the loaded bins (their clusterFp becomes null),
    /// for an engine that keeps its own copy of what it needs from them.
    void _releaseClusterFingerprints();
    /// The same for the member compact fingerprints of the bin at position i of the bin list (fp
    /// becomes null; num_fps stays).
    void _releaseMembers(size_t i);
    void _closeFile();
    void _refuseWhileHeld(const char* operation) const;

    /// Writes the root header of a new file from the store's fields.
    void _writeRootAttributes();
    /// Reads the root header into the store's fields and the bin list, refusing a file of a newer
    /// format (and, with requireMagic, a file that lacks the magic number).
    void _populateRootAttributes(bool requireMagic);
    void _readPopCountArray();
    /// Throws a runtime error naming the operation when the store has been closed.
    void _requireOpen(const char* operation) const;
    void _requireWritable(const char* operation) const;
    /// Opens path with the given HDF5 flag into _file and _root_group, explaining lock conflicts.
    void _openFile(const std::string& path, unsigned int flag);
    /// Closes every HDF5 handle of the store (the molecule table keeps its in-memory state).
    void _closeHandles();
    /// Saves what the next session needs, closes the handles and puts the working file in place.
    void _publish();
    /// Before the first write after opening or committing: copies the published file to a working
    /// file and opens that for writing (safe writes only).
    void _startWorkingCopy();
    /// Throws away the working copy after a failed operation and reopens the published state.
    void _rollback();
    /// Runs one write operation: a failure after it started writing rolls the store back.
    template <typename F>
    void _writeOperation(const char* operation, F&& body);
    /// Runs a write operation as its own transaction: what is pending is committed first, and the
    /// operation's result is committed when it succeeds.
    template <typename F>
    void _ownTransaction(const char* operation, F&& body);
    /// _ownTransaction with publish, else _writeOperation inside the pending transaction.
    template <typename F>
    void _transaction(const char* operation, bool publish, F&& body);
    /// Creates the working file of a new store (mode "w") with its root header, open for writing.
    void _createNewFile();
    // Molecules: FingerprintTuples or FingerprintWordTuples, which differ only in how one
    // molecule's fingerprint becomes its compact fingerprint.
    template <typename Molecules>
    void _append(const Molecules& fingerprints, const moleculecolumns::ColumnValues& columns);
    /// Refuses (std::invalid_argument) an id given twice or already stored, before anything is written.
    template <typename Molecules>
    void _checkNewIds(const Molecules& fingerprints);
    template <typename Molecules>
    void _updateFingerprints(const Molecules& fingerprints, const moleculecolumns::ColumnValues& columns, bool cluster);
    std::vector<std::string> _deleteIds(const std::vector<std::string>& ids);
    void _widenIds(size_t idWords);
    /// Copies the fingerprint words of the records at (popcounts[i], fpIndexes[i]) into words
    /// (fpWords each), checking that each holds the id ids[i].
    void _readRecordWords(const std::vector<int>& popcounts, const std::vector<hsize_t>& fpIndexes,
                          const std::vector<std::string>& ids, uint64_t* words);
    /// Checked records sorted by popcount; their compact fingerprints live in words.
    template <typename Molecules>
    std::vector<utils::dt_mol_fp_data> _buildSortedMolFpData(const Molecules& fingerprints,
                                                             FreeBuffer<uint64_t>& words);
    /// A clustering run over the given bins with the store's layout and threshold.
    ClusteringRun _clusteringRun(std::vector<int> bins) const;
    /// Writes new molecules (sorted by popcount); with a progressStage, reports its progress in molecules.
    void _saveFpMolData(std::vector<utils::dt_mol_fp_data>& sortedMolFpData, const char* progressStage = nullptr);
    void _saveModifiedFpMolData(std::vector<utils::dt_mol_fp_data>& sortedMolFpData,
                                std::vector<TMolData> sortedExistingMolsData);
    void _registerPopCountBins(const std::vector<int>& popCounts);
    /// Removes the bin's clustering threshold, which marks it for the next clustering run.
    static void _markBinChanged(H5::Group* binGroup);
    /// Molecules a load found outside the clusters of the file (searched from their records).
    struct UnclusteredRows {
        uint64_t molecules = 0;
        uint64_t bins = 0;
    };
    bool _populateDataInMemory(bool onlyClusterFPs);
    void _populateClustersInMemory(int popCount, utils::dt_inner_clusters_fingerprints* record, bool onlyClusterFPs,
                                   UnclusteredRows& unclustered);
    void _refuseUnlistedBins(H5::Group* binsGroup) const;
    /// Whether the memberWords words of a bin's clusters can hold exactly its occupied records.
    bool _clustersCoverRows(H5::Group* binGroup, hsize_t memberWords, hsize_t rowWords) const;
    /// Fills record with clusters made in memory from the bin's records; the members stay in
    /// memory whatever the load mode, since the file holds no member array for them.
    void _clusterRowsInMemory(H5::Group* binGroup, int popCount, hsize_t rowWords,
                              utils::dt_inner_clusters_fingerprints* record, UnclusteredRows& unclustered);
    void _checkLoadedMembers(const std::string& where, int popCount, const uint64_t* clusterFp, uint64_t numClusters,
                             const uint64_t* members) const;

    std::string _filename;
    /// Set for the store of a search engine: loading, releasing or closing it from outside the
    /// engine would pull the data from under the engine's searches.
    bool _heldByEngine = false;
    H5::H5File* _file = nullptr;
    std::string _file_mode = "r";
    std::string _fp_params;
    MolDataTable* _molDataTable = nullptr;
    InnerClusteringAgent* _innerClusteringAgent = nullptr;
    /// Reads the member arrays of the mapped bins (disk mode); null until they are mapped.
    std::unique_ptr<memberblocks::MemberBlockReader> _memberBlocks;
    /// Keeps the data columns open for lookups in a read-only store; null until the first one.
    std::unique_ptr<moleculecolumns::ColumnReader> _columnReader;
    bool _safeWrites = true;
    std::unique_ptr<utils::WriterLock> _writerLock;  ///< held by writable stores until close
    std::string _workingFile;  ///< private copy written by a safe-writing store; empty otherwise
    bool _writeStarted = false;  ///< the running operation has begun to change the file
    bool _dirty = false;  ///< the working file holds changes that are not published yet
    /// A store opened in mode "w" whose file has not been published yet: the path still holds the
    /// old file (or nothing) until the first commit.
    bool _newFileUnpublished = false;
    std::string _infoAtCreation;  ///< the info text a store opened in mode "w" starts with
    int _molIdMaxLengthAtCreation = 0;  ///< the id length a store opened in mode "w" starts with

  public:
    const std::string _ClusterIdDataSetName = fileformat::kClusterIds;
    const std::string _popCountDatasetName = fileformat::kPopCountArray;
    const std::string _popCountBinsGroupName = fileformat::kPopCountBinsGroup;
    const std::string _clustersGroupName = fileformat::kClustersGroup;
    const std::string _clustersFPGroupName = fileformat::kClusterFp;
    const std::string _fpArrayInClusterGroupName = fileformat::kClusterMembers;
    H5::Group* _root_group = nullptr;
    std::vector<int> _popCountBins;
    int _molIdMaxLength = 0;
    size_t _fpSize = 0;
    size_t _CFPSize = 0;
    size_t _molIdOffset = 0;
    size_t _CFPPopCountIndex = 0;
    float _innerClusteringThreshold = 0;
    std::string _info;
    std::string _shardIdentity;
    std::string _libraryIdentity;
    utils::dt_inner_clusters_fingerprints* _fp_inner_clusters_by_popcount = nullptr;
};
