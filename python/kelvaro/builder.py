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
from typing import Any, Callable, Deque, Dict, Iterable, Iterator, List, Optional, Sequence, Tuple, Union

import numpy as np

from . import _core, _progress
from .arguments import ERROR_POLICIES, check_build_spec, check_cluster_threshold, check_error_policy
from .errors import FingerprintMismatch, InputRejectedError, InvalidStructureError, KelvaroError, RecordRejectedError
from .fingerprints import FingerprintSpec, Pattern, spec_from_json
from .sources import PathLike, Record, SourceError, read_source
from .substructure import write_molecules

__all__ = [
    "build", "append", "update", "recluster", "check", "BuildReport", "CheckReport", "Reject", "DEFAULT_CHUNK_SIZE",
    "ERROR_POLICIES", "id_capacity", "InputLimits", "DEFAULT_MAX_SMILES_LENGTH", "DEFAULT_RECORD_TIMEOUT", "CAUSES",
    "MAX_ID_BYTES", "DEFAULT_MAX_REJECTED", "column_types", "check_outcome", "check_max_rejected", "reject_summary",
    "log_summary",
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


#: Why a record was not stored (``Reject.cause``), as counted in ``BuildReport.causes``.
CAUSES = ("structure", "no_id", "long_id", "duplicate_id", "unknown_id", "column_value", "refused")
#: The longest id (UTF-8 bytes) a store can keep: the molecule table's id field.
MAX_ID_BYTES = 63
#: Share of the records that may be rejected before a write fails (``max_rejected``).
DEFAULT_MAX_REJECTED = 0.5


@dataclasses.dataclass(frozen=True)
class Reject:
    """An input structure that was not stored, and why (``cause``: one of CAUSES)."""

    number: int
    id: Optional[str]
    input: str
    reason: str
    cause: str = "structure"


@dataclasses.dataclass
class BuildReport:
    """What a build, append or update did.

    ``molecules`` counts the molecules written; an update splits them into ``updated`` (ids the
    store held) and ``added`` (new ids); a build or append counts them all as ``added``.
    ``causes`` counts the rejected records by cause (see CAUSES), ``id_width`` is the longest id
    the store takes afterwards and ``columns`` its data columns."""

    path: str
    molecules: int = 0  # molecules written by this call
    rejected: int = 0
    first_rejects: List[Reject] = dataclasses.field(default_factory=list)
    seconds: float = 0.0
    stage_seconds: dict = dataclasses.field(default_factory=dict)
    interrupted: bool = False
    added: int = 0
    updated: int = 0
    causes: Dict[str, int] = dataclasses.field(default_factory=dict)
    id_width: int = 0
    columns: List[Tuple[str, str]] = dataclasses.field(default_factory=list)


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
        # Waiting for the pool's manager thread (the busy workers are gone) keeps it from closing
        # its wake-up pipe while the interpreter's exit hook writes to it, which printed a
        # traceback after the one-line error of a failed command.
        pool.shutdown(wait=True, cancel_futures=True)


# ---------------------------------------------------------------------------------- helpers


def id_capacity(longest: int) -> int:
    """Id capacity of the form 8k - 1 (the store keeps ids in whole 64-bit words with a NUL)."""
    width = 15
    while width < longest:
        width += 8
    if width > MAX_ID_BYTES:
        raise KelvaroError(f"molecule ids of {longest} bytes do not fit: a store keeps at most {MAX_ID_BYTES}")
    return width


# ---------------------------------------------------------------------------------- data columns


def _as_number(text: str) -> float:
    """A kept value as a number: Python's float() of the text without surrounding blanks."""
    return float(text.strip())


def _is_number(text: str) -> bool:
    try:
        _as_number(text)
    except ValueError:
        return False
    return True


def column_types(source: Any, read_options: Dict[str, Any], keep_columns: Optional[Sequence[str]],
                 keep_all: bool) -> List[Tuple[str, str]]:
    """The data columns a build keeps, typed from one pass over the source: a column is
    "number" when every non-empty value is a number to Python's float() (and one is there at
    least), else "text". ``keep_columns`` names them (each must be in the source), ``keep_all``
    takes every field but the SMILES and id ones, in order of first appearance."""
    if keep_columns is None and not keep_all:
        return []
    if keep_columns is not None and keep_all:
        raise ValueError("give keep_columns or keep_all, not both")
    if not isinstance(source, (str, os.PathLike)):
        raise SourceError("kept columns come from a CSV/TSV file with a header or from an SD file's data items; "
                          "this source is an iterable")
    if keep_columns is not None:
        if isinstance(keep_columns, str):
            raise TypeError("keep_columns is a list of column names, got a str")
        keep_columns = [str(name) for name in keep_columns]
        if len(set(keep_columns)) != len(keep_columns) or not all(keep_columns):
            raise ValueError(f"keep_columns names each column once, got {keep_columns}")
    seen: Dict[str, List[int]] = {}  # name -> [non-empty values, numbers among them]
    order: List[str] = []
    for rec in read_source(source, fields=True, **read_options):
        for name, value in (rec.fields or {}).items():
            counts = seen.get(name)
            if counts is None:
                counts = seen[name] = [0, 0]
                order.append(name)
            if value.strip():
                counts[0] += 1
                counts[1] += _is_number(value)
    names = order if keep_columns is None else keep_columns
    missing = [name for name in names if name not in seen]
    if missing:
        raise SourceError(f"{os.fspath(source)!r} has no column {', '.join(map(repr, missing))} to keep "
                          f"(columns: {', '.join(order) or 'none'})")
    return [(name, "number" if seen[name][0] and seen[name][0] == seen[name][1] else "text") for name in names]


def _carried_columns(store_columns: List[Tuple[str, str]], keep_columns: Optional[Sequence[str]], keep_all: bool,
                     path: str) -> List[Tuple[str, str]]:
    """The store's columns an append or update writes: all of them (the values a record lacks
    are missing), or the ones ``keep_columns`` names, which the store must have."""
    if keep_columns is not None and keep_all:
        raise ValueError("give keep_columns or keep_all, not both")
    if keep_columns is None:
        return list(store_columns)
    if isinstance(keep_columns, str):
        raise TypeError("keep_columns is a list of column names, got a str")
    known = dict(store_columns)
    unknown = [name for name in keep_columns if name not in known]
    if unknown:
        raise KelvaroError(f"{path!r} has no column {', '.join(map(repr, unknown))} (its columns: "
                           f"{', '.join(known) or 'none'}); a store's columns are chosen when it is built")
    return [(name, known[name]) for name in keep_columns]


# ---------------------------------------------------------------------------------- writing


_CAUSE_TEXT = {
    "structure": "unreadable structures",
    "no_id": "records without an id",
    "long_id": "ids too long",
    "duplicate_id": "ids already stored (kelvaro update / kelvaro.update replaces stored molecules)",
    "unknown_id": "ids not in the store (kelvaro update without --no-add / add=False adds them)",
    "column_value": "values that do not fit their data column",
    "refused": "molecules the store refused",
}


class _Writer:
    """Feeds fingerprinted chunks to a store: ids (widened as needed), duplicates, data columns,
    policy, rejects, counts, progress."""

    def __init__(self, store: Any, errors: str, rejects_path: Optional[str],
                 write: Callable[..., None], report: BuildReport, *, action: str = "append",
                 widen: bool = True, add: bool = True, columns: Sequence[Tuple[str, str]] = ()) -> None:
        self.store = store
        self.id_max = _core.id_capacity(store)
        self.errors = errors
        self.write = write
        self.report = report
        self.action = action  # "append" (a build too) or "update"
        self.widen = widen  # False: the id width was chosen, longer ids are rejected
        self.add = add
        self.columns = list(columns)
        self.fields: Dict[int, Optional[Dict[str, str]]] = {}  # data fields of the records in flight
        self.rejects_file = open(rejects_path, "w", encoding="utf-8") if rejects_path else None
        if self.rejects_file:
            self.rejects_file.write("number\tid\tinput\treason\n")

    def close(self) -> None:
        if self.rejects_file:
            self.rejects_file.close()

    def stash(self, records: Iterator[Record]) -> Iterator[Record]:
        """The records without their data fields, which stay here until their chunk is written
        (workers need no copy of them)."""
        for rec in records:
            if self.columns:
                self.fields[rec.number] = rec.fields
            yield rec._replace(fields=None) if rec.fields is not None else rec

    def _reject(self, rej: Reject) -> None:
        if self.errors == "strict":
            where = f"record {rej.number}" + (f" (id {rej.id!r})" if rej.id else "")
            # A record whose structure or id cannot be stored at all is an invalid structure;
            # the causes that depend on the store's contents or columns are records rejected.
            error = InvalidStructureError if rej.cause in ("structure", "no_id", "long_id") else RecordRejectedError
            raise error(f"{where}: {rej.reason}: {rej.input[:200]!r}")
        self.report.rejected += 1
        self.report.causes[rej.cause] = self.report.causes.get(rej.cause, 0) + 1
        if len(self.report.first_rejects) < _SHOWN_REJECTS:
            self.report.first_rejects.append(rej)
        if self.rejects_file:
            clean = [str(x).replace("\t", " ").replace("\n", " ") for x in (rej.number, rej.id or "", rej.input, rej.reason)]
            self.rejects_file.write("\t".join(clean) + "\n")

    def _id_problem(self, mol_id: Optional[str]) -> Optional[Tuple[str, str]]:
        """(cause, reason) when an id cannot be stored; widens the store for a longer one."""
        if not mol_id:
            return "no_id", "no molecule id"
        size = len(mol_id.encode("utf-8"))
        if size <= self.id_max:
            return None
        if size > MAX_ID_BYTES:
            return "long_id", (f"id of {size} bytes is longer than {MAX_ID_BYTES} bytes, the longest id a store "
                               "keeps")
        if not self.widen:
            return "long_id", (f"id longer than {self.id_max} characters (id_width, command line --id-width: "
                               f"at most {MAX_ID_BYTES})")
        return None

    def _column_values(self, numbers: List[int]) -> Tuple[Dict[str, List[Any]], List[Tuple[int, str]]]:
        """The kept columns' values of the records ``numbers``, and (position, reason) of the
        records whose value does not fit its column. An update writes only the columns some of
        its records have, so that the others keep their stored values."""
        values: Dict[str, List[Any]] = {}
        bad: List[Tuple[int, str]] = []
        records = [self.fields.get(n) or {} for n in numbers]
        for name, kind in self.columns:
            if self.action == "update" and not any(name in f for f in records):
                continue
            column: List[Any] = []
            for i, fields in enumerate(records):
                text = fields.get(name)
                if text is None or (kind == "number" and not text.strip()):
                    column.append(None)
                elif kind == "number":
                    try:
                        column.append(_as_number(text))
                    except ValueError:
                        bad.append((i, f"value {text[:50]!r} of column {name!r} is not a number"))
                        column.append(None)
                else:
                    column.append(text)
            values[name] = column
        return values, bad

    def feed(self, result: ChunkResult) -> int:
        """Writes a chunk's accepted molecules; returns how many."""
        numbers, ids, rows, smiles, rejects = result
        try:
            return self._feed(numbers, ids, rows, smiles, rejects)
        finally:
            for number in numbers:
                self.fields.pop(number, None)
            for rej in rejects:
                self.fields.pop(rej.number, None)

    def _feed(self, numbers: List[int], ids: List[Any], rows: np.ndarray, smiles: List[str],
              rejects: List[Reject]) -> int:
        for rej in rejects:
            self._reject(rej)
        keep: List[int] = []
        longest = 0
        for i, mol_id in enumerate(ids):
            problem = self._id_problem(mol_id)
            if problem is not None:
                self._reject(Reject(numbers[i], mol_id, smiles[i], problem[1], problem[0]))
            else:
                keep.append(i)
                longest = max(longest, len(mol_id.encode("utf-8")))
        if keep and longest > self.id_max:
            # The ids live in the fingerprint records the searches return them from: every record
            # gets the wider id field, inside this write's transaction.
            self.id_max = _core.widen_ids(self.store, longest)
        keep = self._check_ids(keep, numbers, ids, smiles)
        values: Dict[str, List[Any]] = {}
        if keep and self.columns:
            values, bad = self._column_values([numbers[i] for i in keep])
            for position, reason in bad:
                i = keep[position]
                self._reject(Reject(numbers[i], ids[i], smiles[i], reason, "column_value"))
            if bad:
                dropped = {position for position, _ in bad}
                keep = [i for k, i in enumerate(keep) if k not in dropped]
                values = {name: [v for k, v in enumerate(column) if k not in dropped]
                          for name, column in values.items()}
        if not keep:
            return 0
        if len(keep) != len(ids):
            rows = rows[keep]
            smiles = [smiles[i] for i in keep]
            ids = [ids[i] for i in keep]
            numbers = [numbers[i] for i in keep]
        present = _core.stored(self.store, ids) if self.action == "update" else np.zeros(len(ids), dtype=bool)
        written = self._write(ids, rows, smiles, numbers, values, present)
        self.report.molecules += written[0] + written[1]
        self.report.updated += written[0]
        self.report.added += written[1]
        return written[0] + written[1]

    def _check_ids(self, keep: List[int], numbers: List[int], ids: List[Any], smiles: List[str]) -> List[int]:
        """Drops, as rejects, the ids an append finds stored already (or twice in the chunk), and
        the new ids of an update that may not add."""
        if not keep:
            return keep
        chunk_ids = [ids[i] for i in keep]
        held = _core.stored(self.store, chunk_ids)
        out: List[int] = []
        seen: set = set()
        for i, is_held in zip(keep, held):
            mol_id = ids[i]
            if self.action == "update":
                if not is_held and not self.add:
                    self._reject(Reject(numbers[i], mol_id, smiles[i], "id not in the store (nothing added: --no-add)",
                                        "unknown_id"))
                    continue
                if mol_id in seen:
                    self._reject(Reject(numbers[i], mol_id, smiles[i], "id given twice in one chunk of the input",
                                        "duplicate_id"))
                    continue
            elif is_held or mol_id in seen:
                self._reject(Reject(numbers[i], mol_id, smiles[i],
                                    "id already stored; kelvaro update (API: kelvaro.update) replaces stored "
                                    "molecules", "duplicate_id"))
                continue
            seen.add(mol_id)
            out.append(i)
        return out

    def _write(self, ids: List[str], rows: np.ndarray, smiles: List[str], numbers: List[int],
               values: Dict[str, List[Any]], present: np.ndarray) -> Tuple[int, int]:
        """Writes a chunk, returns (updated, added); under "report"/"ignore" a chunk the store
        refuses is split until the refused molecules are found and skipped."""
        try:
            if self.action == "update":
                # New ids are appended: the core's update would note each as "not found".
                for part, write in ((np.flatnonzero(present), self.write), (np.flatnonzero(~present), _core.append)):
                    if len(part) == len(ids):
                        write(self.store, ids, rows, smiles, values or None)
                    elif len(part):
                        write(self.store, [ids[i] for i in part], rows[part], [smiles[i] for i in part],
                              {name: [column[i] for i in part] for name, column in values.items()} or None)
            else:
                self.write(self.store, ids, rows, smiles, values or None)
            updated = int(np.count_nonzero(present))
            return updated, len(ids) - updated
        except ValueError as exc:
            if self.errors == "strict":
                raise
            if len(ids) == 1:
                self._reject(Reject(numbers[0], ids[0], smiles[0], " ".join(str(exc).split()), "refused"))
                return 0, 0
        half = len(ids) // 2
        first = self._write(ids[:half], rows[:half], smiles[:half], numbers[:half],
                            {k: v[:half] for k, v in values.items()}, present[:half])
        second = self._write(ids[half:], rows[half:], smiles[half:], numbers[half:],
                             {k: v[half:] for k, v in values.items()}, present[half:])
        return first[0] + second[0], first[1] + second[1]


def _numbered(records: Iterator[Record]) -> Iterator[Record]:
    """Records with their missing ids replaced by their 1-based position in the source."""
    for rec in records:
        yield rec if rec.id is not None else rec._replace(id=str(rec.number))


def reject_summary(rejected: int, causes: Dict[str, int], first: Sequence[Reject] = (),
                   rejects: Optional[PathLike] = None) -> str:
    """One line: how many records were not stored, per cause with what would change it."""
    parts = [f"{n} {_CAUSE_TEXT.get(cause, cause)}" for cause, n in sorted(causes.items(),
                                                                            key=lambda item: CAUSES.index(item[0])
                                                                            if item[0] in CAUSES else len(CAUSES))]
    long_ids = [r for r in first if r.cause == "long_id"]
    if long_ids:
        parts = [p + (" (a larger --id-width / id_width keeps them, up to 63 bytes)"
                      if p.endswith("ids too long") and "id_width" in long_ids[0].reason else
                      f" (more than {MAX_ID_BYTES} bytes, the longest a store keeps)" if p.endswith("ids too long")
                      else "") for p in parts]
    shown = "; ".join(f"record {r.number} {r.id or ''}: {r.reason}" for r in first)
    return (f"{rejected} structures not stored: {', '.join(parts)}" + (f" (first: {shown})" if shown else "")
            + (f"; all listed in {rejects}" if rejects else ""))


def check_outcome(what: str, path: str, molecules: int, rejected: int, causes: Dict[str, int],
                  max_rejected: float, allow_empty: bool) -> None:
    """Raises InputRejectedError when a write stored nothing, or rejected more than
    ``max_rejected`` of its records (``allow_empty``: never)."""
    if allow_empty:
        return
    total = molecules + rejected
    why = f" ({reject_summary(rejected, causes)})" if rejected else ""
    if molecules == 0:
        raise InputRejectedError(f"{what} {path}: no molecule stored from {total} records read{why}; nothing was "
                                 "written (allow_empty=True, command line --allow-empty, accepts an empty write)")
    if rejected > max_rejected * total:
        raise InputRejectedError(
            f"{what} {path}: {rejected} of {total} records rejected, more than the {max_rejected:g} allowed"
            f"{why}; nothing was written (max_rejected=, command line --max-rejected, sets the share)")


def check_max_rejected(value: Any) -> float:
    """The share of rejected records a write accepts, 0 to 1."""
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not 0.0 <= value <= 1.0:
        raise ValueError(f"max_rejected is a share from 0 to 1, got {value!r}")
    return float(value)


def _run(
    store: Any,
    records: Iterator[Record],
    spec: FingerprintSpec,
    *,
    write: Callable[..., None],
    errors: str,
    rejects: Optional[PathLike],
    workers: Optional[int],
    chunk_size: int,
    progress: Optional[bool],
    report: BuildReport,
    limits: InputLimits = InputLimits(),
    action: str = "append",
    widen: bool = True,
    add: bool = True,
    columns: Sequence[Tuple[str, str]] = (),
) -> None:
    if chunk_size < 1:
        raise ValueError(f"chunk_size must be at least 1, got {chunk_size}")
    n_workers = (os.cpu_count() or 1) if workers is None else int(workers)
    writer = _Writer(store, errors, os.fspath(rejects) if rejects else None, write, report, action=action,
                     widen=widen, add=add, columns=columns)
    bar = _progress.bar(progress, desc="fingerprinting + appending", unit="mol")
    started = time.perf_counter()
    writing = 0.0
    try:
        with _core.core_messages():
            for n_read, result in _fingerprinted(writer.stash(_numbered(records)), spec, n_workers, chunk_size,
                                                 limits):
                t0 = time.perf_counter()
                writer.feed(result)
                writing += time.perf_counter() - t0
                bar.update(n_read)
    finally:
        bar.close()
        writer.close()
    report.stage_seconds["fingerprint+append"] = time.perf_counter() - started
    report.stage_seconds["append (main process)"] = writing
    report.id_width = writer.id_max


def log_summary(report: Any, errors: str, rejects: Optional[PathLike]) -> None:
    """Under errors="report": the one line that counts a finished write's rejects by cause."""
    if report.rejected and errors == "report":
        logger.warning("%s", reject_summary(report.rejected, report.causes, report.first_rejects, rejects))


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
    id_width: Optional[int] = None,
    id_max_chars: Optional[int] = None,
    keep_columns: Optional[Sequence[str]] = None,
    keep_all: bool = False,
    max_rejected: float = DEFAULT_MAX_REJECTED,
    allow_empty: bool = False,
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
        (see :func:`kelvaro.sources.read_source`). ``id_column="#"`` numbers the records.
        A CSV/TSV file with a header must show its id column (by a usual name such as id or
        name, or by ``id_column``); records of other sources without an id get their 1-based
        position as id.
    errors : what to do with a record that cannot be stored (a structure RDKit cannot read, an
        id stored already or too long, a value that does not fit its column): "strict" (raise
        RecordRejectedError, InvalidStructureError for a structure, at the first one), "report"
        (skip it, log one line counting each cause, list them all in ``rejects``) or "ignore"
        (skip silently).
    rejects : optional path of a tab-separated file listing every skipped structure.
    workers : fingerprinting processes (default: one per core; 0 computes in this process).
    chunk_size : molecules per fingerprinting task and per append.
    id_width : longest id in UTF-8 bytes (1 to 63); longer ids are rejected under ``errors``.
        By default the store takes the ids it meets: its width grows (every record rewritten
        once) when a longer id comes, up to 63 bytes. ``id_max_chars`` is the same.
    keep_columns, keep_all : data fields to store with each molecule: the CSV/TSV columns or SD
        data items named, or (``keep_all``) every one but the SMILES and id ones. A column is a
        number when every non-empty value is one to Python's float() (missing: NaN), else text
        (missing: empty). The source is read once more beforehand to type them.
    max_rejected : share of the records that may be rejected (default 0.5); more, or no
        molecule stored at all, raises InputRejectedError and nothing is written, unless
        ``allow_empty``.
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
    read_options = dict(id_column=id_column, smiles_column=smiles_column, delimiter=delimiter, has_header=has_header)
    columns = column_types(source, read_options, keep_columns, keep_all)
    report = _build(db_path, source, spec, **read_options, errors=errors, rejects=rejects, workers=workers,
                    chunk_size=chunk_size, id_max_chars=_id_width(id_width, id_max_chars), columns=columns,
                    max_rejected=max_rejected, allow_empty=allow_empty, cluster_threshold=cluster_threshold, info=info,
                    overwrite=overwrite, progress=progress, limits=InputLimits(max_smiles_length, record_timeout))
    if isinstance(spec, Pattern):
        started = time.perf_counter()
        write_molecules(db_path, workers=workers)
        report.stage_seconds["molecules"] = time.perf_counter() - started
        report.seconds += report.stage_seconds["molecules"]
    return report


def _id_width(id_width: Optional[int], id_max_chars: Optional[int]) -> Optional[int]:
    if id_width is not None and id_max_chars is not None and id_width != id_max_chars:
        raise ValueError("id_width and id_max_chars are the same setting; give one")
    name, width = ("id_width", id_width) if id_width is not None else ("id_max_chars", id_max_chars)
    if width is not None and (isinstance(width, bool) or not isinstance(width, int) or not 1 <= width <= MAX_ID_BYTES):
        raise ValueError(f"{name} must be between 1 and {MAX_ID_BYTES}, got {width!r}")
    return width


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
    columns: Sequence[Tuple[str, str]] = (),
    max_rejected: float = DEFAULT_MAX_REJECTED,
    allow_empty: bool = False,
    widen: Optional[bool] = None,
    summary: bool = True,
    before_publish: Optional[Callable[[Any], None]] = None,
) -> BuildReport:
    """:func:`build` with its data columns typed already; ``before_publish(store)`` may add to
    the store's changes before they are published (a shard records its identity there).
    ``widen``: let the id width grow past ``id_max_chars`` (default: when none is given);
    ``summary``: log the line counting the rejects (a shard leaves it to its folder's write)."""
    check_error_policy(errors)
    spec = check_build_spec(spec)
    cluster_threshold = check_cluster_threshold(cluster_threshold)
    max_rejected = check_max_rejected(max_rejected)
    path = os.fspath(db_path)
    if os.path.exists(path) and not overwrite:
        raise FileExistsError(f"{path!r} exists; pass overwrite=True (command line: --overwrite) to replace it")
    records = _numbered(read_source(source, id_column=id_column, smiles_column=smiles_column, delimiter=delimiter,
                                    has_header=has_header, fields=bool(columns), require_id_column=True))
    # The id width starts from the first chunk's ids when none is given (and grows later as needed).
    head: List[Record] = []
    for rec in records:
        head.append(rec)
        if len(head) >= chunk_size:
            break
    widen = id_max_chars is None if widen is None else widen
    if id_max_chars is None:
        longest = max((len((r.id or "").encode("utf-8")) for r in head), default=0)
        id_max_chars = id_capacity(min(longest, MAX_ID_BYTES))
    elif not 1 <= id_max_chars <= MAX_ID_BYTES:
        raise ValueError(f"id_max_chars must be between 1 and {MAX_ID_BYTES}, got {id_max_chars}")

    def all_records() -> Iterator[Record]:
        yield from head
        yield from records

    report = BuildReport(path=path, columns=list(columns))
    started = time.perf_counter()
    store = _core.create_store(path, id_max_chars=id_max_chars, stored_bits=spec.stored_bits,
                               fp_params=spec.to_json(), info=info, cluster_threshold=cluster_threshold)
    try:
        _core.define_columns(store, columns)
        try:
            _run(store, all_records(), spec, write=_core.append, errors=errors, rejects=rejects, workers=workers,
                 chunk_size=chunk_size, progress=progress, report=report, limits=limits, widen=widen,
                 columns=columns)
        except KeyboardInterrupt:
            report.interrupted = True
            logger.warning("build interrupted: nothing was stored, %s is as it was", path)
            raise
        report.added = report.molecules
        check_outcome("build", path, report.molecules, report.rejected, report.causes, max_rejected, allow_empty)
        if summary:
            log_summary(report, errors, rejects)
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
    options = dict(options)
    check_error_policy(options["errors"])
    limits = InputLimits(options.pop("max_smiles_length"), options.pop("record_timeout"))
    max_rejected = check_max_rejected(options.pop("max_rejected", DEFAULT_MAX_REJECTED))
    allow_empty = options.pop("allow_empty", False)
    keep_columns, keep_all = options.pop("keep_columns", None), options.pop("keep_all", False)
    add = options.pop("add", True)
    summary = options.pop("summary", True)
    action = "update" if write is _core.update else "append"
    path = os.fspath(db_path)
    store, used = _open_for_change(db_path, spec, safe_writes)
    report = BuildReport(path=path)
    started = time.perf_counter()
    try:
        store_columns = _core.columns(store)
        columns = _carried_columns(store_columns, keep_columns, keep_all, path)
        report.columns = store_columns
        records = read_source(source, id_column=options.pop("id_column"), smiles_column=options.pop("smiles_column"),
                              delimiter=options.pop("delimiter"), has_header=options.pop("has_header"),
                              fields=bool(columns) or keep_all, require_id_column=True)
        if keep_all and isinstance(source, (str, os.PathLike)):
            records = _warn_unknown_fields(records, dict(store_columns), path)
        _run(store, records, used, write=write, report=report, limits=limits, action=action, add=add,
             columns=columns, **options)
        if action == "append":
            report.added = report.molecules
        check_outcome(action, path, report.molecules, report.rejected, report.causes, max_rejected, allow_empty)
        if summary:
            log_summary(report, options["errors"], options["rejects"])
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


def _warn_unknown_fields(records: Iterator[Record], known: Dict[str, str], path: str) -> Iterator[Record]:
    """The records; fields the store has no column for are left out with one warning."""
    warned = False
    for rec in records:
        if not warned and rec.fields:
            unknown = [name for name in rec.fields if name not in known]
            if unknown:
                warned = True
                logger.warning("%s has no column %s: not stored (a store's columns are chosen when it is built)",
                               path, ", ".join(map(repr, unknown)))
        yield rec


_CHANGE_OPTIONS = ("id_column", "smiles_column", "delimiter", "has_header", "errors", "rejects", "workers",
                   "chunk_size", "progress", "max_smiles_length", "record_timeout", "keep_columns", "keep_all",
                   "max_rejected", "allow_empty")


def _change_options(arguments: dict) -> dict:
    options = {name: arguments[name] for name in _CHANGE_OPTIONS}
    if "add" in arguments:
        options["add"] = arguments["add"]
    return options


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
    keep_columns: Optional[Sequence[str]] = None,
    keep_all: bool = False,
    max_rejected: float = DEFAULT_MAX_REJECTED,
    allow_empty: bool = False,
    progress: Optional[bool] = None,
    max_smiles_length: int = DEFAULT_MAX_SMILES_LENGTH,
    record_timeout: Optional[float] = DEFAULT_RECORD_TIMEOUT,
) -> BuildReport:
    """Adds the molecules of ``source`` to an existing store and clusters what changed.

    The fingerprint specification is the one the store records (``spec`` is only needed for
    a store made without one, and must agree with a recorded one). An id the store holds
    already is rejected (:func:`update` replaces molecules); an id longer than the store takes
    widens the store (every record rewritten once, within this write), up to 63 bytes. The
    store's data columns are filled from the source's fields of the same names (missing when a
    record lacks one); ``keep_columns`` names a subset, each a column of the store (else
    KelvaroError); with ``keep_all`` fields the store has no column for are left out with a
    warning. Other options as :func:`build`. The rows and their clusters are published
    together: a reader never sees them apart, and a failure or a killed process leaves the
    store as it was.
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
    add: bool = True,
    keep_columns: Optional[Sequence[str]] = None,
    keep_all: bool = False,
    max_rejected: float = DEFAULT_MAX_REJECTED,
    allow_empty: bool = False,
    progress: Optional[bool] = None,
    max_smiles_length: int = DEFAULT_MAX_SMILES_LENGTH,
    record_timeout: Optional[float] = DEFAULT_RECORD_TIMEOUT,
) -> BuildReport:
    """Replaces the fingerprints and SMILES of the molecules of ``source`` whose ids the store
    holds (``report.updated``), and adds the others (``report.added``); with ``add=False`` an
    id the store does not hold is rejected instead (under ``errors``). Every popcount bin the
    update touched (new ones included) is clustered again, and rows and clusters are published
    together. Data columns as :func:`append`, except that a column no record of a chunk has
    keeps its stored values.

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
