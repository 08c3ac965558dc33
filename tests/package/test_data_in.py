"""A library's data in: SD query files, CSV/TSV columns and separators, what a write refuses
(nothing stored, too much rejected, duplicates, unknown and too long ids), updates that tell
replaced from added molecules, ids widened within the write, and data columns kept with the
molecules (single stores and sharded folders). The command line is run as a user runs it; the
kept columns are read back with h5py and compared with the source values (RDKit reads the SD
files' data items)."""

from __future__ import annotations

import csv
import gzip
import json
import math
import os
import re
import subprocess
from fractions import Fraction

import h5py
import numpy as np
import pytest

import kelvaro
from conftest import kelvaro_command

SPEC = kelvaro.Morgan(radius=2, n_bits=1024)
RDKIT_SDF = "/usr/share/RDKit/Projects/DbCLI/testData"

# id, SMILES, mw (a number; '' for missing), vendor (a text; '' for missing)
ROWS = [
    ("A1", "CCO", "46.07", "acme"),
    ("A2", "c1ccccc1O", "94.11", "north; south"),
    ("A3", "CC(=O)Oc1ccccc1C(=O)O", "", "acme"),
    ("A4", "c1ccncc1", "79.10", ""),
    ("A5", "CCN(CC)CC", "101.19", "bolt|co"),
    ("A6", "O=C(O)c1ccccc1Cl", "156.57", "acme"),
    ("A7", "C1CCNCC1", "85.15", "zeta"),
    ("A8", "Cc1ccccc1", "92.14", "acme"),
]
BAD = "C1CC(("


def run(*args):
    return subprocess.run(kelvaro_command() + [str(a) for a in args], capture_output=True, text=True, timeout=300)


def write_table(path, header, rows, delimiter=","):
    """A CSV/TSV file as the csv module writes it (a field holding the separator is quoted)."""
    with open(path, "w", encoding="utf-8", newline="") as out:
        writer = csv.writer(out, delimiter=delimiter, lineterminator="\n")
        if header is not None:
            writer.writerow(header)
        writer.writerows(rows)
    return path


def write_sdf(path, rows, title=True):
    """An SD file written by RDKit: title = id, data items catalog (the id again, lower case),
    mw and vendor (left out where the value is missing)."""
    from rdkit import Chem

    opener = gzip.open if str(path).endswith(".gz") else open
    with opener(path, "wt", encoding="utf-8") as handle:
        writer = Chem.SDWriter(handle)
        for mol_id, smiles, mw, vendor in rows:
            mol = Chem.MolFromSmiles(smiles)
            mol.SetProp("_Name", mol_id if title else "")
            mol.SetProp("catalog", mol_id.lower())
            if mw:
                mol.SetProp("mw", mw)
            if vendor:
                mol.SetProp("vendor", vendor)
            writer.write(mol)
        writer.close()
    return path


def stored_ids(path):
    """Ids of every molecule in a store, read with h5py."""
    with h5py.File(path, "r") as f:
        table = f["MoleculeDataTable"][()] if "MoleculeDataTable" in f else []
        return sorted(row["ID"].decode() for row in table)


def stored_columns(path):
    """{id: {column: value}} and [(name, type)] of a store's data columns, read with h5py."""
    with h5py.File(path, "r") as f:
        ids = [row["ID"].decode() for row in f["MoleculeDataTable"][()]]
        group = f.get("MoleculeColumns")
        kinds, values = [], {mol_id: {} for mol_id in ids}
        for k in range(len(group) if group is not None else 0):
            column = group[f"column_{k}"]
            name, kind = column.attrs["name"], column.attrs["type"]
            kinds.append((name, kind))
            if kind == "number":
                data = column["values"][()].tolist()
            else:
                ends, raw = column["ends"][()].astype(np.int64), column["bytes"][()].tobytes()
                starts = np.concatenate([[0], ends[:-1]]).astype(np.int64)
                data = [raw[s:e].decode() for s, e in zip(starts, ends)]
            for mol_id, value in zip(ids, data):
                values[mol_id][name] = value
    return values, kinds


def same_value(stored, expected):
    if isinstance(expected, float) and math.isnan(expected):
        return isinstance(stored, float) and math.isnan(stored)
    return stored == expected


def expected_number(text):
    return float(text) if text.strip() else math.nan


def shard_files(folder):
    manifest = json.loads((folder / "kelvaro-shards.json").read_text())
    return [folder / s["file"] for s in manifest["shards"]]


def all_ids(path):
    return sorted(i for f in shard_files(path) for i in stored_ids(f)) if path.is_dir() else stored_ids(path)


# ---------------------------------------------------------------------------------- the traps

GOOD = ROWS[:6]


def _csv(tmp, header=("id", "smiles", "mw", "vendor"), rows=GOOD, name="in.csv", delimiter=","):
    order = {"id": 0, "cmpd": 0, "smiles": 1, "structure": 1, "mw": 2, "vendor": 3}
    table = [[r[order[h]] for h in header] for r in rows]
    return write_table(tmp / name, header, table, delimiter)


def _smi(tmp, rows, name="in.smi"):
    return write_table(tmp / name, None, [(smiles, mol_id) for mol_id, smiles, *_ in rows], " ")


def _sdf_without_catalog(tmp):
    """GOOD as an SD file, then one record whose catalog item is missing."""
    write_sdf(tmp / "a.sdf", GOOD)
    write_sdf(tmp / "b.sdf", [("A7", "C1CCNCC1", "", "")])
    text = (tmp / "b.sdf").read_text()
    text = "\n".join(line for line in text.split("\n") if "catalog" not in line and line != "a7")
    (tmp / "in.sdf").write_text((tmp / "a.sdf").read_text() + text)
    return tmp / "in.sdf"


def _base(tmp):
    """A store of the first four molecules (ids up to 15 bytes), to append to and update."""
    kelvaro.build(tmp / "base.h5", [(r[0], r[1]) for r in ROWS[:4]], SPEC, workers=0)
    return tmp / "base.h5"


def _base_folder(tmp):
    """A sharded folder (3 shards) of the first four molecules."""
    kelvaro.build_sharded(tmp / "folder", [(r[0], r[1]) for r in ROWS[:4]], SPEC, shards=3)
    return tmp / "folder"


# Each trap: (make the files and return the command line, exit status, text on standard error
# (a regular expression, or None), the ids the store holds afterwards (None: no store written)).
TRAPS = {
    "csv without an id column is refused": (
        lambda t: ["build", t / "db.h5", _csv(t, header=("cmpd", "structure", "mw"))],
        1, r"columns: cmpd, structure, mw.*--id-column NAME.*--id-column '#'", None),
    "csv id column named": (
        lambda t: ["build", t / "db.h5", _csv(t, header=("cmpd", "structure", "mw")), "--id-column", "cmpd"],
        0, None, [r[0] for r in GOOD]),
    "csv records numbered on request": (
        lambda t: ["build", t / "db.h5", _csv(t, header=("cmpd", "structure", "mw")), "--id-column", "#"],
        0, None, [str(k) for k in range(1, len(GOOD) + 1)]),
    "csv with an empty id cell": (
        lambda t: ["build", t / "db.h5", _csv(t, rows=GOOD + [("", "CCCC", "1", "x")])],
        0, r"1 structures not stored: 1 records without an id", [r[0] for r in GOOD]),
    "sdf with the id item missing in a record": (
        lambda t: ["build", t / "db.h5", _sdf_without_catalog(t), "--id-column", "catalog", "--errors", "strict"],
        1, r"record 7: no molecule id", None),
    "sdf ids from a data item": (
        lambda t: ["build", t / "db.h5", write_sdf(t / "in.sdf.gz", GOOD, title=False), "--id-column", "catalog"],
        0, None, [r[0].lower() for r in GOOD]),
    "csv SMILES column found by content": (
        lambda t: ["build", t / "db.h5", write_table(t / "in.csv", ("id", "mol", "mw"),
                                                     [(r[0], r[1], r[2]) for r in GOOD])],
        0, None, [r[0] for r in GOOD]),
    "semicolons": (lambda t: ["build", t / "db.h5", _csv(t, delimiter=";")], 0, None, [r[0] for r in GOOD]),
    "pipes": (lambda t: ["build", t / "db.h5", _csv(t, header=("id", "smiles", "mw"), delimiter="|")],
              0, None, [r[0] for r in GOOD]),
    "tabs in a .csv": (lambda t: ["build", t / "db.h5", _csv(t, delimiter="\t")], 0, None, [r[0] for r in GOOD]),
    "a separator the first lines do not tell": (
        lambda t: ["build", t / "db.h5", write_table(t / "in.csv", None, [("CCO;a|b",), ("CCC;c|d",)])],
        1, r"field separator.*--delimiter", None),
    "the separator given": (
        lambda t: ["build", t / "db.h5", write_table(t / "in.csv", None, [("CCO;a|b",), ("CCC;c|d",)]),
                   "--delimiter", ";"],
        0, None, ["a|b", "c|d"]),
    "nothing readable": (
        lambda t: ["build", t / "db.h5", _smi(t, [("x1", BAD), ("x2", "")])],
        1, r"no molecule stored from 2 records", None),
    "an empty file": (lambda t: ["build", t / "db.h5", write_table(t / "in.smi", None, [])], 1,
                      r"no molecule stored from 0 records", None),
    "an empty build allowed": (
        lambda t: ["build", t / "db.h5", _smi(t, [("x1", BAD)]), "--allow-empty"], 0, r"1 unreadable structures", []),
    "more than half rejected": (
        lambda t: ["build", t / "db.h5", _smi(t, GOOD[:2] + [("x1", BAD), ("x2", BAD), ("x3", BAD)])],
        1, r"3 of 5 records rejected, more than the 0.5 allowed", None),
    "a larger share allowed": (
        lambda t: ["build", t / "db.h5", _smi(t, GOOD[:2] + [("x1", BAD), ("x2", BAD), ("x3", BAD)]),
                   "--max-rejected", "0.75"],
        0, r"3 structures not stored: 3 unreadable structures", ["A1", "A2"]),
    "an unreadable structure under strict": (
        lambda t: ["build", t / "db.h5", _smi(t, GOOD + [("x1", BAD)]), "--errors", "strict"],
        1, r"record 7 \(id 'x1'\)", None),
    "duplicate ids appended under strict": (
        lambda t: ["append", _base(t), _smi(t, ROWS[3:6]), "--errors", "strict"],
        1, r"id already stored; kelvaro update", ["A1", "A2", "A3", "A4"]),
    "duplicate ids appended under report": (
        lambda t: ["append", _base(t), _smi(t, ROWS[3:6])],
        0, r"1 structures not stored: 1 ids already stored \(kelvaro update", ["A1", "A2", "A3", "A4", "A5", "A6"]),
    "duplicate ids within one source": (
        lambda t: ["build", t / "db.h5", _smi(t, GOOD + [("A2", "CCCC")])],
        0, r"1 ids already stored", [r[0] for r in GOOD]),
    "an id over the chosen width under strict": (
        lambda t: ["build", t / "db.h5", _smi(t, GOOD + [("L" * 20, "CCCC")]), "--id-width", "15", "--errors",
                   "strict"],
        1, r"id longer than 15 characters \(id_width, command line --id-width", None),
    "an id over the chosen width under report": (
        lambda t: ["build", t / "db.h5", _smi(t, GOOD + [("L" * 20, "CCCC")]), "--id-width", "15"],
        0, r"1 ids too long \(a larger --id-width", [r[0] for r in GOOD]),
    "an id over 63 bytes": (
        lambda t: ["build", t / "db.h5", _smi(t, GOOD + [("L" * 64, "CCCC")])],
        0, r"1 ids too long \(more than 63 bytes", [r[0] for r in GOOD]),
    "long ids widen a build": (
        lambda t: ["build", t / "db.h5", _smi(t, GOOD + [("L" * 63, "CCCC")]), "--chunk-size", "2"],
        0, None, [r[0] for r in GOOD] + ["L" * 63]),
    "long ids widen an append": (
        lambda t: ["append", _base(t), _smi(t, [("W" * 40, "CCCC"), ("Z" * 50, "CCCCC")])],
        0, r"appended 2 molecules", ["A1", "A2", "A3", "A4", "W" * 40, "Z" * 50]),
    "update replaces and adds": (
        lambda t: ["update", _base(t), _smi(t, [("A1", "CCCO"), ("A9", "CCCCN")])],
        0, r"updated 1 and added 1 molecules", ["A1", "A2", "A3", "A4", "A9"]),
    "update without adding under strict": (
        lambda t: ["update", _base(t), _smi(t, [("A1", "CCCO"), ("A9", "CCCCN")]), "--no-add", "--errors", "strict"],
        1, r"record 2 \(id 'A9'\): id not in the store", ["A1", "A2", "A3", "A4"]),
    "update without adding under report": (
        lambda t: ["update", _base(t), _smi(t, [("A1", "CCCO"), ("A2", "CCCN"), ("A9", "CCCCN")]), "--no-add"],
        0, r"1 ids not in the store.*updated 2 and added 0", ["A1", "A2", "A3", "A4"]),
    "a column to keep that the source lacks": (
        lambda t: ["build", t / "db.h5", _csv(t), "--keep-columns", "mw,price"],
        1, r"has no column 'price' to keep \(columns: mw, vendor\)", None),
    "sharded: csv without an id column is refused": (
        lambda t: ["build", t / "folder", _csv(t, header=("cmpd", "structure", "mw")), "--shards", "2"],
        1, r"columns: cmpd, structure, mw.*--id-column NAME", None),
    "sharded: more than half rejected": (
        lambda t: ["build", t / "folder", _smi(t, GOOD[:2] + [("x1", BAD), ("x2", BAD), ("x3", BAD)]), "--shards", "2"],
        1, r"3 of 5 records rejected, more than the 0.5 allowed", None),
    "sharded: duplicate ids appended under strict": (
        lambda t: ["append", _base_folder(t), _smi(t, ROWS[3:6]), "--errors", "strict"],
        1, r"id already stored; kelvaro update", ["A1", "A2", "A3", "A4"]),
    "sharded: duplicate ids appended under report": (
        lambda t: ["append", _base_folder(t), _smi(t, ROWS[3:6])],
        0, r"^kelvaro: 1 structures not stored: 1 ids already stored \(kelvaro update.*\nappended 2 molecules",
        ["A1", "A2", "A3", "A4", "A5", "A6"]),
    "sharded: update without adding under report": (
        lambda t: ["update", _base_folder(t), _smi(t, [("A1", "CCCO"), ("A2", "CCCN"), ("A9", "CCCCN")]), "--no-add"],
        0, r"1 ids not in the store.*updated 2 and added 0", ["A1", "A2", "A3", "A4"]),
    "a kept column the store lacks": (
        lambda t: ["append", _base(t), _csv(t, rows=ROWS[6:]), "--keep-columns", "mw"],
        1, r"has no column 'mw' \(its columns: none\)", ["A1", "A2", "A3", "A4"]),
}


@pytest.mark.parametrize("case", list(TRAPS), ids=list(TRAPS))
def test_traps_end_with_their_exit_status_message_and_store(tmp_path, case):
    make, status, message, ids = TRAPS[case]
    args = make(tmp_path)
    target = args[1]
    before = all_ids(target) if target.exists() else None
    proc = run(*args)
    assert proc.returncode == status, proc.stderr
    lines = [line for line in proc.stderr.splitlines() if line.strip()]
    if status == 1:
        assert len(lines) == 1 and lines[0].startswith(f"kelvaro {args[0]}: error: "), proc.stderr
        assert "Traceback" not in proc.stderr
    else:
        assert "error" not in proc.stderr.lower(), proc.stderr
    if message is not None:
        assert re.search(message, proc.stderr, re.S), proc.stderr
    if ids is None:
        assert not target.exists() or (target.is_dir() and not (target / "kelvaro-shards.json").exists())
    else:
        assert all_ids(target) == sorted(ids)
        if status == 1:
            assert all_ids(target) == before  # a failed write changes nothing


# ---------------------------------------------------------------------------------- kept columns


def csv_source(tmp):
    return _csv(tmp, rows=ROWS)


def sdf_source(tmp):
    return write_sdf(tmp / "in.sdf", ROWS)


def expected_of(rows, kinds):
    """{id: {column: value}} that the store should hold for ``rows`` under the column types."""
    out = {}
    for mol_id, _, mw, vendor in rows:
        values = {"mw": expected_number(mw) if kinds.get("mw") == "number" else mw, "vendor": vendor}
        out[mol_id] = {name: values[name] for name in kinds}
    return out


@pytest.mark.parametrize("shards", [None, 2], ids=["store", "sharded"])
@pytest.mark.parametrize("source, options, columns", [
    (csv_source, ["--keep-columns", "mw,vendor"], [("mw", "number"), ("vendor", "text")]),
    (csv_source, ["--keep-columns", "vendor"], [("vendor", "text")]),
    (csv_source, ["--keep-all"], [("mw", "number"), ("vendor", "text")]),
    (sdf_source, ["--keep-all"], [("catalog", "text"), ("mw", "number"), ("vendor", "text")]),
], ids=["csv chosen", "csv one", "csv all", "sdf all"])
def test_kept_columns_are_stored_typed_with_each_molecule(tmp_path, source, options, columns, shards):
    path = tmp_path / ("folder" if shards else "db.h5")
    extra = ["--shards", str(shards)] if shards else []
    proc = run("build", path, source(tmp_path), *options, *extra)
    assert proc.returncode == 0, proc.stderr
    expected = expected_of(ROWS, {n: k for n, k in columns if n != "catalog"})
    for mol_id in expected:
        if ("catalog", "text") in columns:
            expected[mol_id]["catalog"] = mol_id.lower()
    files = shard_files(path) if shards else [path]
    seen = {}
    for f in files:
        values, kinds = stored_columns(f)
        assert kinds == columns  # every shard declares the same columns
        seen.update(values)
    assert sorted(seen) == sorted(expected)
    for mol_id, want in expected.items():
        for name, value in want.items():
            assert same_value(seen[mol_id][name], value), (mol_id, name, seen[mol_id][name], value)
    info = run("info", path, "--json")
    assert info.returncode == 0, info.stderr
    assert [tuple(c) for c in json.loads(info.stdout)["columns"]] == columns
    text = run("info", path).stdout
    assert "columns" in text and ", ".join(f"{n} ({k})" for n, k in columns) in text


@pytest.mark.parametrize("shards", [None, 2], ids=["store", "sharded"])
def test_append_and_update_carry_the_columns(tmp_path, shards):
    path = tmp_path / ("folder" if shards else "db.h5")
    extra = ["--shards", str(shards)] if shards else []
    assert run("build", path, _csv(tmp_path, rows=ROWS[:4], name="a.csv"), "--keep-all", *extra).returncode == 0
    # Appended: a longer id too, which widens the store (or the shard that receives it).
    long_id = "B" * 40
    more = [(long_id, "CCCCCC", "86.18", "far"), ("A5", "CCN(CC)CC", "not a number", "bolt")] + ROWS[5:7]
    proc = run("append", path, _csv(tmp_path, rows=more, name="b.csv"))
    assert proc.returncode == 0, proc.stderr
    assert "1 values that do not fit their data column" in proc.stderr
    # Updated: new values for A1 (vendor only: mw keeps its value) and an added molecule.
    write_table(tmp_path / "c.csv", ("id", "smiles", "vendor"), [("A1", "CCCO", "newco"), ("A9", "CCCCN", "nine")])
    proc = run("update", path, tmp_path / "c.csv")
    assert proc.returncode == 0, proc.stderr
    assert "updated 1 and added 1 molecules" in proc.stderr
    files = shard_files(path) if shards else [path]
    seen = {}
    for f in files:
        values, kinds = stored_columns(f)
        assert kinds == [("mw", "number"), ("vendor", "text")]
        seen.update(values)
    expected = expected_of(ROWS[:4] + [more[0]] + ROWS[5:7], {"mw": "number", "vendor": "text"})
    expected["A1"]["vendor"] = "newco"
    expected["A9"] = {"mw": math.nan, "vendor": "nine"}
    assert sorted(seen) == sorted(expected)
    for mol_id, want in expected.items():
        for name, value in want.items():
            assert same_value(seen[mol_id][name], value), (mol_id, name, seen[mol_id][name], value)
    with kelvaro.open(path) as db:
        assert db.describe()["id_max_chars"] >= 40
        hits = db.top_k("CCCCCC", 1)
        assert hits.ids == [long_id] and hits.similarities[0] == pytest.approx(1.0)


def test_keep_all_on_append_warns_about_fields_the_store_lacks(tmp_path):
    assert run("build", tmp_path / "db.h5", _csv(tmp_path, header=("id", "smiles", "mw"), rows=ROWS[:4]),
               "--keep-all").returncode == 0
    proc = run("append", tmp_path / "db.h5", _csv(tmp_path, rows=ROWS[4:], name="more.csv"), "--keep-all")
    assert proc.returncode == 0, proc.stderr
    assert "has no column 'vendor': not stored" in proc.stderr
    values, kinds = stored_columns(tmp_path / "db.h5")
    assert kinds == [("mw", "number")]
    assert values["A5"]["mw"] == 101.19


# ---------------------------------------------------------------------------------- SD files


def brute_force_mols(mols, query):
    """Exact Tanimoto of ``query`` (an RDKit molecule) to every (id, molecule)."""
    q = set(SPEC.bit_vector(query).GetOnBits())
    out = {}
    for mol_id, mol in mols:
        bits = set(SPEC.bit_vector(mol).GetOnBits())
        out[mol_id] = Fraction(len(q & bits), len(q | bits)) if q | bits else Fraction(0)
    return out


@pytest.mark.parametrize("name, id_option", [("q.sdf", []), ("q.sdf.gz", []), ("q.sdf", ["--id-column", "catalog"])])
def test_sdf_query_files_are_read_as_mol_blocks(tmp_path, name, id_option):
    from rdkit import Chem

    db = tmp_path / "db.h5"
    kelvaro.build(db, [(r[0], r[1]) for r in ROWS], SPEC, workers=0)
    # Queries with 3-D coordinates and explicit hydrogens: only a mol block keeps them as they are.
    queries = []
    for mol_id, smiles in (("Q1", "CC(=O)Oc1ccccc1C(=O)O"), ("Q2", "Cc1ccccc1C")):
        mol = Chem.AddHs(Chem.MolFromSmiles(smiles))
        from rdkit.Chem import AllChem

        AllChem.EmbedMolecule(mol, randomSeed=7)
        mol.SetProp("_Name", mol_id)
        mol.SetProp("catalog", mol_id.lower() + "-cat")
        queries.append(mol)
    opener = gzip.open if name.endswith(".gz") else open
    with opener(tmp_path / name, "wt", encoding="utf-8") as handle:
        writer = Chem.SDWriter(handle)
        for mol in queries:
            writer.write(mol)
        writer.close()
    out = tmp_path / "hits.csv"
    proc = run("search", db, "--queries", tmp_path / name, "-t", "0.3", "-o", out, *id_option)
    assert proc.returncode == 0, proc.stderr
    with open(out, newline="") as handle:
        rows = list(csv.DictReader(handle))
    stored = [(r[0], Chem.MolFromSmiles(r[1])) for r in ROWS]
    for mol in queries:
        name_of = mol.GetProp("catalog") if id_option else mol.GetProp("_Name")
        got = {r["id"]: float(r["similarity"]) for r in rows if r["query"] == name_of}
        want = {k: v for k, v in brute_force_mols(stored, Chem.RemoveHs(mol)).items() if v >= Fraction("0.3")}
        assert set(got) == set(want) and want, (name_of, got, want)
        for mol_id, value in want.items():
            assert got[mol_id] == pytest.approx(float(value), abs=1e-6)


def rdkit_sdf(name):
    path = os.path.join(RDKIT_SDF, name)
    if not os.path.exists(path):
        pytest.skip(f"rdkit-data's {name} is not installed")
    return path


def test_rdkit_data_sd_files_build_with_their_data_items(tmp_path):
    from rdkit import Chem

    source = rdkit_sdf("bzr.sdf")
    proc = run("build", tmp_path / "bzr.h5", source, "--keep-all")
    assert proc.returncode == 0, proc.stderr
    supplier = [m for m in Chem.SDMolSupplier(source) if m is not None]
    values, kinds = stored_columns(tmp_path / "bzr.h5")
    names = dict(kinds)
    assert names and all(kind in ("number", "text") for kind in names.values())
    # The types follow the rule: a number column when every non-empty value is a number.
    for name, kind in names.items():
        texts = [m.GetProp(name).strip() for m in supplier if m.HasProp(name) and m.GetProp(name).strip()]
        numeric = all(_parses(t) for t in texts) and bool(texts)
        assert (kind == "number") == numeric, name
    checked = 0
    by_id = {}
    for mol in supplier:
        by_id.setdefault(mol.GetProp("_Name"), mol)
    for mol_id, mol in by_id.items():
        if mol_id not in values:
            continue  # a title met twice: the second record was rejected as a duplicate
        for name, kind in names.items():
            text = mol.GetProp(name).strip() if mol.HasProp(name) else ""
            want = (float(text) if text else math.nan) if kind == "number" else text
            assert same_value(values[mol_id][name], want), (mol_id, name)
            checked += 1
    assert checked >= len(names) * 100


def _parses(text):
    try:
        float(text)
    except ValueError:
        return False
    return True


def test_rdkit_data_pubchem_ids_from_a_data_item_and_queries_from_bzr(tmp_path):
    from rdkit import Chem

    source = rdkit_sdf("pubchem.200.sdf")
    proc = run("build", tmp_path / "pc.h5", source, "--id-column", "PUBCHEM_COMPOUND_CID")
    assert proc.returncode == 0, proc.stderr
    supplier = [m for m in Chem.SDMolSupplier(source) if m is not None]
    assert stored_ids(tmp_path / "pc.h5") == sorted({m.GetProp("PUBCHEM_COMPOUND_CID") for m in supplier})
    # The first records of another real SD file as queries: their hits match a brute force.
    queries_file = tmp_path / "bzr-head.sdf"
    with open(rdkit_sdf("bzr.sdf"), encoding="utf-8") as handle:
        queries_file.write_text("$$$$\n".join(handle.read().split("$$$$\n")[:5]) + "$$$$\n")
    out = tmp_path / "hits.csv"
    proc = run("search", tmp_path / "pc.h5", "--queries", queries_file, "-k", "3", "-o", out)
    assert proc.returncode == 0, proc.stderr
    with open(out, newline="") as handle:
        rows = list(csv.DictReader(handle))
    stored = [(m.GetProp("PUBCHEM_COMPOUND_CID"), m) for m in supplier]
    for query in Chem.SDMolSupplier(str(queries_file)):
        reference = brute_force_mols(stored, query)
        got = [(r["id"], float(r["similarity"])) for r in rows if r["query"] == query.GetProp("_Name")]
        assert len(got) == 3
        kth = sorted(reference.values(), reverse=True)[2]
        for mol_id, value in got:
            assert value == pytest.approx(float(reference[mol_id]), abs=1e-6) and reference[mol_id] >= kth


def test_rdkit_data_nci_properties_kept_numbered_and_missing(tmp_path):
    from rdkit import Chem

    source = os.path.join(os.path.dirname(RDKIT_SDF), "..", "..", "Data", "NCI", "first_200.props.sdf")
    if not os.path.exists(source):
        pytest.skip("rdkit-data's first_200.props.sdf is not installed")
    # No titles: the records are numbered. P1 is in some records only; CP is text ("0.727;-0P;4.71").
    proc = run("build", tmp_path / "nci.h5", source, "--keep-columns", "AMW,NUM_RINGS,P1,CP")
    assert proc.returncode == 0, proc.stderr
    values, kinds = stored_columns(tmp_path / "nci.h5")
    assert kinds == [("AMW", "number"), ("NUM_RINGS", "number"), ("P1", "number"), ("CP", "text")]
    supplier = Chem.SDMolSupplier(source)
    checked = 0
    for number, mol in enumerate(supplier, start=1):
        if mol is None or str(number) not in values:
            continue
        for name, kind in kinds:
            text = mol.GetProp(name).strip() if mol.HasProp(name) else ""
            want = (float(text) if text else math.nan) if kind == "number" else text
            assert same_value(values[str(number)][name], want), (number, name)
        checked += 1
    assert checked >= 190 and sum(not math.isnan(v["P1"]) for v in values.values()) == 30


# ---------------------------------------------------------------------------------- the API


def test_update_reports_updated_and_added_and_refuses_unknown_ids_without_adding(tmp_path):
    base = _base(tmp_path)
    report = kelvaro.update(base, [("A1", "CCCO"), ("A9", "CCCCN")], workers=0)
    assert (report.updated, report.added, report.molecules) == (1, 1, 2)
    with pytest.raises(kelvaro.RecordRejectedError, match="not in the store"):
        kelvaro.update(base, [("A2", "CCCN"), ("A10", "CCN")], workers=0, add=False)
    report = kelvaro.update(base, [("A2", "CCCN"), ("A10", "CCN")], workers=0, add=False, errors="report")
    assert (report.updated, report.added, report.rejected, report.causes) == (1, 0, 1, {"unknown_id": 1})
    assert stored_ids(base) == ["A1", "A2", "A3", "A4", "A9"]


@pytest.mark.parametrize("shards", [None, 3], ids=["store", "sharded"])
def test_nothing_stored_is_an_error_unless_allowed(tmp_path, shards):
    path = tmp_path / "db"
    build = (lambda **kw: kelvaro.build_sharded(path, [("x", BAD)], SPEC, shards=shards, **kw)) if shards else \
        (lambda **kw: kelvaro.build(path, [("x", BAD)], SPEC, workers=0, **kw))
    with pytest.raises(kelvaro.InputRejectedError, match="no molecule stored from 1 records"):
        build(errors="report")
    assert not (path / "kelvaro-shards.json").exists() if shards else not path.exists()
    report = build(errors="report", allow_empty=True)
    assert report.molecules == 0 and report.rejected == 1 and report.causes == {"structure": 1}


def test_sharded_append_widens_only_the_shards_that_receive_long_ids(tmp_path):
    folder = tmp_path / "folder"
    kelvaro.build_sharded(folder, [(r[0], r[1]) for r in ROWS], SPEC, shards=3)
    widths = []
    for f in shard_files(folder):
        with h5py.File(f, "r") as h:
            widths.append(int(h.attrs["molIdOffset"]))
    long_id = "Q" * 45
    report = kelvaro.append_sharded(folder, [(long_id, "CCCCCCO")])
    assert report.added == 1 and report.id_width >= 45
    manifest = json.loads((folder / "kelvaro-shards.json").read_text())
    assert manifest["mol_id_max_chars"] >= 45
    from kelvaro.sharded.folder import shard_of

    target = shard_of(long_id, 3)
    for k, f in enumerate(shard_files(folder)):
        with h5py.File(f, "r") as h:
            words = int(h.attrs["molIdOffset"])
        if k == target:
            assert words * 8 - 1 >= 45
        else:
            assert words == widths[k]
    assert all_ids(folder) == sorted([r[0] for r in ROWS] + [long_id])
    with pytest.raises(kelvaro.RecordRejectedError, match="longer than 63 bytes"):
        kelvaro.append_sharded(folder, [("R" * 64, "CCCCCCO")])
