#!/usr/bin/python3
"""Cost of safe writes and of checksums.

Safe writes: the time an append session, a clustering run and an update take with
safe_writes=True (working copy + fsync + rename) against safe_writes=False (in place), on the
same store, alternating the two modes; the difference is what the crash safety costs. The
clustering run is made on a clustered store (no bin left to do), so its time is the fixed cost of
one clustering transaction; a real clustering run adds the same amount to its own time.

Checksums: engine load time (memory mode) and disk-mode search time on a store written with
checksums against the same store rewritten without them (h5py), same queries, same run.

Usage: bench_safe_writes.py [--molecules FILE] [--limit N] [--fp-cache NPZ]
"""

import os
import shutil
import statistics
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _bench_common as bc  # noqa: E402


def fingerprints(args):
    if args.fp_cache:
        with np.load(args.fp_cache, allow_pickle=False) as data:
            ids, smiles, packed = data["ids"].tolist(), data["smiles"].tolist(), data["packed"]
        if args.limit:
            ids, smiles, packed = ids[: args.limit], smiles[: args.limit], packed[: args.limit]
        return bc.FingerprintSet(ids, smiles, packed, 0, args.fp_cache)
    return bc.load_fingerprints(args.molecules, args.workdir, args.limit)


def timed(function):
    t0 = time.perf_counter()
    with bc.quiet(stderr=True):
        function()
    return time.perf_counter() - t0


def open_store(kelvaro, path, safe):
    return kelvaro.FingerprintStore(path, bc.MOL_ID_MAX_CHARS, "a", bc.FP_BITS, "", "", 0.15, "memory", False, safe)


def session(kelvaro, path, safe, body):
    def run():
        store = open_store(kelvaro, path, safe)
        body(store)
        store.close()

    return timed(run)


def changed_tuples(fps, rows, seed):
    rng = np.random.default_rng(seed)
    out = []
    for (mol_id, bits, smiles) in fps.tuples(rows[0], rows[1]):
        chars = list(bits)
        for i in rng.choice(len(chars), size=4, replace=False):
            chars[i] = "1" if chars[i] == "0" else "0"
        out.append((mol_id, "".join(chars), smiles))
    return out


def main():
    parser = bc.common_arguments(__doc__.splitlines()[0])
    parser.add_argument("--fp-cache", default="", help="npz with ids, smiles and packed fingerprints to use")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--append-count", type=int, default=10000, help="molecules appended per session")
    parser.add_argument("--update-count", type=int, default=5000, help="molecules changed per update")
    args = parser.parse_args()
    kelvaro = bc.import_kelvaro(args.build_dir)
    fps = fingerprints(args)
    extra = args.append_count * (args.repeats * 2 + 1)
    base_n = len(fps) - extra
    os.makedirs(args.workdir, exist_ok=True)
    base = os.path.join(args.workdir, "safe_writes_base.h5")
    print("store: %d molecules (+%d appended during the run), %s" % (base_n, extra, fps.source))

    t0 = time.perf_counter()
    store = kelvaro.FingerprintStore(base, bc.MOL_ID_MAX_CHARS, "w", bc.FP_BITS, bc.FP_PARAMS, "", 0.15, "memory",
                                     False, False)
    with bc.quiet():
        for start in range(0, base_n, 50000):
            store.append_fingerprints(fps.tuples(start, min(start + 50000, base_n)))
        store.perform_clustering_write()
    store.close()
    print("built and clustered the base store in %.1f s, %.0f MB" % (time.perf_counter() - t0,
                                                                     os.path.getsize(base) / 1e6))

    work = {True: os.path.join(args.workdir, "safe_writes_safe.h5"),
            False: os.path.join(args.workdir, "safe_writes_inplace.h5")}
    for path in work.values():
        shutil.copy(base, path)
    times = {(op, safe): [] for op in ("append", "cluster", "update") for safe in (True, False)}
    next_row = base_n
    for repeat in range(args.repeats):
        for safe in ((True, False) if repeat % 2 == 0 else (False, True)):
            path = work[safe]
            rows = (next_row, next_row + args.append_count)
            next_row += args.append_count
            chunk = 1000
            times[("append", safe)].append(session(kelvaro, path, safe, lambda s: [
                s.append_fingerprints(fps.tuples(start, min(start + chunk, rows[1])))
                for start in range(rows[0], rows[1], chunk)]))
            # the appended bins are clustered here, outside the timed runs
            session(kelvaro, path, safe, lambda s: s.perform_clustering_write())
            times[("cluster", safe)].append(session(kelvaro, path, safe, lambda s: s.perform_clustering_write()))
            update_rows = (repeat * args.update_count, (repeat + 1) * args.update_count)
            changes = changed_tuples(fps, update_rows, repeat)
            times[("update", safe)].append(session(kelvaro, path, safe, lambda s: s.update_fingerprints(changes)))

    size_mb = os.path.getsize(work[True]) / 1e6
    print("\nsafe writes on a %.0f MB store (median of %d sessions; each session opens, works, closes)" %
          (size_mb, args.repeats))
    print("%-10s %12s %12s %10s %8s" % ("operation", "in place s", "safe s", "added s", "ratio"))
    for op, label in (("append", "append %d" % args.append_count), ("cluster", "cluster*"),
                      ("update", "update %d" % args.update_count)):
        unsafe = statistics.median(times[(op, False)])
        safe = statistics.median(times[(op, True)])
        print("%-10s %12.2f %12.2f %10.2f %8.2f" % (label, unsafe, safe, safe - unsafe, safe / unsafe))
    print("* clustering with no bin left to do: the fixed cost of one clustering transaction")

    # ---------------------------------------------------------------- checksums
    # The rewrite without checksums is the one the checksum tests use.
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "python"))
    from test_checksums import strip_checksums  # noqa: PLC0415 - needs kelvaroLib on the path first

    plain = os.path.join(args.workdir, "safe_writes_nochecksum.h5")
    shutil.copy(base, plain)
    t0 = time.perf_counter()
    strip_checksums(plain)
    print("\nrewrote the store without checksums in %.1f s" % (time.perf_counter() - t0))
    queries = [bits for _, bits, _ in fps.tuples(0, 200)]
    loads = {True: [], False: []}
    searches = {True: [], False: []}
    for repeat in range(args.repeats):
        for checked in ((True, False) if repeat % 2 == 0 else (False, True)):
            path = base if checked else plain
            os.system("sync")
            t0 = time.perf_counter()
            engine = kelvaro.FPSearchEngineBase(path, "memory")
            loads[checked].append(time.perf_counter() - t0)
            engine.close()
            engine = kelvaro.FPSearchEngineBase(path, "disk")
            t0 = time.perf_counter()
            for query in queries:
                engine._search(query, 0.6, 100)
            searches[checked].append(time.perf_counter() - t0)
            engine.close()
    print("checksums (median of %d runs, same file contents)" % args.repeats)
    print("%-28s %12s %12s %8s" % ("", "without s", "with s", "ratio"))
    for label, table in (("engine load, memory mode", loads), ("%d disk-mode searches" % len(queries), searches)):
        without, with_ = statistics.median(table[False]), statistics.median(table[True])
        print("%-28s %12.3f %12.3f %8.2f" % (label, without, with_, with_ / without))
    for path in list(work.values()) + [plain]:
        os.remove(path)


if __name__ == "__main__":
    main()
