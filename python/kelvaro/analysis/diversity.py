"""MaxMin diversity picking over a store's fingerprints."""

from __future__ import annotations

import csv
import os
from dataclasses import dataclass
from typing import Any, List, Optional, TextIO, Union

import numpy as np

from .. import _core
from .._progress import bar, show
from ..arguments import check_k, check_metric
from ..sources import PathLike

__all__ = ["Picks", "max_min_pick"]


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


def max_min_pick(ids: List[str], fingerprints: np.ndarray, n: int, *, seed: Optional[int], metric: Any,
                 alpha: Optional[float], beta: Optional[float], threads: int, progress: Optional[bool]) -> Picks:
    """MaxMin picks of ``n`` among the rows (``ids[i]``, ``fingerprints[i]``, uint64 words): the
    first drawn by ``seed`` (a NumPy generator; None: a fresh seed, reported in the result),
    every later one the row whose highest similarity to the picked ones is lowest, ties by the
    lowest row; on ``threads`` threads of the core."""
    n = check_k(n)
    coefficient = check_metric(metric, alpha, beta)
    if seed is None:
        seed = int(np.random.SeedSequence().entropy % (2**63))
    if not ids:
        return Picks([], np.zeros(0, dtype=np.int64), np.zeros(0, dtype=np.float32), seed)
    first = int(np.random.default_rng(seed).integers(len(ids)))
    shown = bar(progress, desc="pick", unit="mol", total=min(n, len(ids)))

    def listener(stage: str, done: int, total: int) -> None:
        if stage == "pick":
            show(shown, done, total)

    try:
        with _core.core_progress(listener):
            rows, similarities = _core.max_min_pick(fingerprints, n, first, threads, coefficient)
    finally:
        shown.close()
    return Picks([ids[r] for r in rows.tolist()], rows, similarities, seed)
