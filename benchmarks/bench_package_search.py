"""Cost of the kelvaro package's search layer, and what its threads bring.

- Overhead per query: ``db.similarity(row, t)`` / ``db.top_k(row, k)`` with a ready packed
  row against a bare ``engine._search(bits, t, limit)`` with the ready bit string, on the same
  engine, interleaved in rounds; the difference of the fastest rounds per query is the layer's
  cost (query checks, conversion, result objects, shortest-decimal similarities). The fastest
  round is the one least disturbed by other work on a shared machine.
- Threads: ``similarity_many`` and ``top_k_many`` with 2 threads against 1 thread, same queries,
  same store, as a throughput ratio.

Run with the installed package on a store built by bench_package_build.py (or any store of
Morgan r2 1024 fingerprints), e.g.
``.venv/bin/python benchmarks/bench_package_search.py --db /tmp/kelvaro-bench-package/build.h5``.
"""

from __future__ import annotations

import argparse
import os
import time

DEFAULT_QUERIES = "/work/shared/data/queries_dev.smi"
DEFAULT_DB = "/tmp/kelvaro-bench-package/build.h5"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--db", default=DEFAULT_DB)
    parser.add_argument("--queries", default=DEFAULT_QUERIES, help="SMILES file (default: %(default)s)")
    parser.add_argument("--mode", default="memory-stepped")
    parser.add_argument("--threshold", type=float, default=0.7)
    parser.add_argument("-k", type=int, default=10)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()

    import numpy as np

    import kelvaro
    from kelvaro.sources import read_source

    with kelvaro.open(args.db, args.mode) as db:
        smiles = [rec.data for rec in read_source(args.queries)]
        rows = [db.fingerprint(s) for s in smiles]
        # '0'/'1' texts of the same rows, first character = first bit: what engine._search takes.
        bits = ["".join("01"[b] for b in np.unpackbits(row)) for row in rows]
        engine = db._engine(None)
        limit = db._all_limit()
        print(f"{args.db}: {len(db)} molecules, mode {args.mode}, {len(rows)} queries; load average "
              f"{os.getloadavg()[0]:.2f} (2 cores, shared machine)")

        def timed(fn):
            started = time.perf_counter()
            fn()
            return time.perf_counter() - started

        cases = {
            f"similarity >= {args.threshold}": (
                lambda: [engine._search(b, args.threshold, limit) for b in bits],
                lambda: [db.similarity(r, args.threshold) for r in rows],
            ),
            f"top {args.k}": (
                lambda: [engine._search(b, 0.0, args.k) for b in bits],
                lambda: [db.top_k(r, args.k) for r in rows],
            ),
        }
        print(f"{'search':<22} {'bare us/query':>14} {'layer us/query':>15} {'overhead us':>12} {'hits/query':>11}")
        for name, (bare, layer) in cases.items():
            bare(), layer()  # warm
            bare_t, layer_t = [], []
            for _ in range(args.rounds):
                bare_t.append(timed(bare))
                layer_t.append(timed(layer))
            n = len(rows)
            hits = sum(len(h) for h in layer()) / n
            b, l = min(bare_t) / n * 1e6, min(layer_t) / n * 1e6
            print(f"{name:<22} {b:14.1f} {l:15.1f} {l - b:12.1f} {hits:11.1f}")

        print(f"{'batch':<22} {'1 thread q/s':>14} {'2 threads q/s':>15} {'ratio':>12}")
        for name, call in (
            (f"similarity_many {args.threshold}", lambda t: db.similarity_many(rows, args.threshold, threads=t)),
            (f"top_k_many {args.k}", lambda t: db.top_k_many(rows, args.k, threads=t)),
        ):
            call(2)
            one, two = [], []
            for _ in range(args.rounds):
                one.append(timed(lambda: call(1)))
                two.append(timed(lambda: call(2)))
            q1, q2 = len(rows) / min(one), len(rows) / min(two)
            print(f"{name:<22} {q1:14.1f} {q2:15.1f} {q2 / q1:12.2f}")


if __name__ == "__main__":
    main()
