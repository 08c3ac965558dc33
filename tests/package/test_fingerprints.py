"""Fingerprint specifications: the bits RDKit makes, padding, JSON round trip and schema checks."""

from __future__ import annotations

import json
import pickle

import numpy as np
import pytest
from rdkit import Chem, DataStructs
from rdkit.Chem import rdFingerprintGenerator, rdMolDescriptors

import kelvaro
from kelvaro.fingerprints import spec_from_json

MOLS = [Chem.MolFromSmiles(s) for s in ("CC(=O)Oc1ccccc1C(=O)O", "Cn1cnc2c1c(=O)n(C)c(=O)n2C", "CCO", "c1ccccc1")]

# (spec, the RDKit call that must give the same bits)
CASES = [
    (kelvaro.Morgan(), lambda m: rdFingerprintGenerator.GetMorganGenerator(radius=2, fpSize=1024).GetFingerprint(m)),
    (kelvaro.Morgan(radius=3, n_bits=2048),
     lambda m: rdFingerprintGenerator.GetMorganGenerator(radius=3, fpSize=2048).GetFingerprint(m)),
    (kelvaro.RDKitPath(), lambda m: rdFingerprintGenerator.GetRDKitFPGenerator(maxPath=7, fpSize=2048).GetFingerprint(m)),
    (kelvaro.AtomPair(n_bits=1024),
     lambda m: rdFingerprintGenerator.GetAtomPairGenerator(fpSize=1024).GetFingerprint(m)),
    (kelvaro.TopologicalTorsion(),
     lambda m: rdFingerprintGenerator.GetTopologicalTorsionGenerator(fpSize=2048).GetFingerprint(m)),
    (kelvaro.MACCS(), rdMolDescriptors.GetMACCSKeysFingerprint),
]


@pytest.mark.parametrize("spec,rdkit_fp", CASES, ids=lambda x: x.describe() if hasattr(x, "describe") else "")
def test_packed_rows_hold_rdkits_bits_padded_to_whole_words(spec, rdkit_fp):
    assert spec.stored_bits % 64 == 0 and spec.stored_bits - spec.n_bits < 64
    for mol in MOLS:
        reference = rdkit_fp(mol)
        assert reference.GetNumBits() == spec.n_bits
        row = spec.packed(mol)
        assert row.dtype == np.uint8 and row.shape == (spec.packed_bytes,)
        bits = np.unpackbits(row)
        assert "".join(map(str, bits[: spec.n_bits])) == reference.ToBitString()
        assert not bits[spec.n_bits :].any()
    rows = spec.packed_many(MOLS)
    assert np.array_equal(rows, np.vstack([spec.packed(m) for m in MOLS]))


def test_maccs_padding_changes_no_tanimoto():
    spec = kelvaro.MACCS()
    a, b = MOLS[0], MOLS[1]
    fa, fb = spec.bit_vector(a), spec.bit_vector(b)
    expected = DataStructs.TanimotoSimilarity(fa, fb)
    ra, rb = np.unpackbits(spec.packed(a)), np.unpackbits(spec.packed(b))
    assert len(ra) == 192
    assert (ra & rb).sum() / (ra | rb).sum() == pytest.approx(expected)


@pytest.mark.parametrize("spec", [case[0] for case in CASES] + [kelvaro.Morgan(radius=1, n_bits=100)])
def test_json_round_trip_and_pickle(spec):
    data = json.loads(spec.to_json())
    assert data["format"] == "kelvaro-fingerprint" and data["type"] == spec.kind
    assert data["n_bits"] == spec.n_bits and data["stored_bits"] == spec.stored_bits
    assert data["kelvaro"] == kelvaro.__version__
    assert spec_from_json(spec.to_json()) == spec
    clone = pickle.loads(pickle.dumps(spec))
    assert clone == spec and np.array_equal(clone.packed(MOLS[0]), spec.packed(MOLS[0]))


@pytest.mark.parametrize("text", ["", "not json", '{"type": "morgan", "radius": 2}', "[1, 2]", "null"])
def test_text_not_written_by_the_package_is_foreign(text):
    assert spec_from_json(text) is None


def _ours(**changes):
    data = json.loads(kelvaro.Morgan().to_json())
    data.update(changes)
    return json.dumps({k: v for k, v in data.items() if v is not None})


@pytest.mark.parametrize(
    "text,message",
    [
        (_ours(type="ecfp"), "unknown fingerprint type"),
        (_ours(params={"radius": 2, "n_bits": 1024, "colour": 1}), "unknown parameters"),
        (_ours(params={"radius": "2", "n_bits": 1024}), "must be an int"),
        (_ours(n_bits=2048), "disagree"),
        (_ours(stored_bits=None), "missing key 'stored_bits'"),
        (_ours(version=99), "newer"),
        (_ours(params=[2]), "'params' must be of type dict"),
    ],
)
def test_malformed_specification_of_ours_is_an_error(text, message):
    with pytest.raises(kelvaro.KelvaroError, match=message):
        spec_from_json(text)


@pytest.mark.parametrize(
    "make,error",
    [
        (lambda: kelvaro.Morgan(radius=-1), ValueError),
        (lambda: kelvaro.Morgan(n_bits=0), ValueError),
        (lambda: kelvaro.Morgan(radius=2.0), TypeError),
        (lambda: kelvaro.Morgan(include_chirality=1), TypeError),
        (lambda: kelvaro.RDKitPath(max_path=2, min_path=3), ValueError),
        (lambda: kelvaro.AtomPair(min_distance=5, max_distance=2), ValueError),
        (lambda: kelvaro.TopologicalTorsion(torsion_atom_count=1), ValueError),
    ],
)
def test_invalid_parameters(make, error):
    with pytest.raises(error):
        make()


def test_compatibility_check():
    kelvaro.Morgan().check_compatible(kelvaro.Morgan(radius=2, n_bits=1024))
    for other in (kelvaro.Morgan(radius=3), kelvaro.Morgan(n_bits=2048), kelvaro.RDKitPath(n_bits=1024)):
        with pytest.raises(kelvaro.FingerprintMismatch):
            kelvaro.Morgan().check_compatible(other)
