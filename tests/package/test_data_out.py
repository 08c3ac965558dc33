"""What comes out with the hits: kept data columns (Hit.data, exports), SD files of the hits,
searches by stored id; one store and a sharded folder, every search mode, against a brute
force over RDKit's fingerprints and the values each id was given."""

from __future__ import annotations

import csv
import io
import json
import math
import subprocess

import pytest

import kelvaro
from _data_stores import COLUMNS, SPEC, data_folder, data_store, truth
from conftest import MOLECULES, QUERIES, brute_force, expected_at_least, kelvaro_command

SMILES_OF = dict(MOLECULES)
QUERY_IDS = ["M0000", "M0507", "P0113", "M0912"]


@pytest.fixture(scope="module")
def collections(tmp_path_factory):
    base = tmp_path_factory.mktemp("data")
    return {"store": data_store(base / "lib.h5"), "sharded": data_folder(base / "folder")}


def exact(hits, reference, threshold):
    """The hits are exactly the brute force's at the threshold, with its similarities."""
    expected = expected_at_least(reference, threshold)
    assert sorted(hits.ids) == sorted(expected)
    for mol_id, similarity in zip(hits.ids, hits.similarities):
        assert abs(similarity - float(expected[mol_id])) < 1e-6


@pytest.mark.parametrize("where", ["store", "sharded"])
@pytest.mark.parametrize("mode", kelvaro.MODES)
@pytest.mark.parametrize("columns, names", [
    (None, None), (True, ["mw", "vendor", "smiles"]), (["vendor"], ["vendor"]), (["smiles", "mw"], ["smiles", "mw"]),
    ([], []),
])
def test_hits_carry_the_kept_data(collections, where, mode, columns, names):
    with kelvaro.open(collections[where], mode=mode) as db:
        assert db.columns == COLUMNS
        for _, query in QUERIES[:3]:
            hits = db.similarity(query, 0.3, columns=columns)
            exact(hits, brute_force(SPEC, MOLECULES, query), 0.3)
            if names is None:
                assert hits.data is None and all(hit.data is None for hit in hits)
                continue
            assert list(hits.data) == names
            for hit in hits:
                assert hit.data == {name: truth(hit.id)[name] for name in names}
        many = db.top_k_many([q for _, q in QUERIES], k=7, columns=columns, threads=2)
        for hits in many:
            for hit in hits:
                assert hit.data == (None if names is None else {n: truth(hit.id)[n] for n in names})


@pytest.mark.parametrize("where", ["store", "sharded"])
@pytest.mark.parametrize("columns, error", [
    (["activity"], ValueError), (["mw", "nope"], ValueError), ("mw", TypeError), (3, TypeError),
])
def test_columns_that_are_not_kept_are_refused(collections, where, columns, error):
    with kelvaro.open(collections[where]) as db:
        with pytest.raises(error):
            db.similarity("CCO", 0.5, columns=columns)
        with pytest.raises(error):
            db.top_k_many(["CCO"], k=3, columns=columns)


def test_store_without_columns_exports_as_before(built_db):
    with kelvaro.open(built_db) as db:
        assert db.columns == []
        hits = db.top_k("CCO", k=3, smiles=True)
        assert hits.columns() == ["id", "similarity", "metric", "smiles"]
        assert db.top_k("CCO", k=3, columns=True).data == {}


@pytest.mark.parametrize("where", ["store", "sharded"])
@pytest.mark.parametrize("mode", kelvaro.MODES)
@pytest.mark.parametrize("mol_id", QUERY_IDS)
def test_search_by_stored_id_is_a_search_by_its_structure(collections, where, mode, mol_id):
    reference = brute_force(SPEC, MOLECULES, SMILES_OF[mol_id])
    with kelvaro.open(collections[where], mode=mode) as db:
        hits = db.similarity(id=mol_id, threshold=0.4)
        exact(hits, reference, 0.4)
        assert hits.ids[0] == mol_id or hits.similarities[0] == 1.0
        top = db.top_k(id=mol_id, k=5)
        assert top == db.top_k(SMILES_OF[mol_id], k=5)
        row = db.stored_rows([mol_id])[0]
        assert (db.fingerprint(row) == db.fingerprint(SMILES_OF[mol_id])).all()


@pytest.mark.parametrize("where", ["store", "sharded"])
def test_many_searches_by_stored_ids(collections, where):
    with kelvaro.open(collections[where]) as db:
        by_ids = db.similarity_many(ids=QUERY_IDS, threshold=0.5, columns=["mw"])
        by_smiles = db.similarity_many([SMILES_OF[i] for i in QUERY_IDS], threshold=0.5, columns=["mw"])
        assert [h.to_records() for h in by_ids] == [h.to_records() for h in by_smiles]
        assert db.top_k_many(ids=QUERY_IDS, k=4) == db.top_k_many([SMILES_OF[i] for i in QUERY_IDS], k=4)


@pytest.mark.parametrize("where", ["store", "sharded"])
@pytest.mark.parametrize("call, error", [
    (lambda db: db.similarity(id="nope"), kelvaro.UnknownIdError),
    (lambda db: db.top_k(id="nope", k=3), KeyError),
    (lambda db: db.top_k_many(ids=["M0000", "gone", "also"], k=3), kelvaro.UnknownIdError),
    (lambda db: db.similarity("CCO", id="M0000"), TypeError),
    (lambda db: db.similarity(), TypeError),
    (lambda db: db.top_k_many(["CCO"], ids=["M0000"]), TypeError),
    (lambda db: db.similarity_many(ids="M0000"), TypeError),
])
def test_search_by_id_errors(collections, where, call, error):
    with kelvaro.open(collections[where]) as db:
        with pytest.raises(error) as info:
            call(db)
        if error is kelvaro.UnknownIdError:
            assert "gone" in str(info.value) or "nope" in str(info.value)
            assert "M0000" not in info.value.ids


# ------------------------------------------------------------------------------------- exports


def table(collection, **kwargs):
    with kelvaro.open(collection) as db:
        names = [name for name, _ in QUERIES[:3]]
        results = db.similarity_many([q for _, q in QUERIES[:3]], 0.4, smiles=True, columns=True, **kwargs)
    return kelvaro.Hits.concat(results, names)


@pytest.mark.parametrize("fmt, delimiter", [("csv", ","), ("tsv", "\t")])
@pytest.mark.parametrize("raw", [False, True])
def test_csv_carries_query_and_kept_columns(collections, fmt, delimiter, raw):
    hits = table(collections["store"])
    text = hits.to_csv(format=fmt, raw=raw)
    rows = list(csv.reader(io.StringIO(text), delimiter=delimiter))
    assert rows[0] == ["query", "id", "similarity", "metric", "smiles", "mw", "vendor", "data_smiles"]
    assert len(rows) == len(hits) + 1 and len(hits) > 10
    quoted = 0
    for row, hit, query in zip(rows[1:], hits, hits.queries):
        values = truth(hit.id)
        assert row[0] == query and row[4] == SMILES_OF[hit.id]
        assert row[5] == ("" if values["mw"] is None else
                          (str(int(values["mw"])) if values["mw"].is_integer() else repr(values["mw"])))
        vendor = values["vendor"]
        if vendor.startswith("=") and not raw:
            assert row[6] == "'" + vendor
            quoted += 1
        else:
            assert row[6] == vendor
        assert row[7] == values["smiles"]
        assert row[1].lstrip("'") == hit.id
    assert raw or quoted > 0


def test_jsonl_and_pandas_carry_kept_columns(collections):
    hits = table(collections["sharded"])
    records = [json.loads(line) for line in hits.to_csv(format="jsonl").splitlines()]
    frame = hits.to_pandas()
    assert list(frame.columns) == hits.columns()
    assert len(records) == len(frame) == len(hits)
    for record, (_, row) in zip(records, frame.iterrows()):
        values = truth(record["id"])
        assert record["mw"] == values["mw"] and record["vendor"] == values["vendor"]
        assert record["data_smiles"] == values["smiles"] and record["query"] == row["query"]
        if values["mw"] is None:
            assert math.isnan(row["mw"])  # pandas writes a missing number as NaN
        else:
            assert row["mw"] == values["mw"]


def sd_records(text):
    from rdkit import Chem

    supplier = Chem.SDMolSupplier()
    supplier.SetData(text, removeHs=False)
    return [mol for mol in supplier]


@pytest.mark.parametrize("where", ["store", "sharded"])
def test_sdf_holds_structures_and_fields(collections, where):
    from rdkit import Chem

    hits = table(collections[where])
    mols = sd_records(hits.to_sdf())
    assert len(mols) == len(hits) > 10
    for mol, hit, query in zip(mols, hits, hits.queries):
        assert mol is not None
        assert mol.GetProp("_Name") == hit.id
        assert Chem.MolToSmiles(mol) == Chem.MolToSmiles(Chem.MolFromSmiles(SMILES_OF[hit.id]))
        values = truth(hit.id)
        assert mol.GetProp("query") == query and mol.GetProp("id") == hit.id
        assert float(mol.GetProp("similarity")) == hit.similarity and mol.GetProp("metric") == "tanimoto"
        assert mol.GetProp("smiles") == SMILES_OF[hit.id]
        assert mol.GetProp("vendor") == values["vendor"]  # raw: an SD file is no spreadsheet
        assert mol.GetProp("data_smiles") == " ".join(values["smiles"].splitlines())
        assert mol.HasProp("mw") and (mol.GetProp("mw") == "") == (values["mw"] is None)


def test_sdf_needs_smiles(collections):
    with kelvaro.open(collections["store"]) as db:
        with pytest.raises(ValueError, match="smiles=True"):
            db.top_k("CCO", k=2).to_sdf()


# ------------------------------------------------------------------------------------- command line


def run(*args, check=True):
    result = subprocess.run(kelvaro_command() + list(args), capture_output=True, text=True)
    if check:
        assert result.returncode == 0, result.stderr
    return result


@pytest.mark.parametrize("where", ["store", "sharded"])
@pytest.mark.parametrize("id_args", [["--query-id", "M0000", "--query-id", "P0113"], ["--query-id", "M0000,P0113"]])
def test_cli_search_by_id_with_columns(collections, where, id_args):
    out = run("search", collections[where], *id_args, "-t", "0.5", "--columns", "vendor,mw").stdout
    rows = list(csv.DictReader(io.StringIO(out)))
    with kelvaro.open(collections[where]) as db:
        expected = kelvaro.Hits.concat(db.similarity_many(ids=["M0000", "P0113"], threshold=0.5,
                                                          columns=["vendor", "mw"]), ["M0000", "P0113"])
    assert list(rows[0]) == ["query", "id", "similarity", "metric", "vendor", "mw"]
    assert [(r["query"], r["id"], float(r["similarity"])) for r in rows] == \
        list(zip(expected.queries, expected.ids, expected.similarities))
    assert all(r["vendor"].lstrip("'") == truth(r["id"])["vendor"] for r in rows)


def test_cli_sdf_output(collections, tmp_path):
    target = tmp_path / "hits.sdf"
    run("search", collections["store"], "CC(=O)Oc1ccccc1C(=O)O", "-k", "5", "--all-columns", "-o", str(target))
    mols = sd_records(target.read_text())
    assert len(mols) == 5
    assert all(m.GetProp("query") == "CC(=O)Oc1ccccc1C(=O)O" and m.HasProp("vendor") for m in mols)


@pytest.mark.parametrize("args, message", [
    (["--query-id", "nope"], "nope"),
    (["CCO", "--columns", "nope"], "nope"),
    (["CCO", "--query-id", "M0000"], "give one query SMILES or --queries FILE (or --query-id ID)"),
])
def test_cli_search_errors(collections, args, message):
    result = run("search", collections["store"], *args, check=False)
    assert result.returncode in (1, 2) and message in result.stderr and result.stdout == ""
