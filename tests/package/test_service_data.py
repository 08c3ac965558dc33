"""The search service with libraries that keep data columns: every hit carries the kept fields
(JSON, CSV, SD; single searches and batches), queries by stored id, the fields listed in the
library's facts; one store and a sharded folder, compared with the package's own answers."""

from __future__ import annotations

import csv
import io
import json

import pytest

pytest.importorskip("fastapi", reason="the search service needs python3-fastapi (scripts/setup.sh installs it)")

from fastapi.testclient import TestClient  # noqa: E402
from rdkit import Chem  # noqa: E402

import kelvaro  # noqa: E402
from _data_stores import COLUMNS, data_folder, data_store, truth  # noqa: E402
from conftest import MOLECULES  # noqa: E402
from kelvaro.service import Settings  # noqa: E402
from kelvaro.service.app import create_app  # noqa: E402
from kelvaro.service.libraries import Libraries  # noqa: E402

LIBS = ["store", "sharded"]
SMILES_OF = dict(MOLECULES)


@pytest.fixture(scope="module")
def paths(tmp_path_factory):
    base = tmp_path_factory.mktemp("service-data")
    return {"store": data_store(base / "lib.h5"), "sharded": data_folder(base / "folder")}


@pytest.fixture(scope="module")
def client(paths):
    libraries = Libraries.open([("store", paths["store"]), ("sharded", paths["sharded"])], threads=2)
    try:
        with TestClient(create_app(libraries, Settings(threads=2))) as c:
            yield c
    finally:
        libraries.close()


def expected_data(mol_id):
    return truth(mol_id)


@pytest.mark.parametrize("lib", LIBS)
def test_library_lists_its_fields(client, lib):
    facts = client.get(f"/api/v1/libraries/{lib}").json()
    assert facts["data_fields"] == [name for name, _ in COLUMNS]


@pytest.mark.parametrize("lib", LIBS)
@pytest.mark.parametrize("how", ["get", "post"])
def test_hits_carry_the_kept_fields(client, paths, lib, how):
    query = "CC(=O)Oc1ccccc1C(=O)O"
    if how == "get":
        answer = client.get(f"/api/v1/libraries/{lib}/search", params={"smiles": query, "threshold": 0.2})
    else:
        answer = client.post(f"/api/v1/libraries/{lib}/search", json={"query": query, "threshold": 0.2, "limit": 500})
    body = answer.json()
    with kelvaro.open(paths[lib]) as db:
        hits = db.similarity(query, 0.2)
    assert [h["id"] for h in body["hits"]] == hits.ids[:len(body["hits"])] and body["total"] == len(hits) > 5
    for hit in body["hits"]:
        assert hit["data"] == expected_data(hit["id"])


@pytest.mark.parametrize("lib", LIBS)
def test_search_by_stored_id(client, paths, lib):
    for mol_id in ("M0000", "P0113", "M0912"):
        by_id = client.get(f"/api/v1/libraries/{lib}/search", params={"id": mol_id, "k": 6}).json()
        by_smiles = client.get(f"/api/v1/libraries/{lib}/search",
                               params={"smiles": SMILES_OF[mol_id], "k": 6}).json()
        assert by_id["hits"] == by_smiles["hits"] and by_id["query"] == {"id": mol_id}
        posted = client.post(f"/api/v1/libraries/{lib}/search", json={"query": {"id": mol_id}, "k": 6}).json()
        assert posted["hits"] == by_id["hits"]
    missing = client.get(f"/api/v1/libraries/{lib}/search", params={"id": "no-such", "k": 3})
    assert missing.status_code == 404 and missing.json()["error"] == "unknown_molecule"
    both = client.get(f"/api/v1/libraries/{lib}/search", params={"id": "M0000", "smiles": "CCO"})
    assert both.status_code == 422


@pytest.mark.parametrize("lib", LIBS)
def test_csv_and_sdf_answers_carry_the_fields(client, lib):
    params = {"smiles": "c1ccccc1Cl", "k": 8}
    text = client.get(f"/api/v1/libraries/{lib}/search", params={**params, "format": "csv"}).text
    rows = list(csv.DictReader(io.StringIO(text)))
    assert list(rows[0]) == ["id", "similarity", "metric", "smiles", "mw", "vendor", "data_smiles"]
    for row in rows:
        values = expected_data(row["id"])
        assert row["vendor"] == ("'" + values["vendor"] if values["vendor"].startswith("=") else values["vendor"])
        assert row["data_smiles"] == values["smiles"]
        assert (row["mw"] == "") == (values["mw"] is None)
    sdf = client.get(f"/api/v1/libraries/{lib}/search", params={**params, "format": "sdf"}).text
    supplier = Chem.SDMolSupplier()
    supplier.SetData(sdf)
    mols = list(supplier)
    assert [m.GetProp("_Name") for m in mols] == [r["id"] for r in rows]
    for mol in mols:
        values = expected_data(mol.GetProp("id"))
        assert mol.GetProp("vendor") == values["vendor"]
        assert mol.GetProp("data_smiles") == " ".join(values["smiles"].splitlines())
        assert Chem.MolToSmiles(mol) == Chem.MolToSmiles(Chem.MolFromSmiles(SMILES_OF[mol.GetProp("id")]))


@pytest.mark.parametrize("lib", LIBS)
@pytest.mark.parametrize("fmt", ["json", "csv", "sdf"])
def test_batches_carry_fields_and_take_ids(client, paths, lib, fmt):
    queries = [{"id": "M0000"}, "CCO", {"id": "ghost"}, {"smiles": "c1ccncc1C", "name": "pyr"}]
    answer = client.post(f"/api/v1/libraries/{lib}/batch",
                         json={"queries": queries, "k": 3, "format": fmt, "errors": "skip"})
    assert answer.status_code == 200
    with kelvaro.open(paths[lib]) as db:
        expected = db.top_k_many(["c1ccccc1C", "CCO", "c1ccncc1C"], k=3)
    names = ["M0000", "2", "pyr"]
    if fmt == "json":
        doc = json.loads(answer.text)
        assert [s["query"] for s in doc["skipped"]] == ["ghost"] and "no molecule" in doc["skipped"][0]["error"]
        assert [r["query"] for r in doc["results"]] == names
        for result, hits in zip(doc["results"], expected):
            assert [h["id"] for h in result["hits"]] == hits.ids
            assert all(h["data"] == expected_data(h["id"]) for h in result["hits"])
    elif fmt == "csv":
        rows = list(csv.DictReader(io.StringIO(answer.text)))
        assert [(r["query"], r["id"]) for r in rows] == [(n, i) for n, h in zip(names, expected) for i in h.ids]
        assert all(r["data_smiles"] == expected_data(r["id"])["smiles"] for r in rows)
    else:
        supplier = Chem.SDMolSupplier()
        supplier.SetData(answer.text)
        mols = list(supplier)
        assert [(m.GetProp("query"), m.GetProp("_Name")) for m in mols] == \
            [(n, i) for n, h in zip(names, expected) for i in h.ids]
        assert all(m.GetProp("vendor") == expected_data(m.GetProp("_Name"))["vendor"] for m in mols)
    strict = client.post(f"/api/v1/libraries/{lib}/batch", json={"queries": queries, "k": 3})
    assert strict.status_code == 422


@pytest.mark.parametrize("lib", LIBS)
def test_molecule_by_id_carries_its_fields(client, lib):
    for mol_id in ("M0000", "P0113"):
        answer = client.get(f"/api/v1/libraries/{lib}/molecules/{mol_id}").json()
        assert answer == {"library": lib, "id": mol_id, "smiles": SMILES_OF[mol_id], "data": expected_data(mol_id)}
