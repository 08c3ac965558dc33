"""Fingerprints of large molecule files for bench_scale.py, computed by worker processes and cached.

Two kinds: "morgan" (RDKit Morgan radius 2, 1024 bits) and "rdkit-path" (Chem.RDKFingerprint with
maxPath=7, 2048 bits: dense, several hundred bits set). Computing a million of them takes minutes
per core, so the result is kept under the work directory as one .npz per (file, kind, count) and
any cache holding at least the requested number of molecules serves a smaller request.

    /usr/bin/python3 benchmarks/_scale_fingerprints.py --kind morgan --limit 0 --workers 2
"""

import argparse
import glob
import gzip
import multiprocessing
import os
import re
import sys
import time

import numpy as np

KINDS = {
    # kind: (bits, fp_params text stored in the file)
    "morgan": (1024, '{"type": "morgan", "radius": 2, "fpSize": 1024}'),
    "rdkit-path": (2048, '{"type": "rdkit", "maxPath": 7, "fpSize": 2048}'),
}
CHUNK_LINES = 5000


def _read_pairs(path, limit):
    opener = gzip.open if path.endswith(".gz") else open
    pairs = []
    with opener(path, "rt") as handle:
        for line in handle:
            parts = line.rstrip("\n").split("\t")
            if len(parts) < 2:
                parts = line.split(None, 1)
            if len(parts) < 2:
                continue
            pairs.append((parts[0], parts[1].strip()))
            if limit and len(pairs) >= limit:
                break
    return pairs


def fingerprint_chunk(job):
    """(ids, smiles, packed rows, unparsable count) of one chunk of (id, smiles) pairs."""
    kind, pairs = job
    from rdkit import Chem, RDLogger
    from rdkit.Chem import rdMolDescriptors

    RDLogger.DisableLog("rdApp.*")
    bits = KINDS[kind][0]
    ids, smiles, packed = [], [], []
    skipped = 0
    for mol_id, smi in pairs:
        mol = Chem.MolFromSmiles(smi)
        if mol is None:
            skipped += 1
            continue
        if kind == "morgan":
            fp = rdMolDescriptors.GetMorganFingerprintAsBitVect(mol, 2, nBits=bits)
        else:
            fp = Chem.RDKFingerprint(mol, maxPath=7, fpSize=bits)
        row = np.frombuffer(fp.ToBitString().encode("ascii"), dtype=np.uint8) - ord("0")
        packed.append(np.packbits(row))
        ids.append(mol_id)
        smiles.append(smi)
    array = np.vstack(packed) if packed else np.zeros((0, bits // 8), dtype=np.uint8)
    return ids, smiles, array, skipped


class Fingerprints:
    """ids, smiles and packed fingerprints (one row of bits // 8 bytes per molecule, bit 0 first)."""

    def __init__(self, kind, ids, smiles, packed, skipped, source):
        self.kind = kind
        self.bits = KINDS[kind][0]
        self.fp_params = KINDS[kind][1]
        self.ids = ids
        self.smiles = smiles
        self.packed = packed
        self.skipped = skipped
        self.source = source

    def __len__(self):
        return len(self.ids)

    def bit_strings(self, start=0, stop=None, rows=None):
        block = self.packed[start:stop] if rows is None else self.packed[rows]
        chars = np.unpackbits(block, axis=1) + ord("0")
        return [row.tobytes().decode("ascii") for row in chars]

    def tuples(self, start, stop):
        return list(zip(self.ids[start:stop], self.bit_strings(start, stop), self.smiles[start:stop]))


def _cache_stem(path, kind):
    stat = os.stat(path)
    return "scale_%s_%s_%d" % (kind, re.sub(r"[^A-Za-z0-9]", "_", os.path.basename(path)), stat.st_size)


def _load_npz(name, kind, limit):
    with np.load(name, allow_pickle=False) as data:
        n = len(data["ids"]) if not limit else min(limit, len(data["ids"]))
        return Fingerprints(kind, data["ids"][:n].tolist(), data["smiles"][:n].tolist(), data["packed"][:n],
                            int(data["skipped"]), name)


def load(path, kind, workdir, limit=0, workers=2, log=True):
    """Fingerprints of the first `limit` parsable molecules of path (all when 0), from the cache if possible.

    A cache built from the first N lines serves every limit up to its molecule count; the
    molecules RDKit cannot parse are left out, so a limit counts parsable molecules.
    """
    os.makedirs(workdir, exist_ok=True)
    stem = _cache_stem(path, kind)
    best = None
    for name in glob.glob(os.path.join(workdir, stem + "_*.npz")):
        tail = name[len(os.path.join(workdir, stem)) + 1:-4]
        if tail == "all" or (tail.isdigit() and limit and int(tail) >= limit):
            if best is None or tail == "all" or (best[1] != "all" and int(tail) < int(best[1])):
                best = (name, tail)
    if best is not None:
        return _load_npz(best[0], kind, limit)

    start = time.perf_counter()
    # Read a few more lines than asked, so that unparsable ones do not leave the set short.
    pairs = _read_pairs(path, int(limit * 1.01) + 100 if limit else 0)
    if log:
        print("computing %d %s fingerprints of %s with %d workers (cached in %s) ..."
              % (len(pairs), kind, path, workers, workdir), file=sys.stderr, flush=True)
    jobs = [(kind, pairs[i:i + CHUNK_LINES]) for i in range(0, len(pairs), CHUNK_LINES)]
    ids, smiles, blocks, skipped = [], [], [], 0
    with multiprocessing.get_context("fork").Pool(max(1, workers)) as pool:
        for k, (i, s, block, bad) in enumerate(pool.imap(fingerprint_chunk, jobs)):
            ids += i
            smiles += s
            blocks.append(block)
            skipped += bad
            if log and (k + 1) % 20 == 0:
                print("  %d of %d molecules, %.0f s" % ((k + 1) * CHUNK_LINES, len(pairs),
                                                       time.perf_counter() - start), file=sys.stderr, flush=True)
    packed = np.vstack(blocks) if blocks else np.zeros((0, KINDS[kind][0] // 8), dtype=np.uint8)
    if limit:
        ids, smiles, packed = ids[:limit], smiles[:limit], packed[:limit]
    target = os.path.join(workdir, "%s_%s.npz" % (stem, str(limit) if limit else "all"))
    tmp = target + ".tmp.npz"
    np.savez(tmp, ids=np.array(ids), smiles=np.array(smiles), packed=packed, skipped=np.array(skipped))
    os.replace(tmp, target)
    if log:
        print("  %d fingerprints, %d unparsable, %.0f s" % (len(ids), skipped, time.perf_counter() - start),
              file=sys.stderr, flush=True)
    return Fingerprints(kind, ids, smiles, packed, skipped, target)


def main():
    parser = argparse.ArgumentParser(description="precompute the fingerprint caches of bench_scale.py")
    parser.add_argument("--molecules", default="/work/shared/data/molecules_1m.smi.gz")
    parser.add_argument("--kind", choices=sorted(KINDS), default="morgan")
    parser.add_argument("--limit", type=int, default=0)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--workdir", default="/tmp/kelvaro-bench")
    args = parser.parse_args()
    fps = load(args.molecules, args.kind, args.workdir, args.limit, args.workers)
    print("%d %s fingerprints in %s" % (len(fps), args.kind, fps.source))


if __name__ == "__main__":
    main()
