"""Building and changing sharded databases: each shard built, appended to, updated or clustered
by its own worker, a process of this machine or a worker of a Dask cluster.

A worker reads the whole source and keeps the records whose id hashes to its shard (reading
costs little next to RDKit, which parses only the shard's own molecules). An iterable source
can be read once only, so it is first split into one partition file per shard.

Every write makes a new folder generation (see ``folder``): each touched shard is written as a
new file, which the manifest names only once every shard succeeded, so a failure or a kill
leaves the folder as it was and the next writer removes the unfinished files.
"""

from __future__ import annotations

import concurrent.futures as cf
import dataclasses
import functools
import itertools
import multiprocessing
import os
import shutil
import time
import uuid
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, Iterable, Iterator, List, Optional, Sequence, Tuple, Union

from .. import _core, _progress, builder
from ..arguments import check_build_spec, check_cluster_threshold, check_error_policy
from ..errors import FingerprintMismatch, KelvaroError, RecordRejectedError, ShardError
from ..fingerprints import spec_from_json
from ..sources import Record, RecordStream, read_source
from .dask import as_client
from .folder import (
    MANIFEST_NAME,
    FolderWriteLock,
    Manifest,
    PathLike,
    ShardInfo,
    foreign_entries,
    identity_problem,
    read_manifest,
    remove_leftovers,
    shard_file_name,
    shard_identity,
    shard_of,
    shard_paths,
    write_manifest,
)

__all__ = ["ShardedBuildReport", "build_sharded", "append_sharded", "update_sharded", "recluster_sharded"]


@dataclass
class ShardTask:
    """What one worker does for one shard: read the source, keep the shard's ids, write."""

    action: str  # "build", "append", "update" or "recluster"
    shard: int
    n_shards: int
    path: str  # the shard's new store file (this generation's)
    source: Optional[str]  # a structure file, or a partition file made from an iterable
    partitioned: bool  # True: every record of ``source`` belongs to this shard
    read_options: Dict[str, Any]
    spec: Any
    options: Dict[str, Any]
    identity: str = ""  # recorded in the new file
    base: Optional[str] = None  # the current file that append, update and recluster start from
    always: bool = False  # write a new file even when no record reaches the shard
    generation: int = 0  # the folder generation the new file belongs to


@dataclass
class ShardedBuildReport:
    """What a sharded build, append or update did, shard by shard."""

    folder: str
    molecules: int = 0
    rejected: int = 0
    first_rejects: List[Any] = field(default_factory=list)
    seconds: float = 0.0
    shards: List[Any] = field(default_factory=list)  # the shards' own reports, by index
    added: int = 0
    updated: int = 0
    causes: Dict[str, int] = field(default_factory=dict)
    id_width: int = 0  # the longest id any shard takes
    columns: List[Tuple[str, str]] = field(default_factory=list)


# ---------------------------------------------------------------------------------- worker side


def _shard_records(task: ShardTask) -> RecordStream:
    """The records of the task's shard, in source order, with their data fields (ids given:
    the source's, or the record's position in the whole source)."""
    fields = not task.partitioned

    def records() -> Iterator[Record]:
        for rec in read_source(task.source, fields=fields, require_id_column=True, **task.read_options):
            mol_id = rec.id if rec.id is not None else str(rec.number)
            if not task.partitioned and shard_of(mol_id, task.n_shards) != task.shard:
                continue
            yield rec._replace(id=mol_id)

    return RecordStream(records())


def _fingerprint_workers() -> int:
    """Fingerprinting processes of a shard task: one (RDKit's time limit per record needs a
    process it can stop) unless this worker may not start processes (a daemonic one)."""
    return 0 if multiprocessing.current_process().daemon else 1


def _set_identity(identity: str, store: Any) -> None:
    _core.set_shard_identity(store, identity)


def _fsync_file(path: str) -> None:
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _recluster_private(path: str, threshold: Optional[float], identity: str) -> None:
    store = _core.open_store(path, "a", safe_writes=False)
    try:
        if threshold is None:
            _core.cluster_pending(store)
        else:
            store.redo_clustering_write(threshold)
        _core.set_shard_identity(store, identity)
    finally:
        store.close()


def run_shard_task(task: ShardTask) -> Any:
    """Runs in a worker process (local or Dask): writes the shard's file of the new generation
    (``task.path``) by building it, or from a copy of its current file by appending, updating
    or clustering. Returns the shard's report; its ``path`` is ``task.base`` when nothing
    reached the shard and no new file was written."""
    setter = functools.partial(_set_identity, task.identity)
    options = dict(task.options)
    limits = builder.InputLimits(options.pop("max_smiles_length", builder.DEFAULT_MAX_SMILES_LENGTH),
                                 options.pop("record_timeout", builder.DEFAULT_RECORD_TIMEOUT))
    if task.action == "build":
        # Mode "w" publishes the file once complete: a retried or abandoned attempt never leaves
        # half a shard under the shard's name.
        return builder._build(task.path, _shard_records(task), task.spec, workers=_fingerprint_workers(),
                              progress=False, chunk_size=builder.DEFAULT_CHUNK_SIZE, id_column=None,
                              smiles_column=None, delimiter=None, has_header=None, limits=limits,
                              before_publish=setter, **options)
    assert task.base is not None
    records: Any = RecordStream(())
    if task.action != "recluster":
        pending = iter(_shard_records(task))
        first = next(pending, None)
        if first is None and not task.always:
            return builder.BuildReport(path=task.base)
        records = RecordStream(itertools.chain([first] if first is not None else [], pending))
    # The new file is private until the manifest names it: it is written in place, and a failed
    # or killed attempt leaves a file the next writer of the folder removes.
    if os.path.exists(task.path):
        os.unlink(task.path)
    shutil.copyfile(task.base, task.path)
    try:
        if task.action == "recluster":
            started = time.perf_counter()
            _recluster_private(task.path, options.get("threshold"), task.identity)
            report = builder.BuildReport(path=task.path, seconds=time.perf_counter() - started)
        else:
            write = _core.append if task.action == "append" else _core.update
            change_options = dict(id_column=None, smiles_column=None, delimiter=None, has_header=None,
                                  workers=_fingerprint_workers(), chunk_size=builder.DEFAULT_CHUNK_SIZE,
                                  progress=False, max_smiles_length=limits.max_smiles_length,
                                  record_timeout=limits.record_timeout, **options)
            report = builder._change(task.path, records, task.spec, write, change_options, before_publish=setter,
                                     safe_writes=False)
        _fsync_file(task.path)
    except BaseException:
        if os.path.exists(task.path):
            os.unlink(task.path)
        raise
    return report


# ---------------------------------------------------------------------------------- sources


def _spill(folder: str, source: Iterable[Any], n_shards: int) -> List[str]:
    """Writes the records of an iterable into one partition file per shard (tab-separated
    SMILES and id); an iterable can be read only once, the shards' workers read these."""
    from rdkit import Chem

    paths = [os.path.join(folder, f".partition-{k:04d}-{uuid.uuid4().hex[:8]}.smi") for k in range(n_shards)]
    handles = [open(p, "w", encoding="utf-8") for p in paths]
    try:
        for rec in read_source(source):
            mol_id = rec.id if rec.id is not None else str(rec.number)
            if "\t" in mol_id or "\n" in mol_id:
                raise ValueError(f"record {rec.number}: molecule id {mol_id!r} holds a tab or a line break")
            if rec.kind == "smiles":
                smiles = rec.data
            else:
                smiles = Chem.MolToSmiles(rec.data) if rec.data is not None else ""
            handles[shard_of(mol_id, n_shards)].write(f"{smiles or '-'}\t{mol_id}\n")
    finally:
        for h in handles:
            h.close()
    return paths


_PARTITION_READ = {"smiles_column": 0, "id_column": 1, "delimiter": "\t", "has_header": False}


def _id_width_of(source: str, read_options: Dict[str, Any], head: int = 10_000) -> int:
    """Id capacity for all shards, from the first ids of the source (as a single store picks it)."""
    longest = 0
    for n, rec in enumerate(read_source(source, require_id_column=True, **read_options)):
        if n >= head:
            break
        longest = max(longest, len((rec.id if rec.id is not None else str(rec.number)).encode("utf-8")))
    return builder.id_capacity(min(longest, builder.MAX_ID_BYTES))


def _sources(folder: str, source: Any, n_shards: int, read_options: Dict[str, Any],
             partitions: List[str]) -> Tuple[List[str], bool, Dict[str, Any]]:
    """What each shard's worker reads: (sources, partitioned, read options). A structure file is
    read by every worker; an iterable is split into partition files, appended to ``partitions``
    (the caller removes them)."""
    if isinstance(source, (str, os.PathLike)):
        source = os.path.abspath(os.fspath(source))
        if not os.path.exists(source):
            raise FileNotFoundError(f"structure file not found: {source!r}")
        return [source] * n_shards, False, read_options
    partitions.extend(_spill(folder, source, n_shards))
    return list(partitions), True, dict(_PARTITION_READ)


# ---------------------------------------------------------------------------------- running the tasks


def _run_tasks(tasks: Sequence[ShardTask], workers: Optional[int], client: Any, progress: Optional[bool],
               what: str) -> List[Any]:
    """Runs the shard tasks in parallel: Dask workers with a client, else local processes."""
    results: List[Any] = [None] * len(tasks)
    bar = _progress.bar(progress, desc=f"{what} shards", unit="shard", total=len(tasks))
    try:
        if client is not None:
            from distributed import as_completed

            dask_client, own = as_client(client)
            try:
                futures = {
                    dask_client.submit(run_shard_task, task, pure=False,
                                       key=f"kelvaro-{task.action}-shard{task.shard}-{uuid.uuid4().hex}"): task
                    for task in tasks
                }
                try:
                    for future in as_completed(futures):
                        task = futures[future]
                        results[task.shard] = _task_result(task, future.result)
                        bar.update(1)
                finally:
                    for future in futures:
                        future.cancel()
            finally:
                if own:
                    dask_client.close()
        else:
            n = max(1, min(len(tasks), workers if workers else (os.cpu_count() or 1)))
            ctx = multiprocessing.get_context("fork")
            # Shard workers die with this process: a killed writer leaves no worker writing on.
            with cf.ProcessPoolExecutor(n, mp_context=ctx, initializer=builder.die_with_parent,
                                        initargs=(os.getpid(),)) as pool:
                pending = {pool.submit(run_shard_task, task): task for task in tasks}
                try:
                    for future in cf.as_completed(pending):
                        task = pending[future]
                        results[task.shard] = _task_result(task, future.result)
                        bar.update(1)
                finally:
                    for future in pending:
                        future.cancel()
    finally:
        bar.close()
    return results


def _task_result(task: ShardTask, get: Callable[[], Any]) -> Any:
    try:
        return get()
    except (RecordRejectedError, KeyboardInterrupt):
        raise
    except Exception as exc:
        raise ShardError(
            f"shard {task.shard} ({task.base or task.path}) could not be "
            f"{ {'build': 'built', 'recluster': 'clustered'}.get(task.action, task.action + 'ed')}: "
            f"{type(exc).__name__}: {exc}",
            task.shard, task.path,
        ) from exc


def _merge_reports(folder: str, reports: Sequence[Any], rejects: Optional[PathLike],
                   reject_files: Sequence[Optional[str]]) -> ShardedBuildReport:
    out = ShardedBuildReport(folder=folder, shards=list(reports))
    for rep in reports:
        out.molecules += rep.molecules
        out.rejected += rep.rejected
        out.added += rep.added
        out.updated += rep.updated
        out.id_width = max(out.id_width, rep.id_width)
        out.first_rejects.extend(rep.first_rejects)
        for cause, n in rep.causes.items():
            out.causes[cause] = out.causes.get(cause, 0) + n
        if rep.columns and not out.columns:
            out.columns = list(rep.columns)
    out.first_rejects = sorted(out.first_rejects, key=lambda r: r.number)[:5]
    if rejects:
        with open(rejects, "w", encoding="utf-8") as sink:
            sink.write("number\tid\tinput\treason\n")
            for name in reject_files:
                if name and os.path.exists(name):
                    with open(name, "r", encoding="utf-8") as part:
                        next(part, None)
                        sink.writelines(part)
    return out


def _read_options(id_column: Any, smiles_column: Any, delimiter: Any, has_header: Any) -> Dict[str, Any]:
    return {"id_column": id_column, "smiles_column": smiles_column, "delimiter": delimiter, "has_header": has_header}


def _reject_files(folder: str, n_shards: int, rejects: Optional[PathLike]) -> List[Optional[str]]:
    return [os.path.join(folder, f".rejects-{k:04d}.tsv") if rejects else None for k in range(n_shards)]


# ---------------------------------------------------------------------------------- public API


def _state(shard: int, path: str) -> Dict[str, Any]:
    try:
        return _core.store_state(path)
    except Exception as exc:
        raise ShardError(f"shard {shard} ({path}) cannot be read: {type(exc).__name__}: {exc}", shard, path) from exc


def fingerprints_of_folder(folder: PathLike, manifest: Manifest, spec: Any) -> Any:
    """The fingerprints new rows of the folder are made with: the recorded ones (``spec``, if
    given, must agree with them), else ``spec``."""
    recorded = spec_from_json(manifest.fp_params)
    if recorded is not None and spec is not None:
        recorded.check_compatible(spec)
    used = recorded or spec
    if used is None:
        raise FingerprintMismatch(f"{folder!r} records no fingerprint specification of kelvaro; pass spec=")
    return used


def _check_shards(folder: str, manifest: Manifest) -> None:
    """Refuses a folder whose shard files are not the ones the manifest names (by identity)."""
    for k, path in enumerate(shard_paths(folder, manifest)):
        if not os.path.isfile(path):
            raise ShardError(f"shard {k} of {folder!r} is missing: {path}", k, path)
        problem = identity_problem(manifest, k, _state(k, path)["shard_identity"])
        if problem is not None:
            raise ShardError(f"shard {k} file {path} {problem}; not writing", k, path)


def _new_generation(folder: str, old: Optional[Manifest], tasks: Sequence[ShardTask], workers: Optional[int],
                    client: Any, progress: Optional[bool], what: str,
                    make_manifest: Callable[[List[ShardInfo], List[Any]], Manifest],
                    keep: Sequence[Optional[str]] = ()) -> Tuple[Manifest, List[Any]]:
    """Runs the tasks of one folder generation and publishes it: every shard whose task wrote a
    new file gets it (with its molecule count), the others keep theirs; then one manifest rename
    and the removal of what no manifest names any more. On failure the files the tasks wrote are
    removed and the folder stays as it was. ``keep``: work files (partitions, rejects) the caller
    still needs and removes itself."""
    kept = [os.path.basename(name) for name in keep if name]
    try:
        reports = _run_tasks(tasks, workers, client, progress, what)
        shards: List[ShardInfo] = []
        for task, report in zip(tasks, reports):
            if os.path.abspath(report.path) == os.path.abspath(task.path):
                count = _state(task.shard, task.path)["molecules"]
                shards.append(ShardInfo(os.path.basename(task.path), count, task.generation))
                report.path = task.path
            else:
                assert old is not None
                shards.append(old.shards[task.shard])
        manifest = make_manifest(shards, reports)
        write_manifest(folder, manifest)
    except BaseException:
        remove_leftovers(folder, old, kept)
        raise
    remove_leftovers(folder, manifest, kept)
    return manifest, reports


def build_sharded(
    folder: PathLike,
    source: Any,
    spec: Any = None,
    *,
    shards: int,
    workers: Optional[int] = None,
    client: Any = None,
    id_column: Union[None, int, str] = None,
    smiles_column: Union[None, int, str] = None,
    delimiter: Optional[str] = None,
    has_header: Optional[bool] = None,
    errors: str = "strict",
    rejects: Optional[PathLike] = None,
    id_width: Optional[int] = None,
    id_max_chars: Optional[int] = None,
    keep_columns: Optional[Sequence[str]] = None,
    keep_all: bool = False,
    max_rejected: float = builder.DEFAULT_MAX_REJECTED,
    allow_empty: bool = False,
    cluster_threshold: float = 0.15,
    info: str = "",
    overwrite: bool = False,
    progress: Optional[bool] = None,
    max_smiles_length: int = builder.DEFAULT_MAX_SMILES_LENGTH,
    record_timeout: Optional[float] = builder.DEFAULT_RECORD_TIMEOUT,
) -> ShardedBuildReport:
    """Builds a sharded database in ``folder``: ``shards`` stores and their manifest.

    Each shard is built by its own worker: a process of this machine (``workers`` of them at
    a time, one per core by default) or, with ``client`` (a ``distributed.Client`` or a
    scheduler address), a worker of that Dask cluster, which must see ``source`` and
    ``folder`` at the same paths. A worker reads the source, keeps the records whose id
    belongs to its shard, fingerprints them and writes and clusters its store. An iterable
    source is first split into one partition file per shard in the folder. The other options
    are those of :func:`kelvaro.build`: every shard gets the same data columns (typed from the
    whole source), ``id_width`` fixes the id width of every shard (by default each shard's
    grows with the ids it receives, the manifest records the widest), and ``max_rejected`` and
    ``allow_empty`` apply to the whole folder (a shard may well receive no molecule).

    The shards are new files that the manifest names only once all are complete: with
    ``overwrite``, the old database stays in place and searchable until then, and a failed or
    killed build leaves it (or, in a new folder, no database). Running the build again, with or
    without ``overwrite``, removes what a killed build left and builds anew.
    """
    if isinstance(shards, bool) or not isinstance(shards, int) or shards < 1:
        raise ValueError(f"shards must be a whole number of at least 1, got {shards!r}")
    spec = check_build_spec(spec)
    check_error_policy(errors)
    cluster_threshold = check_cluster_threshold(cluster_threshold)
    builder.InputLimits(max_smiles_length, record_timeout)
    max_rejected = builder.check_max_rejected(max_rejected)
    id_max_chars = builder._id_width(id_width, id_max_chars)
    widen = id_max_chars is None
    read_options = _read_options(id_column, smiles_column, delimiter, has_header)
    columns = builder.column_types(source, read_options, keep_columns, keep_all)
    if isinstance(source, (str, os.PathLike)):
        # A source the workers could not read is refused here, in the caller's words.
        next(iter(read_source(source, require_id_column=True, **read_options)), None)
    folder = os.path.abspath(os.fspath(folder))
    if os.path.exists(folder) and not os.path.isdir(folder):
        raise FileExistsError(f"{folder!r} exists and is not a folder")
    os.makedirs(folder, exist_ok=True)
    started = time.perf_counter()
    with FolderWriteLock(folder):
        old: Optional[Manifest] = None
        if os.path.exists(os.path.join(folder, MANIFEST_NAME)):
            if not overwrite:
                raise FileExistsError(f"{folder!r} holds a sharded database; pass overwrite=True "
                                      "(command line: --overwrite) to replace it")
            try:
                old = read_manifest(folder)
            except KelvaroError:
                old = None  # a damaged manifest: nothing of the folder is kept
        others = foreign_entries(folder)
        if others:
            raise FileExistsError(f"{folder!r} holds files that are not part of a sharded database "
                                  f"({', '.join(others[:3])}); not overwriting")
        remove_leftovers(folder, old)
        generation = old.generation + 1 if old is not None else 1
        folder_id = uuid.uuid4().hex
        partitions: List[str] = []
        reject_files = _reject_files(folder, shards, rejects)
        try:
            sources, partitioned, read_options = _sources(folder, source, shards, read_options, partitions)
            if id_max_chars is None:
                id_max_chars = max(_id_width_of(s, read_options) for s in (sources if partitioned else sources[:1]))
            tasks = [
                ShardTask("build", k, shards, os.path.join(folder, shard_file_name(k, generation)), sources[k],
                          partitioned, read_options, spec,
                          dict(errors=errors, rejects=reject_files[k], id_max_chars=id_max_chars, widen=widen,
                               columns=columns, allow_empty=True, summary=False,
                               cluster_threshold=cluster_threshold, info=info, overwrite=True,
                               max_smiles_length=max_smiles_length, record_timeout=record_timeout),
                          identity=shard_identity(folder_id, k, shards, generation), generation=generation)
                for k in range(shards)
            ]

            def manifest_of(infos: List[ShardInfo], reports: List[Any]) -> Manifest:
                _check_outcome("build", folder, reports, max_rejected, allow_empty)
                width = max([id_max_chars] + [r.id_width for r in reports])
                return Manifest(fp_params=spec.to_json(), fp_bits=spec.stored_bits, shards=infos,
                                mol_id_max_chars=width, cluster_threshold=cluster_threshold,
                                info={"text": info} if info else {}, folder_id=folder_id, generation=generation)

            _, reports = _new_generation(folder, old, tasks, workers, client, progress, "building", manifest_of,
                                         keep=partitions + reject_files)
            result = _merge_reports(folder, reports, rejects, reject_files)
        finally:
            _remove(partitions + [r for r in reject_files if r])
    builder.log_summary(result, errors, rejects)
    result.seconds = time.perf_counter() - started
    return result


def _check_outcome(what: str, folder: str, reports: List[Any], max_rejected: float, allow_empty: bool) -> None:
    """The whole folder's write stored enough (see :func:`kelvaro.builder.check_outcome`)."""
    causes: Dict[str, int] = {}
    for rep in reports:
        for cause, n in rep.causes.items():
            causes[cause] = causes.get(cause, 0) + n
    builder.check_outcome(what, folder, sum(r.molecules for r in reports), sum(r.rejected for r in reports), causes,
                          max_rejected, allow_empty)


def _remove(paths: Iterable[str]) -> None:
    for name in paths:
        if os.path.exists(name):
            os.unlink(name)


def _change_sharded(action: str, folder: PathLike, source: Any, spec: Any, *, workers: Optional[int],
                    read_options: Dict[str, Any], options: Dict[str, Any], rejects: Optional[PathLike],
                    progress: Optional[bool]) -> ShardedBuildReport:
    folder = os.path.abspath(os.fspath(folder))
    started = time.perf_counter()
    options = dict(options)
    max_rejected = options.pop("max_rejected", builder.DEFAULT_MAX_REJECTED)
    allow_empty = options.pop("allow_empty", False)
    if action != "recluster" and isinstance(source, (str, os.PathLike)):
        # A source the workers could not read is refused here, in the caller's words.
        next(iter(read_source(source, require_id_column=True, **read_options)), None)
    with FolderWriteLock(folder):
        manifest = read_manifest(folder)
        remove_leftovers(folder, manifest)
        _check_shards(folder, manifest)
        if manifest.segmented:
            # A new shard file would drop the shard's segments.
            if action != "recluster":
                raise KelvaroError(f"{folder!r} is a sharded folder with segments: its writes go to segments")
            if any(s.segments for s in manifest.shards):
                raise KelvaroError(f"{folder!r} has shards with segments: compact it (kelvaro compact) before "
                                   "clustering it again")
        used = spec if action == "recluster" else fingerprints_of_folder(folder, manifest, spec)
        n = manifest.n_shards
        generation = manifest.generation + 1
        # A folder written before generations gets its identity now: every shard is rewritten.
        upgrade = manifest.folder_id is None
        folder_id = manifest.folder_id or uuid.uuid4().hex
        partitions: List[str] = []
        reject_files = _reject_files(folder, n, rejects)
        paths = shard_paths(folder, manifest)
        try:
            if action == "recluster":
                sources, partitioned, read_options = [None] * n, False, {}
            else:
                sources, partitioned, read_options = _sources(folder, source, n, read_options, partitions)
            tasks = [
                ShardTask(action, k, n, os.path.join(folder, shard_file_name(k, generation)), sources[k], partitioned,
                          read_options, used,
                          dict(_shard_options(options), rejects=reject_files[k]) if action != "recluster"
                          else dict(options), identity=shard_identity(folder_id, k, n, generation), base=paths[k],
                          always=upgrade or action == "recluster", generation=generation)
                for k in range(n)
            ]

            def manifest_of(infos: List[ShardInfo], reports: List[Any]) -> Manifest:
                threshold = options.get("threshold") if action == "recluster" else None
                if action != "recluster":
                    _check_outcome(action, folder, reports, max_rejected, allow_empty)
                width = max([manifest.mol_id_max_chars] + [r.id_width for r in reports])
                return dataclasses.replace(manifest, shards=infos, folder_id=folder_id, generation=generation,
                                           mol_id_max_chars=width,
                                           cluster_threshold=manifest.cluster_threshold if threshold is None
                                           else threshold)

            # Local processes only: a Dask worker that dies mid-write would have its task run again.
            what = {"append": "appending to", "update": "updating", "recluster": "clustering"}[action]
            _, reports = _new_generation(folder, manifest, tasks, workers, None, progress, what, manifest_of,
                                         keep=partitions + reject_files)
            result = _merge_reports(folder, reports, rejects, reject_files)
        finally:
            _remove(partitions + [r for r in reject_files if r])
    if action != "recluster":
        builder.log_summary(result, options["errors"], rejects)
    result.seconds = time.perf_counter() - started
    return result


def _change_options(errors: str, max_smiles_length: int, record_timeout: Optional[float],
                    keep_columns: Optional[Sequence[str]], keep_all: bool, max_rejected: float,
                    allow_empty: bool, **more: Any) -> Dict[str, Any]:
    check_error_policy(errors)
    builder.InputLimits(max_smiles_length, record_timeout)
    # Each shard may receive nothing: the whole write is checked once, not shard by shard.
    return dict(errors=errors, max_smiles_length=max_smiles_length, record_timeout=record_timeout,
                keep_columns=keep_columns, keep_all=keep_all, max_rejected=builder.check_max_rejected(max_rejected),
                allow_empty=allow_empty, **more)


def _shard_options(options: Dict[str, Any]) -> Dict[str, Any]:
    return dict(options, allow_empty=True, summary=False)


def append_sharded(folder: PathLike, source: Any, spec: Any = None, *, workers: Optional[int] = None,
                   id_column: Union[None, int, str] = None,
                   smiles_column: Union[None, int, str] = None, delimiter: Optional[str] = None,
                   has_header: Optional[bool] = None, errors: str = "strict", rejects: Optional[PathLike] = None,
                   keep_columns: Optional[Sequence[str]] = None, keep_all: bool = False,
                   max_rejected: float = builder.DEFAULT_MAX_REJECTED, allow_empty: bool = False,
                   progress: Optional[bool] = None, max_smiles_length: int = builder.DEFAULT_MAX_SMILES_LENGTH,
                   record_timeout: Optional[float] = builder.DEFAULT_RECORD_TIMEOUT) -> ShardedBuildReport:
    """Adds the molecules of ``source`` to a sharded database, each to the shard its id hashes to.

    Atomic across shards: the shards that receive molecules are written as new files, and one
    manifest rename publishes them all; a failure or a kill leaves the folder as it was. Ids,
    data columns and the checks of what was stored as :func:`kelvaro.append` (a shard that
    receives a longer id widens itself; the checks count the whole folder's write)."""
    return _change_sharded("append", folder, source, spec, workers=workers,
                           read_options=_read_options(id_column, smiles_column, delimiter, has_header),
                           options=_change_options(errors, max_smiles_length, record_timeout, keep_columns, keep_all,
                                                   max_rejected, allow_empty),
                           rejects=rejects, progress=progress)


def update_sharded(folder: PathLike, source: Any, spec: Any = None, *, workers: Optional[int] = None,
                   id_column: Union[None, int, str] = None,
                   smiles_column: Union[None, int, str] = None, delimiter: Optional[str] = None,
                   has_header: Optional[bool] = None, errors: str = "strict", rejects: Optional[PathLike] = None,
                   add: bool = True, keep_columns: Optional[Sequence[str]] = None, keep_all: bool = False,
                   max_rejected: float = builder.DEFAULT_MAX_REJECTED, allow_empty: bool = False,
                   progress: Optional[bool] = None, max_smiles_length: int = builder.DEFAULT_MAX_SMILES_LENGTH,
                   record_timeout: Optional[float] = builder.DEFAULT_RECORD_TIMEOUT) -> ShardedBuildReport:
    """Replaces (or adds) the molecules of ``source`` in the shards that hold their ids, atomic
    across shards like :func:`append_sharded`; ``add=False`` rejects the ids no shard holds, and
    the report counts ``updated`` and ``added`` as :func:`kelvaro.update`'s. Shard files that
    are not the ones the manifest names (swapped, copied, of another folder) are refused before
    anything is written."""
    return _change_sharded("update", folder, source, spec, workers=workers,
                           read_options=_read_options(id_column, smiles_column, delimiter, has_header),
                           options=_change_options(errors, max_smiles_length, record_timeout, keep_columns, keep_all,
                                                   max_rejected, allow_empty, add=add),
                           rejects=rejects, progress=progress)


def recluster_sharded(folder: PathLike, threshold: Optional[float] = None, *, workers: Optional[int] = None,
                      progress: Optional[bool] = None) -> float:
    """Clusters every shard of a folder (again, with a new ``threshold``), shards in parallel
    processes, as one new folder generation. Returns the seconds taken."""
    if threshold is not None:
        threshold = check_cluster_threshold(threshold, "threshold")
    return _change_sharded("recluster", folder, None, None, workers=workers, read_options={},
                           options={"threshold": threshold}, rejects=None, progress=progress).seconds
