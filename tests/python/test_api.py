"""The Python surface of kelvaroLib: every name, signature, default and docstring of
FingerprintStore and FPSearchEngineBase, checked from one table, and the calls that let
other Python threads run while they work."""

import re
import shutil

import numpy as np
import pytest

import kelvaroLib
from helpers import FP_BITS, random_bits

STORE = kelvaroLib.FingerprintStore
ENGINE = kelvaroLib.FPSearchEngineBase
S = "self: kelvaroLib.FingerprintStore"
E = "self: kelvaroLib.FPSearchEngineBase"

# The exact docstrings, one entry per documented name ("Class.member"). Texts that the
# module repeats word for word are written once.
MAGIC_PURPOSE = "The magic number is a unique identifier used to verify the integrity of the data stored in the file.\n\n"
NUM_MOLS_DOC = "total number of molecules in the database."
DOCSTRINGS = {
    "kelvaroLib": (
        "\n        kelvaroLib\n        ---------\n        .. currentmodule:: kelvaroLib\n"
        "        .. autosummary::\n           :toctree: _generate\n    "
    ),
    "FingerprintStore.fp_params_json": "input fingerprint parameters as JSON format.",
    "FingerprintStore.info": "any additional information stored in the database file.",
    "FingerprintStore.mol_id_max_chars": "maximum allowed length of molecule ID.",
    "FingerprintStore.fp_bits_size": "size of fingerprint in bits.",
    "FingerprintStore.inner_clustering_threshold": "inner clustering threshold.",
    "FingerprintStore.num_mols": NUM_MOLS_DOC,
    "FingerprintStore.safe_writes": "whether changes reach the file atomically at commit() and close().",
    "FPSearchEngineBase.fp_store": "FingerprintStore object",
    "FPSearchEngineBase.num_mols": NUM_MOLS_DOC,
    "FingerprintStore.set_info": (
        "Sets the additional information in the HDF5 file associated with the FingerprintStore object.\n"
        "This method writes the additional information to the root attributes of the HDF5 file.\n"
        "The additional information can be used to store any additional details about the data stored in the file.\n"
        "\nParameters\n----------\ninfo : str\n    The additional information to be set.\n\nReturn\n-------\nTrue\n"
    ),
    "FingerprintStore.perform_clustering_write": (
        "Performs inner clustering on the molecular fingerprint data and writes the results to the HDF5 file.\n\n"
        "This method performs inner clustering on the molecular fingerprint data using the specified inner "
        "clustering threshold.\n"
        "The inner clustering algorithm groups similar molecular fingerprints together based on their popcount "
        "(population count).\n"
        "The results of the inner clustering, such as cluster IDs and compact fingerprints, are written to the "
        "appropriate datasets \nwithin the HDF5 file.\n\n"
        "The method ensures that the inner clustering results are accurate and efficiently stored in the HDF5 file.\n"
        "\nParameters\n----------\npublish : bool\n"
        "    True (default): what is pending is committed first and the clustering is a transaction of its own.\n"
        "    False: the bins not yet clustered are clustered inside the pending changes, which the next\n"
        "    ``commit()`` or ``close()`` publishes together with them.\n"
        "\nReturn\n-------\nNone\n"
    ),
    "FingerprintStore.redo_clustering_write": (
        "Re-Performs inner clustering on the molecular fingerprint data using the specified threshold.\n\n"
        "Parameters\n----------\nthreshold : Float\n"
        "    The inner clustering threshold for clustering molecular fingerprints.\n\n"
    ),
    "FingerprintStore.magic_number_exists": (
        "Checks if the magic number exists in the HDF5 file.\n\n"
        "This method reads the root attributes of the HDF5 file and checks if the magic number exists.\n"
        + MAGIC_PURPOSE
        + "Return\n-------\nbool (True/False) If the magic number exists, it returns True; otherwise, it returns False."
    ),
    "FingerprintStore.set_magic_number": (
        "Sets the magic number in the HDF5 file.\n\n"
        "This method writes the magic number to the root attributes of the HDF5 file.\n"
        + MAGIC_PURPOSE
        + "Return\n-------\nbool (True/False) if the magic number is successfully set, false otherwise.\n"
    ),
    "FingerprintStore.build_mol_id_to_index_map": (
        "Build the mapping of Molecule ID to index in molecule data table.\n\n"
        "This method builds a map that associates each molecule ID with its corresponding index in the molecule "
        "data table.\nThis is required to access SMILES based on the given molecule ID.\n\n"
    ),
    "FingerprintStore.build_mol_id_index_table": (
        "Build the serialized ``MolIdIndexTable`` in the HDF5 file.\n\n"
        "This method builds the molecule ID to index mapping through the molecule data table layer.\n"
        "If the file is opened in write or append mode, the mapping is also stored in the HDF5 file as\n"
        "``MolIdIndexTable`` so future sessions can load it faster.\n\n"
        "In read-only mode, the in-memory map can still be built, but the serialized table is not written.\n\n"
    ),
    "FingerprintStore.load_data_in_memory": (
        "Loads the molecular fingerprint data into memory for efficient access.\n\n"
        "This method reads the necessary molecular fingerprint data from the HDF5 file and stores it in memory "
        "for further operations.\nIt is only applicable when the HDF5 file is opened in read-only mode.\n\n"
        "It loads all the cluster-fingerprints and fingerprints into memory for full-memory search.\n\n"
    ),
    "FingerprintStore.close": (
        "Closes the HDF5 file associated with the FingerprintStore object.\n\n"
        "This method closes the HDF5 file, freeing up any system resources that were being used by the file.\n"
        "After calling this method, any further operations on the HDF5 file will result in an error.\n\n"
        "It is important to call this method when you are done with the FingerprintStore object to ensure "
        "proper cleanup and resource management.\n"
    ),
    "FPSearchEngineBase.close": (
        "The close method closes the fingerprint store file and releases any associated resources.\n\n"
        ".. note:: The close method should be called when the FPSearchEngine object is no longer needed to free "
        "up system resources.\n\n"
    ),
    "FPSearchEngineBase._search": (
        "The search method performs a single-query molecular similarity search using the Tanimoto coefficient.\n\n"
        "Parameters\n----------\nquery : str\n    The query molecular fingerprint string.\n"
        "threshold : float\n    The similarity threshold for filtering the results.\n"
        "limits : int\n    The maximum number of results to return.\n\n"
        "Returns\n-------\nA vector of tuples, where each tuple contains the molecule ID and similarity score.\n\n"
    ),
    "FPSearchEngineBase._batch_search": (
        "The batchSearch method performs a batch molecular similarity search using the Tanimoto coefficient.\n\n"
        "Parameters\n----------\nqueries : list of str\n    A list of query fingerprint strings.\n"
        "threshold: float\n    The similarity threshold for filtering the results.\n"
        "limits: int\n    The maximum number of results to return for each query.\n\n"
        "Returns\n-------\nA list of lists, where each inner list contains tuples, and each tuple contains the "
        "molecule ID and similarity score for a query.\n\n"
    ),
}

# Docstrings worded by us: what they must say.
TUPLE_ORDER = re.compile(r"\(molecule id, fingerprint[^,()]*, SMILES\)")
APPEND_DOC_PARTS = [TUPLE_ORDER]
UPDATE_DOC_PARTS = [TUPLE_ORDER]
SMILES_DOC_PARTS = [
    re.compile(r"empty string"),
    re.compile(r"standard error"),
    re.compile(r"first use"),
    re.compile(r"build_mol_id_to_index_map\(\)"),
]

COMMIT_DOC_PARTS = [
    re.compile(r"safe_writes=False"),
    re.compile(r"another process is writing"),
    re.compile(r"close\(\)"),
]

COLUMNS_DOC_PARTS = [re.compile(r'"number"'), re.compile(r'"text"'), re.compile(r"format\s+version 2"),
                     re.compile(r"4096 bytes"), re.compile(r"64 bytes")]
LOOKUP_DOC_PARTS = [re.compile(r"NaN when missing"), re.compile(r"None for an id that is not stored")]
DELETE_DOC_PARTS = [re.compile(r"a transaction of its own"), re.compile(r"stays clustered"), re.compile(r"ids that are not stored")]
WIDEN_DOC_PARTS = [re.compile(r"1 to 63"), re.compile(r"8 \* words - 1"), re.compile(r"no commit")]
WORDS_DOC_PARTS = [re.compile(r"1 << \(63 - b % 64\)"), re.compile(r"any mode")]

STORE_MEMBERS = [
    "fp_params_json", "info", "mol_id_max_chars", "fp_bits_size", "inner_clustering_threshold", "num_mols",
    "safe_writes", "set_info", "append_fingerprints", "perform_clustering_write", "redo_clustering_write",
    "magic_number_exists", "set_magic_number", "get_smiles_for_id", "read_structures", "build_mol_id_to_index_map",
    "build_mol_id_index_table", "update_fingerprints", "load_data_in_memory", "commit", "close",
    # Transactions and sharded folders, for the kelvaro package.
    "discard", "shard_identity", "set_shard_identity",
    # The base of a library with segments (tests/package/test_segments.py).
    "library_identity", "set_library_identity",
    # Packed rows and many-id lookups, for the kelvaro package (tests/package/test_packed.py).
    "append_packed", "update_packed", "get_smiles_for_ids",
    # Data columns, deleting, widening the ids, stored fingerprints read back (test_store_data.py);
    # column values set by id (tests/package/test_analyses_collections.py).
    "define_columns", "set_column_values", "columns", "get_columns_for_ids", "delete_ids", "widen_ids", "id_capacity",
    "get_fingerprints_for_ids", "read_fingerprints",
    # Every stored fingerprint with its id in row order, for the analyses (tests/package/test_analyses.py).
    "read_all_fingerprints",
]  # fmt: skip
ENGINE_MEMBERS = [
    "fp_store", "num_mols", "close", "_search", "_batch_search", "_search_packed", "_explain_packed",
    "_batch_search_packed", "columns", "get_columns_for_ids",
]

STORE_INIT = (
    f"{S}, filename: str, mol_id_max_chars: int = 15, mode: str = 'r', fpSize: int = 1024, "
    "fp_params: str = '', info: str = '', cluster_threshold: float = 0.15, cluster_mode: str = 'memory', "
    "cluster_parallel: bool = False, safe_writes: bool = True"
)
ENGINE_INIT = f"{E}, filename: str, mode: str = 'memory'"

# The instance the table checks values on: created with non-default values for every property.
INSTANCE_ARGS = dict(
    cluster_parallel=True,
    info="library",
    fpSize=2048,
    cluster_mode="disk",
    fp_params='{"radius": 2, "nBits": 2048}',
    cluster_threshold=0.25,
    mol_id_max_chars=23,
    mode="w",
)


def normalise(signature):
    """pybind11 spells the container types List/Tuple or list/tuple depending on its version."""
    return signature.replace("List[", "list[").replace("Tuple[", "tuple[")


def random_fingerprints(rng, popcounts, nbits=FP_BITS):
    return [random_bits(rng, nbits, popcount=p) for p in popcounts]


@pytest.fixture(scope="module")
def api_objects(tmp_path_factory):
    """A store opened in mode "w" with non-default settings and three molecules, and an
    engine on another three-molecule file with the default layout."""
    directory = tmp_path_factory.mktemp("api")
    rng = np.random.default_rng(1)
    store = STORE(filename=str(directory / "store.h5"), **INSTANCE_ARGS)
    store.append_fingerprints(
        [(f"id{i}", bits, "C" * (i + 1)) for i, bits in enumerate(random_fingerprints(rng, [30, 40, 50], 2048))]
    )
    engine_path = str(directory / "engine.h5")
    writer = STORE(engine_path, mode="w")
    writer.append_fingerprints(
        [(f"e{i}", bits, "N") for i, bits in enumerate(random_fingerprints(rng, [10, 20, 30]))]
    )
    writer.perform_clustering_write()
    writer.close()
    engine = ENGINE(mode="memory-stepped", filename=engine_path)
    yield {STORE: store, ENGINE: engine}
    engine.close()
    store.close()


def _method(cls, name, signature, doc_parts=(), keyword_call=None):
    """A method row; its exact docstring is DOCSTRINGS' entry, if it has one."""
    key = f"{cls.__name__}.{name}"
    return pytest.param("method", cls, name, signature, DOCSTRINGS.get(key), doc_parts, keyword_call, id=key)


def _property(cls, name, returns, value):
    key = f"{cls.__name__}.{name}"
    return pytest.param("property", cls, name, returns, DOCSTRINGS[key], (), value, id=key)


# Rows: (kind, class, name, signature, exact docstring, docstring patterns, extra), where extra is
# the member list ("members"), the value on the instance or its type ("property"), or keyword
# arguments the method must refuse ("method").
API_TABLE = [
    pytest.param("module", None, "kelvaroLib", None, DOCSTRINGS["kelvaroLib"], (), None, id="module-doc"),
    pytest.param("members", STORE, None, None, None, (), STORE_MEMBERS, id="FingerprintStore-members"),
    pytest.param("members", ENGINE, None, None, None, (), ENGINE_MEMBERS, id="FPSearchEngineBase-members"),
    pytest.param("constructor", STORE, "__init__", STORE_INIT, None, (), None, id="FingerprintStore.__init__"),
    pytest.param("constructor", ENGINE, "__init__", ENGINE_INIT, None, (), None, id="FPSearchEngineBase.__init__"),
    _property(STORE, "fp_params_json", "str", INSTANCE_ARGS["fp_params"]),
    _property(STORE, "info", "str", "library"),
    _property(STORE, "mol_id_max_chars", "int", 23),
    _property(STORE, "fp_bits_size", "int", 2048),
    _property(STORE, "inner_clustering_threshold", "float", 0.25),
    _property(STORE, "num_mols", "int", 3),
    _property(STORE, "safe_writes", "bool", True),
    _property(ENGINE, "fp_store", "kelvaroLib.FingerprintStore", STORE),
    _property(ENGINE, "num_mols", "int", 3),
    _method(STORE, "set_info", f"{S}, arg0: str) -> bool", keyword_call={"info": "x"}),
    _method(STORE, "append_fingerprints",
            f"{S}, fingerprints: list[tuple[str, str, str]], /, columns: object = None) -> None",
            APPEND_DOC_PARTS, keyword_call={"fingerprints": []}),
    _method(STORE, "perform_clustering_write", f"{S}, publish: bool = True) -> None"),
    _method(STORE, "redo_clustering_write", f"{S}, arg0: float) -> None",
            keyword_call={"threshold": 0.5}),
    _method(STORE, "magic_number_exists", f"{S}) -> bool"),
    _method(STORE, "set_magic_number", f"{S}) -> bool"),
    _method(STORE, "get_smiles_for_id", f"{S}, arg0: str) -> str", SMILES_DOC_PARTS,
            keyword_call={"mol_id": "id0"}),
    _method(STORE, "build_mol_id_to_index_map", f"{S}) -> None"),
    _method(STORE, "build_mol_id_index_table", f"{S}) -> None"),
    _method(STORE, "update_fingerprints",
            f"{S}, fingerprints: list[tuple[str, str, str]], /, columns: object = None, publish: bool = True) -> None",
            UPDATE_DOC_PARTS, keyword_call={"fingerprints": []}),
    _method(STORE, "load_data_in_memory", f"{S}, arg0: bool) -> None",
            keyword_call={"onlyClusterFPs": True}),
    _method(STORE, "commit", f"{S}) -> None", COMMIT_DOC_PARTS),
    _method(STORE, "close", f"{S}) -> None"),
    _method(STORE, "define_columns", f"{S}, columns: Iterable) -> None", COLUMNS_DOC_PARTS),
    _method(STORE, "get_columns_for_ids", f"{S}, ids: list[str], names: object = None) -> dict", LOOKUP_DOC_PARTS),
    _method(STORE, "delete_ids", f"{S}, ids: list[str], publish: bool = True) -> list[str]", DELETE_DOC_PARTS),
    _method(STORE, "widen_ids", f"{S}, new_max_chars: int, publish: bool = True) -> int", WIDEN_DOC_PARTS),
    _method(STORE, "get_fingerprints_for_ids", f"{S}, ids: list[str]) -> tuple", WORDS_DOC_PARTS),
    _method(STORE, "read_fingerprints", f"{S}, start: int, count: int) -> tuple", WORDS_DOC_PARTS),
    _method(STORE, "read_all_fingerprints", f"{S}) -> tuple",
            [re.compile(r"molecule table's order"), re.compile(r"without the interpreter lock")]),
    _method(ENGINE, "get_columns_for_ids", f"{E}, ids: list[str], names: object = None) -> dict", LOOKUP_DOC_PARTS),
    _method(ENGINE, "close", f"{E}) -> None"),
    _method(ENGINE, "_search", f"{E}, arg0: str, arg1: float, arg2: int) -> list[tuple[str, float]]",
            keyword_call={"query": "1", "threshold": 0.5, "limits": 3}),
    _method(ENGINE, "_batch_search",
            f"{E}, arg0: list[str], arg1: float, arg2: int) -> list[list[tuple[str, float]]]",
            keyword_call={"queries": ["1"], "threshold": 0.5, "limits": 3}),
]  # fmt: skip


def test_every_docstring_of_the_table_is_checked():
    checked = {row.values[4] for row in API_TABLE}
    assert [key for key, text in DOCSTRINGS.items() if text not in checked] == []


@pytest.mark.parametrize("kind, cls, name, signature, doc, doc_parts, extra", API_TABLE)
def test_python_api(api_objects, kind, cls, name, signature, doc, doc_parts, extra):
    if kind == "module":
        assert kelvaroLib.__doc__ == doc
    elif kind == "members":
        # Definition order, as the class dictionary keeps it.
        assert [n for n in vars(cls) if not n.startswith("__")] == extra
    elif kind == "constructor":
        # The constructor carries its signature and no docstring of its own.
        assert normalise(cls.__init__.__doc__) == f"__init__({signature}) -> None\n"
    elif kind == "property":
        attribute = vars(cls)[name]
        assert isinstance(attribute, property)
        assert attribute.__doc__ == doc
        assert attribute.fset is None
        assert attribute.fget.__doc__ == f"(arg0: kelvaroLib.{cls.__name__}) -> {signature}\n"
        instance = api_objects[cls]
        value = getattr(instance, name)
        if isinstance(extra, type):
            assert isinstance(value, extra)
        else:
            assert type(value) is type(extra)
            assert value == extra
        with pytest.raises(AttributeError):
            setattr(instance, name, value)
        assert getattr(instance, name) == value
    else:
        text = normalise(getattr(cls, name).__doc__)
        header = f"{name}({signature}\n\n"
        assert text.startswith(header)
        if doc is not None:
            # pybind11 shows the signature, a blank line, the docstring and one end of line.
            assert text == header + doc + "\n"
        for part in doc_parts:
            assert part.search(text[len(header) :]), part.pattern
        if extra is not None:
            # The arguments have no keyword names.
            with pytest.raises(TypeError):
                getattr(api_objects[cls], name)(**extra)


# ------------------------------------------------------------------ interpreter lock


N_MOLS = 6000


@pytest.fixture(scope="module")
def large_files(tmp_path_factory):
    """An unclustered and a clustered store of N_MOLS molecules: half of them in one popcount
    bin (a high clustering threshold gives it thousands of clusters), the rest spread over
    many bins. Returns (unclustered path, clustered path, fingerprints)."""
    directory = tmp_path_factory.mktemp("gil")
    rng = np.random.default_rng(20240611)
    popcounts = np.concatenate([np.full(N_MOLS // 2, 100), rng.integers(20, 220, N_MOLS - N_MOLS // 2)])
    fingerprints = random_fingerprints(rng, popcounts)
    unclustered = directory / "unclustered.h5"
    store = STORE(str(unclustered), mode="w", cluster_threshold=0.9)
    store.append_fingerprints([(f"m{i}", bits, "C") for i, bits in enumerate(fingerprints)])
    store.close()
    clustered = directory / "clustered.h5"
    shutil.copyfile(unclustered, clustered)
    store = STORE(str(clustered), mode="a")
    store.perform_clustering_write()
    store.close()
    return unclustered, clustered, fingerprints


def _cluster(tmp_path, files):
    path = tmp_path / "work.h5"
    shutil.copyfile(files[0], path)
    store = STORE(str(path), mode="a")
    return store.perform_clustering_write, (), lambda result: store.close()


def _recluster(tmp_path, files):
    path = tmp_path / "work.h5"
    shutil.copyfile(files[1], path)
    store = STORE(str(path), mode="a")

    def check(result):
        assert store.inner_clustering_threshold == np.float32(0.95)
        store.close()

    return store.redo_clustering_write, (0.95,), check


def _construct(tmp_path, files):
    def check(engine):
        assert engine.num_mols == N_MOLS
        engine.close()

    return ENGINE, (str(files[1]), "memory"), check


def _search(tmp_path, files):
    engine = ENGINE(str(files[1]), "disk")

    # Ten single searches in a row: one lasts a few milliseconds, a window that a busy machine may
    # not give the ticker a turn in. Between them the calling thread keeps the interpreter lock.
    def search_ten(threshold, limits):
        return [engine._search(query, threshold, limits) for query in files[2][:10]]

    def check(results):
        assert [len(hits) for hits in results] == [N_MOLS] * 10
        engine.close()

    return search_ten, (0.0, N_MOLS), check


def _batch_search(tmp_path, files):
    engine = ENGINE(str(files[1]), "memory")

    def check(results):
        assert [len(hits) for hits in results] == [N_MOLS] * 10
        engine.close()

    return engine._batch_search, (files[2][:10], 0.0, N_MOLS), check


@pytest.mark.parametrize(
    "prepare",
    [_cluster, _recluster, _construct, _search, _batch_search],
    ids=["perform_clustering_write", "redo_clustering_write", "FPSearchEngineBase", "_search", "_batch_search"],
)
def test_call_lets_other_threads_run(tmp_path, large_files, lock_ticker, prepare):
    function, args, check = prepare(tmp_path, large_files)
    ticks, _ = lock_ticker.ticks_during(lambda: function(*args), check=check)
    assert ticks > 0, "no other thread ran while the call was in progress"
