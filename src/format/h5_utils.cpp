/*
 * Wraps the HDF5 C++ and C APIs for this store's files: link checks, opening datasets with rank
 * and integer-type checks, scalar and string attributes, whole fixed-size datasets, and extendible
 * datasets of 64-bit words holding compact fingerprints. Every dataset holding data is created
 * chunked with a Fletcher32 checksum, and reads turn a checksum failure, found on HDF5's error
 * stack, into a damage message. Word datasets get chunk lengths from wordChunkLength; appends
 * extend them in place unless their chunks have fallen far behind their size, when
 * rechunkAndAppend rewrites the whole dataset and swaps it in. Replacing an object goes through
 * unlinkOrMoveAside; nothing here takes hdf5Mutex, which only hands out the one shared lock.
 */
#include "format/h5_utils.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <type_traits>

#include "format/fileFormat.h"
#include "common/messages.h"

namespace utils {

namespace {

// Elements per chunk in addDataSetToH5: a dataset of up to 1,048,576 elements is one chunk, and a
// larger one is split into chunks of this many.
constexpr hsize_t kWholeDatasetChunkElements = 1 << 20;

// The 62 characters that randomString draws from; its `% 62` must match this length, not counting
// the terminating NUL.
const char kRandomAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// Chunks of at most fileformat::kMaxWordChunkBytes: a disk-mode read of one cluster touches (and,
// with a checksum filter, verifies) little more than it needs, and a million-molecule bin still has
// only a few thousand chunks to index.
constexpr hsize_t kMaxChunkBytes = fileformat::kMaxWordChunkBytes;
// An append that would want chunks this many times larger than the dataset has rewrites it.
constexpr hsize_t kRechunkGrowth = 8;

// Unlinks name from group; when the library refuses, the object is renamed out of the way.
void unlinkOrMoveAside(H5::Group* group, const std::string& name, const std::string& asideSuffix) {
    try {
        group->unlink(name);
    } catch (H5::GroupIException&) {
        messages::warning("Failed to unlink " + name + ". moving it to new random location.");
        // The rename frees name so a new object can be created under it; the old object stays in
        // the file under name, asideSuffix and eight random characters.
        group->move(name, name + asideSuffix + randomString(8));
    }
}

// Every dataset written from now on carries HDF5's Fletcher32 checksum per chunk, which any HDF5
// reader verifies: a damaged chunk makes the read fail instead of returning wrong data.
void addChecksum(H5::DSetCreatPropList& props) { props.setFletcher32(); }

// wordChunkLength never returns 0, so the chunk dimension passed here is at least 1, as HDF5
// requires.
H5::DSetCreatPropList wordDatasetProperties(hsize_t chunkWords) {
    H5::DSetCreatPropList props;
    hsize_t chunk[1] = {chunkWords};
    props.setChunk(1, chunk);
    addChecksum(props);
    return props;
}

// Chunk length of an existing word dataset, in words (0 when it is not chunked).
hsize_t chunkWordsOf(const H5::DataSet& dataset) {
    H5::DSetCreatPropList props = dataset.getCreatePlist();
    hsize_t chunk[1] = {0};
    // A contiguous or compact dataset leaves chunk at 0, which appendFingerPrintDatasetToH5 treats
    // as never needing a rewrite.
    if (props.getLayout() == H5D_CHUNKED) props.getChunk(1, chunk);
    return chunk[0];
}

// The unlimited maximum extent lets appends extend the dataset later, and extending in turn needs
// the chunked layout set by wordDatasetProperties.
H5::DataSet createWordDataset(H5::Group* group, const std::string& setName, hsize_t size, hsize_t chunkWords,
                              bool undefinedFill) {
    H5::DSetCreatPropList props = wordDatasetProperties(chunkWords);
    if (undefinedFill) props.setFillValue(H5::PredType::NATIVE_UINT64, nullptr);  // every word gets written
    hsize_t extent[1] = {size};
    hsize_t maxExtent[1] = {H5S_UNLIMITED};
    H5::DataSpace space(1, extent, maxExtent);
    return group->createDataSet(setName, H5::PredType::NATIVE_UINT64, space, props);
}

// A chunk far smaller than a dataset has grown makes every read and write cross many chunks and
// fills the chunk index: such a dataset is rewritten with chunks fitted to its new size. The
// copy is complete under a temporary name before the old dataset is unlinked.
void rechunkAndAppend(H5::Group* group, const std::string& setName, H5::DataSet& dataset, hsize_t oldSize,
                      const uint64_t* cfp, hsize_t size, hsize_t CFPSize) {
    // Holds all old words plus the new ones in memory at once: (oldSize + size) × 8 bytes.
    std::vector<uint64_t> words(oldSize + size);
    if (oldSize > 0) readWordsAt(dataset, 0, oldSize, words.data());
    if (size > 0) std::copy(cfp, cfp + size, words.begin() + static_cast<long>(oldSize));
    // The caller's handle is closed here, before the object is unlinked or moved, so the caller
    // must not use dataset after this call.
    dataset.close();
    const std::string temporary = setName + "_rechunked";
    // Any object already under the temporary name would make creating it fail, so it is cleared
    // first.
    if (nameExists(group, temporary)) unlinkOrMoveAside(group, temporary, fileformat::kDatasetAsideSuffix);
    H5::DataSet grown = createWordDataset(group, temporary, words.size(),
                                          wordChunkLength(words.size(), CFPSize, true), false);
    grown.write(words.data(), H5::PredType::NATIVE_UINT64);
    grown.close();
    // The old dataset is removed only after the full copy is written; if unlinking fails it is
    // moved aside and the copy still takes setName.
    unlinkOrMoveAside(group, setName, fileformat::kDatasetAsideSuffix);
    group->move(temporary, setName);
}

// The memory type of T: HDF5 converts whatever the file holds into it (or refuses), so a wider
// stored type can never write past the destination.
template <typename T>
const H5::PredType& nativeTypeFor();
// These specializations give the memory type for reads; the primary template has no body, so only
// int, float and unsigned long compile and link.
template <>
const H5::PredType& nativeTypeFor<int>() { return H5::PredType::NATIVE_INT; }
template <>
const H5::PredType& nativeTypeFor<float>() { return H5::PredType::NATIVE_FLOAT; }
template <>
const H5::PredType& nativeTypeFor<unsigned long>() { return H5::PredType::NATIVE_ULONG; }

}  // namespace

// A function-local static: one lock for the whole process, built on first use, so it does not
// depend on the order in which static objects are initialised.
std::mutex& hdf5Mutex() {
    static std::mutex mutex;
    return mutex;
}

void silenceHdf5ErrorPrinting() { H5::Exception::dontPrint(); }

// Walks this thread's default error stack upward, from the innermost failing call outward, and
// keeps the first non-null description; each callback returns 0 so the walk goes on, but later
// entries are ignored once text is set.
std::string hdf5ErrorDetail() {
    std::string detail;
    auto collect = [](unsigned, const H5E_error2_t* error, void* data) -> herr_t {
        auto* text = static_cast<std::string*>(data);
        if (text->empty() && error->desc != nullptr) *text = error->desc;
        return 0;
    };
    H5Ewalk2(H5E_DEFAULT, H5E_WALK_UPWARD, collect, &detail);
    return detail;
}

// A plain, case-sensitive substring test: "Checksum" alone does not match, but "Fletcher32" or
// "checksum" anywhere in the detail does.
bool isChecksumFailure(const std::string& detail) {
    return detail.find("Fletcher32") != std::string::npos || detail.find("checksum") != std::string::npos;
}

// Example: name "x" with an empty detail gives "cannot read x. The file may be damaged".
std::string readFailureMessage(const std::string& name, const std::string& detail) {
    if (isChecksumFailure(detail))
        return "cannot read " + name + ": its data failed the checksum (" + detail +
               "). The file is damaged: restore it from a copy or rebuild it";
    return "cannot read " + name + (detail.empty() ? "" : ": " + detail) + ". The file may be damaged";
}

std::string randomString(size_t length) {
    std::string result;
    result.reserve(length);
    for (size_t i = 0; i < length; ++i) result.push_back(kRandomAlphabet[rand() % 62]);
    return result;
}

bool nameExists(H5::Group* group, const std::string& name) {
    // H5Lexists reports failure as negative, absence as 0 and presence as positive, so only a
    // negative result throws.
    const htri_t exists = H5Lexists(group->getId(), name.c_str(), H5P_DEFAULT);
    if (exists < 0)
        throw std::runtime_error(invalidObjectMessage(objectPath(*group), "cannot look up the link '" + name +
                                                                              "': the file is damaged"));
    return exists > 0;
}

std::vector<std::string> linkNames(H5::Group& group) {
    std::vector<std::string> names;
    // If appending throws (for instance on allocation failure), returning -1 stops the iteration;
    // H5Literate then returns negative and the damaged-file message is thrown.
    auto collect = [](hid_t, const char* name, const H5L_info_t*, void* data) -> herr_t {
        try {
            static_cast<std::vector<std::string>*>(data)->emplace_back(name);
            return 0;
        } catch (...) {
            return -1;  // nothing may unwind through the library's frames
        }
    };
    // H5_ITER_NATIVE visits links in the order that is fastest for the library, so names are not
    // sorted; a null index pointer starts from the first link.
    if (H5Literate(group.getId(), H5_INDEX_NAME, H5_ITER_NATIVE, nullptr, collect, &names) < 0)
        throw std::runtime_error(invalidObjectMessage(objectPath(group), "cannot list its links: the file is damaged"));
    return names;
}

std::string inconsistencyMessage(const std::string& missingName) {
    return "The following path in h5 file does not exist: " + missingName +
           "!\n  There are inconsistencies in h5 file. Please rebuild the file!";
}

std::string invalidObjectMessage(const std::string& path, const std::string& problem) {
    return "The following path in h5 file is not valid: " + path + " (" + problem +
           ")!\n  There are inconsistencies in h5 file. Please rebuild the file!";
}

// The first call, with a null buffer, asks only for the length; the buffer gets one more byte for
// the terminator that H5Iget_name writes, and that byte is trimmed afterwards. A length of 0 or an
// error gives "?".
std::string objectPath(const H5::H5Location& location) {
    const ssize_t length = H5Iget_name(location.getId(), nullptr, 0);
    if (length <= 0) return "?";
    std::string name(static_cast<size_t>(length) + 1, '\0');
    H5Iget_name(location.getId(), &name[0], name.size());
    name.resize(static_cast<size_t>(length));
    return name;
}

// A missing name makes openDataSet throw the library's exception rather than the invalid-object
// message, so the callers in this file test nameExists first.
H5::DataSet openCheckedDataSet(H5::Group* group, const std::string& name, size_t elementSize, bool isSigned) {
    H5::DataSet dataset = group->openDataSet(name);
    const std::string path = objectPath(dataset);
    H5::DataSpace space = dataset.getSpace();
    const int rank = space.getSimpleExtentNdims();
    if (rank != 1)
        throw std::runtime_error(invalidObjectMessage(path, "rank " + std::to_string(rank) + " instead of 1"));
    const H5T_class_t typeClass = dataset.getTypeClass();
    const bool integer = typeClass == H5T_INTEGER;
    bool sizeOk = false, signOk = false;
    if (integer) {
        H5::IntType type = dataset.getIntType();
        // The size is compared in bytes, so a stored 32-bit integer is rejected for an 8-byte
        // request even though HDF5 could convert it.
        sizeOk = type.getSize() == elementSize;
        // Only two's complement counts as signed. Example: signed 64-bit data opened with isSigned
        // false throws "elements are not unsigned 64-bit integers".
        signOk = (type.getSign() == H5T_SGN_2) == isSigned;
    }
    if (!integer || !sizeOk || !signOk) {
        throw std::runtime_error(invalidObjectMessage(
            path, std::string("elements are not ") + (isSigned ? "signed " : "unsigned ") +
                      std::to_string(elementSize * 8) + "-bit integers"));
    }
    return dataset;
}

bool clustersCoverRecords(H5::Group* binGroup, const FingerprintLayout& layout, hsize_t memberWords,
                          hsize_t rowWords) {
    // More member words than record words can never be a cover.
    if (memberWords > rowWords) return false;
    // Recorded by the clustering run: the record words it took in, vacated slots included.
    if (binGroup->attrExists(fileformat::kClusteredWordsAttr))
        return get_scaler_attribute<unsigned long>(binGroup, fileformat::kClusteredWordsAttr) == rowWords;
    if (memberWords == rowWords) return true;
    // Fewer members than records: right only when the others are vacated slots (popcount word 0),
    // which only their popcount words can tell.
    const hsize_t rows = rowWords / layout.recordWords;
    std::vector<uint64_t> popcountWords(rows);
    H5::DataSet dataset = binGroup->openDataSet(fileformat::kCfpData);
    H5::DataSpace fileSpace = dataset.getSpace();
    hsize_t start[1] = {layout.popcountIndex}, stride[1] = {layout.recordWords}, count[1] = {rows}, block[1] = {1};
    fileSpace.selectHyperslab(H5S_SELECT_SET, count, start, stride, block);
    H5::DataSpace memSpace(1, count);
    dataset.read(popcountWords.data(), H5::PredType::NATIVE_UINT64, memSpace, fileSpace);
    hsize_t occupied = 0;
    for (uint64_t word : popcountWords) occupied += word != 0;
    // Continuing the example, with two of the three popcount words non-zero, memberWords must be
    // exactly 8.
    return occupied * layout.recordWords == memberWords;
}

// A bin with no clusters group counts as 0 member words, so without the attribute it is covered
// only when cfpData is empty or absent, or every record is vacated.
bool binClustersCoverRecords(H5::Group* binGroup, const FingerprintLayout& layout) {
    const hsize_t rowWords = checkedWordDatasetSize(binGroup, fileformat::kCfpData, layout.recordWords);
    hsize_t memberWords = 0;
    if (nameExists(binGroup, fileformat::kClustersGroup)) {
        H5::Group clusters = binGroup->openGroup(fileformat::kClustersGroup);
        memberWords = checkedWordDatasetSize(&clusters, fileformat::kClusterMembers, layout.recordWords);
    }
    return clustersCoverRecords(binGroup, layout, memberWords, rowWords);
}

// An absent dataset returns 0 before any check, but a present one with recordWords 0 always
// throws. Example: 10 words with recordWords 4 throw "10 words are not a whole number of 4-word
// records".
hsize_t checkedWordDatasetSize(H5::Group* group, const std::string& name, hsize_t recordWords) {
    if (!nameExists(group, name)) return 0;
    H5::DataSet dataset = openCheckedDataSet(group, name, sizeof(uint64_t), false);
    hsize_t extent[1] = {0};
    dataset.getSpace().getSimpleExtentDims(extent);
    if (recordWords == 0 || extent[0] % recordWords != 0) {
        throw std::runtime_error(invalidObjectMessage(
            objectPath(dataset), std::to_string(extent[0]) + " words are not a whole number of " +
                                     std::to_string(recordWords) + "-word records"));
    }
    return extent[0];
}

// Allocated with new; deleting it is what closes the group handle.
H5::Group* createOrOpenGroup(H5::Group* parentGroup, const std::string& name) {
    if (nameExists(parentGroup, name)) return new H5::Group(parentGroup->openGroup(name));
    return new H5::Group(parentGroup->createGroup(name));
}

// Whatever was under name, group or not, is unlinked or moved aside with kGroupAsideSuffix, so the
// returned group is newly created and empty.
H5::Group* removeAndOpenGroup(H5::Group* parentGroup, const std::string& name) {
    if (nameExists(parentGroup, name)) unlinkOrMoveAside(parentGroup, name, fileformat::kGroupAsideSuffix);
    return new H5::Group(parentGroup->createGroup(name));
}

// The attribute is deleted and recreated, so an old value of another type is replaced rather than
// written into. dtype serves as both the file type and the memory type, so it must describe T. It
// returns true whenever it returns; failures throw.
template <typename T>
bool set_scaler_attribute(H5::Group* group, const std::string& name, H5::PredType dtype, const T value) {
    if (group->attrExists(name)) group->removeAttr(name);
    H5::DataSpace space(H5S_SCALAR);
    H5::Attribute attribute = group->createAttribute(name, dtype, space);
    attribute.write(dtype, &value);
    attribute.close();
    space.close();
    return true;
}

// Absence reads as 0, which cannot be told apart from a stored 0; the stored type is converted to
// T's native type on read.
template <typename T>
T get_scaler_attribute(H5::Group* group, const std::string& name) {
    if (!group->attrExists(name)) return 0;
    H5::Attribute attribute = group->openAttribute(name);
    T value = 0;
    attribute.read(nativeTypeFor<T>(), &value);
    attribute.close();
    return value;
}

// Only these instantiations exist, so the templates work only for int, float and unsigned long.
template bool set_scaler_attribute<int>(H5::Group*, const std::string&, H5::PredType, const int);
template bool set_scaler_attribute<float>(H5::Group*, const std::string&, H5::PredType, const float);
template bool set_scaler_attribute<unsigned long>(H5::Group*, const std::string&, H5::PredType,
                                                  const unsigned long);
template int get_scaler_attribute<int>(H5::Group*, const std::string&);
template float get_scaler_attribute<float>(H5::Group*, const std::string&);
template unsigned long get_scaler_attribute<unsigned long>(H5::Group*, const std::string&);

// Stored as a variable-length C string, so any length fits. An existing attribute is removed
// first, as in the scalar setter.
bool set_string_attribute(H5::Group* group, std::string name, std::string value) {
    if (group->attrExists(name)) group->removeAttr(name);
    H5::StrType type(H5::PredType::C_S1, H5T_VARIABLE);
    H5::DataSpace space(H5S_SCALAR);
    H5::Attribute attribute = group->createAttribute(name, type, space);
    attribute.write(type, value);
    attribute.close();
    type.close();
    space.close();
    return true;
}

// The attribute is read with its own string type. An attribute whose text is exactly "not-found"
// cannot be told apart from an absent one.
std::string get_string_attribute(H5::Group* group, std::string name) {
    if (!group->attrExists(name)) return "not-found";
    H5::Attribute attribute = group->openAttribute(name);
    H5::StrType type = attribute.getStrType();
    std::string value;
    attribute.read(type, value);
    type.close();
    attribute.close();
    return value;
}

// Only dims[0] is used: the dataset is always rank 1 and has a fixed size, unlike the extendible
// word datasets. An empty dims gives a zero-length dataset and data is never read.
void addDataSetToH5(H5::Group* group, std::string setName, H5::PredType dtype, const void* data,
                    std::vector<unsigned long> dims) {
    if (nameExists(group, setName)) unlinkOrMoveAside(group, setName, fileformat::kDatasetAsideSuffix);
    hsize_t extent[1] = {dims.empty() ? 0 : static_cast<hsize_t>(dims[0])};
    H5::DataSpace space(1, extent);
    // Checksums need chunks: a whole dataset is one chunk (or a few for a large one); an empty one
    // has nothing to protect and stays contiguous.
    H5::DSetCreatPropList props;
    if (extent[0] > 0) {
        // Example: 3,000,000 elements get chunks of 1,048,576, so three chunks, the last only
        // partly used.
        hsize_t chunk[1] = {std::min<hsize_t>(extent[0], kWholeDatasetChunkElements)};
        props.setChunk(1, chunk);
        addChecksum(props);
    }
    H5::DataSet dataset = group->createDataSet(setName, dtype, space, props);
    if (extent[0] > 0) dataset.write(data, dtype);
    dataset.close();
    space.close();
}

template <typename T>
bool readDataSetFromH5(H5::Group* group, std::string setName, H5::PredType /*dtype*/, std::vector<T>& output) {
    if (!nameExists(group, setName)) return false;
    H5::DataSet dataset = openCheckedDataSet(group, setName, sizeof(T), std::is_signed<T>::value);
    H5::DataSpace space = dataset.getSpace();
    hsize_t extent[1] = {0};
    space.getSimpleExtentDims(extent);
    output.resize(extent[0]);
    if (extent[0] > 0) {
        try {
            // openCheckedDataSet has already matched size and signedness to T, so this read
            // converts no values.
            dataset.read(output.data(), nativeTypeFor<T>());
        } catch (const H5::Exception&) {
            const std::string detail = hdf5ErrorDetail();
            // Any other failure is rethrown as the original library exception.
            if (!isChecksumFailure(detail)) throw;
            throw std::runtime_error(readFailureMessage(dataset.getObjName(), detail));
        }
    }
    space.close();
    dataset.close();
    return true;
}

template bool readDataSetFromH5<int>(H5::Group*, std::string, H5::PredType, std::vector<int>&);
template bool readDataSetFromH5<unsigned long>(H5::Group*, std::string, H5::PredType, std::vector<unsigned long>&);

// Example with CFPSize 4 and maxChunkBytes 65536: maxRecords is 2048. Then 10,000 words give 2500
// records, 2 chunks of 1250 records, so 5000 words. 400 words growing give 100 records, forced to
// 2 chunks, so 200. 0 words give 1 record, so CFPSize.
hsize_t wordChunkLength(hsize_t words, hsize_t CFPSize, bool grows, hsize_t maxChunkBytes) {
    if (CFPSize == 0) return 1;
    // Rounded up, so a partial trailing record counts as one.
    const hsize_t records = (words + CFPSize - 1) / CFPSize;
    const hsize_t maxRecords = std::max<hsize_t>(1, maxChunkBytes / (CFPSize * sizeof(uint64_t)));
    // Equal chunks, as few as the byte cap allows: the last one is (nearly) full. A dataset that
    // grows gets at least two, so that the unused tail of the chunk an append leaves open never
    // exceeds half of what the dataset holds.
    hsize_t chunks = std::max<hsize_t>(1, (records + maxRecords - 1) / maxRecords);
    if (grows) chunks = std::max<hsize_t>(chunks, 2);
    const hsize_t chunkRecords = std::max<hsize_t>(1, (records + chunks - 1) / chunks);
    return chunkRecords * CFPSize;
}

void appendFingerPrintDatasetToH5(H5::Group* group, std::string setName, const uint64_t* cfp, hsize_t size,
                                  hsize_t CFPSize) {
    // A missing dataset is created holding exactly these size words, chunked as a growing dataset.
    if (!nameExists(group, setName)) {
        H5::DataSet dataset = createWordDataset(group, setName, size, wordChunkLength(size, CFPSize, true), false);
        if (size > 0) dataset.write(cfp, H5::PredType::NATIVE_UINT64);
        dataset.close();
        return;
    }
    H5::DataSet dataset = openCheckedDataSet(group, setName, sizeof(uint64_t), false);
    hsize_t offset[1] = {0};
    // offset gets the current length, so the new words start right after the existing ones.
    dataset.getSpace().getSimpleExtentDims(offset);
    const hsize_t chunkWords = chunkWordsOf(dataset);
    // Rewrite when 8 × the current chunk ≤ the chunk a fresh dataset of the new size would get.
    // Example with CFPSize 4 and a 65536-byte cap: a dataset created with 400 words has 200-word
    // chunks, and it is rewritten once old plus new words reach 3193, which need chunks of 1600.
    if (chunkWords > 0 && chunkWords * kRechunkGrowth <= wordChunkLength(offset[0] + size, CFPSize, true)) {
        rechunkAndAppend(group, setName, dataset, offset[0], cfp, size, CFPSize);
        return;
    }
    hsize_t newExtent[1] = {offset[0] + size};
    // Extending only grows the extent; writeWordsAt then fills the new range.
    dataset.extend(newExtent);
    if (size > 0) writeWordsAt(dataset, offset[0], size, cfp);
    dataset.close();
}

void writeFingerPrintDatasetToH5(H5::Group* group, std::string setName, const uint64_t* cfp, hsize_t size,
                                 hsize_t CFPSize) {
    if (nameExists(group, setName)) unlinkOrMoveAside(group, setName, fileformat::kDatasetAsideSuffix);
    // Without the grows minimum, a dataset of at most maxRecords records is a single chunk.
    H5::DataSet dataset = createWordDataset(group, setName, size, wordChunkLength(size, CFPSize, false), false);
    if (size > 0) dataset.write(cfp, H5::PredType::NATIVE_UINT64);
    dataset.close();
}

void createEmptyFpDataset(H5::Group* group, std::string setName, hsize_t size, hsize_t CFPSize) {
    // An existing dataset is kept even when its size differs from size.
    if (nameExists(group, setName)) return;
    createWordDataset(group, setName, size, wordChunkLength(size, CFPSize, false, fileformat::kMaxMemberChunkBytes), true)
        .close();
}

hsize_t sizeOfFingerPrintDatasetInH5(H5::Group* group, std::string setName) {
    if (!nameExists(group, setName)) return 0;
    // The result is in words, not records, and the dataset is checked to be rank 1 and unsigned
    // 64-bit.
    H5::DataSet dataset = openCheckedDataSet(group, setName, sizeof(uint64_t), false);
    hsize_t extent[1] = {0};
    dataset.getSpace().getSimpleExtentDims(extent);
    dataset.close();
    return extent[0];
}

namespace {

// A selection of rank 1 on a dataset of another rank would read the offset arrays out of bounds.
H5::DataSpace rankOneSpace(H5::DataSet& dataset) {
    H5::DataSpace space = dataset.getSpace();
    const int rank = space.getSimpleExtentNdims();
    if (rank != 1)
        throw std::runtime_error(invalidObjectMessage(objectPath(dataset), "rank " + std::to_string(rank) + " instead of 1"));
    return space;
}

}  // namespace

// The selection covers words [index, index + count); the buffer words must hold count elements.
void readWordsAt(H5::DataSet& dataset, hsize_t index, hsize_t count, uint64_t* words) {
    H5::DataSpace fileSpace = rankOneSpace(dataset);
    hsize_t offset[1] = {index};
    hsize_t extent[1] = {count};
    fileSpace.selectHyperslab(H5S_SELECT_SET, extent, offset);
    H5::DataSpace memSpace(1, extent);
    try {
        dataset.read(words, H5::PredType::NATIVE_UINT64, memSpace, fileSpace);
    } catch (const H5::Exception&) {
        // The error stack is read first, because getObjName or any other HDF5 call would clear it.
        const std::string detail = hdf5ErrorDetail();
        if (!isChecksumFailure(detail)) throw;  // a bad selection is the caller's error, not damage
        throw std::runtime_error(readFailureMessage(dataset.getObjName(), detail));
    }
}

// Nothing is extended here: index + count must lie within the current extent. Write errors reach
// the caller as the library's exceptions.
void writeWordsAt(H5::DataSet& dataset, hsize_t index, hsize_t count, const uint64_t* words) {
    H5::DataSpace fileSpace = rankOneSpace(dataset);
    hsize_t offset[1] = {index};
    hsize_t extent[1] = {count};
    fileSpace.selectHyperslab(H5S_SELECT_SET, extent, offset);
    H5::DataSpace memSpace(1, extent);
    dataset.write(words, H5::PredType::NATIVE_UINT64, memSpace, fileSpace);
}

// index is a word index, so record r starts at r × CFPSize.
bool getFingerprintFromIndex(H5::Group* group, std::string setName, hsize_t index, hsize_t CFPSize, uint64_t* cfp) {
    if (!nameExists(group, setName)) return false;
    H5::DataSet dataset = group->openDataSet(setName);
    readWordsAt(dataset, index, CFPSize, cfp);
    return true;
}

// The dataset is overwritten in place and never grows.
bool updateFingerprintAtIndex(H5::Group* group, std::string setName, hsize_t index, hsize_t CFPSize,
                              const uint64_t* cfp) {
    if (!nameExists(group, setName)) return false;
    H5::DataSet dataset = group->openDataSet(setName);
    writeWordsAt(dataset, index, CFPSize, cfp);
    return true;
}

}  // namespace utils
