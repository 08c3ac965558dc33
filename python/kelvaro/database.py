"""One store opened for searching: ``with kelvaro.open(path) as db: db.similarity(query, 0.7)``."""

from __future__ import annotations

import concurrent.futures
import os
import threading
import time
from typing import Any, Dict, Iterator, List, Optional, Sequence, Tuple

import numpy as np

from . import _core
from ._pipeline import search_pipelined
from ._search_base import SearchBase, query_spec
from .analysis.diversity import Picks, max_min_pick
from .analysis.graph import BLOCK_ROWS, NeighbourBlock, Neighbours, neighbour_blocks
from .arguments import (
    DEFAULT_MODE,
    INT32_MAX,
    MODES,
    Metric,
    check_error_policy,
    check_k,
    check_metric,
    check_mode,
    check_threads,
    check_threshold,
    unique_ids,
)
from .deletion import DeleteReport, delete_from_store
from .errors import KelvaroError, NotClusteredError
from .fingerprints import FingerprintSpec, Pattern
from .queries import Query, QueryRows
from .results import Hits
from .sources import PathLike
from .substructure import StructureCache

__all__ = ["Database", "MODES", "Query"]


class Database(SearchBase):
    """An open store, ready to search. Use :func:`kelvaro.open`; the search methods are those of
    :class:`kelvaro.Searchable`.

    Searches release the interpreter lock, so one Database may be searched from several
    threads (``similarity_many`` and ``top_k_many`` do it for you).
    """

    def __init__(
        self, path: PathLike, mode: Optional[str] = None, spec: Optional[FingerprintSpec] = None,
        threads: Optional[int] = None,
    ) -> None:
        self.path = os.fspath(path)
        if not os.path.exists(self.path):
            raise FileNotFoundError(f"store not found: {self.path!r}")
        self.mode = check_mode(mode) if mode is not None else DEFAULT_MODE
        self.threads = threads
        self._engines: Dict[str, Any] = {}
        self._lock = threading.Lock()
        self._smiles_map_built = False
        self._ids: Optional[List[str]] = None
        self._closed = False
        self._executor: Optional[concurrent.futures.ThreadPoolExecutor] = None
        self._executor_size = 0
        self._given_spec = spec
        self._load()

    def _load(self) -> None:
        engine = self._engine(self.mode)
        self._unclustered = _core.store_state(self.path)["unclustered_bins"]
        store = engine.fp_store
        self.n_molecules: int = int(engine.num_mols)
        self.stored_bits: int = int(store.fp_bits_size)
        self.cluster_threshold: float = float(store.inner_clustering_threshold)
        self.fp_params_text: str = store.fp_params_json
        self.info_text: str = store.info
        self.id_max_chars: int = int(store.mol_id_max_chars)
        #: The fingerprint specification queries are made with (None for a foreign store).
        self.spec: Optional[FingerprintSpec] = query_spec(self.fp_params_text, self._given_spec, self.stored_bits,
                                                          "the store holds")
        self._rows = QueryRows(self.stored_bits, self.spec, self.path)
        # Only a pattern store has a molecule file (written by its build) worth reading.
        self._structure_cache = StructureCache(self._read_structures,
                                               self.path if isinstance(self.spec, Pattern) else None)

    # -- lifecycle -----------------------------------------------------------------------------
    def _engine(self, mode: Optional[str]) -> Any:
        engine = self._engines.get(self.mode if mode is None else mode)
        if engine is None:
            mode = self._mode(mode)  # an unknown mode is refused here, before anything opens
            with self._lock:
                if self._closed:
                    raise KelvaroError(f"the store {self.path!r} is closed")
                engine = self._engines.get(mode)
                if engine is None:
                    with _core.core_messages():
                        engine = _core.open_engine(self.path, mode)
                    self._engines[mode] = engine
        return engine

    def _pool(self, n_threads: int) -> concurrent.futures.ThreadPoolExecutor:
        """The search threads, kept between calls (started again when another count is asked)."""
        with self._lock:
            if self._executor is None or self._executor_size != n_threads:
                if self._executor is not None:
                    self._executor.shutdown(wait=True)
                self._executor = concurrent.futures.ThreadPoolExecutor(n_threads, thread_name_prefix="kelvaro-search")
                self._executor_size = n_threads
            return self._executor

    def close(self) -> None:
        """Releases the loaded fingerprints and the file. Closing twice is harmless."""
        with self._lock:
            self._closed = True
            engines, self._engines = self._engines, {}
            executor, self._executor = self._executor, None
        if executor is not None:
            executor.shutdown(wait=True)
        for engine in engines.values():
            engine.close()

    def __len__(self) -> int:
        return self.n_molecules

    def delete(self, ids: Sequence[str], *, errors: str = "report") -> DeleteReport:
        """Deletes the molecules of ``ids`` from the store (see :func:`kelvaro.delete`) and reopens
        it, so that the searches that follow never return them. Not to be called while other
        threads search this object."""
        strict = check_error_policy(errors) == "strict"
        wanted = unique_ids(ids)
        with self._lock:
            if self._closed:
                raise KelvaroError(f"the store {self.path!r} is closed")
            engines, self._engines = self._engines, {}
        for engine in engines.values():
            engine.close()
        self._smiles_map_built = False
        try:
            return delete_from_store(self.path, wanted, strict=strict)
        finally:
            self._load()

    def __repr__(self) -> str:
        spec = self.spec.describe() if self.spec else "unknown fingerprints"
        return f"<kelvaro.Database {self.path!r}: {self.n_molecules} molecules, {spec}>"

    # -- description ---------------------------------------------------------------------------
    def describe(self) -> Dict[str, Any]:
        """What the store holds: molecules, fingerprint spec, clustering, data columns ((name,
        "number" | "text") pairs), versions, file size."""
        return self._facts(
            molecules=self.n_molecules, layout={}, fp_params=self.fp_params_text, id_max_chars=self.id_max_chars,
            cluster_threshold=self.cluster_threshold, clustered=not self._unclustered,
            contents={"unclustered_bins": len(self._unclustered), "info": self.info_text,
                      "columns": _core.columns(self._engine(None).fp_store)},
            file_size=os.path.getsize(self.path),
        )

    # -- searching -----------------------------------------------------------------------------
    def _require_clustered(self) -> None:
        if self._unclustered:
            raise NotClusteredError(
                f"{self.path!r} has {len(self._unclustered)} popcount bins whose fingerprints are not clustered, "
                "so a search would miss them; run kelvaro.recluster(path) (command line: kelvaro recluster PATH)"
            )

    def _all_limit(self) -> int:
        return max(1, min(self.n_molecules, INT32_MAX))

    def _search_one(self, query: Query, threshold: float, limit: int, mode: str, metric: Metric) -> Hits:
        row = self._query_row(query)
        self._require_clustered()
        return Hits._from_core(_core.search(self._engine(mode), row, threshold, limit, metric), metric.label)

    def _explain_one(self, query: Query, threshold: float, limit: int, mode: str,
                     metric: Metric) -> Tuple[Hits, Dict[str, Any]]:
        row = self._query_row(query)
        self._require_clustered()
        explanation = _core.explain(self._engine(mode), row, threshold, limit, metric)
        hits = Hits._from_core(explanation.pop("hits"), metric.label)
        explanation["mode"] = mode
        explanation["metric"] = metric.label
        return hits, explanation

    def _search_many(self, queries: List[Query], threshold: float, limit: int, mode: str,
                     threads: Optional[int], metric: Metric) -> List[Hits]:
        n_threads = threads if threads is not None else (self.threads or os.cpu_count() or 1)
        check_threads(n_threads)  # the default given to kelvaro.open is checked when it is first used
        self._require_clustered()
        engine = self._engine(mode)  # load once before the threads start

        def search_rows(rows: List[np.ndarray]) -> List[Hits]:
            return [Hits._from_core(pairs, metric.label)
                    for pairs in _core.search_many(engine, rows, threshold, limit, metric)]

        pool = self._pool(n_threads - 1) if n_threads > 1 and len(queries) > 1 else None
        return search_pipelined(queries, self._query_row, search_rows, n_threads, pool)

    # -- lookups -------------------------------------------------------------------------------
    def _read_structures(self) -> Any:
        return _core.read_structures(self._engine(None).fp_store)

    def _structures(self) -> Any:
        return self._structure_cache

    def smiles(self, ids: Sequence[str]) -> List[str]:
        """Stored SMILES of each id, in order ('' for an id the store does not hold)."""
        store = self._engine(None).fp_store
        if not self._smiles_map_built:
            with _core.core_messages():
                store.build_mol_id_to_index_map()
            self._smiles_map_built = True
        return _core.smiles_for_ids(store, list(ids))

    @property
    def columns(self) -> List[Tuple[str, str]]:
        """The kept data columns: (name, "number" or "text") pairs, in order (empty for none)."""
        return [tuple(pair) for pair in self._engine(None).columns]  # type: ignore[misc]

    def _column_values(self, ids: List[str], names: List[str]) -> Dict[str, List[Any]]:
        return _core.column_values(self._engine(None), ids, names)

    def _stored_fingerprints(self, ids: List[str]) -> Tuple[np.ndarray, np.ndarray]:
        return _core.stored_fingerprints(self._engine(None).fp_store, ids)

    # -- stored fingerprints -------------------------------------------------------------------
    def ids(self) -> List[str]:
        """Ids of the stored molecules in store order (the rows of :meth:`neighbours` and :meth:`pick`)."""
        if self._ids is None:
            self._fingerprints_in_order()
        return list(self._ids)

    def _fingerprints_in_order(self, start: int = 0, count: Optional[int] = None) -> Tuple[List[str], np.ndarray]:
        """Ids and fingerprints (uint64 words, one row each) of the stored molecules from row
        ``start`` on (every one by default), in store order, read in blocks."""
        store = self._engine(None).fp_store
        if start == 0 and count is None:
            ids, words = _core.read_all_fingerprints(store)
            self._ids = ids  # read once: the open store's molecules do not change
            return list(ids), words
        stop = self.n_molecules if count is None else min(self.n_molecules, start + count)
        ids: List[str] = []
        blocks = []
        for first in range(start, stop, BLOCK_ROWS):
            block_ids, rows = _core.read_fingerprints(store, first, min(BLOCK_ROWS, stop - first))
            ids.extend(block_ids)
            blocks.append(rows)
        words = self.stored_bits // 64
        return ids, np.concatenate(blocks) if blocks else np.zeros((0, words), dtype=np.uint64)

    # -- analyses ------------------------------------------------------------------------------
    def _neighbour_arguments(self, threshold: Optional[float], k: Optional[int], metric: str, alpha: Optional[float],
                             beta: Optional[float], mode: Optional[str], threads: Optional[int]) -> Dict[str, Any]:
        k = None if k is None else check_k(k)
        threshold = check_threshold((0.7 if k is None else 0.0) if threshold is None else threshold)
        coefficient = check_metric(metric, alpha, beta)
        threads = check_threads(threads) or self.threads or os.cpu_count() or 1
        return dict(threshold=threshold, k=k, metric=coefficient, mode=self._mode(mode), threads=threads)

    def iter_neighbours(self, threshold: Optional[float] = None, *, k: Optional[int] = None,
                        each_pair_once: bool = False, include_self: bool = False, metric: str = "tanimoto",
                        alpha: Optional[float] = None, beta: Optional[float] = None, mode: Optional[str] = None,
                        threads: Optional[int] = None, progress: Optional[bool] = None) -> Iterator[NeighbourBlock]:
        """The rows of :meth:`neighbours` in blocks, in store order, each block's edges held only
        until the next: for edge lists larger than memory."""
        arguments = self._neighbour_arguments(threshold, k, metric, alpha, beta, mode, threads)
        return neighbour_blocks(self, include_self=include_self, each_pair_once=each_pair_once, progress=progress,
                                **arguments)[1]

    def _neighbour_stream(self, threshold: Optional[float] = None, *, k: Optional[int] = None,
                          each_pair_once: bool = False, include_self: bool = False, metric: str = "tanimoto",
                          alpha: Optional[float] = None, beta: Optional[float] = None, mode: Optional[str] = None,
                          threads: Optional[int] = None,
                          progress: Optional[bool] = None) -> Tuple[List[str], Iterator[NeighbourBlock]]:
        """The ids and the blocks of :meth:`iter_neighbours`."""
        arguments = self._neighbour_arguments(threshold, k, metric, alpha, beta, mode, threads)
        return neighbour_blocks(self, include_self=include_self, each_pair_once=each_pair_once, progress=progress,
                                **arguments)

    def neighbours(self, threshold: Optional[float] = None, *, k: Optional[int] = None, each_pair_once: bool = False,
                   include_self: bool = False, metric: str = "tanimoto", alpha: Optional[float] = None,
                   beta: Optional[float] = None, mode: Optional[str] = None, threads: Optional[int] = None,
                   progress: Optional[bool] = None) -> Neighbours:
        """The neighbour graph of the whole store: every stored molecule searched against the store.

        Without ``k``: every pair of similarity at least ``threshold`` (default 0.7); with ``k``:
        each molecule's ``k`` nearest at or above ``threshold`` (default 0), ties by id as
        :meth:`top_k`. A molecule is not its own neighbour unless ``include_self``;
        ``each_pair_once`` keeps each pair once, in the row of the earlier molecule (threshold
        searches of a symmetric coefficient only). As in every search of a store, molecules
        without a bit set are no one's neighbours.

        Returns :class:`kelvaro.Neighbours`: CSR arrays in store order with the ids alongside
        (``.matrix`` is the ``scipy.sparse.csr_matrix``, float32). The core searches on
        ``threads`` threads (default: one per core) without Python per pair; Ctrl-C stops it
        between slices of rows.
        """
        arguments = self._neighbour_arguments(threshold, k, metric, alpha, beta, mode, threads)
        started = time.perf_counter()
        ids, blocks = neighbour_blocks(self, include_self=include_self, each_pair_once=each_pair_once,
                                       progress=progress, **arguments)
        graph = Neighbours.from_blocks(blocks, ids, threshold=arguments["threshold"], k=arguments["k"],
                                       each_pair_once=each_pair_once, include_self=include_self,
                                       metric=arguments["metric"].label)
        graph.seconds = time.perf_counter() - started
        return graph

    def pick(self, n: int, *, seed: Optional[int] = None, metric: str = "tanimoto", alpha: Optional[float] = None,
             beta: Optional[float] = None, threads: Optional[int] = None, progress: Optional[bool] = None) -> Picks:
        """``n`` diverse molecules by MaxMin: the first is drawn by ``seed`` (a NumPy generator:
        the same seed, the same picks), every later one is the molecule whose highest similarity
        to the picked ones is lowest, ties by the lowest store row. All stored fingerprints are
        held in memory (8 bytes per 64 bits and molecule) and every pick scans them on
        ``threads`` threads. ``n`` above the store's size picks every molecule.
        """
        threads = check_threads(threads) or self.threads or os.cpu_count() or 1
        ids, fingerprints = self._fingerprints_in_order()
        return max_min_pick(ids, fingerprints, n, seed=seed, metric=metric, alpha=alpha, beta=beta, threads=threads,
                            progress=progress)
