"""Library-scale analyses of several stores taken as one collection, against brute forces written
here and against one store holding the same molecules in the same order: sharded folders (three
shards of unequal size, searched here and on a Dask cluster) and libraries with segments. Also
the graph written to npz through a spill file, and cluster columns written back into a store
(read back with h5py).

The folder's fingerprints are random, of few bits drawn from a small pool, with duplicates, so
that similarities tie heavily; ids do not come in id order inside a shard, so the ties of the k
nearest (by id) differ from store order.
"""

from __future__ import annotations

import csv
import os
import subprocess
import uuid
from typing import Dict, List, Tuple

import h5py
import numpy as np
import pytest

import kelvaro
import kelvaroLib
from conftest import kelvaro_command
from kelvaro import sharded
from kelvaro.analysis import dask_graph
from kelvaro.analysis import graph as graph_module
from test_analyses import BITS, graph_rows, random_fingerprints, reference_graph, tanimoto
from test_segments import bits as segment_bits
from test_segments import write_library

SHARD_SIZES = (1200, 650, 250)


def folder_ids(sizes: Tuple[int, ...]) -> List[List[str]]:
    """Ids for each shard (by the folder's partitioning rule), shuffled within the shard."""
    rng = np.random.default_rng(3)
    per_shard: List[List[str]] = [[] for _ in sizes]
    for i in range(100000):
        mol_id = f"L{i:05d}"
        shard = sharded.shard_of(mol_id, len(sizes))
        if len(per_shard[shard]) < sizes[shard]:
            per_shard[shard].append(mol_id)
        if all(len(p) == n for p, n in zip(per_shard, sizes)):
            break
    return [[part[j] for j in rng.permutation(len(part))] for part in per_shard]


def write_folder(folder, per_shard: List[List[str]], by_id: Dict[str, np.ndarray]) -> str:
    """A sharded folder of one generation whose shard k holds per_shard[k] in that order."""
    os.makedirs(folder)
    folder_id = uuid.uuid4().hex
    infos = []
    fp_params = ""
    for k, ids in enumerate(per_shard):
        name = sharded.shard_file_name(k, 1)
        store = kelvaroLib.FingerprintStore(str(folder / name), mode="w", fpSize=BITS)
        store.append_packed(ids, np.packbits(np.array([by_id[i] for i in ids]), axis=1), ["C"] * len(ids))
        store.set_shard_identity(sharded.folder.shard_identity(folder_id, k, len(per_shard), 1))
        store.perform_clustering_write()
        fp_params = store.fp_params_json
        store.close()
        infos.append(sharded.ShardInfo(name, len(ids), 1))
    sharded.write_manifest(folder, sharded.Manifest(fp_params=fp_params, fp_bits=BITS, shards=infos,
                                                    folder_id=folder_id, generation=1))
    return str(folder)


def write_one_store(path, per_shard: List[List[str]], by_id: Dict[str, np.ndarray]) -> str:
    """One store holding the folder's molecules in the folder's order: a store keeps each append's
    molecules by popcount, so the shards go in one append each, in shard order, as they went into
    their own stores."""
    store = kelvaroLib.FingerprintStore(str(path), mode="w", fpSize=BITS)
    for ids in per_shard:
        store.append_packed(ids, np.packbits(np.array([by_id[i] for i in ids]), axis=1), ["C"] * len(ids))
    store.perform_clustering_write()
    store.close()
    return str(path)


@pytest.fixture(scope="module")
def collection(tmp_path_factory):
    """(folder, one store holding the same molecules in the folder's order, ids in that order,
    their fingerprints, the Tanimoto of every pair)."""
    per_shard = folder_ids(SHARD_SIZES)
    generated = [i for part in per_shard for i in part]
    by_id = dict(zip(generated, random_fingerprints(11, len(generated), 350)))
    where = tmp_path_factory.mktemp("collection")
    folder = write_folder(where / "folder", per_shard, by_id)
    one = write_one_store(where / "one.h5", per_shard, by_id)
    with kelvaro.open(folder) as db:
        ids = db.ids()
    bits = np.array([by_id[i] for i in ids])
    return folder, one, ids, bits, tanimoto(bits, bits)


def test_the_folder_is_three_unequal_shards_in_manifest_order(collection):
    folder, one, ids, _, _ = collection
    with kelvaro.open(folder) as db, kelvaro.open(one) as single:
        assert [s.molecules for s in db.manifest.shards] == list(SHARD_SIZES)
        assert single.ids() == ids
        shard_ids = []
        for path in db.paths:
            with kelvaro.open(path) as shard:
                shard_ids += shard.ids()
        assert shard_ids == ids
        # Ties by id differ from the folder's order.
        assert ids[:1200] != sorted(ids[:1200])


@pytest.mark.parametrize("threshold, each_pair_once, include_self", [
    (0.3, False, False), (0.5, True, False), (0.5, False, True), (1.0, False, False), (0.0001, True, False),
])
def test_folder_neighbours_at_a_threshold_equal_the_brute_force(collection, threshold, each_pair_once, include_self):
    folder, one, ids, _, scores = collection
    with kelvaro.open(folder) as db:
        graph = db.neighbours(threshold, each_pair_once=each_pair_once, include_self=include_self, threads=2)
    with kelvaro.open(one) as single:
        alone = single.neighbours(threshold, each_pair_once=each_pair_once, include_self=include_self, threads=2)
    expected = reference_graph(scores, ids, threshold, None, include_self, each_pair_once)
    assert graph.ids == ids
    assert graph_rows(graph) == expected
    assert graph.n_pairs == sum(len(r) for r in expected) > 0
    assert np.array_equal(graph.indptr, alone.indptr) and np.array_equal(graph.indices, alone.indices)
    assert np.array_equal(graph.similarities, alone.similarities)


@pytest.mark.parametrize("k, threshold, include_self", [
    (1, 0.0, False), (3, 0.0, False), (10, 0.0, False), (3, 0.0, True), (5, 0.45, False), (2, 1.0, False),
])
def test_folder_k_nearest_equal_the_brute_force_with_ties_by_id(collection, k, threshold, include_self):
    folder, _, ids, _, scores = collection
    with kelvaro.open(folder) as db:
        graph = db.neighbours(threshold, k=k, include_self=include_self, threads=2)
    assert graph_rows(graph) == reference_graph(scores, ids, threshold, k, include_self, False)


@pytest.mark.parametrize("mode", ["memory", "disk"])
def test_folder_neighbours_in_blocks_that_never_span_two_shards(collection, mode, monkeypatch):
    folder, _, ids, _, scores = collection
    monkeypatch.setattr(graph_module, "BLOCK_ROWS", 500)
    with kelvaro.open(folder) as db:
        blocks = list(db.iter_neighbours(0.55, mode=mode, threads=2))
        graph = db.neighbours(0.55, mode=mode, threads=1)
    # 1200 rows in three blocks, 650 in two, 250 in one.
    assert [b.first for b in blocks] == [0, 500, 1000, 1200, 1700, 1850]
    assert graph_rows(graph) == reference_graph(scores, ids, 0.55, None, False, False)
    assert np.array_equal(np.concatenate([b.rows() for b in blocks]), graph.rows())
    assert np.array_equal(np.concatenate([b.columns for b in blocks]), graph.indices)


def brute_max_min(scores: np.ndarray, first: int, n: int) -> Tuple[List[int], List[float]]:
    highest = np.full(len(scores), -1.0, dtype=np.float32)
    picked, similarities = [first], [0.0]
    while len(picked) < n:
        highest = np.maximum(highest, scores[picked[-1]])
        highest[picked] = np.inf
        row = int(np.argmin(highest))  # the first of the lowest: ties by the lowest row
        picked.append(row)
        similarities.append(float(highest[row]))
    return picked, similarities


def brute_butina(scores: np.ndarray, threshold: float) -> Tuple[List[int], List[bool]]:
    near = scores >= np.float32(threshold)
    np.fill_diagonal(near, False)
    degree = near.sum(1)
    cluster = np.full(len(scores), -1)
    centroid = np.zeros(len(scores), dtype=bool)
    made = 0
    for row in sorted(range(len(scores)), key=lambda r: (-degree[r], r)):
        if cluster[row] >= 0:
            continue
        members = np.nonzero(near[row] & (cluster < 0))[0]
        cluster[row] = made
        cluster[members] = made
        centroid[row] = True
        made += 1
    return cluster.tolist(), centroid.tolist()


@pytest.mark.parametrize("seed, n", [(1, 25), (7, 60), (123, 1)])
def test_folder_pick_is_the_pick_of_one_store_in_the_same_order(collection, seed, n):
    folder, one, ids, _, scores = collection
    with kelvaro.open(folder) as db, kelvaro.open(one) as single:
        picks = db.pick(n, seed=seed, threads=2)
        alone = single.pick(n, seed=seed, threads=1)
    first = int(np.random.default_rng(seed).integers(len(ids)))
    rows, similarities = brute_max_min(scores, first, n)
    assert picks.rows.tolist() == rows == alone.rows.tolist()
    assert picks.ids == [ids[r] for r in rows]
    assert picks.similarities.tolist() == similarities == alone.similarities.tolist()


def test_folder_butina_equals_the_brute_force(collection):
    folder, _, ids, _, scores = collection
    with kelvaro.open(folder) as db:
        clusters = kelvaro.butina(db.neighbours(0.6, threads=2), 0.6)
    cluster, centroid = brute_butina(scores, 0.6)
    assert clusters.ids == ids
    assert clusters.cluster.tolist() == cluster and clusters.centroid.tolist() == centroid


# ---------------------------------------------------------------------------------- on Dask


@pytest.fixture(scope="module")
def dask_client():
    distributed = pytest.importorskip("distributed")
    # Workers in this process, reached in memory (no socket, no port): the tasks and their merge
    # are what is tested; test_dask_cluster.py covers worker processes. Any free port for the
    # dashboard: the default one may be taken by another cluster on this machine.
    with distributed.LocalCluster(n_workers=2, processes=False, threads_per_worker=1,
                                  dashboard_address="127.0.0.1:0") as cluster, distributed.Client(cluster) as client:
        yield client


@pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning")
@pytest.mark.parametrize("options", [
    dict(threshold=0.5), dict(threshold=0.5, each_pair_once=True), dict(threshold=0.0, k=4),
    dict(threshold=0.3, k=2, include_self=True),
])
def test_folder_neighbours_on_dask_equal_the_brute_force(collection, dask_client, options, monkeypatch):
    folder, _, ids, _, scores = collection
    monkeypatch.setattr(graph_module, "BLOCK_ROWS", 400)  # tasks of 400 rows, more than the window holds
    with kelvaro.open(folder, client=dask_client) as db:
        graph = db.neighbours(**options)
        blocks = list(db.iter_neighbours(**options))
    expected = reference_graph(scores, ids, options["threshold"], options.get("k"), options.get("include_self", False),
                               options.get("each_pair_once", False))
    assert graph.ids == ids
    assert graph_rows(graph) == expected
    assert [b.first for b in blocks] == [0, 400, 800, 1200, 1600, 1850]
    # The workers let go of the id maps and fingerprints once a graph is done.
    assert sum(dask_client.run(dask_graph.drop_shard_data).values()) == 0


@pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning")
def test_folder_cluster_and_pick_on_dask_equal_the_brute_force(collection, dask_client):
    folder, _, ids, _, scores = collection
    with kelvaro.open(folder, client=dask_client) as db:
        clusters = kelvaro.butina(db.neighbours(0.6), 0.6)
        picks = db.pick(30, seed=5)
    assert (clusters.cluster.tolist(), clusters.centroid.tolist()) == brute_butina(scores, 0.6)
    first = int(np.random.default_rng(5).integers(len(ids)))
    assert picks.rows.tolist() == brute_max_min(scores, first, 30)[0]


# ---------------------------------------------------------------------------------- segments


@pytest.fixture(scope="module")
def segmented(tmp_path_factory):
    """(library with segments and masked rows, one store of its live molecules in the same order,
    the ids in that order, the Tanimoto of every pair from RDKit's fingerprints of their SMILES)."""
    where = tmp_path_factory.mktemp("segments")
    live = write_library(where / "lib.h5")
    with kelvaro.open(where / "lib.h5") as db:
        assert isinstance(db, kelvaro.segments.SegmentedDatabase) and db.n_segments > 1
        ids = db.ids()
        parts = db._analysis_parts(None)
    assert sorted(ids) == sorted(live)
    # A store keeps each append by popcount, stably: one append per file keeps the library's order.
    one = kelvaroLib.FingerprintStore(str(where / "one.h5"), mode="w", fpSize=1024)
    for part in parts:
        packed = np.ascontiguousarray(part.fingerprints).astype(">u8").view(np.uint8).reshape(len(part.ids), -1)
        one.append_packed(part.ids, packed, ["C"] * len(part.ids))
    one.perform_clustering_write()
    one.close()
    on = np.zeros((len(ids), 1024), dtype=bool)
    for row, mol_id in enumerate(ids):
        on[row, sorted(segment_bits(live[mol_id]))] = True
    return str(where / "lib.h5"), str(where / "one.h5"), ids, tanimoto(on, on)


@pytest.mark.parametrize("options", [
    dict(threshold=0.4), dict(threshold=0.25, each_pair_once=True), dict(threshold=0.0, k=3),
    dict(threshold=0.0, k=1, include_self=True),
])
def test_library_with_segments_neighbours_equal_the_brute_force(segmented, options):
    path, one, ids, scores = segmented
    with kelvaro.open(path) as db:
        graph = db.neighbours(**options, threads=2)
    with kelvaro.open(one) as single:
        alone = single.neighbours(**options, threads=1)
        assert single.ids() == ids
    assert graph.ids == ids
    assert graph_rows(graph) == reference_graph(scores, ids, options["threshold"], options.get("k"),
                                                options.get("include_self", False), options.get("each_pair_once", False))
    assert graph_rows(graph) == graph_rows(alone)


def test_library_with_segments_picks_and_clusters_as_one_store(segmented):
    path, one, ids, _ = segmented
    with kelvaro.open(path) as db, kelvaro.open(one) as single:
        assert db.pick(20, seed=4).ids == single.pick(20, seed=4).ids
        many = kelvaro.butina(db.neighbours(0.5), 0.5)
        alone = kelvaro.butina(single.neighbours(0.5), 0.5)
    assert many.ids == alone.ids and np.array_equal(many.cluster, alone.cluster)


# ---------------------------------------------------------------------------------- npz spill


@pytest.mark.parametrize("spill_bytes", [0, 1, 5000, 10**9])
def test_npz_written_through_a_spill_file_equals_the_graph_in_memory(collection, tmp_path, spill_bytes, monkeypatch):
    import scipy.sparse

    folder, _, _, _, _ = collection
    monkeypatch.setattr(graph_module, "BLOCK_ROWS", 300)
    spill = tmp_path / "spill"
    spill.mkdir()
    with kelvaro.open(folder) as db:
        graph = db.neighbours(0.4)
        ids, blocks = db._neighbour_stream(0.4)
        edges = kelvaro.write_graph(tmp_path / "spilled.npz", ids, blocks, spill_bytes=spill_bytes, spill_dir=spill)
    graph.write(tmp_path / "memory.npz")
    assert edges == graph.n_pairs > 0
    assert os.listdir(spill) == []  # the spill folder is gone
    loaded = kelvaro.Neighbours.load(tmp_path / "spilled.npz")
    assert loaded.ids == graph.ids
    for name in ("indptr", "indices", "similarities"):
        assert np.array_equal(getattr(loaded, name), getattr(graph, name)) and \
            getattr(loaded, name).dtype == getattr(graph, name).dtype
    assert (scipy.sparse.load_npz(tmp_path / "spilled.npz") != graph.matrix).nnz == 0


# ---------------------------------------------------------------------------------- cluster columns


def h5_columns(path) -> Tuple[List[str], Dict[str, Tuple[str, List[float]]]]:
    """The ids in table order and every column's (type, values), read with h5py."""
    with h5py.File(path, "r") as f:
        ids = [row["ID"].decode() for row in f["MoleculeDataTable"][()]]
        group = f.get("MoleculeColumns")
        columns = {}
        for k in range(len(group) if group is not None else 0):
            column = group[f"column_{k}"]
            values = column["values"][()].tolist() if column.attrs["type"] == "number" else None
            columns[column.attrs["name"]] = (column.attrs["type"], values)
    return ids, columns


def test_cluster_columns_are_written_into_the_store(collection, tmp_path):
    import shutil

    _, one, ids, _, scores = collection
    path = shutil.copy(one, tmp_path / "lib.h5")
    with kelvaro.open(path) as db:
        clusters = kelvaro.butina(db.neighbours(0.6), 0.6)
    assert kelvaro.write_cluster_columns(path, clusters, "butina") == ("butina", "butina_centroid")
    table_ids, columns = h5_columns(path)
    by_id = {i: (c, m) for i, c, m in zip(clusters.ids, clusters.cluster.tolist(), clusters.centroid.tolist())}
    assert columns["butina"] == ("number", [float(by_id[i][0]) for i in table_ids])
    assert columns["butina_centroid"] == ("number", [1.0 if by_id[i][1] else 0.0 for i in table_ids])
    cluster, centroid = brute_butina(scores, 0.6)
    assert [by_id[i][0] for i in ids] == cluster
    assert kelvaro.check(path).ok
    # Searches see the columns as kept data.
    with kelvaro.open(path) as db:
        hits = db.top_k(np.packbits(collection[3][5]), 3, columns=["butina", "butina_centroid"])
        assert [hit.data["butina"] for hit in hits] == [float(by_id[hit.id][0]) for hit in hits]

    with pytest.raises(kelvaro.KelvaroError, match="already has a column 'butina'.*replace"):
        kelvaro.write_cluster_columns(path, clusters, "butina")
    assert h5_columns(path)[1] == columns  # nothing written
    with kelvaro.open(path) as db:
        again = kelvaro.butina(db.neighbours(0.8), 0.8)
    kelvaro.write_cluster_columns(path, again, "butina", replace=True)
    table_ids, replaced = h5_columns(path)
    assert list(replaced) == ["butina", "butina_centroid"]
    by_id = dict(zip(again.ids, again.cluster.tolist()))
    assert replaced["butina"][1] == [float(by_id[i]) for i in table_ids]


def test_cluster_columns_are_refused_where_they_cannot_be_kept(collection, segmented, tmp_path):
    folder, one, _, _, _ = collection
    with kelvaro.open(folder) as db:
        clusters = kelvaro.butina(db.neighbours(0.7), 0.7)
    with pytest.raises(kelvaro.KelvaroError, match="sharded folder"):
        kelvaro.write_cluster_columns(folder, clusters, "c")
    with pytest.raises(kelvaro.KelvaroError, match="library with segments"):
        kelvaro.write_cluster_columns(segmented[0], clusters, "c")
    import shutil

    path = shutil.copy(one, tmp_path / "lib.h5")
    store = kelvaroLib.FingerprintStore(str(path), mode="a")
    store.define_columns([("c_centroid", "text")])
    store.close()
    with pytest.raises(kelvaro.KelvaroError, match="text column 'c_centroid'"):
        kelvaro.write_cluster_columns(path, clusters, "c", replace=True)
    with kelvaro.open(one) as db:
        few = kelvaro.butina(db.neighbours(0.7), 0.7)
    few.ids, few.cluster, few.centroid = few.ids[:10], few.cluster[:10], few.centroid[:10]
    with pytest.raises(kelvaro.KelvaroError, match="cluster the store itself"):
        kelvaro.write_cluster_columns(path, few, "d")
    assert [name for name, _ in kelvaro.open(path).columns] == ["c_centroid"]


# ---------------------------------------------------------------------------------- command line


def run(*args: str) -> subprocess.CompletedProcess:
    return subprocess.run(kelvaro_command() + [args[0], "--quiet", *args[1:]], capture_output=True, text=True)


def test_command_line_on_a_folder(collection, tmp_path):
    folder, one, ids, _, scores = collection
    done = run("neighbours", folder, "-t", "0.5", "-o", str(tmp_path / "g.npz"), "--spill-size", "0.001")
    assert done.returncode == 0, done.stderr
    graph = kelvaro.Neighbours.load(tmp_path / "g.npz")
    assert graph.ids == ids and graph_rows(graph) == reference_graph(scores, ids, 0.5, None, False, False)
    done = run("neighbours", folder, "-k", "3", "-o", str(tmp_path / "g.csv"))
    assert done.returncode == 0, done.stderr
    with open(tmp_path / "g.csv", newline="") as f:
        rows = list(csv.reader(f))[1:]
    expected = reference_graph(scores, ids, 0.0, 3, False, False)
    assert [(a, b) for a, b, _ in rows] == [(ids[r], ids[c]) for r, row in enumerate(expected) for c, _ in row]

    assert run("cluster", folder, "-t", "0.6", "-o", str(tmp_path / "c.csv")).returncode == 0
    with open(tmp_path / "c.csv", newline="") as f:
        table = list(csv.reader(f))[1:]
    cluster, centroid = brute_butina(scores, 0.6)
    assert table == [[i, str(c), str(int(m))] for i, c, m in zip(ids, cluster, centroid)]
    refused = run("cluster", folder, "-t", "0.6", "--write-column", "c")
    assert refused.returncode != 0 and "sharded folder" in refused.stderr

    done = run("pick", folder, "-n", "12", "--seed", "9")
    assert done.returncode == 0, done.stderr
    first = int(np.random.default_rng(9).integers(len(ids)))
    picked = [row[1] for row in csv.reader(done.stdout.splitlines())][1:]
    assert picked == [ids[r] for r in brute_max_min(scores, first, 12)[0]]


def test_command_line_writes_the_cluster_column(collection, tmp_path):
    import shutil

    _, one, ids, _, scores = collection
    path = str(shutil.copy(one, tmp_path / "lib.h5"))
    done = run("cluster", path, "-t", "0.6", "--write-column", "cl")
    assert done.returncode == 0, done.stderr
    table_ids, columns = h5_columns(path)
    cluster, centroid = brute_butina(scores, 0.6)
    by_id = {i: (float(c), float(m)) for i, c, m in zip(ids, cluster, centroid)}
    assert columns["cl"][1] == [by_id[i][0] for i in table_ids]
    assert columns["cl_centroid"][1] == [by_id[i][1] for i in table_ids]
    again = run("cluster", path, "-t", "0.6", "--write-column", "cl")
    assert again.returncode != 0 and "--replace" in again.stderr
    assert run("cluster", path, "-t", "0.7", "--write-column", "cl", "--replace").returncode == 0
    assert run("cluster", path, "-t", "0.7").returncode != 0  # neither -o nor --write-column


def test_command_line_on_a_library_with_segments(segmented, tmp_path):
    path, _, ids, scores = segmented
    done = run("neighbours", path, "-k", "2", "-o", str(tmp_path / "g.npz"))
    assert done.returncode == 0, done.stderr
    graph = kelvaro.Neighbours.load(tmp_path / "g.npz")
    assert graph.ids == ids and graph_rows(graph) == reference_graph(scores, ids, 0.0, 2, False, False)
    refused = run("cluster", path, "-t", "0.5", "--write-column", "c")
    assert refused.returncode != 0 and "library with segments" in refused.stderr
    refused = run("neighbours", path, "-t", "0.5", "-o", str(tmp_path / "h.npz"), "--scheduler", "tcp://127.0.0.1:1")
    assert refused.returncode != 0 and "--scheduler applies to a sharded folder" in refused.stderr


@pytest.mark.parametrize("ids, error", [
    (["L-not-there"], "is not stored"), (["dup", "dup"], "more than once"),
])
def test_column_values_by_id_refuse_bad_ids_before_writing(collection, tmp_path, ids, error):
    import shutil

    _, one, stored, _, _ = collection
    path = str(shutil.copy(one, tmp_path / "lib.h5"))
    store = kelvaroLib.FingerprintStore(path, mode="a")
    store.define_columns([("x", "number")])
    store.commit()
    given = [stored[0] if i == "dup" else i for i in ids]
    with pytest.raises(ValueError, match=error):
        store.set_column_values(given, {"x": [1.0] * len(given)})
    # Some rows only (not a run of rows): each value lands in its molecule's row, the rest stay missing.
    chosen = stored[5:40:7] + stored[:2]
    store.set_column_values(chosen, {"x": [float(n) for n in range(len(chosen))]})
    store.close()
    table_ids, columns = h5_columns(path)
    expected = {mol_id: float(n) for n, mol_id in enumerate(chosen)}
    values = columns["x"][1]
    assert [v for i, v in zip(table_ids, values) if i in expected] == [expected[i] for i in table_ids if i in expected]
    assert all(np.isnan(v) for i, v in zip(table_ids, values) if i not in expected)
