"""The shards of a folder searched by the threads of this process.

The core searches every shard for a query and merges their hits in one call without the
interpreter lock, a single query's shards shared between its threads, and a batch's slices
searched by a thread pool while the calling thread fingerprints the later ones.
"""

from __future__ import annotations

import concurrent.futures as cf
import os
import threading
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

import numpy as np

from .. import _core
from ..arguments import TANIMOTO, Metric
from .._pipeline import search_pipelined
from ..errors import ShardError
from ..segments.database import SegmentedDatabase
from ..segments.library import LibraryManifest, PinnedLibrary
from .merge import Pair, merge_queries

__all__ = ["shard_smiles", "merge_segmented"]


def shard_smiles(engine: Any, ids: Sequence[str]) -> List[str]:
    """Stored SMILES of ids of one shard, through an open engine's store ('' for an unknown id).

    The first lookup builds the store's id-to-row map; the core's note about it is routed to
    the "kelvaro" logger like every core message."""
    return _core.smiles_for_ids(engine.fp_store, list(ids))


class _LocalShards:
    """The shards of a folder, searched by threads of this process: the core's for the shards
    of one query, a pool's for the slices of a batch.

    Each (shard, mode) engine is opened once, on first use, and kept until ``close``.
    """

    def __init__(self, paths: Sequence[str], threads: Optional[int],
                 libraries: Optional[Dict[int, LibraryManifest]] = None) -> None:
        self.paths = list(paths)
        #: Shards with segments: their segment manifests, and each opened as a SegmentedDatabase.
        self.libraries = dict(libraries or {})
        self._segmented: Dict[int, SegmentedDatabase] = {}
        self.threads = max(1, threads if threads else (os.cpu_count() or 1))
        self._pool = cf.ThreadPoolExecutor(max(1, self.threads - 1), thread_name_prefix="kelvaro-shard")
        self._engines: Dict[Tuple[int, str], Any] = {}
        self._opening: Dict[Tuple[int, str], threading.Lock] = {}
        self._lock = threading.Lock()

    def engine(self, shard: int, mode: str) -> Any:
        key = (shard, mode)
        engine = self._engines.get(key)
        if engine is not None:
            return engine
        with self._lock:
            lock = self._opening.setdefault(key, threading.Lock())
        with lock:  # two threads asking for one shard open it once
            engine = self._engines.get(key)
            if engine is None:
                engine = _core.open_engine(self.paths[shard], mode)
                self._engines[key] = engine
        return engine

    def library(self, shard: int) -> SegmentedDatabase:
        """A shard with segments, opened (once) as the library it is: its base, its segments, its masks."""
        with self._lock:
            db = self._segmented.get(shard)
            if db is None:
                db = SegmentedDatabase(self.paths[shard], "disk", threads=1,
                                       pinned=PinnedLibrary(self.paths[shard], manifest=self.libraries[shard]))
                self._segmented[shard] = db
        return db

    def _failed(self, shard: int, exc: BaseException) -> ShardError:
        return ShardError(f"shard {shard} ({self.paths[shard]}) failed: {type(exc).__name__}: {exc}", shard,
                          self.paths[shard])

    def _search_rows(self, rows: Sequence[np.ndarray], mode: str, threshold: float, limit: int,
                     threads: int, metric: Metric = TANIMOTO) -> List[List[Pair]]:
        """Merged hits of each row over every shard, in one call of the core (see
        ``_core.search_shards``)."""
        plain = [s for s in range(len(self.paths)) if s not in self.libraries]
        engines = [self.engine(s, mode) for s in plain]
        try:
            merged = _core.search_shards(engines, rows, threshold, limit, threads, metric) if engines else None
        except RuntimeError as exc:
            shard = getattr(exc, "shard", None)
            if shard is None:
                raise
            raise self._failed(plain[shard], exc) from exc
        if not self.libraries:
            return merged
        return merge_segmented(merged, [self.library(s) for s in sorted(self.libraries)], np.stack(rows), threshold,
                               limit, mode, metric)

    def search(self, queries: Sequence[Any], to_row: Callable[[Any], np.ndarray], mode: str, threshold: float,
               limit: int, threads: int, metric: Metric = TANIMOTO) -> List[List[Pair]]:
        """Merged hits of each query, searched by at most ``threads`` threads.

        The core searches every shard for a slice of queries and merges their hits in one call,
        without the interpreter lock; for a top-k search the shards pass each other the k best
        similarities found so far (see ``_core.search_shards``). A single query's shards are
        shared between the threads inside that call, the searches raising each other's floor as
        they go. Several queries are cut into slices: the calling thread makes the fingerprints
        of one slice after the other while the threads search the slices made so far (see
        ``search_pipelined``).
        """
        if len(queries) == 1:
            # The threads wake while RDKit makes the fingerprint, instead of after it.
            _core.prepare_threads(threads)
            return self._search_rows([to_row(queries[0])], mode, threshold, limit, threads, metric)

        def search_slice(part: List[np.ndarray]) -> List[List[Pair]]:
            return self._search_rows(part, mode, threshold, limit, 1, metric)

        if threads <= self.threads:
            return search_pipelined(queries, to_row, search_slice, threads, self._pool)
        with cf.ThreadPoolExecutor(threads - 1, thread_name_prefix="kelvaro-shard") as pool:
            return search_pipelined(queries, to_row, search_slice, threads, pool)

    def _lookup(self, by_shard: Dict[int, List[str]], read: Callable[[Any, List[str]], Any],
                read_library: Callable[[SegmentedDatabase, List[str]], Any]) -> Dict[int, Any]:
        """``read(engine, ids)`` of each shard's ids, through an engine already open if any
        (``read_library(db, ids)`` for a shard with segments)."""
        out = {}
        for shard, ids in by_shard.items():
            mode = next((m for (s, m) in self._engines if s == shard), "disk")
            try:
                if shard in self.libraries:
                    out[shard] = read_library(self.library(shard), ids)
                    continue
                out[shard] = read(self.engine(shard, mode), ids)
            except Exception as exc:
                raise ShardError(f"shard {shard} ({self.paths[shard]}) failed: {type(exc).__name__}: {exc}",
                                 shard, self.paths[shard]) from exc
        return out

    def smiles(self, by_shard: Dict[int, List[str]]) -> Dict[int, List[str]]:
        """Stored SMILES of ids, grouped by the shard that holds them."""
        return self._lookup(by_shard, shard_smiles, lambda db, ids: db.smiles(ids))

    def columns(self, by_shard: Dict[int, List[str]], names: List[str]) -> Dict[int, Dict[str, List[Any]]]:
        """Kept data of ids (column name -> values), grouped by the shard that holds them."""
        return self._lookup(by_shard, lambda engine, ids: _core.column_values(engine, ids, names),
                            lambda db, ids: db._column_values(ids, names))

    def fingerprints(self, by_shard: Dict[int, List[str]]) -> Dict[int, Tuple[np.ndarray, np.ndarray]]:
        """Stored rows of ids and which are held, grouped by shard."""
        return self._lookup(by_shard, lambda engine, ids: _core.stored_fingerprints(engine.fp_store, ids),
                            lambda db, ids: db._stored_fingerprints(ids))

    def close(self) -> None:
        self._pool.shutdown(wait=True)
        for engine in self._engines.values():
            engine.close()
        self._engines.clear()
        for db in self._segmented.values():
            db.close()
        self._segmented.clear()


def merge_segmented(merged: Optional[List[List[Pair]]], libraries: Sequence[SegmentedDatabase], rows: np.ndarray,
                    threshold: float, limit: int, mode: str, metric: Metric) -> List[List[Pair]]:
    """The hits of each row over shards with segments (each searched as the library it is: its
    files, masks dropped, merged exactly), merged with ``merged``, the hits of the other shards
    (None: there are none). The live ids of the shards are disjoint, so the merge is exact."""
    per_query: List[List[List[Pair]]] = [[] if merged is None else [merged[q]] for q in range(len(rows))]
    for db in libraries:
        db._require_clustered()
        for q, pairs in enumerate(db._search_rows(rows, threshold, limit, mode, metric)):
            per_query[q].append(pairs)
    return merge_queries(per_query, limit)
