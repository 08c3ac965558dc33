"""Writes of a library with segments: append, update, delete, compaction, and the check.

Every write holds the library's writer lock and ends in one publish: a new manifest (append,
update, delete) or the base's rename (compaction). An append or update writes only its batch,
as a new clustered segment; an update or delete masks the replaced rows in the files that hold
them. Nothing older is copied or clustered again until a compaction merges the live rows of
every file into a new base, which runs after a write once the segments pass the policy's limits.
"""

from __future__ import annotations

import dataclasses
import logging
import os
import time
import uuid
from typing import Any, Callable, Dict, Iterable, List, Optional, Sequence, Set, Tuple, Union

import numpy as np

from .. import _core, _progress
from ..builder import (
    DEFAULT_CHUNK_SIZE,
    DEFAULT_MAX_SMILES_LENGTH,
    DEFAULT_RECORD_TIMEOUT,
    BuildReport,
    CheckReport,
    InputLimits,
    Reject,
    _build,
)
from ..builder import append as append_to_store
from ..builder import check as check_store
from ..builder import update as update_store
from ..deletion import DeleteReport
from ..errors import KelvaroError, RecordRejectedError, UnknownIdError
from ..fingerprints import FingerprintSpec, spec_from_json
from .idindex import base_ids_found, segment_ids_found, write_index, write_segment_index
from .library import (
    LibraryIdentity,
    LibraryManifest,
    PathLike,
    SegmentInfo,
    WriterLock,
    current_manifest,
    file_digest,
    writes_segments,
    identity_text,
    library_identity,
    manifest_generations,
    manifest_name,
    remove_leftovers,
    segment_name,
    sidecar_of,
    write_manifest,
)

__all__ = ["CompactionPolicy", "CompactReport", "append", "append_packed", "update", "delete_masked",
           "writes_to_segments", "compact", "check", "DEFAULT_POLICY"]

logger = logging.getLogger("kelvaro")

#: Rows read from a file and appended to the new base at a time during a compaction.
_COMPACT_CHUNK = 50_000


@dataclasses.dataclass(frozen=True)
class CompactionPolicy:
    """When a write compacts the library after it published: once it has more than
    ``max_segments`` segments, or once the rows of the segments and the masked rows together
    pass ``max_fraction`` of the base's rows. ``enabled=False`` never compacts by itself."""

    max_segments: int = 16
    max_fraction: float = 0.5
    enabled: bool = True

    def __post_init__(self) -> None:
        if self.max_segments < 1:
            raise ValueError(f"max_segments must be at least 1, got {self.max_segments}")
        if not self.max_fraction > 0:
            raise ValueError(f"max_fraction must be positive, got {self.max_fraction}")

    def wants(self, manifest: LibraryManifest) -> bool:
        if not self.enabled:
            return False
        if len(manifest.segments) > self.max_segments:
            return True
        extra = sum(s.molecules for s in manifest.segments) + manifest.masked_count
        return extra > self.max_fraction * max(1, manifest.base_molecules)


DEFAULT_POLICY = CompactionPolicy()


@dataclasses.dataclass
class CompactReport:
    """What :func:`compact` did: the molecules of the new base, the segments and masked rows it
    merged, the generation it published (0: there was nothing to merge), seconds."""

    path: str
    molecules: int
    segments: int
    masked: int
    generation: int
    seconds: float


# ---------------------------------------------------------------------------------- the state of a library


@dataclasses.dataclass
class _Library:
    """A library as its writer finds it (writer lock held)."""

    path: str
    sidecar: str
    identity: LibraryIdentity
    manifest: Optional[LibraryManifest]
    state: Dict[str, Any]

    @property
    def files(self) -> List[str]:
        """The base, then the segments in order."""
        segments = self.manifest.segments if self.manifest else []
        return [self.path] + [os.path.join(self.sidecar, s.file) for s in segments]

    @property
    def masks(self) -> List[Set[str]]:
        if self.manifest is None:
            return [set()]
        return [set(self.manifest.base_masked)] + [set(s.masked) for s in self.manifest.segments]

    def next_generation(self) -> int:
        """A generation no manifest or segment name of the sidecar has used."""
        used = manifest_generations(self.sidecar)
        segments = [int(n[len("segment.g"):-len(".h5")]) for n in os.listdir(self.sidecar)
                    if n.startswith("segment.g") and n.endswith(".h5") and n[len("segment.g"):-len(".h5")].isdigit()]
        return max([self.identity.compacted_through] + used + segments) + 1


def _library(path: str) -> _Library:
    if not os.path.isfile(path):
        raise FileNotFoundError(f"store not found: {path!r}")
    state = _core.store_state(path)
    identity = library_identity(state.get("library_identity", ""))
    sidecar = sidecar_of(path)
    return _Library(path, sidecar, identity, current_manifest(sidecar, identity), state)


def _stamped(lib: _Library) -> _Library:
    """The library with a base that records an identity. A plain store gets one, once: the
    store's own transactional write, which copies the file."""
    if lib.identity.library is not None:
        return lib
    store = _core.open_store(lib.path, "a")
    try:
        _core.set_library_identity(store, identity_text(uuid.uuid4().hex, 0))
    except BaseException:
        _core.abandon(store)
        raise
    _core.publish(store)
    return _library(lib.path)


def _manifest_of(lib: _Library) -> LibraryManifest:
    """The current manifest, or the empty one of the library's base."""
    if lib.manifest is not None:
        return dataclasses.replace(lib.manifest, base_masked=list(lib.manifest.base_masked),
                                   segments=[dataclasses.replace(s, masked=list(s.masked))
                                             for s in lib.manifest.segments])
    assert lib.identity.library is not None
    return LibraryManifest(lib.identity.library, lib.identity.compacted_through or 1,
                           lib.identity.compacted_through, int(lib.state["molecules"]))


def _found(path: str, ids: Sequence[str]) -> np.ndarray:
    """Which of ``ids`` the store at ``path`` holds (its id index)."""
    store = _core.open_store(path, "r")
    try:
        return np.asarray(_core.ids_found(store, list(ids)), dtype=bool)
    finally:
        store.close()


def _live_owners(lib: _Library, ids: Sequence[str]) -> Dict[str, int]:
    """The file (0: base, k: segment k) each id is live in, for the ids some file holds live."""
    owners: Dict[str, int] = {}
    if not ids:
        return owners
    for k, (path, masked) in enumerate(zip(lib.files, lib.masks)):
        if k == 0 and lib.identity.library is not None:
            found = base_ids_found(lib.sidecar, lib.identity, path, int(lib.state["molecules"]), ids)
        elif k > 0 and lib.manifest is not None:
            info = lib.manifest.segments[k - 1]
            found = segment_ids_found(lib.sidecar, info.file, info.molecules, ids)
        else:
            found = _found(path, ids)
        for mol_id, held in zip(ids, found):
            if held and mol_id not in masked:
                owners[mol_id] = k
    return owners


def _mask(manifest: LibraryManifest, owners: Dict[str, int]) -> None:
    for mol_id, k in owners.items():
        (manifest.base_masked if k == 0 else manifest.segments[k - 1].masked).append(mol_id)


def _publish(lib: _Library, manifest: LibraryManifest, policy: Optional[CompactionPolicy],
             progress: Optional[bool]) -> None:
    """Publishes the manifest, removes what it no longer names, then compacts if the policy asks."""
    write_manifest(lib.sidecar, manifest)
    remove_leftovers(lib.sidecar, manifest)
    policy = DEFAULT_POLICY if policy is None else policy
    if policy.wants(manifest):
        _compact_locked(_library(lib.path), progress)


# ---------------------------------------------------------------------------------- append and update

_SOURCE_OPTIONS = ("id_column", "smiles_column", "delimiter", "has_header", "errors", "rejects", "workers",
                   "chunk_size", "progress", "max_smiles_length", "record_timeout", "max_rejected", "allow_empty",
                   "keep_columns", "keep_all", "add")


@dataclasses.dataclass(frozen=True)
class _Batch:
    """How a written segment joins its library: ``replace`` masks the rows of the ids the
    library holds (an update) instead of refusing them, ``add=False`` refuses the ids it does not
    hold, ``given``: the data columns the batch carries (None: every column of the base); the
    others keep their stored values in an update and are missing in an append."""

    replace: bool
    errors: str
    add: bool = True
    given: Optional[Tuple[str, ...]] = None


def _write_batch(db_path: PathLike, write_segment: Callable[..., BuildReport], spec: Optional[FingerprintSpec],
                 batch: _Batch, policy: Optional[CompactionPolicy], progress: Optional[bool]) -> BuildReport:
    """Writes a batch as a new segment with ``write_segment(segment_path, spec, base_store)``
    and publishes it with the masks of the rows it replaces (``replace``) or refuses."""
    path = os.fspath(db_path)
    started = time.perf_counter()
    with WriterLock(path):
        lib = _stamped(_library(path))
        remove_leftovers(lib.sidecar, lib.manifest)
        generation = lib.next_generation()
        segment = os.path.join(lib.sidecar, segment_name(generation))
        base = _core.open_store(path, "r")
        try:
            recorded = spec_from_json(base.fp_params_json)
            if recorded is not None and spec is not None:
                recorded.check_compatible(spec)
            # Not named by any manifest until the publish below: a killed writer leaves a file the
            # next writer removes.
            report = write_segment(segment, recorded or spec, base)
        finally:
            base.close()
        report.path = path
        manifest = join_segment(lib, _manifest_of(lib), segment, generation, report, batch)
        if manifest is not None:
            _publish(lib, manifest, policy, progress)
    report.seconds = time.perf_counter() - started
    return report


def join_segment(lib: "_Library", manifest: LibraryManifest, segment: str, generation: int, report: BuildReport,
                 batch: _Batch) -> Optional[LibraryManifest]:
    """The manifest of the generation that adds the written ``segment`` to ``manifest`` (and
    masks what it replaces), or None when the batch changes nothing (its file is removed then).
    Ids the batch may not take are dropped from the segment as rejects, or (``errors`` strict)
    refused: the segment is removed and the error raised. Call with the writer lock held."""
    ids = _core.read_structures_of(segment)[0] if os.path.exists(segment) and report.molecules else []
    owners = _live_owners(lib, ids)
    refused: List[Tuple[str, str, str]] = []
    if owners and not batch.replace:
        refused = [(mol_id, "the library already holds this id", "duplicate_id") for mol_id in sorted(owners)]
        if batch.errors == "strict":
            os.unlink(segment)
            raise ValueError(f"the library already holds {len(owners)} of these ids (first: {refused[0][0]} ...); "
                             "use update to replace them")
        owners = {}
    elif batch.replace and not batch.add:
        refused = [(mol_id, "id not in the library (nothing added: --no-add)", "unknown_id")
                   for mol_id in ids if mol_id not in owners]
        if refused and batch.errors == "strict":
            os.unlink(segment)
            raise RecordRejectedError(f"id {refused[0][0]!r}: {refused[0][1]}")
    if refused:
        _drop_rows(segment, [mol_id for mol_id, _, _ in refused])
        for mol_id, reason, cause in refused:
            report.rejected += 1
            report.molecules -= 1
            report.causes[cause] = report.causes.get(cause, 0) + 1
            if len(report.first_rejects) < 5:
                report.first_rejects.append(Reject(0, mol_id, "", reason, cause))
    if batch.replace:
        report.updated = len(owners)
        report.added = report.molecules - len(owners)
    else:
        report.added = report.molecules
    count = int(_core.store_state(segment)["molecules"]) if os.path.exists(segment) else 0
    if count:
        _settle_columns(lib, segment, owners, batch.given)
        write_segment_index(lib.sidecar, os.path.basename(segment), _core.read_structures_of(segment)[0])
        size, digest = file_digest(segment)
        manifest.segments.append(SegmentInfo(os.path.basename(segment), generation, count, size, digest))
    elif os.path.exists(segment):
        os.unlink(segment)
    if not count and not owners:
        return None
    _mask(manifest, owners)
    manifest.generation = generation
    return manifest


def _settle_columns(lib: "_Library", segment: str, owners: Dict[str, int], given: Optional[Tuple[str, ...]]) -> None:
    """Gives the segment's rows the values the batch does not carry: an updated row keeps the
    stored values of the columns the batch leaves out (not in ``given``, or given for none of its
    rows), a new row is missing in the columns not given. Written in place: nobody reads the
    segment yet."""
    store = _core.open_store(segment, "a", safe_writes=False)
    try:
        columns = _core.columns(store)
        if not columns:
            return
        ids = _core.read_rows(store, 0, int(store.num_mols))[0]
        names = [name for name, _ in columns]
        values = _core.column_values(store, ids, names)
        updated = [i for i, mol_id in enumerate(ids) if mol_id in owners]

        def missing(value: Any) -> bool:
            return value is None or value == "" or (isinstance(value, float) and value != value)

        settled: Dict[str, List[Any]] = {}
        for name in names:
            carried = given is None or name in given
            if carried and (not updated or not all(missing(values[name][i]) for i in updated)):
                continue
            column = [values[name][i] if carried else None for i in range(len(ids))]
            if updated:
                old = _stored_values(lib, [ids[i] for i in updated], owners, name)
                for i, value in zip(updated, old):
                    column[i] = value
            settled[name] = [None if missing(v) else v for v in column]
        if settled:
            words, _ = _core.stored_fingerprints(store, ids)
            smiles = _core.smiles_for_ids(store, ids)
            with _core.core_messages():
                store.update_packed(ids, words, smiles, columns=settled, publish=False)
                _core.cluster_pending(store)
    finally:
        store.close()


def _stored_values(lib: "_Library", ids: List[str], owners: Dict[str, int], name: str) -> List[Any]:
    """The values of column ``name`` of ids in the files where they are live."""
    out: Dict[str, Any] = {}
    by_file: Dict[int, List[str]] = {}
    for mol_id in ids:
        by_file.setdefault(owners[mol_id], []).append(mol_id)
    for k, wanted in by_file.items():
        store = _core.open_store(lib.files[k], "r")
        try:
            if name in dict(_core.columns(store)):
                out.update(zip(wanted, _core.column_values(store, wanted, [name])[name]))
        finally:
            store.close()
    return [out.get(mol_id) for mol_id in ids]


def _drop_rows(segment: str, ids: List[str]) -> None:
    """Removes rows from a segment nobody reads yet (written in place)."""
    store = _core.open_store(segment, "a", safe_writes=False)
    try:
        _core.delete_ids(store, ids)
    finally:
        store.close()


def _batch_of(options: Dict[str, Any], replace: bool) -> Tuple[Dict[str, Any], _Batch]:
    """The options of the segment's build, and how the segment joins its library."""
    options = dict(options)
    unknown = set(options) - set(_SOURCE_OPTIONS)
    if unknown:
        raise TypeError(f"unexpected keyword arguments {sorted(unknown)}")
    keep_columns, keep_all = options.pop("keep_columns", None), options.pop("keep_all", False)
    if keep_columns is not None and keep_all:
        raise ValueError("give keep_columns or keep_all, not both")
    if isinstance(keep_columns, str):
        raise TypeError("keep_columns is a list of column names, got a str")
    add = options.pop("add", True)
    if not replace and add is not True:
        raise TypeError("add applies to an update")
    given = None if keep_columns is None else tuple(str(name) for name in keep_columns)
    return options, _Batch(replace, options.get("errors", "strict"), bool(add), given)


def base_columns(base: Any, given: Optional[Tuple[str, ...]], path: str) -> List[Tuple[str, str]]:
    """The data columns of a segment: the base's (``given`` must name some of them)."""
    columns = _core.columns(base)
    unknown = [name for name in given or () if name not in dict(columns)]
    if unknown:
        raise KelvaroError(f"{path!r} has no column {', '.join(map(repr, unknown))} (its columns: "
                           f"{', '.join(dict(columns)) or 'none'}); a library's columns are chosen when it is built")
    return columns


def _from_source(source: Any, options: Dict[str, Any], batch: _Batch, path: str) -> Callable[..., BuildReport]:
    """Writes a segment from a structure source, fingerprinted as :func:`kelvaro.build` does,
    with the base's data columns."""

    def write(segment: str, spec: Optional[FingerprintSpec], base: Any) -> BuildReport:
        if spec is None:
            raise KelvaroError("the store records no fingerprint specification of this "
                               "package; pass spec= to say which to use")
        columns = base_columns(base, batch.given, path)
        read = {name: options.get(name) for name in ("id_column", "smiles_column", "delimiter", "has_header")}
        rest = {name: value for name, value in options.items() if name not in read}
        limits = InputLimits(rest.pop("max_smiles_length", DEFAULT_MAX_SMILES_LENGTH),
                             rest.pop("record_timeout", DEFAULT_RECORD_TIMEOUT))
        rest.setdefault("errors", "strict")
        rest.setdefault("rejects", None)
        rest.setdefault("workers", None)
        rest.setdefault("chunk_size", DEFAULT_CHUNK_SIZE)
        rest.setdefault("progress", None)
        return _build(segment, source, spec, **read, id_max_chars=base.mol_id_max_chars, widen=False,
                      cluster_threshold=base.inner_clustering_threshold, info=base.info, overwrite=True,
                      limits=limits, columns=columns, **rest)

    return write


def append_packed(db_path: PathLike, ids: Sequence[str], rows: np.ndarray, smiles: Sequence[str], *,
                  replace: bool = False, policy: Optional[CompactionPolicy] = None,
                  progress: Optional[bool] = None) -> BuildReport:
    """Writes ready fingerprints (packed ``uint8`` rows, as :meth:`kelvaro.Searchable.fingerprint`
    makes them) with their ids and SMILES as a new segment of a library: appended, or with
    ``replace=True`` replacing the rows of the ids the library holds. An id the library holds
    is refused (ValueError) by an append."""
    ids, smiles = list(ids), list(smiles)
    if not len(ids) == len(rows) == len(smiles):
        raise ValueError(f"{len(ids)} ids, {len(rows)} rows and {len(smiles)} SMILES: give one of each per molecule")

    def write(segment: str, spec: Optional[FingerprintSpec], base: Any) -> BuildReport:
        store = _core.create_store(segment, id_max_chars=base.mol_id_max_chars, stored_bits=base.fp_bits_size,
                                   fp_params=base.fp_params_json, info=base.info,
                                   cluster_threshold=base.inner_clustering_threshold)
        try:
            _core.define_columns(store, _core.columns(base))
            _core.append(store, ids, rows, smiles)
            _cluster(store, progress)
        except BaseException:
            _core.abandon(store)
            raise
        _core.publish(store)
        return BuildReport(path=segment, molecules=len(ids))

    # No column values come with the rows: an updated row keeps its stored ones.
    return _write_batch(db_path, write, None, _Batch(replace, "strict", given=()), policy, progress)


def append(db_path: PathLike, source: Union[PathLike, Iterable[Any]], spec: Optional[FingerprintSpec] = None, *,
           segment: Optional[bool] = None, policy: Optional[CompactionPolicy] = None, **options: Any) -> BuildReport:
    """Adds the molecules of ``source`` to a library; options as :func:`kelvaro.append`.

    With ``segment=True``, or by default once the library was written in segments, the batch becomes a new
    segment (written and clustered alone, published by one manifest rename) and every file's id
    index is checked first: an id the library holds is a structure error under ``errors``.
    ``segment=False`` (the default for a store never written in segments) appends to the store
    itself.
    ``policy`` says when to compact afterwards (default :data:`DEFAULT_POLICY`).
    """
    if not writes_to_segments(db_path, segment):
        return append_to_store(db_path, source, spec, **options)
    options, batch = _batch_of(options, replace=False)
    return _write_batch(db_path, _from_source(source, options, batch, os.fspath(db_path)), spec, batch, policy,
                        options.get("progress"))


def update(db_path: PathLike, source: Union[PathLike, Iterable[Any]], spec: Optional[FingerprintSpec] = None, *,
           segment: Optional[bool] = None, policy: Optional[CompactionPolicy] = None, **options: Any) -> BuildReport:
    """Replaces the molecules of ``source`` whose ids the library holds and adds the others;
    options as :func:`kelvaro.update`. In segments (``segment`` as for :func:`append`), the new
    versions form a new segment and the old rows are masked in the files that hold them, in one
    publish."""
    if not writes_to_segments(db_path, segment):
        return update_store(db_path, source, spec, **options)
    options, batch = _batch_of(options, replace=True)
    return _write_batch(db_path, _from_source(source, options, batch, os.fspath(db_path)), spec, batch, policy,
                        options.get("progress"))


def writes_to_segments(db_path: PathLike, segment: Optional[bool]) -> bool:
    """Whether a write to the store at ``db_path`` goes to segments: ``segment`` when given
    (False refused for a library that writes in segments), else whether the library does."""
    if segment is not None:
        if not isinstance(segment, bool):
            raise TypeError(f"segment must be True, False or None, got {segment!r}")
        if segment is False and writes_segments(db_path):
            raise KelvaroError(f"{os.fspath(db_path)!r} is a library with segments: its writes go to segments")
        return segment
    return writes_segments(db_path)


def delete_masked(db_path: PathLike, ids: List[str], *, strict: bool = False,
                  policy: Optional[CompactionPolicy] = None, progress: Optional[bool] = None) -> DeleteReport:
    """Masks the molecules of ``ids`` (distinct) in the files of the library that hold them, in
    one publish; nothing is rewritten. Ids no file holds live are returned in
    ``DeleteReport.missing``; ``strict``: any such id raises UnknownIdError and nothing changes."""
    started = time.perf_counter()
    path = os.fspath(db_path)
    with WriterLock(path):
        lib = _library(path)
        remove_leftovers(lib.sidecar, lib.manifest)
        owners = _live_owners(lib, ids)
        missing = [mol_id for mol_id in ids if mol_id not in owners]
        if missing and strict:
            raise UnknownIdError.naming(path, missing, "nothing was deleted")
        if owners:
            lib = _stamped(lib)
            manifest = _manifest_of(lib)
            _mask(manifest, owners)
            manifest.generation = lib.next_generation()
            _publish(lib, manifest, policy, progress)
    return DeleteReport(path, len(owners), missing, time.perf_counter() - started)


# ---------------------------------------------------------------------------------- compaction


def compact(db_path: PathLike, *, progress: Optional[bool] = None) -> CompactReport:
    """Merges the base and every segment, minus the masked rows, into a new clustered base.

    The new base is written beside the old one and published by one rename; it records the
    generation it was compacted through, so that from that instant the segments and masks it
    holds stop applying. Readers that opened the library before keep their generation until
    they close it; its segment files are removed then, by the next writer."""
    path = os.fspath(db_path)
    with WriterLock(path):
        return _compact_locked(_library(path), progress)


def _compact_locked(lib: _Library, progress: Optional[bool]) -> CompactReport:
    started = time.perf_counter()
    manifest = lib.manifest
    if manifest is None or manifest.is_plain:
        remove_leftovers(lib.sidecar, manifest)
        return CompactReport(lib.path, int(lib.state["molecules"]), 0, 0, 0, time.perf_counter() - started)
    generation = lib.next_generation()

    def stamp(target: Any) -> None:
        _core.set_library_identity(target, identity_text(manifest.library, generation))

    all_ids = write_live_rows(lib, lib.path, stamp, progress)  # the commit point: the older manifests stop applying
    compacted = LibraryManifest(manifest.library, generation, generation, manifest.molecules)
    write_index(lib.sidecar, LibraryIdentity(manifest.library, generation), all_ids)
    write_manifest(lib.sidecar, compacted)
    remove_leftovers(lib.sidecar, compacted)
    return CompactReport(lib.path, manifest.molecules, len(manifest.segments), manifest.masked_count, generation,
                         time.perf_counter() - started)


def write_live_rows(lib: _Library, path: str, before_publish: Callable[[Any], None],
                    progress: Optional[bool]) -> List[str]:
    """Writes the live rows of every file of ``lib`` (with their data) as a new clustered store at
    ``path``, published by the store's rename after ``before_publish(store)``; returns its ids."""
    assert lib.manifest is not None
    sources = [_core.open_store(f, "r") for f in lib.files]
    try:
        base = sources[0]
        columns = _common_columns(lib.files, sources)
        target = _core.create_store(path, id_max_chars=base.mol_id_max_chars, stored_bits=base.fp_bits_size,
                                    fp_params=base.fp_params_json, info=base.info,
                                    cluster_threshold=base.inner_clustering_threshold)
        try:
            if columns:
                target.define_columns(columns)
            names = [name for name, _ in columns]
            all_ids: List[str] = []
            bar = _progress.bar(progress, desc="compacting", unit="mol", total=lib.manifest.molecules)
            try:
                for store, masked in zip(sources, lib.masks):
                    for start in range(0, int(store.num_mols), _COMPACT_CHUNK):
                        ids, words, smiles = _core.read_rows(store, start, _COMPACT_CHUNK)
                        keep = [i for i, mol_id in enumerate(ids) if mol_id not in masked]
                        if not keep:
                            continue
                        kept_ids = [ids[i] for i in keep]
                        all_ids.extend(kept_ids)
                        values = store.get_columns_for_ids(kept_ids, names) if names else None
                        _core.append_words(target, kept_ids, words[keep], [smiles[i] for i in keep], values)
                        bar.update(len(keep))
            finally:
                bar.close()
            _cluster(target, progress)
            before_publish(target)
        except BaseException:
            _core.abandon(target)
            raise
    finally:
        for store in sources:
            store.close()
    _core.publish(target)
    return all_ids


def _common_columns(files: List[str], stores: List[Any]) -> List[Tuple[str, str]]:
    specs = [[tuple(c) for c in store.columns] for store in stores]
    for path, spec in zip(files[1:], specs[1:]):
        if spec != specs[0]:
            raise KelvaroError(f"{path} has the data columns {spec}, its base {specs[0]}: a compaction keeps one set")
    return specs[0]


def _cluster(store: Any, progress: Optional[bool]) -> None:
    bar = _progress.bar(progress, desc="clustering", unit="fp")

    def on_event(stage: str, done: int, total: int) -> None:
        if stage == "cluster":
            _progress.show(bar, done, total)

    try:
        with _core.core_progress(on_event):
            _core.cluster_pending(store)
    finally:
        bar.close()


# ---------------------------------------------------------------------------------- check


def check(db_path: PathLike, repair: bool = False) -> CheckReport:
    """:func:`kelvaro.check` of the base, then of what its segments add: the current manifest,
    every segment file (present, its recorded size and SHA-256, the store check, its molecule
    count), the masks (every masked id held by its file) and the ids (live in one file only)."""
    path = os.fspath(db_path)
    report = check_store(path, repair=repair)
    sidecar = sidecar_of(path)
    if not os.path.isdir(sidecar):
        return report
    problems = report.problems if not report.repaired else report.not_repaired
    try:
        lib = _library(path)
    except (KelvaroError, OSError, RuntimeError) as exc:
        problems.append(f"the segments cannot be read: {exc}")
        return report
    if lib.manifest is None:
        if lib.identity.library is not None:
            report.notes.append("the library has no segments")
        return report
    check_segments(lib, report, repair)
    return report


def check_segments(lib: _Library, report: CheckReport, repair: bool = False) -> None:
    """The check of what a library's current manifest adds to its base (see :func:`check`)."""
    manifest = lib.manifest
    assert manifest is not None
    sidecar = lib.sidecar
    problems = report.problems if not report.repaired else report.not_repaired
    where = os.path.join(sidecar, manifest_name(manifest.generation))
    report.notes.append(f"generation {manifest.generation}: {len(manifest.segments)} segments, "
                        f"{manifest.masked_count} masked rows ({where})")
    if repair:
        report.notes.append("a repair leaves the segments as they are; kelvaro compact merges them into the base")
    if int(lib.state["molecules"]) != manifest.base_molecules:
        problems.append(f"the base holds {lib.state['molecules']} molecules, its manifest {manifest.base_molecules}")
    seen: Dict[str, str] = {}
    for k, (file, masked) in enumerate(zip(lib.files, lib.masks)):
        name = "the base" if k == 0 else f"segment {os.path.basename(file)}"
        if k > 0:
            info = manifest.segments[k - 1]
            if not os.path.isfile(file):
                problems.append(f"{name} is missing")
                continue
            size, digest = file_digest(file)
            if (size, digest) != (info.size, info.sha256):
                problems.append(f"{name} is not the file its manifest names: {size} bytes, SHA-256 {digest[:16]}..., "
                                f"recorded {info.size} bytes, {info.sha256[:16]}...")
            inner = check_store(file)
            problems.extend(f"{name}: {p}" for p in inner.problems)
            try:
                count = int(_core.store_state(file)["molecules"])
            except RuntimeError as exc:
                problems.append(f"{name} cannot be read: {exc}")
                continue
            if count != info.molecules:
                problems.append(f"{name} holds {count} molecules, its manifest {info.molecules}")
        try:
            ids = _core.read_structures_of(file)[0]
        except RuntimeError as exc:
            problems.append(f"{name}: its ids cannot be read: {exc}")
            continue
        held = set(ids)
        missing = sorted(masked - held)
        if missing:
            problems.append(f"the mask of {name} names {len(missing)} ids it does not hold (first: {missing[:5]})")
        for mol_id in held - masked:
            if mol_id in seen:
                problems.append(f"id {mol_id!r} is live in {seen[mol_id]} and in {name}")
            else:
                seen[mol_id] = name
