"""What takes a path that is a store file or a sharded folder: ``kelvaro.open`` (a store file
opens as a :class:`Database`, a sharded folder as a :class:`ShardedDatabase`; both are
:class:`kelvaro.Searchable`) and ``kelvaro.delete``."""

from __future__ import annotations

import os
from typing import Any, Iterable, Optional

from .arguments import check_error_policy, unique_ids
from .database import Database
from .deletion import DeleteReport, delete_from_store
from .fingerprints import FingerprintSpec
from .searchable import Searchable
from .builder import CheckReport
from .segments import (
    CompactionPolicy,
    CompactReport,
    SegmentedDatabase,
    delete_masked,
    has_segments,
    writes_to_segments,
)
from .segments import check as check_library
from .segments import compact as compact_library
from .sharded import ShardedDatabase
from .sharded.deletion import delete_sharded
from .sharded.segments import check_sharded, compact_sharded, delete_sharded_masked, writes_in_segments
from .sharded.folder import is_sharded
from .sources import PathLike

__all__ = ["open", "delete", "compact", "check"]


def open(  # noqa: A001 - the package's entry point mirrors the builtin's name on purpose
    path: PathLike, mode: Optional[str] = None, *, spec: Optional[FingerprintSpec] = None,
    threads: Optional[int] = None, client: Any = None, replicate: bool = False,
) -> Searchable:
    """Opens the store at ``path`` for searching; use it as a context manager.

    ``mode`` is the default search variant ("memory-stepped" when not given; any call can
    pick another). ``spec`` is needed only to search a store that records no fingerprint
    specification of this package with SMILES or molecules. ``threads`` is the default of
    ``similarity_many``/``top_k_many``.

    A store with segments (see :mod:`kelvaro.segments`) opens as a
    :class:`kelvaro.segments.SegmentedDatabase`: its base and every segment searched as one store.

    A folder made by :func:`kelvaro.build_sharded` opens as a
    :class:`kelvaro.sharded.ShardedDatabase` with the same search methods; with ``client`` (a
    ``distributed.Client`` or a scheduler address) its shards are searched on that Dask cluster,
    each by one worker, or with ``replicate=True`` by every worker, each taking a share of the queries.
    """
    if client is not None or os.path.isdir(os.fspath(path)):
        return ShardedDatabase(path, mode=mode, client=client, threads=threads, spec=spec, replicate=replicate)
    if replicate:
        raise ValueError("replicate applies to a sharded database on a Dask cluster, not to one store")
    if has_segments(path):
        return SegmentedDatabase(path, mode, spec, threads)
    return Database(path, mode, spec, threads)


def delete(path: PathLike, ids: Iterable[str], *, errors: str = "report", segment: Optional[bool] = None,
           policy: Optional[CompactionPolicy] = None, progress: Optional[bool] = None) -> DeleteReport:
    """Deletes the molecules of ``ids`` from the store file, library with segments or sharded
    folder at ``path``.

    One transaction: readers see every molecule of ``ids`` gone, or none; a failure or a
    killed process leaves the store (or folder) as it was. Ids the collection does not hold
    are returned in ``DeleteReport.missing`` and change nothing; with ``errors="strict"`` any
    such id raises :class:`kelvaro.UnknownIdError` and nothing is deleted ("report" and
    "ignore" both delete the others). A library that writes in segments (or ``segment=True``)
    masks the rows instead of rewriting its files, and may compact afterwards by ``policy``
    (see :func:`kelvaro.append`). Collections already open keep what they loaded: reopen
    them, or delete through an open one's ``delete``.
    """
    strict = check_error_policy(errors) == "strict"
    wanted = unique_ids(ids)
    if is_sharded(path):
        if writes_in_segments(path, segment):
            return delete_sharded_masked(path, wanted, strict=strict, policy=policy, progress=progress)
        return delete_sharded(path, wanted, strict=strict)
    if writes_to_segments(path, segment):
        return delete_masked(path, wanted, strict=strict, policy=policy, progress=progress)
    return delete_from_store(os.fspath(path), wanted, strict=strict)


def compact(path: PathLike, *, progress: Optional[bool] = None) -> CompactReport:
    """Merges the segments of a library (or of every shard of a sharded folder) into a new
    base, minus the masked rows, published by one rename (a folder: one manifest naming every
    compacted shard). Readers that opened the library before keep their generation until they
    close it."""
    if is_sharded(path):
        return compact_sharded(path, progress=progress)
    return compact_library(path, progress=progress)


def check(path: PathLike, repair: bool = False) -> CheckReport:
    """Reads everything in a store (with its segments), or in every shard of a sharded folder
    (with their segments), and reports what is wrong; ``repair`` rebuilds what a store's
    fingerprints determine (a store file only)."""
    if is_sharded(path):
        if repair:
            raise ValueError("a repair works on a store file: check the folder, then repair a shard's file")
        return check_sharded(path)
    return check_library(path, repair=repair)
