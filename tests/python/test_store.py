"""FingerprintStore lifecycle: creation, root attributes, reopening, the file
signature, the info text, closing and the refusal of bad arguments."""

import os

import h5py
import numpy as np
import pytest

import kelvaroLib
from helpers import (
    FLOAT_ATTRS,
    INT_ATTRS,
    MAGIC_KEY,
    MAGIC_VALUE,
    READ_ONLY_INFO_WARNING,
    ROOT_ATTRS,
    SIGNATURE_ERROR,
    STRING_ATTRS,
    StoreModel,
    check_bin_clusters,
    file_digest,
    make_molecules,
    read_molecule_table,
)

Store = kelvaroLib.FingerprintStore

MOLS = make_molecules(seed=31, count=12, nbits=1024)


def make_filled_store(path, **kwargs):
    """A closed store with MOLS appended; returns its model."""
    kwargs.setdefault("mode", "w")
    store = Store(str(path), **kwargs)
    store.append_fingerprints(MOLS)
    store.close()
    return StoreModel().append(MOLS)


def file_state(path):
    stat = os.stat(path)
    return path.read_bytes(), stat.st_mtime_ns


def attr_type(f, name):
    return f.attrs.get_id(name).get_type()


# ----------------------------------------------------------------- creation and root attributes


def test_defaults_create_15_char_ids_and_1024_bits(tmp_path):
    path = tmp_path / "db.h5"
    store = Store(str(path), mode="w")
    assert store.mol_id_max_chars == 15
    assert store.fp_bits_size == 1024
    assert store.inner_clustering_threshold == pytest.approx(0.15)
    assert store.fp_params_json == ""
    assert store.info == ""
    assert store.num_mols == 0
    assert store.magic_number_exists()
    store.close()
    with h5py.File(path, "r") as f:
        assert set(f.attrs) == ROOT_ATTRS
        assert list(f.keys()) == []  # no table, no popCountArray, no popCountBins


def test_root_attribute_types(tmp_path):
    path = tmp_path / "db.h5"
    Store(str(path), mode="w", fp_params='{"radius": 2}', info="lib v1").close()
    with h5py.File(path, "r") as f:
        assert set(f.attrs) == ROOT_ATTRS
        for name in ROOT_ATTRS:
            assert f.attrs.get_id(name).shape == (), name  # scalar dataspace
        for name in STRING_ATTRS:
            t = attr_type(f, name)
            assert isinstance(t, h5py.h5t.TypeStringID), name
            assert t.is_variable_str(), name
        for name in INT_ATTRS:
            t = attr_type(f, name)
            assert isinstance(t, h5py.h5t.TypeIntegerID), name
            assert t.get_size() == 4 and t.get_sign() == h5py.h5t.SGN_2, name
        for name in FLOAT_ATTRS:
            t = attr_type(f, name)
            assert isinstance(t, h5py.h5t.TypeFloatID) and t.get_size() == 4, name
        assert f.attrs[MAGIC_KEY] == MAGIC_VALUE
        assert f.attrs["fp_params"] == '{"radius": 2}'
        assert f.attrs["info"] == "lib v1"


@pytest.mark.parametrize(
    "mol_id_max_chars, fp_bits, expected",
    [
        # (molIdOffset, fpSize, CFPPopCountIndex, CFPSize)
        (15, 1024, (2, 16, 18, 19)),
        (63, 2048, (8, 32, 40, 41)),
        (20, 1024, (2, 16, 18, 19)),  # 21 // 8 id words, not 3
        (7, 64, (1, 1, 2, 3)),
        (23, 512, (3, 8, 11, 12)),
        (8, 4096, (1, 64, 65, 66)),
    ],
)
def test_layout_attributes(tmp_path, mol_id_max_chars, fp_bits, expected):
    path = tmp_path / "db.h5"
    store = Store(str(path), mol_id_max_chars, "w", fp_bits, "p", "i", 0.35, "memory", False)
    assert store.fp_bits_size == fp_bits
    assert store.mol_id_max_chars == mol_id_max_chars
    assert store.inner_clustering_threshold == float(np.float32(0.35))
    store.close()
    with h5py.File(path, "r") as f:
        got = tuple(int(f.attrs[n]) for n in ("molIdOffset", "fpSize", "CFPPopCountIndex", "CFPSize"))
        assert got == expected
        assert int(f.attrs["molIdMaxLength"]) == mol_id_max_chars
        threshold = f.attrs["innerClusteringThreshold"]
        assert threshold.dtype == np.float32 and threshold == np.float32(0.35)


@pytest.mark.parametrize(
    "kwargs",
    [
        dict(filename=None, fpSize=2048, mode="w"),
        dict(mode="w", fpSize=2048, filename=None),
        dict(cluster_parallel=True, cluster_mode="disk", cluster_threshold=0.4, info="I",
             fp_params="P", fpSize=2048, mode="w", mol_id_max_chars=31, filename=None),
    ],
)
def test_keywords_in_any_order(tmp_path, kwargs):
    path = tmp_path / "db.h5"
    kwargs["filename"] = str(path)
    store = Store(**kwargs)
    assert store.fp_bits_size == 2048
    assert store.mol_id_max_chars == kwargs.get("mol_id_max_chars", 15)
    assert store.info == kwargs.get("info", "")
    assert store.fp_params_json == kwargs.get("fp_params", "")
    store.close()
    with h5py.File(path, "r") as f:
        assert int(f.attrs["fpSize"]) == 32


def test_mode_w_truncates_an_existing_store(tmp_path):
    path = tmp_path / "db.h5"
    make_filled_store(path)
    store = Store(str(path), mode="w", info="fresh")
    assert store.num_mols == 0
    store.close()
    with h5py.File(path, "r") as f:
        assert list(f.keys()) == []
        assert f.attrs["info"] == "fresh"


def test_text_attributes_round_trip_unicode(tmp_path):
    path = tmp_path / "db.h5"
    params = '{"type": "Morgan", "radius": 2, "note": "çé ü ☃"}'
    Store(str(path), mode="w", fp_params=params, info="Bibliothek ö").close()
    store = Store(str(path))
    assert store.fp_params_json == params
    assert store.info == "Bibliothek ö"
    store.close()


# ----------------------------------------------------------------- refused arguments


BAD_CREATE_ARGS = [
    dict(mol_id_max_chars=6),
    dict(mol_id_max_chars=0),
    dict(mol_id_max_chars=-15),
    dict(mol_id_max_chars=64),
    dict(fpSize=1000),
    dict(fpSize=0),
    dict(fpSize=-1024),
    dict(fpSize=63),
    dict(fpSize=1088 + 1),
    dict(cluster_mode="gpu"),
    dict(cluster_mode=""),
    dict(cluster_mode="Memory"),
]


@pytest.mark.parametrize("kwargs", BAD_CREATE_ARGS)
def test_bad_creation_arguments_leave_existing_file_untouched(tmp_path, kwargs):
    path = tmp_path / "db.h5"
    model = make_filled_store(path)
    before = file_state(path)
    with pytest.raises(ValueError):
        Store(str(path), mode="w", **kwargs)
    assert file_state(path) == before
    store = Store(str(path), mode="r")
    assert store.num_mols == len(model.rows)
    store.close()


@pytest.mark.parametrize("kwargs", BAD_CREATE_ARGS)
def test_bad_creation_arguments_create_no_file(tmp_path, kwargs):
    path = tmp_path / "db.h5"
    with pytest.raises(ValueError):
        Store(str(path), mode="w", **kwargs)
    assert not path.exists()


@pytest.mark.parametrize("cluster_mode", ["gpu", "", "DISK"])
def test_bad_cluster_mode_in_append_mode_leaves_file_untouched(tmp_path, cluster_mode):
    path = tmp_path / "db.h5"
    make_filled_store(path)
    before = file_state(path)
    with pytest.raises(ValueError):
        Store(str(path), mode="a", cluster_mode=cluster_mode)
    assert file_state(path) == before


def test_fpsize_1000_is_refused_with_a_message(tmp_path):
    with pytest.raises(ValueError, match="fpSize"):
        Store(str(tmp_path / "db.h5"), mode="w", fpSize=1000)


@pytest.mark.parametrize("cluster_mode", ["memory", "disk"])
def test_valid_cluster_modes_are_accepted(tmp_path, cluster_mode):
    # Accepted in both opening modes, and used: what each store appends gets clustered.
    path = tmp_path / "db.h5"
    for mode, mols in (("w", MOLS[:6]), ("a", MOLS[6:])):
        store = Store(str(path), mode=mode, cluster_mode=cluster_mode)
        store.append_fingerprints(mols)
        store.perform_clustering_write()
        store.close()
    with h5py.File(path, "r") as f:
        members = [m for p in f["popCountArray"][()] for m in check_bin_clusters(f, int(p), 0.15)]
    assert sorted(members) == sorted(m[0] for m in MOLS if "1" in m[1])


# ----------------------------------------------------------------- reopening


@pytest.mark.parametrize("mode", ["a", "r", "x"])
def test_reopen_takes_everything_from_the_file(tmp_path, mode):
    path = tmp_path / "db.h5"
    store = Store(str(path), 31, "w", 512, "params-31", "info-31", 0.4, "memory", False)
    store.close()
    before = file_digest(path)
    store = Store(str(path), 63, mode, 2048, "other params", "other info", 0.9, "disk", True)
    assert store.mol_id_max_chars == 31
    assert store.fp_bits_size == 512
    assert store.inner_clustering_threshold == float(np.float32(0.4))
    assert store.fp_params_json == "params-31"
    assert store.info == "info-31"
    assert store.num_mols == 0
    store.close()
    assert file_digest(path) == before


def test_append_after_reopen_uses_the_file_layout(tmp_path):
    path = tmp_path / "db.h5"
    Store(str(path), 31, "w", 512).close()
    mols = make_molecules(seed=5, count=6, nbits=512)
    store = Store(str(path), 15, "a", 2048)
    store.append_fingerprints(mols)
    store.close()
    model = StoreModel(31, 512).append(mols)
    assert model.cfp_size == 13
    assert read_molecule_table(path) == model.rows
    with h5py.File(path, "r") as f:
        for popcount in model.popcounts():
            data = f[f"popCountBins/popCountBin_{popcount}/cfpData"]
            assert data[()].tolist() == model.cfp_data(popcount)
            assert data.chunks == (13 * 1000,)


def test_default_mode_is_read_only(tmp_path, quiet):
    path = tmp_path / "db.h5"
    model = make_filled_store(path)
    before = file_digest(path)
    store = Store(str(path))
    assert store.num_mols == len(model.rows)
    assert store.set_info("changed") is False
    with pytest.raises(RuntimeError):
        store.append_fingerprints(MOLS[:1])
    quiet.clear()
    store.perform_clustering_write()
    assert quiet.take().out == "Inner clustering not allowed!\n"
    store.close()
    assert file_digest(path) == before


@pytest.mark.parametrize("mode", ["r", "a", "x"])
def test_missing_file_is_an_error(tmp_path, mode):
    """The store and the search engine report a missing file alike."""
    path = tmp_path / "missing.h5"
    with pytest.raises(kelvaroLib.FileNotFoundError) as excinfo:
        Store(str(path), mode=mode)
    assert isinstance(excinfo.value, FileNotFoundError)
    assert str(excinfo.value) == f"Database file not found: '{path}'"
    assert not path.exists()


def test_two_stores_on_one_file(tmp_path):
    """Closing one store of a file leaves another store of the same file working."""
    path = tmp_path / "db.h5"
    model = make_filled_store(path)
    first = Store(str(path), mode="r")
    second = Store(str(path), mode="r")
    engine = kelvaroLib.FPSearchEngineBase(str(path))
    mol_id = model.rows[-1][0]
    assert first.get_smiles_for_id(mol_id) == model.smiles_of(mol_id)
    first.close()
    assert second.get_smiles_for_id(mol_id) == model.smiles_of(mol_id)
    assert second.magic_number_exists()
    engine.close()
    second.load_data_in_memory(False)
    assert second.get_smiles_for_id(model.rows[0][0]) == model.smiles_of(model.rows[0][0])
    second.close()


@pytest.mark.parametrize("mode", ["r", "a"])
def test_file_that_is_not_hdf5_is_an_error(tmp_path, mode):
    path = tmp_path / "text.h5"
    path.write_text("not an HDF5 file\n")
    with pytest.raises(RuntimeError):
        Store(str(path), mode=mode)
    assert path.read_text() == "not an HDF5 file\n"


# ----------------------------------------------------------------- the file signature


def drop_magic(f):
    del f.attrs[MAGIC_KEY]


def alter_magic(f):
    f.attrs[MAGIC_KEY] = MAGIC_VALUE[:-1] + "5"


def truncate_magic(f):
    f.attrs[MAGIC_KEY] = MAGIC_VALUE[:20]


def extend_magic(f):
    f.attrs[MAGIC_KEY] = MAGIC_VALUE + " "


def magic_as_fixed_bytes(f):
    # Same characters in a fixed-length string attribute.
    f.attrs.create(MAGIC_KEY, np.bytes_(MAGIC_VALUE.encode()))


SIGNATURE_DAMAGE = [drop_magic, alter_magic, truncate_magic, extend_magic]


@pytest.mark.parametrize("damage", SIGNATURE_DAMAGE)
@pytest.mark.parametrize("mode", ["r", "a"])
def test_damaged_signature_is_refused(tmp_path, damage, mode):
    path = tmp_path / "db.h5"
    make_filled_store(path)
    with h5py.File(path, "a") as f:
        damage(f)
    before = file_digest(path)
    with pytest.raises(RuntimeError) as excinfo:
        Store(str(path), mode=mode)
    assert str(excinfo.value) == SIGNATURE_ERROR
    assert file_digest(path) == before


@pytest.mark.parametrize("damage", SIGNATURE_DAMAGE)
def test_damaged_signature_opens_read_only_with_unknown_mode(tmp_path, damage):
    path = tmp_path / "db.h5"
    model = make_filled_store(path, info="kept")
    with h5py.File(path, "a") as f:
        damage(f)
    before = file_digest(path)
    store = Store(str(path), mode="x")
    assert store.magic_number_exists() is False
    assert store.num_mols == len(model.rows)
    assert store.info == "kept"
    assert store.fp_bits_size == 1024
    assert store.set_info("new") is False
    with pytest.raises(RuntimeError):
        store.append_fingerprints(MOLS[:1])
    with pytest.raises(RuntimeError):
        store.set_magic_number()  # the file is read-only
    store.close()
    assert file_digest(path) == before


def drop_attr(name):
    def damage(f):
        del f.attrs[name]
    damage.__name__ = f"drop_{name}"
    return damage


def set_attr(name, value):
    def damage(f):
        f.attrs.create(name, value, dtype=np.int32)
    damage.__name__ = f"set_{name}_{value}"
    return damage


LAYOUT_DAMAGE = [
    drop_attr("fpSize"),
    drop_attr("molIdOffset"),
    drop_attr("CFPSize"),
    drop_attr("CFPPopCountIndex"),
    set_attr("fpSize", 0),
    set_attr("molIdOffset", 0),
    set_attr("CFPSize", 20),
    set_attr("CFPPopCountIndex", 17),
]


@pytest.mark.parametrize("damage", LAYOUT_DAMAGE, ids=[d.__name__ for d in LAYOUT_DAMAGE])
def test_damaged_layout_attributes_are_refused_for_writing(tmp_path, damage):
    path = tmp_path / "db.h5"
    make_filled_store(path)
    with h5py.File(path, "a") as f:
        damage(f)
    before = file_digest(path)
    with pytest.raises(RuntimeError, match="invalid fingerprint layout"):
        Store(str(path), mode="a")
    assert file_digest(path) == before


def test_missing_attributes_read_as_zero_and_not_found(tmp_path):
    path = tmp_path / "db.h5"
    model = make_filled_store(path, fp_params="P", info="I")
    with h5py.File(path, "a") as f:
        for name in ("fpSize", "molIdMaxLength", "innerClusteringThreshold", "fp_params", "info"):
            del f.attrs[name]
    store = Store(str(path), mode="r")
    assert store.fp_bits_size == 0
    assert store.mol_id_max_chars == 0
    assert store.inner_clustering_threshold == 0.0
    assert store.fp_params_json == "not-found"
    assert store.info == "not-found"
    assert store.num_mols == len(model.rows)
    store.close()


def test_plain_hdf5_file_is_refused(tmp_path):
    path = tmp_path / "plain.h5"
    with h5py.File(path, "w") as f:
        f.attrs["info"] = "someone else's file"
        f["data"] = np.arange(10)
    for mode in ("r", "a"):
        with pytest.raises(RuntimeError) as excinfo:
            Store(str(path), mode=mode)
        assert str(excinfo.value) == SIGNATURE_ERROR


def test_fixed_length_signature_with_right_text(tmp_path):
    """The signature is compared as text: a fixed-length attribute holding the
    same characters is still the signature."""
    path = tmp_path / "db.h5"
    make_filled_store(path)
    with h5py.File(path, "a") as f:
        magic_as_fixed_bytes(f)
    store = Store(str(path), mode="r")
    assert store.magic_number_exists()
    store.close()


def test_set_magic_number_rewrites_the_signature(tmp_path):
    path = tmp_path / "db.h5"
    store = Store(str(path), mode="w")
    assert store.set_magic_number() is True
    assert store.magic_number_exists() is True
    store.close()
    with h5py.File(path, "r") as f:
        assert f.attrs[MAGIC_KEY] == MAGIC_VALUE
        assert attr_type(f, MAGIC_KEY).is_variable_str()
        assert set(f.attrs) == ROOT_ATTRS


# ----------------------------------------------------------------- info


@pytest.mark.parametrize("mode", ["w", "a"])
def test_set_info_persists(tmp_path, mode):
    path = tmp_path / "db.h5"
    make_filled_store(path, info="old")
    store = Store(str(path), mode=mode)
    assert store.set_info("abc") is True
    assert store.info == "abc"
    assert store.set_info("abc, then more") is True
    store.close()
    with h5py.File(path, "r") as f:
        assert f.attrs["info"] == "abc, then more"
        assert attr_type(f, "info").is_variable_str()
        assert set(f.attrs) == ROOT_ATTRS
    store = Store(str(path), mode="r")
    assert store.info == "abc, then more"
    store.close()


@pytest.mark.parametrize("mode", ["r", "x"])
def test_set_info_read_only_returns_false(tmp_path, quiet, mode):
    path = tmp_path / "db.h5"
    make_filled_store(path, info="old")
    before = file_digest(path)
    store = Store(str(path), mode=mode)
    quiet.clear()
    assert store.set_info("abc") is False
    assert quiet.take().err == READ_ONLY_INFO_WARNING
    assert store.info == "old"
    store.close()
    assert file_digest(path) == before


# ----------------------------------------------------------------- closing


def test_close_twice_and_properties_after_close(tmp_path):
    path = tmp_path / "db.h5"
    store = Store(str(path), 23, "w", 512, "P", "I", 0.5, "memory", False)
    store.append_fingerprints(make_molecules(seed=8, count=5, nbits=512))
    expected = (store.fp_params_json, store.info, store.mol_id_max_chars, store.fp_bits_size,
                store.inner_clustering_threshold, store.num_mols)
    assert expected == ("P", "I", 23, 512, 0.5, 5)
    store.close()
    store.close()
    after = (store.fp_params_json, store.info, store.mol_id_max_chars, store.fp_bits_size,
             store.inner_clustering_threshold, store.num_mols)
    assert after == expected
    # The file is released: h5py can open it for writing.
    with h5py.File(path, "a") as f:
        assert f["MoleculeDataTable"].shape == (5,)


FILE_OPERATIONS = [
    ("set_info", ("x",)),
    ("append_fingerprints", ([("N1", "1" * 20, "C")],)),
    ("update_fingerprints", ([("M000", "1" * 20, "C")],)),
    ("perform_clustering_write", ()),
    ("redo_clustering_write", (0.5,)),
    ("magic_number_exists", ()),
    ("set_magic_number", ()),
    ("get_smiles_for_id", ("M000",)),
    ("build_mol_id_to_index_map", ()),
    ("build_mol_id_index_table", ()),
    ("load_data_in_memory", (False,)),
]


@pytest.mark.parametrize("name, args", FILE_OPERATIONS, ids=[op[0] for op in FILE_OPERATIONS])
@pytest.mark.parametrize("mode", ["a", "r"])
def test_file_operations_after_close_raise(tmp_path, name, args, mode):
    path = tmp_path / "db.h5"
    make_filled_store(path)
    before = file_digest(path)
    store = Store(str(path), mode=mode)
    store.close()
    with pytest.raises(RuntimeError):
        getattr(store, name)(*args)
    assert file_digest(path) == before


def test_dropping_an_open_store_releases_the_file(tmp_path):
    path = tmp_path / "db.h5"
    store = Store(str(path), mode="w")
    store.append_fingerprints(MOLS)
    del store
    assert len(read_molecule_table(path)) == len(MOLS)
