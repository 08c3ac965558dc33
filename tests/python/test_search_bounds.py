"""Threshold searches through bins of many clusters against a NumPy brute force.

Memory searches bound a bin's clusters first on fingerprints folded in half, then in full
only the clusters that pass, and go back to full bounds for the rest of a bin when too many
pass. The library makes each of these count: one popcount bin of several hundred clusters,
fingerprints and queries with many bits in both halves (a folded bound that forgot them
would lose hits), and a bin of dense fingerprints whose folded clusters are nearly full.
"""

import h5py
import numpy as np
import pytest

import kelvaroLib
from helpers import FP_BITS, bin_path, build_store, flip_bits, random_row, text_of

HALF = FP_BITS // 2
MODES = ("memory", "memory-stepped", "disk")
THRESHOLDS = (0.2, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0)


def mirrored_row(rng, pairs, singles):
    """A row with `pairs` bits set in both halves at the same offset, plus `singles` others."""
    row = np.zeros(FP_BITS, dtype=bool)
    offsets = rng.choice(HALF, size=pairs + singles, replace=False)
    row[offsets[:pairs]] = True
    row[offsets[:pairs] + HALF] = True
    row[offsets[pairs:] + HALF * rng.integers(0, 2, size=singles)] = True
    return row


def swap_bits(rng, row, n):
    """The row with n set bits moved elsewhere: same popcount, so the same bin."""
    return flip_bits(rng, row, n, n)


@pytest.fixture(scope="module")
def library(tmp_path_factory):
    rng = np.random.default_rng(2024)
    fps = []
    # Popcount 40: 150 series of 4 close analogs, half of them with many mirrored bits.
    for series in range(150):
        base = mirrored_row(rng, 15, 10) if series % 2 else random_row(rng, popcount=40)
        fps.append(base)
        fps.extend(swap_bits(rng, base, int(rng.integers(1, 4))) for _ in range(3))
    # Popcount 40, unrelated to each other: clusters of one.
    fps.extend(random_row(rng, popcount=40) for _ in range(300))
    # Popcount 40 around a common scaffold of 25 bits, too far apart to share clusters: a query
    # on the scaffold passes the folded bound of a large share of the bin's clusters.
    scaffold = rng.choice(FP_BITS, size=25, replace=False)
    for _ in range(300):
        row = np.zeros(FP_BITS, dtype=bool)
        row[scaffold] = True
        row[rng.choice(np.setdiff1d(np.arange(FP_BITS), scaffold), size=15, replace=False)] = True
        fps.append(row)
    # Other popcounts near 40, so a search opens several bins.
    fps.extend(random_row(rng, popcount=int(rng.integers(30, 52))) for _ in range(300))
    # Dense fingerprints: their folded clusters would be nearly all ones.
    dense = random_row(rng, popcount=600)
    fps.extend(swap_bits(rng, dense, int(rng.integers(0, 120))) for _ in range(120))
    fps = np.asarray(fps, dtype=bool)
    ids = [f"B{k:05d}" for k in rng.permutation(len(fps))]
    path = build_store(tmp_path_factory.mktemp("bounds") / "bounds.h5",
                       [(i, text_of(f), "C") for i, f in zip(ids, fps)], cluster_threshold=0.6)

    queries = [fps[k] for k in rng.choice(len(fps) - 120, size=8, replace=False)]
    queries += [swap_bits(rng, fps[k], 2) for k in range(1, 600, 80)]
    queries += [mirrored_row(rng, 20, 2), mirrored_row(rng, 8, 25), random_row(rng, popcount=40)]
    on_scaffold = np.zeros(FP_BITS, dtype=bool)
    on_scaffold[scaffold] = True
    on_scaffold[rng.choice(np.setdiff1d(np.arange(FP_BITS), scaffold), size=15, replace=False)] = True
    queries.append(on_scaffold)
    queries += [fps[-1], swap_bits(rng, fps[-5], 30)]
    return path, fps, ids, np.asarray(queries, dtype=bool)


def brute_force(fps, ids, query, threshold):
    common = fps.astype(np.int32) @ query.astype(np.int32)
    union = fps.sum(axis=1) + query.sum() - common
    sims = (common.astype(np.float32) / union.astype(np.float32)).astype(np.float32)
    keep = np.flatnonzero(sims >= np.float32(threshold))
    return sorted(((ids[k], float(sims[k])) for k in keep), key=lambda h: (-h[1], h[0]))


def test_the_library_has_what_the_bounds_must_handle(library):
    path, fps, _, queries = library
    popcounts = fps.sum(axis=1)
    assert np.count_nonzero(popcounts == 40) > 1000
    both_halves = (queries[:, :HALF] & queries[:, HALF:]).sum(axis=1)
    assert both_halves.max() >= 20


@pytest.mark.parametrize("mode", MODES)
def test_threshold_searches_find_every_hit(library, mode):
    path, fps, ids, queries = library
    engine = kelvaroLib.FPSearchEngineBase(path, mode)
    texts = [text_of(q) for q in queries]
    for threshold in THRESHOLDS:
        batch = engine._batch_search(texts, threshold, len(ids))
        for k, query in enumerate(queries):
            expected = brute_force(fps, ids, query, threshold)
            assert engine._search(texts[k], threshold, len(ids)) == expected, f"query {k} at {threshold}"
            assert batch[k] == expected, f"batch query {k} at {threshold}"
    engine.close()


# ----------------------------------------------------------------- dense 2048-bit fingerprints
#
# Memory searches split the clusters of dense bins in halves: the first halves are bounded
# together with each cluster's popcount in the second half, then only the survivors' second
# halves are read, one by one while few survive, else the whole block's; after such losses the
# next blocks are bounded in full. The library puts several hundred clusters in each of a few
# bins (blocks of 256 and their tails), and the queries make each path count: near analogs
# (few survivors), unrelated ones, and queries far denser than the library (nearly everything
# survives the first halves). A smaller bin spans several member chunks, which disk mode reads
# in one piece only when enough of its clusters pass.

DENSE_BITS = 2048
DENSE_POPCOUNTS = (818, 820, 823)
MID_POPCOUNT = 700


@pytest.fixture(scope="module")
def dense_library(tmp_path_factory):
    rng = np.random.default_rng(7)
    fps = []
    for popcount in DENSE_POPCOUNTS:
        for series in range(130):
            base = random_row(rng, DENSE_BITS, popcount=popcount)
            fps.append(base)
            # Analogs at Tanimoto 0.6-0.97 to their series' first member.
            fps.extend(swap_bits(rng, base, int(rng.integers(10, 200))) for _ in range(3))
    # A bin small enough for disk mode to read in one piece when enough of its clusters pass,
    # and large enough to span several member chunks.
    for series in range(50):
        base = random_row(rng, DENSE_BITS, popcount=MID_POPCOUNT)
        fps.append(base)
        fps.extend(swap_bits(rng, base, int(rng.integers(10, 200))) for _ in range(2))
    fps = np.asarray(fps, dtype=bool)
    ids = [f"D{k:05d}" for k in rng.permutation(len(fps))]
    path = build_store(tmp_path_factory.mktemp("dense") / "dense.h5",
                       [(i, text_of(f), "C") for i, f in zip(ids, fps)], fpSize=DENSE_BITS)
    members = rng.choice(len(fps), size=6, replace=False)
    queries = [fps[k] for k in members]
    queries += [swap_bits(rng, fps[k], 40) for k in members[:3]]
    queries += [random_row(rng, DENSE_BITS, popcount=820) for _ in range(2)]
    # Denser than the library: most of each cluster's first half is common with it.
    queries += [flip_bits(rng, fps[members[0]], 0, 700), random_row(rng, DENSE_BITS, popcount=1400)]
    # Everything in the first half: the first halves bound nothing, the second halves everything.
    half = np.zeros(DENSE_BITS, dtype=bool)
    half[: DENSE_BITS // 2] = True
    queries.append(half)
    return path, fps, ids, np.asarray(queries, dtype=bool)


def test_the_dense_library_fills_blocks_of_clusters(dense_library):
    path, fps, _, queries = dense_library
    with h5py.File(path, "r") as f:
        for popcount in DENSE_POPCOUNTS:
            clusters = f[bin_path(popcount)]["clusters/clusterIDs"].shape[0]
            assert 256 < clusters <= 520, popcount
        members = f[bin_path(MID_POPCOUNT)]["clusters/fpArrayInCluster"]
        assert 2 * members.chunks[0] < members.shape[0] <= 8192, members.shape
    assert fps.sum(axis=1).min() * 4 > DENSE_BITS  # dense: not folded


def dense_expected(fps, ids, query, threshold, limit):
    """The best `limit` hits at or above threshold, ties by id."""
    return brute_force(fps, ids, query, threshold)[:limit]


@pytest.mark.parametrize("mode", MODES)
def test_dense_searches_match_a_brute_force(dense_library, mode):
    path, fps, ids, queries = dense_library
    engine = kelvaroLib.FPSearchEngineBase(path, mode)
    texts = [text_of(q) for q in queries]
    cases = [(t, len(ids)) for t in (0.3, 0.5, 0.7, 0.8, 0.9, 1.0)]
    cases += [(0.0, 1), (0.0, 10), (0.0, 100), (0.6, 10), (0.8, 3)]
    for threshold, limit in cases:
        batch = engine._batch_search(texts, threshold, limit)
        for k, query in enumerate(queries):
            expected = dense_expected(fps, ids, query, threshold, limit)
            assert engine._search(texts[k], threshold, limit) == expected, f"query {k} at {threshold}, {limit}"
            assert batch[k] == expected, f"batch query {k} at {threshold}, {limit}"
    engine.close()


# ----------------------------------------------------------------- many small dense bins
#
# Dense path fingerprints spread over hundreds of popcount bins of a few dozen clusters each,
# mostly single molecules: a threshold search opens hundreds of bins, most of which pass no
# cluster (the planner then records a share of nothing) while the next bin's clusters are being
# fetched. One bin holds a series of close analogs of one query; a query 60 bits denser than
# them reaches their bin, whose clusters nearly all pass, after a dozen bins that pass nothing.

SPREAD_POPCOUNTS = tuple(range(600, 1000, 3))
SERIES_POPCOUNT = 801


@pytest.fixture(scope="module")
def spread_library(tmp_path_factory):
    rng = np.random.default_rng(29)
    fps = []
    for popcount in SPREAD_POPCOUNTS:
        for _ in range(int(rng.integers(8, 40))):
            fps.append(random_row(rng, DENSE_BITS, popcount=popcount))
        # A few analog pairs: clusters of two, the second member as often above 0.7 as below.
        for _ in range(2):
            base = random_row(rng, DENSE_BITS, popcount=popcount)
            fps += [base, swap_bits(rng, base, int(rng.integers(20, 140)))]
    series_base = random_row(rng, DENSE_BITS, popcount=SERIES_POPCOUNT)
    fps.extend(swap_bits(rng, series_base, int(rng.integers(5, 90))) for _ in range(400))
    fps = np.asarray(fps, dtype=bool)
    ids = [f"S{k:05d}" for k in rng.permutation(len(fps))]
    path = build_store(tmp_path_factory.mktemp("spread") / "spread.h5",
                       [(i, text_of(f), "C") for i, f in zip(ids, fps)], fpSize=DENSE_BITS)
    members = rng.choice(len(fps) - 400, size=4, replace=False)
    queries = [fps[k] for k in members]
    queries += [swap_bits(rng, fps[k], 60) for k in members[:2]]
    queries += [random_row(rng, DENSE_BITS, popcount=p) for p in (650, 800, 990)]
    queries += [series_base, swap_bits(rng, series_base, 30), flip_bits(rng, series_base, 0, 60)]
    return path, fps, ids, np.asarray(queries, dtype=bool)


def test_the_spread_library_has_many_small_bins(spread_library):
    path, _, _, _ = spread_library
    with h5py.File(path, "r") as f:
        sizes = [f[bin_path(p)]["clusters/clusterIDs"].shape[0] for p in SPREAD_POPCOUNTS if p != SERIES_POPCOUNT]
        series = f[bin_path(SERIES_POPCOUNT)]["clusters/clusterIDs"].shape[0]
    assert len(sizes) > 100 and max(sizes) < 60, sizes
    assert series > 128  # large enough for the planner to sample when it comes first


@pytest.mark.parametrize("mode", MODES)
def test_searches_over_many_small_dense_bins_match_a_brute_force(spread_library, mode):
    path, fps, ids, queries = spread_library
    engine = kelvaroLib.FPSearchEngineBase(path, mode)
    texts = [text_of(q) for q in queries]
    cases = [(t, len(ids)) for t in (0.3, 0.6, 0.7, 0.8, 0.95)]
    cases += [(0.0, 1), (0.0, 10), (0.0, 100), (0.7, 10)]
    for threshold, limit in cases:
        batch = engine._batch_search(texts, threshold, limit)
        for k, query in enumerate(queries):
            expected = dense_expected(fps, ids, query, threshold, limit)
            assert engine._search(texts[k], threshold, limit) == expected, f"query {k} at {threshold}, {limit}"
            assert batch[k] == expected, f"batch query {k} at {threshold}, {limit}"
    engine.close()
