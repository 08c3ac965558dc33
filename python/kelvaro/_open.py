"""``kelvaro.open``: a store file opens as a :class:`Database`, a sharded folder as a
:class:`ShardedDatabase`; both are :class:`kelvaro.Searchable`."""

from __future__ import annotations

import os
from typing import Any, Optional

from .database import Database
from .fingerprints import FingerprintSpec
from .searchable import Searchable
from .segments import SegmentedDatabase, has_segments
from .sharded import ShardedDatabase
from .sources import PathLike

__all__ = ["open"]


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
