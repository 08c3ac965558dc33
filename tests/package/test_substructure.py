"""Substructure search: the hits equal RDKit's own match over every stored molecule.

Real molecules: NCI compounds (rdkit-data's first_5K.smi, written in Kekule form) and two of
RDKit's SDF samples. The oracle reads the stored SMILES with h5py, parses each with
Chem.MolFromSmiles and asks HasSubstructMatch; a screen that dropped a true match would show as
a missing hit, and a molecule read from the molecule file that differed from the parsed one as a
wrong or missing hit. The NCI molecules come from the build's molecule file, the appended
samples from their SMILES, so both ways of verifying are asked in every search.
"""

from __future__ import annotations

import csv
import functools
import io
import itertools
import os
import subprocess
from typing import List, Tuple

import pytest

import kelvaro
from conftest import kelvaro_command

NCI = "/usr/share/RDKit/Data/NCI/first_5K.smi"
SDFS = ["/usr/share/RDKit/Data/NCI/first_200.props.sdf", "/usr/share/RDKit/Projects/DbCLI/testData/bzr.sdf"]

# SMARTS with and without ring and aromaticity queries, charges, explicit hydrogens, recursion,
# stereo, and SMILES read as molecules.
QUERIES = [
    ("c1ccccc1", "smarts"),
    ("[#6]1:[#6]:[#6]:[#6]:[#6]:[#6]:1", "smarts"),
    ("C(=O)N", "smarts"),
    ("[NX3][CX3](=O)[#6]", "smarts"),
    ("S(=O)(=O)N", "smarts"),
    ("c1ccc2[nH]ccc2c1", "smarts"),
    ("[nH]", "smarts"),
    ("[#7;H2]", "smarts"),
    ("[CH3][CH2]", "smarts"),
    ("[R2]", "smarts"),
    ("[r5]", "smarts"),
    ("[a;R]-[A;!R]", "smarts"),
    ("[N+](=O)[O-]", "smarts"),
    ("[O-,N-]", "smarts"),
    ("[$(C=O)][OX2H1]", "smarts"),
    ("[Cl,Br,I]c", "smarts"),
    ("*~*~*~*~*~*", "smarts"),
    ("C1CCCCC1", "smarts"),
    ("[C@H](N)C(=O)O", "smarts"),
    ("C/C=C/C", "smarts"),
    ("c1ccncc1", "smiles"),
    ("CC(=O)Nc1ccccc1", "smiles"),
    ("O=C1CCCN1", "smiles"),
    ("C[C@@H](N)C(=O)O", "smiles"),
    ("[O-][N+](=O)c1ccccc1", "smiles"),
    ("[^2]~[^3]", "smarts"),
    ("[#6^2;R]", "smarts"),
    ("[x3;r6]", "smarts"),
]


@pytest.fixture(scope="module")
def source(tmp_path_factory) -> str:
    path = tmp_path_factory.mktemp("nci") / "nci.smi"
    with open(NCI) as handle:
        path.write_text("".join(itertools.islice(handle, 400)))
    return str(path)


@pytest.fixture(scope="module")
def pattern_store(tmp_path_factory, source) -> str:
    from rdkit import Chem

    folder = tmp_path_factory.mktemp("pattern")
    # The samples' titles repeat between files (and the NCI ids): each molecule is renamed.
    sdf = folder / "samples.sdf"
    writer = Chem.SDWriter(str(sdf))
    for n, name in enumerate(SDFS):
        for k, mol in enumerate(Chem.SDMolSupplier(name)):
            if mol is not None:
                mol.SetProp("_Name", f"S{n}-{k:03d}")
                writer.write(mol)
    writer.close()
    path = folder / "nci.h5"
    kelvaro.build(path, source, kelvaro.Pattern(), workers=0, progress=False)
    kelvaro.append(path, sdf, progress=False)
    return str(path)


@pytest.fixture(scope="module")
def pattern_shards(tmp_path_factory, source) -> str:
    folder = tmp_path_factory.mktemp("pattern-shards") / "nci"
    kelvaro.build_sharded(folder, source, kelvaro.Pattern(), shards=3, workers=0)
    return str(folder)


@functools.lru_cache(maxsize=None)
def stored(path: str) -> List[Tuple[str, str]]:
    """(id, SMILES) of every stored molecule, read with h5py."""
    import h5py

    with h5py.File(path, "r") as handle:
        table = handle["MoleculeDataTable"][:]
    return [(row["ID"].decode(), row["SMILES"].decode()) for row in table]


def oracle(molecules: List[Tuple[str, str]], query: str, query_format: str, chirality: bool) -> List[str]:
    from rdkit import Chem

    pattern = Chem.MolFromSmarts(query) if query_format == "smarts" else Chem.MolFromSmiles(query)
    hits = []
    for mid, smi in molecules:
        mol = Chem.MolFromSmiles(smi)
        if mol is not None and mol.HasSubstructMatch(pattern, useChirality=chirality):
            hits.append(mid)
    return sorted(hits)


def test_the_bulk_structure_read_equals_h5py(pattern_store):
    with kelvaro.open(pattern_store) as db:
        ids, smiles = kelvaro._core.read_structures(db._engine(None).fp_store)
        assert list(zip(ids, smiles)) == stored(pattern_store)
        assert len(ids) == len(db) > 700
        store = db._engine(None).fp_store
        assert store.read_structures(5, 3) == (ids[5:8], smiles[5:8])
        assert store.read_structures(len(ids) + 5) == ([], [])


@pytest.mark.parametrize("chirality", [False, True])
@pytest.mark.parametrize("query,query_format", QUERIES)
def test_hits_equal_rdkit_over_every_stored_molecule(pattern_store, query, query_format, chirality):
    expected = oracle(stored(pattern_store), query, query_format, chirality)
    with kelvaro.open(pattern_store) as db:
        result = db.substructure(query, chirality=chirality, query_format=query_format)
    assert result.ids == expected
    assert result.complete and result.verified == result.candidates
    assert len(expected) <= result.candidates <= result.molecules == len(db)
    assert all(smi == dict(stored(pattern_store))[mid] for mid, smi in result)


def test_the_build_writes_the_molecule_file(pattern_store):
    """Read with h5py: each row holds a stored id, its stored SMILES and the molecule that
    Chem.MolFromSmiles makes of it; the molecules appended after the build have no row."""
    import h5py
    from rdkit import Chem

    def texts(handle, name):
        data, ends = handle[f"{name}_bytes"][:].tobytes(), handle[f"{name}_ends"][:].tolist()
        return [data[a:b] for a, b in zip([0] + ends[:-1], ends)]

    with h5py.File(pattern_store + ".molecules", "r") as handle:
        assert handle.attrs["format"] == "kelvaro-molecules" and handle.attrs["version"] == 1
        ids = [t.decode() for t in texts(handle, "ids")]
        smiles = [t.decode() for t in texts(handle, "smiles")]
        binaries = texts(handle, "binary")
    held = stored(pattern_store)
    nci = [pair for pair in held if not pair[0].startswith("S")]
    assert list(zip(ids, smiles)) == nci and len(nci) < len(held)
    for smi, binary in zip(smiles, binaries):
        parsed = Chem.MolFromSmiles(smi)
        assert (binary == b"") == (parsed is None)
        if parsed is not None:
            assert Chem.MolToSmiles(Chem.Mol(binary)) == Chem.MolToSmiles(parsed)
    with kelvaro.open(pattern_store) as db:
        db.substructure("c1ccccc1")
        assert db._structure_cache.binary_rows == sum(1 for b in binaries if b)


def _damage(path: str, how: str) -> None:
    import h5py

    molecules = path + ".molecules"
    if how == "missing":
        os.remove(molecules)
    elif how == "other rdkit":
        with h5py.File(molecules, "a") as handle:
            handle.attrs["rdkit"] = "1999.01.1"
    elif how == "not hdf5":
        with open(molecules, "wb") as handle:
            handle.write(b"not a molecule file")
    elif how == "truncated":
        with h5py.File(molecules, "a") as handle:
            del handle["binary_ends"]
            handle["binary_ends"] = [1, 2]


# (how the molecule file is damaged or outdated, its rows still in use)
MOLECULE_FILES = [
    ("as built", 40),
    ("updated molecules", 37),
    ("missing", 0),
    ("other rdkit", 0),
    ("not hdf5", 0),
    ("truncated", 0),
]


@pytest.mark.parametrize("how,rows", MOLECULE_FILES)
def test_an_outdated_or_damaged_molecule_file_costs_no_hit(tmp_path, how, rows):
    """Stores whose molecule file is missing (as before it existed), foreign or outdated by an
    update answer exactly as RDKit does, parsing the SMILES the file cannot vouch for."""
    with open(NCI) as handle:
        lines = list(itertools.islice(handle, 40))
    source = tmp_path / "nci.smi"
    source.write_text("".join(lines))
    path = str(tmp_path / "small.h5")
    kelvaro.build(path, source, kelvaro.Pattern(), workers=0, progress=False)
    if how == "updated molecules":
        # Three molecules become ones that hold the queries, two of them in Kekule form.
        changed = tmp_path / "changed.smi"
        changed.write_text("".join(f"{smi}\t{line.split()[1]}\n" for smi, line in
                                   zip(["C1=CC=C2C(=C1)C=CN2", "c1ccc2[nH]ccc2c1", "O=[N+]([O-])C1=CC=CC=C1"], lines)))
        kelvaro.update(path, changed, progress=False)
    else:
        _damage(path, how)
    with kelvaro.open(path) as db:
        for query in ("c1ccccc1", "[nH]", "[N+](=O)[O-]", "[^2;R]", "[r5]"):
            assert db.substructure(query, threads=2).ids == oracle(stored(path), query, "smarts", False)
        assert db._structure_cache.binary_rows == rows


@pytest.mark.parametrize("query,query_format", QUERIES[:6] + QUERIES[20:23])
def test_sharded_folders_answer_as_one_store(pattern_shards, source, query, query_format):
    with open(source) as handle:
        molecules = [(line.split()[1], line.split()[0]) for line in handle]
    with kelvaro.open(pattern_shards) as db:
        assert db.substructure(query, query_format=query_format, threads=2).ids == oracle(
            molecules, query, query_format, False)


def test_the_screen_rules_out_molecules_by_the_index(pattern_store):
    with kelvaro.open(pattern_store) as db:
        result = db.substructure("c1ccc2[nH]ccc2c1", query_format="smiles")
    assert result.candidates < result.molecules / 4
    assert 0.75 < result.screen_out_rate <= 1.0


def test_max_hits_timeout_and_streaming(pattern_store):
    with kelvaro.open(pattern_store) as db:
        every = db.substructure("c1ccccc1")
        assert len(every) > 50
        first = db.substructure("c1ccccc1", max_hits=7)
        assert first.ids == every.ids[:7] and not first.complete
        assert list(db.iter_substructure("c1ccccc1", threads=1)) == list(every)
        stream = db.iter_substructure("c1ccccc1", max_hits=3)
        assert [next(stream).id for _ in range(3)] == every.ids[:3]
        assert next(stream, None) is None
        late = db.substructure("c1ccccc1", timeout=1e-9)
        assert not late.complete and late.verified == 0 and len(late) == 0


@pytest.mark.parametrize("options,error,message", [
    (dict(max_hits=0), ValueError, "max_hits"),
    (dict(timeout=-1), ValueError, "timeout"),
    (dict(threads=0), ValueError, "threads"),
    (dict(chirality="yes"), TypeError, "chirality"),
    (dict(query_format="inchi"), ValueError, "query_format"),
])
def test_bad_arguments_are_refused(pattern_store, options, error, message):
    with kelvaro.open(pattern_store) as db:
        with pytest.raises(error, match=message):
            db.substructure("c1ccccc1", **options)


@pytest.mark.parametrize("query,message", [("", "empty"), ("c1cc(", "cannot read"), (3, "SMARTS or SMILES")])
def test_bad_queries_are_refused(pattern_store, query, message):
    with kelvaro.open(pattern_store) as db:
        with pytest.raises((ValueError, TypeError), match=message):
            db.substructure(query)


def test_a_store_of_another_fingerprint_says_how_to_build_one(built_db):
    with kelvaro.open(built_db) as db:
        with pytest.raises(kelvaro.KelvaroError, match="--fp pattern"):
            db.substructure("c1ccccc1")
    done = subprocess.run(kelvaro_command() + ["substructure", built_db, "c1ccccc1"], capture_output=True, text=True)
    assert done.returncode == 1 and "kelvaro.Pattern()" in done.stderr


def test_the_command_line_streams_the_hits(pattern_store):
    done = subprocess.run(kelvaro_command() + ["substructure", pattern_store, "[N+](=O)[O-]", "--max-hits", "5"],
                          capture_output=True, text=True, check=True)
    rows = list(csv.DictReader(io.StringIO(done.stdout)))
    assert [r["id"] for r in rows] == oracle(stored(pattern_store), "[N+](=O)[O-]", "smarts", False)[:5]
    assert all(r["smiles"] for r in rows)
