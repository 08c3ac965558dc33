"""Fingerprints in and out: FPS files and NumPy rows.

An FPS file (format "FPS1") is text: header lines ``#FPS1``, ``#num_bits=N``, ``#type=...``,
``#software=...`` (others are kept out of the way), then one line per molecule, the fingerprint
in hexadecimal, a tab and the id (further tab-separated fields are ignored). Each byte of the
hex is little-endian: bit ``i`` of the fingerprint is bit ``i % 8`` (mask ``1 << (i % 8)``) of
byte ``i // 8``. A packed row of this package puts bit ``i`` under the mask ``0x80 >> (i % 8)``
of byte ``i // 8``, and a store's words put it under ``1 << (63 - i % 64)`` of word ``i // 64``:
the bytes are the same with their bit order reversed.

A store built from fingerprints records the type it was given. When that names a fingerprint
type of this package (as the files this module writes do), queries may be SMILES as usual;
otherwise a store is searched with fingerprints (NumPy rows, bytes, bit texts) or by stored id.
"""

from __future__ import annotations

import gzip
import io
import json
import os
import sys
import time
from dataclasses import dataclass, field
from typing import Any, Dict, Iterator, List, Optional, Sequence, TextIO, Tuple

import numpy as np

from . import _core
from ._version import __version__
from .arguments import check_cluster_threshold
from .builder import BuildReport, id_capacity
from .errors import FingerprintMismatch, KelvaroError
from .fingerprints import FingerprintSpec, spec_from_json
from .sharded.folder import is_sharded, read_manifest, shard_paths
from .sources import PathLike

__all__ = [
    "FpsHeader",
    "FpsFile",
    "FPS_TYPE_PREFIX",
    "build_from_fingerprints",
    "append_fingerprints",
    "read_fps",
    "write_fps",
    "import_fps",
    "export_fps",
    "fps_hex",
    "packed_from_fps_hex",
]

#: The ``#type=`` prefix of the fingerprint types of this package: ``kelvaro/1 {"type":...}``.
FPS_TYPE_PREFIX = "kelvaro/1 "
#: ``format`` of the fp_params a store built from foreign fingerprints records.
FOREIGN_FORMAT = "kelvaro-foreign-fingerprint"

# Byte value -> the same byte with its 8 bits in reverse order (FPS byte <-> packed byte).
_REVERSED = np.array([int(f"{b:08b}"[::-1], 2) for b in range(256)], dtype=np.uint8)
_CHUNK = 50_000


@dataclass
class FpsHeader:
    """The header of an FPS file: bits per fingerprint, type, software, and other lines kept."""

    num_bits: Optional[int] = None
    type: str = ""
    software: str = ""
    other: Dict[str, str] = field(default_factory=dict)


# ---------------------------------------------------------------------------------- encoding


def fps_hex(packed_rows: np.ndarray, num_bits: int) -> List[str]:
    """FPS hex of packed rows (``uint8``, bit ``i`` under ``0x80 >> (i % 8)`` of byte ``i // 8``),
    ``ceil(num_bits / 8)`` bytes each."""
    width = -(-num_bits // 8)
    fps_bytes = _REVERSED[np.ascontiguousarray(packed_rows[:, :width])]
    return [row.tobytes().hex() for row in fps_bytes]


def packed_from_fps_hex(texts: Sequence[str], num_bits: int, stored_bits: int, where: str = "",
                        first_line: int = 1) -> np.ndarray:
    """Packed rows of ``stored_bits`` bits from FPS hex texts of ``num_bits`` bits; ValueError
    for a text that is no hex of that length or sets a bit past ``num_bits``."""
    width = -(-num_bits // 8)
    out = np.zeros((len(texts), stored_bits // 8), dtype=np.uint8)
    for n, text in enumerate(texts):
        try:
            raw = bytes.fromhex(text)
        except ValueError:
            raise ValueError(f"{where}line {first_line + n}: the fingerprint is not hexadecimal: {text[:40]!r}") from None
        if len(raw) != width:
            raise ValueError(f"{where}line {first_line + n}: the fingerprint has {len(raw) * 8} bits; "
                             f"the file says {num_bits} (#num_bits)")
        out[n, :width] = np.frombuffer(raw, dtype=np.uint8)
    out[:, :width] = _REVERSED[out[:, :width]]
    if num_bits % 8:
        past = np.uint8(0xFF >> (num_bits % 8))
        bad = np.nonzero(out[:, width - 1] & past)[0]
        if bad.size:
            raise ValueError(f"{where}line {first_line + int(bad[0])}: a bit past #num_bits={num_bits} is set")
    return out


def _words_to_packed(words: np.ndarray) -> np.ndarray:
    """Packed rows of a store's uint64 words (bit b under 1 << (63 - b % 64) of word b // 64)."""
    return np.ascontiguousarray(words).astype(">u8").view(np.uint8).reshape(len(words), -1)


def _packed_rows(rows: np.ndarray, stored_bits: int) -> np.ndarray:
    """Packed ``uint8`` rows of ``stored_bits`` from packed ``uint8`` or ``uint64`` word rows."""
    rows = np.asarray(rows)
    if rows.ndim != 2:
        raise ValueError(f"rows must be a 2-d array (one row per molecule), got shape {rows.shape}")
    if rows.dtype == np.uint64:
        if rows.shape[1] != stored_bits // 64:
            raise FingerprintMismatch(f"uint64 rows of {rows.shape[1]} words; the store's rows have "
                                      f"{stored_bits // 64}")
        return _words_to_packed(rows)
    if rows.dtype == np.uint8:
        if rows.shape[1] > stored_bits // 8:
            raise FingerprintMismatch(f"packed rows of {rows.shape[1]} bytes; the store's rows have "
                                      f"{stored_bits // 8}")
        if rows.shape[1] < stored_bits // 8:  # a width that is no multiple of 64 bits: zero-padded
            rows = np.pad(rows, ((0, 0), (0, stored_bits // 8 - rows.shape[1])))
        return np.ascontiguousarray(rows)
    raise TypeError(f"rows are packed uint8 bytes or uint64 words, got dtype {rows.dtype}")


# ---------------------------------------------------------------------------------- types


def _type_of_spec(spec: FingerprintSpec) -> str:
    return FPS_TYPE_PREFIX + json.dumps({"type": spec.kind, "params": spec.params()}, sort_keys=True,
                                        separators=(",", ":"))


def _spec_of_type(text: str) -> Optional[FingerprintSpec]:
    """The fingerprint type of this package an FPS ``#type`` names, else None."""
    if not text.startswith(FPS_TYPE_PREFIX):
        return None
    try:
        data = json.loads(text[len(FPS_TYPE_PREFIX):])
        cls = FingerprintSpec._registry[data["type"]]
        return cls(**data["params"])
    except (ValueError, KeyError, TypeError) as exc:
        raise KelvaroError(f"the fingerprint type {text!r} names no valid kelvaro fingerprint: {exc}") from None


def _foreign_params(num_bits: int, type_text: str, software: str) -> str:
    return json.dumps({"format": FOREIGN_FORMAT, "type": type_text, "num_bits": num_bits, "software": software},
                      sort_keys=True)


def _recorded_type(fp_params: str, stored_bits: int) -> Tuple[int, str]:
    """(bits, type text) of what a store records, as an FPS header gives them."""
    spec = spec_from_json(fp_params)
    if spec is not None:
        return spec.n_bits, _type_of_spec(spec)
    try:
        data = json.loads(fp_params)
    except (TypeError, ValueError):
        data = None
    if isinstance(data, dict) and data.get("format") == FOREIGN_FORMAT:
        return int(data["num_bits"]), str(data.get("type", ""))
    return stored_bits, ""


# ---------------------------------------------------------------------------------- NumPy rows


def _column_specs(columns: Dict[str, Sequence[Any]]) -> List[Tuple[str, str]]:
    specs = []
    for name, values in columns.items():
        numeric = all(v is None or (isinstance(v, (int, float, np.integer, np.floating)) and not isinstance(v, bool))
                      for v in values)
        specs.append((name, "number" if numeric else "text"))
    return specs


def _write_rows(store: Any, ids: Sequence[str], packed: np.ndarray, smiles: Optional[Sequence[str]],
                columns: Optional[Dict[str, Sequence[Any]]]) -> None:
    if len(ids) != len(packed):
        raise ValueError(f"{len(ids)} ids for {len(packed)} rows")
    smiles_list = list(smiles) if smiles is not None else [""] * len(ids)
    if len(smiles_list) != len(ids):
        raise ValueError(f"{len(smiles_list)} SMILES for {len(ids)} ids")
    if columns:
        for name, values in columns.items():
            if len(values) != len(ids):
                raise ValueError(f"column {name!r} has {len(values)} values for {len(ids)} ids")
        store.append_packed(list(ids), packed, smiles_list, columns={k: list(v) for k, v in columns.items()})
    else:
        _core.append(store, ids, packed, smiles_list)


def build_from_fingerprints(path: PathLike, ids: Sequence[str], rows: np.ndarray, *,
                            spec: Optional[FingerprintSpec] = None, n_bits: Optional[int] = None,
                            fp_type: str = "", smiles: Optional[Sequence[str]] = None,
                            columns: Optional[Dict[str, Sequence[Any]]] = None, id_max_chars: Optional[int] = None,
                            cluster_threshold: float = 0.15, info: str = "", overwrite: bool = False) -> BuildReport:
    """Builds a store from ready fingerprints, one row per id, clustered and published in one step.

    ``rows`` is a 2-d NumPy array of packed ``uint8`` bytes (bit ``i`` under the mask
    ``0x80 >> (i % 8)`` of byte ``i // 8``, NumPy's ``packbits`` order; narrower than the stored
    width is zero-padded) or of ``uint64`` words as a store keeps them (bit ``i`` under
    ``1 << (63 - i % 64)`` of word ``i // 64``). The fingerprint type is ``spec`` (then SMILES
    queries are fingerprinted with it) or ``n_bits`` with a free ``fp_type`` text recorded as
    given (then queries are fingerprints or stored ids). ``smiles`` (default: empty) and
    ``columns`` (name -> one value per id; numbers or texts) are stored with the rows.
    """
    started = time.perf_counter()
    where = os.fspath(path)
    if os.path.exists(where) and not overwrite:
        raise FileExistsError(f"{where!r} exists; pass overwrite=True (command line: --overwrite) to replace it")
    cluster_threshold = check_cluster_threshold(cluster_threshold)
    rows = np.asarray(rows)
    if spec is not None:
        if n_bits is not None and n_bits != spec.n_bits:
            raise FingerprintMismatch(f"{spec.describe()} makes {spec.n_bits}-bit fingerprints, not {n_bits}")
        bits, fp_params = spec.n_bits, spec.to_json()
    else:
        if n_bits is None:
            if rows.ndim != 2:
                raise ValueError(f"rows must be a 2-d array (one row per molecule), got shape {rows.shape}")
            n_bits = rows.shape[1] * (64 if rows.dtype == np.uint64 else 8)
        if isinstance(n_bits, bool) or not isinstance(n_bits, int) or n_bits < 1:
            raise ValueError(f"n_bits must be a whole number of at least 1, got {n_bits!r}")
        bits, fp_params = n_bits, _foreign_params(n_bits, fp_type, f"kelvaro/{__version__}")
    stored_bits = -(-bits // 64) * 64
    packed = _packed_rows(rows, stored_bits)
    ids = list(ids)
    if id_max_chars is None:
        id_max_chars = id_capacity(max((len(i.encode("utf-8")) for i in ids), default=0))
    with _core.core_messages():
        store = _core.create_store(where, id_max_chars=id_max_chars, stored_bits=stored_bits, fp_params=fp_params,
                                   info=info, cluster_threshold=cluster_threshold)
        try:
            if columns:
                store.define_columns(_column_specs(columns))
            _write_rows(store, ids, packed, smiles, columns)
            _core.cluster_pending(store)
        except BaseException:
            _core.abandon(store)
            raise
        _core.publish(store)
    return BuildReport(path=where, molecules=len(ids), seconds=time.perf_counter() - started)


def append_fingerprints(path: PathLike, ids: Sequence[str], rows: np.ndarray, *,
                        smiles: Optional[Sequence[str]] = None) -> BuildReport:
    """Adds ready fingerprints (rows as for :func:`build_from_fingerprints`) to a store, clustered
    and published in one step."""
    return _append_chunks(path, iter([(list(ids), rows)]), smiles)


def _append_chunks(path: PathLike, chunks: Iterator[Tuple[List[str], np.ndarray]],
                   smiles: Optional[Sequence[str]] = None, check: Any = None) -> BuildReport:
    started = time.perf_counter()
    where = os.fspath(path)
    if not os.path.isfile(where):
        raise FileNotFoundError(f"store not found: {where!r}")
    count = 0
    with _core.core_messages():
        store = _core.open_store(where, "a")
        try:
            if check is not None:
                check(store)
            stored_bits = int(store.fp_bits_size)
            for ids, rows in chunks:
                _write_rows(store, ids, _packed_rows(rows, stored_bits), smiles, None)
                count += len(ids)
            _core.cluster_pending(store)
        except BaseException:
            _core.abandon(store)
            raise
        _core.publish(store)
    return BuildReport(path=where, molecules=count, seconds=time.perf_counter() - started)


# ---------------------------------------------------------------------------------- FPS files


def _open_text(path: PathLike, mode: str, gz: Optional[bool] = None) -> TextIO:
    name = os.fspath(path)
    if name.endswith(".gz") if gz is None else gz:
        return io.TextIOWrapper(gzip.open(name, mode + "b"), encoding="utf-8", newline="\n")
    return open(name, mode, encoding="utf-8", newline="\n")


class FpsFile:
    """An FPS file open for reading: its ``header`` and :meth:`chunks`. Close it (or use it in a
    ``with`` block) when done."""

    def __init__(self, handle: TextIO, header: FpsHeader, first: Optional[str], first_line: int, where: str,
                 chunk_size: int) -> None:
        self.header = header
        self._handle = handle
        self._first, self._first_line, self._where, self._chunk_size = first, first_line, where, chunk_size

    def chunks(self) -> Iterator[Tuple[List[str], np.ndarray]]:
        """The molecules in chunks of (ids, packed ``uint8`` rows of the stored width); a
        malformed line raises ValueError naming it when reached."""
        return _fps_chunks(self._handle, self._first, self._first_line, self.header, self._where, self._chunk_size)

    def close(self) -> None:
        self._handle.close()

    def __enter__(self) -> "FpsFile":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()


def read_fps(path: PathLike, chunk_size: int = _CHUNK) -> FpsFile:
    """The FPS file ``path`` (``.gz``: gzip) opened for reading, its header read."""
    handle = _open_text(path, "r")
    header = FpsHeader()
    line_no = 0
    first: Optional[str] = None
    try:
        for line in handle:
            line_no += 1
            text = line.rstrip("\n").rstrip("\r")
            if line_no == 1:
                if text != "#FPS1":
                    raise ValueError(f"{os.fspath(path)}: not an FPS file (the first line is not #FPS1)")
                continue
            if not text.startswith("#"):
                first = text
                break
            key, _, value = text[1:].partition("=")
            if key == "num_bits":
                try:
                    header.num_bits = int(value)
                except ValueError:
                    raise ValueError(f"{os.fspath(path)}: line {line_no}: #num_bits is no number: {value!r}") from None
                if header.num_bits < 1:
                    raise ValueError(f"{os.fspath(path)}: line {line_no}: #num_bits must be at least 1")
            elif key == "type":
                header.type = value
            elif key == "software":
                header.software = value
            else:
                header.other[key] = value
    except BaseException:
        handle.close()
        raise
    if line_no == 0:
        handle.close()
        raise ValueError(f"{os.fspath(path)}: not an FPS file (it is empty)")
    if header.num_bits is None and first is not None:
        header.num_bits = len(first.partition("\t")[0]) * 4
    return FpsFile(handle, header, first, line_no, os.fspath(path), chunk_size)


def _fps_chunks(handle: TextIO, first: Optional[str], first_line: int, header: FpsHeader, where: str,
                chunk_size: int) -> Iterator[Tuple[List[str], np.ndarray]]:
    num_bits = header.num_bits or 64
    stored_bits = -(-num_bits // 64) * 64
    texts: List[str] = []
    ids: List[str] = []
    start = first_line

    def parse(text: str, number: int) -> None:
        fp, tab, rest = text.partition("\t")
        mol_id = rest.partition("\t")[0]
        if not tab or not mol_id:
            raise ValueError(f"{where}: line {number}: expected the fingerprint, a tab and the id")
        texts.append(fp)
        ids.append(mol_id)

    number = first_line
    if first is not None and first != "":
        parse(first, number)
    for line in handle:
        number += 1
        text = line.rstrip("\n").rstrip("\r")
        if not text:
            continue
        parse(text, number)
        if len(ids) >= chunk_size:
            yield ids, packed_from_fps_hex(texts, num_bits, stored_bits, f"{where}: ", start)
            ids, texts, start = [], [], number + 1
    if ids:
        yield ids, packed_from_fps_hex(texts, num_bits, stored_bits, f"{where}: ", start)


def write_fps(out: TextIO, header: FpsHeader, chunks: Iterator[Tuple[List[str], np.ndarray]]) -> int:
    """Writes an FPS file to an open text file: the header, then every (ids, packed rows)
    chunk; returns the molecules written."""
    num_bits = header.num_bits or 0
    out.write("#FPS1\n")
    out.write(f"#num_bits={num_bits}\n")
    if header.type:
        out.write(f"#type={header.type}\n")
    out.write(f"#software={header.software or 'kelvaro/' + __version__}\n")
    for key, value in header.other.items():
        out.write(f"#{key}={value}\n")
    count = 0
    for ids, packed in chunks:
        for mol_id, text in zip(ids, fps_hex(packed, num_bits)):
            out.write(f"{text}\t{mol_id}\n")
        count += len(ids)
    return count


def import_fps(db_path: PathLike, fps_path: PathLike, *, overwrite: bool = False, id_max_chars: Optional[int] = None,
               cluster_threshold: float = 0.15, info: str = "") -> BuildReport:
    """Builds the store ``db_path`` from the FPS file ``fps_path``, or, when the store exists
    (and not ``overwrite``), adds the file's molecules to it; either is one transaction. The
    file's ``#type`` is recorded: a type of this package makes SMILES queries possible."""
    with read_fps(fps_path) as fps:
        return _import(db_path, fps_path, fps, overwrite=overwrite, id_max_chars=id_max_chars,
                       cluster_threshold=cluster_threshold, info=info)


def _import(db_path: PathLike, fps_path: PathLike, fps: FpsFile, *, overwrite: bool, id_max_chars: Optional[int],
            cluster_threshold: float, info: str) -> BuildReport:
    header = fps.header
    if header.num_bits is None:
        header.num_bits = 64  # an FPS file without molecules and without #num_bits
    spec = _spec_of_type(header.type)
    if spec is not None and spec.n_bits != header.num_bits:
        raise FingerprintMismatch(f"{fps_path}: #type names {spec.n_bits}-bit fingerprints, #num_bits says "
                                  f"{header.num_bits}")
    where = os.fspath(db_path)
    if os.path.exists(where) and not overwrite:

        def same_type(store: Any) -> None:
            bits, type_text = _recorded_type(store.fp_params_json, int(store.fp_bits_size))
            if bits != header.num_bits or (header.type and type_text and type_text != header.type):
                raise FingerprintMismatch(f"{where!r} holds {bits}-bit fingerprints of type {type_text!r}; "
                                          f"{fps_path} has {header.num_bits}-bit ones of type {header.type!r}")

        return _append_chunks(where, fps.chunks(), check=same_type)
    started = time.perf_counter()
    ids: List[str] = []
    parts: List[np.ndarray] = []
    for chunk_ids, rows in fps.chunks():
        ids.extend(chunk_ids)
        parts.append(rows)
    stored = -(-header.num_bits // 64) * 64
    rows = np.concatenate(parts) if parts else np.zeros((0, stored // 8), dtype=np.uint8)
    report = build_from_fingerprints(where, ids, rows, spec=spec, n_bits=None if spec else header.num_bits,
                                     fp_type=header.type, id_max_chars=id_max_chars,
                                     cluster_threshold=cluster_threshold, info=info, overwrite=overwrite)
    report.seconds = time.perf_counter() - started
    return report


def _store_chunks(path: str, chunk_size: int) -> Iterator[Tuple[List[str], np.ndarray]]:
    store = _core.open_store(path, "r")
    try:
        total = int(store.num_mols)
        start = 0
        while start < total:
            ids, words, _ = store.read_fingerprints(start, chunk_size)
            if not ids:
                break
            yield list(ids), _words_to_packed(words)
            start += len(ids)
    finally:
        store.close()


def export_fps(db_path: PathLike, out: Any = None, *, chunk_size: int = _CHUNK) -> int:
    """Writes every molecule of the store file or sharded folder ``db_path`` (shard by shard) as
    an FPS file: to the path ``out`` (``.gz``: gzip), to an open text file, or to standard output
    (None). Bits, type and fingerprints come back bit for bit from :func:`import_fps`. Returns
    the molecules written."""
    where = os.fspath(db_path)
    if is_sharded(where):
        manifest = read_manifest(where)
        paths = shard_paths(where, manifest)
        fp_params, stored_bits = manifest.fp_params, manifest.fp_bits
    else:
        if not os.path.isfile(where):
            raise FileNotFoundError(f"store not found: {where!r}")
        paths = [where]
        state = _core.store_state(where)
        fp_params = state["fp_params"]
        stored_bits = 0
    if not stored_bits:
        store = _core.open_store(where, "r")
        try:
            stored_bits = int(store.fp_bits_size)
        finally:
            store.close()
    num_bits, type_text = _recorded_type(fp_params, stored_bits)
    header = FpsHeader(num_bits=num_bits, type=type_text, software=f"kelvaro/{__version__}")

    def chunks() -> Iterator[Tuple[List[str], np.ndarray]]:
        for path in paths:
            yield from _store_chunks(path, chunk_size)

    if out is None or not isinstance(out, (str, os.PathLike)):
        return write_fps(out if out is not None else sys.stdout, header, chunks())
    target = os.fspath(out)
    tmp = target + ".part"
    try:
        with _open_text(tmp, "w", gz=target.endswith(".gz")) as handle:
            count = write_fps(handle, header, chunks())
        os.replace(tmp, target)
    except BaseException:
        if os.path.exists(tmp):
            os.unlink(tmp)
        raise
    return count
