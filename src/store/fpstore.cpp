#include "store/fpstore.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <unordered_set>

#include <sys/stat.h>

#include "format/h5_utils.h"
#include "cluster/innerClustering.h"
#include "store/memberBlocks.h"
#include "common/messages.h"
#include "common/utils.h"

namespace {

// A molecule's compact fingerprint from its fingerprint as a '0'/'1' text or as words.
void fillCompactFingerprint(const std::string& text, const std::string& id, uint64_t* record,
                            const FingerprintLayout& layout) {
    utils::BitStrToCompactFPArray(text, id, record, layout);
}
void fillCompactFingerprint(const uint64_t* words, const std::string& id, uint64_t* record,
                            const FingerprintLayout& layout) {
    utils::wordsToCompactFPArray(words, id, record, layout);
}

constexpr size_t kMaxSmilesLength = 1023;  // the SMILES field keeps a terminating NUL

using GroupPtr = std::unique_ptr<H5::Group>;

// A file opened for reading keeps a small metadata cache. Loading a store opens every bin's groups
// and datasets once; the library's default cache (1 MB counted in bytes on disk, several times
// that decoded in memory) kept about 13 MB of their headers resident for as long as the file
// stayed open on a store of 2,000 bins, none of which a search needs again. 256 KB holds what
// one bin's load revisits, and loads no slower.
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

void copyText(char* field, size_t fieldSize, const char* text) {
    std::memset(field, 0, fieldSize);
    std::memcpy(field, text, strnlen(text, fieldSize - 1));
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
            // The new file is built beside the old one and replaces it only when complete, so a
            // failing or killed creation leaves the old file as it was.
            _workingFile = utils::createWorkingFile(_filename);
            _openFile(_workingFile, H5F_ACC_TRUNC);
            _molDataTable = new MolDataTable(_root_group, false, _file_mode);
            utils::set_string_attribute(_root_group, MagicFingerPrintNumberKey, MagicFingerPrintNumberValue);
            _writeRootAttributes();
            _dirty = true;
            _publish();
            _openFile(_filename, _safeWrites ? H5F_ACC_RDONLY : H5F_ACC_RDWR);
            _molDataTable->rebind(_root_group, _workingFile.empty() ? !_safeWrites : true);
        } else {
            // A safe writer reads the published file until its first write makes a working copy.
            _openFile(_filename, mode == "a" && !_safeWrites ? H5F_ACC_RDWR : H5F_ACC_RDONLY);
            _molDataTable = new MolDataTable(_root_group, utils::nameExists(_root_group, MolDataTable::table_name),
                                             _file_mode);
            if (_safeWrites) _molDataTable->rebind(_root_group, false);
            if ((mode == "a" || mode == "r") && !magicNumberExists())
                throw std::runtime_error("The input h5 file is not created by kelvaro!");
            _populateRootAttributes();
            // Writing into a file whose layout attributes are damaged would corrupt it further.
            if (mode == "a") {
                checkLayout();
                if (_popCountBins.empty() && getNumberOfMolecules() > 0)
                    throw std::runtime_error(utils::inconsistencyMessage(_popCountDatasetName));
            }
        }
        if (writable) _innerClusteringAgent = new InnerClusteringAgent(this, clusterMode, clusterParallel);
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

void FingerprintStore::_refuseWhileHeld(const char* operation) const {
    if (_heldByEngine)
        throw std::runtime_error(std::string("cannot ") + operation +
                                 ": this FingerprintStore belongs to a search engine, which searches what it "
                                 "loaded; close the engine, or open a FingerprintStore of your own");
}

void FingerprintStore::_closeHandles() {
    // The reader reads through the file's descriptor: it goes first.
    _memberBlocks.reset();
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
    _openFile(_filename, H5F_ACC_RDONLY);
    // Everything held in memory is read again from the published file.
    delete _molDataTable;
    _molDataTable = nullptr;
    _molDataTable = new MolDataTable(_root_group, utils::nameExists(_root_group, MolDataTable::table_name),
                                     _file_mode);
    _molDataTable->rebind(_root_group, false);
    _popCountBins.clear();
    _populateRootAttributes();
}

template <typename F>
void FingerprintStore::_writeOperation(const char* operation, F&& body) {
    _requireWritable(operation);
    _startWorkingCopy();
    _writeStarted = false;
    // A failure before the operation wrote anything (bad input) leaves the session as it was.
    auto undo = [&]() -> std::string {
        if (!_writeStarted || !_safeWrites) return "";
        _writeStarted = false;
        try {
            _rollback();
            return " (the store's changes since its last commit were discarded; the file is unchanged)";
        } catch (const std::exception& e) {
            return std::string(" (the store could not be rolled back: ") + e.what() +
                   "; the file is unchanged, close the store)";
        }
    };
    try {
        body();
        if (_writeStarted) _dirty = true;
    } catch (const std::exception& e) {
        const std::string note = undo();
        if (note.empty()) throw;
        throw std::runtime_error(e.what() + note);
    } catch (const H5::Exception& e) {
        const std::string note = undo();
        if (note.empty()) throw;
        throw std::runtime_error("HDF5 error: " + e.getFuncName() + ": " + e.getDetailMsg() + note);
    }
    _writeStarted = false;
}

template <typename F>
void FingerprintStore::_ownTransaction(const char* operation, F&& body) {
    // Clustering and updates rewrite much of the file and take far longer than a copy of it: each
    // runs as a transaction of its own, so a kill leaves the file from just before or just after it.
    _requireWritable(operation);
    if (_safeWrites) commit();
    _writeOperation(operation, std::forward<F>(body));
    if (_safeWrites) commit();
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
    return utils::get_string_attribute(_root_group, MagicFingerPrintNumberKey) == MagicFingerPrintNumberValue;
}

bool FingerprintStore::setMagicNumber() {
    _requireOpen("set the magic number");
    if (_file_mode != "w" && _file_mode != "a")  // the library refuses the write
        return utils::set_string_attribute(_root_group, MagicFingerPrintNumberKey, MagicFingerPrintNumberValue);
    _writeOperation("set the magic number", [&] {
        _writeStarted = true;
        utils::set_string_attribute(_root_group, MagicFingerPrintNumberKey, MagicFingerPrintNumberValue);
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
        utils::set_string_attribute(_root_group, fileformat::kInfoAttr, info);
        _info = info;
    });
    return true;
}

bool FingerprintStore::_writeRootAttributes() {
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

void FingerprintStore::checkLayout() const {
    auto refuse = [this](const std::string& why) {
        throw std::runtime_error("The input h5 file '" + _filename + "' has an invalid fingerprint layout: " + why);
    };
    // The limits keep every product of the layout values (bits, words, bytes) inside its type.
    constexpr size_t kMaxFpWords = static_cast<size_t>(std::numeric_limits<int>::max()) / 64;
    if (_molIdOffset < 1 || _molIdOffset > 8)
        refuse("molIdOffset " + std::to_string(_molIdOffset) + " is not between 1 and 8");
    if (_fpSize < 1 || _fpSize > kMaxFpWords)
        refuse("fpSize " + std::to_string(_fpSize) + " is not between 1 and " + std::to_string(kMaxFpWords));
    if (_CFPPopCountIndex != _molIdOffset + _fpSize)
        refuse("CFPPopCountIndex " + std::to_string(_CFPPopCountIndex) + " is not molIdOffset + fpSize");
    if (_CFPSize != _CFPPopCountIndex + 1) refuse("CFPSize " + std::to_string(_CFPSize) + " is not CFPPopCountIndex + 1");
    if (_molIdMaxLength < 0 || static_cast<size_t>((_molIdMaxLength + 1) / 8) != _molIdOffset)
        refuse("molIdMaxLength " + std::to_string(_molIdMaxLength) + " does not give molIdOffset " +
               std::to_string(_molIdOffset));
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
    for (size_t i = 0; i < _popCountBins.size(); ++i) {
        const int popcount = _popCountBins[i];
        std::string problem;
        if (popcount < 0) problem = "negative popcount " + std::to_string(popcount);
        else if (i > 0 && popcount == _popCountBins[i - 1]) problem = "popcount " + std::to_string(popcount) + " is listed twice";
        else if (i > 0 && popcount < _popCountBins[i - 1]) problem = "popcounts are not in ascending order";
        if (!problem.empty()) {
            _popCountBins.clear();
            throw std::runtime_error(utils::invalidObjectMessage("/" + _popCountDatasetName, problem));
        }
    }
}

bool FingerprintStore::_populateRootAttributes() {
    if (_popCountBins.empty()) _readPopCountArray();
    _molIdMaxLength = utils::get_scaler_attribute<int>(_root_group, fileformat::kMolIdMaxLengthAttr);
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
        utils::checkMolIdFits(mol_id, layout());
        const std::string& smiles = std::get<2>(tuple);
        if (!utils::isValidUtf8(smiles))
            throw std::invalid_argument("SMILES of molecule '" + mol_id + "' is not valid UTF-8: '" +
                                        utils::escapedText(smiles) + "'");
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
    std::vector<utils::dt_mol_fp_data> records(num_fps);
    for (size_t i = 0; i < num_fps; ++i) {
        const auto& [mol_id, fingerprint, smiles] = fingerprints[i];
        utils::dt_mol_fp_data& record = records[i];
        record.fp = words.get() + i * _CFPSize;
        copyText(record.mol_id, sizeof(record.mol_id), mol_id.c_str());
        copyText(record.smiles, sizeof(record.smiles), smiles.c_str());
        try {
            fillCompactFingerprint(fingerprint, mol_id, record.fp, layout());
        } catch (const std::invalid_argument& e) {
            if (std::string(e.what()) == "stoull") throw;
            throw std::invalid_argument("molecule '" + mol_id + "': " + e.what());
        }
        record.popCount = static_cast<int>(record.fp[_CFPPopCountIndex]);
    }

    // Sort positions rather than the 1 KB records; equal popcounts keep their input order.
    std::vector<size_t> order(num_fps);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return records[a].fp[_CFPPopCountIndex] < records[b].fp[_CFPPopCountIndex];
    });
    std::vector<utils::dt_mol_fp_data> sorted;
    sorted.reserve(num_fps);
    for (size_t i : order) sorted.push_back(records[i]);
    return sorted;
}

void FingerprintStore::_registerPopCountBins(const std::vector<int>& popCounts) {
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
    if (sortedMolFpData.empty()) return;
    const size_t count = sortedMolFpData.size();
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
        // The bin's clusters no longer cover all its fingerprints: the next clustering run must redo it.
        if (popcountGroup->attrExists(fileformat::kThresholdAttr)) popcountGroup->removeAttr(fileformat::kThresholdAttr);
        popcountGroup->close();
        localPopCountBins.push_back(popcount);
        begin = end;
    }
    popcountBinsGroup->close();

    _registerPopCountBins(localPopCountBins);
    if (!_molDataTable->append(molDataRecords.get(), static_cast<int>(count)))
        throw std::runtime_error("Failed to append " + std::to_string(count) + " rows to " + MolDataTable::table_name);
}

template <typename Molecules>
void FingerprintStore::_append(const Molecules& fingerprints) {
    _writeOperation("append fingerprints", [&] {
        if (fingerprints.empty()) {
            messages::warning("Warning: No fingerprints to append!");
            return;
        }
        FreeBuffer<uint64_t> words;
        std::vector<utils::dt_mol_fp_data> molFpData = _buildSortedMolFpData(fingerprints, words);
        _checkNewIds(fingerprints);
        _writeStarted = true;
        _saveFpMolData(molFpData);
    });
}

void FingerprintStore::AppendFingerprints(FingerprintTuples fingerprints) { _append(fingerprints); }

void FingerprintStore::appendFingerprintWords(const FingerprintWordTuples& molecules) { _append(molecules); }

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

void FingerprintStore::updateFingerprints(FingerprintTuples fingerprints) {
    _ownTransaction("update fingerprints", [&] { _updateFingerprints(fingerprints); });
}

void FingerprintStore::updateFingerprintWords(const FingerprintWordTuples& molecules) {
    _ownTransaction("update fingerprints", [&] { _updateFingerprints(molecules); });
}

template <typename Molecules>
void FingerprintStore::_updateFingerprints(const Molecules& fingerprints) {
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
    std::set<int> modifiedPopCounts;
    for (const utils::dt_mol_fp_data& record : allMolFpData) {
        TMolData row;
        std::memset(&row, 0, sizeof(row));
        if (_molDataTable->findRowIndex(record.mol_id, &row) >= 0) {
            modifiedMolFpData.push_back(record);
            existingMolsData.push_back(row);
            modifiedPopCounts.insert(record.popCount);
            modifiedPopCounts.insert(row.popcount);
        } else {
            messages::warning("Molecule id '" + std::string(record.mol_id) + "' not found in molecule data table");
            newMolFpData.push_back(record);
            modifiedPopCounts.insert(record.popCount);
        }
    }
    _writeStarted = true;
    if (!modifiedMolFpData.empty()) _saveModifiedFpMolData(modifiedMolFpData, existingMolsData);
    if (!newMolFpData.empty()) _saveFpMolData(newMolFpData);
    _innerClusteringAgent->performInnerClusteringAfterUpdate(
        _clusteringRun(std::vector<int>(modifiedPopCounts.begin(), modifiedPopCounts.end())));
}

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
        const bool inside = existing.fpIndex % _CFPSize == 0 && existing.fpIndex < words;
        if (inside) utils::getFingerprintFromIndex(existingGroup.get(), fileformat::kCfpData, existing.fpIndex, _CFPSize, existingCfp);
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
            movesByNewBin[molFp.popCount].push_back(i);
        }
        existingGroup->close();
    }

    std::vector<int> newBins;
    std::vector<TMolData> movedRows;
    std::vector<uint64_t> cfp;
    for (auto& [popcount, moves] : movesByNewBin) {
        GroupPtr newGroup(utils::createOrOpenGroup(popcountBinsGroup.get(), _getPopCountGroupName(popcount)));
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
        newGroup->close();
        newBins.push_back(popcount);
    }
    popcountBinsGroup->close();
    if (!newBins.empty()) _registerPopCountBins(newBins);
    for (TMolData& row : movedRows) _molDataTable->replaceMolDataForId(row.id, &row);
}

// ---------------------------------------------------------------- clustering

void FingerprintStore::performInnerClusteringAndWrite() {
    _requireOpen("perform clustering");
    if (_innerClusteringAgent == nullptr) {
        messages::progress("Inner clustering not allowed!");
        return;
    }
    _ownTransaction("perform clustering", [&] {
        _writeStarted = true;
        _innerClusteringAgent->performInnerClusteringAndWrite(_clusteringRun(_popCountBins));
    });
}

ClusteringRun FingerprintStore::_clusteringRun(std::vector<int> bins) const {
    return ClusteringRun{_root_group, layout(), _innerClusteringThreshold, std::move(bins)};
}

void FingerprintStore::reDoInnerClusteringInMemory(float threshold) {
    _requireOpen("redo clustering");
    if (_innerClusteringAgent == nullptr) {
        messages::progress("Inner clustering not allowed!");
        return;
    }
    _ownTransaction("redo clustering", [&] {
        _writeStarted = true;
        _innerClusteringThreshold = threshold;
        _innerClusteringAgent->performInnerClusteringAndWrite(_clusteringRun(_popCountBins));
        utils::set_scaler_attribute<float>(_root_group, fileformat::kThresholdAttr, H5::PredType::NATIVE_FLOAT,
                                           _innerClusteringThreshold);
    });
}

// ---------------------------------------------------------------- loading and lookups

void FingerprintStore::loadDataInMemory(bool onlyClusterFPs) {
    _refuseWhileHeld("load data in memory");
    _loadData(onlyClusterFPs);
}

void FingerprintStore::_loadData(bool onlyClusterFPs) {
    _requireOpen("load data in memory");
    if (_file_mode != "r") return;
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
    if (numBins > 0 && !hasBinsGroup) throw std::runtime_error(utils::inconsistencyMessage(_popCountBinsGroupName));
    // Calloc gives every record zero counts and null buffers, so a partial load is released cleanly.
    _fp_inner_clusters_by_popcount = callocBuffer<utils::dt_inner_clusters_fingerprints>(numBins).release();
    if (!hasBinsGroup) return true;

    GroupPtr binsGroup(utils::createOrOpenGroup(_root_group, _popCountBinsGroupName));
    _refuseUnlistedBins(binsGroup.get());
    UnclusteredRows unclustered;
    for (size_t i = 0; i < numBins; ++i) {
        const std::string name = _getPopCountGroupName(_popCountBins[i]);
        if (!utils::nameExists(binsGroup.get(), name)) throw std::runtime_error(utils::inconsistencyMessage(name));
        _fp_inner_clusters_by_popcount[i].popCount = _popCountBins[i];
        _populateClustersInMemory(_popCountBins[i], &_fp_inner_clusters_by_popcount[i], onlyClusterFPs, unclustered);
    }
    binsGroup->close();
    if (unclustered.molecules > 0) {
        messages::warning("Warning: " + std::to_string(unclustered.molecules) + " molecules in " +
                          std::to_string(unclustered.bins) +
                          " popcount bins are not covered by clusters; they are searched without clustering until "
                          "perform_clustering_write is run");
    }
    return true;
}

void FingerprintStore::_refuseUnlistedBins(H5::Group* binsGroup) const {
    // A bin group that popCountArray does not list would never be searched. The names come from
    // one pass over the links: asking for them by index rebuilds and sorts the whole link table of
    // a large group at every call, which made this check quadratic in the number of bins (2.4 s
    // of a 2.7 s load at 1,900 bins).
    std::vector<std::string> names;
    auto collect = [](hid_t, const char* name, const H5L_info_t*, void* data) -> herr_t {
        try {
            static_cast<std::vector<std::string>*>(data)->emplace_back(name);
            return 0;
        } catch (...) {
            return -1;  // nothing may unwind through the library's frames
        }
    };
    if (H5Literate(binsGroup->getId(), H5_INDEX_NAME, H5_ITER_NATIVE, nullptr, collect, &names) < 0)
        throw std::runtime_error(utils::invalidObjectMessage(utils::objectPath(*binsGroup),
                                                             "cannot list its links: the file is damaged"));
    const std::string prefix = "popCountBin_";
    for (const std::string& name : names) {
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string digits = name.substr(prefix.size());
        if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
        const int popCount = std::stoi(digits);
        if (_getPopCountGroupName(popCount) != name) continue;  // moved-aside objects and other names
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
    const std::string where = "/" + _popCountBinsGroupName + "/" + _getPopCountGroupName(popCount) + "/" + fileformat::kCfpData;
    FreeBuffer<uint64_t> rows = mallocBuffer<uint64_t>(rowWords);
    if (rowWords > 0) utils::getFingerprintFromIndex(binGroup, fileformat::kCfpData, 0, rowWords, rows.get());
    // Vacated slots (popcount word 0) are dropped; the kept records move to the front.
    uint64_t kept = 0;
    for (uint64_t r = 0; r < rowWords / _CFPSize; ++r) {
        const uint64_t* cfp = rows.get() + r * _CFPSize;
        const uint64_t popcountWord = cfp[_CFPPopCountIndex];
        if (popcountWord == 0) continue;
        if (popcountWord != static_cast<uint64_t>(popCount))
            throw std::runtime_error(utils::invalidObjectMessage(
                where, "record " + std::to_string(r) + " has popcount word " + std::to_string(popcountWord)));
        if (kept != r) std::memmove(rows.get() + kept * _CFPSize, cfp, _CFPSize * sizeof(uint64_t));
        ++kept;
    }
    if (kept == 0) return;
    const uint64_t numClusters = (kept + kRecordsPerRowCluster - 1) / kRecordsPerRowCluster;
    FreeBuffer<uint64_t> clusterFp = callocBuffer<uint64_t>(numClusters * _CFPSize);
    for (uint64_t c = 0; c < numClusters; ++c) {
        uint64_t* cluster = clusterFp.get() + c * _CFPSize;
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
    record->clusterFp = clusterFp.release();
    record->num_clusters = numClusters;
    record->fp = rows.release();
    record->num_fps = kept;
    unclustered.molecules += kept;
    unclustered.bins += 1;
}

void FingerprintStore::_populateClustersInMemory(int popCount, utils::dt_inner_clusters_fingerprints* record,
                                                 bool onlyClusterFPs, UnclusteredRows& unclustered) {
    GroupPtr binsGroup(utils::createOrOpenGroup(_root_group, _popCountBinsGroupName));
    const std::string binName = _getPopCountGroupName(popCount);
    GroupPtr binGroup(utils::createOrOpenGroup(binsGroup.get(), binName));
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
        for (const std::string& name : {_clustersFPGroupName, _fpArrayInClusterGroupName}) {
            if (!utils::nameExists(clustersGroup.get(), name)) throw std::runtime_error(utils::inconsistencyMessage(name));
        }
        memberWords = utils::checkedWordDatasetSize(clustersGroup.get(), _fpArrayInClusterGroupName, _CFPSize);
    }
    if (!_clustersCoverRows(binGroup.get(), memberWords, rowWords)) {
        _clusterRowsInMemory(binGroup.get(), popCount, rowWords, record, unclustered);
        return;
    }
    if (numClusters == 0) return;

    const hsize_t clusterWords = utils::checkedWordDatasetSize(clustersGroup.get(), _clustersFPGroupName, _CFPSize);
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
        const uint64_t end = cluster[0];
        for (uint64_t m = start; m < end; m += _CFPSize) {
            const uint64_t* member = members + m;
            if (member[_CFPPopCountIndex] != static_cast<uint64_t>(popCount))
                throw std::runtime_error(utils::invalidObjectMessage(
                    where + "/" + _fpArrayInClusterGroupName,
                    "member " + std::to_string(m / _CFPSize) + " has popcount word " +
                        std::to_string(member[_CFPPopCountIndex])));
            for (size_t w = _molIdOffset; w < _CFPPopCountIndex; ++w) {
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
    if (_fp_inner_clusters_by_popcount == nullptr) return;
    for (size_t i = 0; i < _popCountBins.size(); ++i) utils::free_dt_inner_clusters_fingerprints(_fp_inner_clusters_by_popcount[i]);
    free(_fp_inner_clusters_by_popcount);
    _fp_inner_clusters_by_popcount = nullptr;
}

void FingerprintStore::_releaseClusterFingerprints() {
    if (_fp_inner_clusters_by_popcount == nullptr) return;
    for (size_t i = 0; i < _popCountBins.size(); ++i) {
        free(_fp_inner_clusters_by_popcount[i].clusterFp);
        _fp_inner_clusters_by_popcount[i].clusterFp = nullptr;
    }
}

void FingerprintStore::_releaseMembers(size_t i) {
    if (_fp_inner_clusters_by_popcount == nullptr || i >= _popCountBins.size()) return;
    free(_fp_inner_clusters_by_popcount[i].fp);
    _fp_inner_clusters_by_popcount[i].fp = nullptr;
}

void FingerprintStore::initH5GroupsMappingForPopCountBins() {
    _requireOpen("map the popcount bin groups");
    if (_memberBlocks != nullptr) return;  // already mapped; the map lives until close()
    if (!utils::nameExists(_root_group, _popCountBinsGroupName)) {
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
        if (!utils::nameExists(binGroup.get(), _clustersGroupName)) continue;
        GroupPtr clustersGroup(utils::createOrOpenGroup(binGroup.get(), _clustersGroupName));
        reader->addBin(popCount, *clustersGroup, _fpArrayInClusterGroupName);
    }
    _memberBlocks = std::move(reader);
}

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
    if (fpEndIndex > fpStartIndex) _memberBlocks->read(popCount, fpStartIndex, fpEndIndex - fpStartIndex, out);
}

std::string FingerprintStore::getSmilesFromID(std::string id) {
    _requireOpen("look up a SMILES");
    TMolData row;
    std::memset(&row, 0, sizeof(row));
    if (_molDataTable->findRowIndex(id, &row) < 0) {
        messages::warning("Molecule id '" + id + "' not found in molecule data table");
        return "";
    }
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
