"""Building and changing stores: sources, invalid structures, ids, worker processes, Ctrl-C,
quiet output, append/update/recluster, and the recorded specification read back with h5py."""

from __future__ import annotations

import gzip
import json
import os
import logging

import h5py
import numpy as np
import pytest
from rdkit import Chem

import kelvaro
from conftest import MOLECULES, brute_force, expected_at_least

SPEC = kelvaro.Morgan(radius=2, n_bits=1024)
SMALL = MOLECULES[:40]
BAD = "C1CC(("  # unclosed ring and branch


def contents(path, spec=SPEC):
    """{id: (similarity to benzene rounded, SMILES)} of everything a store holds, via searches."""
    with kelvaro.open(path) as db:
        hits = db.similarity("c1ccccc1", 0.0, smiles=True)
    return {h.id: (h.similarity, h.smiles) for h in hits}


def write_smi(path, rows, id_first=False, header=None):
    text = "" if header is None else header + "\n"
    text += "".join((f"{i}\t{s}\n" if id_first else f"{s} {i}\n") for i, s in rows)
    return write_text(path, text)


def write_text(path, text):
    """Writes text to path, gzipped when the name ends in .gz; returns the path."""
    if str(path).endswith(".gz"):
        with gzip.open(path, "wt") as handle:
            handle.write(text)
    else:
        path.write_text(text)
    return path


def write_sdf(path, rows, field=None):
    blocks = []
    for mid, smi in rows:
        mol = Chem.MolFromSmiles(smi)
        mol.SetProp("_Name", "" if field else mid)
        if field:
            mol.SetProp(field, mid)
        blocks.append(Chem.MolToMolBlock(mol) + (f">  <{field}>\n{mid}\n\n" if field else "") + "$$$$\n")
    return write_text(path, "".join(blocks))


def _canonical(smiles):
    return Chem.MolToSmiles(Chem.MolFromSmiles(smiles))


@pytest.mark.parametrize(
    "name,make,options",
    [
        ("smi, SMILES first", lambda p: write_smi(p / "a.smi", SMALL), {}),
        ("smi, id first", lambda p: write_smi(p / "a.smi", SMALL, id_first=True), {}),
        ("smi.gz with header", lambda p: write_smi(p / "a.smi.gz", SMALL, header="smiles id"), {}),
        ("csv with header", lambda p: (p / "a.csv").write_text(
            "name,smiles,weight\n" + "".join(f"{i},{s},1\n" for i, s in SMALL)) and p / "a.csv", {}),
        ("csv by column names", lambda p: (p / "a.csv").write_text(
            "code;structure\n" + "".join(f"{i};{s}\n" for i, s in SMALL)) and p / "a.csv",
         {"id_column": "code", "smiles_column": "structure", "delimiter": ";"}),
        ("tsv without header", lambda p: (p / "a.tsv").write_text(
            "".join(f"{s}\t{i}\n" for i, s in SMALL)) and p / "a.tsv", {}),
        ("sdf, ids from titles", lambda p: write_sdf(p / "a.sdf", SMALL), {}),
        ("sdf.gz, ids from a field", lambda p: write_sdf(p / "a.sdf.gz", SMALL, field="ID"), {"id_column": "ID"}),
        ("iterable of pairs", lambda p: list(SMALL), {}),
        ("iterable of molecules", lambda p: [_named(i, s) for i, s in SMALL], {}),
    ],
)
def test_every_source_kind_builds_the_same_store(tmp_path, name, make, options):
    source = make(tmp_path)
    report = kelvaro.build(tmp_path / "db.h5", source, SPEC, workers=0, progress=False, **options)
    assert report.molecules == len(SMALL) and report.rejected == 0
    got = contents(tmp_path / "db.h5")
    assert set(got) == {i for i, _ in SMALL}
    reference = brute_force(SPEC, SMALL, "c1ccccc1")
    for mid, (sim, smiles) in got.items():
        assert sim == pytest.approx(float(reference[mid]), abs=1e-6)
        assert _canonical(smiles) == _canonical(dict(SMALL)[mid])


def _named(mid, smiles):
    mol = Chem.MolFromSmiles(smiles)
    mol.SetProp("_Name", mid)
    return mol


def test_records_without_ids_are_numbered_from_one(tmp_path):
    kelvaro.build(tmp_path / "db.h5", [s for _, s in SMALL[:5]], SPEC, workers=0)
    assert set(contents(tmp_path / "db.h5")) == {"1", "2", "3", "4", "5"}


def test_worker_processes_build_the_same_store_as_one_process(tmp_path, smi_file):
    kelvaro.build(tmp_path / "one.h5", smi_file, SPEC, workers=0, chunk_size=17)
    kelvaro.build(tmp_path / "two.h5", smi_file, SPEC, workers=2, chunk_size=17)
    assert contents(tmp_path / "one.h5") == contents(tmp_path / "two.h5")
    assert len(contents(tmp_path / "two.h5")) == len(MOLECULES)


def test_strict_stops_at_the_first_invalid_structure(tmp_path):
    rows = SMALL[:3] + [("broken", BAD)] + SMALL[3:6]
    with pytest.raises(kelvaro.InvalidStructureError, match=r"record 4 \(id 'broken'\)"):
        kelvaro.build(tmp_path / "db.h5", rows, SPEC, workers=0)


@pytest.mark.parametrize("policy", ["report", "ignore"])
def test_report_and_ignore_skip_invalid_structures(tmp_path, caplog, policy):
    rows = SMALL[:3] + [("broken", BAD), ("empty", ""), ("none", None)] + SMALL[3:6]
    caplog.set_level(logging.WARNING, logger="kelvaro")
    report = kelvaro.build(tmp_path / "db.h5", rows, SPEC, workers=0, errors=policy, rejects=tmp_path / "rej.tsv")
    assert report.molecules == 6 and report.rejected == 3
    assert [r.id for r in report.first_rejects] == ["broken", "empty", "none"]
    assert set(contents(tmp_path / "db.h5")) == {i for i, _ in SMALL[:6]}
    lines = (tmp_path / "rej.tsv").read_text().splitlines()
    assert lines[0] == "number\tid\tinput\treason" and [line.split("\t")[1] for line in lines[1:]] == [
        "broken", "empty", "none"]
    logged = [r.getMessage() for r in caplog.records if "not stored" in r.getMessage()]
    assert (len(logged) == 1 and "3 structures" in logged[0]) if policy == "report" else not logged


def test_ids_longer_than_the_store_allows(tmp_path):
    rows = [("short", "CCO"), ("x" * 40, "CCC")]
    with pytest.raises(kelvaro.InvalidStructureError, match="id longer than 15"):
        kelvaro.build(tmp_path / "a.h5", rows, SPEC, workers=0, id_max_chars=15)
    report = kelvaro.build(tmp_path / "b.h5", rows, SPEC, workers=0, id_max_chars=15, errors="report")
    assert report.rejected == 1 and set(contents(tmp_path / "b.h5")) == {"short"}
    # Without id_max_chars the first chunk's longest id sets the capacity.
    kelvaro.build(tmp_path / "c.h5", rows, SPEC, workers=0)
    assert set(contents(tmp_path / "c.h5")) == {"short", "x" * 40}


def test_build_refuses_to_overwrite_unless_asked(tmp_path):
    kelvaro.build(tmp_path / "db.h5", SMALL[:3], SPEC, workers=0)
    with pytest.raises(FileExistsError, match="overwrite"):
        kelvaro.build(tmp_path / "db.h5", SMALL[:5], SPEC, workers=0)
    assert len(contents(tmp_path / "db.h5")) == 3
    kelvaro.build(tmp_path / "db.h5", SMALL[:5], SPEC, workers=0, overwrite=True)
    assert len(contents(tmp_path / "db.h5")) == 5


@pytest.mark.parametrize(
    "kwargs,error,message",
    [
        ({"errors": "loud"}, ValueError, "errors must be one of"),
        ({"cluster_threshold": 1.5}, ValueError, "cluster_threshold"),
        ({"chunk_size": 0}, ValueError, "chunk_size"),
        ({"spec": "morgan"}, TypeError, "fingerprint specification"),
        ({"id_max_chars": 64}, ValueError, "id_max_chars"),
    ],
)
def test_build_argument_errors(tmp_path, kwargs, error, message):
    with pytest.raises(error, match=message):
        kelvaro.build(tmp_path / "db.h5", SMALL[:3], workers=0, **kwargs)


def test_interrupted_build_leaves_the_path_as_it_was(tmp_path):
    def source():
        for n, row in enumerate(SMALL):
            if n == 25:
                raise KeyboardInterrupt
            yield row

    path = tmp_path / "db.h5"
    with pytest.raises(KeyboardInterrupt):
        kelvaro.build(path, source(), SPEC, workers=0, chunk_size=10)
    assert sorted(os.listdir(tmp_path)) == []  # no store, no working file
    # Over an existing store, the interrupted rebuild leaves the old one searchable.
    kelvaro.build(path, SMALL[:20], SPEC, workers=0)
    with pytest.raises(KeyboardInterrupt):
        kelvaro.build(path, source(), SPEC, workers=0, chunk_size=10, overwrite=True)
    assert sorted(os.listdir(tmp_path)) == ["db.h5"]
    with kelvaro.open(path) as db:
        assert db.describe()["molecules"] == 20 and db.describe()["clustered"] is True
    assert set(contents(path)) == {i for i, _ in SMALL[:20]}


def test_layer_prints_nothing_and_logs_the_core_messages(tmp_path, capfd, caplog):
    caplog.set_level(logging.INFO, logger="kelvaro")
    kelvaro.build(tmp_path / "db.h5", SMALL, SPEC, workers=0)
    with kelvaro.open(tmp_path / "db.h5") as db:
        db.similarity("CCO", 0.2, smiles=True)
    out, err = capfd.readouterr()
    assert out == ""
    messages = [r.getMessage() for r in caplog.records if r.name == "kelvaro"]
    assert any("inner clustering" in m for m in messages)


def test_recorded_specification_read_back_with_h5py(tmp_path):
    spec = kelvaro.RDKitPath(max_path=5, n_bits=512)
    kelvaro.build(tmp_path / "db.h5", SMALL[:5], spec, workers=0, cluster_threshold=0.3, info="five")
    with h5py.File(tmp_path / "db.h5", "r") as handle:
        recorded = json.loads(handle.attrs["fp_params"])
        assert handle.attrs["fpSize"] == 512 // 64
        assert handle.attrs["info"] == "five"
        assert handle.attrs["innerClusteringThreshold"] == np.float32(0.3)
    assert recorded["format"] == "kelvaro-fingerprint" and recorded["type"] == "rdkit-path"
    assert recorded["params"]["max_path"] == 5 and recorded["n_bits"] == 512
    assert recorded["kelvaro"] == kelvaro.__version__ and recorded["rdkit"]
    with kelvaro.open(tmp_path / "db.h5") as db:
        assert db.spec == spec
        assert db.describe()["cluster_threshold"] == 0.3


def test_append_update_and_recluster(tmp_path):
    path = tmp_path / "db.h5"
    kelvaro.build(path, SMALL[:20], SPEC, workers=0)
    report = kelvaro.append(path, SMALL[20:30], workers=0)
    assert report.molecules == 10
    assert set(contents(path)) == {i for i, _ in SMALL[:30]}

    # Update: one molecule changes its structure, one new molecule arrives.
    kelvaro.update(path, [(SMALL[0][0], "c1ccccc1"), ("new", "c1ccccc1C")], workers=0)
    got = contents(path)
    assert got[SMALL[0][0]] == (1.0, "c1ccccc1")
    assert "new" in got and len(got) == 31

    with pytest.raises(kelvaro.FingerprintMismatch):
        kelvaro.append(path, SMALL[30:32], kelvaro.Morgan(radius=3), workers=0)
    kelvaro.recluster(path, 0.4)
    with kelvaro.open(path) as db:
        assert db.describe()["cluster_threshold"] == 0.4
        reference = expected_at_least(brute_force(SPEC, SMALL[:30], "c1ccccc1N"), 0.5)
        reference.pop(SMALL[0][0], None)
        updated = brute_force(SPEC, [(SMALL[0][0], "c1ccccc1"), ("new", "c1ccccc1C")], "c1ccccc1N")
        reference.update(expected_at_least(updated, 0.5))
        assert set(db.similarity("c1ccccc1N", 0.5).ids) == set(reference)
    with pytest.raises(ValueError, match="between 0 and 1"):
        kelvaro.recluster(path, 2.0)


def test_plain_module_still_prints_after_the_layer_ran(tmp_path, capfd):
    import kelvaroLib

    kelvaro.build(tmp_path / "db.h5", SMALL[:5], SPEC, workers=0)
    capfd.readouterr()
    store = kelvaroLib.FingerprintStore(str(tmp_path / "db.h5"), mode="a")
    store.redo_clustering_write(0.5)
    store.close()
    out, _ = capfd.readouterr()
    assert "Performing inner clustering" in out


@pytest.mark.parametrize("progress", [True, None, False])
def test_progress_bars_only_when_asked_or_on_a_terminal(tmp_path, capsys, progress):
    pytest.importorskip("tqdm")
    kelvaro.build(tmp_path / "db.h5", SMALL, SPEC, workers=0, progress=progress)
    out, err = capsys.readouterr()
    assert out == ""
    # Off a terminal (as under pytest) the default draws nothing.
    assert ("fingerprinting" in err and "clustering" in err) == bool(progress)


def test_clustering_bar_follows_the_core_progress_events(tmp_path, monkeypatch):
    # The bar is driven by the core's "cluster" events: it ends at every fingerprint clustered,
    # whatever the core's message lines say.
    from kelvaro import _progress

    shown = []

    class Recorder:
        total = None
        n = 0

        def update(self, n=1):
            pass

        def set_postfix_str(self, text):
            pass

        def refresh(self):
            shown.append((self.n, self.total))

        def close(self):
            pass

    def bar(progress, *, desc, unit, total=None):
        return Recorder() if desc == "clustering" else _progress._Silent()

    monkeypatch.setattr(_progress, "bar", bar)
    report = kelvaro.build(tmp_path / "db.h5", SMALL, SPEC, workers=0, progress=True)
    assert shown, "no progress event reached the clustering bar"
    done = [n for n, _ in shown]
    assert done == sorted(done)
    assert shown[-1] == (report.molecules, report.molecules)


def test_molecules_the_store_refuses_are_skipped_one_by_one_under_report(tmp_path):
    # The store refuses an id holding a NUL character; the rest of its chunk must still be stored.
    rows = SMALL[:10] + [("bad\x00id", "CCO")] + SMALL[10:20]
    report = kelvaro.build(tmp_path / "db.h5", rows, SPEC, workers=0, errors="report", chunk_size=8)
    assert report.molecules == 20 and report.rejected == 1
    assert report.first_rejects[0].number == 11 and report.first_rejects[0].id == "bad\x00id"
    assert set(contents(tmp_path / "db.h5")) == {i for i, _ in SMALL[:20]}
    with pytest.raises(ValueError):
        kelvaro.build(tmp_path / "strict.h5", rows, SPEC, workers=0, chunk_size=8)
