"""Libraries with segments: appends, updates and deletes as segments and masks, searched as one
store, compacted into a new base, checked.

The oracle is a brute force over the live rows ({id: SMILES} kept by the test as it writes):
every search of every mode, threshold, top-k, batch and coefficient must equal it exactly, ties
included. h5py reads the files back independently of the core.
"""

from __future__ import annotations

import json
import math
import os
import shutil
import subprocess
from fractions import Fraction
from typing import Dict, List, Optional, Tuple

import numpy as np
import pytest

import kelvaro
import kelvaro.segments
import kelvaroLib
from conftest import MOLECULES, QUERIES, kelvaro_command
from kelvaro.arguments import Metric, check_metric
from kelvaro.segments import CompactionPolicy, SegmentedDatabase

SPEC = kelvaro.Morgan(radius=2, n_bits=1024)
MODES = ("memory", "memory-stepped", "disk")
NEVER = CompactionPolicy(enabled=False)
QUERY_SMILES = [smi for _, smi in QUERIES] + ["c1ccccc1C"]
_BITS: Dict[str, set] = {}


def bits(smiles: str) -> set:
    if smiles not in _BITS:
        from rdkit import Chem

        _BITS[smiles] = set(SPEC.bit_vector(Chem.MolFromSmiles(smiles)).GetOnBits())
    return _BITS[smiles]


def nearest_float32(value: Fraction) -> np.float32:
    """The single-precision value nearest to an exact fraction, ties to even."""
    guess = np.float32(float(value))
    best = None
    for candidate in (np.nextafter(guess, np.float32(-1)), guess, np.nextafter(guess, np.float32(2))):
        distance = abs(Fraction(float(candidate)) - value)
        even = int(candidate.view(np.uint32)) % 2 == 0
        if best is None or distance < best[0] or (distance == best[0] and even):
            best = (distance, candidate)
    return best[1]


def score(metric: Metric, c: int, q: int, p: int) -> np.float32:
    """Each coefficient's single-precision score (the rounding rules of test_coefficients)."""
    if metric.name == "tanimoto":
        return nearest_float32(Fraction(c, q + p - c)) if q + p - c else np.float32(0)
    if metric.name == "dice":
        return nearest_float32(Fraction(2 * c, q + p)) if q + p else np.float32(0)
    if c == 0:
        return np.float32(0)
    return np.float32(1.0 / (1.0 + (metric.alpha * (q - c) + metric.beta * (p - c)) / c))


def brute_force(live: Dict[str, str], metric: Metric, query: str, threshold: float,
                k: Optional[int]) -> List[Tuple[str, np.float32]]:
    qbits = bits(query)
    scored = [(mid, score(metric, len(qbits & bits(smi)), len(qbits), len(bits(smi)))) for mid, smi in live.items()]
    kept = sorted(((m, s) for m, s in scored if s >= np.float32(threshold)), key=lambda h: (-h[1], h[0]))
    return kept if k is None else kept[:k]


def got(hits: kelvaro.Hits) -> List[Tuple[str, np.float32]]:
    return [(h.id, np.float32(h.similarity)) for h in hits]


def write_library(path, spec: kelvaro.FingerprintSpec = SPEC) -> Dict[str, str]:
    """A base and four writes in segments (an append, updates of base rows and of rows of an
    older segment, deletes in every file); returns the live {id: SMILES}."""
    live = dict(MOLECULES[:120])
    kelvaro.build(path, MOLECULES[:120], spec, workers=0, progress=False)
    added = MOLECULES[120:170]
    kelvaro.append(path, added, segment=True, policy=NEVER, workers=0, progress=False)
    live.update(added)
    # Base rows replaced, some by the structure of another molecule (ties with a masked row of
    # the same fingerprint), plus new ids.
    changed = [(mid, MOLECULES[(i * 7) % 120][1]) for i, (mid, _) in enumerate(MOLECULES[0:20])]
    changed += [("U-new-1", "c1ccccc1CCO"), ("U-new-2", "CC(=O)Oc1ccccc1C(=O)OC")]
    kelvaro.update(path, changed, policy=NEVER, workers=0, progress=False)
    live.update(changed)
    # Rows of the first segment replaced (an id of an older segment), one by its own structure.
    again = [(mid, "c1ccncc1" + "C" * (1 + i)) for i, (mid, _) in enumerate(added[:6])] + [added[10]]
    kelvaro.update(path, again, policy=NEVER, workers=0, progress=False)
    live.update(again)
    gone = [MOLECULES[30][0], MOLECULES[31][0], added[20][0], added[0][0], changed[5][0], "not-there"]
    report = kelvaro.delete(path, gone, policy=NEVER)
    assert (report.deleted, report.missing) == (5, ["not-there"])
    for mol_id in gone[:-1]:
        live.pop(mol_id)
    return live


@pytest.fixture(scope="module")
def library(tmp_path_factory):
    path = tmp_path_factory.mktemp("segments") / "lib.h5"
    live = write_library(path)
    return str(path), live


def test_the_library_opens_as_one_store_of_its_live_rows(library):
    path, live = library
    with kelvaro.open(path) as db:
        assert isinstance(db, SegmentedDatabase)
        assert db.n_segments == 3
        assert len(db) == len(live)
        assert sorted(db.ids()) == sorted(live)
        probe = sorted(live)[::7] + [MOLECULES[30][0], "not-there"]
        assert db.smiles(probe) == [live.get(i, "") for i in probe]
        facts = db.describe()
        assert facts["molecules"] == len(live) and facts["segments"] == 3 and facts["clustered"]
        assert sum(facts["molecules_per_file"]) == len(live)


CASES = [
    ("tanimoto", None, None, 0.0),
    ("tanimoto", None, None, 0.35),
    ("tanimoto", None, None, 0.7),
    ("tanimoto", None, None, 1.0),
    ("dice", None, None, 0.5),
    ("tversky", 0.9, 0.1, 0.6),
    ("tversky", 0.1, 0.9, 0.4),
    ("tversky", 1.0, 0.0, 1.0),
]


@pytest.fixture(params=["plain", "indexed"])
def scans(request):
    """The small files of a library scanned plainly (the default for them), or through their
    cluster index as larger files are."""
    before = kelvaroLib._plain_scan_members()
    if request.param == "indexed":
        kelvaroLib._set_plain_scan_members(0)
    yield request.param
    kelvaroLib._set_plain_scan_members(before)


@pytest.mark.parametrize("metric,alpha,beta,threshold", CASES)
@pytest.mark.parametrize("mode", MODES)
def test_every_search_equals_the_brute_force_over_the_live_rows(library, metric, alpha, beta, threshold, mode, scans):
    path, live = library
    coefficient = check_metric(metric, alpha, beta)
    options = dict(metric=metric, alpha=alpha, beta=beta, mode=mode)
    with kelvaro.open(path) as db:
        many = db.similarity_many(QUERY_SMILES, threshold, threads=2, **options)
        best = db.top_k_many(QUERY_SMILES, 7, threshold, threads=2, **options)
        for query, batch, nearest in zip(QUERY_SMILES, many, best):
            expected = brute_force(live, coefficient, query, threshold, None)
            assert got(db.similarity(query, threshold, **options)) == expected, query
            assert got(batch) == expected, query
            assert got(nearest) == expected[:7], query
            for k in (1, 3, 40, 1000):
                assert got(db.top_k(query, k, threshold, **options)) == expected[:k], (query, k)


def test_masked_rows_never_come_back_not_even_when_they_tie(library):
    path, live = library
    with kelvaro.open(path) as db:
        everything = db.similarity("c1ccccc1", 0.0)
        assert sorted(everything.ids) == sorted(live)
        # A masked base row whose id lives on in a segment with the same structure: found once.
        assert everything.ids.count(MOLECULES[0][0]) == 1


@pytest.mark.parametrize("mode", MODES)
def test_masks_at_the_kth_place_and_a_file_masked_whole(tmp_path, mode, scans):
    path = str(tmp_path / "lib.h5")
    kelvaro.build(path, MOLECULES[:80], SPEC, workers=0, progress=False)
    whole = MOLECULES[80:90]
    kelvaro.append(path, whole, segment=True, policy=NEVER, workers=0, progress=False)
    kelvaro.append(path, MOLECULES[90:130], segment=True, policy=NEVER, workers=0, progress=False)
    live = dict(MOLECULES[:130])
    # Every row of the first segment deleted; then, for each query, the molecule at its third
    # place among the live rows, wherever it lies (the k-th best for k = 3, masked).
    gone = [mol_id for mol_id, _ in whole]
    for mol_id in gone:
        live.pop(mol_id)
    queries = QUERY_SMILES[:5]
    for query in queries:
        third = brute_force(live, check_metric("tanimoto", None, None), query, 0.0, 3)[2][0]
        live.pop(third)
        gone.append(third)
    assert kelvaro.delete(path, gone, policy=NEVER).deleted == len(gone)
    with kelvaro.open(path, mode) as db:
        assert isinstance(db, SegmentedDatabase) and len(db) == len(live)
        for metric, alpha, beta in (("tanimoto", None, None), ("dice", None, None), ("tversky", 0.9, 0.1)):
            coefficient = check_metric(metric, alpha, beta)
            options = dict(metric=metric, alpha=alpha, beta=beta, mode=mode)
            for k in (1, 2, 3, 4, 9):
                expected = [brute_force(live, coefficient, q, 0.0, k) for q in queries]
                assert [got(h) for h in db.top_k_many(queries, k, threads=2, **options)] == expected, (metric, k)
                assert [got(db.top_k(q, k, **options)) for q in queries] == expected, (metric, k)
            expected = [brute_force(live, coefficient, q, 0.5, None) for q in queries]
            assert [got(h) for h in db.similarity_many(queries, 0.5, threads=2, **options)] == expected, metric


def copy_library(src: str, dst_dir) -> str:
    dst = os.path.join(dst_dir, "lib.h5")
    shutil.copy2(src, dst)
    shutil.copytree(src + ".segments", dst + ".segments")
    return dst


def test_compaction_keeps_exactly_the_live_rows(library, tmp_path):
    import h5py

    path = copy_library(library[0], tmp_path)
    live = library[1]
    report = kelvaro.compact(path, progress=False)
    assert (report.molecules, report.segments) == (len(live), 3)
    with kelvaro.open(path) as db:
        assert type(db) is kelvaro.Database and len(db) == len(live)
        assert db.smiles(sorted(live)) == [live[i] for i in sorted(live)]
        for metric, alpha, beta, threshold in CASES:
            coefficient = check_metric(metric, alpha, beta)
            for query in QUERY_SMILES:
                expected = brute_force(live, coefficient, query, threshold, None)
                hits = db.similarity(query, threshold, metric=metric, alpha=alpha, beta=beta)
                assert got(hits) == expected
    with h5py.File(path, "r") as handle:
        identity = json.loads(handle.attrs["libraryIdentity"])
    assert identity["compactedThroughGeneration"] == report.generation
    names = os.listdir(path + ".segments")
    assert not [n for n in names if n.endswith(".h5")], names
    assert kelvaro.check(path).ok
    # Writes after a compaction start new segments of the compacted base.
    kelvaro.append(path, [("after-1", "CCCCCCO")], segment=True, policy=NEVER, workers=0, progress=False)
    with kelvaro.open(path) as db:
        assert isinstance(db, SegmentedDatabase) and len(db) == len(live) + 1


def test_a_reader_keeps_its_generation_while_the_library_is_compacted(library, tmp_path):
    path = copy_library(library[0], tmp_path)
    live = library[1]
    query = QUERY_SMILES[1]
    expected = brute_force(live, check_metric("tanimoto"), query, 0.2, None)
    reader = kelvaro.open(path, "disk")
    try:
        assert got(reader.similarity(query, 0.2)) == expected
        segments = sorted(n for n in os.listdir(path + ".segments") if n.endswith(".h5"))
        reader.compact(progress=False)
        kelvaro.delete(path, sorted(live)[:10], policy=NEVER)
        # The old generation: same answers, its segment files still in place. HDF5 cannot open
        # the old base again now that it has no name: another mode is refused, clearly.
        assert got(reader.similarity(query, 0.2)) == expected
        with pytest.raises(kelvaro.KelvaroError, match="open the library again"):
            reader.similarity(query, 0.2, mode="memory")
        assert len(reader) == len(live)
        assert set(segments) <= set(os.listdir(path + ".segments"))
        with kelvaro.open(path) as fresh:
            assert len(fresh) == len(live) - 10
    finally:
        reader.close()
    kelvaro.delete(path, sorted(live)[10:11], policy=NEVER)  # the next writer removes them
    assert not set(segments) & set(os.listdir(path + ".segments"))


def test_a_store_without_segments_stays_a_plain_store(tmp_path):
    path = tmp_path / "plain.h5"
    kelvaro.build(path, MOLECULES[:40], SPEC, workers=0, progress=False)
    kelvaro.append(path, MOLECULES[40:50], workers=0, progress=False)
    assert kelvaro.delete(path, [MOLECULES[0][0]]).deleted == 1
    assert not os.path.exists(str(path) + ".segments")
    with kelvaro.open(path) as db:
        assert type(db) is kelvaro.Database and len(db) == 49
    import h5py

    with h5py.File(path, "r") as handle:
        assert "libraryIdentity" not in handle.attrs


@pytest.mark.parametrize("errors,raises", [("strict", ValueError), ("report", None), ("ignore", None)])
def test_an_append_of_an_id_the_library_holds_is_refused_in_any_file(library, tmp_path, errors, raises):
    path = copy_library(library[0], tmp_path)
    live = library[1]
    segment_id = MOLECULES[150][0]  # live in the first segment
    batch = [(segment_id, "CCCC"), ("fresh-1", "CCCCN"), (MOLECULES[40][0], "CCO")]
    options = dict(errors=errors, policy=NEVER, workers=0, progress=False)
    if raises:
        with pytest.raises(raises, match="already holds"):
            kelvaro.append(path, batch, **options)
        expected = live
    else:
        report = kelvaro.append(path, batch, **options)
        assert (report.molecules, report.rejected) == (1, 2)
        expected = dict(live, **{"fresh-1": "CCCCN"})
    with kelvaro.open(path) as db:
        assert sorted(db.ids()) == sorted(expected)
    # A deleted id may come back.
    kelvaro.append(path, [(MOLECULES[30][0], "CCCl")], policy=NEVER, workers=0, progress=False)
    with kelvaro.open(path) as db:
        assert db.smiles([MOLECULES[30][0]]) == ["CCCl"]


def test_the_policy_compacts_after_a_write(tmp_path):
    path = tmp_path / "lib.h5"
    kelvaro.build(path, MOLECULES[:100], SPEC, workers=0, progress=False)
    policy = CompactionPolicy(max_segments=2, max_fraction=10.0)
    for n, start in enumerate((100, 110, 120)):
        kelvaro.append(path, MOLECULES[start:start + 10], segment=True, policy=policy, workers=0, progress=False)
        with kelvaro.open(path) as db:
            assert len(db) == start + 10
            assert type(db) is (SegmentedDatabase if n < 2 else kelvaro.Database)


def damage_segment_bytes(path: str, manifest: dict) -> None:
    segment = os.path.join(path + ".segments", manifest["segments"][0]["file"])
    with open(segment, "r+b") as handle:
        handle.seek(os.path.getsize(segment) // 2)
        byte = handle.read(1)
        handle.seek(-1, os.SEEK_CUR)
        handle.write(bytes([byte[0] ^ 0xFF]))


def remove_segment(path: str, manifest: dict) -> None:
    os.unlink(os.path.join(path + ".segments", manifest["segments"][1]["file"]))


def mask_unknown_id(path: str, manifest: dict) -> dict:
    manifest["base"]["masked"].append("never-stored")
    return manifest


def unmask_replaced_row(path: str, manifest: dict) -> dict:
    manifest["base"]["masked"].remove(MOLECULES[1][0])  # updated: live in a segment too
    return manifest


def miscount_segment(path: str, manifest: dict) -> dict:
    manifest["segments"][0]["molecules"] += 1
    return manifest


DAMAGE = [
    (damage_segment_bytes, "is not the file its manifest names"),
    (remove_segment, "is missing"),
    (mask_unknown_id, "does not hold"),
    (unmask_replaced_row, "is live in"),
    (miscount_segment, "holds 50 molecules, its manifest 51"),
]


@pytest.mark.parametrize("damage,message", DAMAGE, ids=[d.__name__ for d, _ in DAMAGE])
def test_check_finds_a_damaged_segment_or_mask(library, tmp_path, damage, message):
    path = copy_library(library[0], tmp_path)
    assert kelvaro.check(path).ok
    sidecar = path + ".segments"
    name = max(n for n in os.listdir(sidecar) if n.startswith("manifest."))
    with open(os.path.join(sidecar, name)) as handle:
        manifest = json.load(handle)
    changed = damage(path, manifest)
    if changed is not None:
        with open(os.path.join(sidecar, name), "w") as handle:
            json.dump(changed, handle)
    report = kelvaro.check(path)
    assert not report.ok
    assert any(message in p for p in report.problems), report.problems
    result = subprocess.run(kelvaro_command() + ["check", path], capture_output=True, text=True)
    assert result.returncode == 1 and message in result.stdout, result.stdout + result.stderr


def test_a_manifest_of_a_killed_compaction_does_not_apply(library, tmp_path):
    # A compaction writes nothing a reader follows before its rename; a stray newer manifest
    # naming a base that was never published changes nothing.
    path = copy_library(library[0], tmp_path)
    live = library[1]
    sidecar = path + ".segments"
    name = max(n for n in os.listdir(sidecar) if n.startswith("manifest."))
    with open(os.path.join(sidecar, name)) as handle:
        manifest = json.load(handle)
    stray = dict(manifest, generation=99, compacted_through=99, segments=[], base={"molecules": 1, "masked": []})
    with open(os.path.join(sidecar, "manifest.g000099.json"), "w") as handle:
        json.dump(stray, handle)
    with kelvaro.open(path) as db:
        assert isinstance(db, SegmentedDatabase) and sorted(db.ids()) == sorted(live)


def test_substructure_search_sees_the_live_rows_only(tmp_path):
    from rdkit import Chem

    path = tmp_path / "pattern.h5"
    live = write_library(path, kelvaro.Pattern())
    pattern = Chem.MolFromSmarts("c1ccncc1")
    expected = sorted(m for m, s in live.items() if Chem.MolFromSmiles(s).HasSubstructMatch(pattern))
    with kelvaro.open(path) as db:
        assert isinstance(db, SegmentedDatabase)
        assert sorted(h.id for h in db.substructure("c1ccncc1")) == expected


def test_the_command_line_appends_segments_and_compacts(tmp_path):
    path = tmp_path / "lib.h5"
    kelvaro.build(path, MOLECULES[:100], SPEC, workers=0, progress=False)
    source = tmp_path / "more.smi"
    source.write_text("".join(f"{smi}\t{mid}\n" for mid, smi in MOLECULES[100:130]))
    run = lambda *a: subprocess.run(kelvaro_command() + [str(x) for x in a], capture_output=True, text=True)
    result = run("append", path, source, "--segment", "--workers", "0", "--no-progress")
    assert result.returncode == 0 and "as a segment" in result.stderr, result.stderr
    info = json.loads(run("info", path, "--json").stdout)
    assert (info["molecules"], info["segments"]) == (130, 1)
    result = run("compact", path)
    assert result.returncode == 0 and "compacted 1 segments" in result.stderr, result.stderr
    info = json.loads(run("info", path, "--json").stdout)
    assert info["molecules"] == 130 and "segments" not in info
    assert run("check", path).returncode == 0


@pytest.mark.parametrize("replace", [False, True])
def test_ready_fingerprints_become_a_segment(library, tmp_path, replace):
    path = copy_library(library[0], tmp_path)
    live = dict(library[1])
    held = MOLECULES[60][0]  # a live base row
    batch = [(held, "CCCCCCCCO"), ("packed-1", "c1ccc2ccccc2c1N")] if replace else [("packed-1", "c1ccc2ccccc2c1N")]
    with kelvaro.open(path) as db:
        rows = np.stack([db.fingerprint(smi) for _, smi in batch])
    report = kelvaro.segments.append_packed(path, [m for m, _ in batch], rows, [s for _, s in batch],
                                            replace=replace, policy=NEVER)
    assert report.molecules == len(batch)
    live.update(batch)
    with kelvaro.open(path) as db:
        assert sorted(db.ids()) == sorted(live)
        for query in QUERY_SMILES[:3] + ["CCCCCCCCO"]:
            assert got(db.top_k(query, 5)) == brute_force(live, check_metric("tanimoto"), query, 0.0, 5)
    if not replace:
        with pytest.raises(ValueError, match="already holds"):
            kelvaro.segments.append_packed(path, [held], rows[:1], ["C"], policy=NEVER)


def test_a_compaction_killed_after_its_rename_leaves_the_new_base(library, tmp_path):
    # Between the rename of the new base and the manifest written after it, the base alone is
    # the library: the older manifests name another compacted generation.
    path = copy_library(library[0], tmp_path)
    live = library[1]
    report = kelvaro.compact(path, progress=False)
    sidecar = path + ".segments"
    os.unlink(os.path.join(sidecar, f"manifest.g{report.generation:06d}.json"))
    with kelvaro.open(path) as db:
        assert type(db) is kelvaro.Database
        assert sorted(db.similarity("C", 0.0).ids) == sorted(live)
    assert kelvaro.check(path).ok
    kelvaro.append(path, [("after-kill", "CCCCCCN")], policy=NEVER, workers=0, progress=False)
    with kelvaro.open(path) as db:
        assert isinstance(db, SegmentedDatabase) and len(db) == len(live) + 1
        assert db.manifest.generation > report.generation


@pytest.mark.parametrize("how", ["function", "method"])
def test_delete_in_segments_masks_reports_unknown_ids_and_refuses_them_when_strict(tmp_path, how):
    path = tmp_path / "lib.h5"
    kelvaro.build(path, MOLECULES[:40], SPEC, workers=0, progress=False)
    kelvaro.append(path, MOLECULES[40:60], segment=True, policy=NEVER, workers=0, progress=False)
    with pytest.raises(kelvaro.UnknownIdError):
        kelvaro.delete(path, [MOLECULES[0][0], "not-there"], errors="strict")
    gone = [MOLECULES[0][0], MOLECULES[45][0], "not-there"]
    if how == "function":
        report = kelvaro.delete(path, gone, policy=NEVER)
        db = kelvaro.open(path)
    else:
        db = kelvaro.open(path)
        report = db.delete(gone)
    with db:
        assert (report.deleted, report.missing) == (2, ["not-there"])
        assert type(db) is kelvaro.SegmentedDatabase and len(db) == 58
        found = {hit.id for hit in db.similarity(MOLECULES[0][1], 0.0)} | {hit.id for hit in db.similarity(MOLECULES[45][1], 0.0)}
        assert not found & set(gone) and len(found) == 58


def stored_columns(path) -> Dict[str, Dict[str, object]]:
    """{id: {column: value}} of a store's data columns, read with h5py."""
    import h5py

    with h5py.File(path, "r") as f:
        ids = [row["ID"].decode() for row in f["MoleculeDataTable"][()]]
        group = f.get("MoleculeColumns")
        values: Dict[str, Dict[str, object]] = {mol_id: {} for mol_id in ids}
        for k in range(len(group) if group is not None else 0):
            column = group[f"column_{k}"]
            name, kind = column.attrs["name"], column.attrs["type"]
            if kind == "number":
                data = column["values"][()].tolist()
            else:
                ends, raw = column["ends"][()].astype(np.int64), column["bytes"][()].tobytes()
                starts = np.concatenate([[0], ends[:-1]]).astype(np.int64)
                data = [raw[s:e].decode() for s, e in zip(starts, ends)]
            for mol_id, value in zip(ids, data):
                values[mol_id][name] = value
    return values


def test_segments_carry_the_data_columns_of_the_base(tmp_path):
    # Segments are stores with the base's columns: values come from the input, an update keeps
    # the values of the columns it does not give, lookups by id span the files, and a
    # compaction merges them.
    source = tmp_path / "lib.csv"
    source.write_text("id,smiles,mw,label\n" +
                      "".join(f"{mid},{smi},{i}.5,L{i}\n" for i, (mid, smi) in enumerate(MOLECULES[:30])))
    path = tmp_path / "lib.h5"
    kelvaro.build(path, source, SPEC, keep_columns=["mw", "label"], workers=0, progress=False)
    more = tmp_path / "more.csv"
    more.write_text("id,smiles,mw,label\n" +
                    "".join(f"{mid},{smi},{100 + i},N{i}\n" for i, (mid, smi) in enumerate(MOLECULES[30:40])))
    kelvaro.append(path, more, segment=True, keep_all=True, policy=NEVER, workers=0, progress=False)
    changed = tmp_path / "changed.csv"
    changed.write_text(f"id,smiles,mw\n{MOLECULES[0][0]},CCCCO,-1\n{MOLECULES[31][0]},CCCCN,-2\n")
    kelvaro.update(path, changed, keep_columns=["mw"], policy=NEVER, workers=0, progress=False)
    with kelvaro.open(path) as db:
        row = db.fingerprint("c1ccccc1CCCl")
    kelvaro.segments.append_packed(path, [MOLECULES[1][0], "packed-1"], np.stack([row, row]), ["c1ccccc1CCCl"] * 2,
                                   replace=True, policy=NEVER)
    expected = {mid: {"mw": i + 0.5, "label": f"L{i}"} for i, (mid, _) in enumerate(MOLECULES[:30])}
    expected.update({mid: {"mw": float(100 + i), "label": f"N{i}"} for i, (mid, _) in enumerate(MOLECULES[30:40])})
    expected[MOLECULES[0][0]]["mw"] = -1.0
    expected[MOLECULES[31][0]]["mw"] = -2.0
    expected["packed-1"] = {"mw": math.nan, "label": ""}
    sidecar = str(path) + ".segments"
    segments = sorted(os.path.join(sidecar, n) for n in os.listdir(sidecar) if n.endswith(".h5"))
    assert len(segments) == 3
    on_disk = stored_columns(segments[1])  # the update's segment, read with h5py
    assert on_disk == {MOLECULES[0][0]: {"mw": -1.0, "label": "L0"}, MOLECULES[31][0]: {"mw": -2.0, "label": "N1"}}

    def missing(value) -> bool:
        return value is None or (isinstance(value, float) and math.isnan(value))

    def same(found, wanted):
        return all(found[name] == value or (missing(value) and missing(found[name])) for name, value in wanted.items())

    ids = sorted(expected)
    with kelvaro.open(path) as db:
        assert db.columns == [("mw", "number"), ("label", "text")]
        assert all(same(found, expected[i]) for found, i in zip(db.data(ids), ids))
        hits = db.similarity("CCCCO", 1.0, columns=["label"])
        assert MOLECULES[0][0] in hits.ids
    kelvaro.compact(path, progress=False)
    merged = stored_columns(path)
    assert sorted(merged) == ids and all(same(merged[i], expected[i]) for i in ids)
    assert kelvaro.check(path).ok
    # The command line takes --keep-columns with --segment.
    last = tmp_path / "last.csv"
    last.write_text("id,smiles,mw,label\nlast-1,CCN,7,Z\n")
    result = subprocess.run(kelvaro_command() + ["append", str(path), str(last), "--segment", "--keep-columns", "mw",
                                                 "--workers", "0", "--no-progress"], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    with kelvaro.open(path) as db:
        assert db.data(["last-1"])[0]["mw"] == 7.0 and db.data(["last-1"])[0]["label"] == ""
