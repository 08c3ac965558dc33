"""The neighbour graph of a sharded folder made by the workers of a Dask cluster.

Each task is one block of query rows of one shard searched against every shard: the worker
opens every shard (kept in its engine cache between tasks, as for searches), makes the
id-to-row map of each and reads the fingerprints of the query shard (both kept per file
version until the graph is done), and runs the core's collection search on the block, on the
task's threads. The client sends the blocks in the folder's order, keeps a bounded number of
them in flight and hands them on in that order, so that neither the workers nor the client
hold more than a few blocks of edges at a time."""

from __future__ import annotations

import collections
import threading
import uuid
from typing import Any, Deque, Dict, Iterator, List, Optional, Sequence, Tuple

import numpy as np

from .. import _core
from .._progress import bar, show
from ..arguments import Metric
from ..errors import ShardError
from ..sharded.dask import DaskShards, _stamp, worker_engine
from .graph import NeighbourBlock

__all__ = ["dask_blocks", "neighbour_task", "drop_shard_data", "shard_ids"]

# ---------------------------------------------------------------------------------- worker side

# path -> (file version, StoreRows, molecules, fingerprints in store order or None)
_shards: Dict[str, Tuple[Tuple[int, int, int], Any, int, Optional[np.ndarray]]] = {}
_shards_lock = threading.Lock()


def _shard_data(path: str, engine: Any, words: bool) -> Tuple[Any, int, Optional[np.ndarray]]:
    """The id-to-row map of a shard, its molecule count and (``words``) its fingerprints in store
    order, read once per file version: the fingerprints only of the shards whose rows this
    worker searches (reading a block of rows alone costs a read per record)."""
    stamp = _stamp(path)
    with _shards_lock:
        entry = _shards.get(path)
    if entry is not None and entry[0] == stamp and (entry[3] is not None or not words):
        return entry[1], entry[2], entry[3]
    ids, fingerprints = _core.read_all_fingerprints(engine.fp_store)
    rows = _core.store_rows(list(ids)) if entry is None or entry[0] != stamp else entry[1]
    kept = fingerprints if words else None
    with _shards_lock:
        _shards[path] = (stamp, rows, len(ids), kept)
    return rows, len(ids), kept


def neighbour_task(paths: Sequence[str], shard: int, start: int, count: int, mode: str, threshold: float, k: int,
                   include_self: bool, each_pair_once: bool, threads: int,
                   metric: Metric) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Runs on a worker: rows ``start`` to ``start + count`` of shard ``shard`` searched against
    every shard of ``paths``; (counts, columns, similarities) with columns in the folder's rows."""
    engines = [worker_engine(p, mode) for p in paths]
    data = [_shard_data(p, e, words=(s == shard)) for s, (p, e) in enumerate(zip(paths, engines))]
    offsets = np.concatenate([[0], np.cumsum([n for _, n, _ in data])[:-1]]).astype(int).tolist()
    fingerprints = data[shard][2]
    assert fingerprints is not None
    counts, columns, similarities, _ = _core.collection_neighbour_rows(
        engines, [rows for rows, _, _ in data], offsets, [0] * len(paths), fingerprints[start:start + count],
        offsets[shard] + start, threshold=threshold, k=k, exclude_self=not include_self, each_pair_once=each_pair_once,
        threads=threads, progress_before=0, progress_total=0, metric=metric)
    return counts, columns, similarities


def drop_shard_data(paths: Optional[Sequence[str]] = None) -> int:
    """Runs on a worker (``client.run``): forgets the id maps and fingerprints of the shards of
    ``paths`` (all when None); returns how many it forgot."""
    with _shards_lock:
        gone = [p for p in _shards if paths is None or p in paths]
        for path in gone:
            del _shards[path]
    return len(gone)


# ---------------------------------------------------------------------------------- client side


def dask_blocks(shards: DaskShards, counts: Sequence[int], *, mode: str, threshold: float, k: Optional[int],
                include_self: bool, each_pair_once: bool, metric: Metric, threads: int, block_rows: int,
                progress: Optional[bool] = None) -> Iterator[NeighbourBlock]:
    """The folder's neighbour matrix block by block in row order, each block one task: rows of
    one shard (``counts[s]`` molecules each) against every shard. Each task runs on ``threads``
    threads of its worker, on the home worker of its query shard when it lives; at most two
    tasks per worker thread are in flight."""
    offsets = np.concatenate([[0], np.cumsum(counts)[:-1]]).astype(int).tolist() if counts else []
    tasks = [(s, start, min(block_rows, n - start)) for s, n in enumerate(counts) for start in range(0, n, block_rows)]
    window = max(2, 2 * sum(shards.client.nthreads().values()))
    shown = bar(progress, desc="neighbours", unit="mol", total=sum(counts))
    pending: Deque[Tuple[Any, Tuple[int, int, int]]] = collections.deque()
    done = 0

    def send(task: Tuple[int, int, int]) -> None:
        shard, start, count = task
        shards._assign_homes()
        future = shards.client.submit(
            neighbour_task, shards.paths, shard, start, count, mode, threshold, 0 if k is None else k, include_self,
            each_pair_once, threads, metric, key=f"kelvaro-neighbours-shard{shard}-{uuid.uuid4().hex}",
            workers=[shards.home[shard]], allow_other_workers=True, pure=False, retries=shards.retries)
        pending.append((future, task))

    queued = iter(tasks)
    try:
        for task in queued:
            send(task)
            if len(pending) >= window:
                break
        while pending:
            future, (shard, start, count) = pending.popleft()
            try:
                block_counts, columns, similarities = future.result()
            except Exception as exc:
                raise ShardError(f"shard {shard} ({shards.paths[shard]}): the neighbours of its rows {start} to "
                                 f"{start + count} could not be found on the Dask cluster: {type(exc).__name__}: {exc}",
                                 shard, shards.paths[shard]) from exc
            following = next(queued, None)
            if following is not None:
                send(following)
            done += count
            show(shown, done, sum(counts))
            yield NeighbourBlock(offsets[shard] + start, block_counts, columns, similarities)
    finally:
        for future, _ in pending:
            future.cancel()
        shown.close()
        # The workers' id maps and fingerprints serve one graph: their memory comes back now.
        if shards.client.status == "running":
            shards.client.run(drop_shard_data, list(shards.paths))


def shard_ids(paths: Sequence[str]) -> List[List[str]]:
    """The ids of each shard in store order, read here."""
    out: List[List[str]] = []
    for path in paths:
        store = _core.open_store(path, "r")
        try:
            ids, _ = _core.read_all_fingerprints(store)
        finally:
            store.close()
        out.append(list(ids))
    return out
