"""FPSearchEngineBase: single and batch similarity search against a NumPy brute force,
in every search mode, plus the engine's errors, argument checks and lifecycle."""

import gc
import math
import weakref

import h5py
import numpy as np
import pytest

import kelvaroLib
from helpers import (
    FULL,
    FP_BITS,
    P41_ID,
    UNIQUE_ID,
    ZERO_ID,
    Library,
    build_store,
    check_result,
    flip_bits,
    make_library,
    make_queries,
    random_row,
    text_of,
    reference_hits,
    reference_similarities,
)

MODES = ("memory", "memory-stepped", "disk")
THRESHOLDS = (0.0, 0.3, 0.7, 0.8, 1.0)
LIMITS = (1, 10, FULL)

# Store name -> build_store keywords; "clustered050" is the shared library_store, built so.
STORES = {
    "clustered015": dict(cluster_threshold=0.15),
    "clustered050": dict(cluster_threshold=0.5, chunks=3),
    "clustered050disk": dict(cluster_threshold=0.5, cluster_mode="disk", chunks=2),
}


@pytest.fixture(scope="module")
def store_paths(library, library_store, tmp_path_factory):
    folder = tmp_path_factory.mktemp("search_stores")
    return {
        name: library_store if name == "clustered050" else build_store(folder / f"{name}.h5", library, **kw)
        for name, kw in STORES.items()
    }


@pytest.fixture(scope="module")
def engine_for(store_paths):
    """engine_for(store, mode): one engine per (store, mode), opened on first use."""
    opened = {}

    def get(store, mode):
        if (store, mode) not in opened:
            opened[(store, mode)] = kelvaroLib.FPSearchEngineBase(store_paths[store], mode)
        return opened[(store, mode)]

    yield get
    for engine in opened.values():
        engine.close()


@pytest.fixture(scope="module")
def queries(library):
    """(query texts, float32 similarity matrix, column ids)."""
    rows, texts = make_queries(library, seed=4242)
    sims, ids = reference_similarities(library, rows)
    return texts, sims, ids


@pytest.fixture
def default_path(store_paths):
    return store_paths["clustered050"]


# ----------------------------------------------------------------- exactness


@pytest.mark.parametrize("limits", LIMITS)
@pytest.mark.parametrize("threshold", THRESHOLDS)
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("store", list(STORES))
def test_single_search_matches_brute_force(engine_for, queries, store, mode, threshold, limits):
    texts, sims, ids = queries
    engine = engine_for(store, mode)
    for k, text in enumerate(texts):
        result = engine._search(text, threshold, limits)
        check_result(result, reference_hits(sims[k], ids, threshold), limits, f"query {k}")


@pytest.mark.parametrize("limits", LIMITS)
@pytest.mark.parametrize("threshold", THRESHOLDS)
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("store", list(STORES))
def test_batch_search_matches_brute_force(engine_for, queries, store, mode, threshold, limits):
    texts, sims, ids = queries
    results = engine_for(store, mode)._batch_search(texts, threshold, limits)
    assert len(results) == len(texts)
    for k, result in enumerate(results):
        check_result(result, reference_hits(sims[k], ids, threshold), limits, f"query {k}")


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("store", list(STORES))
def test_identical_fingerprint_scores_exactly_one(engine_for, library, store, mode):
    """Popcount 41: 41/41 must be exactly 1.0, so threshold 1.0 finds the molecule."""
    engine = engine_for(store, mode)
    query = library.texts[library.index[P41_ID]]
    assert engine._search(query, 1.0, 10) == [(P41_ID, 1.0)]
    assert engine._search(query, 1.0, 1) == [(P41_ID, 1.0)]
    assert engine._batch_search([query, query], 1.0, 10) == [[(P41_ID, 1.0)], [(P41_ID, 1.0)]]


@pytest.mark.parametrize("mode", MODES)
def test_special_molecules(engine_for, library, mode):
    """The only molecule of its popcount is found by its own fingerprint; the empty
    fingerprint is never found, not even at threshold 0 with an empty query."""
    engine = engine_for("clustered015", mode)
    unique = library.texts[library.index[UNIQUE_ID]]
    assert engine._search(unique, 0.9, FULL) == [(UNIQUE_ID, 1.0)]
    everything = engine._search("0" * FP_BITS, 0.0, FULL)
    assert len(everything) == len(library) - 1
    assert ZERO_ID not in {mol_id for mol_id, _ in everything}
    assert {s for _, s in everything} == {0.0}
    assert engine._search("0" * FP_BITS, 0.01, FULL) == []


# ----------------------------------------------------------------- engine construction


@pytest.mark.parametrize("mode", MODES)
def test_missing_file(tmp_path, mode):
    path = str(tmp_path / "absent.h5")
    with pytest.raises(kelvaroLib.FileNotFoundError) as info:
        kelvaroLib.FPSearchEngineBase(path, mode)
    assert str(info.value) == f"Database file not found: '{path}'"
    assert isinstance(info.value, FileNotFoundError)
    assert isinstance(info.value, OSError)
    assert issubclass(kelvaroLib.FileNotFoundError, FileNotFoundError)


@pytest.mark.parametrize("mode", MODES)
def test_foreign_hdf5_file(tmp_path, mode):
    path = tmp_path / "foreign.h5"
    with h5py.File(path, "w") as f:
        f.create_dataset("values", data=np.arange(10))
        f.attrs["magic-number"] = "something else"
    with pytest.raises(RuntimeError) as info:
        kelvaroLib.FPSearchEngineBase(str(path), mode)
    assert str(info.value) == "The input h5 file is not created by kelvaro!"


@pytest.mark.parametrize("mode", MODES)
def test_file_that_is_not_hdf5(tmp_path, mode):
    path = tmp_path / "notes.h5"
    path.write_text("not an HDF5 file\n" * 50)
    with pytest.raises(RuntimeError) as info:
        kelvaroLib.FPSearchEngineBase(str(path), mode)
    assert str(info.value).startswith(f"cannot open '{path}' in mode 'r': ")


@pytest.mark.parametrize("mode", ["cuda", "Memory", "", "DISK"])
def test_other_mode_strings_search_like_memory(default_path, library, queries, mode):
    texts, sims, ids = queries
    engine = kelvaroLib.FPSearchEngineBase(default_path, mode)
    try:
        for threshold, limits in ((0.3, FULL), (0.7, 1), (0.8, 10)):
            for k, text in enumerate(texts):
                check_result(engine._search(text, threshold, limits), reference_hits(sims[k], ids, threshold), limits)
            for k, result in enumerate(engine._batch_search(texts, threshold, limits)):
                check_result(result, reference_hits(sims[k], ids, threshold), limits)
    finally:
        engine.close()


@pytest.mark.parametrize(
    "make",
    [
        lambda p: kelvaroLib.FPSearchEngineBase(filename=p, mode="memory-stepped"),
        lambda p: kelvaroLib.FPSearchEngineBase(p, mode="disk"),
        lambda p: kelvaroLib.FPSearchEngineBase(filename=p),
        lambda p: kelvaroLib.FPSearchEngineBase(p),
    ],
    ids=["filename+mode", "mode-keyword", "filename-only", "positional"],
)
def test_constructor_keywords(default_path, queries, make):
    texts, sims, ids = queries
    engine = make(default_path)
    try:
        for k in range(0, len(texts), 3):
            check_result(engine._search(texts[k], 0.3, 10), reference_hits(sims[k], ids, 0.3), 10)
    finally:
        engine.close()


# ----------------------------------------------------------------- arguments


@pytest.mark.parametrize("mode", MODES)
def test_limits_zero_returns_nothing(engine_for, queries, mode):
    texts = queries[0]
    engine = engine_for("clustered050", mode)
    for threshold in (0.0, 0.7):
        assert engine._search(texts[0], threshold, 0) == []
        assert engine._batch_search(texts[:3], threshold, 0) == [[], [], []]


@pytest.mark.parametrize("threshold", [1.0000001, 1.5, 2.0, math.inf])
@pytest.mark.parametrize("mode", MODES)
def test_threshold_above_one_returns_nothing(engine_for, library, mode, threshold):
    engine = engine_for("clustered050", mode)
    query = library.texts[library.index[P41_ID]]
    assert engine._search(query, threshold, FULL) == []
    assert engine._batch_search([query, "0" * FP_BITS], threshold, FULL) == [[], []]


@pytest.mark.parametrize("limits", [-1, -10, -(2**31)])
@pytest.mark.parametrize("mode", MODES)
def test_negative_limits_refused(engine_for, queries, mode, limits):
    engine = engine_for("clustered050", mode)
    with pytest.raises(ValueError):
        engine._search(queries[0][0], 0.5, limits)
    with pytest.raises(ValueError):
        engine._batch_search(queries[0][:2], 0.5, limits)


@pytest.mark.parametrize("mode", MODES)
def test_nan_threshold_refused(engine_for, queries, mode):
    engine = engine_for("clustered050", mode)
    with pytest.raises(ValueError):
        engine._search(queries[0][0], math.nan, 10)
    with pytest.raises(ValueError):
        engine._batch_search(queries[0][:2], math.nan, 10)


def _packed(text):
    return np.packbits(np.frombuffer(text.encode(), dtype=np.uint8) - ord("0"))


# A negative or NaN threshold is refused by every entry point with one message; the core
# searched a negative one as 0 before.
BAD_THRESHOLDS = {
    -0.5: "threshold must be between 0 and 1, got -0.5",
    -1e-6: "threshold must be between 0 and 1, got -1e-06",
    -math.inf: "threshold must be between 0 and 1, got -inf",
    math.nan: "threshold must be between 0 and 1, got NaN",
}
ENTRY_POINTS = {
    "_search": lambda e, texts, t: e._search(texts[0], t, 10),
    "_batch_search": lambda e, texts, t: e._batch_search(texts[:3], t, 10),
    "_batch_search empty": lambda e, texts, t: e._batch_search([], t, 10),
    "_search_packed": lambda e, texts, t: e._search_packed(_packed(texts[0]), t, 10),
    "_batch_search_packed": lambda e, texts, t: e._batch_search_packed(
        np.vstack([_packed(x) for x in texts[:3]]), [0.5, t, 0.5], 10),
    "_search_shards": lambda e, texts, t: kelvaroLib._search_shards(
        [e], np.vstack([_packed(x) for x in texts[:2]]), [t, 0.5], 10, 1),
}


@pytest.mark.parametrize("threshold", list(BAD_THRESHOLDS), ids=["negative", "tiny-negative", "minus-inf", "nan"])
@pytest.mark.parametrize("entry", list(ENTRY_POINTS))
@pytest.mark.parametrize("mode", MODES)
def test_negative_or_nan_threshold_refused(engine_for, queries, mode, entry, threshold):
    engine = engine_for("clustered050", mode)
    with pytest.raises(ValueError) as info:
        ENTRY_POINTS[entry](engine, queries[0], threshold)
    assert str(info.value) == BAD_THRESHOLDS[threshold]


@pytest.mark.parametrize("mode", MODES)
def test_zero_threshold_takes_every_hit(engine_for, queries, mode):
    texts, sims, ids = queries
    engine = engine_for("clustered050", mode)
    for limits in (10, FULL):
        for k in (0, 9, len(texts) - 3):
            check_result(engine._search(texts[k], -0.0, limits), reference_hits(sims[k], ids, 0.0), limits)
        for k, result in enumerate(engine._batch_search(texts, 0.0, limits)):
            check_result(result, reference_hits(sims[k], ids, 0.0), limits)


def _with_char(text, position, char):
    return text[:position] + char + text[position + 1 :]


BAD_QUERIES = {
    "digit-2": lambda t: _with_char(t, 5, "2"),
    "space": lambda t: _with_char(t, 700, " "),
    "letter-at-end": lambda t: _with_char(t, FP_BITS - 1, "x"),
    "minus-at-start": lambda t: _with_char(t, 0, "-"),
    "non-ascii": lambda t: _with_char(t, 300, "\u00e9"),
}


@pytest.mark.parametrize("bad", list(BAD_QUERIES))
@pytest.mark.parametrize("mode", MODES)
def test_query_with_foreign_character(engine_for, queries, mode, bad):
    engine = engine_for("clustered050", mode)
    good = queries[0][0]
    query = BAD_QUERIES[bad](good)
    with pytest.raises(ValueError) as info:
        engine._search(query, 0.3, 10)
    assert str(info.value) == "stoull"
    with pytest.raises(ValueError) as info:
        engine._batch_search([good, query, good], 0.3, 10)
    assert str(info.value) == "stoull"
    # The engine is still usable afterwards.
    assert engine._search(good, 0.3, 10) == engine._batch_search([good], 0.3, 10)[0]


@pytest.mark.parametrize("length", [FP_BITS + 1, FP_BITS + 64, 2 * FP_BITS])
@pytest.mark.parametrize("mode", MODES)
def test_query_longer_than_fingerprint(engine_for, mode, length):
    engine = engine_for("clustered050", mode)
    for query in ("0" * length, "1" * length):
        with pytest.raises(ValueError):
            engine._search(query, 0.3, 10)
        with pytest.raises(ValueError):
            engine._batch_search(["0" * FP_BITS, query], 0.3, 10)


def test_argument_types(engine_for, queries):
    engine = engine_for("clustered050", "memory")
    query = queries[0][0]
    with pytest.raises(TypeError):
        engine._search()
    with pytest.raises(TypeError):
        engine._search(query)
    with pytest.raises(TypeError):
        engine._search(query, 0.5)
    with pytest.raises(TypeError):
        engine._search(query=query, threshold=0.5, limits=10)
    for limits in (2**31, -(2**31) - 1, 2**63):
        with pytest.raises(TypeError):
            engine._search(query, 0.5, limits)
        with pytest.raises(TypeError):
            engine._batch_search([query], 0.5, limits)
    with pytest.raises(TypeError):
        engine._batch_search(query, 0.5, 10)  # a str is not a list of queries
    with pytest.raises(TypeError):
        engine._batch_search([query, None], 0.5, 10)
    with pytest.raises(TypeError):
        engine._search(query, "0.5", 10)
    # The largest 32-bit limit is accepted.
    assert engine._search(query, 0.5, 2**31 - 1) == engine._search(query, 0.5, FULL)


# ----------------------------------------------------------------- batch specifics


@pytest.mark.parametrize("mode", MODES)
def test_batch_empty_list(engine_for, mode):
    engine = engine_for("clustered050", mode)
    assert engine._batch_search([], 0.5, 10) == []
    assert engine._batch_search((), 0.0, FULL) == []


@pytest.mark.parametrize("limits", [1, 10, FULL])
@pytest.mark.parametrize("mode", MODES)
def test_batch_keeps_input_order_across_popcounts(engine_for, library, mode, limits):
    """Popcounts 30, 50, 30 (the 50 group is scanned first): answers come back in
    input order, and identical queries get identical lists."""
    rng = np.random.default_rng(99)
    rows = []
    for popcount in (30, 50, 30):
        # Analogs of stored molecules where possible, so that the queries have real hits.
        candidates = np.flatnonzero(library.popcounts == popcount)
        if len(candidates):
            row = flip_bits(rng, library.fps[rng.choice(candidates)], 2, 2)
        else:
            row = random_row(rng, popcount=popcount)
        rows.append(row)
    rows.append(rows[0])
    rows.append(rows[1])
    texts = [text_of(r) for r in rows]
    assert [t.count("1") for t in texts] == [30, 50, 30, 30, 50]
    sims, ids = reference_similarities(library, np.asarray(rows))
    engine = engine_for("clustered050", mode)
    for threshold in (0.3, 0.7):
        results = engine._batch_search(tuple(texts), threshold, limits)
        assert len(results) == 5
        for k, result in enumerate(results):
            check_result(result, reference_hits(sims[k], ids, threshold), limits, f"query {k}")
        assert results[3] == results[0]
        assert results[4] == results[1]


@pytest.mark.parametrize("mode", MODES)
def test_batch_of_empty_queries(engine_for, library, mode):
    engine = engine_for("clustered050", mode)
    empty = "0" * FP_BITS
    assert engine._batch_search([empty, empty], 0.1, FULL) == [[], []]
    results = engine._batch_search([empty, empty, empty], 0.0, 5)
    assert all(len(r) == 5 and all(s == 0.0 for _, s in r) for r in results)
    assert results[0] == results[1] == results[2]


# ----------------------------------------------------------------- empty store, lifecycle


@pytest.mark.parametrize("mode", MODES)
def test_empty_store(tmp_path, mode):
    path = str(tmp_path / "empty.h5")
    kelvaroLib.FingerprintStore(path, mode="w").close()
    engine = kelvaroLib.FPSearchEngineBase(path, mode)
    try:
        assert engine.num_mols == 0
        assert engine.fp_store.num_mols == 0
        query = "1" * 40 + "0" * (FP_BITS - 40)
        for threshold in (0.0, 0.5, 1.0):
            assert engine._search(query, threshold, FULL) == []
            assert engine._search("0" * FP_BITS, threshold, FULL) == []
            assert engine._batch_search([query, query], threshold, 10) == [[], []]
    finally:
        engine.close()


@pytest.mark.parametrize("mode", MODES)
def test_num_mols(engine_for, library, mode):
    engine = engine_for("clustered015", mode)
    assert engine.num_mols == len(library)
    assert engine.fp_store.num_mols == engine.num_mols


@pytest.mark.parametrize("mode", MODES)
def test_close(default_path, library, queries, mode):
    engine = kelvaroLib.FPSearchEngineBase(default_path, mode)
    store = engine.fp_store
    assert engine.fp_store is store
    assert store.get_smiles_for_id(P41_ID) == library.smiles[library.index[P41_ID]]
    before = (store.fp_bits_size, store.mol_id_max_chars, store.inner_clustering_threshold, store.num_mols)
    assert before == (FP_BITS, 15, np.float32(0.5), len(library))

    engine.close()
    assert engine.fp_store is None
    engine.close()  # a second close is harmless
    assert engine.fp_store is None
    with pytest.raises(RuntimeError):
        engine._search(queries[0][0], 0.5, 10)
    with pytest.raises(RuntimeError):
        engine._batch_search(queries[0][:2], 0.5, 10)
    with pytest.raises(RuntimeError):
        engine._batch_search([], 0.5, 10)
    with pytest.raises(RuntimeError):
        engine.num_mols

    # The store object taken before close: its properties still answer, file lookups refuse.
    after = (store.fp_bits_size, store.mol_id_max_chars, store.inner_clustering_threshold, store.num_mols)
    assert after == before
    with pytest.raises(RuntimeError):
        store.get_smiles_for_id(P41_ID)
    del engine
    gc.collect()
    assert store.fp_bits_size == FP_BITS
    with pytest.raises(RuntimeError):
        store.get_smiles_for_id(P41_ID)


@pytest.mark.parametrize("mode", MODES)
def test_store_object_keeps_engine_alive(default_path, library, mode):
    engine = kelvaroLib.FPSearchEngineBase(default_path, mode)
    alive = weakref.ref(engine)
    store = engine.fp_store
    del engine
    gc.collect()
    assert alive() is not None
    assert store.num_mols == len(library)
    assert store.fp_bits_size == FP_BITS
    assert store.get_smiles_for_id(UNIQUE_ID) == library.smiles[library.index[UNIQUE_ID]]
    assert alive().num_mols == len(library)
    del store
    gc.collect()
    assert alive() is None


# ----------------------------------------------------------------- after update and reopen


@pytest.fixture(scope="module")
def updated_store(tmp_path_factory):
    """A store whose molecules were updated in mode "a": some moved to popcount bins
    the store did not have, some to existing bins, some kept their popcount with
    other bits, one became empty, and two new molecules were added."""
    lib = make_library(seed=31337, n_series=10, variants=(10, 20), n_singletons=60, n_duplicates=2, id_prefix="UPD")
    path = build_store(tmp_path_factory.mktemp("search_update") / "updated.h5", lib, cluster_threshold=0.5)
    rng = np.random.default_rng(5150)
    special = {ZERO_ID, UNIQUE_ID, P41_ID}
    candidates = [k for k in rng.permutation(len(lib)) if lib.ids[k] not in special]
    new_popcounts = (90, 91, 93, 97)
    assert not set(new_popcounts) & set(lib.popcounts.tolist())
    fps = lib.fps.copy()
    smiles = list(lib.smiles)
    changed = []
    for k, popcount in zip(candidates[:4], new_popcounts):  # to bins that do not exist yet
        fps[k] = flip_bits(rng, lib.fps[k], 0, popcount - int(lib.popcounts[k]))
        changed.append(k)
    for k in candidates[4:8]:  # to other (mostly existing) bins
        fps[k] = flip_bits(rng, lib.fps[k], 4, 1)
        changed.append(k)
    for k in candidates[8:10]:  # same popcount, other bits
        fps[k] = flip_bits(rng, lib.fps[k], 3, 3)
        changed.append(k)
    fps[candidates[10]] = False  # becomes empty: no longer searchable
    changed.append(candidates[10])
    for k in changed:
        smiles[k] = smiles[k] + "N"
    updates = [(lib.ids[k], text_of(fps[k]), smiles[k]) for k in changed]
    added = [
        ("UPDNEW01", random_row(rng, popcount=90), "OCCO"),
        ("UPDNEW02", flip_bits(rng, lib.fps[candidates[11]], 0, 2), "OCCN"),
    ]
    updates += [(mol_id, text_of(fp), smi) for mol_id, fp, smi in added]
    store = kelvaroLib.FingerprintStore(path, mode="a")
    store.update_fingerprints(updates)
    store.close()
    updated = Library(
        lib.ids + [a[0] for a in added],
        np.vstack([fps, np.asarray([a[1] for a in added])]),
        smiles + [a[2] for a in added],
    )
    moved_ids = [lib.ids[k] for k in changed[:10]] + [a[0] for a in added]
    return path, updated, moved_ids, lib.ids[candidates[10]]


@pytest.mark.parametrize("mode", MODES)
def test_search_after_update_and_reopen(updated_store, mode):
    path, lib, moved_ids, emptied_id = updated_store
    rows, texts = make_queries(lib, seed=8)
    rows = np.vstack([rows, lib.fps[[lib.index[m] for m in moved_ids]]])
    texts = texts + [lib.texts[lib.index[m]] for m in moved_ids]
    sims, ids = reference_similarities(lib, rows)
    engine = kelvaroLib.FPSearchEngineBase(path, mode)
    try:
        assert engine.num_mols == len(lib)
        for mol_id in moved_ids:
            query = lib.texts[lib.index[mol_id]]
            assert (mol_id, 1.0) in engine._search(query, 1.0, FULL), mol_id
            assert engine.fp_store.get_smiles_for_id(mol_id) == lib.smiles[lib.index[mol_id]]
        for threshold in (0.0, 0.3, 0.7, 1.0):
            for limits in (1, 10, FULL):
                for k, text in enumerate(texts):
                    hits = reference_hits(sims[k], ids, threshold)
                    check_result(engine._search(text, threshold, limits), hits, limits, f"query {k}")
                for k, result in enumerate(engine._batch_search(texts, threshold, limits)):
                    check_result(result, reference_hits(sims[k], ids, threshold), limits, f"batch query {k}")
        assert emptied_id not in {m for m, _ in engine._search("0" * FP_BITS, 0.0, FULL)}
    finally:
        engine.close()
