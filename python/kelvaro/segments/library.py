"""A library with segments on disk: the base file, its sidecar folder, the manifests, and how a
reader holds one generation while writers publish newer ones.

A library is the store file ``lib.h5`` (the base) plus, once it has segments, the folder
``lib.h5.segments/`` next to it. The folder holds generation manifests ``manifest.gNNNNNN.json``,
segment files ``segment.gNNNNNN.h5`` (ordinary clustered stores, each written by the generation
in its name) and the writers' lock. A manifest lists the segments in order and the masked ids of
every file (the rows an update replaced or a delete removed); it is published by one rename.

The base records in its root attribute ``libraryIdentity`` the library's id and the generation
it was compacted through (C). A manifest applies to the base when it names the same library and
the same C; the newest such manifest is the library, and when none applies the base alone is. A
compaction writes a new base that records a newer C and publishes it by the store's own rename:
from that instant every older manifest stops applying, so the rename is the one commit point,
and a compaction killed before it leaves the old base with its manifest.

Readers take a shared flock on each segment file of the generation they open and keep the base
open through a descriptor; writers remove an old segment file only when they can lock it
exclusively (so never under a reader), and the replaced base lives on for readers that hold it.
"""

from __future__ import annotations

import errno
import fcntl
import hashlib
import json
import os
import re
from dataclasses import dataclass, field
from typing import Any, List, Optional, Tuple, Union

from .. import _core
from .._files import fsync_dir, remove_unless_held, replace_text
from ..errors import KelvaroError

__all__ = [
    "SIDECAR_SUFFIX",
    "LibraryIdentity",
    "SegmentInfo",
    "LibraryManifest",
    "sidecar_of",
    "library_identity",
    "identity_text",
    "manifest_name",
    "segment_name",
    "manifest_generations",
    "read_manifest_file",
    "current_manifest",
    "write_manifest",
    "file_digest",
    "PinnedLibrary",
    "SidecarChanged",
    "WriterLock",
    "remove_leftovers",
    "has_segments",
    "writes_segments",
]

PathLike = Union[str, "os.PathLike[str]"]

#: The sidecar folder of ``lib.h5`` is ``lib.h5.segments``.
SIDECAR_SUFFIX = ".segments"
MANIFEST_FORMAT = "kelvaro-segments"
MANIFEST_VERSION = 1
LOCK_NAME = ".kelvaro-segments.lock"
_MANIFEST_FILE = re.compile(r"manifest\.g(\d{6,})\.json")
_SEGMENT_FILE = re.compile(r"segment\.g(\d{6,})\.h5")
_OPEN_ATTEMPTS = 10  # readings of the sidecar before a library that keeps changing is an error


def sidecar_of(path: PathLike) -> str:
    return os.fspath(path) + SIDECAR_SUFFIX


def manifest_name(generation: int) -> str:
    return f"manifest.g{generation:06d}.json"


def segment_name(generation: int) -> str:
    return f"segment.g{generation:06d}.h5"


# ---------------------------------------------------------------------------------- identity


@dataclass(frozen=True)
class LibraryIdentity:
    """What a base file records: its library's id (None: a plain store, no segments apply) and
    the generation it was compacted through."""

    library: Optional[str]
    compacted_through: int = 0


def identity_text(library: str, compacted_through: int) -> str:
    return json.dumps({"library": library, "compactedThroughGeneration": compacted_through}, sort_keys=True)


def library_identity(text: str) -> LibraryIdentity:
    """The identity a base's ``libraryIdentity`` text records ('' for a plain store)."""
    if not text:
        return LibraryIdentity(None)
    try:
        data = json.loads(text)
        library, through = data["library"], data["compactedThroughGeneration"]
    except (ValueError, KeyError, TypeError):
        raise KelvaroError(f"the base file records an unreadable library identity {text[:80]!r}") from None
    if not isinstance(library, str) or not isinstance(through, int) or isinstance(through, bool) or through < 0:
        raise KelvaroError(f"the base file records an invalid library identity {text[:80]!r}")
    return LibraryIdentity(library, through)


# ---------------------------------------------------------------------------------- manifest


@dataclass
class SegmentInfo:
    """One segment: its file (inside the sidecar), the generation that wrote it, its molecule
    count, byte size and SHA-256, and the ids of its rows that later writes masked."""

    file: str
    generation: int
    molecules: int
    size: int
    sha256: str
    masked: List[str] = field(default_factory=list)


@dataclass
class LibraryManifest:
    """One generation of a library: the base it applies to, the base's masked ids, the segments."""

    library: str
    generation: int
    compacted_through: int
    base_molecules: int
    base_masked: List[str] = field(default_factory=list)
    segments: List[SegmentInfo] = field(default_factory=list)

    @property
    def molecules(self) -> int:
        """Live molecules: every row of every file minus the masked ones."""
        return (self.base_molecules - len(self.base_masked)
                + sum(s.molecules - len(s.masked) for s in self.segments))

    @property
    def masked_count(self) -> int:
        return len(self.base_masked) + sum(len(s.masked) for s in self.segments)

    @property
    def is_plain(self) -> bool:
        """Nothing beyond the base: no segment, no masked row."""
        return not self.segments and not self.base_masked

    def to_json(self) -> str:
        return json.dumps({
            "format": MANIFEST_FORMAT,
            "version": MANIFEST_VERSION,
            "library": self.library,
            "generation": self.generation,
            "compacted_through": self.compacted_through,
            "base": {"molecules": self.base_molecules, "masked": sorted(self.base_masked)},
            "segments": [{"file": s.file, "generation": s.generation, "molecules": s.molecules, "size": s.size,
                          "sha256": s.sha256, "masked": sorted(s.masked)} for s in self.segments],
        }, indent=1, sort_keys=True)

    @classmethod
    def from_json(cls, text: str, where: str) -> "LibraryManifest":
        def bad(why: str) -> KelvaroError:
            return KelvaroError(f"{where} is not a valid segment manifest: {why}")

        def count(value: Any, what: str) -> int:
            if not isinstance(value, int) or isinstance(value, bool) or value < 0:
                raise bad(f"{what} is not a count")
            return value

        def ids(value: Any, what: str) -> List[str]:
            if not isinstance(value, list) or not all(isinstance(i, str) for i in value):
                raise bad(f"{what} is not a list of ids")
            if len(set(value)) != len(value):
                raise bad(f"{what} lists an id twice")
            return list(value)

        try:
            data = json.loads(text)
        except ValueError as exc:
            raise bad(f"not JSON ({exc})") from None
        if not isinstance(data, dict) or data.get("format") != MANIFEST_FORMAT:
            raise bad(f"the 'format' key is not {MANIFEST_FORMAT!r}")
        version = count(data.get("version"), "'version'")
        if version > MANIFEST_VERSION:
            raise bad(f"version {version} is newer than this kelvaro understands ({MANIFEST_VERSION})")
        library = data.get("library")
        if not isinstance(library, str) or not library:
            raise bad("missing 'library'")
        generation = count(data.get("generation"), "'generation'")
        through = count(data.get("compacted_through"), "'compacted_through'")
        if generation < 1 or through > generation:
            raise bad("the generations are out of order")
        base = data.get("base")
        if not isinstance(base, dict):
            raise bad("missing 'base'")
        base_molecules = count(base.get("molecules"), "the base's molecule count")
        base_masked = ids(base.get("masked"), "the base's masked ids")
        entries = data.get("segments")
        if not isinstance(entries, list):
            raise bad("'segments' is not a list")
        segments = []
        for k, entry in enumerate(entries):
            if not isinstance(entry, dict) or not isinstance(entry.get("file"), str):
                raise bad(f"segment {k} has no file name")
            match = _SEGMENT_FILE.fullmatch(entry["file"])
            seg_generation = count(entry.get("generation"), f"segment {k}'s generation")
            if match is None or int(match.group(1)) != seg_generation:
                raise bad(f"segment {k} file {entry['file']!r} is not the segment of generation {seg_generation}")
            if not through < seg_generation <= generation:
                raise bad(f"segment {k} is of generation {seg_generation}, outside ({through}, {generation}]")
            digest = entry.get("sha256")
            if not isinstance(digest, str) or not re.fullmatch(r"[0-9a-f]{64}", digest):
                raise bad(f"segment {k} has no SHA-256")
            segments.append(SegmentInfo(entry["file"], seg_generation,
                                        count(entry.get("molecules"), f"segment {k}'s molecules"),
                                        count(entry.get("size"), f"segment {k}'s size"), digest,
                                        ids(entry.get("masked"), f"segment {k}'s masked ids")))
        if [s.generation for s in segments] != sorted({s.generation for s in segments}):
            raise bad("the segments are not in generation order")
        return cls(library, generation, through, base_molecules, base_masked, segments)


def manifest_generations(sidecar: str) -> List[int]:
    """Generations of the manifests in the sidecar, newest first (none for a missing sidecar)."""
    try:
        names = os.listdir(sidecar)
    except FileNotFoundError:
        return []
    found = (_MANIFEST_FILE.fullmatch(n) for n in names)
    return sorted((int(m.group(1)) for m in found if m), reverse=True)


def read_manifest_file(path: str) -> LibraryManifest:
    with open(path, "r", encoding="utf-8") as handle:
        manifest = LibraryManifest.from_json(handle.read(), path)
    match = _MANIFEST_FILE.fullmatch(os.path.basename(path))
    if match is not None and int(match.group(1)) != manifest.generation:
        raise KelvaroError(f"{path} records generation {manifest.generation}, not the one in its name")
    return manifest


class SidecarChanged(KelvaroError):
    """A writer published a generation while the sidecar was being read."""


def current_manifest(sidecar: str, identity: LibraryIdentity) -> Optional[LibraryManifest]:
    """The newest manifest that applies to a base of this identity, or None (the base alone).

    Manifests newer than the base's compaction that name an older one are what a killed
    compaction wrote before its rename, and are skipped; a manifest older than the base's
    compaction ends the search (the base holds everything it listed)."""
    if identity.library is None:
        return None
    for generation in manifest_generations(sidecar):
        try:
            manifest = read_manifest_file(os.path.join(sidecar, manifest_name(generation)))
        except FileNotFoundError:
            # Removed by a writer since the listing, which published a newer one: read again.
            raise SidecarChanged(sidecar) from None
        if manifest.library != identity.library:
            continue
        if manifest.compacted_through == identity.compacted_through:
            return manifest
        if manifest.compacted_through < identity.compacted_through:
            return None
    return None




def write_manifest(sidecar: str, manifest: LibraryManifest) -> str:
    """Publishes a manifest under its generation's name: written to a temporary file, synced,
    renamed, and the folder synced, so a reader finds it whole or not at all."""
    return replace_text(sidecar, manifest_name(manifest.generation), manifest.to_json() + "\n")


def file_digest(path: str) -> Tuple[int, str]:
    """(size, SHA-256 hex) of a file."""
    digest = hashlib.sha256()
    size = 0
    with open(path, "rb") as handle:
        while True:
            block = handle.read(1 << 20)
            if not block:
                break
            size += len(block)
            digest.update(block)
    return size, digest.hexdigest()


# ---------------------------------------------------------------------------------- readers


def _fd_path(fd: int) -> str:
    """A path that opens the file behind a descriptor: the same file whatever is renamed over
    its name meanwhile."""
    return f"/proc/self/fd/{fd}"


class PinnedLibrary:
    """One generation of a library held for reading: the base through a descriptor, the
    manifest, and a shared flock on each segment file it names, taken together.

    ``files`` are paths that open exactly the held files (base first, then the segments in
    order) and ``masked`` their masked ids; ``manifest`` is None for a base alone."""

    def __init__(self, path: PathLike, manifest: Optional[LibraryManifest] = None) -> None:
        self.path = os.fspath(path)
        self.sidecar = sidecar_of(self.path)
        self.fds: List[int] = []
        self._given = manifest
        if not os.path.exists(self.path):
            raise FileNotFoundError(f"store not found: {self.path!r}")
        for _ in range(_OPEN_ATTEMPTS if manifest is None else 1):
            if self._try_open():
                return
            self.close()
        if manifest is not None:
            raise SidecarChanged(f"generation {manifest.generation} of the library {self.path!r} is gone")
        raise KelvaroError(f"the library {self.path!r} kept changing while it was opened")

    def _try_open(self) -> bool:
        base_fd = os.open(self.path, os.O_RDONLY | os.O_CLOEXEC)
        self.fds.append(base_fd)
        base = _fd_path(base_fd) if os.path.exists(_fd_path(base_fd)) else self.path
        self.base_state = _core.store_state(base)
        if self._given is not None:
            # A generation named from outside (a sharded folder's manifest names its shards'):
            # its base is the file at the path, which its owner keeps in place.
            self.identity = LibraryIdentity(self._given.library, self._given.compacted_through)
            self.manifest: Optional[LibraryManifest] = self._given
        else:
            self.identity = library_identity(self.base_state.get("library_identity", ""))
            try:
                self.manifest = current_manifest(self.sidecar, self.identity)
            except SidecarChanged:
                return False
        self.files = [base]
        self.masked: List[frozenset] = [frozenset(self.manifest.base_masked if self.manifest else ())]
        self.segment_paths: List[str] = []
        if self.manifest is None:
            # A compaction may have replaced the base and removed its manifest since the base was
            # opened: the held base is the library only if it is still the one at the path.
            return not self.base_replaced()
        for info in self.manifest.segments:
            path = os.path.join(self.sidecar, info.file)
            fd = _hold_shared(path)
            if fd is None:
                # A writer compacted since the manifest was read: read again.
                return False
            self.fds.append(fd)
            self.files.append(_fd_path(fd) if os.path.exists(_fd_path(fd)) else path)
            self.segment_paths.append(path)
            self.masked.append(frozenset(info.masked))
        if self._given is not None:
            return True
        # The manifest was read while the held base was still at the path, so it applies to it.
        return not self.base_replaced()

    def base_replaced(self) -> bool:
        """Whether a compaction renamed a new base over the held one (which HDF5 cannot open
        again once it has no name: engines opened before stay valid)."""
        try:
            return os.stat(self.path).st_ino != os.fstat(self.fds[0]).st_ino
        except FileNotFoundError:
            return True

    def sizes(self) -> List[int]:
        return [os.fstat(fd).st_size for fd in self.fds]

    def close(self) -> None:
        fds, self.fds = self.fds, []
        for fd in fds:
            os.close(fd)  # releases the flock


def _hold_shared(path: str) -> Optional[int]:
    """A descriptor of ``path`` holding a shared flock, or None when the file is gone or being
    removed."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    except FileNotFoundError:
        return None
    try:
        fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
        if os.stat(path).st_ino == os.fstat(fd).st_ino:
            return fd
    except FileNotFoundError:
        pass
    except OSError as exc:
        if exc.errno not in (errno.EWOULDBLOCK, errno.EAGAIN):
            os.close(fd)
            raise
    os.close(fd)
    return None


def has_segments(path: PathLike) -> bool:
    """Whether the store at ``path`` is a library whose current generation holds segments or
    masked rows (cheap: the base's root attributes and the newest manifests)."""
    path = os.fspath(path)
    sidecar = sidecar_of(path)
    if not os.path.isdir(sidecar) or not os.path.isfile(path):
        return False
    for _ in range(_OPEN_ATTEMPTS):
        identity = library_identity(_core.store_state(path).get("library_identity", ""))
        try:
            manifest = current_manifest(sidecar, identity)
        except SidecarChanged:
            continue
        return manifest is not None and not manifest.is_plain
    raise KelvaroError(f"the library {path!r} kept changing while it was opened")


def writes_segments(path: PathLike) -> bool:
    """Whether the store at ``path`` is a library that writes in segments: its base records a
    library identity (given by its first write in segments, kept by its compactions)."""
    path = os.fspath(path)
    if not os.path.isfile(path):
        return False
    return library_identity(_core.store_state(path).get("library_identity", "")).library is not None


# ---------------------------------------------------------------------------------- writers


class WriterLock:
    """The one writer of a library: an flock on the sidecar's lock file, released by the kernel
    when its holder dies. Creates the sidecar."""

    def __init__(self, path: PathLike) -> None:
        self.sidecar = sidecar_of(path)
        self._fd: Optional[int] = None

    def __enter__(self) -> "WriterLock":
        os.makedirs(self.sidecar, exist_ok=True)
        fd = os.open(os.path.join(self.sidecar, LOCK_NAME), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError as exc:
            os.close(fd)
            if exc.errno in (errno.EWOULDBLOCK, errno.EAGAIN):
                library = self.sidecar[:-len(SIDECAR_SUFFIX)]
                raise KelvaroError(f"another process is writing the library {library!r}") from None
            raise
        self._fd = fd
        return self

    def __exit__(self, *exc: Any) -> None:
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None




def _index_name(manifest: LibraryManifest) -> str:
    """The name of the id index of the base a manifest applies to (see ``idindex``)."""
    return f"base-ids.{manifest.library}.c{manifest.compacted_through:06d}.npy"


def remove_leftovers(sidecar: str, manifest: Optional[LibraryManifest], keep: Tuple[str, ...] = ()) -> List[str]:
    """Removes what the current generation does not name: older and abandoned manifests,
    segment files no reader holds, id indexes of other bases, temporary files of dead writers. Call with the writer lock
    held. Returns the removed names."""
    named = {LOCK_NAME, *keep}
    if manifest is not None:
        named.add(manifest_name(manifest.generation))
        named.update(s.file for s in manifest.segments)
        # Each named segment's id index (see ``idindex``).
        named.update(s.file[:-len(".h5")] + ".ids.npy" for s in manifest.segments)
    removed = []
    try:
        names = sorted(os.listdir(sidecar))
    except FileNotFoundError:
        return removed
    for name in names:
        if name in named:
            continue
        path = os.path.join(sidecar, name)
        # Segment files, and the core's working and lock files beside them (".segment.gN.h5.kelvaro-*").
        if name.startswith("segment.") and name.endswith(".ids.npy"):
            os.unlink(path)
            removed.append(name)
        elif _SEGMENT_FILE.fullmatch(name) or name.startswith(".segment."):
            if remove_unless_held(path):
                removed.append(name)
        elif name.startswith(("base-ids.", ".base-ids.")):
            if manifest is None or name != _index_name(manifest):
                os.unlink(path)
                removed.append(name)
        elif _MANIFEST_FILE.fullmatch(name) or name.startswith(".manifest."):
            os.unlink(path)
            removed.append(name)
    if removed:
        fsync_dir(sidecar)
    return removed
