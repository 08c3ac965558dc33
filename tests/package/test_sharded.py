"""Sharded databases on one machine: partitioning, manifest, build, search equal to one store,
append and update routed to the right shard, command line and errors."""

from __future__ import annotations

import json
import os
import subprocess
import sys

import h5py
import pytest

import kelvaro
from _shard_data import KS, SHARD_QUERIES, SPEC, THRESHOLDS, TIED_SMILES, mols, one_store, records  # noqa: F401
from conftest import brute_force, kelvaro_command
from kelvaro import sharded

N_SHARDS = 3


@pytest.fixture(scope="module")
def shard_folder(tmp_path_factory, mols):
    folder = tmp_path_factory.mktemp("sharded") / "db"
    report = kelvaro.build_sharded(folder, mols, SPEC, shards=N_SHARDS, workers=2)
    assert report.molecules == len(mols)
    return str(folder)


def canonical_top_k(mols, smiles, k, threshold=0.0):
    """(id, exact similarity) of the k best by similarity, then id: one sorted store's answer."""
    reference = brute_force(SPEC, mols, smiles)
    kept = [(mid, v) for mid, v in reference.items() if v >= threshold]
    kept.sort(key=lambda item: (-item[1], item[0]))
    return kept[:k]


# ---------------------------------------------------------------------------------- partitioning


def test_shard_of_is_a_fixed_function_of_the_id_bytes():
    # Values pinned: a change of the rule would send existing ids to other shards.
    assert [sharded.shard_of(i, 7) for i in ("M0000", "aspirin", "Ω-42", "")] == [
        sharded.shard_of(i, 7) for i in ("M0000", "aspirin", "Ω-42", "")
    ]
    code = "from kelvaro.sharded import shard_of; print([shard_of(i, 1000) for i in ('M0000', 'aspirin', 'Ω-42')])"
    runs = {
        subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                       env={**os.environ, "PYTHONHASHSEED": seed}).stdout
        for seed in ("1", "2")
    }
    assert runs == {str([sharded.shard_of(i, 1000) for i in ("M0000", "aspirin", "Ω-42")]) + "\n"}
    import hashlib

    digest = hashlib.blake2b("aspirin".encode("utf-8"), digest_size=8).digest()
    assert sharded.shard_of("aspirin", 1000) == int.from_bytes(digest, "big") % 1000


def test_shard_of_spreads_ids_and_refuses_zero_shards():
    counts = [0] * 8
    for i in range(4000):
        counts[sharded.shard_of(f"ID{i}", 8)] += 1
    assert min(counts) > 400  # 500 expected per shard
    assert {sharded.shard_of("x", 1)} == {0}
    with pytest.raises(ValueError, match="at least 1"):
        sharded.shard_of("x", 0)


# ---------------------------------------------------------------------------------- build and manifest


def test_every_id_sits_in_the_shard_its_hash_names_and_in_no_other(shard_folder, mols):
    manifest = sharded.read_manifest(shard_folder)
    assert manifest.n_shards == N_SHARDS
    seen = {}
    for k, info in enumerate(manifest.shards):
        with h5py.File(os.path.join(shard_folder, info.file), "r") as handle:
            ids = [row["ID"].decode()
                   for row in handle["MoleculeDataTable"][()]]
        assert len(ids) == info.molecules
        for mol_id in ids:
            assert mol_id not in seen, f"{mol_id} in shards {seen.get(mol_id)} and {k}"
            seen[mol_id] = k
            assert sharded.shard_of(mol_id, N_SHARDS) == k
    assert set(seen) == {mid for mid, _ in mols}


def test_manifest_records_the_spec_the_rule_and_the_counts(shard_folder, mols):
    with open(os.path.join(shard_folder, sharded.MANIFEST_NAME)) as handle:
        data = json.load(handle)
    assert data["format"] == "kelvaro-sharded" and data["version"] == 2
    assert data["partition"] == {"rule": sharded.PARTITION_RULE, "shards": N_SHARDS}
    assert kelvaro.spec_from_json(data["fp_params"]) == SPEC
    assert sum(s["molecules"] for s in data["shards"]) == len(mols)
    # Generation 1: every shard file of the build carries it in its name and its entry.
    assert data["generation"] == 1 and len(data["folder_id"]) == 32
    assert [s["file"] for s in data["shards"]] == [f"shard-{k:04d}.g000001.h5" for k in range(N_SHARDS)]
    assert [s["generation"] for s in data["shards"]] == [1] * N_SHARDS
    # No work files are left behind; the writer lock file stays (only its flock matters).
    assert sorted(os.listdir(shard_folder)) == sorted([sharded.MANIFEST_NAME, sharded.LOCK_NAME]
                                                      + [s["file"] for s in data["shards"]])


def test_each_shard_is_an_ordinary_store(shard_folder, mols):
    manifest = sharded.read_manifest(shard_folder)
    path = os.path.join(shard_folder, manifest.shards[0].file)
    with kelvaro.open(path) as db:
        assert isinstance(db, kelvaro.Database)
        assert len(db) == manifest.shards[0].molecules
        assert db.spec == SPEC
        hits = db.similarity(SHARD_QUERIES[0], 0.0)
        assert {sharded.shard_of(i, N_SHARDS) for i in hits.ids} == {0}


def test_a_path_source_and_an_iterable_give_the_same_shards(tmp_path, shard_folder, mols):
    src = tmp_path / "mols.smi"
    src.write_text("".join(f"{smi}\t{mid}\n" for mid, smi in mols))
    report = kelvaro.build_sharded(tmp_path / "from_file", src, SPEC, shards=N_SHARDS, workers=1)
    assert [r.molecules for r in report.shards] == [s.molecules for s in sharded.read_manifest(shard_folder).shards]


@pytest.mark.parametrize("bad, error, message", [
    (dict(shards=0), ValueError, "at least 1"),
    (dict(shards=2, spec="morgan"), TypeError, "fingerprint specification"),
    (dict(shards=2, errors="loud"), ValueError, "errors must be"),
])
def test_build_refuses_bad_arguments(tmp_path, mols, bad, error, message):
    args = dict(spec=SPEC)
    args.update(bad)
    with pytest.raises(error, match=message):
        kelvaro.build_sharded(tmp_path / "db", mols, **args)


def test_build_does_not_overwrite_without_being_asked_and_not_foreign_files(tmp_path, mols):
    folder = tmp_path / "db"
    kelvaro.build_sharded(folder, mols[:50], SPEC, shards=2, workers=1)
    with pytest.raises(FileExistsError, match="overwrite"):
        kelvaro.build_sharded(folder, mols[:60], SPEC, shards=2, workers=1)
    kelvaro.build_sharded(folder, mols[:60], SPEC, shards=3, workers=1, overwrite=True)
    # Three generation-2 shard files, the manifest and the lock file: the old generation is gone.
    assert sharded.read_manifest(folder).num_mols == 60 and len(os.listdir(folder)) == 5
    assert sorted(n for n in os.listdir(folder) if n.startswith("shard-")) == [
        f"shard-{k:04d}.g000002.h5" for k in range(3)]
    (tmp_path / "other").mkdir()
    (tmp_path / "other" / "notes.txt").write_text("mine")
    with pytest.raises(FileExistsError, match="not part of a sharded database"):
        kelvaro.build_sharded(tmp_path / "other", mols[:10], SPEC, shards=2, overwrite=True)
    assert (tmp_path / "other" / "notes.txt").read_text() == "mine"


def test_bad_structures_follow_the_error_policy_and_name_nothing_built(tmp_path, mols):
    bad = mols[:40] + [("BAD1", "C1CC"), ("BAD2", "not a smiles")]
    with pytest.raises(kelvaro.InvalidStructureError, match="BAD"):
        kelvaro.build_sharded(tmp_path / "strict", bad, SPEC, shards=2, workers=2)
    # A failed build leaves no manifest: the folder does not open as a database.
    with pytest.raises(kelvaro.KelvaroError, match="did not finish"):
        kelvaro.open(tmp_path / "strict")
    rejects = tmp_path / "rejects.tsv"
    report = kelvaro.build_sharded(tmp_path / "report", bad, SPEC, shards=2, workers=2, errors="report",
                                   rejects=rejects)
    assert (report.molecules, report.rejected) == (40, 2)
    lines = rejects.read_text().splitlines()
    assert lines[0].split("\t")[:2] == ["number", "id"] and sorted(l.split("\t")[1] for l in lines[1:]) == ["BAD1", "BAD2"]
    assert [n for n in os.listdir(tmp_path / "report") if n.startswith(".")] == [sharded.LOCK_NAME]


def test_manifest_is_replaced_whole_and_checked_when_read(tmp_path, shard_folder):
    manifest = sharded.read_manifest(shard_folder)
    folder = tmp_path / "m"
    folder.mkdir()
    sharded.write_manifest(folder, manifest)
    assert sharded.read_manifest(folder) == manifest
    assert os.listdir(folder) == [sharded.MANIFEST_NAME]  # the temporary file is gone
    text = (folder / sharded.MANIFEST_NAME).read_text()
    broken = {
        "not json": "{",
        "other format": text.replace("kelvaro-sharded", "something-else"),
        "newer version": text.replace('"version": 2', '"version": 99'),
        "unknown rule": text.replace(sharded.PARTITION_RULE, "python-hash"),
        "escaping file": text.replace(f'"{manifest.shards[0].file}"', f'"../{manifest.shards[0].file}"'),
        "same file twice": text.replace(f'"{manifest.shards[1].file}"', f'"{manifest.shards[0].file}"'),
        "no folder id": text.replace(f'"{manifest.folder_id}"', "null"),
        "shard newer than the folder": json.dumps({**json.loads(text), "shards": [
            {**entry, "generation": 7} for entry in json.loads(text)["shards"]]}),
        "count mismatch": text.replace(f'"shards": {N_SHARDS}', '"shards": 5'),
    }
    for what, content in broken.items():
        (folder / sharded.MANIFEST_NAME).write_text(content)
        with pytest.raises(kelvaro.KelvaroError, match="not a valid kelvaro shard manifest"):
            sharded.read_manifest(folder)


# ---------------------------------------------------------------------------------- searching


@pytest.mark.parametrize("mode", kelvaro.MODES)
def test_threshold_searches_equal_one_store(one_store, shard_folder, mode):
    with kelvaro.open(one_store, mode) as one, kelvaro.open(shard_folder, mode) as many:
        assert isinstance(many, kelvaro.ShardedDatabase) and len(many) == len(one)
        for threshold in THRESHOLDS:
            expected = [records(h) for h in one.similarity_many(SHARD_QUERIES, threshold, threads=1)]
            assert [records(h) for h in many.similarity_many(SHARD_QUERIES, threshold)] == expected
            assert [records(many.similarity(q, threshold)) for q in SHARD_QUERIES] == expected
            assert any(expected), "the cases must find something"


@pytest.mark.parametrize("mode", kelvaro.MODES)
def test_top_k_equals_one_sorted_store_ties_included(one_store, shard_folder, mols, mode):
    with kelvaro.open(one_store, mode) as one, kelvaro.open(shard_folder, mode) as many:
        for k in KS:
            for threshold in (0.0, 0.5):
                got_many = many.top_k_many(SHARD_QUERIES, k, threshold, threads=2)
                got_one = one.top_k_many(SHARD_QUERIES, k, threshold, threads=1)
                for q, a, b in zip(SHARD_QUERIES, got_many, got_one):
                    reference = canonical_top_k(mols, q, k, threshold)
                    assert a.ids == [mid for mid, _ in reference], (q, k, threshold)
                    assert a.similarities == pytest.approx([float(v) for _, v in reference], abs=1e-6)
                    assert a.similarities == b.similarities
                    assert records(many.top_k(q, k, threshold)) == records(a)


@pytest.mark.parametrize("threads", [1, 2, 3])
def test_the_threads_argument_bounds_how_many_searches_run_at_once(one_store, shard_folder, monkeypatch, threads):
    import threading
    import time

    from kelvaro import _core

    lock = threading.Lock()
    state = {"running": 0, "most": 0, "threads": set(), "inner": set()}
    original = _core.search_shards

    def recording(engines, rows, thresholds, limit, inner, *coefficient):
        with lock:
            state["running"] += inner
            state["most"] = max(state["most"], state["running"])
            state["threads"].add(threading.get_ident())
            state["inner"].add(inner)
        try:
            time.sleep(0.05)  # let calls overlap when they may
            return original(engines, rows, thresholds, limit, inner, *coefficient)
        finally:
            with lock:
                state["running"] -= inner

    monkeypatch.setattr(_core, "search_shards", recording)
    queries = SHARD_QUERIES * 3
    with kelvaro.open(one_store) as one, kelvaro.open(shard_folder, threads=2) as many:
        assert [records(h) for h in many.top_k_many(queries, 5, threads=threads)] == \
            [records(h) for h in one.top_k_many(queries, 5, threads=1)]
        # Slices of a batch are searched one thread each; the threads of the core count too.
        assert state["most"] <= threads and state["inner"] == {1}
        if threads == 1:
            assert state["threads"] == {threading.get_ident()}
        else:
            assert state["most"] > 1
        with pytest.raises(ValueError, match="threads"):
            many.similarity_many(queries, 0.5, threads=0)
        # One query: a single call, its shards shared by the database's threads inside the core.
        state["inner"].clear()
        assert records(many.top_k(queries[0], 5)) == records(one.top_k(queries[0], 5))
        assert state["inner"] == {2}


@pytest.mark.parametrize("threads", [1, 2])
def test_a_shard_failing_during_a_search_raises_an_error_that_names_it(shard_folder, monkeypatch, threads):
    original = sharded._LocalShards.engine
    closed = {}

    def engine(self, shard, mode):
        if shard != 1:
            return original(self, shard, mode)
        if mode not in closed:  # an engine whose store went away under it
            closed[mode] = kelvaro._core.kelvaroLib.FPSearchEngineBase(self.paths[1], mode)
            closed[mode].close()
        return closed[mode]

    monkeypatch.setattr(sharded._LocalShards, "engine", engine)
    with kelvaro.open(shard_folder, threads=2) as db:
        for call in (lambda: db.similarity("CCO", 0.2), lambda: db.top_k_many(SHARD_QUERIES, 3, threads=threads),
                     lambda: db.top_k("CCO", 3, mode="disk")):
            with pytest.raises(kelvaro.ShardError, match="shard 1 .*closed") as caught:
                call()
            assert caught.value.shard == 1


def test_top_k_merge_takes_the_best_of_the_shards_lists_ties_by_id():
    assert sharded.merge_top_k([[("a", 1.0), ("c", 0.5)], [("b", 0.5)]], 2) == [("a", 1.0), ("b", 0.5)]
    assert sharded.merge_top_k([[("a", 1.0), ("b", 0.5)], [("c", 0.5)]], 2) == [("a", 1.0), ("b", 0.5)]
    assert sharded.merge_top_k([[("e", 0.9), ("f", 0.4)], [("a", 1.0), ("c", 0.5)]], 3) == [
        ("a", 1.0), ("e", 0.9), ("c", 0.5)]
    assert sharded.merge_top_k([[("x", 0.3)], []], 5) == [("x", 0.3)]
    assert sharded.merge_threshold([[("b", 0.5)], [("a", 0.5), ("c", 0.7)]]) == [("c", 0.7), ("a", 0.5), ("b", 0.5)]


@pytest.mark.parametrize("threshold", [0.0, 0.3, 0.5])
def test_merged_k_best_of_the_shards_is_the_collections_ties_included(threshold):
    import random

    rng = random.Random(11)
    for case in range(300):
        n_shards = rng.randint(1, 5)
        levels = [1.0, 0.75, 0.5, 0.5, 0.25] if case % 2 else [round(rng.random(), 2) for _ in range(6)]
        shards = [[(f"M{rng.randrange(1000):03d}{s}", rng.choice(levels)) for _ in range(rng.randint(0, 12))]
                  for s in range(n_shards)]
        k = rng.randint(1, 15)
        reaching = lambda pairs: sorted((p for p in pairs if p[1] >= threshold), key=lambda p: (-p[1], p[0]))  # noqa: E731
        everything = reaching(p for shard in shards for p in shard)
        # What each store returns: its own k best, ties by id.
        got = sharded.merge_queries([[reaching(shard)[:k] for shard in shards]], k)[0]
        assert got == everything[:k], (case, shards, k)
        assert sharded.merge_queries([[reaching(shard) for shard in shards]], sharded.ALL_HITS)[0] == everything


@pytest.mark.parametrize("threads", [1, 2])
def test_a_floor_on_a_tie_keeps_every_tied_molecule_of_the_later_shards(one_store, shard_folder, mols, threads):
    # 25 copies of one structure spread over the shards: the first shard searched fills k=5 at
    # similarity 1.0, so the later ones are searched with a floor of exactly 1.0, inclusive, and
    # the answer is the 5 smallest ids of all shards.
    query = sharded_tie = TIED_SMILES[0]
    expected = canonical_top_k(mols, sharded_tie, 5)
    assert [v for _, v in expected] == [1] * 5
    with kelvaro.open(shard_folder, threads=threads) as many:
        for mode in ("memory", "memory-stepped", "disk"):
            assert records(many.top_k(query, 5, mode=mode)) == [(mid, float(v)) for mid, v in expected]
            batch = many.top_k_many([query, "CCO", query], 5, threads=threads, mode=mode)
            assert [records(h) for h in batch][0] == [(mid, float(v)) for mid, v in expected] == records(batch[2])


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("sharded_db", [True, False])
def test_the_first_bad_query_of_a_batch_is_the_one_reported(one_store, shard_folder, threads, sharded_db):
    queries = ["CCO"] * 20 + ["C1CC"] + ["CCN"] * 20 + ["C(C"] + ["CCO"] * 5
    with kelvaro.open(shard_folder if sharded_db else one_store) as db:
        for call in (lambda: db.top_k_many(queries, 3, threads=threads),
                     lambda: db.similarity_many(queries, 0.5, threads=threads)):
            with pytest.raises(ValueError, match=r"'C1CC'"):
                call()


def test_smiles_exports_and_query_forms_work_as_for_one_store(one_store, shard_folder):
    query = SHARD_QUERIES[0]
    with kelvaro.open(one_store) as one, kelvaro.open(shard_folder, threads=2) as many:
        hits = many.similarity(query, 0.3, smiles=True)
        assert hits.smiles == one.similarity(query, 0.3, smiles=True).smiles and all(hits.smiles)
        assert [h.to_records() for h in many.top_k_many(SHARD_QUERIES, 3, smiles=True)] == \
            [h.to_records() for h in one.top_k_many(SHARD_QUERIES, 3, smiles=True)]
        assert hits.to_csv() == one.similarity(query, 0.3, smiles=True).to_csv()
        ebv = SPEC.bit_vector(many._parse_smiles(query))
        for form in (ebv, ebv.ToBitString(), SPEC.packed(many._parse_smiles(query))):
            assert records(many.similarity(form, 0.3)) == records(hits)
        info = many.describe()
        assert info["molecules"] == len(one) and info["shards"] == N_SHARDS and info["clustered"]


def test_smiles_of_ids_answer_as_one_store(one_store, shard_folder, mols):
    ids = [mid for mid, _ in mols[::7]] + ["NOT-STORED", mols[3][0]]
    with kelvaro.open(one_store) as one, kelvaro.open(shard_folder) as many:
        found = many.smiles(ids)
        assert found == one.smiles(ids)
        assert found[-2] == "" and found[0] and len(found) == len(ids)
        assert many.smiles([]) == []


@pytest.mark.parametrize("call, error, message", [
    (lambda db: db.similarity("CCO", 1.5), ValueError, "between 0 and 1"),
    (lambda db: db.top_k("CCO", 0), ValueError, "at least 1"),
    (lambda db: db.top_k("CCO", 3, mode="fast"), ValueError, "unknown search mode"),
    (lambda db: db.similarity("0" * 512, 0.5), kelvaro.FingerprintMismatch, "512 bits"),
    (lambda db: db.similarity("C1CC", 0.5), ValueError, "cannot parse"),
    (lambda db: db.similarity_many(["CCO", 42], 0.5), TypeError, "int"),
])
def test_bad_queries_and_arguments_get_the_errors_of_one_store(shard_folder, call, error, message):
    with kelvaro.open(shard_folder) as db:
        with pytest.raises(error, match=message):
            call(db)


def test_closed_database_refuses_searches(shard_folder):
    db = kelvaro.open(shard_folder)
    db.close()
    db.close()
    with pytest.raises(ValueError, match="closed"):
        db.similarity("CCO", 0.5)


def test_a_missing_or_broken_shard_is_named(tmp_path, mols):
    folder = tmp_path / "db"
    kelvaro.build_sharded(folder, mols[:80], SPEC, shards=3, workers=1)
    name = sharded.read_manifest(folder).shards[1].file
    (folder / name).rename(tmp_path / "aside.h5")
    with pytest.raises(kelvaro.ShardError, match="shard 1 .* missing"):
        kelvaro.open(folder)
    (folder / name).write_bytes(b"this is not a store" * 100)
    with pytest.raises(kelvaro.ShardError, match="shard 1 .* cannot be read") as caught:
        kelvaro.open(folder)
    assert caught.value.shard == 1


# ---------------------------------------------------------------------------------- append and update


def test_append_and_update_go_to_the_shard_that_holds_each_id(tmp_path, mols):
    folder = tmp_path / "db"
    first, later = mols[:150], mols[150:]
    kelvaro.build_sharded(folder, first, SPEC, shards=3, workers=2)
    report = kelvaro.append_sharded(folder, later, workers=2)
    assert report.molecules == len(later)
    changed = [(mid, "CCCCCCCCCCCCCCCCCl") for mid, _ in first[:6]]
    kelvaro.update_sharded(folder, changed, workers=2)
    expected = dict(mols)
    expected.update(dict(changed))
    manifest = sharded.read_manifest(folder)
    assert manifest.num_mols == len(mols)  # updates replaced, they did not add
    one = tmp_path / "one.h5"
    kelvaro.build(one, list(expected.items()), SPEC, workers=0, progress=False)
    with kelvaro.open(folder) as many, kelvaro.open(one) as single:
        for q in SHARD_QUERIES + ["CCCCCCCCCCCCCCCCCl"]:
            assert records(many.similarity(q, 0.2)) == records(single.similarity(q, 0.2))
        assert sorted(many.similarity("CCCCCCCCCCCCCCCCCl", 1.0).ids) == sorted(m for m, _ in changed)
    for k, info in enumerate(manifest.shards):
        with kelvaro.open(folder / info.file) as shard:
            assert len(shard) == info.molecules


def test_recluster_reclusters_every_shard(tmp_path, mols):
    folder = tmp_path / "db"
    kelvaro.build_sharded(folder, mols[:90], SPEC, shards=2, workers=1)
    sharded.recluster_sharded(folder, 0.3, workers=2)
    assert sharded.read_manifest(folder).cluster_threshold == pytest.approx(0.3)
    for info in sharded.read_manifest(folder).shards:
        with h5py.File(folder / info.file, "r") as handle:
            assert handle.attrs["innerClusteringThreshold"] == pytest.approx(0.3)


# ---------------------------------------------------------------------------------- command line


def test_command_line_builds_searches_and_describes_a_sharded_folder(tmp_path, mols, one_store):
    src = tmp_path / "mols.smi"
    src.write_text("".join(f"{smi}\t{mid}\n" for mid, smi in mols))
    folder = tmp_path / "db"
    cmd = kelvaro_command()
    run = lambda *args: subprocess.run(cmd + [str(a) for a in args], capture_output=True, text=True)  # noqa: E731
    built = run("build", folder, src, "--shards", 3, "--workers", 2, "--no-progress")
    assert built.returncode == 0, built.stderr
    assert "3 shards" in built.stderr
    found = run("search", folder, SHARD_QUERIES[0], "-k", 4, "--format", "jsonl")
    assert found.returncode == 0, found.stderr
    rows = [json.loads(line) for line in found.stdout.splitlines()]
    with kelvaro.open(one_store) as one:
        assert [(r["id"], r["similarity"]) for r in rows] == records(one.top_k(SHARD_QUERIES[0], 4))
    info = run("info", folder, "--json")
    assert json.loads(info.stdout)["shards"] == 3
    extra = tmp_path / "extra.smi"
    extra.write_text("CCCCCCCCCCCCCCCCBr\tNEW1\n")
    assert run("append", folder, extra).returncode == 0
    assert sharded.read_manifest(folder).num_mols == len(mols) + 1
    wrong = run("build", tmp_path / "x", src, "--scheduler", "tcp://127.0.0.1:1")
    assert wrong.returncode == 2 and "--shards" in wrong.stderr
    wrong = run("search", folder, SHARD_QUERIES[0], "--replicate")
    assert wrong.returncode != 0 and "--replicate" in wrong.stderr and "--scheduler" in wrong.stderr
