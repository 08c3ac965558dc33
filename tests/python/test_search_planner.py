"""The search planner's switch points against a NumPy brute force: every bin through its cluster
bounds, bins scanned in order (memory modes) or streamed (disk), and the mix of both, in single
searches, batches and shards.

The library is made for the planner to change its mind between neighbouring thresholds: three
popcount bins of 1,500 molecules each, clustered at 0.5 so that each holds hundreds of clusters
(more than the planner samples) and spans dozens of member chunks, half of them analog series and
half unrelated molecules. For every mode the thresholds just above and just below the point where
the explain output's path changes are searched, together with top-k at threshold 0 for k = 1, 10
and the store's size.
"""

import numpy as np
import pytest

import kelvaroLib
from helpers import Library, build_store, check_result, flip_bits, random_row, reference_hits, \
    reference_similarities

MODES = ("memory", "memory-stepped", "disk")
POPCOUNTS = (44, 48, 52)
PER_BIN = 1500
GRID = [round(0.05 * k, 2) for k in range(19, 0, -1)]  # 0.95 down to 0.05


def planner_library(seed):
    rng = np.random.default_rng(seed)
    fps = []
    for popcount in POPCOUNTS:
        bin_fps = []
        while len(bin_fps) < PER_BIN // 2:
            base = random_row(rng, popcount=popcount)
            for _ in range(int(rng.integers(5, 30))):
                k = int(rng.integers(0, 6))
                bin_fps.append(flip_bits(rng, base, k, k))
        bin_fps = bin_fps[: PER_BIN // 2]
        bin_fps += [random_row(rng, popcount=popcount) for _ in range(PER_BIN - len(bin_fps))]
        fps += bin_fps
    order = rng.permutation(len(fps))
    fps = [fps[k] for k in order]
    names = rng.permutation(len(fps))
    ids = [f"P{n:05d}" for n in names]
    return Library(ids, fps, ["C"] * len(fps))


def queries_of(lib, seed):
    rng = np.random.default_rng(seed)
    rows = [lib.fps[k] for k in rng.choice(len(lib), size=4, replace=False)]
    rows += [flip_bits(rng, lib.fps[k], 3, 3) for k in rng.choice(len(lib), size=4, replace=False)]
    rows += [random_row(rng, popcount=48) for _ in range(2)]
    return np.asarray(rows, dtype=bool)


@pytest.fixture(scope="module")
def planned(tmp_path_factory):
    lib = planner_library(2029)
    folder = tmp_path_factory.mktemp("planner")
    store = build_store(folder / "one.h5", lib, cluster_threshold=0.5, chunks=2)
    # The same molecules in three stores, every third molecule to each.
    shards = [build_store(folder / f"shard{s}.h5", lib.tuples()[s::3], cluster_threshold=0.5) for s in range(3)]
    rows = queries_of(lib, 7)
    sims, ids = reference_similarities(lib, rows)
    return lib, store, shards, rows, sims, ids


def packed(rows):
    return np.packbits(np.asarray(rows, dtype=bool), axis=1)


def switch_thresholds(engine, rows):
    """Two neighbouring thresholds of GRID: one where some query's search leaves the index for an
    ordered scan of some bin, the one above it where none does."""
    paths = {t: {engine._explain_packed(row, t, 1 << 30)["path"] for row in packed(rows)} for t in GRID}
    for above, below in zip(GRID, GRID[1:]):
        if paths[above] == {"index"} and paths[below] != {"index"}:
            return [above, below]
    raise AssertionError(f"the planner never switches between the thresholds searched: {paths}")


@pytest.mark.parametrize("mode", MODES)
def test_switch_points_single_and_batch(planned, mode):
    lib, store, _, rows, sims, ids = planned
    engine = kelvaroLib.FPSearchEngineBase(store, mode)
    try:
        everyone = len(lib)
        cases = [(t, everyone) for t in switch_thresholds(engine, rows)]
        cases += [(0.0, 1), (0.0, 10), (0.0, everyone), (0.3, 10)]
        for threshold, limit in cases:
            batch = engine._batch_search_packed(packed(rows), threshold, limit)
            for q, row in enumerate(packed(rows)):
                hits = reference_hits(sims[q], ids, threshold)
                what = f"{mode} t={threshold} k={limit} query {q}"
                check_result(engine._search_packed(row, threshold, limit), hits, limit, what)
                check_result(batch[q], hits, limit, what + " (batch)")
                explained = engine._explain_packed(row, threshold, limit)
                check_result(explained["hits"], hits, limit, what + " (explain)")
    finally:
        engine.close()


@pytest.mark.parametrize("mode", MODES)
def test_planner_takes_every_path(planned, mode):
    """Low thresholds scan or stream bins, high ones stay in the index, and the counters add up."""
    lib, store, _, rows, _, _ = planned
    engine = kelvaroLib.FPSearchEngineBase(store, mode)
    try:
        row = packed(rows)[0]
        high = engine._explain_packed(row, 0.9, len(lib))
        low = engine._explain_packed(row, 0.05, len(lib))
        assert high["path"] == "index" and high["bins_scanned"] == 0
        assert low["path"] in ("scan", "index+scan") and low["bins_scanned"] >= 1
        assert low["bins_read"] == len(POPCOUNTS) and low["members_compared"] >= len(low["hits"])
        assert high["members_compared"] < low["members_compared"]
        if mode == "disk":
            assert low["words_read"] > high["words_read"] and low["file_reads"] >= 1
        else:
            assert low["words_read"] == 0 and low["file_reads"] == 0
        top = engine._explain_packed(row, 0.0, 10)
        if mode != "memory-stepped":
            assert top["seed_clusters"] >= 1
    finally:
        engine.close()


@pytest.mark.parametrize("mode", MODES)
def test_shards_match_one_store(planned, mode):
    lib, store, shards, rows, sims, ids = planned
    one = kelvaroLib.FPSearchEngineBase(store, mode)
    engines = [kelvaroLib.FPSearchEngineBase(path, mode) for path in shards]
    try:
        cases = [(t, len(lib)) for t in switch_thresholds(one, rows)] + [(0.0, 1), (0.0, 10), (0.0, len(lib))]
        for threshold, limit in cases:
            merged = kelvaroLib._search_shards(engines, packed(rows), threshold, limit, 2)
            alone = one._batch_search_packed(packed(rows), threshold, limit)
            for q in range(len(rows)):
                what = f"{mode} shards t={threshold} k={limit} query {q}"
                assert merged[q] == alone[q], what
                check_result(merged[q], reference_hits(sims[q], ids, threshold), limit, what)
    finally:
        one.close()
        for engine in engines:
            engine.close()
