#!/usr/bin/python3
"""Search speed per clustering threshold and mode, next to brute-force baselines.

Builds one store per clustering threshold from the same fingerprints and times, for
every store and search mode, single queries (all hits at 0.7 and 0.8, top 10 at 0.7
and 0.5, top 100 at 0.7, nearest 10 and 100 without a threshold) and one batch call
with every query (top 10 at 0.7 and without a threshold). Same-run baselines over
the same fingerprints:
  * bruteforce_scan (C++, built from benchmarks/bruteforce_scan.cpp): every fingerprint
    scanned with the project's AND-popcount kernel; the ratios are against it;
  * RDKit: DataStructs.BulkTanimotoSimilarity over ExplicitBitVects, then NumPy filtering.
Hit counts and lowest kept similarities of every kelvaro cell are compared with the
brute-force scan (printed, never asserted).

    /usr/bin/python3 benchmarks/bench_search.py --build-dir /tmp/build [--limit 5000]
"""

import os
import shutil
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _bench_common as bc  # noqa: E402

# name, threshold, limit (0 = every hit)
CASES = [
    ("all >=0.7", 0.7, 0),
    ("all >=0.8", 0.8, 0),
    ("top10 >=0.7", 0.7, 10),
    ("top10 >=0.5", 0.5, 10),
    ("top100 >=0.7", 0.7, 100),
    ("top10 >=0", 0.0, 10),
    ("top100 >=0", 0.0, 100),
]
# one _batch_search call with every query; time per query
BATCH_CASES = [
    ("batch all >=0.7", 0.7, 0),
    ("batch top10 >=0.7", 0.7, 10),
    ("batch top10 >=0", 0.0, 10),
]


def time_best(function, repeat):
    """(best seconds over repeat calls, result of the last call)."""
    best = float("inf")
    result = None
    for _ in range(repeat):
        t0 = time.perf_counter()
        result = function()
        best = min(best, time.perf_counter() - t0)
    return best, result


def kelvaro_kernel_name():
    with open("/proc/cpuinfo") as cpuinfo:
        flags = cpuinfo.read()
    return "AVX-512 VPOPCNTDQ" if "avx512_vpopcntdq" in flags and "avx512f" in flags else "plain popcnt"


def run_bruteforce(binary, store, queries_file, repeat, plain_kernel=False):
    """{(threshold, limit): (median_ms, counts, lowest, mean_ms)} from bruteforce_scan."""
    cases = ["%g:%d" % (t, limit) for _, t, limit in CASES]
    flags = ["--plain-kernel"] if plain_kernel else []
    done = subprocess.run([binary, store, queries_file, "--repeat", str(repeat)] + flags + cases,
                          capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError("bruteforce_scan failed: " + done.stderr.strip())
    results = {}
    for line in done.stdout.splitlines():
        if not line.startswith("RESULT"):
            continue
        _, threshold, limit, median_ms, mean_ms, counts, lowest, _per_query = line.split("\t")
        key = (round(float(threshold), 6), int(limit))
        results[key] = (float(median_ms), [int(c) for c in counts.split(",") if c],
                        [float(v) for v in lowest.split(",") if v], float(mean_ms))
    return results


def rdkit_baseline(fps, queries, repeat):
    """{(threshold, limit): (median_ms, counts, mean_ms)} for BulkTanimotoSimilarity + NumPy filtering."""
    from rdkit import DataStructs

    library = fps.rdkit_bitvects()
    query_vects = queries.rdkit_bitvects()
    n = len(library)
    per_case = {(t, limit): ([], []) for _, t, limit in CASES}
    for query in query_vects:
        bulk_s, sims = time_best(lambda q=query: DataStructs.BulkTanimotoSimilarity(q, library), repeat)
        for (threshold, limit), (times, counts) in per_case.items():
            def select(sims=sims, threshold=threshold, limit=limit):
                scores = np.fromiter(sims, dtype=np.float64, count=n)
                hits = np.flatnonzero(scores >= threshold)
                if limit and hits.size > limit:
                    hits = hits[np.argpartition(-scores[hits], limit - 1)[:limit]]
                return hits[np.argsort(-scores[hits], kind="stable")]

            filter_s, hits = time_best(select, repeat)
            times.append((bulk_s + filter_s) * 1000.0)
            counts.append(int(hits.size))
    return {key: (bc.median(times), counts, float(np.mean(times))) for key, (times, counts) in per_case.items()}


def check_hits(results, reference_counts, reference_lowest):
    """Number of queries whose hit count or lowest kept similarity differs from the reference."""
    differ = 0
    for hits, count, lowest in zip(results, reference_counts, reference_lowest):
        mine_lowest = hits[-1][1] if hits else -1.0
        if len(hits) != count or (count and abs(mine_lowest - lowest) > 1e-6):
            differ += 1
    return differ


def cell(ms, reference_ms, mismatches=0):
    text = "%s (%s)" % (bc.fmt(ms), bc.fmt(ms / reference_ms if reference_ms else None))
    return text + (" !%d" % mismatches if mismatches else "")


def main():
    parser = bc.common_arguments(__doc__.splitlines()[0])
    parser.add_argument("--queries", default=bc.DEFAULT_QUERIES, help="ID<TAB>SMILES queries (default: %(default)s)")
    parser.add_argument("--cluster-thresholds", default="0.15,0.3,0.5",
                        help="one store per clustering threshold (default: %(default)s)")
    parser.add_argument("--modes", default="memory,memory-stepped,disk", help="search modes (default: %(default)s)")
    parser.add_argument("--repeat", type=int, default=3,
                        help="runs per query, the best one counts (default: %(default)s)")
    parser.add_argument("--no-rdkit", action="store_true", help="skip the RDKit baseline")
    args = parser.parse_args()

    kelvaro = bc.import_kelvaro(args.build_dir)
    binary = os.path.join(args.build_dir, "bruteforce_scan")
    if not os.path.exists(binary):
        sys.exit("bruteforce_scan not found in %s: build the target bruteforce_scan" % args.build_dir)
    fps = bc.load_fingerprints(args.molecules, args.workdir, args.limit)
    queries = bc.load_fingerprints(args.queries, args.workdir)
    query_bits = queries.bit_strings()
    os.makedirs(args.workdir, exist_ok=True)
    queries_file = os.path.join(args.workdir, "bench_search_queries.txt")
    with open(queries_file, "w") as handle:
        handle.write("\n".join(query_bits) + "\n")

    print("bench_search: %d molecules (%d unparsable skipped), %d queries (%d unparsable skipped), "
          "best of %d runs per query; %s" % (len(fps), fps.skipped, len(queries), queries.skipped, args.repeat,
                                             bc.machine_line()))
    print()

    # ---- stores
    base = os.path.join(args.workdir, "bench_search_base_%d.h5" % len(fps))
    bc.build_store(kelvaro, base, fps)
    stores = []
    for threshold in [float(t) for t in args.cluster_thresholds.split(",")]:
        path = os.path.join(args.workdir, "bench_search_%d_t%g.h5" % (len(fps), threshold))
        shutil.copyfile(base, path)
        seconds = bc.cluster_store(kelvaro, path, threshold)
        clusters, members = bc.cluster_counts(path)
        stores.append({"threshold": threshold, "path": path, "cluster_s": seconds, "clusters": clusters,
                       "members": members})
        print("  store clustered at %.2f: %.1f s, %d clusters" % (threshold, seconds, clusters),
              file=sys.stderr, flush=True)
    os.remove(base)

    # ---- baselines
    bf = run_bruteforce(binary, stores[0]["path"], queries_file, args.repeat)
    bf_ms = {(t, limit): bf[(round(t, 6), limit)][0] for _, t, limit in CASES}
    bf_plain = run_bruteforce(binary, stores[0]["path"], queries_file, args.repeat, plain_kernel=True)
    print("  brute force done", file=sys.stderr, flush=True)
    rdkit = None if args.no_rdkit else rdkit_baseline(fps, queries, args.repeat)
    if rdkit:
        print("  RDKit done", file=sys.stderr, flush=True)

    # ---- kelvaro
    limit_all = max(1, len(fps))
    measured = {}  # (store index, mode) -> {case name: (ms, mismatches)}, plus "open_ms"
    mismatch_notes = []
    for s, store in enumerate(stores):
        for mode in args.modes.split(","):
            t0 = time.perf_counter()
            with bc.quiet():
                engine = kelvaro.FPSearchEngineBase(store["path"], mode)
            open_ms = (time.perf_counter() - t0) * 1000.0
            engine._batch_search(query_bits, 0.5, 10)  # untimed warm-up: first touches of the loaded data
            row = {"open_ms": open_ms}
            for name, threshold, limit in CASES:
                times, results = [], []
                for bits in query_bits:
                    seconds, hits = time_best(lambda b=bits: engine._search(b, threshold, limit or limit_all),
                                              args.repeat)
                    times.append(seconds * 1000.0)
                    results.append(hits)
                _, counts, lowest, _ = bf[(round(threshold, 6), limit)]
                differ = check_hits(results, counts, lowest)
                if differ:
                    mismatch_notes.append("store %.2f, %s, %s: %d of %d queries differ from the brute force"
                                          % (store["threshold"], mode, name, differ, len(results)))
                row[name] = (bc.median(times), differ)
                row["mean " + name] = float(np.mean(times))
            for name, threshold, limit in BATCH_CASES:
                seconds, batch = time_best(
                    lambda t=threshold, n=limit: engine._batch_search(query_bits, t, n or limit_all), args.repeat)
                _, counts, lowest, _ = bf[(round(threshold, 6), limit)]
                differ = check_hits(batch, counts, lowest)
                if differ:
                    mismatch_notes.append("store %.2f, %s, %s: %d of %d queries differ from the brute force"
                                          % (store["threshold"], mode, name, differ, len(batch)))
                row[name] = (seconds * 1000.0 / max(1, len(query_bits)), differ)
            engine.close()
            measured[(s, mode)] = row
            print("  store %.2f %s done" % (store["threshold"], mode), file=sys.stderr, flush=True)

    # ---- tables
    names = [c[0] for c in CASES + BATCH_CASES]
    # A batch time is a mean over the queries: its baseline is the brute force's mean, not its median.
    reference_of = {c[0]: bf_ms[(c[1], c[2])] for c in CASES}
    reference_of.update({c[0]: bf[(round(c[1], 6), c[2])][3] for c in BATCH_CASES})
    rows = []
    for s, store in enumerate(stores):
        for mode in args.modes.split(","):
            row = measured[(s, mode)]
            rows.append(["%.2f" % store["threshold"], mode] +
                        [cell(row[n][0], reference_of[n], row[n][1]) for n in names])
    rows.append(["-", "brute force C++"] + [cell(reference_of[n], reference_of[n]) for n in names])
    plain_of = {c[0]: bf_plain[(round(c[1], 6), c[2])][0] for c in CASES}
    plain_of.update({c[0]: bf_plain[(round(c[1], 6), c[2])][3] for c in BATCH_CASES})
    rows.append(["-", "brute force, plain"] + [cell(plain_of[n], reference_of[n]) for n in names])
    if rdkit:
        rdkit_rows = []
        for name, threshold, limit in CASES + BATCH_CASES:
            ms, counts, mean_ms = rdkit[(threshold, limit)]
            if (name, threshold, limit) in BATCH_CASES:
                ms = mean_ms
            differ = sum(1 for a, b in zip(counts, bf[(round(threshold, 6), limit)][1]) if a != b)
            rdkit_rows.append(cell(ms, reference_of[name], differ))
        rows.append(["-", "RDKit Bulk+NumPy"] + rdkit_rows)
    bc.print_table(["store", "search"] + names, rows,
                   title="Median ms/query over %d queries, %d molecules; (x) = ratio to the brute-force C++ scan "
                         "with the searches' own AND-popcount kernel (%s; 'brute force, plain' = the same scan with the plain popcnt "
                         "kernel) (below 1 = faster); batch = one call with every query, mean ms per query (baselines: their "
                         "mean ms/query); "
                         "!N = N queries whose hit count or lowest kept similarity differs from the brute force"
                         % (len(query_bits), len(fps), kelvaro_kernel_name()))
    for note in mismatch_notes:
        print("MISMATCH: " + note)
    hits_line = ", ".join("%s: mean %.1f hits" % (name, float(np.mean(bf[(round(t, 6), limit)][1])))
                          for name, t, limit in CASES if limit == 0)
    print("Hit counts per query (brute force): " + hits_line)
    print()

    batch_rows = []
    for s, store in enumerate(stores):
        for mode in args.modes.split(","):
            row = measured[(s, mode)]
            line = ["%.2f" % store["threshold"], mode]
            for name, threshold, limit in BATCH_CASES:
                single = next(c[0] for c in CASES if c[1] == threshold and c[2] == limit)
                line += [row["mean " + single], row[name][0], row[name][0] / row["mean " + single]]
            batch_rows.append(line)
    headers = ["store", "search"]
    for name, threshold, limit in BATCH_CASES:
        single = next(c[0] for c in CASES if c[1] == threshold and c[2] == limit)
        headers += ["%s one by one" % single, name, "ratio"]
    bc.print_table(headers, batch_rows, title="Batch call against the same queries one by one (mean ms/query)")

    summary = []
    for s, store in enumerate(stores):
        row = measured[(s, "memory")] if (s, "memory") in measured else next(
            v for (i, _m), v in measured.items() if i == s)
        all07 = row["all >=0.7"][0]
        top07 = row["top10 >=0.7"][0]
        gain = bf_ms[(0.7, 0)] - all07
        break_even = store["cluster_s"] * 1000.0 / gain if gain > 0 else None
        summary.append(["%.2f" % store["threshold"], store["cluster_s"], store["clusters"],
                        store["members"] / store["clusters"] if store["clusters"] else None, row["open_ms"],
                        all07, top07, all07 * len(query_bits) / 1000.0,
                        "%s" % (bc.fmt(break_even, 0) if break_even else "never")])
    bc.print_table(["store", "clustering s", "clusters", "members/cluster", "open ms (memory)", "all>=0.7 ms/q",
                    "top10>=0.7 ms/q", "all>=0.7 s for all queries", "queries to repay clustering vs brute force"],
                   summary, title="Clustering cost against search time (memory mode)")
    for store in stores:
        os.remove(store["path"])


if __name__ == "__main__":
    main()
