"""What the commands of the ``kelvaro`` command line share: the parser class, usage errors, the
fingerprint options and messages on standard error."""

from __future__ import annotations

import argparse
import sys
from typing import Any, Dict

from ..fingerprints import MACCS, AtomPair, FingerprintSpec, Morgan, Pattern, RDKitPath, TopologicalTorsion

__all__ = ["EXIT_STATUS", "FP_TYPES", "Parser", "UsageError", "fingerprint_spec", "report_line", "say", "source_options"]

#: The exit status rule of the commands that write, shown by their --help.
EXIT_STATUS = """exit status:
  0  done; under --errors report or ignore, records that could not be stored were skipped and
     counted (report: one line per write counting each cause and what would change it)
  1  failed, nothing written: an unreadable source or option, a record that could not be stored
     under --errors strict (a structure RDKit cannot read, an id stored already - kelvaro update
     replaces molecules -, an id too long - --id-width, at most 63 bytes -, a value that does not
     fit its column, an unknown id under update --no-add), no molecule stored, or more than
     --max-rejected of the records rejected (--allow-empty accepts both)
  2  a command line that cannot be understood
  130 interrupted (Ctrl-C)"""

FP_TYPES = ("morgan", "rdkit-path", "atom-pair", "topological-torsion", "maccs", "pattern")


class Parser(argparse.ArgumentParser):
    def error(self, message: str) -> None:  # one line, exit 2
        self.exit(2, f"{self.prog}: error: {message}\n")


class UsageError(Exception):
    """A command line that parses but asks for something that cannot be done (exit status 2)."""


def fingerprint_spec(args: argparse.Namespace) -> FingerprintSpec:
    """The fingerprint specification of ``build``'s --fp, --radius, --n-bits and --max-path."""
    if args.fp == "morgan":
        return Morgan(radius=args.radius, n_bits=args.n_bits or 1024)
    if args.fp == "rdkit-path":
        return RDKitPath(max_path=args.max_path, n_bits=args.n_bits or 2048)
    if args.fp == "atom-pair":
        return AtomPair(n_bits=args.n_bits or 2048)
    if args.fp == "topological-torsion":
        return TopologicalTorsion(n_bits=args.n_bits or 2048)
    if args.fp == "pattern":
        return Pattern(n_bits=args.n_bits or 2048)
    if args.n_bits is not None:
        raise ValueError("MACCS keys have a fixed size; drop --n-bits")
    return MACCS()


def say(args: argparse.Namespace, text: str) -> None:
    """A line on standard error, unless --quiet."""
    if not args.quiet:
        print(text, file=sys.stderr)


def source_options(args: argparse.Namespace) -> Dict[str, Any]:
    """The keywords of build, append and update (single store or sharded) that the source
    options give."""
    options = dict(id_column=args.id_column, smiles_column=args.smiles_column, delimiter=args.delimiter,
                   has_header=args.has_header, errors=args.errors, rejects=args.rejects, workers=args.workers,
                   progress=args.progress, max_smiles_length=args.max_smiles_length,
                   record_timeout=args.record_timeout, keep_columns=args.keep_columns, keep_all=args.keep_all,
                   max_rejected=args.max_rejected, allow_empty=args.allow_empty)
    if args.command == "update":
        options["add"] = args.add
    return options


def report_line(verb: str, where: str, report: Any) -> str:
    """The line a write ends with: what it stored (an update: replaced and added apart), what
    it skipped, and how long it took."""
    if verb == "updated":
        done = f"updated {report.updated} and added {report.added} molecules in {where}"
    else:
        done = f"{verb} {report.molecules} molecules in {where}"
    rejected = f", {report.rejected} structures skipped" if report.rejected else ""
    return f"{done}{rejected} ({report.seconds:.1f} s)"
