"""Sharded databases: one folder holding N ordinary stores and a small JSON manifest.

A molecule lives in exactly one shard, chosen by a stable hash of its id, and every shard is an
ordinary store. Searching a sharded database gives the same answers as one store holding every
molecule, searched by the threads of this process or by the workers of a Dask cluster.

The modules, from the bottom up:

* ``folder``: which shard holds an id, the shard files, the manifest;
* ``merge``: hit lists of several shards merged into the answer of one store;
* ``local``: the shards searched by the threads of this process;
* ``dask``: the shards searched by the workers of a Dask cluster (worker and client side);
* ``search``: :class:`ShardedDatabase`, what ``kelvaro.open(folder)`` returns;
* ``build``: building, appending to, updating and clustering the shards in parallel;
* ``segments``: folders that write in segments (each shard a library with segments).
"""

from ..errors import ShardError
from .build import ShardedBuildReport, build_sharded, recluster_sharded
from .folder import (
    LOCK_NAME,
    MANIFEST_NAME,
    PARTITION_RULE,
    FolderWriteLock,
    Manifest,
    ShardInfo,
    is_sharded,
    read_manifest,
    shard_file_name,
    shard_of,
    write_manifest,
)
from .local import _LocalShards, shard_smiles  # noqa: F401 - tests replace _LocalShards.engine
from .merge import ALL_HITS, Pair, merge_queries, merge_threshold, merge_top_k
from .search import ShardedDatabase
from .segments import append_sharded, check_sharded, compact_sharded, update_sharded

__all__ = [
    "MANIFEST_NAME",
    "LOCK_NAME",
    "PARTITION_RULE",
    "ALL_HITS",
    "Pair",
    "ShardError",
    "ShardInfo",
    "ShardedDatabase",
    "FolderWriteLock",
    "ShardedBuildReport",
    "Manifest",
    "shard_of",
    "shard_file_name",
    "is_sharded",
    "read_manifest",
    "write_manifest",
    "merge_threshold",
    "merge_top_k",
    "merge_queries",
    "shard_smiles",
    "build_sharded",
    "append_sharded",
    "update_sharded",
    "recluster_sharded",
    "compact_sharded",
    "check_sharded",
]
