#!/usr/bin/python3
"""Data columns, deleting molecules and widening the ids, each next to an operation it can be
compared with, all in one run.

- append: the molecules appended in batches of 10,000 with two data columns (a number and a
  text) against the same appends without columns;
- lookups: for each query, the top-100 hits of a memory-mode search, then the column values of
  those hits (FPSearchEngineBase.get_columns_for_ids) and their SMILES (get_smiles_for_ids);
- delete_ids of 1% of the molecules (random) against update_packed of as many molecules with
  the fingerprints they have (both rewrite the bins they touch in one transaction);
- widen_ids from 15 to 31 bytes against a clustering run of the whole store at the same
  threshold (both rewrite every bin), and the file sizes before and after.

    /usr/bin/python3 benchmarks/bench_store_data.py --build-dir build [--limit 20000]
"""

import os
import shutil
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _bench_common as bc  # noqa: E402

BATCH = 10000
TOP = 100


def build(kelvaro, path, fps, columns):
    """A store of fps clustered at 0.15, with or without columns; the seconds of the appends."""
    if os.path.exists(path):
        os.remove(path)
    store = kelvaro.FingerprintStore(path, bc.MOL_ID_MAX_CHARS, "w", bc.FP_BITS, bc.FP_PARAMS, "", 0.15, "memory", False)
    rng = np.random.default_rng(1)
    seconds = 0.0
    with bc.quiet():
        if columns:
            store.define_columns([("activity", "number"), ("vendor", "text")])
        for start in range(0, len(fps), BATCH):
            stop = min(start + BATCH, len(fps))
            values = None
            if columns:
                values = {"activity": rng.normal(6.0, 1.5, stop - start),
                          "vendor": ["vendor %d catalogue %d" % (k % 37, k) for k in range(start, stop)]}
            t0 = time.perf_counter()
            store.append_packed(fps.ids[start:stop], fps.packed[start:stop], fps.smiles[start:stop], columns=values)
            seconds += time.perf_counter() - t0
        store.perform_clustering_write()
    store.close()
    return seconds


def main():
    parser = bc.common_arguments(__doc__.splitlines()[0])
    parser.add_argument("--queries", default=bc.DEFAULT_QUERIES)
    parser.add_argument("--num-queries", type=int, default=50)
    args = parser.parse_args()
    kelvaro = bc.import_kelvaro(args.build_dir)
    fps = bc.load_fingerprints(args.molecules, args.workdir, args.limit)
    queries = bc.load_fingerprints(args.queries, args.workdir, 0).packed[: args.num_queries]
    print(bc.machine_line())
    print("%d molecules, %d queries" % (len(fps), len(queries)))
    plain = os.path.join(args.workdir, "data_plain.h5")
    path = os.path.join(args.workdir, "data_columns.h5")

    t_plain = build(kelvaro, plain, fps, False)
    t_columns = build(kelvaro, path, fps, True)

    engine = kelvaro.FPSearchEngineBase(path, "memory")
    search, columns, smiles = [], [], []
    for query in queries:
        t0 = time.perf_counter()
        hits = engine._search_packed(query, 0.0, TOP)
        t1 = time.perf_counter()
        engine.get_columns_for_ids([h[0] for h in hits])
        t2 = time.perf_counter()
        engine.fp_store.get_smiles_for_ids([h[0] for h in hits])
        t3 = time.perf_counter()
        search.append(t1 - t0)
        columns.append(t2 - t1)
        smiles.append(t3 - t2)
    engine.close()

    rng = np.random.default_rng(2)
    chosen = rng.choice(len(fps), size=max(1, len(fps) // 100), replace=False)
    ids = [fps.ids[k] for k in chosen]
    timings = {}
    for name, call in (("delete", lambda s: s.delete_ids(ids)),
                       ("update", lambda s: s.update_packed(ids, fps.packed[chosen], [fps.smiles[k] for k in chosen])),
                       ("widen", lambda s: s.widen_ids(31)),
                       ("cluster", lambda s: s.redo_clustering_write(0.15))):
        copy = os.path.join(args.workdir, "data_%s.h5" % name)
        shutil.copyfile(path, copy)
        store = kelvaro.FingerprintStore(copy, bc.MOL_ID_MAX_CHARS, "a", bc.FP_BITS, "", "", 0.15, "memory", False)
        with bc.quiet():
            t0 = time.perf_counter()
            call(store)
            timings[name] = time.perf_counter() - t0
        store.close()
        timings[name + " size"] = os.path.getsize(copy)

    rows = [
        ["append with 2 columns / without", bc.fmt(t_columns / t_plain, 3)],
        ["lookup of %d hits: columns / search" % TOP, bc.fmt(bc.median(columns) / bc.median(search), 3)],
        ["lookup of %d hits: columns / SMILES" % TOP, bc.fmt(bc.median(columns) / bc.median(smiles), 3)],
        ["delete 1% / update 1%", bc.fmt(timings["delete"] / timings["update"], 3)],
        ["widen 15 -> 31 / clustering", bc.fmt(timings["widen"] / timings["cluster"], 3)],
        ["file size: widened / before", bc.fmt(timings["widen size"] / os.path.getsize(path), 3)],
        ["file size: after delete / before", bc.fmt(timings["delete size"] / os.path.getsize(path), 3)],
        ["file size: with columns / without", bc.fmt(os.path.getsize(path) / os.path.getsize(plain), 3)],
    ]
    bc.print_table(["ratio", "value"], rows, title="Data columns, delete, widen (ratios of one run)")
    print("medians: search %.2f ms, columns %.2f ms, SMILES %.2f ms per list of %d hits" % (
        1000 * bc.median(search), 1000 * bc.median(columns), 1000 * bc.median(smiles), TOP))


if __name__ == "__main__":
    main()
