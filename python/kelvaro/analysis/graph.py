"""The neighbour graph of a whole store: every stored molecule searched against the store by the
core's exact threshold or top-k search, on the core's threads, a block of rows per call."""

from __future__ import annotations

import csv
import os
import tempfile
import zipfile
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Iterator, List, Optional, TextIO, Tuple

import numpy as np

from .. import _core
from .._progress import bar, show
from ..arguments import Metric
from ..errors import KelvaroError
from ..sources import PathLike

if TYPE_CHECKING:
    from ..database import Database

__all__ = ["Neighbours", "NeighbourBlock", "neighbour_blocks", "EDGE_FORMATS", "write_graph", "SPILL_BYTES"]

#: Store rows searched per call of the core (their fingerprints are read from the file first).
BLOCK_ROWS = 65536
EDGE_FORMATS = ("npz", "csv", "tsv")
#: Bytes of edges (columns and similarities) :func:`write_graph` holds in memory before it moves
#: them to a temporary file.
SPILL_BYTES = 256 << 20


@dataclass
class NeighbourBlock:
    """Rows ``first`` to ``first + len(counts)`` of a neighbour matrix: ``counts[i]`` neighbours
    of row ``first + i``, their columns (store rows, ascending) and similarities back to back."""

    first: int
    counts: np.ndarray
    columns: np.ndarray
    similarities: np.ndarray

    def rows(self) -> np.ndarray:
        """The row of every edge of the block."""
        return np.repeat(np.arange(self.first, self.first + len(self.counts), dtype=np.int64), self.counts)


def symmetric_metric(metric: Metric) -> bool:
    """Whether the coefficient gives a pair the same similarity both ways."""
    return metric.name != "tversky" or metric.alpha == metric.beta


def check_pairs_once(k: Optional[int], each_pair_once: bool, metric: Metric) -> None:
    """Refuses each pair once where a pair's two directions differ: k nearest, or an asymmetric coefficient."""
    if each_pair_once and k is not None:
        raise ValueError("each_pair_once applies to threshold searches: the k nearest of each molecule are directed")
    if each_pair_once and not symmetric_metric(metric):
        raise ValueError(f"each_pair_once needs a symmetric coefficient; {metric.label} scores a pair "
                         "differently each way")


def neighbour_blocks(db: "Database", *, threshold: float, k: Optional[int], include_self: bool,
                     each_pair_once: bool, metric: Metric, threads: int, mode: str,
                     progress: Optional[bool] = None) -> Tuple[List[str], Iterator[NeighbourBlock]]:
    """The ids of ``db`` in store order and its neighbour matrix (checked arguments) block by
    block, in row order. Reads the stored fingerprints now and holds them once in store order
    while the blocks are made, with the edges of one block; Ctrl-C stops between slices of rows."""
    check_pairs_once(k, each_pair_once, metric)
    db._require_clustered()
    engine = db._engine(mode)
    ids, fingerprints = db._fingerprints_in_order()
    columns = _core.store_rows(ids)
    return ids, _blocks(engine, fingerprints, columns, threshold=threshold, k=k, include_self=include_self,
                        each_pair_once=each_pair_once, metric=metric, threads=threads, progress=progress)


def _blocks(engine: Any, fingerprints: np.ndarray, columns: Any, *, threshold: float, k: Optional[int],
            include_self: bool, each_pair_once: bool, metric: Metric, threads: int,
            progress: Optional[bool]) -> Iterator[NeighbourBlock]:
    total = len(fingerprints)
    block_rows = BLOCK_ROWS
    shown = bar(progress, desc="neighbours", unit="mol", total=total)

    def listener(stage: str, done: int, stage_total: int) -> None:
        if stage == "neighbours":
            show(shown, done, stage_total)

    try:
        with _core.core_progress(listener):
            for first in range(0, total, block_rows):
                counts, cols, sims, done = _core.neighbour_rows(
                    engine, fingerprints[first:first + block_rows], first, columns, threshold=threshold, k=0 if k is None else k,
                    exclude_self=not include_self, each_pair_once=each_pair_once, threads=threads,
                    progress_before=first, progress_total=total, metric=metric)
                yield NeighbourBlock(first, counts, cols, sims)
    finally:
        shown.close()


@dataclass
class Neighbours:
    """The neighbour graph of a store: row ``i`` of the CSR arrays holds the neighbours of the
    molecule ``ids[i]`` (store order), as columns into ``ids`` in ascending order, with their
    similarities (float32, the core's single-precision scores).

    ``threshold``: the lowest similarity kept; ``k``: each row's k nearest (ties by id, as
    ``top_k``), None for every neighbour at or above the threshold; ``each_pair_once``: only
    columns after the row (the upper triangle), else both directions; ``include_self``: a
    molecule is its own neighbour.
    """

    indptr: np.ndarray
    indices: np.ndarray
    similarities: np.ndarray
    ids: List[str]
    threshold: float
    k: Optional[int] = None
    each_pair_once: bool = False
    include_self: bool = False
    metric: str = "tanimoto"
    seconds: float = field(default=0.0, compare=False)

    @classmethod
    def from_blocks(cls, blocks: Iterator[NeighbourBlock], ids: List[str], **facts: Any) -> "Neighbours":
        counts: List[np.ndarray] = []
        columns: List[np.ndarray] = []
        similarities: List[np.ndarray] = []
        for block in blocks:
            counts.append(block.counts)
            columns.append(block.columns)
            similarities.append(block.similarities)
        indptr = np.zeros(len(ids) + 1, dtype=np.int64)
        if counts:
            np.cumsum(np.concatenate(counts), out=indptr[1:])
        return cls(indptr, _joined(columns, np.int32), _joined(similarities, np.float32), ids, **facts)

    def __len__(self) -> int:
        return len(self.ids)

    @property
    def n_pairs(self) -> int:
        """Edges held (a pair kept both ways counts twice)."""
        return int(self.indptr[-1])

    @property
    def matrix(self) -> Any:
        """The graph as a ``scipy.sparse.csr_matrix`` (float32, len(ids) x len(ids)); needs SciPy."""
        try:
            from scipy.sparse import csr_matrix
        except ImportError:
            raise KelvaroError("Neighbours.matrix needs SciPy (Debian: apt install python3-scipy)") from None
        n = len(self.ids)
        return csr_matrix((self.similarities, self.indices, self.indptr), shape=(n, n))

    def rows(self) -> np.ndarray:
        """The row of every edge."""
        return np.repeat(np.arange(len(self.ids), dtype=np.int64), np.diff(self.indptr))

    def edges(self) -> Iterator[Tuple[str, str, float]]:
        """(id, neighbour id, similarity) of every edge, row by row."""
        ids = self.ids
        for row, column, similarity in zip(self.rows(), self.indices, self.similarities):
            yield ids[row], ids[column], float(similarity)

    def symmetric(self) -> "Neighbours":
        """The graph with every pair in both directions (itself when it already is)."""
        if not self.each_pair_once:
            return self
        n = len(self.ids)
        rows = self.rows()
        all_rows = np.concatenate([rows, self.indices.astype(np.int64)])
        all_cols = np.concatenate([self.indices.astype(np.int64), rows])
        all_sims = np.concatenate([self.similarities, self.similarities])
        order = np.lexsort((all_cols, all_rows))
        indptr = np.zeros(n + 1, dtype=np.int64)
        np.cumsum(np.bincount(all_rows, minlength=n), out=indptr[1:])
        return Neighbours(indptr, all_cols[order].astype(np.int32), all_sims[order], self.ids, self.threshold,
                          self.k, False, self.include_self, self.metric, self.seconds)

    def write(self, path: PathLike, format: Optional[str] = None) -> None:
        """Writes the graph: "npz" (readable by ``scipy.sparse.load_npz``, with the ids in the
        array ``ids``; :meth:`load` reads it back) or a "csv"/"tsv" edge list (id_a, id_b,
        similarity); the format defaults to the file's extension."""
        format = edge_format(path, format)
        if format == "npz":
            _write_npz(path, self.ids, self.indptr, self.indices, self.similarities)
            return
        with open(path, "w", newline="", encoding="utf-8") as out:
            write_edges(out, self.ids, [NeighbourBlock(0, np.diff(self.indptr), self.indices, self.similarities)],
                        format)

    @classmethod
    def load(cls, path: PathLike) -> "Neighbours":
        """A graph written by :meth:`write` as npz (the facts not kept there are left at their defaults)."""
        with np.load(os.fspath(path), allow_pickle=False) as data:
            return cls(data["indptr"].astype(np.int64), data["indices"].astype(np.int32),
                       data["data"].astype(np.float32), [str(i) for i in data["ids"]], threshold=0.0)


def _joined(parts: List[np.ndarray], dtype: Any) -> np.ndarray:
    return np.concatenate(parts).astype(dtype, copy=False) if parts else np.zeros(0, dtype=dtype)


def edge_format(path: PathLike, format: Optional[str]) -> str:
    """The edge file format: ``format``, else from the extension (.npz, .tsv; otherwise csv)."""
    if format is None:
        ext = os.path.splitext(os.fspath(path))[1].lower()
        format = {".npz": "npz", ".tsv": "tsv"}.get(ext, "csv")
    if format not in EDGE_FORMATS:
        raise ValueError(f"format must be one of {', '.join(map(repr, EDGE_FORMATS))}, got {format!r}")
    return format


def write_edges(out: TextIO, ids: List[str], blocks: Any, format: str) -> int:
    """Writes the edges of the blocks as a csv or tsv edge list with a header; returns their number."""
    writer = csv.writer(out, delimiter="\t" if format == "tsv" else ",", lineterminator="\n")
    writer.writerow(["id_a", "id_b", "similarity"])
    written = 0
    for block in blocks:
        rows = block.rows()
        # The shortest decimal of each single-precision similarity, as the hit tables write them.
        for row, column, similarity in zip(rows.tolist(), block.columns.tolist(), block.similarities):
            writer.writerow([ids[row], ids[column], repr(similarity)])
        written += len(rows)
    return written


def _write_npz(path: PathLike, ids: List[str], indptr: np.ndarray, indices: np.ndarray, data: np.ndarray) -> None:
    """The CSR arrays as ``scipy.sparse.save_npz`` writes them (compressed), with the ids; each
    array is written in pieces, so a memory-mapped one is never read whole into memory."""
    n = len(ids)
    arrays = {"format": np.array("csr"), "shape": np.array([n, n], dtype=np.int64), "indptr": indptr,
              "indices": indices, "data": data, "ids": np.array(ids, dtype=str)}
    with zipfile.ZipFile(os.fspath(path), mode="w", compression=zipfile.ZIP_DEFLATED, allowZip64=True) as archive:
        for name, array in arrays.items():
            with archive.open(name + ".npy", "w", force_zip64=True) as out:
                np.lib.format.write_array(out, np.asanyarray(array), allow_pickle=False)


class _EdgeSpill:
    """The columns and similarities of a graph's blocks, in row order: held in memory up to
    ``limit`` bytes, then appended to two files in a temporary folder."""

    def __init__(self, limit: int, folder: Optional[str]) -> None:
        self.limit = limit
        self.folder = folder
        self.held: List[Tuple[np.ndarray, np.ndarray]] = []
        self.held_bytes = 0
        self.spill: Optional[tempfile.TemporaryDirectory] = None
        self.edges = 0

    def add(self, columns: np.ndarray, similarities: np.ndarray) -> None:
        self.held.append((np.asarray(columns, dtype=np.int32), np.asarray(similarities, dtype=np.float32)))
        self.held_bytes += columns.nbytes + similarities.nbytes
        self.edges += len(columns)
        if self.held_bytes > self.limit:
            self._flush()

    def _file(self, name: str) -> str:
        assert self.spill is not None
        return os.path.join(self.spill.name, name)

    def _flush(self) -> None:
        if self.spill is None:
            self.spill = tempfile.TemporaryDirectory(prefix="kelvaro-graph-", dir=self.folder)
        with open(self._file("indices"), "ab") as indices, open(self._file("data"), "ab") as data:
            for columns, similarities in self.held:
                columns.tofile(indices)
                similarities.tofile(data)
        self.held, self.held_bytes = [], 0

    def arrays(self) -> Tuple[np.ndarray, np.ndarray]:
        """All columns and similarities: in memory, or mapped from the spill files."""
        if self.spill is None:
            return _joined([c for c, _ in self.held], np.int32), _joined([s for _, s in self.held], np.float32)
        self._flush()
        if self.edges == 0:
            return np.zeros(0, dtype=np.int32), np.zeros(0, dtype=np.float32)
        return (np.memmap(self._file("indices"), dtype=np.int32, mode="r", shape=(self.edges,)),
                np.memmap(self._file("data"), dtype=np.float32, mode="r", shape=(self.edges,)))

    def close(self) -> None:
        if self.spill is not None:
            self.spill.cleanup()
            self.spill = None


def write_graph(path: PathLike, ids: List[str], blocks: Iterator[NeighbourBlock], *, format: Optional[str] = None,
                spill_bytes: int = SPILL_BYTES, spill_dir: Optional[PathLike] = None) -> int:
    """Writes a neighbour graph given block by block in row order (``iter_neighbours``) as
    :meth:`Neighbours.write` writes it; returns the number of edges. An edge list is streamed;
    for npz, the edges are held in memory up to ``spill_bytes`` bytes (8 per edge), past that
    they go to a temporary folder in ``spill_dir`` (default: the output's folder) and the CSR
    arrays are written from there, so memory holds one row pointer per molecule and a few
    blocks at a time, whatever the graph's size."""
    format = edge_format(path, format)
    if format != "npz":
        with open(path, "w", newline="", encoding="utf-8") as out:
            return write_edges(out, ids, blocks, format)
    if spill_bytes < 0:
        raise ValueError(f"spill_bytes must not be negative, got {spill_bytes}")
    folder = os.fspath(spill_dir) if spill_dir is not None else (os.path.dirname(os.path.abspath(os.fspath(path))))
    counts: List[np.ndarray] = []
    edges = _EdgeSpill(spill_bytes, folder)
    try:
        for block in blocks:
            counts.append(np.asarray(block.counts, dtype=np.int64))
            edges.add(block.columns, block.similarities)
        indptr = np.zeros(len(ids) + 1, dtype=np.int64)
        if counts:
            np.cumsum(np.concatenate(counts), out=indptr[1:])
        if indptr[-1] != edges.edges:
            raise KelvaroError(f"the blocks hold {edges.edges} edges for row counts of {indptr[-1]}")
        indices, similarities = edges.arrays()
        _write_npz(path, ids, indptr, indices, similarities)
        del indices, similarities
        return edges.edges
    finally:
        edges.close()
