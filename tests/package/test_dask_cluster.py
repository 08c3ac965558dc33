"""Sharded databases on a real Dask cluster: two worker processes on loopback addresses.

Results through the cluster must equal those of one store; each worker keeps the shards it
opened; a worker killed in the middle of a batch gives the right answer or a clear error,
never a short one.
"""

from __future__ import annotations

import math
import os
import shutil
import signal
import threading
import time

import pytest

distributed = pytest.importorskip("distributed")

import kelvaro  # noqa: E402
from _data_stores import data_folder  # noqa: E402
from _shard_data import KS, SHARD_QUERIES, SPEC, THRESHOLDS, mols, one_store, records  # noqa: E402,F401 - fixtures
from kelvaro import sharded  # noqa: E402
from kelvaro.sharded import dask as _dask  # noqa: E402

# Debian's distributed (2022.12) starts its event loops through a tornado call that tornado
# itself marks deprecated; the warning is the library's, not ours.
pytestmark = pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning")

N_SHARDS = 4


@pytest.fixture(scope="module")
def cluster():
    with distributed.LocalCluster(n_workers=2, processes=True, host="127.0.0.1", threads_per_worker=1,
                                  dashboard_address=":0") as lc:
        yield lc


@pytest.fixture()
def client(cluster):
    with distributed.Client(cluster) as c:
        c.wait_for_workers(2, timeout=120)
        c.run(_dask.drop_engines)  # every test starts from workers that hold nothing
        yield c


@pytest.fixture(scope="module")
def shard_folder(tmp_path_factory, mols, cluster):
    folder = tmp_path_factory.mktemp("dask") / "db"
    with distributed.Client(cluster) as c:
        report = kelvaro.build_sharded(folder, mols, SPEC, shards=N_SHARDS, client=c)
    assert report.molecules == len(mols)
    return str(folder)


def test_build_on_the_cluster_equals_a_local_build(shard_folder, mols, tmp_path):
    local = kelvaro.build_sharded(tmp_path / "local", mols, SPEC, shards=N_SHARDS, workers=1)
    assert [s.molecules for s in sharded.read_manifest(shard_folder).shards] == [r.molecules for r in local.shards]
    assert sorted(os.listdir(shard_folder)) == sorted(os.listdir(tmp_path / "local"))


@pytest.mark.parametrize("mode", kelvaro.MODES)
def test_searches_through_the_cluster_equal_one_store(client, one_store, shard_folder, mode):
    with kelvaro.open(one_store, mode) as one, kelvaro.open(shard_folder, mode, client=client) as many:
        for threshold in THRESHOLDS:
            expected = [records(h) for h in one.similarity_many(SHARD_QUERIES, threshold, threads=1)]
            assert [records(h) for h in many.similarity_many(SHARD_QUERIES, threshold)] == expected
            assert records(many.similarity(SHARD_QUERIES[0], threshold)) == expected[0]
        local = kelvaro.open(shard_folder, mode)
        try:
            for k in KS:
                got = many.top_k_many(SHARD_QUERIES, k)
                assert [records(h) for h in got] == [records(h) for h in local.top_k_many(SHARD_QUERIES, k)]
                assert [h.similarities for h in got] == [h.similarities for h in one.top_k_many(SHARD_QUERIES, k)]
        finally:
            local.close()
        hits = many.top_k(SHARD_QUERIES[0], 5, smiles=True)
        assert hits.smiles == one.top_k(SHARD_QUERIES[0], 5, smiles=True).smiles and all(hits.smiles)
        assert [h.to_records() for h in many.similarity_many(SHARD_QUERIES, 0.4, smiles=True)] == \
            [h.to_records() for h in one.similarity_many(SHARD_QUERIES, 0.4, smiles=True)]


def test_batches_of_smiles_are_fingerprinted_by_the_workers(client, one_store, shard_folder, monkeypatch):
    queries = SHARD_QUERIES * 4
    with kelvaro.ShardedDatabase(shard_folder, mode="memory", client=client, batch_size=9) as many, \
            kelvaro.open(one_store, "memory") as one:
        many._shards.remote_fingerprints_from = 2  # the tests' batches are small
        # The client makes no fingerprint of a SMILES batch: the workers do.
        monkeypatch.setattr(many, "_query_row", lambda q: pytest.fail("the client fingerprinted a query"))
        assert [records(h) for h in many.similarity_many(queries, 0.35)] == \
            [records(h) for h in one.similarity_many(queries, 0.35, threads=1)]
        for k in (1, 5, 25, 26):
            assert [records(h) for h in many.top_k_many(queries, k)] == \
                [records(h) for h in one.top_k_many(queries, k, threads=1)]
        # A SMILES the workers cannot parse is the caller's error, named as one store names it.
        with pytest.raises(ValueError, match=r"cannot parse the query SMILES 'C1CC'"):
            many.top_k_many(queries[:12] + ["C1CC"] + queries[:12], 3)
        monkeypatch.undo()
        # Queries that are not all SMILES are fingerprinted by the client, with the same answer.
        mixed = [SPEC.packed(many._parse_smiles(q)) for q in SHARD_QUERIES] + SHARD_QUERIES
        assert [records(h) for h in many.top_k_many(mixed, 5)] == \
            [records(h) for h in one.top_k_many(mixed, 5, threads=1)]


def test_batches_are_split_and_workers_keep_their_shards_open(client, one_store, shard_folder):
    queries = SHARD_QUERIES * 5
    with kelvaro.ShardedDatabase(shard_folder, mode="memory", client=client, batch_size=7) as many, \
            kelvaro.open(one_store) as one:
        expected = [records(h) for h in one.similarity_many(queries, 0.3, threads=1)]
        for _ in range(3):
            assert [records(h) for h in many.similarity_many(queries, 0.3)] == expected
    opened = client.run(_dask.opened_counts)
    per_shard = {}
    for counts in opened.values():
        for key, n in counts.items():
            per_shard[key] = per_shard.get(key, 0) + n
    # Opened once each, by one worker, across three batches of several tasks per shard.
    assert sorted(per_shard) == sorted(f"{os.path.join(shard_folder, sharded.shard_file_name(k, 1))}|memory"
                                       for k in range(N_SHARDS))
    assert set(per_shard.values()) == {1}
    assert all(len(counts) == N_SHARDS // 2 for counts in opened.values())  # two shards per worker


@pytest.mark.parametrize("mode", ["memory", "memory-stepped", "disk"])
def test_replicated_shards_split_the_queries_between_workers(client, one_store, shard_folder, mode, monkeypatch):
    queries = SHARD_QUERIES * 5
    with kelvaro.ShardedDatabase(shard_folder, mode=mode, client=client, batch_size=11, replicate=True) as many, \
            kelvaro.open(one_store, mode) as one:
        many._shards.remote_fingerprints_from = 2  # the tests' batches are small
        monkeypatch.setattr(many, "_query_row", lambda q: pytest.fail("the client fingerprinted a query"))
        for threshold in (0.3, 0.6):
            assert [records(h) for h in many.similarity_many(queries, threshold)] == \
                [records(h) for h in one.similarity_many(queries, threshold, threads=1)]
        for k in (1, 5, 26):
            got = many.top_k_many(queries, k)
            want = one.top_k_many(queries, k, threads=1)
            assert [h.similarities for h in got] == [h.similarities for h in want]
            assert [records(h) for h in got] == [records(h) for h in want]
        monkeypatch.undo()
        assert records(many.top_k(SHARD_QUERIES[0], 5)) == records(one.top_k(SHARD_QUERIES[0], 5))
    # Every worker opened every shard, once.
    opened = client.run(_dask.opened_counts)
    expected = {f"{os.path.join(shard_folder, sharded.shard_file_name(k, 1))}|{mode}" for k in range(N_SHARDS)}
    assert len(opened) == 2
    for counts in opened.values():
        assert set(counts) == expected and set(counts.values()) == {1}


def test_replicate_needs_a_dask_cluster(shard_folder, one_store):
    with pytest.raises(ValueError, match="replicate"):
        kelvaro.open(shard_folder, replicate=True)
    with pytest.raises(ValueError, match="replicate"):
        kelvaro.open(one_store, replicate=True)


def test_a_changed_shard_file_is_reopened_and_closing_releases_the_shards(client, mols, tmp_path):
    folder = tmp_path / "db"
    kelvaro.build_sharded(folder, mols[:100], SPEC, shards=2, workers=1)
    added = [("ADDED1", "c1ccccc1CCO"), ("ADDED2", "c1ccccc1CCO")]
    with kelvaro.open(folder, client=client) as many:
        before = len(many.similarity("c1ccccc1CCO", 0.0))
        # Rebuilt under the open database: a new generation of files. The workers hold the old
        # files open, so the writer leaves them and the open database keeps its generation.
        kelvaro.build_sharded(folder, mols[:100] + added, SPEC, shards=2, workers=1, overwrite=True)
        assert not {"ADDED1", "ADDED2"} & set(many.similarity("c1ccccc1CCO", 1.0).ids)
        assert len(many.similarity("c1ccccc1CCO", 0.0)) == before
    with kelvaro.open(folder, client=client) as many:
        assert {"ADDED1", "ADDED2"} <= set(many.similarity("c1ccccc1CCO", 1.0).ids)
        assert len(many.similarity("c1ccccc1CCO", 0.0)) == before + 2
    # Closed: the workers hold no engine of the folder, so it can be appended to.
    assert sum(client.run(_dask.drop_engines).values()) == 0
    kelvaro.append_sharded(folder, [("ADDED3", "c1ccccc1CCO")], workers=1)
    with kelvaro.open(folder, client=client) as many:
        assert "ADDED3" in many.similarity("c1ccccc1CCO", 1.0).ids


def test_a_broken_shard_raises_an_error_that_names_it(client, mols, tmp_path):
    folder = tmp_path / "db"
    kelvaro.build_sharded(folder, mols[:100], SPEC, shards=3, workers=1)
    with kelvaro.open(folder, "memory", client=client) as many:
        assert len(many.similarity("CCO", 0.0)) > 0
        # Replaced under the running database: the workers notice and fail to load it.
        broken = folder / sharded.read_manifest(folder).shards[2].file
        broken.unlink()
        shutil.copyfile(os.devnull, broken)
        with pytest.raises(kelvaro.ShardError, match="shard 2") as caught:
            many.similarity_many(["CCO", "c1ccccc1"], 0.0)
        assert caught.value.shard == 2


def test_replicated_workers_fingerprinting_their_share_report_errors_as_one_store(client, mols, tmp_path):
    folder = tmp_path / "db"
    kelvaro.build_sharded(folder, mols[:100], SPEC, shards=3, workers=1)
    queries = ["CCO", "c1ccccc1", "CCN", "CC(=O)O"] * 3
    with kelvaro.ShardedDatabase(folder, mode="memory", client=client, replicate=True) as many:
        many._shards.remote_fingerprints_from = 2  # the tests' batches are small
        assert all(len(h) > 0 for h in many.similarity_many(queries, 0.0))
        # The SMILES is parsed on a worker; the error is the one a store raises.
        with pytest.raises(ValueError, match=r"cannot parse the query SMILES 'C1CC'") as caught:
            many.similarity_many(queries + ["C1CC"], 0.5)
        assert not isinstance(caught.value, kelvaro.ShardError)
        broken = folder / sharded.read_manifest(folder).shards[2].file
        broken.unlink()
        shutil.copyfile(os.devnull, broken)
        with pytest.raises(kelvaro.ShardError, match="shard 2") as failed:
            many.similarity_many(queries, 0.0)
        assert failed.value.shard == 2


def _slow_engines(seconds):
    """Runs on a worker: every engine lookup of this process takes ``seconds`` longer."""
    import time as _time

    from kelvaro.sharded import dask as worker_side

    original = worker_side.__dict__.setdefault("_original_worker_engine", worker_side.worker_engine)

    def slow(path, mode):
        _time.sleep(seconds)
        return original(path, mode)

    worker_side.worker_engine = slow
    return os.getpid()


@pytest.mark.parametrize("replicate", [False, True])
def test_a_worker_killed_during_a_batch_gives_the_full_answer_or_a_clear_error(cluster, one_store, shard_folder,
                                                                                 replicate):
    queries = SHARD_QUERIES * 3
    with kelvaro.open(one_store) as one:
        expected = [records(h) for h in one.similarity_many(queries, 0.2, threads=1)]
    with distributed.Client(cluster) as client:
        client.wait_for_workers(2, timeout=120)
        with kelvaro.open(shard_folder, "memory", client=client, replicate=replicate) as many:
            assert [records(h) for h in many.similarity_many(queries, 0.2)] == expected
            victim = sorted(client.scheduler_info()["workers"])[0]
            pid = client.run(_slow_engines, 3.0, workers=[victim])[victim]
            outcome = {}

            def search():
                try:
                    outcome["result"] = [records(h) for h in many.similarity_many(queries, 0.2)]
                except Exception as exc:  # judged below: only a ShardError naming a shard will do
                    outcome["error"] = exc

            thread = threading.Thread(target=search)
            thread.start()
            time.sleep(1.0)  # the victim is inside its first slowed task
            os.kill(pid, signal.SIGKILL)
            thread.join(timeout=180)
            assert not thread.is_alive(), "the search hung after a worker died"
            if "error" in outcome:
                assert isinstance(outcome["error"], kelvaro.ShardError), repr(outcome["error"])
                assert "shard" in str(outcome["error"])
            else:
                assert outcome["result"] == expected
            # The cluster heals (the nanny restarts the worker) and searches go on, complete.
            client.wait_for_workers(2, timeout=120)
            assert [records(h) for h in many.similarity_many(queries, 0.2)] == expected


def test_a_scheduler_address_works_like_a_client(cluster, one_store, shard_folder):
    with kelvaro.open(shard_folder, client=cluster.scheduler_address) as many, kelvaro.open(one_store) as one:
        assert records(many.top_k(SHARD_QUERIES[1], 7)) == records(one.top_k(SHARD_QUERIES[1], 7))
    with pytest.raises(TypeError, match="distributed.Client"):
        kelvaro.open(shard_folder, client=42)


@pytest.mark.parametrize("n, speeds, spread, sizes", [
    (10, [1.0, 1.0], 4.0, [5, 5]),
    (12, [3.0, 1.0], 4.0, [9, 3]),
    (10, [100.0, 1.0], 4.0, [8, 2]),  # held to the spread
    (7, [1.0, 1.0, 1.0], 4.0, [3, 2, 2]),
    (1, [1.0, 2.0], 4.0, [0, 1]),
    (0, [1.0, 1.0], 4.0, [0, 0]),
])
def test_queries_are_dealt_by_speed_and_interleaved(n, speeds, spread, sizes):
    picks = _dask.deal_by_speed(n, speeds, spread)
    assert [len(p) for p in picks] == sizes
    assert sorted(i for p in picks for i in p) == list(range(n))
    # Interleaved: a share of weight w out of W takes about every W/w-th position, never a run.
    weights = [max(v, max(speeds) / spread) for v in speeds]
    for p, w in zip(picks, weights):
        gaps = [b - a for a, b in zip([-1] + p, p + [n])]
        assert max(gaps) <= math.ceil(sum(weights) / w) + 1


def test_replicated_shares_follow_the_workers_speed(client, one_store, shard_folder):
    queries = SHARD_QUERIES * 12
    with kelvaro.ShardedDatabase(shard_folder, mode="memory", client=client, replicate=True) as many, \
            kelvaro.open(one_store, "memory") as one:
        many._shards.remote_fingerprints_from = 2
        many._shards.speed_from = 2  # the tests' shares are small
        want = [records(h) for h in one.top_k_many(queries, 5, threads=1)]
        assert [records(h) for h in many.top_k_many(queries, 5)] == want
        workers = many._shards._workers
        assert sorted(many._shards.speed) == sorted(workers)
        assert sum(many._shards.speed.values()) == pytest.approx(len(workers))
        # One worker three times as fast as the other: unequal shares, the same merged answer.
        many._shards.speed = {workers[0]: 1.5, workers[1]: 0.5}
        assert [len(p) for p in many._shards._deal(len(queries))] == [len(queries) * 3 // 4, len(queries) // 4]
        assert [records(h) for h in many.top_k_many(queries, 5)] == want
        assert [records(h) for h in many.similarity_many(queries, 0.4)] == \
            [records(h) for h in one.similarity_many(queries, 0.4, threads=1)]


def test_kept_data_and_stored_ids_through_the_cluster(cluster, tmp_path):
    folder = data_folder(tmp_path / "data")
    queries = SHARD_QUERIES[:4]
    with kelvaro.open(folder) as local, distributed.Client(cluster) as c, kelvaro.open(folder, client=c) as remote:
        assert remote.columns == local.columns
        for columns in (True, ["vendor"]):
            near = remote.top_k_many(queries, k=6, columns=columns)
            assert [h.to_records() for h in near] == [h.to_records() for h in local.top_k_many(queries, k=6,
                                                                                                   columns=columns)]
        ids = local.top_k(queries[0], k=3).ids
        assert remote.similarity_many(ids=ids, threshold=0.4) == local.similarity_many(ids=ids, threshold=0.4)
        assert remote.data(ids) == local.data(ids)
        with pytest.raises(kelvaro.UnknownIdError):
            remote.top_k(id="no-such-id")
