#pragma once
// Helpers over the HDF5 object API: groups, attributes, whole datasets and the
// extendible word datasets that hold compact fingerprints. Offsets and counts of
// word datasets are in 64-bit words.

#include <H5Cpp.h>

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

std::string randomString(size_t length);

bool nameExists(H5::Group* group, const std::string& name);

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

/// Appends size words to an extendible word dataset, creating it (chunk CFPSize x 1000) when missing.
void appendFingerPrintDatasetToH5(H5::Group* group, std::string setName, const uint64_t* cfp, hsize_t size,
                                  hsize_t CFPSize);

/// Creates an extendible word dataset of size words with an undefined fill value; an existing one is left alone.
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
