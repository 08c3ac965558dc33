"""A library with segments opened for searching: the base and every segment of one generation
searched as one store holding their live rows.

One core call searches every file of a batch (``_core.search_shards`` with ``in_order``): the
base first, through its batch search, then each segment from the k-th best the files before it
left, small segments scanned plainly. Each file leaves out its masked ids inside the scan (a set
of the file's id words made once per open), so a masked row is never returned and never raises
the k-th best; the live ids of the files are disjoint, so the exact merge of their lists (best
first, ties by id) is the answer of one store holding the live rows.
"""

from __future__ import annotations

import os
import threading
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np

from .. import _core
from .._search_base import SearchBase, query_spec
from ..analysis.collection import CollectionAnalyses, CollectionPart, read_part
from ..arguments import DEFAULT_MODE, Metric, check_error_policy, check_mode, check_threads, unique_ids
from ..deletion import DeleteReport
from ..errors import KelvaroError, NotClusteredError
from ..fingerprints import FingerprintSpec, spec_from_json
from ..queries import Query, QueryRows
from ..results import Hits
from ..merge import ALL_HITS
from ..substructure import StructureCache
from .library import PathLike, PinnedLibrary
from .writes import compact, delete_masked

__all__ = ["SegmentedDatabase"]


def _check_same_fingerprints(base: str, segment: str, where: str) -> None:
    """A segment's fingerprints must be the base's (the texts may differ in the versions they record)."""
    if segment == base:
        return
    recorded, other = spec_from_json(base), spec_from_json(segment)
    if recorded is None or other is None:
        raise KelvaroError(f"segment {where} records other fingerprint parameters than its base")
    recorded.check_compatible(other)


class SegmentedDatabase(SearchBase, CollectionAnalyses):
    """A store with segments, opened by :func:`kelvaro.open`: the search methods of
    :class:`kelvaro.Searchable` over the base and its segments, as one store.

    The generation open at construction stays in place for this object's life: writers
    publish newer ones beside it, and its files are removed only after :meth:`close`.
    """

    def __init__(self, path: PathLike, mode: Optional[str] = None, spec: Optional[FingerprintSpec] = None,
                 threads: Optional[int] = None, *, pinned: Optional[PinnedLibrary] = None) -> None:
        """``pinned``: the generation to search, held already (this object closes it); by default
        the library's current one."""
        self.path = os.fspath(path)
        self.mode = check_mode(mode) if mode is not None else DEFAULT_MODE
        self.threads = threads
        self._spec_given = spec
        self._pinned: Optional[PinnedLibrary] = pinned if pinned is not None else PinnedLibrary(self.path)
        self._engines: Dict[Tuple[int, str], Any] = {}
        self._lock = threading.Lock()
        self._mapped: set = set()
        self._excluded: Dict[int, Any] = {}
        try:
            pinned = self._pinned
            self.manifest = pinned.manifest
            self.files: List[str] = pinned.files
            self.masked: List[frozenset] = pinned.masked
            states = [pinned.base_state] + [_core.store_state(f) for f in self.files[1:]]
            self._unclustered = [k for k, state in enumerate(states) if state["unclustered_bins"]]
            self._unclustered_bins = sum(len(state["unclustered_bins"]) for state in states)
            self._counts = [int(state["molecules"]) for state in states]
            store = self._engine(0, self.mode).fp_store
            self.stored_bits: int = int(store.fp_bits_size)
            self.cluster_threshold: float = float(store.inner_clustering_threshold)
            self.fp_params_text: str = store.fp_params_json
            self.info_text: str = store.info
            self.id_max_chars: int = int(store.mol_id_max_chars)
            for k, state in enumerate(states[1:], start=1):
                _check_same_fingerprints(self.fp_params_text, state["fp_params"], pinned.segment_paths[k - 1])
            self.n_molecules = sum(n - len(m) for n, m in zip(self._counts, self.masked))
            self.spec: Optional[FingerprintSpec] = query_spec(self.fp_params_text, spec, self.stored_bits,
                                                              "the store holds")
            self._rows = QueryRows(self.stored_bits, self.spec, self.path)
            self._structure_cache = StructureCache(self._read_structures)
        except BaseException:
            self.close()
            raise

    # -- lifecycle -------------------------------------------------------------------------------
    def _engine(self, k: int, mode: str) -> Any:
        key = (k, mode)
        engine = self._engines.get(key)
        if engine is None:
            with self._lock:
                if self._pinned is None:
                    raise KelvaroError(f"the store {self.path!r} is closed")
                engine = self._engines.get(key)
                if engine is None:
                    try:
                        with _core.core_messages():
                            engine = _core.open_engine(self.files[k], mode)
                    except RuntimeError:
                        if k == 0 and self._pinned.base_replaced():
                            raise KelvaroError(
                                f"{self.path!r} was compacted since it was opened, and its old base can no longer be "
                                f"opened in another mode ({mode}): open the library again") from None
                        raise
                    self._engines[key] = engine
        return engine

    def close(self) -> None:
        """Releases the loaded fingerprints and the files. Closing twice is harmless."""
        with self._lock:
            engines, self._engines = self._engines, {}
            pinned, self._pinned = self._pinned, None
            self._excluded = {}
        for engine in engines.values():
            engine.close()
        if pinned is not None:
            pinned.close()

    def __len__(self) -> int:
        return self.n_molecules

    @property
    def n_segments(self) -> int:
        return len(self.files) - 1

    def __repr__(self) -> str:
        spec = self.spec.describe() if self.spec else "unknown fingerprints"
        return (f"<kelvaro.SegmentedDatabase {self.path!r}: {self.n_molecules} molecules in the base and "
                f"{self.n_segments} segments, {spec}>")

    def describe(self) -> Dict[str, Any]:
        """What the library holds: live molecules, the segments and masked rows, the fingerprint
        spec, clustering, versions, bytes of every file."""
        assert self.manifest is not None
        return self._facts(
            molecules=self.n_molecules,
            layout={"segments": self.n_segments, "generation": self.manifest.generation,
                    "masked_rows": sum(len(m) for m in self.masked),
                    "molecules_per_file": [n - len(m) for n, m in zip(self._counts, self.masked)]},
            fp_params=self.fp_params_text, id_max_chars=self.id_max_chars, cluster_threshold=self.cluster_threshold,
            clustered=not self._unclustered,
            contents={"unclustered_bins": self._unclustered_bins, "info": self.info_text},
            file_size=sum(self._pinned.sizes()) if self._pinned is not None else 0,
        )

    def compact(self, *, progress: Optional[bool] = None) -> Any:
        """Compacts the library on disk (:func:`kelvaro.compact`); this object keeps searching the
        generation it opened: open the library again to search the compacted one."""
        return compact(self.path, progress=progress)

    def delete(self, ids: Sequence[str], *, errors: str = "report") -> DeleteReport:
        """Deletes the molecules of ``ids`` (masks them, see :func:`kelvaro.delete`) and opens the
        generation that results, so that the searches that follow never return them. Not to be
        called while other threads search this object."""
        report = delete_masked(self.path, unique_ids(ids), strict=check_error_policy(errors) == "strict")
        self.close()
        self.__init__(self.path, self.mode, self._spec_given, self.threads)  # type: ignore[misc]
        return report

    # -- searching -------------------------------------------------------------------------------
    def _all_limit(self) -> int:
        return ALL_HITS

    def _require_clustered(self) -> None:
        if self._unclustered:
            k = self._unclustered[0]
            raise NotClusteredError(
                f"{self.path!r} has a file with popcount bins whose fingerprints are not clustered "
                f"({'the base' if k == 0 else 'segment ' + str(k)}), so a search would miss them; "
                "run kelvaro.compact(path) (command line: kelvaro compact PATH)")

    def _search_one(self, query: Query, threshold: float, limit: int, mode: str, metric: Metric) -> Hits:
        return self._search_many([query], threshold, limit, mode, 1, metric)[0]

    def _search_many(self, queries: List[Query], threshold: float, limit: int, mode: str,
                     threads: Optional[int], metric: Metric) -> List[Hits]:
        n_threads = threads if threads is not None else (self.threads or os.cpu_count() or 1)
        check_threads(n_threads)
        self._require_clustered()
        if not queries:
            return []
        rows = np.stack([self._query_row(q) for q in queries])
        merged = self._search_rows(rows, threshold, limit, mode, metric, n_threads)
        return [Hits._from_core(pairs, metric.label) for pairs in merged]

    def _search_rows(self, rows: np.ndarray, threshold: float, limit: int, mode: str, metric: Metric,
                     threads: int = 1) -> List[List[Any]]:
        """Merged live hits of each query row over every file, as (id, similarity) pairs: one
        core call, the base first so that its k-th best prunes the segments."""
        live = [k for k in range(len(self.files)) if self._counts[k] > len(self.masked[k])]
        if not live:
            return [[] for _ in range(len(rows))]
        engines = [self._engine(k, mode) for k in live]
        excluded = [self._excluded_ids(k, mode) for k in live]
        return _core.search_shards(engines, rows, threshold, limit, threads, metric, excluded=excluded,
                                   in_order=True)

    def _excluded_ids(self, k: int, mode: str) -> Any:
        """The masked ids of file k as the core's set (None when it masks none), made once per open
        with the engine of the search (the set holds the file's id words, the same in every mode)."""
        if not self.masked[k]:
            return None
        found = self._excluded.get(k)
        if found is None:
            found = _core.excluded_ids(self._engine(k, mode), self.masked[k])
            with self._lock:
                self._excluded[k] = found
        return found

    # -- analyses (neighbours, iter_neighbours, pick: CollectionAnalyses) -------------------------
    def _analysis_threads(self) -> Optional[int]:
        return self.threads

    def _analysis_parts(self, mode: Optional[str]) -> List[CollectionPart]:
        """Each file's live rows (the order of :meth:`ids`), its masked rows hidden."""
        parts = []
        for k in range(len(self.files)):
            engine = self._engine(k, self.mode if mode is None else mode)
            parts.append(read_part(engine.fp_store, self.masked[k], engine=engine))
        return parts

    # -- lookups ---------------------------------------------------------------------------------
    def _read_structures(self) -> Any:
        ids: List[str] = []
        smiles: List[str] = []
        for k in range(len(self.files)):
            part_ids, part_smiles = _core.read_structures(self._engine(k, self.mode).fp_store)
            drop = self.masked[k]
            for mol_id, smi in zip(part_ids, part_smiles):
                if mol_id not in drop:
                    ids.append(mol_id)
                    smiles.append(smi)
        return ids, smiles

    def _structures(self) -> Any:
        return self._structure_cache

    def ids(self) -> List[str]:
        """Ids of every live molecule: the base's in table order, then each segment's."""
        return list(self._read_structures()[0])

    def smiles(self, ids: Sequence[str]) -> List[str]:
        """Stored SMILES of each id, in order ('' for an id the library does not hold)."""
        wanted = list(ids)
        out = [""] * len(wanted)
        # The newest file first: an id is live in at most one file, and masked in the older ones.
        for k in reversed(range(len(self.files))):
            store = self._engine(k, self.mode).fp_store
            if k not in self._mapped:
                with _core.core_messages():
                    store.build_mol_id_to_index_map()
                self._mapped.add(k)
            found = _core.smiles_for_ids(store, wanted)
            drop = self.masked[k]
            for i, smi in enumerate(found):
                if smi and not out[i] and wanted[i] not in drop:
                    out[i] = smi
        return out

    @property
    def columns(self) -> List[Tuple[str, str]]:
        """The kept data columns: (name, "number" or "text") pairs, in order (the base's; every
        segment carries the same)."""
        return _core.columns(self._engine(0, self.mode).fp_store)

    def _live_in(self, ids: Sequence[str]) -> Dict[int, List[int]]:
        """Positions of ``ids`` grouped by the file each is live in (ids held by none left out)."""
        remaining = list(range(len(ids)))
        by_file: Dict[int, List[int]] = {}
        # The newest file first: an id is live in at most one file, and masked in the older ones.
        for k in reversed(range(len(self.files))):
            if not remaining:
                break
            found = _core.ids_found(self._engine(k, self.mode).fp_store, [ids[p] for p in remaining])
            drop = self.masked[k]
            here = [p for p, held in zip(remaining, found) if held and ids[p] not in drop]
            if here:
                by_file[k] = here
                taken = set(here)
                remaining = [p for p in remaining if p not in taken]
        return by_file

    def _column_values(self, ids: List[str], names: List[str]) -> Dict[str, List[Any]]:
        out: Dict[str, List[Any]] = {name: [None] * len(ids) for name in names}
        for k, positions in self._live_in(ids).items():
            found = _core.column_values(self._engine(k, self.mode), [ids[p] for p in positions], names)
            for name in names:
                for p, value in zip(positions, found[name]):
                    out[name][p] = value
        return out

    def _stored_fingerprints(self, ids: List[str]) -> Tuple[np.ndarray, np.ndarray]:
        rows = np.zeros((len(ids), self.stored_bits // 64), dtype=np.uint64)
        held = np.zeros(len(ids), dtype=bool)
        for k, positions in self._live_in(ids).items():
            part, _ = _core.stored_fingerprints(self._engine(k, self.mode).fp_store, [ids[p] for p in positions])
            rows[positions] = part
            held[positions] = True
        return rows, held
