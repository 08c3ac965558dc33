"""Store files sized by their content, and files written with the older chunking and object formats.

The file must stay within 1.5 times the bytes it has to hold (every dataset's elements:
fingerprints in both layouts, cluster arrays, molecule table, counted uncompressed with h5py)
plus 16 KB of HDF5 bookkeeping per popcount bin, whatever the fingerprint length and the
number of bins, also after appends and re-clusterings in later sessions.
"""

import os

import h5py
import numpy as np
import pytest

import kelvaroLib
from helpers import assert_word_chunks, bits_with_popcount, make_molecules, random_smiles

Store = kelvaroLib.FingerprintStore
Engine = kelvaroLib.FPSearchEngineBase

PER_BIN_BYTES = 16 * 1024


def content_and_bins(path):
    content = 0
    with h5py.File(path, "r") as f:
        def visit(_name, obj):
            nonlocal content
            if isinstance(obj, h5py.Dataset):
                content += obj.size * obj.dtype.itemsize
        f.visititems(visit)
        bins = len(f["popCountBins"]) if "popCountBins" in f else 0
    return content, bins


def assert_within_bound(path, what=""):
    content, bins = content_and_bins(path)
    size = os.path.getsize(path)
    assert size <= 1.5 * content + PER_BIN_BYTES * max(bins, 1), (what, size, content, bins)


def one_per_bin(nbits, popcounts, prefix="B"):
    """One molecule per popcount, each in its own bin."""
    rng = np.random.default_rng(len(popcounts))
    return [(f"{prefix}{p}", bits_with_popcount(p, nbits, offset=p), random_smiles(rng)) for p in popcounts]


def quiet_cluster(store, capfd, threshold=None):
    if threshold is None:
        store.perform_clustering_write()
    else:
        store.redo_clustering_write(threshold)
    capfd.readouterr()


SHAPES = {
    "one fingerprint": lambda nbits: one_per_bin(nbits, [min(300, nbits // 2)]),
    "one per bin": lambda nbits: one_per_bin(nbits, list(range(1, min(nbits, 300) + 1))),
    "one bin of 400": lambda nbits: [(f"S{i}", bits_with_popcount(20, nbits, offset=3 * i), "CC") for i in range(400)],
    "random": lambda nbits: make_molecules(seed=nbits, count=500, nbits=nbits),
}


@pytest.mark.parametrize("nbits", [64, 1024, 2048, 4096])
@pytest.mark.parametrize("shape", sorted(SHAPES))
@pytest.mark.parametrize("mode", ["memory", "disk"])
def test_clustered_file_is_sized_by_its_content(tmp_path, capfd, nbits, shape, mode):
    path = tmp_path / "db.h5"
    store = Store(str(path), 63 if nbits == 2048 else 15, "w", nbits, "", "", 0.3, mode, False)
    store.append_fingerprints(SHAPES[shape](nbits))
    store.close()
    assert_within_bound(path, "appended")
    store = Store(str(path), 15, "a", nbits, "", "", 0.3, mode, False)
    quiet_cluster(store, capfd)
    store.close()
    assert_within_bound(path, "clustered")
    with h5py.File(path, "r") as f:
        cfp_size = int(f.attrs["CFPSize"])
        for group in f["popCountBins"].values():
            assert_word_chunks(group["cfpData"], cfp_size, written_once=False)
            for name in ("clusterFP", "fpArrayInCluster"):
                if "clusters" in group and name in group["clusters"]:
                    assert_word_chunks(group["clusters"][name], cfp_size, written_once=True)


def test_one_fingerprint_bin_has_one_small_chunk(tmp_path, capfd):
    path = tmp_path / "db.h5"
    store = Store(str(path), 63, "w", 2048, "", "", 0.3, "memory", False)
    store.append_fingerprints(one_per_bin(2048, [300]))
    quiet_cluster(store, capfd)
    store.close()
    with h5py.File(path, "r") as f:
        group = f["popCountBins/popCountBin_300"]
        for ds in (group["cfpData"], group["clusters/clusterFP"], group["clusters/fpArrayInCluster"]):
            assert ds.chunks == (41,), ds.name  # one 41-word compact fingerprint
            assert ds.fletcher32, ds.name
            assert ds.id.get_storage_size() == 41 * 8 + 4, ds.name  # the data and its checksum


def test_repeated_sessions_keep_the_file_within_bound(tmp_path, capfd):
    """Appends in many sessions (small bins growing into large ones, chunks rewritten on the way)
    and re-clusterings with other thresholds in later sessions: the space freed by rewritten
    objects is reused, the file stays within bound, and the content stays whole."""
    path = tmp_path / "db.h5"
    nbits = 1024
    Store(str(path), 15, "w", nbits, "", "", 0.3, "memory", False).close()
    expected = {}
    rng = np.random.default_rng(5)
    for session in range(12):
        count = 1 if session == 0 else 40 * session
        mols = [(f"G{session}_{i}", bits_with_popcount(int(rng.integers(30, 34)), nbits, offset=int(rng.integers(nbits))),
                 "C" * int(rng.integers(1, 30))) for i in range(count)]
        expected.update({m[0]: m[1] for m in mols})
        store = Store(str(path), 15, "a", nbits, "", "", 0.3, "memory", False)
        store.append_fingerprints(mols)
        store.close()
        assert_within_bound(path, f"append session {session}")
    for threshold in (0.3, 0.5, 0.2, 0.6, 0.3):
        store = Store(str(path), 15, "a", nbits, "", "", threshold, "memory", False)
        quiet_cluster(store, capfd, threshold)
        store.close()
        assert_within_bound(path, f"re-clustered at {threshold}")
    with h5py.File(path, "r") as f:
        cfp_size = int(f.attrs["CFPSize"])
        members = sum(g["clusters/fpArrayInCluster"].shape[0] // cfp_size for g in f["popCountBins"].values())
        for group in f["popCountBins"].values():
            assert_word_chunks(group["cfpData"], cfp_size, written_once=False)
    assert members == len(expected)
    engine = Engine(str(path), "memory")
    some = sorted(expected)[::37]
    for mol_id in some:
        hits = engine._search(expected[mol_id], 1.0, 1000)
        assert mol_id in [h[0] for h in hits], mol_id
    engine.close()


# ----------------------------------------------------------------- files in the older layout


def copy_attrs(source, target):
    for name in source.attrs:
        target.attrs.create(name, source.attrs[name], dtype=source.attrs.get_id(name).dtype)


def rewrite_in_old_layout(source_path, target_path):
    """The same store as written before chunks followed the data: every word dataset chunked at
    1000 compact fingerprints, groups and datasets in the earliest HDF5 object formats."""
    with h5py.File(source_path, "r") as src, h5py.File(target_path, "w", libver="earliest") as dst:
        copy_attrs(src, dst)
        cfp_size = int(src.attrs["CFPSize"])

        def copy_group(s, d):
            for name, obj in s.items():
                if isinstance(obj, h5py.Group):
                    child = d.create_group(name)
                    copy_attrs(obj, child)
                    copy_group(obj, child)
                elif name in ("cfpData", "clusterFP", "fpArrayInCluster"):
                    d.create_dataset(name, data=obj[()], dtype=np.uint64, maxshape=(None,),
                                     chunks=(cfp_size * 1000,))
                elif name in ("MoleculeDataTable", "MolIdIndexTable"):
                    src.copy(obj, d, name=name)
                else:
                    d.create_dataset(name, data=obj[()], dtype=obj.dtype)

        copy_group(src, dst)


def all_results(path, mode, queries):
    engine = Engine(str(path), mode)
    try:
        return [engine._search(bits, t, 50) for bits in queries for t in (0.3, 0.7)]
    finally:
        engine.close()


@pytest.mark.parametrize("nbits", [1024, 2048])
def test_files_in_the_older_layout_open_search_and_grow(tmp_path, capfd, nbits):
    mols = make_molecules(seed=3, count=300, nbits=nbits)
    new_path, old_path = tmp_path / "new.h5", tmp_path / "old.h5"
    store = Store(str(new_path), 15, "w", nbits, "", "", 0.3, "memory", False)
    store.append_fingerprints(mols)
    quiet_cluster(store, capfd)
    store.close()
    rewrite_in_old_layout(new_path, old_path)
    with h5py.File(old_path, "r") as f:
        cfp_size = int(f.attrs["CFPSize"])
        some_bin = next(iter(f["popCountBins"].values())).name
        assert f[some_bin]["cfpData"].chunks == (cfp_size * 1000,)

    queries = [m[1] for m in mols[::29]]
    for mode in ("memory", "memory-stepped", "disk"):
        assert all_results(old_path, mode, queries) == all_results(new_path, mode, queries), mode

    # Grow both the same way: old bins keep their chunking, new bins get the new one, and both
    # files keep answering alike.
    extra = make_molecules(seed=4, count=80, nbits=nbits, id_prefix="X")
    for path in (new_path, old_path):
        store = Store(str(path), 15, "a", nbits, "", "", 0.3, "memory", False)
        store.append_fingerprints(extra)
        quiet_cluster(store, capfd, 0.4)
        store.close()
    queries += [m[1] for m in extra[::9]]
    for mode in ("memory", "disk"):
        assert all_results(old_path, mode, queries) == all_results(new_path, mode, queries), mode
    with h5py.File(old_path, "r") as f, h5py.File(new_path, "r") as g:
        assert sorted(f["popCountBins"]) == sorted(g["popCountBins"])
        for name in f["popCountBins"]:
            np.testing.assert_array_equal(f["popCountBins"][name]["cfpData"][()],
                                          g["popCountBins"][name]["cfpData"][()])
        assert f[some_bin]["cfpData"].chunks == (cfp_size * 1000,)
