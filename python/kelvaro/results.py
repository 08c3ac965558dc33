"""Search results: hits with ids, similarities, optional SMILES and kept data, as a list, CSV, TSV,
JSON lines, SD file or DataFrame."""

from __future__ import annotations

import csv
import io
import json
import os
from typing import Any, Dict, Iterable, Iterator, List, NamedTuple, Optional, Sequence, TextIO, Union

import numpy as np

__all__ = ["Hit", "Hits", "shortest_float32", "write_hits", "spreadsheet_safe", "csv_cells", "sd_record",
           "FIXED_COLUMNS", "export_name"]

_SHORTEST: Dict[float, float] = {}


def shortest_float32(value: float) -> float:
    """The shortest decimal that rounds to the same single-precision value as ``value``.

    The core computes similarities in single precision; widening 0.7f gives 0.699999988,
    which a user's ``>= 0.7`` would drop although the search kept it. The shortest decimal
    (0.7) compares with the user's threshold the way the search did.
    """
    cached = _SHORTEST.get(value)
    if cached is None:
        cached = float(repr(np.float32(value)))
        if len(_SHORTEST) < 1 << 16:  # similarities are ratios of small integers: few distinct values
            _SHORTEST[value] = cached
    return cached


class _HitFields(NamedTuple):
    id: str
    similarity: float
    smiles: Optional[str] = None


class Hit(_HitFields):
    """One hit: a tuple of molecule id, similarity (the coefficient of its Hits' ``metric``) and
    SMILES (None unless asked for), with the attribute ``data``: the kept column values asked
    for (column name -> a number, None for a missing number, or a text), None unless asked for.
    ``data`` stays out of the tuple, so that a hit unpacks and compares as (id, similarity,
    smiles) whether or not data were asked for."""

    data: Optional[Dict[str, Any]] = None  # what a hit made by _make or _replace has

    def __new__(cls, id: str, similarity: float, smiles: Optional[str] = None,
                data: Optional[Dict[str, Any]] = None) -> "Hit":
        hit = super().__new__(cls, id, similarity, smiles)
        hit.data = data
        return hit

    def __repr__(self) -> str:
        text = super().__repr__()
        return text if self.data is None else f"{text[:-1]}, data={self.data!r})"


FORMATS = ("csv", "tsv", "jsonl", "sdf")
#: The columns every export may write before the kept data columns.
FIXED_COLUMNS = ("query", "id", "similarity", "metric", "smiles")
_TEXT_COLUMNS = ("query", "id", "metric", "smiles")
# A spreadsheet runs a cell that starts with one of these as a formula (or a DDE command).
_FORMULA_STARTS = ("=", "+", "-", "@", "\t", "\r")


def spreadsheet_safe(text: str) -> str:
    """``text`` with a single quote in front when a spreadsheet would run it as a formula
    (a leading =, +, -, @, tab or carriage return), as the common advice on CSV injection says;
    other texts unchanged. Every CSV and TSV writer of the package and of the service uses it."""
    return "'" + text if text.startswith(_FORMULA_STARTS) else text


def csv_cells(texts: Sequence[str], raw: bool = False) -> List[str]:
    """Text cells of a CSV or TSV row, each made :func:`spreadsheet_safe` unless ``raw``."""
    return list(texts) if raw else [spreadsheet_safe(text) for text in texts]


def export_name(column: str) -> str:
    """The export column of a kept data column: its own name, or ``data_<name>`` for a name the
    exports use already (a kept column called "smiles" never hides the stored SMILES)."""
    return "data_" + column if column in FIXED_COLUMNS else column


class Hits(Sequence[Hit]):
    """The hits of one query (or of several, with the ``query`` column), best first.

    Iterating gives :class:`Hit` tuples; ``ids``, ``similarities``, ``smiles`` and ``data``
    (column name -> one value per hit, None unless asked for) give the columns; ``metric`` names
    the coefficient of the similarities ("tanimoto", "dice", "tversky(0.9,0.1)"), written by the
    exports in a ``metric`` column after ``similarity``; the kept data columns follow the SMILES.
    :meth:`to_csv`, :meth:`to_sdf`, :meth:`to_pandas` and :meth:`to_records` export them.
    """

    __slots__ = ("ids", "similarities", "smiles", "queries", "metric", "data")

    def __init__(
        self,
        ids: List[str],
        similarities: List[float],
        smiles: Optional[List[str]] = None,
        queries: Optional[List[str]] = None,
        metric: str = "tanimoto",
        data: Optional[Dict[str, List[Any]]] = None,
    ) -> None:
        self.ids = ids
        self.similarities = similarities
        self.smiles = smiles
        self.queries = queries
        self.metric = metric
        self.data = data

    @classmethod
    def _from_core(cls, pairs: List[tuple], metric: str = "tanimoto") -> "Hits":
        return cls([p[0] for p in pairs], [shortest_float32(p[1]) for p in pairs], metric=metric)

    @classmethod
    def concat(cls, parts: Iterable["Hits"], queries: Optional[Iterable[str]] = None) -> "Hits":
        """One table of several queries' hits, with a ``query`` column (the name of each part's query).

        ``queries`` names the parts in order; without it each part's own query names are kept,
        or its position (0, 1, ...) is used. Data columns are kept when every part has the same ones.
        """
        parts = list(parts)
        metrics = {part.metric for part in parts}
        if len(metrics) > 1:
            raise ValueError(f"results of different coefficients ({', '.join(sorted(metrics))}) make no one table")
        names = list(queries) if queries is not None else None
        if names is not None and len(names) != len(parts):
            raise ValueError(f"{len(names)} query names for {len(parts)} result sets")
        ids: List[str] = []
        sims: List[float] = []
        smiles: Optional[List[str]] = [] if parts and all(p.smiles is not None for p in parts) else None
        data_names = {tuple(p.data) if p.data is not None else None for p in parts}
        data_columns = data_names.pop() if len(data_names) == 1 else None
        data: Optional[Dict[str, List[Any]]] = (
            {name: [] for name in data_columns} if data_columns is not None else None)
        qcol: List[str] = []
        for i, part in enumerate(parts):
            ids.extend(part.ids)
            sims.extend(part.similarities)
            if smiles is not None:
                smiles.extend(part.smiles or [])
            if data is not None and part.data is not None:
                for name, values in part.data.items():
                    data[name].extend(values)
            if names is not None:
                qcol.extend([names[i]] * len(part))
            elif part.queries is not None:
                qcol.extend(part.queries)
            else:
                qcol.extend([str(i)] * len(part))
        return cls(ids, sims, smiles, qcol, metrics.pop() if metrics else "tanimoto", data)

    # -- sequence protocol ---------------------------------------------------------------------
    def __len__(self) -> int:
        return len(self.ids)

    def _data_of(self, index: int) -> Optional[Dict[str, Any]]:
        return None if self.data is None else {name: values[index] for name, values in self.data.items()}

    def __getitem__(self, index: Any) -> Any:
        if isinstance(index, slice):
            return Hits(
                self.ids[index],
                self.similarities[index],
                None if self.smiles is None else self.smiles[index],
                None if self.queries is None else self.queries[index],
                self.metric,
                None if self.data is None else {name: values[index] for name, values in self.data.items()},
            )
        return Hit(self.ids[index], self.similarities[index], None if self.smiles is None else self.smiles[index],
                   self._data_of(index))

    def __iter__(self) -> Iterator[Hit]:
        smiles = self.smiles if self.smiles is not None else [None] * len(self.ids)
        return (Hit(i, s, m, self._data_of(n))
                for n, (i, s, m) in enumerate(zip(self.ids, self.similarities, smiles)))

    def __eq__(self, other: object) -> bool:
        if isinstance(other, Hits):
            return self.to_records() == other.to_records()
        if isinstance(other, list):
            return list(self) == other
        return NotImplemented

    def __repr__(self) -> str:
        head = ", ".join(f"({h.id!r}, {h.similarity!r})" for h in list(self)[:5])
        more = ", ..." if len(self) > 5 else ""
        metric = "" if self.metric == "tanimoto" else f", metric={self.metric!r}"
        return f"Hits([{head}{more}], n={len(self)}{metric})"

    # -- exports -------------------------------------------------------------------------------
    def columns(self) -> List[str]:
        """Column names of the exports, in order: query (several queries), id, similarity,
        metric, smiles (when asked for), then the kept data columns (see :func:`export_name`)."""
        cols = ["query"] if self.queries is not None else []
        cols += ["id", "similarity", "metric"]
        if self.smiles is not None:
            cols.append("smiles")
        if self.data is not None:
            cols += [export_name(name) for name in self.data]
        return cols

    def _column_values(self) -> List[Sequence[Any]]:
        cols: List[Sequence[Any]] = []
        if self.queries is not None:
            cols.append(self.queries)
        cols += [self.ids, self.similarities, [self.metric] * len(self.ids)]
        if self.smiles is not None:
            cols.append(self.smiles)
        if self.data is not None:
            cols += list(self.data.values())
        return cols

    def to_records(self) -> List[Dict[str, Any]]:
        """One dict per hit, keyed by :meth:`columns`."""
        names = self.columns()
        return [dict(zip(names, row)) for row in zip(*self._column_values())] if self.ids else []

    def to_csv(
        self,
        path_or_buf: Union[None, str, "os.PathLike[str]", TextIO] = None,
        *,
        format: str = "csv",
        header: bool = True,
        raw: bool = False,
    ) -> Optional[str]:
        """Writes the hits as CSV (or ``format="tsv"``/``"jsonl"``/``"sdf"``).

        With no destination the text is returned; with a path or an open text file it is
        written there and None is returned. In CSV and TSV, a text cell (query, id, metric,
        SMILES, kept texts) that a spreadsheet would run as a formula gets a leading single
        quote (see :func:`spreadsheet_safe`); ``raw=True`` writes every value as it is.
        """
        if path_or_buf is None:
            buf = io.StringIO()
            write_hits(self, buf, format=format, header=header, raw=raw)
            return buf.getvalue()
        if isinstance(path_or_buf, (str, os.PathLike)):
            with open(path_or_buf, "w", newline="", encoding="utf-8") as handle:
                write_hits(self, handle, format=format, header=header, raw=raw)
            return None
        write_hits(self, path_or_buf, format=format, header=header, raw=raw)
        return None

    def to_sdf(self, path_or_buf: Union[None, str, "os.PathLike[str]", TextIO] = None) -> Optional[str]:
        """Writes the hits as an SD file (needs RDKit and the hits' SMILES: ``smiles=True``):
        each hit's structure from its stored SMILES, the id as title, and the fields query
        (several queries), id, similarity, metric, smiles and the kept data columns."""
        return self.to_csv(path_or_buf, format="sdf")

    def to_pandas(self) -> Any:
        """A pandas DataFrame with the columns of :meth:`columns` (needs pandas); a missing
        number of a data column is NaN."""
        try:
            import pandas as pd
        except ImportError as exc:  # pragma: no cover - pandas is optional
            raise ImportError("Hits.to_pandas() needs pandas (Debian: python3-pandas)") from exc
        data: Dict[str, Any] = {}
        for name, values in zip(self.columns(), self._column_values()):
            data[name] = np.asarray(values, dtype=np.float64) if name == "similarity" else list(values)
        return pd.DataFrame(data, columns=self.columns())


def _format_similarity(value: float) -> str:
    return repr(value)


def _format_number(value: Any) -> Any:
    """A kept number as a CSV cell: whole numbers without ".0", a missing number as an empty cell."""
    if value is None:
        return ""
    if isinstance(value, float) and value.is_integer() and abs(value) < 2**53:
        return str(int(value))
    return repr(value) if isinstance(value, float) else value


def write_hits(hits: Hits, handle: TextIO, *, format: str = "csv", header: bool = True, raw: bool = False) -> None:
    """Writes ``hits`` to an open text file as CSV, TSV, JSON lines or SD records. CSV and TSV
    text cells that a spreadsheet would run as formulas are quoted (see :func:`spreadsheet_safe`)
    unless ``raw``; JSON lines and SD files are no spreadsheet formats and stay raw."""
    if format not in FORMATS:
        raise ValueError(f"unknown output format {format!r}; use one of {', '.join(FORMATS)}")
    cols = hits.columns()
    if format == "jsonl":
        for record in hits.to_records():
            handle.write(json.dumps(record, ensure_ascii=False) + "\n")
        return
    if format == "sdf":
        if hits.smiles is None and len(hits):
            raise ValueError("an SD file is written from the hits' SMILES: search with smiles=True")
        for record in hits.to_records():
            smiles = record.pop("smiles", "")
            title = record["id"]
            fields = [(name, _sd_value(name, value)) for name, value in record.items()]
            fields.append(("smiles", smiles))
            handle.write(sd_record(title, smiles, fields))
        return
    writer = csv.writer(handle, delimiter="," if format == "csv" else "\t", lineterminator="\n")
    if header:
        writer.writerow(csv_cells(cols, raw))
    data_columns = set(cols) - set(FIXED_COLUMNS)
    for record in hits.to_records():
        writer.writerow([_cell(k, v, raw, k in data_columns) for k, v in record.items()])


def _cell(column: str, value: Any, raw: bool, kept: bool = False) -> Any:
    if column == "similarity":
        return _format_similarity(value)
    if kept and not isinstance(value, str):
        return _format_number(value)
    if not raw and (kept or column in _TEXT_COLUMNS) and isinstance(value, str):
        return spreadsheet_safe(value)
    return value


def _sd_value(column: str, value: Any) -> str:
    if column == "similarity":
        return _format_similarity(value)
    if isinstance(value, str):
        return value
    return str(_format_number(value))


def _molblock(smiles: str) -> str:
    """The mol block of a stored SMILES with 2D coordinates; an empty structure when RDKit
    cannot read it (the SMILES stays in the record's fields)."""
    from rdkit import Chem, rdBase
    from rdkit.Chem import rdDepictor

    with rdBase.BlockLogs():
        mol = Chem.MolFromSmiles(smiles) if smiles else None
    if mol is None:
        mol = Chem.Mol()
    rdDepictor.Compute2DCoords(mol)
    return Chem.MolToMolBlock(mol)


def _one_line(text: str) -> str:
    # An SD title or data line ends at a line break, and a "$$$$" line ends the record.
    line = " ".join(text.splitlines())
    return " " + line if line.startswith("$$$$") else line


def _field_name(name: str) -> str:
    # The name sits between < and > on the field's header line.
    return _one_line(name).replace("<", "_").replace(">", "_")


def sd_record(title: str, smiles: str, fields: Sequence[Any]) -> str:
    """One SD record: the structure of ``smiles`` (RDKit, 2D coordinates), ``title`` on its first
    line and the ``(name, text)`` data fields in order. Line breaks in titles and values become
    spaces, so no value can end the record early. The package's and the service's SD writers
    use it."""
    block = _molblock(smiles)
    parts = [_one_line(title), block[block.index("\n"):]]
    parts.extend(f"> <{_field_name(name)}>\n{_one_line(value)}\n\n" for name, value in fields)
    parts.append("$$$$\n")
    return "".join(parts)
