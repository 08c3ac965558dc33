"""Libraries with segments: a store file plus small clustered segment stores and masks, listed
by a manifest in the sidecar folder ``PATH.segments`` and published by one rename.

Appends and updates of a library with segments write only their batch (a new segment), deletes
only a mask; searches see the base and every segment as one store; :func:`compact` merges them
into a new base. A store without segments is an ordinary store and opens as one. See
``library`` for the files and the commit points.
"""

from .database import SegmentedDatabase
from .library import has_segments, sidecar_of, writes_segments
from .writes import (
    DEFAULT_POLICY,
    CompactionPolicy,
    CompactReport,
    append,
    append_packed,
    check,
    compact,
    delete_masked,
    update,
    writes_to_segments,
)

__all__ = [
    "SegmentedDatabase",
    "CompactionPolicy",
    "CompactReport",
    "DEFAULT_POLICY",
    "append",
    "append_packed",
    "update",
    "delete_masked",
    "writes_to_segments",
    "compact",
    "check",
    "has_segments",
    "writes_segments",
    "sidecar_of",
]
