"""Readers of structure sources: SMILES files, CSV files, SD files (plain or gzip) and iterables.

A reader yields :class:`Record` items; turning a record into a molecule happens in the worker
processes, so a reader only splits text and is cheap.
"""

from __future__ import annotations

import csv
import gzip
import io
import os
import zlib
from typing import Any, Iterable, Iterator, NamedTuple, Optional, TextIO, Union

from .errors import KelvaroError

__all__ = ["Record", "read_source", "SourceError"]

PathLike = Union[str, "os.PathLike[str]"]


class SourceError(KelvaroError, ValueError):
    """A structure source cannot be read as asked (unknown format, missing column...) or cannot be
    read at all (unreadable, truncated or corrupt file); the message names the file and, for a
    file that fails part way, the record."""


# What reading a damaged or unreadable file raises: the OS, gzip (truncated, bad CRC, not gzip),
# zlib (corrupt stream), the text decoder and the csv module.
_READ_ERRORS = (OSError, EOFError, zlib.error, UnicodeDecodeError, csv.Error)


def _describe(exc: BaseException) -> str:
    text = " ".join(str(exc).split())
    if isinstance(exc, OSError) and exc.strerror:
        text = exc.strerror
    if isinstance(exc, zlib.error):
        return f"corrupt compressed data ({text})"
    return f"{type(exc).__name__}: {text}" if text else type(exc).__name__


def _guarded(path: str, records: Iterator[Record]) -> Iterator[Record]:
    """The records of a file; a read error becomes one SourceError naming the file and record."""
    number = 0
    try:
        for rec in records:
            number = rec.number
            yield rec
    except _READ_ERRORS as exc:
        raise SourceError(f"cannot read {path!r} at record {number + 1}: {_describe(exc)}") from None


class Record(NamedTuple):
    """One input structure: ``kind`` is "smiles", "molblock" or "mol"; ``id`` may be None."""

    number: int  # 1-based position in the source
    id: Optional[str]
    kind: str
    data: Any


def _open_text(path: str) -> TextIO:
    if path.endswith(".gz"):
        return io.TextIOWrapper(gzip.open(path, "rb"), encoding="utf-8", errors="replace", newline="")
    return open(path, "r", encoding="utf-8", errors="replace", newline="")


def source_format(path: str) -> str:
    """"smi", "csv", "tsv" or "sdf" from the file name (a trailing .gz is allowed)."""
    name = path.lower()
    if name.endswith(".gz"):
        name = name[:-3]
    for ext, fmt in ((".smi", "smi"), (".smiles", "smi"), (".ism", "smi"), (".can", "smi"), (".txt", "smi"),
                     (".csv", "csv"), (".tsv", "tsv"), (".sdf", "sdf"), (".sd", "sdf"), (".mol", "sdf")):
        if name.endswith(ext):
            return fmt
    raise SourceError(
        f"cannot tell the format of {path!r} from its name; use .smi, .csv, .tsv or .sdf (optionally .gz)"
    )


def read_source(
    source: Union[PathLike, Iterable[Any]],
    *,
    id_column: Union[None, int, str] = None,
    smiles_column: Union[None, int, str] = None,
    delimiter: Optional[str] = None,
    has_header: Optional[bool] = None,
) -> Iterator[Record]:
    """Records of a file path or of an iterable.

    Files: ``.smi`` (whitespace-separated SMILES and id; columns by position, SMILES first
    unless the first line shows the id first), ``.csv``/``.tsv`` (columns by name or
    position; with a header, the SMILES column is found by name when not given), ``.sdf``
    (id from the title line, or from the data field named by ``id_column``). Iterables yield
    SMILES strings, RDKit molecules, or (id, SMILES-or-molecule) pairs.
    """
    if isinstance(source, (str, os.PathLike)):
        path = os.fspath(source)
        if not os.path.exists(path):
            raise FileNotFoundError(f"structure file not found: {path!r}")
        fmt = source_format(path)
        if fmt == "smi":
            return _guarded(path, _read_smi(path, id_column, smiles_column, delimiter, has_header))
        if fmt in ("csv", "tsv"):
            return _guarded(path, _read_csv(path, id_column, smiles_column, delimiter or ("," if fmt == "csv" else "\t"),
                                            has_header))
        return _guarded(path, _read_sdf(path, id_column))
    if isinstance(source, (bytes, bytearray)):
        raise SourceError("a structure source is a file path or an iterable of molecules, not bytes")
    return _read_iterable(source)


# ---------------------------------------------------------------------------------- SMILES files


def _looks_like_smiles(text: str) -> bool:
    from rdkit import Chem, RDLogger

    RDLogger.DisableLog("rdApp.*")
    try:
        return Chem.MolFromSmiles(text, sanitize=False) is not None
    finally:
        RDLogger.EnableLog("rdApp.*")


def _read_smi(
    path: str,
    id_column: Union[None, int, str],
    smiles_column: Union[None, int, str],
    delimiter: Optional[str],
    has_header: Optional[bool],
) -> Iterator[Record]:
    for name, value in (("id_column", id_column), ("smiles_column", smiles_column)):
        if value is not None and (isinstance(value, bool) or not isinstance(value, int)):
            raise SourceError(f"{name} of a SMILES file is a 0-based column position, got {value!r}")
    with _open_text(path) as handle:
        number = 0
        first = True
        s_col, i_col = smiles_column, id_column
        for line in handle:
            fields = line.split(delimiter) if delimiter else line.split()
            if not fields or fields[0].startswith("#"):
                continue
            if first:
                first = False
                if s_col is None:
                    # SMILES first is the usual layout; some files put the id first.
                    s_col = 0
                    if len(fields) > 1 and not _looks_like_smiles(fields[0]) and _looks_like_smiles(fields[1]):
                        s_col = 1
                if i_col is None:
                    i_col = 1 if s_col == 0 else 0
                if has_header or (has_header is None and fields[s_col].lower() in ("smiles", "smi", "structure")):
                    continue
            number += 1
            smiles = fields[s_col].strip() if s_col < len(fields) else ""
            mol_id = fields[i_col].strip() if i_col is not None and i_col < len(fields) else None
            yield Record(number, mol_id or None, "smiles", smiles)


# ---------------------------------------------------------------------------------- CSV files

_SMILES_NAMES = ("smiles", "smi", "canonical_smiles", "structure")
_ID_NAMES = ("id", "name", "mol_id", "molecule_id", "compound_id", "identifier")


def _read_csv(
    path: str,
    id_column: Union[None, int, str],
    smiles_column: Union[None, int, str],
    delimiter: str,
    has_header: Optional[bool],
) -> Iterator[Record]:
    with _open_text(path) as handle:
        reader = csv.reader(handle, delimiter=delimiter)
        header: Optional[list] = None
        try:
            first = next(reader)
        except StopIteration:
            return
        names_given = isinstance(id_column, str) or isinstance(smiles_column, str)
        if has_header or (has_header is None and (names_given or any(c.strip().lower() in _SMILES_NAMES for c in first))):
            header = [c.strip() for c in first]
            pending = None
        else:
            pending = first

        def position(column: Union[None, int, str], guesses: tuple, what: str) -> Optional[int]:
            if column is None:
                if header is None:
                    return None
                lower = [c.lower() for c in header]
                for guess in guesses:
                    if guess in lower:
                        return lower.index(guess)
                return None
            if isinstance(column, str):
                if header is None:
                    raise SourceError(f"{what} {column!r} names a column but {path!r} has no header line")
                if column not in header:
                    raise SourceError(f"{path!r} has no column {column!r} (columns: {', '.join(header)})")
                return header.index(column)
            return int(column)

        s_col = position(smiles_column, _SMILES_NAMES, "smiles_column")
        if s_col is None:
            if header is not None:
                raise SourceError(
                    f"{path!r}: no SMILES column among {', '.join(header)}; name it with smiles_column"
                )
            s_col = 0
        i_col = position(id_column, _ID_NAMES, "id_column")
        if i_col is None and header is None:
            i_col = 1 if s_col == 0 else 0
        number = 0
        rows = reader if pending is None else _chain([pending], reader)
        for row in rows:
            if not row:
                continue
            number += 1
            smiles = row[s_col].strip() if s_col < len(row) else ""
            mol_id = row[i_col].strip() if i_col is not None and i_col < len(row) else None
            yield Record(number, mol_id or None, "smiles", smiles)


def _chain(*iterables: Iterable[Any]) -> Iterator[Any]:
    for it in iterables:
        yield from it


# ---------------------------------------------------------------------------------- SD files


def _read_sdf(path: str, id_column: Union[None, int, str]) -> Iterator[Record]:
    if id_column is not None and not isinstance(id_column, str):
        raise SourceError(f"id_column of an SD file is a data field name, got {id_column!r}")
    with _open_text(path) as handle:
        lines: list = []
        number = 0
        for line in handle:
            if line.startswith("$$$$"):
                number += 1
                block = "".join(lines)
                lines = []
                yield Record(number, _sdf_id(block, id_column), "molblock", block)
            else:
                lines.append(line)
        if any(line.strip() for line in lines):
            number += 1
            block = "".join(lines)
            yield Record(number, _sdf_id(block, id_column), "molblock", block)


def _sdf_id(block: str, field: Optional[str]) -> Optional[str]:
    if field is None:
        title = block.split("\n", 1)[0].strip()
        return title or None
    marker = f"<{field}>"
    lines = block.split("\n")
    for i, line in enumerate(lines):
        if line.startswith(">") and marker in line and i + 1 < len(lines):
            return lines[i + 1].strip() or None
    return None


# ---------------------------------------------------------------------------------- iterables


def _read_iterable(items: Iterable[Any]) -> Iterator[Record]:
    for number, item in enumerate(items, start=1):
        mol_id: Optional[str] = None
        if isinstance(item, tuple) and len(item) == 2:
            mol_id, item = (None if item[0] is None else str(item[0])), item[1]
        if isinstance(item, str):
            yield Record(number, mol_id, "smiles", item.strip())
        elif hasattr(item, "GetNumAtoms"):
            if mol_id is None and item.HasProp("_Name") and item.GetProp("_Name"):
                mol_id = item.GetProp("_Name")
            yield Record(number, mol_id, "mol", item)
        elif item is None:
            yield Record(number, mol_id, "mol", None)
        else:
            raise SourceError(
                f"item {number} of the structure iterable is {type(item).__name__}; "
                "expected a SMILES string, an RDKit molecule or an (id, SMILES or molecule) pair"
            )
