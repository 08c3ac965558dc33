#!/usr/bin/python3
"""Dice and Tversky searches next to Tanimoto on one store, each against a brute force of its own
coefficient (benchmarks/bruteforce_scan.cpp --metric).

For every search mode (memory, memory-stepped, disk; each loaded once) and every case
(coefficient x threshold or top-k) it reports the median CPU milliseconds per query of the
searching thread, the median hit count, the brute force's median and the speed-up over it; every
query's hit count and lowest kept similarity are checked against the brute force (!N marks N
queries that differ). Dice and Tanimoto rank alike (Dice = 2T / (1 + T)): Dice >= 0.7 and >= 0.8
keep exactly the hits of Tanimoto >= 0.7/1.3 and >= 0.8/1.2, which the Tanimoto rows include, so
the speed-ups compare at the same hit counts. Tversky(0.9, 0.1) is compared with the Tanimoto
row of the nearest median hit count.

    /usr/bin/python3 benchmarks/bench_coefficients.py --build-dir build \\
        --store /tmp/kelvaro-bench/scale_morgan_1000000_t0.15.h5 \\
        --queries /tmp/kelvaro-bench/scale_queries_morgan_1000000.txt
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

import numpy as np

COEFFICIENTS = {
    "tanimoto": dict(metric="tanimoto"),
    "dice": dict(metric="dice"),
    "tversky(0.9,0.1)": dict(metric="tversky", alpha=0.9, beta=0.1),
}
# coefficient, threshold, limit (0: every hit)
CASES = [
    ("tanimoto", 0.7 / 1.3, 0), ("tanimoto", 0.8 / 1.2, 0), ("tanimoto", 0.6, 0), ("tanimoto", 0.7, 0),
    ("tanimoto", 0.8, 0), ("tanimoto", 0.0, 10),
    ("dice", 0.7, 0), ("dice", 0.8, 0), ("dice", 0.0, 10),
    ("tversky(0.9,0.1)", 0.7, 0), ("tversky(0.9,0.1)", 0.8, 0), ("tversky(0.9,0.1)", 0.0, 10),
]


def case_name(coefficient, threshold, limit):
    return f"{coefficient} {'top' + str(limit) + ' ' if limit else ''}t{threshold:.4g}"


def brute_force(args, coefficient, cases):
    """{(threshold, limit): (median ms, counts, lowest scores)} of bruteforce_scan."""
    options = COEFFICIENTS[coefficient]
    command = [os.path.join(args.build_dir, "bruteforce_scan"), args.store, args.queries, "--cpu-time",
               "--repeat", str(args.repeat), "--metric", options["metric"]]
    if "alpha" in options:
        command += ["--alpha", str(options["alpha"]), "--beta", str(options["beta"])]
    command += [f"{t!r}:{k}" for t, k in cases]
    out = subprocess.run(command, capture_output=True, text=True, check=True).stdout
    results = {}
    for line, (t, k) in zip([l for l in out.splitlines() if l.startswith("RESULT")], cases):
        cells = line.split("\t")
        counts = [int(v) for v in cells[5].split(",")]
        lowest = [float(v) for v in cells[6].split(",")]
        results[(t, k)] = (float(cells[3]), counts, lowest)
    return results


def search_times(args, mode, rows, n_molecules):
    """{case: (median ms, counts, lowest)} of the engine in one mode (run in a child process)."""
    sys.path.insert(0, args.build_dir)
    import kelvaroLib

    engine = kelvaroLib.FPSearchEngineBase(args.store, mode)
    out = {}
    for coefficient, threshold, limit in CASES:
        options = COEFFICIENTS[coefficient]
        times, counts, lowest = [], [], []
        for row in rows:
            best = float("inf")
            for _ in range(args.repeat):
                started = time.thread_time()
                hits = engine._search_packed(row, threshold, limit or n_molecules, **options)
                best = min(best, (time.thread_time() - started) * 1e3)
            times.append(best)
            counts.append(len(hits))
            lowest.append(hits[-1][1] if hits else -1.0)
        out[(coefficient, threshold, limit)] = (statistics.median(times), counts, lowest)
    engine.close()
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--store", default="/tmp/kelvaro-bench/scale_morgan_1000000_t0.15.h5")
    parser.add_argument("--queries", default="/tmp/kelvaro-bench/scale_queries_morgan_1000000.txt")
    parser.add_argument("--modes", default="memory,memory-stepped,disk")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--mode-child", help=argparse.SUPPRESS)
    args = parser.parse_args()

    with open(args.queries) as handle:
        texts = [line.strip() for line in handle if line.strip()]
    rows = [np.packbits(np.frombuffer(t.encode(), dtype=np.uint8) - ord("0")) for t in texts]
    sys.path.insert(0, args.build_dir)
    import kelvaroLib

    n_molecules = kelvaroLib.store_state(args.store)["molecules"]
    if args.mode_child:
        import pickle

        sys.stdout.buffer.write(pickle.dumps(search_times(args, args.mode_child, rows, n_molecules)))
        return

    print(f"# store {args.store}: {n_molecules} molecules; {len(rows)} queries; CPU ms per query (median), best of "
          f"{args.repeat}")
    reference = {}
    for coefficient in COEFFICIENTS:
        cases = [(t, k) for c, t, k in CASES if c == coefficient]
        for key, value in brute_force(args, coefficient, cases).items():
            reference[(coefficient,) + key] = value
    import pickle

    for mode in args.modes.split(","):
        child = subprocess.run([sys.executable, __file__, "--build-dir", args.build_dir, "--store", args.store,
                                "--queries", args.queries, "--repeat", str(args.repeat), "--mode-child", mode],
                               capture_output=True, check=True)
        results = pickle.loads(child.stdout)
        print(f"\n## mode {mode}\n")
        print("| case | median hits | kelvaro ms | brute force ms | speed-up | checked |")
        print("|---|---:|---:|---:|---:|---|")
        speedups = {}
        for case in CASES:
            ms, counts, lowest = results[case]
            bf_ms, bf_counts, bf_lowest = reference[case]
            wrong = sum(1 for a, b, x, y in zip(counts, bf_counts, lowest, bf_lowest)
                        if a != b or not np.isclose(x, y, rtol=0, atol=1e-7))
            speedups[case] = (statistics.median(counts), bf_ms / ms if ms > 0 else float("inf"))
            print(f"| {case_name(*case)} | {statistics.median(counts):g} | {ms:.2f} | {bf_ms:.2f} | "
                  f"{bf_ms / ms:.1f}x | {'ok' if not wrong else '!' + str(wrong)} |")
        tanimoto_rows = [(c, v) for c, v in speedups.items() if c[0] == "tanimoto" and c[2] == 0]
        print("\n| case | speed-up | Tanimoto row of the nearest hit count | its speed-up | aim met |")
        print("|---|---:|---|---:|---|")
        for case, (hits, speedup) in speedups.items():
            if case[0] == "tanimoto":
                continue
            if case[2]:
                peer = ("tanimoto", 0.0, case[2])
            elif case[0] == "dice":
                peer = ("tanimoto", case[1] / (2 - case[1]), 0)
                peer = min(speedups, key=lambda c: abs(c[1] - peer[1]) if c[0] == "tanimoto" and c[2] == 0 else 9)
            else:
                peer = min(tanimoto_rows, key=lambda cv: abs(cv[1][0] - hits))[0]
            print(f"| {case_name(*case)} | {speedup:.1f}x | {case_name(*peer)} ({speedups[peer][0]:g} hits) | "
                  f"{speedups[peer][1]:.1f}x | {'yes' if speedup >= speedups[peer][1] else 'no'} |")


if __name__ == "__main__":
    main()
