"""File steps that the sharded folders and the libraries with segments share: publishing a small
text file by one durable rename, and removing a file of an older generation only when no reader
holds it."""

from __future__ import annotations

import errno
import fcntl
import os
import uuid

__all__ = ["fsync_dir", "remove_unless_held", "replace_text"]


def fsync_dir(folder: str) -> None:
    """Makes the renames and removals in ``folder`` durable."""
    try:
        fd = os.open(folder, os.O_RDONLY)
    except OSError:  # pragma: no cover - platforms without directory descriptors
        return
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def remove_unless_held(path: str) -> bool:
    """Removes a file unless a reader holds it (a shared flock, or HDF5's own lock of an open
    file); the exclusive lock taken to find out is held while it is removed, so no reader can
    take the file in between. Returns whether it was removed."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    except FileNotFoundError:
        return False
    try:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError as exc:
            if exc.errno in (errno.EWOULDBLOCK, errno.EAGAIN):
                return False
            raise
        os.unlink(path)
        return True
    finally:
        os.close(fd)


def replace_text(folder: str, name: str, text: str) -> str:
    """Writes ``text`` as ``folder/name`` so that a reader finds the old file or the new one
    whole: a temporary file in the same folder, synced, renamed over the name, and the folder
    synced, so a crash right after the call cannot bring the old file back. Returns the path."""
    final = os.path.join(folder, name)
    tmp = os.path.join(folder, f".{name}.{os.getpid()}.{uuid.uuid4().hex[:8]}.tmp")
    try:
        with open(tmp, "w", encoding="utf-8") as handle:
            handle.write(text)
            handle.flush()
            os.fsync(handle.fileno())
        os.replace(tmp, final)
    except BaseException:
        if os.path.exists(tmp):
            os.unlink(tmp)
        raise
    fsync_dir(folder)
    return final
