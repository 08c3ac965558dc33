"""Deleting molecules from a sharded folder as one new folder generation.

Each shard that holds some of the ids is copied to its file of the new generation, the ids are
deleted there (the store stays clustered) and the file is synced; one manifest rename then
publishes every changed shard together. A failure or a kill before the rename leaves the folder
as it was, and the next writer removes the unfinished files.
"""

from __future__ import annotations

import dataclasses
import os
import shutil
import time
import uuid
from typing import Dict, List

from .. import _core
from ..deletion import DeleteReport
from ..errors import KelvaroError, UnknownIdError
from .build import _check_shards, _fsync_file, _state
from .folder import (
    FolderWriteLock,
    PathLike,
    ShardInfo,
    read_manifest,
    remove_leftovers,
    shard_file_name,
    shard_identity,
    shard_of,
    shard_paths,
    write_manifest,
)

__all__ = ["delete_sharded"]


def _delete_in_copy(base: str, path: str, ids: List[str], identity: str) -> List[str]:
    """Writes ``path`` as ``base`` without ``ids``; returns the ids ``base`` does not hold."""
    if os.path.exists(path):
        os.unlink(path)
    shutil.copyfile(base, path)
    try:
        # The copy is private until the manifest names it: written in place.
        with _core.core_messages():
            store = _core.open_store(path, "a", safe_writes=False)
            try:
                missing = _core.delete_ids(store, ids)
                _core.set_shard_identity(store, identity)
            finally:
                store.close()
        _fsync_file(path)
    except BaseException:
        if os.path.exists(path):
            os.unlink(path)
        raise
    return missing


def delete_sharded(folder: PathLike, ids: List[str], *, strict: bool = False) -> DeleteReport:
    """Deletes ``ids`` (distinct) from the shards of ``folder`` as one generation. Nothing is
    written when no shard holds any, nor (``strict``: UnknownIdError) when some id is not held."""
    started = time.perf_counter()
    folder = os.path.abspath(os.fspath(folder))
    if not ids:
        read_manifest(folder)  # still refuses what is no sharded folder
        return DeleteReport(folder)
    with FolderWriteLock(folder):
        manifest = read_manifest(folder)
        remove_leftovers(folder, manifest)
        _check_shards(folder, manifest)
        if manifest.segmented:
            raise KelvaroError(f"{folder!r} is a sharded folder with segments: its deletes mask rows "
                               "(kelvaro.delete)")
        n = manifest.n_shards
        by_shard: Dict[int, List[str]] = {}
        for mol_id in ids:
            by_shard.setdefault(shard_of(mol_id, n), []).append(mol_id)
        generation = manifest.generation + 1
        # A folder written before generations gets its identity now: every shard is rewritten.
        upgrade = manifest.folder_id is None
        folder_id = manifest.folder_id or uuid.uuid4().hex
        paths = shard_paths(folder, manifest)
        shards = list(manifest.shards)
        missing = set()
        changed = False
        try:
            for k in range(n):
                wanted = by_shard.get(k, [])
                if not wanted and not upgrade:
                    continue
                new_path = os.path.join(folder, shard_file_name(k, generation))
                absent = _delete_in_copy(paths[k], new_path, wanted, shard_identity(folder_id, k, n, generation))
                missing.update(absent)
                if len(absent) == len(wanted) and not upgrade:
                    os.unlink(new_path)  # this shard holds none of them: it keeps its file
                    continue
                shards[k] = ShardInfo(os.path.basename(new_path), _state(k, new_path)["molecules"], generation)
                changed = True
            if strict and missing:
                raise UnknownIdError.naming(folder, [m for m in ids if m in missing], "nothing was deleted")
            if changed:
                new_manifest = dataclasses.replace(manifest, shards=shards, folder_id=folder_id,
                                                   generation=generation)
                write_manifest(folder, new_manifest)
        except BaseException:
            remove_leftovers(folder, manifest)
            raise
        if changed:
            remove_leftovers(folder, new_manifest)
    absent = [mol_id for mol_id in ids if mol_id in missing]
    return DeleteReport(folder, len(ids) - len(absent), absent, time.perf_counter() - started)
