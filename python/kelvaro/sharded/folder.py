"""A sharded database folder: which shard holds an id, the shard files, and the manifest.

A molecule lives in exactly one shard, chosen by a stable hash of its id (``shard_of``), so an
append or an update of an id always reaches the shard that holds it, on every machine and in
every Python run. Every shard is an ordinary store: it opens and searches on its own. The
manifest, ``kelvaro-shards.json``, lists the shards and what they hold; it is written last and
replaced whole, so a folder whose build did not finish never opens as a database.

Writes go by generations. The manifest records the folder's id and its generation; every write
(build, append, update, recluster) writes the new version of each shard it touches as a new
file, ``shard-KKKK.gNNNNNN.h5`` (shard KKKK, generation NNNNNN), then replaces the manifest in
one rename so that it names the new files, then removes the files no manifest names any more.
A reader or a killed writer therefore sees the old folder or the new one, never a mix. Each
shard file records its identity (folder id, shard index, shard count, generation) in the root
attribute ``shardIdentity``, so a swapped, copied or foreign file is refused by name. One
process writes a folder at a time (an flock on ``.kelvaro-shards.lock``, released by the kernel
when the process dies); the next writer removes what dead writers left behind.
"""

from __future__ import annotations

import errno
import fcntl
import hashlib
import json
import os
import re
from dataclasses import dataclass, field
from typing import Any, Dict, Iterable, List, Optional, Tuple, Union

from .._files import fsync_dir, remove_unless_held, replace_text
from ..errors import KelvaroError
from ..segments.library import manifest_name, read_manifest_file
from ..segments.library import remove_leftovers as remove_segment_leftovers

__all__ = [
    "MANIFEST_NAME",
    "PARTITION_RULE",
    "ShardInfo",
    "Manifest",
    "shard_of",
    "shard_file_name",
    "shard_paths",
    "is_sharded",
    "read_manifest",
    "write_manifest",
    "shard_identity",
    "identity_problem",
    "FolderWriteLock",
    "foreign_entries",
    "remove_leftovers",
    "LOCK_NAME",
]

#: File name of the manifest inside a sharded database folder.
MANIFEST_NAME = "kelvaro-shards.json"
MANIFEST_FORMAT = "kelvaro-sharded"
#: 2: folder id, generation, per-shard generation and generation file names (1 is still read);
#: 3: shards with segments (written only by a folder that writes in segments: older code must not
#: search the shards' bases alone).
MANIFEST_VERSION = 3
#: The folder's writer lock (kept; only its flock matters).
LOCK_NAME = ".kelvaro-shards.lock"
_SHARD_FILE = re.compile(r"shard-(\d{4,})(?:\.g(\d{6,}))?\.h5")
_SHARD_SIDECAR = re.compile(r"shard-(\d{4,})(?:\.g(\d{6,}))?\.h5\.segments")
#: The partitioning rule recorded in the manifest: the first 8 bytes of the BLAKE2b digest of
#: the UTF-8 id, read as a big-endian integer, modulo the number of shards.
PARTITION_RULE = "blake2b-8-be-mod"

PathLike = Union[str, "os.PathLike[str]"]


def shard_of(mol_id: str, n_shards: int) -> int:
    """Index of the shard that holds ``mol_id`` among ``n_shards``.

    Python's ``hash()`` is salted per process, so it would send one id to different shards
    in different runs; a fixed digest of the UTF-8 bytes does not.
    """
    if n_shards < 1:
        raise ValueError(f"the number of shards must be at least 1, got {n_shards}")
    digest = hashlib.blake2b(mol_id.encode("utf-8"), digest_size=8).digest()
    return int.from_bytes(digest, "big") % n_shards


def shard_file_name(index: int, generation: int = 0) -> str:
    """The store file of shard ``index`` written by folder generation ``generation`` (0: the
    name of folders written before generations)."""
    return f"shard-{index:04d}.h5" if generation == 0 else f"shard-{index:04d}.g{generation:06d}.h5"


def shard_identity(folder_id: str, index: int, n_shards: int, generation: int) -> str:
    """The identity text a shard file records (root attribute ``shardIdentity``)."""
    return json.dumps({"folder": folder_id, "shard": index, "shards": n_shards, "generation": generation},
                      sort_keys=True)


# ---------------------------------------------------------------------------------- manifest


@dataclass
class ShardInfo:
    """One shard of the manifest: its file (relative to the folder), molecule count (its live
    ones, with segments), the folder generation that wrote the file (0 for folders written
    before generations) and the generation of its segment manifest (0: none; see
    ``sharded.segments``)."""

    file: str
    molecules: int
    generation: int = 0
    segments: int = 0


@dataclass
class Manifest:
    """What a sharded database folder holds; written as ``kelvaro-shards.json``."""

    fp_params: str
    fp_bits: int
    shards: List[ShardInfo]
    mol_id_max_chars: int = 15
    cluster_threshold: float = 0.15
    info: Dict[str, Any] = field(default_factory=dict)
    #: Random id of the folder's database, recorded in every shard (None: written before generations).
    folder_id: Optional[str] = None
    #: Incremented by every write; the files a write adds carry it in their names and identities.
    generation: int = 0
    #: Appends, updates and deletes go to segments of the shards (set by the first such write).
    segmented: bool = False

    @property
    def n_shards(self) -> int:
        return len(self.shards)

    @property
    def num_mols(self) -> int:
        return sum(s.molecules for s in self.shards)

    def to_json(self) -> str:
        extra: Dict[str, Any] = {"segmented": True} if self.segmented else {}
        return json.dumps(
            {
                **extra,
                "format": MANIFEST_FORMAT,
                # Older readers keep reading a folder without segments.
                "version": MANIFEST_VERSION if self.segmented else 2,
                "partition": {"rule": PARTITION_RULE, "shards": self.n_shards},
                "fp_params": self.fp_params,
                "fp_bits": self.fp_bits,
                "mol_id_max_chars": self.mol_id_max_chars,
                "cluster_threshold": self.cluster_threshold,
                "shards": [dict({"file": s.file, "molecules": s.molecules, "generation": s.generation},
                                **({"segments": s.segments} if self.segmented else {}))
                           for s in self.shards],
                "info": self.info,
                "folder_id": self.folder_id,
                "generation": self.generation,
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
            shard_generation = entry.get("generation", 0)
            if not isinstance(shard_generation, int) or isinstance(shard_generation, bool) or shard_generation < 0:
                raise bad(f"shard {k} has no valid generation")
            segments = entry.get("segments", 0)
            if not isinstance(segments, int) or isinstance(segments, bool) or segments < 0:
                raise bad(f"shard {k} has no valid segment generation")
            infos.append(ShardInfo(name, count, shard_generation, segments))
        folder_id = data.get("folder_id")
        generation = data.get("generation", 0)
        if version >= 2:
            if not isinstance(folder_id, str) or not folder_id:
                raise bad("missing or invalid 'folder_id'")
            if not isinstance(generation, int) or isinstance(generation, bool) or generation < 1:
                raise bad("missing or invalid 'generation'")
            if any(s.generation > generation or s.segments > generation for s in infos):
                raise bad("a shard is of a later generation than the folder")
            if any(s.segments and s.segments <= s.generation for s in infos):
                raise bad("a shard's segments are older than its file")
        else:
            folder_id, generation = None, 0
        if len({s.file for s in infos}) != len(infos):
            raise bad("two shards name the same file")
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
            folder_id=folder_id,
            generation=generation,
            segmented=data.get("segmented") is True,
        )


def shard_paths(folder: str, manifest: Manifest) -> List[str]:
    """The store files of the manifest's shards, in shard order."""
    return [os.path.join(folder, s.file) for s in manifest.shards]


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
    replace_text(os.fspath(folder), MANIFEST_NAME, manifest.to_json() + "\n")




def identity_problem(manifest: Manifest, index: int, identity: str) -> Optional[str]:
    """Why a file with this identity text is not shard ``index`` of the manifest's folder
    generation, or None when it is. Folders written before generations have no identities."""
    if manifest.folder_id is None:
        return None
    if not identity:
        return "records no shard identity: it is not a shard of a sharded folder"
    try:
        recorded = json.loads(identity)
        folder_id, shard, shards, generation = (recorded["folder"], recorded["shard"], recorded["shards"],
                                                recorded["generation"])
    except (ValueError, KeyError, TypeError):
        return f"records an unreadable shard identity {identity[:80]!r}"
    if folder_id != manifest.folder_id:
        return f"belongs to another sharded database (folder id {folder_id}, this folder's is {manifest.folder_id})"
    if shard != index or shards != manifest.n_shards:
        return (f"is shard {shard} of {shards}, but the manifest lists it as shard {index} of {manifest.n_shards} "
                f"(were shard files swapped or renamed?)")
    expected = manifest.shards[index].generation
    if generation != expected:
        return (f"is of generation {generation}, but the manifest expects generation {expected} "
                f"(a copied or stale file)")
    return None


# ---------------------------------------------------------------------------------- writers


class FolderWriteLock:
    """The exclusive writer lock of a sharded folder: an flock on ``.kelvaro-shards.lock``, which
    the kernel releases when the holder dies, so a killed writer never blocks the next one."""

    def __init__(self, folder: PathLike) -> None:
        self.folder = os.fspath(folder)
        self._fd: Optional[int] = None

    def __enter__(self) -> "FolderWriteLock":
        path = os.path.join(self.folder, LOCK_NAME)
        fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError as exc:
            os.close(fd)
            if exc.errno in (errno.EWOULDBLOCK, errno.EAGAIN):
                raise KelvaroError(f"another process is writing the sharded folder {self.folder!r}") from None
            raise
        self._fd = fd
        return self

    def __exit__(self, *exc: Any) -> None:
        if self._fd is not None:
            os.close(self._fd)  # releases the flock
            self._fd = None


def _is_ours(name: str) -> bool:
    """Whether a folder entry is one a sharded database (or one of its writers) makes."""
    if name in (MANIFEST_NAME, LOCK_NAME) or _SHARD_FILE.fullmatch(name) or _SHARD_SIDECAR.fullmatch(name):
        return True
    if name.startswith("shard-") and ".h5.part-" in name:  # partial shards of older writers
        return True
    return name.startswith((".shard-", ".partition-", ".rejects-", f".{MANIFEST_NAME}"))


def foreign_entries(folder: str) -> List[str]:
    """The entries of a folder that no sharded database or writer of it makes, sorted."""
    return sorted(n for n in os.listdir(folder) if not _is_ours(n))


def _writer_alive(lock_path: str) -> bool:
    """Whether a live process holds the store writer lock at lock_path (an flock, released by the
    kernel when its holder dies)."""
    try:
        fd = os.open(lock_path, os.O_RDONLY | os.O_CLOEXEC)
    except FileNotFoundError:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError as exc:
        return exc.errno in (errno.EWOULDBLOCK, errno.EAGAIN)
    finally:
        os.close(fd)
    return False




def _store_of(name: str) -> Optional[str]:
    """The store file a hidden lock or working file belongs to (".X.kelvaro-lock",
    ".X.kelvaro-tmp-..."), or None."""
    if not name.startswith("."):
        return None
    for marker in (".kelvaro-lock", ".kelvaro-tmp-"):
        at = name.find(marker)
        if at > 1:
            return name[1:at]
    return None


def remove_sidecar_leftovers(sidecar: str, shard: Optional[ShardInfo]) -> List[str]:
    """Removes from a shard's sidecar folder what the shard's entry in the folder manifest does
    not name (everything when ``shard`` is None: the folder too, once no reader holds a file of
    it). Returns the removed names."""
    named = shard.segments if shard is not None else 0
    library = None
    if named:
        try:
            library = read_manifest_file(os.path.join(sidecar, manifest_name(named)))
        except (FileNotFoundError, KelvaroError):
            library = None
    keep: Tuple[str, ...] = ()
    if shard is not None:
        # The writers' lock, and the id index of the shard's file (derived data, dear to make again).
        index = f".c{shard.generation:06d}.npy"
        keep = (".kelvaro-segments.lock",) + tuple(n for n in os.listdir(sidecar)
                                                   if n.startswith("base-ids.") and n.endswith(index))
    if named and library is None:
        return []  # a damaged shard is left as it is, for check to report
    removed = remove_segment_leftovers(sidecar, library, keep=keep)
    if shard is None:
        try:
            lock = os.path.join(sidecar, ".kelvaro-segments.lock")
            if os.path.exists(lock):
                os.unlink(lock)
                removed.append(".kelvaro-segments.lock")
            os.rmdir(sidecar)
        except OSError:
            pass  # files a reader still holds: a later writer removes them
    return removed


def remove_leftovers(folder: str, manifest: Optional[Manifest], keep: Iterable[str] = ()) -> List[str]:
    """Removes what writers left in the folder that the manifest does not name: shard files of
    other generations, partition and rejects files, temporary manifests, and the lock and
    working files of stores whose writer is dead. Call with the folder's writer lock held (no
    other writer of the folder is alive then). Files of a store whose writer lock is still held
    (a worker of a dead coordinator that is still running) are left, and so are shard files a
    reader still holds (a later writer removes them). Returns the removed names."""
    named = set(keep) | {MANIFEST_NAME, LOCK_NAME}
    if manifest is not None:
        named |= {s.file for s in manifest.shards}
    removed = []
    for name in sorted(os.listdir(folder)):
        if _SHARD_SIDECAR.fullmatch(name):
            # The segments of a shard: what its named generation does not name goes, the folder
            # of a shard file no longer named once it is empty (see ``sharded.segments``).
            shard = name[:-len(".segments")]
            kept = manifest is not None and shard in named
            entry = next((s for s in manifest.shards if s.file == shard), None) if kept else None
            removed.extend(f"{name}/{n}" for n in remove_sidecar_leftovers(os.path.join(folder, name), entry))
            continue
        if name in named or not _is_ours(name):
            continue
        store = _store_of(name)
        owner = store if store is not None else (name if _SHARD_FILE.fullmatch(name) else None)
        if owner is not None and (owner in named and store is None or
                                  _writer_alive(os.path.join(folder, f".{owner}.kelvaro-lock"))):
            continue
        path = os.path.join(folder, name)
        if store is None and _SHARD_FILE.fullmatch(name):
            if remove_unless_held(path):
                removed.append(name)
            continue
        try:
            os.unlink(path)
            removed.append(name)
        except FileNotFoundError:
            pass
    if removed:
        fsync_dir(folder)
    return removed
