"""Deleting molecules by id: one store and a sharded folder, the API and the command line.
Deleted molecules never come back in any search mode (brute force over the remaining rows),
the file holds exactly the rest (read with h5py), the store stays clean, and unknown ids are
reported (strict: nothing deleted)."""

from __future__ import annotations

import hashlib
import os
import pathlib
import subprocess

import pytest

import kelvaro
from _data_stores import SPEC, data_folder, data_store, truth
from _store_file import read_store
from conftest import MOLECULES, QUERIES, brute_force, expected_at_least, kelvaro_command

GONE = ["M0000", "M0001", "M0507", "P0113", "P1213", "M0912"]
# Every molecule of one scaffold: its bins and clusters lose many members at once.
GONE_SCAFFOLD = [mol_id for mol_id, _ in MOLECULES if mol_id.startswith("M03")]


def listing(folder):
    """The folder's entries but the writers' lock file."""
    return sorted(name for name in os.listdir(folder) if name != kelvaro.sharded.LOCK_NAME)


def make(where, tmp_path):
    return data_store(tmp_path / "lib.h5") if where == "store" else data_folder(tmp_path / "folder")


def store_files(path):
    if os.path.isdir(path):
        return [os.path.join(path, s.file) for s in kelvaro.sharded.read_manifest(path).shards]
    return [path]


def assert_searches_match_remaining(path, remaining):
    for mode in kelvaro.MODES:
        with kelvaro.open(path, mode=mode) as db:
            assert len(db) == len(remaining)
            for _, query in QUERIES:
                reference = brute_force(SPEC, remaining, query)
                for threshold in (0.0, 0.35, 0.7):
                    hits = db.similarity(query, threshold, columns=["vendor"])
                    expected = expected_at_least(reference, threshold)
                    assert sorted(hits.ids) == sorted(expected), (mode, query, threshold)
                    assert all(hit.data == {"vendor": truth(hit.id)["vendor"]} for hit in hits)
                ranked = sorted(reference.items(), key=lambda kv: (-kv[1], kv[0]))
                top = db.top_k(query, k=8)
                assert [float(s) for s in top.similarities] == pytest.approx([float(v) for _, v in ranked[:8]])


@pytest.mark.parametrize("where", ["store", "sharded"])
@pytest.mark.parametrize("gone", [GONE, GONE_SCAFFOLD, [mol_id for mol_id, _ in MOLECULES[:-3]]])
def test_deleted_molecules_never_come_back(tmp_path, where, gone):
    path = make(where, tmp_path)
    report = kelvaro.delete(path, gone + ["not-there", gone[0]])
    assert report.deleted == len(gone) and report.missing == ["not-there"]
    remaining = [(i, s) for i, s in MOLECULES if i not in set(gone)]
    assert_searches_match_remaining(path, remaining)
    held = {}
    for file in store_files(path):
        molecules, columns = read_store(file)
        held.update(molecules)
        assert kelvaro.check(file).ok
        ids = list(molecules)
        assert columns["vendor"] == [truth(i)["vendor"] for i in ids]  # the columns closed their gaps too
    assert set(held) == {i for i, _ in remaining}
    assert all(held[i][0] == s for i, s in remaining)


@pytest.mark.parametrize("where", ["store", "sharded"])
def test_open_database_delete_reopens(tmp_path, where):
    path = make(where, tmp_path)
    with kelvaro.open(path, mode="memory") as db:
        before = db.top_k("c1ccccc1C", k=3)
        result = db.delete([before.ids[0], "unknown"])
        assert result.missing == ["unknown"] and result.deleted == 1
        assert len(db) == len(MOLECULES) - 1
        after = db.top_k("c1ccccc1C", k=3)
        assert before.ids[0] not in after.ids and after.ids[:2] == before.ids[1:3]
        with pytest.raises(kelvaro.UnknownIdError):
            db.top_k(id=before.ids[0])


@pytest.mark.parametrize("where", ["store", "sharded"])
def test_strict_deletes_nothing_when_an_id_is_unknown(tmp_path, where):
    path = make(where, tmp_path)
    before = {f: hashlib.sha256(pathlib.Path(f).read_bytes()).hexdigest() for f in store_files(path)}
    with pytest.raises(kelvaro.UnknownIdError) as info:
        kelvaro.delete(path, ["M0000", "ghost"], errors="strict")
    assert info.value.ids == ["ghost"]
    assert {f: hashlib.sha256(pathlib.Path(f).read_bytes()).hexdigest() for f in store_files(path)} == before
    with kelvaro.open(path) as db:
        assert len(db) == len(MOLECULES) and db.top_k(id="M0000", k=1).ids == ["M0000"]
    if where == "sharded":
        assert listing(path) == sorted([os.path.basename(f) for f in before] + ["kelvaro-shards.json"])


def test_sharded_delete_is_one_generation(tmp_path):
    path = make("sharded", tmp_path)
    manifest = kelvaro.sharded.read_manifest(path)
    touched = {kelvaro.sharded.shard_of("M0000", manifest.n_shards)}
    kelvaro.delete(path, ["M0000", "ghost"])
    after = kelvaro.sharded.read_manifest(path)
    assert after.generation == manifest.generation + 1
    for k, (old, new) in enumerate(zip(manifest.shards, after.shards)):
        assert (old.file != new.file) == (k in touched)
        assert new.molecules == old.molecules - (k in touched)
    assert listing(path) == sorted([s.file for s in after.shards] + ["kelvaro-shards.json"])
    # Nothing held: no new generation.
    assert kelvaro.delete(path, ["ghost"]).missing == ["ghost"]
    assert kelvaro.sharded.read_manifest(path).generation == after.generation


@pytest.mark.parametrize("ids, error", [("M0000", TypeError), ([1], TypeError)])
def test_delete_argument_errors(tmp_path, ids, error):
    path = data_store(tmp_path / "lib.h5")
    with pytest.raises(error):
        kelvaro.delete(path, ids)
    with pytest.raises(ValueError):
        kelvaro.delete(path, ["M0000"], errors="sometimes")


def test_deleted_id_may_come_back(tmp_path):
    path = data_store(tmp_path / "lib.h5")
    kelvaro.delete(path, ["M0000"])
    kelvaro.append(path, [("M0000", "CCCCCCCCCCO")], workers=0, progress=False)
    with kelvaro.open(path) as db:
        assert db.top_k("CCCCCCCCCCO", k=1).ids == ["M0000"]
        assert db.smiles(["M0000"]) == ["CCCCCCCCCCO"]


# ------------------------------------------------------------------------------------- command line


def run(*args):
    return subprocess.run(kelvaro_command() + list(args), capture_output=True, text=True)


@pytest.mark.parametrize("where", ["store", "sharded"])
@pytest.mark.parametrize("errors, status", [("report", 0), ("ignore", 0), ("strict", 1)])
def test_cli_delete(tmp_path, where, errors, status):
    path = make(where, tmp_path)
    ids_file = tmp_path / "ids.txt"
    ids_file.write_text("M0000\n\nP0113\nghost1\n")
    result = run("delete", path, str(ids_file), "--id", "M0507", "--id", "ghost2", "--errors", errors)
    assert result.returncode == status, result.stderr
    with kelvaro.open(path) as db:
        deleted = status == 0
        assert len(db) == len(MOLECULES) - (3 if deleted else 0)
    if errors == "report":
        assert "2 ids not found: ghost1, ghost2" in result.stderr and "deleted 3 molecules" in result.stderr
    elif errors == "ignore":
        assert "not found" not in result.stderr
    else:
        assert "ghost1" in result.stderr and "nothing was deleted" in result.stderr


def test_cli_delete_needs_ids(tmp_path):
    path = data_store(tmp_path / "lib.h5")
    result = run("delete", path)
    assert result.returncode == 2 and "--id" in result.stderr
