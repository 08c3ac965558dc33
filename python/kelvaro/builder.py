"""Building and changing stores from structure sources.

Fingerprints are computed by worker processes, a chunk of molecules at a time, while the main
process appends the chunks that are ready; at most a few chunks are in flight, so memory does
not grow with the input. A build clusters the store before it returns.
"""

from __future__ import annotations

import dataclasses
import logging
import multiprocessing
import os
import signal
import time
from collections import deque
from typing import Any, Callable, Deque, Iterable, Iterator, List, Optional, Tuple, Union

import numpy as np

from . import _core, _progress
from .arguments import ERROR_POLICIES, check_build_spec, check_cluster_threshold, check_error_policy
from .errors import FingerprintMismatch, InvalidStructureError, KelvaroError
from .fingerprints import FingerprintSpec, spec_from_json
from .sources import PathLike, Record, read_source

__all__ = [
    "build", "append", "update", "recluster", "check", "BuildReport", "CheckReport", "Reject", "DEFAULT_CHUNK_SIZE",
    "ERROR_POLICIES", "id_capacity",
]

logger = logging.getLogger("kelvaro")

#: Molecules per append. Appends of about ten thousand molecules were the fastest per molecule
#: (benchmarks/bench_package_build.py); far larger ones get slower per molecule.
DEFAULT_CHUNK_SIZE = 10_000
_SHOWN_REJECTS = 5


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


def _worker_init(spec: FingerprintSpec) -> None:
    global _worker_spec
    # Ctrl-C reaches the whole process group; the main process decides what stops.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    from rdkit import RDLogger

    RDLogger.DisableLog("rdApp.*")
    _worker_spec = spec


ChunkResult = Tuple[List[int], List[Any], np.ndarray, List[str], List[Reject]]


def _fingerprint_chunk(records: List[Record], spec: Optional[FingerprintSpec] = None) -> ChunkResult:
    """Record numbers, ids (None when a record had none), packed rows, SMILES and rejects of a chunk."""
    from rdkit import Chem

    spec = spec or _worker_spec
    assert spec is not None
    numbers: List[int] = []
    ids: List[Any] = []
    smiles_out: List[str] = []
    bits: List[np.ndarray] = []
    rejects: List[Reject] = []
    for rec in records:
        text = rec.data if isinstance(rec.data, str) else ""
        try:
            if rec.kind == "smiles":
                if not rec.data:
                    raise ValueError("empty SMILES")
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
            rejects.append(Reject(rec.number, rec.id, text, str(exc) or type(exc).__name__))
            continue
        numbers.append(rec.number)
        ids.append(rec.id)
        smiles_out.append(smiles)
        bits.append(fp)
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


def _fingerprinted(
    records: Iterator[Record], spec: FingerprintSpec, workers: int, chunk_size: int
) -> Iterator[Tuple[int, ChunkResult]]:
    """(records read, result) per chunk, in input order; at most 2 x workers + 1 chunks in flight."""
    if workers <= 0:
        from rdkit import RDLogger

        # The rejects are reported by the layer; RDKit's own lines would only repeat them.
        RDLogger.DisableLog("rdApp.*")
        try:
            for chunk in _chunks(records, chunk_size):
                yield len(chunk), _fingerprint_chunk(chunk, spec)
        finally:
            RDLogger.EnableLog("rdApp.*")
        return
    ctx = multiprocessing.get_context("fork")
    pool = ctx.Pool(workers, initializer=_worker_init, initargs=(spec,))
    pending: Deque[Tuple[int, Any]] = deque()
    try:
        for chunk in _chunks(records, chunk_size):
            pending.append((len(chunk), pool.apply_async(_fingerprint_chunk, (chunk,))))
            if len(pending) > 2 * workers:
                n, res = pending.popleft()
                yield n, res.get()
        while pending:
            n, res = pending.popleft()
            yield n, res.get()
        pool.close()
    finally:
        pool.terminate()
        pool.join()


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
            for n_read, result in _fingerprinted(_numbered(records), spec, n_workers, chunk_size):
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
    bar = _progress.bar(progress, desc="clustering", unit="fp")

    def on_event(stage: str, done: int, total: int) -> None:
        if stage == "cluster":
            _progress.show(bar, done, total)

    started = time.perf_counter()
    try:
        with _core.core_progress(on_event):
            if threshold is None:
                store.perform_clustering_write()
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
    overwrite : replace an existing file at ``db_path`` (otherwise FileExistsError).
    progress : draw progress bars (default: only when standard error is a terminal).

    Returns a :class:`BuildReport`. The store is clustered before this returns. Ctrl-C stops
    between chunks: the store keeps every chunk appended so far, opens and reports what it
    holds, and needs :func:`recluster` before it can be searched.
    """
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
                 rejects=rejects, workers=workers, chunk_size=chunk_size, progress=progress, report=report)
        except KeyboardInterrupt:
            report.interrupted = True
            logger.warning("build interrupted: %d molecules stored in %s, not clustered (run recluster)",
                           report.molecules, path)
            raise
        report.stage_seconds["cluster"] = _cluster(store, progress)
    finally:
        store.close()
    report.seconds = time.perf_counter() - started
    return report


def _open_for_change(db_path: PathLike, spec: Optional[FingerprintSpec]) -> Tuple[Any, FingerprintSpec]:
    path = os.fspath(db_path)
    if not os.path.exists(path):
        raise FileNotFoundError(f"store not found: {path!r}")
    store = _core.open_store(path, "a")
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
            cluster: bool, options: dict) -> BuildReport:
    check_error_policy(options["errors"])
    store, used = _open_for_change(db_path, spec)
    report = BuildReport(path=os.fspath(db_path))
    started = time.perf_counter()
    try:
        records = read_source(source, id_column=options.pop("id_column"), smiles_column=options.pop("smiles_column"),
                              delimiter=options.pop("delimiter"), has_header=options.pop("has_header"))
        _run(store, records, used, write=write, id_max_chars=store.mol_id_max_chars, report=report, **options)
        if cluster:
            report.stage_seconds["cluster"] = _cluster(store, options["progress"])
    finally:
        store.close()
    report.seconds = time.perf_counter() - started
    return report


_CHANGE_OPTIONS = ("id_column", "smiles_column", "delimiter", "has_header", "errors", "rejects", "workers",
                   "chunk_size", "progress")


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
) -> BuildReport:
    """Adds the molecules of ``source`` to an existing store and clusters what changed.

    The fingerprint specification is the one the store records (``spec`` is only needed for
    a store made without one, and must agree with a recorded one). Options as :func:`build`.
    """
    return _change(db_path, source, spec, _core.append, True, _change_options(locals()))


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
) -> BuildReport:
    """Replaces the fingerprints and SMILES of the molecules of ``source`` whose ids the store
    holds, and adds the others; the touched popcount bins are clustered again.

    Options as :func:`build`. Ids must be given by the source (positions are not ids here).
    """
    return _change(db_path, source, spec, _core.update, False, _change_options(locals()))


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
        return _cluster(store, progress, threshold)
    finally:
        store.close()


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


def check(db_path: PathLike, repair: bool = False) -> CheckReport:
    """Reads everything in a store and reports what is wrong; with ``repair=True`` rebuilds what
    the stored fingerprints determine (bin list, clusters, id map) and checks again."""
    path = os.fspath(db_path)
    if not os.path.exists(path):
        raise FileNotFoundError(f"store not found: {path!r}")
    found = _core.check_store(path, repair)
    return CheckReport(path, list(found.problems), list(found.notes), list(found.repaired), list(found.not_repaired))
