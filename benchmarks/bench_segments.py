#!/usr/bin/python3
"""Segments against whole-store writes on a large library.

Works on copies of a clustered store (default: the 1 M Morgan store of bench_scale.py; the
original is never opened for writing) and ready fingerprints of its molecules (an .npz with
"ids", "smiles", "packed"), appended again under new ids.

1. Append n molecules (--appends): today's append of the store (rows appended in the store's
   transaction, touched bins clustered, one publish of a copy of the file) against a new segment
   (rows and clusters of the batch alone, one manifest publish). Time until searchable and bytes
   the process wrote (/proc/self/io write_bytes). The one-time stamp that turns a plain store into
   a library with segments is a copy of the file, shown on its own.
2. Search (--segments): a library of the base and S segments of --segment-size molecules, against
   the store holding the same molecules in one file (today's append of the same rows; --compacted
   uses kelvaro.compact instead). Mean time per query of threshold searches at --threshold and
   top-k searches with k = --k, one thread, after a warm-up query; their ratio. Batches (all
   queries in one call) by default, single queries (one call each) with --single; the fastest of
   --repeat rounds, the two taking turns.
3. --compaction: compacts the library with the most segments in a child process: seconds and the
   child's peak resident memory.
4. --scale: an append of --scale-batch molecules as a segment to libraries of different sizes
   (--scale-sizes, each 100000 or a multiple of 1000000): 100 k is a copy of --small-store, 1 M a
   copy of --store, and 10 M the 1 M library plus nine segments that are copies of its base file,
   the cheapest in time and disk (3.3 GB in --workdir meanwhile, removed afterwards). Such a
   library holds every id ten times, which a real one never does, so it serves this measurement
   only: an append reads the manifest and every file's sorted id index (1 M ids each here), never
   the files' rows, so its cost is the one of a 10 M library of eleven files. Median seconds and
   bytes written of
   --scale-repeats appends per size; the one-time stamp and the first write's id indexes are
   made before the timed appends.

Prints tables; run it with the interpreter the package is installed in (.venv/bin/python).
"""

from __future__ import annotations

import argparse
import os
import resource
import shutil
import subprocess
import sys
import time
from typing import List, Tuple

import numpy as np

import kelvaro
import kelvaro.segments
from kelvaro import _core
from kelvaro.segments import idindex, library as segment_library

DEFAULT_STORE = "/tmp/kelvaro-bench/scale_morgan_1000000_t0.15.h5"
DEFAULT_NPZ = "/tmp/kelvaro-bench/scale_morgan_molecules_1m_smi_gz_16891537_all.npz"
DEFAULT_QUERIES = "/tmp/kelvaro-bench/scale_morgan_queries_dev_smi_7424_all.npz"
DEFAULT_SMALL_STORE = "/tmp/kelvaro-bench/analyses_library_100000.h5"
NEVER = kelvaro.segments.CompactionPolicy(enabled=False)


def written_bytes() -> int:
    with open("/proc/self/io") as handle:
        for line in handle:
            if line.startswith("write_bytes:"):
                return int(line.split()[1])
    return 0


def measured(action) -> Tuple[float, int]:
    """(seconds, bytes written) of action(), the page cache flushed to disk before and after."""
    os.sync()
    before = written_bytes()
    started = time.perf_counter()
    action()
    seconds = time.perf_counter() - started
    os.sync()
    return seconds, written_bytes() - before


def batch(data, start: int, n: int, tag: str) -> Tuple[List[str], np.ndarray, List[str]]:
    """n molecules of the data from position start, under new ids (their ids with a prefix)."""
    ids = [f"{tag}{i}" for i in data["ids"][start:start + n]]
    return ids, data["packed"][start:start + n], [str(s) for s in data["smiles"][start:start + n]]


def append_today(path: str, ids, rows, smiles) -> None:
    store = _core.open_store(path, "a")
    try:
        _core.append(store, ids, rows, smiles)
        _core.cluster_pending(store)
    except BaseException:
        _core.abandon(store)
        raise
    _core.publish(store)


def copy_store(source: str, target: str) -> str:
    for leftover in (target, kelvaro.segments.sidecar_of(target)):
        if os.path.isdir(leftover):
            shutil.rmtree(leftover)
        elif os.path.exists(leftover):
            os.unlink(leftover)
    shutil.copyfile(source, target)
    return target


def stamp(path: str, data) -> Tuple[float, int]:
    """Turns a plain store into a library with segments (its first segment: one molecule)."""
    ids, rows, smiles = batch(data, 0, 1, "S")
    return measured(lambda: kelvaro.segments.append_packed(path, ids, rows, smiles, policy=NEVER))


def search_times(paths: List[str], queries: np.ndarray, threshold: float, k: int, mode: str,
                 single: bool = False, repeat: int = 1) -> List[Tuple[float, float, int]]:
    """Per path: mean seconds per query of threshold and top-k searches (the fastest of `repeat`
    rounds, the paths taking turns in each round, so that the load of a shared machine weighs on
    them alike), and the hits of the threshold ones."""
    found = [(float("inf"), float("inf"), 0) for _ in paths]
    dbs = [kelvaro.open(path, mode) for path in paths]
    try:
        for db in dbs:
            db.top_k(queries[0], k)  # loads every file
        for _ in range(repeat):
            for n, db in enumerate(dbs):
                started = time.perf_counter()
                if single:
                    hits = sum(len(db.similarity(q, threshold)) for q in queries)
                else:
                    hits = sum(len(h) for h in db.similarity_many(list(queries), threshold, threads=1))
                middle = time.perf_counter()
                if single:
                    for q in queries:
                        db.top_k(q, k)
                else:
                    db.top_k_many(list(queries), k, threads=1)
                ended = time.perf_counter()
                found[n] = (min(found[n][0], middle - started), min(found[n][1], ended - middle), hits)
    finally:
        for db in dbs:
            db.close()
    return [(t / len(queries), top / len(queries), hits) for t, top, hits in found]


def bulk_segments(path: str, copies: int) -> None:
    """Adds ``copies`` segments to the library at ``path``, each a copy of its base file (see the
    module's notes), with their id indexes, and one manifest naming them."""
    state = _core.store_state(path)
    identity = segment_library.library_identity(state["library_identity"])
    sidecar = segment_library.sidecar_of(path)
    manifest = segment_library.current_manifest(sidecar, identity)
    base = _core.open_store(path, "r")
    try:
        ids: List[str] = []
        for start in range(0, int(base.num_mols), 200_000):
            ids.extend(_core.read_rows(base, start, 200_000)[0])
    finally:
        base.close()
    generation = max(segment_library.manifest_generations(sidecar)) + 1
    for copy in range(copies):
        name = segment_library.segment_name(generation + copy)
        shutil.copyfile(path, os.path.join(sidecar, name))
        idindex.write_segment_index(sidecar, name, ids)
        size, digest = segment_library.file_digest(os.path.join(sidecar, name))
        manifest.segments.append(segment_library.SegmentInfo(name, generation + copy, len(ids), size, digest))
    manifest.generation = generation + copies - 1
    segment_library.write_manifest(sidecar, manifest)


def remove_library(path: str) -> None:
    sidecar = kelvaro.segments.sidecar_of(path)
    if os.path.isdir(sidecar):
        shutil.rmtree(sidecar)
    if os.path.exists(path):
        os.unlink(path)


def scale(args, data) -> None:
    sizes = [int(n) for n in args.scale_sizes.split(",") if n]
    print(f"\nappend {args.scale_batch:,} molecules as a segment, median of {args.scale_repeats} appends")
    print(f"{'rows':>11} {'files':>6} {'append s':>9} {'append MB':>10} {'s vs first':>11}")
    first = None
    for size in sizes:
        source = args.small_store if size < 1_000_000 else args.store
        path = copy_store(source, os.path.join(args.workdir, "scale.h5"))
        try:
            stamp(path, data)
            if size > 1_000_000:
                bulk_segments(path, size // 1_000_000 - 1)
            # The first write of a batch makes the id indexes that are missing.
            ids, rows, smiles = batch(data, 1, 10, "W")
            kelvaro.segments.append_packed(path, ids, rows, smiles, policy=NEVER)
            results = []
            for repeat in range(args.scale_repeats):
                ids, rows, smiles = batch(data, 100 + repeat * args.scale_batch, args.scale_batch, f"R{repeat}")
                results.append(measured(lambda: kelvaro.segments.append_packed(path, ids, rows, smiles,
                                                                               policy=NEVER)))
            with kelvaro.open(path, "disk") as db:
                rows, files = sum(db.describe()["molecules_per_file"]), 1 + db.n_segments
        finally:
            remove_library(path)
        seconds = float(np.median([r[0] for r in results]))
        written = float(np.median([r[1] for r in results]))
        first = first or seconds
        print(f"{rows:>11,} {files:>6} {seconds:>9.3f} {written / 1e6:>10.2f} {seconds / first:>10.2f}x",
              flush=True)


def main() -> None:
    with _core.core_messages():  # the core's progress lines go to the (silent) "kelvaro" logger
        run()


def run() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--store", default=DEFAULT_STORE)
    parser.add_argument("--npz", default=DEFAULT_NPZ)
    parser.add_argument("--queries", default=DEFAULT_QUERIES)
    parser.add_argument("--workdir", default="/tmp/kelvaro-bench-segments")
    parser.add_argument("--appends", default="1000,10000,100000")
    parser.add_argument("--segments", default="1,4,16,64")
    parser.add_argument("--segment-size", type=int, default=1000)
    parser.add_argument("--threshold", type=float, default=0.7)
    parser.add_argument("-k", type=int, default=10)
    parser.add_argument("--n-queries", type=int, default=100)
    parser.add_argument("--mode", default="memory-stepped", help="a mode, or several separated by commas")
    parser.add_argument("--single", action="store_true", help="also time single queries (one call each)")
    parser.add_argument("--repeat", type=int, default=1, help="rounds of each timing; the fastest counts")
    parser.add_argument("--compacted", action="store_true", help="search reference made by kelvaro.compact")
    parser.add_argument("--compaction", action="store_true", help="time the compaction of the largest library")
    parser.add_argument("--scale", action="store_true", help="append to libraries of --scale-sizes")
    parser.add_argument("--scale-sizes", default="100000,1000000,10000000")
    parser.add_argument("--scale-batch", type=int, default=1000)
    parser.add_argument("--scale-repeats", type=int, default=5)
    parser.add_argument("--small-store", default=DEFAULT_SMALL_STORE)
    args = parser.parse_args()
    os.makedirs(args.workdir, exist_ok=True)
    data = np.load(args.npz)
    data = {key: data[key] for key in ("ids", "smiles", "packed")}
    queries = np.load(args.queries)["packed"][: args.n_queries]
    print(f"store {args.store} ({os.path.getsize(args.store):,} bytes), {len(data['ids']):,} ready fingerprints")

    appends = [int(n) for n in args.appends.split(",") if n]
    if appends:
        print(f"\n{'append':>8} {'today s':>9} {'today MB':>9} {'segment s':>10} {'segment MB':>11} "
              f"{'time ratio':>11} {'bytes ratio':>12}")
        for n in appends:
            ids, rows, smiles = batch(data, 1, n, "A")
            today = copy_store(args.store, os.path.join(args.workdir, "today.h5"))
            t_today, b_today = measured(lambda: append_today(today, ids, rows, smiles))
            library = copy_store(args.store, os.path.join(args.workdir, "library.h5"))
            t_stamp, b_stamp = stamp(library, data)
            t_seg, b_seg = measured(lambda: kelvaro.segments.append_packed(library, ids, rows, smiles, policy=NEVER))
            print(f"{n:>8,} {t_today:>9.2f} {b_today / 1e6:>9.1f} {t_seg:>10.2f} {b_seg / 1e6:>11.1f} "
                  f"{t_today / t_seg:>10.1f}x {b_today / max(1, b_seg):>11.1f}x")
        print(f"(one-time stamp of a plain store: {t_stamp:.2f} s, {b_stamp / 1e6:.1f} MB)")

    counts = [int(s) for s in args.segments.split(",") if s]
    if counts:
        print(f"\nsearch, {len(queries)} queries, one thread; reference: the same molecules in "
              f"one file ({'compacted' if args.compacted else 'appended the way of today'})")
        print(f"{'segments':>8} {'mode':>14} {'calls':>6} {'t=' + str(args.threshold) + ' ms':>10} {'ref ms':>8} "
              f"{'ratio':>6} {'top-' + str(args.k) + ' ms':>10} {'ref ms':>8} {'ratio':>6}")
        library = copy_store(args.store, os.path.join(args.workdir, "search.h5"))
        made = 0
        start = 1
        for count in sorted(counts):
            while made < count:
                ids, rows, smiles = batch(data, start, args.segment_size, f"G{made}-")
                kelvaro.segments.append_packed(library, ids, rows, smiles, policy=NEVER)
                start += args.segment_size
                made += 1
            reference = copy_store(args.store, os.path.join(args.workdir, "reference.h5"))
            ids, rows, smiles = [], [], []
            # The stamp's molecule and every segment's, in the library's order.
            parts = [batch(data, 0, 1, "S")] + [batch(data, 1 + g * args.segment_size, args.segment_size, f"G{g}-")
                                                for g in range(made)]
            if args.compacted:
                reference = copy_store(library, reference)
                shutil.copytree(kelvaro.segments.sidecar_of(library), kelvaro.segments.sidecar_of(reference))
                kelvaro.compact(reference, progress=False)
            else:
                append_today(reference, [i for p in parts for i in p[0]], np.concatenate([p[1] for p in parts]),
                             [s for p in parts for s in p[2]])
            for mode in args.mode.split(","):
                for single in ([False, True] if args.single else [False]):
                    (seg_t, seg_k, seg_hits), (ref_t, ref_k, ref_hits) = search_times(
                        [library, reference], queries, args.threshold, args.k, mode, single, args.repeat)
                    if seg_hits != ref_hits:
                        raise SystemExit(f"{count} segments: {seg_hits} hits, the reference {ref_hits}")
                    print(f"{count:>8} {mode:>14} {'single' if single else 'batch':>6} {seg_t * 1e3:>10.2f} "
                          f"{ref_t * 1e3:>8.2f} {seg_t / ref_t:>6.2f} {seg_k * 1e3:>10.2f} {ref_k * 1e3:>8.2f} "
                          f"{seg_k / ref_k:>6.2f}", flush=True)

        if args.compaction:
            script = "import sys, kelvaro; kelvaro.compact(sys.argv[1], progress=False)"
            started = time.perf_counter()
            subprocess.run([sys.executable, "-c", script, library], check=True)
            seconds = time.perf_counter() - started
            peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024
            print(f"\ncompaction of the base and {made} segments: {seconds:.1f} s, peak resident memory {peak:.0f} MB")

    if args.scale:
        scale(args, data)


if __name__ == "__main__":
    main()
