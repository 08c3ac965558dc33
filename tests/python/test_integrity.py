"""Damaged, stale and unclustered store files: every molecule is searched, damage is a
clean error and never a crash or a hang, and the store check reports (and repairs what
the fingerprint records determine).

Damage is made with h5py (or on the raw bytes) in small stores under tmp_path; what could
crash runs in a child process, so a crash or a hang fails the test instead of the run."""

import json
import os
import shutil
import subprocess
import sys
import threading

import h5py
import numpy as np
import pytest

import kelvaroLib
from helpers import (
    CFP_SIZE,
    FULL,
    bin_name,
    build_store,
    check_result,
    make_library,
    make_queries,
    reference_hits,
    reference_similarities,
)

MODES = ("memory", "memory-stepped", "disk")
SETTINGS = [(0.0, 10), (0.3, FULL), (0.7, 1), (0.5, 5)]
THRESHOLD_ATTR = "innerClusteringThreshold"


@pytest.fixture(scope="module")
def lib():
    return make_library(seed=4242, n_series=12, n_singletons=60, n_duplicates=3)


@pytest.fixture(scope="module")
def queries(lib):
    rows, texts = make_queries(lib, seed=7, n_stored=6, n_perturbed=6, n_random=3)
    sims, ids = reference_similarities(lib, rows)
    return texts, sims, ids


def check_searches(path, queries, mode):
    """Single and batch searches of every query against the brute force."""
    texts, sims, ids = queries
    engine = kelvaroLib.FPSearchEngineBase(path, mode)
    try:
        for threshold, limits in SETTINGS:
            batch = engine._batch_search(texts, threshold, limits)
            for k, text in enumerate(texts):
                hits = reference_hits(sims[k], ids, threshold)
                check_result(engine._search(text, threshold, limits), hits, limits, f"{mode} single {k}")
                check_result(batch[k], hits, limits, f"{mode} batch {k}")
    finally:
        engine.close()


def busiest_bins(path, count):
    with h5py.File(path, "r") as f:
        sizes = {int(n[len("popCountBin_"):]): g["cfpData"].shape[0] for n, g in f["popCountBins"].items()}
    return sorted(sizes, key=lambda p: (-sizes[p], p))[:count]


# ----------------------------------------------------------------- no molecule is invisible


def never_clustered(path, lib):
    build_store(path, lib, cluster=False)


def appended_after_clustering(path, lib):
    tuples = lib.tuples()
    build_store(path, tuples[: len(tuples) // 2])
    store = kelvaroLib.FingerprintStore(str(path), mode="a")
    store.append_fingerprints(tuples[len(tuples) // 2:])
    store.close()


def appended_keeping_the_threshold(path, lib):
    """A writer that appended without marking the bins as changed: the clusters cover
    only the older records although every bin carries its threshold."""
    tuples = lib.tuples()
    build_store(path, tuples[: len(tuples) // 2])
    with h5py.File(path, "r") as f:
        before = {n: g.attrs[THRESHOLD_ATTR] for n, g in f["popCountBins"].items()}
    store = kelvaroLib.FingerprintStore(str(path), mode="a")
    store.append_fingerprints(tuples[len(tuples) // 2:])
    store.close()
    with h5py.File(path, "a") as f:
        for name, group in f["popCountBins"].items():
            group.attrs.create(THRESHOLD_ATTR, before.get(name, f.attrs[THRESHOLD_ATTR]), dtype=np.float32)


def interrupted_clustering(path, lib):
    """A clustering run stopped inside two bins: threshold attribute gone, clusters group
    half written (no clusterIDs in one, clusterFP cut short in the other)."""
    build_store(path, lib)
    first, second = busiest_bins(path, 2)
    with h5py.File(path, "a") as f:
        for p in (first, second):
            del f["popCountBins"][bin_name(p)].attrs[THRESHOLD_ATTR]
        del f["popCountBins"][bin_name(first)]["clusters"]["clusterIDs"]
        clusters = f["popCountBins"][bin_name(second)]["clusters"]
        data = clusters["clusterFP"][()]
        del clusters["clusterFP"]
        clusters["clusterFP"] = data[: CFP_SIZE]


UNCLUSTERED = [never_clustered, appended_after_clustering, appended_keeping_the_threshold, interrupted_clustering]


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("scenario", UNCLUSTERED, ids=[s.__name__ for s in UNCLUSTERED])
def test_unclustered_molecules_are_searched(tmp_path, lib, queries, scenario, mode, quiet):
    path = str(tmp_path / "db.h5")
    scenario(path, lib)
    check_searches(path, queries, mode)
    assert "not covered by clusters" in quiet.take().err


@pytest.mark.parametrize("scenario", UNCLUSTERED, ids=[s.__name__ for s in UNCLUSTERED])
def test_clustering_run_covers_unclustered_molecules(tmp_path, lib, queries, scenario, quiet):
    """The next whole-store clustering run takes every record in, including the bins a
    stopped run left and the records a writer appended without marking their bins."""
    path = str(tmp_path / "db.h5")
    scenario(path, lib)
    report = kelvaroLib.check_store(path)
    assert report.notes or report.problems
    store = kelvaroLib.FingerprintStore(path, mode="a")
    store.perform_clustering_write()
    store.close()
    report = kelvaroLib.check_store(path)
    assert report.ok and report.problems == [] and report.notes == [], report.problems + report.notes
    with h5py.File(path, "r") as f:
        # each bin records how many record words its clusters were made from
        for name, group in f["popCountBins"].items():
            if "clusters" in group:
                assert group.attrs["clusteredWords"] == group["cfpData"].shape[0], name
    quiet.clear()
    check_searches(path, queries, "disk")
    assert "not covered by clusters" not in quiet.take().err


# ----------------------------------------------------------------- damage table


CHILD = r"""
import json, sys
import kelvaroLib
path, query, new_bits, update_id = sys.argv[1:5]
out = {}
def attempt(name, call):
    try:
        call()
        out[name] = "ok"
    except Exception as e:
        out[name] = type(e).__name__ + ": " + str(e)
def search(mode):
    engine = kelvaroLib.FPSearchEngineBase(path, mode)
    engine._search(query, 0.0, 1000000)
    engine._batch_search([query, query], 0.3, 10)
    engine.close()
for mode in ("memory", "memory-stepped", "disk"):
    attempt(mode, lambda: search(mode))
def update():
    store = kelvaroLib.FingerprintStore(path, mode="a")
    store.update_fingerprints([(update_id, new_bits, "C")])
    store.close()
attempt("update", update)
print(json.dumps(out))
"""


def run_child(path, query, new_bits, update_id):
    """Searches in every mode and one update, in a child process; the outcome of each."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.run(
        [sys.executable, "-c", CHILD, path, query, new_bits, update_id],
        capture_output=True, text=True, timeout=120, env=env,
    )
    assert proc.returncode == 0, f"the child died (status {proc.returncode}): {proc.stderr[-2000:]}"
    return json.loads(proc.stdout.strip().splitlines()[-1])


def replace(group, name, data):
    del group[name]
    group[name] = data


def popcount_array_rank2(f, p):
    replace(f, "popCountArray", f["popCountArray"][()].reshape(1, -1))
    return "rank 2"


def cluster_ids_rank2(f, p):
    clusters = f["popCountBins"][bin_name(p)]["clusters"]
    ids = clusters["clusterIDs"][()]
    replace(clusters, "clusterIDs", np.stack([ids, ids]))
    return "rank 2"


def cluster_ids_as_floats(f, p):
    clusters = f["popCountBins"][bin_name(p)]["clusters"]
    replace(clusters, "clusterIDs", clusters["clusterIDs"][()].astype(np.float32))
    return "not signed 32-bit integers"


def bin_listed_twice(f, p):
    bins = sorted(f["popCountArray"][()].tolist() + [p])
    replace(f, "popCountArray", np.array(bins, dtype=np.int32))
    return "listed twice"


def bin_missing_from_list(f, p):
    bins = [b for b in f["popCountArray"][()].tolist() if b != p]
    replace(f, "popCountArray", np.array(bins, dtype=np.int32))
    return "does not list " + bin_name(p)


def cluster_ends_all_zero(f, p):
    data = f["popCountBins"][bin_name(p)]["clusters"]["clusterFP"]
    words = data[()]
    words[::CFP_SIZE] = 0
    data[...] = words
    return "the clusters end at word 0"


def member_popcount_word_changed(f, p):
    data = f["popCountBins"][bin_name(p)]["clusters"]["fpArrayInCluster"]
    words = data[()]
    words[CFP_SIZE - 1] += np.uint64(1)
    data[...] = words
    return "popcount word"


def or_no_longer_covers(f, p):
    clusters = f["popCountBins"][bin_name(p)]["clusters"]
    cluster_fp, members = clusters["clusterFP"][()], clusters["fpArrayInCluster"][()]
    first_member = members[:CFP_SIZE]
    word = next(w for w in range(2, CFP_SIZE - 1) if first_member[w])
    lowest = int(first_member[word]) & -int(first_member[word])
    cluster_fp[word] &= ~np.uint64(lowest)
    clusters["clusterFP"][...] = cluster_fp
    return "does not cover"


def cfp_data_ragged(f, p):
    group = f["popCountBins"][bin_name(p)]
    data = group["cfpData"][()]
    del group["cfpData"]
    group.create_dataset("cfpData", data=data[:-3], maxshape=(None,), chunks=(CFP_SIZE * 10,))
    return "not a whole number of"


def huge_fp_size(f, p):
    f.attrs.create("fpSize", 2**30, dtype=np.int32)
    f.attrs.create("CFPPopCountIndex", 2**30 + 2, dtype=np.int32)
    f.attrs.create("CFPSize", 2**30 + 3, dtype=np.int32)
    return "invalid fingerprint layout"


def row_points_at_another_molecule(f, p):
    table = f["MoleculeDataTable"]
    rows = table[()]
    in_bin = np.flatnonzero(rows["popcount"] == p)
    a, b = in_bin[0], in_bin[1]
    rows["fpIndex"][a], rows["fpIndex"][b] = rows["fpIndex"][b], rows["fpIndex"][a]
    table[...] = rows
    return "does not hold that molecule"


# name -> (damage, repairable)
DAMAGE = {
    "popCountArray rank 2": (popcount_array_rank2, True),
    "clusterIDs rank 2": (cluster_ids_rank2, True),
    "clusterIDs as floats": (cluster_ids_as_floats, True),
    "bin listed twice": (bin_listed_twice, True),
    "bin missing from the list": (bin_missing_from_list, True),
    "cluster ends all 0": (cluster_ends_all_zero, True),
    "member popcount word changed": (member_popcount_word_changed, True),
    "cluster OR does not cover a member": (or_no_longer_covers, True),
    "cfpData not whole records": (cfp_data_ragged, False),
    "huge fpSize": (huge_fp_size, False),
    "row points at another molecule": (row_points_at_another_molecule, False),
}

# Steps that may succeed on a damage: an update re-clusters the bins it touches, which
# rewrites a damaged clusters group, and searches do not read the molecule table or (in disk
# mode) look inside a cluster's members before its OR lets them. The check reports them all.
REWRITTEN_BY_UPDATE = {"clusterIDs rank 2", "clusterIDs as floats", "cluster ends all 0",
                       "member popcount word changed", "cluster OR does not cover a member",
                       "bin missing from the list"}
MAY_PASS_UNSEEN = {name: {"update"} for name in REWRITTEN_BY_UPDATE}
MAY_PASS_UNSEEN["cluster OR does not cover a member"] = {"disk", "update"}
MAY_PASS_UNSEEN["row points at another molecule"] = {"memory", "memory-stepped", "disk"}


@pytest.fixture(scope="module")
def clustered_template(lib, tmp_path_factory):
    return build_store(tmp_path_factory.mktemp("integrity") / "clustered.h5", lib)


@pytest.mark.parametrize("name", list(DAMAGE))
def test_damaged_store_is_refused_and_reported(tmp_path, clustered_template, lib, queries, name):
    damage, repairable = DAMAGE[name]
    path = str(tmp_path / "db.h5")
    shutil.copyfile(clustered_template, path)
    p = busiest_bins(path, 1)[0]
    with h5py.File(path, "a") as f:
        expected = damage(f, p)
        update_id = next(r["ID"].decode() for r in f["MoleculeDataTable"][()] if r["popcount"] == p)
    checked = str(tmp_path / "checked.h5")  # the child's update may rewrite what it damaged
    shutil.copyfile(path, checked)
    texts = queries[0]
    outcome = run_child(path, texts[0], texts[1], update_id)
    for step, result in outcome.items():
        if result == "ok":
            assert step in MAY_PASS_UNSEEN.get(name, ()), f"{step} did not notice the damage"
        else:
            assert result.startswith("RuntimeError: "), f"{step}: {result}"
            assert expected in result, f"{step}: {result}"

    report = kelvaroLib.check_store(checked)
    assert not report.ok and report.problems, f"the check did not report: {name}"
    repaired = kelvaroLib.check_store(checked, repair=True)
    if not repairable:
        assert not repaired.ok and repaired.not_repaired
        return
    assert repaired.repaired, repaired.problems
    assert repaired.ok and repaired.not_repaired == [], repaired.not_repaired
    assert kelvaroLib.check_store(checked).problems == []
    for mode in MODES:
        check_searches(checked, queries, mode)


def damaged_bytes(path, how):
    with open(path, "rb") as f:
        raw = bytearray(f.read())
    if how == "truncated and zero padded":
        raw[len(raw) // 2:] = bytes(len(raw) - len(raw) // 2)
    elif how == "link name changed":
        at = raw.find(b"popCountBins")
        assert at > 0
        raw[at + 3] ^= 0x01
    with open(path, "wb") as f:
        f.write(bytes(raw))


@pytest.mark.parametrize("how", ["truncated and zero padded", "link name changed"])
def test_damaged_bytes_never_open_as_an_empty_store(tmp_path, clustered_template, queries, how):
    path = str(tmp_path / "db.h5")
    shutil.copyfile(clustered_template, path)
    damaged_bytes(path, how)
    texts = queries[0]
    outcome = run_child(path, texts[0], texts[1], "nobody")
    for step in MODES:
        assert outcome[step] != "ok", f"{step} searched a damaged file as if it were whole"
        assert outcome[step].split(":")[0] in ("RuntimeError", "FileNotFoundError"), outcome[step]
    assert outcome["update"] != "ok"
    assert not kelvaroLib.check_store(path).ok


def test_tampered_id_map_is_reported_and_repaired(tmp_path, clustered_template, quiet):
    path = str(tmp_path / "db.h5")
    shutil.copyfile(clustered_template, path)
    store = kelvaroLib.FingerprintStore(path, mode="a")
    store.build_mol_id_index_table()
    store.close()
    with h5py.File(path, "a") as f:
        table = f["MolIdIndexTable"]
        rows = table[()]
        rows["index"][[0, 1]] = rows["index"][[1, 0]]
        table[...] = rows
    report = kelvaroLib.check_store(path)
    assert any("MolIdIndexTable" in p for p in report.problems), report.problems
    repaired = kelvaroLib.check_store(path, repair=True)
    assert repaired.ok and any("MolIdIndexTable" in r for r in repaired.repaired)
    with h5py.File(path, "r") as f:
        ids = [r["ID"] for r in f["MoleculeDataTable"][()]]
        for r in f["MolIdIndexTable"][()]:
            assert ids[r["index"]] == r["ID"]


def test_check_of_a_sound_store_and_of_a_missing_file(tmp_path, clustered_template):
    report = kelvaroLib.check_store(clustered_template)
    assert report.ok and report.problems == [] and report.notes == [] and report.repaired == []
    missing = str(tmp_path / "missing.h5")
    with pytest.raises(kelvaroLib.FileNotFoundError) as info:
        kelvaroLib.check_store(missing)
    assert str(info.value) == f"Database file not found: '{missing}'"


def test_update_on_ragged_records_does_not_hang(tmp_path, clustered_template, queries):
    """Clustering a bin whose record dataset is not whole records used to loop forever."""
    path = str(tmp_path / "db.h5")
    shutil.copyfile(clustered_template, path)
    p = busiest_bins(path, 1)[0]
    with h5py.File(path, "a") as f:
        cfp_data_ragged(f, p)
        update_id = next(r["ID"].decode() for r in f["MoleculeDataTable"][()] if r["popcount"] == p)
    outcome = run_child(path, queries[0][0], queries[0][1], update_id)  # the child's timeout catches a hang
    assert "not a whole number of" in outcome["update"]


# ----------------------------------------------------------------- the engine's own store and close()


@pytest.mark.parametrize("mode", MODES)
def test_engine_store_cannot_be_unloaded_or_closed(clustered_template, queries, mode):
    texts, sims, ids = queries
    engine = kelvaroLib.FPSearchEngineBase(clustered_template, mode)
    store = engine.fp_store
    for call in (lambda: store.load_data_in_memory(True), lambda: store.load_data_in_memory(False), store.close):
        with pytest.raises(RuntimeError, match="belongs to a search engine"):
            call()
    hits = reference_hits(sims[0], ids, 0.3)
    check_result(engine._search(texts[0], 0.3, FULL), hits, FULL)
    check_result(engine._batch_search(texts[:1], 0.3, FULL)[0], hits, FULL)
    assert store.num_mols == engine.num_mols
    engine.close()
    assert engine.fp_store is None


@pytest.mark.parametrize("mode", MODES)
def test_close_while_threads_search(clustered_template, queries, mode):
    """close() waits for the searches in progress; the searches after it raise, and the
    ones that finished returned exact results."""
    texts, sims, ids = queries
    engine = kelvaroLib.FPSearchEngineBase(clustered_template, mode)
    started = threading.Barrier(5)
    outcomes = [[] for _ in range(4)]

    def worker(k):
        started.wait()
        try:
            while True:
                outcomes[k].append((k, engine._batch_search(texts, 0.3, FULL)))
                outcomes[k].append((k, [engine._search(texts[k], 0.3, FULL)]))
        except RuntimeError as e:
            outcomes[k].append(str(e))

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    started.wait()
    engine.close()
    for t in threads:
        t.join(timeout=60)
        assert not t.is_alive()
    for k, log in enumerate(outcomes):
        assert log[-1] == "cannot search: the search engine is closed", log[-1]
        for _, results in log[:-1]:
            if len(results) == 1:
                check_result(results[0], reference_hits(sims[k], ids, 0.3), FULL)
            else:
                for q, result in enumerate(results):
                    check_result(result, reference_hits(sims[q], ids, 0.3), FULL)
