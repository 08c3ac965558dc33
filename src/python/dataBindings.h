/*
 * Python arguments are turned into column specs and column values by the helpers at the top, and
 * define attaches the methods to the FingerprintStore and FPSearchEngineBase classes already
 * present on the module. Each method converts and checks its arguments first, then makes the store
 * call through `locked` or `released`, whichever the caller of define supplies. Writing values
 * needs the declared specs, because each list is converted by its column's type. Reading goes the
 * other way through lookupDict, which gives None for ids not stored. Engine methods reach the
 * engine's own store and raise once the engine is closed.
 */
#pragma once
// The binding of what a store carries besides its fingerprints and how it follows a changing
// collection: data columns (declared, written with the molecules, read by id from a store or a
// search engine), deleting molecules, widening the ids, and the stored fingerprints read back by
// id and in table order.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "python/pythonDocString.h"
#include "search/searchEngine.h"
#include "store/fpstore.h"

namespace databindings {

namespace py = pybind11;
using moleculecolumns::ColumnData;
using moleculecolumns::ColumnSpec;
using moleculecolumns::ColumnType;
using moleculecolumns::ColumnValues;

// Gives the type's __name__ for error messages: 3 gives "int" and None gives "NoneType".
inline std::string typeNameOf(const py::handle& value) {
    return py::str(py::type::handle_of(value).attr("__name__"));
}

/// [(name, "number" | "text"), ...] as column specs.
inline std::vector<ColumnSpec> specsFrom(const py::iterable& columns) {
    std::vector<ColumnSpec> specs;
    for (const py::handle& item : columns) {
        // A str is itself a sequence, so it is refused outright; "ab" would otherwise pass as a
        // length-two pair.
        if (!py::isinstance<py::sequence>(item) || py::isinstance<py::str>(item) || py::len(item) != 2)
            throw py::type_error("define_columns: each column is a (name, type) pair, got " + typeNameOf(item));
        const py::sequence pair = py::reinterpret_borrow<py::sequence>(item);
        if (!py::isinstance<py::str>(pair[0]) || !py::isinstance<py::str>(pair[1]))
            throw py::type_error("define_columns: a column's name and type are str, got " + typeNameOf(pair[0]) + " and " +
                                 typeNameOf(pair[1]));
        // Specs keep the iterable's order, and the type text goes through
        // moleculecolumns::parseType.
        specs.push_back({pair[0].cast<std::string>(), moleculecolumns::parseType(pair[1].cast<std::string>())});
    }
    return specs;
}

/// One column's values as numbers: a NumPy array of numbers, or a sequence of numbers and None
/// (missing).
inline std::vector<double> numbersFrom(const py::handle& values, const std::string& name) {
    if (py::isinstance<py::array>(values)) {
        const py::array array = py::reinterpret_borrow<py::array>(values);
        // Only float, signed integer and unsigned integer dtypes pass; bool arrays (kind 'b') and
        // object or string arrays raise TypeError.
        const char kind = array.dtype().kind();
        if (kind != 'f' && kind != 'i' && kind != 'u')
            throw py::type_error("column '" + name + "' holds numbers; got an array of dtype " +
                                 std::string(py::str(array.dtype())));
        if (array.ndim() != 1) throw std::invalid_argument("column '" + name + "': the values must be one-dimensional");
        // forcecast converts any accepted dtype to double, copying when needed, so an int64 array
        // [1, 2] becomes [1.0, 2.0]. NaN entries pass through unchanged and stand for missing
        // values.
        const auto doubles = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(array);
        if (!doubles) throw py::error_already_set();
        return std::vector<double>(doubles.data(), doubles.data() + doubles.size());
    }
    if (!py::isinstance<py::sequence>(values) || py::isinstance<py::str>(values))
        throw py::type_error("column '" + name + "': the values are a list or an array, got " + typeNameOf(values));
    std::vector<double> numbers;
    numbers.reserve(py::len(values));
    for (const py::handle& value : values) {
        if (value.is_none()) {
            // None becomes NaN, the same missing marker that a float array carries.
            numbers.push_back(std::numeric_limits<double>::quiet_NaN());
            continue;
        }
        // Texts and truth values are no numbers here, whatever Python would make of them.
        if (py::isinstance<py::bool_>(value) || !PyNumber_Check(value.ptr()) || py::isinstance<py::str>(value))
            throw py::type_error("column '" + name + "' holds numbers; got a value of type " + typeNameOf(value));
        // PyFloat_AsDouble goes through the object's __float__ or __index__. Since -1.0 is also a
        // valid number, a -1.0 result means failure only when an error is set alongside it.
        const double number = PyFloat_AsDouble(value.ptr());
        if (number == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        numbers.push_back(number);
    }
    return numbers;
}

/// One column's values as texts: a sequence (or NumPy array) of str and None (missing).
inline std::vector<std::string> textsFrom(const py::handle& values, const std::string& name) {
    if (!py::isinstance<py::sequence>(values) || py::isinstance<py::str>(values))
        throw py::type_error("column '" + name + "': the values are a list or an array, got " + typeNameOf(values));
    std::vector<std::string> texts;
    texts.reserve(py::len(values));
    for (const py::handle& value : values) {
        if (value.is_none()) {
            // None becomes the empty text, so a missing text and a stored '' read back alike.
            texts.emplace_back();
            continue;
        }
        // Only str is taken; bytes and numbers raise TypeError.
        if (!py::isinstance<py::str>(value))
            throw py::type_error("column '" + name + "' holds texts; got a value of type " + typeNameOf(value));
        texts.push_back(value.cast<std::string>());
    }
    return texts;
}

/// A dict name -> values (None: no columns) as the store's column values, each converted by the
/// type of its column. Unknown names are refused by the store with the other checks.
inline ColumnValues valuesFrom(const py::object& columns, const std::vector<ColumnSpec>& specs, const char* what) {
    ColumnValues values;
    // None returns before the dict check, so no columns behaves like an empty dict.
    if (columns.is_none()) return values;
    if (!py::isinstance<py::dict>(columns))
        throw py::type_error(std::string(what) + ": columns is a dict of column name -> values, got " + typeNameOf(columns));
    for (const auto& [key, list] : py::reinterpret_borrow<py::dict>(columns)) {
        if (!py::isinstance<py::str>(key))
            throw py::type_error(std::string(what) + ": column names are str, got " + typeNameOf(key));
        const std::string name = key.cast<std::string>();
        ColumnType type = ColumnType::Number;
        bool declared = false;
        // The scan does not stop at a match, so if a name were declared twice the last spec's type
        // would win. An undeclared name raises below before its values are read.
        for (const ColumnSpec& spec : specs) {
            if (spec.name == name) {
                type = spec.type;
                declared = true;
            }
        }
        if (!declared)
            throw std::invalid_argument(std::string(what) + ": no column '" + name +
                                        "' is declared in this store; define_columns declares it");
        ColumnData data;
        data.type = type;
        // The declared type, not the values, chooses the converter: a number column given ["a"]
        // raises TypeError even though the list would be valid text.
        if (type == ColumnType::Number)
            data.numbers = numbersFrom(list, name);
        else
            data.texts = textsFrom(list, name);
        values.emplace(name, std::move(data));
    }
    return values;
}

/// The column values of a call, for the store s; `locked` runs the read of the store's columns.
template <typename Locked>
ColumnValues columnValuesFor(FingerprintStore& s, const py::object& columns, const char* what, Locked locked) {
    // None skips the spec read entirely. Otherwise the specs are read through `locked` first,
    // because the conversion of each list depends on its declared type.
    if (columns.is_none()) return {};
    const std::vector<ColumnSpec> specs = locked([&] { return s.columns(); });
    return valuesFrom(columns, specs, what);
}

inline py::list specList(const std::vector<ColumnSpec>& specs) {
    py::list list;
    // Each spec becomes a (name, type text) tuple, the form define_columns takes.
    for (const ColumnSpec& spec : specs) list.append(py::make_tuple(spec.name, moleculecolumns::typeName(spec.type)));
    return list;
}

/// name -> list of values, None for the ids that are not stored.
inline py::dict lookupDict(const ColumnLookup& lookup) {
    py::dict result;
    // lookup.values runs parallel to lookup.columns, and each column's data, like lookup.found,
    // holds one entry per requested id.
    for (size_t k = 0; k < lookup.columns.size(); ++k) {
        const ColumnData& data = lookup.values[k];
        py::list list(lookup.found.size());
        for (size_t i = 0; i < lookup.found.size(); ++i) {
            if (!lookup.found[i]) {
                // An id that is not found gives None in every column, whatever the column's type.
                list[i] = py::none();
            } else if (data.type == ColumnType::Number) {
                // A missing number stored as NaN comes back as nan, not None; None means only that
                // the id is not stored.
                list[i] = py::float_(data.numbers[i]);
            } else {
                const std::string& text = data.texts[i];
                // Decoding with "replace" turns invalid UTF-8 bytes into U+FFFD instead of
                // raising. reinterpret_steal takes over the new reference, and a null result means
                // the decode itself failed.
                py::object decoded = py::reinterpret_steal<py::object>(
                    PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
                if (!decoded) throw py::error_already_set();
                list[i] = decoded;
            }
        }
        result[py::str(lookup.columns[k].name)] = list;
    }
    return result;
}

/// The column names asked for; empty for every column (None). An empty list asks for none, which
/// `none` reports.
inline std::vector<std::string> namesFrom(const py::object& names, bool& none) {
    // There are three cases. None gives an empty list with none false (every column); [] gives an
    // empty list with none true (no column); ["mass"] gives that name.
    none = false;
    if (names.is_none()) return {};
    // A str is checked by hand so that names="mass" raises a TypeError that says what was meant.
    if (py::isinstance<py::str>(names)) throw py::type_error("names is a list of column names, got a str");
    std::vector<std::string> wanted = names.cast<std::vector<std::string>>();
    none = wanted.empty();
    return wanted;
}

/// Adds the methods to the module's FingerprintStore and FPSearchEngineBase classes under the
/// binding's lock policy: `locked(f)` runs a short call holding the interpreter lock, `released(f)`
/// runs a long one without it.
template <typename Locked, typename Released>
void define(py::module_& m, Locked locked, Released released) {
    // The classes must already be registered on m; these handles only let define add methods to
    // them.
    auto store = py::reinterpret_borrow<py::class_<FingerprintStore>>(m.attr("FingerprintStore"));
    auto engine = py::reinterpret_borrow<py::class_<FPSearchEngine>>(m.attr("FPSearchEngineBase"));

    store.def(
        "define_columns",
        [locked](FingerprintStore& s, const py::iterable& columns) {
            // Specs are parsed and checked before the lock policy is entered, so a malformed pair
            // writes nothing.
            const std::vector<ColumnSpec> specs = specsFrom(columns);
            locked([&] { s.defineColumns(specs); });
        },
        py::arg("columns"), FpStoreDefineColumnsDoc);
    store.def(
        "set_column_values",
        [locked, released](FingerprintStore& s, const std::vector<std::string>& ids, const py::object& columns,
                           bool publish) {
            // Values are converted against the declared specs before the write, which then runs
            // through `released`.
            const ColumnValues values = columnValuesFor(s, columns, "set_column_values", locked);
            released([&] { s.setColumnValues(ids, values, publish); });
        },
        py::arg("ids"), py::arg("columns"), py::arg("publish") = true,
        "Sets the values of declared columns for stored molecules, one value per id (name -> list, as the\n"
        "columns of update_packed); the other columns and molecules keep theirs. An id not stored or given\n"
        "twice raises ValueError before anything is written. publish=False joins the pending transaction\n"
        "(after define_columns, say), which commit publishes.\n");
    store.def_property_readonly(
        "columns", [locked](FingerprintStore& s) { return specList(locked([&] { return s.columns(); })); },
        "The declared data columns, in order: a list of (name, type) with type \"number\" or \"text\".");
    store.def(
        "get_columns_for_ids",
        [locked](FingerprintStore& s, const std::vector<std::string>& ids, const py::object& names) {
            bool none = false;
            const std::vector<std::string> wanted = namesFrom(names, none);
            // names=[] answers with an empty dict without touching the store.
            if (none) return py::dict();
            return lookupDict(locked([&] { return s.getColumnsForIds(ids, wanted); }));
        },
        py::arg("ids"), py::arg("names") = py::none(), GetColumnsForIdsDoc);
    store.def(
        "delete_ids",
        [released](FingerprintStore& s, const std::vector<std::string>& ids, bool publish) {
            return released([&] { return s.deleteIds(ids, publish); });
        },
        py::arg("ids"), py::arg("publish") = true, FpStoreDeleteIdsDoc);
    store.def(
        "widen_ids",
        [released](FingerprintStore& s, int newMaxChars, bool publish) {
            return released([&] { return s.widenIds(newMaxChars, publish); });
        },
        py::arg("new_max_chars"), py::arg("publish") = true, FpStoreWidenIdsDoc);
    store.def_property_readonly(
        "id_capacity", [locked](FingerprintStore& s) { return locked([&] { return s.idCapacity(); }); },
        "The longest id (in UTF-8 bytes) the store takes now; widen_ids raises it.");
    store.def(
        "get_fingerprints_for_ids",
        [locked](FingerprintStore& s, const std::vector<std::string>& ids) {
            // Rows are sized from the store's bit count and allocated before the store call. That
            // call fills them in place and reports, per id, whether the id was found.
            const py::ssize_t words = s.getFPBitsSize() / 64;
            py::array_t<uint64_t> rows({static_cast<py::ssize_t>(ids.size()), words});
            py::array_t<bool> found(static_cast<py::ssize_t>(ids.size()));
            const std::vector<bool> stored = locked([&] { return s.getFingerprintsForIds(ids, rows.mutable_data()); });
            bool* out = found.mutable_data();
            // std::vector<bool> is bit-packed and has no contiguous bool storage, so it is copied
            // into the array element by element.
            for (size_t i = 0; i < ids.size(); ++i) out[i] = stored[i];
            return py::make_tuple(rows, found);
        },
        py::arg("ids"), FpStoreGetFingerprintsForIdsDoc);
    store.def(
        "read_fingerprints",
        [locked](FingerprintStore& s, int64_t start, int64_t count) {
            // Negative values are refused before the cast to uint64, where -1 would turn into 2^64
            // - 1.
            if (start < 0 || count < 0)
                throw std::invalid_argument("read_fingerprints: start and count must not be negative, got " +
                                            std::to_string(start) + " and " + std::to_string(count));
            std::vector<std::string> ids, smiles;
            std::vector<uint64_t> words;
            locked([&] {
                s.readFingerprints(static_cast<uint64_t>(start), static_cast<uint64_t>(count), ids, words, smiles);
            });
            const py::ssize_t perRow = s.getFPBitsSize() / 64;
            // The array is sized by the ids actually read, which can be fewer than count. words
            // must hold ids.size() times perRow entries for the copy to fill it.
            py::array_t<uint64_t> rows({static_cast<py::ssize_t>(ids.size()), perRow});
            std::copy(words.begin(), words.end(), rows.mutable_data());
            return py::make_tuple(ids, rows, smiles);
        },
        py::arg("start"), py::arg("count"), FpStoreReadFingerprintsDoc);
    store.def(
        "read_all_fingerprints",
        [released](FingerprintStore& s) {
            // The count is read first to size the array, which is allocated with the interpreter
            // lock between the two released calls. The second call then writes one row per
            // molecule into it.
            const py::ssize_t rows = static_cast<py::ssize_t>(released([&] { return s.getNumberOfMolecules(); }));
            py::array_t<uint64_t> words({rows, static_cast<py::ssize_t>(s.getFPBitsSize() / 64)});
            uint64_t* out = words.mutable_data();
            std::vector<std::string> ids;
            released([&] { s.readAllFingerprints(out, &ids); });
            return py::make_tuple(ids, words);
        },
        "Ids and fingerprint words of every stored molecule in the molecule table's order: a list of str\n"
        "and a 2-d uint64 array, one row per molecule, as read_fingerprints gives them. One pass over the\n"
        "table's ids and locations (not the SMILES), then each popcount bin read in long sequential\n"
        "pieces, without the interpreter lock.\n");

    // The engine's own store answers, so that hits get their data without opening the file again.
    auto engineStore = [](FPSearchEngine& e) {
        // A closed engine has no store, which turns into a RuntimeError naming the column lookup.
        FingerprintStore* s = e.store();
        if (s == nullptr) throw std::runtime_error("cannot look up column values: the search engine is closed");
        return s;
    };
    engine.def_property_readonly(
        "columns", [locked, engineStore](FPSearchEngine& e) { return specList(locked([&] { return engineStore(e)->columns(); })); },
        "The data columns of the engine's store: a list of (name, type), as FingerprintStore.columns.");
    engine.def(
        "get_columns_for_ids",
        [locked, engineStore](FPSearchEngine& e, const std::vector<std::string>& ids, const py::object& names) {
            bool none = false;
            const std::vector<std::string> wanted = namesFrom(names, none);
            if (none) return py::dict();
            // Works as FingerprintStore.get_columns_for_ids does, but answers from the engine's
            // store.
            return lookupDict(locked([&] { return engineStore(e)->getColumnsForIds(ids, wanted); }));
        },
        py::arg("ids"), py::arg("names") = py::none(), GetColumnsForIdsDoc);
}

}  // namespace databindings
