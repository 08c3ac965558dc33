"""Molecules and queries shared by the sharded-database tests.

The set is the package tests' molecule set plus runs of one structure under many ids, so
that top-k searches meet ties at the k-th place: a merge that keeps the wrong tied ids, or
loses some, shows up there.
"""

from __future__ import annotations

import random
from typing import List, Tuple

import pytest

import kelvaro
from conftest import MOLECULES, QUERIES

SPEC = kelvaro.Morgan(radius=2, n_bits=1024)

TIED_SMILES = ["c1ccccc1CCO", "CCCCCCCCO"]


def sharding_molecules() -> List[Tuple[str, str]]:
    out = list(MOLECULES)
    for t, smiles in enumerate(TIED_SMILES):
        out += [(f"T{t}{i:03d}", smiles) for i in range(25)]
    random.Random(7).shuffle(out)  # ids of a tie do not arrive in id order
    return out


SHARD_QUERIES = [smi for _, smi in QUERIES] + TIED_SMILES + ["c1ccccc1CCN"]
THRESHOLDS = [0.0, 0.35, 0.7, 1.0]
KS = [1, 5, 24, 25, 26, 400]


def records(hits) -> List[Tuple[str, float]]:
    return list(zip(hits.ids, hits.similarities))


@pytest.fixture(scope="module")
def mols():
    return sharding_molecules()


@pytest.fixture(scope="module")
def one_store(tmp_path_factory, mols):
    """One store holding every molecule: what the shards together must answer like."""
    path = tmp_path_factory.mktemp("one") / "all.h5"
    kelvaro.build(path, mols, SPEC, workers=0, progress=False)
    return str(path)
