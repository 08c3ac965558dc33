#include "store/fpstore.h"

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <vector>

#include "format/h5_utils.h"
#include "format/rootHeader.h"
#include "cluster/innerClustering.h"
#include "store/fpstoreOperations.h"
#include "store/memberBlocks.h"
#include "common/messages.h"

namespace {

// A file opened for reading keeps a small metadata cache. Loading a store opens every bin's groups
// and datasets once, and none of their headers is needed again by a search; the library's default
// cache (sized in bytes on disk, several times that decoded in memory) would keep them resident for
// as long as the file stays open. This size holds what one bin's load revisits.
constexpr size_t kReadMetadataCacheBytes = 256 * 1024;

void limitMetadataCache(H5::FileAccPropList& props) {
    H5AC_cache_config_t config;
    config.version = H5AC__CURR_CACHE_CONFIG_VERSION;
    if (H5Pget_mdc_config(props.getId(), &config) < 0) throw std::runtime_error("cannot read the metadata cache settings");
    config.set_initial_size = true;
    config.initial_size = kReadMetadataCacheBytes;
    config.max_size = kReadMetadataCacheBytes;
    config.min_size = std::min<size_t>(config.min_size, kReadMetadataCacheBytes);
    if (H5Pset_mdc_config(props.getId(), &config) < 0) throw std::runtime_error("cannot limit the metadata cache");
}

// New files use the 1.10 object formats: groups keep their few links in their own header instead of
// a symbol table with its heap and tree, and the chunk index of an extendible dataset starts as a
// small extensible array instead of a 2 KB tree node. That keeps a popcount bin holding a handful of
// fingerprints at a few kilobytes of bookkeeping.
H5::FileAccPropList fileAccessProperties(bool readOnly) {
    H5::FileAccPropList props;
    props.setLibverBounds(H5F_LIBVER_V110, H5F_LIBVER_LATEST);
    if (readOnly) limitMetadataCache(props);
    return props;
}

}  // namespace

std::string databaseFileNotFoundMessage(const std::string& filename) {
    return "Database file not found: '" + filename + "'";
}

namespace {

std::mutex& writersMutex() {
    static std::mutex mutex;
    return mutex;
}

std::set<FingerprintStore*>& openWriters() {
    static std::set<FingerprintStore*> writers;
    return writers;
}

}  // namespace

void FingerprintStore::closeAllWriters() {
    std::vector<FingerprintStore*> writers;
    {
        std::lock_guard<std::mutex> lock(writersMutex());
        writers.assign(openWriters().begin(), openWriters().end());
    }
    for (FingerprintStore* store : writers) {
        try {
            store->close();
        } catch (const std::exception& e) {
            messages::warning("kelvaro: closing '" + store->_filename + "' failed: " + e.what());
        }
    }
}

FingerprintStore::FingerprintStore(const std::string& filename, int molIdMaxLength, std::string mode, int fpSize,
                                   std::string fp_params, std::string info, float clusterThreshold,
                                   std::string clusterMode, bool clusterParallel, bool safeWrites) {
    _filename = filename;
    _file_mode = mode;
    const bool writable = fileformat::isWritableMode(mode);
    _safeWrites = writable && safeWrites;

    // Refuse bad arguments before the file is opened, so that "w" never truncates a file in vain.
    if (writable && !InnerClusteringAgent::isValidMode(clusterMode)) {
        throw std::invalid_argument("unknown cluster_mode '" + clusterMode +
                                    "': clustering mode should be either memory, disk, or cuda");
    }
    if (mode == "w") {
        if (molIdMaxLength < 7 || molIdMaxLength > 63) {
            throw std::invalid_argument("mol_id_max_chars must be between 7 and 63, got " +
                                        std::to_string(molIdMaxLength));
        }
        if (fpSize <= 0 || fpSize % 64 != 0) {
            throw std::invalid_argument("fpSize must be a positive multiple of 64 bits, got " +
                                        std::to_string(fpSize));
        }
        _innerClusteringThreshold = clusterThreshold;
        _fp_params = fp_params;
        _fpSize = FingerprintLayout::forSizes(molIdMaxLength, fpSize).fpWords;
        _molIdMaxLengthAtCreation = molIdMaxLength;
        _info = info;
    }

    if (mode != "w") {
        // A status query that fails, whatever the reason, counts as missing, as for the search engine.
        struct stat info;
        if (stat(_filename.c_str(), &info) != 0) throw FileNotFoundException(databaseFileNotFoundMessage(_filename));
    }

    try {
        if (writable) {
            // One writer per file: a second one would silently undo the first one's work on publish.
            _writerLock = std::make_unique<utils::WriterLock>(_filename, _safeWrites);
            utils::removeStaleWorkingFiles(_filename);
        }
        if (mode == "w") {
            // The new file is built beside the old one and replaces it at the first commit (or
            // close), so a failing or killed creation leaves the old file as it was.
            _infoAtCreation = _info;
            _createNewFile();
            if (!_safeWrites) {
                // Writing in place: the new file takes the path at once.
                _publish();
                _openFile(_filename, H5F_ACC_RDWR);
                _molDataTable->rebind(_root_group, true);
            }
        } else {
            // A safe writer reads the published file until its first write makes a working copy.
            _openFile(_filename, mode == "a" && !_safeWrites ? H5F_ACC_RDWR : H5F_ACC_RDONLY);
            // The header comes first: a file of another program or of a newer format is refused
            // before anything else of it is interpreted.
            _populateRootAttributes(mode == "a" || mode == "r");
            _molDataTable = new MolDataTable(_root_group, utils::nameExists(_root_group, MolDataTable::table_name),
                                             _file_mode);
            if (_safeWrites) _molDataTable->rebind(_root_group, false);
            // Writing into a file whose layout attributes are damaged would corrupt it further.
            if (mode == "a") {
                checkLayout();
                if (_popCountBins.empty() && getNumberOfMolecules() > 0)
                    throw std::runtime_error(utils::inconsistencyMessage(_popCountDatasetName));
            }
        }
        if (writable) _innerClusteringAgent = new InnerClusteringAgent(clusterMode, clusterParallel);
        if (writable) {
            std::lock_guard<std::mutex> lock(writersMutex());
            openWriters().insert(this);
        }
    } catch (...) {
        _closeHandles();
        utils::discardWorkingFile(_workingFile);
        _workingFile.clear();
        _writerLock.reset();
        delete _molDataTable;
        _molDataTable = nullptr;
        throw;
    }
}

void FingerprintStore::_createNewFile() {
    _workingFile = utils::createWorkingFile(_filename);
    _openFile(_workingFile, H5F_ACC_TRUNC);
    delete _molDataTable;
    _molDataTable = nullptr;
    _molDataTable = new MolDataTable(_root_group, false, _file_mode);
    _info = _infoAtCreation;
    // Ids widened since the store was opened go back to the width it was created with.
    const FingerprintLayout layout = FingerprintLayout::forSizes(_molIdMaxLengthAtCreation, static_cast<int>(_fpSize * 64));
    _molIdMaxLength = _molIdMaxLengthAtCreation;
    _molIdOffset = layout.idWords;
    _CFPPopCountIndex = layout.popcountIndex;
    _CFPSize = layout.recordWords;
    _shardIdentity.clear();
    _libraryIdentity.clear();
    _popCountBins.clear();
    _writeRootAttributes();
    _dirty = true;
    _newFileUnpublished = true;
}

void FingerprintStore::_openFile(const std::string& path, unsigned int flag) {
    try {
        _file = new H5::H5File(path, flag, H5::FileCreatPropList::DEFAULT, fileAccessProperties(flag == H5F_ACC_RDONLY));
    } catch (const H5::Exception& e) {
        std::string reason = e.getDetailMsg();
        // HDF5 reports a lock held by another process only as a failed open.
        if (utils::fileLockConflicts(path, flag != H5F_ACC_RDONLY))
            reason = flag == H5F_ACC_RDONLY ? "another process is writing the file"
                                            : "another process holds the file open (HDF5 file lock)";
        throw std::runtime_error("cannot open '" + _filename + "' in mode '" + _file_mode + "': " + reason);
    }
    _root_group = new H5::Group(_file->openGroup("/"));
}

void FingerprintStore::_startWorkingCopy() {
    if (!_safeWrites || !_workingFile.empty()) return;
    _closeHandles();
    try {
        _workingFile = utils::copyToWorkingFile(_filename);
        _openFile(_workingFile, H5F_ACC_RDWR);
    } catch (...) {
        _closeHandles();
        utils::discardWorkingFile(_workingFile);
        _workingFile.clear();
        _openFile(_filename, H5F_ACC_RDONLY);
        _molDataTable->rebind(_root_group, _workingFile.empty() ? !_safeWrites : true);
        throw;
    }
    _molDataTable->rebind(_root_group, _workingFile.empty() ? !_safeWrites : true);
    _dirty = false;
}

FingerprintStore::~FingerprintStore() {
    try {
        _closeFile();
    } catch (const std::exception& e) {
        // A destructor must not throw, but the loss of unpublished work must not pass unnoticed.
        messages::warning("kelvaro: closing '" + _filename + "' failed: " + e.what());
    } catch (...) {
        messages::warning("kelvaro: closing '" + _filename + "' failed");
    }
    {
        std::lock_guard<std::mutex> writersLock(writersMutex());
        openWriters().erase(this);
    }
    _releaseMemory();
    delete _innerClusteringAgent;
    delete _molDataTable;
}

void FingerprintStore::close() {
    _refuseWhileHeld("close");
    _closeFile();
}

void FingerprintStore::discard() {
    _refuseWhileHeld("discard");
    if (fileformat::isWritableMode(_file_mode) && !_safeWrites && _file != nullptr)
        throw std::runtime_error("cannot discard the changes to '" + _filename +
                                 "': the store writes in place (safe_writes=False)");
    _closeHandles();
    utils::discardWorkingFile(_workingFile);
    _workingFile.clear();
    _dirty = false;
    _newFileUnpublished = false;
    _writerLock.reset();
    std::lock_guard<std::mutex> lock(writersMutex());
    openWriters().erase(this);
}

void FingerprintStore::_refuseWhileHeld(const char* operation) const {
    if (_heldByEngine)
        throw std::runtime_error(std::string("cannot ") + operation +
                                 ": this FingerprintStore belongs to a search engine, which searches what it "
                                 "loaded; close the engine, or open a FingerprintStore of your own");
}

void FingerprintStore::_closeHandles() {
    // The reader reads through the file's descriptor: it goes first.
    _memberBlocks.reset();
    _columnReader.reset();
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

void FingerprintStore::_publish() {
    const std::string working = _workingFile;
    if (!_dirty) {
        // Nothing was written since the copy was made: the published file is already current.
        _closeHandles();
        _workingFile.clear();
        utils::discardWorkingFile(working);
        return;
    }
    if (_molDataTable != nullptr && _root_group != nullptr) _molDataTable->saveMolIdToIndexMap();
    _closeHandles();
    _workingFile.clear();
    utils::publishWorkingFile(working, _filename);
    _dirty = false;
    _newFileUnpublished = false;
}

void FingerprintStore::_closeFile() {
    // An id map built by lookups alone is saved too, so that the next opening need not read every row.
    if (_safeWrites && _file != nullptr && _workingFile.empty() && _molDataTable != nullptr &&
        _molDataTable->needsSaving()) {
        _startWorkingCopy();
        _dirty = true;
    }
    if (_workingFile.empty()) {
        if (!_safeWrites && _file != nullptr && _molDataTable != nullptr)
            _molDataTable->saveMolIdToIndexMap();
        _closeHandles();
    } else {
        _publish();
    }
    _writerLock.reset();
    std::lock_guard<std::mutex> lock(writersMutex());
    openWriters().erase(this);
}

void FingerprintStore::commit() {
    _requireWritable("commit");
    if (!_safeWrites) {
        _molDataTable->saveMolIdToIndexMap();
        _file->flush(H5F_SCOPE_GLOBAL);
        return;
    }
    if (_workingFile.empty()) return;
    _publish();
    // The store reads the published file until its next write starts a new working copy.
    _openFile(_filename, H5F_ACC_RDONLY);
    _molDataTable->rebind(_root_group, _workingFile.empty() ? !_safeWrites : true);
}

void FingerprintStore::_rollback() {
    _closeHandles();
    utils::discardWorkingFile(_workingFile);
    _workingFile.clear();
    _dirty = false;
    if (_newFileUnpublished) {
        // Nothing was published yet: the state to return to is the new, empty store.
        _createNewFile();
        return;
    }
    _openFile(_filename, H5F_ACC_RDONLY);
    // Everything held in memory is read again from the published file.
    delete _molDataTable;
    _molDataTable = nullptr;
    _molDataTable = new MolDataTable(_root_group, utils::nameExists(_root_group, MolDataTable::table_name),
                                     _file_mode);
    _molDataTable->rebind(_root_group, false);
    _popCountBins.clear();
    _populateRootAttributes(false);
}

void FingerprintStore::_requireOpen(const char* operation) const {
    if (_file == nullptr)
        throw std::runtime_error(std::string("cannot ") + operation + ": the store '" + _filename + "' is closed");
}

void FingerprintStore::_requireWritable(const char* operation) const {
    _requireOpen(operation);
    if (!fileformat::isWritableMode(_file_mode))
        throw std::runtime_error(std::string("cannot ") + operation + ": the store '" + _filename +
                                 "' is opened read-only (mode '" + _file_mode + "')");
}

uint64_t FingerprintStore::getNumberOfMolecules() const {
    return _molDataTable != nullptr ? _molDataTable->_nrecords : 0;
}

std::string FingerprintStore::_getPopCountGroupName(int popCount) const {
    return fileformat::binGroupName(popCount);
}

bool FingerprintStore::magicNumberExists() {
    _requireOpen("check the magic number");
    return fileformat::readRootHeader(*_root_group).hasMagic;
}

bool FingerprintStore::setMagicNumber() {
    _requireOpen("set the magic number");
    if (_file_mode != "w" && _file_mode != "a") {  // the library refuses the write
        fileformat::writeMagic(*_root_group);
        return true;
    }
    _writeOperation("set the magic number", [&] {
        _writeStarted = true;
        fileformat::writeMagic(*_root_group);
    });
    return true;
}

bool FingerprintStore::setInfo(std::string info) {
    _requireOpen("set info");
    if (!fileformat::isWritableMode(_file_mode)) {
        messages::warning("Warning: Cannot set info attribute in read-only mode!");
        return false;
    }
    _writeOperation("set info", [&] {
        _writeStarted = true;
        fileformat::writeInfo(*_root_group, info);
        _info = info;
    });
    return true;
}

int FingerprintStore::getFPBitsSize() const {
    if (_fpSize > fileformat::kMaxFpWords)
        throw std::runtime_error("The input h5 file '" + _filename + "' has an invalid fingerprint layout: " +
                                 fileformat::kFpSizeAttr + " " + std::to_string(_fpSize) + " is not between 1 and " +
                                 std::to_string(fileformat::kMaxFpWords));
    return static_cast<int>(_fpSize * 64);
}

void FingerprintStore::setShardIdentity(const std::string& identity) {
    _writeOperation("set the shard identity", [&] {
        _writeStarted = true;
        fileformat::writeShardIdentity(*_root_group, identity);
        _shardIdentity = identity;
    });
}

void FingerprintStore::setLibraryIdentity(const std::string& identity) {
    _writeOperation("set the library identity", [&] {
        _writeStarted = true;
        fileformat::writeLibraryIdentity(*_root_group, identity);
        _libraryIdentity = identity;
    });
}

void FingerprintStore::_writeRootAttributes() {
    fileformat::RootHeader header;
    header.molIdMaxLength = _molIdMaxLength;
    header.layout = layout();
    header.threshold = _innerClusteringThreshold;
    header.fpParams = _fp_params;
    header.info = _info;
    fileformat::writeRootHeader(*_root_group, header);
}

void FingerprintStore::checkLayout() const {
    const std::string why = fileformat::layoutProblem(_molIdMaxLength, layout());
    if (!why.empty())
        throw std::runtime_error("The input h5 file '" + _filename + "' has an invalid fingerprint layout: " + why);
    const int maxPopcount = static_cast<int>(_fpSize * 64);
    if (!_popCountBins.empty() && _popCountBins.back() > maxPopcount)
        throw std::runtime_error(utils::invalidObjectMessage(
            "/" + _popCountDatasetName, "popcount " + std::to_string(_popCountBins.back()) + " exceeds the " +
                                            std::to_string(maxPopcount) + " bits of a fingerprint"));
}

void FingerprintStore::_readPopCountArray() {
    _popCountBins.clear();
    if (!utils::nameExists(_root_group, _popCountDatasetName)) return;
    utils::readDataSetFromH5<int>(_root_group, _popCountDatasetName, H5::PredType::NATIVE_INT, _popCountBins);
    // It is the only index of the bins: a bin listed twice would be searched twice, and out of
    // order would break the lookups that rely on the order.
    const std::string problem = fileformat::binListProblem(_popCountBins);
    if (!problem.empty()) {
        _popCountBins.clear();
        throw std::runtime_error(utils::invalidObjectMessage("/" + _popCountDatasetName, problem));
    }
}

void FingerprintStore::_populateRootAttributes(bool requireMagic) {
    const fileformat::RootHeader header = fileformat::readRootHeader(*_root_group);
    if (requireMagic && !header.hasMagic) throw std::runtime_error("The input h5 file is not created by kelvaro!");
    const std::string version = fileformat::versionProblem(header);
    if (!version.empty()) throw std::runtime_error("The input h5 file '" + _filename + "' " + version);
    if (!header.unreadable.empty())
        throw std::runtime_error("The input h5 file '" + _filename + "' has a root attribute \"" +
                                 header.unreadable.front() + "\" that cannot be read");
    if (_popCountBins.empty()) _readPopCountArray();
    _molIdMaxLength = header.molIdMaxLength;
    _fpSize = header.layout.fpWords;
    _CFPSize = header.layout.recordWords;
    _CFPPopCountIndex = header.layout.popcountIndex;
    _molIdOffset = header.layout.idWords;
    _innerClusteringThreshold = header.threshold;
    _fp_params = header.fpParams;
    _info = header.info;
    _shardIdentity = header.shardIdentity;
    _libraryIdentity = header.libraryIdentity;
}
