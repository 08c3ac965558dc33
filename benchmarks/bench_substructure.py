#!/usr/bin/python3
"""Substructure search on a pattern-fingerprint store next to RDKit's SubstructLibrary.

The store (built with `kelvaro build STORE SOURCE --fp pattern`, which also writes its molecule
file STORE.molecules) is searched for 20 typical queries, read as SMILES molecules, with 2
verifying threads. RDKit's SubstructLibrary holds the same molecules (the store's SMILES, read
in one block read) with its pattern fingerprints (PatternHolder, 2048 bits) in two set-ups:
`trusted`, a CachedTrustedSmilesMolHolder (the stored SMILES parsed without sanitization at each
match; right only for SMILES that RDKit wrote itself), and `default`, the MolHolder a
SubstructLibrary makes when given no holder (every molecule parsed once and kept in memory). Each
answers GetMatches with 2 threads, in the same run. Per query: the screen-out rate of each
(candidates / molecules), kelvaro's screen time, the wall time to the first hit and to every hit
(the best of --repeat runs of each, taken in turn), and whether the hit sets are identical.
Building the SubstructLibrary (its fingerprints and molecules) is not timed; kelvaro's times
include reading its molecule file on the first query (see the line above the table).

    /usr/bin/python3 benchmarks/bench_substructure.py --build-dir build --store pattern_100k.h5
"""

import argparse
import os
import sys
import time

QUERIES = [
    ("benzene", "c1ccccc1"),
    ("pyridine", "c1ccncc1"),
    ("amide", "CC(=O)NC"),
    ("sulfonamide", "CS(=O)(=O)N"),
    ("indole", "c1ccc2[nH]ccc2c1"),
    ("steroid core", "C1CCC2C(C1)CCC1C2CCC2CCCC21"),
    ("piperazine", "C1CNCCN1"),
    ("morpholine", "C1COCCN1"),
    ("quinoline", "c1ccc2ncccc2c1"),
    ("benzimidazole", "c1ccc2[nH]cnc2c1"),
    ("thiophene", "c1ccsc1"),
    ("carboxylic acid", "CC(=O)[OH]"),
    ("biphenyl", "c1ccc(-c2ccccc2)cc1"),
    ("urea", "NC(=O)N"),
    ("naphthalene", "c1ccc2ccccc2c1"),
    ("purine", "c1ncc2[nH]cnc2n1"),
    ("benzodiazepine", "O=C1CN=C(c2ccccc2)c2ccccc2N1"),
    ("beta-lactam", "O=C1CCN1"),
    ("coumarin", "O=c1ccc2ccccc2o1"),
    ("diphenylmethane", "c1ccc(Cc2ccccc2)cc1"),
]


def best(runs, call):
    """The least wall time of ``runs`` calls of ``call`` and the last call's result."""
    times = []
    result = None
    for _ in range(runs):
        started = time.perf_counter()
        result = call()
        times.append(time.perf_counter() - started)
    return min(times), result


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--store", required=True)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--repeat", type=int, default=2, help="runs of each search; the best time counts")
    parser.add_argument("--no-default-holder", action="store_true",
                        help="leave out the SubstructLibrary that keeps every molecule in memory")
    args = parser.parse_args()
    sys.path.insert(0, args.build_dir)
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
    import kelvaro
    from kelvaro import _core
    from kelvaro.substructure import Progress
    from rdkit import Chem
    from rdkit.Chem import rdSubstructLibrary

    db = kelvaro.open(args.store)
    started = time.perf_counter()
    ids, smiles = _core.read_structures(db._engine(None).fp_store)
    read_s = time.perf_counter() - started
    started = time.perf_counter()
    db._structure_cache(ids[:1])  # the structure cache and molecule file, read once per open store
    cache_s = time.perf_counter() - started
    print(f"# {args.store}: {len(ids)} molecules; one block read of the molecule table {read_s:.2f} s "
          f"({read_s / len(ids) * 1e6:.1f} us per molecule); structure cache with the molecule file "
          f"({db._structure_cache.binary_rows} rows in use) {cache_s:.2f} s, before the first query")

    started = time.perf_counter()
    trusted_holder = rdSubstructLibrary.CachedTrustedSmilesMolHolder()
    default_holder = rdSubstructLibrary.MolHolder()
    patterns = rdSubstructLibrary.PatternHolder(2048)
    for smi in smiles:
        trusted_holder.AddSmiles(smi)
        mol = Chem.MolFromSmiles(smi)
        if mol is None:
            mol = Chem.Mol()
        if not args.no_default_holder:
            default_holder.AddMol(mol)
        patterns.AddFingerprint(Chem.PatternFingerprint(mol, 2048))
    libraries = {"trusted": rdSubstructLibrary.SubstructLibrary(trusted_holder, patterns)}
    if not args.no_default_holder:
        libraries["default"] = rdSubstructLibrary.SubstructLibrary(default_holder, patterns)
    print(f"# SubstructLibrary ({', '.join(libraries)}) built in {time.perf_counter() - started:.1f} s (not timed "
          f"below); {args.threads} threads each; best of {args.repeat} runs\n")

    names = list(libraries)
    print("| query | hits | kelvaro candidates | SubstructLibrary candidates | kelvaro screen s | kelvaro first hit s | "
          + " | ".join(f"SL {n} first hit s" for n in names) + " | kelvaro all s | "
          + " | ".join(f"SL {n} all s" for n in names) + " | "
          + " | ".join(f"speed-up vs {n}" for n in names) + " | identical |")
    print("|---|---:|---:|---:|---:|---:|" + "---:|" * len(names) + "---:|" + "---:|" * len(names)
          + "---:|" * len(names) + "---|")
    totals = {"kelvaro": 0.0, **{n: 0.0 for n in names}}
    aims = {n: 0 for n in names}
    for name, query in QUERIES:
        mol = Chem.MolFromSmiles(query)

        def ours():
            screened = []
            started = time.perf_counter()
            stream = db._substructure(query, None, False, None, args.threads, "smiles", Progress(), screened)
            screen = time.perf_counter() - started
            first = None
            found = []
            for hit in stream:
                if first is None:
                    first = time.perf_counter() - started
                found.append(hit.id)
            return screened[0], screen, first, found

        our_first = our_screen = float("inf")
        our_all = float("inf")
        theirs = {n: [float("inf"), float("inf"), None] for n in names}
        for _ in range(args.repeat):
            seconds, (candidates, screen, first, found) = best(1, ours)
            our_all = min(our_all, seconds)
            our_screen = min(our_screen, screen)
            our_first = min(our_first, first if first is not None else float("nan"))
            for n, library in libraries.items():
                seconds, _ = best(1, lambda: library.GetMatches(mol, numThreads=args.threads, maxResults=1))
                theirs[n][0] = min(theirs[n][0], seconds)
                seconds, matches = best(1, lambda: library.GetMatches(mol, numThreads=args.threads,
                                                                        maxResults=len(ids)))
                theirs[n][1] = min(theirs[n][1], seconds)
                theirs[n][2] = matches
        query_fp = patterns.MakeFingerprint(mol)
        their_candidates = sum(1 for i in range(len(ids)) if patterns.PassesFilter(i, query_fp))
        identical = all(sorted(found) == sorted(ids[i] for i in theirs[n][2]) for n in names)
        totals["kelvaro"] += our_all
        for n in names:
            totals[n] += theirs[n][1]
            aims[n] += our_all < theirs[n][1] and identical and candidates <= their_candidates
        print(f"| {name} | {len(found)} | {candidates} ({candidates / len(ids):.1%}) | {their_candidates} "
              f"({their_candidates / len(ids):.1%}) | {our_screen:.3f} | {our_first:.3f} | "
              + " | ".join(f"{theirs[n][0]:.3f}" for n in names) + f" | {our_all:.3f} | "
              + " | ".join(f"{theirs[n][1]:.3f}" for n in names) + " | "
              + " | ".join(f"{theirs[n][1] / our_all:.2f}x" for n in names)
              + f" | {'yes' if identical else 'NO'} |", flush=True)
    print("\n# total: " + ", ".join(f"{k} {v:.2f} s" for k, v in totals.items()) + "; aim (faster, identical hits, "
          "screen at least as selective) met on " + ", ".join(f"{aims[n]} of {len(QUERIES)} against {n}" for n in names))
    db.close()


if __name__ == "__main__":
    main()
