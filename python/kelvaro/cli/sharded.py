"""Command-line options and commands for sharded databases (``kelvaro build --shards N``).

The ordinary commands accept a sharded folder wherever they accept a store: ``search`` and
``info`` open it through :func:`kelvaro.open`; ``append``, ``update`` and ``recluster`` are
routed here when their target is a sharded folder. ``--scheduler ADDRESS`` sends the work
of ``build --shards`` and ``search`` to a Dask cluster.
"""

from __future__ import annotations

import argparse
import sys
from typing import Any, Callable, Dict, Optional

from ..sharded import append_sharded, build_sharded, is_sharded, recluster_sharded, update_sharded
from .common import UsageError, fingerprint_spec, report_line, source_options
from .segments import policy_of

__all__ = ["extend_parser", "open_options", "handler"]


def extend_parser(sub: Any) -> None:
    """Adds the sharding options to the sub-commands of the ``kelvaro`` parser."""
    build = sub.choices["build"]
    build.add_argument("--shards", type=int, metavar="N",
                       help="build a sharded database: DB is a folder of N stores, built in parallel")
    build.add_argument("--scheduler", metavar="ADDRESS",
                       help="with --shards: build the shards on the workers of this Dask scheduler "
                            "(they must see the source and the folder at the same paths)")
    sub.choices["search"].add_argument(
        "--scheduler", metavar="ADDRESS",
        help="search a sharded database on the workers of this Dask scheduler (default: threads here)")
    sub.choices["search"].add_argument(
        "--replicate", action="store_true",
        help="with --scheduler: every worker loads every shard and takes a share of the queries")


def open_options(args: argparse.Namespace) -> Dict[str, Any]:
    """Extra keywords of kelvaro.open for ``search``."""
    scheduler = getattr(args, "scheduler", None)
    if getattr(args, "replicate", False) and not scheduler:
        raise ValueError("--replicate applies to a search on a Dask scheduler: give --scheduler as well")
    options: Dict[str, Any] = {"client": scheduler} if scheduler else {}
    if scheduler and getattr(args, "replicate", False):
        options["replicate"] = True
    return options


def _report(args: argparse.Namespace, verb: str, report: Any) -> None:
    if args.quiet:
        return
    per_shard = ", ".join(str(r.molecules) for r in report.shards)
    line = report_line(verb, f"{report.folder} ({len(report.shards)} shards: {per_shard})", report)
    print(line, file=sys.stderr)


def _cmd_build(args: argparse.Namespace) -> int:
    report = build_sharded(args.db, args.source, fingerprint_spec(args), shards=args.shards, client=args.scheduler,
                           id_width=args.id_width, cluster_threshold=args.cluster_threshold,
                           info=args.info, overwrite=args.overwrite, **source_options(args))
    _report(args, "stored", report)
    return 0


def _cmd_append(args: argparse.Namespace) -> int:
    _report(args, "appended", append_sharded(args.db, args.source, segment=args.segment, policy=policy_of(args),
                                             **source_options(args)))
    return 0


def _cmd_update(args: argparse.Namespace) -> int:
    _report(args, "updated", update_sharded(args.db, args.source, segment=args.segment, policy=policy_of(args),
                                            **source_options(args)))
    return 0


def _cmd_recluster(args: argparse.Namespace) -> int:
    seconds = recluster_sharded(args.db, args.threshold, progress=args.progress)
    if not args.quiet:
        print(f"clustered every shard of {args.db} in {seconds:.1f} s", file=sys.stderr)
    return 0


def handler(args: argparse.Namespace) -> Optional[Callable[[argparse.Namespace], int]]:
    """The sharded variant of a command, or None when the ordinary command applies."""
    if args.command == "build":
        if args.shards is not None:
            return _cmd_build
        if args.scheduler is not None:
            raise UsageError("--scheduler needs --shards N")
        return None
    routed = {"append": _cmd_append, "update": _cmd_update, "recluster": _cmd_recluster}
    if args.command in routed and is_sharded(args.db):
        return routed[args.command]
    return None
