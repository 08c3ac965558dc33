"""Building and changing sharded databases: each shard built, appended to, updated or clustered
by its own worker, a process of this machine or a worker of a Dask cluster.

A worker reads the whole source and keeps the records whose id hashes to its shard (reading
costs little next to RDKit, which parses only the shard's own molecules). An iterable source
can be read once only, so it is first split into one partition file per shard.
"""

from __future__ import annotations

import concurrent.futures as cf
import multiprocessing
import os
import time
import uuid
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, Iterable, Iterator, List, Optional, Sequence, Tuple, Union

from .. import _core, _progress, builder
from ..arguments import check_build_spec, check_cluster_threshold, check_error_policy
from ..errors import FingerprintMismatch, InvalidStructureError, ShardError
from ..fingerprints import spec_from_json
from ..sources import read_source
from .dask import as_client
from .folder import (
    Manifest,
    PathLike,
    ShardInfo,
    clear_shard_folder,
    read_manifest,
    shard_file_name,
    shard_of,
    shard_paths,
    write_manifest,
)

__all__ = ["ShardedBuildReport", "build_sharded", "append_sharded", "update_sharded", "recluster_sharded"]


@dataclass
class ShardTask:
    """What one worker does for one shard: read the source, keep the shard's ids, write."""

    action: str  # "build", "append" or "update"
    shard: int
    n_shards: int
    path: str  # the shard's store file
    source: str  # a structure file, or a partition file made from an iterable
    partitioned: bool  # True: every record of ``source`` belongs to this shard
    read_options: Dict[str, Any]
    spec: Any
    options: Dict[str, Any]


@dataclass
class ShardedBuildReport:
    """What a sharded build, append or update did, shard by shard."""

    folder: str
    molecules: int = 0
    rejected: int = 0
    first_rejects: List[Any] = field(default_factory=list)
    seconds: float = 0.0
    shards: List[Any] = field(default_factory=list)  # the shards' own reports, by index


# ---------------------------------------------------------------------------------- worker side


def _shard_records(task: ShardTask) -> Iterator[Tuple[str, Any]]:
    """(id, SMILES or molecule) pairs of the task's shard, in source order."""
    records = read_source(task.source, **task.read_options)
    for rec in records:
        mol_id = rec.id if rec.id is not None else str(rec.number)
        if not task.partitioned and shard_of(mol_id, task.n_shards) != task.shard:
            continue
        data = rec.data
        if rec.kind == "molblock":
            from rdkit import Chem

            data = Chem.MolFromMolBlock(data)  # None is rejected by the build like a bad SMILES
        yield mol_id, data


def run_shard_task(task: ShardTask) -> Any:
    """Runs in a worker process (local or Dask): builds, appends to or updates one shard."""
    records = _shard_records(task)
    if task.action == "build":
        # A new file, renamed into place when complete: a retried or abandoned attempt never
        # leaves half a shard under the shard's name.
        tmp = f"{task.path}.part-{os.getpid()}-{uuid.uuid4().hex[:8]}"
        try:
            report = builder.build(tmp, records, task.spec, workers=0, progress=False, **task.options)
            os.replace(tmp, task.path)
        finally:
            if os.path.exists(tmp):
                os.unlink(tmp)
        report.path = task.path
        return report
    change = builder.append if task.action == "append" else builder.update
    return change(task.path, records, task.spec, workers=0, progress=False, **task.options)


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
    for n, rec in enumerate(read_source(source, **read_options)):
        if n >= head:
            break
        longest = max(longest, len((rec.id if rec.id is not None else str(rec.number)).encode("utf-8")))
    return builder.id_capacity(longest)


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
            with cf.ProcessPoolExecutor(n, mp_context=ctx) as pool:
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
    except (InvalidStructureError, KeyboardInterrupt):
        raise
    except Exception as exc:
        raise ShardError(
            f"shard {task.shard} ({task.path}) could not be {task.action}{'t' if task.action == 'build' else 'ed'}: "
            f"{type(exc).__name__}: {exc}",
            task.shard, task.path,
        ) from exc


def _merge_reports(folder: str, reports: Sequence[Any], rejects: Optional[PathLike],
                   reject_files: Sequence[Optional[str]]) -> ShardedBuildReport:
    out = ShardedBuildReport(folder=folder, shards=list(reports))
    for rep in reports:
        out.molecules += rep.molecules
        out.rejected += rep.rejected
        out.first_rejects.extend(rep.first_rejects)
    out.first_rejects = out.first_rejects[:5]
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
    id_max_chars: Optional[int] = None,
    cluster_threshold: float = 0.15,
    info: str = "",
    overwrite: bool = False,
    progress: Optional[bool] = None,
) -> ShardedBuildReport:
    """Builds a sharded database in ``folder``: ``shards`` stores and their manifest.

    Each shard is built by its own worker: a process of this machine (``workers`` of them at
    a time, one per core by default) or, with ``client`` (a ``distributed.Client`` or a
    scheduler address), a worker of that Dask cluster, which must see ``source`` and
    ``folder`` at the same paths. A worker reads the source, keeps the records whose id
    belongs to its shard, fingerprints them and writes and clusters its store. An iterable
    source is first split into one partition file per shard in the folder. The other options
    are those of :func:`kelvaro.build`; the manifest is written last, so a folder whose
    build failed or was interrupted does not open as a database.
    """
    if isinstance(shards, bool) or not isinstance(shards, int) or shards < 1:
        raise ValueError(f"shards must be a whole number of at least 1, got {shards!r}")
    spec = check_build_spec(spec)
    check_error_policy(errors)
    cluster_threshold = check_cluster_threshold(cluster_threshold)
    folder = os.path.abspath(os.fspath(folder))
    if os.path.exists(folder) and not os.path.isdir(folder):
        raise FileExistsError(f"{folder!r} exists and is not a folder")
    if os.path.isdir(folder) and os.listdir(folder):
        if not overwrite:
            raise FileExistsError(f"{folder!r} is not empty; pass overwrite=True (command line: --overwrite)")
        clear_shard_folder(folder)
    os.makedirs(folder, exist_ok=True)
    started = time.perf_counter()
    partitions: List[str] = []
    try:
        sources, partitioned, read_options = _sources(
            folder, source, shards, _read_options(id_column, smiles_column, delimiter, has_header), partitions)
        if id_max_chars is None:
            id_max_chars = max(_id_width_of(s, read_options) for s in (sources if partitioned else sources[:1]))
        reject_files = _reject_files(folder, shards, rejects)
        tasks = [
            ShardTask("build", k, shards, os.path.join(folder, shard_file_name(k)), sources[k], partitioned,
                      read_options, spec,
                      dict(errors=errors, rejects=reject_files[k], id_max_chars=id_max_chars,
                           cluster_threshold=cluster_threshold, info=info, overwrite=True))
            for k in range(shards)
        ]
        reports = _run_tasks(tasks, workers, client, progress, "building")
        result = _merge_reports(folder, reports, rejects, reject_files)
        manifest = Manifest(
            fp_params=spec.to_json(), fp_bits=spec.stored_bits,
            shards=[ShardInfo(shard_file_name(k), rep.molecules) for k, rep in enumerate(reports)],
            mol_id_max_chars=id_max_chars, cluster_threshold=cluster_threshold,
            info={"text": info} if info else {},
        )
        write_manifest(folder, manifest)
    finally:
        for name in partitions + [os.path.join(folder, n) for n in os.listdir(folder) if n.startswith(".rejects-")]:
            if os.path.exists(name):
                os.unlink(name)
    result.seconds = time.perf_counter() - started
    return result


def _change_sharded(action: str, folder: PathLike, source: Any, spec: Any, *, workers: Optional[int],
                    read_options: Dict[str, Any], errors: str, rejects: Optional[PathLike],
                    progress: Optional[bool]) -> ShardedBuildReport:
    check_error_policy(errors)
    folder = os.path.abspath(os.fspath(folder))
    manifest = read_manifest(folder)
    recorded = spec_from_json(manifest.fp_params)
    if recorded is not None and spec is not None:
        recorded.check_compatible(spec)
    used = recorded or spec
    if used is None:
        raise FingerprintMismatch(f"{folder!r} records no fingerprint specification of kelvaro; pass spec=")
    n = manifest.n_shards
    started = time.perf_counter()
    partitions: List[str] = []
    reject_files = _reject_files(folder, n, rejects)
    paths = shard_paths(folder, manifest)
    try:
        sources, partitioned, read_options = _sources(folder, source, n, read_options, partitions)
        tasks = [
            ShardTask(action, k, n, paths[k], sources[k], partitioned, read_options, used,
                      dict(errors=errors, rejects=reject_files[k]))
            for k in range(n)
        ]
        # Local processes only: a Dask worker that dies mid-append would have its task run again,
        # appending the same molecules twice; a build writes a fresh file and may be retried.
        reports = _run_tasks(tasks, workers, None, progress, "appending to" if action == "append" else "updating")
        result = _merge_reports(folder, reports, rejects, reject_files)
    finally:
        # Whatever happened, the manifest says what the shard files now hold.
        for k, path in enumerate(paths):
            store = _core.open_store(path, "r")
            try:
                manifest.shards[k].molecules = store.num_mols
            finally:
                store.close()
        write_manifest(folder, manifest)
        for name in partitions + [r for r in reject_files if r]:
            if os.path.exists(name):
                os.unlink(name)
    result.seconds = time.perf_counter() - started
    return result


def append_sharded(folder: PathLike, source: Any, spec: Any = None, *, workers: Optional[int] = None,
                   id_column: Union[None, int, str] = None,
                   smiles_column: Union[None, int, str] = None, delimiter: Optional[str] = None,
                   has_header: Optional[bool] = None, errors: str = "strict", rejects: Optional[PathLike] = None,
                   progress: Optional[bool] = None) -> ShardedBuildReport:
    """Adds the molecules of ``source`` to a sharded database, each to the shard its id hashes to."""
    return _change_sharded("append", folder, source, spec, workers=workers,
                           read_options=_read_options(id_column, smiles_column, delimiter, has_header),
                           errors=errors, rejects=rejects, progress=progress)


def update_sharded(folder: PathLike, source: Any, spec: Any = None, *, workers: Optional[int] = None,
                   id_column: Union[None, int, str] = None,
                   smiles_column: Union[None, int, str] = None, delimiter: Optional[str] = None,
                   has_header: Optional[bool] = None, errors: str = "strict", rejects: Optional[PathLike] = None,
                   progress: Optional[bool] = None) -> ShardedBuildReport:
    """Replaces (or adds) the molecules of ``source`` in the shards that hold their ids."""
    return _change_sharded("update", folder, source, spec, workers=workers,
                           read_options=_read_options(id_column, smiles_column, delimiter, has_header),
                           errors=errors, rejects=rejects, progress=progress)


def recluster_sharded(folder: PathLike, threshold: Optional[float] = None, *, workers: Optional[int] = None,
                      progress: Optional[bool] = None) -> float:
    """Clusters every shard of a folder (again, with a new ``threshold``), shards in parallel
    processes. Returns the seconds taken."""
    folder = os.path.abspath(os.fspath(folder))
    manifest = read_manifest(folder)
    if threshold is not None:
        threshold = check_cluster_threshold(threshold, "threshold")
    paths = shard_paths(folder, manifest)
    started = time.perf_counter()
    n = max(1, min(len(paths), workers if workers else (os.cpu_count() or 1)))
    with cf.ProcessPoolExecutor(n, mp_context=multiprocessing.get_context("fork")) as pool:
        futures = {pool.submit(builder.recluster, p, threshold, progress=False): k for k, p in enumerate(paths)}
        for future in cf.as_completed(futures):
            k = futures[future]
            try:
                future.result()
            except Exception as exc:
                raise ShardError(f"shard {k} ({paths[k]}) could not be clustered: {type(exc).__name__}: {exc}",
                                 k, paths[k]) from exc
    if threshold is not None:
        manifest.cluster_threshold = threshold
        write_manifest(folder, manifest)
    return time.perf_counter() - started
