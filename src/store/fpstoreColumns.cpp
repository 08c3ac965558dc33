// FingerprintStore: declaring the molecule data columns and reading them by id. Their values are
// written with the molecules (fpstoreWrite.cpp) and removed with them (fpstoreDelete.cpp).

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <unordered_set>

#include "common/utils.h"
#include "format/fileFormat.h"
#include "format/rootHeader.h"
#include "store/fpstore.h"
#include "store/fpstoreOperations.h"

using moleculecolumns::ColumnSpec;

// Declares new per-molecule data columns, writes their values for given molecule ids, and reads
// them back by id and column name. defineColumns checks the new specs twice: once against the file
// before any write operation starts, and again inside the operation against the specs read there.
// Inside the operation it creates the columns after the existing ones, for the current molecule
// count, and raises the file's format version if it is older than the columns version.
// setColumnValues turns each id into its molecule-table row, refuses missing or repeated ids, and
// hands the rows to a ColumnWrite. getColumnsForIds builds a fresh ColumnReader on each call in a
// writable mode and reuses one cached reader otherwise.
void FingerprintStore::defineColumns(const std::vector<ColumnSpec>& columns) {
    _requireWritable("define columns");
    // Checked against the file as it is now, so that bad names do not cost a working copy.
    moleculecolumns::checkNewSpecs(moleculecolumns::readSpecs(*_root_group), columns);
    // An empty list still goes through the check above, then returns before any write operation,
    // so nothing is written or committed.
    if (columns.empty()) return;
    _writeOperation("define columns", [&] {
        const std::vector<ColumnSpec> existing = moleculecolumns::readSpecs(*_root_group);
        // The check is repeated against the specs read inside the operation, which are the ones
        // the new columns are appended after.
        moleculecolumns::checkNewSpecs(existing, columns);
        // Set only after every check has passed, just before the first change to the file.
        _writeStarted = true;
        moleculecolumns::createColumns(*_root_group, existing.size(), columns, getNumberOfMolecules());
        const fileformat::RootHeader header = fileformat::readRootHeader(*_root_group);
        // The version is only ever raised: a file already at or above the columns version keeps
        // the one it has.
        if (header.formatVersion < fileformat::kColumnsFormatVersion)
            fileformat::writeFormatVersion(*_root_group, fileformat::kColumnsFormatVersion);
    });
}

void FingerprintStore::setColumnValues(const std::vector<std::string>& ids, const moleculecolumns::ColumnValues& columns,
                                       bool publish) {
    _requireWritable("set column values");
    _transaction("set column values", publish, [&] {
        // Built from the values and the id count before any id is resolved.
        const moleculecolumns::ColumnWrite columnWrite(*_root_group, columns, ids.size());
        // findRows gives one entry per id, in the same order, and a negative entry for an id that
        // is not stored.
        const std::vector<long> found = _molDataTable->findRows(ids);
        std::vector<hsize_t> rows(ids.size());
        std::vector<size_t> molecules(ids.size());
        std::unordered_set<long> seen;
        seen.reserve(ids.size());
        // Position i in rows and molecules lines up with value i, so molecules is the identity
        // mapping. Example: ids ["a","b"] found at rows [7,3] give rows [7,3] and molecules [0,1].
        for (size_t i = 0; i < ids.size(); ++i) {
            if (found[i] < 0)
                throw std::invalid_argument("molecule id '" + utils::escapedText(ids[i]) + "' is not stored in '" +
                                            _filename + "'");
            // Repeats are caught by row, so the same id given twice fails here rather than writing
            // one row twice.
            if (!seen.insert(found[i]).second)
                throw std::invalid_argument("molecule id '" + utils::escapedText(ids[i]) +
                                            "' appears more than once in one column write");
            rows[i] = static_cast<hsize_t>(found[i]);
            molecules[i] = i;
        }
        // Every id is still checked when there is nothing to write; in that case the method
        // returns without writing.
        if (columnWrite.empty() || ids.empty()) return;
        _writeStarted = true;
        columnWrite.setRows(*_root_group, rows, molecules, getNumberOfMolecules());
    });
}

std::vector<ColumnSpec> FingerprintStore::columns() {
    _requireOpen("list the columns");
    // Read from the file on every call; nothing is cached.
    return moleculecolumns::readSpecs(*_root_group);
}

ColumnLookup FingerprintStore::getColumnsForIds(const std::vector<std::string>& ids,
                                                const std::vector<std::string>& names) {
    _requireOpen("look up column values");
    // A read-only store keeps its columns open between lookups; a writable one changes them.
    std::unique_ptr<moleculecolumns::ColumnReader> writableReader;
    moleculecolumns::ColumnReader* reader = nullptr;
    if (fileformat::isWritableMode(_file_mode)) {
        writableReader = std::make_unique<moleculecolumns::ColumnReader>(*_root_group);
        reader = writableReader.get();
    } else {
        // Created on the first lookup in read-only mode and kept for later lookups.
        if (_columnReader == nullptr) _columnReader = std::make_unique<moleculecolumns::ColumnReader>(*_root_group);
        reader = _columnReader.get();
    }
    const std::vector<ColumnSpec>& specs = reader->specs();
    std::vector<size_t> positions;
    // No names means every declared column, in declaration order.
    if (names.empty()) {
        for (size_t k = 0; k < specs.size(); ++k) positions.push_back(k);
    } else {
        for (const std::string& name : names) {
            // A name given twice is returned twice.
            auto spec = std::find_if(specs.begin(), specs.end(), [&](const ColumnSpec& s) { return s.name == name; });
            if (spec == specs.end())
                throw std::invalid_argument("no column '" + name + "' is declared in '" + _filename + "'");
            positions.push_back(static_cast<size_t>(spec - specs.begin()));
        }
    }
    ColumnLookup lookup;
    // Rows keep their negative entries for ids that are not stored and are handed to the reader as
    // they are; lookup.found tells the caller which results belong to stored molecules.
    const std::vector<long> rows = _molDataTable->findRows(ids);
    lookup.found.resize(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) lookup.found[i] = rows[i] >= 0;
    for (size_t position : positions) {
        lookup.columns.push_back(specs[position]);
        lookup.values.push_back(reader->read(position, rows));
    }
    return lookup;
}
