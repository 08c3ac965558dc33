"""Readers of structure sources: SMILES files, CSV files, SD files (plain or gzip) and iterables.

A reader yields :class:`Record` items; turning a record into a molecule happens in the worker
processes, so a reader only splits text and is cheap.
"""

from __future__ import annotations

import csv
import gzip
import io
import os
import re
import zlib
from typing import Any, Dict, Iterable, Iterator, List, NamedTuple, Optional, TextIO, Tuple, Union

from .errors import KelvaroError

__all__ = ["Record", "RecordStream", "read_source", "sdf_fields", "SourceError", "ROW_NUMBER_IDS", "DELIMITERS"]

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
    """One input structure: ``kind`` is "smiles", "molblock" or "mol"; ``id`` is None when
    the source has no ids for it (a writer numbers it) and "" when the source's id column or
    field is empty for it (a writer rejects it);
    ``fields`` holds the record's data fields as texts (CSV columns other than the SMILES and
    id ones, SD data items) when the reader was asked for them, else None."""

    number: int  # 1-based position in the source
    id: Optional[str]
    kind: str
    data: Any
    fields: Optional[Dict[str, str]] = None


class RecordStream:
    """Records already read (e.g. a shard's share of a file), handed to a build as they are."""

    def __init__(self, records: Iterable[Record]) -> None:
        self.records = records

    def __iter__(self) -> Iterator[Record]:
        return iter(self.records)


#: ``id_column`` value that numbers the records (1, 2, ...) instead of reading ids.
ROW_NUMBER_IDS = "#"
#: Field separators a CSV/TSV reader recognises from the first lines.
DELIMITERS = (",", "\t", ";", "|")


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
    fields: bool = False,
    require_id_column: bool = False,
) -> Iterator[Record]:
    """Records of a file path or of an iterable.

    Files: ``.smi`` (whitespace-separated SMILES and id; columns by position, SMILES first
    unless the first line shows the id first), ``.csv``/``.tsv`` (columns by name or
    position; the field separator is the one of ``DELIMITERS`` the first lines agree on
    unless ``delimiter`` is given; with a header, the SMILES column is found by name, else by
    content), ``.sdf`` (id from the title line, or from the data field named by
    ``id_column``). ``id_column="#"`` numbers the records 1, 2, ... instead. Iterables yield
    SMILES strings, RDKit molecules, or (id, SMILES-or-molecule) pairs.

    ``fields``: records carry their data fields (CSV columns with a header, SD data items).
    ``require_id_column``: a CSV/TSV file with a header and other columns besides the SMILES
    one must show which holds the ids (by a usual name, or ``id_column``); otherwise it is
    refused rather than numbered, since numbers would silently replace the file's own ids.
    """
    if isinstance(source, RecordStream):
        return iter(source)
    if isinstance(source, (str, os.PathLike)):
        path = os.fspath(source)
        if not os.path.exists(path):
            raise FileNotFoundError(f"structure file not found: {path!r}")
        fmt = source_format(path)
        numbered = id_column == ROW_NUMBER_IDS
        if numbered:
            id_column = None
        if fmt == "smi":
            records = _read_smi(path, id_column, smiles_column, delimiter, has_header)
        elif fmt in ("csv", "tsv"):
            records = _read_csv(path, id_column, smiles_column, delimiter, fmt, has_header, fields,
                                require_id_column and not numbered)
        else:
            records = _read_sdf(path, id_column, fields)
        if numbered:
            records = (rec._replace(id=None) for rec in records)
        return _guarded(path, records)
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

_SMILES_NAMES = ("smiles", "smi", "canonical_smiles", "isomeric_smiles", "structure")
_ID_NAMES = ("id", "name", "title", "mol_id", "molecule_id", "compound_id", "identifier", "cid", "chembl_id",
             "molecule_chembl_id", "zinc_id", "catalog_id", "catalogue_id")
_SAMPLE_LINES = 20  # lines read to tell the separator and the columns


def _split(line: str, delimiter: str) -> List[str]:
    return next(csv.reader([line], delimiter=delimiter), [])


def _sniff_delimiter(path: str, lines: List[str], fmt: str) -> str:
    """The separator of a CSV/TSV file: the one of DELIMITERS that splits every sampled line
    into the same number (at least 2) of fields. A file of one column uses the extension's."""
    default = "," if fmt == "csv" else "\t"
    sample = [line for line in lines if line.strip()]
    if not sample:
        return default
    agreeing = []
    for candidate in DELIMITERS:
        counts = {len(_split(line, candidate)) for line in sample}
        if len(counts) == 1 and counts.pop() > 1:
            agreeing.append(candidate)
    if len(agreeing) == 1:
        return agreeing[0]
    if default in agreeing:
        return default
    if not agreeing and all(not any(d in line for d in DELIMITERS) for line in sample):
        return default  # one column
    shown = ", ".join(repr(d) for d in (agreeing or DELIMITERS))
    raise SourceError(f"cannot tell the field separator of {path!r} from its first lines (candidates: {shown}); "
                      "give it with delimiter= (command line: --delimiter, e.g. --delimiter ';')")


def _smiles_like_columns(rows: List[List[str]]) -> List[int]:
    """Columns most of whose sampled values (half at least) are SMILES RDKit reads and not bare
    numbers, those with the most first: a few broken structures do not hide a SMILES column."""
    if not rows:
        return []
    width = min(len(r) for r in rows)
    counts = []
    for j in range(width):
        values = [r[j].strip() for r in rows]
        good = sum(bool(v) and not _is_number(v) and _looks_like_smiles(v) for v in values)
        if good and 2 * good >= len(values):
            counts.append((-good, j))
    return [j for _, j in sorted(counts)]


def _is_number(text: str) -> bool:
    try:
        float(text)
    except ValueError:
        return False
    return True


def _read_csv(
    path: str,
    id_column: Union[None, int, str],
    smiles_column: Union[None, int, str],
    delimiter: Optional[str],
    fmt: str,
    has_header: Optional[bool],
    want_fields: bool,
    require_id_column: bool,
) -> Iterator[Record]:
    with _open_text(path) as handle:
        head: List[str] = []
        for line in handle:
            head.append(line)
            if len(head) >= _SAMPLE_LINES:
                break
        if delimiter is None:
            delimiter = _sniff_delimiter(path, head, fmt)
        reader = csv.reader(_chain(head, handle), delimiter=delimiter)
        sample = [row for row in csv.reader(head, delimiter=delimiter) if row]
        if not sample:
            return
        first = sample[0]
        names_given = isinstance(id_column, str) or isinstance(smiles_column, str)
        named = any(c.strip().lower() in _SMILES_NAMES for c in first)
        if has_header is None:
            # A header names a SMILES column, or holds no SMILES where the next lines do.
            has_header = names_given or named or (
                len(sample) > 1 and not _smiles_like_columns(sample[:1]) and bool(_smiles_like_columns(sample[1:]))
            )
        header: Optional[List[str]] = [c.strip() for c in first] if has_header else None
        data_sample = sample[1:] if header is not None else sample

        def position(column: Union[None, int, str], what: str) -> Optional[int]:
            if isinstance(column, str):
                if header is None:
                    raise SourceError(f"{what} {column!r} names a column but {path!r} has no header line")
                if column not in header:
                    raise SourceError(f"{path!r} has no column {column!r} (columns: {', '.join(header)})")
                return header.index(column)
            return None if column is None else int(column)

        def by_name(guesses: Tuple[str, ...]) -> Optional[int]:
            assert header is not None
            lower = [c.lower() for c in header]
            for guess in guesses:
                if guess in lower:
                    return lower.index(guess)
            return None

        s_col = position(smiles_column, "smiles_column")
        if s_col is None and header is not None:
            s_col = by_name(_SMILES_NAMES)
        if s_col is None:
            candidates = _smiles_like_columns(data_sample)
            if candidates:
                s_col = candidates[0]
            elif header is None:
                s_col = 0  # structures RDKit cannot read are rejected one by one
            else:
                raise SourceError(f"{path!r}: no SMILES column among {', '.join(header)}; name it with "
                                  "smiles_column (command line: --smiles-column)")
        i_col = position(id_column, "id_column")
        if i_col is None and header is not None:
            i_col = by_name(_ID_NAMES)
            if i_col is None:
                i_col = next((j for j, c in enumerate(header) if c.lower().endswith(("_id", " id"))), None)
            if i_col is None and require_id_column and len(header) > 1:
                raise SourceError(
                    f"{path!r}: cannot tell which column holds the molecule ids (columns: {', '.join(header)}; "
                    f"SMILES in {header[s_col]!r}); name it with id_column (command line: --id-column NAME), "
                    f"or number the records with id_column='#' (--id-column '#')")
        if i_col is None and header is None and len(first) > 1:
            i_col = 1 if s_col == 0 else 0
        kept = [j for j in range(len(header)) if j not in (s_col, i_col)] if want_fields and header else []
        if header is not None:
            next(reader)
        number = 0
        for row in reader:
            if not row:
                continue
            number += 1
            smiles = row[s_col].strip() if s_col < len(row) else ""
            # An empty cell of the id column stays empty (a record without id), never a number.
            mol_id = (row[i_col].strip() if i_col < len(row) else "") if i_col is not None else None
            data = {header[j]: (row[j].strip() if j < len(row) else "") for j in kept} if want_fields and header \
                else None
            yield Record(number, mol_id, "smiles", smiles, data)


def _chain(*iterables: Iterable[Any]) -> Iterator[Any]:
    for it in iterables:
        yield from it


# ---------------------------------------------------------------------------------- SD files


def _read_sdf(path: str, id_column: Union[None, int, str], want_fields: bool = False) -> Iterator[Record]:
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
                yield _sdf_record(number, block, id_column, want_fields)
            else:
                lines.append(line)
        if any(line.strip() for line in lines):
            number += 1
            yield _sdf_record(number, "".join(lines), id_column, want_fields)


def _sdf_record(number: int, block: str, id_field: Optional[str], want_fields: bool) -> Record:
    items = sdf_fields(block)
    if id_field is None:
        title = block.split("\n", 1)[0].strip()
        mol_id = title or None
    else:
        mol_id = items.get(id_field, "").strip()  # missing: empty, a record without id
    return Record(number, mol_id, "molblock", block, items if want_fields else None)


_FIELD_NAME = re.compile(r"<([^>]*)>")


def sdf_fields(block: str) -> Dict[str, str]:
    """The data items of an SD record: name -> value (lines of a value joined by a line break)."""
    items: Dict[str, str] = {}
    end = block.find("M  END")
    lines = block[end:].splitlines() if end >= 0 else block.splitlines()
    i = 0
    while i < len(lines):
        line = lines[i]
        i += 1
        if not line.startswith(">"):
            continue
        found = _FIELD_NAME.search(line)
        if found is None:
            continue
        value: List[str] = []
        while i < len(lines) and lines[i].strip() and not lines[i].startswith(">"):
            value.append(lines[i].rstrip("\r"))
            i += 1
        items.setdefault(found.group(1), "\n".join(value).strip())
    return items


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
