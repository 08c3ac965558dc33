"""One store against N shards of the same molecules, in one run.

Measures, on the same input and the same machine state:
- build: one store with W fingerprinting processes, N shards built by W worker processes,
  and a small reference store (for the search time against store size);
- per-shard figures: build rate, file bytes and loaded memory per molecule in each mode;
- single-query latency (threshold and top-k): one store, shards searched by a thread pool,
  and where the sharded time goes (fingerprint, slowest shard, sum of shards, merge);
- throughput of a batch of queries, given as SMILES and as ready packed fingerprints (the
  search alone): one store with 1 and 2 threads, shards with 1 and 2 threads, and shards on a
  Dask LocalCluster of 2 single-threaded worker processes against one process (shards placed
  by worker, and replicated on every worker with the queries split), with the per-batch
  scheduling overhead.

It prints numbers and ratios; it judges nothing. On a shared machine the wall times are
noisy: repeat, and read the ratios of one run rather than absolute times.

    PYTHONPATH=build:python /usr/bin/python3 benchmarks/bench_sharded.py            # 1 M molecules
    PYTHONPATH=build:python /usr/bin/python3 benchmarks/bench_sharded.py --limit 200000
    PYTHONPATH=build:python /usr/bin/python3 benchmarks/bench_sharded.py --workdir DIR --reuse   # searches only
"""

from __future__ import annotations

import argparse
import gzip
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
for extra in (os.path.join(ROOT, "build"), os.path.join(ROOT, "python")):
    if extra not in sys.path:
        sys.path.insert(0, extra)

import kelvaro  # noqa: E402
from kelvaro import _core, sharded  # noqa: E402
from kelvaro.sharded import dask as _dask  # noqa: E402


def log(text):
    print(text, flush=True)


def write_subset(src, dst, limit):
    """The first ``limit`` lines of src (all when 0) as a gzip file; returns the line count."""
    n = 0
    with gzip.open(src, "rt") as fin, gzip.open(dst, "wt", compresslevel=1) as fout:
        for line in fin:
            if limit and n >= limit:
                break
            fout.write(line)
            n += 1
    return n


def sample_queries(src, n, every):
    """n SMILES of the input (every ``every``-th line): queries with at least one close analog."""
    out = []
    with gzip.open(src, "rt") as fin:
        for k, line in enumerate(fin):
            if k % every == 0:
                out.append(line.split()[1])
                if len(out) >= n:
                    break
    return out


def dev_queries(path):
    with open(path) as handle:
        return [line.split()[1] for line in handle if line.strip()]


MEMORY_PROBE = r"""
import sys, time, json
sys.path[:0] = {paths!r}
import kelvaroLib
def rss():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
before = rss()
engine = kelvaroLib.FPSearchEngineBase({store!r}, {mode!r})
after = rss()
print(json.dumps({{"bytes": after - before, "mols": engine.num_mols}}))
"""


def loaded_bytes(store, mode):
    """Resident memory an engine adds when it opens ``store`` in ``mode`` (fresh process)."""
    code = MEMORY_PROBE.format(paths=sys.path[:3], store=store, mode=mode)
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


CPU = {}  # label -> CPU seconds per query of the last per_query_times run (all threads of this process)


def per_query_times(fn, queries, repeat=1, label=None):
    """Best-of-``repeat`` wall time per query; the mean process CPU per query goes to CPU[label]."""
    times = []
    c0 = time.process_time()
    for q in queries:
        best = None
        for _ in range(repeat):
            t0 = time.perf_counter()
            fn(q)
            dt = time.perf_counter() - t0
            best = dt if best is None else min(best, dt)
        times.append(best)
    if label is not None:
        CPU[label] = (time.process_time() - c0) / (len(queries) * repeat)
    return times


def ms(seconds):
    return f"{seconds * 1e3:8.2f} ms"


def summary(times):
    return (f"median {statistics.median(times) * 1e3:7.2f} ms, mean {statistics.fmean(times) * 1e3:7.2f} ms, "
            f"p90 {sorted(times)[int(0.9 * (len(times) - 1))] * 1e3:7.2f} ms")


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


def cpu_of_children():
    r = os.times()
    return r.children_user + r.children_system


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--molecules", default="/work/shared/data/molecules_1m.smi.gz")
    parser.add_argument("--queries", default="/work/shared/data/queries_dev.smi")
    parser.add_argument("--limit", type=int, default=0, help="first N molecules only (0 = all)")
    parser.add_argument("--shards", type=int, default=4)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--batch", type=int, default=1000, help="queries in the throughput batch")
    parser.add_argument("--small", type=int, default=100_000, help="size of the reference store for time vs size")
    parser.add_argument("--workdir", default="/tmp/kelvaro-bench-sharded")
    parser.add_argument("--reuse", action="store_true", help="keep stores built by an earlier run")
    parser.add_argument("--latency-rounds", type=int, default=3,
                        help="rounds in which the stores take turns for single-query latency; each query keeps its best")
    parser.add_argument("--dask-rounds", type=int, default=3,
                        help="alternating rounds of one process and Dask per batch; the best of each is kept")
    args = parser.parse_args()

    os.makedirs(args.workdir, exist_ok=True)
    src = os.path.join(args.workdir, "input.smi.gz")
    one = os.path.join(args.workdir, "one.h5")
    small = os.path.join(args.workdir, "small.h5")
    folder = os.path.join(args.workdir, f"shards{args.shards}")
    spec = kelvaro.Morgan(radius=2, n_bits=1024)
    log(f"# kelvaro sharded benchmark, {time.strftime('%Y-%m-%d %H:%M')}, {os.cpu_count()} cores, "
        f"load average {os.getloadavg()[0]:.2f}")

    if not (args.reuse and os.path.exists(src)):
        n_input = write_subset(args.molecules, src, args.limit)
    else:
        n_input = sum(1 for _ in gzip.open(src, "rt"))
    small_src = os.path.join(args.workdir, "small.smi.gz")
    if not (args.reuse and os.path.exists(small_src)):
        write_subset(args.molecules, small_src, args.small)
    log(f"input: {n_input} molecules ({args.molecules}{', first ' + str(args.limit) if args.limit else ''})")

    # ---------------------------------------------------------------- builds
    log("\n## build (wall seconds; CPU of the worker processes in brackets)")
    builds = {}
    if not (args.reuse and os.path.exists(one) and sharded.is_sharded(folder) and os.path.exists(small)):
        c0 = cpu_of_children()
        dt, rep = timed(lambda: kelvaro.build(one, src, spec, workers=args.workers, overwrite=True, errors="ignore",
                                              progress=False))
        builds["one"] = (dt, rep.molecules, cpu_of_children() - c0)
        c0 = cpu_of_children()
        dt, srep = timed(lambda: kelvaro.build_sharded(folder, src, spec, shards=args.shards, workers=args.workers,
                                                       overwrite=True, errors="ignore"))
        builds["sharded"] = (dt, srep.molecules, cpu_of_children() - c0)
        dt, rep = timed(lambda: kelvaro.build(small, small_src, spec, workers=args.workers, overwrite=True,
                                              errors="ignore", progress=False))
        builds["small"] = (dt, rep.molecules, None)
        for name, (dt, mols, cpu) in builds.items():
            cpu_text = f" [{cpu:.0f} s CPU]" if cpu else ""
            log(f"{name:>8}: {mols} molecules in {dt:7.1f} s = {mols / dt:8.0f} mol/s{cpu_text}")
        log(f"sharded / one store build time: {builds['sharded'][0] / builds['one'][0]:.2f}")
        log("per shard (each built by one process, two at a time):")
        for k, r in enumerate(srep.shards):
            stages = ", ".join(f"{s} {v:.1f} s" for s, v in r.stage_seconds.items())
            log(f"  shard {k}: {r.molecules} molecules, {r.seconds:.1f} s = {r.molecules / r.seconds:.0f} mol/s "
                f"in one process ({stages})")

    # ---------------------------------------------------------------- sizes and memory
    log("\n## bytes per molecule (file; resident memory added by an engine in each mode)")
    manifest = sharded.read_manifest(folder)
    shard0 = os.path.join(folder, manifest.shards[0].file)
    for name, path in (("one store", one), ("shard 0", shard0), ("small", small)):
        parts = []
        for mode in kelvaro.MODES:
            probe = loaded_bytes(path, mode)
            parts.append(f"{mode} {probe['bytes'] / probe['mols']:6.0f}")
        parts.insert(0, f"file {os.path.getsize(path) / probe['mols']:6.0f}")
        log(f"{name:>10} ({probe['mols']} mols): " + ", ".join(parts) + " B/molecule")

    # ---------------------------------------------------------------- single-query latency
    dev = dev_queries(args.queries)
    log(f"\n## single-query latency, {len(dev)} dev queries, wall time per query (best of 2, in each of "
        f"{args.latency_rounds} rounds taking turns)")
    mode = "memory-stepped"
    with kelvaro.open(one, mode) as db1, kelvaro.open(small, mode) as dbs, kelvaro.open(folder, mode) as dbn, \
            kelvaro.open(shard0, mode) as db0:
        rows = {}
        for label, call in (("t=0.7", lambda db: (lambda q: db.similarity(q, 0.7))),
                            ("top-10", lambda db: (lambda q: db.top_k(q, 10)))):
            stores = (("small store", dbs), ("shard 0", db0), ("one store", db1), ("sharded", dbn))
            cpu = {}
            # The stores take turns, round after round, each query keeping its best time: this
            # machine's speed drifts by a third over minutes, which would otherwise favour
            # whichever store ran in a fast spell.
            for rnd in range(args.latency_rounds):
                for name, db in stores[rnd % len(stores):] + stores[:rnd % len(stores)]:
                    call(db)(dev[0])  # warm
                    times = per_query_times(call(db), dev, repeat=2, label=(label, name))
                    best = rows.get((label, name))
                    rows[(label, name)] = times if best is None else [min(a, b) for a, b in zip(best, times)]
                    cpu[name] = cpu.get(name, 0.0) + CPU[(label, name)] / args.latency_rounds
            for name, db in stores:
                CPU[(label, name)] = cpu[name]
                log(f"{label:>7} {name:>12} ({len(db):>8} mols): {summary(rows[(label, name)])}; "
                    f"CPU {CPU[(label, name)] * 1e3:7.2f} ms/query")
            ratio = statistics.fmean(rows[(label, "one store")]) / statistics.fmean(rows[(label, "sharded")])
            cpu_ratio = CPU[(label, "sharded")] / CPU[(label, "one store")]
            log(f"{label:>7} one store / sharded mean latency: {ratio:.2f}x; sharded / one store CPU: {cpu_ratio:.2f}x")

        # The same searches from ready fingerprints: what searching the shards in parallel gains
        # by itself, without RDKit's share of the query (the same for both).
        ready = [db1.fingerprint(q) for q in dev]
        for label, call in (("t=0.7", lambda db: (lambda r: db.similarity(r, 0.7))),
                            ("top-10", lambda db: (lambda r: db.top_k(r, 10)))):
            best = {}
            for rnd in range(args.latency_rounds):
                for name, db in (("one store", db1), ("sharded", dbn))[::1 if rnd % 2 == 0 else -1]:
                    call(db)(ready[0])
                    times = per_query_times(call(db), ready, repeat=2)
                    best[name] = times if name not in best else [min(a, b) for a, b in zip(best[name], times)]
            ratio = statistics.fmean(best["one store"]) / statistics.fmean(best["sharded"])
            log(f"{label:>7} from ready fingerprints: one store {summary(best['one store'])}; sharded "
                f"{summary(best['sharded'])}; one store / sharded mean latency: {ratio:.2f}x")

        # Where the sharded time goes: fingerprint, each shard alone, merge.
        log("\n## where the time of one sharded query goes (means over the dev queries)")
        local = dbn._live()
        for label, limit, threshold in (("t=0.7", sharded.ALL_HITS, 0.7), ("top-10", 10, 0.0)):
            fp_t, shard_max, shard_sum, merge_t, turn_t, both_t = [], [], [], [], [], []
            for q in dev:
                t0 = time.perf_counter()
                row = dbn.fingerprint(q)
                fp_t.append(time.perf_counter() - t0)
                per = []
                outs = []
                for s in range(dbn.n_shards):
                    t0 = time.perf_counter()
                    outs.append(_core.search(local.engine(s, mode), row, threshold, limit))
                    per.append(time.perf_counter() - t0)
                shard_max.append(max(per))
                shard_sum.append(sum(per))
                t0 = time.perf_counter()
                if limit == sharded.ALL_HITS:
                    sharded.merge_threshold(outs)
                else:
                    sharded.merge_top_k(outs, limit)
                merge_t.append(time.perf_counter() - t0)
                # The core's merged search: the shards one after the other, each later one from the
                # top-k floor of those before, and shared between two threads.
                engines = [local.engine(s, mode) for s in range(dbn.n_shards)]
                for threads, times in ((1, turn_t), (2, both_t)):
                    t0 = time.perf_counter()
                    _core.search_shards(engines, [row], threshold, limit, threads)
                    times.append(time.perf_counter() - t0)
            total = statistics.fmean(rows[(label, "sharded")])
            log(f"{label:>7}: fingerprint {ms(statistics.fmean(fp_t))}, slowest shard {ms(statistics.fmean(shard_max))}, "
                f"all shards in a row {ms(statistics.fmean(shard_sum))}, Python merge of those "
                f"{ms(statistics.fmean(merge_t))}; core search and merge of all shards: 1 thread "
                f"{ms(statistics.fmean(turn_t))}, 2 threads {ms(statistics.fmean(both_t))}; "
                f"measured sharded query {ms(total)}")

        # ------------------------------------------------------------ batch throughput, one machine
        batch = sample_queries(src, args.batch, max(1, n_input // args.batch))
        packed = [db1.fingerprint(q) for q in batch]
        log(f"\n## throughput, batch of {len(batch)} queries sampled from the input (queries per second)")
        log("(SMILES: RDKit parses and fingerprints each query and holds the interpreter lock meanwhile; "
            "rows: the same queries given as packed fingerprints, the search alone)")
        results = {}
        for label, run in (("t=0.7", lambda db, qs, th: db.similarity_many(qs, 0.7, threads=th)),
                           ("top-10", lambda db, qs, th: db.top_k_many(qs, 10, threads=th))):
            for given, queries in (("SMILES", batch), ("rows", packed)):
                for name, db in (("one store", db1), ("sharded", dbn)):
                    for th in (1, 2):
                        c0 = time.process_time()
                        dt, _ = timed(lambda: run(db, queries, th))
                        cpu = time.process_time() - c0
                        results[(label, given, name, th)] = len(batch) / dt
                        log(f"{label:>7} {given:>6} {name:>10} threads={th}: {len(batch) / dt:8.1f} q/s "
                            f"({dt:.2f} s wall, {cpu:.2f} s CPU = {cpu / dt:.2f} cores busy)")
                    log(f"{label:>7} {given:>6} {name:>10} 2 threads / 1 thread: "
                        f"{results[(label, given, name, 2)] / results[(label, given, name, 1)]:.2f}x")

    # ---------------------------------------------------------------- merge cost vs shard count
    log("\n## client-side merge of per-shard top-10 lists (synthetic, CPU microseconds per query)")
    import random

    rng = random.Random(1)
    for n in (4, 16, 64, 256, 1024):
        lists = [sorted(((f"ID{rng.randrange(10**9):09d}", round(rng.random(), 3)) for _ in range(10)),
                        key=lambda p: (-p[1], p[0])) for _ in range(n)]
        reps = max(3, 2000 // n)
        c0 = time.process_time()
        for _ in range(reps):
            sharded.merge_top_k(lists, 10)
        log(f"{n:>5} shards: {(time.process_time() - c0) / reps * 1e6:9.1f} us per query "
            f"({n * 10} pairs in, ~{n * 10 * 40 / 1024:.0f} KiB of results per query on the wire)")

    # ---------------------------------------------------------------- Dask
    log("\n## Dask LocalCluster, 2 worker processes x 1 thread, shards kept open on the workers "
        f"(batches: best of {args.dask_rounds} alternating rounds)")
    from distributed import Client, LocalCluster

    cluster = LocalCluster(n_workers=2, processes=True, host="127.0.0.1", threads_per_worker=1,
                           dashboard_address=None)
    client = Client(cluster)
    try:
        t0 = time.perf_counter()
        ddb = kelvaro.open(folder, mode, client=client)
        log(f"open (each worker loads its 2 shards): {time.perf_counter() - t0:.1f} s")
        tiny = batch[:1]
        ddb.similarity_many(tiny, 0.7)
        lat = per_query_times(lambda q: ddb.similarity(q, 0.7), dev[:50])
        log(f"single query t=0.7 through Dask: {summary(lat)}")
        rdb = kelvaro.open(folder, mode, client=client, replicate=True)
        rdb.similarity_many(tiny, 0.7)
        with kelvaro.open(one, mode) as db1, kelvaro.open(folder, mode) as dbl:
            for placement, db in (("shards by worker", ddb), ("replicated", rdb)):
                log(f"{placement}:")
                for label, run_d, run_1, run_s in (
                    ("t=0.7", lambda: db.similarity_many(batch, 0.7), lambda: db1.similarity_many(batch, 0.7, threads=1),
                     lambda: dbl.similarity_many(batch, 0.7, threads=1)),
                    ("top-10", lambda: db.top_k_many(batch, 10), lambda: db1.top_k_many(batch, 10, threads=1),
                     lambda: dbl.top_k_many(batch, 10, threads=1)),
                ):
                    # Best of a few alternating rounds: the one-process figure moves by up to 40%
                    # between single runs on a busy machine, and the ratio with it. The same shards
                    # searched by one process tell what the shards cost apart from Dask.
                    t1 = td = ts = float("inf")
                    for _ in range(args.dask_rounds):
                        c0 = time.process_time()
                        dt, _ = timed(run_1)
                        if dt < t1:
                            t1, c1 = dt, time.process_time() - c0
                        ts = min(ts, timed(run_s)[0])
                        client.run(_dask.busy_seconds, True)
                        c0 = time.process_time()
                        dt, _ = timed(run_d)
                        if dt < td:
                            td, client_cpu = dt, time.process_time() - c0
                            busy = client.run(_dask.busy_seconds)
                    log(f"{label:>7}: one process (one store, 1 thread) {len(batch) / t1:8.1f} q/s ({c1:.2f} s CPU); "
                        f"Dask 2 workers {len(batch) / td:8.1f} q/s; ratio {t1 / td:.2f}x; per worker task wall/CPU "
                        f"{', '.join(f'{w:.2f}/{c:.2f} s' for w, c in busy.values())} of {td:.2f} s wall; "
                        f"client CPU {client_cpu:.2f} s (Dask client, merge); the same shards in one process "
                        f"(1 thread) {len(batch) / ts:8.1f} q/s, Dask / that {ts / td:.2f}x")
        rdb.close()
        # Scheduling overhead of one batch: a batch whose searches do almost nothing.
        groups = len(set(ddb._shards.home.values()))
        for what, queries, tasks in (
                ("1 query at t=1.0, fingerprinted by the client", tiny, f"{groups} search tasks"),
                (f"{len(batch)} queries at t=1.0, fingerprinted by the workers", batch,
                 f"{len(ddb._shards._workers)} fingerprint + {groups} search tasks")):
            rounds = []
            for _ in range(20 if len(queries) == 1 else 5):
                dt, _ = timed(lambda: ddb.similarity_many(queries, 1.0))
                rounds.append(dt)
            log(f"per-batch time ({what}; {tasks}): "
                f"median {statistics.median(rounds) * 1e3:.1f} ms, min {min(rounds) * 1e3:.1f} ms")
        ddb.close()
    finally:
        client.close()
        cluster.close()
    log(f"\nload average at the end: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
