"""Sharded folders that write in segments: every shard a library with segments, the folder
manifest the one commit point.

A shard's file ``shard-KKKK.gF.h5`` is its base; its sidecar ``shard-KKKK.gF.h5.segments/``
holds segment stores ``segment.gG.h5`` and segment manifests ``manifest.gG.json`` (the format of
a single library's, see ``segments.library``; G is the folder generation that wrote them). The
shard's base records no library identity: the folder manifest names, for every shard, its file
and the generation of its segment manifest (``ShardInfo.segments``), and that is what a reader
follows. A write publishes in this order:

1. each touched shard's segment file (and its base's id index), named by nothing yet;
2. each touched shard's ``manifest.gG.json``: a new file no folder manifest names, so no reader
   of the folder reads it;
3. the folder manifest of generation G, by one rename: the commit point for every shard at once;
4. the removal of what the folder manifest no longer names (files a reader holds stay).

A kill before 3 leaves the previous generation whole, and its stray files are removed by the
next writer; after 3 the new one stands. A compaction of a shard writes the live rows as the
shard's file of generation G (a new name, so its sidecar starts empty) and names it with no
segments in the same kind of folder manifest. Rows go to the shard their id hashes to, as in
every sharded write.
"""

from __future__ import annotations

import dataclasses
import os
import time
from typing import Any, Dict, List, Optional, Sequence

from .. import _core, builder
from ..builder import CheckReport
from ..builder import check as check_store
from ..deletion import DeleteReport
from ..errors import KelvaroError, ShardError, UnknownIdError
from ..segments.library import (
    LibraryIdentity,
    LibraryManifest,
    SidecarChanged,
    manifest_name,
    read_manifest_file,
    segment_name,
    sidecar_of,
    write_manifest as write_library_manifest,
)
from ..segments.writes import (
    DEFAULT_POLICY,
    CompactionPolicy,
    CompactReport,
    _batch_of,
    _Library,
    _live_owners,
    _manifest_of,
    _mask,
    base_columns,
    check_segments,
    join_segment,
    write_live_rows,
)
from ..segments.idindex import write_index
from .build import append_sharded as append_sharded_files
from .build import update_sharded as update_sharded_files
from .build import (
    ShardedBuildReport,
    ShardTask,
    _check_outcome,
    _check_shards,
    _merge_reports,
    _read_options,
    _reject_files,
    _remove,
    _run_tasks,
    _sources,
    _state,
    fingerprints_of_folder,
)
from .folder import (
    FolderWriteLock,
    Manifest,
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

__all__ = ["shard_library_manifest", "write_sharded_segments", "delete_sharded_masked", "compact_sharded",
           "check_sharded", "writes_in_segments", "append_sharded", "update_sharded"]


def _library_name(manifest: Manifest, shard: int) -> str:
    return f"{manifest.folder_id}-{shard:04d}"


def shard_library_manifest(folder: str, info: ShardInfo) -> Optional[LibraryManifest]:
    """The segment manifest the folder manifest names for a shard (None: the file alone).
    FileNotFoundError when a writer removed it since the folder manifest was read."""
    if not info.segments:
        return None
    return read_manifest_file(os.path.join(sidecar_of(os.path.join(folder, info.file)), manifest_name(info.segments)))


def _shard_library(folder: str, manifest: Manifest, shard: int) -> _Library:
    """Shard ``shard`` as a library with segments, as its writer sees it (folder lock held)."""
    info = manifest.shards[shard]
    path = os.path.join(folder, info.file)
    state = _state(shard, path)
    return _Library(path, sidecar_of(path), LibraryIdentity(_library_name(manifest, shard), info.generation),
                    shard_library_manifest(folder, info), state)


def _clean_after_failure(folder: str) -> None:
    """Removes what a failed write left, by the manifest on disk: the failure may have come after
    the publish, whose files must stay."""
    remove_leftovers(folder, read_manifest(folder))


def writes_in_segments(folder: PathLike, segment: Optional[bool]) -> bool:
    """Whether a write to the folder goes to segments: ``segment`` when given (False refused for
    a folder that writes in segments), else whether the folder does."""
    if segment is not None and not isinstance(segment, bool):
        raise TypeError(f"segment must be True, False or None, got {segment!r}")
    segmented = read_manifest(folder).segmented
    if segment is False and segmented:
        raise KelvaroError(f"{os.fspath(folder)!r} is a sharded folder with segments: its writes go to segments")
    return segmented if segment is None else segment


def _usable(folder: str, manifest: Manifest) -> None:
    _check_shards(folder, manifest)
    if manifest.folder_id is None:
        raise KelvaroError(f"{folder!r} was written before folder generations: append to it once without segments "
                           "(or recluster it) before writing in segments")


def _publish(folder: str, manifest: Manifest, libraries: Dict[int, LibraryManifest], generation: int) -> Manifest:
    """Steps 2 to 4 of the module's publish order: the shards' manifests, the folder manifest,
    the removal of what it no longer names."""
    shards = list(manifest.shards)
    for shard, library in libraries.items():
        info = shards[shard]
        if not library.is_plain:
            write_library_manifest(sidecar_of(os.path.join(folder, info.file)), library)
        shards[shard] = dataclasses.replace(info, molecules=library.molecules,
                                            segments=0 if library.is_plain else generation)
    published = dataclasses.replace(manifest, shards=shards, generation=generation, segmented=True)
    write_manifest(folder, published)
    remove_leftovers(folder, published)
    return published


def write_sharded_segments(action: str, folder: PathLike, source: Any, spec: Any, *, workers: Optional[int],
                           read_options: Dict[str, Any], options: Dict[str, Any], rejects: Optional[PathLike],
                           progress: Optional[bool], policy: Optional[CompactionPolicy]) -> ShardedBuildReport:
    """An append or update of a sharded folder in segments: each shard's rows become a segment of
    that shard (written and clustered by a worker process per shard), published together."""
    folder = os.path.abspath(os.fspath(folder))
    started = time.perf_counter()
    options = dict(options)
    max_rejected = options.pop("max_rejected", builder.DEFAULT_MAX_REJECTED)
    allow_empty = options.pop("allow_empty", False)
    build_options, batch = _batch_of(options, replace=action == "update")
    with FolderWriteLock(folder):
        manifest = read_manifest(folder)
        remove_leftovers(folder, manifest)
        _usable(folder, manifest)
        used = fingerprints_of_folder(folder, manifest, spec)
        n = manifest.n_shards
        generation = manifest.generation + 1
        paths = shard_paths(folder, manifest)
        partitions: List[str] = []
        reject_files = _reject_files(folder, n, rejects)
        try:
            sources, partitioned, read_options = _sources(folder, source, n, read_options, partitions)
            tasks = []
            for k in range(n):
                base = _core.open_store(paths[k], "r")
                try:
                    columns = base_columns(base, batch.given, folder)
                    width, threshold, info = base.mol_id_max_chars, base.inner_clustering_threshold, base.info
                finally:
                    base.close()
                os.makedirs(sidecar_of(paths[k]), exist_ok=True)
                tasks.append(ShardTask(
                    "build", k, n, os.path.join(sidecar_of(paths[k]), segment_name(generation)), sources[k],
                    partitioned, read_options, used,
                    dict(errors=build_options.get("errors", "strict"), rejects=reject_files[k], id_max_chars=width,
                         widen=False, columns=columns, allow_empty=True, summary=False, cluster_threshold=threshold,
                         info=info, overwrite=True,
                         max_smiles_length=build_options.get("max_smiles_length", builder.DEFAULT_MAX_SMILES_LENGTH),
                         record_timeout=build_options.get("record_timeout", builder.DEFAULT_RECORD_TIMEOUT)),
                    generation=generation))
            reports = _run_tasks(tasks, workers, None, progress, "appending to" if action == "append" else "updating")
            # What the input gave, as a segment of one store counts it: the ids the folder holds
            # already (or, add=False, does not) are rejected below, under ``errors``.
            _check_outcome(action, folder, reports, max_rejected, allow_empty)
            libraries: Dict[int, LibraryManifest] = {}
            for k, report in enumerate(reports):
                lib = _shard_library(folder, manifest, k)
                joined = join_segment(lib, _manifest_of(lib), tasks[k].path, generation, report, batch)
                report.path = paths[k]
                if joined is not None:
                    libraries[k] = joined
            result = _merge_reports(folder, reports, rejects, reject_files)
            if libraries:
                manifest = _publish(folder, manifest, libraries, generation)
            else:
                remove_leftovers(folder, manifest)
        except BaseException:
            _clean_after_failure(folder)
            raise
        finally:
            _remove(partitions + [r for r in reject_files if r])
        policy = DEFAULT_POLICY if policy is None else policy
        wanted = [k for k, library in libraries.items() if policy.wants(library)]
        if wanted:
            _compact_locked(folder, manifest, wanted, progress)
    builder.log_summary(result, build_options.get("errors", "strict"), rejects)
    result.seconds = time.perf_counter() - started
    return result


def delete_sharded_masked(folder: PathLike, ids: List[str], *, strict: bool = False,
                          policy: Optional[CompactionPolicy] = None,
                          progress: Optional[bool] = None) -> DeleteReport:
    """Masks ``ids`` (distinct) in the shards that hold them live, as one folder generation;
    nothing is rewritten. Ids no shard holds are returned in ``missing`` (``strict``: raised as
    UnknownIdError, nothing changes)."""
    started = time.perf_counter()
    folder = os.path.abspath(os.fspath(folder))
    with FolderWriteLock(folder):
        manifest = read_manifest(folder)
        remove_leftovers(folder, manifest)
        _usable(folder, manifest)
        by_shard: Dict[int, List[str]] = {}
        for mol_id in ids:
            by_shard.setdefault(shard_of(mol_id, manifest.n_shards), []).append(mol_id)
        libraries: Dict[int, LibraryManifest] = {}
        deleted = set()
        generation = manifest.generation + 1
        for k, wanted in by_shard.items():
            lib = _shard_library(folder, manifest, k)
            owners = _live_owners(lib, wanted)
            if owners:
                library = _manifest_of(lib)
                _mask(library, owners)
                library.generation = generation
                libraries[k] = library
                deleted.update(owners)
        missing = [mol_id for mol_id in ids if mol_id not in deleted]
        if missing and strict:
            raise UnknownIdError.naming(folder, missing, "nothing was deleted")
        if libraries:
            manifest = _publish(folder, manifest, libraries, generation)
            policy = DEFAULT_POLICY if policy is None else policy
            wanted_shards = [k for k, library in libraries.items() if policy.wants(library)]
            if wanted_shards:
                _compact_locked(folder, manifest, wanted_shards, progress)
    return DeleteReport(folder, len(deleted), missing, time.perf_counter() - started)


def compact_sharded(folder: PathLike, *, progress: Optional[bool] = None) -> CompactReport:
    """Merges every shard's base and segments, minus the masked rows, into a new file of that
    shard; one folder manifest publishes them all. The report counts the whole folder."""
    folder = os.path.abspath(os.fspath(folder))
    with FolderWriteLock(folder):
        manifest = read_manifest(folder)
        remove_leftovers(folder, manifest)
        _check_shards(folder, manifest)
        return _compact_locked(folder, manifest, range(manifest.n_shards), progress)


def _compact_locked(folder: str, manifest: Manifest, shards: Sequence[int], progress: Optional[bool]) -> CompactReport:
    started = time.perf_counter()
    generation = manifest.generation + 1
    infos = list(manifest.shards)
    merged, masked = 0, 0
    written: List[str] = []
    try:
        for k in shards:
            lib = _shard_library(folder, manifest, k)
            if lib.manifest is None or lib.manifest.is_plain:
                continue
            path = os.path.join(folder, shard_file_name(k, generation))
            identity = shard_identity(manifest.folder_id or "", k, manifest.n_shards, generation)
            written.append(path)
            ids = write_live_rows(lib, path, lambda store: _core.set_shard_identity(store, identity), progress)
            # The id index of the new base, for the next write in segments of this shard.
            sidecar = sidecar_of(path)
            os.makedirs(sidecar, exist_ok=True)
            write_index(sidecar, LibraryIdentity(_library_name(manifest, k), generation), ids)
            merged += len(lib.manifest.segments)
            masked += lib.manifest.masked_count
            infos[k] = ShardInfo(os.path.basename(path), len(ids), generation, 0)
        if not written:
            return CompactReport(folder, manifest.num_mols, 0, 0, 0, time.perf_counter() - started)
        published = dataclasses.replace(manifest, shards=infos, generation=generation,
                                        segmented=manifest.segmented or bool(written))
        write_manifest(folder, published)
    except BaseException:
        _clean_after_failure(folder)
        raise
    remove_leftovers(folder, published)
    return CompactReport(folder, published.num_mols, merged, masked, generation, time.perf_counter() - started)


def check_sharded(folder: PathLike) -> CheckReport:
    """The check of every shard of a folder: its file (the store check and its identity), and
    for a shard with segments what they add (see :func:`kelvaro.segments.check`), with the live
    counts the folder manifest records."""
    folder = os.path.abspath(os.fspath(folder))
    report = CheckReport(folder, [], [], [], [])
    try:
        manifest = read_manifest(folder)
    except (KelvaroError, OSError) as exc:
        report.problems.append(f"the folder manifest cannot be read: {exc}")
        return report
    try:
        _check_shards(folder, manifest)
    except ShardError as exc:
        report.problems.append(str(exc))
        return report
    with_segments = 0
    for k, info in enumerate(manifest.shards):
        path = os.path.join(folder, info.file)
        inner = check_store(path)
        report.problems.extend(f"shard {k}: {p}" for p in inner.problems)
        try:
            lib = _shard_library(folder, manifest, k)
        except (KelvaroError, OSError, RuntimeError, SidecarChanged) as exc:
            report.problems.append(f"shard {k}: its segments cannot be read: {exc}")
            continue
        shard_report = CheckReport(path, [], [], [], [])
        live = int(lib.state["molecules"])
        if lib.manifest is not None:
            with_segments += 1
            check_segments(lib, shard_report, False)
            live = lib.manifest.molecules
        report.problems.extend(f"shard {k}: {p}" for p in shard_report.problems)
        if live != info.molecules:
            report.problems.append(f"shard {k} holds {live} live molecules, the folder manifest {info.molecules}")
    report.notes.append(f"{manifest.n_shards} shards, {with_segments} with segments, generation {manifest.generation}")
    return report


def _routed(action: str, folder: PathLike, source: Any, spec: Any, segment: Optional[bool],
            policy: Optional[CompactionPolicy], options: Dict[str, Any]) -> ShardedBuildReport:
    if not writes_in_segments(folder, segment):
        write = append_sharded_files if action == "append" else update_sharded_files
        return write(folder, source, spec, **options)
    read_options = _read_options(options.pop("id_column", None), options.pop("smiles_column", None),
                                 options.pop("delimiter", None), options.pop("has_header", None))
    workers, rejects = options.pop("workers", None), options.pop("rejects", None)
    progress = options.pop("progress", None)
    options.setdefault("errors", "strict")
    return write_sharded_segments(action, folder, source, spec, workers=workers, read_options=read_options,
                                  options=options, rejects=rejects, progress=progress, policy=policy)


def append_sharded(folder: PathLike, source: Any, spec: Any = None, *, segment: Optional[bool] = None,
                   policy: Optional[CompactionPolicy] = None, **options: Any) -> ShardedBuildReport:
    """Adds the molecules of ``source`` to a sharded database, each to the shard its id hashes
    to; options as :func:`kelvaro.sharded.build.append_sharded`.

    With ``segment=True``, or by default once the folder was written in segments, each shard's
    molecules become a new segment of that shard (only they are written and clustered) and one
    folder manifest publishes every shard's; an id the folder holds is a record error under
    ``errors``. ``policy`` says when a shard is compacted afterwards (default
    :data:`kelvaro.segments.DEFAULT_POLICY`). Otherwise the shards that receive molecules are
    written as new files."""
    return _routed("append", folder, source, spec, segment, policy, dict(options))


def update_sharded(folder: PathLike, source: Any, spec: Any = None, *, segment: Optional[bool] = None,
                   policy: Optional[CompactionPolicy] = None, **options: Any) -> ShardedBuildReport:
    """Replaces (or adds) the molecules of ``source`` in the shards that hold their ids; options
    as :func:`kelvaro.sharded.build.update_sharded`. In segments (``segment`` as for
    :func:`append_sharded`) the new versions form a segment of each shard and the old rows are
    masked, in one folder manifest."""
    return _routed("update", folder, source, spec, segment, policy, dict(options))
