"""The commands of the ``kelvaro`` command line on one store: build, search, substructure, info,
append, update, recluster, check. ``search``, ``substructure`` and ``info`` open a sharded folder
as well, through :func:`kelvaro.open`."""

from __future__ import annotations

import argparse
import csv
import json
import os
import sys
from typing import Any, Callable, Dict, List, TextIO

from .._open import open as open_db
from ..arguments import ERROR_POLICIES, METRICS, MODES, Metric, check_metric
from ..builder import DEFAULT_CHUNK_SIZE, BuildReport, append, build, check, recluster, update
from ..results import FORMATS, Hits, write_hits
from ..sources import read_source
from .common import FP_TYPES, UsageError, fingerprint_spec, say
from .sharded import open_options

__all__ = ["OUTPUT_FORMATS", "COMMANDS", "add_commands"]

OUTPUT_FORMATS = FORMATS + ("table",)


def _column(value: str) -> Any:
    return int(value) if value.isdigit() else value


def _add_source_options(p: argparse.ArgumentParser) -> None:
    p.add_argument("--id-column", type=_column, help="column of the ids: 0-based position, or name in a CSV header")
    p.add_argument("--smiles-column", type=_column, help="column of the SMILES: 0-based position or name")
    p.add_argument("--delimiter", help="field separator (default: whitespace for .smi, ',' for .csv, tab for .tsv)")
    header = p.add_mutually_exclusive_group()
    header.add_argument("--header", dest="has_header", action="store_true", default=None,
                        help="the first line is a header")
    header.add_argument("--no-header", dest="has_header", action="store_false", help="the file has no header line")
    p.add_argument("--errors", choices=ERROR_POLICIES, default="report",
                   help="what to do with structures RDKit cannot read (default: report)")
    p.add_argument("--rejects", metavar="FILE", help="write the skipped structures to this tab-separated file")
    p.add_argument("--workers", type=int, help="fingerprinting processes (default: one per core)")
    p.add_argument("--chunk-size", type=int, default=DEFAULT_CHUNK_SIZE, help=argparse.SUPPRESS)


def add_commands(sub: Any, common: argparse.ArgumentParser) -> None:
    """Adds the commands to the sub-command set of the ``kelvaro`` parser (``common``: the
    options every command has)."""
    p = sub.add_parser("build", parents=[common], help="build a searchable store from a structure file",
                       description="Build a searchable store from a .smi/.csv/.tsv/.sdf file (optionally .gz).")
    p.add_argument("db", help="store file to create")
    p.add_argument("source", help="structure file")
    p.add_argument("--fp", choices=FP_TYPES, default="morgan", help="fingerprint type (default: morgan)")
    p.add_argument("--radius", type=int, default=2, help="Morgan radius (default: 2)")
    p.add_argument("--n-bits", type=int, help="fingerprint bits (default: 1024 for Morgan, 2048 for the others)")
    p.add_argument("--max-path", type=int, default=7, help="longest path of the rdkit-path fingerprint (default: 7)")
    p.add_argument("--id-max-chars", type=int, help="longest molecule id (default: 15, more if the first ids need it)")
    p.add_argument("--cluster-threshold", type=float, default=0.15,
                   help="clustering threshold (default: 0.15; bins of dense fingerprints: 0.8 at least)")
    p.add_argument("--info", default="", help="free text recorded in the store")
    p.add_argument("--overwrite", action="store_true", help="replace an existing store file")
    _add_source_options(p)

    p = sub.add_parser("search", parents=[common], help="search a store by SMILES or with a query file",
                       description="Search a store. Without -k: every hit at or above the threshold (default 0.7); "
                                   "with -k N: the N nearest at or above the threshold (default 0).")
    p.add_argument("db", help="store file")
    p.add_argument("query", nargs="?", help="query SMILES (or use --queries)")
    p.add_argument("--queries", metavar="FILE",
                   help="file of query structures (.smi/.csv/.tsv/.sdf), or a store file whose stored fingerprints "
                        "are the queries (its ids name them; its fingerprints must be made as the searched store's)")
    p.add_argument("-t", "--threshold", type=float, help="lowest similarity to report")
    p.add_argument("-k", type=int, metavar="N", help="report the N most similar molecules per query")
    p.add_argument("-o", "--output", metavar="FILE", help="write the hits here (default: standard output)")
    p.add_argument("--format", choices=OUTPUT_FORMATS,
                   help="csv, tsv, jsonl or table (default: from the output file's extension, else csv)")
    p.add_argument("--smiles", action="store_true", help="add the SMILES of each hit")
    p.add_argument("--mode", choices=MODES, help="search variant (default: memory-stepped)")
    p.add_argument("--threads", type=int, help="search threads for a query file (default: one per core)")
    p.add_argument("--metric", choices=METRICS, default="tanimoto",
                   help="similarity coefficient (default: tanimoto); tversky needs --alpha and --beta")
    p.add_argument("--alpha", type=float, help="Tversky: weight of the query's bits a hit lacks")
    p.add_argument("--beta", type=float, help="Tversky: weight of a hit's bits the query lacks")
    p.add_argument("--explain", action="store_true",
                   help="print to standard error, for every query, the path the search planner chose and its counters")

    p = sub.add_parser("substructure", parents=[common], help="find the molecules that contain a substructure",
                       description="Substructure search on a store (or sharded folder) of pattern fingerprints "
                                   "(kelvaro build --fp pattern): the index screens, RDKit verifies. Prints id and "
                                   "SMILES of every hit, in id order.")
    p.add_argument("db", help="store file or sharded folder")
    p.add_argument("query", help="SMARTS (or SMILES with --smiles-query)")
    p.add_argument("--smiles-query", action="store_true",
                   help="read the query as a SMILES molecule (RDKit's rules for molecule queries)")
    p.add_argument("--chirality", action="store_true", help="match stereochemistry too")
    p.add_argument("--max-hits", type=int, help="stop after this many hits")
    p.add_argument("--timeout", type=float, help="stop verifying after this many seconds")
    p.add_argument("--threads", type=int, help="RDKit threads that verify the candidates (default: one per core)")
    p.add_argument("-o", "--output", metavar="FILE", help="write the hits here (default: standard output)")
    p.add_argument("--format", choices=("csv", "tsv", "jsonl"), help="csv, tsv or jsonl (default: from -o, else csv)")

    p = sub.add_parser("info", parents=[common], help="show what a store holds")
    p.add_argument("db", help="store file")
    p.add_argument("--json", action="store_true", help="print JSON")

    for name, helptext in (("append", "add molecules to a store"),
                           ("update", "replace molecules of a store by id (and add new ones)")):
        p = sub.add_parser(name, parents=[common], help=helptext)
        p.add_argument("db", help="store file")
        p.add_argument("source", help="structure file")
        _add_source_options(p)

    p = sub.add_parser("check", parents=[common], help="check a store for damage (and repair it)",
                       description="Read everything in a store and report damage; exit status 1 when any is left.")
    p.add_argument("db", help="store file")
    p.add_argument("--repair", action="store_true", help="rebuild what the stored fingerprints determine")

    p = sub.add_parser("recluster", parents=[common], help="cluster a store (again)")
    p.add_argument("db", help="store file")
    p.add_argument("--threshold", type=float, help="new clustering threshold (default: cluster what is not clustered)")


def _source_options(args: argparse.Namespace) -> Dict[str, Any]:
    return dict(id_column=args.id_column, smiles_column=args.smiles_column, delimiter=args.delimiter,
                has_header=args.has_header, errors=args.errors, rejects=args.rejects, workers=args.workers,
                chunk_size=args.chunk_size, progress=args.progress)


def _report(args: argparse.Namespace, verb: str, report: BuildReport) -> None:
    rejected = f", {report.rejected} structures skipped" if report.rejected else ""
    say(args, f"{verb} {report.molecules} molecules in {report.path}{rejected} ({report.seconds:.1f} s)")


def _cmd_build(args: argparse.Namespace) -> int:
    options = _source_options(args)
    report = build(args.db, args.source, fingerprint_spec(args), id_max_chars=args.id_max_chars,
                   cluster_threshold=args.cluster_threshold, info=args.info, overwrite=args.overwrite, **options)
    _report(args, "stored", report)
    return 0


def _cmd_append(args: argparse.Namespace) -> int:
    _report(args, "appended", append(args.db, args.source, **_source_options(args)))
    return 0


def _cmd_update(args: argparse.Namespace) -> int:
    _report(args, "updated or added", update(args.db, args.source, **_source_options(args)))
    return 0


def _cmd_recluster(args: argparse.Namespace) -> int:
    seconds = recluster(args.db, args.threshold, progress=args.progress)
    say(args, f"clustered {args.db} in {seconds:.1f} s")
    return 0


def _cmd_info(args: argparse.Namespace) -> int:
    with open_db(args.db) as db:
        facts = db.describe()
    if args.json:
        print(json.dumps(facts, indent=2))
        return 0
    facts.pop("fp_params")
    width = max(len(k) for k in facts)
    for key, value in facts.items():
        if key == "file_size":
            value = f"{value:,} bytes"
        print(f"{key.replace('_', ' '):<{width}}  {value}")
    return 0


def _write_table(hits: Hits, out: TextIO) -> None:
    cols = hits.columns()
    rows = [[f"{v:.3f}" if k == "similarity" else str(v) for k, v in r.items()] for r in hits.to_records()]
    widths = [max([len(c)] + [len(r[i]) for r in rows]) for i, c in enumerate(cols)]
    out.write("  ".join(c.ljust(w) for c, w in zip(cols, widths)).rstrip() + "\n")
    for r in rows:
        out.write("  ".join(v.ljust(w) for v, w in zip(r, widths)).rstrip() + "\n")
    if not rows:
        out.write("(no hit)\n")


def _cmd_search(args: argparse.Namespace) -> int:
    if (args.query is None) == (args.queries is None):
        raise UsageError("give one query SMILES or --queries FILE")
    fmt = args.format
    if fmt is None:
        ext = os.path.splitext(args.output or "")[1].lower()
        fmt = {".tsv": "tsv", ".jsonl": "jsonl", ".json": "jsonl", ".txt": "table"}.get(ext, "csv")
    query_store = None
    if args.query is not None:
        names: List[str] = [args.query]
        queries: Any = [args.query]
    elif _is_store(args.queries):
        if args.explain:
            raise UsageError("--explain searches query structures one by one; a store as --queries is searched in bulk")
        query_store = open_db(args.queries, "disk")  # only its stored fingerprints are read
        names = query_store.ids()
        queries = query_store
    else:
        records = list(read_source(args.queries))
        names = [r.id or str(r.number) for r in records]
        queries = [r.data for r in records]
    try:
        metric = check_metric(args.metric, args.alpha, args.beta)
    except ValueError as exc:
        raise UsageError(str(exc)) from None
    try:
        results = _searched(args, names, queries, metric)
    finally:
        if query_store is not None:
            query_store.close()
    table = Hits.concat(results, names)
    table.metric = metric.label
    out: TextIO
    if args.output:
        out = open(args.output, "w", newline="", encoding="utf-8")
    else:
        out = sys.stdout
    try:
        if fmt == "table":
            _write_table(table, out)
        else:
            write_hits(table, out, format=fmt)
    finally:
        if args.output:
            out.close()
    if args.output:
        say(args, f"{len(table)} hits for {len(names)} queries written to {args.output}")
    return 0


#: The first bytes of every HDF5 file, hence of every store.
HDF5_SIGNATURE = b"\x89HDF\r\n\x1a\n"


def _is_store(path: str) -> bool:
    """Whether a --queries file is a store (an HDF5 file) rather than a structure file."""
    try:
        with open(path, "rb") as f:
            return f.read(len(HDF5_SIGNATURE)) == HDF5_SIGNATURE
    except OSError:
        return False


def _searched(args: argparse.Namespace, names: List[str], queries: Any, metric: Metric) -> List[Any]:
    with open_db(args.db, args.mode, **open_options(args)) as db:
        if args.explain:
            results = _explained(db, args, names, queries, metric)
        elif args.k is not None:
            threshold = 0.0 if args.threshold is None else args.threshold
            results = db.top_k_many(queries, args.k, threshold, metric=metric, smiles=args.smiles,
                                    threads=args.threads)
        else:
            threshold = 0.7 if args.threshold is None else args.threshold
            results = db.similarity_many(queries, threshold, metric=metric, smiles=args.smiles, threads=args.threads)
    return results


def _explained(db: Any, args: argparse.Namespace, names: List[str], queries: List[Any], metric: Metric) -> List[Any]:
    """The hits of each query searched one by one, each search's explanation on standard error."""
    results = []
    for name, query in zip(names, queries):
        if args.k is not None:
            threshold = 0.0 if args.threshold is None else args.threshold
            hits, plan = db.top_k(query, args.k, threshold, metric=metric, smiles=args.smiles, explain=True)
        else:
            threshold = 0.7 if args.threshold is None else args.threshold
            hits, plan = db.similarity(query, threshold, metric=metric, smiles=args.smiles, explain=True)
        counters = ", ".join(f"{key.replace('_', ' ')} {value}" for key, value in plan.items()
                             if key not in ("path", "mode", "metric"))
        print(f"explain {name}: path {plan['path']} (mode {plan['mode']}, metric {plan['metric']}); {counters}",
              file=sys.stderr)
        results.append(hits)
    return results


def _cmd_substructure(args: argparse.Namespace) -> int:
    fmt = args.format
    if fmt is None:
        ext = os.path.splitext(args.output or "")[1].lower()
        fmt = {".tsv": "tsv", ".jsonl": "jsonl", ".json": "jsonl"}.get(ext, "csv")
    out: TextIO = open(args.output, "w", newline="", encoding="utf-8") if args.output else sys.stdout
    found = 0
    try:
        with open_db(args.db) as db:
            hits = db.iter_substructure(args.query, max_hits=args.max_hits, chirality=args.chirality,
                                        timeout=args.timeout, threads=args.threads,
                                        query_format="smiles" if args.smiles_query else "smarts")
            writer = csv.writer(out, delimiter="\t" if fmt == "tsv" else ",", lineterminator="\n")
            if fmt != "jsonl":
                writer.writerow(["id", "smiles"])
            for hit in hits:  # streamed: each hit is written as soon as RDKit has verified it
                if fmt == "jsonl":
                    out.write(json.dumps({"id": hit.id, "smiles": hit.smiles}, ensure_ascii=False) + "\n")
                else:
                    writer.writerow([hit.id, hit.smiles])
                found += 1
    finally:
        if args.output:
            out.close()
    say(args, f"{found} hits")
    return 0


def _cmd_check(args: argparse.Namespace) -> int:
    report = check(args.db, repair=args.repair)
    sections = (("problem", report.problems), ("note", report.notes), ("repaired", report.repaired),
                ("not repaired", report.not_repaired))
    for label, lines in sections:
        for line in lines:
            print(f"{label}: {line}")
    verdict = "ok" if report.ok else "damaged"
    print(f"{report.path}: {verdict}")
    return 0 if report.ok else 1


COMMANDS: Dict[str, Callable[[argparse.Namespace], int]] = {
    "build": _cmd_build,
    "search": _cmd_search,
    "substructure": _cmd_substructure,
    "info": _cmd_info,
    "append": _cmd_append,
    "update": _cmd_update,
    "recluster": _cmd_recluster,
    "check": _cmd_check,
}
