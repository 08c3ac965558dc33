"""Memory of clustering one large popcount bin, memory mode against disk mode.

Real libraries spread over many popcount bins, so at 100,000 molecules no bin holds more than a
few thousand fingerprints and both clustering modes need well under a megabyte of working data.
This benchmark builds a synthetic store whose fingerprints all share one popcount (one bin of
--count fingerprints), then clusters a copy of it in each mode in a separate process and reports
the peak resident memory above the process's state just before clustering, next to the expected
working set: every member in memory mode, one cluster compact fingerprint per cluster plus 16 bytes
per fingerprint in disk mode.

    /usr/bin/python3 benchmarks/bench_big_bin.py --build-dir build [--count 300000] [--threshold 0.15]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _bench_common as bc  # noqa: E402

BITS, POPCOUNT, CFP_WORDS = 1024, 48, 19


def analog_bits(rng, count, series):
    """count bit strings of BITS bits with exactly POPCOUNT bits set: analog series, each a random
    base fingerprint with a few of its bits moved elsewhere, as close analogs differ."""
    bases = [rng.choice(BITS, POPCOUNT, replace=False) for _ in range(series)]
    rows = []
    for i in range(count):
        on = bases[i % series].copy()
        moved = rng.choice(POPCOUNT, 6, replace=False)
        free = np.setdiff1d(np.arange(BITS), on)
        on[moved] = rng.choice(free, 6, replace=False)
        row = np.zeros(BITS, dtype=np.uint8)
        row[on] = 1
        rows.append(row.tobytes().translate(bytes.maketrans(b"\x00\x01", b"01")).decode())
    return rows


def child(args):
    kelvaro = bc.import_kelvaro(args.build_dir)
    store = kelvaro.FingerprintStore(args.store, mode="a", cluster_mode=args.mode)
    before = bc.rss_mb()
    bc.reset_peak_rss()
    start = time.perf_counter()
    with bc.quiet():
        store.perform_clustering_write()
    seconds = time.perf_counter() - start
    peak = bc.peak_rss_mb()
    store.close()
    print("%f\t%f\t%f" % (seconds, before, peak))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=os.environ.get("KELVARO_BUILD_DIR", "build"))
    parser.add_argument("--count", type=int, default=300000)
    parser.add_argument("--threshold", type=float, default=0.15)
    parser.add_argument("--series", type=int, default=300, help="number of analog series")
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--store", help=argparse.SUPPRESS)
    parser.add_argument("--mode", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        return child(args)

    kelvaro = bc.import_kelvaro(args.build_dir)
    workdir = tempfile.mkdtemp(prefix="kelvaro-bigbin-")
    try:
        base = os.path.join(workdir, "base.h5")
        rng = np.random.default_rng(args.seed)
        store = kelvaro.FingerprintStore(base, mode="w", cluster_threshold=args.threshold)
        for first in range(0, args.count, 50000):
            n = min(50000, args.count - first)
            store.append_fingerprints([("B%07d" % (first + i), bits, "C") for i, bits in enumerate(analog_bits(rng, n, args.series))])
        store.close()

        rows = []
        for mode in ("memory", "disk"):
            path = os.path.join(workdir, mode + ".h5")
            shutil.copy(base, path)
            done = subprocess.run([sys.executable, __file__, "--child", "--build-dir", args.build_dir, "--store", path,
                                   "--mode", mode], capture_output=True, text=True, check=True)
            seconds, before, peak = (float(v) for v in done.stdout.strip().splitlines()[-1].split("\t"))
            num_clusters, _members = bc.cluster_counts(path)
            rows.append([mode, seconds, num_clusters, peak - before])
        expected = {
            "memory": args.count * CFP_WORDS * 8 / 2**20,
            "disk": lambda k: (k * CFP_WORDS * 8 + 16 * args.count) / 2**20,
        }
        table = []
        for mode, seconds, num_clusters, grown in rows:
            working = expected[mode] if mode == "memory" else expected[mode](num_clusters)
            table.append([mode, bc.fmt(seconds), "{:,}".format(num_clusters), bc.fmt(grown), bc.fmt(working)])
        bc.print_table(["mode", "seconds", "clusters", "peak RSS growth MB", "expected working set MB"], table,
                       title="One bin of %d fingerprints (popcount %d of %d bits), threshold %.2f; %s"
                             % (args.count, POPCOUNT, BITS, args.threshold, bc.machine_line()))
    finally:
        shutil.rmtree(workdir)


if __name__ == "__main__":
    main()
