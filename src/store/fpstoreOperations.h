#pragma once
// What the source files of FingerprintStore share: the write-operation frames (templates, so
// every file that runs an operation sees them) and small helpers.

#include <H5Cpp.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "store/fpstore.h"

namespace fpstore_detail {

using GroupPtr = std::unique_ptr<H5::Group>;

/// Copies text into a NUL-filled field of fieldSize bytes, cut to leave its terminating NUL.
inline void copyText(char* field, size_t fieldSize, const char* text) {
    std::memset(field, 0, fieldSize);
    std::memcpy(field, text, strnlen(text, fieldSize - 1));
}

/// For each record, the position of its molecule among the molecules given (ids are distinct):
/// records are written sorted by popcount, column values come in the order given.
template <typename Molecules>
std::vector<size_t> givenPositions(const Molecules& molecules, const std::vector<utils::dt_mol_fp_data>& records) {
    std::unordered_map<std::string, size_t> position;
    position.reserve(molecules.size());
    for (size_t i = 0; i < molecules.size(); ++i) position.emplace(std::get<0>(molecules[i]), i);
    std::vector<size_t> positions;
    positions.reserve(records.size());
    for (const utils::dt_mol_fp_data& record : records) positions.push_back(position.at(record.mol_id));
    return positions;
}

}  // namespace fpstore_detail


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

template <typename F>
void FingerprintStore::_transaction(const char* operation, bool publish, F&& body) {
    if (publish)
        _ownTransaction(operation, std::forward<F>(body));
    else
        _writeOperation(operation, std::forward<F>(body));
}
