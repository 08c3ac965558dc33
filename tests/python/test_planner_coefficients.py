"""The search planner's switch points with Dice and Tversky against a NumPy brute force of the
same coefficient.

The planner decides per bin from Similarity::minCommon of the search's coefficient, so the
thresholds where the explain output's path changes differ from Tanimoto's (and between the
coefficients); for each coefficient and mode they are found again with that coefficient, and the
thresholds just above and just below them are searched, together with top-k at threshold 0 for
k = 1 and the store's size, singly, in batches, through explain and over shards.

The brute force scores by each coefficient's rounding rule: Dice is the exact 2c / (Q + P)
rounded once to single precision (the single-precision quotient of the exact counts, IEEE
division being correctly rounded); Tversky is r = alpha (Q - c) + beta (P - c), then
1 / (1 + r / c) in double, rounded to single precision (0 for c = 0).
"""

import numpy as np
import pytest

import kelvaroLib
from helpers import build_store, check_result, reference_hits
from test_search_planner import GRID, MODES, packed, planner_library, queries_of

COEFFICIENTS = {
    "dice": dict(metric="dice"),
    "tversky(0.9,0.1)": dict(metric="tversky", alpha=0.9, beta=0.1),
    "tversky(1,0)": dict(metric="tversky", alpha=1.0, beta=0.0),
}


def coefficient_similarities(lib, rows, coefficient):
    """(queries x searchable molecules) float32 scores of the coefficient, and the column ids."""
    mask = lib.searchable()
    fps = lib.fps[mask].astype(np.int64)
    q = np.asarray(rows, dtype=np.int64)
    common = q @ fps.T
    q_bits = q.sum(axis=1)[:, None]
    p_bits = fps.sum(axis=1)[None, :]
    if coefficient["metric"] == "dice":
        total = np.broadcast_to(q_bits + p_bits, common.shape)
        sims = np.zeros(common.shape, dtype=np.float32)
        np.divide((2 * common).astype(np.float32), total.astype(np.float32), out=sims, where=total != 0)
    else:
        c = common.astype(np.float64)
        unshared = coefficient["alpha"] * (q_bits - common).astype(np.float64) + \
            coefficient["beta"] * (p_bits - common).astype(np.float64)
        with np.errstate(divide="ignore", invalid="ignore"):
            scores = 1.0 / (1.0 + unshared / c)
        sims = np.where(common > 0, scores, 0.0).astype(np.float32)
    ids = [mol_id for mol_id, keep in zip(lib.ids, mask) if keep]
    return sims, ids


@pytest.fixture(scope="module")
def planned(tmp_path_factory):
    lib = planner_library(2031)
    folder = tmp_path_factory.mktemp("planner-coefficients")
    store = build_store(folder / "one.h5", lib, cluster_threshold=0.5, chunks=2)
    shards = [build_store(folder / f"shard{s}.h5", lib.tuples()[s::3], cluster_threshold=0.5) for s in range(3)]
    rows = queries_of(lib, 11)
    return lib, store, shards, rows


def switch_thresholds(engine, rows, coefficient):
    """Two thresholds 0.005 apart: the highest one of a grid where some query's search with the
    coefficient leaves the index for an ordered scan or a stream of some bin, and the one above
    it where none does."""

    def switched(t):
        return {engine._explain_packed(row, t, 1 << 30, **coefficient)["path"] for row in packed(rows)} != {"index"}

    for above, below in zip(GRID, GRID[1:]):
        if not switched(above) and switched(below):
            fine = np.round(np.arange(above, below - 1e-9, -0.005), 3)
            for high, low in zip(fine, fine[1:]):
                if not switched(high) and switched(low):
                    return [float(high), float(low)]
    raise AssertionError(f"the planner never switches between the thresholds searched ({GRID})")


@pytest.mark.parametrize("name", COEFFICIENTS)
@pytest.mark.parametrize("mode", MODES)
def test_switch_points_of_each_coefficient(planned, mode, name):
    lib, store, shards, rows = planned
    coefficient = COEFFICIENTS[name]
    sims, ids = coefficient_similarities(lib, rows, coefficient)
    engine = kelvaroLib.FPSearchEngineBase(store, mode)
    engines = [kelvaroLib.FPSearchEngineBase(path, mode) for path in shards]
    try:
        everyone = len(lib)
        cases = [(t, everyone) for t in switch_thresholds(engine, rows, coefficient)]
        cases += [(0.0, 1), (0.0, everyone)]
        for threshold, limit in cases:
            batch = engine._batch_search_packed(packed(rows), threshold, limit, **coefficient)
            merged = kelvaroLib._search_shards(engines, packed(rows), threshold, limit, 2, **coefficient)
            for q, row in enumerate(packed(rows)):
                hits = reference_hits(sims[q], ids, threshold)
                what = f"{name} {mode} t={threshold} k={limit} query {q}"
                check_result(engine._search_packed(row, threshold, limit, **coefficient), hits, limit, what)
                check_result(batch[q], hits, limit, what + " (batch)")
                explained = engine._explain_packed(row, threshold, limit, **coefficient)
                check_result(explained["hits"], hits, limit, what + " (explain)")
                check_result(merged[q], hits, limit, what + " (shards)")
    finally:
        engine.close()
        for shard in engines:
            shard.close()

