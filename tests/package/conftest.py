"""Fixtures of the kelvaro package tests: small made-up molecule sets and a brute-force reference.

These tests exercise the installed package (test.sh installs it into a virtual environment
first); nothing here imports from the source tree.
"""

from __future__ import annotations

import itertools
import os
import shutil
import sys
from fractions import Fraction
from typing import Dict, List, Tuple

import pytest

SCAFFOLDS = [
    "c1ccccc1{}",
    "c1ccc(cc1){}",
    "C1CCCCC1{}",
    "c1ccncc1{}",
    "O=C(O)c1ccccc1{}",
    "CC(=O)Oc1ccccc1{}",
    "c1ccc2ccccc2c1{}",
    "C1CCNCC1{}",
    "c1csc(n1){}",
    "CN1CCN(CC1){}",
]
SUBSTITUENTS = ["C", "CC", "O", "N", "Cl", "F", "Br", "C(=O)O", "C(F)(F)F", "OC", "C#N", "N(C)C", "S(=O)(=O)N", "C=O"]


def make_molecules() -> List[Tuple[str, str]]:
    """(id, SMILES) pairs: every scaffold with every substituent, pairs of substituents on two scaffolds."""
    out: List[Tuple[str, str]] = []
    for s, scaffold in enumerate(SCAFFOLDS):
        for t, sub in enumerate(SUBSTITUENTS):
            out.append((f"M{s:02d}{t:02d}", scaffold.format(sub)))
    for a, b in itertools.combinations(range(len(SUBSTITUENTS)), 2):
        out.append((f"P{a:02d}{b:02d}", f"c1cc({SUBSTITUENTS[a]})ccc1{SUBSTITUENTS[b]}"))
    return out


MOLECULES = make_molecules()
QUERIES = [
    ("aspirin", "CC(=O)Oc1ccccc1C(=O)O"),
    ("toluene", "Cc1ccccc1"),
    ("chlorobenzoic", "O=C(O)c1ccccc1Cl"),
    ("piperidine", "C1CCNCC1C"),
    ("nitrile", "N#Cc1ccc(C)cc1"),
]


@pytest.fixture(scope="session")
def molecules() -> List[Tuple[str, str]]:
    return list(MOLECULES)


@pytest.fixture(scope="session")
def smi_file(tmp_path_factory: pytest.TempPathFactory) -> str:
    path = tmp_path_factory.mktemp("src") / "mols.smi"
    path.write_text("".join(f"{smi}\t{mid}\n" for mid, smi in MOLECULES))
    return str(path)


@pytest.fixture(scope="session")
def built_db(tmp_path_factory: pytest.TempPathFactory, smi_file: str) -> str:
    import kelvaro

    path = tmp_path_factory.mktemp("db") / "mols.h5"
    kelvaro.build(path, smi_file, kelvaro.Morgan(radius=2, n_bits=1024), workers=0, progress=False)
    return str(path)


def brute_force(spec, molecules, query_smiles: str) -> Dict[str, Fraction]:
    """Exact Tanimoto (as a fraction) of the query to every molecule, from RDKit's fingerprints."""
    from rdkit import Chem

    q = spec.bit_vector(Chem.MolFromSmiles(query_smiles))
    qbits = set(q.GetOnBits())
    out = {}
    for mid, smi in molecules:
        bits = set(spec.bit_vector(Chem.MolFromSmiles(smi)).GetOnBits())
        union = len(qbits | bits)
        out[mid] = Fraction(len(qbits & bits), union) if union else Fraction(0)
    return out


def expected_at_least(reference: Dict[str, Fraction], threshold: float) -> Dict[str, Fraction]:
    t = Fraction(str(threshold))
    return {k: v for k, v in reference.items() if v >= t}


def kelvaro_command() -> List[str]:
    """The installed console script (next to the interpreter running the tests)."""
    script = os.path.join(os.path.dirname(sys.executable), "kelvaro")
    if os.path.exists(script):
        return [script]
    found = shutil.which("kelvaro")
    if found is None:
        pytest.fail("the kelvaro console script is not installed; run test.sh (it installs the package)")
    return [found]
