"""Queries as a service receives them: SMILES or mol blocks, one at a time or from a file.

Each query is made into an RDKit molecule here, with RDKit's reason when it cannot be, and the
molecule is what the package searches with.
"""

from __future__ import annotations

import csv
import gzip
import re
import shutil
import tempfile
from dataclasses import dataclass
from pathlib import Path
from typing import IO, Any, List, Optional, Tuple

from kelvaro.sources import SourceError, read_source, source_format

__all__ = [
    "QueryError", "ParsedQuery", "molecule", "parse_one", "parse_many", "read_query_file", "TooManyQueries",
    "UploadTooLarge",
]


class QueryError(ValueError):
    """A query that is not a structure RDKit can read."""


class TooManyQueries(ValueError):
    """A batch with more queries than the service takes at once."""


class UploadTooLarge(ValueError):
    """A compressed upload that unpacks to more than the service reads."""


@dataclass
class ParsedQuery:
    """One query of a batch: its name in the results, its molecule, or why it has none."""

    name: str
    mol: Any
    error: Optional[str] = None


_RING_LABELS = re.compile(r"\[[^\]]*\]|%\d\d|\d")


def _syntax_reason(text: str) -> str:
    """What is wrong with a SMILES RDKit cannot parse, for the usual slips."""
    if text.count("(") != text.count(")"):
        return "unbalanced parentheses"
    if text.count("[") != text.count("]"):
        return "an unclosed bracket atom"
    labels = [m for m in _RING_LABELS.findall(text) if not m.startswith("[")]
    unclosed = sorted({label for label in labels if labels.count(label) % 2}, key=labels.index)
    if unclosed:
        return f"ring bond {unclosed[0]} is opened but never closed"
    return "not a SMILES (syntax error)"


def _reason(text: str) -> str:
    from rdkit import Chem

    mol = Chem.MolFromSmiles(text, sanitize=False)
    if mol is None:
        return _syntax_reason(text)
    try:
        Chem.SanitizeMol(mol)
    except Exception as exc:  # RDKit's sanitisation errors carry the chemist's reason
        return " ".join(str(exc).split())
    return "RDKit cannot read it"


def molecule(*, smiles: Optional[str] = None, molblock: Optional[str] = None) -> Any:
    """The RDKit molecule of a SMILES or of a mol block; QueryError says why there is none."""
    from rdkit import Chem, rdBase

    with rdBase.BlockLogs():
        if smiles is not None:
            text = smiles.strip()
            mol = Chem.MolFromSmiles(text) if text else None
            if mol is None or mol.GetNumAtoms() == 0:
                shown = text if len(text) <= 80 else text[:77] + "..."
                why = "it is empty" if not text else _reason(text)
                raise QueryError(f"invalid SMILES {shown!r}: {why}")
            return mol
        if molblock is not None:
            mol = Chem.MolFromMolBlock(molblock) if molblock.strip() else None
            if mol is None or mol.GetNumAtoms() == 0:
                raise QueryError("invalid mol block: RDKit cannot read it (or it has no atoms)")
            return mol
    raise QueryError("a query needs a SMILES or a mol block")


def _copy_limited(source: IO[bytes], target: IO[bytes], limit: int) -> None:
    copied = 0
    while True:
        chunk = source.read(1 << 20)
        if not chunk:
            return
        copied += len(chunk)
        if copied > limit:
            raise UploadTooLarge(f"the uploaded file unpacks to more than {limit:,} bytes")
        target.write(chunk)


def read_query_file(upload: IO[bytes], filename: str, *, max_queries: int, max_unpacked_bytes: int,
                    id_column: Any = None, smiles_column: Any = None) -> List[ParsedQuery]:
    """The queries of an uploaded .smi/.csv/.tsv/.sdf file (optionally .gz), read with the
    package's readers from a private copy (the client's file name gives the format only).

    SD records are read as mol blocks. Raises SourceError for an unknown format,
    TooManyQueries past ``max_queries``, UploadTooLarge when a .gz file unpacks to more than
    ``max_unpacked_bytes``.
    """
    fmt = source_format(filename)  # SourceError for a name without a known extension
    with tempfile.TemporaryDirectory(prefix="kelvaro-upload-") as folder:
        path = Path(folder) / f"queries.{fmt}"
        with open(path, "wb") as target:
            if filename.lower().endswith(".gz"):
                try:
                    with gzip.GzipFile(fileobj=upload, mode="rb") as unpacked:
                        _copy_limited(unpacked, target, max_unpacked_bytes)
                except (OSError, EOFError) as exc:
                    raise SourceError(f"the uploaded file is not gzip data: {exc}") from exc
            else:
                shutil.copyfileobj(upload, target)
        records = read_source(path, id_column=id_column, smiles_column=smiles_column)
        parsed: List[ParsedQuery] = []
        try:
            for record in records:
                if len(parsed) == max_queries:
                    raise TooManyQueries(f"the file holds more than {max_queries:,} queries, the most one batch takes")
                name = record.id or str(record.number)
                parsed.append(parse_one(name, **{"smiles" if record.kind == "smiles" else "molblock": record.data}))
        except csv.Error as exc:
            raise SourceError(f"the uploaded file cannot be read as {fmt.upper()}: {exc}") from exc
    return parsed


def parse_one(name: str, *, smiles: Optional[str] = None, molblock: Optional[str] = None) -> ParsedQuery:
    """A named query with its molecule, or with the reason it has none."""
    try:
        return ParsedQuery(name, molecule(smiles=smiles, molblock=molblock))
    except QueryError as exc:
        return ParsedQuery(name, None, str(exc))


def parse_many(items: List[Tuple[str, Optional[str], Optional[str]]]) -> List[ParsedQuery]:
    """(name, smiles, molblock) triples as parsed queries."""
    return [parse_one(name, smiles=smiles, molblock=molblock) for name, smiles, molblock in items]
