"""MaxMin diversity picking over a store's fingerprints."""

from __future__ import annotations

import csv
import os
from dataclasses import dataclass
from typing import List, TextIO, Union

import numpy as np

from ..sources import PathLike

__all__ = ["Picks"]


@dataclass
class Picks:
    """Molecules picked by MaxMin, in pick order: ``ids[i]`` (store row ``rows[i]``) and its
    highest similarity to the molecules picked before it (``similarities[0]`` is 0 for the
    first pick), which never rises from one pick to the next."""

    ids: List[str]
    rows: np.ndarray
    similarities: np.ndarray
    seed: int

    def __len__(self) -> int:
        return len(self.ids)

    def write(self, path: Union[PathLike, TextIO]) -> None:
        """Writes order, id, row, max_similarity per pick to a file (tab-separated for a .tsv
        file) or an open text stream (comma-separated)."""
        if hasattr(path, "write"):
            self._write(path, ",")  # type: ignore[arg-type]
            return
        delimiter = "\t" if os.fspath(path).lower().endswith(".tsv") else ","  # type: ignore[arg-type]
        with open(path, "w", newline="", encoding="utf-8") as out:  # type: ignore[arg-type]
            self._write(out, delimiter)

    def _write(self, out: TextIO, delimiter: str) -> None:
        writer = csv.writer(out, delimiter=delimiter, lineterminator="\n")
        writer.writerow(["order", "id", "row", "max_similarity"])
        for order, (mol_id, row, similarity) in enumerate(zip(self.ids, self.rows.tolist(), self.similarities)):
            writer.writerow([order, mol_id, row, repr(similarity)])
