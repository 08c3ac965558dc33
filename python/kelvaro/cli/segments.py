"""Command-line options and commands for libraries with segments.

``append`` and ``update`` with ``--segment`` (or on a library that has segments) write their
batch as a new segment; ``compact`` merges a library's segments into its base (``check`` of
the plain command checks the segments of a store with a sidecar folder too).
"""

from __future__ import annotations

import argparse
from typing import Any, Callable, Optional

from .._open import compact
from ..segments import CompactionPolicy, append, update, writes_segments
from .common import say, source_options

__all__ = ["extend_parser", "handler", "policy_of"]


def extend_parser(sub: Any, common: argparse.ArgumentParser) -> None:
    """Adds ``--segment`` and the compaction limits to ``append`` and ``update``, and the
    ``compact`` command."""
    for name in ("append", "update"):
        p = sub.choices[name]
        p.add_argument("--segment", action="store_true", default=None,
                       help="write the batch as a new segment of the store (the default once it was written so): "
                            "only the batch is written and clustered")
        p.add_argument("--max-segments", type=int, default=CompactionPolicy.max_segments, metavar="N",
                       help="compact after the write once the store has more than N segments (default: %(default)s)")
        p.add_argument("--no-compact", dest="compact", action="store_false",
                       help="never compact after the write")
    p = sub.add_parser("compact", parents=[common], help="merge the segments of a store (or of every shard) into its base",
                       description="Write the base and every segment, minus the masked rows, as a new clustered "
                                   "base, published by one rename.")
    p.add_argument("db", help="store file or sharded folder")


def policy_of(args: argparse.Namespace) -> CompactionPolicy:
    """The compaction policy of ``--max-segments`` and ``--no-compact``."""
    return CompactionPolicy(max_segments=args.max_segments, enabled=args.compact)


def _write(args: argparse.Namespace) -> int:
    policy = policy_of(args)
    write = append if args.command == "append" else update
    report = write(args.db, args.source, segment=True, policy=policy, chunk_size=args.chunk_size, **source_options(args))
    verb = "appended" if args.command == "append" else "updated or added"
    rejected = f", {report.rejected} structures skipped" if report.rejected else ""
    say(args, f"{verb} {report.molecules} molecules in {report.path} as a segment{rejected} ({report.seconds:.1f} s)")
    return 0


def _cmd_compact(args: argparse.Namespace) -> int:
    report = compact(args.db, progress=args.progress)
    if report.generation == 0:
        say(args, f"{report.path} has no segments: nothing to compact")
    else:
        say(args, f"compacted {report.segments} segments and {report.masked} masked rows into {report.path}: "
                  f"{report.molecules} molecules ({report.seconds:.1f} s)")
    return 0


def handler(args: argparse.Namespace) -> Optional[Callable[[argparse.Namespace], int]]:
    """The segments' variant of a command, or None when the ordinary command applies."""
    if args.command == "compact":
        return _cmd_compact
    if args.command in ("append", "update") and (args.segment or writes_segments(args.db)):
        return _write
    return None
