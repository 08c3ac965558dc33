"""Building and changing stores from structure sources.

Fingerprints are computed by worker processes, a chunk of molecules at a time, while the main
process appends the chunks that are ready; at most a few chunks are in flight, so memory does
not grow with the input. A build clusters the store before it returns.

Every build, append and update is one transaction of the store: the rows and their clusters are
published together when everything succeeded, and a failure, Ctrl-C or a killed process leaves
the file as it was before the call (a rebuild with ``overwrite`` leaves the old store).
Structures are checked before RDKit sees them (SMILES length) and, in worker processes, RDKit
gets a time limit per record; a record over either limit is a structure error.
"""

from __future__ import annotations

import concurrent.futures as cf
import ctypes
import dataclasses
import logging
import multiprocessing
import os
import signal
import time
from collections import deque
from concurrent.futures.process import BrokenProcessPool
from typing import Any, Callable, Deque, Iterable, Iterator, List, Optional, Tuple, Union

import numpy as np

from . import _core, _progress
from .arguments import ERROR_POLICIES, check_build_spec, check_cluster_threshold, check_error_policy
from .errors import FingerprintMismatch, InvalidStructureError, KelvaroError
from .fingerprints import FingerprintSpec, spec_from_json
from .sources import PathLike, Record, read_source

__all__ = [
    "build", "append", "update", "recluster", "check", "BuildReport", "CheckReport", "Reject", "DEFAULT_CHUNK_SIZE",
    "ERROR_POLICIES", "id_capacity", "InputLimits", "DEFAULT_MAX_SMILES_LENGTH", "DEFAULT_RECORD_TIMEOUT",
]

logger = logging.getLogger("kelvaro")

#: Molecules per append. Appends of about ten thousand molecules were the fastest per molecule
#: (benchmarks/bench_package_build.py); far larger ones get slower per molecule.
DEFAULT_CHUNK_SIZE = 10_000
_SHOWN_REJECTS = 5
#: Longest SMILES handed to RDKit; a longer one is a structure error (RDKit can take minutes on
#: a line of a megabyte, so the length is checked before it parses anything).
DEFAULT_MAX_SMILES_LENGTH = 10_000
#: Seconds RDKit may spend on one record in a worker process before the record is rejected.
DEFAULT_RECORD_TIMEOUT = 10.0
_SHOWN_INPUT = 200  # characters of a rejected input kept in reports and the rejects file
_POLL_SECONDS = 0.2  # how often the main process looks for a record over its time limit


@dataclasses.dataclass(frozen=True)
class InputLimits:
    """Limits on one input record: SMILES length (characters) and RDKit time (seconds, None:
    none). The time limit needs worker processes: in-process fingerprinting cannot be stopped."""

    max_smiles_length: int = DEFAULT_MAX_SMILES_LENGTH
    record_timeout: Optional[float] = DEFAULT_RECORD_TIMEOUT

    def __post_init__(self) -> None:
        if isinstance(self.max_smiles_length, bool) or not isinstance(self.max_smiles_length, int) \
                or self.max_smiles_length < 1:
            raise ValueError(f"max_smiles_length must be a whole number of at least 1, got {self.max_smiles_length!r}")
        if self.record_timeout is not None and not self.record_timeout > 0:
            raise ValueError(f"record_timeout must be a positive number of seconds or None, got {self.record_timeout!r}")


@dataclasses.dataclass(frozen=True)
class Reject:
    """An input structure that was not stored."""

    number: int
    id: Optional[str]
    input: str
    reason: str


@dataclasses.dataclass
class BuildReport:
    """What a build, append or update did."""

    path: str
    molecules: int = 0  # molecules written by this call
    rejected: int = 0
    first_rejects: List[Reject] = dataclasses.field(default_factory=list)
    seconds: float = 0.0
    stage_seconds: dict = dataclasses.field(default_factory=dict)
    interrupted: bool = False


# ---------------------------------------------------------------------------------- workers

_worker_spec: Optional[FingerprintSpec] = None
_worker_limits: InputLimits = InputLimits()
# Per in-flight chunk slot: chunk number, record number, start time (time.monotonic, 0: idle), pid.
_worker_status: Any = None
_SLOT_FIELDS = 4
_PR_SET_PDEATHSIG = 1


def die_with_parent(parent_pid: int) -> None:
    """Makes the kernel kill this process when the one that started it dies (Linux), so that a
    worker busy in RDKit does not outlive a killed main process."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
    except (OSError, AttributeError):  # pragma: no cover - not Linux
        return
    if os.getppid() != parent_pid:  # the parent died before the request took effect
        os._exit(1)


def _worker_init(spec: FingerprintSpec, limits: InputLimits = InputLimits(), status: Any = None,
                 parent_pid: Optional[int] = None) -> None:
    global _worker_spec, _worker_limits, _worker_status
    if parent_pid is not None:
        die_with_parent(parent_pid)
    # Ctrl-C reaches the whole process group; the main process decides what stops.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    from rdkit import RDLogger

    RDLogger.DisableLog("rdApp.*")
    _worker_spec = spec
    _worker_limits = limits
    _worker_status = status


ChunkResult = Tuple[List[int], List[Any], np.ndarray, List[str], List[Reject]]


def _clip(text: str) -> str:
    return text if len(text) <= _SHOWN_INPUT else text[:_SHOWN_INPUT] + f"... ({len(text)} characters)"


def _fingerprint_chunk(records: List[Record], spec: Optional[FingerprintSpec] = None,
                       limits: Optional[InputLimits] = None, chunk: Optional[int] = None) -> ChunkResult:
    """Record numbers, ids (None when a record had none), packed rows, SMILES and rejects of a chunk.

    In a worker started by :func:`_fingerprinted`, ``chunk`` numbers the chunk and each record's
    start is written to the shared status, which the main process watches for records that run
    over the time limit."""
    from rdkit import Chem

    spec = spec or _worker_spec
    limits = limits or _worker_limits
    assert spec is not None
    status = _worker_status if chunk is not None else None
    slot = (chunk % (len(status) // _SLOT_FIELDS)) * _SLOT_FIELDS if status is not None else 0
    if status is not None:
        status[slot], status[slot + 3] = chunk, os.getpid()
    numbers: List[int] = []
    ids: List[Any] = []
    smiles_out: List[str] = []
    bits: List[np.ndarray] = []
    rejects: List[Reject] = []
    for rec in records:
        text = rec.data if isinstance(rec.data, str) else ""
        if status is not None:
            status[slot + 1], status[slot + 2] = rec.number, time.monotonic()
        try:
            if rec.kind == "smiles":
                if not rec.data:
                    raise ValueError("empty SMILES")
                if len(rec.data) > limits.max_smiles_length:
                    raise ValueError(f"SMILES of {len(rec.data)} characters is longer than the limit of "
                                     f"{limits.max_smiles_length} (max_smiles_length)")
                mol = Chem.MolFromSmiles(rec.data)
                if mol is None:
                    raise ValueError("RDKit cannot parse the SMILES")
                smiles = rec.data
            elif rec.kind == "molblock":
                mol = Chem.MolFromMolBlock(rec.data)
                if mol is None:
                    raise ValueError("RDKit cannot read the molecule block")
                smiles = Chem.MolToSmiles(mol)
                text = rec.data.split("\n", 1)[0]
            else:
                mol = rec.data
                if mol is None:
                    raise ValueError("no molecule (None)")
                smiles = Chem.MolToSmiles(mol)
                text = smiles
            fp = spec.bits(mol)
        except Exception as exc:  # RDKit raises several types for bad structures
            rejects.append(Reject(rec.number, rec.id, _clip(text), str(exc) or type(exc).__name__))
            continue
        numbers.append(rec.number)
        ids.append(rec.id)
        smiles_out.append(smiles)
        bits.append(fp)
    if status is not None:
        status[slot + 2] = 0.0
    if bits:
        rows = np.packbits(np.pad(np.vstack(bits), ((0, 0), (0, spec.stored_bits - spec.n_bits))), axis=1)
    else:
        rows = np.zeros((0, spec.packed_bytes), dtype=np.uint8)
    return numbers, ids, rows, smiles_out, rejects


def _chunks(records: Iterator[Record], size: int) -> Iterator[List[Record]]:
    chunk: List[Record] = []
    for rec in records:
        chunk.append(rec)
        if len(chunk) >= size:
            yield chunk
            chunk = []
    if chunk:
        yield chunk


@dataclasses.dataclass
class _Chunk:
    """A chunk in flight: its records, the rejects already decided for it, its pending result."""

    number: int
    n_read: int
    records: List[Record]
    rejects: List[Reject]
    result: Any = None


def _fingerprinted(
    records: Iterator[Record], spec: FingerprintSpec, workers: int, chunk_size: int,
    limits: InputLimits = InputLimits(),
) -> Iterator[Tuple[int, ChunkResult]]:
    """(records read, result) per chunk, in input order; at most 2 x workers + 1 chunks in flight.

    A worker that spends longer than ``limits.record_timeout`` on one record is killed; the record
    becomes a reject and its chunk is fingerprinted again without it (the pool starts a new worker).
    """
    if workers <= 0:
        from rdkit import RDLogger

        # The rejects are reported by the layer; RDKit's own lines would only repeat them.
        RDLogger.DisableLog("rdApp.*")
        try:
            for chunk in _chunks(records, chunk_size):
                yield len(chunk), _fingerprint_chunk(chunk, spec, limits)
        finally:
            RDLogger.EnableLog("rdApp.*")
        return
    ctx = multiprocessing.get_context("fork")
    slots = 2 * workers + 3  # more than the chunks ever in flight
    status = ctx.RawArray("d", slots * _SLOT_FIELDS)
    pending: Deque[_Chunk] = deque()

    # A process pool that loses a worker is broken: the chunks it still held are fingerprinted
    # again by a new pool. With fork, a pool starts all its workers from this thread at its first
    # task, so they die with this process (and not with a helper thread that started them).
    def new_pool() -> cf.ProcessPoolExecutor:
        return cf.ProcessPoolExecutor(workers, mp_context=ctx, initializer=_worker_init,
                                      initargs=(spec, limits, status, os.getpid()))

    pool = new_pool()

    def submit(chunk: _Chunk) -> None:
        status[(chunk.number % slots) * _SLOT_FIELDS + 2] = 0.0
        chunk.result = pool.submit(_fingerprint_chunk, chunk.records, None, None, chunk.number)

    def restart() -> None:
        nonlocal pool
        pool.shutdown(wait=False, cancel_futures=True)
        pool = new_pool()
        for chunk in pending:
            if not chunk.result.done() or chunk.result.exception() is not None:
                submit(chunk)

    def stop_overdue() -> None:
        if limits.record_timeout is None:
            return
        now = time.monotonic()
        for chunk in pending:
            base = (chunk.number % slots) * _SLOT_FIELDS
            started = status[base + 2]
            if not started or now - started <= limits.record_timeout or int(status[base]) != chunk.number:
                continue
            number, pid = int(status[base + 1]), int(status[base + 3])
            status[base + 2] = 0.0
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            slow = next((r for r in chunk.records if r.number == number), None)
            if slow is not None:
                text = slow.data if isinstance(slow.data, str) else ""
                chunk.rejects.append(Reject(number, slow.id, _clip(text),
                                            f"RDKit took longer than {limits.record_timeout:g} s (record_timeout)"))
                chunk.records = [r for r in chunk.records if r.number != number]
            logger.debug("record %d ran over %s s; its worker (pid %d) was stopped", number, limits.record_timeout, pid)

    def collect(chunk: _Chunk) -> ChunkResult:
        while True:
            try:
                numbers, ids, rows, smiles, rejects = chunk.result.result(timeout=_POLL_SECONDS)
                break
            except cf.TimeoutError:
                stop_overdue()
            except BrokenProcessPool:
                restart()
        return numbers, ids, rows, smiles, sorted(chunk.rejects + rejects, key=lambda r: r.number)

    finished = False
    try:
        for number, records_of_chunk in enumerate(_chunks(records, chunk_size)):
            chunk = _Chunk(number, len(records_of_chunk), records_of_chunk, [])
            submit(chunk)
            pending.append(chunk)
            if len(pending) > 2 * workers:
                result = collect(pending[0])
                yield pending.popleft().n_read, result
        while pending:
            result = collect(pending[0])
            yield pending.popleft().n_read, result
        finished = True
    finally:
        if not finished:
            # Workers busy with a chunk nobody waits for any more are stopped, not waited for.
            for slot in range(slots):
                if status[slot * _SLOT_FIELDS + 2]:
                    try:
                        os.kill(int(status[slot * _SLOT_FIELDS + 3]), signal.SIGKILL)
                    except ProcessLookupError:
                        pass
        pool.shutdown(wait=finished, cancel_futures=True)


# ---------------------------------------------------------------------------------- helpers


def id_capacity(longest: int) -> int:
    """Id capacity of the form 8k - 1 (the store keeps ids in whole 64-bit words with a NUL)."""
    width = 15
    while width < longest:
        width += 8
    if width > 63:
        raise KelvaroError(f"molecule ids of {longest} characters do not fit: a store keeps at most 63")
    return width


class _Writer:
    """Feeds fingerprinted chunks to a store: ids, policy, rejects, counts, progress."""

    def __init__(self, store: Any, id_max_chars: int, errors: str, rejects_path: Optional[str],
                 write: Callable[[Any, List[str], np.ndarray, List[str]], None], report: BuildReport) -> None:
        self.store = store
        self.id_max = id_max_chars
        self.errors = errors
        self.write = write
        self.report = report
        self.rejects_file = open(rejects_path, "w", encoding="utf-8") if rejects_path else None
        if self.rejects_file:
            self.rejects_file.write("number\tid\tinput\treason\n")

    def close(self) -> None:
        if self.rejects_file:
            self.rejects_file.close()

    def _reject(self, rej: Reject) -> None:
        if self.errors == "strict":
            where = f"record {rej.number}" + (f" (id {rej.id!r})" if rej.id else "")
            raise InvalidStructureError(f"{where}: {rej.reason}: {rej.input[:200]!r}")
        self.report.rejected += 1
        if len(self.report.first_rejects) < _SHOWN_REJECTS:
            self.report.first_rejects.append(rej)
        if self.rejects_file:
            clean = [str(x).replace("\t", " ").replace("\n", " ") for x in (rej.number, rej.id or "", rej.input, rej.reason)]
            self.rejects_file.write("\t".join(clean) + "\n")

    def feed(self, result: ChunkResult) -> int:
        """Writes a chunk's accepted molecules; returns how many."""
        numbers, ids, rows, smiles, rejects = result
        for rej in rejects:
            self._reject(rej)
        keep: List[int] = []
        for i, mol_id in enumerate(ids):
            if mol_id is None:
                self._reject(Reject(numbers[i], None, smiles[i], "no molecule id"))
            elif len(mol_id.encode("utf-8")) > self.id_max:
                self._reject(Reject(numbers[i], mol_id, smiles[i], f"id longer than {self.id_max} characters (id_max_chars)"))
            else:
                keep.append(i)
        if not keep:
            return 0
        if len(keep) != len(ids):
            rows = rows[keep]
            smiles = [smiles[i] for i in keep]
            ids = [ids[i] for i in keep]
            numbers = [numbers[i] for i in keep]
        written = self._write(ids, rows, smiles, numbers)
        self.report.molecules += written
        return written

    def _write(self, ids: List[str], rows: np.ndarray, smiles: List[str], numbers: List[int]) -> int:
        """Writes a chunk; under "report"/"ignore" a chunk the store refuses (e.g. an id it already
        holds) is split until the refused molecules are found and skipped."""
        try:
            self.write(self.store, ids, rows, smiles)
            return len(ids)
        except ValueError as exc:
            if self.errors == "strict":
                raise
            if len(ids) == 1:
                self._reject(Reject(numbers[0], ids[0], smiles[0], " ".join(str(exc).split())))
                return 0
        half = len(ids) // 2
        return (self._write(ids[:half], rows[:half], smiles[:half], numbers[:half])
                + self._write(ids[half:], rows[half:], smiles[half:], numbers[half:]))


def _numbered(records: Iterator[Record]) -> Iterator[Record]:
    """Records with their missing ids replaced by their 1-based position in the source."""
    for rec in records:
        yield rec if rec.id is not None else rec._replace(id=str(rec.number))


def _run(
    store: Any,
    records: Iterator[Record],
    spec: FingerprintSpec,
    *,
    write: Callable[[Any, List[str], np.ndarray, List[str]], None],
    id_max_chars: int,
    errors: str,
    rejects: Optional[PathLike],
    workers: Optional[int],
    chunk_size: int,
    progress: Optional[bool],
    report: BuildReport,
    limits: InputLimits = InputLimits(),
) -> None:
    if chunk_size < 1:
        raise ValueError(f"chunk_size must be at least 1, got {chunk_size}")
    n_workers = (os.cpu_count() or 1) if workers is None else int(workers)
    writer = _Writer(store, id_max_chars, errors, os.fspath(rejects) if rejects else None, write, report)
    bar = _progress.bar(progress, desc="fingerprinting + appending", unit="mol")
    started = time.perf_counter()
    writing = 0.0
    try:
        with _core.core_messages():
            for n_read, result in _fingerprinted(_numbered(records), spec, n_workers, chunk_size, limits):
                t0 = time.perf_counter()
                writer.feed(result)
                writing += time.perf_counter() - t0
                bar.update(n_read)
    finally:
        bar.close()
        writer.close()
    report.stage_seconds["fingerprint+append"] = time.perf_counter() - started
    report.stage_seconds["append (main process)"] = writing
    if report.rejected and errors == "report":
        shown = "; ".join(f"record {r.number} {r.id or ''}: {r.reason}" for r in report.first_rejects)
        logger.warning("%d structures not stored (first: %s)%s", report.rejected, shown,
                       f"; all listed in {rejects}" if rejects else "")


def _cluster(store: Any, progress: Optional[bool], threshold: Optional[float] = None) -> float:
    """Clusters inside the store's pending changes (with a threshold: every bin again, as a
    transaction of its own); returns the seconds taken."""
    bar = _progress.bar(progress, desc="clustering", unit="fp")

    def on_event(stage: str, done: int, total: int) -> None:
        if stage == "cluster":
            _progress.show(bar, done, total)

    started = time.perf_counter()
    try:
        with _core.core_progress(on_event):
            if threshold is None:
                _core.cluster_pending(store)
            else:
                store.redo_clustering_write(threshold)
    finally:
        bar.close()
    return time.perf_counter() - started


# ---------------------------------------------------------------------------------- public API


def build(
    db_path: PathLike,
    source: Union[PathLike, Iterable[Any]],
    spec: Optional[FingerprintSpec] = None,
    *,
    id_column: Union[None, int, str] = None,
    smiles_column: Union[None, int, str] = None,
    delimiter: Optional[str] = None,
    has_header: Optional[bool] = None,
    errors: str = "strict",
    rejects: Optional[PathLike] = None,
    workers: Optional[int] = None,
    chunk_size: int = DEFAULT_CHUNK_SIZE,
    id_max_chars: Optional[int] = None,
    cluster_threshold: float = 0.15,
    info: str = "",
    overwrite: bool = False,
    progress: Optional[bool] = None,
    max_smiles_length: int = DEFAULT_MAX_SMILES_LENGTH,
    record_timeout: Optional[float] = DEFAULT_RECORD_TIMEOUT,
) -> BuildReport:
    """Builds a searchable store at ``db_path`` from a structure source.

    Parameters
    ----------
    db_path : path of the store file to create.
    source : a ``.smi``, ``.csv``, ``.tsv`` or ``.sdf`` file (each optionally ``.gz``), or an
        iterable of SMILES strings, RDKit molecules or (id, SMILES-or-molecule) pairs.
    spec : fingerprint specification, ``Morgan(radius=2, n_bits=1024)`` by default; it is
        recorded in the file and used again for every query.
    id_column, smiles_column, delimiter, has_header : where ids and SMILES are in the source
        (see :func:`kelvaro.sources.read_source`). Records without an id get their 1-based
        position in the source as id.
    errors : "strict" (raise InvalidStructureError at the first structure RDKit cannot read),
        "report" (skip it, log how many and the first few, list them all in ``rejects``) or
        "ignore" (skip silently).
    rejects : optional path of a tab-separated file listing every skipped structure.
    workers : fingerprinting processes (default: one per core; 0 computes in this process).
    chunk_size : molecules per fingerprinting task and per append.
    id_max_chars : longest id the store accepts (default: 15, or more when the first chunk
        has longer ids); longer ids are rejected under ``errors``.
    cluster_threshold : the store's clustering threshold. Popcount bins with more than a quarter of
        the bits set (dense fingerprints, such as RDKit path ones) are clustered at 0.8 at least.
    info : free text recorded in the file.
    overwrite : replace an existing file at ``db_path`` (otherwise FileExistsError). The old
        store stays in place, searchable, until the new one is complete.
    progress : draw progress bars (default: only when standard error is a terminal).
    max_smiles_length : longest SMILES handed to RDKit; longer ones are structure errors.
    record_timeout : seconds RDKit may spend on one record in a worker process before the
        record is a structure error (None: no limit; in-process fingerprinting has none).

    Returns a :class:`BuildReport`. The store is clustered and published in one step when
    everything succeeded; an error, Ctrl-C or a killed process leaves ``db_path`` as it was
    (the old store, or no file).
    """
    return _build(db_path, source, spec, id_column=id_column, smiles_column=smiles_column, delimiter=delimiter,
                  has_header=has_header, errors=errors, rejects=rejects, workers=workers, chunk_size=chunk_size,
                  id_max_chars=id_max_chars, cluster_threshold=cluster_threshold, info=info, overwrite=overwrite,
                  progress=progress, limits=InputLimits(max_smiles_length, record_timeout))


def _build(
    db_path: PathLike,
    source: Union[PathLike, Iterable[Any]],
    spec: Optional[FingerprintSpec],
    *,
    id_column: Union[None, int, str],
    smiles_column: Union[None, int, str],
    delimiter: Optional[str],
    has_header: Optional[bool],
    errors: str,
    rejects: Optional[PathLike],
    workers: Optional[int],
    chunk_size: int,
    id_max_chars: Optional[int],
    cluster_threshold: float,
    info: str,
    overwrite: bool,
    progress: Optional[bool],
    limits: InputLimits,
    before_publish: Optional[Callable[[Any], None]] = None,
) -> BuildReport:
    """:func:`build`; ``before_publish(store)`` may add to the store's changes before they are
    published (a shard records its identity there)."""
    check_error_policy(errors)
    spec = check_build_spec(spec)
    cluster_threshold = check_cluster_threshold(cluster_threshold)
    path = os.fspath(db_path)
    if os.path.exists(path) and not overwrite:
        raise FileExistsError(f"{path!r} exists; pass overwrite=True (command line: --overwrite) to replace it")
    records = _numbered(read_source(source, id_column=id_column, smiles_column=smiles_column,
                                    delimiter=delimiter, has_header=has_header))
    # The id capacity is fixed at creation: look at the first chunk of ids when none is given.
    head: List[Record] = []
    for rec in records:
        head.append(rec)
        if len(head) >= chunk_size:
            break
    if id_max_chars is None:
        id_max_chars = id_capacity(max((len((r.id or "").encode("utf-8")) for r in head), default=0))
    elif not 1 <= id_max_chars <= 63:
        raise ValueError(f"id_max_chars must be between 1 and 63, got {id_max_chars}")

    def all_records() -> Iterator[Record]:
        yield from head
        yield from records

    report = BuildReport(path=path)
    started = time.perf_counter()
    store = _core.create_store(path, id_max_chars=id_max_chars, stored_bits=spec.stored_bits,
                               fp_params=spec.to_json(), info=info, cluster_threshold=cluster_threshold)
    try:
        try:
            _run(store, all_records(), spec, write=_core.append, id_max_chars=id_max_chars, errors=errors,
                 rejects=rejects, workers=workers, chunk_size=chunk_size, progress=progress, report=report,
                 limits=limits)
        except KeyboardInterrupt:
            report.interrupted = True
            logger.warning("build interrupted: nothing was stored, %s is as it was", path)
            raise
        report.stage_seconds["cluster"] = _cluster(store, progress)
        if before_publish is not None:
            before_publish(store)
    except BaseException:
        _core.abandon(store)
        raise
    _core.publish(store)
    report.seconds = time.perf_counter() - started
    return report


def _open_for_change(db_path: PathLike, spec: Optional[FingerprintSpec],
                     safe_writes: bool = True) -> Tuple[Any, FingerprintSpec]:
    path = os.fspath(db_path)
    if not os.path.exists(path):
        raise FileNotFoundError(f"store not found: {path!r}")
    store = _core.open_store(path, "a", safe_writes=safe_writes)
    try:
        recorded = spec_from_json(store.fp_params_json)
        if recorded is None and spec is None:
            raise FingerprintMismatch(
                f"{path!r} records no fingerprint specification of this package; pass spec= to say which to use"
            )
        if recorded is not None and spec is not None:
            recorded.check_compatible(spec)
        used = recorded or spec
        assert used is not None
        if used.stored_bits != store.fp_bits_size:
            raise FingerprintMismatch(
                f"{used.describe()} makes {used.stored_bits}-bit rows; {path!r} holds {store.fp_bits_size} bits"
            )
    except BaseException:
        store.close()
        raise
    return store, used


def _change(db_path: PathLike, source: Any, spec: Optional[FingerprintSpec], write: Callable[..., None],
            options: dict, before_publish: Optional[Callable[[Any], None]] = None,
            safe_writes: bool = True) -> BuildReport:
    """Writes the molecules of ``source`` with ``write`` (append or update) and clusters every
    bin they touched, published as one transaction; nothing is published when anything fails.
    ``safe_writes=False`` writes a private file in place (its caller throws it away on failure)."""
    check_error_policy(options["errors"])
    limits = InputLimits(options.pop("max_smiles_length"), options.pop("record_timeout"))
    store, used = _open_for_change(db_path, spec, safe_writes)
    report = BuildReport(path=os.fspath(db_path))
    started = time.perf_counter()
    try:
        records = read_source(source, id_column=options.pop("id_column"), smiles_column=options.pop("smiles_column"),
                              delimiter=options.pop("delimiter"), has_header=options.pop("has_header"))
        _run(store, records, used, write=write, id_max_chars=store.mol_id_max_chars, report=report, limits=limits,
             **options)
        report.stage_seconds["cluster"] = _cluster(store, options["progress"])
        if before_publish is not None:
            before_publish(store)
    except BaseException:
        if safe_writes:
            _core.abandon(store)
        else:
            store.close()
        raise
    _core.publish(store)
    report.seconds = time.perf_counter() - started
    return report


_CHANGE_OPTIONS = ("id_column", "smiles_column", "delimiter", "has_header", "errors", "rejects", "workers",
                   "chunk_size", "progress", "max_smiles_length", "record_timeout")


def _change_options(arguments: dict) -> dict:
    return {name: arguments[name] for name in _CHANGE_OPTIONS}


def append(
    db_path: PathLike,
    source: Union[PathLike, Iterable[Any]],
    spec: Optional[FingerprintSpec] = None,
    *,
    id_column: Union[None, int, str] = None,
    smiles_column: Union[None, int, str] = None,
    delimiter: Optional[str] = None,
    has_header: Optional[bool] = None,
    errors: str = "strict",
    rejects: Optional[PathLike] = None,
    workers: Optional[int] = None,
    chunk_size: int = DEFAULT_CHUNK_SIZE,
    progress: Optional[bool] = None,
    max_smiles_length: int = DEFAULT_MAX_SMILES_LENGTH,
    record_timeout: Optional[float] = DEFAULT_RECORD_TIMEOUT,
) -> BuildReport:
    """Adds the molecules of ``source`` to an existing store and clusters what changed.

    The fingerprint specification is the one the store records (``spec`` is only needed for
    a store made without one, and must agree with a recorded one). Options as :func:`build`.
    The rows and their clusters are published together: a reader never sees them apart, and a
    failure or a killed process leaves the store as it was.
    """
    return _change(db_path, source, spec, _core.append, _change_options(locals()))


def update(
    db_path: PathLike,
    source: Union[PathLike, Iterable[Any]],
    spec: Optional[FingerprintSpec] = None,
    *,
    id_column: Union[None, int, str] = None,
    smiles_column: Union[None, int, str] = None,
    delimiter: Optional[str] = None,
    has_header: Optional[bool] = None,
    errors: str = "strict",
    rejects: Optional[PathLike] = None,
    workers: Optional[int] = None,
    chunk_size: int = DEFAULT_CHUNK_SIZE,
    progress: Optional[bool] = None,
    max_smiles_length: int = DEFAULT_MAX_SMILES_LENGTH,
    record_timeout: Optional[float] = DEFAULT_RECORD_TIMEOUT,
) -> BuildReport:
    """Replaces the fingerprints and SMILES of the molecules of ``source`` whose ids the store
    holds, and adds the others; every popcount bin the update touched (new ones included) is
    clustered again, and rows and clusters are published together.

    Options as :func:`build`. Ids must be given by the source (positions are not ids here).
    """
    return _change(db_path, source, spec, _core.update, _change_options(locals()))


def recluster(db_path: PathLike, threshold: Optional[float] = None, *, progress: Optional[bool] = None) -> float:
    """Clusters a store: every bin again with a new ``threshold``, or (without one) the bins
    not yet clustered with the store's threshold, e.g. after an interrupted build.
    Returns the seconds taken."""
    if threshold is not None:
        threshold = check_cluster_threshold(threshold, "threshold")
    path = os.fspath(db_path)
    if not os.path.exists(path):
        raise FileNotFoundError(f"store not found: {path!r}")
    store = _core.open_store(path, "a")
    try:
        seconds = _cluster(store, progress, threshold)
    except BaseException:
        _core.abandon(store)
        raise
    _core.publish(store)
    return seconds


@dataclasses.dataclass
class CheckReport:
    """What :func:`check` found: problems (damage), notes (worth knowing), what a repair did."""

    path: str
    problems: List[str]
    notes: List[str]
    repaired: List[str]
    not_repaired: List[str]

    @property
    def ok(self) -> bool:
        """No problem left: none found, or every one repaired."""
        return not self.not_repaired if self.repaired else not self.problems


def _unclustered_problem(path: str) -> Optional[str]:
    """The problem a search of this package would fail on: bins not (or not wholly) clustered."""
    try:
        bins = _core.store_state(path)["unclustered_bins"]
    except Exception:  # the core's check reports why the file cannot be read
        return None
    if not bins:
        return None
    shown = ", ".join(str(b) for b in bins[:10]) + (", ..." if len(bins) > 10 else "")
    return (f"{len(bins)} popcount bins are not clustered, or clustered from fewer records than they hold "
            f"(popcounts {shown}): every search fails until they are clustered (kelvaro recluster, or "
            f"check --repair)")


def check(db_path: PathLike, repair: bool = False) -> CheckReport:
    """Reads everything in a store and reports what is wrong; with ``repair=True`` rebuilds what
    the stored fingerprints determine (bin list, clusters, id map) and checks again.

    Bins that are not clustered, or were clustered from fewer records than they now hold, are a
    problem here (this package refuses to search such a store); a repair clusters them."""
    path = os.fspath(db_path)
    if not os.path.exists(path):
        raise FileNotFoundError(f"store not found: {path!r}")
    found = _core.check_store(path, repair)
    problems, notes = list(found.problems), list(found.notes)
    repaired, not_repaired = list(found.repaired), list(found.not_repaired)
    if not repair:
        unclustered = _unclustered_problem(path)
        if unclustered is not None:
            problems.append(unclustered)
    else:
        left = _unclustered_problem(path)  # what the core's repair left, if anything
        if left is not None and not not_repaired:
            problems.append(left)
            recluster(path)
            repaired.append("clustered the bins that were not")
            left = _unclustered_problem(path)
        if left is not None:
            not_repaired.append(left)
    return CheckReport(path, problems, notes, repaired, not_repaired)
