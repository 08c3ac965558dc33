"""Sharded databases: one folder holding N ordinary stores and a small JSON manifest.

A molecule lives in exactly one shard, chosen by a stable hash of its id (``shard_of``), so
an append or an update of an id always reaches the shard that holds it, on every machine and
in every Python run. Every shard is an ordinary store: it opens and searches on its own.

Searching a sharded database gives the same answers as one store holding every molecule:
threshold searches return all hits of all shards, best first; top-k searches return the k
best of the shards' k best. Ties are ordered the way a store orders them (similarity
descending, then id ascending), and the k-th place of a top-k search is filled by the
smallest ids among the tied molecules, whatever shard they sit in.

On one machine the core searches every shard for a query and merges their hits in one call
without the interpreter lock, a single query's shards shared between its threads, and a
batch's slices searched by a thread pool. With a ``distributed.Client`` the shards are searched by the workers of
a Dask cluster, each of which keeps the shards it was given open between calls
(see ``kelvaro._dask``).
"""

from __future__ import annotations

import concurrent.futures as cf
import hashlib
import heapq
import itertools
import json
import os
import threading
import uuid
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, Iterable, Iterator, List, Optional, Sequence, Tuple, Union

import numpy as np

from . import _core
from ._pipeline import search_pipelined
from .database import DEFAULT_MODE, Database, _check_k, _check_mode, _check_threshold
from .errors import FingerprintMismatch, KelvaroError, NotClusteredError
from .fingerprints import FingerprintSpec, Morgan, spec_from_json

__all__ = [
    "MANIFEST_NAME",
    "ShardError",
    "ShardedDatabase",
    "Manifest",
    "shard_of",
    "is_sharded",
    "read_manifest",
    "write_manifest",
    "merge_threshold",
    "merge_top_k",
]

#: File name of the manifest inside a sharded database folder.
MANIFEST_NAME = "kelvaro-shards.json"
MANIFEST_FORMAT = "kelvaro-sharded"
MANIFEST_VERSION = 1
#: The partitioning rule recorded in the manifest: the first 8 bytes of the BLAKE2b digest of
#: the UTF-8 id, read as a big-endian integer, modulo the number of shards.
PARTITION_RULE = "blake2b-8-be-mod"

PathLike = Union[str, "os.PathLike[str]"]
Pair = Tuple[str, float]

#: A limit that no store reaches: "every hit" for the core's ``_search``.
ALL_HITS = 2**31 - 1


class ShardError(KelvaroError, RuntimeError):
    """A shard could not be built, opened or searched; the message names the shard."""

    def __init__(self, message: str, shard: Optional[int] = None, path: Optional[str] = None) -> None:
        super().__init__(message)
        self.shard = shard
        self.path = path


def shard_of(mol_id: str, n_shards: int) -> int:
    """Index of the shard that holds ``mol_id`` among ``n_shards``.

    Python's ``hash()`` is salted per process, so it would send one id to different shards
    in different runs; a fixed digest of the UTF-8 bytes does not.
    """
    if n_shards < 1:
        raise ValueError(f"the number of shards must be at least 1, got {n_shards}")
    digest = hashlib.blake2b(mol_id.encode("utf-8"), digest_size=8).digest()
    return int.from_bytes(digest, "big") % n_shards


# ---------------------------------------------------------------------------------- manifest


@dataclass
class ShardInfo:
    """One shard of the manifest: its file (relative to the folder) and molecule count."""

    file: str
    molecules: int


@dataclass
class Manifest:
    """What a sharded database folder holds; written as ``kelvaro-shards.json``."""

    fp_params: str
    fp_bits: int
    shards: List[ShardInfo]
    mol_id_max_chars: int = 15
    cluster_threshold: float = 0.15
    info: Dict[str, Any] = field(default_factory=dict)

    @property
    def n_shards(self) -> int:
        return len(self.shards)

    @property
    def num_mols(self) -> int:
        return sum(s.molecules for s in self.shards)

    def to_json(self) -> str:
        return json.dumps(
            {
                "format": MANIFEST_FORMAT,
                "version": MANIFEST_VERSION,
                "partition": {"rule": PARTITION_RULE, "shards": self.n_shards},
                "fp_params": self.fp_params,
                "fp_bits": self.fp_bits,
                "mol_id_max_chars": self.mol_id_max_chars,
                "cluster_threshold": self.cluster_threshold,
                "shards": [{"file": s.file, "molecules": s.molecules} for s in self.shards],
                "info": self.info,
            },
            indent=2,
            sort_keys=True,
        )

    @classmethod
    def from_json(cls, text: str, where: str = "manifest") -> "Manifest":
        def bad(why: str) -> KelvaroError:
            return KelvaroError(f"{where} is not a valid kelvaro shard manifest: {why}")

        try:
            data = json.loads(text)
        except ValueError as exc:
            raise bad(f"not JSON ({exc})") from None
        if not isinstance(data, dict) or data.get("format") != MANIFEST_FORMAT:
            raise bad(f"the 'format' key is not {MANIFEST_FORMAT!r}")
        version = data.get("version")
        if not isinstance(version, int) or isinstance(version, bool):
            raise bad("missing or non-integer 'version'")
        if version > MANIFEST_VERSION:
            raise bad(f"version {version} is newer than this kelvaro understands ({MANIFEST_VERSION})")
        partition = data.get("partition")
        if not isinstance(partition, dict) or partition.get("rule") != PARTITION_RULE:
            raise bad(f"unknown partitioning rule {partition!r} (this kelvaro knows {PARTITION_RULE!r})")
        shards = data.get("shards")
        if not isinstance(shards, list) or not shards:
            raise bad("'shards' must be a non-empty list")
        if partition.get("shards") != len(shards):
            raise bad(f"the partition names {partition.get('shards')!r} shards but {len(shards)} are listed")
        infos = []
        for k, entry in enumerate(shards):
            if not isinstance(entry, dict) or not isinstance(entry.get("file"), str):
                raise bad(f"shard {k} has no file name")
            name = entry["file"]
            if os.path.isabs(name) or os.path.basename(name) != name or name in ("", ".", ".."):
                raise bad(f"shard {k} file {name!r} must be a plain file name inside the folder")
            count = entry.get("molecules")
            if not isinstance(count, int) or isinstance(count, bool) or count < 0:
                raise bad(f"shard {k} has no valid molecule count")
            infos.append(ShardInfo(name, count))
        for key, typ in (("fp_params", str), ("fp_bits", int), ("mol_id_max_chars", int)):
            if not isinstance(data.get(key), typ) or isinstance(data.get(key), bool):
                raise bad(f"missing or invalid {key!r}")
        return cls(
            fp_params=data["fp_params"],
            fp_bits=data["fp_bits"],
            shards=infos,
            mol_id_max_chars=data["mol_id_max_chars"],
            cluster_threshold=float(data.get("cluster_threshold", 0.15)),
            info=dict(data.get("info") or {}),
        )


def is_sharded(path: PathLike) -> bool:
    """True when ``path`` is a folder holding a shard manifest."""
    return os.path.isdir(path) and os.path.isfile(os.path.join(path, MANIFEST_NAME))


def read_manifest(folder: PathLike) -> Manifest:
    """The manifest of a sharded database folder (KelvaroError when missing or malformed)."""
    folder = os.fspath(folder)
    path = os.path.join(folder, MANIFEST_NAME)
    if not os.path.isdir(folder):
        raise FileNotFoundError(f"sharded database folder not found: {folder!r}")
    if not os.path.isfile(path):
        raise KelvaroError(
            f"{folder!r} holds no {MANIFEST_NAME}: it is not a sharded database, or its build did not finish"
        )
    with open(path, "r", encoding="utf-8") as handle:
        return Manifest.from_json(handle.read(), where=path)


def write_manifest(folder: PathLike, manifest: Manifest) -> None:
    """Writes the manifest so that a reader sees the old one or the new one, never a mix.

    The text goes to a temporary file in the same folder, is flushed to disk, and replaces
    the manifest in one rename; the folder entry is synced too, so a crash right after the
    call cannot bring the old manifest back.
    """
    folder = os.fspath(folder)
    final = os.path.join(folder, MANIFEST_NAME)
    tmp = os.path.join(folder, f".{MANIFEST_NAME}.{os.getpid()}.{uuid.uuid4().hex[:8]}.tmp")
    try:
        with open(tmp, "w", encoding="utf-8") as handle:
            handle.write(manifest.to_json())
            handle.write("\n")
            handle.flush()
            os.fsync(handle.fileno())
        os.replace(tmp, final)
    except BaseException:
        if os.path.exists(tmp):
            os.unlink(tmp)
        raise
    _fsync_dir(folder)


def _fsync_dir(folder: str) -> None:
    try:
        fd = os.open(folder, os.O_RDONLY)
    except OSError:  # pragma: no cover - platforms without directory descriptors
        return
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def shard_file_name(index: int) -> str:
    return f"shard-{index:04d}.h5"


# ---------------------------------------------------------------------------------- merging


def _order(pair: Pair) -> Tuple[float, str]:
    return (-pair[1], pair[0])


def merge_threshold(per_shard: Iterable[Sequence[Pair]]) -> List[Pair]:
    """Every hit of every shard, best first, ties by id (the order of one store)."""
    merged: List[Pair] = []
    for hits in per_shard:
        merged.extend(hits)
    merged.sort(key=_order)
    return merged


def merge_top_k(per_shard: Sequence[Sequence[Pair]], k: int) -> List[Pair]:
    """The k best of the shards' k best, ties by id.

    Each list must be what a store returns: best first, ties by id, its k best among the
    molecules that reach its threshold. A molecule among the k best of all shards has fewer
    than k molecules of its own shard before it, so it is in that shard's list: the merge is
    the one-store answer, ties included.
    """
    # Each shard's list is already best first: a heap over the list heads yields the k best
    # after k steps, without touching the rest of the shards' pairs.
    return list(itertools.islice(heapq.merge(*per_shard, key=_order), k))


def merge_queries(per_query: List[List[List[Pair]]], limit: int) -> List[List[Pair]]:
    """Merged hits of each query from its per-shard lists (``per_query[q][shard]``)."""
    if limit >= ALL_HITS:
        return [merge_threshold(lists) for lists in per_query]
    return [merge_top_k(lists, limit) for lists in per_query]


# ---------------------------------------------------------------------------------- shard searchers



class _LocalShards:
    """The shards of a folder, searched by threads of this process: the core's for the shards
    of one query, a pool's for the slices of a batch.

    Each (shard, mode) engine is opened once, on first use, and kept until ``close``.
    """

    def __init__(self, paths: Sequence[str], threads: Optional[int]) -> None:
        self.paths = list(paths)
        self.threads = max(1, threads if threads else (os.cpu_count() or 1))
        self._pool = cf.ThreadPoolExecutor(max(1, self.threads - 1), thread_name_prefix="kelvaro-shard")
        self._engines: Dict[Tuple[int, str], Any] = {}
        self._opening: Dict[Tuple[int, str], threading.Lock] = {}
        self._lock = threading.Lock()

    def engine(self, shard: int, mode: str) -> Any:
        key = (shard, mode)
        engine = self._engines.get(key)
        if engine is not None:
            return engine
        with self._lock:
            lock = self._opening.setdefault(key, threading.Lock())
        with lock:  # two threads asking for one shard open it once
            engine = self._engines.get(key)
            if engine is None:
                engine = _core.kelvaroLib.FPSearchEngineBase(self.paths[shard], mode)
                self._engines[key] = engine
        return engine

    def _failed(self, shard: int, exc: BaseException) -> ShardError:
        return ShardError(f"shard {shard} ({self.paths[shard]}) failed: {type(exc).__name__}: {exc}", shard,
                          self.paths[shard])

    def _search_rows(self, rows: Sequence[np.ndarray], mode: str, threshold: float, limit: int,
                     threads: int) -> List[List[Pair]]:
        """Merged hits of each row over every shard, in one call of the core (see
        ``_core.search_shards``)."""
        engines = [self.engine(s, mode) for s in range(len(self.paths))]
        try:
            return _core.search_shards(engines, rows, threshold, limit, threads)
        except RuntimeError as exc:
            shard = getattr(exc, "shard", None)
            if shard is None:
                raise
            raise self._failed(shard, exc) from exc

    def search(self, queries: Sequence[Any], to_row: Callable[[Any], np.ndarray], mode: str, threshold: float,
               limit: int, threads: int) -> List[List[Pair]]:
        """Merged hits of each query, searched by at most ``threads`` threads.

        The core searches every shard for a slice of queries and merges their hits in one call,
        without the interpreter lock; for a top-k search the shards pass each other the k best
        similarities found so far (see ``_core.search_shards``). A single query's shards are
        shared between the threads inside that call, the searches raising each other's floor as
        they go. Several queries
        are cut into slices: the calling thread makes the fingerprints of one slice after the
        other while the threads search the slices made so far (see ``search_pipelined``).
        """
        if len(queries) == 1:
            # The threads wake while RDKit makes the fingerprint, instead of after it.
            _core.prepare_threads(threads)
            return self._search_rows([to_row(queries[0])], mode, threshold, limit, threads)

        def search_slice(part: List[np.ndarray]) -> List[List[Pair]]:
            return self._search_rows(part, mode, threshold, limit, 1)

        if threads <= self.threads:
            return search_pipelined(queries, to_row, search_slice, threads, self._pool)
        with cf.ThreadPoolExecutor(threads - 1, thread_name_prefix="kelvaro-shard") as pool:
            return search_pipelined(queries, to_row, search_slice, threads, pool)

    def smiles(self, by_shard: Dict[int, List[str]]) -> Dict[int, List[str]]:
        """Stored SMILES of ids, grouped by the shard that holds them."""
        out = {}
        for shard, ids in by_shard.items():
            mode = next((m for (s, m) in self._engines if s == shard), "disk")
            try:
                out[shard] = shard_smiles(self.engine(shard, mode), ids)
            except Exception as exc:
                raise ShardError(f"shard {shard} ({self.paths[shard]}) failed: {type(exc).__name__}: {exc}",
                                 shard, self.paths[shard]) from exc
        return out

    def close(self) -> None:
        self._pool.shutdown(wait=True)
        for engine in self._engines.values():
            engine.close()
        self._engines.clear()


def _shard_state(shard: int, path: str) -> Dict[str, Any]:
    try:
        return _core.store_state(path)
    except Exception as exc:
        raise ShardError(f"shard {shard} ({path}) cannot be read: {type(exc).__name__}: {exc}", shard, path) from exc


def shard_smiles(engine: Any, ids: Sequence[str]) -> List[str]:
    """Stored SMILES of ids of one shard, through an open engine's store ('' for an unknown id).

    The first lookup builds the store's id-to-row map; the core's note about it is routed to
    the "kelvaro" logger like every core message."""
    return _core.smiles_for_ids(engine.fp_store, list(ids))


# ---------------------------------------------------------------------------------- the database


def _chunked(items: Sequence[Any], n_chunks: int) -> List[Tuple[int, Sequence[Any]]]:
    """(start, slice) pieces of ``items`` in order, at most ``n_chunks`` of them."""
    n_chunks = max(1, min(n_chunks, len(items)))
    bounds = [round(i * len(items) / n_chunks) for i in range(n_chunks + 1)]
    return [(bounds[i], items[bounds[i] : bounds[i + 1]]) for i in range(n_chunks) if bounds[i] < bounds[i + 1]]


class ShardedDatabase:
    """A sharded database folder opened for searching, with the API of one store.

    Open it with ``kelvaro.open(folder)`` (shards searched by threads of this process) or
    ``kelvaro.open(folder, client=distributed_client)`` (shards searched by the workers of a
    Dask cluster, which must see the folder at the same path). With ``replicate=True`` every
    worker loads every shard and each batch of queries is split between the workers (by each
    worker's speed in recent batches): more memory per worker, throughput that grows with the
    workers. Use it in a ``with`` block or
    call :meth:`close`.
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
        self.manifest = read_manifest(self.folder)
        self.mode = _check_mode(mode) if mode is not None else DEFAULT_MODE
        self.paths = [os.path.join(self.folder, s.file) for s in self.manifest.shards]
        missing = [(k, p) for k, p in enumerate(self.paths) if not os.path.isfile(p)]
        if missing:
            k, p = missing[0]
            raise ShardError(f"shard {k} of {self.folder!r} is missing: {p}", k, p)
        if batch_size < 1:
            raise ValueError(f"batch_size must be at least 1, got {batch_size}")
        self.batch_size = batch_size
        #: The fingerprint specification queries are made with (None: only ready fingerprints).
        recorded = spec_from_json(self.manifest.fp_params)
        if spec is not None:
            if recorded is not None:
                recorded.check_compatible(spec)
            elif spec.stored_bits != self.manifest.fp_bits:
                raise FingerprintMismatch(
                    f"{spec.describe()} makes {spec.stored_bits}-bit fingerprints; the shards hold {self.manifest.fp_bits}"
                )
        self.spec: Optional[FingerprintSpec] = recorded or spec
        self.path = self.folder
        self.stored_bits = self.manifest.fp_bits
        self._unclustered = [k for k, p in enumerate(self.paths) if _shard_state(k, p)["unclustered_bins"]]
        self._threads = threads
        if client is not None:
            from ._dask import DaskShards

            self._shards: Any = DaskShards(client, self.paths, warm_mode=self.mode, n_bits=self.manifest.fp_bits,
                                           replicate=replicate)
        elif replicate:
            raise ValueError("replicate applies to a Dask cluster: give a client as well")
        else:
            self._shards = _LocalShards(self.paths, threads)

    # -- context ---------------------------------------------------------------------------------
    def __enter__(self) -> "ShardedDatabase":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def close(self) -> None:
        """Closes every shard this object opened (worker-side shards stay cached on the workers)."""
        shards, self._shards = getattr(self, "_shards", None), None
        if shards is not None:
            shards.close()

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
        """What the folder holds: molecules per shard, fingerprint spec, partitioning, sizes."""
        from ._version import __version__
        from .fingerprints import recorded_versions

        versions = recorded_versions(self.manifest.fp_params)
        return {
            "path": self.folder,
            "molecules": self.num_mols,
            "shards": self.n_shards,
            "molecules_per_shard": [s.molecules for s in self.manifest.shards],
            "partitioning": f"{PARTITION_RULE} of the UTF-8 id",
            "fingerprint": self.spec.describe() if self.spec else None,
            "fp_params": self.manifest.fp_params,
            "stored_bits": self.stored_bits,
            "id_max_chars": self.manifest.mol_id_max_chars,
            "cluster_threshold": float(repr(np.float32(self.manifest.cluster_threshold))),
            "clustered": not self._unclustered,
            "built_with_rdkit": versions.get("rdkit"),
            "built_with_kelvaro": versions.get("kelvaro"),
            "kelvaro": __version__,
            "file_size": sum(os.path.getsize(p) for p in self.paths),
        }

    # -- queries ---------------------------------------------------------------------------------
    # A query becomes a fingerprint exactly as for one store: the same conversions and checks.
    fingerprint = Database.fingerprint
    _parse_smiles = staticmethod(Database._parse_smiles)
    _mol_row = Database._mol_row
    _bits_row = Database._bits_row
    _array_row = Database._array_row

    def _query_row(self, query: Any) -> np.ndarray:
        return self.fingerprint(query)

    # -- searching -------------------------------------------------------------------------------
    def _search(self, queries: Sequence[Any], threshold: float, limit: int, mode: str,
                threads: Optional[int]) -> List[List[Pair]]:
        """Merged (id, similarity) lists, one per query, for ``limit`` hits (ALL_HITS: all)."""
        shards = self._live()
        if not queries:
            return []
        if self._unclustered:
            k = self._unclustered[0]
            raise NotClusteredError(
                f"shard {k} ({self.paths[k]}) holds fingerprints that are not clustered, so a search would miss "
                f"them; run kelvaro.sharded.recluster_sharded({self.folder!r}) (command line: kelvaro recluster)"
            )
        if isinstance(shards, _LocalShards):
            if threads is not None and (isinstance(threads, bool) or not isinstance(threads, int) or threads < 1):
                raise ValueError(f"threads must be at least 1, got {threads!r}")
            return shards.search(queries, self._query_row, mode, threshold, limit, threads or shards.threads)
        return shards.search(queries, self._query_row, self.spec, mode, threshold, limit, self.batch_size)

    def _hits(self, per_query: List[List[Pair]], smiles: bool) -> List[Any]:
        """Hits objects, one per query; with ``smiles`` the SMILES of all of them are looked up
        in one pass, one request per shard."""
        from .results import Hits

        results = [Hits._from_core(pairs) for pairs in per_query]
        if smiles:
            everything = self._smiles_for([i for hits in results for i in hits.ids])
            start = 0
            for hits in results:
                hits.smiles = everything[start : start + len(hits)]
                start += len(hits)
        return results

    def smiles(self, ids: Sequence[str]) -> List[str]:
        """Stored SMILES of each id, in order ('' for an id no shard holds), as
        :meth:`kelvaro.Database.smiles` answers for one store."""
        return self._smiles_for(list(ids))

    def _smiles_for(self, ids: Sequence[str]) -> List[str]:
        by_shard: Dict[int, List[int]] = {}
        for pos, mol_id in enumerate(ids):
            by_shard.setdefault(shard_of(mol_id, self.n_shards), []).append(pos)
        found = self._live().smiles({shard: [ids[p] for p in positions] for shard, positions in by_shard.items()})
        out = [""] * len(ids)
        for shard, positions in by_shard.items():
            for p, smi in zip(positions, found[shard]):
                out[p] = smi
        return out

    def _mode(self, mode: Optional[str]) -> str:
        return self.mode if mode is None else _check_mode(mode)

    def similarity(self, query: Any, threshold: float = 0.7, *, mode: Optional[str] = None,
                   smiles: bool = False) -> Any:
        """Every molecule of every shard with Tanimoto similarity >= ``threshold``, best first."""
        threshold = _check_threshold(threshold)
        return self._hits(self._search([query], threshold, ALL_HITS, self._mode(mode), None), smiles)[0]

    def top_k(self, query: Any, k: int = 10, threshold: float = 0.0, *, mode: Optional[str] = None,
              smiles: bool = False) -> Any:
        """The ``k`` most similar molecules of all shards (at or above ``threshold``), best first."""
        threshold = _check_threshold(threshold)
        k = _check_k(k)
        return self._hits(self._search([query], threshold, k, self._mode(mode), None), smiles)[0]

    def similarity_many(self, queries: Iterable[Any], threshold: float = 0.7, *, threads: Optional[int] = None,
                        mode: Optional[str] = None, smiles: bool = False) -> List[Any]:
        """:meth:`similarity` of each query, in query order; the shards are searched in parallel."""
        threshold = _check_threshold(threshold)
        return self._hits(self._search(list(queries), threshold, ALL_HITS, self._mode(mode), threads), smiles)

    def top_k_many(self, queries: Iterable[Any], k: int = 10, threshold: float = 0.0, *,
                   threads: Optional[int] = None, mode: Optional[str] = None, smiles: bool = False) -> List[Any]:
        """:meth:`top_k` of each query, in query order; the shards are searched in parallel."""
        threshold = _check_threshold(threshold)
        k = _check_k(k)
        return self._hits(self._search(list(queries), threshold, k, self._mode(mode), threads), smiles)


# ---------------------------------------------------------------------------------- building


@dataclass
class ShardTask:
    """What one worker does for one shard: read the source, keep the shard's ids, write."""

    action: str  # "build", "append" or "update"
    shard: int
    n_shards: int
    path: str  # the shard's store file
    source: str  # a structure file, or a partition file made from an iterable
    partitioned: bool  # True: every record of ``source`` belongs to this shard
    read_options: Dict[str, Any]
    spec: Any
    options: Dict[str, Any]


@dataclass
class ShardedBuildReport:
    """What a sharded build, append or update did, shard by shard."""

    folder: str
    molecules: int = 0
    rejected: int = 0
    first_rejects: List[Any] = field(default_factory=list)
    seconds: float = 0.0
    shards: List[Any] = field(default_factory=list)  # the shards' own reports, by index


def _shard_records(task: ShardTask) -> Iterator[Tuple[str, Any]]:
    """(id, SMILES or molecule) pairs of the task's shard, in source order."""
    from .sources import read_source

    records = read_source(task.source, **task.read_options)
    for rec in records:
        mol_id = rec.id if rec.id is not None else str(rec.number)
        if not task.partitioned and shard_of(mol_id, task.n_shards) != task.shard:
            continue
        data = rec.data
        if rec.kind == "molblock":
            from rdkit import Chem

            data = Chem.MolFromMolBlock(data)  # None is rejected by the build like a bad SMILES
        yield mol_id, data


def run_shard_task(task: ShardTask) -> Any:
    """Runs in a worker process (local or Dask): builds, appends to or updates one shard."""
    from . import builder

    records = _shard_records(task)
    if task.action == "build":
        # A new file, renamed into place when complete: a retried or abandoned attempt never
        # leaves half a shard under the shard's name.
        tmp = f"{task.path}.part-{os.getpid()}-{uuid.uuid4().hex[:8]}"
        try:
            report = builder.build(tmp, records, task.spec, workers=0, progress=False, **task.options)
            os.replace(tmp, task.path)
        finally:
            if os.path.exists(tmp):
                os.unlink(tmp)
        report.path = task.path
        return report
    change = builder.append if task.action == "append" else builder.update
    return change(task.path, records, task.spec, workers=0, progress=False, **task.options)


def _spill(folder: str, source: Iterable[Any], n_shards: int) -> List[str]:
    """Writes the records of an iterable into one partition file per shard (tab-separated
    SMILES and id); an iterable can be read only once, the shards' workers read these."""
    from rdkit import Chem

    from .sources import read_source

    paths = [os.path.join(folder, f".partition-{k:04d}-{uuid.uuid4().hex[:8]}.smi") for k in range(n_shards)]
    handles = [open(p, "w", encoding="utf-8") for p in paths]
    try:
        for rec in read_source(source):
            mol_id = rec.id if rec.id is not None else str(rec.number)
            if "\t" in mol_id or "\n" in mol_id:
                raise ValueError(f"record {rec.number}: molecule id {mol_id!r} holds a tab or a line break")
            if rec.kind == "smiles":
                smiles = rec.data
            else:
                smiles = Chem.MolToSmiles(rec.data) if rec.data is not None else ""
            handles[shard_of(mol_id, n_shards)].write(f"{smiles or '-'}\t{mol_id}\n")
    finally:
        for h in handles:
            h.close()
    return paths


_PARTITION_READ = {"smiles_column": 0, "id_column": 1, "delimiter": "\t", "has_header": False}


def _id_width_of(source: str, read_options: Dict[str, Any], head: int = 10_000) -> int:
    """Id capacity for all shards, from the first ids of the source (as a single store picks it)."""
    from .builder import _id_width
    from .sources import read_source

    longest = 0
    for n, rec in enumerate(read_source(source, **read_options)):
        if n >= head:
            break
        longest = max(longest, len((rec.id if rec.id is not None else str(rec.number)).encode("utf-8")))
    return _id_width(longest)


def _run_tasks(tasks: Sequence[ShardTask], workers: Optional[int], client: Any, progress: Optional[bool],
               what: str) -> List[Any]:
    """Runs the shard tasks in parallel: Dask workers with a client, else local processes."""
    from . import _progress

    results: List[Any] = [None] * len(tasks)
    bar = _progress.bar(progress, desc=f"{what} shards", unit="shard", total=len(tasks))
    try:
        if client is not None:
            from ._dask import as_client

            dask_client, own = as_client(client)
            try:
                futures = {
                    dask_client.submit(run_shard_task, task, pure=False,
                                       key=f"kelvaro-{task.action}-shard{task.shard}-{uuid.uuid4().hex}"): task
                    for task in tasks
                }
                from distributed import as_completed

                try:
                    for future in as_completed(futures):
                        task = futures[future]
                        results[task.shard] = _task_result(task, future.result)
                        bar.update(1)
                finally:
                    for future in futures:
                        future.cancel()
            finally:
                if own:
                    dask_client.close()
        else:
            import multiprocessing

            n = max(1, min(len(tasks), workers if workers else (os.cpu_count() or 1)))
            ctx = multiprocessing.get_context("fork")
            with cf.ProcessPoolExecutor(n, mp_context=ctx) as pool:
                pending = {pool.submit(run_shard_task, task): task for task in tasks}
                try:
                    for future in cf.as_completed(pending):
                        task = pending[future]
                        results[task.shard] = _task_result(task, future.result)
                        bar.update(1)
                finally:
                    for future in pending:
                        future.cancel()
    finally:
        bar.close()
    return results


def _task_result(task: ShardTask, get: Callable[[], Any]) -> Any:
    from .errors import InvalidStructureError

    try:
        return get()
    except (InvalidStructureError, KeyboardInterrupt):
        raise
    except Exception as exc:
        raise ShardError(
            f"shard {task.shard} ({task.path}) could not be {task.action}{'t' if task.action == 'build' else 'ed'}: "
            f"{type(exc).__name__}: {exc}",
            task.shard, task.path,
        ) from exc


def _merge_reports(folder: str, reports: Sequence[Any], rejects: Optional[PathLike],
                   reject_files: Sequence[Optional[str]]) -> ShardedBuildReport:
    out = ShardedBuildReport(folder=folder, shards=list(reports))
    for rep in reports:
        out.molecules += rep.molecules
        out.rejected += rep.rejected
        out.first_rejects.extend(rep.first_rejects)
    out.first_rejects = out.first_rejects[:5]
    if rejects:
        with open(rejects, "w", encoding="utf-8") as sink:
            sink.write("number\tid\tinput\treason\n")
            for name in reject_files:
                if name and os.path.exists(name):
                    with open(name, "r", encoding="utf-8") as part:
                        next(part, None)
                        sink.writelines(part)
    return out


def _read_options(id_column: Any, smiles_column: Any, delimiter: Any, has_header: Any) -> Dict[str, Any]:
    return {"id_column": id_column, "smiles_column": smiles_column, "delimiter": delimiter, "has_header": has_header}


def build_sharded(
    folder: PathLike,
    source: Any,
    spec: Any = None,
    *,
    shards: int,
    workers: Optional[int] = None,
    client: Any = None,
    id_column: Union[None, int, str] = None,
    smiles_column: Union[None, int, str] = None,
    delimiter: Optional[str] = None,
    has_header: Optional[bool] = None,
    errors: str = "strict",
    rejects: Optional[PathLike] = None,
    id_max_chars: Optional[int] = None,
    cluster_threshold: float = 0.15,
    info: str = "",
    overwrite: bool = False,
    progress: Optional[bool] = None,
) -> ShardedBuildReport:
    """Builds a sharded database in ``folder``: ``shards`` stores and their manifest.

    Each shard is built by its own worker: a process of this machine (``workers`` of them at
    a time, one per core by default) or, with ``client`` (a ``distributed.Client`` or a
    scheduler address), a worker of that Dask cluster, which must see ``source`` and
    ``folder`` at the same paths. A worker reads the source, keeps the records whose id
    belongs to its shard, fingerprints them and writes and clusters its store. An iterable
    source is first split into one partition file per shard in the folder. The other options
    are those of :func:`kelvaro.build`; the manifest is written last, so a folder whose
    build failed or was interrupted does not open as a database.
    """
    import time

    from . import builder

    if isinstance(shards, bool) or not isinstance(shards, int) or shards < 1:
        raise ValueError(f"shards must be a whole number of at least 1, got {shards!r}")
    spec = spec if spec is not None else Morgan()
    if not isinstance(spec, FingerprintSpec):
        raise TypeError(f"spec must be a fingerprint specification such as kelvaro.Morgan(), got {spec!r}")
    builder._check_policy(errors)
    cluster_threshold = builder._check_threshold(cluster_threshold, "cluster_threshold")
    folder = os.path.abspath(os.fspath(folder))
    if os.path.exists(folder) and not os.path.isdir(folder):
        raise FileExistsError(f"{folder!r} exists and is not a folder")
    if os.path.isdir(folder) and os.listdir(folder):
        if not overwrite:
            raise FileExistsError(f"{folder!r} is not empty; pass overwrite=True (command line: --overwrite)")
        _clear_shard_folder(folder)
    os.makedirs(folder, exist_ok=True)
    started = time.perf_counter()
    read_options = _read_options(id_column, smiles_column, delimiter, has_header)
    partitions: List[str] = []
    try:
        if isinstance(source, (str, os.PathLike)):
            source = os.path.abspath(os.fspath(source))
            if not os.path.exists(source):
                raise FileNotFoundError(f"structure file not found: {source!r}")
            sources = [source] * shards
            partitioned = False
        else:
            partitions = _spill(folder, source, shards)
            sources, partitioned, read_options = partitions, True, dict(_PARTITION_READ)
        if id_max_chars is None:
            id_max_chars = max(_id_width_of(s, read_options) for s in (sources if partitioned else sources[:1]))
        reject_files = [os.path.join(folder, f".rejects-{k:04d}.tsv") if rejects else None for k in range(shards)]
        tasks = [
            ShardTask("build", k, shards, os.path.join(folder, shard_file_name(k)), sources[k], partitioned,
                      read_options, spec,
                      dict(errors=errors, rejects=reject_files[k], id_max_chars=id_max_chars,
                           cluster_threshold=cluster_threshold, info=info, overwrite=True))
            for k in range(shards)
        ]
        reports = _run_tasks(tasks, workers, client, progress, "building")
        result = _merge_reports(folder, reports, rejects, reject_files)
        manifest = Manifest(
            fp_params=spec.to_json(), fp_bits=spec.stored_bits,
            shards=[ShardInfo(shard_file_name(k), rep.molecules) for k, rep in enumerate(reports)],
            mol_id_max_chars=id_max_chars, cluster_threshold=cluster_threshold,
            info={"text": info} if info else {},
        )
        write_manifest(folder, manifest)
    finally:
        for name in partitions + [os.path.join(folder, n) for n in os.listdir(folder) if n.startswith(".rejects-")]:
            if os.path.exists(name):
                os.unlink(name)
    result.seconds = time.perf_counter() - started
    return result


def _clear_shard_folder(folder: str) -> None:
    """Empties a folder before it is built again; refuses one that holds other things."""
    ours = [n for n in os.listdir(folder)
            if n == MANIFEST_NAME or (n.startswith("shard-") and ".h5" in n) or n.startswith((".partition-", ".rejects-", f".{MANIFEST_NAME}"))]
    others = sorted(set(os.listdir(folder)) - set(ours))
    if others:
        raise FileExistsError(
            f"{folder!r} holds files that are not part of a sharded database ({', '.join(others[:3])}); not overwriting"
        )
    if MANIFEST_NAME in ours:  # the manifest goes first: a half-cleared folder never opens
        os.unlink(os.path.join(folder, MANIFEST_NAME))
    for name in ours:
        path = os.path.join(folder, name)
        if os.path.exists(path):
            os.unlink(path)


def _change_sharded(action: str, folder: PathLike, source: Any, spec: Any, *, workers: Optional[int],
                    read_options: Dict[str, Any], errors: str, rejects: Optional[PathLike],
                    progress: Optional[bool]) -> ShardedBuildReport:
    import time

    folder = os.path.abspath(os.fspath(folder))
    manifest = read_manifest(folder)
    recorded = spec_from_json(manifest.fp_params)
    if recorded is not None and spec is not None:
        recorded.check_compatible(spec)
    used = recorded or spec
    if used is None:
        raise FingerprintMismatch(f"{folder!r} records no fingerprint specification of kelvaro; pass spec=")
    n = manifest.n_shards
    started = time.perf_counter()
    partitions: List[str] = []
    reject_files = [os.path.join(folder, f".rejects-{k:04d}.tsv") if rejects else None for k in range(n)]
    paths = [os.path.join(folder, s.file) for s in manifest.shards]
    try:
        if isinstance(source, (str, os.PathLike)):
            source = os.path.abspath(os.fspath(source))
            if not os.path.exists(source):
                raise FileNotFoundError(f"structure file not found: {source!r}")
            sources, partitioned = [source] * n, False
        else:
            partitions = _spill(folder, source, n)
            sources, partitioned, read_options = partitions, True, dict(_PARTITION_READ)
        tasks = [
            ShardTask(action, k, n, paths[k], sources[k], partitioned, read_options, used,
                      dict(errors=errors, rejects=reject_files[k]))
            for k in range(n)
        ]
        # Local processes only: a Dask worker that dies mid-append would have its task run again,
        # appending the same molecules twice; a build writes a fresh file and may be retried.
        reports = _run_tasks(tasks, workers, None, progress, "appending to" if action == "append" else "updating")
        result = _merge_reports(folder, reports, rejects, reject_files)
    finally:
        # Whatever happened, the manifest says what the shard files now hold.
        for k, path in enumerate(paths):
            store = _core.kelvaroLib.FingerprintStore(path, mode="r")
            try:
                manifest.shards[k].molecules = store.num_mols
            finally:
                store.close()
        write_manifest(folder, manifest)
        for name in partitions + [r for r in reject_files if r]:
            if os.path.exists(name):
                os.unlink(name)
    result.seconds = time.perf_counter() - started
    return result


def append_sharded(folder: PathLike, source: Any, spec: Any = None, *, workers: Optional[int] = None,
                   id_column: Union[None, int, str] = None,
                   smiles_column: Union[None, int, str] = None, delimiter: Optional[str] = None,
                   has_header: Optional[bool] = None, errors: str = "strict", rejects: Optional[PathLike] = None,
                   progress: Optional[bool] = None) -> ShardedBuildReport:
    """Adds the molecules of ``source`` to a sharded database, each to the shard its id hashes to."""
    return _change_sharded("append", folder, source, spec, workers=workers,
                           read_options=_read_options(id_column, smiles_column, delimiter, has_header),
                           errors=errors, rejects=rejects, progress=progress)


def update_sharded(folder: PathLike, source: Any, spec: Any = None, *, workers: Optional[int] = None,
                   id_column: Union[None, int, str] = None,
                   smiles_column: Union[None, int, str] = None, delimiter: Optional[str] = None,
                   has_header: Optional[bool] = None, errors: str = "strict", rejects: Optional[PathLike] = None,
                   progress: Optional[bool] = None) -> ShardedBuildReport:
    """Replaces (or adds) the molecules of ``source`` in the shards that hold their ids."""
    return _change_sharded("update", folder, source, spec, workers=workers,
                           read_options=_read_options(id_column, smiles_column, delimiter, has_header),
                           errors=errors, rejects=rejects, progress=progress)


def recluster_sharded(folder: PathLike, threshold: Optional[float] = None, *, workers: Optional[int] = None,
                      progress: Optional[bool] = None) -> float:
    """Clusters every shard of a folder (again, with a new ``threshold``), shards in parallel
    processes. Returns the seconds taken."""
    import time

    from . import builder

    folder = os.path.abspath(os.fspath(folder))
    manifest = read_manifest(folder)
    if threshold is not None:
        threshold = _check_threshold(threshold)
    paths = [os.path.join(folder, s.file) for s in manifest.shards]
    started = time.perf_counter()
    import multiprocessing

    n = max(1, min(len(paths), workers if workers else (os.cpu_count() or 1)))
    with cf.ProcessPoolExecutor(n, mp_context=multiprocessing.get_context("fork")) as pool:
        futures = {pool.submit(builder.recluster, p, threshold, progress=False): k for k, p in enumerate(paths)}
        for future in cf.as_completed(futures):
            k = futures[future]
            try:
                future.result()
            except Exception as exc:
                raise ShardError(f"shard {k} ({paths[k]}) could not be clustered: {type(exc).__name__}: {exc}",
                                 k, paths[k]) from exc
    if threshold is not None:
        manifest.cluster_threshold = threshold
        write_manifest(folder, manifest)
    return time.perf_counter() - started
