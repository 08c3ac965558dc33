"""Sharded folders that write in segments: each shard's rows of an append or update become a
segment of that shard, deletes become masks, one folder manifest publishes every shard's.

Every search is compared with a brute force over the live molecules (exact single-precision
scores, ties by id); the files are read back with h5py and the manifests as JSON.
"""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
from typing import Dict

import h5py
import numpy as np
import pytest

import kelvaro
from conftest import MOLECULES, kelvaro_command
from kelvaro.arguments import check_metric
from kelvaro.segments import CompactionPolicy
from kelvaro.sharded import shard_of
from test_segments import QUERY_SMILES, brute_force, got

SPEC = kelvaro.Morgan(radius=2, n_bits=1024)
NEVER = CompactionPolicy(enabled=False)
N_SHARDS = 3
METRICS = ("tanimoto", "dice", "tversky")


def metric_of(name: str):
    return check_metric(name, 0.7, 0.3) if name == "tversky" else check_metric(name)


def keywords(name: str) -> Dict[str, object]:
    return {"metric": name, "alpha": 0.7, "beta": 0.3} if name == "tversky" else {"metric": name}


def manifest_of(folder) -> dict:
    with open(os.path.join(folder, "kelvaro-shards.json")) as handle:
        return json.load(handle)


def write_folder(folder) -> Dict[str, str]:
    """A folder of three shards and four writes in segments (an append, updates of base rows
    and of rows of a segment, deletes in bases and segments); returns the live {id: SMILES}."""
    base, added = MOLECULES[:150], MOLECULES[150:200]
    kelvaro.build_sharded(folder, base, SPEC, shards=N_SHARDS, workers=2, progress=False)
    live = dict(base)
    kelvaro.append_sharded(folder, added, segment=True, policy=NEVER, workers=2, progress=False)
    live.update(added)
    # Base rows replaced by other structures, one id new.
    changed = [(mol_id, smiles) for (mol_id, _), (_, smiles) in zip(base[::7], reversed(MOLECULES[200:]))]
    changed.append(("new-1", "CCCCCCCCCCN"))
    kelvaro.update_sharded(folder, changed, policy=NEVER, workers=2, progress=False)
    live.update(changed)
    # Rows of the first segment replaced again.
    again = [(mol_id, "c1ccc2ccccc2c1CCO") for mol_id, _ in added[::9]]
    kelvaro.update_sharded(folder, again, policy=NEVER, workers=2, progress=False)
    live.update(again)
    gone = [mol_id for mol_id, _ in base[3::11] + added[1::8]] + [changed[3][0]]  # an updated row too
    report = kelvaro.delete(folder, gone + ["not-there"], policy=NEVER)
    assert (report.deleted, report.missing) == (len(gone), ["not-there"])
    for mol_id in gone:
        del live[mol_id]
    return live


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    path = tmp_path_factory.mktemp("sharded-segments") / "db"
    return str(path), write_folder(path)


def copy_folder(src: str, tmp_path) -> str:
    dst = str(tmp_path / "copy")
    shutil.copytree(src, dst)
    return dst


def test_the_folder_holds_segments_named_by_its_manifest(folder):
    path, live = folder
    manifest = manifest_of(path)
    assert manifest["version"] == 3 and manifest["segmented"] is True
    assert sum(s["molecules"] for s in manifest["shards"]) == len(live)
    for k, shard in enumerate(manifest["shards"]):
        # No shard file was rewritten: every one is still the build's.
        assert shard["generation"] == 1 and shard["segments"] > 1
        sidecar = os.path.join(path, shard["file"] + ".segments")
        with open(os.path.join(sidecar, f"manifest.g{shard['segments']:06d}.json")) as handle:
            library = json.load(handle)
        named = {s["file"] for s in library["segments"]}
        assert named == {n for n in os.listdir(sidecar) if n.endswith(".h5")}
        held = set()
        masked = set(library["base"]["masked"])
        with h5py.File(os.path.join(path, shard["file"]), "r") as f:
            base_ids = [row["ID"].decode() for row in f["MoleculeDataTable"][()]]
        held.update(set(base_ids) - masked)
        for entry in library["segments"]:
            with h5py.File(os.path.join(sidecar, entry["file"]), "r") as f:
                ids = [row["ID"].decode() for row in f["MoleculeDataTable"][()]]
            assert len(ids) == entry["molecules"] and set(entry["masked"]) <= set(ids)
            assert not (set(ids) - set(entry["masked"])) & held  # an id is live in one file only
            held.update(set(ids) - set(entry["masked"]))
        # Every row sits in the shard its id hashes to.
        assert all(shard_of(mol_id, N_SHARDS) == k for mol_id in held)
        assert len(held) == shard["molecules"]
    assert kelvaro.check(path).ok


@pytest.mark.parametrize("mode", ["memory", "memory-stepped", "disk"])
@pytest.mark.parametrize("metric", METRICS)
def test_searches_equal_the_brute_force(folder, mode, metric):
    path, live = folder
    rule = metric_of(metric)
    with kelvaro.open(path, mode) as db:
        assert len(db) == len(live) and sorted(db.similarity("C", 0.0).ids) == sorted(live)
        for query in QUERY_SMILES:
            for threshold in (0.0, 0.4, 0.7, 1.0):
                assert got(db.similarity(query, threshold, **keywords(metric))) == \
                    brute_force(live, rule, query, threshold, None), (query, threshold)
            for k in (1, 5, 30):
                assert got(db.top_k(query, k, **keywords(metric))) == brute_force(live, rule, query, 0.0, k)
        many = db.top_k_many(QUERY_SMILES, 7, threads=2, **keywords(metric))
        assert [got(h) for h in many] == [brute_force(live, rule, q, 0.0, 7) for q in QUERY_SMILES]
        many = db.similarity_many(QUERY_SMILES, 0.5, threads=2, **keywords(metric))
        assert [got(h) for h in many] == [brute_force(live, rule, q, 0.5, None) for q in QUERY_SMILES]


def test_lookups_see_the_live_rows(folder):
    path, live = folder
    ids = sorted(live)[::5] + ["not-there", MOLECULES[3][0]]  # MOLECULES[3] was deleted
    with kelvaro.open(path) as db:
        assert db.smiles(ids) == [live.get(mol_id, "") for mol_id in ids]
        # A search by stored id takes the live row's fingerprint (an updated id: its new one).
        updated = MOLECULES[7][0]
        assert got(db.top_k(id=updated, k=5)) == brute_force(live, metric_of("tanimoto"), live[updated], 0.0, 5)
        facts = db.describe()
        assert facts["molecules"] == len(live) and facts["segments"] >= N_SHARDS and facts["masked_rows"] > 0


def test_a_compaction_rewrites_each_shard_and_keeps_the_answers(folder, tmp_path):
    path = copy_folder(folder[0], tmp_path)
    live = folder[1]
    report = kelvaro.compact(path, progress=False)
    assert report.molecules == len(live) and report.segments >= N_SHARDS and report.masked > 0
    manifest = manifest_of(path)
    assert all(s["segments"] == 0 and s["generation"] == report.generation for s in manifest["shards"])
    for shard in manifest["shards"]:
        sidecar = os.path.join(path, shard["file"] + ".segments")
        assert not [n for n in os.listdir(sidecar) if n.startswith(("segment.", "manifest."))]
    # The sidecars of the old shard files are gone with them.
    assert sorted(n for n in os.listdir(path) if n.endswith(".segments")) == \
        sorted(s["file"] + ".segments" for s in manifest["shards"])
    with kelvaro.open(path) as db:
        assert sorted(db.similarity("C", 0.0).ids) == sorted(live)
        for query in QUERY_SMILES:
            assert got(db.top_k(query, 9)) == brute_force(live, metric_of("tanimoto"), query, 0.0, 9)
    assert kelvaro.check(path).ok
    # The folder goes on writing in segments.
    kelvaro.append_sharded(path, [("after-1", "CCCCCCO")], policy=NEVER, workers=0, progress=False)
    assert manifest_of(path)["generation"] == report.generation + 1
    with kelvaro.open(path) as db:
        assert "after-1" in db.similarity("CCCCCCO", 1.0).ids and len(db) == len(live) + 1


def test_a_policy_compacts_the_shards_that_pass_it(tmp_path):
    path = tmp_path / "db"
    kelvaro.build_sharded(path, MOLECULES[:60], SPEC, shards=2, workers=0, progress=False)
    policy = CompactionPolicy(max_segments=1, max_fraction=100.0)
    for start in (60, 80):
        kelvaro.append_sharded(path, MOLECULES[start:start + 20], segment=True, policy=policy, workers=0,
                               progress=False)
    manifest = manifest_of(path)
    assert all(s["segments"] <= 1 for s in manifest["shards"])  # each shard's second segment compacted it
    assert any(s["generation"] > 1 for s in manifest["shards"])
    with kelvaro.open(path) as db:
        assert sorted(db.similarity("C", 0.0).ids) == sorted(m for m, _ in MOLECULES[:100])


def test_appending_held_ids_and_no_add_updates(tmp_path):
    path = tmp_path / "db"
    kelvaro.build_sharded(path, MOLECULES[:40], SPEC, shards=2, workers=0, progress=False)
    before = manifest_of(path)
    with pytest.raises(ValueError, match="already holds"):
        kelvaro.append_sharded(path, MOLECULES[35:45], segment=True, policy=NEVER, workers=0, progress=False)
    assert manifest_of(path) == before  # nothing published
    assert not [n for d in os.listdir(path) if d.endswith(".segments")
                for n in os.listdir(os.path.join(path, d)) if n.startswith(("segment.", "manifest."))]
    report = kelvaro.append_sharded(path, MOLECULES[35:45], segment=True, policy=NEVER, errors="report",
                                    workers=0, progress=False)
    assert (report.molecules, report.rejected) == (5, 5)
    report = kelvaro.update_sharded(path, [(MOLECULES[0][0], "CCCCO"), ("unknown-1", "CCO")], add=False,
                                    errors="report", policy=NEVER, workers=0, progress=False)
    assert (report.updated, report.added, report.rejected) == (1, 0, 1)
    with kelvaro.open(path) as db:
        assert len(db) == 45 and db.smiles([MOLECULES[0][0], "unknown-1"]) == ["CCCCO", ""]
    # A folder that writes in segments refuses a write that would rewrite its shards.
    with pytest.raises(kelvaro.KelvaroError, match="segments"):
        kelvaro.append_sharded(path, [("x-1", "CCO")], segment=False)


def test_a_kill_before_the_folder_manifest_leaves_the_previous_generation(folder, tmp_path):
    # What a writer killed between its shard manifests and the folder manifest leaves: a newer
    # segment and shard manifest no folder manifest names. Readers never follow them, and the
    # next writer removes them.
    path = copy_folder(folder[0], tmp_path)
    live = folder[1]
    manifest = manifest_of(path)
    shard = manifest["shards"][0]
    sidecar = os.path.join(path, shard["file"] + ".segments")
    current = os.path.join(sidecar, f"manifest.g{shard['segments']:06d}.json")
    with open(current) as handle:
        library = json.load(handle)
    stray_generation = manifest["generation"] + 1
    first = os.path.join(sidecar, library["segments"][0]["file"])
    stray_segment = os.path.join(sidecar, f"segment.g{stray_generation:06d}.h5")
    shutil.copyfile(first, stray_segment)
    stray = dict(library, generation=stray_generation, base=dict(library["base"], masked=[]),
                 segments=library["segments"] + [dict(library["segments"][0], file=os.path.basename(stray_segment),
                                                      generation=stray_generation, masked=[])])
    with open(os.path.join(sidecar, f"manifest.g{stray_generation:06d}.json"), "w") as handle:
        json.dump(stray, handle)
    with kelvaro.open(path) as db:
        assert sorted(db.similarity("C", 0.0).ids) == sorted(live)
    assert kelvaro.check(path).ok
    kelvaro.delete(path, [sorted(live)[0]], policy=NEVER)
    assert not os.path.exists(stray_segment)
    with kelvaro.open(path) as db:
        assert len(db) == len(live) - 1


def test_readers_keep_their_generation_while_writers_publish(folder, tmp_path):
    path = copy_folder(folder[0], tmp_path)
    live = folder[1]
    with kelvaro.open(path) as db:
        kelvaro.append_sharded(path, [("later-1", "CCCCCCCCS")], policy=NEVER, workers=0, progress=False)
        kelvaro.compact(path, progress=False)
        # The old generation's files stay while this reader holds them.
        assert sorted(db.similarity("C", 0.0).ids) == sorted(live)
    kelvaro.append_sharded(path, [("later-2", "CCCCCCCCCS")], policy=NEVER, workers=0, progress=False)
    manifest = manifest_of(path)
    assert sorted(n for n in os.listdir(path) if n.endswith(".h5")) == sorted(s["file"] for s in manifest["shards"])


@pytest.mark.parametrize("damage, message", [
    ("segment bytes", "is not the file its manifest names"),
    ("folder count", "live molecules, the folder manifest"),
])
def test_check_finds_a_damaged_shard(folder, tmp_path, damage, message):
    path = copy_folder(folder[0], tmp_path)
    manifest = manifest_of(path)
    shard = manifest["shards"][1]
    if damage == "segment bytes":
        sidecar = os.path.join(path, shard["file"] + ".segments")
        segment = sorted(n for n in os.listdir(sidecar) if n.endswith(".h5"))[0]
        with open(os.path.join(sidecar, segment), "r+b") as handle:
            handle.seek(os.path.getsize(os.path.join(sidecar, segment)) // 2)
            handle.write(b"\xff" * 64)
    else:
        shard["molecules"] += 1
        with open(os.path.join(path, "kelvaro-shards.json"), "w") as handle:
            json.dump(manifest, handle)
    report = kelvaro.check(path)
    assert not report.ok and any(message in p for p in report.problems), report.problems
    result = subprocess.run(kelvaro_command() + ["check", path], capture_output=True, text=True)
    assert result.returncode == 1 and message in result.stdout, result.stdout + result.stderr


def test_the_command_line_writes_segments_of_a_folder(tmp_path):
    path = tmp_path / "db"
    kelvaro.build_sharded(path, MOLECULES[:80], SPEC, shards=2, workers=0, progress=False)
    source = tmp_path / "more.smi"
    source.write_text("".join(f"{smi}\t{mid}\n" for mid, smi in MOLECULES[80:110]))
    files = sorted(n for n in os.listdir(path) if n.endswith(".h5"))
    run = lambda *a: subprocess.run(kelvaro_command() + [str(x) for x in a], capture_output=True, text=True)
    result = run("append", path, source, "--segment", "--no-compact", "--workers", "0", "--no-progress")
    assert result.returncode == 0, result.stderr
    assert sorted(n for n in os.listdir(path) if n.endswith(".h5")) == files  # no shard file written
    info = json.loads(run("info", path, "--json").stdout)
    assert (info["molecules"], info["segments"]) == (110, 2)
    assert run("check", path).returncode == 0
    result = run("compact", path)
    assert result.returncode == 0 and "compacted 2 segments" in result.stderr, result.stderr
    info = json.loads(run("info", path, "--json").stdout)
    assert info["molecules"] == 110 and "segments" not in info
    live = dict(MOLECULES[:110])
    with kelvaro.open(path) as db:
        for query in QUERY_SMILES[:3]:
            assert got(db.top_k(query, 6)) == brute_force(live, metric_of("tanimoto"), query, 0.0, 6)


def test_kept_columns_in_segments_of_shards(tmp_path):
    source = tmp_path / "lib.csv"
    rows = MOLECULES[:60]
    source.write_text("id,smiles,mw,label\n" +
                      "".join(f"{mid},{smi},{i}.5,L{i}\n" for i, (mid, smi) in enumerate(rows)))
    path = tmp_path / "db"
    kelvaro.build_sharded(path, source, SPEC, shards=2, keep_columns=["mw", "label"], workers=0, progress=False)
    more = tmp_path / "more.csv"
    more.write_text("id,smiles,mw,label\n" + "".join(f"{mid},{smi},{100 + i},N{i}\n"
                                                  for i, (mid, smi) in enumerate(MOLECULES[60:70])))
    kelvaro.append_sharded(path, more, segment=True, policy=NEVER, workers=0, progress=False)
    # An update that gives only mw: the label stays.
    changed = tmp_path / "changed.csv"
    changed.write_text(f"id,smiles,mw\n{rows[0][0]},CCCCO,-1\n{MOLECULES[61][0]},CCCCN,-2\n")
    kelvaro.update_sharded(path, changed, keep_columns=["mw"], policy=NEVER, workers=0, progress=False)
    expected = {mid: {"mw": i + 0.5, "label": f"L{i}"} for i, (mid, _) in enumerate(rows)}
    expected.update({mid: {"mw": float(100 + i), "label": f"N{i}"} for i, (mid, _) in enumerate(MOLECULES[60:70])})
    expected[rows[0][0]]["mw"] = -1.0
    expected[MOLECULES[61][0]]["mw"] = -2.0
    with kelvaro.open(path) as db:
        ids = sorted(expected)
        assert db.data(ids) == [expected[i] for i in ids]
        hits = db.similarity("CCCCO", 1.0, columns=["mw", "label"])
        assert rows[0][0] in hits.ids
    kelvaro.compact(path, progress=False)
    with kelvaro.open(path) as db:
        assert db.data(sorted(expected)) == [expected[i] for i in sorted(expected)]
    assert kelvaro.check(path).ok


KILL_SCRIPT = """
import os, sys
import kelvaro
import kelvaro.sharded.segments as writes

target, step = sys.argv[1], sys.argv[2]
calls = {}

def dying(name, at):
    real = getattr(writes, name)
    def call(*args, **kwargs):
        calls[name] = calls.get(name, 0) + 1
        if calls[name] == at:
            os._exit(0)  # no clean-up runs: what a SIGKILL leaves
        return real(*args, **kwargs)
    setattr(writes, name, call)

points = {"segments written": ("write_library_manifest", 1), "one shard manifest": ("write_library_manifest", 2),
          "shard manifests": ("write_manifest", 1), "folder manifest": ("remove_leftovers", 2)}
dying(*points[step])
kelvaro.append_sharded(target, [(f"kill-{i}", "C" * (i + 2) + "O") for i in range(12)], policy=kelvaro.CompactionPolicy(enabled=False), workers=0, progress=False)
os._exit(3)  # the step was not reached
"""


@pytest.mark.parametrize("step, published", [("segments written", False), ("one shard manifest", False),
                                             ("shard manifests", False), ("folder manifest", True)])
def test_a_write_killed_at_each_step_leaves_one_generation(folder, tmp_path, step, published):
    # The publish order: segments, each shard's manifest, the folder manifest (the commit point),
    # the removal of what it no longer names. A writer dying after any step leaves the generation
    # before the folder manifest's rename or the one after it, never a mix.
    path = copy_folder(folder[0], tmp_path)
    live = dict(folder[1])
    added = {f"kill-{i}": "C" * (i + 2) + "O" for i in range(12)}
    assert len({shard_of(mol_id, N_SHARDS) for mol_id in added}) == N_SHARDS  # every shard takes some
    result = subprocess.run([sys.executable, "-c", KILL_SCRIPT, path, step], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    if published:
        live.update(added)
    with kelvaro.open(path) as db:
        assert sorted(db.similarity("C", 0.0).ids) == sorted(live)
        for query in QUERY_SMILES[:2] + ["CCCCCO"]:
            assert got(db.top_k(query, 6)) == brute_force(live, metric_of("tanimoto"), query, 0.0, 6)
    assert kelvaro.check(path).ok
    # The next writer removes what the dead one left.
    kelvaro.delete(path, [sorted(live)[0]], policy=NEVER)
    manifest = manifest_of(path)
    for shard in manifest["shards"]:
        sidecar = os.path.join(path, shard["file"] + ".segments")
        with open(os.path.join(sidecar, f"manifest.g{shard['segments']:06d}.json")) as handle:
            named = {s["file"] for s in json.load(handle)["segments"]}
        assert {n for n in os.listdir(sidecar) if n.endswith(".h5")} == named
        assert [n for n in os.listdir(sidecar) if n.startswith("manifest.")] == \
            [f"manifest.g{shard['segments']:06d}.json"]


def graph_of(graph) -> Dict[str, list]:
    """{row id: [(neighbour id, similarity)] best first, ties by id} of a neighbour graph."""
    matrix = graph.matrix.tocsr()
    out = {}
    for row, mol_id in enumerate(graph.ids):
        start, end = matrix.indptr[row], matrix.indptr[row + 1]
        pairs = [(graph.ids[c], np.float32(v)) for c, v in zip(matrix.indices[start:end], matrix.data[start:end])]
        out[mol_id] = sorted(pairs, key=lambda h: (-h[1], h[0]))
    return out


@pytest.mark.parametrize("options", [dict(threshold=0.4), dict(threshold=0.0, k=3)])
def test_neighbours_of_a_folder_with_segments_equal_the_brute_force(folder, options):
    path, live = folder
    rule = metric_of("tanimoto")
    with kelvaro.open(path) as db:
        ids = db.ids()
        graph = db.neighbours(**options, threads=2)
    assert sorted(ids) == sorted(live) and graph.ids == ids
    expected = {}
    for mol_id in ids:
        others = [hit for hit in brute_force(live, rule, live[mol_id], options["threshold"], None) if hit[0] != mol_id]
        expected[mol_id] = others if options.get("k") is None else others[:options["k"]]
    assert graph_of(graph) == expected

