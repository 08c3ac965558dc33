"""Library-scale analyses against brute forces written here: the neighbour graph of a whole store
(threshold and k nearest, each pair once or both ways), Butina clustering of it, MaxMin picking,
and a store searched with another store's fingerprints.

The stores hold random fingerprints of few bits drawn from a small pool, with duplicates, so
that similarities tie heavily; every fingerprint has at least one bit (molecules without any are
no one's hits in every search of a store).
"""

from __future__ import annotations

import csv
import subprocess
import sys
from typing import Dict, List, Tuple

import numpy as np
import pytest

import kelvaro
import kelvaroLib
from conftest import kelvaro_command
from kelvaro import _core

BITS = 256
POOL = 24  # bit positions the fingerprints draw from


def random_fingerprints(seed: int, count: int, duplicates: int) -> np.ndarray:
    """count rows of 0/1 values; the last ``duplicates`` rows repeat earlier ones."""
    rng = np.random.default_rng(seed)
    pool = rng.choice(BITS, POOL, replace=False)
    bits = np.zeros((count, BITS), dtype=bool)
    for i in range(count - duplicates):
        bits[i, rng.choice(pool, rng.integers(1, 7), replace=False)] = True
    bits[count - duplicates:] = bits[rng.integers(0, count - duplicates, duplicates)]
    return bits


def write_store(path, ids: List[str], bits: np.ndarray) -> str:
    store = kelvaroLib.FingerprintStore(str(path), mode="w", fpSize=BITS)
    store.append_packed(ids, np.packbits(bits, axis=1), ["C"] * len(ids))
    store.perform_clustering_write()
    store.close()
    return str(path)


@pytest.fixture(scope="module")
def library(tmp_path_factory) -> Tuple[str, Dict[str, np.ndarray]]:
    bits = random_fingerprints(7, 2500, 300)
    ids = [f"L{i:05d}" for i in range(len(bits))]
    path = write_store(tmp_path_factory.mktemp("lib") / "lib.h5", ids, bits)
    return path, dict(zip(ids, bits))


def tanimoto(a: np.ndarray, b: np.ndarray) -> np.ndarray:
    """The core's single-precision Tanimoto of every row of a with every row of b (0 for 0/0)."""
    a64, b64 = a.astype(np.int64), b.astype(np.int64)
    common = a64 @ b64.T
    union = a64.sum(1)[:, None] + b64.sum(1)[None, :] - common
    with np.errstate(invalid="ignore", divide="ignore"):
        scores = common.astype(np.float32) / union.astype(np.float32)
    return np.where(union > 0, scores, np.float32(0)).astype(np.float32)


def dice(a: np.ndarray, b: np.ndarray) -> np.ndarray:
    a64, b64 = a.astype(np.int64), b.astype(np.int64)
    common = a64 @ b64.T
    total = a64.sum(1)[:, None] + b64.sum(1)[None, :]
    return ((2 * common).astype(np.float32) / total.astype(np.float32)).astype(np.float32)


def store_order(db, by_id: Dict[str, np.ndarray]) -> Tuple[List[str], np.ndarray]:
    ids = db.ids()
    return ids, np.array([by_id[i] for i in ids])


def reference_graph(scores: np.ndarray, ids: List[str], threshold: float, k, include_self: bool,
                    each_pair_once: bool) -> List[List[Tuple[int, float]]]:
    """Each row's (column, similarity) pairs, columns ascending."""
    n = len(ids)
    mask = scores >= np.float32(threshold)
    if not include_self:
        np.fill_diagonal(mask, False)
    if each_pair_once:
        mask &= np.triu(np.ones((n, n), dtype=bool), 1)
    id_rank = np.argsort(np.argsort(np.array(ids)))
    rows = []
    for i in range(n):
        candidates = np.nonzero(mask[i])[0]
        if k is not None:
            candidates = candidates[np.lexsort((id_rank[candidates], -scores[i, candidates]))][:k]
        candidates = np.sort(candidates)
        rows.append(list(zip(candidates.tolist(), scores[i, candidates].astype(float).tolist())))
    return rows


def graph_rows(graph: kelvaro.Neighbours) -> List[List[Tuple[int, float]]]:
    return [list(zip(graph.indices[graph.indptr[i]:graph.indptr[i + 1]].tolist(),
                     graph.similarities[graph.indptr[i]:graph.indptr[i + 1]].astype(float).tolist()))
            for i in range(len(graph))]


@pytest.mark.parametrize("threshold, each_pair_once, include_self", [
    (0.3, False, False), (0.5, False, False), (0.5, True, False), (0.5, False, True),
    (0.7, True, True), (1.0, False, False), (1.0, True, False), (0.0001, True, False),
])
def test_neighbours_at_a_threshold_equal_the_brute_force(library, threshold, each_pair_once, include_self):
    path, by_id = library
    with kelvaro.open(path) as db:
        ids, bits = store_order(db, by_id)
        graph = db.neighbours(threshold, each_pair_once=each_pair_once, include_self=include_self, threads=2)
    assert graph.ids == ids
    assert graph.similarities.dtype == np.float32 and graph.indptr[-1] == len(graph.indices)
    expected = reference_graph(tanimoto(bits, bits), ids, threshold, None, include_self, each_pair_once)
    assert graph_rows(graph) == expected
    assert graph.n_pairs == sum(len(r) for r in expected) > 0


@pytest.mark.parametrize("k, threshold, include_self", [
    (1, 0.0, False), (3, 0.0, False), (10, 0.0, False), (3, 0.0, True), (5, 0.45, False), (2, 1.0, False),
])
def test_k_nearest_equal_the_brute_force_with_ties_by_id(library, k, threshold, include_self):
    path, by_id = library
    with kelvaro.open(path) as db:
        ids, bits = store_order(db, by_id)
        graph = db.neighbours(threshold, k=k, include_self=include_self, threads=2)
        # The k nearest of a row are what top_k finds for its fingerprint, itself aside.
        row = 17
        top = db.top_k(np.packbits(bits[row]), k + 1, threshold)
    expected = reference_graph(tanimoto(bits, bits), ids, threshold, k, include_self, False)
    assert graph_rows(graph) == expected
    others = [hit_id for hit_id in top.ids if include_self or hit_id != ids[row]][:k]
    assert sorted(ids.index(i) for i in others) == [c for c, _ in expected[row]]


@pytest.mark.parametrize("mode", ["memory", "memory-stepped", "disk"])
def test_neighbours_in_every_mode_and_in_blocks(library, mode, monkeypatch):
    from kelvaro.analysis import graph as graph_module

    path, by_id = library
    monkeypatch.setattr(graph_module, "BLOCK_ROWS", 700)  # four calls of the core, the last one short
    with kelvaro.open(path) as db:
        ids, bits = store_order(db, by_id)
        graph = db.neighbours(0.55, mode=mode, threads=2)
        blocks = list(db.iter_neighbours(0.55, mode=mode, threads=1))
    assert graph_rows(graph) == reference_graph(tanimoto(bits, bits), ids, 0.55, None, False, False)
    assert [b.first for b in blocks] == [0, 700, 1400, 2100]
    assert np.array_equal(np.concatenate([b.rows() for b in blocks]), graph.rows())
    assert np.array_equal(np.concatenate([b.columns for b in blocks]), graph.indices)


def test_neighbours_with_dice(library):
    path, by_id = library
    with kelvaro.open(path) as db:
        ids, bits = store_order(db, by_id)
        graph = db.neighbours(0.6, metric="dice", each_pair_once=True)
    assert graph.metric == "dice"
    assert graph_rows(graph) == reference_graph(dice(bits, bits), ids, 0.6, None, False, True)


def test_matrix_npz_and_edge_lists_hold_the_graph(library, tmp_path):
    import scipy.sparse

    path, _ = library
    with kelvaro.open(path) as db:
        graph = db.neighbours(0.5)
    matrix = graph.matrix
    assert matrix.shape == (2500, 2500) and matrix.dtype == np.float32
    assert (abs(matrix - matrix.T) > 0).nnz == 0  # both directions, the same similarity
    graph.write(tmp_path / "g.npz")
    loaded = scipy.sparse.load_npz(tmp_path / "g.npz")
    assert (loaded != matrix).nnz == 0
    again = kelvaro.Neighbours.load(tmp_path / "g.npz")
    assert again.ids == graph.ids and np.array_equal(again.indices, graph.indices)
    graph.write(tmp_path / "g.tsv")
    with open(tmp_path / "g.tsv", newline="") as f:
        rows = list(csv.reader(f, delimiter="\t"))
    assert rows[0] == ["id_a", "id_b", "similarity"]
    # The shortest decimal of each single-precision similarity reads back as that value.
    assert [(a, b, np.float32(s)) for a, b, s in rows[1:]] == [(a, b, np.float32(s)) for a, b, s in graph.edges()]


@pytest.mark.parametrize("call, error", [
    (lambda db: db.neighbours(0.5, k=3, each_pair_once=True), ValueError),
    (lambda db: db.neighbours(0.5, metric="tversky", alpha=0.9, beta=0.1, each_pair_once=True), ValueError),
    (lambda db: db.neighbours(1.5), ValueError),
    (lambda db: db.neighbours(k=0), ValueError),
    (lambda db: kelvaro.butina(db.neighbours(k=2), 0.5), ValueError),
    (lambda db: kelvaro.butina(db.neighbours(0.6), 0.5), ValueError),
    (lambda db: db.pick(0), ValueError),
])
def test_analyses_refuse_what_they_cannot_do(library, call, error):
    with kelvaro.open(library[0]) as db:
        with pytest.raises(error):
            call(db)


def test_neighbours_report_progress_to_the_end(library):
    events = []
    with kelvaro.open(library[0]) as db:
        with _core.core_progress(lambda stage, done, total: events.append((stage, done, total))):
            db.neighbours(0.5, threads=1)
    mine = [(done, total) for stage, done, total in events if stage == "neighbours"]
    assert mine[0] == (0, 2500) and mine[-1] == (2500, 2500) and len(mine) >= 3
    assert all(a[0] <= b[0] for a, b in zip(mine, mine[1:]))


# ------------------------------------------------------------------------------------------ Butina


def reference_butina(scores: np.ndarray, threshold: float) -> Tuple[List[int], List[bool]]:
    """Sphere exclusion as the docstring states it: most neighbours first, ties by lower row."""
    n = len(scores)
    mask = scores >= np.float32(threshold)
    np.fill_diagonal(mask, False)
    neighbours = [np.nonzero(mask[i])[0].tolist() for i in range(n)]
    order = sorted(range(n), key=lambda i: (-len(neighbours[i]), i))
    cluster = [-1] * n
    centroid = [False] * n
    made = 0
    for i in order:
        if cluster[i] >= 0:
            continue
        cluster[i], centroid[i] = made, True
        for j in neighbours[i]:
            if cluster[j] < 0:
                cluster[j] = made
        made += 1
    return cluster, centroid


@pytest.mark.parametrize("graph_threshold, threshold, each_pair_once", [
    (0.6, 0.6, False), (0.6, 0.6, True), (0.4, 0.7, True), (0.5, 1.0, False),
])
def test_butina_equals_the_reference(library, graph_threshold, threshold, each_pair_once):
    path, by_id = library
    with kelvaro.open(path) as db:
        ids, bits = store_order(db, by_id)
        graph = db.neighbours(graph_threshold, each_pair_once=each_pair_once)
    clusters = kelvaro.butina(graph, threshold)
    cluster, centroid = reference_butina(tanimoto(bits, bits), threshold)
    assert clusters.ids == ids
    assert clusters.cluster.tolist() == cluster
    assert clusters.centroid.tolist() == centroid
    assert 1 < clusters.n_clusters < len(ids)


# ------------------------------------------------------------------------------------------ MaxMin


def reference_max_min(scores: np.ndarray, n: int, first: int) -> Tuple[List[int], List[float]]:
    picked, similarities = [first], [0.0]
    highest = scores[first].copy()
    highest[first] = np.inf
    while len(picked) < min(n, len(scores)):
        nxt = int(np.argmin(highest))  # the first of the lowest: ties by the lowest row
        picked.append(nxt)
        similarities.append(float(highest[nxt]))
        highest = np.maximum(highest, scores[nxt])
        highest[picked] = np.inf
    return picked, similarities


@pytest.mark.parametrize("n, seed, metric", [
    (1, 0, "tanimoto"), (25, 1, "tanimoto"), (400, 2, "tanimoto"), (2500, 3, "tanimoto"), (5000, 4, "tanimoto"),
    (60, 5, "dice"),
])
def test_max_min_equals_the_reference(library, n, seed, metric):
    path, by_id = library
    with kelvaro.open(path) as db:
        ids, bits = store_order(db, by_id)
        picks = db.pick(n, seed=seed, metric=metric, threads=2)
        again = db.pick(n, seed=seed, metric=metric, threads=1)
    first = int(np.random.default_rng(seed).integers(len(ids)))
    scores = tanimoto(bits, bits) if metric == "tanimoto" else dice(bits, bits)
    rows, similarities = reference_max_min(scores, n, first)
    assert picks.rows.tolist() == rows and again.rows.tolist() == rows
    assert picks.similarities.astype(float).tolist() == similarities
    assert picks.ids == [ids[r] for r in rows] and picks.seed == seed


# ------------------------------------------------------------------------------------------ library against library


@pytest.fixture(scope="module")
def other_library(tmp_path_factory, library) -> Tuple[str, Dict[str, np.ndarray]]:
    _, by_id = library
    bits = random_fingerprints(11, 300, 0)
    bits[:20] = np.array(list(by_id.values())[:20])  # some of the library's own fingerprints
    ids = [f"Q{i:04d}" for i in range(len(bits))]
    path = write_store(tmp_path_factory.mktemp("other") / "other.h5", ids, bits)
    return path, dict(zip(ids, bits))


@pytest.mark.parametrize("search, k, threshold", [("top_k", 1, 0.0), ("top_k", 4, 0.3), ("similarity", None, 0.6)])
def test_a_store_as_queries_equals_searches_per_query(library, other_library, search, k, threshold):
    with kelvaro.open(library[0]) as db, kelvaro.open(other_library[0]) as other:
        query_ids, query_bits = store_order(other, other_library[1])
        if search == "top_k":
            results = db.top_k_many(other, k, threshold)
            expected = [db.top_k(np.packbits(row), k, threshold) for row in query_bits]
        else:
            results = db.similarity_many(other, threshold)
            expected = [db.similarity(np.packbits(row), threshold) for row in query_bits]
    assert len(results) == len(query_ids) == 300
    assert [list(r) for r in results] == [list(e) for e in expected]
    assert sum(len(r) for r in results) > 0


def test_a_store_of_other_fingerprints_is_refused_as_queries(library, tmp_path):
    bits = np.zeros((3, 512), dtype=bool)
    bits[:, :3] = True
    store = kelvaroLib.FingerprintStore(str(tmp_path / "wide.h5"), mode="w", fpSize=512)
    store.append_packed(["a", "b", "c"], np.packbits(bits, axis=1), ["C"] * 3)
    store.perform_clustering_write()
    store.close()
    with kelvaro.open(library[0]) as db, kelvaro.open(tmp_path / "wide.h5") as other:
        with pytest.raises(kelvaro.FingerprintMismatch, match="512-bit"):
            db.top_k_many(other, 1)


# ------------------------------------------------------------------------------------------ command line


def run(*argv: str) -> "subprocess.CompletedProcess[str]":
    """The installed ``kelvaro`` command in its own process (it configures logging for itself)."""
    proc = subprocess.run(kelvaro_command() + [argv[0], "--quiet", *argv[1:]], capture_output=True, text=True,
                          timeout=300)
    assert proc.returncode == 0, proc.stderr
    return proc


def test_cli_neighbours_cluster_pick_and_store_queries(library, other_library, tmp_path):
    import scipy.sparse

    path, _ = library
    with kelvaro.open(path) as db:
        graph = db.neighbours(0.6)
        once = db.neighbours(0.6, each_pair_once=True)
        clusters = kelvaro.butina(graph, 0.6)
        picks = db.pick(30, seed=9)
        ids = db.ids()
    run("neighbours", path, "-t", "0.6", "-o", str(tmp_path / "p.npz"))
    assert (scipy.sparse.load_npz(tmp_path / "p.npz") != graph.matrix).nnz == 0
    run("neighbours", path, "-t", "0.6", "--each-pair-once", "-o", str(tmp_path / "p.csv"))
    with open(tmp_path / "p.csv", newline="") as f:
        edges = [(a, b, np.float32(s)) for a, b, s in list(csv.reader(f))[1:]]
    assert edges == [(a, b, np.float32(s)) for a, b, s in once.edges()]
    run("cluster", path, "-t", "0.6", "-o", str(tmp_path / "c.csv"))
    with open(tmp_path / "c.csv", newline="") as f:
        rows = list(csv.DictReader(f))
    assert [r["id"] for r in rows] == ids
    assert [int(r["cluster"]) for r in rows] == clusters.cluster.tolist()
    assert [r["centroid"] == "1" for r in rows] == clusters.centroid.tolist()
    printed = list(csv.DictReader(run("pick", path, "-n", "30", "--seed", "9").stdout.splitlines()))
    assert [r["id"] for r in printed] == picks.ids
    run("search", path, "--queries", other_library[0], "-k", "2", "-o", str(tmp_path / "s.csv"))
    with open(tmp_path / "s.csv", newline="") as f:
        hits = list(csv.DictReader(f))
    with kelvaro.open(path) as db, kelvaro.open(other_library[0]) as other:
        expected = [(q, h.id) for q, found in zip(other.ids(), db.top_k_many(other, 2)) for h in found]
    assert [(r["query"], r["id"]) for r in hits] == expected and len(expected) == 600


def test_importing_kelvaro_needs_no_scipy():
    code = ("import sys; sys.modules['scipy'] = None; import kelvaro; "
            "assert 'scipy' not in sys.modules or sys.modules['scipy'] is None")
    subprocess.run([sys.executable, "-c", code], check=True)


def test_all_stored_fingerprints_come_back_in_store_order(library):
    path, by_id = library
    with kelvaro.open(path) as db:
        ids, words = db._fingerprints_in_order()
        _, first_rows = db._fingerprints_in_order(100, 50)
    assert ids == db_ids(path)
    expected = np.packbits(np.array([by_id[i] for i in ids]), axis=1).view(">u8").astype(np.uint64)
    assert words.dtype == np.uint64 and np.array_equal(words, expected)
    assert np.array_equal(first_rows, expected[100:150])


def db_ids(path) -> List[str]:
    import h5py  # the molecule table read independently of the core

    with h5py.File(path, "r") as f:
        return [v.decode() for v in f["MoleculeDataTable"]["ID"]]


def test_ctrl_c_stops_the_neighbour_graph_between_slices(library):
    import _thread

    events = []

    def listener(stage: str, done: int, total: int) -> None:
        if stage == "neighbours":
            events.append(done)
            if done > 0:
                _thread.interrupt_main()  # Ctrl-C while the core works

    with kelvaro.open(library[0]) as db:
        with _core.core_progress(listener):
            with pytest.raises(KeyboardInterrupt):
                db.neighbours(0.3, threads=1)
    assert events[-1] < 2500  # stopped after the first slice, not at the end
