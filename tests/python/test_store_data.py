"""What a store carries besides its fingerprints, and how it follows a changing collection:
data columns (define_columns, the columns of append_packed / update_packed, get_columns_for_ids
on stores and engines), delete_ids, widen_ids, and the stored fingerprints read back
(get_fingerprints_for_ids, read_fingerprints). The file is read with h5py as the independent
reader of the new datasets, and every search is checked against a brute force over the
molecules the store should hold."""

import math

import h5py
import numpy as np
import pytest

import kelvaroLib
from helpers import (
    FULL,
    Library,
    ZERO_ID,
    check_bin_clusters,
    check_result,
    file_digest,
    make_library,
    make_queries,
    reference_hits,
    reference_similarities,
)

MODES = ("memory", "memory-stepped", "disk")
COLUMNS = [("activity", "number"), ("vendor", "text")]


@pytest.fixture(scope="module")
def lib():
    return make_library(seed=2718, n_series=8, variants=(5, 12), n_singletons=60, n_duplicates=3)


@pytest.fixture(autouse=True)
def quiet_module():
    kelvaroLib.set_message_handler(lambda stream, line: None)
    yield
    kelvaroLib.set_message_handler(None)


def column_values(lib):
    """activity: a float or NaN (every fifth); vendor: a text, None (every third) or a long one."""
    activity = np.array([math.nan if k % 5 == 0 else k * 0.5 - 7.0 for k in range(len(lib))])
    vendor = [None if k % 3 == 0 else f"vendör {k % 13} ✓" + "x" * (k % 40) for k in range(len(lib))]
    return activity, vendor


def packed(lib, keep=None):
    rows = np.packbits(lib.fps, axis=1)
    return rows if keep is None else rows[keep]


def expected_columns(lib, activity, vendor):
    return {mol_id: (activity[k], vendor[k] or "") for k, mol_id in enumerate(lib.ids)}


def build(path, lib, columns=True, cluster=True, mol_id_max_chars=15):
    store = kelvaroLib.FingerprintStore(str(path), mode="w", cluster_threshold=0.4, mol_id_max_chars=mol_id_max_chars)
    if columns:
        store.define_columns(COLUMNS)
        activity, vendor = column_values(lib)
        store.append_packed(lib.ids, packed(lib), lib.smiles, columns={"activity": activity, "vendor": vendor})
    else:
        store.append_packed(lib.ids, packed(lib), lib.smiles)
    if cluster:
        store.perform_clustering_write()
    store.close()
    return str(path)


# ----------------------------------------------------------------- reading the file with h5py


def read_file(path):
    """(table rows as (id, smiles, fingerprint words), {column name: (type, values in table
    order)}, format version) as h5py reads them."""
    with h5py.File(path, "r") as f:
        cfp = int(f.attrs["CFPSize"])
        id_words = int(f.attrs["molIdOffset"])
        rows = []
        bins = {}
        for row in f["MoleculeDataTable"][()] if "MoleculeDataTable" in f else []:
            popcount, index = int(row["popcount"]), int(row["fpIndex"])
            if popcount not in bins:
                bins[popcount] = f[f"popCountBins/popCountBin_{popcount}/cfpData"][()]
            record = bins[popcount][index : index + cfp]
            assert record[:id_words].astype("<u8").tobytes().split(b"\0", 1)[0] == row["ID"]
            rows.append((row["ID"].decode(), row["SMILES"].decode(), tuple(int(w) for w in record[id_words:-1])))
        columns = {}
        group = f.get("MoleculeColumns")
        for k in range(len(group) if group is not None else 0):
            column = group[f"column_{k}"]
            name, kind = column.attrs["name"], column.attrs["type"]
            if kind == "number":
                values = column["values"]
                assert values.dtype == np.float64
                datasets = [values]
                data = values[()].tolist()
            else:
                ends, raw = column["ends"], column["bytes"]
                assert ends.dtype == np.uint64 and raw.dtype == np.uint8
                datasets = [ends, raw]
                ends, raw = ends[()].astype(np.int64), raw[()].tobytes()
                assert len(ends) == 0 or ends[-1] == len(raw)
                starts = np.concatenate([[0], ends[:-1]]).astype(np.int64)
                data = [raw[s:e].decode() for s, e in zip(starts, ends)]
            for dataset in datasets:
                assert dataset.fletcher32 and dataset.chunks is not None and dataset.maxshape == (None,)
            assert len(data) == len(rows), f"column {name}: {len(data)} values for {len(rows)} rows"
            columns[name] = (kind, data)
        version = int(f.attrs.get("formatVersion", 1))
    return rows, columns, version


def assert_columns_hold(path, expected):
    """The columns read with h5py hold, row for row, the expected (activity, vendor) of each id."""
    rows, columns, version = read_file(path)
    assert version == 2
    assert [(name, kind) for name, (kind, _) in columns.items()] == COLUMNS
    assert sorted(r[0] for r in rows) == sorted(expected)
    for k, (mol_id, _, _) in enumerate(rows):
        activity, vendor = expected[mol_id]
        stored = columns["activity"][1][k]
        assert stored == activity or (math.isnan(stored) and math.isnan(activity)), mol_id
        assert columns["vendor"][1][k] == vendor, mol_id


def assert_clustered_and_clean(path):
    report = kelvaroLib.check_store(path)
    assert report.ok and report.problems == [], report.problems
    assert kelvaroLib.store_state(path)["unclustered_bins"] == []
    with h5py.File(path, "r") as f:
        listed = sorted(int(p) for p in f["popCountArray"][()])
        assert listed == sorted(int(n[len("popCountBin_"):]) for n in f["popCountBins"])
        for popcount in listed:
            check_bin_clusters(f, popcount)


def assert_searches_match(path, kept, queries, modes=MODES):
    """Every mode finds what a brute force over the molecules kept finds."""
    sims, ids = reference_similarities(kept, queries)
    texts = ["".join("1" if b else "0" for b in row) for row in queries]
    for mode in modes:
        engine = kelvaroLib.FPSearchEngineBase(path, mode)
        for k, text in enumerate(texts):
            for threshold, limit in ((0.35, FULL), (0.0, 8)):
                check_result(engine._search(text, threshold, limit), reference_hits(sims[k], ids, threshold), limit,
                             f"{mode} query {k} threshold {threshold}")
        engine.close()


def subset(lib, keep):
    keep = np.asarray(keep, dtype=bool)
    return Library([i for i, k in zip(lib.ids, keep) if k], lib.fps[keep], [s for s, k in zip(lib.smiles, keep) if k])


# ----------------------------------------------------------------- data columns


def test_columns_read_back_with_h5py(lib, tmp_path):
    path = build(tmp_path / "store.h5", lib)
    activity, vendor = column_values(lib)
    assert_columns_hold(path, expected_columns(lib, activity, vendor))
    with h5py.File(path, "r") as f:
        assert f.attrs["formatVersion"] == 2
        assert f.attrs.get_id("formatVersion").dtype == np.dtype("int32")
    assert kelvaroLib.store_state(path)["columns"] == COLUMNS
    assert kelvaroLib.check_store(path).ok


def test_store_without_columns_keeps_version_1(lib, tmp_path):
    path = build(tmp_path / "store.h5", lib, columns=False)
    with h5py.File(path, "r") as f:
        assert int(f.attrs["formatVersion"]) == 1
        assert "MoleculeColumns" not in f
    store = kelvaroLib.FingerprintStore(path)
    assert store.columns == []
    assert store.get_columns_for_ids(["x", lib.ids[0]]) == {}
    store.close()
    assert kelvaroLib.store_state(path)["columns"] == []


def test_values_are_missing_where_none_were_given(lib, tmp_path):
    """Molecules appended without values, and a column declared after molecules were stored."""
    path = str(tmp_path / "store.h5")
    half = len(lib) // 2
    store = kelvaroLib.FingerprintStore(path, mode="w")
    store.append_packed(lib.ids[:half], packed(lib)[:half], lib.smiles[:half])
    store.define_columns(COLUMNS)
    store.append_packed(lib.ids[half:], packed(lib)[half:], lib.smiles[half:],
                        columns={"vendor": ["v"] * (len(lib) - half)})
    store.close()
    expected = {mol_id: (math.nan, "" if k < half else "v") for k, mol_id in enumerate(lib.ids)}
    assert_columns_hold(path, expected)


@pytest.mark.parametrize("where", ["store r", "store a", *[f"engine {m}" for m in MODES]])
def test_get_columns_for_ids(lib, tmp_path, where):
    path = build(tmp_path / "store.h5", lib)
    activity, vendor = column_values(lib)
    if where.startswith("store"):
        holder = kelvaroLib.FingerprintStore(path, mode=where[-1])
    else:
        holder = kelvaroLib.FPSearchEngineBase(path, where.split()[1])
    assert holder.columns == COLUMNS
    ids = [lib.ids[5], "unknown", lib.ids[0], lib.ids[3], lib.ids[5]]
    got = holder.get_columns_for_ids(ids)
    assert list(got) == ["activity", "vendor"]
    for k, mol_id in enumerate(ids):
        if mol_id == "unknown":
            assert got["activity"][k] is None and got["vendor"][k] is None
            continue
        j = lib.index[mol_id]
        assert got["activity"][k] == activity[j] or (math.isnan(got["activity"][k]) and math.isnan(activity[j]))
        assert got["vendor"][k] == (vendor[j] or "")
    assert list(holder.get_columns_for_ids(ids[:2], names=["vendor"])) == ["vendor"]
    assert holder.get_columns_for_ids(ids, names=[]) == {}
    with pytest.raises(ValueError, match="no column 'price'"):
        holder.get_columns_for_ids(ids, names=["price"])
    holder.close()


def test_engine_answers_column_lookups_for_its_hits(lib, tmp_path):
    path = build(tmp_path / "store.h5", lib)
    activity, vendor = column_values(lib)
    engine = kelvaroLib.FPSearchEngineBase(path, "memory")
    hits = engine._search_packed(packed(lib)[10], 0.3, 20)
    data = engine.get_columns_for_ids([h[0] for h in hits])
    assert data["vendor"] == [vendor[lib.index[h[0]]] or "" for h in hits]
    engine.close()
    with pytest.raises(RuntimeError, match="engine is closed"):
        engine.get_columns_for_ids([hits[0][0]])


def _number_list(n):
    return [1.5] * n


# name -> (call on an open store of lib, error, message)
BAD_COLUMN_CALLS = {
    "unknown type": (lambda s, lib: s.define_columns([("x", "float")]), ValueError, "unknown column type 'float'"),
    "not a pair": (lambda s, lib: s.define_columns([("x",)]), TypeError, r"\(name, type\) pair"),
    "name not str": (lambda s, lib: s.define_columns([(1, "text")]), TypeError, "name and type are str"),
    "name too long": (lambda s, lib: s.define_columns([("é" * 33, "text")]), ValueError, "66 bytes long, at most 64"),
    "declared twice": (lambda s, lib: s.define_columns([("vendor", "text")]), ValueError, "already declared"),
    "columns not a dict": (lambda s, lib: s.append_packed(["n1"], packed(lib)[:1], ["C"], columns=["activity"]),
                           TypeError, "columns is a dict"),
    "undeclared column": (lambda s, lib: s.append_packed(["n1"], packed(lib)[:1], ["C"], columns={"price": [1.0]}),
                          ValueError, "no column 'price' is declared"),
    "text for a number": (lambda s, lib: s.append_packed(["n1"], packed(lib)[:1], ["C"], columns={"activity": ["1"]}),
                          TypeError, "holds numbers; got a value of type str"),
    "bool for a number": (lambda s, lib: s.append_packed(["n1"], packed(lib)[:1], ["C"], columns={"activity": [True]}),
                          TypeError, "holds numbers; got a value of type bool"),
    "text array for a number": (lambda s, lib: s.append_packed(["n1"], packed(lib)[:1], ["C"],
                                                               columns={"activity": np.array(["1"])}),
                                TypeError, "got an array of dtype <U1"),
    "number for a text": (lambda s, lib: s.append_packed(["n1"], packed(lib)[:1], ["C"], columns={"vendor": [3]}),
                          TypeError, "holds texts; got a value of type int"),
    "wrong count": (lambda s, lib: s.append_packed(["n1", "n2"], packed(lib)[:2], ["C", "C"],
                                                   columns={"activity": _number_list(3)}),
                    ValueError, "has 3 values for 2 molecules"),
    "text too long": (lambda s, lib: s.append_packed(["n1"], packed(lib)[:1], ["C"], columns={"vendor": ["v" * 4097]}),
                      ValueError, "4097 bytes long, at most 4096"),
    "update of an undeclared column": (lambda s, lib: s.update_packed([lib.ids[0]], packed(lib)[:1], ["C"],
                                                                      columns={"price": [1.0]}),
                                       ValueError, "no column 'price' is declared"),
    "text tuples": (lambda s, lib: s.append_fingerprints([("n1", "1" * 30, "C")], columns={"activity": ["x"]}),
                    TypeError, "holds numbers"),
}


@pytest.mark.parametrize("case", list(BAD_COLUMN_CALLS))
def test_bad_columns_are_refused_before_writing(lib, tmp_path, case):
    call, error, message = BAD_COLUMN_CALLS[case]
    path = build(tmp_path / "store.h5", lib, cluster=False)
    before = file_digest(path)
    store = kelvaroLib.FingerprintStore(path, mode="a")
    with pytest.raises(error, match=message):
        call(store, lib)
    assert store.num_mols == len(lib)
    store.close()
    assert file_digest(path) == before


def test_update_replaces_the_values_given_and_keeps_the_others(lib, tmp_path):
    path = build(tmp_path / "store.h5", lib)
    activity, vendor = column_values(lib)
    expected = expected_columns(lib, activity, vendor)
    chosen = list(range(0, len(lib), 7))
    ids = [lib.ids[k] for k in chosen] + ["NEW0001"]
    rows = np.concatenate([packed(lib)[chosen], packed(lib)[:1]])
    new_vendor = [f"now {k}" if k % 2 else None for k in range(len(ids))]
    store = kelvaroLib.FingerprintStore(path, mode="a")
    store.update_packed(ids, rows, ["C"] * len(ids), columns={"vendor": new_vendor})
    store.close()
    for k, mol_id in enumerate(ids):
        old_activity = expected[mol_id][0] if mol_id in expected else math.nan
        expected[mol_id] = (old_activity, new_vendor[k] or "")
    assert_columns_hold(path, expected)
    assert kelvaroLib.check_store(path).ok


# ----------------------------------------------------------------- deleting


@pytest.mark.parametrize("seed", [3, 4])
def test_delete_removes_molecules_everywhere(lib, tmp_path, seed):
    path = build(tmp_path / "store.h5", lib)
    activity, vendor = column_values(lib)
    expected = expected_columns(lib, activity, vendor)
    rng = np.random.default_rng(seed)
    gone = [lib.ids[k] for k in rng.choice(len(lib), size=len(lib) // 3, replace=False)] + [ZERO_ID]
    store = kelvaroLib.FingerprintStore(path, mode="a")
    assert store.delete_ids(gone[:10] + ["absent", gone[0]]) == ["absent"]
    assert store.delete_ids(gone[10:]) == []
    assert store.num_mols == len(lib) - len(set(gone))
    store.close()
    keep = np.array([mol_id not in set(gone) for mol_id in lib.ids])
    kept = subset(lib, keep)
    assert_columns_hold(path, {mol_id: expected[mol_id] for mol_id in kept.ids})
    rows, _, _ = read_file(path)
    assert [r[0] for r in rows] == [mol_id for mol_id in read_order(path)]  # table order kept
    assert_clustered_and_clean(path)
    queries, _ = make_queries(lib, seed=seed, n_stored=6, n_perturbed=4, n_random=2)
    # The deleted molecules' own fingerprints are among the queries: they must not come back.
    queries = np.concatenate([queries, lib.fps[[lib.index[g] for g in gone[:5]]]])
    assert_searches_match(path, kept, queries)


def read_order(path):
    with h5py.File(path, "r") as f:
        return [r.decode() for r in f["MoleculeDataTable"]["ID"]]


def test_delete_keeps_the_table_order_and_appends_again(lib, tmp_path):
    path = build(tmp_path / "store.h5", lib)
    before = read_order(path)
    gone = set(before[::4])
    store = kelvaroLib.FingerprintStore(path, mode="a")
    assert store.delete_ids(sorted(gone)) == []
    assert read_order(path) == [mol_id for mol_id in before if mol_id not in gone]
    # A deleted id comes back with another fingerprint and is found by it.
    again = before[0]
    row = np.packbits(lib.fps[lib.index[before[1]]] ^ np.eye(1, lib.fps.shape[1], 3, dtype=bool)[0])
    store.append_packed([again], row[None, :], ["N"], columns={"vendor": ["back"]})
    store.perform_clustering_write()
    store.close()
    engine = kelvaroLib.FPSearchEngineBase(path, "memory")
    assert engine._search_packed(row, 1.0, 5) == [(again, 1.0)]
    assert engine.get_columns_for_ids([again]) == {"activity": [pytest.approx(math.nan, nan_ok=True)], "vendor": ["back"]}
    engine.close()
    assert_clustered_and_clean(path)


def test_delete_everything_then_nothing(lib, tmp_path):
    path = build(tmp_path / "store.h5", lib)
    store = kelvaroLib.FingerprintStore(path, mode="a")
    assert store.delete_ids(lib.ids) == []
    assert store.num_mols == 0
    assert store.delete_ids(lib.ids[:3]) == lib.ids[:3]
    store.close()
    with h5py.File(path, "r") as f:
        assert len(f["popCountArray"]) == 0 and len(f["popCountBins"]) == 0
        assert len(f["MoleculeDataTable"]) == 0
    _, columns, _ = read_file(path)
    assert all(len(values) == 0 for _, values in columns.values())
    assert kelvaroLib.check_store(path).ok
    for mode in MODES:
        engine = kelvaroLib.FPSearchEngineBase(path, mode)
        assert engine._search_packed(packed(lib)[0], 0.0, 10) == []
        engine.close()


def test_deleting_unknown_ids_writes_nothing(lib, tmp_path):
    path = build(tmp_path / "store.h5", lib)
    before = file_digest(path)
    store = kelvaroLib.FingerprintStore(path, mode="a")
    assert store.delete_ids(["nope", "nope", "never"]) == ["nope", "never"]
    store.close()
    assert file_digest(path) == before


# ----------------------------------------------------------------- widening the ids


def test_widen_keeps_everything_and_takes_longer_ids(lib, tmp_path):
    path = build(tmp_path / "store.h5", lib)
    rows_before, columns_before, _ = read_file(path)
    queries, texts = make_queries(lib, seed=9, n_stored=5, n_perturbed=5, n_random=2)
    searches = {}
    for mode in MODES:
        engine = kelvaroLib.FPSearchEngineBase(path, mode)
        searches[mode] = [engine._search(t, 0.3, 30) for t in texts]
        engine.close()

    store = kelvaroLib.FingerprintStore(path, mode="a")
    assert store.id_capacity == 15
    longer = "ZINC" + "0" * 20 + "42"
    assert store.widen_ids(len(longer)) == 31
    assert store.mol_id_max_chars == 31
    store.close()

    with h5py.File(path, "r") as f:
        assert {k: int(f.attrs[k]) for k in ("molIdMaxLength", "molIdOffset", "CFPPopCountIndex", "CFPSize")} == {
            "molIdMaxLength": 31, "molIdOffset": 4, "CFPPopCountIndex": 20, "CFPSize": 21}
    rows_after, columns_after, _ = read_file(path)
    assert rows_after == rows_before
    assert columns_after.keys() == columns_before.keys()
    np.testing.assert_array_equal(np.array(columns_after["activity"][1]), np.array(columns_before["activity"][1]))
    assert columns_after["vendor"] == columns_before["vendor"]
    assert_clustered_and_clean(path)
    for mode in MODES:
        engine = kelvaroLib.FPSearchEngineBase(path, mode)
        assert [engine._search(t, 0.3, 30) for t in texts] == searches[mode], mode
        engine.close()

    store = kelvaroLib.FingerprintStore(path, mode="a")
    store.append_packed([longer], packed(lib)[:1], ["CCO"], columns={"vendor": ["long id"]})
    with pytest.raises(ValueError, match="too long"):
        store.append_packed([longer + "123456"], packed(lib)[:1], ["CCO"])
    store.perform_clustering_write()
    store.close()
    engine = kelvaroLib.FPSearchEngineBase(path, "disk")
    hits = engine._search_packed(packed(lib)[0], 1.0, 10)
    assert longer in [h[0] for h in hits]
    assert engine.get_columns_for_ids([longer])["vendor"] == ["long id"]
    engine.close()


def test_widen_in_an_open_session_before_an_append(lib, tmp_path):
    """What the package does: pending appends, then widen_ids, then the longer ids."""
    path = build(tmp_path / "store.h5", lib)
    rng = np.random.default_rng(5)
    extra = Library([f"PENDING{k}" for k in range(6)], rng.random((6, lib.fps.shape[1])) < 0.04, ["N"] * 6)
    store = kelvaroLib.FingerprintStore(path, mode="a")
    store.append_packed(extra.ids, packed(extra), extra.smiles)
    ids = [f"a-catalogue-number-{k:08d}" for k in range(3)]
    assert store.widen_ids(max(map(len, ids))) == 31
    store.append_packed(ids, packed(lib)[:3], ["C"] * 3, columns={"activity": [1.0, 2.0, 3.0]})
    store.perform_clustering_write()
    store.close()
    order = read_order(path)
    assert order == lib_order(path, lib, extra, ids)
    assert kelvaroLib.check_store(path).ok
    store = kelvaroLib.FingerprintStore(path)
    assert store.get_columns_for_ids(ids, names=["activity"]) == {"activity": [1.0, 2.0, 3.0]}
    store.close()


def lib_order(path, lib, extra, ids):
    """The table order a store built by `build` and then appended to holds: each append sorted by
    popcount, stably."""
    def sorted_ids(ids_, fps):
        counts = fps.sum(axis=1)
        return [ids_[k] for k in np.argsort(counts, kind="stable")]

    return sorted_ids(lib.ids, lib.fps) + sorted_ids(extra.ids, extra.fps) + sorted_ids(ids, lib.fps[:3])


@pytest.mark.parametrize("width, error", [(0, ValueError), (64, ValueError), (10, None), (15, None)])
def test_widen_refuses_or_does_nothing(lib, tmp_path, width, error):
    path = build(tmp_path / "store.h5", lib, columns=False)
    before = file_digest(path)
    store = kelvaroLib.FingerprintStore(path, mode="a")
    if error is None:
        assert store.widen_ids(width) == 15
    else:
        with pytest.raises(error, match="a store takes ids of 1 to 63 bytes"):
            store.widen_ids(width)
    store.close()
    assert file_digest(path) == before


# ----------------------------------------------------------------- fingerprints read back


def store_words(bool_rows):
    """The store's words of boolean rows: bit b in word b // 64 under the mask 1 << (63 - b % 64)."""
    return np.packbits(bool_rows, axis=1).view(">u8").astype(np.uint64)


@pytest.mark.parametrize("mode", ["r", "a"])
def test_fingerprints_by_id(lib, tmp_path, mode):
    path = build(tmp_path / "store.h5", lib)
    store = kelvaroLib.FingerprintStore(path, mode=mode)
    ids = [lib.ids[4], "nope", lib.ids[4], ZERO_ID, lib.ids[-1]]
    words, found = store.get_fingerprints_for_ids(ids)
    assert words.dtype == np.uint64 and words.shape == (5, 16)
    assert found.dtype == np.bool_ and found.tolist() == [True, False, True, True, True]
    expected = store_words(lib.fps[[lib.index.get(i, 0) for i in ids]])
    expected[1] = 0
    np.testing.assert_array_equal(words, expected)
    store.close()
    # A search by a stored id's words finds what a search by its bits finds.
    engine = kelvaroLib.FPSearchEngineBase(path, "memory-stepped")
    assert engine._search_packed(words[0], 0.4, 20) == engine._search_packed(packed(lib)[lib.index[ids[0]]], 0.4, 20)
    engine.close()


def test_read_fingerprints_exports_the_table(lib, tmp_path):
    path = build(tmp_path / "store.h5", lib)
    store = kelvaroLib.FingerprintStore(path)
    ids, words, smiles = [], [], []
    for start in range(0, store.num_mols, 37):
        batch_ids, batch_words, batch_smiles = store.read_fingerprints(start, 37)
        assert batch_words.dtype == np.uint64 and batch_words.shape == (len(batch_ids), 16)
        ids += batch_ids
        words.append(batch_words)
        smiles += batch_smiles
    rows, _, _ = read_file(path)
    assert ids == [r[0] for r in rows]
    assert smiles == [r[1] for r in rows]
    words = np.concatenate(words)
    np.testing.assert_array_equal(words, np.array([r[2] for r in rows], dtype=np.uint64))
    np.testing.assert_array_equal(words, store_words(lib.fps[[lib.index[i] for i in ids]]))
    assert store.read_fingerprints(store.num_mols, 10)[0] == []
    with pytest.raises(IndexError, match="past the"):
        store.read_fingerprints(store.num_mols + 1, 1)
    with pytest.raises(ValueError, match="must not be negative"):
        store.read_fingerprints(-1, 1)
    store.close()


# ----------------------------------------------------------------- progress


def test_delete_and_widen_report_progress(lib, tmp_path):
    path = build(tmp_path / "store.h5", lib)
    events = []
    kelvaroLib.set_progress_handler(lambda stage, done, total: events.append((stage, done, total)))
    try:
        store = kelvaroLib.FingerprintStore(path, mode="a")
        store.delete_ids(lib.ids[:12] + ["nope"])
        store.widen_ids(40)
        store.close()
    finally:
        kelvaroLib.set_progress_handler(None)
    for stage, total in (("delete", 12), ("widen", len(lib) - 12)):
        run = [(done, t) for s, done, t in events if s == stage]
        assert run[0] == (0, total) and run[-1] == (total, total), (stage, run)
        assert all(t == total for _, t in run)
        assert [d for d, _ in run] == sorted(d for d, _ in run)


# ----------------------------------------------------------------- a saved id map that lies


def swap_index_entries(path, a, b):
    """Makes MolIdIndexTable send a to b's row and b to a's, as damage or a foreign edit would."""
    with h5py.File(path, "r+") as f:
        table = f["MolIdIndexTable"][()]
        ids = [r.decode() for r in table["ID"]]
        i, j = ids.index(a), ids.index(b)
        table["index"][i], table["index"][j] = table["index"][j], table["index"][i]
        f["MolIdIndexTable"][...] = table


def test_reads_of_records_catch_a_wrong_id_map(lib, tmp_path):
    """get_fingerprints_for_ids and delete_ids read the records they touch and refuse one that
    holds another molecule; the check reports the map."""
    path = build(tmp_path / "store.h5", lib)
    a, b = lib.ids[1], lib.ids[2]
    swap_index_entries(path, a, b)
    assert any("MolIdIndexTable" in p for p in kelvaroLib.check_store(path).problems)
    store = kelvaroLib.FingerprintStore(path)
    with pytest.raises(RuntimeError, match=f"not molecule '{a}'"):
        store.get_fingerprints_for_ids([a])
    store.close()
    before = file_digest(path)
    store = kelvaroLib.FingerprintStore(path, mode="a")
    with pytest.raises(RuntimeError, match=f"does not hold molecule '{a}'"):
        store.delete_ids([a])
    store.close()
    assert file_digest(path) == before
