"""The analysis commands of the ``kelvaro`` command line on one store: ``neighbours`` (the
neighbour graph of every molecule), ``cluster`` (Butina on that graph) and ``pick`` (MaxMin
diversity picking)."""

from __future__ import annotations

import argparse
import sys
import time
from typing import Any, Callable, Dict

from .._open import open as open_db
from ..analysis import butina
from ..analysis.graph import edge_format, write_edges
from ..arguments import METRICS
from ..database import Database
from ..errors import KelvaroError
from .common import UsageError, say

__all__ = ["COMMANDS", "add_commands"]


def _add_metric_options(p: argparse.ArgumentParser) -> None:
    p.add_argument("--metric", choices=METRICS, default="tanimoto",
                   help="similarity coefficient (default: tanimoto); tversky needs --alpha and --beta")
    p.add_argument("--alpha", type=float, help="Tversky: weight of the query's bits a hit lacks")
    p.add_argument("--beta", type=float, help="Tversky: weight of a hit's bits the query lacks")
    p.add_argument("--threads", type=int, help="threads of the core (default: one per core)")


def add_commands(sub: Any, common: argparse.ArgumentParser) -> None:
    """Adds ``neighbours``, ``cluster`` and ``pick`` to the sub-commands of the ``kelvaro`` parser."""
    p = sub.add_parser("neighbours", parents=[common], help="every pair above a threshold, or each molecule's k nearest",
                       description="The neighbour graph of a whole store: every stored molecule searched against the "
                                   "store. Without -k: every pair at or above the threshold (default 0.7); with -k N: "
                                   "each molecule's N nearest at or above the threshold (default 0). Writes a SciPy "
                                   "CSR matrix with the ids (.npz, scipy.sparse.load_npz reads it) or an edge list "
                                   "id_a,id_b,similarity (.csv, .tsv; streamed in blocks of rows).")
    p.add_argument("db", help="store file")
    p.add_argument("-t", "--threshold", type=float, help="lowest similarity kept")
    p.add_argument("-k", type=int, metavar="N", help="keep each molecule's N nearest")
    p.add_argument("-o", "--output", metavar="FILE", required=True, help="output file (.npz, .csv or .tsv)")
    p.add_argument("--format", choices=("npz", "csv", "tsv"), help="output format (default: from the extension)")
    p.add_argument("--each-pair-once", action="store_true",
                   help="write each pair once (a before b in store order) rather than both ways")
    p.add_argument("--include-self", action="store_true", help="count each molecule as its own neighbour")
    _add_metric_options(p)

    p = sub.add_parser("cluster", parents=[common], help="Butina clustering of a store",
                       description="Butina (sphere exclusion) clustering of a store at a similarity threshold: "
                                   "molecules with the most neighbours first (ties by store order) become centroids "
                                   "of their neighbours not yet clustered. Writes id,cluster,centroid per molecule.")
    p.add_argument("db", help="store file")
    p.add_argument("-t", "--threshold", type=float, default=0.6, help="similarity of a cluster's members to its "
                                                                        "centroid (default: 0.6)")
    p.add_argument("-o", "--output", metavar="FILE", required=True, help="output file (.csv or .tsv)")
    _add_metric_options(p)

    p = sub.add_parser("pick", parents=[common], help="pick diverse molecules (MaxMin)",
                       description="MaxMin diversity picking: after a first molecule drawn by the seed, each pick is "
                                   "the molecule least similar to those picked (its highest similarity to them is "
                                   "lowest; ties by store order). Writes order,id,row,max_similarity per pick.")
    p.add_argument("db", help="store file")
    p.add_argument("-n", type=int, required=True, metavar="N", help="molecules to pick")
    p.add_argument("--seed", type=int, help="seed of the first pick (default: random, reported)")
    p.add_argument("-o", "--output", metavar="FILE", help="output file (.csv or .tsv; default: standard output as csv)")
    _add_metric_options(p)


def _open_store(args: argparse.Namespace) -> Database:
    db = open_db(args.db)
    if not isinstance(db, Database):
        db.close()
        raise KelvaroError(f"{args.command} works on one store file; {args.db!r} is a sharded folder")
    return db


def _metric(args: argparse.Namespace) -> Dict[str, Any]:
    return dict(metric=args.metric, alpha=args.alpha, beta=args.beta, threads=args.threads)


def _cmd_neighbours(args: argparse.Namespace) -> int:
    fmt = edge_format(args.output, args.format)
    started = time.perf_counter()
    options = dict(k=args.k, each_pair_once=args.each_pair_once, include_self=args.include_self,
                   progress=args.progress, **_metric(args))
    with _open_store(args) as db:
        if fmt == "npz":
            graph = db.neighbours(args.threshold, **options)
            graph.write(args.output, "npz")
            pairs = graph.n_pairs
        else:
            blocks = db.iter_neighbours(args.threshold, **options)
            with open(args.output, "w", newline="", encoding="utf-8") as out:
                pairs = write_edges(out, db.ids(), blocks, fmt)
    say(args, f"{pairs} pairs written to {args.output} ({time.perf_counter() - started:.1f} s)")
    return 0


def _cmd_cluster(args: argparse.Namespace) -> int:
    started = time.perf_counter()
    with _open_store(args) as db:
        graph = db.neighbours(args.threshold, progress=args.progress, **_metric(args))
    clusters = butina(graph, args.threshold)
    clusters.write(args.output)
    say(args, f"{clusters.n_clusters} clusters of {len(clusters)} molecules written to {args.output} "
              f"({time.perf_counter() - started:.1f} s)")
    return 0


def _cmd_pick(args: argparse.Namespace) -> int:
    if args.n is not None and args.n < 1:
        raise UsageError("-n must be at least 1")
    with _open_store(args) as db:
        picks = db.pick(args.n, seed=args.seed, progress=args.progress, **_metric(args))
    if args.output:
        picks.write(args.output)
        say(args, f"{len(picks)} molecules picked (seed {picks.seed}) written to {args.output}")
    else:
        picks.write(sys.stdout)
        say(args, f"{len(picks)} molecules picked (seed {picks.seed})")
    return 0


COMMANDS: Dict[str, Callable[[argparse.Namespace], int]] = {
    "neighbours": _cmd_neighbours,
    "cluster": _cmd_cluster,
    "pick": _cmd_pick,
}
