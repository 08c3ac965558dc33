// The kelvaroLib module: free functions, FingerprintStore and FPSearchEngineBase.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <mutex>
#include <string>

#include "fpstore.h"
#include "h5_utils.h"
#include "pythonDocString.h"
#include "searchEngine.h"
#include "utils.h"

namespace py = pybind11;

namespace {

using Hdf5Lock = std::lock_guard<std::recursive_mutex>;

// Runs f with the process-wide HDF5 lock held (the interpreter lock stays held).
template <typename F>
auto withHdf5(F&& f) {
    Hdf5Lock lock(utils::hdf5Mutex());
    return f();
}

// Runs f without the interpreter lock, holding the HDF5 lock.
template <typename F>
auto withoutGil(F&& f) {
    py::gil_scoped_release release;
    Hdf5Lock lock(utils::hdf5Mutex());
    return f();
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

    // Stores never closed nor destroyed before the interpreter exits still publish their work.
    py::module_::import("atexit").attr("register")(py::cpp_function([] { FingerprintStore::closeAllWriters(); }));

    m.def("getCompactFingerPrintArray",
          [](const std::string& bit_string) { return utils::getCompactFingerPrintArray(bit_string); });
    m.def("doBitwiseAndGetOnesCount", [](const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
        return utils::bitwiseAndPopcount(a, b);
    });

    py::class_<FingerprintStore>(m, "FingerprintStore")
        .def(py::init([](const std::string& filename, int mol_id_max_chars, std::string mode, int fpSize,
                         std::string fp_params, std::string info, float cluster_threshold, std::string cluster_mode,
                         bool cluster_parallel, bool safe_writes) {
                 return withHdf5([&] {
                     return std::make_unique<FingerprintStore>(filename, mol_id_max_chars, mode, fpSize, fp_params,
                                                               info, cluster_threshold, cluster_mode,
                                                               cluster_parallel, safe_writes);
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
            [](FingerprintStore& s, FingerprintTuples fingerprints) {
                withHdf5([&] { s.AppendFingerprints(std::move(fingerprints)); });
            },
            FpStoreAppendFingerprintsDoc)
        .def(
            "perform_clustering_write",
            [](FingerprintStore& s) { withoutGil([&] { s.performInnerClusteringAndWrite(); }); },
            FpStorePerformInnerClusteringAndWriteDoc)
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
            "build_mol_id_to_index_map",
            [](FingerprintStore& s) { withHdf5([&] { s.buildMolIdToIndexMap(); }); }, FpStorebuildMolIdToIndexMap)
        .def(
            "build_mol_id_index_table",
            [](FingerprintStore& s) { withHdf5([&] { s.buildMolIdIndexTable(); }); }, FpStoreBuildMolIdIndexTableDoc)
        .def(
            "update_fingerprints",
            [](FingerprintStore& s, FingerprintTuples fingerprints) {
                withHdf5([&] { s.updateFingerprints(std::move(fingerprints)); });
            },
            FpStoreUpdateFingerprintsDoc)
        .def(
            "load_data_in_memory",
            [](FingerprintStore& s, bool onlyClusterFPs) { withHdf5([&] { s.loadDataInMemory(onlyClusterFPs); }); },
            FpStoreLoadDataInMemoryDoc)
        .def(
            "commit", [](FingerprintStore& s) { withHdf5([&] { s.commit(); }); }, FpStoreCommitDoc)
        .def(
            "close", [](FingerprintStore& s) { withHdf5([&] { s.close(); }); }, FpStoreCloseDoc);

    py::class_<FPSearchEngine>(m, "FPSearchEngineBase")
        .def(py::init([](const std::string& filename, std::string mode) {
                 py::gil_scoped_release release;
                 return std::make_unique<FPSearchEngine>(filename, mode);
             }),
             py::arg("filename"), py::arg("mode") = "memory")
        .def_property_readonly(
            "fp_store",
            py::cpp_function([](FPSearchEngine& e) { return e._fpStore; }, py::return_value_policy::reference_internal),
            "FingerprintStore object")
        .def_property_readonly(
            "num_mols", [](FPSearchEngine& e) { return e.getNumberOfMolecules(); },
            "total number of molecules in the database.")
        .def(
            "close", [](FPSearchEngine& e) { e.close(); }, FpSearchEngineCloseDoc)
        .def("_search", &FPSearchEngine::search, FpSearchEngineSearchDoc, py::call_guard<py::gil_scoped_release>())
        .def("_batch_search", &FPSearchEngine::batchSearch, FpSearchEngineBatchSearchDoc,
             py::call_guard<py::gil_scoped_release>());
}
