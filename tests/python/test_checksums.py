"""Checksums on the store's datasets: every dataset of a new file carries HDF5's Fletcher32
filter (checked with h5py), a flipped byte in data a search reads is reported as damage, and files
written without checksums still open and search."""

import shutil

import h5py
import numpy as np
import pytest

import kelvaroLib

NBITS = 1024


def molecules(seed, count):
    rng = np.random.default_rng(seed)
    rows = rng.random((count, NBITS)) < 0.05
    return [(f"c{i}", "".join("1" if b else "0" for b in row), "CCO") for i, row in enumerate(rows)]


MOLS = molecules(5, 400)


@pytest.fixture(scope="module")
def store_path(tmp_path_factory):
    path = tmp_path_factory.mktemp("checksums") / "db.h5"
    store = kelvaroLib.FingerprintStore(str(path), mode="w")
    store.append_fingerprints(MOLS)
    store.redo_clustering_write(0.4)
    store.build_mol_id_index_table()
    store.close()
    return path


def datasets(path):
    found = {}

    def visit(name, obj):
        if isinstance(obj, h5py.Dataset):
            found[name] = (obj.fletcher32, obj.chunks, obj.maxshape, obj.shape, obj.compression)

    with h5py.File(path, "r") as f:
        f.visititems(visit)
    return found


def test_every_dataset_of_a_new_file_is_checksummed(store_path):
    found = datasets(store_path)
    assert {"MoleculeDataTable", "MolIdIndexTable", "popCountArray"} <= set(found)
    for name, (fletcher32, chunks, maxshape, shape, compression) in found.items():
        if shape == (0,):
            assert chunks is None, name  # an empty dataset stays contiguous
            continue
        assert fletcher32, name
        if name.endswith(("popCountArray", "clusterIDs")):
            assert chunks == shape and maxshape == shape, name  # one chunk, still fixed-size
        elif name.endswith("Table"):
            assert chunks == (1000,) and maxshape == (None,) and compression == "gzip", name
        else:
            assert maxshape == (None,) and compression is None, name
    with h5py.File(store_path, "r") as f:
        table = f["MoleculeDataTable"]
        assert table.attrs["CLASS"] == b"TABLE"
        assert [table.attrs[f"FIELD_{i}_NAME"] for i in range(4)] == [b"ID", b"popcount", b"fpIndex", b"SMILES"]
        assert table.dtype.itemsize == 1104


def flip_byte_in(path, dataset_name, offset_in_chunk=200):
    with h5py.File(path, "r") as f:
        position = f[dataset_name].id.get_chunk_info(0).byte_offset + offset_in_chunk
    with open(path, "r+b") as handle:
        handle.seek(position)
        byte = handle.read(1)[0]
        handle.seek(position)
        handle.write(bytes([byte ^ 0x10]))


def biggest_bin(path):
    with h5py.File(path, "r") as f:
        return max(f["popCountBins"], key=lambda n: f["popCountBins"][n]["cfpData"].shape[0])


@pytest.mark.parametrize("mode", ["memory", "memory-stepped", "disk"])
@pytest.mark.parametrize("dataset", ["clusters/fpArrayInCluster", "clusters/clusterFP"])
def test_flipped_byte_in_search_data_is_reported(store_path, tmp_path, mode, dataset):
    path = tmp_path / "damaged.h5"
    shutil.copy(store_path, path)
    name = f"popCountBins/{biggest_bin(path)}/{dataset}"
    flip_byte_in(path, name)
    query = MOLS[0][1]
    with pytest.raises(RuntimeError, match=f"cannot read /{name}: its data failed the checksum"):
        engine = kelvaroLib.FPSearchEngineBase(str(path), mode)
        # disk mode reads the members at search time; a query of every bit reaches every bin
        engine._search("1" * NBITS, 0.0, 10**6)
        engine._search(query, 0.0, 10**6)


def test_flipped_byte_in_the_molecule_table_is_reported(store_path, tmp_path):
    path = tmp_path / "damaged.h5"
    shutil.copy(store_path, path)
    flip_byte_in(path, "MoleculeDataTable", offset_in_chunk=50)
    with h5py.File(path, "a") as f:
        del f["MolIdIndexTable"]  # the id map must be read from the damaged table
    store = kelvaroLib.FingerprintStore(str(path), mode="r")
    with pytest.raises(RuntimeError, match="cannot read /MoleculeDataTable: its data failed the checksum"):
        store.build_mol_id_to_index_map()
    store.close()


def strip_checksums(path):
    """Rewrites every dataset without the Fletcher32 filter, as older writers made them."""
    with h5py.File(path, "a") as f:
        names = []
        f.visititems(lambda name, obj: names.append(name) if isinstance(obj, h5py.Dataset) else None)
        for name in names:
            ds = f[name]
            data, attrs = ds[()], dict(ds.attrs)
            chunked = ds.maxshape == (None,)
            chunks, compression = ds.chunks, ds.compression
            del f[name]
            new = f.create_dataset(name, data=data, maxshape=ds.maxshape if chunked else None,
                                   chunks=chunks if chunked else None, compression=compression)
            for key, value in attrs.items():
                new.attrs[key] = value


@pytest.mark.parametrize("mode", ["memory", "disk"])
def test_files_without_checksums_open_search_and_append(store_path, tmp_path, mode):
    path = tmp_path / "old.h5"
    shutil.copy(store_path, path)
    strip_checksums(path)
    assert not any(v[0] for v in datasets(path).values())
    queries = [m[1] for m in MOLS[:5]]
    reference = kelvaroLib.FPSearchEngineBase(str(store_path), mode)
    engine = kelvaroLib.FPSearchEngineBase(str(path), mode)
    assert engine._batch_search(queries, 0.3, 20) == reference._batch_search(queries, 0.3, 20)
    engine.close()
    reference.close()
    store = kelvaroLib.FingerprintStore(str(path), mode="a")
    store.append_fingerprints([("late", MOLS[1][1], "N")])
    store.perform_clustering_write()
    store.close()
    engine = kelvaroLib.FPSearchEngineBase(str(path), mode)
    assert ("late", 1.0) in engine._search(MOLS[1][1], 0.9, 10)
    engine.close()
