#!/usr/bin/python3
"""Clustering of a whole store: thresholds x modes (memory, disk) x serial/parallel.

One unclustered store is built once; every configuration clusters its own copy in a
separate process, so the peak memory reported is that configuration's alone. The
cluster layout of each run is compared (with h5py) with the serial memory run at the
same threshold: the modes and the parallel search are meant to give the same clusters.

    /usr/bin/python3 benchmarks/bench_clustering.py --build-dir /tmp/build [--limit 5000]
"""

import hashlib
import json
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _bench_common as bc  # noqa: E402


def run_child(args):
    """Clusters one store copy; prints one JSON line with the seconds and memory readings."""
    kelvaro = bc.import_kelvaro(args.build_dir)
    path, threshold, mode, parallel = args.child[0], float(args.child[1]), args.child[2], args.child[3] == "1"
    baseline = bc.rss_mb()
    bc.reset_peak_rss()
    store = kelvaro.FingerprintStore(path, bc.MOL_ID_MAX_CHARS, "a", bc.FP_BITS, "", "", threshold, mode, parallel)
    with bc.quiet():
        t0 = time.perf_counter()
        store.redo_clustering_write(threshold)
        seconds = time.perf_counter() - t0
    num_mols = store.num_mols
    store.close()
    print(json.dumps({"seconds": seconds, "baseline_mb": baseline, "peak_mb": bc.peak_rss_mb(), "num_mols": num_mols}))


def layout_digest(path):
    """A digest of every bin's cluster fingerprints and member array, in bin order."""
    import h5py

    digest = hashlib.sha1()
    with h5py.File(path, "r") as handle:
        bins = handle.get("popCountBins")
        if bins is None:
            return ""
        for name in sorted(bins, key=lambda n: int(n.rsplit("_", 1)[1])):
            group = bins[name].get("clusters")
            digest.update(name.encode())
            if group is None:
                continue
            for dataset in ("clusterFP", "fpArrayInCluster"):
                if dataset in group:
                    digest.update(group[dataset][()].tobytes())
    return digest.hexdigest()


def main():
    parser = bc.common_arguments(__doc__.splitlines()[0])
    parser.add_argument("--thresholds", default="0.15,0.3,0.5", help="comma-separated (default: %(default)s)")
    parser.add_argument("--modes", default="memory,disk", help="comma-separated (default: %(default)s)")
    parser.add_argument("--parallel", default="0,1", help="0 serial, 1 parallel, comma-separated (default: %(default)s)")
    parser.add_argument("--child", nargs=4, metavar=("STORE", "THRESHOLD", "MODE", "PARALLEL"), help=argparse_hidden())
    args = parser.parse_args()
    if args.child:
        run_child(args)
        return

    kelvaro = bc.import_kelvaro(args.build_dir)
    fps = bc.load_fingerprints(args.molecules, args.workdir, args.limit)
    os.makedirs(args.workdir, exist_ok=True)
    base = os.path.join(args.workdir, "bench_clustering_base_%d.h5" % len(fps))
    run_path = os.path.join(args.workdir, "bench_clustering_run_%d.h5" % len(fps))
    append_seconds = bc.build_store(kelvaro, base, fps)

    thresholds = [float(t) for t in args.thresholds.split(",")]
    modes = args.modes.split(",")
    parallels = [p == "1" for p in args.parallel.split(",")]
    print("bench_clustering: %d molecules (%d unparsable skipped), unclustered store built in %.1f s; "
          "OMP_NUM_THREADS=%s; %s" % (len(fps), fps.skipped, append_seconds, os.environ.get("OMP_NUM_THREADS", "unset"),
                                     bc.machine_line()))
    print()

    rows = []
    reference = {}
    for threshold in thresholds:
        for mode in modes:
            for parallel in parallels:
                shutil.copyfile(base, run_path)
                command = [sys.executable, os.path.abspath(__file__), "--build-dir", args.build_dir,
                           "--child", run_path, repr(threshold), mode, "1" if parallel else "0"]
                done = subprocess.run(command, capture_output=True, text=True)
                label = [threshold, mode, "parallel" if parallel else "serial"]
                if done.returncode != 0:
                    reason = (done.stderr.strip().splitlines() or ["exit %d" % done.returncode])[-1]
                    rows.append(label + ["failed: " + reason[:60], "-", "-", "-", "-", "-"])
                    continue
                result = json.loads(done.stdout.strip().splitlines()[-1])
                clusters, members = bc.cluster_counts(run_path)
                digest = layout_digest(run_path)
                key = threshold
                if key not in reference:
                    reference[key] = digest
                    same = "reference"
                else:
                    same = "yes" if digest == reference[key] else "NO"
                rows.append(label + [result["seconds"], clusters, members / clusters if clusters else None,
                                     result["peak_mb"], result["peak_mb"] - result["baseline_mb"], same])
                print("  done: t=%.2f %s %s: %.1f s" % (threshold, mode, label[2], result["seconds"]),
                      file=sys.stderr, flush=True)
    for path in (base, run_path):
        if os.path.exists(path):
            os.remove(path)

    bc.print_table(["threshold", "mode", "search", "seconds", "clusters", "members/cluster", "peak RSS MB",
                    "peak - idle MB", "same clusters as 1st run at threshold"],
                   rows, title="Clustering %d molecules (one process per row; idle = RSS after import, before opening)"
                   % len(fps))


def argparse_hidden():
    import argparse

    return argparse.SUPPRESS


if __name__ == "__main__":
    main()
