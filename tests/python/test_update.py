"""FingerprintStore.update_fingerprints: stored molecules get their fingerprint and SMILES
replaced (in place, or moved to the bin of their new popcount), unknown ids are appended,
and exactly the touched bins are clustered again in one run.

The file is read back with h5py and compared with compact fingerprints computed from the
bit strings; a marker dataset put into every "clusters" group before the update tells
which bins were clustered again (a rewritten group has lost it)."""

import re

import h5py
import numpy as np
import pytest

import kelvaroLib
from helpers import (
    BUILD_END,
    BUILD_START,
    CFP_SIZE,
    CLUSTERING_END,
    CLUSTERING_START,
    ID_WORDS,
    bin_path,
    cfp_records,
    check_bin_clusters,
    clustering_output,
    file_digest,
    molecule_rows,
    moved_bits,
    random_bits,
    reference_cfp,
    rows_by_id,
)

BINS = (20, 21, 22, 23, 24)
THRESHOLD = 0.3
MARKER = "untouched_marker"
SEARCH_MODES = ("memory", "memory-stepped", "disk")
MAP_LINES = {BUILD_START, BUILD_END}


@pytest.fixture
def base(make_store):
    """A clustered store: two families of three similar fingerprints in each bin of BINS,
    plus "zero", a molecule without any bit set (bin 0). Returns (path, {id: (bits, smiles)})."""
    rng = np.random.default_rng(2024)
    mols = {"zero": ("0" * 1024, "[He]")}
    for p in BINS:
        for family in range(2):
            first = random_bits(rng, popcount=p)
            for m in range(3):
                bits = first if m == 0 else moved_bits(rng, first, m)
                mols[f"m{p}_{family}{m}"] = (bits, f"C{p}N{family}O{m}")
    path = make_store([(mol_id, bits, smiles) for mol_id, (bits, smiles) in mols.items()], cluster_threshold=THRESHOLD)
    return path, mols


def mark_clusters(path):
    """Puts a marker dataset into every "clusters" group; returns the popcounts marked."""
    marked = set()
    with h5py.File(path, "r+") as f:
        for p in f["popCountArray"][()]:
            group = f[bin_path(int(p))]
            if "clusters" in group:
                group["clusters"].create_dataset(MARKER, data=[1])
                marked.add(int(p))
    return marked


def reclustered_bins(path, marked):
    """The marked bins whose "clusters" group was rewritten or removed."""
    with h5py.File(path, "r") as f:
        return {
            p
            for p in marked
            if "clusters" not in f[bin_path(p)] or MARKER not in f[bin_path(p) + "/clusters"]
        }


def snapshot(path):
    with h5py.File(path, "r") as f:
        bins = [int(p) for p in f["popCountArray"][()]]
        return bins, {p: cfp_records(f, p).copy() for p in bins}, molecule_rows(f)


def update(path, fingerprints, quiet):
    """Runs one update on the store reopened in mode "a"; returns its stdout."""
    store = kelvaroLib.FingerprintStore(str(path), mode="a")
    quiet.clear()
    store.update_fingerprints(fingerprints)
    out = quiet.take().out
    store.close()
    return out


def new_bits_for(case, rng, old_bits):
    if case == "unchanged":
        return old_bits
    if case == "same-popcount":
        return moved_bits(rng, old_bits, 2)
    return random_bits(rng, popcount={"move": 22, "move-to-new-bin": 35, "move-to-new-lowest-bin": 5}[case])


@pytest.mark.parametrize(
    "case, new_smiles",
    [
        ("unchanged", None),
        ("unchanged", "OC(=O)c1ccccc1"),
        ("same-popcount", "CCN(CC)CC"),
        ("move", "c1ccncc1"),
        ("move-to-new-bin", "CC(C)Cc1ccc(cc1)C(C)C(=O)O"),
        ("move-to-new-lowest-bin", "O=C=O"),
    ],
)
def test_update_of_one_stored_molecule(base, quiet, case, new_smiles):
    path, mols = base
    target = "m20_01"
    old_bits, old_smiles = mols[target]
    new_smiles = old_smiles if new_smiles is None else new_smiles
    new_bits = new_bits_for(case, np.random.default_rng(7), old_bits)
    old_p, new_p = old_bits.count("1"), new_bits.count("1")
    assert (new_bits == old_bits) == (case == "unchanged")
    assert (new_p == old_p) == (case in ("unchanged", "same-popcount"))

    marked = mark_clusters(path)
    bins_before, cfp_before, rows_before = snapshot(path)
    (old_row,) = [r for r in rows_before if r[0] == target]
    assert old_row[1] == old_p

    out = update(path, [(target, new_bits, new_smiles)], quiet)

    runs, stats, other = clustering_output(out)
    assert runs == 1
    assert set(stats) == {old_p, new_p}
    assert set(other) <= MAP_LINES
    assert reclustered_bins(path, marked) == {old_p, new_p} & marked

    # What the file should hold, from the snapshot and the new compact fingerprint.
    expected_cfp = {p: records.copy() for p, records in cfp_before.items()}
    slot = old_row[2] // CFP_SIZE
    if new_p == old_p:
        expected_cfp[old_p][slot] = reference_cfp(target, new_bits)
        new_index = old_row[2]
    else:
        expected_cfp[old_p][slot, ID_WORDS:] = 0
        previous = expected_cfp.get(new_p, np.zeros((0, CFP_SIZE), dtype=np.uint64))
        new_index = len(previous) * CFP_SIZE
        expected_cfp[new_p] = np.vstack([previous, reference_cfp(target, new_bits)])
    expected_rows = [
        (target, new_p, new_index, new_smiles) if r[0] == target else r for r in rows_before
    ]

    with h5py.File(path, "r") as f:
        assert list(f["popCountArray"][()]) == sorted(set(bins_before) | {new_p})
        for p, records in expected_cfp.items():
            assert np.array_equal(cfp_records(f, p), records), f"cfpData of bin {p}"
        if case == "unchanged":
            raw = f[bin_path(old_p) + "/cfpData"][()].tobytes()
            assert raw == cfp_before[old_p].tobytes()
        assert molecule_rows(f) == expected_rows
        for p in (old_p, new_p):
            assert stats[p] == (len(expected_cfp[p]), len(f[bin_path(p) + "/clusters/clusterIDs"]))
        holders = set()
        for p in f["popCountArray"][()]:
            if target in check_bin_clusters(f, int(p), THRESHOLD if int(p) else None):
                holders.add(int(p))
        assert holders == {new_p}

    store = kelvaroLib.FingerprintStore(str(path))
    assert store.get_smiles_for_id(target) == new_smiles
    assert store.num_mols == len(mols)
    store.close()
    for mode in SEARCH_MODES:
        engine = kelvaroLib.FPSearchEngineBase(str(path), mode)
        assert (target, 1.0) in engine._search(new_bits, 1.0, 10), mode
        assert (target, 1.0) in engine._batch_search([new_bits], 1.0, 10)[0], mode
        if new_bits != old_bits:
            assert target not in [hit[0] for hit in engine._search(old_bits, 1.0, 10)], mode
        engine.close()


def test_mixed_list_updates_existing_first_and_clusters_the_union_once(base, quiet):
    path, mols = base
    rng = np.random.default_rng(11)
    unchanged_bits, unchanged_smiles = mols["m21_00"]
    moved = random_bits(rng, popcount=20)
    new_a = random_bits(rng, popcount=20)
    new_b = random_bits(rng, popcount=40)
    fingerprints = [
        ("new_b", new_b, "NB"),
        ("m21_00", unchanged_bits, unchanged_smiles),
        ("new_a", new_a, "NA"),
        ("m22_11", moved, "MOVED"),
    ]
    marked = mark_clusters(path)
    bins_before, cfp_before, rows_before = snapshot(path)

    out = update(path, fingerprints, quiet)

    runs, stats, other = clustering_output(out)
    assert runs == 1
    touched = {20, 21, 22, 40}
    assert set(stats) == touched
    assert set(other) <= MAP_LINES
    assert reclustered_bins(path, marked) == touched & marked
    assert marked - touched == {0, 23, 24}

    length_20 = len(cfp_before[20])
    with h5py.File(path, "r") as f:
        assert list(f["popCountArray"][()]) == sorted(set(bins_before) | {40})
        # The moved molecule is written before the new one of the same bin.
        bin20 = cfp_records(f, 20)
        assert np.array_equal(bin20[:length_20], cfp_before[20])
        assert np.array_equal(bin20[length_20:], [reference_cfp("m22_11", moved), reference_cfp("new_a", new_a)])
        assert np.array_equal(cfp_records(f, 40), [reference_cfp("new_b", new_b)])
        rows = molecule_rows(f)
        assert len(rows) == len(rows_before) + 2
        assert rows[-2:] == [
            ("new_a", 20, (length_20 + 1) * CFP_SIZE, "NA"),
            ("new_b", 40, 0, "NB"),
        ]
        by_id = rows_by_id(f)
        assert by_id["m22_11"] == [("m22_11", 20, length_20 * CFP_SIZE, "MOVED")]
        assert by_id["m21_00"] == [r for r in rows_before if r[0] == "m21_00"]
        for p in f["popCountArray"][()]:
            check_bin_clusters(f, int(p), THRESHOLD if int(p) else None)
        for p in touched:
            assert stats[p][0] == len(cfp_records(f, p))

    store = kelvaroLib.FingerprintStore(str(path))
    assert store.num_mols == len(mols) + 2
    assert [store.get_smiles_for_id(i) for i in ("new_a", "new_b", "m22_11")] == ["NA", "NB", "MOVED"]
    store.close()


def test_empty_update_prints_only_the_framing_lines(base, quiet):
    path, _ = base
    marked = mark_clusters(path)
    digest = file_digest(path)
    out = update(path, [], quiet)
    lines = out.splitlines()
    assert len(lines) == 2, out
    assert lines[0] == CLUSTERING_START
    assert CLUSTERING_END.match(lines[1]), lines[1]
    assert reclustered_bins(path, marked) == set()
    assert file_digest(path) == digest


@pytest.mark.parametrize("new_popcount", [0, 7, 21])
def test_molecule_stored_with_popcount_zero_is_updated_not_appended(base, quiet, new_popcount):
    path, mols = base
    new_bits = random_bits(np.random.default_rng(3), popcount=new_popcount)
    _, cfp_before, rows_before = snapshot(path)
    (old_row,) = [r for r in rows_before if r[0] == "zero"]
    assert old_row[1] == 0

    out = update(path, [("zero", new_bits, "[Ne]")], quiet)

    _, stats, _ = clustering_output(out)
    assert set(stats) == {0, new_popcount}
    with h5py.File(path, "r") as f:
        rows = molecule_rows(f)
        assert len(rows) == len(rows_before)
        previous = cfp_before.get(new_popcount, np.zeros((0, CFP_SIZE), dtype=np.uint64))
        index = old_row[2] if new_popcount == 0 else len(previous) * CFP_SIZE
        assert [r for r in rows if r[0] == "zero"] == [("zero", new_popcount, index, "[Ne]")]
        # The old slot in bin 0 keeps its id words and nothing else.
        assert np.array_equal(cfp_records(f, 0)[old_row[2] // CFP_SIZE], reference_cfp("zero", "0" * 1024))
        if new_popcount:
            assert np.array_equal(cfp_records(f, new_popcount)[-1], reference_cfp("zero", new_bits))
    store = kelvaroLib.FingerprintStore(str(path))
    assert store.num_mols == len(mols)
    assert store.get_smiles_for_id("zero") == "[Ne]"
    store.close()


def _refused(kind, mols, rng):
    ok_existing = ("m21_00", random_bits(rng, popcount=30), "CCO")
    ok_new = ("fresh", random_bits(rng, popcount=23), "CCN")
    bad_bits = list(random_bits(rng, popcount=22))
    bad_bits[500] = "2"
    return {
        "same-id-twice": [ok_existing, ok_new, ("m21_00", random_bits(rng, popcount=21), "CC")],
        "same-new-id-twice": [ok_new, ok_existing, ("fresh", random_bits(rng, popcount=5), "C")],
        "smiles-too-long": [ok_new, ("m22_10", mols["m22_10"][0], "C" * 1024), ok_existing],
        "id-too-long": [ok_existing, ("sixteen_chars_id", random_bits(rng, popcount=20), "C"), ok_new],
        "bad-bits-in-the-middle": [ok_existing, ("m22_00", "".join(bad_bits), "C"), ok_new],
        "bits-too-long": [ok_existing, ("m22_00", "0" * 1025, "C")],
        "read-only": [ok_existing, ok_new],
    }[kind]


@pytest.mark.parametrize(
    "kind, mode, error, message",
    [
        ("same-id-twice", "a", ValueError, "'m21_00'"),
        ("same-new-id-twice", "a", ValueError, "'fresh'"),
        ("smiles-too-long", "a", ValueError, "m22_10"),
        ("id-too-long", "a", ValueError, "sixteen_chars_id"),
        ("bad-bits-in-the-middle", "a", ValueError, "stoull"),
        ("bits-too-long", "a", ValueError, None),
        ("read-only", "r", RuntimeError, None),
    ],
)
def test_refused_update_writes_nothing(base, quiet, kind, mode, error, message):
    path, mols = base
    fingerprints = _refused(kind, mols, np.random.default_rng(5))
    digest = file_digest(path)
    store = kelvaroLib.FingerprintStore(str(path), mode=mode)
    quiet.clear()
    with pytest.raises(error, match=None if message is None else re.escape(message)):
        store.update_fingerprints(fingerprints)
    assert CLUSTERING_START not in quiet.take().out
    assert store.num_mols == len(mols)
    store.close()
    assert file_digest(path) == digest


@pytest.mark.parametrize("prebuilt", [True, False], ids=["index-table-built-before", "no-index-table"])
def test_id_index_table_stays_valid_after_moves(base, quiet, prebuilt):
    path, mols = base
    rng = np.random.default_rng(17)
    if prebuilt:
        store = kelvaroLib.FingerprintStore(str(path), mode="a")
        store.build_mol_id_index_table()
        store.close()
    else:
        with h5py.File(path, "a") as f:
            if "MolIdIndexTable" in f:
                del f["MolIdIndexTable"]
    changes = {
        "m20_00": (random_bits(rng, popcount=22), "MOVED-UP"),
        "m21_12": (random_bits(rng, popcount=35), "NEW-BIN"),
        "m23_01": (random_bits(rng, popcount=20), "MOVED-DOWN"),
        "m24_10": (mols["m24_10"][0], "SMILES-ONLY"),
        "zero": (random_bits(rng, popcount=24), "ZERO-MOVED"),
    }
    out = update(path, [(i, bits, smiles) for i, (bits, smiles) in changes.items()], quiet)
    assert out.splitlines().count(BUILD_START) == (0 if prebuilt else 1)

    with h5py.File(path, "r") as f:
        rows = molecule_rows(f)
        assert len(rows) == len(mols)
        index_table = f["MolIdIndexTable"][()]
        assert index_table.dtype.names == ("ID", "index")
        assert len(index_table) == len(rows)
        saved = {entry["ID"].decode(): int(entry["index"]) for entry in index_table}
        assert saved == {row[0]: i for i, row in enumerate(rows)}
        for mol_id, (bits, smiles) in changes.items():
            _, popcount, _, stored_smiles = rows[saved[mol_id]]
            assert (popcount, stored_smiles) == (bits.count("1"), smiles)

    store = kelvaroLib.FingerprintStore(str(path))
    quiet.clear()
    assert {i: store.get_smiles_for_id(i) for i in changes} == {i: s for i, (_, s) in changes.items()}
    assert BUILD_START not in quiet.take().out
    store.close()
