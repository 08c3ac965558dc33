#!/usr/bin/python3
"""Substructure search on a pattern-fingerprint store next to RDKit's SubstructLibrary.

The store (built with `kelvaro build STORE SOURCE --fp pattern`) is searched for 20 typical
queries, read as SMILES molecules, with 2 verifying threads; RDKit's SubstructLibrary holds the
same molecules (the store's SMILES, read in one block read) with its pattern fingerprints
(PatternHolder, 2048 bits) and a CachedTrustedSmilesMolHolder, and answers GetMatches with 2
threads, in the same run. Per query: the screen-out rate of each (candidates / molecules), the
wall time to the first hit and to every hit, and whether the hit sets are identical. Building
the SubstructLibrary (its fingerprints) is not timed.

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


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--store", required=True)
    parser.add_argument("--threads", type=int, default=2)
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
    db._structure_cache(ids[:1])  # the structure cache, built once per open store
    cache_s = time.perf_counter() - started
    print(f"# {args.store}: {len(ids)} molecules; one block read of the molecule table {read_s:.2f} s "
          f"({read_s / len(ids) * 1e6:.1f} us per molecule), structure cache {cache_s:.2f} s")

    started = time.perf_counter()
    holder = rdSubstructLibrary.CachedTrustedSmilesMolHolder()
    patterns = rdSubstructLibrary.PatternHolder(2048)
    for smi in smiles:
        holder.AddSmiles(smi)
        mol = Chem.MolFromSmiles(smi)
        patterns.AddFingerprint(Chem.PatternFingerprint(mol, 2048) if mol is not None
                                else Chem.PatternFingerprint(Chem.Mol(), 2048))
    library = rdSubstructLibrary.SubstructLibrary(holder, patterns)
    print(f"# SubstructLibrary built in {time.perf_counter() - started:.1f} s (not timed below); "
          f"{args.threads} threads each\n")

    print("| query | hits | kelvaro candidates | SubstructLibrary candidates | kelvaro first hit s | "
          "SubstructLibrary first hit s | kelvaro all s | SubstructLibrary all s | speed-up | identical |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---|")
    totals = [0.0, 0.0]
    aims = []
    for name, query in QUERIES:
        mol = Chem.MolFromSmiles(query)
        started = time.perf_counter()
        screened = []
        stream = db._substructure(query, None, False, None, args.threads, "smiles", Progress(), screened)
        first = None
        found = []
        for hit in stream:
            if first is None:
                first = time.perf_counter() - started
            found.append(hit.id)
        ours = time.perf_counter() - started

        started = time.perf_counter()
        library.GetMatches(mol, numThreads=args.threads, maxResults=1)
        theirs_first = time.perf_counter() - started
        started = time.perf_counter()
        matches = library.GetMatches(mol, numThreads=args.threads, maxResults=len(ids))
        theirs = time.perf_counter() - started
        query_fp = patterns.MakeFingerprint(mol)
        their_candidates = sum(1 for i in range(len(ids)) if patterns.PassesFilter(i, query_fp))
        identical = sorted(found) == sorted(ids[i] for i in matches)
        totals[0] += ours
        totals[1] += theirs
        aims.append(ours < theirs and identical and screened[0] <= their_candidates)
        print(f"| {name} | {len(found)} | {screened[0]} ({screened[0] / len(ids):.1%}) | {their_candidates} "
              f"({their_candidates / len(ids):.1%}) | {first if first is not None else float('nan'):.3f} | "
              f"{theirs_first:.3f} | {ours:.3f} | {theirs:.3f} | {theirs / ours:.2f}x | {'yes' if identical else 'NO'} |")
    print(f"\n# total: kelvaro {totals[0]:.2f} s, SubstructLibrary {totals[1]:.2f} s; aim (faster, identical hits, "
          f"screen at least as selective) met on {sum(aims)} of {len(aims)} queries")
    db.close()


if __name__ == "__main__":
    main()
