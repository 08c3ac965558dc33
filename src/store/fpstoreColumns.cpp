// FingerprintStore: declaring the molecule data columns and reading them by id. Their values are
// written with the molecules (fpstoreWrite.cpp) and removed with them (fpstoreDelete.cpp).

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "format/fileFormat.h"
#include "format/rootHeader.h"
#include "store/fpstore.h"
#include "store/fpstoreOperations.h"

using moleculecolumns::ColumnSpec;

void FingerprintStore::defineColumns(const std::vector<ColumnSpec>& columns) {
    _requireWritable("define columns");
    // Checked against the file as it is now, so that bad names do not cost a working copy.
    moleculecolumns::checkNewSpecs(moleculecolumns::readSpecs(*_root_group), columns);
    if (columns.empty()) return;
    _writeOperation("define columns", [&] {
        const std::vector<ColumnSpec> existing = moleculecolumns::readSpecs(*_root_group);
        moleculecolumns::checkNewSpecs(existing, columns);
        _writeStarted = true;
        moleculecolumns::createColumns(*_root_group, existing.size(), columns, getNumberOfMolecules());
        const fileformat::RootHeader header = fileformat::readRootHeader(*_root_group);
        if (header.formatVersion < fileformat::kColumnsFormatVersion)
            fileformat::writeFormatVersion(*_root_group, fileformat::kColumnsFormatVersion);
    });
}

std::vector<ColumnSpec> FingerprintStore::columns() {
    _requireOpen("list the columns");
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
        if (_columnReader == nullptr) _columnReader = std::make_unique<moleculecolumns::ColumnReader>(*_root_group);
        reader = _columnReader.get();
    }
    const std::vector<ColumnSpec>& specs = reader->specs();
    std::vector<size_t> positions;
    if (names.empty()) {
        for (size_t k = 0; k < specs.size(); ++k) positions.push_back(k);
    } else {
        for (const std::string& name : names) {
            auto spec = std::find_if(specs.begin(), specs.end(), [&](const ColumnSpec& s) { return s.name == name; });
            if (spec == specs.end())
                throw std::invalid_argument("no column '" + name + "' is declared in '" + _filename + "'");
            positions.push_back(static_cast<size_t>(spec - specs.begin()));
        }
    }
    ColumnLookup lookup;
    const std::vector<long> rows = _molDataTable->findRows(ids);
    lookup.found.resize(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) lookup.found[i] = rows[i] >= 0;
    for (size_t position : positions) {
        lookup.columns.push_back(specs[position]);
        lookup.values.push_back(reader->read(position, rows));
    }
    return lookup;
}
