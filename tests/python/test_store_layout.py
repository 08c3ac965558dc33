"""Appending to a FingerprintStore and the molecule table, checked in the file with h5py."""

import h5py
import numpy as np
import pytest

import kelvaroLib
from helpers import (
    BUILD_END,
    BUILD_START,
    EMPTY_APPEND_WARNING,
    StoreModel,
    assert_word_chunks,
    bin_name,
    bits_with_popcount,
    full_text,
    file_digest,
    make_molecules,
    not_found_line,
    read_bins,
    read_index_table,
    read_molecule_table,
    reference_cfp,
)

Store = kelvaroLib.FingerprintStore

MOLS = make_molecules(seed=20240611, count=60, nbits=1024)


def assert_file_matches(path, model):
    """The whole appended state of the file against the model."""
    with h5py.File(path, "r") as f:
        pca = f["popCountArray"]
        assert pca.dtype == np.int32
        assert pca.shape == (len(model.bins),)
        assert pca[()].tolist() == model.popcounts()
        assert sorted(f["popCountBins"]) == sorted(bin_name(p) for p in model.bins)
        for popcount in model.bins:
            data = f["popCountBins"][bin_name(popcount)]["cfpData"]
            assert data.dtype == np.uint64
            assert data.maxshape == (None,)
            assert_word_chunks(data, model.cfp_size, written_once=False)
            assert data.compression is None
    assert read_bins(path) == {p: model.cfp_data(p) for p in model.bins}
    assert read_molecule_table(path) == model.rows


def create(path, mols=(), **kwargs):
    store = Store(str(path), mode="w", **kwargs)
    if mols:
        store.append_fingerprints(list(mols))
    return store


def build_line_counts(out):
    return out.count(BUILD_START + "\n"), out.count(BUILD_END + "\n")


# ----------------------------------------------------------------- layout of an append


def test_single_append_layout(tmp_path):
    path = tmp_path / "db.h5"
    store = create(path, MOLS)
    assert store.num_mols == len(MOLS)
    store.close()
    model = StoreModel().append(MOLS)
    assert 0 in model.bins  # the all-zero fingerprint
    assert any(len(v) > 1 for v in model.bins.values())  # bins with several molecules
    assert_file_matches(path, model)


def test_molecule_table_record_type(tmp_path):
    path = tmp_path / "db.h5"
    create(path, MOLS[:3]).close()
    with h5py.File(path, "r") as f:
        table = f["MoleculeDataTable"]
        dtype = table.dtype
        assert dtype.names == ("ID", "popcount", "fpIndex", "SMILES")
        assert dtype.itemsize == 1104
        fields = {name: (dtype.fields[name][0], dtype.fields[name][1]) for name in dtype.names}
        assert fields == {
            "ID": (np.dtype("S64"), 0),
            "popcount": (np.dtype("<i4"), 64),
            "fpIndex": (np.dtype("<u8"), 72),
            "SMILES": (np.dtype("S1024"), 80),
        }
        assert table.maxshape == (None,)
        assert table.chunks == (1000,)
        file_type = table.id.get_type()
        assert file_type.get_member_type(0).get_strpad() == h5py.h5t.STR_NULLTERM
        assert file_type.get_member_type(3).get_strpad() == h5py.h5t.STR_NULLTERM
        assert table.attrs["TITLE"] == b"MoleculeDataTable"


def test_compact_fingerprint_words_in_file(tmp_path):
    """Id bytes + NUL + zeros, fingerprint words MSB first, the last short chunk
    right-aligned, unreached words zero, popcount word last."""
    path = tmp_path / "db.h5"
    mols = [
        ("abcde", full_text("1" + "0" * 63), "C"),       # popcount 1
        ("fifteen-chars-x", full_text("1" * 70), "CC"),  # popcount 70, id fills the region but the NUL
        ("z", "0" * 1023 + "1", "N"),                    # only the last bit of the last word
        ("y", full_text("101"), "O"),                    # popcount 2, the bits of 5 in the first word
    ]
    create(path, mols).close()
    with h5py.File(path, "r") as f:
        bins = f["popCountBins"]
        w1 = bins["popCountBin_1"]["cfpData"][()]
        assert w1.shape == (2 * 19,)
        first, second = w1[:19], w1[19:]
        assert first[:2].tobytes() == b"abcde" + b"\0" * 11
        assert first[2] == 2**63 and not first[3:18].any() and first[18] == 1
        assert second[:2].tobytes() == b"z" + b"\0" * 15
        assert not second[2:17].any() and second[17] == 1 and second[18] == 1
        w70 = bins["popCountBin_70"]["cfpData"][()]
        assert w70[:2].tobytes() == b"fifteen-chars-x\0"
        assert w70[2] == 2**64 - 1 and w70[3] == 63 and not w70[4:18].any() and w70[18] == 70
        w2 = bins["popCountBin_2"]["cfpData"][()]
        assert w2[2] == 0b101 and not w2[3:18].any() and w2[18] == 2


def test_example_sequence_of_appends(tmp_path):
    path = tmp_path / "db.h5"
    model = StoreModel()
    a5, b3, c5 = ("a5", bits_with_popcount(5), "A"), ("b3", bits_with_popcount(3), "B"), \
        ("c5", bits_with_popcount(5, offset=11), "C")
    store = create(path, [a5, b3, c5])
    model.append([a5, b3, c5])
    store.close()
    assert_file_matches(path, model)
    assert [r[0] for r in model.rows] == ["b3", "a5", "c5"]
    assert [r[2] for r in model.rows] == [0, 0, 19]

    d5 = ("d5", bits_with_popcount(5, offset=3), "D")
    store = Store(str(path), mode="a")
    store.append_fingerprints([d5])
    model.append([d5])
    store.close()
    assert_file_matches(path, model)
    assert model.rows[-1][2] == 2 * 19
    assert model.popcounts() == [3, 5]

    new = [("e9", bits_with_popcount(9), "E"), ("f1", bits_with_popcount(1), "F")]
    store = Store(str(path), mode="a")
    store.append_fingerprints(new)
    model.append(new)
    assert store.num_mols == 6
    store.close()
    assert_file_matches(path, model)
    assert model.popcounts() == [1, 3, 5, 9]


@pytest.mark.parametrize("reopen", [False, True])
def test_random_appends_in_several_calls(tmp_path, reopen):
    """Rows and fpIndex continue across appends, within a session and across reopening."""
    path = tmp_path / "db.h5"
    more = make_molecules(seed=99, count=40, nbits=1024, id_prefix="N")
    parts = [MOLS[:25], MOLS[25:], more[:1], more[1:]]
    model = StoreModel()
    store = create(path)
    for part in parts:
        if reopen:
            store.close()
            store = Store(str(path), mode="a")
        store.append_fingerprints(part)
        model.append(part)
        assert store.num_mols == len(model.rows)
    store.close()
    assert_file_matches(path, model)


@pytest.mark.parametrize("mol_id_max_chars, fp_bits", [(7, 64), (63, 2048), (23, 512)])
def test_other_layouts(tmp_path, mol_id_max_chars, fp_bits):
    path = tmp_path / "db.h5"
    mols = make_molecules(seed=fp_bits, count=20, nbits=fp_bits, id_prefix="L")
    mols.append(("X" * mol_id_max_chars if mol_id_max_chars < 63 else "Y" * 63, "1" * fp_bits, "full"))
    create(path, mols, mol_id_max_chars=mol_id_max_chars, fpSize=fp_bits).close()
    assert_file_matches(path, StoreModel(mol_id_max_chars, fp_bits).append(mols))


def test_stable_order_within_a_bin(tmp_path):
    """Many molecules of one popcount keep their input order in rows and cfpData."""
    path = tmp_path / "db.h5"
    mols = [(f"s{i:02d}", bits_with_popcount(4, offset=i), f"C{i}") for i in range(30)]
    mols = mols[::-1] + [("t", bits_with_popcount(2), "T")]
    create(path, mols).close()
    rows = read_molecule_table(path)
    assert [r[0] for r in rows] == ["t"] + [m[0] for m in mols[:30]]
    assert [r[2] for r in rows[1:]] == [19 * k for k in range(30)]


def test_empty_append_changes_nothing(tmp_path, quiet):
    path = tmp_path / "db.h5"
    store = create(path, MOLS)
    store.close()
    before = file_digest(path)
    store = Store(str(path), mode="a")
    quiet.clear()
    store.append_fingerprints([])
    assert quiet.take().err == EMPTY_APPEND_WARNING
    assert store.num_mols == len(MOLS)
    store.close()
    assert file_digest(path) == before


def test_empty_append_into_new_store_creates_nothing(tmp_path, quiet):
    path = tmp_path / "db.h5"
    store = create(path)
    store.append_fingerprints([])
    assert EMPTY_APPEND_WARNING in quiet.take().err
    assert store.num_mols == 0
    store.close()
    with h5py.File(path, "r") as f:
        assert list(f.keys()) == []


# ----------------------------------------------------------------- refused input


def test_smiles_of_1023_characters_is_stored(tmp_path):
    path = tmp_path / "db.h5"
    smiles = "C" * 1022 + "O"
    store = create(path, [("long", full_text("1" * 30), smiles)])
    assert store.get_smiles_for_id("long") == smiles
    store.close()
    assert read_molecule_table(path)[0][3] == smiles


def bad_mols(kind):
    good = MOLS[:10]
    bad = {
        "smiles": ("BAD-SMILES", full_text("1" * 40), "C" * 1024),
        "long smiles": ("BAD-SMILES", full_text("1" * 40), "C" * 5000),
        "id": ("BAD-ID-16-chars!", full_text("1" * 40), "C"),
        "id beyond 63": ("I" * 70, full_text("1" * 40), "C"),
        "stoull": ("BADFP", "1" * 40 + "x", "C"),
        "swapped": ("BADFP", "CCO", "1" * 40),
        "too long": ("BADFP", "1" * 1025, "C"),
        "too long zeros": ("BADFP", "0" * 1088, "C"),
        "one bit short": ("BADFP", "1" * 1023, "C"),
        "one word short": ("BADFP", "1" * 960, "C"),
        "empty": ("BADFP", "", "C"),
        "nul in id": ("BAD\0ID", full_text("1" * 40), "C"),
        "nul in smiles": ("BAD-NUL", full_text("1" * 40), "C\0C"),
    }[kind]
    return good[:5] + [bad] + good[5:], bad[0]


@pytest.mark.parametrize(
    "kind, message",
    [
        ("smiles", "BAD-SMILES"),
        ("long smiles", "BAD-SMILES"),
        ("id", "BAD-ID-16-chars!"),
        ("id beyond 63", "I" * 70),
        ("stoull", None),
        ("swapped", None),
        ("too long", None),
        ("too long zeros", None),
        ("one bit short", "fingerprint of 1023 bits does not match the 1024 bits"),
        ("one word short", "fingerprint of 960 bits does not match the 1024 bits"),
        ("empty", "fingerprint of 0 bits does not match the 1024 bits"),
        ("nul in id", "BAD"),
        ("nul in smiles", "BAD-NUL"),
    ],
)
def test_bad_tuple_in_the_middle_writes_nothing(tmp_path, kind, message):
    path = tmp_path / "db.h5"
    first = MOLS[30:40]
    store = create(path, first)
    store.close()
    before = file_digest(path)
    store = Store(str(path), mode="a")
    mols, bad_id = bad_mols(kind)
    with pytest.raises(ValueError) as excinfo:
        store.append_fingerprints(mols)
    if message is not None:
        assert message in str(excinfo.value)
    elif kind in ("stoull", "swapped"):
        assert str(excinfo.value) == "stoull"
    assert store.num_mols == len(first)
    store.close()
    assert file_digest(path) == before
    # The store is still usable and holds exactly the earlier molecules.
    store = Store(str(path), mode="a")
    store.append_fingerprints(MOLS[:10])
    store.close()
    assert_file_matches(path, StoreModel().append(first).append(MOLS[:10]))


def test_bad_tuple_in_first_append_creates_nothing(tmp_path):
    path = tmp_path / "db.h5"
    store = create(path)
    mols, _ = bad_mols("smiles")
    with pytest.raises(ValueError):
        store.append_fingerprints(mols)
    assert store.num_mols == 0
    store.close()
    with h5py.File(path, "r") as f:
        assert list(f.keys()) == []


@pytest.mark.parametrize(
    "mol_id_max_chars, longest",
    [(7, 7), (15, 15), (20, 15), (23, 23), (62, 55), (63, 63)],
)
def test_id_length_limit(tmp_path, mol_id_max_chars, longest):
    path = tmp_path / "db.h5"
    store = create(path, mol_id_max_chars=mol_id_max_chars)
    fits = "k" * longest
    store.append_fingerprints([(fits, full_text("11"), "OK")])
    too_long = "q" * (longest + 1)
    with pytest.raises(ValueError, match=too_long):
        store.append_fingerprints([(too_long, full_text("11"), "NO")])
    assert store.num_mols == 1
    assert store.get_smiles_for_id(fits) == "OK"
    store.close()
    assert read_molecule_table(path) == [(fits, 2, 0, "OK")]
    id_words = (mol_id_max_chars + 1) // 8
    assert read_bins(path)[2] == reference_cfp(fits, "11", id_words, 1024 // 64).tolist()


def test_fingerprint_of_exactly_fp_bits_is_accepted(tmp_path):
    path = tmp_path / "db.h5"
    bits = "1" * 512
    create(path, [("w", bits, "C")], fpSize=512).close()
    assert_file_matches(path, StoreModel(15, 512).append([("w", bits, "C")]))


@pytest.mark.parametrize("item", [("a", "1"), ("a", "1", "C", "x"), ("a", 1, "C"), ("a", "1", None)])
def test_malformed_tuples_are_type_errors(tmp_path, item):
    path = tmp_path / "db.h5"
    store = create(path)
    with pytest.raises(TypeError):
        store.append_fingerprints([item])
    assert store.num_mols == 0
    store.close()


@pytest.mark.parametrize("mode", ["r", "x"])
def test_append_to_read_only_store_raises(tmp_path, mode):
    path = tmp_path / "db.h5"
    create(path, MOLS[:5]).close()
    before = file_digest(path)
    store = Store(str(path), mode=mode)
    with pytest.raises(RuntimeError):
        store.append_fingerprints(MOLS[5:10])
    with pytest.raises(RuntimeError):
        store.append_fingerprints([])
    assert store.num_mols == 5
    store.close()
    assert file_digest(path) == before


# ----------------------------------------------------------------- append after clustering


def test_append_after_clustering_unmarks_only_extended_bins(tmp_path):
    path = tmp_path / "db.h5"
    base = [(f"b{p}_{k}", bits_with_popcount(p, offset=k), "C") for p in (3, 5, 8) for k in range(3)]
    store = create(path, base)
    store.perform_clustering_write()
    store.close()
    with h5py.File(path, "r") as f:
        for p in (3, 5, 8):
            group = f["popCountBins"][bin_name(p)]
            assert group.attrs["innerClusteringThreshold"] == np.float32(0.15)
            assert "clusters" in group
    before = {}
    with h5py.File(path, "r") as f:
        for p in (3, 5, 8):
            clusters = f["popCountBins"][bin_name(p)]["clusters"]
            before[p] = {name: ds[()].tolist() for name, ds in clusters.items()}

    extra = [("x5", bits_with_popcount(5, offset=100), "N"), ("x11", bits_with_popcount(11), "O")]
    store = Store(str(path), mode="a")
    store.append_fingerprints(extra)
    store.close()
    with h5py.File(path, "r") as f:
        bins = f["popCountBins"]
        assert "innerClusteringThreshold" in bins[bin_name(3)].attrs
        assert "innerClusteringThreshold" in bins[bin_name(8)].attrs
        assert "innerClusteringThreshold" not in bins[bin_name(5)].attrs
        assert "innerClusteringThreshold" not in bins[bin_name(11)].attrs
        # The clusters groups themselves are left as they were.
        for p in (3, 5, 8):
            clusters = bins[bin_name(p)]["clusters"]
            assert {name: ds[()].tolist() for name, ds in clusters.items()} == before[p]
    assert_file_matches(path, StoreModel().append(base).append(extra))

    # The next clustering run picks the unmarked bins up again.
    store = Store(str(path), mode="a")
    store.perform_clustering_write()
    store.close()
    with h5py.File(path, "r") as f:
        bins = f["popCountBins"]
        for p, members in ((5, 4), (11, 1)):
            assert bins[bin_name(p)].attrs["innerClusteringThreshold"] == np.float32(0.15)
            member_words = bins[bin_name(p)]["clusters"]["fpArrayInCluster"].shape[0]
            assert member_words == members * 19


# ----------------------------------------------------------------- SMILES lookups and the id map


def test_get_smiles_for_every_id_and_unknown(tmp_path, quiet):
    path = tmp_path / "db.h5"
    store = create(path, MOLS)
    model = StoreModel().append(MOLS)
    for mol_id, _, smiles in MOLS[::6]:
        assert store.get_smiles_for_id(mol_id) == smiles
    quiet.clear()
    for unknown in ("nope", "M00", "m000", "M000 ", ""):
        assert store.get_smiles_for_id(unknown) == ""
        assert quiet.take().err == not_found_line(unknown)
    store.close()
    store = Store(str(path), mode="r")
    assert all(store.get_smiles_for_id(m[0]) == model.smiles_of(m[0]) for m in MOLS[1::6])
    store.close()


def test_popcount_zero_molecule_has_its_smiles(tmp_path):
    path = tmp_path / "db.h5"
    store = create(path, [("zero", "0" * 1024, "[He]"), ("empty", full_text(""), "[Ne]"),
                          ("one", full_text("1"), "C")])
    assert store.get_smiles_for_id("zero") == "[He]"
    assert store.get_smiles_for_id("empty") == "[Ne]"
    store.close()
    assert read_bins(path)[0][18] == 0 and len(read_bins(path)[0]) == 2 * 19


def drop_index_table(path):
    """Removes the saved id map, as files written before writers saved it lack it."""
    with h5py.File(path, "a") as f:
        del f["MolIdIndexTable"]


def give_rows_the_ids_of_earlier_rows(path, count):
    """Gives the last `count` rows the ids of the first `count` rows, as files written before ids
    were checked could hold them; returns {id: SMILES of its last row}."""
    drop_index_table(path)
    with h5py.File(path, "a") as f:
        rows = f["MoleculeDataTable"][()]
        for k in range(count):
            rows[len(rows) - 1 - k]["ID"] = rows[k]["ID"]
        f["MoleculeDataTable"][...] = rows
    return {r["ID"].decode(): r["SMILES"].decode() for r in rows}


def test_old_file_with_repeated_ids_maps_to_the_last_row(tmp_path, quiet):
    path = tmp_path / "db.h5"
    create(path, MOLS[:8]).close()
    last_smiles = give_rows_the_ids_of_earlier_rows(path, 2)
    store = Store(str(path), mode="r")
    for mol_id, smiles in last_smiles.items():
        assert store.get_smiles_for_id(mol_id) == smiles
    store.close()


@pytest.mark.parametrize("mode", ["w", "a"])
def test_writer_saves_the_index_table(tmp_path, mode, quiet):
    """A writer keeps the id map of its appends; a lookup builds it when the file has none. Either
    way it is saved when the store publishes the file."""
    path = tmp_path / "db.h5"
    store = create(path, MOLS)
    if mode == "a":
        store.close()
        drop_index_table(path)
        store = Store(str(path), mode="a")
    quiet.clear()
    assert store.get_smiles_for_id(MOLS[7][0]) == MOLS[7][2]
    assert build_line_counts(quiet.take().out) == ((0, 0) if mode == "w" else (1, 1))
    assert store.get_smiles_for_id(MOLS[8][0]) == MOLS[8][2]
    assert build_line_counts(quiet.take().out) == (0, 0)
    store.close()
    with h5py.File(path, "r") as f:
        table = f["MolIdIndexTable"]
        assert table.dtype.names == ("ID", "index")
        assert table.dtype.itemsize == 72
        assert table.dtype.fields["ID"] == (np.dtype("S64"), 0)
        assert table.dtype.fields["index"] == (np.dtype("<u8"), 64)
        assert table.attrs["TITLE"] == b"MolIdIndexTable"
    assert read_index_table(path) == StoreModel().append(MOLS).id_to_row()


@pytest.mark.parametrize("method", ["build_mol_id_to_index_map", "build_mol_id_index_table"])
def test_explicit_map_build(tmp_path, method, quiet):
    path = tmp_path / "db.h5"
    create(path, MOLS).close()
    drop_index_table(path)
    store = Store(str(path), mode="a")
    quiet.clear()
    getattr(store, method)()
    assert build_line_counts(quiet.take().out) == (1, 1)
    getattr(store, method)()
    store.get_smiles_for_id(MOLS[0][0])
    assert build_line_counts(quiet.take().out) == (0, 0)
    store.close()
    assert read_index_table(path) == StoreModel().append(MOLS).id_to_row()


@pytest.mark.parametrize("mode", ["r", "a"])
def test_index_table_is_reloaded_on_reopen(tmp_path, mode, quiet):
    path = tmp_path / "db.h5"
    store = create(path, MOLS)
    store.build_mol_id_index_table()
    store.close()
    before = file_digest(path)
    store = Store(str(path), mode=mode)
    quiet.clear()
    for mol_id, _, smiles in MOLS[::6]:
        assert store.get_smiles_for_id(mol_id) == smiles
    assert build_line_counts(quiet.take().out) == (0, 0)
    store.close()
    assert file_digest(path) == before


@pytest.mark.parametrize("mode", ["r", "a"])
def test_tampered_index_table_is_not_trusted(tmp_path, mode, quiet):
    """A saved entry that points at another row is caught by the row's id: the
    lookup answers from the molecule table, and mode "a" saves a repaired map."""
    path = tmp_path / "db.h5"
    mols = [("P", full_text("1"), "p-smiles"), ("Q", full_text("11"), "q-smiles")]
    store = create(path, mols)
    store.build_mol_id_index_table()
    store.close()
    with h5py.File(path, "a") as f:
        table = f["MolIdIndexTable"]
        rows = table[()]
        for r in rows:
            r["index"] = 1 - r["index"]
        table[...] = rows
    before = file_digest(path)
    store = Store(str(path), mode=mode)
    quiet.clear()
    assert store.get_smiles_for_id("P") == "p-smiles"
    assert store.get_smiles_for_id("Q") == "q-smiles"
    captured = quiet.take()
    assert build_line_counts(captured.out) == (1, 1)
    assert "MolIdIndexTable does not match MoleculeDataTable" in captured.err
    store.close()
    if mode == "r":
        assert file_digest(path) == before
    else:
        assert read_index_table(path) == {"P": 0, "Q": 1}


@pytest.mark.parametrize("mode", ["w", "a"])
def test_append_keeps_the_saved_index_current(tmp_path, mode, quiet):
    """The map grows with each append instead of being read again; the saved table follows it."""
    path = tmp_path / "db.h5"
    store = create(path, MOLS[:30])
    if mode == "a":
        store.close()
        store = Store(str(path), mode="a")
    quiet.clear()
    store.get_smiles_for_id(MOLS[0][0])
    store.append_fingerprints(MOLS[30:])
    assert store.get_smiles_for_id(MOLS[45][0]) == MOLS[45][2]
    assert build_line_counts(quiet.take().out) == (0, 0)
    store.close()
    expected = StoreModel().append(MOLS[:30]).append(MOLS[30:]).id_to_row()
    assert read_index_table(path) == expected

    store = Store(str(path), mode="a")
    quiet.clear()
    assert store.get_smiles_for_id(MOLS[45][0]) == MOLS[45][2]
    assert build_line_counts(quiet.take().out) == (0, 0)
    store.close()
    assert read_index_table(path) == expected


def test_stale_index_table_is_rebuilt(tmp_path, quiet):
    """A saved table with fewer rows than the molecule table (left by an older writer) is
    rebuilt: in memory only by "r", and saved again by "a"."""
    path = tmp_path / "db.h5"
    create(path, MOLS[:30]).close()
    with h5py.File(path, "r") as f:
        saved = f["MolIdIndexTable"][()]
    store = Store(str(path), mode="a")
    store.append_fingerprints(MOLS[30:])
    store.close()
    with h5py.File(path, "a") as f:
        del f["MolIdIndexTable"]
        f.create_dataset("MolIdIndexTable", data=saved)
    stale = read_index_table(path)
    assert stale == StoreModel().append(MOLS[:30]).id_to_row()

    before = file_digest(path)
    store = Store(str(path), mode="r")
    quiet.clear()
    assert store.get_smiles_for_id(MOLS[50][0]) == MOLS[50][2]
    assert build_line_counts(quiet.take().out) == (1, 1)
    store.close()
    assert file_digest(path) == before  # "r" never writes it

    store = Store(str(path), mode="a")
    assert store.get_smiles_for_id(MOLS[50][0]) == MOLS[50][2]
    assert build_line_counts(quiet.take().out) == (1, 1)
    store.close()
    assert read_index_table(path) == StoreModel().append(MOLS[:30]).append(MOLS[30:]).id_to_row()


@pytest.mark.parametrize("method", ["get_smiles_for_id", "build_mol_id_to_index_map", "build_mol_id_index_table"])
@pytest.mark.parametrize("mode", ["r", "x"])
def test_read_only_store_never_writes_the_index_table(tmp_path, mode, method, quiet):
    path = tmp_path / "db.h5"
    create(path, MOLS).close()
    drop_index_table(path)
    before = file_digest(path)
    store = Store(str(path), mode=mode)
    quiet.clear()
    args = (MOLS[3][0],) if method == "get_smiles_for_id" else ()
    getattr(store, method)(*args)
    assert build_line_counts(quiet.take().out) == (1, 1)
    assert store.get_smiles_for_id(MOLS[3][0]) == MOLS[3][2]
    store.close()
    assert file_digest(path) == before
    assert read_index_table(path) is None


def test_repeated_ids_rebuild_at_each_opening(tmp_path, quiet):
    """A file whose ids repeat (written before ids were checked) never has a valid saved map."""
    path = tmp_path / "db.h5"
    create(path, MOLS[:25]).close()
    last_smiles = give_rows_the_ids_of_earlier_rows(path, 5)
    rows = read_molecule_table(path)
    last_row = {row[0]: index for index, row in enumerate(rows)}
    for _ in range(2):
        store = Store(str(path), mode="a")
        quiet.clear()
        for mol_id, smiles in last_smiles.items():
            assert store.get_smiles_for_id(mol_id) == smiles
        assert build_line_counts(quiet.take().out) == (1, 1)
        store.close()
        index = read_index_table(path)
        assert index == last_row
        assert len(index) == 20 < len(rows)


def test_empty_store_lookup(tmp_path, quiet):
    path = tmp_path / "db.h5"
    store = create(path)
    quiet.clear()
    assert store.get_smiles_for_id("anything") == ""
    captured = quiet.take()
    assert captured.err == not_found_line("anything")
    assert build_line_counts(captured.out) == (0, 0)
    store.close()
    with h5py.File(path, "r") as f:
        assert list(f.keys()) == []
