#pragma once
// Molecule data columns: typed values per molecule (an activity, a vendor, a catalogue number)
// kept beside the molecule table, row r of every column belonging to row r of the table. The
// layout is spelled in format/fileFormat.h. The functions here read and change the columns of an
// open store file through its root group; FingerprintStore runs every change inside its write
// operations, next to the change of the molecule table that it follows.

#include <H5Cpp.h>

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace moleculecolumns {

enum class ColumnType { Number, Text };

struct ColumnSpec {
    std::string name;
    ColumnType type = ColumnType::Number;
    bool operator==(const ColumnSpec& other) const { return name == other.name && type == other.type; }
};

/// "number" or "text".
const char* typeName(ColumnType type);
/// The type named "number" or "text"; std::invalid_argument for any other name.
ColumnType parseType(const std::string& name);

/// Values of one column for a list of molecules: numbers (NaN for a missing value) or texts (the
/// empty text for a missing value), as the type says.
struct ColumnData {
    ColumnType type = ColumnType::Number;
    std::vector<double> numbers;
    std::vector<std::string> texts;
    size_t size() const { return type == ColumnType::Number ? numbers.size() : texts.size(); }
};

/// Column name -> its values for the molecules of one append or update, one per molecule in the
/// order the molecules are given. Columns left out get no value (missing for new molecules, kept
/// for stored ones).
using ColumnValues = std::map<std::string, ColumnData>;

/// The columns declared in the file, in declaration order; empty when it has none. Throws the
/// invalid-object message when the columns group is damaged (a gap in the positions, a missing or
/// unknown type, an unreadable name).
std::vector<ColumnSpec> readSpecs(H5::Group& root);

/// Throws std::invalid_argument unless the added columns can join the existing ones: names
/// non-empty, valid UTF-8 without NUL, at most kMaxColumnNameBytes bytes, none given twice or
/// already declared, and at most kMaxColumns columns in all.
void checkNewSpecs(const std::vector<ColumnSpec>& existing, const std::vector<ColumnSpec>& added);

/// Creates the added columns after the `existing` ones, each holding `rows` missing values.
void createColumns(H5::Group& root, size_t existing, const std::vector<ColumnSpec>& added, hsize_t rows);

/// Every column's value at each row; -1 gives the missing value. Rows must lie inside the table.
ColumnData readRows(H5::Group& root, size_t position, const ColumnSpec& spec, const std::vector<long>& rows);

/// Reads the columns of a file that does not change while it lives, for the many small lookups of a
/// store that serves searches: the columns it meets are read whole, once, as long as they fit its
/// memory bound together (64 MB by default), and answered from memory; the others are read row by row through datasets it keeps
/// open.
class ColumnReader {
  public:
    /// The bytes of column values a reader holds in memory at most, by default.
    static constexpr uint64_t kDefaultMemoryBytes = uint64_t(64) << 20;
    /// Reads the file's columns; root must stay open while the reader lives. memoryBytes bounds
    /// the values it holds.
    explicit ColumnReader(H5::Group& root, uint64_t memoryBytes = kDefaultMemoryBytes);
    const std::vector<ColumnSpec>& specs() const { return _specs; }
    /// As readRows, for the column at position.
    ColumnData read(size_t position, const std::vector<long>& rows);

  private:
    struct Column {
        bool open = false;
        bool held = false;  ///< read whole into the vectors below
        H5::DataSet values, ends, bytes;
        std::vector<double> numbers;
        std::vector<uint64_t> endData;
        std::string byteData;
    };
    H5::Group _root;
    std::vector<ColumnSpec> _specs;
    std::vector<Column> _columns;
    uint64_t _memoryBytes;
    uint64_t _heldBytes = 0;
};

/// Removes the rows (ascending, distinct) from every column, which held `rows` values each; the
/// other rows keep their order.
void removeRows(H5::Group& root, const std::vector<ColumnSpec>& specs, const std::vector<hsize_t>& removed,
                hsize_t rows);

/// The column values of one append or update, checked against the file's columns when made, so
/// that bad values are refused before the operation writes anything.
class ColumnWrite {
  public:
    /// Reads the file's columns and checks values for `count` molecules: every name declared, each
    /// list of the column's type and `count` long, texts valid UTF-8 without NUL and at most
    /// kMaxColumnTextBytes bytes. Throws std::invalid_argument. values must outlive the object.
    ColumnWrite(H5::Group& root, const ColumnValues& values, size_t count);

    /// Whether the file has no columns (nothing to write).
    bool empty() const { return _specs.empty(); }

    /// Adds rows [firstRow, firstRow + molecules.size()) to every column, which must hold firstRow
    /// rows: the new row firstRow + j gets the value of molecule molecules[j] (an index into the
    /// value lists), or the missing value in a column without values.
    void appendRows(H5::Group& root, hsize_t firstRow, const std::vector<size_t>& molecules) const;

    /// Sets row rows[j] of the columns that have values to the value of molecule molecules[j]; the
    /// columns hold totalRows rows.
    void setRows(H5::Group& root, const std::vector<hsize_t>& rows, const std::vector<size_t>& molecules,
                 hsize_t totalRows) const;

  private:
    std::vector<ColumnSpec> _specs;
    const ColumnValues& _values;
};

/// Problems with the columns of a file whose molecule table holds `rows` rows and whose header
/// says formatVersion, in plain words for the store check: a damaged group, a column of another
/// length, text ends out of order, values that are not UTF-8 or too long, a failed checksum, or
/// columns in a file that does not say the columns' version. Reads every value.
std::vector<std::string> check(H5::Group& root, hsize_t rows, int formatVersion);

}  // namespace moleculecolumns
