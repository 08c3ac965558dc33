"""Library-scale analyses: the neighbour graph of a whole store (NxN at thresholds), Butina on it,
MaxMin picking, and one library searched with another's fingerprints.

Data: the packed Morgan fingerprints (radius 2, 1024 bits) of _scale_fingerprints.py's cache
(--fingerprints, keys ids/smiles/packed); the first --size molecules make the library, the last
--queries molecules the query store (they overlap when --size is the whole file). Stores are
built once and kept under --workdir.

Per threshold: wall time of Database.neighbours on --threads threads, pairs (both directions),
peak RSS of the run, and two baselines extrapolated from a sample of --sample rows: the
brute-force kernel (bruteforce_scan, CPU time per query x molecules / threads) and RDKit's
BulkTanimotoSimilarity (per query x molecules / threads). With --check (the default up to
20,000 molecules; about 5 minutes per threshold at 20,000 with Debian's reference BLAS) every
graph is compared with an all-pairs brute force over the store's fingerprints (common bits of
every pair by a blocked matrix product of the unpacked bits, scores as the core rounds them):
pairs and similarities must be identical. Then Butina on the graph of the first
threshold (seconds, peak RSS), MaxMin (--picks) and top_k_many(k=1) with the query store as the
query set against the same queries as SMILES (first --smiles-queries of them), queries per second.

    /usr/bin/python3 benchmarks/bench_analyses.py --size 20000 --queries 2000
    /usr/bin/python3 benchmarks/bench_analyses.py --size 1000000 --queries 100000   # long: a quiet machine
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "python"))

from _bench_common import DEFAULT_BUILD_DIR, import_kelvaro, machine_line, peak_rss_mb, print_table, reset_peak_rss  # noqa: E402

DEFAULT_FINGERPRINTS = "/tmp/kelvaro-bench/scale_morgan_molecules_1m_smi_gz_16891537_all.npz"


def arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--fingerprints", default=DEFAULT_FINGERPRINTS, help="packed fingerprints (.npz)")
    parser.add_argument("--size", type=int, default=100000, help="molecules of the library")
    parser.add_argument("--queries", type=int, default=10000, help="molecules of the query store")
    parser.add_argument("--smiles-queries", type=int, default=2000, help="of them searched as SMILES")
    parser.add_argument("--thresholds", default="0.7,0.8", help="NxN thresholds, comma-separated")
    parser.add_argument("--picks", type=int, default=1000, help="MaxMin picks")
    parser.add_argument("--sample", type=int, default=200, help="rows timed for the baselines")
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--check", action=argparse.BooleanOptionalAction, default=None,
                        help="compare each graph with an all-pairs brute force (default: up to 20,000 molecules)")
    parser.add_argument("--workdir", default="/tmp/kelvaro-bench")
    parser.add_argument("--build-dir", default=os.environ.get("KELVARO_BUILD_DIR", DEFAULT_BUILD_DIR))
    return parser.parse_args()


def build_store(kelvaroLib, kelvaro, path, ids, packed, smiles):
    if os.path.exists(path):
        return
    store = kelvaroLib.FingerprintStore(path + ".part", mode="w", fpSize=1024,
                                        fp_params=kelvaro.Morgan(radius=2, n_bits=1024).to_json())
    for start in range(0, len(ids), 50000):
        stop = start + 50000
        store.append_packed(list(ids[start:stop]), packed[start:stop], list(smiles[start:stop]))
    store.perform_clustering_write()
    store.close()
    os.replace(path + ".part", path)


def bruteforce_ms(binary, store, rows):
    """Median CPU ms per query of the brute-force kernel at threshold 0.7 (every hit kept)."""
    with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as handle:
        for row in np.unpackbits(rows, axis=1):
            handle.write("".join("1" if b else "0" for b in row) + "\n")
        name = handle.name
    try:
        done = subprocess.run([binary, store, name, "--cpu-time", "0.7"], capture_output=True, text=True, check=True)
    finally:
        os.unlink(name)
    line = next(l for l in done.stdout.splitlines() if l.startswith("RESULT"))
    return float(line.split("\t")[3])


def rdkit_ms(packed, sample_rows):
    from rdkit import DataStructs

    def bitvect(row):
        return DataStructs.CreateFromBitString("".join("1" if b else "0" for b in np.unpackbits(row)))

    targets = [bitvect(row) for row in packed]
    started = time.process_time()
    for row in sample_rows:
        DataStructs.BulkTanimotoSimilarity(bitvect(row), targets)
    return 1000.0 * (time.process_time() - started) / len(sample_rows)


def brute_force_mismatches(graph, words: np.ndarray, threshold: float, block: int = 1000) -> int:
    """Rows of ``graph`` (store order, self-pairs left out) whose neighbours or similarities
    differ from an all-pairs brute force over ``words`` (uint64 fingerprints in store order)."""
    bits = np.unpackbits(np.ascontiguousarray(words).view(np.uint8), axis=1).astype(np.float32)
    counts = bits.sum(axis=1)
    matrix = graph.matrix.tocsr()
    limit = np.float32(threshold)
    wrong = 0
    for start in range(0, len(bits), block):
        common = bits[start:start + block] @ bits.T  # exact: integers below 2^24
        union = counts[start:start + block, None] + counts[None, :] - common
        with np.errstate(invalid="ignore", divide="ignore"):
            scores = np.where(union > 0, common / union, np.float32(0)).astype(np.float32)
        for offset, row in enumerate(range(start, min(start + block, len(bits)))):
            keep = scores[offset] >= limit
            keep[row] = False
            expected = np.flatnonzero(keep)
            lo, hi = matrix.indptr[row], matrix.indptr[row + 1]
            order = np.argsort(matrix.indices[lo:hi])
            got_cols, got_scores = matrix.indices[lo:hi][order], matrix.data[lo:hi][order]
            if not (np.array_equal(got_cols, expected) and np.array_equal(got_scores, scores[offset][expected])):
                wrong += 1
    return wrong


def main():
    args = arguments()
    kelvaroLib = import_kelvaro(args.build_dir)
    import kelvaro

    data = np.load(args.fingerprints)
    total = len(data["ids"])
    size = min(args.size, total)
    ids, smiles, packed = data["ids"], data["smiles"], data["packed"]
    library = os.path.join(args.workdir, f"analyses_library_{size}.h5")
    queries_path = os.path.join(args.workdir, f"analyses_queries_{args.queries}.h5")
    print(machine_line())
    started = time.perf_counter()
    build_store(kelvaroLib, kelvaro, library, ids[:size], packed[:size], smiles[:size])
    first_query = total - args.queries
    build_store(kelvaroLib, kelvaro, queries_path, ids[first_query:], packed[first_query:], smiles[first_query:])
    print(f"stores ready: {size} molecules, {args.queries} queries ({time.perf_counter() - started:.1f} s)")

    rng = np.random.default_rng(0)
    sample = packed[:size][rng.choice(size, min(args.sample, size), replace=False)]
    smiles_queries = [str(s) for s in smiles[first_query:first_query + args.smiles_queries]]
    rdkit_targets = packed[:size].copy() if size <= 200000 else None
    del data, ids, smiles, packed  # the peak memory below is the analyses' own
    brute = bruteforce_ms(os.path.join(args.build_dir, "bruteforce_scan"), library, sample)
    rdkit_sample = sample[: max(1, min(len(sample), 20))]
    rdkit_per_query = None if rdkit_targets is None else rdkit_ms(rdkit_targets, rdkit_sample)
    del rdkit_targets

    rows = []
    first_graph = None
    with kelvaro.open(library, mode="memory") as db:
        db.neighbours(0.9, threads=args.threads, progress=False)  # warm: the load is not timed below
        for threshold in [float(t) for t in args.thresholds.split(",")]:
            reset_peak_rss()
            t0 = time.perf_counter()
            graph = db.neighbours(threshold, threads=args.threads, progress=False)
            seconds = time.perf_counter() - t0
            brute_s = brute * size / 1000.0 / args.threads
            rdkit_s = None if rdkit_per_query is None else rdkit_per_query * size / 1000.0 / args.threads
            rows.append([threshold, f"{seconds:.1f}", graph.n_pairs, f"{peak_rss_mb():.0f}", f"{brute_s:.1f}",
                         f"{seconds / brute_s:.3f}", "-" if rdkit_s is None else f"{rdkit_s:.1f}"])
            if first_graph is None:
                first_graph = graph
            if args.check if args.check is not None else size <= 20000:
                t0 = time.perf_counter()
                wrong = brute_force_mismatches(graph, db._fingerprints_in_order()[1], threshold)
                print(f"brute-force all-pairs check at {threshold}: {wrong} rows differ of {size} "
                      f"({time.perf_counter() - t0:.1f} s)")
        print_table(["threshold", "seconds", "pairs", "peak RSS MB", "brute force s (extrap.)",
                     "ratio to brute force", "RDKit Bulk s (extrap.)"], rows,
                    title=f"NxN on {size} molecules, {args.threads} threads")

        reset_peak_rss()
        t0 = time.perf_counter()
        clusters = kelvaro.butina(first_graph, first_graph.threshold)
        print(f"Butina at {first_graph.threshold}: {clusters.n_clusters} clusters, "
              f"{time.perf_counter() - t0:.2f} s, peak RSS {peak_rss_mb():.0f} MB")
        t0 = time.perf_counter()
        picks = db.pick(args.picks, seed=0, threads=args.threads, progress=False)
        print(f"MaxMin: {len(picks)} picks in {time.perf_counter() - t0:.2f} s, last max similarity "
              f"{float(picks.similarities[-1]):.3f}")

        with kelvaro.open(queries_path, mode="disk") as other:
            t0 = time.perf_counter()
            found = db.top_k_many(other, 1, threads=args.threads)
            store_qps = len(found) / (time.perf_counter() - t0)
        t0 = time.perf_counter()
        db.top_k_many(smiles_queries, 1, threads=args.threads)
        smiles_qps = len(smiles_queries) / (time.perf_counter() - t0)
        print(f"library against library, k=1: {store_qps:.0f} queries/s from the query store, "
              f"{smiles_qps:.0f} from SMILES (ratio {store_qps / smiles_qps:.2f})")


if __name__ == "__main__":
    main()
