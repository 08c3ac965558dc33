/*
 * Stores per-molecule data columns in an HDF5 group, one subgroup per column position, each
 * holding either a float64 values dataset or, for text, a dataset of cumulative byte ends plus one
 * dataset of the concatenated bytes. readSpecs recovers each column's name and type from its
 * attributes, createColumns adds columns sized to the current row count, and ColumnWrite validates
 * incoming values before appending rows or overwriting rows in the columns. Reads go through
 * readRows, or through ColumnReader, which can keep whole columns in memory within a byte budget.
 * removeRows compacts every column in place, and check scans every column and returns its problems
 * as text instead of throwing. All datasets are chunked, extendable and Fletcher32-checksummed, so
 * a full read also verifies the stored data.
 */
#include "store/moleculeColumns.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>
#include <unordered_map>

#include "common/utils.h"
#include "format/fileFormat.h"
#include "format/h5_utils.h"

namespace moleculecolumns {

namespace {

using fileformat::kColumnsGroup;

/// Rows moved per read while rows are removed or checked.
constexpr hsize_t kBatchRows = hsize_t(1) << 16;
/// Two text values whose bytes lie closer than this are read with one call.
constexpr uint64_t kMergeGapBytes = 4096;

// The missing value of number columns: it is also the fill value of their datasets, and reads of
// negative rows return it.
const double kMissingNumber = std::numeric_limits<double>::quiet_NaN();

// Absolute path of the column group at a position, used only in error messages.
std::string columnPath(size_t position) {
    return std::string("/") + kColumnsGroup + "/" + fileformat::columnGroupName(position);
}

// Returns the exception rather than throwing it, so callers write `throw invalid(...)` and control
// flow stays visible.
std::runtime_error invalid(const std::string& path, const std::string& problem) {
    return std::runtime_error(utils::invalidObjectMessage(path, problem));
}

// HDF5 refuses to create an attribute under a name that already exists, so an older one is removed
// first; the value is stored as a scalar variable-length UTF-8 string.
void writeUtf8Attribute(H5::Group& group, const char* name, const std::string& value) {
    if (group.attrExists(name)) group.removeAttr(name);
    H5::StrType type(H5::PredType::C_S1, H5T_VARIABLE);
    type.setCset(H5T_CSET_UTF8);
    H5::DataSpace space(H5S_SCALAR);
    H5::Attribute attribute = group.createAttribute(name, type, space);
    attribute.write(type, value);
}

// HDF5 requires a chunked layout for a dataset whose maximum extent is unlimited, and the
// Fletcher32 filter adds a checksum that HDF5 verifies whenever a chunk is read. The fill value is
// given in the memory type and is what unwritten elements read as.
H5::DataSet createDataset(H5::Group& group, const char* name, const H5::PredType& fileType,
                          const H5::PredType& memoryType, hsize_t size, hsize_t chunk, const void* fill) {
    H5::DSetCreatPropList props;
    hsize_t chunkDims[1] = {chunk};
    props.setChunk(1, chunkDims);
    props.setFletcher32();
    props.setFillValue(memoryType, fill);
    hsize_t extent[1] = {size};
    hsize_t maxExtent[1] = {H5S_UNLIMITED};
    H5::DataSpace space(1, extent, maxExtent);
    return group.createDataSet(name, fileType, space, props);
}

// Reads only the first dimension, so it suits the one-dimensional datasets used here.
hsize_t lengthOf(const H5::DataSet& dataset) {
    hsize_t extent[1] = {0};
    dataset.getSpace().getSimpleExtentDims(extent);
    return extent[0];
}

// Works for growing and shrinking alike; on shrink the elements past the new length are dropped. A
// failure throws with the dataset's path and the requested length.
void setLength(H5::DataSet& dataset, hsize_t length) {
    hsize_t extent[1] = {length};
    if (H5Dset_extent(dataset.getId(), extent) < 0)
        throw std::runtime_error("cannot resize " + utils::objectPath(dataset) + " to " + std::to_string(length));
}

// A failed read names the dataset; a failed checksum says the file is damaged.
[[noreturn]] void rethrowRead(const H5::DataSet& dataset) {
    // Collects the HDF5 error detail before building the message, so a checksum failure surfaces
    // in the text.
    const std::string detail = utils::hdf5ErrorDetail();
    throw std::runtime_error(utils::readFailureMessage(utils::objectPath(dataset), detail));
}

// A zero count returns before any selection is made. Read failures are turned into
// std::runtime_error through rethrowRead.
void readRange(H5::DataSet& dataset, hsize_t start, hsize_t count, const H5::PredType& type, void* out) {
    if (count == 0) return;
    H5::DataSpace fileSpace = dataset.getSpace();
    hsize_t offset[1] = {start}, extent[1] = {count};
    fileSpace.selectHyperslab(H5S_SELECT_SET, extent, offset);
    H5::DataSpace memorySpace(1, extent);
    try {
        dataset.read(out, type, memorySpace, fileSpace);
    } catch (const H5::Exception&) {
        rethrowRead(dataset);
    }
}

// Unlike readRange, write failures are not converted and reach the caller as H5::Exception.
void writeRange(H5::DataSet& dataset, hsize_t start, hsize_t count, const H5::PredType& type, const void* data) {
    if (count == 0) return;
    H5::DataSpace fileSpace = dataset.getSpace();
    hsize_t offset[1] = {start}, extent[1] = {count};
    fileSpace.selectHyperslab(H5S_SELECT_SET, extent, offset);
    H5::DataSpace memorySpace(1, extent);
    dataset.write(data, type, memorySpace, fileSpace);
}

// Reads the elements at the given (ascending, distinct) positions, in that order.
void readPoints(H5::DataSet& dataset, const std::vector<hsize_t>& points, const H5::PredType& type, void* out) {
    // An empty list returns before any selection is made; `out` receives one element per point, in
    // the order of `points`.
    if (points.empty()) return;
    H5::DataSpace fileSpace = dataset.getSpace();
    fileSpace.selectElements(H5S_SELECT_SET, points.size(), points.data());
    hsize_t extent[1] = {points.size()};
    H5::DataSpace memorySpace(1, extent);
    try {
        dataset.read(out, type, memorySpace, fileSpace);
    } catch (const H5::Exception&) {
        rethrowRead(dataset);
    }
}

void writePoints(H5::DataSet& dataset, const std::vector<hsize_t>& points, const H5::PredType& type,
                 const void* data) {
    if (points.empty()) return;
    H5::DataSpace fileSpace = dataset.getSpace();
    fileSpace.selectElements(H5S_SELECT_SET, points.size(), points.data());
    hsize_t extent[1] = {points.size()};
    H5::DataSpace memorySpace(1, extent);
    dataset.write(data, type, memorySpace, fileSpace);
}

// Column groups are found by position, not by name: the position is turned into the group name by
// fileformat::columnGroupName.
H5::Group openColumn(H5::Group& root, size_t position) {
    return root.openGroup(std::string(kColumnsGroup) + "/" + fileformat::columnGroupName(position));
}

// The dataset of a column with its element type and length checked.
H5::DataSet openNumbers(H5::Group& column, const std::string& path) {
    // A column group without its values dataset is reported with the column's path, before any
    // open is tried.
    if (!utils::nameExists(&column, fileformat::kColumnValues))
        throw invalid(path, std::string("\"") + fileformat::kColumnValues + "\" is missing");
    H5::DataSet dataset = column.openDataSet(fileformat::kColumnValues);
    if (dataset.getSpace().getSimpleExtentNdims() != 1 || dataset.getTypeClass() != H5T_FLOAT ||
        dataset.getFloatType().getSize() != sizeof(double))
        throw invalid(utils::objectPath(dataset), "it is not a one-dimensional array of 64-bit floats");
    return dataset;
}

// Checks the name first so the error names the column; the element-size check is left to
// utils::openCheckedDataSet.
H5::DataSet openTextPart(H5::Group& column, const char* name, size_t elementSize, const std::string& path) {
    if (!utils::nameExists(&column, name)) throw invalid(path, std::string("\"") + name + "\" is missing");
    return utils::openCheckedDataSet(&column, name, elementSize, false);
}

// For example, 998 values against 1000 expected rows throws "998 values for the 1000 rows of the
// molecule table".
void requireLength(const H5::DataSet& dataset, hsize_t expected) {
    const hsize_t length = lengthOf(dataset);
    if (length != expected)
        throw invalid(utils::objectPath(dataset), std::to_string(length) + " values for the " + std::to_string(expected) +
                                                      " rows of the molecule table");
}

// The end of row - 1's text (0 before the first row).
uint64_t endBefore(H5::DataSet& ends, hsize_t row) {
    // With ends [3, 3, 8], endBefore(2) reads element 1 and returns 3; endBefore(0) returns 0
    // without reading.
    uint64_t end = 0;
    if (row > 0) readRange(ends, row - 1, 1, H5::PredType::NATIVE_UINT64, &end);
    return end;
}

// Why a text value cannot be stored; empty when it can.
std::string textProblem(const std::string& text) {
    // Checks run in this order and only the first failure is reported: length, then NUL bytes,
    // then UTF-8 validity.
    if (text.size() > fileformat::kMaxColumnTextBytes)
        return "is " + std::to_string(text.size()) + " bytes long, at most " +
               std::to_string(fileformat::kMaxColumnTextBytes) + " are stored";
    if (text.find('\0') != std::string::npos) return "contains a NUL character";
    if (!utils::isValidUtf8(text)) return "is not valid UTF-8";
    return "";
}

// Same checks as textProblem, plus emptiness, with the escaped name inside each message.
std::string nameProblem(const std::string& name) {
    if (name.empty()) return "a column name must not be empty";
    if (name.size() > fileformat::kMaxColumnNameBytes)
        return "column name '" + utils::escapedText(name) + "' is " + std::to_string(name.size()) + " bytes long, at most " +
               std::to_string(fileformat::kMaxColumnNameBytes) + " are allowed";
    if (name.find('\0') != std::string::npos) return "column name '" + utils::escapedText(name) + "' contains a NUL character";
    if (!utils::isValidUtf8(name)) return "column name '" + utils::escapedText(name) + "' is not valid UTF-8";
    return "";
}

// Checks text values as they go by, for the store check.
struct TextTally {
    // bad counts every failing value of a column, while example keeps only the first one found.
    uint64_t bad = 0;
    std::string example;
};

}  // namespace

// Any type other than Number maps to the text type name.
const char* typeName(ColumnType type) {
    return type == ColumnType::Number ? fileformat::kColumnTypeNumber : fileformat::kColumnTypeText;
}

// Matching is exact; anything else throws std::invalid_argument naming both accepted spellings.
ColumnType parseType(const std::string& name) {
    if (name == fileformat::kColumnTypeNumber) return ColumnType::Number;
    if (name == fileformat::kColumnTypeText) return ColumnType::Text;
    throw std::invalid_argument("unknown column type '" + utils::escapedText(name) + "': use \"" +
                                fileformat::kColumnTypeNumber + "\" or \"" + fileformat::kColumnTypeText + "\"");
}

// A root without the columns group yields no columns. Positions must be consecutive: with n links
// in the group, the names for positions 0 to n-1 must all exist, so three links without the
// position-2 name throw. HDF5 failures while reading the attributes become errors carrying the
// column path.
std::vector<ColumnSpec> readSpecs(H5::Group& root) {
    if (!utils::nameExists(&root, kColumnsGroup)) return {};
    H5::Group columns = root.openGroup(kColumnsGroup);
    const std::vector<std::string> links = utils::linkNames(columns);
    std::vector<ColumnSpec> specs;
    specs.reserve(links.size());
    for (size_t k = 0; k < links.size(); ++k) {
        const std::string name = fileformat::columnGroupName(k);
        const std::string path = columnPath(k);
        if (!utils::nameExists(&columns, name))
            throw invalid(std::string("/") + kColumnsGroup,
                          "it holds " + std::to_string(links.size()) + " objects but no \"" + name + "\"");
        ColumnSpec spec;
        std::string type;
        try {
            H5::Group column = columns.openGroup(name);
            if (!column.attrExists(fileformat::kColumnNameAttr) || !column.attrExists(fileformat::kColumnTypeAttr))
                throw invalid(path, "its name or type attribute is missing");
            spec.name = utils::get_string_attribute(&column, fileformat::kColumnNameAttr);
            type = utils::get_string_attribute(&column, fileformat::kColumnTypeAttr);
        } catch (const H5::Exception& e) {
            throw invalid(path, "it cannot be read as a column group (" + e.getDetailMsg() + ")");
        }
        // The type string is compared outside the try block so an unknown type gets its own
        // message rather than the generic one for unreadable groups.
        if (type == fileformat::kColumnTypeNumber)
            spec.type = ColumnType::Number;
        else if (type == fileformat::kColumnTypeText)
            spec.type = ColumnType::Text;
        else
            throw invalid(path, "unknown column type '" + utils::escapedText(type) + "'");
        specs.push_back(std::move(spec));
    }
    return specs;
}

// Existing and added names share one set, so a clash with either earlier columns or an earlier
// entry of `added` is caught.
void checkNewSpecs(const std::vector<ColumnSpec>& existing, const std::vector<ColumnSpec>& added) {
    std::set<std::string> names;
    for (const ColumnSpec& spec : existing) names.insert(spec.name);
    for (const ColumnSpec& spec : added) {
        const std::string problem = nameProblem(spec.name);
        if (!problem.empty()) throw std::invalid_argument(problem);
        // The message tells apart a name already in the store ("already declared") from one
        // repeated within `added` ("given twice").
        if (!names.insert(spec.name).second)
            throw std::invalid_argument("column '" + spec.name + "' is " +
                                        (std::any_of(existing.begin(), existing.end(),
                                                     [&](const ColumnSpec& s) { return s.name == spec.name; })
                                             ? "already declared"
                                             : "given twice"));
    }
    // The limit applies to the total of existing and added columns.
    if (names.size() > fileformat::kMaxColumns)
        throw std::invalid_argument("a store holds at most " + std::to_string(fileformat::kMaxColumns) + " columns, " +
                                    std::to_string(names.size()) + " were asked for");
}

// `existing` is the number of columns already present, so new groups continue the numbering: with
// 2 existing and 2 added, groups for positions 2 and 3 are created. `rows` must be the current row
// count, since later writes require every column to have exactly that length.
void createColumns(H5::Group& root, size_t existing, const std::vector<ColumnSpec>& added, hsize_t rows) {
    std::unique_ptr<H5::Group> columns(utils::createOrOpenGroup(&root, kColumnsGroup));
    for (size_t k = 0; k < added.size(); ++k) {
        H5::Group column = columns->createGroup(fileformat::columnGroupName(existing + k));
        writeUtf8Attribute(column, fileformat::kColumnNameAttr, added[k].name);
        writeUtf8Attribute(column, fileformat::kColumnTypeAttr, typeName(added[k].type));
        // The fill values are the missing values: the rows already stored read as missing without
        // a write (their chunks are allocated only when written).
        if (added[k].type == ColumnType::Number) {
            createDataset(column, fileformat::kColumnValues, H5::PredType::IEEE_F64LE, H5::PredType::NATIVE_DOUBLE, rows,
                          fileformat::kColumnChunkRows, &kMissingNumber);
        } else {
            const uint64_t zeroEnd = 0;
            const uint8_t zeroByte = 0;
            createDataset(column, fileformat::kColumnTextEnds, H5::PredType::STD_U64LE, H5::PredType::NATIVE_UINT64,
                          rows, fileformat::kColumnChunkRows, &zeroEnd);
            // The bytes dataset starts empty; with every end filled as 0, each existing row reads
            // as an empty text.
            createDataset(column, fileformat::kColumnTextBytes, H5::PredType::STD_U8LE, H5::PredType::NATIVE_UINT8, 0,
                          fileformat::kColumnTextChunkBytes, &zeroByte);
        }
    }
}

namespace {

// The values at rows of a column whose datasets are open (values for numbers, ends and bytes for texts).
ColumnData readOpenColumn(const ColumnSpec& spec, H5::DataSet& values, H5::DataSet& ends, H5::DataSet& bytes,
                          const std::vector<long>& rows) {
    // Negative rows yield the missing value (NaN or an empty string), and a row at or past the
    // column length throws.
    ColumnData data;
    data.type = spec.type;
    // The rows asked for, ascending and distinct, as HDF5 reads them best.
    std::vector<hsize_t> wanted;
    for (long row : rows)
        if (row >= 0) wanted.push_back(static_cast<hsize_t>(row));
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    // Maps an asked-for row to its index in wanted: for rows {7, -1, 3, 7}, wanted is {3, 7} and
    // slot(7) is 1, so repeated rows share one read.
    auto slot = [&](long row) {
        return static_cast<size_t>(std::lower_bound(wanted.begin(), wanted.end(), static_cast<hsize_t>(row)) -
                                   wanted.begin());
    };

    if (spec.type == ColumnType::Number) {
        const hsize_t length = lengthOf(values);
        // wanted is sorted, so checking its last element covers all of them.
        if (!wanted.empty() && wanted.back() >= length)
            throw invalid(utils::objectPath(values), "it has no row " + std::to_string(wanted.back()));
        std::vector<double> read(wanted.size());
        readPoints(values, wanted, H5::PredType::NATIVE_DOUBLE, read.data());
        data.numbers.reserve(rows.size());
        for (long row : rows) data.numbers.push_back(row >= 0 ? read[slot(row)] : kMissingNumber);
        return data;
    }

    const hsize_t length = lengthOf(ends);
    if (!wanted.empty() && wanted.back() >= length)
        throw invalid(utils::objectPath(ends), "it has no row " + std::to_string(wanted.back()));
    // Each row's text spans [end of the row before, its own end).
    std::vector<hsize_t> boundaries;
    // A row's text needs its own end and the one before it: wanted {0, 4} gives boundaries {0, 3,
    // 4}.
    for (hsize_t row : wanted) {
        if (row > 0) boundaries.push_back(row - 1);
        boundaries.push_back(row);
    }
    std::sort(boundaries.begin(), boundaries.end());
    boundaries.erase(std::unique(boundaries.begin(), boundaries.end()), boundaries.end());
    std::vector<uint64_t> boundaryEnds(boundaries.size());
    readPoints(ends, boundaries, H5::PredType::NATIVE_UINT64, boundaryEnds.data());
    // Valid only for rows present in boundaries, which holds for each wanted row and its
    // predecessor.
    auto endOf = [&](hsize_t row) {
        return boundaryEnds[static_cast<size_t>(std::lower_bound(boundaries.begin(), boundaries.end(), row) -
                                                boundaries.begin())];
    };
    const hsize_t byteLength = lengthOf(bytes);
    // Spans of neighbouring values (closer than kMergeGapBytes), all read with one call: HDF5
    // then reads and checks each chunk they touch once.
    struct Span {
        uint64_t start, end;
        size_t first, last;  // the values of wanted it holds
        uint64_t offset;     // where it lands in the buffer
    };
    std::vector<Span> spans;
    uint64_t buffered = 0;
    for (size_t first = 0; first < wanted.size();) {
        // last is one past the final wanted value in the span; offset is where this span's bytes
        // start in the shared buffer.
        Span span{wanted[first] > 0 ? endOf(wanted[first] - 1) : 0, endOf(wanted[first]), first, first + 1, buffered};
        while (span.last < wanted.size()) {
            // span.last is above first and wanted is strictly ascending, so wanted[span.last] is
            // above 0 and its predecessor's end is among the boundaries.
            const uint64_t start = endOf(wanted[span.last] - 1);
            // Example: if the current span ends at byte 150 and the next wanted row starts at
            // 3000, 3000 is within 150 + 4096, so the span grows to take it; a start at 5000 opens
            // a new span.
            if (start > span.end + kMergeGapBytes) break;
            span.end = std::max(span.end, endOf(wanted[span.last]));
            ++span.last;
        }
        // Rejects spans whose ends run backwards or past the bytes dataset before anything is
        // read.
        if (span.end < span.start || span.end > byteLength)
            throw invalid(utils::objectPath(ends), "the text of row " + std::to_string(wanted[first]) +
                                                       " lies outside \"" + fileformat::kColumnTextBytes + "\"");
        buffered += span.end - span.start;
        spans.push_back(span);
        first = span.last;
    }
    std::string buffer(buffered, '\0');
    if (buffered > 0) {
        H5::DataSpace fileSpace = bytes.getSpace();
        bool selected = false;
        for (const Span& span : spans) {
            // A span holding only empty texts adds no selection.
            if (span.end == span.start) continue;
            hsize_t offset[1] = {span.start}, extent[1] = {span.end - span.start};
            // The first span replaces the selection and later ones are OR-ed in; HDF5 delivers the
            // union in file order into the contiguous buffer, which matches the ascending span
            // offsets.
            fileSpace.selectHyperslab(selected ? H5S_SELECT_OR : H5S_SELECT_SET, extent, offset);
            selected = true;
        }
        hsize_t extent[1] = {buffered};
        H5::DataSpace memorySpace(1, extent);
        try {
            bytes.read(buffer.data(), H5::PredType::NATIVE_UINT8, memorySpace, fileSpace);
        } catch (const H5::Exception&) {
            rethrowRead(bytes);
        }
    }
    std::vector<std::string> texts(wanted.size());
    for (const Span& span : spans) {
        for (size_t k = span.first; k < span.last; ++k) {
            const uint64_t start = wanted[k] > 0 ? endOf(wanted[k] - 1) : 0;
            const uint64_t end = endOf(wanted[k]);
            // Each value must sit inside its span, which also catches ends that are out of order
            // within a span.
            if (end < start || start < span.start || end > span.end)
                throw invalid(utils::objectPath(ends), "the ends of rows " + std::to_string(wanted[k] - 1) + " and " +
                                                           std::to_string(wanted[k]) + " are out of order");
            // Example: a span starting at byte 100 with offset 0, and a row spanning [120, 130),
            // gives buffer.substr(20, 10).
            texts[k] = buffer.substr(span.offset + (start - span.start), end - start);
        }
    }
    data.texts.reserve(rows.size());
    // Results follow the order of `rows`, repeats included; negative rows give an empty string.
    for (long row : rows) data.texts.push_back(row >= 0 ? texts[slot(row)] : std::string());
    return data;
}

// Opens the datasets of column `position`.
void openColumnDatasets(H5::Group& root, size_t position, const ColumnSpec& spec, H5::DataSet& values,
                        H5::DataSet& ends, H5::DataSet& bytes) {
    // Only the datasets of the column's type are opened; the other handles are left as passed in.
    const std::string path = columnPath(position);
    H5::Group column = openColumn(root, position);
    if (spec.type == ColumnType::Number) {
        values = openNumbers(column, path);
    } else {
        ends = openTextPart(column, fileformat::kColumnTextEnds, sizeof(uint64_t), path);
        bytes = openTextPart(column, fileformat::kColumnTextBytes, sizeof(uint8_t), path);
    }
}

}  // namespace

// Opens the datasets on every call; ColumnReader keeps them open across calls.
ColumnData readRows(H5::Group& root, size_t position, const ColumnSpec& spec, const std::vector<long>& rows) {
    H5::DataSet values, ends, bytes;
    openColumnDatasets(root, position, spec, values, ends, bytes);
    return readOpenColumn(spec, values, ends, bytes, rows);
}

// Specs are read once; _columns holds one lazily opened entry per spec.
ColumnReader::ColumnReader(H5::Group& root, uint64_t memoryBytes)
    : _root(root), _specs(readSpecs(root)), _columns(_specs.size()), _memoryBytes(memoryBytes) {}

ColumnData ColumnReader::read(size_t position, const std::vector<long>& rows) {
    // at() throws std::out_of_range for a position past the columns.
    Column& column = _columns.at(position);
    const ColumnSpec& spec = _specs[position];
    if (!column.open) {
        openColumnDatasets(_root, position, spec, column.values, column.ends, column.bytes);
        column.open = true;
        // A column that fits what is left of the budget is read whole, once (every chunk checked);
        // its lookups then cost no read at all.
        const hsize_t rows = lengthOf(spec.type == ColumnType::Number ? column.values : column.ends);
        // The cost counts eight bytes per row plus the text bytes. Example: with a budget of
        // 1000000, a 100000-row number column needs 800000 and is held; a second one then needs
        // 800000 more than the 200000 left and is read from the file on each call.
        const uint64_t bytes = rows * sizeof(uint64_t) + (spec.type == ColumnType::Text ? lengthOf(column.bytes) : 0);
        // _heldBytes grows only when a column fits, so it never exceeds _memoryBytes and the
        // subtraction cannot wrap.
        if (bytes <= _memoryBytes - _heldBytes) {
            if (spec.type == ColumnType::Number) {
                column.numbers.resize(rows);
                readRange(column.values, 0, rows, H5::PredType::NATIVE_DOUBLE, column.numbers.data());
            } else {
                column.endData.resize(rows);
                readRange(column.ends, 0, rows, H5::PredType::NATIVE_UINT64, column.endData.data());
                column.byteData.assign(lengthOf(column.bytes), '\0');
                readRange(column.bytes, 0, column.byteData.size(), H5::PredType::NATIVE_UINT8, column.byteData.data());
                // Validates all ends once here, so later lookups can slice byteData without
                // further checks.
                uint64_t previous = 0;
                for (hsize_t r = 0; r < rows; ++r) {
                    if (column.endData[r] < previous || column.endData[r] > column.byteData.size())
                        throw invalid(utils::objectPath(column.ends), "the end of row " + std::to_string(r) +
                                                                          " is out of order or past the values");
                    previous = column.endData[r];
                }
            }
            column.held = true;
            _heldBytes += bytes;
        }
    }
    // A column that was not held is read from the file on every call, the same way readRows reads.
    if (!column.held) return readOpenColumn(spec, column.values, column.ends, column.bytes, rows);
    ColumnData data;
    data.type = spec.type;
    const size_t length = spec.type == ColumnType::Number ? column.numbers.size() : column.endData.size();
    for (long row : rows) {
        // Held columns check bounds themselves, since no HDF5 selection catches a bad row here.
        if (row >= 0 && static_cast<size_t>(row) >= length)
            throw invalid(columnPath(position), "it has no row " + std::to_string(row));
        if (spec.type == ColumnType::Number) {
            data.numbers.push_back(row >= 0 ? column.numbers[static_cast<size_t>(row)] : kMissingNumber);
        } else if (row < 0) {
            data.texts.emplace_back();
        } else {
            const uint64_t start = row > 0 ? column.endData[static_cast<size_t>(row) - 1] : 0;
            data.texts.push_back(column.byteData.substr(start, column.endData[static_cast<size_t>(row)] - start));
        }
    }
    return data;
}

// `removed` must be ascending and distinct, below `rows`, the current row count. Example: for 10
// rows and removed {2, 5}, rows 3, 4 and 6 to 9 move to positions 2 to 7 and the length becomes 8.
void removeRows(H5::Group& root, const std::vector<ColumnSpec>& specs, const std::vector<hsize_t>& removed,
                hsize_t rows) {
    if (removed.empty()) return;
    const hsize_t first = removed.front();
    const hsize_t remaining = rows - removed.size();
    // The kept rows move forward in place, a batch at a time: the write position never passes the
    // read position, so nothing is overwritten before it is read.
    for (size_t k = 0; k < specs.size(); ++k) {
        const std::string path = columnPath(k);
        H5::Group column = openColumn(root, k);
        size_t next = 0;  // the next removed row to skip
        // next only moves forward, so calls must come with increasing rows, as both loops below
        // do.
        auto isRemoved = [&](hsize_t row) {
            while (next < removed.size() && removed[next] < row) ++next;
            return next < removed.size() && removed[next] == row;
        };
        if (specs[k].type == ColumnType::Number) {
            H5::DataSet values = openNumbers(column, path);
            requireLength(values, rows);
            std::vector<double> batch, kept;
            // Rows before the first removed one keep their place and are never read.
            hsize_t cursor = first;
            for (hsize_t start = first; start < rows; start += kBatchRows) {
                const hsize_t count = std::min(kBatchRows, rows - start);
                batch.resize(count);
                readRange(values, start, count, H5::PredType::NATIVE_DOUBLE, batch.data());
                kept.clear();
                for (hsize_t j = 0; j < count; ++j)
                    if (!isRemoved(start + j)) kept.push_back(batch[j]);
                writeRange(values, cursor, kept.size(), H5::PredType::NATIVE_DOUBLE, kept.data());
                cursor += kept.size();
            }
            setLength(values, remaining);
            continue;
        }
        H5::DataSet ends = openTextPart(column, fileformat::kColumnTextEnds, sizeof(uint64_t), path);
        H5::DataSet bytes = openTextPart(column, fileformat::kColumnTextBytes, sizeof(uint8_t), path);
        requireLength(ends, rows);
        // Texts before the first removed row stay where they are, so the rewritten bytes start at
        // that row's start.
        uint64_t byteCursor = endBefore(ends, first);
        hsize_t rowCursor = first;
        std::vector<uint64_t> batchEnds, keptEnds;
        std::string batchBytes, keptBytes;
        for (hsize_t start = first; start < rows; start += kBatchRows) {
            const hsize_t count = std::min(kBatchRows, rows - start);
            // Row `first` is removed, so earlier writes stop at row start - 2 at the latest and
            // the end of row start - 1 read here is still the original.
            const uint64_t batchStart = endBefore(ends, start);
            batchEnds.resize(count);
            readRange(ends, start, count, H5::PredType::NATIVE_UINT64, batchEnds.data());
            // Checks the batch's last end against the bytes length before sizing the read buffer
            // from it.
            if (batchEnds.back() < batchStart || batchEnds.back() > lengthOf(bytes))
                throw invalid(utils::objectPath(ends), "its ends run outside \"" + std::string(fileformat::kColumnTextBytes) + "\"");
            batchBytes.assign(batchEnds.back() - batchStart, '\0');
            readRange(bytes, batchStart, batchBytes.size(), H5::PredType::NATIVE_UINT8, batchBytes.data());
            keptEnds.clear();
            keptBytes.clear();
            uint64_t previous = batchStart;
            for (hsize_t j = 0; j < count; ++j) {
                const uint64_t end = batchEnds[j];
                if (end < previous)
                    throw invalid(utils::objectPath(ends), "the ends of rows " + std::to_string(start + j - 1) + " and " +
                                                               std::to_string(start + j) + " are out of order");
                if (!isRemoved(start + j)) {
                    // Kept texts are copied from the batch buffer, positioned relative to the
                    // batch's first byte.
                    keptBytes.append(batchBytes, previous - batchStart, end - previous);
                    // The new end is the row's position in the compacted bytes, not its old one.
                    keptEnds.push_back(byteCursor + keptBytes.size());
                }
                previous = end;
            }
            // Bytes are written before ends, and byteCursor never exceeds the next batch's start,
            // so unread bytes are not overwritten.
            writeRange(bytes, byteCursor, keptBytes.size(), H5::PredType::NATIVE_UINT8, keptBytes.data());
            writeRange(ends, rowCursor, keptEnds.size(), H5::PredType::NATIVE_UINT64, keptEnds.data());
            byteCursor += keptBytes.size();
            rowCursor += keptEnds.size();
        }
        setLength(ends, remaining);
        // byteCursor is now the total of the kept bytes, which becomes the new bytes length.
        setLength(bytes, byteCursor);
    }
}

// ---------------------------------------------------------------- writes with the molecules

ColumnWrite::ColumnWrite(H5::Group& root, const ColumnValues& values, size_t count) : _values(values) {
    // Every given column is checked before anything is written: it must be declared, of the
    // declared type, with one value per molecule, and every text must pass textProblem. Columns
    // declared but not given are allowed.
    _specs = readSpecs(root);
    for (const auto& [name, data] : values) {
        auto spec = std::find_if(_specs.begin(), _specs.end(), [&](const ColumnSpec& s) { return s.name == name; });
        if (spec == _specs.end())
            throw std::invalid_argument("no column '" + utils::escapedText(name) +
                                        "' is declared in this store; define_columns declares it");
        if (spec->type != data.type)
            throw std::invalid_argument("column '" + name + "' holds " + typeName(spec->type) + " values, not " +
                                        typeName(data.type) + " ones");
        if (data.size() != count)
            throw std::invalid_argument("column '" + name + "' has " + std::to_string(data.size()) + " values for " +
                                        std::to_string(count) + " molecules");
        // The index in the message is the value's position in the given column, counting from 0.
        for (size_t i = 0; i < data.texts.size(); ++i) {
            const std::string problem = textProblem(data.texts[i]);
            if (!problem.empty())
                throw std::invalid_argument("value " + std::to_string(i) + " of column '" + name + "' " + problem);
        }
    }
}

// molecules[j] is the index, in the given values, of the molecule stored at row firstRow + j.
// Every declared column grows, even one without given values, so all columns stay the same length.
void ColumnWrite::appendRows(H5::Group& root, hsize_t firstRow, const std::vector<size_t>& molecules) const {
    const size_t count = molecules.size();
    if (count == 0) return;
    for (size_t k = 0; k < _specs.size(); ++k) {
        const std::string path = columnPath(k);
        H5::Group column = openColumn(root, k);
        auto given = _values.find(_specs[k].name);
        const ColumnData* data = given == _values.end() ? nullptr : &given->second;
        if (_specs[k].type == ColumnType::Number) {
            H5::DataSet values = openNumbers(column, path);
            // The column must hold exactly firstRow rows, so the new rows land right after the
            // last one.
            requireLength(values, firstRow);
            std::vector<double> added(count, kMissingNumber);
            if (data != nullptr)
                for (size_t j = 0; j < count; ++j) added[j] = data->numbers[molecules[j]];
            // Extends before writing, since HDF5 cannot write past a dataset's current extent.
            setLength(values, firstRow + count);
            writeRange(values, firstRow, count, H5::PredType::NATIVE_DOUBLE, added.data());
            continue;
        }
        H5::DataSet ends = openTextPart(column, fileformat::kColumnTextEnds, sizeof(uint64_t), path);
        H5::DataSet bytes = openTextPart(column, fileformat::kColumnTextBytes, sizeof(uint8_t), path);
        requireLength(ends, firstRow);
        const uint64_t start = endBefore(ends, firstRow);
        // The bytes must end exactly at the last end, so the appended bytes follow the last stored
        // text.
        requireLength(bytes, start);
        std::vector<uint64_t> addedEnds(count);
        std::string addedBytes;
        for (size_t j = 0; j < count; ++j) {
            if (data != nullptr) addedBytes += data->texts[molecules[j]];
            // Example: start 40 and texts "ab", "" and "xyz" give ends 42, 42 and 45; a column
            // without given values gets ends 40, 40 and 40, three empty texts.
            addedEnds[j] = start + addedBytes.size();
        }
        setLength(ends, firstRow + count);
        writeRange(ends, firstRow, count, H5::PredType::NATIVE_UINT64, addedEnds.data());
        setLength(bytes, start + addedBytes.size());
        writeRange(bytes, start, addedBytes.size(), H5::PredType::NATIVE_UINT8, addedBytes.data());
    }
}

// rows[j] is overwritten with molecule molecules[j]; totalRows is the current row count that every
// column must match.
void ColumnWrite::setRows(H5::Group& root, const std::vector<hsize_t>& rows, const std::vector<size_t>& molecules,
                          hsize_t totalRows) const {
    if (rows.empty()) return;
    // Ascending rows, as HDF5 takes point selections best; each keeps its molecule.
    std::vector<size_t> order(rows.size());
    for (size_t j = 0; j < order.size(); ++j) order[j] = j;
    // order keeps each row paired with its molecule after sorting: rows {9, 2} give order {1, 0}
    // and sortedRows {2, 9}.
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return rows[a] < rows[b]; });
    std::vector<hsize_t> sortedRows(rows.size());
    for (size_t j = 0; j < order.size(); ++j) sortedRows[j] = rows[order[j]];
    for (size_t k = 0; k < _specs.size(); ++k) {
        auto given = _values.find(_specs[k].name);
        // Columns without given values are left as they are.
        if (given == _values.end()) continue;
        const ColumnData& data = given->second;
        const std::string path = columnPath(k);
        H5::Group column = openColumn(root, k);
        if (_specs[k].type == ColumnType::Number) {
            H5::DataSet values = openNumbers(column, path);
            requireLength(values, totalRows);
            std::vector<double> written(rows.size());
            for (size_t j = 0; j < order.size(); ++j) written[j] = data.numbers[molecules[order[j]]];
            // A run of rows (a whole column set at once) is one range, not a selection of points.
            if (sortedRows.back() - sortedRows.front() + 1 == sortedRows.size())
                writeRange(values, sortedRows.front(), written.size(), H5::PredType::NATIVE_DOUBLE, written.data());
            else
                writePoints(values, sortedRows, H5::PredType::NATIVE_DOUBLE, written.data());
            continue;
        }
        // A text of another length moves every text after it: the column is rewritten from the
        // first row that changes.
        H5::DataSet ends = openTextPart(column, fileformat::kColumnTextEnds, sizeof(uint64_t), path);
        H5::DataSet bytes = openTextPart(column, fileformat::kColumnTextBytes, sizeof(uint8_t), path);
        requireLength(ends, totalRows);
        const hsize_t first = sortedRows.front();
        const uint64_t start = endBefore(ends, first);
        // Reads every end from the first changed row to the column's end, since all of them may
        // shift.
        std::vector<uint64_t> oldEnds(totalRows - first);
        readRange(ends, first, oldEnds.size(), H5::PredType::NATIVE_UINT64, oldEnds.data());
        const uint64_t oldEnd = oldEnds.back();
        // The last end must equal the bytes length, so the tail read below covers exactly the
        // stored texts.
        if (oldEnd < start || oldEnd != lengthOf(bytes))
            throw invalid(utils::objectPath(ends), "its last end does not match the length of \"" +
                                                       std::string(fileformat::kColumnTextBytes) + "\"");
        std::string oldBytes(oldEnd - start, '\0');
        readRange(bytes, start, oldBytes.size(), H5::PredType::NATIVE_UINT8, oldBytes.data());
        std::string newBytes;
        newBytes.reserve(oldBytes.size());
        std::vector<uint64_t> newEnds(oldEnds.size());
        size_t next = 0;
        uint64_t previous = start;
        for (hsize_t r = first; r < totalRows; ++r) {
            const uint64_t end = oldEnds[r - first];
            if (end < previous)
                throw invalid(utils::objectPath(ends), "the ends of rows " + std::to_string(r - 1) + " and " +
                                                           std::to_string(r) + " are out of order");
            // Example: texts "a", "bb", "c" with ends 1, 3, 4 and row 1 set to "xyz": start is 1,
            // newBytes becomes "xyzc" and the new ends are 4 and 5.
            if (next < sortedRows.size() && sortedRows[next] == r)
                newBytes += data.texts[molecules[order[next++]]];
            else
                newBytes.append(oldBytes, previous - start, end - previous);
            newEnds[r - first] = start + newBytes.size();
            previous = end;
        }
        // Grows the bytes dataset before a longer write and shrinks it only after a shorter one,
        // so the write always fits the extent.
        if (start + newBytes.size() > oldEnd) setLength(bytes, start + newBytes.size());
        writeRange(bytes, start, newBytes.size(), H5::PredType::NATIVE_UINT8, newBytes.data());
        if (start + newBytes.size() < oldEnd) setLength(bytes, start + newBytes.size());
        // Ends are written after the bytes they point into.
        writeRange(ends, first, newEnds.size(), H5::PredType::NATIVE_UINT64, newEnds.data());
    }
}

// ---------------------------------------------------------------- the store check

std::vector<std::string> check(H5::Group& root, hsize_t rows, int formatVersion) {
    // Returns every problem found instead of throwing; failing to read the column specs ends the
    // check at once with that single problem.
    std::vector<std::string> problems;
    std::vector<ColumnSpec> specs;
    try {
        specs = readSpecs(root);
    } catch (const std::exception& e) {
        problems.push_back(e.what());
        return problems;
    } catch (const H5::Exception& e) {
        problems.push_back(std::string("the group \"") + kColumnsGroup + "\" cannot be read: " + e.getDetailMsg());
        return problems;
    }
    // A store without columns is not checked further and needs no particular format version.
    if (specs.empty()) return problems;
    // Columns in a file whose version attribute is below the columns version are reported, but the
    // columns are still checked.
    if (formatVersion < fileformat::kColumnsFormatVersion)
        problems.push_back("the file holds data columns but says store format version " + std::to_string(formatVersion) +
                           " (root attribute \"" + fileformat::kFormatVersionAttr + "\"), not " +
                           std::to_string(fileformat::kColumnsFormatVersion) +
                           ": a kelvaro that does not know columns would write it without them");
    std::set<std::string> names;
    for (size_t k = 0; k < specs.size(); ++k) {
        const std::string path = columnPath(k);
        const std::string named = path + " ('" + utils::escapedText(specs[k].name) + "')";
        const std::string problem = nameProblem(specs[k].name);
        if (!problem.empty()) problems.push_back(path + ": " + problem);
        // Duplicate names are reported against the later column; both are still checked.
        if (!names.insert(specs[k].name).second) problems.push_back(named + ": the name is used by an earlier column");
        try {
            H5::Group column = openColumn(root, k);
            if (specs[k].type == ColumnType::Number) {
                H5::DataSet values = openNumbers(column, path);
                requireLength(values, rows);
                std::vector<double> batch;
                // The values are read only so that HDF5 verifies their checksums; they are
                // discarded.
                for (hsize_t start = 0; start < rows; start += kBatchRows) {
                    batch.resize(std::min(kBatchRows, rows - start));
                    readRange(values, start, batch.size(), H5::PredType::NATIVE_DOUBLE, batch.data());
                }
                continue;
            }
            H5::DataSet ends = openTextPart(column, fileformat::kColumnTextEnds, sizeof(uint64_t), path);
            H5::DataSet bytes = openTextPart(column, fileformat::kColumnTextBytes, sizeof(uint8_t), path);
            requireLength(ends, rows);
            const hsize_t byteLength = lengthOf(bytes);
            TextTally tally;
            std::vector<uint64_t> batchEnds;
            std::string batchBytes;
            uint64_t previous = 0;
            bool ordered = true;
            // The scan stops at the first out-of-order end, since the byte ranges after it cannot
            // be trusted.
            for (hsize_t start = 0; start < rows && ordered; start += kBatchRows) {
                batchEnds.resize(std::min(kBatchRows, rows - start));
                readRange(ends, start, batchEnds.size(), H5::PredType::NATIVE_UINT64, batchEnds.data());
                const uint64_t batchStart = previous;
                for (hsize_t j = 0; j < batchEnds.size(); ++j) {
                    // Each end is compared with the one before it, the first one of a batch with
                    // the last end of the previous batch.
                    if (batchEnds[j] < (j == 0 ? batchStart : batchEnds[j - 1]) || batchEnds[j] > byteLength) {
                        problems.push_back(named + "/" + fileformat::kColumnTextEnds + ": the end of row " +
                                           std::to_string(start + j) + " is out of order or past the " +
                                           std::to_string(byteLength) + " bytes of the values");
                        ordered = false;
                        break;
                    }
                }
                if (!ordered) break;
                // Only the bytes of this batch's texts are read, from the previous batch's last
                // end to this batch's last end.
                batchBytes.assign(batchEnds.back() - batchStart, '\0');
                readRange(bytes, batchStart, batchBytes.size(), H5::PredType::NATIVE_UINT8, batchBytes.data());
                uint64_t from = batchStart;
                for (hsize_t j = 0; j < batchEnds.size(); ++j) {
                    const std::string problem = textProblem(batchBytes.substr(from - batchStart, batchEnds[j] - from));
                    // Every failing text is counted, but only the first is kept as the example.
                    if (!problem.empty() && tally.bad++ == 0) tally.example = "row " + std::to_string(start + j) + " " + problem;
                    from = batchEnds[j];
                }
                previous = batchEnds.back();
            }
            // After an ordered scan, the last end must reach the bytes length exactly; extra bytes
            // past it are reported.
            if (ordered && previous != byteLength)
                problems.push_back(named + ": the texts end at byte " + std::to_string(previous) + " of the " +
                                   std::to_string(byteLength) + " bytes of \"" + fileformat::kColumnTextBytes + "\"");
            if (tally.bad > 0)
                problems.push_back(named + ": " + std::to_string(tally.bad) + " text value" + (tally.bad == 1 ? "" : "s") +
                                   " cannot be stored (first: " + tally.example + ")");
        } catch (const std::exception& e) {
            // Errors in one column are recorded and the loop goes on with the next column.
            problems.push_back(named + ": " + e.what());
        } catch (const H5::Exception& e) {
            problems.push_back(named + " cannot be read: " + e.getDetailMsg());
        }
    }
    return problems;
}

}  // namespace moleculecolumns
