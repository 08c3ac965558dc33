"""Deleting molecules by id from one store, as one transaction.

The store deletes in its pending changes and publishes them in one atomic step (private copy,
fsync, rename), so a failure or a killed process leaves the file as it was. The store stays
clustered: a search right after needs no clustering run. A sharded folder deletes through
``sharded.deletion``; :func:`kelvaro.delete` takes either.
"""

from __future__ import annotations

import os
import time
from dataclasses import dataclass, field
from typing import List

from . import _core
from .errors import UnknownIdError

__all__ = ["DeleteReport", "delete_from_store"]


@dataclass
class DeleteReport:
    """What a deletion did: molecules deleted, and the ids given that were not held (each once,
    in the order given)."""

    path: str
    deleted: int = 0
    missing: List[str] = field(default_factory=list)
    seconds: float = 0.0


def delete_from_store(path: str, ids: List[str], *, strict: bool = False) -> DeleteReport:
    """Deletes ``ids`` (distinct) from the store at ``path`` in one transaction. ``strict``: an
    id the store does not hold raises UnknownIdError, and nothing is deleted."""
    started = time.perf_counter()
    if not os.path.isfile(path):
        raise FileNotFoundError(f"store not found: {path!r}")
    missing: List[str] = []
    if ids:
        with _core.core_messages():
            store = _core.open_store(path, "a")
            try:
                missing = _core.delete_ids(store, ids)
                if missing and strict:
                    raise UnknownIdError.naming(path, missing, "nothing was deleted")
            except BaseException:
                _core.abandon(store)
                raise
            _core.publish(store)
    return DeleteReport(path, len(ids) - len(missing), missing, time.perf_counter() - started)
