/*
 * Each entry point checks and converts its Python arguments while it holds the interpreter lock,
 * then hands the work to a core in analysis:: without the lock. The neighbour searches go through
 * the `searching` callback passed to define, while Butina and MaxMin run inside a
 * gil_scoped_release block. The neighbour and MaxMin cores also receive `interrupted`, and once
 * they return the binding raises any exception it left set. Results travel back as tuples of new
 * NumPy arrays filled by arrayOf, so nothing returned shares memory with the core's vectors.
 */
#pragma once
// The binding of the library-scale analyses (src/analysis/): neighbour graphs of a whole store,
// Butina clustering of such a graph and MaxMin diversity picking. The long loops run without the
// interpreter lock and take it back between slices of work to look for Ctrl-C.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "analysis/butina.h"
#include "analysis/maxMin.h"
#include "analysis/neighbours.h"
#include "python/coefficients.h"
#include "python/packed.h"
#include "search/searchEngine.h"
#include "store/fpstore.h"

namespace analysisbindings {

namespace py = pybind11;

/// A vector's contents as a new one-dimensional NumPy array.
template <typename T, typename U>
py::array_t<T> arrayOf(const std::vector<U>& values) {
    // Allocates exactly values.size() elements, so an empty vector gives an empty array. It then
    // fills them one by one with a cast to T, which lets a vector of one element type become an
    // array of another dtype.
    py::array_t<T> array(static_cast<py::ssize_t>(values.size()));
    T* out = array.mutable_data();
    for (size_t i = 0; i < values.size(); ++i) out[i] = static_cast<T>(values[i]);
    return array;
}

/// Called without the interpreter lock between slices of work: takes it, lets Python run its
/// signal handlers (Ctrl-C raises KeyboardInterrupt there) and says whether one raised. The
/// exception stays set for the caller to raise once the core returns.
inline bool interrupted() {
    // The lock is held only for this call: the guard gives it back on return, so the calling loop
    // resumes without it. PyErr_CheckSignals returns -1 when a handler raised, so a pending Ctrl-C
    // turns into a true result here.
    py::gil_scoped_acquire gil;
    return PyErr_CheckSignals() != 0;
}

constexpr const char* StoreRowsDoc =
    "The row of every id of a store, from its ids in the molecule table's order (read_structures): the\n"
    "columns of the neighbour matrices of _neighbour_rows.\n";
constexpr const char* NeighbourRowsDoc =
    "Rows of the neighbour matrix of a store: each query row searched against the engine, its hits as\n"
    "columns (store rows) in ascending order.\n\n"
    "Parameters\n----------\nqueries : numpy.ndarray\n    Packed query rows (uint8 bytes or uint64 words).\n"
    "first_row : int\n    The store row of the first query (for exclude_self and each_pair_once).\n"
    "rows : StoreRows\n    The searched store's rows (StoreRows(engine)).\nthreshold : float\n"
    "k : int\n    0: every hit at or above the threshold; else the k nearest of each row (ties by id).\n"
    "exclude_self : bool\n    Leave out the query's own row.\neach_pair_once : bool\n"
    "    Keep only columns after the query's row (threshold searches of a symmetric coefficient).\n"
    "threads : int\n    Threads of the searches (a store searched from the file is searched by one).\n"
    "progress_before, progress_total : int\n    Rows done before this call and rows of the whole run, for\n"
    "    the progress events of stage \"neighbours\" (total 0: no events).\nmetric, alpha, beta\n"
    "    The coefficient, as FPSearchEngineBase._search_packed.\n\n"
    "Returns\n-------\n(counts, columns, similarities, rows_done)\n    counts (uint32, one per query row done), the\n"
    "    columns (int32) and similarities (float32) of all rows back to back.\n\n"
    "Raises\n------\nKeyboardInterrupt\n    Ctrl-C, seen between slices of rows.\n";
constexpr const char* CollectionNeighbourRowsDoc =
    "Rows of the neighbour matrix of several stores taken as one collection (the shards of a folder, the\n"
    "files of a library with segments): each query row searched in every store, the hits merged exactly\n"
    "and returned as columns of the collection (store s's row r is column offsets[s] + r).\n\n"
    "Parameters\n----------\nengines : list of FPSearchEngineBase\nrows : list of StoreRows\n"
    "    Each store's rows (its live ids, in its order).\noffsets : list of int\n"
    "    The collection's column of each store's first row.\nhidden : list of int\n"
    "    Molecules each store holds that are no rows (masked): their hits are dropped.\n"
    "queries, first_row, threshold, k, exclude_self, each_pair_once, threads, progress_before,\n"
    "progress_total, metric, alpha, beta\n    As _neighbour_rows; first_row is the collection's row of the\n"
    "    first query.\n\nReturns\n-------\n(counts, columns, similarities, rows_done)\n    As _neighbour_rows.\n";
constexpr const char* ButinaDoc =
    "Butina clustering of a symmetric CSR neighbour graph without self pairs (see analysis::butina).\n\n"
    "Parameters\n----------\nindptr : numpy.ndarray of int64\nindices : numpy.ndarray of int32\n"
    "similarities : numpy.ndarray of float32\nthreshold : float\n    Edges below it are left out.\n\n"
    "Returns\n-------\n(cluster, centroid)\n    int64 cluster numbers and a bool centroid flag per row.\n";
constexpr const char* MaxMinDoc =
    "MaxMin diversity picking over packed fingerprint rows (see analysis::maxMinPick).\n\n"
    "Parameters\n----------\nfingerprints : numpy.ndarray\n    uint64 words, one row per molecule.\n"
    "picks : int\n    How many to pick.\nfirst : int\n    The row picked first.\nthreads : int\n"
    "metric, alpha, beta\n    The coefficient.\n\n"
    "Returns\n-------\n(rows, similarities)\n    The picked rows (int64) in pick order and each one's highest\n"
    "    similarity to the earlier picks (float32).\n";

/// Adds the analyses to the module; `searching(engine, f)` runs a search of that engine without the
/// interpreter lock.
template <typename Searching>
void define(py::module_& m, Searching searching) {
    // StoreRows is held by shared_ptr so that _collection_neighbour_rows can take a list of them
    // and keep each alive while it works with the raw pointer from get().
    py::class_<analysis::StoreRows, std::shared_ptr<analysis::StoreRows>>(m, "StoreRows", StoreRowsDoc)
        .def(py::init([](const std::vector<std::string>& ids) {
                 // The lock is released only after pybind11 has turned the Python list into a
                 // std::vector of strings, so the construction touches no Python object.
                 py::gil_scoped_release release;
                 return std::make_shared<analysis::StoreRows>(ids);
             }),
             py::arg("ids"))
        .def("__len__", &analysis::StoreRows::size);

    m.def(
        "_neighbour_rows",
        [searching](FPSearchEngine& e, const py::array& queries, uint64_t firstRow, const analysis::StoreRows& rows,
                    float threshold, int k, bool excludeSelf, bool eachPairOnce, int threads, uint64_t progressBefore,
                    uint64_t progressTotal, const std::string& metric, const py::object& alpha, const py::object& beta) {
            analysis::NeighbourOptions options;
            options.similarity = coefficients::fromArguments(metric, alpha, beta, "_neighbour_rows");
            options.threshold = threshold;
            options.nearest = k;
            options.excludeSelf = excludeSelf;
            options.upperOnly = eachPairOnce;
            // A store that searches its file runs on one thread whatever `threads` asks; a store
            // held in memory gets the caller's count.
            options.threads = e.searchesFile() ? 1 : threads;
            // openEngineWords raises for a closed engine before any conversion. Its word count
            // fixes the row width: 32 words mean 2048 bits, so a query row must be 256 uint8 bytes
            // or 32 uint64 words.
            const packed::PackedRows query(queries, static_cast<int>(packed::openEngineWords(e) * 64), "_neighbour_rows");
            // `searching` gets the engine so it runs the core as a search of that engine, and
            // hands back the lambda's NeighbourBlock. The lambda's captured references all point
            // at locals of this call.
            const analysis::NeighbourBlock block = searching(e, [&] {
                return analysis::neighbourRows(e, query.rows(), firstRow, rows, options,
                                               {progressBefore, progressTotal}, interrupted);
            });
            // An exception left set by `interrupted` is raised here, once the lock is back,
            // instead of returning the rows finished before Ctrl-C.
            if (PyErr_Occurred()) throw py::error_already_set();
            // The columns and similarities of all rows lie back to back, split by counts. For
            // example, counts [2, 0, 1] means row 0 owns entries 0 and 1, row 1 owns none and row
            // 2 owns entry 2. rowsDone goes back as a plain int.
            return py::make_tuple(arrayOf<uint32_t>(block.counts), arrayOf<int32_t>(block.columns),
                                  arrayOf<float>(block.scores), block.rowsDone);
        },
        py::arg("engine"), py::arg("queries"), py::arg("first_row"), py::arg("rows"), py::arg("threshold"),
        py::arg("k"), py::arg("exclude_self"), py::arg("each_pair_once"), py::arg("threads"),
        py::arg("progress_before") = 0, py::arg("progress_total") = 0, py::arg("metric") = "tanimoto",
        py::arg("alpha") = py::none(), py::arg("beta") = py::none(), NeighbourRowsDoc);

    m.def(
        "_collection_neighbour_rows",
        [searching](const std::vector<FPSearchEngine*>& engines, const std::vector<std::shared_ptr<analysis::StoreRows>>& rows,
                    const std::vector<int64_t>& offsets, const std::vector<uint64_t>& hidden, const py::array& queries,
                    uint64_t firstRow, float threshold, int k, bool excludeSelf, bool eachPairOnce, int threads,
                    uint64_t progressBefore, uint64_t progressTotal, const std::string& metric, const py::object& alpha,
                    const py::object& beta) {
            // An empty engine list is refused before any option is parsed.
            if (engines.empty()) throw std::invalid_argument("_collection_neighbour_rows: no stores");
            // The four lists are parallel, one entry per store, so their lengths must agree before
            // the loop indexes them by s.
            if (rows.size() != engines.size() || offsets.size() != engines.size() || hidden.size() != engines.size())
                throw std::invalid_argument("_collection_neighbour_rows: give rows, offsets and hidden for every store");
            analysis::NeighbourOptions options;
            options.similarity = coefficients::fromArguments(metric, alpha, beta, "_collection_neighbour_rows");
            options.threshold = threshold;
            options.nearest = k;
            options.excludeSelf = excludeSelf;
            options.upperOnly = eachPairOnce;
            std::vector<analysis::NeighbourTarget> targets;
            FPSearchEngine* readsFile = nullptr;  // one store read from the file: one thread, under the HDF5 lock
            size_t words = 0;
            for (size_t s = 0; s < engines.size(); ++s) {
                // A None in either Python list arrives as a null pointer and is refused with the
                // store's index.
                if (engines[s] == nullptr || rows[s] == nullptr)
                    throw std::invalid_argument("_collection_neighbour_rows: store " + std::to_string(s) + " is None");
                const size_t storeWords = packed::openEngineWords(*engines[s]);
                // One query conversion serves every store, so each store must have store 0's word
                // count; store 0 sets `words` on the first pass.
                if (s > 0 && storeWords != words)
                    throw std::invalid_argument("_collection_neighbour_rows: store " + std::to_string(s) +
                                                " holds fingerprints of another width than store 0");
                words = storeWords;
                // When more than one store reads its file, the last of them is kept. Any such
                // store makes the whole search single-threaded.
                if (engines[s]->searchesFile()) readsFile = engines[s];
                // Targets keep raw pointers to the engines and StoreRows of the argument lists,
                // which live for the duration of this call.
                targets.push_back({engines[s], rows[s].get(), offsets[s], hidden[s]});
            }
            options.threads = readsFile != nullptr ? 1 : threads;
            const packed::PackedRows query(queries, static_cast<int>(words * 64), "_collection_neighbour_rows");
            // The engine handed to `searching` is the one that reads its file when there is one,
            // else store 0. The search therefore goes through the engine that needs the file lock.
            FPSearchEngine& locking = readsFile != nullptr ? *readsFile : *engines[0];
            const analysis::NeighbourBlock block = searching(locking, [&] {
                return analysis::neighbourRows(targets, query.rows(), firstRow, options, {progressBefore, progressTotal},
                                               interrupted);
            });
            // As in _neighbour_rows, a Ctrl-C seen between slices becomes the raised exception.
            if (PyErr_Occurred()) throw py::error_already_set();
            return py::make_tuple(arrayOf<uint32_t>(block.counts), arrayOf<int32_t>(block.columns),
                                  arrayOf<float>(block.scores), block.rowsDone);
        },
        py::arg("engines"), py::arg("rows"), py::arg("offsets"), py::arg("hidden"), py::arg("queries"),
        py::arg("first_row"), py::arg("threshold"), py::arg("k"), py::arg("exclude_self"), py::arg("each_pair_once"),
        py::arg("threads"), py::arg("progress_before") = 0, py::arg("progress_total") = 0,
        py::arg("metric") = "tanimoto", py::arg("alpha") = py::none(), py::arg("beta") = py::none(),
        CollectionNeighbourRowsDoc);

    m.def(
        "_butina",
        [](const py::array_t<int64_t, py::array::c_style | py::array::forcecast>& indptr,
           const py::array_t<int32_t, py::array::c_style | py::array::forcecast>& indices,
           const py::array_t<float, py::array::c_style | py::array::forcecast>& scores, float threshold) {
            // indptr holds one entry more than there are rows. For 3 rows it has 4 entries, and
            // indptr[3] must equal the number of edges; an empty graph is indptr [0] with empty
            // indices.
            if (indptr.ndim() != 1 || indptr.size() < 1)
                throw std::invalid_argument("_butina: indptr must be one-dimensional with at least one entry");
            const size_t count = static_cast<size_t>(indptr.size() - 1);
            if (indices.size() != scores.size())
                throw std::invalid_argument("_butina: indices and similarities must have the same length");
            // Ties the row pointers to the edge arrays: the final pointer must equal the length of
            // indices, which was just checked against the length of similarities.
            if (indptr.at(count) != indices.size())
                throw std::invalid_argument("_butina: the last row pointer must be the number of edges");
            analysis::ButinaClusters clusters;
            {
                // Only the core runs without the lock. The data pointers stay valid because the
                // argument arrays live until the lambda returns.
                py::gil_scoped_release release;
                clusters = analysis::butina(indptr.data(), indices.data(), scores.data(), count, threshold);
            }
            // clusters.centroid becomes a real bool array, with any nonzero entry counting as a
            // centroid.
            py::array_t<bool> centroid(static_cast<py::ssize_t>(count));
            bool* out = centroid.mutable_data();
            for (size_t r = 0; r < count; ++r) out[r] = clusters.centroid[r] != 0;
            return py::make_tuple(arrayOf<int64_t>(clusters.cluster), centroid);
        },
        py::arg("indptr"), py::arg("indices"), py::arg("similarities"), py::arg("threshold"), ButinaDoc);

    m.def(
        "_max_min_pick",
        [](const py::array_t<uint64_t, py::array::c_style>& fingerprints, size_t picks, uint64_t first, int threads,
           const std::string& metric, const py::object& alpha, const py::object& beta) {
            // The coefficient is parsed before the array is checked, so a bad metric raises before
            // a bad shape.
            const Similarity similarity = coefficients::fromArguments(metric, alpha, beta, "_max_min_pick");
            if (fingerprints.ndim() != 2) throw std::invalid_argument("_max_min_pick: fingerprints must be a 2-d array of words");
            // shape(0) is the number of molecules and shape(1) the words per row; a 10 by 32 array
            // is 10 fingerprints of 2048 bits.
            const size_t count = static_cast<size_t>(fingerprints.shape(0));
            const size_t words = static_cast<size_t>(fingerprints.shape(1));
            analysis::MaxMinPicks result;
            {
                py::gil_scoped_release release;
                result = analysis::maxMinPick(fingerprints.data(), count, words, picks, first, similarity, threads,
                                              interrupted);
            }
            // An interrupted pick leaves the KeyboardInterrupt set by `interrupted`, which is
            // raised here rather than returning the rows picked so far.
            if (PyErr_Occurred()) throw py::error_already_set();
            return py::make_tuple(arrayOf<int64_t>(result.rows), arrayOf<float>(result.similarities));
        },
        py::arg("fingerprints"), py::arg("picks"), py::arg("first"), py::arg("threads"), py::arg("metric") = "tanimoto",
        py::arg("alpha") = py::none(), py::arg("beta") = py::none(), MaxMinDoc);
}

}  // namespace analysisbindings
