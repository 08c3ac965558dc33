"""What one store and a sharded folder share when opened for searching: the search methods'
argument checks and order of work, query conversion, SMILES of the hits, the facts of
``describe``. Each class supplies how it searches (``_search_one``, ``_search_many``), its
SMILES lookup and its own facts.
"""

from __future__ import annotations

import time
from typing import Any, Callable, Dict, Iterable, Iterator, List, Optional, Sequence, Tuple, Union

import numpy as np

from ._version import __version__
from .arguments import Metric, check_k, check_metric, check_mode, check_threads, check_threshold
from .errors import FingerprintMismatch, KelvaroError, UnknownIdError
from .fingerprints import FingerprintSpec, recorded_versions, spec_from_json
from .queries import Query, QueryRows, parse_smiles
from .results import Hits
from .substructure import (
    SCREEN,
    Progress,
    SubstructureHit,
    SubstructureHits,
    check_max_hits,
    check_pattern_spec,
    check_timeout,
    query_molecule,
    query_row,
    verify,
)

__all__ = ["SearchBase", "query_spec", "Columns"]

#: Which kept data columns a search returns with its hits: None or False (none), True (all), or
#: a list of column names.
Columns = Union[None, bool, Sequence[str]]


def query_spec(fp_params: str, given: Optional[FingerprintSpec], stored_bits: int,
               held: str) -> Optional[FingerprintSpec]:
    """The specification a collection's queries are fingerprinted with: the one its
    ``fp_params`` record (``given`` must then make the same fingerprints), else ``given``, whose
    width must be ``stored_bits``; ``held`` says what holds the fingerprints in a message
    ("the store holds")."""
    recorded = spec_from_json(fp_params)
    if given is not None:
        if not isinstance(given, FingerprintSpec):
            raise TypeError(f"spec must be a fingerprint specification, got {given!r}")
        if recorded is not None:
            recorded.check_compatible(given)
        elif given.stored_bits != stored_bits:
            raise FingerprintMismatch(
                f"{given.describe()} makes {given.stored_bits}-bit fingerprints; {held} {stored_bits}"
            )
    return recorded or given


class SearchBase:
    """The search methods of :class:`kelvaro.Searchable` over two hooks.

    A subclass sets ``path``, ``mode``, ``spec``, ``stored_bits`` and ``_rows`` (its
    :class:`QueryRows`) and implements ``_search_one``, ``_search_many``, ``_all_limit``,
    ``smiles``, ``describe``, ``close`` and ``__len__``. The search methods check every
    argument before any query is converted, so a bad argument is reported the same way by
    every collection.
    """

    path: str
    mode: str
    spec: Optional[FingerprintSpec]
    stored_bits: int
    _rows: QueryRows

    # -- hooks -----------------------------------------------------------------------------------
    def _search_one(self, query: Query, threshold: float, limit: int, mode: str, metric: Metric) -> Hits:
        """The hits of one query, at most ``limit`` of them."""
        raise NotImplementedError

    def _search_many(self, queries: List[Query], threshold: float, limit: int, mode: str,
                     threads: Optional[int], metric: Metric) -> List[Hits]:
        """The hits of each query, at most ``limit`` each, on up to ``threads`` threads (None:
        the collection's default)."""
        raise NotImplementedError

    def _all_limit(self) -> int:
        """The limit that means every hit."""
        raise NotImplementedError

    def _explain_one(self, query: Query, threshold: float, limit: int, mode: str,
                     metric: Metric) -> Tuple[Hits, Dict[str, Any]]:
        """The hits of one query and what the search did (see :meth:`similarity`'s ``explain``)."""
        raise KelvaroError(f"explain=True searches one store; {self.path!r} is not one")

    def smiles(self, ids: Sequence[str]) -> List[str]:
        """Stored SMILES of each id, in order ('' for an id the collection does not hold)."""
        raise NotImplementedError

    @property
    def columns(self) -> List[Tuple[str, str]]:
        """The kept data columns: (name, "number" or "text") pairs, in order."""
        raise NotImplementedError

    def _column_values(self, ids: List[str], names: List[str]) -> Dict[str, List[Any]]:
        """Column name -> one value per id (None for an id not held), in one lookup per store."""
        raise NotImplementedError

    def _stored_fingerprints(self, ids: List[str]) -> Tuple[np.ndarray, np.ndarray]:
        """The stored rows of ids as uint64 words (zeros for an id not held) and which are held."""
        raise NotImplementedError

    def close(self) -> None:
        raise NotImplementedError

    # -- context ---------------------------------------------------------------------------------
    def __enter__(self) -> Any:
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    # -- queries ---------------------------------------------------------------------------------
    def fingerprint(self, query: Query) -> np.ndarray:
        """The packed row (``uint8``, first bit = most significant bit of byte 0) a query is searched with.

        Accepts a SMILES, an RDKit molecule, an ``ExplicitBitVect``, a NumPy row (packed
        ``uint8``, ``uint64`` words as the store keeps them, or one 0/1 value per bit), packed
        ``bytes``, or a text of '0'/'1' characters. Raises FingerprintMismatch for a
        fingerprint of another length and ValueError for a SMILES RDKit cannot parse.
        """
        return self._query_row(query)

    def _query_row(self, query: Query) -> np.ndarray:
        # Every search converts its queries through this one method.
        return self._rows(query)

    @staticmethod
    def _parse_smiles(smiles: str) -> Any:
        return parse_smiles(smiles)

    def _mode(self, mode: Optional[str]) -> str:
        return self.mode if mode is None else check_mode(mode)

    def stored_rows(self, ids: Sequence[str]) -> np.ndarray:
        """The stored fingerprints of ``ids`` as ``uint64`` words, one row per id (bit ``b`` in word
        ``b // 64`` under the mask ``1 << (63 - b % 64)``), read from the file without RDKit; a
        search with such a row is a search by the stored molecule. Raises
        :class:`kelvaro.UnknownIdError` naming the ids the collection does not hold."""
        ids = list(ids)
        rows, found = self.lookup_rows(ids)
        missing = [mol_id for mol_id, held in zip(ids, found) if not held]
        if missing:
            raise UnknownIdError.naming(self.path, missing)
        return rows

    def lookup_rows(self, ids: Sequence[str]) -> Tuple[np.ndarray, np.ndarray]:
        """As :meth:`stored_rows`, without raising: the rows (zeros for an id not held) and a bool
        array of the ids held."""
        ids = list(ids)
        for mol_id in ids:
            if not isinstance(mol_id, str):
                raise TypeError(f"a molecule id is a str, got {mol_id!r}")
        return self._stored_fingerprints(ids)

    def _one_query(self, query: Query, mol_id: Optional[str]) -> Query:
        """The query of a search given a structure or fingerprint (``query``) or a stored id."""
        if mol_id is None:
            if query is None:
                raise TypeError("give a query (SMILES, molecule or fingerprint) or id= of a stored molecule")
            return query
        if query is not None:
            raise TypeError("give either a query or id=, not both")
        return self.stored_rows([mol_id])[0]

    def _many_queries(self, queries: Optional[Iterable[Query]], ids: Optional[Iterable[str]]) -> List[Query]:
        if ids is None:
            if queries is None:
                raise TypeError("give queries (SMILES, molecules or fingerprints) or ids= of stored molecules")
            return list(queries)
        if queries is not None:
            raise TypeError("give either queries or ids=, not both")
        if isinstance(ids, str):
            raise TypeError("ids is a list of molecule ids, got a str")
        return list(self.stored_rows(list(ids)))

    def _data_names(self, columns: Columns) -> Optional[List[str]]:
        """The data columns asked for (None: none), checked against the collection's."""
        if columns is None or columns is False:
            return None
        declared = [name for name, _ in self.columns]
        if columns is True:
            return declared
        if isinstance(columns, str) or not isinstance(columns, Iterable):
            raise TypeError(f"columns is True (all), None (none) or a list of column names, got {columns!r}")
        names = list(columns)
        unknown = [name for name in names if name not in declared]
        if unknown:
            held = ", ".join(declared) if declared else "none"
            raise ValueError(f"{self.path!r} keeps no column {', '.join(repr(n) for n in unknown)} "
                             f"(its columns: {held})")
        return names

    # -- searching -------------------------------------------------------------------------------
    def similarity(self, query: Query = None, threshold: float = 0.7, *, id: Optional[str] = None,
                   metric: str = "tanimoto", alpha: Optional[float] = None, beta: Optional[float] = None,
                   mode: Optional[str] = None, smiles: bool = False, columns: Columns = None,
                   explain: bool = False) -> Union[Hits, Tuple[Hits, Dict[str, Any]]]:
        """All molecules whose similarity to ``query`` is at least ``threshold``, best first.

        ``metric`` is "tanimoto", "dice" or "tversky" (with weights ``alpha`` and ``beta``, see
        :class:`kelvaro.Searchable`); ``mode`` picks the search variant for this call ("memory",
        "memory-stepped", "disk"); ``smiles=True`` adds the stored SMILES of the hits;
        ``columns`` the kept data (True: every column, or a list of names) as ``Hits.data``.
        ``id=`` searches with the stored fingerprint of that molecule instead of a ``query``
        (the molecule itself is among its hits); an id the collection does not hold raises
        :class:`kelvaro.UnknownIdError`. ``explain=True`` (one store only) returns ``(hits, explanation)``: the path the planner
        chose ("index", "scan", "index+scan" or "none") and the search's counters (bins read and
        scanned in order, clusters bounded and opened, members compared, member words read from
        the file), with the mode and the coefficient's label.
        """
        threshold = check_threshold(threshold)
        coefficient = check_metric(metric, alpha, beta)
        mode = self._mode(mode)
        names = self._data_names(columns)
        return self._searched(self._one_query(query, id), threshold, self._all_limit(), mode, coefficient, smiles,
                              names, explain)

    def top_k(self, query: Query = None, k: int = 10, threshold: float = 0.0, *, id: Optional[str] = None,
              metric: str = "tanimoto", alpha: Optional[float] = None, beta: Optional[float] = None,
              mode: Optional[str] = None, smiles: bool = False, columns: Columns = None,
              explain: bool = False) -> Union[Hits, Tuple[Hits, Dict[str, Any]]]:
        """The ``k`` molecules most similar to ``query`` (at least ``threshold``), best first;
        ``id``, ``metric``, ``columns`` and ``explain`` as for :meth:`similarity`."""
        k = check_k(k)
        threshold = check_threshold(threshold)
        coefficient = check_metric(metric, alpha, beta)
        mode = self._mode(mode)
        names = self._data_names(columns)
        return self._searched(self._one_query(query, id), threshold, k, mode, coefficient, smiles, names, explain)

    def _searched(self, query: Query, threshold: float, limit: int, mode: str, metric: Metric, smiles: bool,
                  names: Optional[List[str]], explain: bool) -> Union[Hits, Tuple[Hits, Dict[str, Any]]]:
        if explain:
            hits, explanation = self._explain_one(query, threshold, limit, mode, metric)
        else:
            hits = self._search_one(query, threshold, limit, mode, metric)
        hits = self._with_data(self._with_smiles([hits], smiles), names)[0]
        return (hits, explanation) if explain else hits

    def _fingerprints_in_order(self, start: int = 0, count: Optional[int] = None) -> Tuple[List[str], np.ndarray]:
        """Ids and fingerprint words of the stored molecules in store order (one store only)."""
        raise KelvaroError(f"{self.path!r} is not one store: only a store file serves as a query set")

    def _queries_of(self, queries: Any) -> Optional[Iterable[Query]]:
        """The queries of a ``*_many`` call: a collection given as the query set stands for its
        stored fingerprints, used as stored, in store order (its ids are ``queries.ids()``)."""
        if not isinstance(queries, SearchBase):
            return queries
        if queries.stored_bits != self.stored_bits:
            raise FingerprintMismatch(f"{queries.path!r} holds {queries.stored_bits}-bit fingerprints, "
                                      f"{self.path!r} {self.stored_bits}-bit ones")
        if self.spec is not None and queries.spec is not None:
            self.spec.check_compatible(queries.spec)
        elif (self.spec is None) != (queries.spec is None):
            known = self.spec or queries.spec
            raise FingerprintMismatch(f"only one of {self.path!r} and {queries.path!r} records its fingerprints "
                                      f"({known.describe() if known else ''}); they cannot be compared")
        _, rows = queries._fingerprints_in_order()
        return list(rows)

    def similarity_many(self, queries: Optional[Iterable[Query]] = None, threshold: float = 0.7, *,
                        ids: Optional[Iterable[str]] = None, metric: str = "tanimoto",
                        alpha: Optional[float] = None, beta: Optional[float] = None, mode: Optional[str] = None,
                        smiles: bool = False, columns: Columns = None, threads: Optional[int] = None) -> List[Hits]:
        """:meth:`similarity` for every query (or every stored molecule of ``ids``), searched by
        ``threads`` threads (default: one per core).

        Returns one :class:`Hits` per query, in query order (``Hits.concat`` makes one table).
        ``queries`` may be another store (a :class:`kelvaro.Database`): its stored fingerprints are
        the queries, in its store order (their ids are ``queries.ids()``), without a round trip
        through RDKit; its fingerprints must be made as this collection's
        (:class:`kelvaro.FingerprintMismatch` otherwise).
        """
        threshold = check_threshold(threshold)
        coefficient = check_metric(metric, alpha, beta)
        mode = self._mode(mode)
        threads = check_threads(threads)
        names = self._data_names(columns)
        found = self._search_many(self._many_queries(self._queries_of(queries), ids), threshold, self._all_limit(), mode, threads,
                                  coefficient)
        return self._with_data(self._with_smiles(found, smiles), names)

    def top_k_many(self, queries: Optional[Iterable[Query]] = None, k: int = 10, threshold: float = 0.0, *,
                   ids: Optional[Iterable[str]] = None, metric: str = "tanimoto", alpha: Optional[float] = None,
                   beta: Optional[float] = None, mode: Optional[str] = None, smiles: bool = False,
                   columns: Columns = None, threads: Optional[int] = None) -> List[Hits]:
        """:meth:`top_k` for every query (or every stored molecule of ``ids``), searched by
        ``threads`` threads (default: one per core); ``queries`` may be another store, as for
        :meth:`similarity_many`."""
        k = check_k(k)
        threshold = check_threshold(threshold)
        coefficient = check_metric(metric, alpha, beta)
        mode = self._mode(mode)
        threads = check_threads(threads)
        names = self._data_names(columns)
        found = self._search_many(self._many_queries(self._queries_of(queries), ids), threshold, k, mode, threads, coefficient)
        return self._with_data(self._with_smiles(found, smiles), names)

    # -- substructure ---------------------------------------------------------------------------
    def _structures(self) -> Callable[[Sequence[str]], List[str]]:
        """The stored SMILES of ids, as fast as the collection can give many of them."""
        return self.smiles

    def _molecule_count(self) -> int:
        return len(self)  # type: ignore[arg-type]

    def iter_substructure(self, query: Any, *, max_hits: Optional[int] = None, chirality: bool = False,
                          timeout: Optional[float] = None, threads: Optional[int] = None,
                          query_format: str = "smarts") -> Iterator[SubstructureHit]:
        """The hits of :meth:`substructure` as they are verified, in id order."""
        return self._substructure(query, max_hits, chirality, timeout, threads, query_format, Progress(), [])

    def substructure(self, query: Any, *, max_hits: Optional[int] = None, chirality: bool = False,
                     timeout: Optional[float] = None, threads: Optional[int] = None,
                     query_format: str = "smarts") -> SubstructureHits:
        """Every molecule that contains ``query`` (a SMARTS, or a SMILES with
        ``query_format="smiles"``, or an RDKit molecule) as a substructure, in id order (see
        :class:`kelvaro.Searchable`): candidates screened by the index on pattern fingerprints,
        verified by RDKit."""
        started = time.perf_counter()
        progress = Progress()
        screened: List[int] = []
        hits = list(self._substructure(query, max_hits, chirality, timeout, threads, query_format, progress,
                                       screened))
        text = query if isinstance(query, str) else ""
        return SubstructureHits(hits, molecules=self._molecule_count(), candidates=screened[0],
                                verified=progress.verified, complete=progress.complete,
                                seconds=time.perf_counter() - started, query=text)

    def _substructure(self, query: Any, max_hits: Any, chirality: Any, timeout: Any, threads: Any,
                      query_format: str, progress: Progress, screened: List[int]) -> Iterator[SubstructureHit]:
        """Checks the arguments and screens now; returns the verification to run."""
        started = time.monotonic()
        spec = check_pattern_spec(self.spec, self.path)
        max_hits = check_max_hits(max_hits)
        timeout = check_timeout(timeout)
        threads = check_threads(threads)
        if not isinstance(chirality, bool):
            raise TypeError(f"chirality must be True or False, got {chirality!r}")
        mol, _ = query_molecule(query, query_format)
        row = query_row(spec, mol)
        candidates = self._search_one(row, 1.0, self._all_limit(), self.mode, SCREEN).ids
        screened.append(len(candidates))
        deadline = None if timeout is None else started + timeout
        return verify(candidates, self._structures(), mol, chirality=chirality, max_hits=max_hits,
                      deadline=deadline, threads=threads, progress=progress)

    def _with_smiles(self, results: List[Hits], smiles: bool) -> List[Hits]:
        """``results`` with the SMILES of their hits, looked up in one call for all of them."""
        if smiles:
            everything = self.smiles([i for hits in results for i in hits.ids])
            start = 0
            for hits in results:
                hits.smiles = everything[start : start + len(hits)]
                start += len(hits)
        return results

    def data(self, ids: Sequence[str], columns: Columns = True) -> List[Optional[Dict[str, Any]]]:
        """The kept data of each id, in order, in one lookup: a dict of the asked ``columns`` (True:
        all) -> value (None for a missing number), or None for an id the collection does not hold."""
        ids = list(ids)
        names = self._data_names(columns) or []
        if not ids:
            return []
        if not names:
            held = self._stored_fingerprints(ids)[1]
            return [{} if is_held else None for is_held in held]
        values = self._column_values(ids, names)
        return [None if all(values[name][k] is None for name in names) else
                {name: None if isinstance(values[name][k], float) and values[name][k] != values[name][k]
                 else values[name][k] for name in names} for k in range(len(ids))]

    def _with_data(self, results: List[Hits], names: Optional[List[str]]) -> List[Hits]:
        """``results`` with the kept data of their hits (``names``: the columns; None: none), looked
        up in one call for all of them; a missing number becomes None."""
        if names is None:
            return results
        everything = self._column_values([i for hits in results for i in hits.ids], names) if names else {}
        start = 0
        for hits in results:
            hits.data = {name: [None if isinstance(v, float) and v != v else v
                                for v in everything[name][start : start + len(hits)]] for name in names}
            start += len(hits)
        return results

    # -- description -----------------------------------------------------------------------------
    def _facts(self, *, molecules: int, layout: Dict[str, Any], fp_params: str, id_max_chars: int,
               cluster_threshold: float, clustered: bool, contents: Dict[str, Any], file_size: int) -> Dict[str, Any]:
        """The facts of ``describe`` in their order: where and how many, ``layout`` (how the
        molecules are laid out), the fingerprints and clusters, ``contents`` (what else is
        held), versions and size."""
        versions = recorded_versions(fp_params)
        facts: Dict[str, Any] = {"path": self.path, "molecules": molecules}
        facts.update(layout)
        facts.update({
            "fingerprint": self.spec.describe() if self.spec else None,
            "fp_params": fp_params,
            "stored_bits": self.stored_bits,
            "id_max_chars": id_max_chars,
            # The shortest decimal of the single-precision value the store keeps (0.15, not 0.150000006).
            "cluster_threshold": float(repr(np.float32(cluster_threshold))),
            "clustered": clustered,
        })
        facts.update(contents)
        facts.update({
            "built_with_rdkit": versions.get("rdkit"),
            "built_with_kelvaro": versions.get("kelvaro"),
            "kelvaro": __version__,
            "file_size": file_size,
        })
        return facts
