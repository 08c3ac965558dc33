"""Shards searched by the workers of a Dask cluster, and the client that sends them the work.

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

from .. import _core
from ..arguments import TANIMOTO, Metric
from ..errors import ShardError
from ..fingerprints import FingerprintSpec
from ..queries import is_smiles, smiles_row
from ..segments.database import SegmentedDatabase
from ..segments.library import LibraryManifest, PinnedLibrary
from .local import merge_segmented, shard_smiles
from .merge import Pair, merge_queries

__all__ = ["DaskShards", "as_client"]

# ---------------------------------------------------------------------------------- worker side

_engines: Dict[Tuple[str, str], Tuple[Tuple[int, int, int], Any]] = {}
_engine_locks: Dict[Tuple[str, str], threading.Lock] = {}
_cache_lock = threading.Lock()
_opened: Counter = Counter()  # (path, mode) -> engines opened by this process
_busy = [0.0, 0.0]  # wall and CPU seconds this process spent in search and fingerprint tasks (benchmarks read them)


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
        engine = _core.open_engine(path, mode)
        _engines[key] = (stamp, engine)
        _opened[key] += 1
        return engine


_libraries: Dict[Tuple[str, int], Any] = {}  # (shard path, segment generation) -> SegmentedDatabase


def worker_library(path: str, text: str) -> Any:
    """The shard at ``path`` with the segments of the manifest ``text``, opened by this process
    as a library with segments (base, segments, masks) on first use and kept."""
    library = LibraryManifest.from_json(text, f"the segment manifest of {path}")
    key = (path, library.generation)
    with _cache_lock:
        lock = _engine_locks.setdefault(key, threading.Lock())  # type: ignore[arg-type]
    with lock:
        db = _libraries.get(key)
        if db is None:
            db = SegmentedDatabase(path, "disk", threads=1, pinned=PinnedLibrary(path, manifest=library))
            _libraries[key] = db
            _opened[(path, f"segments g{library.generation}")] += 1
        return db


def _pack(rows: Sequence[np.ndarray]) -> bytes:
    """Packed query rows back to back (a 1024-bit query crosses the network as 128 bytes)."""
    return b"".join(np.ascontiguousarray(row, dtype=np.uint8).tobytes() for row in rows)


def _unpack(packed: bytes, n: int, n_bits: int) -> np.ndarray:
    return np.frombuffer(packed, dtype=np.uint8).reshape(n, n_bits // 8)


def _account(started: float, cpu: float) -> float:
    """Adds a task's time to this process's account; returns the task's wall seconds."""
    wall = time.perf_counter() - started
    with _cache_lock:
        _busy[0] += wall
        _busy[1] += time.thread_time() - cpu
    return wall


def _worker_address() -> Optional[str]:
    try:
        from distributed import get_worker

        return get_worker().address
    except (ImportError, ValueError):
        return None


class ShardTaskError(Exception):
    """Raised by a worker's task when one shard of its group fails: carries the shard's index
    (plain arguments, so the exception crosses to the client intact)."""

    def __init__(self, shard: int, text: str) -> None:
        super().__init__(shard, text)
        self.shard = shard
        self.text = text

    def __str__(self) -> str:
        return self.text


def group_search_task(paths: Sequence[str], shards: Sequence[int], mode: str, blobs: Sequence[bytes], n: int,
                      n_bits: int, threshold: float, limit: int, spec: Any = None,
                      smiles: Optional[Sequence[str]] = None, timed: bool = False, metric: Metric = TANIMOTO,
                      libraries: Optional[Dict[int, str]] = None) -> Any:
    """Runs on a worker: the hits of ``n`` packed queries (``blobs`` back to back) in the shards
    this worker holds, searched and merged by the core as one collection (see
    ``_core.search_shards``): one hit list per query, the k best of the group for a top-k
    search, which the client merges with the other groups'. Given ``smiles`` (and their
    ``spec``) instead of blobs, the task fingerprints them first, as ``fingerprint_task`` does
    (a SMILES RDKit cannot parse raises its ValueError). With ``timed`` the answer is
    (worker address, wall seconds of the task, hit lists)."""
    started, cpu = time.perf_counter(), time.thread_time()
    if smiles is not None:
        blobs = [_fingerprinted(spec, smiles)]
    rows = _unpack(b"".join(blobs), n, n_bits)
    where = dict(zip(shards, paths))

    def failed(shard: int, exc: BaseException) -> ShardTaskError:
        return ShardTaskError(shard, f"{type(exc).__name__}: {exc}")

    libraries = libraries or {}
    plain = [shard for shard in shards if shard not in libraries]
    engines = []
    for shard in plain:
        try:
            engines.append(worker_engine(where[shard], mode))
        except Exception as exc:
            raise failed(shard, exc) from None
    try:
        out = _core.search_shards(engines, rows, threshold, limit, 1, metric) if engines else None
    except RuntimeError as exc:
        if getattr(exc, "shard", None) is None:
            raise
        raise failed(plain[exc.shard], exc) from None
    if libraries:
        opened = []
        for shard in sorted(libraries):
            try:
                opened.append(worker_library(where[shard], libraries[shard]))
            except Exception as exc:
                raise failed(shard, exc) from None
        out = merge_segmented(out, opened, rows, threshold, limit, mode, metric)
    wall = _account(started, cpu)
    return (_worker_address(), wall, out) if timed else out


def _fingerprinted(spec: FingerprintSpec, smiles: Sequence[str]) -> bytes:
    """Packed rows of SMILES queries, made exactly as a client would make them (a SMILES RDKit
    cannot parse raises the ValueError a store raises)."""
    return _pack([smiles_row(spec, text) for text in smiles])


def fingerprint_task(spec: FingerprintSpec, smiles: Sequence[str]) -> bytes:
    """Runs on a worker: ``_fingerprinted``."""
    started, cpu = time.perf_counter(), time.thread_time()
    packed = _fingerprinted(spec, smiles)
    _account(started, cpu)
    return packed


def _any_engine(path: str) -> Any:
    """An engine of ``path`` this worker holds already (any mode), else one opened on disk."""
    with _cache_lock:
        open_modes = [m for (p, m) in _engines if p == path]
    return worker_engine(path, open_modes[0] if open_modes else "disk")


def smiles_task(path: str, ids: Sequence[str], library: Optional[str] = None) -> List[str]:
    """Runs on a worker: the SMILES of ids held by one shard (through an engine already open;
    ``library``: the shard's segment manifest)."""
    if library is not None:
        return worker_library(path, library).smiles(list(ids))
    return shard_smiles(_any_engine(path), ids)


def columns_task(path: str, ids: Sequence[str], names: Sequence[str],
                 library: Optional[str] = None) -> Dict[str, List[Any]]:
    """Runs on a worker: the kept data of ids held by one shard."""
    if library is not None:
        return worker_library(path, library)._column_values(list(ids), list(names))
    return _core.column_values(_any_engine(path), ids, names)


def fingerprints_task(path: str, ids: Sequence[str], library: Optional[str] = None) -> Tuple[np.ndarray, np.ndarray]:
    """Runs on a worker: the stored rows of ids of one shard and which are held."""
    if library is not None:
        return worker_library(path, library)._stored_fingerprints(list(ids))
    return _core.stored_fingerprints(_any_engine(path).fp_store, ids)


def warm_task(path: str, mode: str, library: Optional[str] = None) -> str:
    """Runs on a worker: opens a shard now, so the first search does not wait for the load."""
    if library is not None:
        worker_library(path, library)
    else:
        worker_engine(path, mode)
    return path


def opened_counts() -> Dict[str, int]:
    """Runs on a worker (``client.run``): how often this process opened each shard and mode."""
    return {f"{p}|{m}": n for (p, m), n in _opened.items()}


def busy_seconds(reset: bool = False) -> Tuple[float, float]:
    """Runs on a worker (``client.run``): (wall, CPU) seconds spent in search and fingerprint
    tasks, to tell work from overhead."""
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
        libraries = [_libraries.pop(key) for key in list(_libraries) if paths is None or key[0] in paths]
        if paths is None:
            _opened.clear()
    for _, engine in entries:
        engine.close()
    for db in libraries:
        db.close()
    return len(entries) + len(libraries)


# ---------------------------------------------------------------------------------- client side


def _chunked(items: Sequence[Any], n_chunks: int) -> List[Tuple[int, Sequence[Any]]]:
    """(start, slice) pieces of ``items`` in order, at most ``n_chunks`` of them."""
    n_chunks = max(1, min(n_chunks, len(items)))
    bounds = [round(i * len(items) / n_chunks) for i in range(n_chunks + 1)]
    return [(bounds[i], items[bounds[i] : bounds[i + 1]]) for i in range(n_chunks) if bounds[i] < bounds[i + 1]]


def deal_by_speed(n: int, speeds: Sequence[float], spread: float) -> List[List[int]]:
    """Positions 0..n-1 dealt one by one to workers of the given relative speeds, each share in
    proportion to its worker's speed, no share dealt more than ``spread`` times another: the
    worker furthest behind its due share takes the next position, so every share runs through
    the whole batch (queries in a list often cost alike in runs)."""
    floor = max(speeds) / spread
    weights = [max(v, floor) for v in speeds]
    total = sum(weights)
    credit = [0.0] * len(weights)
    picks: List[List[int]] = [[] for _ in weights]
    for i in range(n):
        for w, v in enumerate(weights):
            credit[w] += v
        w = max(range(len(weights)), key=credit.__getitem__)
        credit[w] -= total
        picks[w].append(i)
    return picks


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
                 n_bits: int = 1024, replicate: bool = False, libraries: Optional[Dict[int, str]] = None) -> None:
        self.client, self._own_client = as_client(client)
        self.paths = list(paths)
        #: The segment manifest (JSON text) of each shard with segments: the workers open those
        #: shards as libraries with segments.
        self.libraries = dict(libraries or {})
        self.n_bits = n_bits
        #: Every worker opens every shard and each batch's queries are split between the workers
        #: (throughput grows with the workers); else each shard lives on one worker and every
        #: worker takes part in every query (collections larger than one worker's memory).
        self.replicate = bool(replicate)
        self._workers: List[str] = []
        self.home: Dict[int, str] = {}
        #: Replicated placement: each worker's recent speed against the others' (1.0: as fast as
        #: the mean), by which the queries of a batch are dealt.
        self.speed: Dict[str, float] = {}
        self._assign_homes()
        if warm_mode is not None:
            self.map_shards(warm_task, [(p, warm_mode, self.libraries.get(k)) for k, p in enumerate(self.paths)],
                            "open")
            if self.replicate:
                self._warm_everywhere(warm_mode)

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

    def _warm_everywhere(self, mode: str) -> None:
        """Opens every shard on every worker besides its home (replicated placement)."""
        pairs = [(w, k) for w in self._workers for k in range(len(self.paths)) if self.home[k] != w]
        futures = [self.client.submit(warm_task, self.paths[k], mode, self.libraries.get(k),
                                      key=f"kelvaro-open-shard{k}-{uuid.uuid4().hex}",
                                      workers=[w], allow_other_workers=True, pure=False, retries=self.retries)
                   for w, k in pairs]
        self._gather(futures, [k for _, k in pairs], "opened")

    def map_shards(self, fn: Callable[..., Any], args_per_shard: Sequence[Tuple[Any, ...]], what: str) -> List[Any]:
        self._assign_homes()
        futures = [self._submit(fn, k, args, what) for k, args in enumerate(args_per_shard)]
        return self._gather(futures, range(len(futures)), {"open": "opened"}.get(what, what))

    #: Batches of at least this many SMILES are fingerprinted by the workers; smaller ones (a
    #: single query above all) by the client, which spares them a round trip through the cluster.
    remote_fingerprints_from = 64

    def search(self, queries: Sequence[Any], to_row: Callable[[Any], np.ndarray], spec: Any, mode: str,
               threshold: float, limit: int, batch_size: int, metric: Metric = TANIMOTO) -> List[List[Pair]]:
        """Merged hits of each query. Each batch of queries costs one task per worker holding
        shards (its shards searched and merged by the core as one collection) and,
        for a batch of SMILES, one fingerprinting task per worker: RDKit then runs on every
        worker instead of on the client, and the packed rows go from worker to worker. With
        replicated shards each worker's task fingerprints its share of the batch itself."""
        self._assign_homes()
        # Every batch is sent out before any answer is awaited: the workers never wait for the client.
        pending = []
        # Per batch, which of its queries each share holds (replicated shards), else None.
        dealt: List[Optional[List[List[int]]]] = []
        if self.replicate:
            # Each worker takes its share of every batch and searches all shards for it. The queries
            # are dealt out one by one rather than cut into runs: neighbouring queries of a list
            # often cost alike (a file sorted by series or by size), and a worker given the dear
            # half would finish long after the other.
            # Each share is sized by its worker's speed in recent batches: one slower worker (a busier
            # machine, a slower core) would otherwise keep the whole batch waiting.
            every = list(range(len(self.paths)))
            for start in range(0, len(queries), batch_size):
                chunk = queries[start:start + batch_size]
                shares = [(worker, picks) for worker, picks in zip(self._workers, self._deal(len(chunk))) if picks]
                dealt.append([picks for _, picks in shares])
                for worker, picks in shares:
                    pending.append(self._send([chunk[i] for i in picks], to_row, spec, mode, threshold, limit,
                                              {worker: every}, [worker], merged=True, metric=metric))
        else:
            groups: Dict[str, List[int]] = {}
            for shard in range(len(self.paths)):
                groups.setdefault(self.home[shard], []).append(shard)
            pending = [self._send(queries[start:start + batch_size], to_row, spec, mode, threshold, limit, groups,
                                  self._workers, metric=metric)
                       for start in range(0, len(queries), batch_size)]
            dealt = [None] * len(pending)
        results: List[List[Pair]] = []
        try:
            done = 0
            for shares in dealt:
                if shares is None:
                    results.extend(self._receive(pending[done], mode, limit))
                    done += 1
                    continue
                batches = pending[done:done + len(shares)]
                answers = [self._receive(batch, mode, limit) for batch in batches]
                done += len(shares)
                self._note_speeds([batch["timing"] for batch in batches])
                merged: List[List[Pair]] = [[] for _ in range(sum(map(len, shares)))]
                for picks, answer in zip(shares, answers):
                    for i, hits in zip(picks, answer):
                        merged[i] = hits
                results.extend(merged)
        finally:
            for batch in pending:
                for future in batch["futures"] + batch["fingerprints"]:
                    future.cancel()
        return results

    def _send(self, batch: Sequence[Any], to_row: Callable[[Any], np.ndarray], spec: Any, mode: str,
              threshold: float, limit: int, groups: Dict[str, List[int]],
              fingerprint_workers: Sequence[str], merged: bool = False,
              metric: Metric = TANIMOTO) -> Dict[str, Any]:
        """Sends one batch: fingerprinting tasks on fingerprint_workers (for SMILES), then one
        search task per entry of groups (worker -> the shards it searches for the batch). With
        ``merged`` the only group holds every shard and its worker sends back the merged hits;
        its task then fingerprints SMILES itself."""
        fingerprints: List[Any] = []
        remote = spec is not None and len(batch) >= self.remote_fingerprints_from and all(map(is_smiles, batch))
        if remote and merged:
            # One worker fingerprints and searches its share in one task: no second task, and no
            # wait for the scheduler between the two.
            (worker, shards), = groups.items()
            future = self.client.submit(
                group_search_task, [self.paths[s] for s in shards], shards, mode, [], len(batch), self.n_bits,
                threshold, limit, spec, list(batch), True, metric, self._libraries_of(shards),
                key=f"kelvaro-search-shard{shards[0]}-{uuid.uuid4().hex}",
                workers=[worker], allow_other_workers=True, pure=False, retries=self.retries,
            )
            return {"futures": [future], "groups": [shards], "fingerprints": [], "n": len(batch),
                    "merged": True, "smiles": True}
        if remote:
            for w, (start, part) in zip(fingerprint_workers, _chunked(batch, len(fingerprint_workers))):
                fingerprints.append(self.client.submit(
                    fingerprint_task, spec, list(part), key=f"kelvaro-fingerprint-{start}-{uuid.uuid4().hex}",
                    workers=[w], allow_other_workers=True, pure=False, retries=self.retries,
                ))
            blobs: List[Any] = fingerprints
        else:
            rows = [to_row(q) for q in batch]
            blobs = [_pack(rows)]
        futures = [
            self.client.submit(
                group_search_task, [self.paths[s] for s in shards], shards, mode, blobs, len(batch), self.n_bits,
                threshold, limit, timed=merged, metric=metric, libraries=self._libraries_of(shards),
                key=f"kelvaro-search-shard{shards[0]}-{uuid.uuid4().hex}",
                workers=[worker], allow_other_workers=True, pure=False, retries=self.retries,
            )
            for worker, shards in groups.items()
        ]
        return {"futures": futures, "groups": list(groups.values()), "fingerprints": fingerprints,
                "n": len(batch), "merged": merged, "smiles": False}

    def _libraries_of(self, shards: Sequence[int]) -> Dict[int, str]:
        return {s: self.libraries[s] for s in shards if s in self.libraries}

    def _receive(self, batch: Dict[str, Any], mode: str, limit: int) -> List[List[Pair]]:
        n = batch["n"]
        if batch["merged"]:
            try:
                worker, seconds, hits = batch["futures"][0].result()
            except Exception as exc:
                self._raise_failed(batch, batch["groups"][0], exc)
            batch["timing"] = (worker, n, seconds)
            return hits
        # One merged list per query from each group of shards.
        per_query: List[List[List[Pair]]] = [[[] for _ in batch["groups"]] for _ in range(n)]
        for g, (future, shards) in enumerate(zip(batch["futures"], batch["groups"])):
            try:
                out = future.result()
            except Exception as exc:
                self._raise_failed(batch, shards, exc)
            for q, hits in enumerate(out):
                per_query[q][g] = hits
        return merge_queries(per_query, limit)

    def _raise_failed(self, batch: Dict[str, Any], shards: Sequence[int], exc: BaseException) -> None:
        # A query the workers could not fingerprint is the caller's error, raised as for one store
        # (a shard's failure in the task that also fingerprints is a ShardTaskError).
        for future in batch["fingerprints"]:
            if future.status == "error":
                future.result()
        if batch["smiles"] and type(exc) is ValueError:
            raise exc
        if isinstance(exc, ShardTaskError):
            shard = exc.shard
            raise ShardError(f"shard {shard} ({self.paths[shard]}) could not be searched on the Dask cluster: {exc}",
                             shard, self.paths[shard]) from exc
        names = ", ".join(f"{s} ({self.paths[s]})" for s in shards)
        raise ShardError(f"shard{'s' if len(shards) > 1 else ''} {names} could not be searched on the Dask cluster: "
                         f"{type(exc).__name__}: {exc}", shards[0], self.paths[shards[0]]) from exc

    #: Shares of fewer queries do not tell a worker's speed: fixed costs would dominate them.
    speed_from = 16
    #: No worker's share of a batch is dealt more than this many times another's.
    speed_spread = 4.0

    def _deal(self, n: int) -> List[List[int]]:
        return deal_by_speed(n, [self.speed.get(w, 1.0) for w in self._workers], self.speed_spread)

    def _note_speeds(self, timings: Sequence[Tuple[Optional[str], int, float]]) -> None:
        """Updates the workers' speeds from the shares of one batch, (worker, queries, wall
        seconds) each: queries per second against the mean of the batch, so that batches of
        dear and cheap queries (top-k, high thresholds) tell the same thing."""
        rates = {w: n / s for w, n, s in timings if w is not None and n >= self.speed_from and s > 0}
        if len(rates) < 2:
            return
        mean = sum(rates.values()) / len(rates)
        for worker, rate in rates.items():
            now = rate / mean
            # Half the old figure and half the new: follows a worker that slows down within a
            # few batches without swinging with each batch's own mix of queries.
            self.speed[worker] = (self.speed[worker] + now) / 2 if worker in self.speed else now
        for gone in set(self.speed) - set(self._workers):
            del self.speed[gone]

    def _lookup(self, by_shard: Dict[int, List[str]], task: Callable[..., Any], what: str,
                *extra: Any) -> Dict[int, Any]:
        """``task(path, ids, *extra)`` of each shard's ids: one task per shard, all sent at once."""
        self._assign_homes()
        shards = list(by_shard)
        futures = [self._submit(task, s, (self.paths[s], list(by_shard[s])) + extra + (self.libraries.get(s),), what)
                   for s in shards]
        return dict(zip(shards, self._gather(futures, shards, "read")))

    def smiles(self, by_shard: Dict[int, List[str]]) -> Dict[int, List[str]]:
        """Stored SMILES of ids, grouped by shard: one task per shard, all sent at once."""
        return self._lookup(by_shard, smiles_task, "smiles")

    def columns(self, by_shard: Dict[int, List[str]], names: List[str]) -> Dict[int, Dict[str, List[Any]]]:
        """Kept data of ids, grouped by shard: one task per shard."""
        return self._lookup(by_shard, columns_task, "columns", list(names))

    def fingerprints(self, by_shard: Dict[int, List[str]]) -> Dict[int, Tuple[np.ndarray, np.ndarray]]:
        """Stored rows of ids and which are held, grouped by shard: one task per shard."""
        return self._lookup(by_shard, fingerprints_task, "fingerprints")

    def close(self) -> None:
        # The workers let go of these shards: their memory comes back, and the files can be
        # opened for appending again (HDF5 refuses that while another process reads them).
        try:
            if self.client.status == "running":
                self.client.run(drop_engines, self.paths)
        finally:
            if self._own_client:
                self.client.close()
