// The kelvaroLib module: free functions, FingerprintStore and FPSearchEngineBase.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <limits>
#include <memory>
#include <mutex>
#include <string>

#include "store/fpstore.h"
#include "format/h5_utils.h"
#include "common/messages.h"
#include "python/pythonDocString.h"
#include "search/searchEngine.h"
#include "shard/shardSearch.h"
#include "shard/workerPool.h"
#include "store/storeCheck.h"
#include "store/storeState.h"
#include "common/utils.h"
#include "python/analysisBindings.h"
#include "python/dataBindings.h"
#include "python/packed.h"

namespace py = pybind11;

namespace {

// The lock policy of the module. Every call that reaches HDF5 holds the process-wide HDF5 lock,
// taken here and nowhere else, and no thread ever waits for it while holding the interpreter lock:
// the holder of the HDF5 lock may need the interpreter lock (a Python message handler), and other
// Python threads must keep running meanwhile. An uncontended lock is taken without giving up the
// interpreter lock, which keeps short calls as cheap as they were.

// Set while this thread holds the HDF5 lock. Python code run under it (a message handler, or the
// garbage collector destroying a store) may call back into the module: the lock is already ours.
thread_local bool t_holdsHdf5 = false;

class Hdf5Lock {
  public:
    /// gilHeld: the calling thread holds the interpreter lock (it is given up only to wait).
    explicit Hdf5Lock(bool gilHeld) {
        if (t_holdsHdf5) return;
        _lock = std::unique_lock<std::mutex>(utils::hdf5Mutex(), std::defer_lock);
        if (!gilHeld) {
            _lock.lock();
        } else if (!_lock.try_lock()) {
            py::gil_scoped_release release;
            _lock.lock();
        }
        t_holdsHdf5 = true;
    }
    ~Hdf5Lock() {
        if (_lock.owns_lock()) t_holdsHdf5 = false;
    }
    Hdf5Lock(const Hdf5Lock&) = delete;
    Hdf5Lock& operator=(const Hdf5Lock&) = delete;

  private:
    std::unique_lock<std::mutex> _lock;
};

// Runs f with the HDF5 lock held; the interpreter lock is kept for the call itself.
template <typename F>
auto withHdf5(F&& f) {
    Hdf5Lock lock(true);
    return f();
}

// Runs f without the interpreter lock, holding the HDF5 lock.
template <typename F>
auto withoutGil(F&& f) {
    py::gil_scoped_release release;
    Hdf5Lock lock(false);
    return f();
}

// withHdf5 as a value, for the binding's other parts.
const auto hdf5Locked = [](auto&& f) { return withHdf5(std::forward<decltype(f)>(f)); };

// Destroys a store or an engine under the lock policy: Python's garbage collector may drop the
// last reference on any thread, at any moment, and the destructor closes HDF5 handles.
struct Hdf5Deleter {
    template <typename T>
    void operator()(T* object) const {
        Hdf5Lock lock(true);
        delete object;
    }
};
using StoreHolder = std::unique_ptr<FingerprintStore, Hdf5Deleter>;
using EngineHolder = std::unique_ptr<FPSearchEngine, Hdf5Deleter>;

// Disk-mode searches read the file; memory searches only read what the engine has loaded.
template <typename F>
auto searchWithoutGil(FPSearchEngine& engine, F&& f) {
    py::gil_scoped_release release;
    if (!engine.searchesFile()) return f();
    Hdf5Lock lock(false);
    return f();
}

// Routes the library's message lines to a Python callable handler(stream, line). A line may be
// emitted on a thread that has released the interpreter lock (clustering holds only the HDF5 lock),
// so the call takes the interpreter lock itself. An exception raised by the handler must not unwind
// through the C++ code that is writing the line: it is reported as unraisable and the work goes on.
class PythonMessageHandler {
  public:
    explicit PythonMessageHandler(py::object fn) : _holder(std::make_shared<Holder>(std::move(fn))) {}

    void operator()(messages::Stream stream, const std::string& line) const {
        py::gil_scoped_acquire gil;
        try {
            // Ids and SMILES are arbitrary bytes: undecodable ones are replaced rather than lost.
            py::str text = py::reinterpret_steal<py::str>(
                PyUnicode_DecodeUTF8(line.data(), static_cast<Py_ssize_t>(line.size()), "replace"));
            if (!text) throw py::error_already_set();
            _holder->fn(messages::streamName(stream), text);
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable(_holder->fn);
        }
    }

  private:
    // The last copy may go away on a thread without the interpreter lock: the reference is dropped under it.
    struct Holder {
        py::object fn;
        explicit Holder(py::object f) : fn(std::move(f)) {}
        Holder(const Holder&) = delete;
        Holder& operator=(const Holder&) = delete;
        ~Holder() {
            py::gil_scoped_acquire gil;
            fn = py::object();
        }
    };
    std::shared_ptr<Holder> _holder;
};

void setMessageHandler(py::object handler) {
    if (handler.is_none()) {
        messages::setHandler({});
        return;
    }
    if (!PyCallable_Check(handler.ptr()))
        throw py::type_error("set_message_handler: the handler must be callable or None, got " +
                             std::string(py::str(py::type::handle_of(handler).attr("__name__"))));
    messages::setHandler(PythonMessageHandler(std::move(handler)));
}

// Routes the library's progress events to a Python callable handler(stage, done, total), under the
// same rules as PythonMessageHandler: the interpreter lock is taken for the call, and an exception
// raised by the handler is reported as unraisable while the work goes on. Ctrl-C often lands in
// the handler (the only Python code that runs during a long call): its KeyboardInterrupt is turned
// back into a pending interrupt, which the next check of the operation, or the return to Python,
// raises.
class PythonProgressHandler {
  public:
    explicit PythonProgressHandler(py::object fn) : _holder(std::make_shared<Holder>(std::move(fn))) {}

    void operator()(const std::string& stage, uint64_t done, uint64_t total) const {
        py::gil_scoped_acquire gil;
        try {
            _holder->fn(stage, done, total);
        } catch (py::error_already_set& e) {
            if (e.matches(PyExc_KeyboardInterrupt)) {
                PyErr_SetInterrupt();
            } else {
                e.discard_as_unraisable(_holder->fn);
            }
        }
    }

  private:
    // The last copy may go away on a thread without the interpreter lock: the reference is dropped under it.
    struct Holder {
        py::object fn;
        explicit Holder(py::object f) : fn(std::move(f)) {}
        Holder(const Holder&) = delete;
        Holder& operator=(const Holder&) = delete;
        ~Holder() {
            py::gil_scoped_acquire gil;
            fn = py::object();
        }
    };
    std::shared_ptr<Holder> _holder;
};

void setProgressHandler(py::object handler) {
    if (handler.is_none()) {
        messages::setProgressHandler({});
        return;
    }
    if (!PyCallable_Check(handler.ptr()))
        throw py::type_error("set_progress_handler: the handler must be callable or None, got " +
                             std::string(py::str(py::type::handle_of(handler).attr("__name__"))));
    messages::setProgressHandler(PythonProgressHandler(std::move(handler)));
}

// Raises the failure of one shard's search as RuntimeError with the shard's position in `shard`.
[[noreturn]] void raiseShardFailure(size_t shard, const char* message) {
    py::object error = py::module_::import("builtins").attr("RuntimeError")(py::str(message));
    error.attr("shard") = shard;
    PyErr_SetObject(PyExc_RuntimeError, error.ptr());
    throw py::error_already_set();
}

constexpr const char* FpStoreReadStructuresDoc =
    "Ids and SMILES of the stored molecules in row order, read in blocks of the molecule table\n"
    "without the interpreter lock: every structure in one call instead of a lookup per id.\n\n"
    "Parameters\n----------\nfirst : int\n    The first row.\ncount : int or None\n    Rows to read; None for every row from first on.\n\n"
    "Returns\n-------\n(list of str, list of str)\n    The ids and the SMILES, in the same order.\n";

constexpr const char* SearchShardsDoc =
    "Searches several stores as one collection and merges their hits exactly.\n\n"
    "Parameters\n----------\nengines : list of FPSearchEngineBase\n    The stores (shards), holding disjoint ids.\n"
    "queries : numpy.ndarray\n    Packed query fingerprints, one per row (see FPSearchEngineBase._search_packed).\n"
    "thresholds : float or sequence of float\n    One similarity threshold for every query, or one per row.\n"
    "limits : int\n    The maximum number of results per query.\nthreads : int\n"
    "    Threads to share the work between (the calling one included); stores searched from the\n"
    "    file are searched by one.\nmetric, alpha, beta\n    The coefficient of every store and query of the call, as\n"
    "    FPSearchEngineBase._search_packed.\n\n"
    "excluded : list of (ExcludedIds or None), or None\n    Per store, the molecules its search leaves out: never\n"
    "    returned and never counted toward the k-th best the later stores start from.\nin_order : bool\n"
    "    The stores one after the other in the order given, each batch through each store's batch search,\n"
    "    small stores scanned plainly: for a large store followed by small ones (a library's base and its\n"
    "    segments). False: one query's stores may be shared between threads or taken in steps together.\n\n"
    "Returns\n-------\nOne list of (molecule ID, similarity) tuples per row, best first, ties by id: what one\n"
    "store holding every molecule (but the excluded ones) returns.\n\n"
    "Raises\n------\nRuntimeError\n    When the search of one store fails; its ``shard`` attribute is that store's position.\n";

std::vector<SearchResults> searchShardsPacked(const std::vector<FPSearchEngine*>& engines, const py::array& queries,
                                              const py::object& thresholds, int limits, int threads,
                                              const std::string& metric, const py::object& alpha,
                                              const py::object& beta, const py::object& excluded, bool inOrder) {
    const Similarity similarity = coefficients::fromArguments(metric, alpha, beta, "_search_shards");
    if (engines.empty()) throw std::invalid_argument("_search_shards: no stores to search");
    int fpBits = -1;
    bool readsFile = false;
    for (size_t s = 0; s < engines.size(); ++s) {
        if (engines[s] == nullptr) throw std::invalid_argument("_search_shards: store " + std::to_string(s) + " is None");
        const FingerprintStore* store = engines[s]->store();
        if (store == nullptr) raiseShardFailure(s, "cannot search: the search engine is closed");
        if (fpBits < 0) fpBits = store->getFPBitsSize();
        if (store->getFPBitsSize() != fpBits)
            throw std::invalid_argument("_search_shards: store " + std::to_string(s) + " has " +
                                        std::to_string(store->getFPBitsSize()) + "-bit fingerprints, store 0 has " +
                                        std::to_string(fpBits));
        readsFile = readsFile || engines[s]->searchesFile();
    }
    ShardSearchOptions options;
    options.inOrder = inOrder;
    std::vector<py::object> held;  // the sets live through the search, whatever becomes of the caller's list
    if (!excluded.is_none()) {
        for (const py::handle& item : excluded) {
            held.push_back(py::reinterpret_borrow<py::object>(item));
            options.excluded.push_back(item.is_none() ? nullptr : item.cast<const ExcludedIds*>());
        }
    }
    const packed::PackedRows rows(queries, fpBits, "_search_shards");
    const std::vector<float> perQuery = packed::thresholdsFor(thresholds, rows.count(), "_search_shards");
    try {
        py::gil_scoped_release release;
        if (!readsFile) return searchShards(engines, rows.rows(), perQuery, limits, threads, similarity, options);
        Hdf5Lock lock(false);
        return searchShards(engines, rows.rows(), perQuery, limits, threads, similarity, options);
    } catch (const ShardFailure& failure) {
        raiseShardFailure(failure.shard(), failure.what());
    }
}

}  // namespace

PYBIND11_MODULE(kelvaroLib, m) {
    utils::silenceHdf5ErrorPrinting();

    static py::exception<FileNotFoundException> fileNotFoundEx(m, "FileNotFoundError", PyExc_FileNotFoundError);
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const FileNotFoundException& e) {
            fileNotFoundEx(e.what());
        } catch (const H5::Exception& e) {
            // The HDF5 library's exceptions do not derive from std::exception; keep their detail.
            PyErr_SetString(PyExc_RuntimeError, ("HDF5 error: " + e.getFuncName() + ": " + e.getDetailMsg()).c_str());
        }
    });

    m.doc() = KelvaroModuleDoc;
    m.attr("__version__") = KELVARO_VERSION;

    m.def("set_message_handler", &setMessageHandler, py::arg("handler"), SetMessageHandlerDoc);
    // A Python handler must not outlive the interpreter it belongs to.
    py::module_::import("atexit").attr("register")(py::cpp_function([] { messages::setHandler({}); }));
    m.def("set_progress_handler", &setProgressHandler, py::arg("handler"), SetProgressHandlerDoc);
    py::module_::import("atexit").attr("register")(py::cpp_function([] { messages::setProgressHandler({}); }));

    // Stores never closed nor destroyed before the interpreter exits still publish their work.
    py::module_::import("atexit").attr("register")(py::cpp_function([] {
        withHdf5([] { FingerprintStore::closeAllWriters(); });
    }));

    m.def("getCompactFingerPrintArray",
          [](const std::string& bit_string) { return utils::getCompactFingerPrintArray(bit_string); });
    m.def("doBitwiseAndGetOnesCount", [](const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
        return utils::bitwiseAndPopcount(a, b);
    });

    py::class_<StoreCheckReport>(m, "StoreCheckReport", "What check_store found in a store file, in plain words.")
        .def_readonly("problems", &StoreCheckReport::problems, "damage and inconsistencies found")
        .def_readonly("notes", &StoreCheckReport::notes, "states worth knowing that are not damage")
        .def_readonly("repaired", &StoreCheckReport::repaired, "what a repair rebuilt")
        .def_readonly("not_repaired", &StoreCheckReport::notRepaired, "problems left after a repair")
        .def_property_readonly("ok", &StoreCheckReport::ok, "no problem left")
        .def("__repr__", [](const StoreCheckReport& r) {
            return "<StoreCheckReport ok=" + std::string(r.ok() ? "True" : "False") + ", " +
                   std::to_string(r.problems.size()) + " problems, " + std::to_string(r.repaired.size()) +
                   " repairs>";
        });
    m.def(
        "check_store",
        [](const std::string& filename, bool repair) {
            return withoutGil([&] { return checkStore(filename, repair); });
        },
        py::arg("filename"), py::arg("repair") = false, StoreCheckDoc);

    m.def(
        "store_state",
        [](const py::object& path) {
            const std::string filename = py::module_::import("os").attr("fspath")(path).cast<std::string>();
            const StoreState state = withoutGil([&] { return describeStore(filename); });
            py::dict described;
            described["format_version"] = state.formatVersion;
            described["bins"] = state.bins;
            described["unclustered_bins"] = state.unclusteredBins;
            described["threshold"] = state.threshold;
            described["molecules"] = state.molecules;
            described["fp_params"] = state.fpParams;
            described["columns"] = databindings::specList(state.columns);
            described["shard_identity"] = state.shardIdentity;
            described["library_identity"] = state.libraryIdentity;
            return described;
        },
        py::arg("path"), StoreStateDoc);

    py::class_<FingerprintStore, StoreHolder>(m, "FingerprintStore")
        .def(py::init([](const std::string& filename, int mol_id_max_chars, std::string mode, int fpSize,
                         std::string fp_params, std::string info, float cluster_threshold, std::string cluster_mode,
                         bool cluster_parallel, bool safe_writes) {
                 return withHdf5([&] {
                     return StoreHolder(new FingerprintStore(filename, mol_id_max_chars, mode, fpSize, fp_params,
                                                             info, cluster_threshold, cluster_mode,
                                                             cluster_parallel, safe_writes));
                 });
             }),
             py::arg("filename"), py::arg("mol_id_max_chars") = 15, py::arg("mode") = "r", py::arg("fpSize") = 1024,
             py::arg("fp_params") = "", py::arg("info") = "", py::arg("cluster_threshold") = 0.15,
             py::arg("cluster_mode") = "memory", py::arg("cluster_parallel") = false, py::arg("safe_writes") = true)
        .def_property_readonly("fp_params_json", &FingerprintStore::getFingerprintParameters,
                               "input fingerprint parameters as JSON format.")
        .def_property_readonly("info", &FingerprintStore::getInfo,
                               "any additional information stored in the database file.")
        .def_property_readonly("mol_id_max_chars", &FingerprintStore::getMolIdMaxLength,
                               "maximum allowed length of molecule ID.")
        .def_property_readonly("fp_bits_size", &FingerprintStore::getFPBitsSize, "size of fingerprint in bits.")
        .def_property_readonly("inner_clustering_threshold", &FingerprintStore::getInnerClusteringThreshold,
                               "inner clustering threshold.")
        .def_property_readonly("num_mols", &FingerprintStore::getNumberOfMolecules,
                               "total number of molecules in the database.")
        .def_property_readonly("safe_writes", &FingerprintStore::safeWrites,
                               "whether changes reach the file atomically at commit() and close().")
        .def(
            "set_info",
            [](FingerprintStore& s, std::string info) { return withHdf5([&] { return s.setInfo(info); }); },
            FpStoreSetInfoDoc)
        .def(
            "append_fingerprints",
            [](FingerprintStore& s, FingerprintTuples fingerprints, const py::object& columns) {
                const auto values = databindings::columnValuesFor(s, columns, "append_fingerprints", hdf5Locked);
                withHdf5([&] { s.AppendFingerprints(std::move(fingerprints), values); });
            },
            py::arg("fingerprints"), py::pos_only(), py::arg("columns") = py::none(), FpStoreAppendFingerprintsDoc)
        .def(
            "perform_clustering_write",
            [](FingerprintStore& s, bool publish) { withoutGil([&] { s.performInnerClusteringAndWrite(publish); }); },
            py::arg("publish") = true, FpStorePerformInnerClusteringAndWriteDoc)
        .def(
            "redo_clustering_write",
            [](FingerprintStore& s, float threshold) { withoutGil([&] { s.reDoInnerClusteringInMemory(threshold); }); },
            FpStoreReDoInnerClusteringInMemory)
        .def(
            "magic_number_exists", [](FingerprintStore& s) { return withHdf5([&] { return s.magicNumberExists(); }); },
            FpStoreMagicNumberExistsDoc)
        .def(
            "set_magic_number", [](FingerprintStore& s) { return withHdf5([&] { return s.setMagicNumber(); }); },
            FpStoreSetMagicNumberDoc)
        .def(
            "get_smiles_for_id",
            [](FingerprintStore& s, std::string id) { return withHdf5([&] { return s.getSmilesFromID(id); }); },
            FpStoreGetSmilesFromIdDoc)
        .def(
            "read_structures",
            [](FingerprintStore& s, uint64_t first, const py::object& count) {
                const uint64_t rows = count.is_none() ? std::numeric_limits<uint64_t>::max() : count.cast<uint64_t>();
                std::vector<std::string> ids, smiles;
                withoutGil([&] { s.readStructures(first, rows, ids, smiles); });
                return py::make_tuple(py::cast(std::move(ids)), py::cast(std::move(smiles)));
            },
            py::arg("first") = 0, py::arg("count") = py::none(), FpStoreReadStructuresDoc)
        .def(
            "build_mol_id_to_index_map",
            [](FingerprintStore& s) { withHdf5([&] { s.buildMolIdToIndexMap(); }); }, FpStorebuildMolIdToIndexMap)
        .def(
            "build_mol_id_index_table",
            [](FingerprintStore& s) { withHdf5([&] { s.buildMolIdIndexTable(); }); }, FpStoreBuildMolIdIndexTableDoc)
        .def(
            "update_fingerprints",
            [](FingerprintStore& s, FingerprintTuples fingerprints, const py::object& columns, bool publish) {
                const auto values = databindings::columnValuesFor(s, columns, "update_fingerprints", hdf5Locked);
                withHdf5([&] { s.updateFingerprints(std::move(fingerprints), values, publish); });
            },
            py::arg("fingerprints"), py::pos_only(), py::arg("columns") = py::none(), py::arg("publish") = true,
            FpStoreUpdateFingerprintsDoc)
        .def(
            "load_data_in_memory",
            [](FingerprintStore& s, bool onlyClusterFPs) { withHdf5([&] { s.loadDataInMemory(onlyClusterFPs); }); },
            FpStoreLoadDataInMemoryDoc)
        .def(
            "commit", [](FingerprintStore& s) { withHdf5([&] { s.commit(); }); }, FpStoreCommitDoc)
        .def(
            "close", [](FingerprintStore& s) { withHdf5([&] { s.close(); }); }, FpStoreCloseDoc)
        .def(
            "discard", [](FingerprintStore& s) { withHdf5([&] { s.discard(); }); }, FpStoreDiscardDoc)
        .def_property_readonly("shard_identity", &FingerprintStore::getShardIdentity,
                               "the shard identity text recorded in the file ('' for a store that is no shard).")
        .def(
            "set_shard_identity",
            [](FingerprintStore& s, const std::string& identity) { withHdf5([&] { s.setShardIdentity(identity); }); },
            py::arg("identity"), FpStoreSetShardIdentityDoc)
        .def_property_readonly("library_identity", &FingerprintStore::getLibraryIdentity,
                               "the library identity text of the base of a library with segments ('' otherwise).")
        .def(
            "set_library_identity",
            [](FingerprintStore& s, const std::string& identity) { withHdf5([&] { s.setLibraryIdentity(identity); }); },
            py::arg("identity"), FpStoreSetLibraryIdentityDoc);

    py::class_<FPSearchEngine, EngineHolder>(m, "FPSearchEngineBase")
        .def(py::init([](const std::string& filename, std::string mode) {
                 return withoutGil([&] { return EngineHolder(new FPSearchEngine(filename, mode)); });
             }),
             py::arg("filename"), py::arg("mode") = "memory")
        .def_property_readonly(
            "fp_store",
            py::cpp_function([](FPSearchEngine& e) { return e.store(); }, py::return_value_policy::reference_internal),
            "FingerprintStore object")
        .def_property_readonly(
            "num_mols", [](FPSearchEngine& e) { return e.getNumberOfMolecules(); },
            "total number of molecules in the database.")
        .def(
            "close",
            [](FPSearchEngine& e) {
                // close waits for the searches of other threads: never with the interpreter lock held, and
                // taking the HDF5 lock first, in the order a disk search takes its locks.
                withoutGil([&] { e.close(); });
            },
            FpSearchEngineCloseDoc)
        .def(
            "_search",
            [](FPSearchEngine& e, const std::string& query, float threshold, int limits) {
                const size_t words = packed::openEngineWords(e);
                return searchWithoutGil(e, [&] {
                    const std::vector<uint64_t> row = packed::textRow(query, words);
                    return e.search(row.data(), words, threshold, limits, nullptr, Similarity::tanimoto());
                });
            },
            FpSearchEngineSearchDoc)
        .def(
            "_batch_search",
            [](FPSearchEngine& e, const std::vector<std::string>& queries, float threshold, int limits) {
                const size_t words = packed::openEngineWords(e);
                return searchWithoutGil(e, [&] {
                    const std::vector<uint64_t> rows = packed::textRows(queries, words);
                    return e.batchSearch(QueryRows{rows.data(), queries.size(), words}, threshold, limits,
                                         Similarity::tanimoto());
                });
            },
            FpSearchEngineBatchSearchDoc);

    py::class_<ExcludedIds>(m, "ExcludedIds",
                            "Molecules of one store that _search_shards leaves out (a library's masked rows), held\n"
                            "as the store's id words.")
        .def(py::init([](FPSearchEngine& engine, const std::vector<std::string>& ids) {
                 const FingerprintStore* store = engine.store();
                 if (store == nullptr) throw std::runtime_error("cannot list excluded ids: the search engine is closed");
                 return std::make_unique<ExcludedIds>(store->layout().idWords, ids);
             }),
             py::arg("engine"), py::arg("ids"),
             "The ids of `ids` for the store of `engine` (any engine of the same file); ids longer than its\n"
             "ids cannot be in it and are dropped.")
        .def("__len__", &ExcludedIds::size);

    m.def("_search_shards", &searchShardsPacked, py::arg("engines"), py::arg("queries"), py::arg("thresholds"),
          py::arg("limits"), py::arg("threads") = 1, py::arg("metric") = "tanimoto", py::arg("alpha") = py::none(),
          py::arg("beta") = py::none(), py::arg("excluded") = py::none(), py::arg("in_order") = false,
          SearchShardsDoc);
    m.def("_set_plain_scan_members", &setPlainScanMembers, py::arg("members"),
          "For tests: candidate members up to which _search_shards(in_order=True) scans a store plainly\n"
          "(0: never).");
    m.def("_plain_scan_members", &plainScanMembers, "See _set_plain_scan_members.");

    m.def(
        "_prepare_threads", [](int threads) { WorkerPool::shared().prepare(threads); }, py::arg("threads"),
        "Gets up to threads - 1 of the threads _search_shards shares its work with ready for a call\n"
        "expected within about a millisecond (they take tens of microseconds to wake otherwise).\n\n"
        "Parameters\n----------\nthreads : int\n    The threads argument of the coming call.\n\n"
        "Returns\n-------\nNone\n");

    packed::define(
        m, hdf5Locked, [](FPSearchEngine& e, auto&& f) { return searchWithoutGil(e, std::forward<decltype(f)>(f)); });
    databindings::define(m, hdf5Locked, [](auto&& f) { return withoutGil(std::forward<decltype(f)>(f)); });
    analysisbindings::define(
        m, [](FPSearchEngine& e, auto&& f) { return searchWithoutGil(e, std::forward<decltype(f)>(f)); });
}
