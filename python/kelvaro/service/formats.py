"""Hits as CSV, SD and JSON text, written piece by piece for streamed answers.

CSV cells that a spreadsheet would run as a formula are neutralised; similarities are written
as the package writes them (the shortest decimal of the stored single-precision value).
"""

from __future__ import annotations

import csv
import io
import json
from typing import Any, Dict, Iterable, List, Optional, Sequence

from ..results import csv_cells, export_name, sd_record, spreadsheet_safe

__all__ = ["FORMATS", "MEDIA_TYPES", "csv_header", "csv_rows", "sdf_records", "hit_dicts", "json_text"]

FORMATS = ("json", "csv", "sdf")
MEDIA_TYPES = {"json": "application/json", "csv": "text/csv; charset=utf-8", "sdf": "chemical/x-mdl-sdfile"}


Data = Optional[Sequence[Optional[Dict[str, Any]]]]


def _data_rows(data: Data, n: int) -> List[Dict[str, Any]]:
    return [dict(d or {}) for d in data] if data is not None else [{} for _ in range(n)]


def hit_dicts(ids: Sequence[str], similarities: Sequence[float], smiles: Sequence[str],
              data: Data = None) -> List[Dict[str, Any]]:
    """Hits as the API answers them: id, similarity, SMILES and the library's kept data fields
    (``data``: one dict per hit; a missing number is null)."""
    return [{"id": i, "similarity": s, "smiles": m, "data": d}
            for i, s, m, d in zip(ids, similarities, smiles, _data_rows(data, len(ids)))]


def _csv_text(rows: Iterable[Sequence[Any]]) -> str:
    buf = io.StringIO()
    writer = csv.writer(buf, lineterminator="\n")
    writer.writerows(rows)
    return buf.getvalue()


def csv_header(with_query: bool, fields: Sequence[str] = ()) -> str:
    """The header line; ``fields``: the kept data fields written after the SMILES."""
    return _csv_text([(["query"] if with_query else []) + ["id", "similarity", "metric", "smiles"]
                      + csv_cells([export_name(name) for name in fields])])


def _field_cell(value: Any) -> str:
    if value is None:
        return ""
    if isinstance(value, float):
        return str(int(value)) if value.is_integer() and abs(value) < 2**53 else repr(value)
    return spreadsheet_safe(str(value))


def csv_rows(ids: Sequence[str], similarities: Sequence[float], smiles: Sequence[str],
             query: Optional[str] = None, metric: str = "tanimoto", fields: Sequence[str] = (),
             data: Data = None) -> str:
    """CSV lines of hits (with a first ``query`` column when ``query`` is given); ``metric`` names
    the coefficient of the similarities, as the package's exports do; the values of the kept
    data ``fields`` follow the SMILES."""
    lead = [] if query is None else [spreadsheet_safe(query)]
    rows = _data_rows(data, len(ids))
    return _csv_text(lead + [spreadsheet_safe(i), repr(s), spreadsheet_safe(metric), spreadsheet_safe(m)]
                     + [_field_cell(d.get(name)) for name in fields]
                     for i, s, m, d in zip(ids, similarities, smiles, rows))


def sdf_records(ids: Sequence[str], similarities: Sequence[float], smiles: Sequence[str],
                query: Optional[str] = None, metric: str = "tanimoto", data: Data = None) -> str:
    """SD records of hits: the structure from the stored SMILES, the id as title, and the fields
    (query,) id, similarity, metric, smiles and the kept data fields (an empty line for a
    missing number)."""
    out = []
    for mol_id, similarity, smi, kept in zip(ids, similarities, smiles, _data_rows(data, len(ids))):
        fields = [("id", mol_id), ("similarity", repr(similarity)), ("metric", metric), ("smiles", smi)]
        if query is not None:
            fields.insert(0, ("query", query))
        fields += [(export_name(name), "" if value is None else (_field_cell(value) if isinstance(value, float)
                                                                  else str(value)))
                   for name, value in kept.items()]
        out.append(sd_record(mol_id, smi, fields))
    return "".join(out)


def json_text(value: Any) -> str:
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"), allow_nan=False)
