#!/usr/bin/python3
"""Seeded single-byte flips over a small store, each trial searched in its own process.

Every trial copies a clustered store, flips one byte at a seeded random position, then opens an
engine on it (memory and disk mode alternately) and runs a batch of queries in a subprocess. The
outcome is counted as:
  clean error     - the subprocess raised a Python exception (or refused to open the file)
  crash           - the subprocess died (signal or abort)
  unaffected      - the results equal those of the undamaged store
  silently wrong  - results differ and nothing was reported
separately for flips inside a checksummed data chunk and flips outside them (metadata, table
attributes, free space), half of the trials each. The aim: no silently wrong result where a checksum covers the data.

Usage: corruption_run.py [--trials N] [--seed S] [--molecules N]
"""

import argparse
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

CHILD = """
import json, sys
sys.path.insert(0, {build!r})
import kelvaroLib
queries = json.load(open({queries!r}))
try:
    engine = kelvaroLib.FPSearchEngineBase({path!r}, {mode!r})
    hits = engine._batch_search(queries, 0.4, 50)
    engine.close()
except Exception as error:
    print(json.dumps({{"error": type(error).__name__ + ": " + str(error)[:200]}}))
    sys.exit(0)
print(json.dumps({{"hits": [[[h[0], round(h[1], 5)] for h in q] for q in hits]}}))
"""


def checksummed_ranges(path):
    """Byte ranges [start, end) of every stored chunk of a dataset with the Fletcher32 filter."""
    import h5py

    ranges = []

    def visit(name, obj):
        if isinstance(obj, h5py.Dataset) and obj.chunks is not None and obj.fletcher32:
            for k in range(obj.id.get_num_chunks()):
                info = obj.id.get_chunk_info(k)
                ranges.append((info.byte_offset, info.byte_offset + info.size))

    with h5py.File(path, "r") as f:
        f.visititems(visit)
    return sorted(ranges)


def inside(ranges, position):
    return any(start <= position < end for start, end in ranges)


def run_trial(build, path, queries_file, mode):
    child = subprocess.run([sys.executable, "-c", CHILD.format(build=build, queries=queries_file, path=path,
                                                               mode=mode)],
                           capture_output=True, text=True, timeout=120)
    if child.returncode != 0:
        return "crash", child.stderr.strip().splitlines()[-1:] if child.stderr else []
    result = json.loads(child.stdout.strip().splitlines()[-1])
    return ("error", result["error"]) if "error" in result else ("hits", result["hits"])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--trials", type=int, default=200)
    parser.add_argument("--seed", type=int, default=20261215)
    parser.add_argument("--molecules", type=int, default=3000)
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build"))
    args = parser.parse_args()
    sys.path.insert(0, args.build_dir)
    import kelvaroLib

    work = tempfile.mkdtemp(prefix="kelvaro-corruption-")
    rng = np.random.default_rng(args.seed)
    rows = rng.random((args.molecules, 1024)) < rng.uniform(0.02, 0.08, size=(args.molecules, 1))
    mols = [(f"m{i}", "".join("1" if b else "0" for b in row), "C") for i, row in enumerate(rows)]
    base = os.path.join(work, "base.h5")
    store = kelvaroLib.FingerprintStore(base, mode="w")
    store.append_fingerprints(mols)
    store.redo_clustering_write(0.4)
    store.close()
    queries = [mols[int(k)][1] for k in rng.choice(len(mols), size=20, replace=False)]
    queries_file = os.path.join(work, "queries.json")
    with open(queries_file, "w") as handle:
        json.dump(queries, handle)
    reference = {mode: run_trial(args.build_dir, base, queries_file, mode)[1] for mode in ("memory", "disk")}
    ranges = checksummed_ranges(base)
    size = os.path.getsize(base)
    covered = sum(end - start for start, end in ranges)
    print("store: %d molecules, %d bytes, %.1f%% of them in checksummed chunks" %
          (args.molecules, size, 100.0 * covered / size))

    picker = random.Random(args.seed)
    counts = {region: {"clean error": 0, "crash": 0, "unaffected": 0, "silently wrong": 0}
              for region in ("checksummed data", "elsewhere")}
    wrong_examples = []
    for trial in range(args.trials):
        # Half the flips land in checksummed data (where the aim is strict), half outside it.
        if trial % 2 == 0:
            start, end = picker.choice(ranges)
            position = picker.randrange(start, end)
        else:
            position = picker.randrange(size)
            while inside(ranges, position):
                position = picker.randrange(size)
        region = "checksummed data" if inside(ranges, position) else "elsewhere"
        mode = ("memory", "disk")[trial % 4 // 2]
        path = os.path.join(work, "trial.h5")
        shutil.copy(base, path)
        with open(path, "r+b") as handle:
            handle.seek(position)
            byte = handle.read(1)[0]
            handle.seek(position)
            handle.write(bytes([byte ^ (1 << picker.randrange(8))]))
        kind, detail = run_trial(args.build_dir, path, queries_file, mode)
        if kind == "hits":
            outcome = "unaffected" if detail == reference[mode] else "silently wrong"
        else:
            outcome = "clean error" if kind == "error" else "crash"
        counts[region][outcome] += 1
        if outcome in ("silently wrong", "crash") and len(wrong_examples) < 10:
            wrong_examples.append((trial, position, region, mode, outcome, detail if kind != "hits" else ""))
    print("\n%-18s %12s %8s %12s %16s %8s" % ("flip lands in", "clean error", "crash", "unaffected",
                                              "silently wrong", "trials"))
    for region, c in counts.items():
        print("%-18s %12d %8d %12d %16d %8d" % (region, c["clean error"], c["crash"], c["unaffected"],
                                                c["silently wrong"], sum(c.values())))
    for example in wrong_examples:
        print("  trial %d: byte %d (%s), %s mode: %s %s" % example)
    shutil.rmtree(work)


if __name__ == "__main__":
    main()
