#!/usr/bin/python3
"""Searches at the scale users search: 1 M Morgan fingerprints and 200 k dense RDKit path ones.

For every fingerprint set (--sets: "morgan", RDKit Morgan r2 1024 bits over the whole 1 M file;
"rdkit-path", Chem.RDKFingerprint(mol, maxPath=7, fpSize=2048) over its first 200,000 molecules)
it builds one clustered store and reports, in the same run:
  * the store: append and clustering time, file size per molecule, the bytes it must hold (its
    fingerprints in both layouts, cluster arrays, molecule table, counted with h5py) and whether
    the file is within 1.5x of them plus 16 KB per popcount bin;
  * per search mode (memory, memory-stepped, disk), each in its own process: load time, resident
    memory after loading and after every query, and the CPU ms per query of t=0.6/0.7/0.8/0.9
    (every hit), top-10 and top-100 with threshold 0 and 0.7, single queries and one batch call
    of --batch-queries queries;
  * the brute-force scan with the searches' own kernel (benchmarks/bruteforce_scan.cpp) over the
    same fingerprints and queries: every cell shows its ratio to it, and every result is checked
    against it (hit count and lowest kept similarity per query; !N marks N queries that differ).
Times are CPU times of the searching thread (the machine may be shared); best of --repeat.

    /usr/bin/python3 benchmarks/bench_scale.py --build-dir build                    # full run
    /usr/bin/python3 benchmarks/bench_scale.py --build-dir build --limit 20000 --rdkit-limit 5000 \\
        --num-queries 30 --batch-queries 100 --modes memory,disk                   # quick run
"""

import argparse
import ctypes
import gc
import json
import os
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _bench_common as bc  # noqa: E402
import _scale_fingerprints as sf  # noqa: E402

DEFAULT_MOLECULES = "/work/shared/data/molecules_1m.smi.gz"
MOL_ID_MAX_CHARS = 15
# name, threshold, limit (0 = every hit)
CASES = [
    ("t0.5", 0.5, 0),
    ("t0.6", 0.6, 0),
    ("t0.7", 0.7, 0),
    ("t0.8", 0.8, 0),
    ("t0.9", 0.9, 0),
    ("top10 t0", 0.0, 10),
    ("top100 t0", 0.0, 100),
    ("top10 t0.7", 0.7, 10),
    ("top100 t0.7", 0.7, 100),
]
CASE_BY_NAME = {c[0]: c for c in CASES}


# ---------------------------------------------------------------- store


def build_store(kelvaro, path, fps, threshold, batch_size=50000):
    """A clustered store of fps at path; (append s, clustering s)."""
    if os.path.exists(path):
        os.remove(path)
    store = kelvaro.FingerprintStore(path, MOL_ID_MAX_CHARS, "w", fps.bits, fps.fp_params, "bench_scale store",
                                     threshold, "memory", False)
    append_s = 0.0
    with bc.quiet():
        for start in range(0, len(fps), batch_size):
            batch = fps.tuples(start, min(start + batch_size, len(fps)))
            t0 = time.perf_counter()
            store.append_fingerprints(batch)
            append_s += time.perf_counter() - t0
        t0 = time.perf_counter()
        store.perform_clustering_write()
        cluster_s = time.perf_counter() - t0
    store.close()
    return append_s, cluster_s


def store_facts(path):
    """Sizes of a store file read with h5py: what it must hold against what it takes."""
    import h5py

    facts = {"file": os.path.getsize(path), "content": 0, "bins": 0, "clusters": 0, "cluster_fp_bytes": 0,
             "members": 0}
    with h5py.File(path, "r") as handle:
        def visit(_name, obj):
            if isinstance(obj, h5py.Dataset):
                facts["content"] += obj.size * obj.dtype.itemsize
        handle.visititems(visit)
        cfp_size = int(handle.attrs["CFPSize"])
        bins = handle.get("popCountBins")
        for name in (bins or {}):
            facts["bins"] += 1
            clusters = bins[name].get("clusters")
            if clusters is None:
                continue
            facts["clusters"] += clusters["clusterIDs"].shape[0]
            if "clusterFP" in clusters:
                facts["cluster_fp_bytes"] += clusters["clusterFP"].shape[0] * 8
            if "fpArrayInCluster" in clusters:
                facts["members"] += clusters["fpArrayInCluster"].shape[0] // cfp_size
    facts["bound"] = 1.5 * facts["content"] + 16 * 1024 * facts["bins"]
    return facts


# ---------------------------------------------------------------- brute force


def run_bruteforce(binary, store, queries_file, cases, repeat, from_file=False):
    """{(threshold, limit): (median_ms, mean_ms, counts, lowest)} of bruteforce_scan, CPU time;
    from_file: the disk mode's floor (the member arrays of the bins in range read from the file
    for every query, then scanned)."""
    args = [binary, store, queries_file, "--repeat", str(repeat), "--cpu-time"] + (["--from-file"] if from_file else [])
    args += ["%g:%d" % (threshold, limit) for _, threshold, limit in cases]
    done = subprocess.run(args, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError("bruteforce_scan failed: " + done.stderr.strip())
    results = {}
    for line in done.stdout.splitlines():
        if line.startswith("RESULT"):
            _, threshold, limit, median_ms, mean_ms, counts, lowest, _ = line.split("\t")
            results[(round(float(threshold), 6), int(limit))] = (
                float(median_ms), float(mean_ms), [int(c) for c in counts.split(",") if c],
                [float(v) for v in lowest.split(",") if v])
    return results


def count_differing(pairs, counts, lowest):
    """Queries whose (hit count, lowest kept similarity) differs from the brute force's."""
    return sum(1 for (count, low), ref_count, ref_low in zip(pairs, counts, lowest)
               if count != ref_count or (ref_count and abs(low - ref_low) > 1e-6))


# ---------------------------------------------------------------- one search mode (child process)


def give_back_freed_pages():
    """Asks the C allocator to return its free pages to the system (glibc; elsewhere nothing)."""
    try:
        ctypes.CDLL(None).malloc_trim(0)
    except (OSError, AttributeError):
        pass


def child(job):
    """Times one search mode on one store; prints one JSON line."""
    kelvaro = bc.import_kelvaro(job["build_dir"])
    with open(job["queries"]) as handle:
        queries = [line.strip() for line in handle if line.strip()]
    with open(job["batch_queries"]) as handle:
        batch_queries = [line.strip() for line in handle if line.strip()]
    out = {"rss_idle": bc.rss_mb()}
    wall0, cpu0 = time.perf_counter(), time.process_time()
    with bc.quiet():
        engine = kelvaro.FPSearchEngineBase(job["store"], job["mode"])
    out["load_wall_s"] = time.perf_counter() - wall0
    out["load_cpu_s"] = time.process_time() - cpu0
    out["rss_loaded"] = bc.rss_mb()
    every = max(1, job["molecules"])
    out["single"] = {}
    out["hits"] = {}
    for name in job["cases"]:
        _, threshold, limit = CASE_BY_NAME[name]
        times, results = [], []
        for bits in queries:
            best = float("inf")
            for _ in range(job["repeat"]):
                t0 = time.thread_time()
                hits = engine._search(bits, threshold, limit or every)
                best = min(best, time.thread_time() - t0)
            times.append(best * 1000.0)
            results.append((len(hits), hits[-1][1] if hits else -1.0))
        out["single"][name] = {"median_ms": bc.median(times), "mean_ms": float(np.mean(times))}
        out["hits"][name] = results
    # Each top-k case without a threshold against a threshold search at every query's own k-th
    # best similarity: what an exact search with this index must do at least, had it known the
    # k-th similarity from the start.
    out["at_kth"] = {}
    for name in job["cases"]:
        _, threshold, limit = CASE_BY_NAME[name]
        if not limit or threshold > 0:
            continue
        times = []
        for bits, (count, kth) in zip(queries, out["hits"][name]):
            best = float("inf")
            for _ in range(job["repeat"]):
                t0 = time.thread_time()
                engine._search(bits, kth if count else 0.0, every)
                best = min(best, time.thread_time() - t0)
            times.append(best * 1000.0)
        out["at_kth"][name] = {"median_ms": bc.median(times),
                               "median_kth": bc.median([kth for _, kth in out["hits"][name]])}
    out["rss_after_single"] = bc.rss_mb()
    out["batch"] = {}
    for name in job["batch_cases"]:
        _, threshold, limit = CASE_BY_NAME[name]
        # A probe of a few queries first: a batch scan that is far slower than expected is run on
        # as many queries as fit the time budget, not on all of them.
        probe = batch_queries[:10]
        t0 = time.thread_time()
        engine._batch_search(probe, threshold, limit or every)
        per_query = (time.thread_time() - t0) / max(1, len(probe))
        n = len(batch_queries)
        if per_query * n > job["batch_budget_s"]:
            n = max(len(probe), int(job["batch_budget_s"] / max(per_query, 1e-9)))
        chosen = batch_queries[:n]
        t0 = time.thread_time()
        results = engine._batch_search(chosen, threshold, limit or every)
        seconds = time.thread_time() - t0
        # The same queries one search each: the batch holds library molecules besides the
        # development queries, with many more hits, so only these singles compare with it.
        t0 = time.thread_time()
        for bits in chosen:
            engine._search(bits, threshold, limit or every)
        single_seconds = time.thread_time() - t0
        out["batch"][name] = {"queries": n, "ms_per_query": seconds * 1000.0 / n,
                              "single_ms_per_query": single_seconds * 1000.0 / n,
                              "hits": [(len(r), r[-1][1] if r else -1.0) for r in results]}
    # The engine's memory, not that of the last batch's hit lists (100,000 tuples for top-100).
    results = None
    gc.collect()
    out["rss_after_batch"] = bc.rss_mb()
    # Pages the allocator still keeps from the dropped hit lists belong to the interpreter, not
    # to the engine: given back, what is left is what the engine holds.
    give_back_freed_pages()
    out["rss_after_batch_trimmed"] = bc.rss_mb()
    out["rss_peak"] = bc.peak_rss_mb()
    # What the engine holds is what dropping it gives back (the interpreter's own leftovers of the
    # hit lists stay either way).
    engine.close()
    engine = None
    gc.collect()
    give_back_freed_pages()
    out["rss_closed"] = bc.rss_mb()
    print("CHILD-RESULT " + json.dumps(out), flush=True)


def run_mode(args, store, mode, molecules, queries_file, batch_file):
    job = {"build_dir": args.build_dir, "store": store, "mode": mode, "queries": queries_file,
            "batch_queries": batch_file, "cases": args.cases.split(","), "batch_cases": [
                c for c in args.batch_cases.split(",") if c], "repeat": args.repeat, "molecules": molecules,
            "batch_budget_s": args.batch_budget_s}
    done = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", json.dumps(job)],
                          capture_output=True, text=True)
    for line in done.stdout.splitlines():
        if line.startswith("CHILD-RESULT "):
            return json.loads(line[len("CHILD-RESULT "):])
    raise RuntimeError("mode %s failed: %s" % (mode, done.stderr.strip()[-2000:]))


# ---------------------------------------------------------------- one fingerprint set


def query_fingerprints(path, kind, workdir):
    return sf.load(path, kind, workdir, 0, workers=1, log=False)


def run_set(args, kelvaro, kind, limit):
    fps = sf.load(args.molecules, kind, args.workdir, limit, args.workers)
    queries = query_fingerprints(args.queries, kind, args.workdir)
    query_bits = queries.bit_strings()[: args.num_queries or None]
    rng = np.random.default_rng(args.seed)
    # The batch: the development queries, then molecules of the set drawn at random.
    extra = max(0, args.batch_queries - len(query_bits))
    rows = rng.choice(len(fps), size=min(extra, len(fps)), replace=False) if extra else []
    batch_bits = (query_bits + fps.bit_strings(rows=np.sort(rows)))[: args.batch_queries]
    tag = "%s_%d" % (kind, len(fps))
    queries_file = os.path.join(args.workdir, "scale_queries_%s.txt" % tag)
    batch_file = os.path.join(args.workdir, "scale_batch_%s.txt" % tag)
    with open(queries_file, "w") as handle:
        handle.write("\n".join(query_bits) + "\n")
    with open(batch_file, "w") as handle:
        handle.write("\n".join(batch_bits) + "\n")

    store = os.path.join(args.workdir, "scale_%s_t%g.h5" % (tag, args.cluster_threshold))
    append_s = cluster_s = None
    if args.reuse_stores and os.path.exists(store):
        print("  reusing %s" % store, file=sys.stderr, flush=True)
    else:
        print("  building %s ..." % store, file=sys.stderr, flush=True)
        append_s, cluster_s = build_store(kelvaro, store, fps, args.cluster_threshold)
    facts = store_facts(store)

    cases = [CASE_BY_NAME[c] for c in args.cases.split(",")]
    batch_cases = [CASE_BY_NAME[c] for c in args.batch_cases.split(",") if c]
    binary = os.path.join(args.build_dir, "bruteforce_scan")
    print("  brute force ...", file=sys.stderr, flush=True)
    bf = run_bruteforce(binary, store, queries_file, cases, args.repeat)
    bf_batch = run_bruteforce(binary, store, batch_file, batch_cases, 1) if batch_cases else {}
    bf_file = bf_file_batch = {}
    if "disk" in args.modes.split(","):
        print("  file scan ...", file=sys.stderr, flush=True)
        bf_file = run_bruteforce(binary, store, queries_file, cases, args.repeat, from_file=True)
        bf_file_batch = run_bruteforce(binary, store, batch_file, batch_cases, 1, from_file=True) if batch_cases else {}

    modes = {}
    for mode in args.modes.split(","):
        print("  %s ..." % mode, file=sys.stderr, flush=True)
        modes[mode] = run_mode(args, store, mode, len(fps), queries_file, batch_file)
    if not args.keep_stores and not args.reuse_stores:
        os.remove(store)
    return {"kind": kind, "fps": fps, "queries": len(query_bits), "batch": len(batch_bits), "facts": facts,
            "append_s": append_s, "cluster_s": cluster_s, "bf": bf, "bf_batch": bf_batch, "bf_file": bf_file, "bf_file_batch": bf_file_batch, "modes": modes,
            "cases": cases, "batch_cases": batch_cases}


def cell(ms, reference, bad=0):
    text = "%s (%s)" % (bc.fmt(ms), bc.fmt(ms / reference if reference else None))
    return text + (" !%d" % bad if bad else "")


def report(result):
    fps, facts = result["fps"], result["facts"]
    n = len(fps)
    title = "%s: %d molecules (%d unparsable left out), %d popcount bins, %d clusters (%.1f members each)" % (
        result["kind"], n, fps.skipped, facts["bins"], facts["clusters"], facts["members"] / max(1, facts["clusters"]))
    print(title)
    print()
    bc.print_table(
        ["append s", "clustering s", "file MB", "B/molecule", "content MB", "file/content", "bound MB",
         "within bound"],
        [[result["append_s"], result["cluster_s"], facts["file"] / 1e6, facts["file"] / max(1, n),
          facts["content"] / 1e6, facts["file"] / max(1, facts["content"]), facts["bound"] / 1e6,
          "yes" if facts["file"] <= facts["bound"] else "NO"]],
        title="Store file (content = fingerprints in both layouts + cluster arrays + molecule table, "
              "uncompressed; bound = 1.5 x content + 16 KB per bin)")

    names = [c[0] for c in result["cases"]]
    bf = result["bf"]
    rows = []
    notes = []
    for mode, data in result["modes"].items():
        row = [mode]
        for name, threshold, limit in result["cases"]:
            median_ms, _, counts, lowest = bf[(round(threshold, 6), limit)]
            mine = data["hits"][name]
            bad = count_differing(mine, counts, lowest)
            if bad:
                notes.append("%s %s: %d of %d queries differ from the brute force" % (mode, name, bad, len(mine)))
            row.append(cell(data["single"][name]["median_ms"], median_ms, bad))
        rows.append(row)
    rows.append(["brute force"] + [cell(bf[(round(t, 6), lim)][0], bf[(round(t, 6), lim)][0])
                                   for _, t, lim in result["cases"]])
    bc.print_table(["mode"] + names, rows,
                   title="Single queries, median CPU ms over %d queries (x = ratio to the brute-force scan, "
                         "below 1 = faster; !N = N queries differ from it)" % result["queries"])
    for note in notes:
        print("MISMATCH: " + note)

    disk = result["modes"].get("disk")
    if disk and result["bf_file"]:
        bff = result["bf_file"]
        row = ["disk"] + [cell(disk["single"][name]["median_ms"], bff[(round(t, 6), lim)][0])
                          for name, t, lim in result["cases"]]
        floor = ["file scan"] + [bc.fmt(bff[(round(t, 6), lim)][0]) for _, t, lim in result["cases"]]
        bc.print_table(["mode"] + names, [row, floor],
                       title="Disk mode against its floor: the member arrays of the bins in range read from the "
                             "file for every query, then scanned (median CPU ms; x = disk / file scan)")
        if result["batch_cases"]:
            bffb = result["bf_file_batch"]
            row = ["disk batch"] + [cell(disk["batch"][name]["ms_per_query"], bffb[(round(t, 6), lim)][1])
                                    for name, t, lim in result["batch_cases"]]
            floor = ["file scan"] + [bc.fmt(bffb[(round(t, 6), lim)][1]) for _, t, lim in result["batch_cases"]]
            bc.print_table(["mode"] + [c[0] for c in result["batch_cases"]], [row, floor],
                           title="Disk batches against the file scan's mean per query (CPU ms)")

    rows = []
    for mode, data in result["modes"].items():
        for name, at in data.get("at_kth", {}).items():
            mine = data["single"][name]["median_ms"]
            t07 = data["single"].get("t0.7", {}).get("median_ms")
            rows.append([mode, name, at["median_kth"], mine, at["median_ms"], mine / at["median_ms"],
                         at["median_ms"] / t07 if t07 else None])
    if rows:
        bc.print_table(["mode", "case", "median k-th similarity", "top-k ms", "threshold at k-th ms",
                        "top-k / at k-th", "at k-th / t0.7"], rows,
                       title="Top-k without a threshold against a threshold search at each query's own k-th best "
                             "similarity (median CPU ms; the least an exact search with this index must do)")

    if result["batch_cases"]:
        rows = []
        bfb = result["bf_batch"]
        for mode, data in result["modes"].items():
            row = [mode]
            for name, threshold, limit in result["batch_cases"]:
                b = data["batch"][name]
                _, mean_ms, counts, lowest = bfb[(round(threshold, 6), limit)]
                bad = count_differing(b["hits"], counts, lowest)
                text = cell(b["ms_per_query"], mean_ms, bad)
                if b["queries"] != result["batch"]:
                    text += " [%d q]" % b["queries"]
                text += " %sx single" % bc.fmt(b["ms_per_query"] / b["single_ms_per_query"])
                row.append(text)
            rows.append(row)
        rows.append(["brute force"] + [cell(bfb[(round(t, 6), lim)][1], bfb[(round(t, 6), lim)][1])
                                       for _, t, lim in result["batch_cases"]])
        bc.print_table(["mode"] + [c[0] for c in result["batch_cases"]], rows,
                       title="One batch call of %d queries, CPU ms per query (x = ratio to the brute force's mean; "
                             "[n q] = run on n queries only, the batch being too slow for the time budget; "
                             "'x single' = against single searches of the same queries)" % result["batch"])

    rows = []
    cluster_mb = facts["cluster_fp_bytes"] / 1e6
    for mode, data in result["modes"].items():
        grown = data["rss_after_batch"] - data["rss_idle"]
        kept = data["rss_after_batch_trimmed"] - data["rss_idle"]
        held = data["rss_after_batch_trimmed"] - data["rss_closed"]
        rows.append([mode, data["load_wall_s"], data["load_cpu_s"], data["rss_loaded"] - data["rss_idle"],
                     data["rss_after_single"] - data["rss_idle"], grown, kept, held,
                     data["rss_peak"] - data["rss_idle"], held / cluster_mb if cluster_mb and mode == "disk" else None])
    bc.print_table(["mode", "load wall s", "load CPU s", "RSS loaded MB", "after single MB", "after batch MB",
                    "freed pages returned MB", "engine MB", "peak MB", "engine / cluster FPs"], rows,
                   title="Loading and resident memory above the idle interpreter (cluster fingerprints: %.1f MB)"
                         % cluster_mb)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--child":
        child(json.loads(sys.argv[2]))
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--molecules", default=DEFAULT_MOLECULES, help="ID<TAB>SMILES file (default: %(default)s)")
    parser.add_argument("--queries", default=bc.DEFAULT_QUERIES, help="queries (default: %(default)s)")
    parser.add_argument("--sets", default="morgan,rdkit-path", help="fingerprint sets (default: %(default)s)")
    parser.add_argument("--limit", type=int, default=0, help="Morgan molecules (0 = the whole file)")
    parser.add_argument("--rdkit-limit", type=int, default=200000,
                        help="RDKit path molecules (default: %(default)s)")
    parser.add_argument("--modes", default="memory,memory-stepped,disk", help="search modes (default: %(default)s)")
    parser.add_argument("--cases", default=",".join(c[0] for c in CASES),
                        help="single-query cases (default: %(default)s)")
    parser.add_argument("--batch-cases", default="t0.7,top10 t0,top10 t0.7,top100 t0",
                        help="batch cases, empty for none (default: %(default)s)")
    parser.add_argument("--num-queries", type=int, default=0, help="first N queries only (0 = all)")
    parser.add_argument("--batch-queries", type=int, default=1000, help="queries per batch (default: %(default)s)")
    parser.add_argument("--batch-budget-s", type=float, default=60.0,
                        help="CPU seconds a batch call may take before it is run on fewer queries "
                             "(default: %(default)s)")
    parser.add_argument("--cluster-threshold", type=float, default=0.15, help="default: %(default)s")
    parser.add_argument("--repeat", type=int, default=1, help="runs per query, best counts (default: %(default)s)")
    parser.add_argument("--seed", type=int, default=11, help="draw of the batch molecules (default: %(default)s)")
    parser.add_argument("--workers", type=int, default=2, help="fingerprinting processes (default: %(default)s)")
    parser.add_argument("--workdir", default=bc.DEFAULT_WORKDIR, help="cache and stores (default: %(default)s)")
    parser.add_argument("--build-dir", default=os.environ.get("KELVARO_BUILD_DIR", bc.DEFAULT_BUILD_DIR))
    parser.add_argument("--keep-stores", action="store_true", help="leave the built stores in --workdir")
    parser.add_argument("--reuse-stores", action="store_true",
                        help="use stores left by an earlier run with the same set, size and threshold")
    args = parser.parse_args()
    for name in args.cases.split(",") + [c for c in args.batch_cases.split(",") if c]:
        if name not in CASE_BY_NAME:
            parser.error("unknown case %r (known: %s)" % (name, ", ".join(CASE_BY_NAME)))
    if not os.path.exists(os.path.join(args.build_dir, "bruteforce_scan")):
        sys.exit("bruteforce_scan not found in %s: build the target bruteforce_scan" % args.build_dir)
    kelvaro = bc.import_kelvaro(args.build_dir)
    os.makedirs(args.workdir, exist_ok=True)
    print("bench_scale: clustered at %g, CPU times, best of %d; %s" % (args.cluster_threshold, args.repeat,
                                                                      bc.machine_line()))
    print()
    for kind in args.sets.split(","):
        limit = args.rdkit_limit if kind == "rdkit-path" else args.limit
        report(run_set(args, kelvaro, kind, limit))


if __name__ == "__main__":
    main()
