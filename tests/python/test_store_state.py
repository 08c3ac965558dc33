"""kelvaroLib.store_state describes a store file without loading it. The oracle is an h5py
reading of the same file: the package's own reading (bins, bins not marked clustered, the
store-wide threshold) plus the coverage rule of the loader and the checker (a bin marked
clustered whose clusters were made from fewer records than it holds is not clustered)."""

import pathlib

import h5py
import numpy as np
import pytest

import kelvaroLib
from helpers import SIGNATURE_ERROR, build_store, random_molecules_in_bins


def h5py_state(path):
    """(state as store_state should give it, bins the package's h5py reading calls unclustered)."""
    with h5py.File(path, "r") as f:
        bins = [int(p) for p in f["popCountArray"][()]] if "popCountArray" in f else []
        group = f.get("popCountBins")
        cfp_size = int(f.attrs["CFPSize"])
        marked, not_covered = [], []
        for p in bins:
            g = group.get(f"popCountBin_{p}") if group is not None else None
            if g is None or "innerClusteringThreshold" not in g.attrs:
                marked.append(p)
                continue
            rows = g["cfpData"].shape[0] if "cfpData" in g else 0
            clusters = g.get("clusters")
            members = clusters["fpArrayInCluster"].shape[0] if clusters is not None and "fpArrayInCluster" in clusters else 0
            if members > rows:
                covered = False
            elif "clusteredWords" in g.attrs:
                covered = int(g.attrs["clusteredWords"]) == rows
            else:
                popcount_words = g["cfpData"][()][cfp_size - 1 :: cfp_size] if rows else np.zeros(0)
                covered = np.count_nonzero(popcount_words) * cfp_size == members
            if not covered:
                not_covered.append(p)
        state = {
            "format_version": int(f.attrs.get("formatVersion", 1)),
            "bins": bins,
            "unclustered_bins": sorted(marked + not_covered),
            "threshold": float(f.attrs.get("innerClusteringThreshold", 0.0)),
            "molecules": f["MoleculeDataTable"].shape[0] if "MoleculeDataTable" in f else 0,
            "fp_params": f.attrs.get("fp_params", "not-found"),
            "columns": [(g.attrs["name"], g.attrs["type"])
                        for g in (f["MoleculeColumns"][f"column_{k}"] for k in range(len(f.get("MoleculeColumns", []))))],
            "shard_identity": f.attrs.get("shardIdentity", ""),
            "library_identity": f.attrs.get("libraryIdentity", ""),
        }
    return state, marked


MOLECULES = random_molecules_in_bins(11, [20, 20, 20, 31, 31, 40, 52, 52, 52, 52, 0])
LATE = random_molecules_in_bins(12, [20, 31, 63, 70], id_prefix="L")


def empty(path):
    kelvaroLib.FingerprintStore(str(path), mode="w", fp_params='{"type": "none"}').close()


def never_clustered(path):
    build_store(path, MOLECULES, cluster=False, fp_params='{"type": "x"}')


def clustered(path):
    build_store(path, MOLECULES, cluster_threshold=0.4, fp_params='{"type": "x"}')


def appended_after_clustering(path):
    clustered(path)
    store = kelvaroLib.FingerprintStore(str(path), mode="a")
    store.append_fingerprints(LATE)
    store.close()


def updated(path):
    clustered(path)
    store = kelvaroLib.FingerprintStore(str(path), mode="a")
    moved = random_molecules_in_bins(13, [44, 31])
    store.update_fingerprints([(MOLECULES[0][0], moved[0][1], "N"), (MOLECULES[5][0], moved[1][1], "O")])
    store.close()


def reclustered(path):
    appended_after_clustering(path)
    store = kelvaroLib.FingerprintStore(str(path), mode="a")
    store.redo_clustering_write(0.8)
    store.close()


def grow_records_behind_the_marks(f, p, drop_clustered_words):
    """A record added to a clustered bin by a writer that left its marks in place."""
    g = f["popCountBins"][f"popCountBin_{p}"]
    data = g["cfpData"]
    cfp_size = int(f.attrs["CFPSize"])
    record = data[:cfp_size].copy()
    record[0] = np.frombuffer(b"GHOST\0\0\0", dtype=np.uint64)[0]
    data.resize((data.shape[0] + cfp_size,))
    data[-cfp_size:] = record
    if drop_clustered_words:
        del g.attrs["clusteredWords"]


def partially_clustered(path):
    clustered(path)
    with h5py.File(path, "a") as f:
        grow_records_behind_the_marks(f, 20, False)
        grow_records_behind_the_marks(f, 52, True)


def without_clustered_words(path):
    clustered(path)
    with h5py.File(path, "a") as f:
        for p in (20, 31):
            del f["popCountBins"][f"popCountBin_{p}"].attrs["clusteredWords"]


def without_version_and_fp_params(path):
    clustered(path)
    with h5py.File(path, "a") as f:
        del f.attrs["formatVersion"]
        del f.attrs["fp_params"]


# name -> (maker, bins the core calls unclustered beyond the package's reading)
SCENARIOS = {
    "empty": (empty, []),
    "never clustered": (never_clustered, []),
    "clustered": (clustered, []),
    "appended after clustering": (appended_after_clustering, []),
    "updated": (updated, []),
    "reclustered at 0.8": (reclustered, []),
    "partially clustered": (partially_clustered, [20, 52]),
    "old clusters without clusteredWords": (without_clustered_words, []),
    "without formatVersion and fp_params": (without_version_and_fp_params, []),
}


@pytest.mark.parametrize("name", list(SCENARIOS))
def test_state_matches_an_h5py_reading(tmp_path, quiet, name):
    make, stricter = SCENARIOS[name]
    path = tmp_path / "store.h5"
    make(path)
    state = kelvaroLib.store_state(str(path))
    expected, package_unclustered = h5py_state(path)
    assert state == expected
    assert [type(state[k]) for k in ("format_version", "threshold", "molecules", "fp_params")] == [int, float, int, str]
    # What the package reads today, except for the bins whose clusters miss records.
    assert sorted(set(state["unclustered_bins"]) - set(package_unclustered)) == stricter
    assert set(package_unclustered) <= set(state["unclustered_bins"])
    store = kelvaroLib.FingerprintStore(str(path))
    assert state["molecules"] == store.num_mols
    assert state["fp_params"] == store.fp_params_json
    assert state["threshold"] == store.inner_clustering_threshold
    store.close()


def test_scenarios_reach_the_states_they_are_named_after(tmp_path, quiet):
    """Guards the table above: each kind of bin state occurs."""
    states = {}
    for name, (make, _) in SCENARIOS.items():
        path = tmp_path / (name.replace(" ", "_") + ".h5")
        make(path)
        states[name] = kelvaroLib.store_state(path)
    assert states["empty"]["bins"] == [] and states["empty"]["molecules"] == 0
    assert states["never clustered"]["unclustered_bins"] == states["never clustered"]["bins"] == [0, 20, 31, 40, 52]
    assert states["clustered"]["unclustered_bins"] == []
    assert states["appended after clustering"]["unclustered_bins"] == [20, 31, 63, 70]
    # Bin 40 lost its only molecule: clustering marks the emptied bin clustered like any other.
    assert states["updated"]["unclustered_bins"] == [] and 44 in states["updated"]["bins"]
    # Likewise bin 0, whose only fingerprint is empty, once clustered a second time.
    assert states["reclustered at 0.8"]["unclustered_bins"] == []
    assert states["reclustered at 0.8"]["threshold"] == pytest.approx(0.8)
    assert states["clustered"]["threshold"] == pytest.approx(0.4)
    assert states["without formatVersion and fp_params"]["format_version"] == 1
    assert states["without formatVersion and fp_params"]["fp_params"] == "not-found"
    assert states["clustered"]["format_version"] == 1
    assert states["clustered"]["molecules"] == len(MOLECULES)


def test_state_accepts_a_path_object(tmp_path, quiet):
    path = tmp_path / "store.h5"
    clustered(path)
    assert kelvaroLib.store_state(pathlib.Path(path)) == kelvaroLib.store_state(str(path))


def plain_hdf5(path):
    with h5py.File(path, "w") as f:
        f["data"] = np.arange(3)


def newer_version(path):
    clustered(path)
    with h5py.File(path, "a") as f:
        f.attrs["formatVersion"] = 3


def bins_out_of_order(path):
    clustered(path)
    with h5py.File(path, "a") as f:
        bins = f["popCountArray"][()]
        del f["popCountArray"]
        f["popCountArray"] = bins[::-1]


@pytest.mark.parametrize(
    "make, error, message",
    [
        (None, kelvaroLib.FileNotFoundError, "Database file not found"),
        (plain_hdf5, RuntimeError, SIGNATURE_ERROR),
        (newer_version, RuntimeError, "was written with store format version 3; this kelvaro reads versions up to 2"),
        (bins_out_of_order, RuntimeError, "popcounts are not in ascending order"),
    ],
    ids=["missing", "not a store", "newer version", "bin list out of order"],
)
def test_files_it_cannot_describe_raise(tmp_path, quiet, make, error, message):
    path = tmp_path / "store.h5"
    if make is not None:
        make(path)
    with pytest.raises(error) as info:
        kelvaroLib.store_state(str(path))
    assert message in str(info.value)
