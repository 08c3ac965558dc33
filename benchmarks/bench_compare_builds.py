#!/usr/bin/python3
"""Two builds of kelvaroLib side by side: search times per query and the cost of one call.

Each build runs in its own child process, the two taking turns (--rounds times, the order
swapped every round) on the same store files, so that a machine shared with other work slows
both alike. Two parts:

  * searches: one store of the molecules (clustered at --cluster-threshold), every query of
    --queries with _search_packed (or _search, --query-form text) for each case (all hits at 0.7 and 0.6, the 10 nearest) in
    each mode; a query's time is the best of --repeat runs and, over the rounds, the median.
    Printed: per case and mode the median over the queries of new / old, and the median times.
    The hits of the two builds are compared query by query (a MISMATCH line names any case
    where they differ).
  * calls: the cost of one _search_packed call on a small store of random fingerprints at a
    threshold that leaves almost nothing to scan (--calls calls, uint8 and uint64 rows), and of
    one _search call with a '0'/'1' text. Printed: microseconds per call and new / old.

    /usr/bin/python3 benchmarks/bench_compare_builds.py --old-build-dir /work/baseline/build \\
        --build-dir build --limit 20000
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _bench_common as bc  # noqa: E402

# name, threshold, limit (0 = every hit)
CASES = [
    ("all >=0.7", 0.7, 0),
    ("all >=0.6", 0.6, 0),
    ("all >=0.8", 0.8, 0),
    ("top10", 0.0, 10),
]
CALL_FORMS = ("uint8", "uint64", "text")


# ---------------------------------------------------------------- children (one build each)


def child_searches(args):
    kelvaro = bc.import_kelvaro(args.build_dir)
    rows = np.load(args.queries)
    limit_all = 1 << 30
    out = {}
    for mode in args.modes.split(","):
        with bc.quiet():
            engine = kelvaro.FPSearchEngineBase(args.store, mode)
        engine._batch_search_packed(rows, 0.5, 10)  # untimed warm-up: first touches of the loaded data
        if args.query_form == "text":
            queries = [(np.unpackbits(row) + ord("0")).tobytes().decode("ascii") for row in rows]
            call = engine._search
        else:
            queries, call = list(rows), engine._search_packed
        for name, threshold, limit in CASES:
            times, hits = [], []
            for query in queries:
                best = float("inf")
                for _ in range(args.repeat):
                    t0 = time.perf_counter()
                    result = call(query, threshold, limit or limit_all)
                    best = min(best, time.perf_counter() - t0)
                times.append(best)
                hits.append([[mol_id, float(sim)] for mol_id, sim in result])
            out["%s|%s" % (mode, name)] = {"times": times, "hits": hits}
        engine.close()
    json.dump(out, sys.stdout)


def child_calls(args):
    kelvaro = bc.import_kelvaro(args.build_dir)
    bits = np.load(args.queries)
    engine = kelvaro.FPSearchEngineBase(args.store, "memory")
    forms = {
        "uint8": [np.packbits(row) for row in bits],
        "uint64": [np.packbits(row).view(">u8").astype(np.uint64) for row in bits],
        "text": [(row + ord("0")).astype(np.uint8).tobytes().decode("ascii") for row in bits],
    }
    out = {}
    for form in CALL_FORMS:
        queries = forms[form]
        call = engine._search if form == "text" else engine._search_packed
        for query in queries[:1000]:  # warm-up
            call(query, args.call_threshold, 10)
        n = len(queries)
        t0 = time.perf_counter()
        for k in range(args.calls):
            call(queries[k % n], args.call_threshold, 10)
        out[form] = (time.perf_counter() - t0) / args.calls
    engine.close()
    json.dump(out, sys.stdout)


def run_child(kind, build_dir, args, store, queries):
    command = [sys.executable, os.path.abspath(__file__), "--child", kind, "--build-dir", build_dir,
               "--store", store, "--queries-file", queries, "--modes", args.modes, "--repeat", str(args.repeat),
               "--calls", str(args.calls), "--call-threshold", str(args.call_threshold), "--query-form", args.query_form]
    done = subprocess.run(command, check=True, stdout=subprocess.PIPE, text=True)
    return json.loads(done.stdout)


# ---------------------------------------------------------------- parent


def alternating(kind, args, store, queries):
    """{build label: [result of each round]}, the two builds taking turns."""
    builds = [("old", args.old_build_dir), ("new", args.build_dir)]
    results = {"old": [], "new": []}
    for r in range(args.rounds):
        for label, build_dir in (builds if r % 2 == 0 else builds[::-1]):
            results[label].append(run_child(kind, build_dir, args, store, queries))
            print("  %s round %d: %s done" % (kind, r + 1, label), file=sys.stderr, flush=True)
    return results


def compare_searches(args):
    kelvaro = bc.import_kelvaro(args.build_dir)
    queries = bc.load_fingerprints(args.queries, args.workdir)
    os.makedirs(args.workdir, exist_ok=True)
    if args.store:
        store = args.store
        with bc.quiet():
            molecules = kelvaro.FingerprintStore(store).num_mols
    else:
        fps = bc.load_fingerprints(args.molecules, args.workdir, args.limit)
        molecules = len(fps)
        store = os.path.join(args.workdir, "compare_builds_%d_t%g.h5" % (molecules, args.cluster_threshold))
        bc.build_store(kelvaro, store, fps)
        bc.cluster_store(kelvaro, store, args.cluster_threshold)
    rows_file = os.path.join(args.workdir, "compare_builds_queries.npy")
    np.save(rows_file, queries.packed)
    print("searches: %d molecules clustered at %g, %d queries, best of %d runs per query, %d rounds; %s"
          % (molecules, args.cluster_threshold, len(queries), args.repeat, args.rounds, bc.machine_line()))
    results = alternating("searches", args, store, rows_file)
    table = []
    for key in results["new"][0]:
        mode, name = key.split("|")
        per_build = {}
        for label in ("old", "new"):
            rounds = np.array([r[key]["times"] for r in results[label]])  # rounds x queries
            per_build[label] = np.median(rounds, axis=0)
        ratios = per_build["new"] / per_build["old"]
        same = all(r[key]["hits"] == results["old"][0][key]["hits"] for label in ("old", "new")
                   for r in results[label])
        if not same:
            print("MISMATCH: %s %s: the hits differ between builds or rounds" % (mode, name))
        table.append([mode, name, "%.3f" % float(np.median(per_build["old"]) * 1e3),
                      "%.3f" % float(np.median(per_build["new"]) * 1e3), "%.3f" % float(np.median(ratios)),
                      "yes" if same else "NO"])
    bc.print_table(["mode", "case", "old ms", "new ms", "median new/old", "same hits"], table,
                   title="Per-query search time (medians over the queries)")


def compare_calls(args):
    kelvaro = bc.import_kelvaro(args.build_dir)
    rng = np.random.default_rng(args.seed)
    bits = (rng.random((args.call_store_size, bc.FP_BITS)) < 0.05).astype(np.uint8)
    os.makedirs(args.workdir, exist_ok=True)
    store_path = os.path.join(args.workdir, "compare_builds_calls_%d.h5" % args.call_store_size)
    if os.path.exists(store_path):
        os.remove(store_path)
    store = kelvaro.FingerprintStore(store_path, bc.MOL_ID_MAX_CHARS, "w", bc.FP_BITS, bc.FP_PARAMS, "", 0.15,
                                     "memory", False)
    with bc.quiet():
        store.append_packed(["r%d" % i for i in range(len(bits))], np.packbits(bits, axis=1), ["C"] * len(bits))
        store.perform_clustering_write()
    store.close()
    queries_file = os.path.join(args.workdir, "compare_builds_call_queries.npy")
    np.save(queries_file, bits[:2000])
    print("calls: %d random fingerprints, %d calls per form at threshold %g, %d rounds"
          % (len(bits), args.calls, args.call_threshold, args.rounds))
    results = alternating("calls", args, store_path, queries_file)
    table = []
    for form in CALL_FORMS:
        old = statistics.median(r[form] for r in results["old"])
        new = statistics.median(r[form] for r in results["new"])
        table.append([form, "%.2f" % (old * 1e6), "%.2f" % (new * 1e6), "%.3f" % (new / old)])
    bc.print_table(["query", "old us/call", "new us/call", "new/old"], table,
                   title="One call on a store with almost nothing to scan (medians over the rounds)")


def main():
    parser = bc.common_arguments(__doc__.splitlines()[0])
    parser.add_argument("--old-build-dir", help="the build directory to compare with (required)")
    parser.add_argument("--queries", default=bc.DEFAULT_QUERIES, help="ID<TAB>SMILES queries (default: %(default)s)")
    parser.add_argument("--cluster-threshold", type=float, default=0.15, help="(default: %(default)s)")
    parser.add_argument("--modes", default="memory,memory-stepped,disk", help="search modes (default: %(default)s)")
    parser.add_argument("--repeat", type=int, default=3, help="runs per query, the best one counts (default: %(default)s)")
    parser.add_argument("--query-form", choices=("packed", "text"), default="packed",
                        help="searches: queries as uint8 rows (_search_packed) or '0'/'1' texts (_search) "
                             "(default: %(default)s)")
    parser.add_argument("--rounds", type=int, default=3, help="turns of each build (default: %(default)s)")
    parser.add_argument("--calls", type=int, default=20000, help="calls per form (default: %(default)s)")
    parser.add_argument("--call-store-size", type=int, default=20000, help="(default: %(default)s)")
    parser.add_argument("--call-threshold", type=float, default=0.99, help="(default: %(default)s)")
    parser.add_argument("--seed", type=int, default=11, help="(default: %(default)s)")
    parser.add_argument("--only", choices=("searches", "calls"), help="run one part only")
    parser.add_argument("--child", choices=("searches", "calls"), help=argparse.SUPPRESS)
    parser.add_argument("--store", help="searches: an existing clustered store to search instead of one built from "
                                        "--molecules (e.g. the 1 M store bench_scale.py --keep-stores leaves)")
    parser.add_argument("--queries-file", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        args.queries = args.queries_file
        return child_searches(args) if args.child == "searches" else child_calls(args)
    if not args.old_build_dir:
        parser.error("--old-build-dir is required")
    if args.only != "calls":
        compare_searches(args)
        print()
    if args.only != "searches":
        compare_calls(args)


if __name__ == "__main__":
    main()
