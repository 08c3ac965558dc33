"""Integrity of the writes the package composes: overwrite, append, update and sharded writes
publish once and never lose or mix data; bad or hostile input ends in one line; CSV output is
safe for spreadsheets. Each fault is checked in its smallest form, content against a brute force
over what the store should hold."""

from __future__ import annotations

import gzip
import json
import os
import shutil
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import kelvaro
from conftest import MOLECULES, brute_force, expected_at_least, kelvaro_command
from kelvaro import sharded

SPEC = kelvaro.Morgan(radius=2, n_bits=1024)
OLD = MOLECULES[:60]
NEW = MOLECULES[60:100]
QUERY_SET = ["c1ccccc1C", "CC(=O)Oc1ccccc1C(=O)O", "C1CCNCC1O"]


def stored(path):
    """{id: SMILES} of everything a store or folder holds, through a search at threshold 0."""
    with kelvaro.open(path) as db:
        hits = db.similarity("c1ccccc1", 0.0, smiles=True)
        assert len(db) == len(hits), "the molecule count and the searched molecules disagree"
    return {h.id: h.smiles for h in hits}


def assert_holds(path, molecules, threshold=0.3):
    """The store holds exactly these molecules and finds what a brute force over them finds."""
    assert stored(path) == dict(molecules)
    with kelvaro.open(path) as db:
        for query in QUERY_SET:
            expected = expected_at_least(brute_force(SPEC, molecules, query), threshold)
            assert set(db.similarity(query, threshold).ids) == set(expected), query


def leftovers(folder):
    return sorted(n for n in os.listdir(folder) if ".kelvaro-tmp-" in n or n.endswith(".kelvaro-lock"))


def run_cli(*args):
    return subprocess.run(kelvaro_command() + [str(a) for a in args], capture_output=True, text=True)


def one_line_error(result, command):
    assert result.returncode == 1, result.stderr
    lines = result.stderr.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith(f"kelvaro {command}: error: "), result.stderr
    return lines[0]


# ---------------------------------------------------------------------------------- overwrite


def _interrupting(molecules, at):
    for n, row in enumerate(molecules):
        if n == at:
            raise KeyboardInterrupt
        yield row


def _truncated_gz(tmp_path):
    path = tmp_path / "new.smi.gz"
    data = gzip.compress("".join(f"{s}\t{i}\n" for i, s in NEW * 20).encode())
    path.write_bytes(data[: len(data) // 2])
    return path


OVERWRITE_FAILURES = {
    "bad structure under strict": (lambda tmp: NEW[:10] + [("BAD", "C1CC((")] + NEW[10:], kelvaro.InvalidStructureError),
    "truncated gzip source": (_truncated_gz, kelvaro.KelvaroError),
    "interrupted": (lambda tmp: _interrupting(NEW, 25), KeyboardInterrupt),
}


@pytest.mark.parametrize("failure", sorted(OVERWRITE_FAILURES))
def test_failed_overwrite_leaves_the_old_store(tmp_path, failure):
    path = tmp_path / "lib.h5"
    kelvaro.build(path, OLD, SPEC, workers=0)
    make_source, error = OVERWRITE_FAILURES[failure]
    with pytest.raises(error):
        kelvaro.build(path, make_source(tmp_path), SPEC, workers=0, chunk_size=10, overwrite=True, errors="strict")
    assert_holds(path, OLD)
    assert leftovers(tmp_path) == []


def test_failed_overwrite_on_the_command_line_leaves_the_old_store(tmp_path):
    path = tmp_path / "lib.h5"
    kelvaro.build(path, OLD, SPEC, workers=0)
    broken = tmp_path / "broken.sdf"
    broken.write_text("not a molecule block\n$$$$\n")
    one_line_error(run_cli("build", path, broken, "--overwrite", "--errors", "strict", "--workers", "0"), "build")
    assert json.loads(run_cli("info", path, "--json").stdout)["molecules"] == len(OLD)
    assert_holds(path, OLD)


def test_failed_sharded_overwrite_leaves_the_old_folder(tmp_path):
    folder = tmp_path / "db"
    kelvaro.build_sharded(folder, OLD, SPEC, shards=3, workers=2)
    before = sharded.read_manifest(folder)
    with pytest.raises(kelvaro.KelvaroError):
        kelvaro.build_sharded(folder, NEW + [("BAD", "C1CC((")], SPEC, shards=2, workers=2, overwrite=True)
    assert sharded.read_manifest(folder) == before
    assert sorted(n for n in os.listdir(folder) if n.startswith("shard-")) == sorted(s.file for s in before.shards)
    assert_holds(folder, OLD)


# ---------------------------------------------------------------------------------- update and check


UPDATES = {
    # name: molecules before, the update
    "moved to a new popcount bin": (OLD, [(OLD[0][0], "CC(=O)Oc1ccccc1C(=O)O")]),
    "every molecule of a bin moved out": ([("a", "CCO"), ("b", "CCN"), ("c", "CCC"), ("d", "CCCC")],
                                          [("a", "CC(=O)Oc1ccccc1C(=O)O"), ("b", "CCCCO")]),
    "same bin, other bits": ([("a", "c1ccccc1O"), ("b", "c1ccccc1N")], [("a", "c1ccccc1S")]),
    "new ids are added": (OLD[:20], [("added1", "c1ccncc1CC"), (OLD[3][0], "C1CCCCC1")]),
}


@pytest.mark.parametrize("case", sorted(UPDATES))
def test_update_leaves_every_bin_clustered_and_the_check_agrees(tmp_path, case):
    before, change = UPDATES[case]
    path = tmp_path / "lib.h5"
    kelvaro.build(path, before, SPEC, workers=0)
    kelvaro.update(path, change, workers=0)
    expected = dict(before)
    expected.update(dict(change))
    assert kelvaro._core.store_state(str(path))["unclustered_bins"] == []
    assert kelvaro.check(path).ok
    assert_holds(path, sorted(expected.items()))


def test_check_reports_unclustered_bins_as_a_problem_and_repair_clusters_them(tmp_path):
    import kelvaroLib
    from rdkit import Chem

    path = tmp_path / "raw.h5"
    store = kelvaroLib.FingerprintStore(str(path), mode="w", fp_params=SPEC.to_json())
    store.append_fingerprints([(i, SPEC.bit_vector(Chem.MolFromSmiles(s)).ToBitString(), s) for i, s in OLD[:10]])
    store.close()
    report = kelvaro.check(path)
    assert not report.ok and any("not clustered" in p for p in report.problems)
    assert run_cli("check", path).returncode == 1
    repaired = kelvaro.check(path, repair=True)
    assert repaired.ok and repaired.repaired
    assert kelvaro.check(path).ok
    assert_holds(path, OLD[:10])


# ---------------------------------------------------------------------------------- readers during writes

APPENDER = textwrap.dedent(
    """
    import sys, kelvaro
    path, n = sys.argv[1], int(sys.argv[2])
    mols = [(f"X{i:05d}", "c1ccccc1" + "C" * (i % 9) + "O" * (i % 4)) for i in range(n)]
    print("ready", flush=True)
    kelvaro.append(path, mols, workers=0, chunk_size=50)
    print("done", flush=True)
    """
)


def test_a_reader_reopening_during_an_append_sees_the_old_or_the_new_store(tmp_path):
    path = tmp_path / "lib.h5"
    kelvaro.build(path, OLD, SPEC, workers=0)
    counts = set()
    with subprocess.Popen([sys.executable, "-c", APPENDER, str(path), "3000"], stdout=subprocess.PIPE,
                          text=True) as child:
        assert child.stdout.readline().strip() == "ready"
        while child.poll() is None:
            with kelvaro.open(path) as db:  # never NotClusteredError, never a partial store
                hits = db.similarity("c1ccccc1CO", 0.0)
                assert len(hits) == len(db)
                counts.add(len(db))
        assert child.wait() == 0
    counts.add(len(stored(path)))
    assert counts <= {len(OLD), len(OLD) + 3000} and len(OLD) + 3000 in counts


# ---------------------------------------------------------------------------------- sharded folders


def test_a_failing_shard_leaves_the_whole_folder_as_it_was(tmp_path):
    folder = tmp_path / "db"
    kelvaro.build_sharded(folder, OLD, SPEC, shards=3, workers=2)
    before = sharded.read_manifest(folder)
    # The bad structure hashes to one shard; the others append fine but must not be published.
    bad = ("BAD", "C1CC((")
    with pytest.raises(kelvaro.KelvaroError):
        kelvaro.append_sharded(folder, NEW + [bad], workers=2)
    assert sharded.read_manifest(folder) == before
    assert_holds(folder, OLD)
    kelvaro.append_sharded(folder, NEW, workers=2)
    assert_holds(folder, OLD + NEW)
    after = sharded.read_manifest(folder)
    assert after.generation == before.generation + 1 and after.folder_id == before.folder_id
    assert sorted(n for n in os.listdir(folder) if n.startswith("shard-")) == sorted(s.file for s in after.shards)


def _swap_manifest_files(folder, tmp_path):
    data = json.loads((folder / sharded.MANIFEST_NAME).read_text())
    data["shards"][0]["file"], data["shards"][1]["file"] = data["shards"][1]["file"], data["shards"][0]["file"]
    (folder / sharded.MANIFEST_NAME).write_text(json.dumps(data))
    return 0, "is shard 1 of 3, but the manifest lists it as shard 0"


def _copy_over(folder, tmp_path):
    files = [s.file for s in sharded.read_manifest(folder).shards]
    shutil.copyfile(folder / files[0], folder / files[1])
    return 1, "is shard 0 of 3"


def _foreign_shard(folder, tmp_path):
    other = tmp_path / "other"
    kelvaro.build_sharded(other, NEW, SPEC, shards=3, workers=1)
    files = [s.file for s in sharded.read_manifest(folder).shards]
    shutil.copyfile(other / sharded.read_manifest(other).shards[2].file, folder / files[2])
    return 2, "belongs to another sharded database"


def _stale_generation(folder, tmp_path):
    files = [s.file for s in sharded.read_manifest(folder).shards]
    shutil.copyfile(folder / files[1], tmp_path / "kept.h5")
    kelvaro.append_sharded(folder, NEW, workers=1)
    shutil.copyfile(tmp_path / "kept.h5", folder / sharded.read_manifest(folder).shards[1].file)
    return 1, "is of generation 1, but the manifest expects generation 2"


def _plain_store(folder, tmp_path):
    files = [s.file for s in sharded.read_manifest(folder).shards]
    kelvaro.build(folder / files[2], NEW, SPEC, workers=0, overwrite=True)
    return 2, "records no shard identity"


SHARD_DAMAGE = {
    "files swapped in the manifest": _swap_manifest_files,
    "one shard copied over another": _copy_over,
    "a shard of another folder": _foreign_shard,
    "an older copy of the shard": _stale_generation,
    "a plain store under a shard's name": _plain_store,
}


@pytest.mark.parametrize("damage", sorted(SHARD_DAMAGE))
def test_wrong_shard_files_are_refused_by_name(tmp_path, damage):
    folder = tmp_path / "db"
    kelvaro.build_sharded(folder, OLD, SPEC, shards=3, workers=1)
    shard, message = SHARD_DAMAGE[damage](folder, tmp_path)
    manifest = (folder / sharded.MANIFEST_NAME).read_text()
    name = sharded.read_manifest(folder).shards[shard].file
    for attempt in (lambda: kelvaro.open(folder), lambda: kelvaro.update_sharded(folder, OLD[:3], workers=1),
                    lambda: kelvaro.append_sharded(folder, [("late", "CCO")], workers=1)):
        with pytest.raises(kelvaro.ShardError, match=message) as caught:
            attempt()
        assert caught.value.shard == shard and name in str(caught.value)
    assert (folder / sharded.MANIFEST_NAME).read_text() == manifest  # nothing was written


def _make_leftovers(folder, generation):
    """What killed writers leave: shard files of an unfinished generation, the stores' lock and
    working files, partition and rejects files, a temporary manifest, and the partial shards and
    locks of writers from before generations."""
    g = f"g{generation:06d}"
    names = [f"shard-0000.{g}.h5", f".shard-0000.{g}.h5.kelvaro-lock",
             f".shard-0001.{g}.h5.kelvaro-tmp-abcdef123456", ".partition-0000-1a2b3c4d.smi",
             ".rejects-0001.tsv", f".{sharded.MANIFEST_NAME}.123.deadbeef.tmp", "shard-0002.h5.part-99-1a2b3c4d",
             ".shard-0002.h5.part-99-1a2b3c4d.kelvaro-lock"]
    for name in names:
        (folder / name).write_bytes(b"left by a killed writer")
    return names


@pytest.mark.parametrize("overwrite", [False, True])
def test_a_killed_sharded_build_is_completed_by_the_rerun(tmp_path, overwrite):
    folder = tmp_path / "db"
    folder.mkdir()
    names = _make_leftovers(folder, 1)
    kelvaro.build_sharded(folder, OLD, SPEC, shards=3, workers=2, overwrite=overwrite)
    current = {s.file for s in sharded.read_manifest(folder).shards}  # rebuilt under the same names
    assert not (set(names) - current) & set(os.listdir(folder))
    assert_holds(folder, OLD)
    # Over a finished folder, a killed writer's files go with the next write.
    _make_leftovers(folder, 2)
    kelvaro.append_sharded(folder, NEW, workers=2)
    assert sorted(os.listdir(folder)) == sorted(
        [sharded.MANIFEST_NAME, sharded.LOCK_NAME] + [s.file for s in sharded.read_manifest(folder).shards])
    assert_holds(folder, OLD + NEW)


def test_a_folder_from_before_generations_gets_identities_at_its_next_write(tmp_path):
    folder = tmp_path / "db"
    kelvaro.build_sharded(folder, OLD, SPEC, shards=2, workers=1)
    # The layout of older writers: manifest version 1, files shard-KKKK.h5, no identities.
    data = json.loads((folder / sharded.MANIFEST_NAME).read_text())
    for k, entry in enumerate(data["shards"]):
        kelvaro.build(folder / sharded.shard_file_name(k), [m for m in OLD if sharded.shard_of(m[0], 2) == k], SPEC,
                      workers=0)
        os.unlink(folder / entry["file"])
        entry["file"] = sharded.shard_file_name(k)
        del entry["generation"]
    data["version"] = 1
    del data["folder_id"], data["generation"]
    (folder / sharded.MANIFEST_NAME).write_text(json.dumps(data))
    assert sharded.read_manifest(folder).folder_id is None
    assert_holds(folder, OLD)
    kelvaro.append_sharded(folder, NEW[:3], workers=1)  # reaches one shard or two; both get rewritten
    manifest = sharded.read_manifest(folder)
    assert manifest.folder_id and manifest.generation == 1
    assert [s.file for s in manifest.shards] == [sharded.shard_file_name(k, 1) for k in range(2)]
    assert_holds(folder, OLD + NEW[:3])
    assert sorted(os.listdir(folder)) == sorted([sharded.MANIFEST_NAME, sharded.LOCK_NAME]
                                                + [s.file for s in manifest.shards])


def test_an_open_folder_keeps_its_generation_while_writers_publish_new_ones(tmp_path):
    folder = tmp_path / "db"
    kelvaro.build_sharded(folder, OLD, SPEC, shards=3, workers=1)
    with kelvaro.open(folder) as early:  # no engine is open yet: the files are held all the same
        kelvaro.append_sharded(folder, NEW, workers=1)
        kelvaro.build_sharded(folder, NEW, SPEC, shards=2, workers=1, overwrite=True)
        assert len(early) == len(OLD) and stored_by(early) == dict(OLD)
        assert stored(folder) == dict(NEW)
        generation_one = [s.file for s in early.manifest.shards]
        assert all((folder / name).exists() for name in generation_one)
    # Released: the next writer removes the files only this reader still held.
    kelvaro.append_sharded(folder, [("late", "CCO")], workers=1)
    assert not any((folder / name).exists() for name in generation_one)
    assert sorted(n for n in os.listdir(folder) if n.startswith("shard-")) == sorted(
        s.file for s in sharded.read_manifest(folder).shards)


def stored_by(db):
    hits = db.similarity("c1ccccc1", 0.0, smiles=True)
    return {h.id: h.smiles for h in hits}


def test_a_live_writer_keeps_the_folder(tmp_path):
    folder = tmp_path / "db"
    kelvaro.build_sharded(folder, OLD, SPEC, shards=2, workers=1)
    with sharded.FolderWriteLock(folder):
        with pytest.raises(kelvaro.KelvaroError, match="another process is writing"):
            kelvaro.append_sharded(folder, NEW, workers=1)
    kelvaro.append_sharded(folder, NEW, workers=1)
    assert_holds(folder, OLD + NEW)


SHARDED_KILLER = textwrap.dedent(
    """
    import sys, kelvaro
    folder, what = sys.argv[1], sys.argv[2]
    mols = [(f"K{i:05d}", "c1ccccc1" + "C" * (i % 9) + "N" * (i % 3)) for i in range(4000)]
    print("ready", flush=True)
    if what == "build":
        kelvaro.build_sharded(folder, mols, kelvaro.Morgan(), shards=3, workers=2, overwrite=True)
    else:
        kelvaro.append_sharded(folder, mols, workers=2)
    """
)


@pytest.mark.parametrize("what", ["build", "append"])
def test_a_sharded_write_killed_midway_leaves_the_old_folder_and_the_rerun_completes(tmp_path, what):
    folder = tmp_path / "db"
    kelvaro.build_sharded(folder, OLD, SPEC, shards=3, workers=1)
    with subprocess.Popen([sys.executable, "-c", SHARDED_KILLER, str(folder), what], stdout=subprocess.PIPE,
                          text=True) as child:
        assert child.stdout.readline().strip() == "ready"
        # Killed as soon as the first file of the new generation appears: mid-write.
        deadline = time.monotonic() + 60
        while not any("g000002" in n for n in os.listdir(folder)) and time.monotonic() < deadline:
            time.sleep(0.005)
        child.send_signal(signal.SIGKILL)
    assert any("g000002" in n for n in os.listdir(folder))
    assert sharded.read_manifest(folder).generation == 1
    assert stored(folder) == dict(OLD)  # the old folder, whole
    rerun = subprocess.run([sys.executable, "-c", SHARDED_KILLER, str(folder), what], capture_output=True, text=True)
    assert rerun.returncode == 0, rerun.stderr
    count = len(stored(folder))
    assert count == 4000 + (len(OLD) if what == "append" else 0)
    assert leftovers(folder) == []


# ---------------------------------------------------------------------------------- bad input


def _sdf_text():
    from rdkit import Chem

    blocks = []
    for mol_id, smiles in MOLECULES * 3:
        mol = Chem.MolFromSmiles(smiles)
        mol.SetProp("_Name", mol_id)
        blocks.append(Chem.MolToMolBlock(mol) + "$$$$\n")
    return "".join(blocks)


def _half(data):
    return data[: len(data) // 2]


def _gz(tmp_path, data, name="src.smi.gz"):
    path = tmp_path / name
    path.write_bytes(data)
    return path


GOOD_GZ = gzip.compress("".join(f"{s}\t{i}\n" for i, s in MOLECULES * 5).encode())
BAD_SOURCES = {
    "truncated gzip": (lambda tmp: _gz(tmp, GOOD_GZ[: len(GOOD_GZ) // 2]), "end-of-stream marker"),
    "corrupt gzip": (lambda tmp: _gz(tmp, GOOD_GZ[:60] + bytes(300) + GOOD_GZ[360:]), "corrupt compressed data"),
    "not gzip at all": (lambda tmp: _gz(tmp, b"CCO a\n" * 50), "Not a gzipped file"),
    "a folder": (lambda tmp: (tmp / "folder.smi").mkdir() or tmp / "folder.smi", "Is a directory"),
    "truncated gzip sdf": (lambda tmp: _gz(tmp, _half(gzip.compress(_sdf_text().encode())), "src.sdf.gz"),
                           "end-of-stream marker"),
}


@pytest.mark.parametrize("case", sorted(BAD_SOURCES))
def test_unreadable_sources_end_in_one_line(tmp_path, case):
    make, reason = BAD_SOURCES[case]
    source = make(tmp_path)
    with pytest.raises(kelvaro.KelvaroError, match=reason) as caught:
        kelvaro.build(tmp_path / "api.h5", source, SPEC, workers=0)
    assert str(source) in str(caught.value) and "record" in str(caught.value)
    line = one_line_error(run_cli("build", tmp_path / "cli.h5", source, "--workers", "0"), "build")
    assert reason in line and "Traceback" not in line
    assert not (tmp_path / "api.h5").exists() and not (tmp_path / "cli.h5").exists()


# ---------------------------------------------------------------------------------- resource limits


def test_a_huge_smiles_is_rejected_before_rdkit_sees_it(tmp_path):
    path = tmp_path / "lib.h5"
    kelvaro.build(path, OLD, SPEC, workers=0)
    huge = ("huge", "C" * 1_000_000)
    started = time.perf_counter()
    report = kelvaro.append(path, NEW[:5] + [huge] + NEW[5:10], errors="report", workers=1)
    assert time.perf_counter() - started < 60
    assert report.rejected == 1 and "max_smiles_length" in report.first_rejects[0].reason
    assert len(report.first_rejects[0].input) < 300
    with pytest.raises(kelvaro.InvalidStructureError, match="longer than the limit of 500"):
        kelvaro.append(path, [("long", "C" * 501)], workers=0, max_smiles_length=500)
    assert_holds(path, OLD + NEW[:10])


def test_a_record_rdkit_works_on_too_long_is_rejected_and_its_chunk_goes_on(tmp_path):
    path = tmp_path / "lib.h5"
    slow = ("slow", "C" * 2500)  # RDKit needs many seconds for this chain
    started = time.perf_counter()
    report = kelvaro.build(path, NEW[:7] + [slow] + NEW[7:20], SPEC, errors="report", workers=1,
                           record_timeout=0.5)
    assert time.perf_counter() - started < 30
    assert report.rejected == 1 and report.first_rejects[0].id == "slow"
    assert "record_timeout" in report.first_rejects[0].reason
    assert_holds(path, NEW[:20])
    result = run_cli("append", path, _write_smi(tmp_path, [slow]), "--record-timeout", "0.5", "--errors", "strict",
                     "--workers", "1")
    assert "record_timeout" in one_line_error(result, "append")


def _write_smi(tmp_path, molecules, name="more.smi"):
    path = tmp_path / name
    path.write_text("".join(f"{s} {i}\n" for i, s in molecules))
    return path


def _children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as handle:
            return [int(p) for p in handle.read().split()]
    except FileNotFoundError:
        return []


def test_worker_processes_die_with_a_killed_main_process(tmp_path):
    path = tmp_path / "lib.h5"
    kelvaro.build(path, OLD, SPEC, workers=0)
    source = _write_smi(tmp_path, [("slow", "C" * 4000)])
    with subprocess.Popen(kelvaro_command() + ["append", str(path), str(source), "--workers", "1",
                                               "--record-timeout", "0", "--max-smiles-length", "5000"]) as main:
        workers = []
        deadline = time.monotonic() + 30
        while not workers and time.monotonic() < deadline:
            workers = _children(main.pid)
            time.sleep(0.1)
        assert workers, "the append started no worker"
        time.sleep(0.5)
        main.send_signal(signal.SIGKILL)
    deadline = time.monotonic() + 10
    while any(os.path.exists(f"/proc/{w}") and _state_of(w) != "Z" for w in workers) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert all(not os.path.exists(f"/proc/{w}") or _state_of(w) == "Z" for w in workers)
    assert_holds(path, OLD)


def _state_of(pid):
    try:
        with open(f"/proc/{pid}/stat") as handle:
            return handle.read().rsplit(")", 1)[1].split()[0]
    except FileNotFoundError:
        return "gone"


# ---------------------------------------------------------------------------------- CSV output

FORMULAS = ["=1+1", '=HYPERLINK("http://x","y")', "@SUM(A1)", "+cmd|' /C calc'!A0", "-2+3", "\tx", "\rx"]


@pytest.mark.parametrize("fmt, sep", [("csv", ","), ("tsv", "\t")])
@pytest.mark.parametrize("value", FORMULAS + ["plain", "a=b", "C=O"])
def test_csv_cells_a_spreadsheet_would_run_are_quoted(value, fmt, sep):
    import csv
    import io

    hits = kelvaro.Hits.concat([kelvaro.Hits([value, "x"], [0.5, -0.0], [value, "CCO"])], [value])
    if "\r" in value:
        # The csv module does not quote a lone CR with "\n" line ends, so no reader gets it back
        # whole; the written text still carries the neutralised cell.
        assert f"'{value}{sep}'{value}{sep}0.5{sep}tanimoto{sep}'{value}" in hits.to_csv(format=fmt)
        assert f"{value}{sep}{value}{sep}0.5{sep}tanimoto{sep}{value}" in hits.to_csv(format=fmt, raw=True)
        return
    safe = list(csv.reader(io.StringIO(hits.to_csv(format=fmt), newline=""), delimiter=sep))
    raw = list(csv.reader(io.StringIO(hits.to_csv(format=fmt, raw=True), newline=""), delimiter=sep))
    dangerous = value[0] in "=+-@\t\r"
    expected = ("'" + value) if dangerous else value
    assert safe[1] == [expected, expected, "0.5", "tanimoto", expected]
    assert raw[1] == [value, value, "0.5", "tanimoto", value]
    assert safe[2][2] == "-0.0"  # numbers are never quoted
    lines = hits.to_csv(format="jsonl").splitlines()
    assert json.loads(lines[0]) == {"query": value, "id": value, "similarity": 0.5, "metric": "tanimoto",
                                    "smiles": value}


def test_search_on_the_command_line_quotes_formula_ids_unless_raw(tmp_path):
    path = tmp_path / "lib.h5"
    kelvaro.build(path, [("=1+1", "CCO"), ("@SUM(A1)", "CCN"), ("plain", "CCC")], SPEC, workers=0)
    queries = _write_smi(tmp_path, [("=HYPERLINK(1)", "CCO")], "queries.smi")
    safe = run_cli("search", path, "--queries", queries, "-t", "0.0", "--smiles").stdout
    raw = run_cli("search", path, "--queries", queries, "-t", "0.0", "--raw-csv").stdout
    assert "'=HYPERLINK(1),'=1+1," in safe and "'@SUM(A1)" in safe and ",plain," in safe
    assert "=HYPERLINK(1),=1+1," in raw and "'" not in raw
