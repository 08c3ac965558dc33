#pragma once
// Packed fingerprint rows handed over from NumPy, turned into the '0'/'1' text the store parses.
//
// A row is either bytes (uint8: bit i of the fingerprint is byte i / 8 under the mask
// 0x80 >> (i % 8), NumPy's packbits order) or 64-bit words (uint64: bit i is word i / 64 under
// the mask 1 << (63 - i % 64), the store's own word layout). Going through the text the string
// entry points take makes the packed path store and find exactly what the string path does.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "store/fpstore.h"
#include "search/searchEngine.h"

namespace packed {

namespace py = pybind11;

/// Rows of `rows` (one row when it is one-dimensional) as texts of fpBits '0'/'1' characters.
/// Throws std::invalid_argument naming `what` when the dtype or the row length does not fit.
inline std::vector<std::string> rowsToBitStrings(const py::array& rows, int fpBits, const char* what) {
    const bool bytes = py::isinstance<py::array_t<uint8_t>>(rows) && rows.itemsize() == 1;
    const bool words = py::isinstance<py::array_t<uint64_t>>(rows) && rows.itemsize() == 8;
    if (!bytes && !words)
        throw std::invalid_argument(std::string(what) + ": packed fingerprints must be a uint8 or uint64 array, got " +
                                    std::string(py::str(rows.dtype())));
    if (rows.ndim() != 1 && rows.ndim() != 2)
        throw std::invalid_argument(std::string(what) + ": packed fingerprints must be one row or a 2-d array of rows");
    const py::ssize_t nRows = rows.ndim() == 1 ? 1 : rows.shape(0);
    const py::ssize_t rowLength = rows.shape(rows.ndim() - 1);
    const py::ssize_t bitsPerItem = bytes ? 8 : 64;
    if (rowLength * bitsPerItem != fpBits)
        throw std::invalid_argument(std::string(what) + ": a packed row of " + std::to_string(rowLength) +
                                    (bytes ? " bytes" : " words") + " holds " +
                                    std::to_string(rowLength * bitsPerItem) + " bits; the store's fingerprints have " +
                                    std::to_string(fpBits));

    std::vector<std::string> out(static_cast<size_t>(nRows), std::string(static_cast<size_t>(fpBits), '0'));
    if (bytes) {
        auto contiguous = py::array_t<uint8_t, py::array::c_style>::ensure(rows);
        const uint8_t* data = contiguous.data();
        for (py::ssize_t r = 0; r < nRows; ++r) {
            std::string& text = out[static_cast<size_t>(r)];
            const uint8_t* row = data + r * rowLength;
            for (py::ssize_t i = 0; i < fpBits; ++i)
                if (row[i >> 3] & (0x80u >> (i & 7))) text[static_cast<size_t>(i)] = '1';
        }
    } else {
        auto contiguous = py::array_t<uint64_t, py::array::c_style>::ensure(rows);
        const uint64_t* data = contiguous.data();
        for (py::ssize_t r = 0; r < nRows; ++r) {
            std::string& text = out[static_cast<size_t>(r)];
            const uint64_t* row = data + r * rowLength;
            for (py::ssize_t i = 0; i < fpBits; ++i)
                if ((row[i >> 6] >> (63 - (i & 63))) & 1u) text[static_cast<size_t>(i)] = '1';
        }
    }
    return out;
}

/// One threshold per query from a number (the same for every query) or a sequence of one per query.
inline std::vector<float> thresholdsFor(const py::object& thresholds, size_t nQueries, const char* what) {
    if (py::isinstance<py::float_>(thresholds) || py::isinstance<py::int_>(thresholds))
        return std::vector<float>(nQueries, thresholds.cast<float>());
    std::vector<float> perQuery;
    try {
        perQuery = thresholds.cast<std::vector<float>>();
    } catch (const py::cast_error&) {
        throw py::type_error(std::string(what) + ": thresholds must be a number or a sequence of numbers, got " +
                             std::string(py::str(py::type::of(thresholds).attr("__name__"))));
    }
    if (perQuery.size() != nQueries)
        throw std::invalid_argument(std::string(what) + ": " + std::to_string(nQueries) + " query rows and " +
                                    std::to_string(perQuery.size()) + " thresholds; give one threshold or one per row");
    return perQuery;
}

/// (id, text, SMILES) tuples of parallel lists, checked for equal lengths.
template <typename Tuples>
Tuples zipRows(std::vector<std::string> ids, std::vector<std::string> texts, std::vector<std::string> smiles,
               const char* what) {
    if (ids.size() != texts.size() || smiles.size() != texts.size())
        throw std::invalid_argument(std::string(what) + ": " + std::to_string(ids.size()) + " ids, " +
                                    std::to_string(texts.size()) + " fingerprints and " +
                                    std::to_string(smiles.size()) + " SMILES; the three must match");
    Tuples tuples;
    tuples.reserve(ids.size());
    for (size_t i = 0; i < ids.size(); ++i)
        tuples.emplace_back(std::move(ids[i]), std::move(texts[i]), std::move(smiles[i]));
    return tuples;
}

}  // namespace packed

namespace packed {

constexpr const char* AppendPackedDoc =
    "Appends molecules whose fingerprints are packed rows instead of '0'/'1' texts.\n\n"
    "Parameters\n----------\nids : list of str\n    Molecule ids.\nfingerprints : numpy.ndarray\n"
    "    One row per molecule: uint8 bytes (bit i in byte i // 8 under the mask 0x80 >> (i % 8),\n"
    "    numpy.packbits order) or uint64 words (bit i in word i // 64 under the mask 1 << (63 - i % 64)),\n"
    "    exactly the store's fingerprint size.\nsmiles : list of str\n    SMILES of each molecule.\n\n"
    "The store gets exactly what append_fingerprints stores for the same bits.\n\nReturns\n-------\nNone\n";
constexpr const char* UpdatePackedDoc =
    "Updates molecules (and adds unknown ids) from packed rows, like update_fingerprints.\n\n"
    "Parameters\n----------\nids, fingerprints, smiles\n    As append_packed.\n\nReturns\n-------\nNone\n";
constexpr const char* SmilesForIdsDoc =
    "SMILES of many molecule ids in one call.\n\nParameters\n----------\nids : list of str\n    Molecule ids.\n\n"
    "Returns\n-------\nlist of str\n    The SMILES of each id, in order; the empty string for an id that is not stored.\n";
constexpr const char* SearchPackedDoc =
    "Single-query search with a packed query row (uint8 bytes or uint64 words, see\n"
    "FingerprintStore.append_packed); otherwise as _search.\n\nParameters\n----------\nquery : numpy.ndarray\n"
    "    The packed query fingerprint.\nthreshold : float\n    The similarity threshold.\nlimits : int\n"
    "    The maximum number of results.\n\nReturns\n-------\nA list of (molecule ID, similarity) tuples, best first.\n";

constexpr const char* BatchSearchPackedDoc =
    "Searches many packed query rows in one call, without the interpreter lock for the whole batch.\n\n"
    "Parameters\n----------\nqueries : numpy.ndarray\n    Packed query fingerprints, one per row (see _search_packed).\n"
    "thresholds : float or sequence of float\n    One similarity threshold for every query, or one per row.\n"
    "limits : int\n    The maximum number of results per query.\n\n"
    "Returns\n-------\nOne list of (molecule ID, similarity) tuples per row, in row order, each best first.\n";

}  // namespace packed

namespace packed {

/// Adds the packed entry points to the module's FingerprintStore and FPSearchEngineBase classes,
/// under the binding's lock policy: `locked(f)` runs f for a call that keeps the interpreter lock,
/// `searching(engine, f)` runs a search of that engine without it.
template <typename Locked, typename Searching>
void define(py::module_& m, Locked locked, Searching searching) {
    auto store = py::reinterpret_borrow<py::class_<FingerprintStore>>(m.attr("FingerprintStore"));
    auto engine = py::reinterpret_borrow<py::class_<FPSearchEngine>>(m.attr("FPSearchEngineBase"));

    store.def(
        "append_packed",
        [locked](FingerprintStore& s, std::vector<std::string> ids, const py::array& fingerprints,
                 std::vector<std::string> smiles) {
            auto texts = rowsToBitStrings(fingerprints, s.getFPBitsSize(), "append_packed");
            auto tuples = zipRows<FingerprintTuples>(std::move(ids), std::move(texts), std::move(smiles), "append_packed");
            locked([&] { s.AppendFingerprints(std::move(tuples)); });
        },
        py::arg("ids"), py::arg("fingerprints"), py::arg("smiles"), AppendPackedDoc);
    store.def(
        "update_packed",
        [locked](FingerprintStore& s, std::vector<std::string> ids, const py::array& fingerprints,
                 std::vector<std::string> smiles) {
            auto texts = rowsToBitStrings(fingerprints, s.getFPBitsSize(), "update_packed");
            auto tuples = zipRows<FingerprintTuples>(std::move(ids), std::move(texts), std::move(smiles), "update_packed");
            locked([&] { s.updateFingerprints(std::move(tuples)); });
        },
        py::arg("ids"), py::arg("fingerprints"), py::arg("smiles"), UpdatePackedDoc);
    store.def(
        "get_smiles_for_ids",
        [locked](FingerprintStore& s, const std::vector<std::string>& ids) {
            return locked([&] {
                std::vector<std::string> out;
                out.reserve(ids.size());
                for (const std::string& id : ids) out.push_back(s.getSmilesFromID(id));
                return out;
            });
        },
        py::arg("ids"), SmilesForIdsDoc);
    engine.def(
        "_search_packed",
        [searching](FPSearchEngine& e, const py::array& query, float threshold, int limits) {
            if (e._fpStore == nullptr) throw std::runtime_error("cannot search: the search engine is closed");
            std::vector<std::string> texts = rowsToBitStrings(query, e._fpStore->getFPBitsSize(), "_search_packed");
            if (texts.size() != 1)
                throw std::invalid_argument("_search_packed: the query must be one row, got " +
                                            std::to_string(texts.size()));
            return searching(e, [&] { return e.search(texts[0], threshold, limits); });
        },
        py::arg("query"), py::arg("threshold"), py::arg("limits"), SearchPackedDoc);
    engine.def(
        "_batch_search_packed",
        [searching](FPSearchEngine& e, const py::array& queries, const py::object& thresholds, int limits) {
            if (e._fpStore == nullptr) throw std::runtime_error("cannot search: the search engine is closed");
            std::vector<std::string> texts =
                rowsToBitStrings(queries, e._fpStore->getFPBitsSize(), "_batch_search_packed");
            const std::vector<float> perQuery = thresholdsFor(thresholds, texts.size(), "_batch_search_packed");
            return searching(e, [&] { return e.batchSearch(texts, perQuery, limits); });
        },
        py::arg("queries"), py::arg("thresholds"), py::arg("limits"), BatchSearchPackedDoc);
}

}  // namespace packed
