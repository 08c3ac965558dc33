"""What the commands of the ``kelvaro`` command line share: the parser class, usage errors, the
fingerprint options and messages on standard error."""

from __future__ import annotations

import argparse
import sys

from ..fingerprints import MACCS, AtomPair, FingerprintSpec, Morgan, Pattern, RDKitPath, TopologicalTorsion

__all__ = ["FP_TYPES", "Parser", "UsageError", "fingerprint_spec", "say"]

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
