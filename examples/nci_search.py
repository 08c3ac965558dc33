"""Build a kelvaro database from the NCI molecules shipped with RDKit and search it.

Reads /usr/share/RDKit/Data/NCI/first_5K.smi, computes Morgan fingerprints
(radius 2, 1024 bits), creates a store, appends, clusters, then looks for analogs
of a few query molecules in every search mode, one query at a time and as a batch.

    PYTHONPATH=build /usr/bin/python3 examples/nci_search.py [--db PATH] [--smiles FILE]
"""

import argparse
import contextlib
import json
import os
import sys
import tempfile
import time

from rdkit import Chem, RDLogger, rdBase
from rdkit.Chem import rdMolDescriptors

import kelvaroLib

RADIUS, NBITS = 2, 1024
QUERIES = [
    ("aspirin", "CC(=O)Oc1ccccc1C(=O)O"),
    ("caffeine", "Cn1cnc2c1c(=O)n(C)c(=O)n2C"),
    ("benzocaine", "CCOC(=O)c1ccc(N)cc1"),
    ("phenobarbital", "CCC1(c2ccccc2)C(=O)NC(=O)NC1=O"),
]


def bits_of(mol):
    return rdMolDescriptors.GetMorganFingerprintAsBitVect(mol, RADIUS, nBits=NBITS).ToBitString()


def read_molecules(path):
    """(id, bit string, canonical SMILES) for every molecule RDKit can parse."""
    RDLogger.DisableLog("rdApp.*")
    molecules, skipped = [], 0
    with open(path) as handle:
        for line in handle:
            fields = line.split()
            if len(fields) < 2:
                continue
            mol = Chem.MolFromSmiles(fields[0])
            if mol is None:
                skipped += 1
                continue
            molecules.append(("NCI-" + fields[1], bits_of(mol), Chem.MolToSmiles(mol)))
    return molecules, skipped


@contextlib.contextmanager
def progress_to(log_path):
    """Sends the library's progress lines (written by C++ to file descriptor 1) to a log file."""
    sys.stdout.flush()
    saved = os.dup(1)
    with open(log_path, "a") as log:
        os.dup2(log.fileno(), 1)
        try:
            yield
        finally:
            sys.stdout.flush()
            os.dup2(saved, 1)
            os.close(saved)


def show(hits, smiles_of, indent="    "):
    if not hits:
        print(indent + "(no hit)")
    for mol_id, similarity in hits:
        print(f"{indent}{mol_id:<12} {similarity:6.3f}  {smiles_of(mol_id)}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--smiles", default="/usr/share/RDKit/Data/NCI/first_5K.smi")
    parser.add_argument("--db", default=None, help="database file to create (default: in a temporary folder)")
    parser.add_argument("--threshold", type=float, default=0.4)
    parser.add_argument("--limit", type=int, default=5)
    args = parser.parse_args()

    workdir = tempfile.mkdtemp(prefix="kelvaro-demo-")
    db = args.db or os.path.join(workdir, "nci.h5")
    log = os.path.join(workdir, "progress.log")

    start = time.perf_counter()
    molecules, skipped = read_molecules(args.smiles)
    print(f"Read {len(molecules)} molecules from {args.smiles} ({skipped} not parsed by RDKit) "
          f"in {time.perf_counter() - start:.1f} s")

    fp_params = json.dumps({"type": "morgan", "radius": RADIUS, "nBits": NBITS, "rdkit": rdBase.rdkitVersion})
    store = kelvaroLib.FingerprintStore(db, mode="w", fpSize=NBITS, mol_id_max_chars=15, fp_params=fp_params,
                                        info="NCI subset shipped with RDKit")
    start = time.perf_counter()
    for first in range(0, len(molecules), 1000):
        store.append_fingerprints(molecules[first:first + 1000])
    appended = time.perf_counter() - start
    start = time.perf_counter()
    with progress_to(log):
        store.perform_clustering_write()
    clustered = time.perf_counter() - start
    print(f"Created {db}: {store.num_mols} molecules appended in {appended:.2f} s, "
          f"clustered at {store.inner_clustering_threshold:.2f} in {clustered:.2f} s "
          f"(progress lines in {log})")
    store.close()

    queries = [(name, bits_of(Chem.MolFromSmiles(smiles)), smiles) for name, smiles in QUERIES]
    for mode in ("memory", "memory-stepped", "disk"):
        start = time.perf_counter()
        engine = kelvaroLib.FPSearchEngineBase(db, mode)
        print(f"\n== mode {mode!r}: {engine.num_mols} molecules, opened in {time.perf_counter() - start:.2f} s")
        with progress_to(log):
            engine.fp_store.build_mol_id_to_index_map()
        smiles_of = engine.fp_store.get_smiles_for_id
        for name, bits, smiles in queries:
            start = time.perf_counter()
            hits = engine._search(bits, args.threshold, args.limit)
            took = (time.perf_counter() - start) * 1000
            print(f"  {name} {smiles}: best {args.limit} at Tanimoto >= {args.threshold} ({took:.2f} ms)")
            show(hits, smiles_of)
        start = time.perf_counter()
        batch = engine._batch_search([bits for _, bits, _ in queries], args.threshold, args.limit)
        took = (time.perf_counter() - start) * 1000
        print(f"  batch of {len(queries)} queries in {took:.2f} ms; best hit per query:")
        for (name, _, _), hits in zip(queries, batch):
            show(hits[:1], smiles_of, indent=f"    {name:<14}")
        engine.close()
    if args.db is None:
        os.remove(db)


if __name__ == "__main__":
    main()
