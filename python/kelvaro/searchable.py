"""``Searchable``: what every collection that ``kelvaro.open`` returns can do.

A function written against this protocol serves one store (:class:`kelvaro.Database`) and a
sharded folder (:class:`kelvaro.ShardedDatabase`, searched here or on a Dask cluster) alike,
and gets the same hits from both for the same molecules::

    def analogs(db: kelvaro.Searchable, smiles: list[str]) -> kelvaro.Hits:
        return kelvaro.Hits.concat(db.top_k_many(smiles, k=10, threshold=0.5, smiles=True), smiles)

    with kelvaro.open(path) as db:           # a store file or a sharded folder
        table = analogs(db, ["CCO", "c1ccccc1O"]).to_pandas()
"""

from __future__ import annotations

from typing import Any, Dict, Iterable, Iterator, List, Optional, Protocol, Sequence, Tuple, Union, runtime_checkable

import numpy as np

from .fingerprints import FingerprintSpec
from .queries import Query
from .results import Hits
from .substructure import SubstructureHit, SubstructureHits

__all__ = ["Searchable"]


@runtime_checkable
class Searchable(Protocol):
    """A collection of molecules opened for similarity search (Tanimoto, Dice or Tversky) and,
    when its fingerprints are pattern fingerprints, substructure search.

    **Queries.** Every search method takes queries in any of these forms: a SMILES, an RDKit
    molecule, an ``ExplicitBitVect``, a NumPy row (packed ``uint8``, ``uint64`` words, or one
    0/1 value per bit), packed ``bytes``, or a text of '0'/'1' characters. SMILES and molecules
    are fingerprinted with :attr:`spec`. A query of another fingerprint length raises
    :class:`kelvaro.FingerprintMismatch` (never an empty result), a SMILES RDKit cannot parse
    raises ValueError, a value of no query form TypeError.

    **Arguments.** ``threshold`` is a number from 0 to 1 (TypeError for a non-number, ValueError
    for NaN or a value outside); ``k`` a whole number of at least 1; ``mode`` one of
    ``kelvaro.MODES`` or None for the collection's :attr:`mode`; ``threads`` a whole number of
    at least 1 or None for the collection's default. ``metric`` is the similarity coefficient:
    "tanimoto" (the default), "dice" (2c / (Q + P)) or "tversky" with ``alpha`` and ``beta``,
    finite numbers of at least 0, not both 0 (c / (c + alpha (Q - c) + beta (P - c)), where Q
    counts the query's bits, P the target's and c the common ones: alpha weighs the query's bits
    a target lacks, beta the target's bits the query lacks); ValueError for anything else. The
    scores' single-precision rounding is stated by :class:`kelvaro.arguments.Metric`.

    **Queries by stored id.** ``id=`` (``ids=`` for the ``_many`` forms) in place of a query
    searches with the stored fingerprint of that molecule, read from the file without RDKit (the
    molecule itself is among its hits); an id the collection does not hold raises
    :class:`kelvaro.UnknownIdError` (a KeyError).

    **Results.** A search returns :class:`kelvaro.Hits`, best first, ties ordered by id: the
    same hits, in the same order, whether the molecules sit in one store or are spread over
    shards. ``smiles=True`` adds each hit's stored SMILES; ``columns`` the kept data of
    :attr:`columns` as ``Hits.data`` and ``Hit.data`` (True: every column, a list: those; None,
    the default: none, and the exports stay as for a store without columns), looked up in one
    call for all hits of the call. ``Hits.metric`` names the coefficient
    ("tanimoto", "dice", "tversky(0.9,0.1)"), which the exports write in a ``metric`` column. Similarities are the shortest
    decimals of the core's single-precision values, so ``>= threshold`` holds for every hit.

    **Errors.** A collection holding fingerprints that were never clustered raises
    :class:`kelvaro.NotClusteredError` rather than miss them; a shard that cannot be searched
    raises :class:`kelvaro.ShardError` naming it, never a partial answer.

    **Lifetime and threads.** Use it as a context manager or call :meth:`close`, after which
    searches are refused. Searches release the interpreter lock; one collection may be
    searched from several threads at once (an HTTP service may share one between requests).
    """

    #: Where the collection lives: the store file, or the sharded database folder.
    path: str
    #: The fingerprint specification SMILES and molecules are fingerprinted with; None when the
    #: collection records none of this package's and none was given to ``kelvaro.open``, in
    #: which case only ready fingerprints can be searched.
    spec: Optional[FingerprintSpec]
    #: Bits of a stored fingerprint (the specification's bit count rounded up to a multiple of
    #: 64): a packed query row has ``stored_bits // 8`` bytes.
    stored_bits: int
    #: The search mode used when a call gives none ("memory", "memory-stepped" or "disk").
    mode: str

    def __len__(self) -> int:
        """The number of molecules held."""
        ...

    @property
    def columns(self) -> List[Tuple[str, str]]:
        """The kept data columns: (name, "number" or "text") pairs, in order (empty for none)."""
        ...

    def similarity(self, query: Query = None, threshold: float = 0.7, *, id: Optional[str] = None,
                   metric: str = "tanimoto", alpha: Optional[float] = None, beta: Optional[float] = None,
                   mode: Optional[str] = None, smiles: bool = False,
                   columns: Union[None, bool, Sequence[str]] = None, explain: bool = False) -> Any:
        """Every molecule whose similarity to ``query`` (the coefficient ``metric``) is at least
        ``threshold``, best first. With ``explain=True`` (a single store), ``(hits,
        explanation)``: the path the search planner chose and its counters."""
        ...

    def top_k(self, query: Query = None, k: int = 10, threshold: float = 0.0, *, id: Optional[str] = None,
              metric: str = "tanimoto", alpha: Optional[float] = None, beta: Optional[float] = None,
              mode: Optional[str] = None, smiles: bool = False,
              columns: Union[None, bool, Sequence[str]] = None, explain: bool = False) -> Any:
        """The ``k`` molecules most similar to ``query`` among those at or above ``threshold``,
        best first (fewer when fewer reach the threshold); ties at the k-th place go to the
        smallest ids. ``explain`` as for :meth:`similarity`."""
        ...

    def similarity_many(self, queries: Optional[Iterable[Query]] = None, threshold: float = 0.7, *,
                        ids: Optional[Iterable[str]] = None, metric: str = "tanimoto",
                        alpha: Optional[float] = None, beta: Optional[float] = None, mode: Optional[str] = None,
                        smiles: bool = False, columns: Union[None, bool, Sequence[str]] = None,
                        threads: Optional[int] = None) -> List[Hits]:
        """:meth:`similarity` of every query, one :class:`kelvaro.Hits` per query in query order,
        searched in parallel (``Hits.concat(results, names)`` makes one table). The first query
        that cannot be searched raises its error, and no result is returned. ``queries`` may be a
        store (:class:`kelvaro.Database`): its stored fingerprints, in its store order (their ids
        are ``queries.ids()``), made as this collection's (FingerprintMismatch otherwise)."""
        ...

    def top_k_many(self, queries: Optional[Iterable[Query]] = None, k: int = 10, threshold: float = 0.0, *,
                   ids: Optional[Iterable[str]] = None, metric: str = "tanimoto", alpha: Optional[float] = None,
                   beta: Optional[float] = None, mode: Optional[str] = None, smiles: bool = False,
                   columns: Union[None, bool, Sequence[str]] = None, threads: Optional[int] = None) -> List[Hits]:
        """:meth:`top_k` of every query, one :class:`kelvaro.Hits` per query in query order,
        searched in parallel; ``queries`` may be a store, as for :meth:`similarity_many`."""
        ...

    def substructure(self, query: Any, *, max_hits: Optional[int] = None, chirality: bool = False,
                     timeout: Optional[float] = None, threads: Optional[int] = None,
                     query_format: str = "smarts") -> SubstructureHits:
        """The molecules that contain ``query`` (a SMARTS; a SMILES molecule with
        ``query_format="smiles"``, whose pattern fingerprint screens more tightly; or an RDKit
        molecule) as a substructure: exactly those for which RDKit's ``HasSubstructMatch(query,
        useChirality=chirality)`` holds on the stored SMILES parsed by ``Chem.MolFromSmiles``,
        in id order, with their SMILES; at most ``max_hits``, within ``timeout`` seconds
        (``complete`` tells whether every candidate of the screen was verified), verified by
        ``threads`` RDKit threads (default: one per core). Only collections of pattern
        fingerprints (:class:`kelvaro.Pattern`) answer; others raise
        :class:`kelvaro.KelvaroError` saying how to build one."""
        ...

    def iter_substructure(self, query: Any, *, max_hits: Optional[int] = None, chirality: bool = False,
                          timeout: Optional[float] = None, threads: Optional[int] = None,
                          query_format: str = "smarts") -> Iterator[SubstructureHit]:
        """The hits of :meth:`substructure` as they are verified."""
        ...

    def fingerprint(self, query: Query) -> np.ndarray:
        """The packed row (``stored_bits // 8`` ``uint8``, first bit = most significant bit of
        byte 0) that ``query`` is searched with; raises what a search with it would raise."""
        ...

    def smiles(self, ids: Sequence[str]) -> List[str]:
        """The stored SMILES of each id, in order ('' for an id the collection does not hold)."""
        ...

    def data(self, ids: Sequence[str], columns: Union[None, bool, Sequence[str]] = True) -> List[Any]:
        """The kept data of each id, in order: a dict column -> value (None for a missing
        number), or None for an id the collection does not hold."""
        ...

    def stored_rows(self, ids: Sequence[str]) -> np.ndarray:
        """The stored fingerprints of ``ids``, one row of ``uint64`` words each (bit ``b`` under
        ``1 << (63 - b % 64)`` of word ``b // 64``); UnknownIdError for an id not held."""
        ...

    def lookup_rows(self, ids: Sequence[str]) -> Tuple[np.ndarray, np.ndarray]:
        """As :meth:`stored_rows` without raising: the rows (zeros for an id not held) and a bool
        array of the ids held."""
        ...

    def delete(self, ids: Sequence[str], *, errors: str = "report") -> Any:
        """Deletes the molecules of ``ids`` in one transaction (see :func:`kelvaro.delete`) and
        reopens the collection, so that later searches never return them."""
        ...

    def describe(self) -> Dict[str, Any]:
        """What the collection holds, as plain JSON-ready values. Always present: "path",
        "molecules", "fingerprint" (the specification's short form, or None), "fp_params",
        "stored_bits", "id_max_chars", "cluster_threshold", "clustered", "built_with_rdkit",
        "built_with_kelvaro", "kelvaro" (this package's version) and "file_size" (bytes);
        a sharded folder adds "shards", "molecules_per_shard" and "partitioning", a store
        "unclustered_bins" and "info"."""
        ...

    def close(self) -> None:
        """Releases the loaded fingerprints and the files. Closing twice is harmless."""
        ...

    def __enter__(self) -> Any:
        """Returns the collection itself."""
        ...

    def __exit__(self, *exc: Any) -> None:
        """Closes the collection."""
        ...
