"""The installed ``kelvaro`` command: the build / search / search -k task against a brute force,
output formats, info, append/update/recluster, exit statuses and one-line errors."""

from __future__ import annotations

import csv
import io
import json
import subprocess
import sys

import pytest

import kelvaro
from conftest import MOLECULES, QUERIES, brute_force, expected_at_least, kelvaro_command

SPEC = kelvaro.Morgan(radius=2, n_bits=1024)


def run(*args, check=True, module=False):
    command = [sys.executable, "-m", "kelvaro"] if module else kelvaro_command()
    proc = subprocess.run(command + [str(a) for a in args], capture_output=True, text=True, timeout=300)
    if check and proc.returncode != 0:
        pytest.fail(f"kelvaro {' '.join(map(str, args))} exited {proc.returncode}: {proc.stderr}")
    return proc


def read_csv(path):
    with open(path, newline="") as handle:
        return list(csv.DictReader(handle))


@pytest.fixture(scope="module")
def cli_db(tmp_path_factory, smi_file):
    path = tmp_path_factory.mktemp("cli") / "db.h5"
    proc = run("build", path, smi_file, "--workers", "2")
    assert proc.stdout == ""
    assert f"stored {len(MOLECULES)} molecules" in proc.stderr
    return path


@pytest.fixture(scope="module")
def query_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("q") / "queries.smi"
    path.write_text("".join(f"{smi} {name}\n" for name, smi in QUERIES))
    return path


def test_dev_task_threshold_search_matches_brute_force(cli_db, query_file, tmp_path):
    out = tmp_path / "analogs.csv"
    proc = run("search", cli_db, "--queries", query_file, "-t", "0.7", "-o", out, "--smiles")
    assert proc.stdout == ""
    rows = read_csv(out)
    assert list(rows[0].keys()) == ["query", "id", "similarity", "metric", "smiles"]
    assert {r["metric"] for r in rows} == {"tanimoto"}
    source = dict(MOLECULES)
    for name, smiles in QUERIES:
        expected = expected_at_least(brute_force(SPEC, MOLECULES, smiles), 0.7)
        got = {r["id"]: float(r["similarity"]) for r in rows if r["query"] == name}
        assert set(got) == set(expected), name
        for mid, sim in got.items():
            assert sim == pytest.approx(float(expected[mid]), abs=1e-6)
            assert sim >= 0.7  # the written value agrees with the threshold
    assert all(r["smiles"] == source[r["id"]] for r in rows)
    assert any(len([r for r in rows if r["query"] == n]) for n, _ in QUERIES)


def test_dev_task_ten_nearest_matches_brute_force(cli_db, query_file, tmp_path):
    out = tmp_path / "nearest.csv"
    run("search", cli_db, "--queries", query_file, "-k", "10", "-o", out)
    rows = read_csv(out)
    for name, smiles in QUERIES:
        reference = brute_force(SPEC, MOLECULES, smiles)
        best = sorted(reference.values(), reverse=True)[:10]
        got = [r for r in rows if r["query"] == name]
        assert [float(r["similarity"]) for r in got] == pytest.approx([float(v) for v in best], abs=1e-6)
        for r in got:
            assert float(r["similarity"]) == pytest.approx(float(reference[r["id"]]), abs=1e-6)


@pytest.mark.parametrize("fmt", ["csv", "tsv", "jsonl", "table"])
def test_search_one_smiles_to_standard_output(cli_db, fmt):
    proc = run("search", cli_db, "CC(=O)Oc1ccccc1C(=O)O", "-k", "3", "--format", fmt, "--smiles")
    with kelvaro.open(cli_db) as db:
        hits = db.top_k("CC(=O)Oc1ccccc1C(=O)O", 3, smiles=True)
    lines = proc.stdout.splitlines()
    if fmt == "jsonl":
        records = [json.loads(line) for line in lines]
        assert [r["id"] for r in records] == hits.ids
        assert [r["similarity"] for r in records] == hits.similarities
    elif fmt in ("csv", "tsv"):
        rows = list(csv.reader(io.StringIO(proc.stdout), delimiter="," if fmt == "csv" else "\t"))
        assert rows[0] == ["query", "id", "similarity", "metric", "smiles"]
        assert [r[1] for r in rows[1:]] == hits.ids
    else:
        assert lines[0].split() == ["query", "id", "similarity", "metric", "smiles"]
        assert [line.split()[1] for line in lines[1:]] == hits.ids
    assert proc.stderr == ""


def test_python_dash_m_runs_the_same_command(cli_db):
    a = run("search", cli_db, "c1ccccc1N", "-t", "0.5")
    b = run("search", cli_db, "c1ccccc1N", "-t", "0.5", module=True)
    assert a.stdout == b.stdout and a.stdout.count("\n") > 1


def test_info_reports_what_the_store_holds(cli_db):
    text = run("info", cli_db).stdout
    assert f"molecules           {len(MOLECULES)}" in text
    assert SPEC.describe() in text and "cluster threshold   0.15" in text
    facts = json.loads(run("info", cli_db, "--json").stdout)
    assert facts["molecules"] == len(MOLECULES) and facts["clustered"] is True
    assert facts["kelvaro"] == kelvaro.__version__ and facts["file_size"] > 0


def test_append_update_recluster(tmp_path):
    first = tmp_path / "a.smi"
    first.write_text("".join(f"{s} {i}\n" for i, s in MOLECULES[:10]))
    more = tmp_path / "b.csv"
    more.write_text("id,smiles\n" + "".join(f"{i},{s}\n" for i, s in MOLECULES[10:15]))
    changed = tmp_path / "c.smi"
    changed.write_text(f"c1ccccc1 {MOLECULES[0][0]}\n")
    db = tmp_path / "db.h5"
    run("build", db, first, "--fp", "morgan", "--radius", "2", "--n-bits", "1024", "--workers", "0")
    assert "appended 5 molecules" in run("append", db, more, "--workers", "0").stderr
    run("update", db, changed, "--workers", "0")
    run("recluster", db, "--threshold", "0.3", "--quiet")
    facts = json.loads(run("info", db, "--json").stdout)
    assert facts["molecules"] == 15 and facts["cluster_threshold"] == 0.3
    top = run("search", db, "c1ccccc1", "-k", "1", "--format", "jsonl").stdout
    assert json.loads(top)["id"] in {MOLECULES[0][0]} | {i for i, s in MOLECULES[:15] if s == "c1ccccc1"}


@pytest.mark.parametrize(
    "args,status,fragment",
    [
        (["search", "{db}", "CCO", "-t", "70"], 1, "threshold must be between 0 and 1"),
        (["search", "{db}", "CCO", "-k", "0"], 1, "k must be at least 1"),
        (["search", "{db}", "C1CC(("], 1, "cannot parse the query SMILES"),
        (["search", "{tmp}/missing.h5", "CCO"], 1, "store not found"),
        (["search", "{db}"], 2, "give one query SMILES or --queries FILE"),
        (["search", "{db}", "CCO", "--mode", "fast"], 2, "invalid choice"),
        (["build", "{tmp}/new.h5", "{tmp}/x.smi"], 1, "structure file not found"),
        (["build", "{db}", "{tmp}/x.xyz"], 1, "exists; pass overwrite"),
        (["build", "{tmp}/new.h5", "{tmp}/x.xyz"], 1, "cannot tell the format"),
        (["frobnicate"], 2, "invalid choice"),
        (["build", "{tmp}/m.h5", "{tmp}/x.smi", "--fp", "maccs", "--n-bits", "64"], 1, "fixed size"),
    ],
)
def test_errors_are_one_line_with_the_right_status(cli_db, tmp_path, args, status, fragment):
    (tmp_path / "x.xyz").write_text("CCO 1\n")
    if "x.smi" in " ".join(args) and "maccs" in args:
        (tmp_path / "x.smi").write_text("CCO 1\n")
    args = [a.format(db=cli_db, tmp=tmp_path) for a in args]
    proc = run(*args, check=False)
    assert proc.returncode == status
    assert proc.stdout == ""
    lines = proc.stderr.strip().splitlines()
    assert fragment in lines[-1]
    assert status == 2 or len(lines) == 1


def test_build_of_a_file_with_invalid_structures_reports_them(tmp_path):
    src = tmp_path / "mixed.smi"
    src.write_text("CCO a\nC1CC(( b\nc1ccccc1 c\n")
    proc = run("build", tmp_path / "db.h5", src, "--workers", "0", "--rejects", tmp_path / "rej.tsv")
    assert "1 structures not stored" in proc.stderr and "skipped" in proc.stderr
    assert (tmp_path / "rej.tsv").read_text().splitlines()[1].split("\t")[:2] == ["2", "b"]
    strict = run("build", tmp_path / "db2.h5", src, "--workers", "0", "--errors", "strict", check=False)
    assert strict.returncode == 1 and "record 2 (id 'b')" in strict.stderr
    quiet = run("build", tmp_path / "db3.h5", src, "--workers", "0", "--quiet")
    assert quiet.stderr == "" and quiet.stdout == ""


def test_package_and_module_are_installed_side_by_side():
    import kelvaroLib

    assert "site-packages" in kelvaro.__file__ and "site-packages" in kelvaroLib.__file__
    assert run("--version").stdout.strip() == f"kelvaro {kelvaro.__version__}"


def test_package_and_module_report_the_same_version():
    import kelvaroLib

    assert kelvaro.__version__ == kelvaroLib.__version__


def test_check_reports_damage_and_repairs_it(cli_db, tmp_path):
    """`kelvaro check` says ok for an intact store, exits 1 naming the damage when the bin list
    is lost, and --repair rebuilds it from the bins so that a second check passes."""
    import shutil

    import h5py

    assert run("check", cli_db).stdout.strip().endswith(": ok")
    damaged = tmp_path / "damaged.h5"
    shutil.copyfile(cli_db, damaged)
    with h5py.File(damaged, "a") as f:
        bins = f["popCountArray"][()]
        del f["popCountArray"]
        f["popCountArray"] = bins[1:]  # one bin no longer listed
    proc = run("check", damaged, check=False)
    assert proc.returncode == 1
    assert "problem: " in proc.stdout and proc.stdout.strip().endswith(": damaged")
    run("check", damaged, "--repair", check=False)
    assert run("check", damaged).stdout.strip().endswith(": ok")


def test_search_explain_prints_the_plan_to_standard_error(cli_db, tmp_path):
    plain = run("search", cli_db, QUERIES[0][1], "-k", "5", "-o", tmp_path / "plain.csv")
    explained = run("search", cli_db, QUERIES[0][1], "-k", "5", "--explain", "-o", tmp_path / "explained.csv")
    assert read_csv(tmp_path / "plain.csv") == read_csv(tmp_path / "explained.csv")
    lines = [line for line in explained.stderr.splitlines() if line.startswith("explain ")]
    assert len(lines) == 1 and "path " in lines[0] and "members compared " in lines[0]
    assert not any(line.startswith("explain ") for line in plain.stderr.splitlines())
