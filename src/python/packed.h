/*
 * PyRows checking starts with PackedRows, which every packed entry point passes through: it
 * compares dtype, dimensions and row length with the store's or engine's bit count. It then either
 * borrows the uint64 array's memory or builds word rows from bytes. zipRows pairs those rows with
 * ids and SMILES for appending and updating, and thresholdsFor expands one threshold or many for
 * batch search. textRows and textRow turn '0'/'1' texts into the same word layout. define attaches
 * append, update and SMILES lookup to FingerprintStore and single, explained and batch packed
 * search to FPSearchEngineBase. Each method checks everything before running the store call
 * through `locked` or the search through `searching`.
 */
#pragma once
// Fingerprints crossing the binding, turned into the store's fingerprint words: packed NumPy rows,
// and the '0'/'1' texts of the documented text entry points.
//
// A packed row is either bytes (uint8: bit i of the fingerprint is byte i / 8 under the mask
// 0x80 >> (i % 8), NumPy's packbits order) or 64-bit words (uint64: bit i is word i / 64 under
// the mask 1 << (63 - i % 64), the store's own word layout). Eight bytes of a row are one word,
// the first byte its most significant. Texts are read by utils::fingerprintTextToWords, the rules
// of every text entry point.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/utils.h"
#include "python/coefficients.h"
#include "python/dataBindings.h"
#include "search/searchEngine.h"
#include "store/fpstore.h"

namespace packed {

namespace py = pybind11;

/// Rows of `rows` (one row when it is one-dimensional) as fingerprint words: the array's own
/// memory when it is C-contiguous uint64, else a converted copy. Throws std::invalid_argument
/// naming `what` when the dtype or the row length does not fit fingerprints of fpBits bits.
class PackedRows {
  public:
    PackedRows(const py::array& rows, int fpBits, const char* what) {
        // Both the NumPy type test and the item size must agree, so only a uint8 or uint64 array
        // is taken; any other dtype is refused, even one NumPy could cast.
        const bool bytes = py::isinstance<py::array_t<uint8_t>>(rows) && rows.itemsize() == 1;
        const bool words = py::isinstance<py::array_t<uint64_t>>(rows) && rows.itemsize() == 8;
        if (!bytes && !words)
            throw std::invalid_argument(std::string(what) +
                                        ": packed fingerprints must be a uint8 or uint64 array, got " +
                                        std::string(py::str(rows.dtype())));
        // A 0-d or 3-d array is refused even when its total size would fit.
        if (rows.ndim() != 1 && rows.ndim() != 2)
            throw std::invalid_argument(std::string(what) +
                                        ": packed fingerprints must be one row or a 2-d array of rows");
        // The last axis is the row length for both shapes, so a 1-d array counts as one row.
        const py::ssize_t rowLength = rows.shape(rows.ndim() - 1);
        const py::ssize_t bitsPerItem = bytes ? 8 : 64;
        // For a 2048-bit store a row must be 256 bytes or 32 words; 255 bytes give 2040 bits and
        // raise.
        if (rowLength * bitsPerItem != fpBits)
            throw std::invalid_argument(std::string(what) + ": a packed row of " + std::to_string(rowLength) +
                                        (bytes ? " bytes" : " words") + " holds " +
                                        std::to_string(rowLength * bitsPerItem) +
                                        " bits; the store's fingerprints have " + std::to_string(fpBits));
        _count = static_cast<size_t>(rows.ndim() == 1 ? 1 : rows.shape(0));
        // Each row becomes fpBits / 64 words, whichever dtype it came in.
        _wordsPerRow = static_cast<size_t>(fpBits / 64);
        if (words) {
            // Holding the ensured array in _words keeps the memory behind _data alive as long as
            // this object, whether it is the caller's array or a contiguous copy.
            _words = py::array_t<uint64_t, py::array::c_style>::ensure(rows);
            if (!_words) throw py::error_already_set();
            _data = _words.data();
            return;
        }
        // The byte view is needed only while converting, so it stays local; the words are copied
        // out into _converted.
        auto contiguous = py::array_t<uint8_t, py::array::c_style>::ensure(rows);
        if (!contiguous) throw py::error_already_set();
        const uint8_t* in = contiguous.data();
        _converted.resize(_count * _wordsPerRow);
        for (size_t w = 0; w < _converted.size(); ++w) {
            uint64_t word = 0;
            // Eight bytes build one word, most significant first: a row starting with 0x80 then
            // seven 0x00 gives 0x8000000000000000, which is bit 0 in both layouts. The loop reads
            // 8 * _converted.size() bytes, exactly _count rows of fpBits / 8 bytes.
            for (size_t b = 0; b < 8; ++b) word = (word << 8) | in[8 * w + b];
            _converted[w] = word;
        }
        _data = _converted.data();
    }

    // The QueryRows points into this object's storage, so it must not outlive the PackedRows.
    QueryRows rows() const { return {_data, _count, _wordsPerRow}; }
    size_t count() const { return _count; }

  private:
    py::array_t<uint64_t, py::array::c_style> _words;  ///< holds the rows given as uint64 words
    std::vector<uint64_t> _converted;                  ///< the words of rows given as bytes
    // Points at _words' data or at _converted, whichever the constructor filled; it stays null
    // until then.
    const uint64_t* _data = nullptr;
    // The number of rows held: 1 for a 1-d array, shape(0) for a 2-d one.
    size_t _count = 0;
    size_t _wordsPerRow = 0;
};

/// '0'/'1' texts as rows of fpWords fingerprint words each.
inline std::vector<uint64_t> textRows(const std::vector<std::string>& texts, size_t fpWords) {
    // All texts share one buffer. Text k fills words k * fpWords up to (k + 1) * fpWords - 1, so 3
    // texts of 32 words give 96 words.
    std::vector<uint64_t> words(texts.size() * fpWords);
    for (size_t k = 0; k < texts.size(); ++k) utils::fingerprintTextToWords(texts[k], words.data() + k * fpWords, fpWords);
    return words;
}
inline std::vector<uint64_t> textRow(const std::string& text, size_t fpWords) {
    // Applies the same conversion to one text, into its own vector of fpWords words.
    std::vector<uint64_t> words(fpWords);
    utils::fingerprintTextToWords(text, words.data(), fpWords);
    return words;
}

/// The engine's fingerprint words; throws the engine's own error when it is closed, before any
/// query is converted.
inline size_t openEngineWords(const FPSearchEngine& engine) {
    // Packed searches call this before building PackedRows, so a closed engine raises its own
    // error rather than a width mismatch.
    if (!engine.isOpen()) throw std::runtime_error("cannot search: the search engine is closed");
    return engine.fingerprintWords();
}

/// One threshold per query from a number (the same for every query) or a sequence of one per query.
inline std::vector<float> thresholdsFor(const py::object& thresholds, size_t nQueries, const char* what) {
    // A plain int or float gives the same threshold to every query; 0.7 with 3 rows gives [0.7,
    // 0.7, 0.7].
    if (py::isinstance<py::float_>(thresholds) || py::isinstance<py::int_>(thresholds))
        return std::vector<float>(nQueries, thresholds.cast<float>());
    std::vector<float> perQuery;
    try {
        // Anything else must cast to a list of floats; a failed cast becomes a TypeError naming
        // the given type.
        perQuery = thresholds.cast<std::vector<float>>();
    } catch (const py::cast_error&) {
        throw py::type_error(std::string(what) + ": thresholds must be a number or a sequence of numbers, got " +
                             std::string(py::str(py::type::of(thresholds).attr("__name__"))));
    }
    // A list must have exactly one entry per row: 3 rows with 2 thresholds raise ValueError.
    if (perQuery.size() != nQueries)
        throw std::invalid_argument(std::string(what) + ": " + std::to_string(nQueries) + " query rows and " +
                                    std::to_string(perQuery.size()) + " thresholds; give one threshold or one per row");
    return perQuery;
}

/// (id, fingerprint words, SMILES) tuples of parallel lists, checked for equal lengths.
inline FingerprintWordTuples zipRows(std::vector<std::string> ids, const PackedRows& rows,
                                     std::vector<std::string> smiles, const char* what) {
    // ids and smiles are each compared with the row count, not only with each other.
    if (ids.size() != rows.count() || smiles.size() != rows.count())
        throw std::invalid_argument(std::string(what) + ": " + std::to_string(ids.size()) + " ids, " +
                                    std::to_string(rows.count()) + " fingerprints and " +
                                    std::to_string(smiles.size()) + " SMILES; the three must match");
    FingerprintWordTuples tuples;
    tuples.reserve(ids.size());
    // ids and smiles were taken by value, so their strings are moved into the tuples rather than
    // copied.
    for (size_t i = 0; i < ids.size(); ++i) tuples.emplace_back(std::move(ids[i]), rows.rows().row(i), std::move(smiles[i]));
    return tuples;
}

}  // namespace packed

namespace packed {

constexpr const char* AppendPackedDoc =
    "Appends molecules whose fingerprints are packed rows instead of '0'/'1' texts.\n\n"
    "Parameters\n----------\nids : list of str\n    Molecule ids.\nfingerprints : numpy.ndarray\n"
    "    One row per molecule: uint8 bytes (bit i in byte i // 8 under the mask 0x80 >> (i % 8),\n"
    "    numpy.packbits order) or uint64 words (bit i in word i // 64 under the mask 1 << (63 - i % 64)),\n"
    "    exactly the store's fingerprint size.\nsmiles : list of str\n    SMILES of each molecule.\n"
    "columns : dict of str to sequence, optional\n"
    "    Data column values (see define_columns): column name -> one value per molecule, in the order of ids.\n"
    "    A number column takes a list of numbers and None (missing) or a NumPy array of numbers (NaN missing); a\n"
    "    text column takes a list of str and None (missing, stored as ''). Columns left out, and every column\n"
    "    when columns is None, are missing for these molecules.\n\n"
    "The store gets exactly what append_fingerprints stores for the same bits.\n\nReturns\n-------\nNone\n";
constexpr const char* UpdatePackedDoc =
    "Updates molecules (and adds unknown ids) from packed rows, like update_fingerprints.\n\n"
    "Parameters\n----------\nids, fingerprints, smiles\n    As append_packed.\ncolumns : dict of str to sequence, optional\n"
    "    As append_packed; a stored molecule gets the values given and keeps its values of the columns left\n"
    "    out, a new one is missing in them.\npublish : bool\n    True (default): the update is a transaction of its own, "
    "published with the touched bins\n    clustered again. False: it joins the pending changes and leaves the touched "
    "bins\n    unclustered for ``perform_clustering_write(publish=False)``; the next ``commit()`` or\n    ``close()`` "
    "publishes both at once.\n\nReturns\n-------\nNone\n";
constexpr const char* SmilesForIdsDoc =
    "SMILES of many molecule ids in one call.\n\nParameters\n----------\nids : list of str\n    Molecule ids.\n\n"
    "Returns\n-------\nlist of str\n    The SMILES of each id, in order; the empty string for an id that is not stored.\n";
constexpr const char* SearchPackedDoc =
    "Single-query search with a packed query row (uint8 bytes or uint64 words, see\n"
    "FingerprintStore.append_packed); otherwise as _search.\n\nParameters\n----------\nquery : numpy.ndarray\n"
    "    The packed query fingerprint.\nthreshold : float\n    The similarity threshold.\nlimits : int\n"
    "    The maximum number of results.\nmetric : str\n    \"tanimoto\" (the default), \"dice\" or \"tversky\".\n"
    "alpha, beta : float\n    Tversky's weights of the query's and the target's unshared bits (Tversky only).\n\nReturns\n-------\nA list of (molecule ID, similarity) tuples, best first.\n";

constexpr const char* ExplainPackedDoc =
    "Searches one packed query row as _search_packed does and says how.\n\nParameters\n----------\n"
    "query : numpy.ndarray\n    The packed query fingerprint.\nthreshold : float\n    The similarity threshold.\n"
    "limits : int\n    The maximum number of results.\nmetric, alpha, beta\n    As _search_packed.\n\n"
    "Returns\n-------\ndict\n"
    "    ``hits`` (the (molecule ID, similarity) tuples, best first) and the search's counters:\n"
    "    ``path`` (\"index\": every bin through its cluster bounds, \"scan\": every bin scanned in order,\n"
    "    \"index+scan\": a mix, \"none\": no bin in range), ``bins_read``, ``bins_scanned`` (scanned in\n"
    "    order or streamed from the file), ``clusters_bounded``, ``clusters_opened``, ``seed_clusters``\n"
    "    (opened best bound first to seed a top-k floor), ``members_compared``, ``words_read`` and\n"
    "    ``file_reads`` (member words read from the file, disk mode).\n";

constexpr const char* BatchSearchPackedDoc =
    "Searches many packed query rows in one call, without the interpreter lock for the whole batch.\n\n"
    "Parameters\n----------\nqueries : numpy.ndarray\n    Packed query fingerprints, one per row (see _search_packed).\n"
    "thresholds : float or sequence of float\n    One similarity threshold for every query, or one per row.\n"
    "limits : int\n    The maximum number of results per query.\nmetric, alpha, beta\n    As _search_packed.\n\n"
    "Returns\n-------\nOne list of (molecule ID, similarity) tuples per row, in row order, each best first.\n";

}  // namespace packed

namespace packed {

/// Adds the packed entry points to the module's FingerprintStore and FPSearchEngineBase classes,
/// under the binding's lock policy: `locked(f)` runs f for a call that keeps the interpreter lock,
/// `searching(engine, f)` runs a search of that engine without it.
template <typename Locked, typename Searching>
void define(py::module_& m, Locked locked, Searching searching) {
    // As in databindings::define, the classes must already exist on m before this runs.
    auto store = py::reinterpret_borrow<py::class_<FingerprintStore>>(m.attr("FingerprintStore"));
    auto engine = py::reinterpret_borrow<py::class_<FPSearchEngine>>(m.attr("FPSearchEngineBase"));

    store.def(
        "append_packed",
        [locked](FingerprintStore& s, std::vector<std::string> ids, const py::array& fingerprints,
                 std::vector<std::string> smiles, const py::object& columns) {
            // The order matters for errors: the fingerprint array is checked first, then the three
            // lengths, then the column values. Only after all three does the store write, so any
            // conversion error leaves the store unwritten.
            const PackedRows rows(fingerprints, s.getFPBitsSize(), "append_packed");
            const auto tuples = zipRows(std::move(ids), rows, std::move(smiles), "append_packed");
            const auto values = databindings::columnValuesFor(s, columns, "append_packed", locked);
            locked([&] { s.appendFingerprintWords(tuples, values); });
        },
        py::arg("ids"), py::arg("fingerprints"), py::arg("smiles"), py::arg("columns") = py::none(), AppendPackedDoc);
    store.def(
        "update_packed",
        [locked](FingerprintStore& s, std::vector<std::string> ids, const py::array& fingerprints,
                 std::vector<std::string> smiles, const py::object& columns, bool publish) {
            const PackedRows rows(fingerprints, s.getFPBitsSize(), "update_packed");
            const auto tuples = zipRows(std::move(ids), rows, std::move(smiles), "update_packed");
            const auto values = databindings::columnValuesFor(s, columns, "update_packed", locked);
            locked([&] { s.updateFingerprintWords(tuples, values, publish); });
        },
        py::arg("ids"), py::arg("fingerprints"), py::arg("smiles"), py::arg("columns") = py::none(),
        py::arg("publish") = true, UpdatePackedDoc);
    store.def(
        "get_smiles_for_ids",
        [locked](FingerprintStore& s, const std::vector<std::string>& ids) {
            // One `locked` call covers the whole list rather than one per id, and the result keeps
            // the order of ids.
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
        [searching](FPSearchEngine& e, const py::array& query, float threshold, int limits, const std::string& metric,
                    const py::object& alpha, const py::object& beta) {
            // The coefficient is parsed before the engine's width is read, so a bad metric raises
            // even on a closed engine.
            const Similarity similarity = coefficients::fromArguments(metric, alpha, beta, "_search_packed");
            const size_t words = openEngineWords(e);
            const PackedRows rows(query, static_cast<int>(words * 64), "_search_packed");
            // A 1-d row and a 2-d array of exactly one row both pass; two rows raise ValueError.
            if (rows.count() != 1)
                throw std::invalid_argument("_search_packed: the query must be one row, got " +
                                            std::to_string(rows.count()));
            // Only row 0 is searched, with the engine's own word count as its length.
            return searching(
                e, [&] { return e.search(rows.rows().row(0), words, threshold, limits, nullptr, similarity); });
        },
        py::arg("query"), py::arg("threshold"), py::arg("limits"), py::arg("metric") = "tanimoto",
        py::arg("alpha") = py::none(), py::arg("beta") = py::none(), SearchPackedDoc);
    engine.def(
        "_explain_packed",
        [searching](FPSearchEngine& e, const py::array& query, float threshold, int limits, const std::string& metric,
                    const py::object& alpha, const py::object& beta) {
            // Applies the same checks as _search_packed, so the explained search accepts exactly
            // the same queries.
            const Similarity similarity = coefficients::fromArguments(metric, alpha, beta, "_explain_packed");
            const size_t words = openEngineWords(e);
            const PackedRows rows(query, static_cast<int>(words * 64), "_explain_packed");
            if (rows.count() != 1)
                throw std::invalid_argument("_explain_packed: the query must be one row, got " +
                                            std::to_string(rows.count()));
            // Filled by the search through the pointer passed below, then read after `searching`
            // returns.
            SearchStats stats;
            SearchResults hits =
                searching(e, [&] {
                return e.search(rows.rows().row(0), words, threshold, limits, nullptr, similarity, &stats);
            });
            py::dict explained;
            // hits are moved into their Python form, and the counters follow as plain ints, with
            // path as stats.path() gives it.
            explained["hits"] = py::cast(std::move(hits));
            explained["path"] = stats.path();
            explained["bins_read"] = stats.binsRead;
            explained["bins_scanned"] = stats.binsScanned;
            explained["clusters_bounded"] = stats.clustersBounded;
            explained["clusters_opened"] = stats.clustersOpened;
            explained["seed_clusters"] = stats.seedClusters;
            explained["members_compared"] = stats.membersCompared;
            explained["words_read"] = stats.wordsRead;
            explained["file_reads"] = stats.fileReads;
            return explained;
        },
        py::arg("query"), py::arg("threshold"), py::arg("limits"), py::arg("metric") = "tanimoto",
        py::arg("alpha") = py::none(), py::arg("beta") = py::none(), ExplainPackedDoc);
    engine.def(
        "_batch_search_packed",
        [searching](FPSearchEngine& e, const py::array& queries, const py::object& thresholds, int limits,
                    const std::string& metric, const py::object& alpha, const py::object& beta) {
            const Similarity similarity = coefficients::fromArguments(metric, alpha, beta, "_batch_search_packed");
            // openEngineWords is called inline here, still before any row is converted.
            const PackedRows rows(queries, static_cast<int>(openEngineWords(e) * 64), "_batch_search_packed");
            // Thresholds are expanded against the number of rows actually converted, so a 1-d
            // query takes one threshold.
            const std::vector<float> perQuery = thresholdsFor(thresholds, rows.count(), "_batch_search_packed");
            // perQuery[i] belongs to row i, and batchSearch receives all rows and thresholds in a
            // single call.
            return searching(e, [&] { return e.batchSearch(rows.rows(), perQuery, limits, similarity); });
        },
        py::arg("queries"), py::arg("thresholds"), py::arg("limits"), py::arg("metric") = "tanimoto",
        py::arg("alpha") = py::none(), py::arg("beta") = py::none(), BatchSearchPackedDoc);
}

}  // namespace packed
