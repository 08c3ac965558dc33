"""Searching a store: ``with kelvaro.open(path) as db: db.similarity(query, 0.7)``."""

from __future__ import annotations

import concurrent.futures
import math
import numbers
import os
import threading
from typing import Any, Dict, Iterable, List, Optional, Sequence

import numpy as np

from . import _core
from ._pipeline import search_pipelined
from ._version import __version__
from .errors import FingerprintMismatch, KelvaroError, NotClusteredError
from .fingerprints import FingerprintSpec, recorded_versions, spec_from_json
from .results import Hits
from .sources import PathLike

__all__ = ["open", "Database", "MODES", "Query"]

#: Search modes of the core: both memory modes load every fingerprint, "disk" only the clusters.
MODES = ("memory", "memory-stepped", "disk")
DEFAULT_MODE = "memory-stepped"
_INT32_MAX = 2**31 - 1

#: What a query may be: SMILES, RDKit molecule, ExplicitBitVect, NumPy row, packed bytes, or a
#: text of '0'/'1' characters.
Query = Any


def _check_threshold(threshold: Any) -> float:
    if isinstance(threshold, bool) or not isinstance(threshold, numbers.Real):
        raise TypeError(f"threshold must be a number between 0 and 1, got {threshold!r}")
    value = float(threshold)
    if math.isnan(value) or not 0.0 <= value <= 1.0:
        raise ValueError(f"threshold must be between 0 and 1, got {threshold!r}")
    return value


def _check_k(k: Any) -> int:
    if isinstance(k, bool) or not isinstance(k, numbers.Integral):
        raise TypeError(f"k must be a whole number of at least 1, got {k!r}")
    if k < 1:
        raise ValueError(f"k must be at least 1, got {k}")
    return int(min(int(k), _INT32_MAX))


def _check_mode(mode: str) -> str:
    if mode not in MODES:
        raise ValueError(f"unknown search mode {mode!r}; use one of {', '.join(MODES)}")
    return mode


class Database:
    """An open store, ready to search. Use :func:`kelvaro.open`.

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
        self.mode = _check_mode(mode) if mode is not None else DEFAULT_MODE
        self.threads = threads
        self._engines: Dict[str, Any] = {}
        self._lock = threading.Lock()
        self._smiles_map_built = False
        self._closed = False
        self._executor: Optional[concurrent.futures.ThreadPoolExecutor] = None
        self._executor_size = 0
        engine = self._engine(self.mode)
        self._unclustered = _core.store_state(self.path)["unclustered_bins"]
        store = engine.fp_store
        self.n_molecules: int = int(engine.num_mols)
        self.stored_bits: int = int(store.fp_bits_size)
        self.cluster_threshold: float = float(store.inner_clustering_threshold)
        self.fp_params_text: str = store.fp_params_json
        self.info_text: str = store.info
        self.id_max_chars: int = int(store.mol_id_max_chars)
        recorded = spec_from_json(self.fp_params_text)
        if spec is not None:
            if not isinstance(spec, FingerprintSpec):
                raise TypeError(f"spec must be a fingerprint specification, got {spec!r}")
            if recorded is not None:
                recorded.check_compatible(spec)
            elif spec.stored_bits != self.stored_bits:
                raise FingerprintMismatch(
                    f"{spec.describe()} makes {spec.stored_bits}-bit fingerprints; the store holds {self.stored_bits}"
                )
        #: The fingerprint specification queries are made with (None for a foreign store).
        self.spec: Optional[FingerprintSpec] = recorded or spec

    # -- lifecycle -----------------------------------------------------------------------------
    def _engine(self, mode: Optional[str]) -> Any:
        mode = self.mode if mode is None else _check_mode(mode)
        engine = self._engines.get(mode)
        if engine is None:
            with self._lock:
                if self._closed:
                    raise KelvaroError(f"the store {self.path!r} is closed")
                engine = self._engines.get(mode)
                if engine is None:
                    with _core.core_messages():
                        engine = _core.kelvaroLib.FPSearchEngineBase(self.path, mode)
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

    def __enter__(self) -> "Database":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __len__(self) -> int:
        return self.n_molecules

    def __repr__(self) -> str:
        spec = self.spec.describe() if self.spec else "unknown fingerprints"
        return f"<kelvaro.Database {self.path!r}: {self.n_molecules} molecules, {spec}>"

    # -- description ---------------------------------------------------------------------------
    def describe(self) -> Dict[str, Any]:
        """What the store holds: molecules, fingerprint spec, clustering, versions, file size."""
        versions = recorded_versions(self.fp_params_text)
        return {
            "path": self.path,
            "molecules": self.n_molecules,
            "fingerprint": self.spec.describe() if self.spec else None,
            "fp_params": self.fp_params_text,
            "stored_bits": self.stored_bits,
            "id_max_chars": self.id_max_chars,
            "cluster_threshold": float(repr(np.float32(self.cluster_threshold))),
            "clustered": not self._unclustered,
            "unclustered_bins": len(self._unclustered),
            "info": self.info_text,
            "built_with_rdkit": versions.get("rdkit"),
            "built_with_kelvaro": versions.get("kelvaro"),
            "kelvaro": __version__,
            "file_size": os.path.getsize(self.path),
        }

    # -- queries -------------------------------------------------------------------------------
    def fingerprint(self, query: Query) -> np.ndarray:
        """The packed row (``uint8``, first bit = most significant bit of byte 0) a query is searched with.

        Accepts a SMILES, an RDKit molecule, an ``ExplicitBitVect``, a NumPy row (packed
        ``uint8``, ``uint64`` words as the store keeps them, or one 0/1 value per bit), packed
        ``bytes``, or a text of '0'/'1' characters. Raises FingerprintMismatch for a
        fingerprint of another length and ValueError for a SMILES RDKit cannot parse.
        """
        nbytes = self.stored_bits // 8
        if isinstance(query, np.ndarray):
            return self._array_row(query)
        if isinstance(query, (bytes, bytearray, memoryview)):
            row = np.frombuffer(bytes(query), dtype=np.uint8)
            if row.size != nbytes:
                raise FingerprintMismatch(f"packed query has {row.size} bytes; the store's rows have {nbytes}")
            return row
        if isinstance(query, str):
            if query and not query.strip("01"):
                return self._bits_row(np.frombuffer(query.encode("ascii"), dtype=np.uint8) - ord("0"), "bit string")
            return self._mol_row(self._parse_smiles(query))
        if hasattr(query, "GetNumAtoms"):
            return self._mol_row(query)
        if hasattr(query, "GetNumBits") and hasattr(query, "ToBitString"):
            bits = np.frombuffer(query.ToBitString().encode("ascii"), dtype=np.uint8) - ord("0")
            return self._bits_row(bits, "ExplicitBitVect")
        raise TypeError(
            f"cannot search with a {type(query).__name__}; give a SMILES, an RDKit molecule, an "
            "ExplicitBitVect, a NumPy row, packed bytes or a '0'/'1' text"
        )

    @staticmethod
    def _parse_smiles(smiles: str) -> Any:
        from rdkit import Chem, RDLogger

        RDLogger.DisableLog("rdApp.*")
        try:
            mol = Chem.MolFromSmiles(smiles)
        finally:
            RDLogger.EnableLog("rdApp.*")
        if mol is None or not smiles.strip():
            raise ValueError(f"RDKit cannot parse the query SMILES {smiles!r}")
        return mol

    def _mol_row(self, mol: Any) -> np.ndarray:
        if self.spec is None:
            raise FingerprintMismatch(
                f"{self.path!r} records no fingerprint specification of this package, so molecules cannot be "
                "fingerprinted for it; search with ready fingerprints or open it with spec="
            )
        return self.spec.packed(mol)

    def _bits_row(self, bits: np.ndarray, what: str) -> np.ndarray:
        expected = {self.stored_bits}
        if self.spec is not None:
            expected.add(self.spec.n_bits)
        if bits.size not in expected:
            want = " or ".join(str(n) for n in sorted(expected))
            raise FingerprintMismatch(f"{what} query has {bits.size} bits; the store's fingerprints have {want}")
        if bits.size < self.stored_bits:
            bits = np.pad(bits, (0, self.stored_bits - bits.size))
        return np.packbits(bits)

    def _array_row(self, array: np.ndarray) -> np.ndarray:
        if array.ndim != 1:
            raise FingerprintMismatch(f"a query row must be one-dimensional, got shape {array.shape}")
        if array.dtype == np.uint8 and array.size == self.stored_bits // 8:
            return array
        if array.dtype == np.uint64:
            if array.size != self.stored_bits // 64:
                raise FingerprintMismatch(
                    f"uint64 query row has {array.size} words; the store's fingerprints have {self.stored_bits // 64}"
                )
            return array.astype(">u8").view(np.uint8)
        if array.dtype == np.bool_ or np.issubdtype(array.dtype, np.integer):
            if array.size in (self.stored_bits, self.spec.n_bits if self.spec else -1):
                if np.any((array != 0) & (array != 1)):
                    raise ValueError("a query row of one value per bit must hold only 0 and 1")
                return self._bits_row(array.astype(np.uint8), "NumPy")
        raise FingerprintMismatch(
            f"NumPy query of dtype {array.dtype} and length {array.size} fits none of the store's row forms: "
            f"{self.stored_bits // 8} packed uint8, {self.stored_bits // 64} uint64 words, or "
            f"{self.stored_bits} values of 0/1"
        )

    # -- searching -----------------------------------------------------------------------------
    def _require_clustered(self) -> None:
        if self._unclustered:
            raise NotClusteredError(
                f"{self.path!r} has {len(self._unclustered)} popcount bins whose fingerprints are not clustered, "
                "so a search would miss them; run kelvaro.recluster(path) (command line: kelvaro recluster PATH)"
            )

    def _run(self, row: np.ndarray, threshold: float, limit: int, mode: Optional[str]) -> Hits:
        return Hits._from_core(_core.search(self._engine(mode), row, threshold, limit))

    def _all_limit(self) -> int:
        return max(1, min(self.n_molecules, _INT32_MAX))

    def _with_smiles(self, hits: Hits, smiles: bool) -> Hits:
        if smiles:
            hits.smiles = self.smiles(hits.ids)
        return hits

    def similarity(
        self, query: Query, threshold: float = 0.7, *, mode: Optional[str] = None, smiles: bool = False
    ) -> Hits:
        """All molecules whose Tanimoto similarity to ``query`` is at least ``threshold``, best first.

        ``mode`` picks the search variant for this call ("memory", "memory-stepped", "disk");
        ``smiles=True`` adds the stored SMILES of the hits.
        """
        threshold = _check_threshold(threshold)
        row = self.fingerprint(query)
        self._require_clustered()
        return self._with_smiles(self._run(row, threshold, self._all_limit(), mode), smiles)

    def top_k(
        self, query: Query, k: int = 10, threshold: float = 0.0, *, mode: Optional[str] = None,
        smiles: bool = False,
    ) -> Hits:
        """The ``k`` molecules most similar to ``query`` (at least ``threshold``), best first."""
        k = _check_k(k)
        threshold = _check_threshold(threshold)
        row = self.fingerprint(query)
        self._require_clustered()
        return self._with_smiles(self._run(row, threshold, k, mode), smiles)

    def _many(self, queries: Iterable[Query], threshold: float, limit: int, mode: Optional[str],
              smiles: bool, threads: Optional[int]) -> List[Hits]:
        queries = list(queries)
        n_threads = threads if threads is not None else (self.threads or os.cpu_count() or 1)
        if isinstance(n_threads, bool) or not isinstance(n_threads, int) or n_threads < 1:
            raise ValueError(f"threads must be at least 1, got {n_threads!r}")
        self._require_clustered()
        engine = self._engine(mode)  # load once before the threads start

        def search_rows(rows: List[np.ndarray]) -> List[Hits]:
            return [Hits._from_core(pairs) for pairs in _core.search_many(engine, rows, threshold, limit)]

        pool = self._pool(n_threads - 1) if n_threads > 1 and len(queries) > 1 else None
        results = search_pipelined(queries, self.fingerprint, search_rows, n_threads, pool)
        if smiles:
            everything = self.smiles([i for hits in results for i in hits.ids])
            start = 0
            for hits in results:
                hits.smiles = everything[start : start + len(hits)]
                start += len(hits)
        return results

    def similarity_many(
        self, queries: Iterable[Query], threshold: float = 0.7, *, mode: Optional[str] = None,
        smiles: bool = False, threads: Optional[int] = None,
    ) -> List[Hits]:
        """:meth:`similarity` for every query, searched by ``threads`` threads (default: one per core).

        Returns one :class:`Hits` per query, in query order (``Hits.concat`` makes one table).
        """
        threshold = _check_threshold(threshold)
        return self._many(queries, threshold, self._all_limit(), mode, smiles, threads)

    def top_k_many(
        self, queries: Iterable[Query], k: int = 10, threshold: float = 0.0, *, mode: Optional[str] = None,
        smiles: bool = False, threads: Optional[int] = None,
    ) -> List[Hits]:
        """:meth:`top_k` for every query, searched by ``threads`` threads (default: one per core)."""
        k = _check_k(k)
        threshold = _check_threshold(threshold)
        return self._many(queries, threshold, k, mode, smiles, threads)

    # -- lookups -------------------------------------------------------------------------------
    def smiles(self, ids: Sequence[str]) -> List[str]:
        """Stored SMILES of each id, in order ('' for an id the store does not hold)."""
        store = self._engine(None).fp_store
        if not self._smiles_map_built:
            with _core.core_messages():
                store.build_mol_id_to_index_map()
            self._smiles_map_built = True
        return _core.smiles_for_ids(store, list(ids))


def open(  # noqa: A001 - the package's entry point mirrors the builtin's name on purpose
    path: PathLike, mode: Optional[str] = None, *, spec: Optional[FingerprintSpec] = None,
    threads: Optional[int] = None, client: Any = None, replicate: bool = False,
) -> Any:
    """Opens the store at ``path`` for searching; use it as a context manager.

    ``mode`` is the default search variant ("memory-stepped" when not given; any call can
    pick another). ``spec`` is needed only to search a store that records no fingerprint
    specification of this package with SMILES or molecules. ``threads`` is the default of
    ``similarity_many``/``top_k_many``.

    A folder made by :func:`kelvaro.build_sharded` opens as a
    :class:`kelvaro.sharded.ShardedDatabase` with the same search methods; with ``client`` (a
    ``distributed.Client`` or a scheduler address) its shards are searched on that Dask cluster,
    each by one worker, or with ``replicate=True`` by every worker, each taking a share of the queries.
    """
    # -- sharded databases (kelvaro.sharded) --
    if client is not None or os.path.isdir(os.fspath(path)):
        from .sharded import ShardedDatabase

        return ShardedDatabase(path, mode=mode, client=client, threads=threads, spec=spec, replicate=replicate)
    # --
    if replicate:
        raise ValueError("replicate applies to a sharded database on a Dask cluster, not to one store")
    return Database(path, mode, spec, threads)
