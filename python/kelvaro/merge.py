"""Hits of several shards (or of the files of a library with segments) merged into the answer
of one store holding every molecule.

Threshold searches return all hits of all shards, best first; top-k searches return the k best
of the shards' k best. Ties are ordered the way a store orders them (similarity descending,
then id ascending), so the k-th place of a top-k search is filled by the smallest ids among
the tied molecules, whatever shard they sit in.

The core merges the shards it searches in one call (``_core.search_shards``); these merges
serve the lists that come back from the workers of a Dask cluster.
"""

from __future__ import annotations

import heapq
import itertools
from typing import Iterable, List, Sequence, Tuple

__all__ = ["Pair", "ALL_HITS", "merge_threshold", "merge_top_k", "merge_queries"]

#: (molecule id, similarity), as the core returns hits.
Pair = Tuple[str, float]

#: A limit that no store reaches: "every hit" for the core's searches.
ALL_HITS = 2**31 - 1


def _order(pair: Pair) -> Tuple[float, str]:
    return (-pair[1], pair[0])


def merge_threshold(per_shard: Iterable[Sequence[Pair]]) -> List[Pair]:
    """Every hit of every shard, best first, ties by id (the order of one store)."""
    merged: List[Pair] = []
    for hits in per_shard:
        merged.extend(hits)
    merged.sort(key=_order)
    return merged


def merge_top_k(per_shard: Sequence[Sequence[Pair]], k: int) -> List[Pair]:
    """The k best of the shards' k best, ties by id.

    Each list must be what a store returns: best first, ties by id, its k best among the
    molecules that reach its threshold. A molecule among the k best of all shards has fewer
    than k molecules of its own shard before it, so it is in that shard's list: the merge is
    the one-store answer, ties included.
    """
    # Each shard's list is already best first: a heap over the list heads yields the k best
    # after k steps, without touching the rest of the shards' pairs.
    return list(itertools.islice(heapq.merge(*per_shard, key=_order), k))


def merge_queries(per_query: List[List[List[Pair]]], limit: int) -> List[List[Pair]]:
    """Merged hits of each query from its per-shard lists (``per_query[q][shard]``)."""
    if limit >= ALL_HITS:
        return [merge_threshold(lists) for lists in per_query]
    return [merge_top_k(lists, limit) for lists in per_query]
