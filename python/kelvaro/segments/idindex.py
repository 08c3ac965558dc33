"""The id indexes of a library with segments: the ids of the base, and of each segment, sorted,
in NumPy files in the sidecar, so that a write checks a batch's ids against every file by binary
search instead of loading each store's whole id map (what keeps an append's cost independent of
the library's size).

An index is derived data: the base's is named after the base it describes (library id and
compacted generation), a segment's after the segment file (``segment.gG.ids.npy``); each is
written whole by a rename, checked against its file's molecule count, and made again from the
file whenever it is missing or does not match.
"""

from __future__ import annotations

import os
import uuid
from typing import List, Optional, Sequence

import numpy as np

from .. import _core
from .library import LibraryIdentity

__all__ = ["index_name", "segment_index_name", "write_index", "write_segment_index", "base_ids_found",
           "segment_ids_found"]

_READ_BLOCK = 200_000


def index_name(identity: LibraryIdentity) -> str:
    """The index's file name (``library.remove_leftovers`` keeps the current base's)."""
    return f"base-ids.{identity.library}.c{identity.compacted_through:06d}.npy"


def _encoded(ids: Sequence[str]) -> np.ndarray:
    return np.array([i.encode("utf-8") for i in ids], dtype=bytes)


def segment_index_name(segment_file: str) -> str:
    """The index's file name of a segment file (``library.remove_leftovers`` keeps the named
    segments')."""
    return segment_file[:-len(".h5")] + ".ids.npy"


def write_index(sidecar: str, identity: LibraryIdentity, ids: Sequence[str]) -> None:
    """Writes the index of a base holding ``ids``."""
    _write(sidecar, index_name(identity), ids)


def _write(sidecar: str, name: str, ids: Sequence[str]) -> None:
    array = np.sort(_encoded(ids)) if len(ids) else np.array([], dtype="S1")
    tmp = os.path.join(sidecar, f".base-ids.{os.getpid()}.{uuid.uuid4().hex[:8]}.tmp.npy")
    try:
        with open(tmp, "wb") as handle:
            np.save(handle, array)
            handle.flush()
            os.fsync(handle.fileno())
        os.replace(tmp, os.path.join(sidecar, name))
    except BaseException:
        if os.path.exists(tmp):
            os.unlink(tmp)
        raise


def _load(sidecar: str, name: str, molecules: int) -> Optional[np.ndarray]:
    try:
        array = np.load(os.path.join(sidecar, name), mmap_mode="r")
    except (OSError, ValueError):
        return None
    return array if array.ndim == 1 and len(array) == molecules else None


def _read_ids(path: str) -> List[str]:
    store = _core.open_store(path, "r")
    try:
        ids: List[str] = []
        for start in range(0, int(store.num_mols), _READ_BLOCK):
            ids.extend(_core.read_rows(store, start, _READ_BLOCK)[0])
        return ids
    finally:
        store.close()


def base_ids_found(sidecar: str, identity: LibraryIdentity, path: str, molecules: int,
                   ids: Sequence[str]) -> np.ndarray:
    """Which of ``ids`` the base at ``path`` holds; the index is made first if it is missing or
    stale. Call with the writer lock held."""
    return _found(sidecar, index_name(identity), path, molecules, ids)


def segment_ids_found(sidecar: str, segment_file: str, molecules: int, ids: Sequence[str]) -> np.ndarray:
    """Which of ``ids`` the segment ``segment_file`` of the sidecar holds (its index made first
    if it is missing or stale). Call with the writer lock held."""
    return _found(sidecar, segment_index_name(segment_file), os.path.join(sidecar, segment_file), molecules, ids)


def write_segment_index(sidecar: str, segment_file: str, ids: Sequence[str]) -> None:
    _write(sidecar, segment_index_name(segment_file), ids)


def _found(sidecar: str, name: str, path: str, molecules: int, ids: Sequence[str]) -> np.ndarray:
    index = _load(sidecar, name, molecules)
    if index is None:
        _write(sidecar, name, _read_ids(path))
        index = _load(sidecar, name, molecules)
        assert index is not None
    if not len(ids) or not len(index):
        return np.zeros(len(ids), dtype=bool)
    wanted = _encoded(ids)
    at = np.searchsorted(index, wanted)
    inside = at < len(index)
    found = np.zeros(len(ids), dtype=bool)
    found[inside] = index[at[inside]] == wanted[inside]
    return found
