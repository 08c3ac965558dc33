#!/usr/bin/python3
"""Updating molecules of a clustered store, re-clustering of the touched bins included.

A store clustered at 0.15 is built once; every run updates a fresh copy of it. An
update of N molecules changes their fingerprints in one of two ways: one set bit
moved elsewhere (the popcount stays, the row is rewritten in place) or one bit added
or removed (the molecule moves to another popcount bin). The default mix is half and
half; the pure kinds are timed too, to tell their costs apart. The update call
re-clusters every bin it touched: the share of that is read from the library's own
progress line. Afterwards a sample of the updated molecules is searched at 1.0 with
its new fingerprint (must find it) and its old one (must not).

    /usr/bin/python3 benchmarks/bench_update.py --build-dir /tmp/build [--limit 5000]
"""

import os
import random
import re
import shutil
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _bench_common as bc  # noqa: E402

KINDS = {
    "mixed": 0.5,         # share of molecules that keep their popcount
    "same popcount": 1.0,
    "moved bin": 0.0,
}


def modified_fingerprints(fps, rows, keep_share, rng):
    """(id, new bits, smiles), old bits and the number of popcount moves for the given rows."""
    bits = np.unpackbits(fps.packed[rows], axis=1)
    keep = int(round(len(rows) * keep_share))
    moved = 0
    for k in range(len(rows)):
        on = np.flatnonzero(bits[k])
        off = np.flatnonzero(bits[k] == 0)
        if k < keep:
            if len(on) == 0:  # nothing to move: set one bit instead
                bits[k, off[rng.randrange(len(off))]] = 1
                moved += 1
                continue
            bits[k, on[rng.randrange(len(on))]] = 0
            bits[k, off[rng.randrange(len(off))]] = 1
        else:
            if (k % 2 == 0 or len(on) <= 1) and len(off):
                bits[k, off[rng.randrange(len(off))]] = 1
            else:
                bits[k, on[rng.randrange(len(on))]] = 0
            moved += 1
    new_bits = [(row + ord("0")).tobytes().decode("ascii") for row in bits]
    old_bits = [fps.bit_strings(r, r + 1)[0] for r in rows]
    tuples = [(fps.ids[r], b, fps.smiles[r]) for r, b in zip(rows, new_bits)]
    return tuples, old_bits, moved


def main():
    parser = bc.common_arguments(__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="1000,10000", help="molecules per update, comma-separated "
                                                             "(default: %(default)s)")
    parser.add_argument("--kinds", default="mixed,same popcount,moved bin",
                        help="comma-separated among: %s (default: %%(default)s)" % ", ".join(KINDS))
    parser.add_argument("--cluster-threshold", type=float, default=0.15, help="(default: %(default)s)")
    parser.add_argument("--verify", type=int, default=200, help="updated molecules searched afterwards "
                                                                "(default: %(default)s)")
    parser.add_argument("--seed", type=int, default=42, help="(default: %(default)s)")
    args = parser.parse_args()

    kelvaro = bc.import_kelvaro(args.build_dir)
    fps = bc.load_fingerprints(args.molecules, args.workdir, args.limit)
    os.makedirs(args.workdir, exist_ok=True)
    base = os.path.join(args.workdir, "bench_update_base_%d.h5" % len(fps))
    run_path = os.path.join(args.workdir, "bench_update_run_%d.h5" % len(fps))
    append_s = bc.build_store(kelvaro, base, fps)
    cluster_s = bc.cluster_store(kelvaro, base, args.cluster_threshold)
    # The id map is saved once in the base store, so no run pays for building it.
    store = kelvaro.FingerprintStore(base, mode="a")
    with bc.quiet():
        store.build_mol_id_to_index_map()
    store.close()

    print("bench_update: %d molecules (%d unparsable skipped); base store appended in %.1f s, clustered at %.2f "
          "in %.1f s; %s" % (len(fps), fps.skipped, append_s, args.cluster_threshold, cluster_s, bc.machine_line()))
    print()

    rows = []
    for size in [int(s) for s in args.sizes.split(",")]:
        size = min(size, len(fps))
        for kind in [k.strip() for k in args.kinds.split(",")]:
            rng = random.Random("%d-%s-%d" % (args.seed, kind, size))
            picked = rng.sample(range(len(fps)), size)
            tuples, old_bits, moved = modified_fingerprints(fps, picked, KINDS[kind], rng)
            shutil.copyfile(base, run_path)
            store = kelvaro.FingerprintStore(run_path, bc.MOL_ID_MAX_CHARS, "a", bc.FP_BITS, "", "",
                                             args.cluster_threshold, "memory", False)
            with bc.quiet():
                store.build_mol_id_to_index_map()  # loads the saved map
            captured = []
            with bc.Phase("update") as phase:
                with bc.quiet(capture=captured):
                    t0 = time.perf_counter()
                    store.update_fingerprints(tuples)
                    seconds = time.perf_counter() - t0
            num_mols = store.num_mols
            store.close()
            match = re.search(r"Time taken: ([0-9.eE+-]+) mins", captured[0] if captured else "")
            recluster_s = float(match.group(1)) * 60.0 if match else None
            touched = len(re.findall(r"^PopCount: ", captured[0] if captured else "", flags=re.M))

            found_new = lost_old = 0
            sample = list(range(min(args.verify, size)))
            engine = kelvaro.FPSearchEngineBase(run_path, "memory")
            for k in sample:
                mol_id, bits, _ = tuples[k]
                found_new += any(hit[0] == mol_id for hit in engine._search(bits, 1.0, 1000))
                lost_old += not any(hit[0] == mol_id for hit in engine._search(old_bits[k], 1.0, 1000))
            engine.close()

            rows.append([size, kind, moved, touched, seconds, int(size / seconds) if seconds else None,
                         recluster_s, (seconds - recluster_s) if recluster_s is not None else None,
                         phase.peak_mb - phase.start_mb,
                         "%d/%d, %d/%d%s" % (found_new, len(sample), lost_old, len(sample),
                                             "" if num_mols == len(fps) else "; num_mols %d" % num_mols)])
            print("  done: %d %s: %.1f s" % (size, kind, seconds), file=sys.stderr, flush=True)
    for path in (base, run_path):
        if os.path.exists(path):
            os.remove(path)

    bc.print_table(["molecules", "kind", "moved to other bin", "bins re-clustered", "seconds", "mol/s",
                    "of which re-clustering s", "rows + table s", "peak - start MB",
                    "new fp found, old fp gone"],
                   rows, title="Updates of a %d-molecule store clustered at %.2f (whole clustering: %.1f s); "
                               "seconds = the update call, re-clustering of touched bins included"
                   % (len(fps), args.cluster_threshold, cluster_s))


if __name__ == "__main__":
    main()
