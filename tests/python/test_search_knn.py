"""Nearest-neighbour searches (a small limit, any threshold) against a NumPy brute force.

The answer of a search is fully determined: the hits at or above the threshold sorted by
similarity descending, then by id ascending, cut to the limit. These tests compare whole
lists, ids included, so that a scan that stops early or skips a cluster whose bound only
ties with the k-th best hit is caught. The libraries are built to make that hard: many
molecules at exactly the same similarity to the queries, spread over clusters and bins,
with ids in no relation to the file order; dense fingerprints (hundreds of bits set)
whose bins hold many clusters; and stores clustered so coarsely that clusters hold
dozens of members.
"""

import numpy as np
import pytest

import kelvaroLib
from helpers import (
    FP_BITS,
    Library,
    build_store,
    flip_bits,
    make_library,
    random_row,
    reference_similarities,
    text_of,
)

MODES = ("memory", "memory-stepped", "disk")
KS = (1, 10, 100)
THRESHOLDS = (0.0, 0.3, 0.7, 1.0)


def reference_top(sim_row, ids, threshold, limit):
    """The exact answer: hits >= threshold, similarity descending then id ascending, first `limit`."""
    t = np.float32(max(threshold, 0.0))
    keep = np.flatnonzero(sim_row >= t)
    hits = sorted(((ids[k], float(sim_row[k])) for k in keep), key=lambda h: (-h[1], h[0]))
    return hits[:limit]


def tie_library(seed):
    """Variants of a few bases that each move one bit (same popcount, same similarity to the
    base), exact duplicates, and unrelated molecules; ids shuffled against the file order."""
    rng = np.random.default_rng(seed)
    fps = []
    for _ in range(6):
        base = random_row(rng, popcount=int(rng.integers(30, 60)))
        fps.append(base)
        for _ in range(60):
            fps.append(flip_bits(rng, base, 1, 1))
        for _ in range(15):
            fps.append(flip_bits(rng, base, 2, 1))
        for _ in range(10):
            fps.append(base.copy())
    for _ in range(300):
        fps.append(random_row(rng, density=rng.uniform(0.03, 0.06)))
    order = rng.permutation(len(fps))
    fps = [fps[k] for k in order]
    names = rng.permutation(len(fps))
    ids = [f"T{n:05d}" for n in names]
    return Library(ids, fps, ["C"] * len(fps))


def dense_library(seed):
    """Dense fingerprints like path fingerprints: analog series around bases with 30-45 % of
    the bits set, so that every popcount bin holds many clusters at the clustering threshold."""
    rng = np.random.default_rng(seed)
    fps = []
    for _ in range(30):
        base = random_row(rng, density=rng.uniform(0.30, 0.45))
        for _ in range(int(rng.integers(20, 50))):
            fps.append(flip_bits(rng, base, int(rng.integers(0, 40)), int(rng.integers(0, 40))))
    for _ in range(200):
        fps.append(random_row(rng, density=rng.uniform(0.30, 0.45)))
    order = rng.permutation(len(fps))
    fps = [fps[k] for k in order]
    ids = [f"D{n:05d}" for n in rng.permutation(len(fps))]
    return Library(ids, fps, ["C"] * len(fps))


LIBRARIES = {
    "ties": (tie_library, dict(cluster_threshold=0.5, chunks=2)),
    "series": (lambda seed: make_library(seed), dict(cluster_threshold=0.15)),
    "dense": (dense_library, dict(cluster_threshold=0.6)),
    # One cluster per bin, and loose clusters of dense fingerprints: the large clusters that
    # engines split once more at load time.
    "series-coarse": (lambda seed: make_library(seed, variants=(30, 60)), dict(cluster_threshold=0.0)),
    "dense-coarse": (dense_library, dict(cluster_threshold=0.1)),
}


@pytest.fixture(scope="module")
def cases(tmp_path_factory):
    """name -> (store path, library, query texts, similarity matrix, column ids)."""
    folder = tmp_path_factory.mktemp("knn_stores")
    out = {}
    for k, (name, (make, store_kw)) in enumerate(LIBRARIES.items()):
        lib = make(500 + k)
        path = build_store(folder / f"{name}.h5", lib, **store_kw)
        rng = np.random.default_rng(900 + k)
        searchable = np.flatnonzero(lib.searchable())
        rows = [lib.fps[i] for i in rng.choice(searchable, size=6, replace=False)]
        rows += [flip_bits(rng, lib.fps[i], 3, 3) for i in rng.choice(searchable, size=4, replace=False)]
        rows.append(random_row(rng, density=float(lib.popcounts[searchable].mean()) / FP_BITS))
        rows = np.asarray(rows, dtype=bool)
        sims, ids = reference_similarities(lib, rows)
        out[name] = (path, lib, [text_of(r) for r in rows], sims, ids)
    return out


@pytest.fixture(scope="module")
def engines(cases):
    opened = {}

    def get(name, mode):
        if (name, mode) not in opened:
            opened[(name, mode)] = kelvaroLib.FPSearchEngineBase(cases[name][0], mode)
        return opened[(name, mode)]

    yield get
    for engine in opened.values():
        engine.close()


def test_libraries_are_hard_enough(cases):
    """The data must hold what the other tests rely on: ties at the cut and crowded bins."""
    path, lib, texts, sims, ids = cases["ties"]
    cut_ties = 0
    for row in sims:
        ranked = np.sort(row)[::-1]
        cut_ties += int(np.count_nonzero(row == ranked[9]) > 1)
    assert cut_ties >= 5
    import h5py

    with h5py.File(cases["dense"][0], "r") as f:
        most = max(f["popCountBins"][b]["clusters"]["clusterIDs"].shape[0]
                   for b in f["popCountBins"] if "clusters" in f["popCountBins"][b])
    assert most >= 10


@pytest.mark.parametrize("call", ["single", "batch"])
@pytest.mark.parametrize("threshold", THRESHOLDS)
@pytest.mark.parametrize("k", KS)
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("name", list(LIBRARIES))
def test_knn_is_the_exact_answer(cases, engines, name, mode, k, threshold, call):
    """One query at a time, or one batch with two queries repeated at its end."""
    _, _, texts, sims, ids = cases[name]
    engine = engines(name, mode)
    if call == "single":
        results = [engine._search(text, threshold, k) for text in texts]
    else:
        results = engine._batch_search(texts + texts[:2], threshold, k)
        assert len(results) == len(texts) + 2
    for q, result in enumerate(results):
        assert result == reference_top(sims[q % len(texts)], ids, threshold, k), f"query {q}"


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("name", list(LIBRARIES))
def test_all_hits_best_first_without_a_small_limit(cases, engines, name, mode):
    _, lib, texts, sims, ids = cases[name]
    engine = engines(name, mode)
    for threshold in (0.0, 0.5):
        for q in (0, len(texts) - 1):
            expected = reference_top(sims[q], ids, threshold, len(lib))
            assert engine._search(texts[q], threshold, len(lib) + 5) == expected
            assert engine._search(texts[q], threshold, 2**31 - 1) == expected
        assert engine._batch_search(texts[:3], threshold, 10**6) == [
            reference_top(sims[q], ids, threshold, len(lib)) for q in range(3)
        ]


@pytest.mark.parametrize("mode", MODES)
def test_limit_zero_is_empty(engines, cases, mode):
    texts = cases["ties"][2]
    assert engines("ties", mode)._search(texts[0], 0.0, 0) == []
    assert engines("ties", mode)._batch_search(texts[:2], 0.0, 0) == [[], []]
