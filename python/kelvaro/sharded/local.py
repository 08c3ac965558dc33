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
from .merge import Pair

__all__ = ["shard_smiles"]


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

    def __init__(self, paths: Sequence[str], threads: Optional[int]) -> None:
        self.paths = list(paths)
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

    def _failed(self, shard: int, exc: BaseException) -> ShardError:
        return ShardError(f"shard {shard} ({self.paths[shard]}) failed: {type(exc).__name__}: {exc}", shard,
                          self.paths[shard])

    def _search_rows(self, rows: Sequence[np.ndarray], mode: str, threshold: float, limit: int,
                     threads: int, metric: Metric = TANIMOTO) -> List[List[Pair]]:
        """Merged hits of each row over every shard, in one call of the core (see
        ``_core.search_shards``)."""
        engines = [self.engine(s, mode) for s in range(len(self.paths))]
        try:
            return _core.search_shards(engines, rows, threshold, limit, threads, metric)
        except RuntimeError as exc:
            shard = getattr(exc, "shard", None)
            if shard is None:
                raise
            raise self._failed(shard, exc) from exc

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

    def _lookup(self, by_shard: Dict[int, List[str]], read: Callable[[Any, List[str]], Any]) -> Dict[int, Any]:
        """``read(engine, ids)`` of each shard's ids, through an engine already open if any."""
        out = {}
        for shard, ids in by_shard.items():
            mode = next((m for (s, m) in self._engines if s == shard), "disk")
            try:
                out[shard] = read(self.engine(shard, mode), ids)
            except Exception as exc:
                raise ShardError(f"shard {shard} ({self.paths[shard]}) failed: {type(exc).__name__}: {exc}",
                                 shard, self.paths[shard]) from exc
        return out

    def smiles(self, by_shard: Dict[int, List[str]]) -> Dict[int, List[str]]:
        """Stored SMILES of ids, grouped by the shard that holds them."""
        return self._lookup(by_shard, shard_smiles)

    def columns(self, by_shard: Dict[int, List[str]], names: List[str]) -> Dict[int, Dict[str, List[Any]]]:
        """Kept data of ids (column name -> values), grouped by the shard that holds them."""
        return self._lookup(by_shard, lambda engine, ids: _core.column_values(engine, ids, names))

    def fingerprints(self, by_shard: Dict[int, List[str]]) -> Dict[int, Tuple[np.ndarray, np.ndarray]]:
        """Stored rows of ids and which are held, grouped by shard."""
        return self._lookup(by_shard, lambda engine, ids: _core.stored_fingerprints(engine.fp_store, ids))

    def close(self) -> None:
        self._pool.shutdown(wait=True)
        for engine in self._engines.values():
            engine.close()
        self._engines.clear()
