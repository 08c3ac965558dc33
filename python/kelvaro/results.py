"""Search results: hits with ids, similarities and optional SMILES, as a list, CSV or DataFrame."""

from __future__ import annotations

import csv
import io
import json
import os
from typing import Any, Dict, Iterable, Iterator, List, NamedTuple, Optional, Sequence, TextIO, Union

import numpy as np

__all__ = ["Hit", "Hits", "shortest_float32", "write_hits", "spreadsheet_safe", "csv_cells"]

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


class Hit(NamedTuple):
    """One hit: molecule id, similarity (the coefficient of its Hits' ``metric``), SMILES (None
    unless asked for)."""

    id: str
    similarity: float
    smiles: Optional[str] = None


FORMATS = ("csv", "tsv", "jsonl")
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


class Hits(Sequence[Hit]):
    """The hits of one query (or of several, with the ``query`` column), best first.

    Iterating gives :class:`Hit` tuples; ``ids``, ``similarities`` and ``smiles`` give the
    columns; ``metric`` names the coefficient of the similarities ("tanimoto", "dice",
    "tversky(0.9,0.1)"), written by the exports in a ``metric`` column after ``similarity``;
    :meth:`to_csv`, :meth:`to_pandas` and :meth:`to_records` export them.
    """

    __slots__ = ("ids", "similarities", "smiles", "queries", "metric")

    def __init__(
        self,
        ids: List[str],
        similarities: List[float],
        smiles: Optional[List[str]] = None,
        queries: Optional[List[str]] = None,
        metric: str = "tanimoto",
    ) -> None:
        self.ids = ids
        self.similarities = similarities
        self.smiles = smiles
        self.queries = queries
        self.metric = metric

    @classmethod
    def _from_core(cls, pairs: List[tuple], metric: str = "tanimoto") -> "Hits":
        return cls([p[0] for p in pairs], [shortest_float32(p[1]) for p in pairs], metric=metric)

    @classmethod
    def concat(cls, parts: Iterable["Hits"], queries: Optional[Iterable[str]] = None) -> "Hits":
        """One table of several queries' hits, with a ``query`` column (the name of each part's query).

        ``queries`` names the parts in order; without it each part's own query names are kept,
        or its position (0, 1, ...) is used.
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
        qcol: List[str] = []
        for i, part in enumerate(parts):
            ids.extend(part.ids)
            sims.extend(part.similarities)
            if smiles is not None:
                smiles.extend(part.smiles or [])
            if names is not None:
                qcol.extend([names[i]] * len(part))
            elif part.queries is not None:
                qcol.extend(part.queries)
            else:
                qcol.extend([str(i)] * len(part))
        return cls(ids, sims, smiles, qcol, metrics.pop() if metrics else "tanimoto")

    # -- sequence protocol ---------------------------------------------------------------------
    def __len__(self) -> int:
        return len(self.ids)

    def __getitem__(self, index: Any) -> Any:
        if isinstance(index, slice):
            return Hits(
                self.ids[index],
                self.similarities[index],
                None if self.smiles is None else self.smiles[index],
                None if self.queries is None else self.queries[index],
                self.metric,
            )
        return Hit(self.ids[index], self.similarities[index], None if self.smiles is None else self.smiles[index])

    def __iter__(self) -> Iterator[Hit]:
        smiles = self.smiles if self.smiles is not None else [None] * len(self.ids)
        return (Hit(i, s, m) for i, s, m in zip(self.ids, self.similarities, smiles))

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
        """Column names of the exports, in order."""
        cols = ["query"] if self.queries is not None else []
        cols += ["id", "similarity", "metric"]
        if self.smiles is not None:
            cols.append("smiles")
        return cols

    def to_records(self) -> List[Dict[str, Any]]:
        """One dict per hit, keyed by :meth:`columns`."""
        cols: List[Sequence[Any]] = []
        if self.queries is not None:
            cols.append(self.queries)
        cols += [self.ids, self.similarities, [self.metric] * len(self.ids)]
        if self.smiles is not None:
            cols.append(self.smiles)
        names = self.columns()
        return [dict(zip(names, row)) for row in zip(*cols)] if self.ids else []

    def to_csv(
        self,
        path_or_buf: Union[None, str, "os.PathLike[str]", TextIO] = None,
        *,
        format: str = "csv",
        header: bool = True,
        raw: bool = False,
    ) -> Optional[str]:
        """Writes the hits as CSV (or ``format="tsv"``/``"jsonl"``).

        With no destination the text is returned; with a path or an open text file it is
        written there and None is returned. In CSV and TSV, a text cell (query, id, metric, SMILES) that
        a spreadsheet would run as a formula gets a leading single quote (see
        :func:`spreadsheet_safe`); ``raw=True`` writes every value as it is.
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

    def to_pandas(self) -> Any:
        """A pandas DataFrame with the columns of :meth:`columns` (needs pandas)."""
        try:
            import pandas as pd
        except ImportError as exc:  # pragma: no cover - pandas is optional
            raise ImportError("Hits.to_pandas() needs pandas (Debian: python3-pandas)") from exc
        data: Dict[str, Any] = {}
        if self.queries is not None:
            data["query"] = self.queries
        data["id"] = self.ids
        data["similarity"] = np.asarray(self.similarities, dtype=np.float64)
        data["metric"] = [self.metric] * len(self.ids)
        if self.smiles is not None:
            data["smiles"] = self.smiles
        return pd.DataFrame(data, columns=self.columns())


def _format_similarity(value: float) -> str:
    return repr(value)


def write_hits(hits: Hits, handle: TextIO, *, format: str = "csv", header: bool = True, raw: bool = False) -> None:
    """Writes ``hits`` to an open text file as CSV, TSV or JSON lines. CSV and TSV text cells
    that a spreadsheet would run as formulas are quoted (see :func:`spreadsheet_safe`) unless
    ``raw``; JSON lines are no spreadsheet format and stay raw."""
    if format not in FORMATS:
        raise ValueError(f"unknown output format {format!r}; use one of {', '.join(FORMATS)}")
    cols = hits.columns()
    if format == "jsonl":
        for record in hits.to_records():
            handle.write(json.dumps(record, ensure_ascii=False) + "\n")
        return
    writer = csv.writer(handle, delimiter="," if format == "csv" else "\t", lineterminator="\n")
    if header:
        writer.writerow(cols)
    for record in hits.to_records():
        writer.writerow([_cell(k, v, raw) for k, v in record.items()])


def _cell(column: str, value: Any, raw: bool) -> Any:
    if column == "similarity":
        return _format_similarity(value)
    if not raw and column in _TEXT_COLUMNS and isinstance(value, str):
        return spreadsheet_safe(value)
    return value
