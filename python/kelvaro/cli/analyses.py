"""The analysis commands of the ``kelvaro`` command line on a store, a library with segments or a
sharded folder (its shards searched here or, with ``--scheduler``, on a Dask cluster):
``neighbours`` (the neighbour graph of every molecule), ``cluster`` (Butina on that graph,
optionally written back into the store as data columns) and ``pick`` (MaxMin diversity
picking)."""

from __future__ import annotations

import argparse
import os
import sys
import time
from typing import Any, Callable, Dict

from .._open import open as open_db
from ..analysis import butina, write_cluster_columns
from ..analysis.graph import SPILL_BYTES, edge_format, write_graph
from ..arguments import METRICS
from ..searchable import Searchable
from .common import UsageError, say

__all__ = ["COMMANDS", "add_commands"]


def _add_metric_options(p: argparse.ArgumentParser) -> None:
    p.add_argument("--metric", choices=METRICS, default="tanimoto",
                   help="similarity coefficient (default: tanimoto); tversky needs --alpha and --beta")
    p.add_argument("--alpha", type=float, help="Tversky: weight of the query's bits a hit lacks")
    p.add_argument("--beta", type=float, help="Tversky: weight of a hit's bits the query lacks")
    p.add_argument("--threads", type=int, help="threads of the core (default: one per core; on a Dask cluster, "
                                               "each task's: one)")
    p.add_argument("--scheduler", metavar="ADDRESS",
                   help="a sharded folder: search its shards on the workers of this Dask scheduler (they must see "
                        "the folder at the same path; default: threads here)")


def add_commands(sub: Any, common: argparse.ArgumentParser) -> None:
    """Adds ``neighbours``, ``cluster`` and ``pick`` to the sub-commands of the ``kelvaro`` parser."""
    p = sub.add_parser("neighbours", parents=[common], help="every pair above a threshold, or each molecule's k nearest",
                       description="The neighbour graph of a whole store, library with segments or sharded folder: every "
                                   "molecule searched against all of them (for a folder: each shard against every "
                                   "shard, rows in the folder's order). Without -k: every pair at or above the threshold (default 0.7); with -k N: "
                                   "each molecule's N nearest at or above the threshold (default 0). Writes a SciPy "
                                   "CSR matrix with the ids (.npz, scipy.sparse.load_npz reads it) or an edge list "
                                   "id_a,id_b,similarity (.csv, .tsv; streamed in blocks of rows).")
    p.add_argument("db", help="store file, library with segments or sharded folder")
    p.add_argument("-t", "--threshold", type=float, help="lowest similarity kept")
    p.add_argument("-k", type=int, metavar="N", help="keep each molecule's N nearest")
    p.add_argument("-o", "--output", metavar="FILE", required=True, help="output file (.npz, .csv or .tsv)")
    p.add_argument("--format", choices=("npz", "csv", "tsv"), help="output format (default: from the extension)")
    p.add_argument("--each-pair-once", action="store_true",
                   help="write each pair once (a before b in store order) rather than both ways")
    p.add_argument("--include-self", action="store_true", help="count each molecule as its own neighbour")
    p.add_argument("--spill-size", type=float, metavar="MB", default=SPILL_BYTES / 2**20,
                   help=".npz output: megabytes of edges held in memory before they go to a temporary file beside "
                        f"the output (default: {SPILL_BYTES // 2**20})")
    _add_metric_options(p)

    p = sub.add_parser("cluster", parents=[common], help="Butina clustering of a store",
                       description="Butina (sphere exclusion) clustering of a store at a similarity threshold: "
                                   "molecules with the most neighbours first (ties by store order) become centroids "
                                   "of their neighbours not yet clustered. Writes id,cluster,centroid per molecule, and with "
                                   "--write-column NAME keeps them in the store as the number columns NAME and "
                                   "NAME_centroid.")
    p.add_argument("db", help="store file, library with segments or sharded folder")
    p.add_argument("-t", "--threshold", type=float, default=0.6, help="similarity of a cluster's members to its "
                                                                        "centroid (default: 0.6)")
    p.add_argument("-o", "--output", metavar="FILE", help="output file (.csv or .tsv)")
    p.add_argument("--write-column", metavar="NAME",
                   help="also keep each molecule's cluster (column NAME) and centroid flag (NAME_centroid, 1 or 0) "
                        "in the store as data columns (one store file only)")
    p.add_argument("--replace", action="store_true", help="with --write-column: overwrite columns of those names")
    _add_metric_options(p)

    p = sub.add_parser("pick", parents=[common], help="pick diverse molecules (MaxMin)",
                       description="MaxMin diversity picking: after a first molecule drawn by the seed, each pick is "
                                   "the molecule least similar to those picked (its highest similarity to them is "
                                   "lowest; ties by store order). Writes order,id,row,max_similarity per pick.")
    p.add_argument("db", help="store file, library with segments or sharded folder")
    p.add_argument("-n", type=int, required=True, metavar="N", help="molecules to pick")
    p.add_argument("--seed", type=int, help="seed of the first pick (default: random, reported)")
    p.add_argument("-o", "--output", metavar="FILE", help="output file (.csv or .tsv; default: standard output as csv)")
    _add_metric_options(p)


def _open_collection(args: argparse.Namespace) -> Searchable:
    if args.scheduler and not os.path.isdir(args.db):
        raise UsageError("--scheduler applies to a sharded folder")
    return open_db(args.db, client=args.scheduler) if args.scheduler else open_db(args.db)


def _metric(args: argparse.Namespace) -> Dict[str, Any]:
    return dict(metric=args.metric, alpha=args.alpha, beta=args.beta, threads=args.threads)


def _cmd_neighbours(args: argparse.Namespace) -> int:
    fmt = edge_format(args.output, args.format)
    if args.spill_size < 0:
        raise UsageError("--spill-size must not be negative")
    started = time.perf_counter()
    options = dict(k=args.k, each_pair_once=args.each_pair_once, include_self=args.include_self,
                   progress=args.progress, **_metric(args))
    with _open_collection(args) as db:
        ids, blocks = db._neighbour_stream(args.threshold, **options)  # type: ignore[attr-defined]
        pairs = write_graph(args.output, ids, blocks, format=fmt, spill_bytes=int(args.spill_size * 2**20))
    say(args, f"{pairs} pairs written to {args.output} ({time.perf_counter() - started:.1f} s)")
    return 0


def _cmd_cluster(args: argparse.Namespace) -> int:
    if not args.output and not args.write_column:
        raise UsageError("give -o FILE, --write-column NAME or both")
    if args.replace and not args.write_column:
        raise UsageError("--replace applies to --write-column")
    if args.write_column and os.path.isdir(args.db):
        raise UsageError(f"--write-column writes into one store file; {args.db!r} is a sharded folder (write the "
                         "clusters with -o instead)")
    started = time.perf_counter()
    with _open_collection(args) as db:
        graph = db.neighbours(args.threshold, progress=args.progress, **_metric(args))  # type: ignore[attr-defined]
    clusters = butina(graph, args.threshold)
    done = f"{clusters.n_clusters} clusters of {len(clusters)} molecules"
    if args.output:
        clusters.write(args.output)
        done += f" written to {args.output}"
    if args.write_column:
        names = write_cluster_columns(args.db, clusters, args.write_column, replace=args.replace)
        done += f"{' and' if args.output else ''} kept in {args.db} as columns {names[0]}, {names[1]}"
    say(args, f"{done} ({time.perf_counter() - started:.1f} s)")
    return 0


def _cmd_pick(args: argparse.Namespace) -> int:
    if args.n is not None and args.n < 1:
        raise UsageError("-n must be at least 1")
    with _open_collection(args) as db:
        picks = db.pick(args.n, seed=args.seed, progress=args.progress, **_metric(args))  # type: ignore[attr-defined]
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
