"""File steps that the sharded folders and the libraries with segments share: making a rename
durable, and removing a file of an older generation only when no reader holds it."""

from __future__ import annotations

import errno
import fcntl
import os

__all__ = ["fsync_dir", "remove_unless_held"]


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
