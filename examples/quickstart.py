"""Tanimoto similarity of two molecules with kelvaro's fingerprint primitives.

Computes RDKit Morgan fingerprints (radius 2, 1024 bits) of two SMILES, turns
their bit strings into compact word arrays with kelvaroLib and counts the
common bits; the result is checked against RDKit's own Tanimoto similarity.

    PYTHONPATH=build /usr/bin/python3 examples/quickstart.py [SMILES_A SMILES_B]
"""

import sys

from rdkit import Chem, DataStructs
from rdkit.Chem import AllChem

import kelvaroLib

RADIUS, NBITS = 2, 1024


def morgan(smiles):
    mol = Chem.MolFromSmiles(smiles)
    if mol is None:
        sys.exit(f"cannot parse SMILES {smiles!r}")
    return AllChem.GetMorganFingerprintAsBitVect(mol, RADIUS, nBits=NBITS)


def tanimoto(bits_a, bits_b):
    # Each array holds the fingerprint words followed by one popcount word.
    words_a = kelvaroLib.getCompactFingerPrintArray(bits_a)
    words_b = kelvaroLib.getCompactFingerPrintArray(bits_b)
    pop_a, pop_b = words_a[-1], words_b[-1]
    common = kelvaroLib.doBitwiseAndGetOnesCount(words_a[:-1], words_b[:-1])
    union = pop_a + pop_b - common
    return (common / union if union else 0.0), common, pop_a, pop_b


def main(argv):
    smiles_a, smiles_b = argv[1:3] if len(argv) == 3 else ("CC(=O)Oc1ccccc1C(=O)O", "OC(=O)c1ccccc1O")
    fp_a, fp_b = morgan(smiles_a), morgan(smiles_b)
    similarity, common, pop_a, pop_b = tanimoto(fp_a.ToBitString(), fp_b.ToBitString())
    reference = DataStructs.TanimotoSimilarity(fp_a, fp_b)

    print(f"A: {smiles_a}  ({pop_a} bits set)")
    print(f"B: {smiles_b}  ({pop_b} bits set)")
    print(f"common bits: {common}")
    print(f"Tanimoto (kelvaro): {similarity:.4f}")
    print(f"Tanimoto (RDKit):   {reference:.4f}")
    if abs(similarity - reference) > 1e-9:
        print("mismatch between kelvaro and RDKit", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
