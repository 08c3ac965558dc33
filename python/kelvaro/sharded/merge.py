"""Hits of several shards merged into the answer of one store (see :mod:`kelvaro.merge`, which
the libraries with segments share)."""

from ..merge import ALL_HITS, Pair, merge_queries, merge_threshold, merge_top_k

__all__ = ["Pair", "ALL_HITS", "merge_threshold", "merge_top_k", "merge_queries"]
