"""Hits as CSV, SD and JSON text, written piece by piece for streamed answers.

CSV cells that a spreadsheet would run as a formula are neutralised; similarities are written
as the package writes them (the shortest decimal of the stored single-precision value).
"""

from __future__ import annotations

import csv
import io
import json
from typing import Any, Dict, Iterable, List, Optional, Sequence

from ..results import spreadsheet_safe

__all__ = ["FORMATS", "MEDIA_TYPES", "csv_header", "csv_rows", "sdf_records", "hit_dicts", "json_text"]

FORMATS = ("json", "csv", "sdf")
MEDIA_TYPES = {"json": "application/json", "csv": "text/csv; charset=utf-8", "sdf": "chemical/x-mdl-sdfile"}


def hit_dicts(ids: Sequence[str], similarities: Sequence[float], smiles: Sequence[str]) -> List[Dict[str, Any]]:
    """Hits as the API answers them: id, similarity, SMILES and the (for now empty) data fields."""
    return [{"id": i, "similarity": s, "smiles": m, "data": {}} for i, s, m in zip(ids, similarities, smiles)]


def _csv_text(rows: Iterable[Sequence[Any]]) -> str:
    buf = io.StringIO()
    writer = csv.writer(buf, lineterminator="\n")
    writer.writerows(rows)
    return buf.getvalue()


def csv_header(with_query: bool) -> str:
    return _csv_text([(["query"] if with_query else []) + ["id", "similarity", "metric", "smiles"]])


def csv_rows(ids: Sequence[str], similarities: Sequence[float], smiles: Sequence[str],
             query: Optional[str] = None, metric: str = "tanimoto") -> str:
    """CSV lines of hits (with a first ``query`` column when ``query`` is given); ``metric`` names
    the coefficient of the similarities, as the package's exports do."""
    lead = [] if query is None else [spreadsheet_safe(query)]
    return _csv_text(lead + [spreadsheet_safe(i), repr(s), spreadsheet_safe(metric), spreadsheet_safe(m)]
                     for i, s, m in zip(ids, similarities, smiles))


def _molblock(smiles: str) -> str:
    from rdkit import Chem, rdBase
    from rdkit.Chem import rdDepictor

    with rdBase.BlockLogs():
        mol = Chem.MolFromSmiles(smiles) if smiles else None
    if mol is None:  # a stored SMILES RDKit no longer reads: an empty structure, the text kept below
        mol = Chem.Mol()
    rdDepictor.Compute2DCoords(mol)
    return Chem.MolToMolBlock(mol)


def sdf_records(ids: Sequence[str], similarities: Sequence[float], smiles: Sequence[str],
                query: Optional[str] = None, metric: str = "tanimoto") -> str:
    """SD records of hits: the structure from the stored SMILES, the id as title, and the fields
    id, similarity, metric, smiles (and query)."""
    out = []
    for mol_id, similarity, smi in zip(ids, similarities, smiles):
        block = _molblock(smi)
        title_end = block.index("\n")
        fields = [("id", mol_id), ("similarity", repr(similarity)), ("metric", metric), ("smiles", smi)]
        if query is not None:
            fields.insert(0, ("query", query))
        out.append(_one_line(mol_id) + block[title_end:])
        out.extend(f"> <{key}>\n{_one_line(value)}\n\n" for key, value in fields)
        out.append("$$$$\n")
    return "".join(out)


def _one_line(text: str) -> str:
    # An SD title or data line ends at a line break, and a "$$$$" line ends the record.
    line = " ".join(text.splitlines())
    return " " + line if line.startswith("$$$$") else line


def json_text(value: Any) -> str:
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"), allow_nan=False)
