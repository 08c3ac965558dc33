"""Fingerprints in and out: FPS files written and read bit for bit (RDKit's FPS hex as the
oracle of the encoding, h5py as the reader of the stored words), stores built from NumPy rows,
foreign fingerprint types searched by fingerprint and by id."""

from __future__ import annotations

import gzip
import random
import subprocess
from fractions import Fraction

import numpy as np
import pytest

import kelvaro
import kelvaroLib
from _data_stores import data_folder
from _store_file import read_store, words_of_bits
from conftest import MOLECULES, kelvaro_command

SPECS = [kelvaro.Morgan(radius=2, n_bits=1024), kelvaro.MACCS(), kelvaro.Morgan(radius=1, n_bits=100),
         kelvaro.AtomPair(n_bits=2048)]


def fps_lines(path):
    opener = gzip.open if str(path).endswith(".gz") else open
    with opener(path, "rt", encoding="utf-8") as handle:
        lines = handle.read().splitlines()
    header = [line for line in lines if line.startswith("#")]
    return header, [tuple(line.split("\t")) for line in lines if not line.startswith("#")]


def stored_words(path):
    store = kelvaroLib.FingerprintStore(str(path), mode="r")
    try:
        ids, words, _ = store.read_fingerprints(0, store.num_mols)
    finally:
        store.close()
    return dict(zip(ids, map(tuple, words.tolist())))


@pytest.mark.parametrize("spec", SPECS, ids=lambda s: s.describe())
@pytest.mark.parametrize("suffix", [".fps", ".fps.gz"])
def test_export_matches_rdkit_and_round_trips(tmp_path, spec, suffix):
    from rdkit import Chem, DataStructs

    molecules = MOLECULES[::3]
    store = tmp_path / "lib.h5"
    kelvaro.build(store, molecules, spec, workers=0, progress=False)
    target = tmp_path / ("out" + suffix)
    assert kelvaro.export_fps(store, target) == len(molecules)
    header, lines = fps_lines(target)
    assert header[0] == "#FPS1" and f"#num_bits={spec.n_bits}" in header
    oracle = {mol_id: DataStructs.BitVectToFPSText(spec.bit_vector(Chem.MolFromSmiles(smi)))
              for mol_id, smi in molecules}
    assert dict((mol_id, text) for text, mol_id in lines) == oracle
    # Back in: the same words, bit for bit, and the type of this package, so SMILES queries work.
    again = tmp_path / "again.h5"
    kelvaro.import_fps(again, target)
    assert stored_words(again) == stored_words(store)
    on_file, _ = read_store(again)
    for mol_id, smi in molecules:
        on_bits = list(spec.bit_vector(Chem.MolFromSmiles(smi)).GetOnBits())
        assert on_file[mol_id][1] == words_of_bits(on_bits, spec.stored_bits)
    with kelvaro.open(again) as db, kelvaro.open(store) as original:
        assert db.spec == spec
        assert db.top_k("CC(=O)Oc1ccccc1C(=O)O", k=5) == original.top_k("CC(=O)Oc1ccccc1C(=O)O", k=5)


def foreign_fps(path, n_bits, rows, type_text="Foreign-FP/2 size=100", extra_header=()):
    """An FPS file written independently of the package: byte j of the hex holds bits 8j..8j+7,
    bit 8j + k under the mask 1 << k."""
    lines = ["#FPS1", f"#num_bits={n_bits}", f"#type={type_text}", "#software=hand/1", *extra_header]
    for mol_id, bits in rows:
        data = bytearray((n_bits + 7) // 8)
        for b in bits:
            data[b // 8] |= 1 << (b % 8)
        lines.append(f"{data.hex()}\t{mol_id}\tignored field")
    path.write_text("\n".join(lines) + "\n")
    return path


def random_rows(n, n_bits, seed=5):
    rng = random.Random(seed)
    return [(f"F{k:03d}", sorted(rng.sample(range(n_bits), rng.randint(0, n_bits // 3)))) for k in range(n)]


def tanimoto(a, b):
    union = len(set(a) | set(b))
    return Fraction(len(set(a) & set(b)), union) if union else Fraction(0)


@pytest.mark.parametrize("n_bits", [100, 64, 166, 512])
def test_foreign_fingerprints_are_stored_and_searched_exactly(tmp_path, n_bits):
    rows = random_rows(120, n_bits)
    source = foreign_fps(tmp_path / "in.fps", n_bits, rows)
    report = kelvaro.import_fps(tmp_path / "lib.h5", source)
    assert report.molecules == len(rows)
    stored_bits = -(-n_bits // 64) * 64
    on_file, _ = read_store(tmp_path / "lib.h5")
    assert {i: w for i, (_, w) in on_file.items()} == {i: words_of_bits(b, stored_bits) for i, b in rows}
    bits_of = dict(rows)
    with kelvaro.open(tmp_path / "lib.h5") as db:
        assert db.spec is None and len(db) == len(rows)
        with pytest.raises(kelvaro.FingerprintMismatch):
            db.top_k("CCO", k=3)
        for mol_id, bits in rows[:6]:
            query = np.zeros(stored_bits, dtype=np.uint8)
            query[bits] = 1
            expected = {i: tanimoto(bits, b) for i, b in rows}
            for mode in kelvaro.MODES:
                by_bits = db.similarity(query, 0.2, mode=mode)
                assert sorted(by_bits.ids) == sorted(i for i, v in expected.items() if v >= Fraction("0.2"))
                assert db.similarity(id=mol_id, threshold=0.2, mode=mode) == by_bits
            assert all(abs(s - float(tanimoto(bits, bits_of[i]))) < 1e-6 for i, s in zip(by_bits.ids, by_bits.similarities))
    # Out again: the same header type and the same lines.
    kelvaro.export_fps(tmp_path / "lib.h5", tmp_path / "out.fps")
    header, lines = fps_lines(tmp_path / "out.fps")
    assert "#type=Foreign-FP/2 size=100" in header and f"#num_bits={n_bits}" in header
    _, given = fps_lines(source)
    assert sorted(lines) == sorted((text, mol_id) for text, mol_id, _ in given)


@pytest.mark.parametrize("dtype", ["uint8", "uint64"])
def test_build_from_numpy_rows(tmp_path, dtype):
    n_bits = 192
    rows = random_rows(50, n_bits, seed=9)
    bits = np.zeros((len(rows), n_bits), dtype=np.uint8)
    for k, (_, on) in enumerate(rows):
        bits[k, on] = 1
    packed = np.packbits(bits, axis=1)
    given = packed if dtype == "uint8" else packed.view(">u8").astype(np.uint64)
    kelvaro.build_from_fingerprints(tmp_path / "lib.h5", [i for i, _ in rows], given, fp_type="mine",
                                    columns={"score": list(range(50)), "tag": [f"t{k}" for k in range(50)]})
    on_file, columns = read_store(tmp_path / "lib.h5")
    assert {i: w for i, (_, w) in on_file.items()} == {i: words_of_bits(b, n_bits) for i, b in rows}
    with kelvaro.open(tmp_path / "lib.h5") as db:
        assert db.columns == [("score", "number"), ("tag", "text")]
        hits = db.top_k(id="F007", k=3, columns=True)
        assert hits.ids[0] == "F007" and hits[0].data == {"score": 7.0, "tag": "t7"}
    with pytest.raises(FileExistsError):
        kelvaro.build_from_fingerprints(tmp_path / "lib.h5", ["x"], packed[:1])


@pytest.mark.parametrize("rows, error", [
    (np.zeros((2, 3), dtype=np.uint16), TypeError),
    (np.zeros(24, dtype=np.uint8), ValueError),
    (np.zeros((2, 5), dtype=np.uint64), kelvaro.FingerprintMismatch),
])
def test_build_from_numpy_rows_errors(tmp_path, rows, error):
    with pytest.raises(error):
        kelvaro.build_from_fingerprints(tmp_path / "x.h5", ["a", "b"], rows, n_bits=192)
    assert not (tmp_path / "x.h5").exists()


@pytest.mark.parametrize("body, message", [
    ("#FPS1\n#num_bits=16\n00zz\ta\n", "line 3: the fingerprint is not hexadecimal"),
    ("#FPS1\n#num_bits=16\n0000\ta\n000000\tb\n", "line 4: the fingerprint has 24 bits"),
    ("#FPS1\n#num_bits=12\n0010\ta\n", "line 3: a bit past #num_bits=12 is set"),
    ("#FPS1\n#num_bits=16\n0000\n", "line 3: expected the fingerprint, a tab and the id"),
    ("#FPS2\n0000\ta\n", "not an FPS file"),
    ("#FPS1\n#num_bits=x\n", "#num_bits is no number"),
])
def test_malformed_fps_files(tmp_path, body, message):
    source = tmp_path / "bad.fps"
    source.write_text(body)
    with pytest.raises(ValueError, match=message):
        kelvaro.import_fps(tmp_path / "lib.h5", source)
    assert not (tmp_path / "lib.h5").exists()


def test_import_extends_a_store_of_the_same_type(tmp_path):
    rows = random_rows(60, 100, seed=3)
    kelvaro.import_fps(tmp_path / "lib.h5", foreign_fps(tmp_path / "a.fps", 100, rows[:40]))
    more = [(f"G{k}", bits) for k, (_, bits) in enumerate(rows[40:])]
    kelvaro.import_fps(tmp_path / "lib.h5", foreign_fps(tmp_path / "b.fps", 100, more))
    on_file, _ = read_store(tmp_path / "lib.h5")
    assert set(on_file) == {i for i, _ in rows[:40]} | {i for i, _ in more}
    assert kelvaro.check(tmp_path / "lib.h5").ok
    with pytest.raises(kelvaro.FingerprintMismatch):
        kelvaro.import_fps(tmp_path / "lib.h5", foreign_fps(tmp_path / "c.fps", 128, random_rows(3, 128)))
    with pytest.raises(kelvaro.FingerprintMismatch):
        kelvaro.import_fps(tmp_path / "lib.h5", foreign_fps(tmp_path / "d.fps", 100, random_rows(3, 100), "Other/1"))
    assert len(read_store(tmp_path / "lib.h5")[0]) == 60


def test_sharded_folder_exports_every_shard(tmp_path):
    folder = data_folder(tmp_path / "folder")
    target = tmp_path / "all.fps"
    assert kelvaro.export_fps(folder, target) == len(MOLECULES)
    kelvaro.import_fps(tmp_path / "one.h5", target)
    with kelvaro.open(folder) as sharded, kelvaro.open(tmp_path / "one.h5") as one:
        for query in ("CCO", "c1ccccc1Cl", "CN1CCN(CC1)C"):
            assert sharded.similarity(query, 0.3) == one.similarity(query, 0.3)


def run(*args):
    return subprocess.run(kelvaro_command() + list(args), capture_output=True, text=True)


def test_cli_import_and_export(tmp_path):
    rows = random_rows(30, 256, seed=4)
    source = foreign_fps(tmp_path / "in.fps", 256, rows)
    result = run("import", str(tmp_path / "lib.h5"), str(source))
    assert result.returncode == 0 and "imported 30 fingerprints" in result.stderr
    out = run("export", str(tmp_path / "lib.h5"))
    assert out.returncode == 0
    lines = [tuple(line.split("\t")) for line in out.stdout.splitlines() if not line.startswith("#")]
    _, given = fps_lines(source)
    assert sorted(lines) == sorted((text, mol_id) for text, mol_id, _ in given)
    hits = run("search", str(tmp_path / "lib.h5"), "--query-id", "F003", "-k", "3")
    assert hits.returncode == 0 and hits.stdout.splitlines()[1].split(",")[:3] == ["F003", "F003", "1.0"]
    folder = tmp_path / "folder"
    folder.mkdir()
    (folder / "kelvaro-shards.json").write_text("{}")
    refused = run("import", str(folder), str(source))
    assert refused.returncode == 2 and "sharded folder" in refused.stderr
