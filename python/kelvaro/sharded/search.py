"""A sharded database folder opened for searching, with the search methods of one store.

Searching a sharded database gives the same answers as one store holding every molecule (see
``merge``). On one machine the core searches and merges the shards (see ``local``); with a
``distributed.Client`` the shards are searched by the workers of a Dask cluster, each of which
keeps the shards it was given open between calls (see ``dask``).
"""

from __future__ import annotations

import errno
import fcntl
import os
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np

from .. import _core
from .._search_base import SearchBase, query_spec
from ..analysis import graph as analysis_graph
from ..analysis.collection import CollectionAnalyses, CollectionPart, read_part
from ..analysis.dask_graph import dask_blocks, shard_ids
from ..arguments import DEFAULT_MODE, Metric, check_error_policy, check_mode, unique_ids
from ..errors import KelvaroError, NotClusteredError, ShardError
from ..fingerprints import FingerprintSpec
from ..queries import Query, QueryRows
from ..results import Hits
from .dask import DaskShards
from ..deletion import DeleteReport
from .deletion import delete_sharded
from .folder import PARTITION_RULE, Manifest, PathLike, identity_problem, read_manifest, shard_of, shard_paths
from .local import _LocalShards
from .segments import compact_sharded, delete_sharded_masked, shard_library_manifest
from ..segments.database import SegmentedDatabase
from ..segments.library import LibraryManifest, PinnedLibrary, SidecarChanged
from ..substructure import StructureCache
from .merge import ALL_HITS

__all__ = ["ShardedDatabase"]


def _shard_state(shard: int, path: str) -> Dict[str, Any]:
    try:
        return _core.store_state(path)
    except Exception as exc:
        raise ShardError(f"shard {shard} ({path}) cannot be read: {type(exc).__name__}: {exc}", shard, path) from exc


_OPEN_ATTEMPTS = 10  # manifest readings before a folder that keeps changing is an error


class _PinnedGeneration:
    """One generation of a folder held for reading: the manifest and a shared flock on every shard
    file it names, taken together. A writer removes the files of an old generation only when it
    can lock them exclusively, so the files stay in place, under their names, for as long as this
    reader holds them: a writer publishing a new generation meanwhile changes nothing here."""

    def __init__(self, folder: str) -> None:
        self.fds: List[int] = []
        self.libraries: Dict[int, LibraryManifest] = {}
        self._held: List[PinnedLibrary] = []
        for _ in range(_OPEN_ATTEMPTS):
            manifest = read_manifest(folder)
            paths = shard_paths(folder, manifest)
            missing = self._hold(paths)
            if missing is None and self._hold_segments(folder, manifest, paths):
                self.manifest, self.paths = manifest, paths
                return
            self.close()
            if missing is None:
                continue  # a shard's segments were replaced since the manifest was read
            # A writer published a new generation between the two readings: read it again.
            if read_manifest(folder).generation == manifest.generation:
                raise ShardError(f"shard {missing} of {folder!r} is missing: {paths[missing]}", missing,
                                 paths[missing])
        raise ShardError(f"{folder!r} kept changing while it was opened", None, folder)

    def _hold(self, paths: List[str]) -> Optional[int]:
        """Locks every file; the shard whose file is gone or was replaced meanwhile, or None."""
        for k, path in enumerate(paths):
            try:
                fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
            except FileNotFoundError:
                return k
            self.fds.append(fd)
            try:
                fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
                if os.stat(path).st_ino != os.fstat(fd).st_ino:
                    return k
            except FileNotFoundError:
                return k
            except OSError as exc:  # a writer is removing it right now
                if exc.errno in (errno.EWOULDBLOCK, errno.EAGAIN):
                    return k
                raise
        return None

    def _hold_segments(self, folder: str, manifest: Manifest, paths: List[str]) -> bool:
        """Reads the segment manifest of every shard with segments and locks its segment files;
        False when a writer removed one since the folder manifest was read."""
        for k, info in enumerate(manifest.shards):
            try:
                library = shard_library_manifest(folder, info)
                if library is None:
                    continue
                self._held.append(PinnedLibrary(paths[k], manifest=library))
            except (FileNotFoundError, SidecarChanged):
                return False
            self.libraries[k] = library
        return True

    def close(self) -> None:
        fds, self.fds = self.fds, []
        for fd in fds:
            os.close(fd)  # releases the flock
        held, self._held = self._held, []
        for library in held:
            library.close()
        self.libraries = {}


def _check_identities(manifest: Manifest, paths: List[str], states: List[Dict[str, Any]]) -> None:
    for k, (path, state) in enumerate(zip(paths, states)):
        problem = identity_problem(manifest, k, state.get("shard_identity", ""))
        if problem is not None:
            raise ShardError(f"shard {k} file {path} {problem}", k, path)


class ShardedDatabase(SearchBase, CollectionAnalyses):
    """A sharded database folder opened for searching, with the API of one store (the search
    methods of :class:`kelvaro.Searchable`).

    Open it with ``kelvaro.open(folder)`` (shards searched by threads of this process) or
    ``kelvaro.open(folder, client=distributed_client)`` (shards searched by the workers of a
    Dask cluster, which must see the folder at the same path). With ``replicate=True`` every
    worker loads every shard and each batch of queries is split between the workers (by each
    worker's speed in recent batches): more memory per worker, throughput that grows with the
    workers. Use it in a ``with`` block or call :meth:`close`.
    """

    def __init__(
        self,
        folder: PathLike,
        *,
        mode: Optional[str] = None,
        client: Any = None,
        threads: Optional[int] = None,
        batch_size: int = 1000,
        spec: Optional[FingerprintSpec] = None,
        replicate: bool = False,
    ) -> None:
        self.folder = os.path.abspath(os.fspath(folder))
        self._opened_with = dict(mode=mode, client=client, threads=threads, batch_size=batch_size, spec=spec,
                                 replicate=replicate)
        self.mode = check_mode(mode) if mode is not None else DEFAULT_MODE
        self._shards: Any = None
        self._pinned: Optional[_PinnedGeneration] = None
        if batch_size < 1:
            raise ValueError(f"batch_size must be at least 1, got {batch_size}")
        if replicate and client is None:
            raise ValueError("replicate applies to a Dask cluster: give a client as well")
        # The generation opened now stays in place while this object holds it (searched here) or
        # while the Dask workers keep its shards open.
        pinned = _PinnedGeneration(self.folder)
        try:
            self.manifest = pinned.manifest
            self.paths = pinned.paths
            #: The segment manifest of each shard with segments.
            self.libraries: Dict[int, LibraryManifest] = dict(pinned.libraries)
            states = [_shard_state(k, p) for k, p in enumerate(self.paths)]
            _check_identities(self.manifest, self.paths, states)
        except BaseException:
            pinned.close()
            raise
        if client is not None:
            pinned.close()
        else:
            self._pinned = pinned
        try:
            self.batch_size = batch_size
            self.path = self.folder
            self.stored_bits = self.manifest.fp_bits
            #: The fingerprint specification queries are made with (None: only ready fingerprints).
            self.spec: Optional[FingerprintSpec] = query_spec(self.manifest.fp_params, spec, self.stored_bits,
                                                              "the shards hold")
            self._rows = QueryRows(self.stored_bits, self.spec, self.path)
            self._unclustered = [k for k, state in enumerate(states) if state["unclustered_bins"]]
            per_shard = [[tuple(pair) for pair in state.get("columns", [])] for state in states]
            # A column counts when every shard keeps it.
            self._column_specs = [pair for pair in per_shard[0] if all(pair in other for other in per_shard[1:])]
            self._threads = threads
            if client is not None:
                self._shards = DaskShards(client, self.paths, warm_mode=self.mode, n_bits=self.manifest.fp_bits,
                                          replicate=replicate,
                                          libraries={k: m.to_json() for k, m in self.libraries.items()})
            else:
                self._shards = _LocalShards(self.paths, threads, self.libraries)
            self._structure_cache = StructureCache(self._read_structures)
        except BaseException:
            self.close()
            raise

    # -- lifetime --------------------------------------------------------------------------------
    def close(self) -> None:
        """Closes every shard this object opened (worker-side shards stay cached on the workers)."""
        shards, self._shards = getattr(self, "_shards", None), None
        if shards is not None:
            shards.close()
        pinned, self._pinned = getattr(self, "_pinned", None), None
        if pinned is not None:
            pinned.close()

    def delete(self, ids: Sequence[str], *, errors: str = "report") -> DeleteReport:
        """Deletes the molecules of ``ids`` from the folder's shards as one new generation (see
        :func:`kelvaro.delete`) and opens that generation, so that the searches that follow
        never return them. Not to be called while other threads search this object."""
        strict = check_error_policy(errors) == "strict"
        wanted = unique_ids(ids)
        self._live()
        self.close()
        try:
            if self.manifest.segmented:
                return delete_sharded_masked(self.folder, wanted, strict=strict)
            return delete_sharded(self.folder, wanted, strict=strict)
        finally:
            self.__init__(self.folder, **self._opened_with)  # type: ignore[misc]

    def compact(self, *, progress: Optional[bool] = None) -> Any:
        """Compacts the shards' segments on disk (:func:`kelvaro.compact`); this object keeps
        searching the generation it opened: open the folder again to search the compacted one."""
        return compact_sharded(self.folder, progress=progress)

    def _live(self) -> Any:
        if self._shards is None:
            raise ValueError("the sharded database is closed")
        return self._shards

    # -- facts -----------------------------------------------------------------------------------
    @property
    def num_mols(self) -> int:
        """Molecules held by all shards together (from the manifest)."""
        return self.manifest.num_mols

    def __len__(self) -> int:
        return self.num_mols

    @property
    def n_shards(self) -> int:
        return self.manifest.n_shards

    def __repr__(self) -> str:
        where = "dask" if self._shards is not None and not isinstance(self._shards, _LocalShards) else "local"
        return f"ShardedDatabase({self.folder!r}, shards={self.n_shards}, molecules={self.num_mols}, {where})"

    def describe(self) -> Dict[str, Any]:
        """What the folder holds: molecules per shard, fingerprint spec, partitioning, data
        columns, sizes."""
        return self._facts(
            molecules=self.num_mols,
            layout={
                "shards": self.n_shards,
                "molecules_per_shard": [s.molecules for s in self.manifest.shards],
                "partitioning": f"{PARTITION_RULE} of the UTF-8 id",
                **({"segments": sum(len(m.segments) for m in self.libraries.values()),
                    "masked_rows": sum(m.masked_count for m in self.libraries.values())} if self.libraries else {}),
            },
            fp_params=self.manifest.fp_params, id_max_chars=self.manifest.mol_id_max_chars,
            cluster_threshold=self.manifest.cluster_threshold, clustered=not self._unclustered,
            contents={"columns": self._columns()}, file_size=self._file_size(),
        )

    def _columns(self) -> List[Tuple[str, str]]:
        """The data columns, which every shard declares alike: those of the first shard."""
        store = _core.open_store(self.paths[0], "r")
        try:
            return _core.columns(store)
        finally:
            store.close()

    def _file_size(self) -> int:
        if self._pinned is not None:
            # The shard files, and the segments of the shards that have some.
            return (sum(os.fstat(fd).st_size for fd in self._pinned.fds)
                    + sum(sum(library.sizes()[1:]) for library in self._pinned._held))
        return sum(os.path.getsize(p) for p in self.paths)

    # -- searching -------------------------------------------------------------------------------
    def _all_limit(self) -> int:
        return ALL_HITS

    def _search_one(self, query: Query, threshold: float, limit: int, mode: str, metric: Metric) -> Hits:
        return self._search_many([query], threshold, limit, mode, None, metric)[0]

    def _search_many(self, queries: List[Query], threshold: float, limit: int, mode: str,
                     threads: Optional[int], metric: Metric) -> List[Hits]:
        """Merged hits, one Hits per query, for ``limit`` hits (ALL_HITS: all)."""
        shards = self._live()
        if not queries:
            return []
        self._require_clustered()
        if isinstance(shards, _LocalShards):
            per_query = shards.search(queries, self._query_row, mode, threshold, limit, threads or shards.threads,
                                      metric)
        else:
            per_query = shards.search(queries, self._query_row, self.spec, mode, threshold, limit, self.batch_size,
                                      metric)
        return [Hits._from_core(pairs, metric.label) for pairs in per_query]

    def _require_clustered(self) -> None:
        if self._unclustered:
            k = self._unclustered[0]
            raise NotClusteredError(
                f"shard {k} ({self.paths[k]}) holds fingerprints that are not clustered, so a search would miss "
                f"them; run kelvaro.sharded.recluster_sharded({self.folder!r}) (command line: kelvaro recluster)"
            )

    # -- analyses (neighbours, iter_neighbours, pick: CollectionAnalyses) -------------------------
    def ids(self) -> List[str]:
        """Ids of every molecule in the folder's order: the shards in manifest order, each in its
        store order (the rows of :meth:`neighbours` and :meth:`pick`)."""
        self._live()
        if not self.libraries:
            return [i for ids in shard_ids(self.paths) for i in ids]
        return [i for part in self._analysis_parts(None) for i in part.ids]

    def _analysis_threads(self) -> Optional[int]:
        return self._threads

    def _analysis_parts(self, mode: Optional[str]) -> List[CollectionPart]:
        shards = self._live()
        parts: List[CollectionPart] = []
        for k, path in enumerate(self.paths):
            if k in self.libraries:
                parts.extend(self._library_parts(k, mode))
            elif mode is None:
                store = _core.open_store(path, "r")
                try:
                    parts.append(read_part(store))
                finally:
                    store.close()
            else:
                engine = shards.engine(k, mode)
                parts.append(read_part(engine.fp_store, engine=engine))
        return parts

    def _library_parts(self, shard: int, mode: Optional[str]) -> List[CollectionPart]:
        """The live rows of a shard with segments: its base, then each segment, masked rows left
        out (the shard's order as a library)."""
        shards = self._live()
        if isinstance(shards, _LocalShards):
            return shards.library(shard)._analysis_parts(mode)
        if mode is not None:
            raise KelvaroError(
                f"{self.folder!r} has shards with segments, which Dask workers do not search as one "
                "collection yet: run the analysis without a scheduler, or compact the folder first "
                "(kelvaro compact FOLDER)")
        library = SegmentedDatabase(self.paths[shard], "disk", threads=1,
                                    pinned=PinnedLibrary(self.paths[shard], manifest=self.libraries[shard]))
        try:
            return [CollectionPart(part.ids, part.fingerprints, hidden=part.hidden)
                    for part in library._analysis_parts(None)]
        finally:
            library.close()

    def _remote_blocks(self, *, mode: str, threads: int, given_threads: Optional[int], **options: Any) -> Any:
        shards = self._live()
        if isinstance(shards, _LocalShards):
            return None
        if self.libraries:
            self._library_parts(min(self.libraries), mode)  # refuses: workers would read the bases alone
        per_shard = shard_ids(self.paths)
        ids = [i for part in per_shard for i in part]
        # Each worker thread runs a task of its own: a task searches on one thread unless asked for more.
        return ids, dask_blocks(shards, [len(part) for part in per_shard], mode=mode, threads=given_threads or 1,
                                block_rows=analysis_graph.BLOCK_ROWS, **options)

    def _read_structures(self) -> Any:
        shards = self._live()
        ids: List[str] = []
        smiles: List[str] = []
        for shard in range(self.n_shards):
            if shard in self.libraries:
                part_ids, part_smiles = shards.library(shard)._read_structures()
            else:
                part_ids, part_smiles = _core.read_structures(shards.engine(shard, self.mode).fp_store)
            ids.extend(part_ids)
            smiles.extend(part_smiles)
        return ids, smiles

    def _structures(self) -> Any:
        # The shards of a Dask cluster stay on its workers: their SMILES come by lookups.
        return self._structure_cache if isinstance(self._live(), _LocalShards) else self.smiles

    def _positions(self, ids: Sequence[str]) -> Dict[int, List[int]]:
        """The positions of ``ids`` grouped by the shard their id hashes to."""
        by_shard: Dict[int, List[int]] = {}
        for pos, mol_id in enumerate(ids):
            by_shard.setdefault(shard_of(mol_id, self.n_shards), []).append(pos)
        return by_shard

    def smiles(self, ids: Sequence[str]) -> List[str]:
        """Stored SMILES of each id, in order ('' for an id no shard holds): one request per
        shard that holds some of them."""
        by_shard = self._positions(ids)
        found = self._live().smiles({shard: [ids[p] for p in positions] for shard, positions in by_shard.items()})
        out = [""] * len(ids)
        for shard, positions in by_shard.items():
            for p, smi in zip(positions, found[shard]):
                out[p] = smi
        return out

    @property
    def columns(self) -> List[Tuple[str, str]]:
        """The kept data columns of the shards: (name, "number" or "text") pairs, in order; a
        column counts when every shard keeps it."""
        return list(self._column_specs)

    def _column_values(self, ids: List[str], names: List[str]) -> Dict[str, List[Any]]:
        by_shard = self._positions(ids)
        found = self._live().columns({shard: [ids[p] for p in positions] for shard, positions in by_shard.items()},
                                     names)
        out: Dict[str, List[Any]] = {name: [None] * len(ids) for name in names}
        for shard, positions in by_shard.items():
            for name in names:
                column = out[name]
                for p, value in zip(positions, found[shard][name]):
                    column[p] = value
        return out

    def _stored_fingerprints(self, ids: List[str]) -> Tuple[np.ndarray, np.ndarray]:
        by_shard = self._positions(ids)
        found = self._live().fingerprints({shard: [ids[p] for p in positions]
                                           for shard, positions in by_shard.items()})
        rows = np.zeros((len(ids), self.stored_bits // 64), dtype=np.uint64)
        held = np.zeros(len(ids), dtype=bool)
        for shard, positions in by_shard.items():
            shard_rows, shard_held = found[shard]
            rows[positions] = shard_rows
            held[positions] = shard_held
        return rows, held
