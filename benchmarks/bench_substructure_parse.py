#!/usr/bin/python3
"""Where a substructure verification's time goes, and which ways of reading a stored molecule
give RDKit's answer.

Per molecule, in one process (--molecules of a SMILES file, one `SMILES ID` or `ID SMILES` line
each): Chem.MolFromSmiles (parse and sanitize), the parse without sanitization plus the property
cache (what CachedTrustedSmilesMolHolder does), Chem.Mol of RDKit's binary form (what the
molecule file gives) and HasSubstructMatch of benzene on a parsed molecule; then whether two
threads calling HasSubstructMatch and MolFromSmiles finish sooner than one (they do only when
RDKit releases the interpreter lock). Last, the oracle table: over the first --oracle molecules
of rdkit-data's NCI set (Kekule SMILES, as sources often are), the hits of SMARTS with ring,
aromaticity, charge, hydrogen-count and hybridization queries through SubstructLibrary holders
(sanitized SMILES, trusted SMILES as stored, trusted RDKit canonical SMILES, binary molecules)
against HasSubstructMatch on Chem.MolFromSmiles: missing (-) and extra (+) hits, or the error.

    /usr/bin/python3 benchmarks/bench_substructure_parse.py --smiles molecules_100k.smi.gz
"""

import argparse
import gzip
import threading
import time

NCI = "/usr/share/RDKit/Data/NCI/first_5K.smi"
SMARTS = ["c1ccccc1", "C1=CC=CC=C1", "[R]", "[R2]", "[r5]", "[r6]", "[x3]", "[!R]", "*@*", "*!@*", "[a]", "[A;R]",
          "[nH]", "[NH2]", "[N+](=O)[O-]", "[O-]", "[#7;+]", "[CH3]", "[OX2H]", "[c;H1]", "[C;D3]", "[#6]=[#6]", "c:c",
          "C-C", "[$(C=O)]", "[$([#7]~[#6]:[#6])]", "[^2]", "[^3]", "N=O", "[S;X4]", "[Cl,Br,I]", "[cR2]",
          "[$(*1~*~*~*~*1)]", "[N;v5]", "[n;X3]", "[CH2;R]", "C/C=C/C", "[C@H]"]


def read_smiles(path, count):
    opener = gzip.open if path.endswith(".gz") else open
    out = []
    with opener(path, "rt") as handle:
        for line in handle:
            fields = line.split()
            if len(fields) >= 2:
                # Either column order: the SMILES is the field RDKit's alphabet fits less well as an id.
                out.append(fields[1] if any(c in fields[1] for c in "()=[]123456789") else fields[0])
            if len(out) >= count:
                break
    return out


def per_molecule(name, items, call):
    started = time.perf_counter()
    for item in items:
        call(item)
    print(f"| {name} | {(time.perf_counter() - started) / len(items) * 1e6:.1f} |")


def in_threads(call, items, threads):
    parts = [items[k::threads] for k in range(threads)]
    workers = [threading.Thread(target=lambda p=p: [call(x) for x in p]) for p in parts]
    started = time.perf_counter()
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    return time.perf_counter() - started


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--smiles", required=True)
    parser.add_argument("--molecules", type=int, default=10000)
    parser.add_argument("--oracle", type=int, default=3000)
    args = parser.parse_args()
    from rdkit import Chem, RDLogger, rdBase
    from rdkit.Chem import rdSubstructLibrary

    RDLogger.DisableLog("rdApp.*")
    smiles = read_smiles(args.smiles, args.molecules)
    mols = [m for m in (Chem.MolFromSmiles(s) for s in smiles) if m is not None]
    binaries = [m.ToBinary() for m in mols]
    benzene = Chem.MolFromSmiles("c1ccccc1")
    print(f"# RDKit {rdBase.rdkitVersion}; {len(smiles)} molecules of {args.smiles}: SMILES "
          f"{sum(map(len, smiles)) / len(smiles):.1f} bytes, binary form {sum(map(len, binaries)) / len(binaries):.1f} "
          "bytes on average\n")
    print("| step, one thread | us per molecule |\n|---|---:|")

    def trusted(smi):
        mol = Chem.MolFromSmiles(smi, sanitize=False)
        mol.UpdatePropertyCache(strict=False)

    per_molecule("Chem.MolFromSmiles (parse and sanitize)", smiles, Chem.MolFromSmiles)
    per_molecule("parse without sanitization + property cache (trusted)", smiles, trusted)
    per_molecule("Chem.Mol of the binary form", binaries, Chem.Mol)
    per_molecule("HasSubstructMatch(benzene) of a parsed molecule", mols, lambda m: m.HasSubstructMatch(benzene))

    print("\n| call | 1 thread s | 2 threads s | ratio |\n|---|---:|---:|---:|")
    for name, call, items in [("HasSubstructMatch", lambda m: m.HasSubstructMatch(benzene), mols),
                              ("MolFromSmiles", Chem.MolFromSmiles, smiles)]:
        one = in_threads(call, items, 1)
        two = in_threads(call, items, 2)
        print(f"| {name} | {one:.3f} | {two:.3f} | {one / two:.2f}x |")

    nci = [line.split()[0] for line in open(NCI)][:args.oracle]
    parsed = [(s, m) for s, m in ((s, Chem.MolFromSmiles(s)) for s in nci) if m is not None]
    canonical = [Chem.MolToSmiles(m) for _, m in parsed]
    same = sum(s == c for (s, _), c in zip(parsed, canonical))
    holders = {}
    for name, cls, texts in [("sanitized SMILES", rdSubstructLibrary.CachedSmilesMolHolder, [s for s, _ in parsed]),
                             ("trusted stored SMILES", rdSubstructLibrary.CachedTrustedSmilesMolHolder, [s for s, _ in parsed]),
                             ("trusted canonical SMILES", rdSubstructLibrary.CachedTrustedSmilesMolHolder, canonical)]:
        holder = cls()
        for text in texts:
            holder.AddSmiles(text)
        holders[name] = holder
    holder = rdSubstructLibrary.CachedMolHolder()
    for _, mol in parsed:
        holder.AddBinary(mol.ToBinary())
    holders["binary molecules"] = holder
    print(f"\n# oracle: {len(parsed)} NCI molecules ({same} of them written as RDKit's canonical SMILES)\n")
    print("| SMARTS | hits | " + " | ".join(holders) + " |\n|---|---:|" + "---|" * len(holders))
    for text in SMARTS:
        query = Chem.MolFromSmarts(text)
        expected = {i for i, (_, m) in enumerate(parsed) if m.HasSubstructMatch(query)}
        cells = []
        for holder in holders.values():
            try:
                got = set(rdSubstructLibrary.SubstructLibrary(holder).GetMatches(query, numThreads=2, useChirality=False,
                                                                                 maxResults=len(parsed)))
            except Exception as exc:  # RDKit raises several types for an unreadable molecule
                cells.append("error: " + str(exc).split(",")[0][:40])
                continue
            cells.append("same" if got == expected else f"-{len(expected - got)} +{len(got - expected)}")
        print(f"| `{text}` | {len(expected)} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
