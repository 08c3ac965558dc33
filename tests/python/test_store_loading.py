"""Loading a store into memory, and the loader's refusal of inconsistent files.

The inconsistent files are made with h5py, either by removing objects from a
clustered store or by writing small "clusters" groups by hand into a store that
was never clustered."""

import shutil

import h5py
import numpy as np
import pytest

import kelvaroLib
from helpers import (
    StoreModel,
    bin_name,
    bits_with_popcount,
    file_digest,
    inconsistency_message,
    random_molecules_in_bins,
)

Store = kelvaroLib.FingerprintStore

# A few well-filled bins keep the files small: every bin costs three chunked datasets.
MOLS = random_molecules_in_bins(seed=5150, popcounts=[0] + [48] * 6 + [51] * 4 + [55] * 3)
CFP = 19  # CFPSize of the default layout


def build(path, mols=MOLS, cluster=True):
    store = Store(str(path), mode="w")
    store.append_fingerprints(mols)
    if cluster:
        store.perform_clustering_write()
    store.close()
    return StoreModel().append(mols)


def busiest_bin(model):
    return max((p for p in model.bins if p > 0), key=lambda p: len(model.bins[p]))


# ----------------------------------------------------------------- ways to reach the loader


# Each returns the number of molecules the loaded engine or store reports.


def via_engine(mode):
    def load(path):
        engine = kelvaroLib.FPSearchEngineBase(str(path), mode)
        try:
            return engine.num_mols
        finally:
            engine.close()

    load.__name__ = f"via_engine_{mode.replace('-', '_')}"
    return load


def via_store(only_cluster_fps):
    def load(path):
        store = Store(str(path), mode="r")
        try:
            store.load_data_in_memory(only_cluster_fps)
            return store.num_mols
        finally:
            store.close()

    load.__name__ = "via_store_clusters_only" if only_cluster_fps else "via_store_full"
    return load


LOADERS = [via_engine("memory"), via_engine("memory-stepped"), via_engine("disk"), via_store(False), via_store(True)]


# ----------------------------------------------------------------- damage done with h5py


def drop_cluster_ids(f, p):
    del f["popCountBins"][bin_name(p)]["clusters"]["clusterIDs"]
    return "clusterIDs"


def drop_cluster_fp(f, p):
    del f["popCountBins"][bin_name(p)]["clusters"]["clusterFP"]
    return "clusterFP"


def drop_member_array(f, p):
    del f["popCountBins"][bin_name(p)]["clusters"]["fpArrayInCluster"]
    return "fpArrayInCluster"


def drop_bin_group(f, p):
    del f["popCountBins"][bin_name(p)]
    return bin_name(p)


def drop_bin_group_zero(f, p):
    del f["popCountBins"][bin_name(0)]
    return bin_name(0)


def drop_all_bins(f, p):
    del f["popCountBins"]
    return "popCountBins"


CLUSTERED_DAMAGE = [drop_cluster_ids, drop_cluster_fp, drop_member_array, drop_bin_group,
                    drop_bin_group_zero, drop_all_bins]


def hand_written_group(f, p, datasets, finished=True):
    """A clusters group written by hand into bin p. finished=True also sets the bin's
    threshold attribute, which marks a clustering run that completed: without it the
    group is not trusted and the bin is searched from its records."""
    group = f["popCountBins"][bin_name(p)]
    clusters = group.create_group("clusters")
    for name, data in datasets.items():
        clusters.create_dataset(name, data=data)
    if finished:
        group.attrs.create("innerClusteringThreshold", f.attrs["innerClusteringThreshold"], dtype=np.float32)


def one_cluster_datasets(f, p):
    """A correct one-cluster group holding every compact fingerprint of bin p."""
    members = f["popCountBins"][bin_name(p)]["cfpData"][()]
    cfps = members.reshape(-1, CFP)
    cluster = np.zeros(CFP, dtype=np.uint64)
    cluster[0] = members.size
    cluster[2:18] = np.bitwise_or.reduce(cfps[:, 2:18], axis=0)
    cluster[18] = sum(bin(int(w)).count("1") for w in cluster[2:18])
    return {
        "clusterIDs": np.array([0], dtype=np.int32),
        "clusterFP": cluster,
        "fpArrayInCluster": members,
    }


def ids_without_fingerprints(f, p):
    hand_written_group(f, p, {"clusterIDs": np.array([0, 1], dtype=np.int32)})
    return "clusterFP"


def ids_and_members_only(f, p):
    full = one_cluster_datasets(f, p)
    del full["clusterFP"]
    hand_written_group(f, p, full)
    return "clusterFP"


def ids_and_cluster_fp_only(f, p):
    full = one_cluster_datasets(f, p)
    del full["fpArrayInCluster"]
    hand_written_group(f, p, full)
    return "fpArrayInCluster"


def empty_clusters_group(f, p):
    hand_written_group(f, p, {})
    return "clusterIDs"


def members_without_ids(f, p):
    full = one_cluster_datasets(f, p)
    del full["clusterIDs"]
    hand_written_group(f, p, full)
    return "clusterIDs"


HAND_WRITTEN_DAMAGE = [ids_without_fingerprints, ids_and_members_only, ids_and_cluster_fp_only,
                       empty_clusters_group, members_without_ids]


@pytest.fixture(scope="module")
def templates(tmp_path_factory):
    """Store files built once per module: MOLS clustered and not clustered."""
    folder = tmp_path_factory.mktemp("templates")
    result = {}
    for clustered in (True, False):
        path = folder / f"clustered-{clustered}.h5"
        result[clustered] = (path, build(path, cluster=clustered))
    return result


def copy_of(templates, tmp_path, clustered):
    source, model = templates[clustered]
    path = tmp_path / "db.h5"
    shutil.copyfile(source, path)
    return path, model


def damaged_store(templates, tmp_path, damage, clustered):
    path, model = copy_of(templates, tmp_path, clustered)
    with h5py.File(path, "a") as f:
        missing = damage(f, busiest_bin(model))
    return path, missing


@pytest.mark.parametrize("loader", LOADERS)
@pytest.mark.parametrize(
    "damage, clustered",
    [(d, True) for d in CLUSTERED_DAMAGE] + [(d, False) for d in HAND_WRITTEN_DAMAGE],
    ids=[d.__name__ for d in CLUSTERED_DAMAGE + HAND_WRITTEN_DAMAGE],
)
def test_inconsistent_file_is_refused(templates, tmp_path, damage, clustered, loader):
    path, missing = damaged_store(templates, tmp_path, damage, clustered)
    before = file_digest(path)
    with pytest.raises(RuntimeError) as excinfo:
        loader(path)
    assert str(excinfo.value) == inconsistency_message(missing)
    assert file_digest(path) == before


def short_cluster_fp(f, p):
    full = one_cluster_datasets(f, p)
    full["clusterFP"] = full["clusterFP"][:-1]
    hand_written_group(f, p, full)


def two_ids_one_cluster_fp(f, p):
    full = one_cluster_datasets(f, p)
    full["clusterIDs"] = np.array([0, 1], dtype=np.int32)
    hand_written_group(f, p, full)


def members_end_beyond_array(f, p):
    full = one_cluster_datasets(f, p)
    full["clusterFP"][0] += CFP
    hand_written_group(f, p, full)


def members_end_inside_a_record(f, p):
    full = one_cluster_datasets(f, p)
    full["clusterFP"][0] -= 1
    hand_written_group(f, p, full)


@pytest.mark.parametrize("loader", LOADERS)
@pytest.mark.parametrize(
    "damage", [short_cluster_fp, two_ids_one_cluster_fp, members_end_beyond_array, members_end_inside_a_record]
)
def test_cluster_records_that_do_not_fit_are_refused(templates, tmp_path, damage, loader):
    path, model = copy_of(templates, tmp_path, False)
    with h5py.File(path, "a") as f:
        damage(f, busiest_bin(model))
    with pytest.raises(RuntimeError, match="inconsistencies in h5 file. Please rebuild the file!"):
        loader(path)


@pytest.mark.parametrize("mode", ["a", "x"])
@pytest.mark.parametrize(
    "damage, clustered",
    [(drop_cluster_ids, True), (drop_all_bins, True), (ids_without_fingerprints, False)],
    ids=["clusterIDs", "popCountBins", "clusterFP"],
)
def test_loading_outside_read_mode_does_nothing(templates, tmp_path, damage, clustered, mode):
    # The damage would make a real load fail: that these loads return shows they read nothing.
    path, _ = damaged_store(templates, tmp_path, damage, clustered)
    before = file_digest(path)
    store = Store(str(path), mode=mode)
    assert store.load_data_in_memory(False) is None
    assert store.load_data_in_memory(True) is None
    assert store.num_mols == len(MOLS)
    store.close()
    assert file_digest(path) == before


def test_load_requires_its_argument(templates, tmp_path):
    path, _ = copy_of(templates, tmp_path, True)
    store = Store(str(path), mode="r")
    with pytest.raises(TypeError):
        store.load_data_in_memory()
    store.load_data_in_memory(True)
    store.load_data_in_memory(False)  # a second load replaces the first
    store.close()


@pytest.mark.parametrize("loader", LOADERS)
@pytest.mark.parametrize("clustered", [True, False])
def test_consistent_files_load(templates, tmp_path, loader, clustered):
    path, _ = copy_of(templates, tmp_path, clustered)
    before = file_digest(path)
    assert loader(path) == len(MOLS)
    assert file_digest(path) == before


@pytest.mark.parametrize("loader", LOADERS)
def test_store_without_bins_loads(tmp_path, loader):
    path = tmp_path / "db.h5"
    Store(str(path), mode="w").close()
    before = file_digest(path)
    assert loader(path) == 0
    assert file_digest(path) == before


@pytest.mark.parametrize("loader", LOADERS)
def test_empty_cluster_ids_load_as_a_bin_without_clusters(templates, tmp_path, loader):
    path, model = copy_of(templates, tmp_path, False)
    with h5py.File(path, "a") as f:
        hand_written_group(f, busiest_bin(model), {"clusterIDs": np.zeros(0, dtype=np.int32)})
    before = file_digest(path)
    assert loader(path) == len(MOLS)
    assert file_digest(path) == before


@pytest.mark.parametrize("mode", ["memory", "memory-stepped", "disk"])
def test_hand_written_clusters_are_searched(tmp_path, mode):
    """A bin clustered by hand (one cluster holding all its molecules) is loaded
    and searched; the other, unclustered bin is searched from its records."""
    path = tmp_path / "db.h5"
    mols = [(f"h{k}", bits_with_popcount(6, offset=k), f"C{k}") for k in range(4)]
    mols.append(("other", bits_with_popcount(9), "O"))
    build(path, mols, cluster=False)
    with h5py.File(path, "a") as f:
        hand_written_group(f, 6, one_cluster_datasets(f, 6))
    engine = kelvaroLib.FPSearchEngineBase(str(path), mode)
    assert engine.num_mols == 5
    assert engine._search(mols[2][1], 1.0, 10) == [("h2", 1.0)]
    assert engine._search(mols[4][1], 1.0, 10) == [("other", 1.0)]
    hits = engine._search(mols[0][1], 0.0, 10)
    assert sorted(h[0] for h in hits) == ["h0", "h1", "h2", "h3", "other"]
    engine.close()
