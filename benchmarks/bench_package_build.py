"""SMILES file to searchable store with the kelvaro package, against RDKit alone.

Stages, each in a fresh process so that its peak memory is its own:

- rdkit-2proc: RDKit alone parses the SMILES and makes Morgan fingerprints (ExplicitBitVect)
  in two worker processes, chunk by chunk; the fingerprints are dropped. The baseline.
- kelvaro-build: ``kelvaro.build`` with two workers: read, fingerprint, append, cluster.
  Its report splits the time into fingerprint+append (overlapped) and clustering.
- append-chunks (with --chunk-sweep): appends the same fingerprints to fresh stores with
  several chunk sizes, to pick the package's default chunk size.

Times are wall-clock seconds of this run and their ratio to the baseline of the same run;
peak memory is the maximum resident set of the stage's main process and of its largest
worker. Run with the installed package, e.g.
``.venv/bin/python benchmarks/bench_package_build.py --limit 200000``.
"""

from __future__ import annotations

import argparse
import gzip
import json
import os
import resource
import subprocess
import sys
import tempfile
import time

DEFAULT_SOURCE = "/work/shared/data/molecules_1m.smi.gz"


def _limited_source(path: str, limit: int, workdir: str) -> str:
    """The first ``limit`` lines of ``path`` as a gzip file of its own (or ``path`` itself)."""
    if not limit:
        return path
    out = os.path.join(workdir, f"first_{limit}.smi.gz")
    if not os.path.exists(out):
        with gzip.open(path, "rt") as src, gzip.open(out, "wt", compresslevel=1) as dst:
            for n, line in enumerate(src):
                if n >= limit:
                    break
                dst.write(line)
    return out


# ---------------------------------------------------------------------------------- stages


def _rdkit_chunk(lines):
    from rdkit import Chem, RDLogger
    from rdkit.Chem import rdFingerprintGenerator

    RDLogger.DisableLog("rdApp.*")
    gen = rdFingerprintGenerator.GetMorganGenerator(radius=2, fpSize=1024)
    made = 0
    for line in lines:
        fields = line.split()
        if len(fields) < 2:
            continue
        mol = Chem.MolFromSmiles(fields[1])
        if mol is not None:
            gen.GetFingerprint(mol)
            made += 1
    return made


def stage_rdkit(source: str, workers: int, chunk: int) -> dict:
    import multiprocessing

    started = time.perf_counter()
    made = 0
    with gzip.open(source, "rt") as handle, multiprocessing.get_context("fork").Pool(workers) as pool:
        def chunks():
            batch = []
            for line in handle:
                batch.append(line)
                if len(batch) >= chunk:
                    yield batch
                    batch = []
            if batch:
                yield batch

        for n in pool.imap(_rdkit_chunk, chunks()):
            made += n
    return {"seconds": time.perf_counter() - started, "molecules": made}


def stage_build(source: str, workers: int, chunk: int, db: str) -> dict:
    import kelvaro

    report = kelvaro.build(db, source, kelvaro.Morgan(radius=2, n_bits=1024), workers=workers, chunk_size=chunk,
                           errors="ignore", overwrite=True, progress=False)
    return {"seconds": report.seconds, "molecules": report.molecules, "stages": report.stage_seconds,
            "file_bytes": os.path.getsize(db)}


def stage_chunks(source: str, sizes: list, total: int, workdir: str) -> dict:
    import kelvaro
    from kelvaro import _core
    from kelvaro.builder import _fingerprint_chunk
    from kelvaro.sources import read_source

    spec = kelvaro.Morgan(radius=2, n_bits=1024)
    records = []
    for rec in read_source(source):
        records.append(rec)
        if len(records) >= total:
            break
    _, ids, rows, smiles, _ = _fingerprint_chunk(records, spec)
    out = {}
    for size in sizes:
        path = os.path.join(workdir, f"chunks_{size}.h5")
        store = _core.kelvaroLib.FingerprintStore(path, mode="w", fpSize=1024, fp_params=spec.to_json())
        started = time.perf_counter()
        for first in range(0, len(ids), size):
            _core.append(store, ids[first:first + size], rows[first:first + size], smiles[first:first + size])
        out[str(size)] = time.perf_counter() - started
        store.close()
        os.remove(path)
    out["molecules"] = len(ids)
    return out


def _peaks() -> dict:
    me = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    kids = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024
    cpu = sum(getattr(resource.getrusage(who), f) for who in (resource.RUSAGE_SELF, resource.RUSAGE_CHILDREN)
              for f in ("ru_utime", "ru_stime"))
    return {"peak_main_mib": round(me, 1), "peak_largest_child_mib": round(kids, 1), "cpu_seconds": cpu}


def _run_stage(args: argparse.Namespace, stage: str, *extra: str) -> dict:
    command = [sys.executable, os.path.abspath(__file__), "--stage", stage, "--source", args.source,
               "--workers", str(args.workers), "--chunk-size", str(args.chunk_size), "--workdir", args.workdir,
               *extra]
    proc = subprocess.run(command, capture_output=True, text=True, check=True)
    return json.loads(proc.stdout.strip().splitlines()[-1])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", default=DEFAULT_SOURCE, help="ID<TAB>SMILES file (default: %(default)s)")
    parser.add_argument("--limit", type=int, default=0, help="only the first N molecules (0 = all)")
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--chunk-size", type=int, default=10_000)
    parser.add_argument("--chunk-sweep", default="", help="comma-separated append sizes to compare, e.g. 1000,10000,100000")
    parser.add_argument("--sweep-molecules", type=int, default=100_000)
    parser.add_argument("--workdir", default=os.path.join(tempfile.gettempdir(), "kelvaro-bench-package"))
    parser.add_argument("--stage", help=argparse.SUPPRESS)
    parser.add_argument("--sizes", default="", help=argparse.SUPPRESS)
    args = parser.parse_args()
    os.makedirs(args.workdir, exist_ok=True)

    if args.stage:
        if args.stage == "rdkit":
            result = stage_rdkit(args.source, args.workers, args.chunk_size)
        elif args.stage == "build":
            result = stage_build(args.source, args.workers, args.chunk_size, os.path.join(args.workdir, "build.h5"))
        else:
            sizes = [int(s) for s in args.sizes.split(",")]
            result = stage_chunks(args.source, sizes, args.sweep_molecules, args.workdir)
        result.update(_peaks())
        print(json.dumps(result))
        return

    args.source = _limited_source(args.source, args.limit, args.workdir)
    print(f"source {args.source}, {args.workers} workers, chunks of {args.chunk_size}; load average "
          f"{os.getloadavg()[0]:.2f} (2 cores, shared machine)")
    baseline = _run_stage(args, "rdkit")
    built = _run_stage(args, "build")
    print(f"{'stage':<34} {'seconds':>9} {'x RDKit':>8} {'CPU s':>8} {'x RDKit':>8} {'peak main MiB':>14} "
          f"{'peak worker MiB':>16}")
    for name, run in (("RDKit alone, 2 processes", baseline), ("kelvaro.build (to searchable)", built)):
        print(f"{name:<34} {run['seconds']:9.1f} {run['seconds'] / baseline['seconds']:8.2f} "
              f"{run['cpu_seconds']:8.1f} {run['cpu_seconds'] / baseline['cpu_seconds']:8.2f} "
              f"{run['peak_main_mib']:14.0f} {run['peak_largest_child_mib']:16.0f}")
    for name, seconds in built["stages"].items():
        print(f"  {name:<32} {seconds:9.1f} {seconds / baseline['seconds']:8.2f}")
    print(f"molecules: RDKit {baseline['molecules']}, kelvaro {built['molecules']}; "
          f"store file {built['file_bytes'] / 2**20:.0f} MiB")
    if args.chunk_sweep:
        sweep = _run_stage(args, "chunks", "--sizes", args.chunk_sweep, "--sweep-molecules", str(args.sweep_molecules))
        n = sweep.pop("molecules")
        sweep = {k: v for k, v in sweep.items() if k.isdigit()}
        best = min(sweep.values())
        print(f"append of {n} fingerprints by chunk size (string path):")
        for size, seconds in sweep.items():
            print(f"  {int(size):>8} per append: {seconds:7.2f} s ({seconds / best:5.2f} x the fastest)")


if __name__ == "__main__":
    main()
