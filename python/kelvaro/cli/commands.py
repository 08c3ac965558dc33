"""The commands of the ``kelvaro`` command line on one store: build, search, substructure, info,
append, update, recluster, check. ``search``, ``substructure`` and ``info`` open a sharded folder
as well, through :func:`kelvaro.open`."""

from __future__ import annotations

import argparse
import csv
import json
import os
import sys
from typing import Any, Callable, Dict, List, Optional, TextIO

from .._open import open as open_db
from ..arguments import ERROR_POLICIES, METRICS, MODES, Metric, check_metric
from ..builder import (
    DEFAULT_CHUNK_SIZE,
    DEFAULT_MAX_REJECTED,
    DEFAULT_MAX_SMILES_LENGTH,
    DEFAULT_RECORD_TIMEOUT,
    BuildReport,
    append,
    build,
    recluster,
    update,
)
from ..results import FORMATS, Hits, csv_cells, write_hits
from .._open import check
from ..sources import read_source
from .common import EXIT_STATUS, FP_TYPES, UsageError, fingerprint_spec, report_line, say, source_options
from .sharded import open_options

__all__ = ["OUTPUT_FORMATS", "COMMANDS", "add_commands"]

OUTPUT_FORMATS = FORMATS + ("table",)


def _column(value: str) -> Any:
    return int(value) if value.isdigit() else value


def _timeout(value: str) -> Optional[float]:
    seconds = float(value)
    if seconds < 0:
        raise argparse.ArgumentTypeError(f"a time limit cannot be negative: {value}")
    return seconds or None


_DELIMITER_HELP = ("field separator (default: whitespace for .smi; for .csv/.tsv the one of ',', tab, ';', '|' "
                   "the first lines agree on)")


def _delimiter(value: str) -> str:
    return {"\\t": "\t", "tab": "\t"}.get(value, value)


def _names(value: str) -> List[str]:
    names = [name.strip() for name in value.split(",")]
    if not all(names):
        raise argparse.ArgumentTypeError(f"a comma-separated list of column names, got {value!r}")
    return names


def _share(value: str) -> float:
    share = float(value)
    if not 0.0 <= share <= 1.0:
        raise argparse.ArgumentTypeError(f"a share from 0 to 1, got {value}")
    return share


def _add_source_options(p: argparse.ArgumentParser, *, update: bool = False) -> None:
    p.add_argument("--id-column", type=_column,
                   help="column of the ids: 0-based position, name in a CSV header or SD data item; '#' numbers "
                        "the records 1, 2, ... (default: the SD title, a CSV column named id, name, ... )")
    p.add_argument("--smiles-column", type=_column,
                   help="column of the SMILES: 0-based position or name (default: by name, else by content)")
    p.add_argument("--delimiter", type=_delimiter, help=_DELIMITER_HELP)
    header = p.add_mutually_exclusive_group()
    header.add_argument("--header", dest="has_header", action="store_true", default=None,
                        help="the first line is a header")
    header.add_argument("--no-header", dest="has_header", action="store_false", help="the file has no header line")
    keep = p.add_mutually_exclusive_group()
    keep.add_argument("--keep-columns", type=_names, metavar="NAMES",
                      help="store these CSV/TSV columns or SD data items with each molecule (comma-separated; "
                           "typed: number when every non-empty value is a number, else text)"
                      + ("" if p.prog.endswith("build") else "; each must be a column of the store"))
    keep.add_argument("--keep-all", action="store_true",
                      help="store every column or data item but the SMILES and id ones" if p.prog.endswith("build")
                      else "store every column of the store the source has; warn about the others")
    p.add_argument("--errors", choices=ERROR_POLICIES, default="report",
                   help="what to do with a record that cannot be stored (a structure RDKit cannot read, an id "
                        "stored already or too long, a value that does not fit its column): strict stops with "
                        "exit status 1, report skips it and counts each cause in one line, ignore skips it "
                        "silently (default: report)")
    p.add_argument("--max-rejected", type=_share, default=DEFAULT_MAX_REJECTED, metavar="SHARE",
                   help=f"fail (exit status 1, nothing written) when more than this share of the records is "
                        f"rejected (default: {DEFAULT_MAX_REJECTED:g})")
    p.add_argument("--allow-empty", action="store_true",
                   help="write even when no molecule, or more than --max-rejected of them, could be stored")
    if update:
        p.add_argument("--no-add", dest="add", action="store_false",
                       help="only replace molecules the store holds; reject ids it does not hold")
    p.add_argument("--rejects", metavar="FILE", help="write the skipped structures to this tab-separated file")
    p.add_argument("--workers", type=int, help="fingerprinting processes (default: one per core)")
    p.add_argument("--chunk-size", type=int, default=DEFAULT_CHUNK_SIZE, help=argparse.SUPPRESS)
    p.add_argument("--max-smiles-length", type=int, default=DEFAULT_MAX_SMILES_LENGTH, metavar="N",
                   help=f"reject longer SMILES as structure errors (default: {DEFAULT_MAX_SMILES_LENGTH:,})")
    p.add_argument("--record-timeout", type=_timeout, default=DEFAULT_RECORD_TIMEOUT, metavar="SECONDS",
                   help=f"reject a structure RDKit needs longer for (worker processes only; 0: no limit; "
                        f"default: {DEFAULT_RECORD_TIMEOUT:g})")


def add_commands(sub: Any, common: argparse.ArgumentParser) -> None:
    """Adds the commands to the sub-command set of the ``kelvaro`` parser (``common``: the
    options every command has)."""
    p = sub.add_parser("build", parents=[common], help="build a searchable store from a structure file",
                       description="Build a searchable store from a .smi/.csv/.tsv/.sdf file (optionally .gz).",
                       epilog=EXIT_STATUS, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("db", help="store file to create")
    p.add_argument("source", help="structure file")
    p.add_argument("--fp", choices=FP_TYPES, default="morgan", help="fingerprint type (default: morgan)")
    p.add_argument("--radius", type=int, default=2, help="Morgan radius (default: 2)")
    p.add_argument("--n-bits", type=int, help="fingerprint bits (default: 1024 for Morgan, 2048 for the others)")
    p.add_argument("--max-path", type=int, default=7, help="longest path of the rdkit-path fingerprint (default: 7)")
    p.add_argument("--id-width", "--id-max-chars", dest="id_width", type=int, metavar="N",
                   help="longest molecule id in UTF-8 bytes, at most 63; longer ids are rejected (default: as long "
                        "as the ids met, the store widening itself up to 63)")
    p.add_argument("--cluster-threshold", type=float, default=0.15,
                   help="clustering threshold (default: 0.15; bins of dense fingerprints: 0.8 at least)")
    p.add_argument("--info", default="", help="free text recorded in the store")
    p.add_argument("--overwrite", action="store_true", help="replace an existing store file")
    _add_source_options(p)

    p = sub.add_parser("search", parents=[common], help="search a store by SMILES or with a query file",
                       description="Search a store. Without -k: every hit at or above the threshold (default 0.7); "
                                   "with -k N: the N nearest at or above the threshold (default 0).")
    p.add_argument("db", help="store file")
    p.add_argument("query", nargs="?", help="query SMILES (or use --queries or --query-id)")
    p.add_argument("--queries", metavar="FILE",
                   help="file of query structures (.smi/.csv/.tsv/.sdf, optionally .gz; SD records are read as "
                        "mol blocks, named by their title line or --id-column), or a store file whose stored "
                        "fingerprints are the queries (its ids name them; its fingerprints must be made as the "
                        "searched store's)")
    p.add_argument("--id-column", type=_column,
                   help="with --queries: the column (or SD data item) naming each query; '#' numbers them")
    p.add_argument("--delimiter", type=_delimiter, help="with --queries: " + _DELIMITER_HELP)
    p.add_argument("--query-id", action="append", metavar="ID",
                   help="search with the stored fingerprint of this molecule (repeatable, or a comma list)")
    p.add_argument("-t", "--threshold", type=float, help="lowest similarity to report")
    p.add_argument("-k", type=int, metavar="N", help="report the N most similar molecules per query")
    p.add_argument("-o", "--output", metavar="FILE", help="write the hits here (default: standard output)")
    p.add_argument("--format", choices=OUTPUT_FORMATS,
                   help="csv, tsv, jsonl, sdf (structures with the fields) or table (default: from the output "
                        "file's extension, else csv)")
    p.add_argument("--smiles", action="store_true", help="add the SMILES of each hit")
    kept = p.add_mutually_exclusive_group()
    kept.add_argument("--columns", metavar="A,B", help="add these kept data columns of each hit (comma list)")
    kept.add_argument("--all-columns", action="store_true", help="add every kept data column of each hit")
    p.add_argument("--mode", choices=MODES, help="search variant (default: memory-stepped)")
    p.add_argument("--threads", type=int, help="search threads for a query file (default: one per core)")
    p.add_argument("--metric", choices=METRICS, default="tanimoto",
                   help="similarity coefficient (default: tanimoto); tversky needs --alpha and --beta")
    p.add_argument("--alpha", type=float, help="Tversky: weight of the query's bits a hit lacks")
    p.add_argument("--beta", type=float, help="Tversky: weight of a hit's bits the query lacks")
    p.add_argument("--explain", action="store_true",
                   help="print to standard error, for every query, the path the search planner chose and its counters")
    p.add_argument("--raw-csv", action="store_true",
                   help="write ids, queries and SMILES as they are, even those a spreadsheet would run as a "
                        "formula (by default a leading =, +, -, @, tab or CR gets a single quote in CSV and TSV)")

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
    p.add_argument("--raw-csv", action="store_true",
                   help="write ids and SMILES as they are, even those a spreadsheet would run as a formula "
                        "(by default a leading =, +, -, @, tab or CR gets a single quote in CSV and TSV)")

    p = sub.add_parser("info", parents=[common], help="show what a store holds")
    p.add_argument("db", help="store file")
    p.add_argument("--json", action="store_true", help="print JSON")

    for name, helptext in (("append", "add molecules to a store (ids it holds already are rejected)"),
                           ("update", "replace molecules of a store by id (and add new ones)")):
        p = sub.add_parser(name, parents=[common], help=helptext, epilog=EXIT_STATUS,
                           formatter_class=argparse.RawDescriptionHelpFormatter)
        p.add_argument("db", help="store file or sharded folder")
        p.add_argument("source", help="structure file")
        _add_source_options(p, update=name == "update")

    p = sub.add_parser("check", parents=[common], help="check a store for damage (and repair it)",
                       description="Read everything in a store and report damage; exit status 1 when any is left.")
    p.add_argument("db", help="store file")
    p.add_argument("--repair", action="store_true", help="rebuild what the stored fingerprints determine")

    p = sub.add_parser("recluster", parents=[common], help="cluster a store (again)")
    p.add_argument("db", help="store file")
    p.add_argument("--threshold", type=float, help="new clustering threshold (default: cluster what is not clustered)")


def _report(args: argparse.Namespace, verb: str, report: BuildReport) -> None:
    say(args, report_line(verb, report.path, report))


def _cmd_build(args: argparse.Namespace) -> int:
    report = build(args.db, args.source, fingerprint_spec(args), id_width=args.id_width, chunk_size=args.chunk_size,
                   cluster_threshold=args.cluster_threshold, info=args.info, overwrite=args.overwrite,
                   **source_options(args))
    _report(args, "stored", report)
    return 0


def _cmd_append(args: argparse.Namespace) -> int:
    report = append(args.db, args.source, chunk_size=args.chunk_size, **source_options(args))
    _report(args, "appended", report)
    return 0


def _cmd_update(args: argparse.Namespace) -> int:
    report = update(args.db, args.source, chunk_size=args.chunk_size, **source_options(args))
    _report(args, "updated", report)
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
        elif key == "columns":
            value = ", ".join(f"{name} ({kind})" for name, kind in value) or "none"
        print(f"{key.replace('_', ' '):<{width}}  {value}")
    return 0


def _write_table(hits: Hits, out: TextIO) -> None:
    cols = hits.columns()
    rows = [[f"{v:.3f}" if k == "similarity" else "" if v is None else " ".join(str(v).splitlines())
             for k, v in r.items()] for r in hits.to_records()]
    widths = [max([len(c)] + [len(r[i]) for r in rows]) for i, c in enumerate(cols)]
    out.write("  ".join(c.ljust(w) for c, w in zip(cols, widths)).rstrip() + "\n")
    for r in rows:
        out.write("  ".join(v.ljust(w) for v, w in zip(r, widths)).rstrip() + "\n")
    if not rows:
        out.write("(no hit)\n")


def _kept_columns(args: argparse.Namespace) -> Any:
    """The ``columns`` argument of the searches: True (--all-columns), a list (--columns) or None."""
    if args.all_columns:
        return True
    if args.columns is None:
        return None
    names = [name.strip() for name in args.columns.split(",") if name.strip()]
    if not names:
        raise UsageError("--columns needs at least one column name")
    return names


def _query_ids(values: Optional[List[str]]) -> List[str]:
    return [mol_id.strip() for value in values or [] for mol_id in value.split(",") if mol_id.strip()]


def _cmd_search(args: argparse.Namespace) -> int:
    ids = _query_ids(args.query_id)
    if sum([args.query is not None, args.queries is not None, bool(args.query_id)]) != 1:
        raise UsageError("give one query SMILES or --queries FILE (or --query-id ID)")
    if args.query_id is not None and not ids:
        raise UsageError("--query-id needs a molecule id")
    fmt = args.format
    if fmt is None:
        ext = os.path.splitext(args.output or "")[1].lower()
        fmt = {".tsv": "tsv", ".jsonl": "jsonl", ".json": "jsonl", ".txt": "table", ".sdf": "sdf"}.get(ext, "csv")
    columns = _kept_columns(args)
    try:
        metric = check_metric(args.metric, args.alpha, args.beta)
    except ValueError as exc:
        raise UsageError(str(exc)) from None
    # An SD file is made of structures: the hits' SMILES are needed for it.
    smiles = args.smiles or fmt == "sdf"
    query_store = None
    names: List[str] = []
    queries: Any = []
    if args.query is not None:
        names, queries = [args.query], [args.query]
    elif args.queries is not None and _is_store(args.queries):
        if args.explain:
            raise UsageError("--explain searches query structures one by one; a store as --queries is searched in bulk")
        query_store = open_db(args.queries, "disk")  # only its stored fingerprints are read
        names = query_store.ids()
        queries = query_store
    elif args.queries is not None:
        names, queries = _query_file(args)
    try:
        with open_db(args.db, args.mode, **open_options(args)) as db:
            if ids:
                names = list(ids)
                queries = list(db.stored_rows(ids))
            if args.explain:
                results = _explained(db, args, names, queries, metric, smiles, columns)
            elif args.k is not None:
                threshold = 0.0 if args.threshold is None else args.threshold
                results = db.top_k_many(queries, args.k, threshold, metric=metric, smiles=smiles, columns=columns,
                                        threads=args.threads)
            else:
                threshold = 0.7 if args.threshold is None else args.threshold
                results = db.similarity_many(queries, threshold, metric=metric, smiles=smiles, columns=columns,
                                             threads=args.threads)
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
            write_hits(table, out, format=fmt, raw=args.raw_csv)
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


def _query_file(args: argparse.Namespace) -> "tuple[List[str], List[Any]]":
    """Names and queries of --queries FILE: SMILES, or the molecules of SD records' mol blocks."""
    names: List[str] = []
    queries: List[Any] = []
    for rec in read_source(args.queries, id_column=args.id_column, delimiter=args.delimiter):
        name = rec.id or str(rec.number)
        if rec.kind == "molblock":
            names.append(name)
            queries.append(_molblock_query(rec.data, rec.number, name, args.queries))
        else:
            names.append(name)
            queries.append(rec.data)
    return names, queries


def _molblock_query(block: str, number: int, name: str, path: str) -> Any:
    from rdkit import Chem, RDLogger

    RDLogger.DisableLog("rdApp.*")
    try:
        mol = Chem.MolFromMolBlock(block)
    finally:
        RDLogger.EnableLog("rdApp.*")
    if mol is None:
        raise ValueError(f"{path}: RDKit cannot read the mol block of record {number} ({name})")
    return mol


def _explained(db: Any, args: argparse.Namespace, names: List[str], queries: List[Any], metric: Metric,
               smiles: bool, columns: Any) -> List[Any]:
    """The hits of each query searched one by one, each search's explanation on standard error."""
    results = []
    for name, query in zip(names, queries):
        if args.k is not None:
            threshold = 0.0 if args.threshold is None else args.threshold
            hits, plan = db.top_k(query, args.k, threshold, metric=metric, smiles=smiles, columns=columns,
                                  explain=True)
        else:
            threshold = 0.7 if args.threshold is None else args.threshold
            hits, plan = db.similarity(query, threshold, metric=metric, smiles=smiles, columns=columns,
                                       explain=True)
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
                    writer.writerow(csv_cells([hit.id, hit.smiles], args.raw_csv))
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
