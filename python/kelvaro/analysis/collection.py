"""Analyses of several stores taken as one collection: the shards of a sharded folder (in
manifest order) or the files of a library with segments (the base, then each segment, masked
rows left out). The collection's rows are each store's live rows in its store order, the stores
one after the other; its neighbour graph, Butina clusters and MaxMin picks are those of one
store holding the same molecules in the same order.

Every store's molecules are searched against every store: the core runs each block of query
rows through the engine's batch search of each store and merges the hits exactly (the k nearest:
the k best of the stores' lists, ties by id).
"""

from __future__ import annotations

import os
import time
from dataclasses import dataclass
from typing import Any, Iterator, List, Optional, Sequence, Tuple

import numpy as np

from .. import _core
from .._progress import bar, show
from ..arguments import Metric, check_k, check_metric, check_threads, check_threshold
from .diversity import Picks, max_min_pick
from . import graph
from .graph import NeighbourBlock, Neighbours, check_pairs_once

__all__ = ["CollectionPart", "CollectionAnalyses", "collection_blocks", "neighbour_arguments", "offsets_of",
           "read_part", "live_rows"]

@dataclass
class CollectionPart:
    """One store of a collection: its live ids and their fingerprints (uint64 words) in store
    order, how many molecules it holds besides (masked rows), and its open engine (None when
    only the rows are wanted)."""

    ids: List[str]
    fingerprints: np.ndarray
    hidden: int = 0
    engine: Any = None


def offsets_of(counts: Sequence[int]) -> List[int]:
    """The collection row of each store's first row."""
    return np.concatenate([[0], np.cumsum(counts, dtype=np.int64)[:-1]]).astype(int).tolist() if counts else []


def live_rows(ids: List[str], fingerprints: np.ndarray, masked: Any) -> Tuple[List[str], np.ndarray]:
    """The ids and fingerprints of a store's rows without the masked ids, in store order."""
    if not masked:
        return ids, fingerprints
    keep = np.fromiter((i not in masked for i in ids), dtype=bool, count=len(ids))
    return [i for i, kept in zip(ids, keep) if kept], fingerprints[keep]


def neighbour_arguments(threshold: Optional[float], k: Optional[int], metric: Any, alpha: Optional[float],
                        beta: Optional[float], threads: Optional[int], default_threads: Optional[int]) -> dict:
    """Checked arguments of a neighbour graph (threshold 0.7 by default, 0 with k)."""
    k = None if k is None else check_k(k)
    threshold = check_threshold((0.7 if k is None else 0.0) if threshold is None else threshold)
    coefficient = check_metric(metric, alpha, beta)
    threads = check_threads(threads) or default_threads or os.cpu_count() or 1
    return dict(threshold=threshold, k=k, metric=coefficient, threads=threads)


def collection_blocks(parts: Sequence[CollectionPart], *, threshold: float, k: Optional[int], include_self: bool,
                      each_pair_once: bool, metric: Metric, threads: int,
                      progress: Optional[bool] = None) -> Iterator[NeighbourBlock]:
    """The neighbour matrix of the collection, block by block in row order (a block never spans
    two stores); Ctrl-C stops between slices of rows."""
    check_pairs_once(k, each_pair_once, metric)
    offsets = offsets_of([len(p.ids) for p in parts])
    total = sum(len(p.ids) for p in parts)
    engines = [p.engine for p in parts]
    rows = [_core.store_rows(p.ids) for p in parts]
    hidden = [int(p.hidden) for p in parts]
    shown = bar(progress, desc="neighbours", unit="mol", total=total)

    def listener(stage: str, done: int, stage_total: int) -> None:
        if stage == "neighbours":
            show(shown, done, stage_total)

    try:
        with _core.core_progress(listener):
            for part, offset in zip(parts, offsets):
                block_rows = graph.BLOCK_ROWS
                for first in range(0, len(part.ids), block_rows):
                    counts, columns, similarities, _ = _core.collection_neighbour_rows(
                        engines, rows, offsets, hidden, part.fingerprints[first:first + block_rows], offset + first,
                        threshold=threshold, k=0 if k is None else k, exclude_self=not include_self,
                        each_pair_once=each_pair_once, threads=threads, progress_before=offset + first,
                        progress_total=total, metric=metric)
                    yield NeighbourBlock(offset + first, counts, columns, similarities)
    finally:
        shown.close()


class CollectionAnalyses:
    """``neighbours``, ``iter_neighbours`` and ``pick`` of a collection of stores, for a class
    that gives ``_analysis_parts(mode)`` (its stores in order, with engines of that mode; None:
    the rows only), ``_analysis_threads()`` and ``_require_clustered()``,
    and may make the graph's blocks elsewhere through ``_remote_blocks``."""

    def _analysis_parts(self, mode: Optional[str]) -> List[CollectionPart]:
        raise NotImplementedError

    def _analysis_threads(self) -> Optional[int]:
        return None

    def _remote_blocks(self, **arguments: Any) -> Optional[Tuple[List[str], Iterator[NeighbourBlock]]]:
        """The ids and the graph's blocks made elsewhere (a Dask cluster), or None to make them here."""
        return None

    def _neighbours(self, threshold: Optional[float], k: Optional[int], each_pair_once: bool, include_self: bool,
                    metric: Any, alpha: Optional[float], beta: Optional[float], mode: Optional[str],
                    threads: Optional[int], progress: Optional[bool]) -> Tuple[List[str], Iterator[NeighbourBlock], dict]:
        arguments = neighbour_arguments(threshold, k, metric, alpha, beta, threads, self._analysis_threads())
        check_pairs_once(arguments["k"], each_pair_once, arguments["metric"])
        self._require_clustered()  # type: ignore[attr-defined]
        mode = self._mode(mode)  # type: ignore[attr-defined]
        options = dict(include_self=include_self, each_pair_once=each_pair_once, progress=progress, **arguments)
        remote = self._remote_blocks(mode=mode, given_threads=check_threads(threads) or self._analysis_threads(),
                                     **options)
        if remote is not None:
            return remote[0], remote[1], arguments
        parts = self._analysis_parts(mode)
        return [i for p in parts for i in p.ids], collection_blocks(parts, **options), arguments

    def _neighbour_stream(self, threshold: Optional[float] = None, *, k: Optional[int] = None,
                          each_pair_once: bool = False, include_self: bool = False, metric: str = "tanimoto",
                          alpha: Optional[float] = None, beta: Optional[float] = None, mode: Optional[str] = None,
                          threads: Optional[int] = None,
                          progress: Optional[bool] = None) -> Tuple[List[str], Iterator[NeighbourBlock]]:
        """The ids and the blocks of :meth:`iter_neighbours`."""
        ids, blocks, _ = self._neighbours(threshold, k, each_pair_once, include_self, metric, alpha, beta, mode,
                                          threads, progress)
        return ids, blocks

    def iter_neighbours(self, threshold: Optional[float] = None, *, k: Optional[int] = None,
                        each_pair_once: bool = False, include_self: bool = False, metric: str = "tanimoto",
                        alpha: Optional[float] = None, beta: Optional[float] = None, mode: Optional[str] = None,
                        threads: Optional[int] = None, progress: Optional[bool] = None) -> Iterator[NeighbourBlock]:
        """The rows of :meth:`neighbours` in blocks, in the collection's order, each block's edges
        held only until the next: for edge lists larger than memory."""
        return self._neighbours(threshold, k, each_pair_once, include_self, metric, alpha, beta, mode, threads,
                                progress)[1]

    def neighbours(self, threshold: Optional[float] = None, *, k: Optional[int] = None, each_pair_once: bool = False,
                   include_self: bool = False, metric: str = "tanimoto", alpha: Optional[float] = None,
                   beta: Optional[float] = None, mode: Optional[str] = None, threads: Optional[int] = None,
                   progress: Optional[bool] = None) -> Neighbours:
        """The neighbour graph of the whole collection: every molecule of every store searched
        against every store, the same graph as one store holding the molecules in the order of
        :meth:`ids` (see ``Database.neighbours`` for the arguments)."""
        started = time.perf_counter()
        ids, blocks, arguments = self._neighbours(threshold, k, each_pair_once, include_self, metric, alpha, beta,
                                                  mode, threads, progress)
        graph = Neighbours.from_blocks(blocks, ids, threshold=arguments["threshold"], k=arguments["k"],
                                       each_pair_once=each_pair_once, include_self=include_self,
                                       metric=arguments["metric"].label)
        graph.seconds = time.perf_counter() - started
        return graph

    def pick(self, n: int, *, seed: Optional[int] = None, metric: str = "tanimoto", alpha: Optional[float] = None,
             beta: Optional[float] = None, threads: Optional[int] = None, progress: Optional[bool] = None) -> Picks:
        """``n`` diverse molecules by MaxMin over the whole collection, here on the core's threads
        (each pick depends on the one before): the picks of one store holding the molecules in the
        order of :meth:`ids`, for the same seed (see ``Database.pick``)."""
        parts = self._analysis_parts(None)
        ids = [i for p in parts for i in p.ids]
        words = [p.fingerprints for p in parts if len(p.ids)]
        fingerprints = np.concatenate(words) if words else np.zeros((0, 1), dtype=np.uint64)
        del words
        return max_min_pick(ids, fingerprints, n, seed=seed, metric=metric, alpha=alpha, beta=beta,
                            threads=check_threads(threads) or self._analysis_threads() or os.cpu_count() or 1,
                            progress=progress)


def read_part(store: Any, masked: Any = frozenset(), engine: Any = None) -> CollectionPart:
    """A store of a collection read through its open store object: its ids and fingerprints in
    store order, the masked ones left out."""
    ids, fingerprints = _core.read_all_fingerprints(store)
    live_ids, live = live_rows(list(ids), fingerprints, masked)
    return CollectionPart(live_ids, live, hidden=len(ids) - len(live_ids), engine=engine)

