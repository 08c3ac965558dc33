#!/usr/bin/python3
"""Bulk loading of a store: append rate, id map, SMILES lookups, file size, peak memory.

Appends the molecules in batches to a new store, then opens it read-only, builds the
id-to-row map and looks up SMILES by id. Each phase runs with the peak-memory mark
reset at its start, so its peak is its own. Per-batch append times show whether the
cost of a batch grows with the store.

    /usr/bin/python3 benchmarks/bench_append.py --build-dir /tmp/build [--limit 5000]
"""

import os
import random
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _bench_common as bc  # noqa: E402


def main():
    parser = bc.common_arguments(__doc__.splitlines()[0])
    parser.add_argument("--batch-size", type=int, default=10000, help="molecules per append call (default: %(default)s)")
    parser.add_argument("--lookups", type=int, default=10000, help="SMILES lookups by id (default: %(default)s)")
    parser.add_argument("--seed", type=int, default=42, help="seed of the lookup ids (default: %(default)s)")
    args = parser.parse_args()

    kelvaro = bc.import_kelvaro(args.build_dir)
    fps = bc.load_fingerprints(args.molecules, args.workdir, args.limit)
    os.makedirs(args.workdir, exist_ok=True)
    path = os.path.join(args.workdir, "bench_append_%d.h5" % len(fps))
    if os.path.exists(path):
        os.remove(path)

    print("bench_append: %d molecules (%d unparsable skipped), batch size %d; %s"
          % (len(fps), fps.skipped, args.batch_size, bc.machine_line()))
    print()

    phases = []
    batches = []

    # ---- append
    with bc.Phase("append (w)") as phase:
        store = kelvaro.FingerprintStore(path, bc.MOL_ID_MAX_CHARS, "w", bc.FP_BITS, bc.FP_PARAMS,
                                         "append benchmark", 0.15, "memory", False)
        append_seconds = 0.0
        with bc.quiet():
            for start in range(0, len(fps), args.batch_size):
                stop = min(start + args.batch_size, len(fps))
                batch = fps.tuples(start, stop)  # text conversion is not part of the append time
                t0 = time.perf_counter()
                store.append_fingerprints(batch)
                seconds = time.perf_counter() - t0
                append_seconds += seconds
                batches.append((start, stop - start, seconds))
                del batch
        num_mols = store.num_mols
        store.close()
    phases.append((phase, append_seconds, len(fps) / append_seconds if append_seconds else None, "mol/s"))
    file_size = os.path.getsize(path)

    # ---- id map, read-only (built from the rows: a fresh store has no saved map)
    with bc.Phase("open (r) + id map from rows") as phase:
        store = kelvaro.FingerprintStore(path, mode="r")
        with bc.quiet():
            t0 = time.perf_counter()
            store.build_mol_id_to_index_map()
            map_seconds = time.perf_counter() - t0
    phases.append((phase, map_seconds, len(fps) / map_seconds if map_seconds else None, "ids/s"))

    # ---- SMILES lookups by id
    rng = random.Random(args.seed)
    picks = [rng.randrange(len(fps)) for _ in range(min(args.lookups, len(fps)) if len(fps) else 0)]
    mismatches = 0
    with bc.Phase("get_smiles_for_id x %d" % len(picks)) as phase:
        with bc.quiet(stderr=True):
            t0 = time.perf_counter()
            found = [store.get_smiles_for_id(fps.ids[i]) for i in picks]
            lookup_seconds = time.perf_counter() - t0
    mismatches = sum(1 for i, smiles in zip(picks, found) if smiles != fps.smiles[i])
    store.close()
    phases.append((phase, lookup_seconds, len(picks) / lookup_seconds if lookup_seconds else None, "lookups/s"))

    # ---- id map in append mode: built and saved in the file, then loaded read-only
    with bc.Phase("open (a) + id map, saved to file") as phase:
        store = kelvaro.FingerprintStore(path, mode="a")
        with bc.quiet():
            t0 = time.perf_counter()
            store.build_mol_id_to_index_map()
            save_seconds = time.perf_counter() - t0
        store.close()
    phases.append((phase, save_seconds, len(fps) / save_seconds if save_seconds else None, "ids/s"))
    file_size_with_map = os.path.getsize(path)

    with bc.Phase("open (r) + id map from saved table") as phase:
        store = kelvaro.FingerprintStore(path, mode="r")
        with bc.quiet():
            t0 = time.perf_counter()
            store.build_mol_id_to_index_map()
            load_seconds = time.perf_counter() - t0
        store.close()
    phases.append((phase, load_seconds, len(fps) / load_seconds if load_seconds else None, "ids/s"))

    rows = []
    for phase, seconds, rate, unit in phases:
        rows.append([phase.name, seconds, "%s %s" % (bc.fmt(rate, 0), unit), phase.start_mb, phase.peak_mb,
                     phase.peak_mb - phase.start_mb])
    bc.print_table(["phase", "seconds", "rate", "RSS at start MB", "peak RSS MB", "peak - start MB"], rows,
                   title="Phases (peak RSS reset at each phase start%s)" % (
                       "" if phases[0][0].peak_is_phase_local else "; reset refused: peaks are cumulative"))

    size_rows = [["molecules stored", num_mols],
                 ["lookups returning the appended SMILES", "%d / %d" % (len(picks) - mismatches, len(picks))],
                 ["file size after append MB", file_size / 1e6],
                 ["bytes per molecule", file_size / max(1, len(fps))],
                 ["file size with saved id map MB", file_size_with_map / 1e6]]
    bc.print_table(["quantity", "value"], size_rows, title="Store")

    # Per-batch times: a flat column means appending does not slow down as the store grows.
    shown = batches if len(batches) <= 12 else batches[:4] + batches[-4:]
    batch_rows = []
    for k, (start, count, seconds) in enumerate(shown):
        index = k if len(batches) <= 12 or k < 4 else len(batches) - (len(shown) - k)
        batch_rows.append([index + 1, start, count, seconds * 1000.0, int(count / seconds) if seconds else None])
    bc.print_table(["batch", "rows before", "rows", "ms", "mol/s"], batch_rows,
                   title="Append per batch (%d batches%s)" % (len(batches), "" if len(batches) <= 12 else ", first and last 4"))

    if batches:
        cumulative = []
        elapsed = 0.0
        marks = [m for m in (0.25, 0.5, 1.0)]
        mark_index = 0
        for start, count, seconds in batches:
            elapsed += seconds
            while mark_index < len(marks) and start + count >= marks[mark_index] * len(fps):
                cumulative.append([start + count, elapsed, int((start + count) / elapsed) if elapsed else None])
                mark_index += 1
        first, last = batches[0][2] / batches[0][1], batches[-1][2] / batches[-1][1]
        bc.print_table(["rows appended", "cumulative s", "mol/s so far"], cumulative,
                       title="Cumulative append time (last/first batch time per molecule: %.2f)" % (last / first))

    os.remove(path)


if __name__ == "__main__":
    main()
