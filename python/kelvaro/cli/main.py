"""The ``kelvaro`` command line: build, search, info, append, update, recluster, check, delete,
export, import, compact, neighbours, cluster, pick, serve.

Exit status: 0 on success, 1 when the command failed (the reason is one line on standard
error), 2 for a command line that cannot be understood, 130 after Ctrl-C. A write (build,
append, update) fails under ``--errors strict`` at the first record it cannot store, and under
every policy when it stores no molecule or rejects more than ``--max-rejected`` of its records
(see ``EXIT_STATUS``).
"""

from __future__ import annotations

import argparse
import logging
import os
import sys
from typing import Optional, Sequence

from .._version import __version__
from ..errors import KelvaroError
from ..service import command as serve_command
from ..sources import SourceError
from . import analyses, segments, sharded
from .commands import COMMANDS, add_commands
from .data import DATA_COMMANDS, add_data_commands
from .common import EXIT_STATUS, Parser, UsageError

__all__ = ["main"]

logger = logging.getLogger("kelvaro")


def _parser() -> argparse.ArgumentParser:
    common = argparse.ArgumentParser(add_help=False)
    common.add_argument("--no-progress", dest="progress", action="store_false", default=None,
                        help="never draw progress bars")
    common.add_argument("--progress", dest="progress", action="store_true", help="draw progress bars even off a terminal")
    common.add_argument("--quiet", action="store_true", help="print nothing but errors (and requested output)")
    common.add_argument("-v", "--verbose", action="store_true", help="also show the core's progress messages")

    parser = Parser(prog="kelvaro", description="Similarity (Tanimoto, Dice, Tversky) and substructure search over compound collections. "
                    "Run 'kelvaro COMMAND --help' for a command's options.", epilog=EXIT_STATUS,
                    formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--version", action="version", version=f"kelvaro {__version__}")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=Parser)
    sub.required = True
    add_commands(sub, common)
    add_data_commands(sub, common)
    analyses.add_commands(sub, common)
    sharded.extend_parser(sub)  # --shards, --scheduler, --replicate
    segments.extend_parser(sub, common)  # --segment, compact
    serve_command.add_parser(sub, parents=[common])
    return parser


_handler: Optional[logging.Handler] = None


def _configure_logging(args: argparse.Namespace) -> None:
    global _handler
    level = logging.ERROR if args.quiet else (logging.INFO if args.verbose else logging.WARNING)
    if _handler is not None:
        logger.removeHandler(_handler)
    _handler = logging.StreamHandler(sys.stderr)
    _handler.setFormatter(logging.Formatter("kelvaro: %(message)s"))
    logger.addHandler(_handler)
    logger.setLevel(level)
    logger.propagate = False


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Runs the command line; returns the exit status."""
    parser = _parser()
    args = parser.parse_args(argv)
    _configure_logging(args)
    try:
        if args.command == "serve":
            return serve_command.run(args)
        return (sharded.handler(args) or segments.handler(args) or COMMANDS.get(args.command)
                or DATA_COMMANDS.get(args.command) or analyses.COMMANDS[args.command])(args)
    except UsageError as exc:
        parser.exit(2, f"kelvaro {args.command}: error: {exc}\n")
    except KeyboardInterrupt:
        print("kelvaro: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:
        # The reader of our output went away (e.g. `| head`): not an error of ours.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 0
    except (KelvaroError, SourceError, OSError, ValueError, TypeError, RuntimeError) as exc:
        message = " ".join(str(exc).split()) or type(exc).__name__
        print(f"kelvaro {args.command}: error: {message}", file=sys.stderr)
        return 1
    return 0
