"""The commands of the ``kelvaro`` command line that take data out or away: delete (molecules
by id), export (an FPS file of the stored fingerprints) and import (a store from an FPS file).
Each works on a store file and a sharded folder (import: a store file)."""

from __future__ import annotations

import argparse
import sys
from typing import Any, Callable, Dict, List

from ..arguments import ERROR_POLICIES
from .._open import delete
from ..exchange import export_fps, import_fps
from ..sharded.folder import is_sharded
from .common import UsageError, say

__all__ = ["DATA_COMMANDS", "add_data_commands"]


def add_data_commands(sub: Any, common: argparse.ArgumentParser) -> None:
    """Adds delete, export and import to the sub-command set of the ``kelvaro`` parser."""
    p = sub.add_parser("delete", parents=[common], help="delete molecules by id",
                       description="Delete molecules by id from a store or sharded folder, in one transaction: "
                                   "a failure or a kill leaves it as it was. Unknown ids are reported.")
    p.add_argument("db", help="store file or sharded folder")
    p.add_argument("ids_file", nargs="?", metavar="IDS_FILE", help="file of molecule ids, one per line (-: standard input)")
    p.add_argument("--id", action="append", dest="ids", metavar="ID", help="an id to delete (repeatable)")
    p.add_argument("--errors", choices=ERROR_POLICIES, default="report",
                   help="unknown ids: strict (delete nothing, exit 1), report (default: one warning line), "
                        "ignore")

    p = sub.add_parser("export", parents=[common], help="write the stored fingerprints as an FPS file",
                       description="Write every stored fingerprint with its id as an FPS file (FPS1 text; "
                                   ".gz: gzip), bit for bit what kelvaro import reads back.")
    p.add_argument("db", help="store file or sharded folder")
    p.add_argument("-o", "--output", metavar="FILE", help="FPS file to write (default: standard output)")

    p = sub.add_parser("import", parents=[common], help="build or extend a store from an FPS file",
                       description="Build a store from an FPS file (FPS1 text, optionally .gz), or add its "
                                   "fingerprints to an existing store of the same type. The file's #type is "
                                   "recorded; stores of foreign types are searched by fingerprint or --query-id.")
    p.add_argument("db", help="store file to create or extend")
    p.add_argument("fps", help="FPS file")
    p.add_argument("--overwrite", action="store_true", help="replace an existing store instead of extending it")
    p.add_argument("--id-max-chars", type=int, help="longest molecule id (default: from the ids)")
    p.add_argument("--cluster-threshold", type=float, default=0.15, help="clustering threshold (default: 0.15)")
    p.add_argument("--info", default="", help="free text recorded in the store")


def _read_ids(args: argparse.Namespace) -> List[str]:
    ids: List[str] = []
    if args.ids_file is not None:
        handle = sys.stdin if args.ids_file == "-" else open(args.ids_file, encoding="utf-8")
        try:
            ids += [line.strip() for line in handle if line.strip()]
        finally:
            if handle is not sys.stdin:
                handle.close()
    ids += args.ids or []
    if not ids and args.ids_file is None:
        raise UsageError("give a file of ids or --id ID")
    return ids


def _cmd_delete(args: argparse.Namespace) -> int:
    report = delete(args.db, _read_ids(args), errors=args.errors)
    if report.missing and args.errors == "report":
        shown = ", ".join(report.missing[:5]) + (", ..." if len(report.missing) > 5 else "")
        print(f"kelvaro delete: warning: {len(report.missing)} ids not found: {shown}", file=sys.stderr)
    say(args, f"deleted {report.deleted} molecules from {args.db} ({report.seconds:.1f} s)")
    return 0


def _cmd_export(args: argparse.Namespace) -> int:
    count = export_fps(args.db, args.output)
    if args.output:
        say(args, f"{count} fingerprints written to {args.output}")
    return 0


def _cmd_import(args: argparse.Namespace) -> int:
    if is_sharded(args.db):
        raise UsageError("import builds or extends a store file; a sharded folder is built with build --shards")
    report = import_fps(args.db, args.fps, overwrite=args.overwrite, id_max_chars=args.id_max_chars,
                        cluster_threshold=args.cluster_threshold, info=args.info)
    say(args, f"imported {report.molecules} fingerprints into {report.path} ({report.seconds:.1f} s)")
    return 0


DATA_COMMANDS: Dict[str, Callable[[argparse.Namespace], int]] = {
    "delete": _cmd_delete,
    "export": _cmd_export,
    "import": _cmd_import,
}
