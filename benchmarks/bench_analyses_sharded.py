"""The neighbour graph of a store against the same molecules split into a sharded folder, in one run.

The store (--store, default bench_analyses.py's 1 M Morgan library) is read once; its molecules
are split by the folder's partitioning rule into --shards stores (built once under --workdir,
each clustered like the store). Then, alternately, Database.neighbours of the store and
ShardedDatabase.neighbours of the folder at --threshold on --threads threads, --repeats times
each: wall seconds, pairs (both directions), and the folder's time over the store's.

    /usr/bin/python3 benchmarks/bench_analyses_sharded.py --shards 2 --shards 4
"""

import argparse
import os
import sys
import time
import uuid

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "python"))

from _bench_common import DEFAULT_BUILD_DIR, import_kelvaro, machine_line, print_table  # noqa: E402

DEFAULT_STORE = "/tmp/kelvaro-bench/analyses_library_1000000.h5"


def arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--store", default=DEFAULT_STORE, help="the store to split (read only)")
    parser.add_argument("--shards", type=int, action="append", help="shards of a folder (repeatable; default 2 and 4)")
    parser.add_argument("--threshold", type=float, default=0.7)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--repeats", type=int, default=1)
    parser.add_argument("--workdir", default="/tmp/kelvaro-bench-sharded-analyses")
    parser.add_argument("--build-dir", default=os.environ.get("KELVARO_BUILD_DIR", DEFAULT_BUILD_DIR))
    return parser.parse_args()


def split(kelvaroLib, kelvaro, store_path, folder, n_shards):
    """Writes the store's molecules as a sharded folder of one generation (kept between runs)."""
    if os.path.exists(os.path.join(folder, kelvaro.sharded.MANIFEST_NAME)):
        return
    source = kelvaroLib.FingerprintStore(store_path, mode="r")
    ids, words, smiles = source.read_fingerprints(0, source.num_mols)
    fp_params = source.fp_params_json
    source.close()
    shard = np.array([kelvaro.sharded.shard_of(i, n_shards) for i in ids])
    packed = np.ascontiguousarray(words).astype(">u8").view(np.uint8).reshape(len(ids), -1)
    os.makedirs(folder, exist_ok=True)
    folder_id = uuid.uuid4().hex
    infos = []
    for k in range(n_shards):
        rows = np.nonzero(shard == k)[0]
        name = kelvaro.sharded.shard_file_name(k, 1)
        store = kelvaroLib.FingerprintStore(os.path.join(folder, name), mode="w", fpSize=words.shape[1] * 64,
                                            fp_params=fp_params)
        for start in range(0, len(rows), 50000):
            part = rows[start:start + 50000]
            store.append_packed([ids[r] for r in part], packed[part], [smiles[r] for r in part])
        store.set_shard_identity(kelvaro.sharded.folder.shard_identity(folder_id, k, n_shards, 1))
        store.perform_clustering_write()
        store.close()
        infos.append(kelvaro.sharded.ShardInfo(name, len(rows), 1))
    kelvaro.sharded.write_manifest(folder, kelvaro.sharded.Manifest(
        fp_params=fp_params, fp_bits=words.shape[1] * 64, shards=infos, folder_id=folder_id, generation=1))


def main():
    args = arguments()
    kelvaroLib = import_kelvaro(args.build_dir)
    import kelvaro  # noqa: PLC0415 - after the build directory is on the path

    shard_counts = args.shards or [2, 4]
    print(machine_line())
    started = time.perf_counter()
    folders = {}
    for n in shard_counts:
        folders[n] = os.path.join(args.workdir, f"shards-{n}")
        split(kelvaroLib, kelvaro, args.store, folders[n], n)
    print(f"folders ready ({time.perf_counter() - started:.1f} s)")
    seconds = {name: [] for name in ["store"] + [f"{n} shards" for n in shard_counts]}
    pairs = {}
    for _ in range(args.repeats):
        targets = [("store", args.store)] + [(f"{n} shards", folders[n]) for n in shard_counts]
        for name, path in targets:
            with kelvaro.open(path, "memory") as db:
                started = time.perf_counter()
                graph = db.neighbours(args.threshold, threads=args.threads)
                seconds[name].append(time.perf_counter() - started)
                pairs[name] = graph.n_pairs
                del graph
    base = min(seconds["store"])
    rows = [(name, f"{min(times):.1f}", f"{pairs[name]:,}", f"{min(times) / base:.2f}")
            for name, times in seconds.items()]
    print_table(["collection", "seconds (best)", "pairs", "ratio to the store"], rows,
                title=f"neighbours at {args.threshold} on {args.threads} threads, {args.store}")


if __name__ == "__main__":
    main()
