"""Shards searched and built by the workers of a Dask cluster.

Worker side: every worker process keeps the search engines it opened in a cache keyed by
(shard path, mode), so a shard is loaded once per worker and stays in memory between calls.
The cache notices a shard file that changed (an append, an update, a rebuild) by its inode,
size and modification time, and reopens it then.

Client side: each shard has a home worker, where its searches are sent, so that each worker
loads only its share of the shards. The restriction is loose: when the home worker dies, the
scheduler runs the work on another worker, which opens the shard and answers. A failure that
survives the retries is raised as a ShardError naming the shard; an answer is never returned
without every shard's part.

The workers must reach the shard files at the same paths as the client (one machine, or a
shared file system) and must be able to import kelvaro.
"""

from __future__ import annotations

import os
import threading
import time
import uuid
from collections import Counter
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

import numpy as np

from . import _core
from .sharded import Job, Pair, ShardError, shard_smiles

__all__ = ["DaskShards", "as_client"]

# ---------------------------------------------------------------------------------- worker side

_engines: Dict[Tuple[str, str], Tuple[Tuple[int, int, int], Any]] = {}
_engine_locks: Dict[Tuple[str, str], threading.Lock] = {}
_cache_lock = threading.Lock()
_opened: Counter = Counter()  # (path, mode) -> engines opened by this process
_busy = [0.0, 0.0]  # wall and CPU seconds this process spent in search tasks (benchmarks read them)


def _stamp(path: str) -> Tuple[int, int, int]:
    st = os.stat(path)
    return (st.st_ino, st.st_size, st.st_mtime_ns)


def worker_engine(path: str, mode: str) -> Any:
    """The engine of ``path`` in ``mode`` held by this process, opened on first use."""
    key = (path, mode)
    stamp = _stamp(path)
    with _cache_lock:
        lock = _engine_locks.setdefault(key, threading.Lock())
    with lock:
        entry = _engines.get(key)
        if entry is not None and entry[0] == stamp:
            return entry[1]
        if entry is not None:
            entry[1].close()
            del _engines[key]
        engine = _core.kelvaroLib.FPSearchEngineBase(path, mode)
        _engines[key] = (stamp, engine)
        _opened[key] += 1
        return engine


def _pack(rows: Sequence[np.ndarray]) -> bytes:
    """Packed query rows back to back (a 1024-bit query crosses the network as 128 bytes)."""
    return b"".join(np.ascontiguousarray(row, dtype=np.uint8).tobytes() for row in rows)


def _unpack(packed: bytes, n: int, n_bits: int) -> np.ndarray:
    return np.frombuffer(packed, dtype=np.uint8).reshape(n, n_bits // 8)


def search_task(path: str, mode: str, packed: bytes, n: int, n_bits: int, threshold: float,
                limit: int) -> List[List[Pair]]:
    """Runs on a worker: the hits of ``n`` packed queries in one shard."""
    started, cpu = time.perf_counter(), time.thread_time()
    engine = worker_engine(path, mode)
    out = [_core.search(engine, row, threshold, limit) for row in _unpack(packed, n, n_bits)]
    with _cache_lock:
        _busy[0] += time.perf_counter() - started
        _busy[1] += time.thread_time() - cpu
    return out


def smiles_task(path: str, ids: Sequence[str]) -> List[str]:
    """Runs on a worker: the SMILES of ids held by one shard (through an engine already open)."""
    with _cache_lock:
        open_modes = [m for (p, m) in _engines if p == path]
    engine = worker_engine(path, open_modes[0] if open_modes else "disk")
    return shard_smiles(engine, ids)


def warm_task(path: str, mode: str) -> str:
    """Runs on a worker: opens a shard now, so the first search does not wait for the load."""
    worker_engine(path, mode)
    return path


def opened_counts() -> Dict[str, int]:
    """Runs on a worker (``client.run``): how often this process opened each shard and mode."""
    return {f"{p}|{m}": n for (p, m), n in _opened.items()}


def busy_seconds(reset: bool = False) -> Tuple[float, float]:
    """Runs on a worker (``client.run``): (wall, CPU) seconds spent in search tasks, to tell
    work from overhead."""
    with _cache_lock:
        value = (_busy[0], _busy[1])
        if reset:
            _busy[0] = _busy[1] = 0.0
    return value


def drop_engines(paths: Optional[Sequence[str]] = None) -> int:
    """Runs on a worker (``client.run``): closes the cached engines of ``paths`` (all when
    None, also forgetting the open counts); returns how many engines were closed."""
    with _cache_lock:
        keys = [key for key in _engines if paths is None or key[0] in paths]
        entries = [_engines.pop(key) for key in keys]
        if paths is None:
            _opened.clear()
    for _, engine in entries:
        engine.close()
    return len(entries)


# ---------------------------------------------------------------------------------- client side


def as_client(client_or_address: Any) -> Tuple[Any, bool]:
    """A ``distributed.Client`` and whether this call created it (a scheduler address was given)."""
    if isinstance(client_or_address, str):
        from distributed import Client

        return Client(client_or_address), True
    if not hasattr(client_or_address, "submit") or not hasattr(client_or_address, "scheduler_info"):
        raise TypeError(
            f"client must be a distributed.Client or a scheduler address, got {type(client_or_address).__name__}"
        )
    return client_or_address, False


class DaskShards:
    """The shards of a folder, searched by the workers of a Dask cluster."""

    #: Times the scheduler may run a failing shard task again before the search fails.
    retries = 1

    def __init__(self, client: Any, paths: Sequence[str], warm_mode: Optional[str] = None,
                 n_bits: int = 1024) -> None:
        self.client, self._own_client = as_client(client)
        self.paths = list(paths)
        self.n_bits = n_bits
        self._workers: List[str] = []
        self.home: Dict[int, str] = {}
        self._assign_homes()
        if warm_mode is not None:
            self.map_shards(warm_task, [(p, warm_mode) for p in self.paths], "open")

    def _assign_homes(self) -> None:
        workers = sorted(self.client.scheduler_info().get("workers", {}))
        if not workers:
            raise ShardError("the Dask cluster has no workers to search the shards")
        if workers != self._workers:
            # Shards stay with their worker while it lives; only orphans move.
            alive = set(workers)
            counts = Counter(w for w in self.home.values() if w in alive)
            for shard in range(len(self.paths)):
                if self.home.get(shard) not in alive:
                    target = min(workers, key=lambda w: (counts[w], workers.index(w)))
                    self.home[shard] = target
                    counts[target] += 1
            self._workers = workers

    def _submit(self, fn: Callable[..., Any], shard: int, args: Tuple[Any, ...], what: str) -> Any:
        return self.client.submit(
            fn, *args,
            key=f"kelvaro-{what}-shard{shard}-{uuid.uuid4().hex}",
            workers=[self.home[shard]], allow_other_workers=True, pure=False, retries=self.retries,
        )

    def _gather(self, futures: Sequence[Any], shards: Sequence[int], what: str) -> List[Any]:
        results: List[Any] = []
        try:
            for future, shard in zip(futures, shards):
                try:
                    results.append(future.result())
                except Exception as exc:
                    raise ShardError(
                        f"shard {shard} ({self.paths[shard]}) could not be {what} on the Dask cluster: "
                        f"{type(exc).__name__}: {exc}",
                        shard, self.paths[shard],
                    ) from exc
        finally:
            for future in futures:
                future.cancel()
        return results

    def map_shards(self, fn: Callable[..., Any], args_per_shard: Sequence[Tuple[Any, ...]], what: str) -> List[Any]:
        self._assign_homes()
        futures = [self._submit(fn, k, args, what) for k, args in enumerate(args_per_shard)]
        return self._gather(futures, range(len(futures)), {"open": "opened"}.get(what, what))

    def run(self, jobs: Sequence[Job]) -> List[List[List[Pair]]]:
        self._assign_homes()
        packed: Dict[int, bytes] = {}
        futures = []
        for shard, mode, rows, threshold, limit in jobs:
            blob = packed.get(id(rows))
            if blob is None:  # the shards of one batch share its packed queries
                blob = packed[id(rows)] = _pack(rows)
            futures.append(self._submit(
                search_task, shard, (self.paths[shard], mode, blob, len(rows), self.n_bits, threshold, limit), "search"
            ))
        return self._gather(futures, [job[0] for job in jobs], "searched")

    def smiles(self, by_shard: Dict[int, List[str]]) -> Dict[int, List[str]]:
        """Stored SMILES of ids, grouped by shard: one task per shard, all sent at once."""
        self._assign_homes()
        shards = list(by_shard)
        futures = [self._submit(smiles_task, s, (self.paths[s], list(by_shard[s])), "smiles") for s in shards]
        return dict(zip(shards, self._gather(futures, shards, "read")))

    def close(self) -> None:
        # The workers let go of these shards: their memory comes back, and the files can be
        # opened for appending again (HDF5 refuses that while another process reads them).
        try:
            if self.client.status == "running":
                self.client.run(drop_engines, self.paths)
        finally:
            if self._own_client:
                self.client.close()
