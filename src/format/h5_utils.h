#pragma once
// Helpers over the HDF5 object API: groups, attributes, whole datasets and the
// extendible word datasets that hold compact fingerprints. Offsets and counts of
// word datasets are in 64-bit words.

#include <H5Cpp.h>

#include "format/fileFormat.h"
#include "common/layout.h"

#include <mutex>
#include <string>
#include <vector>

namespace utils {

/// The HDF5 library here is not built thread-safe: every call that reaches it from a thread
/// that may run alongside another holds this lock. The library itself never takes it: the
/// Python binding does, around each call, so that it is taken once and never recursively.
std::mutex& hdf5Mutex();

/// Turns off the HDF5 library's own error printing (errors still reach us as exceptions).
void silenceHdf5ErrorPrinting();

/// The most specific message on HDF5's error stack of this thread (empty when there is none); read
/// it before any other HDF5 call, which clears the stack.
std::string hdf5ErrorDetail();

/// Whether an HDF5 error message reports data that failed its checksum.
bool isChecksumFailure(const std::string& detail);

/// The message of a failed read of name: a checksum failure is reported as damage to the file.
std::string readFailureMessage(const std::string& name, const std::string& detail);

std::string randomString(size_t length);

/// Whether a link name exists in group. A failing lookup (a damaged file) throws: it is never
/// taken as "absent", or a damaged store would open as an empty one.
bool nameExists(H5::Group* group, const std::string& name);

/// The names of every link of group, in one pass over them (asking by index instead sorts the
/// whole link table of a large group at every call). Throws the invalid-object message when the
/// links cannot be listed.
std::vector<std::string> linkNames(H5::Group& group);

/// Message for an object missing from a damaged file.
std::string inconsistencyMessage(const std::string& missingName);
/// Message for an object that is present but unusable: path names it, problem says what is wrong.
std::string invalidObjectMessage(const std::string& path, const std::string& problem);

/// The HDF5 path of an open object ("/popCountBins/popCountBin_12"), for messages.
std::string objectPath(const H5::H5Location& location);

/// Opens dataset name of group and checks it is rank 1 with elements of the integer class, of
/// elementSize bytes and signedness isSigned; throws the invalid-object message otherwise.
H5::DataSet openCheckedDataSet(H5::Group* group, const std::string& name, size_t elementSize, bool isSigned);

/// Whether the clusters of a bin group cover all its occupied records: memberWords words of members
/// (0 without clusters) for rowWords words of "cfpData". Uses the bin's record of the words it was
/// clustered from when present, else counts the occupied records (non-zero popcount word).
bool clustersCoverRecords(H5::Group* binGroup, const FingerprintLayout& layout, hsize_t memberWords, hsize_t rowWords);

/// The same, reading memberWords and rowWords from the bin group.
bool binClustersCoverRecords(H5::Group* binGroup, const FingerprintLayout& layout);

/// Length in words of the word dataset name: rank 1, unsigned 64-bit, a whole number of
/// records of recordWords words. 0 when absent; the invalid-object message otherwise.
hsize_t checkedWordDatasetSize(H5::Group* group, const std::string& name, hsize_t recordWords);

/// Opens the group name, creating it when missing. The caller owns the handle.
H5::Group* createOrOpenGroup(H5::Group* parentGroup, const std::string& name);

/// A new, empty group name; an existing one is unlinked (or moved aside). The caller owns the handle.
H5::Group* removeAndOpenGroup(H5::Group* parentGroup, const std::string& name);

template <typename T>
bool set_scaler_attribute(H5::Group* group, const std::string& name, H5::PredType dtype, const T value);

/// 0 when the attribute is absent.
template <typename T>
T get_scaler_attribute(H5::Group* group, const std::string& name);

bool set_string_attribute(H5::Group* group, std::string name, std::string value);

/// "not-found" when the attribute is absent.
std::string get_string_attribute(H5::Group* group, std::string name);

/// Writes a whole rank-1 dataset of dims[0] elements, replacing an existing one.
void addDataSetToH5(H5::Group* group, std::string setName, H5::PredType dtype, const void* data,
                    std::vector<unsigned long> dims);

/// Reads a whole rank-1 dataset; false (and output untouched) when it is absent.
template <typename T>
bool readDataSetFromH5(H5::Group* group, std::string setName, H5::PredType dtype, std::vector<T>& output);

/// Chunk length, in words (whole compact fingerprints), of a word dataset created with `words` words:
/// chunks sized by the data, at most maxChunkBytes. A dataset that `grows` by appends gets chunks of
/// at most half its first size.
hsize_t wordChunkLength(hsize_t words, hsize_t CFPSize, bool grows,
                        hsize_t maxChunkBytes = fileformat::kMaxWordChunkBytes);

/// Appends size words to an extendible word dataset, creating it (chunks fitted to size) when missing.
/// A dataset whose chunks have become far too small for its size is rewritten with larger ones.
void appendFingerPrintDatasetToH5(H5::Group* group, std::string setName, const uint64_t* cfp, hsize_t size,
                                  hsize_t CFPSize);

/// Writes an extendible word dataset holding exactly these size words, replacing an existing one;
/// for data written once (chunks split it evenly).
void writeFingerPrintDatasetToH5(H5::Group* group, std::string setName, const uint64_t* cfp, hsize_t size,
                                 hsize_t CFPSize);

/// Creates an extendible word dataset of size words with an undefined fill value, in chunks of a
/// cluster member array; an existing one is left alone.
void createEmptyFpDataset(H5::Group* group, std::string setName, hsize_t size, hsize_t CFPSize);

/// Current length in words; 0 when absent.
hsize_t sizeOfFingerPrintDatasetInH5(H5::Group* group, std::string setName);

/// Reads CFPSize words from word index; false when the dataset is absent.
bool getFingerprintFromIndex(H5::Group* group, std::string setName, hsize_t index, hsize_t CFPSize, uint64_t* cfp);

/// Reads count words from word index of an open word dataset.
void readWordsAt(H5::DataSet& dataset, hsize_t index, hsize_t count, uint64_t* words);

/// Writes count words at word index of an open word dataset (inside its current extent).
void writeWordsAt(H5::DataSet& dataset, hsize_t index, hsize_t count, const uint64_t* words);

/// Writes CFPSize words at word index (inside the current extent); false when absent.
bool updateFingerprintAtIndex(H5::Group* group, std::string setName, hsize_t index, hsize_t CFPSize,
                              const uint64_t* cfp);

}  // namespace utils
