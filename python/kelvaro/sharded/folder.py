"""A sharded database folder: which shard holds an id, the shard files, and the manifest.

A molecule lives in exactly one shard, chosen by a stable hash of its id (``shard_of``), so an
append or an update of an id always reaches the shard that holds it, on every machine and in
every Python run. Every shard is an ordinary store: it opens and searches on its own. The
manifest, ``kelvaro-shards.json``, lists the shards and what they hold; it is written last and
replaced whole, so a folder whose build did not finish never opens as a database.
"""

from __future__ import annotations

import hashlib
import json
import os
import uuid
from dataclasses import dataclass, field
from typing import Any, Dict, List, Union

from ..errors import KelvaroError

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
    "clear_shard_folder",
]

#: File name of the manifest inside a sharded database folder.
MANIFEST_NAME = "kelvaro-shards.json"
MANIFEST_FORMAT = "kelvaro-sharded"
MANIFEST_VERSION = 1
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


def shard_file_name(index: int) -> str:
    """The store file of shard ``index`` inside the folder."""
    return f"shard-{index:04d}.h5"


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


def clear_shard_folder(folder: str) -> None:
    """Empties a folder before it is built again; refuses one that holds other things."""
    ours = [n for n in os.listdir(folder)
            if n == MANIFEST_NAME or (n.startswith("shard-") and ".h5" in n)
            or n.startswith((".partition-", ".rejects-", f".{MANIFEST_NAME}"))]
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
