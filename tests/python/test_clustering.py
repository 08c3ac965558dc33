"""Inner clustering of the popcount bins, checked through the file it writes.

Every bin's "clusters" group is read back with h5py and compared with an independent
leader-clustering reference written here with NumPy, and with invariants that follow from
the file layout alone (OR fingerprints, member ranges, verbatim member copies). The drivers
(whole-store run, re-clustering with a new threshold, read-only and CUDA stores, append and
update followed by clustering) are checked through the file, the progress lines on standard
output and a search for every stored molecule.
"""

import math
import os
import re

import h5py
import numpy as np
import pytest

import kelvaroLib
from helpers import (
    CLUSTERING_END,
    CLUSTERING_START,
    STATS_LINE,
    build_store,
    cfp_records,
    check_bin_clusters,
    file_digest,
    popcount_rows,
    read_layout,
    same_float32,
    text_with_bits,
)

CHUNK_FPS = 1000  # compact fingerprints read per chunk; the list is sorted after chunks 0, 10, 20, ...

CUDA_MESSAGE = "CUDA mode requested but binary is built without USE_CUDA"


# ---------------------------------------------------------------- data helpers


def swap_bits(rng, base, pool, k):
    """base with k of its bits replaced by k bits of pool (same popcount)."""
    kept = rng.choice(base, len(base) - k, replace=False)
    added = rng.choice(pool, k, replace=False)
    return np.concatenate([kept, added])


def small_bins_molecules(seed, nbits, popcounts, with_empty=True):
    """A few families of near-identical fingerprints per popcount, noise, exact duplicates."""
    rng = np.random.default_rng(seed)
    fps = []
    for p in popcounts:
        for _ in range(3):
            base = rng.choice(nbits, p, replace=False)
            rest = np.setdiff1d(np.arange(nbits), base)
            pool = rng.choice(rest, min(4, len(rest)), replace=False)
            fps.append(base)
            for _ in range(int(rng.integers(2, 7))):
                fps.append(swap_bits(rng, base, pool, int(rng.integers(1, 3))))
        for _ in range(4):
            fps.append(rng.choice(nbits, p, replace=False))
    for i in rng.choice(len(fps), 4, replace=False):
        fps.append(fps[i].copy())  # exact duplicates under other ids
    order = rng.permutation(len(fps))
    molecules = [(f"m{k}", text_with_bits(fps[i], nbits), f"C{k}") for k, i in enumerate(order)]
    if with_empty:
        molecules.append(("zero", "0" * nbits, "[He]"))  # popcount 0: stored, never clustered
    return molecules


def chunked_bin_molecules(seed=20240611):
    """2500 fingerprints of popcount 24 in one bin (chunks of 1000, 1000, 500).

    Families A..E (24 base bits + 6 pool bits each, disjoint). Chunk 0: the founders A, B, C, D, E
    in that order, 4 A members, 600 B members, 2 D and 2 E members, noise. After the sort that
    follows chunk 0, B (601) leads A (5), and D precedes E (both 3, stable order). Chunk 1: A-B
    bridges (match both A and B; the sorted list sends them to B), D-E bridges (to D), 900 C
    members (C outgrows B, but no sort follows chunk 1). Chunk 2: B-C bridges (to B, which is
    still ahead of C), A members, noise.
    """
    rng = np.random.default_rng(seed)
    nbits, p = 256, 24
    perm = rng.permutation(nbits)
    fam = {name: (perm[i * 30: i * 30 + 24], perm[i * 30 + 24: i * 30 + 30]) for i, name in enumerate("ABCDE")}

    def member(name):
        base, pool = fam[name]
        return swap_bits(rng, base, pool, 2)

    def bridge(x, y):
        return np.concatenate([rng.choice(fam[x][0], 12, replace=False), rng.choice(fam[y][0], 12, replace=False)])

    def noise():
        return rng.choice(nbits, p, replace=False)

    def shuffled(items):
        return [items[i] for i in rng.permutation(len(items))]

    founders = [fam[name][0] for name in "ABCDE"]
    chunk0 = shuffled([member("A") for _ in range(4)] + [member("B") for _ in range(600)]
                      + [member("D") for _ in range(2)] + [member("E") for _ in range(2)]
                      + [noise() for _ in range(387)])
    chunk1 = shuffled([bridge("A", "B") for _ in range(60)] + [bridge("D", "E") for _ in range(6)]
                      + [member("C") for _ in range(900)] + [noise() for _ in range(34)])
    chunk2 = shuffled([bridge("B", "C") for _ in range(60)] + [member("A") for _ in range(40)]
                      + [noise() for _ in range(400)])
    fps = founders + chunk0 + chunk1 + chunk2
    assert len(fps) == 2500 and all(len(set(f.tolist())) == p for f in fps)
    return [(f"c{k}", text_with_bits(f, nbits), "C") for k, f in enumerate(fps)]


def many_clusters_molecules(seed=777):
    """2200 fingerprints of popcount 24: 1200 unrelated ones (1200 singleton clusters at
    threshold 0.25), then 800 that each take 12 bits of two earlier ones (Tanimoto 1/3 with
    both, so they match several clusters of a list of more than 1000), then 200 unrelated."""
    rng = np.random.default_rng(seed)
    nbits, p = 256, 24
    noise = [rng.choice(nbits, p, replace=False) for _ in range(1200)]
    fps = list(noise)
    for _ in range(800):
        i, j = rng.choice(1200, 2, replace=False)
        only_i = np.setdiff1d(noise[i], noise[j])
        only_j = np.setdiff1d(noise[j], noise[i])
        if len(only_i) < 12 or len(only_j) < 12:
            fps.append(noise[i].copy())
            continue
        fps.append(np.concatenate([rng.choice(only_i, 12, replace=False), rng.choice(only_j, 12, replace=False)]))
    fps += [rng.choice(nbits, p, replace=False) for _ in range(200)]
    return [(f"n{k}", text_with_bits(f, nbits), "C") for k, f in enumerate(fps)]


# ---------------------------------------------------------------- file helpers


def create_store(path, threshold, mode="memory", parallel=False, mol_id_max_chars=15, fp_bits=256):
    return kelvaroLib.FingerprintStore(str(path), mol_id_max_chars=mol_id_max_chars, mode="w", fpSize=fp_bits,
                                       cluster_threshold=threshold, cluster_mode=mode, cluster_parallel=parallel)


def build_clustered(path, molecules, threshold, mode="memory", parallel=False, mol_id_max_chars=15, fp_bits=256):
    return build_store(path, molecules, threshold, mode, mol_id_max_chars=mol_id_max_chars, fpSize=fp_bits,
                       cluster_parallel=parallel)


def bin_names(f):
    return [f"popCountBin_{p}" for p in f["popCountArray"][()]]


def popcount_of(name):
    return int(name.split("_")[1])


def read_bin_cfp(path, popcount):
    """(compact fingerprints of one bin as rows, layout) of a closed store file."""
    with h5py.File(path, "r") as f:
        layout = read_layout(f)
        return cfp_records(f, popcount), layout


def read_clusters(group):
    """(clusterFP, fpArrayInCluster, clusterIDs) as stored, or None where absent."""
    c = group["clusters"]
    get = lambda name: c[name][()] if name in c else None  # noqa: E731
    return get("clusterFP"), get("fpArrayInCluster"), get("clusterIDs")


def stats_lines(out):
    return [line for line in out.splitlines() if STATS_LINE.match(line)]


def driver_lines(out):
    return [line for line in out.splitlines()
            if line == CLUSTERING_START or CLUSTERING_END.match(line) or STATS_LINE.match(line)]


def assert_framed(lines):
    assert lines[0] == CLUSTERING_START
    m = CLUSTERING_END.match(lines[-1])
    assert m, lines[-1]
    assert float(m.group(1)) >= 0.0


# ---------------------------------------------------------------- independent reference


def leader_reference(cfp, layout, threshold, sort_after=lambda k: k % 10 == 0, reverse_ties=False, stats=None):
    """Leader clustering of one bin, given its compact fingerprints in file order.

    A fingerprint joins the first cluster of the current list with
    float32(common) >= float32(union) * float32(threshold), otherwise founds a new one; empty
    slots are skipped; after chunk k (when sort_after(k)) the list is sorted by member count,
    largest first, keeping the order of equal counts (or reversing it, for contrast runs).
    Returns [(or_words, [slot, ...]), ...] in final list order.
    """
    mo, fs, pi = layout["molIdOffset"], layout["fpSize"], layout["CFPPopCountIndex"]
    n = cfp.shape[0]
    thr = np.float32(threshold)
    ors = np.zeros((max(n, 1), fs), dtype=np.uint64)
    orpop = np.zeros(max(n, 1), dtype=np.int64)
    members = []
    order = []
    for k, start in enumerate(range(0, n, CHUNK_FPS)):
        for s in range(start, min(start + CHUNK_FPS, n)):
            fpop = int(cfp[s, pi])
            if fpop == 0:
                continue
            f = cfp[s, mo:mo + fs]
            hit = -1
            if order:
                idx = np.asarray(order)
                common = popcount_rows(ors[idx] & f)
                union = orpop[idx] + fpop - common
                ok = np.flatnonzero(common.astype(np.float32) >= union.astype(np.float32) * thr)
                if ok.size:
                    hit = int(idx[ok[0]])
                if stats is not None and ok.size > 1 and len(order) > 1000:
                    stats["multi_match_over_1000"] = stats.get("multi_match_over_1000", 0) + 1
                if stats is not None and ok.size and ok[0] >= 1000:
                    # only these reach the threads: the first 1000 clusters are probed serially
                    stats["first_match_beyond_1000"] = stats.get("first_match_beyond_1000", 0) + 1
            if hit >= 0:
                ors[hit] |= f
                orpop[hit] = int(popcount_rows(ors[hit])[0])
                members[hit].append(s)
            else:
                ors[len(members)] = f
                orpop[len(members)] = fpop
                order.append(len(members))
                members.append([s])
        if sort_after(k) and order:
            if reverse_ties:
                order = sorted(order, key=lambda c: (-len(members[c]), -c))
            else:
                order = sorted(order, key=lambda c: -len(members[c]))  # sorted() is stable
    if stats is not None:
        stats["clusters"] = len(order)
    return [(ors[c].copy(), members[c]) for c in order]


def expected_arrays(cfp, layout, clusters):
    """clusterFP, fpArrayInCluster and clusterIDs that a bin with these clusters must hold."""
    mo, pi, size = layout["molIdOffset"], layout["CFPPopCountIndex"], layout["CFPSize"]
    cluster_fp = np.zeros((len(clusters), size), dtype=np.uint64)
    end = 0
    for k, (words, slots) in enumerate(clusters):
        end += len(slots) * size
        cluster_fp[k, 0] = end
        cluster_fp[k, mo:pi] = words
        cluster_fp[k, pi] = popcount_rows(words)[0]
    members = [cfp[slots] for _, slots in clusters]
    fp_array = np.concatenate(members).reshape(-1) if members else np.zeros(0, dtype=np.uint64)
    return cluster_fp.reshape(-1), fp_array, np.arange(len(clusters), dtype=np.int32)


def assert_bin_matches_reference(f, name, threshold):
    layout = read_layout(f)
    group = f["popCountBins"][name]
    cfp = cfp_records(f, popcount_of(name))
    clusters = leader_reference(cfp, layout, threshold)
    if "clusters" not in group:
        assert clusters == [], f"{name}: no clusters group although the bin has live fingerprints"
        return clusters
    exp_fp, exp_members, exp_ids = expected_arrays(cfp, layout, clusters)
    got_fp, got_members, got_ids = read_clusters(group)
    np.testing.assert_array_equal(got_ids, exp_ids)
    if clusters:
        np.testing.assert_array_equal(got_fp, exp_fp, err_msg=f"{name}: clusterFP differs from the reference")
        np.testing.assert_array_equal(got_members, exp_members,
                                      err_msg=f"{name}: fpArrayInCluster differs from the reference")
    return clusters


def check_store(path, threshold, reference=True):
    """Invariants (and the reference, when asked) for every bin with a live fingerprint."""
    with h5py.File(path, "r") as f:
        layout = read_layout(f)
        for name in bin_names(f):
            cfp = cfp_records(f, popcount_of(name))
            check_bin_clusters(f, popcount_of(name), threshold)
            if reference:
                assert_bin_matches_reference(f, name, threshold)
            if not np.any(cfp[:, layout["CFPPopCountIndex"]]) and "clusters" in f["popCountBins"][name]:
                assert len(f["popCountBins"][name]["clusters/clusterIDs"]) == 0


def clustering_snapshot(path, with_addresses=False):
    """Everything clustering writes, as bytes, per bin; with the objects' file addresses when
    asked (a rewritten "clusters" group lands at a new address even with the same content)."""
    snap = {}
    with h5py.File(path, "r") as f:
        for name in bin_names(f):
            g = f["popCountBins"][name]
            entry = {"attr": g.attrs["innerClusteringThreshold"].tobytes()
                     if "innerClusteringThreshold" in g.attrs else None}
            if "clusters" in g:
                if with_addresses:
                    entry["address"] = h5py.h5o.get_info(g["clusters"].id).addr
                for ds in ("clusterFP", "fpArrayInCluster", "clusterIDs"):
                    if ds in g["clusters"]:
                        d = g["clusters"][ds]
                        entry[ds] = (d.dtype.str, d[()].tobytes())
            snap[name] = entry
    return snap


# ---------------------------------------------------------------- reference against the file

SMALL_LAYOUTS = [
    pytest.param(15, 256, [20, 21, 33], id="ids15-256bits"),
    pytest.param(31, 192, [12, 40], id="ids31-192bits"),
    pytest.param(7, 64, [9, 10], id="ids7-64bits"),
]


@pytest.mark.parametrize("mode", ["memory", "disk"])
@pytest.mark.parametrize("threshold", [0.0, -0.25, 0.3, 0.55, 0.8, 1.0, 1.5, math.nan])
@pytest.mark.parametrize("id_chars,fp_bits,popcounts", SMALL_LAYOUTS)
def test_small_bins_match_reference(tmp_path, quiet, mode, threshold, id_chars, fp_bits, popcounts):
    molecules = small_bins_molecules(seed=fp_bits * 7 + id_chars, nbits=fp_bits, popcounts=popcounts)
    path = build_clustered(tmp_path / "s.h5", molecules, threshold, mode=mode,
                           mol_id_max_chars=id_chars, fp_bits=fp_bits)
    out = quiet.take().out
    check_store(path, threshold)

    with h5py.File(path, "r") as f:
        expected_lines = []
        for name in bin_names(f):
            cfp = cfp_records(f, popcount_of(name))
            n_clusters = len(f["popCountBins"][name]["clusters/clusterIDs"])
            expected_lines.append(f"PopCount: {name.split('_')[1]}; No. of FPs: {len(cfp)}; "
                                  f"No. of clusters: {n_clusters}")
    lines = driver_lines(out)
    assert_framed(lines)
    assert lines[1:-1] == expected_lines


@pytest.mark.parametrize("mode", ["memory", "disk"])
@pytest.mark.parametrize("threshold,kind", [
    (0.0, "one"), (-0.25, "one"), (-math.inf, "one"),
    (1.0, "identical"),
    (1.0000001, "singletons"), (1.5, "singletons"), (math.inf, "singletons"), (math.nan, "singletons"),
])
def test_threshold_extremes(tmp_path, mode, threshold, kind):
    molecules = small_bins_molecules(seed=5, nbits=256, popcounts=[16, 17])
    path = build_clustered(tmp_path / "x.h5", molecules, threshold, mode=mode)
    check_store(path, threshold, reference=False)
    with h5py.File(path, "r") as f:
        layout = read_layout(f)
        mo, pi, size = layout["molIdOffset"], layout["CFPPopCountIndex"], layout["CFPSize"]
        for name in bin_names(f):
            g = f["popCountBins"][name]
            cfp = cfp_records(f, popcount_of(name))
            live_slots = np.flatnonzero(cfp[:, pi])
            _, fp_array, ids = read_clusters(g)
            if len(live_slots) == 0:
                assert len(ids) == 0
                continue
            cluster_fp = g["clusters/clusterFP"][()].reshape(-1, size)
            ends = cluster_fp[:, 0].astype(np.int64) // size
            starts = np.concatenate([[0], ends[:-1]])
            members = fp_array.reshape(-1, size)
            if kind == "one":
                assert len(ids) == 1
                np.testing.assert_array_equal(members, cfp[live_slots])
            elif kind == "singletons":
                assert len(ids) == len(live_slots)
                np.testing.assert_array_equal(members, cfp[live_slots])
                np.testing.assert_array_equal(cluster_fp[:, mo:], cfp[live_slots][:, mo:])
            else:
                distinct = {cfp[s, mo:pi].tobytes() for s in live_slots}
                assert len(ids) == len(distinct)
                seen = set()
                for k in range(len(ids)):
                    block = members[starts[k]:ends[k]]
                    key = cluster_fp[k, mo:pi].tobytes()
                    assert key not in seen
                    seen.add(key)
                    assert all(row[mo:pi].tobytes() == key for row in block)
                    # members of a cluster keep their cfpData order
                    positions = [int(np.flatnonzero((cfp == row).all(axis=1))[0]) for row in block]
                    assert positions == sorted(positions)


def test_chunked_bin_sort_order_matches_reference(tmp_path):
    molecules = chunked_bin_molecules()
    path = build_clustered(tmp_path / "c.h5", molecules, 0.25)
    with h5py.File(path, "r") as f:
        layout = read_layout(f)
        assert bin_names(f) == ["popCountBin_24"]
        cfp = cfp_records(f, 24)
        ref = leader_reference(cfp, layout, 0.25)

        # The data does what it was built for: the order of the list matters, and only a stable
        # sort after chunk 0 (none after chunks 1 and 2) gives this clustering.
        shape = lambda clusters: [tuple(slots) for _, slots in clusters]  # noqa: E731
        assert shape(ref) != shape(leader_reference(cfp, layout, 0.25, sort_after=lambda k: False))
        assert shape(ref) != shape(leader_reference(cfp, layout, 0.25, sort_after=lambda k: True))
        assert shape(ref) != shape(leader_reference(cfp, layout, 0.25, reverse_ties=True))
        position = {slots[0]: k for k, (_, slots) in enumerate(ref)}
        sizes = {slots[0]: len(slots) for _, slots in ref}
        assert position[1] < position[0], "B (founded second) is ahead of A after the first sort"
        assert sizes[2] > sizes[1] and position[1] < position[2], "C outgrew B without being sorted ahead"

        check_bin_clusters(f, 24, 0.25)
        assert_bin_matches_reference(f, "popCountBin_24", 0.25)


def test_memory_and_disk_write_identical_clusters(tmp_path):
    molecules = chunked_bin_molecules() + small_bins_molecules(seed=11, nbits=256, popcounts=[10, 30])
    snaps = {}
    for mode in ("memory", "disk"):
        path = build_clustered(tmp_path / f"{mode}.h5", molecules, 0.25, mode=mode)
        check_store(path, 0.25, reference=False)
        snaps[mode] = clustering_snapshot(path)
    clustered = {name for name, e in snaps["memory"].items() if "clusterFP" in e}
    assert "popCountBin_24" in clustered and len(clustered) >= 3
    for name in clustered:
        assert snaps["disk"][name] == snaps["memory"][name], name
    assert snaps["disk"].keys() == snaps["memory"].keys()


@pytest.mark.skipif(os.environ.get("OMP_CANCELLATION", "").lower() in ("true", "1"),
                    reason="with OpenMP cancellation the parallel search may take another matching cluster")
def test_parallel_search_over_1000_clusters_equals_serial(tmp_path):
    molecules = many_clusters_molecules()
    runs = [("memory", False), ("memory", True), ("disk", True)]
    snaps = []
    for mode, parallel in runs:
        path = build_clustered(tmp_path / f"{mode}-{parallel}.h5", molecules, 0.25, mode=mode, parallel=parallel)
        snaps.append(clustering_snapshot(path))
    with h5py.File(tmp_path / "memory-False.h5", "r") as f:
        layout = read_layout(f)
        cfp = cfp_records(f, 24)
        stats = {}
        leader_reference(cfp, layout, 0.25, stats=stats)
        assert stats["clusters"] > 1000
        assert stats.get("multi_match_over_1000", 0) > 100, "later fingerprints must match several clusters"
        assert stats.get("first_match_beyond_1000", 0) >= 20, "the shared part of the list must hold matches"
        check_bin_clusters(f, 24, 0.25)
        assert_bin_matches_reference(f, "popCountBin_24", 0.25)
    assert snaps[1] == snaps[0]
    assert snaps[2] == snaps[0]


# ---------------------------------------------------------------- empty bins and vacated slots


@pytest.mark.parametrize("mode", ["memory", "disk"])
def test_popcount_zero_bin_gets_empty_clustering(tmp_path, quiet, mode):
    path = tmp_path / "z.h5"
    store = create_store(path, 0.5, mode=mode)
    store.append_fingerprints([("z1", "0" * 256, "[He]"), ("z2", "0" * 256, "[Ne]"),
                               ("a", text_with_bits(range(5), 256), "C")])
    quiet.clear()
    store.perform_clustering_write()
    out = quiet.take().out
    store.close()
    assert stats_lines(out) == ["PopCount: 0; No. of FPs: 2; No. of clusters: 0",
                                "PopCount: 5; No. of FPs: 1; No. of clusters: 1"]
    with h5py.File(path, "r") as f:
        g = f["popCountBins/popCountBin_0"]
        assert same_float32(g.attrs["innerClusteringThreshold"], 0.5)
        assert list(g["clusters/clusterIDs"][()]) == []
        assert g["clusters/clusterIDs"].dtype == np.int32
        assert "clusterFP" not in g["clusters"]
        if mode == "disk":
            assert g["clusters/fpArrayInCluster"].shape == (0,)
        else:
            assert "fpArrayInCluster" not in g["clusters"]
    check_store(path, 0.5)
    engine = kelvaroLib.FPSearchEngineBase(str(path))
    assert engine._search(text_with_bits(range(5), 256), 1.0, 10) == [("a", 1.0)]
    engine.close()


@pytest.mark.parametrize("mode", ["memory", "disk"])
def test_missing_bin_group_is_created_and_clustered_empty(tmp_path, quiet, mode):
    path = tmp_path / "g.h5"
    store = create_store(path, 0.5)
    store.append_fingerprints([("a", text_with_bits(range(5), 256), "C"), ("b", text_with_bits(range(7), 256), "C")])
    store.close()
    with h5py.File(path, "a") as f:
        del f["popCountBins/popCountBin_7"]
    store = kelvaroLib.FingerprintStore(str(path), mode="a", cluster_mode=mode)
    quiet.clear()
    store.perform_clustering_write()
    out = quiet.take().out
    store.close()
    assert stats_lines(out) == ["PopCount: 5; No. of FPs: 1; No. of clusters: 1",
                                "PopCount: 7; No. of FPs: 0; No. of clusters: 0"]
    with h5py.File(path, "r") as f:
        g = f["popCountBins/popCountBin_7"]
        assert len(g["clusters/clusterIDs"]) == 0
        assert same_float32(g.attrs["innerClusteringThreshold"], 0.5)
        assert "cfpData" not in g


@pytest.mark.parametrize("mode", ["memory", "disk"])
def test_vacated_only_slot_leaves_an_empty_clustered_bin(tmp_path, quiet, mode):
    path = tmp_path / "v.h5"
    store = create_store(path, 0.5, mode=mode)
    store.append_fingerprints([("x", text_with_bits(range(10), 256), "C"), ("y", text_with_bits(range(20, 31), 256), "N")])
    store.perform_clustering_write()
    quiet.clear()
    store.update_fingerprints([("x", text_with_bits(range(40, 52), 256), "CC")])  # popcount 10 -> 12
    out = quiet.take().out
    store.close()
    lines = driver_lines(out)
    assert_framed(lines)
    assert lines[1:-1] == ["PopCount: 10; No. of FPs: 1; No. of clusters: 0",
                           "PopCount: 12; No. of FPs: 1; No. of clusters: 1"]
    with h5py.File(path, "r") as f:
        old = f["popCountBins/popCountBin_10"]
        # A bin that lost its last fingerprint keeps an empty clusters group and its threshold, so
        # that it counts as clustered (store_state, the package's searches).
        assert len(old["clusters/clusterIDs"]) == 0 and "clusterFP" not in old["clusters"]
        assert old.attrs["innerClusteringThreshold"] == pytest.approx(0.5)
        assert int(old["cfpData"][()][-1]) == 0
    assert kelvaroLib.store_state(str(path))["unclustered_bins"] == []
    check_store(path, 0.5)
    engine = kelvaroLib.FPSearchEngineBase(str(path))
    assert engine._search(text_with_bits(range(40, 52), 256), 1.0, 10) == [("x", 1.0)]
    assert engine._search(text_with_bits(range(10), 256), 0.99, 10) == []
    engine.close()


@pytest.mark.parametrize("mode", ["memory", "disk"])
def test_update_vacates_slots_in_chunked_bin(tmp_path, quiet, mode):
    molecules = chunked_bin_molecules()
    path = tmp_path / "u.h5"
    store = create_store(path, 0.25, mode=mode)
    store.append_fingerprints(molecules)
    store.perform_clustering_write()
    # Move a founder, members from every chunk and the last slot to popcount 25 (one bit more).
    moved = [1, 2, 7, 999, 1000, 1500, 2003, 2499]
    updates = []
    for k in moved:
        mol_id, bits, _ = molecules[k]
        extra = bits.index("0")
        updates.append((mol_id, bits[:extra] + "1" + bits[extra + 1:], "N"))
    quiet.clear()
    store.update_fingerprints(updates)
    out = quiet.take().out
    store.close()
    n24 = len(leader_reference(*read_bin_cfp(path, 24), 0.25))
    n25 = len(leader_reference(*read_bin_cfp(path, 25), 0.25))
    assert stats_lines(out) == [f"PopCount: 24; No. of FPs: 2500; No. of clusters: {n24}",
                                f"PopCount: 25; No. of FPs: 8; No. of clusters: {n25}"]
    with h5py.File(path, "r") as f:
        layout = read_layout(f)
        cfp = cfp_records(f, 24)
        assert sorted(np.flatnonzero(cfp[:, layout["CFPPopCountIndex"]] == 0).tolist()) == moved
    check_store(path, 0.25)


# ---------------------------------------------------------------- drivers


def test_second_whole_store_run_clusters_nothing(tmp_path, quiet):
    molecules = small_bins_molecules(seed=3, nbits=256, popcounts=[14, 15, 16])
    path = tmp_path / "t.h5"
    store = create_store(path, 0.5)
    store.append_fingerprints(molecules)
    quiet.clear()
    store.perform_clustering_write()
    first = driver_lines(quiet.take().out)
    assert len(first) == 2 + 4  # bins 0, 14, 15, 16
    store.perform_clustering_write()
    second = driver_lines(quiet.take().out)
    assert len(second) == 2
    assert_framed(second)
    store.close()
    before = clustering_snapshot(path, with_addresses=True)

    # Reopened: still nothing to do, and no "clusters" group is rewritten.
    store = kelvaroLib.FingerprintStore(str(path), mode="a")
    quiet.clear()
    store.perform_clustering_write()
    again = driver_lines(quiet.take().out)
    store.close()
    assert len(again) == 2
    assert clustering_snapshot(path, with_addresses=True) == before


DENSE_THRESHOLD = 0.8  # bins with more than a quarter of the bits set are clustered at this at least


def bin_threshold(popcount, nbits, threshold):
    return max(threshold, DENSE_THRESHOLD) if popcount * 4 > nbits else threshold


@pytest.mark.parametrize("mode", ["memory", "disk"])
@pytest.mark.parametrize("threshold", [0.15, 0.5, 0.9])
def test_dense_bins_are_clustered_at_the_dense_threshold_at_least(tmp_path, quiet, mode, threshold):
    # 256 bits: popcounts 20 and 64 (exactly a quarter) are sparse, 65 and 120 dense. Unrelated
    # dense fingerprints share a third of their bits: at 0.15 they would form one cluster.
    molecules = small_bins_molecules(seed=21, nbits=256, popcounts=[20, 64, 65, 120])
    path = build_clustered(tmp_path / "d.h5", molecules, threshold, mode=mode)
    with h5py.File(path, "r") as f:
        assert same_float32(f.attrs["innerClusteringThreshold"], threshold)  # the store's own stays
        for name in bin_names(f):
            popcount = popcount_of(name)
            if popcount == 0:
                continue
            expected = bin_threshold(popcount, 256, threshold)
            check_bin_clusters(f, popcount, expected)
            assert_bin_matches_reference(f, name, expected)
            if popcount == 120 and threshold < DENSE_THRESHOLD:
                assert len(f["popCountBins"][name]["clusters/clusterIDs"]) > 3  # 3 families + 4 loners


def test_dense_bins_stay_clustered_between_runs_and_follow_a_new_threshold(tmp_path, quiet):
    molecules = small_bins_molecules(seed=22, nbits=256, popcounts=[20, 120], with_empty=False)
    path = tmp_path / "d.h5"
    store = create_store(path, 0.3)
    store.append_fingerprints(molecules)
    store.perform_clustering_write()
    quiet.clear()
    store.perform_clustering_write()  # every bin holds its own threshold already: nothing to do
    assert stats_lines(quiet.take().out) == []
    for new, dense in ((0.9, 0.9), (0.5, DENSE_THRESHOLD)):
        store.redo_clustering_write(new)
        store.commit()
        with h5py.File(path, "r") as f:
            assert same_float32(f["popCountBins/popCountBin_20"].attrs["innerClusteringThreshold"], new)
            assert same_float32(f["popCountBins/popCountBin_120"].attrs["innerClusteringThreshold"], dense)
            for popcount in (20, 120):
                assert_bin_matches_reference(f, f"popCountBin_{popcount}", bin_threshold(popcount, 256, new))
    store.close()


def test_nan_threshold_reclusters_every_run(tmp_path, quiet):
    molecules = small_bins_molecules(seed=4, nbits=256, popcounts=[14, 15])
    path = tmp_path / "n.h5"
    store = create_store(path, math.nan)
    store.append_fingerprints(molecules)
    for _ in range(2):
        quiet.clear()
        store.perform_clustering_write()
        assert len(stats_lines(quiet.take().out)) == 3  # NaN never equals the stored value
    store.close()
    check_store(path, math.nan)


@pytest.mark.parametrize("mode", ["memory", "disk"])
def test_redo_with_new_threshold_reclusters_every_bin(tmp_path, quiet, mode):
    molecules = (small_bins_molecules(seed=8, nbits=256, popcounts=[18, 19, 20], with_empty=False)
                 + chunked_bin_molecules()[:1200])
    path = tmp_path / "r.h5"
    store = create_store(path, 0.3, mode=mode)
    store.append_fingerprints(molecules)
    store.perform_clustering_write()
    check_store(path, 0.3)
    quiet.clear()
    store.redo_clustering_write(0.7)
    out = quiet.take().out
    assert store.inner_clustering_threshold == pytest.approx(0.7)
    store.close()
    assert [int(STATS_LINE.match(line).group(1)) for line in stats_lines(out)] == [18, 19, 20, 24]
    check_store(path, 0.7)
    with h5py.File(path, "r") as f:
        assert f.attrs["innerClusteringThreshold"].dtype == np.float32
        assert same_float32(f.attrs["innerClusteringThreshold"], 0.7)
    for reopen in ("a", "r"):
        store = kelvaroLib.FingerprintStore(str(path), mode=reopen)
        assert same_float32(store.inner_clustering_threshold, 0.7)
        store.close()
    store = kelvaroLib.FingerprintStore(str(path), mode="a", cluster_mode=mode)
    quiet.clear()
    store.perform_clustering_write()
    assert stats_lines(quiet.take().out) == []
    store.close()


def test_redo_with_the_bins_threshold_only_writes_root_attribute(tmp_path, quiet):
    molecules = small_bins_molecules(seed=9, nbits=256, popcounts=[18, 19])
    path = build_clustered(tmp_path / "s.h5", molecules, 0.5)
    snap = clustering_snapshot(path, with_addresses=True)
    with h5py.File(path, "a") as f:  # the store's threshold now differs from the bins'
        f.attrs.create("innerClusteringThreshold", np.float32(0.8), dtype=np.float32)
    store = kelvaroLib.FingerprintStore(str(path), mode="a")
    assert same_float32(store.inner_clustering_threshold, 0.8)
    quiet.clear()
    store.redo_clustering_write(0.5)
    lines = driver_lines(quiet.take().out)
    assert same_float32(store.inner_clustering_threshold, 0.5)
    store.close()
    assert len(lines) == 2
    assert_framed(lines)
    assert clustering_snapshot(path, with_addresses=True) == snap
    with h5py.File(path, "r") as f:
        assert same_float32(f.attrs["innerClusteringThreshold"], 0.5)


def test_read_only_store_refuses_clustering(tmp_path, quiet):
    molecules = small_bins_molecules(seed=10, nbits=256, popcounts=[18])
    path = tmp_path / "ro.h5"
    store = create_store(path, 0.5)
    store.append_fingerprints(molecules)  # appended but never clustered
    store.close()
    before = file_digest(path)
    store = kelvaroLib.FingerprintStore(str(path), mode="r")
    quiet.clear()
    store.perform_clustering_write()
    store.redo_clustering_write(0.9)
    out = quiet.take().out
    assert out.splitlines() == ["Inner clustering not allowed!"] * 2
    assert same_float32(store.inner_clustering_threshold, 0.5)
    store.close()
    assert file_digest(path) == before


def test_cuda_mode_raises_at_first_bin_to_do(tmp_path, quiet):
    path = tmp_path / "cu.h5"
    mk = lambda p, start: (f"p{p}_{start}", text_with_bits(range(start, start + p), 256), "C")  # noqa: E731
    build_clustered(path, [mk(5, 0), mk(5, 100), mk(9, 0), mk(12, 0)], 0.5)
    snap = clustering_snapshot(path)

    # Nothing to do: a CUDA store completes normally.
    store = kelvaroLib.FingerprintStore(str(path), mode="a", cluster_mode="cuda")
    quiet.clear()
    store.perform_clustering_write()
    lines = driver_lines(quiet.take().out)
    assert len(lines) == 2
    assert_framed(lines)

    # Extending bin 9 makes it the first (only) bin to do.
    store.append_fingerprints([mk(9, 50)])
    quiet.clear()
    with pytest.raises(RuntimeError, match=re.escape(CUDA_MESSAGE)):
        store.perform_clustering_write()
    out = quiet.take().out
    store.close()
    assert out.splitlines()[0] == CLUSTERING_START
    assert not any(CLUSTERING_END.match(line) for line in out.splitlines())
    after = clustering_snapshot(path)
    assert after["popCountBin_5"] == snap["popCountBin_5"]
    assert after["popCountBin_12"] == snap["popCountBin_12"]
    assert after["popCountBin_9"]["attr"] is None
    assert after["popCountBin_9"]["fpArrayInCluster"] == snap["popCountBin_9"]["fpArrayInCluster"]


def test_cuda_mode_new_store_clusters_nothing(tmp_path, quiet):
    path = tmp_path / "cu2.h5"
    store = create_store(path, 0.5, mode="cuda")
    store.append_fingerprints(small_bins_molecules(seed=12, nbits=256, popcounts=[14, 15], with_empty=False))
    with pytest.raises(RuntimeError, match=re.escape(CUDA_MESSAGE)):
        store.perform_clustering_write()
    with pytest.raises(RuntimeError, match=re.escape(CUDA_MESSAGE)):
        store.redo_clustering_write(0.7)
    store.close()
    with h5py.File(path, "r") as f:
        for name in bin_names(f):
            assert "clusters" not in f["popCountBins"][name]
            assert "innerClusteringThreshold" not in f["popCountBins"][name].attrs
        assert same_float32(f.attrs["innerClusteringThreshold"], 0.5)


@pytest.mark.parametrize("file_mode", ["w", "a"])
@pytest.mark.parametrize("bad_mode", ["gpu", "Memory", "", "disk "])
def test_unknown_cluster_mode_is_refused(tmp_path, file_mode, bad_mode):
    path = build_clustered(tmp_path / "m.h5", small_bins_molecules(seed=13, nbits=256, popcounts=[14]), 0.5)
    before = file_digest(path)
    with pytest.raises(ValueError, match="memory, disk, or cuda"):
        kelvaroLib.FingerprintStore(str(path), mode=file_mode, fpSize=256, cluster_mode=bad_mode)
    assert file_digest(path) == before


# ---------------------------------------------------------------- append after clustering


@pytest.mark.parametrize("mode", ["memory", "disk"])
def test_append_after_clustering_reclusters_extended_bins(tmp_path, quiet, mode):
    rng = np.random.default_rng(99)
    first = small_bins_molecules(seed=21, nbits=256, popcounts=[15, 16, 17])
    path = tmp_path / "a.h5"
    store = create_store(path, 0.5, mode=mode)
    store.append_fingerprints(first)
    store.perform_clustering_write()
    snap = clustering_snapshot(path, with_addresses=True)

    # Extend bins 16 and 0, add a new bin 30; bins 15 and 17 stay as they were.
    later = [(f"late{k}", text_with_bits(rng.choice(256, p, replace=False), 256), "O")
             for k, p in enumerate([16, 16, 30, 30, 30])]
    later.append(("late-zero", "0" * 256, "[Ar]"))
    store.append_fingerprints(later)
    store.commit()  # appends reach the file at commit
    with h5py.File(path, "r") as f:
        attrs = {name: "innerClusteringThreshold" in f["popCountBins"][name].attrs for name in bin_names(f)}
    assert attrs == {"popCountBin_0": False, "popCountBin_15": True, "popCountBin_16": False,
                     "popCountBin_17": True, "popCountBin_30": False}
    quiet.clear()
    store.perform_clustering_write()
    out = quiet.take().out
    store.close()
    assert [int(STATS_LINE.match(line).group(1)) for line in stats_lines(out)] == [0, 16, 30]
    after = clustering_snapshot(path, with_addresses=True)
    assert after["popCountBin_15"] == snap["popCountBin_15"]
    assert after["popCountBin_17"] == snap["popCountBin_17"]
    assert after["popCountBin_16"]["address"] != snap["popCountBin_16"]["address"]
    check_store(path, 0.5)

    engine = kelvaroLib.FPSearchEngineBase(str(path))
    for mol_id, bits, _ in first + later:
        if "1" not in bits:
            continue
        hits = engine._search(bits, 1.0, 10)
        assert (mol_id, 1.0) in hits, mol_id
    engine.close()


# ---------------------------------------------------------------- interpreter lock


def test_clustering_releases_interpreter_lock(tmp_path, lock_ticker):
    rng = np.random.default_rng(5)
    molecules = [(f"g{k}", text_with_bits(rng.choice(256, 24, replace=False), 256), "C") for k in range(4000)]
    store = create_store(tmp_path / "gil.h5", 0.3)
    store.append_fingerprints(molecules)
    ticks, _ = lock_ticker.ticks_during(store.perform_clustering_write)
    store.close()
    assert ticks > 0, "no other Python thread ran during perform_clustering_write"
    check_store(tmp_path / "gil.h5", 0.3, reference=False)
