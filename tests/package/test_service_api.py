"""The search service's API in process (FastAPI's TestClient): every endpoint's answer equals the
package's for a store and for a sharded folder, and bad input gets a 4xx JSON error, never a 500."""

from __future__ import annotations

import csv
import gzip
import io
import json
import subprocess
import sys
import time
import xml.etree.ElementTree as ET

import pytest

pytest.importorskip("fastapi", reason="the search service needs python3-fastapi (scripts/setup.sh installs it)")

from fastapi.testclient import TestClient  # noqa: E402
from rdkit import Chem  # noqa: E402

import kelvaro  # noqa: E402
from _service_data import QUERIES, SPEC, nci_molecules, nci_shards, nci_smi, nci_store  # noqa: E402,F401
from _service_data import python_with_blocked_import  # noqa: E402
from conftest import brute_force, expected_at_least  # noqa: E402
from kelvaro.service import Limits, Settings  # noqa: E402
from kelvaro.service.app import create_app  # noqa: E402
from kelvaro.results import spreadsheet_safe  # noqa: E402
from kelvaro.service.libraries import Libraries, parse_library_argument  # noqa: E402

LIMITS = Limits(max_k=50, max_page=100, max_batch=40, max_body_bytes=64 * 1024, max_query_chars=5000)
LIBS = ["nci", "shards"]
# (threshold, k) of the searches compared with the package: every hit, a cut, nearest k.
CASES = [(0.0, None), (0.35, None), (0.7, None), (None, 5), (0.3, 1), (None, 50)]


@pytest.fixture(scope="module")
def libraries(nci_store, nci_shards):
    libs = Libraries.open([("nci", nci_store), ("shards", nci_shards)], threads=2)
    yield libs
    libs.close()


@pytest.fixture(scope="module")
def client(libraries):
    with TestClient(create_app(libraries, Settings(threads=2, limits=LIMITS))) as c:
        yield c


@pytest.fixture(scope="module")
def dbs(nci_store, nci_shards):
    with kelvaro.open(nci_store) as one, kelvaro.open(nci_shards, threads=2) as many:
        yield {"nci": one, "shards": many}


def package_hits(db, query, threshold, k):
    if k is None:
        return db.similarity(query, threshold, smiles=True)
    return db.top_k(query, k, threshold if threshold is not None else 0.0, smiles=True)


def rows(hits):
    return [(h.id, h.similarity, h.smiles) for h in hits]


def api_rows(answer):
    return [(h["id"], h["similarity"], h["smiles"]) for h in answer["hits"]]


def search_params(query, threshold, k, **more):
    params = {"smiles": query, **more}
    if threshold is not None:
        params["threshold"] = threshold
    if k is not None:
        params["k"] = k
    return params


# ---------------------------------------------------------------------------------- libraries


def test_libraries_and_their_facts_come_from_the_package(client, dbs):
    answer = client.get("/api/v1/libraries").json()
    assert [lib["name"] for lib in answer["libraries"]] == LIBS
    for lib in answer["libraries"]:
        facts = dbs[lib["name"]].describe()
        assert client.get(f"/api/v1/libraries/{lib['name']}").json() == lib
        assert lib["molecules"] == facts["molecules"] == len(nci_molecules())
        assert lib["fingerprint"] == facts["fingerprint"] == SPEC.describe()
        assert lib["fp_params"] == json.loads(facts["fp_params"])
        assert lib["clustering"] == {"threshold": facts["cluster_threshold"], "clustered": True}
        assert lib["metrics"] == ["tanimoto", "dice", "tversky"] and lib["data_fields"] == []
        assert "path" not in lib and facts["path"] not in json.dumps(lib)
    shards = answer["libraries"][1]
    assert shards["kind"] == "sharded" and shards["shards"] == 3 and sum(shards["molecules_per_shard"]) == 300
    assert answer["libraries"][0]["kind"] == "store" and answer["libraries"][0]["shards"] == 1


@pytest.mark.parametrize("text, name, path", [
    ("lib/nci.h5", "nci", "lib/nci.h5"),
    ("lib/folder/", "folder", "lib/folder/"),
    ("main=lib/nci.h5", "main", "lib/nci.h5"),
    ("a.b-c_1=x.h5", "a.b-c_1", "x.h5"),
])
def test_library_arguments_name_libraries(text, name, path):
    assert parse_library_argument(text) == (name, path)


@pytest.mark.parametrize("text", ["bad name=x.h5", "=x.h5", "x=", "lib/.h5"])
def test_library_arguments_that_name_nothing_usable_are_refused(text):
    with pytest.raises(ValueError):
        parse_library_argument(text)


def test_two_libraries_of_one_name_are_refused(nci_store):
    with pytest.raises(ValueError, match="two libraries are named 'nci'"):
        Libraries.open([nci_store, nci_store])


# ---------------------------------------------------------------------------------- single searches


@pytest.mark.parametrize("lib", LIBS)
@pytest.mark.parametrize("threshold, k", CASES)
def test_search_pages_together_equal_the_package_answer(client, dbs, lib, threshold, k):
    for query in QUERIES:
        expected = rows(package_hits(dbs[lib], query, threshold, k))
        got, offset = [], 0
        while True:
            answer = client.get(f"/api/v1/libraries/{lib}/search",
                                params=search_params(query, threshold, k, offset=offset, limit=40))
            assert answer.status_code == 200, answer.text
            body = answer.json()
            assert body["total"] == len(expected) and body["offset"] == offset and body["limit"] == 40
            assert body["threshold"] == (threshold if threshold is not None else 0.0 if k else 0.7)
            assert body["k"] == k and body["metric"] == "tanimoto" and body["query"] == {"smiles": query}
            assert all(h["data"] == {} for h in body["hits"])
            got += api_rows(body)
            offset += 40
            if offset >= body["total"]:
                break
        assert got == expected, query


@pytest.mark.parametrize("lib", LIBS)
def test_search_agrees_with_a_brute_force(client, lib):
    molecules = nci_molecules()
    for query in QUERIES[:3]:
        reference = expected_at_least(brute_force(SPEC, molecules, query), 0.3)
        body = client.get(f"/api/v1/libraries/{lib}/search", params={"smiles": query, "threshold": 0.3,
                                                                    "limit": 100}).json()
        assert {h["id"] for h in body["hits"]} == set(reference) and body["total"] == len(reference)
        for hit in body["hits"]:
            assert hit["similarity"] == kelvaro.results.shortest_float32(float(reference[hit["id"]]))


@pytest.mark.parametrize("lib", LIBS)
@pytest.mark.parametrize("sort, order", [("similarity", "asc"), ("id", "asc"), ("id", "desc")])
def test_sorted_pages_equal_the_package_hits_sorted(client, dbs, lib, sort, order):
    query = QUERIES[0]
    hits = rows(dbs[lib].similarity(query, 0.1, smiles=True))
    if sort == "similarity":
        expected = sorted(hits, key=lambda h: h[1])  # stable: ties stay by id, as the package gave them
    else:
        expected = sorted(hits, key=lambda h: h[0], reverse=order == "desc")
    first = client.get(f"/api/v1/libraries/{lib}/search",
                       params={"smiles": query, "threshold": 0.1, "sort": sort, "order": order, "limit": 20})
    second = client.get(f"/api/v1/libraries/{lib}/search",
                        params={"smiles": query, "threshold": 0.1, "sort": sort, "order": order, "offset": 20,
                                "limit": 20})
    assert api_rows(first.json()) + api_rows(second.json()) == expected[:40]


@pytest.mark.parametrize("lib", LIBS)
def test_post_search_by_mol_block_or_text_equals_the_get_search(client, lib):
    query = QUERIES[1]
    block = Chem.MolToMolBlock(Chem.MolFromSmiles(query))
    by_get = client.get(f"/api/v1/libraries/{lib}/search", params={"smiles": query, "k": 7}).json()
    for body in ({"query": {"molblock": block}, "k": 7}, {"query": query, "k": 7},
                 {"query": {"smiles": query}, "k": 7, "metric": "tanimoto"}):
        answer = client.post(f"/api/v1/libraries/{lib}/search", json=body)
        assert answer.status_code == 200, answer.text
        assert api_rows(answer.json()) == api_rows(by_get)


@pytest.mark.parametrize("lib", LIBS)
@pytest.mark.parametrize("threshold, k", [(0.3, None), (None, 10)])
def test_csv_of_a_search_is_the_package_csv_of_every_hit(client, dbs, lib, threshold, k):
    for query in QUERIES[:3]:
        answer = client.get(f"/api/v1/libraries/{lib}/search", params=search_params(query, threshold, k, format="csv",
                                                                                    limit=1))
        assert answer.status_code == 200
        assert answer.headers["content-type"].startswith("text/csv")
        assert answer.headers["content-disposition"] == f'attachment; filename="{lib}-hits.csv"'
        assert answer.text == package_hits(dbs[lib], query, threshold, k).to_csv()


def read_sdf(text):
    supplier = Chem.ForwardSDMolSupplier(io.BytesIO(text.encode()))
    return [mol for mol in supplier]


@pytest.mark.parametrize("lib", LIBS)
def test_sdf_of_a_search_holds_every_hit_with_its_structure(client, dbs, lib):
    query = QUERIES[0]
    expected = rows(dbs[lib].similarity(query, 0.25, smiles=True))
    answer = client.post(f"/api/v1/libraries/{lib}/search?format=sdf", json={"query": query, "threshold": 0.25})
    assert answer.status_code == 200 and answer.headers["content-type"] == "chemical/x-mdl-sdfile"
    mols = read_sdf(answer.text)
    assert None not in mols and len(mols) == len(expected) > 3
    for mol, (mol_id, similarity, smiles) in zip(mols, expected):
        assert mol.GetProp("_Name") == mol.GetProp("id") == mol_id
        assert float(mol.GetProp("similarity")) == similarity and mol.GetProp("smiles") == smiles
        assert Chem.MolToSmiles(mol) == Chem.MolToSmiles(Chem.MolFromSmiles(smiles))


# ---------------------------------------------------------------------------------- batches


@pytest.mark.parametrize("lib", LIBS)
@pytest.mark.parametrize("threshold, k", [(0.3, None), (None, 4), (0.5, 3)])
@pytest.mark.parametrize("fmt", ["json", "csv", "sdf"])
def test_a_json_batch_answers_as_the_package_batch(client, dbs, lib, threshold, k, fmt):
    names = [f"q{i}" for i in range(len(QUERIES))]
    body = {"queries": [{"smiles": s, "name": n} for s, n in zip(QUERIES, names)], "format": fmt}
    body.update({key: value for key, value in (("threshold", threshold), ("k", k)) if value is not None})
    answer = client.post(f"/api/v1/libraries/{lib}/batch", json=body)
    assert answer.status_code == 200, answer.text
    assert answer.headers["x-kelvaro-queries"] == str(len(QUERIES)) and answer.headers["x-kelvaro-skipped"] == "0"
    db = dbs[lib]
    if k is None:
        results = db.similarity_many(QUERIES, threshold, smiles=True)
    else:
        results = db.top_k_many(QUERIES, k, threshold or 0.0, smiles=True)
    if fmt == "json":
        doc = answer.json()
        assert doc["complete"] is True and doc["queries"] == len(QUERIES) and doc["skipped"] == []
        assert [r["query"] for r in doc["results"]] == names and [r["index"] for r in doc["results"]] == [0, 1, 2, 3, 4]
        assert [api_rows(r) for r in doc["results"]] == [rows(h) for h in results]
        assert doc["hits"] == sum(len(h) for h in results) == sum(r["total"] for r in doc["results"])
    elif fmt == "csv":
        assert answer.text == kelvaro.Hits.concat(results, names).to_csv()
    else:
        mols = read_sdf(answer.text)
        table = kelvaro.Hits.concat(results, names)
        assert [(m.GetProp("query"), m.GetProp("id"), float(m.GetProp("similarity"))) for m in mols] == \
            [(r["query"], r["id"], r["similarity"]) for r in table.to_records()]


def query_file(kind, named):
    """(file name, bytes) of the queries in a file of ``kind``."""
    if kind in ("smi", "smi.gz"):
        data = "".join(f"{s} {n}\n" for n, s in named).encode()
    elif kind == "csv":
        data = ("name,smiles\n" + "".join(f"{n},{s}\n" for n, s in named)).encode()
    else:
        buf = io.StringIO()
        writer = Chem.SDWriter(buf)
        for n, s in named:
            mol = Chem.MolFromSmiles(s)
            mol.SetProp("_Name", n)
            writer.write(mol)
        writer.close()
        data = buf.getvalue().encode()
    if kind.endswith(".gz"):
        data = gzip.compress(data)
    return f"queries.{kind}", data


@pytest.mark.parametrize("lib", LIBS)
@pytest.mark.parametrize("kind", ["smi", "csv", "sdf", "smi.gz"])
def test_an_uploaded_query_file_answers_as_the_package_batch(client, dbs, lib, kind):
    named = [(f"n{i}", s) for i, s in enumerate(QUERIES)]
    name, data = query_file(kind, named)
    answer = client.post(f"/api/v1/libraries/{lib}/batch/file", files={"file": (name, data)},
                         data={"k": "3", "format": "csv"})
    assert answer.status_code == 200, answer.text
    if kind == "sdf":  # the queries are the mol blocks' molecules
        queries = [m for m in Chem.ForwardSDMolSupplier(io.BytesIO(data))]
    else:
        queries = QUERIES
    results = dbs[lib].top_k_many(queries, 3, smiles=True)
    assert answer.text == kelvaro.Hits.concat(results, [n for n, _ in named]).to_csv()


@pytest.mark.parametrize("lib", LIBS)
def test_invalid_queries_refuse_a_strict_batch_and_are_listed_by_a_skipping_one(client, dbs, lib):
    queries = [QUERIES[0], "C1CC", QUERIES[1], "not a smiles"]
    strict = client.post(f"/api/v1/libraries/{lib}/batch", json={"queries": queries, "k": 2})
    assert strict.status_code == 422 and strict.json()["error"] == "invalid_query"
    assert "2 of 4 queries" in strict.json()["detail"] and "query 2" in strict.json()["detail"]
    skip = client.post(f"/api/v1/libraries/{lib}/batch", json={"queries": queries, "k": 2, "errors": "skip"})
    doc = skip.json()
    assert skip.headers["x-kelvaro-skipped"] == "2"
    assert [(s["index"], s["query"]) for s in doc["skipped"]] == [(1, "2"), (3, "4")]
    assert "C1CC" in doc["skipped"][0]["error"]
    assert [r["index"] for r in doc["results"]] == [0, 2]
    assert [api_rows(r) for r in doc["results"]] == [rows(h) for h in dbs[lib].top_k_many(QUERIES[:2], 2, smiles=True)]


# ---------------------------------------------------------------------------------- molecules, drawings


@pytest.mark.parametrize("lib", LIBS)
def test_molecules_by_id_are_the_stored_ones(client, dbs, lib):
    for mol_id, smiles in nci_molecules()[::37]:
        answer = client.get(f"/api/v1/libraries/{lib}/molecules/{mol_id}")
        assert answer.json() == {"library": lib, "id": mol_id, "smiles": smiles, "data": {}}
        assert dbs[lib].smiles([mol_id]) == [smiles]
    missing = client.get(f"/api/v1/libraries/{lib}/molecules/no-such-id")
    assert missing.status_code == 404 and missing.json()["error"] == "unknown_molecule"


def svg_root(text):
    return ET.fromstring(text.encode("iso-8859-1") if text.startswith("<?xml") else text.encode())


def test_depictions_are_svg_with_the_query_match_shaded(client):
    plain = client.get("/api/v1/depict", params={"smiles": "OC(=O)c1ccccc1O", "width": 250, "height": 180})
    assert plain.status_code == 200 and plain.headers["content-type"] == "image/svg+xml"
    root = svg_root(plain.text)
    assert root.tag.endswith("svg") and root.get("width") == "250px" and root.get("height") == "180px"
    shaded = client.get("/api/v1/depict", params={"smiles": "OC(=O)c1ccccc1O", "width": 250, "height": 180,
                                                 "highlight": "c1ccccc1"})
    unmatched = client.get("/api/v1/depict", params={"smiles": "OC(=O)c1ccccc1O", "width": 250, "height": 180,
                                                    "highlight": "CCCCN"})
    assert shaded.text != plain.text and unmatched.text == plain.text
    # the highlight colour fills ellipses around the six matched ring atoms
    assert shaded.text.count("<ellipse") == 6 and plain.text.count("<ellipse") == 0
    block = Chem.MolToMolBlock(Chem.MolFromSmiles("c1ccncc1"))
    assert svg_root(client.get("/api/v1/depict", params={"molblock": block}).text).tag.endswith("svg")
    assert shaded.headers["content-security-policy"] == "default-src 'none'; style-src 'unsafe-inline'"


# ---------------------------------------------------------------------------------- errors


@pytest.mark.parametrize("smiles, reason", [
    ("C1CC", "ring bond 1 is opened but never closed"),
    ("C%12CC", "ring bond %12 is opened but never closed"),
    ("CC(C", "unbalanced parentheses"),
    ("CC)C", "unbalanced parentheses"),
    ("C[NH4", "an unclosed bracket atom"),
    ("c1cccc1", "Can't kekulize mol"),
    ("C(C)(C)(C)(C)C", "Explicit valence for atom # 0 C, 5"),
    ("C%", "not a SMILES (syntax error)"),
    ("   ", "it is empty"),
])
def test_invalid_smiles_are_answered_with_the_reason(client, smiles, reason):
    answer = client.get("/api/v1/libraries/nci/search", params={"smiles": smiles})
    assert answer.status_code == 422 and answer.json()["error"] == "invalid_query"
    assert answer.json()["detail"].startswith("invalid SMILES ") and reason in answer.json()["detail"]

# GET search URLs: (query string, whether the service reads it without FastAPI's validation).
# Either way the answer must be the one that validation gives.
QUERY = QUERIES[0].replace("=", "%3D")  # a molecule of the library: it has hits at 0.7
URL_CASES = [
    (f"smiles={QUERY}", True),
    (f"smiles={QUERY}&threshold=0.3&limit=5&offset=2&sort=id&order=asc", True),
    (f"smiles={QUERY}&k=3&threshold=0", True),
    (f"smiles={QUERY}&metric=tversky&alpha=0.5&beta=1.5&threshold=0.2", True),
    (f"smiles={QUERY}&metric=tversky&alpha=nan&beta=1", True),
    (f"smiles={QUERY}&metric=dice&format=csv&threshold=0.4", True),
    (f"smiles={QUERY}&format=sdf&threshold=0.5", True),
    (f"smiles={QUERY}&unknown=1", True),
    (f"smiles={QUERY}&limit=100000", True),  # past max_page: the service's own 422
    (f"smiles={QUERY}&k=1000", True),  # past max_k
    (f"smiles={QUERY}&id=nope", True),
    ("smiles=C1CC", True),
    ("smiles=", True),
    ("smiles=%20%20", True),
    ("molblock=", True),
    ("id=nope", True),
    ("threshold=0.5", True),
    (f"smiles={QUERY}&threshold=1.5", False),
    (f"smiles={QUERY}&threshold=nan", False),
    (f"smiles={QUERY}&threshold=", False),
    (f"smiles={QUERY}&threshold=0.5&threshold=0.6", False),
    (f"smiles={QUERY}&smiles=CCO", False),
    (f"smiles={QUERY}&k=0", False),
    (f"smiles={QUERY}&k=2.0", False),
    (f"smiles={QUERY}&k=" + "1" * 80, False),
    (f"smiles={QUERY}&offset=-1", False),
    (f"smiles={QUERY}&metric=Tanimoto", False),
    (f"smiles={QUERY}&sort=size", False),
    (f"smiles={QUERY}&format=xml", False),
]


def comparable(answer):
    if answer.headers["content-type"].startswith("application/json"):
        body = answer.json()
        body.pop("elapsed_ms", None)
        return answer.status_code, answer.headers["content-type"], body
    return answer.status_code, answer.headers["content-type"], answer.text


@pytest.mark.parametrize("query, read_directly", URL_CASES)
def test_search_urls_read_directly_answer_as_fastapis_validation(client, monkeypatch, query, read_directly):
    from kelvaro.service import app as service_app

    assert (service_app.plain_search_params(query.encode("latin-1")) is not None) == read_directly
    direct = client.get(f"/api/v1/libraries/nci/search?{query}")
    monkeypatch.setattr(service_app, "plain_search_params", lambda query_string: None)
    validated = client.get(f"/api/v1/libraries/nci/search?{query}")
    assert comparable(direct) == comparable(validated)
    if read_directly and direct.status_code == 200 and "format=" not in query:
        assert direct.json()["total"] > 0 and direct.json()["query"] == {"smiles": QUERIES[0]}


LONG = "C" * 5001
BATCH_41 = {"queries": ["CCO"] * 41}
BIG_BODY = {"queries": ["C" * 4000] * 20}  # under the query count, over 64 KiB


@pytest.mark.parametrize("method, url, kwargs, status, code", [
    ("GET", "/api/v1/libraries/nci/search?smiles=C1CC", {}, 422, "invalid_query"),
    ("GET", "/api/v1/libraries/nci/search?smiles=", {}, 422, "invalid_query"),
    ("GET", "/api/v1/libraries/nci/search?smiles=c1cccc1", {}, 422, "invalid_query"),
    ("GET", "/api/v1/libraries/nci/search", {}, 422, "invalid_request"),
    ("GET", "/api/v1/libraries/nci/search?smiles=CCO&molblock=x", {}, 422, "invalid_request"),
    ("GET", "/api/v1/libraries/nci/search?smiles=CCO&threshold=-0.1", {}, 422, "invalid_request"),
    ("GET", "/api/v1/libraries/nci/search?smiles=CCO&threshold=1.5", {}, 422, "invalid_request"),
    ("GET", "/api/v1/libraries/nci/search?smiles=CCO&threshold=nan", {}, 422, "invalid_request"),
    ("GET", "/api/v1/libraries/nci/search?smiles=CCO&threshold=abc", {}, 422, "invalid_request"),
    ("GET", "/api/v1/libraries/nci/search?smiles=CCO&k=0", {}, 422, "invalid_request"),
    ("GET", "/api/v1/libraries/nci/search?smiles=CCO&k=-3", {}, 422, "invalid_request"),
    ("GET", "/api/v1/libraries/nci/search?smiles=CCO&k=2.5", {}, 422, "invalid_request"),
    ("GET", "/api/v1/libraries/nci/search?smiles=CCO&k=51", {}, 422, "limit_exceeded"),
    ("GET", "/api/v1/libraries/nci/search?smiles=CCO&limit=101", {}, 422, "limit_exceeded"),
    ("GET", "/api/v1/libraries/nci/search?smiles=CCO&limit=0", {}, 422, "invalid_request"),
    ("GET", "/api/v1/libraries/nci/search?smiles=CCO&offset=-1", {}, 422, "invalid_request"),
    ("GET", "/api/v1/libraries/nci/search?smiles=CCO&metric=cosine", {}, 422, "invalid_request"),
    ("GET", "/api/v1/libraries/nci/search?smiles=CCO&metric=tversky&alpha=-1&beta=1", {}, 422, "invalid_request"),
    ("GET", "/api/v1/libraries/nci/search?smiles=CCO&metric=tversky&alpha=0&beta=0", {}, 422, "invalid_request"),
    ("GET", "/api/v1/libraries/nci/search?smiles=CCO&metric=dice&alpha=1", {}, 422, "invalid_request"),
    ("POST", "/api/v1/libraries/nci/batch", {"json": {"queries": ["CCO"], "metric": "tversky", "alpha": 1}}, 422,
     "invalid_request"),
    ("GET", "/api/v1/libraries/nci/search?smiles=CCO&sort=weight", {}, 422, "invalid_request"),
    ("GET", "/api/v1/libraries/nci/search?smiles=CCO&format=xls", {}, 422, "invalid_request"),
    ("GET", f"/api/v1/libraries/nci/search?smiles={LONG}", {}, 413, "payload_too_large"),
    ("GET", "/api/v1/libraries/nope/search?smiles=CCO", {}, 404, "unknown_library"),
    ("GET", "/api/v1/libraries/nope", {}, 404, "unknown_library"),
    ("GET", "/api/v1/libraries/..%2F..%2Fetc%2Fpasswd", {}, 404, "not_found"),
    ("GET", "/api/v1/nothing", {}, 404, "not_found"),
    ("DELETE", "/api/v1/libraries/nci/search", {}, 405, "method_not_allowed"),
    ("POST", "/api/v1/libraries/nci/search", {"content": b"CCO", "headers": {"content-type": "text/plain"}}, 415,
     "unsupported_media_type"),
    ("POST", "/api/v1/libraries/nci/search", {"content": b"{\"query\": ", "headers": {"content-type": "application/json"}},
     400, "malformed_body"),
    ("POST", "/api/v1/libraries/nci/search", {"content": b"\xff\xfe", "headers": {"content-type": "application/json"}},
     400, "malformed_body"),
    ("POST", "/api/v1/libraries/nci/search", {"json": ["CCO"]}, 422, "invalid_request"),
    ("POST", "/api/v1/libraries/nci/search", {"json": {"query": "CCO", "treshold": 0.5}}, 422, "invalid_request"),
    ("POST", "/api/v1/libraries/nci/search", {"json": {"query": "CCO", "threshold": True}}, 422, "invalid_request"),
    ("POST", "/api/v1/libraries/nci/search", {"json": {"query": "CCO", "k": 2.5}}, 422, "invalid_request"),
    ("POST", "/api/v1/libraries/nci/search", {"json": {"query": {"smiles": "CCO", "molblock": "x"}}}, 422,
     "invalid_request"),
    ("POST", "/api/v1/libraries/nci/search", {"json": {"query": {"molblock": "not a mol block"}}}, 422, "invalid_query"),
    ("POST", "/api/v1/libraries/nci/search", {"json": {"query": "CCO", "metric": "tversky"}}, 422, "invalid_request"),
    ("POST", "/api/v1/libraries/nci/batch", {"json": {"queries": []}}, 422, "invalid_request"),
    ("POST", "/api/v1/libraries/nci/batch", {"json": {"queries": ["CCO"], "format": "xlsx"}}, 422, "invalid_request"),
    ("POST", "/api/v1/libraries/nci/batch", {"json": {"queries": ["CCO"], "k": 51}}, 422, "limit_exceeded"),
    ("POST", "/api/v1/libraries/nci/batch", {"json": BATCH_41}, 413, "too_many_queries"),
    ("POST", "/api/v1/libraries/nci/batch", {"json": BIG_BODY}, 413, "payload_too_large"),
    ("POST", "/api/v1/libraries/nci/batch", {"json": {"queries": ["CCO", "C1CC"]}}, 422, "invalid_query"),
    ("POST", "/api/v1/libraries/nci/batch/file", {"json": {"queries": ["CCO"]}}, 415, "unsupported_media_type"),
    ("POST", "/api/v1/libraries/nci/batch/file", {"files": {"file": ("q.xls", b"CCO\n")}}, 422, "invalid_file"),
    ("POST", "/api/v1/libraries/nci/batch/file", {"files": {"file": ("q.smi.gz", b"CCO\n")}}, 422, "invalid_file"),
    ("POST", "/api/v1/libraries/nci/batch/file", {"files": {"other": ("q.smi", b"CCO\n")}}, 422, "invalid_request"),
    ("POST", "/api/v1/libraries/nci/batch/file", {"files": {"file": ("q.smi", b"CCO\n" * 41)}}, 413,
     "too_many_queries"),
    ("POST", "/api/v1/libraries/nci/batch/file", {"files": {"file": ("q.smi", b"CCO\n")}, "data": {"threshold": "2"}},
     422, "invalid_request"),
    ("POST", "/api/v1/libraries/nci/batch/file", {"files": {"file": ("q.smi", b"CCO\n" * 30000)}}, 413,
     "payload_too_large"),
    ("GET", "/api/v1/depict?smiles=C1CC", {}, 422, "invalid_query"),
    ("GET", "/api/v1/depict?smiles=CCO&highlight=C1CC", {}, 422, "invalid_query"),
    ("GET", "/api/v1/depict", {}, 422, "invalid_request"),
    ("GET", "/api/v1/depict?smiles=CCO&width=5000", {}, 422, "limit_exceeded"),
    ("GET", "/api/v1/depict?smiles=CCO&width=2", {}, 422, "invalid_request"),
])
def test_bad_requests_get_a_json_error_never_a_server_error(client, method, url, kwargs, status, code):
    answer = client.request(method, url, **kwargs)
    assert answer.status_code == status, answer.text
    assert answer.headers["content-type"] == "application/json"
    body = answer.json()
    assert set(body) == {"error", "detail"} and body["error"] == code
    assert isinstance(body["detail"], str) and body["detail"] and "Traceback" not in body["detail"]


def test_a_chunked_body_past_the_limit_is_refused_while_it_is_read(client):
    def chunks():
        for _ in range(100):
            yield b" " * 1024

    answer = client.post("/api/v1/libraries/nci/batch", content=chunks(), headers={"content-type": "application/json"})
    assert answer.status_code == 413 and answer.json()["error"] == "payload_too_large"


def test_a_store_without_a_recorded_fingerprint_answers_a_mismatch(tmp_path):
    import kelvaroLib

    path = tmp_path / "foreign.h5"
    bits = SPEC.bit_vector(Chem.MolFromSmiles("CCO")).ToBitString()
    store = kelvaroLib.FingerprintStore(str(path), mode="w", fp_params=json.dumps({"type": "custom", "fpSize": 1024}))
    store.append_fingerprints([("a", bits, "CCO")])
    store.perform_clustering_write()
    store.close()
    libs = Libraries.open([str(path)])
    try:
        with TestClient(create_app(libs)) as c:
            answer = c.get("/api/v1/libraries/foreign/search", params={"smiles": "CCO"})
            assert answer.status_code == 422 and answer.json()["error"] == "fingerprint_mismatch"
            assert "no fingerprint specification" in answer.json()["detail"]
            assert c.get("/api/v1/libraries/foreign").json()["fingerprint"] is None
    finally:
        libs.close()


def test_searches_past_their_time_get_504_and_a_json_batch_says_it_is_incomplete(libraries):
    settings = Settings(threads=1, limits=Limits(query_seconds=0.3, batch_seconds=1e-6))
    app = create_app(libraries, settings)
    with TestClient(app) as c:
        # The only search thread is busy for longer than a search may wait for it.
        busy = app.state.runner.query_pool.submit(time.sleep, 1.5)
        answer = c.get("/api/v1/libraries/nci/search", params={"smiles": QUERIES[0]})
        assert answer.status_code == 504 and answer.json()["error"] == "timeout"
        assert "longer than 0.3 s" in answer.json()["detail"]
        busy.result()
        assert c.get("/api/v1/libraries/nci/search", params={"smiles": QUERIES[0]}).status_code == 200
        batch = c.post("/api/v1/libraries/nci/batch", json={"queries": QUERIES, "k": 2})
        assert batch.status_code == 200
        doc = batch.json()
        assert doc["complete"] is False and doc["error"]["error"] == "timeout" and doc["results"] == []


@pytest.mark.parametrize("text, safe", [
    ("=1+2", "'=1+2"), ("+SUM(A1)", "'+SUM(A1)"), ("-2", "'-2"), ("@cmd", "'@cmd"), ("\tx", "'\tx"),
    ("\rx", "'\rx"), ("C=O", "C=O"), ("[NH4+]", "[NH4+]"), ("", ""), ("a-b", "a-b"),
])
def test_spreadsheet_formulas_are_neutralised(text, safe):
    assert spreadsheet_safe(text) == safe


def test_csv_downloads_neutralise_formula_ids_and_keep_numbers(tmp_path):
    molecules = [("=HYPERLINK(1)", "CCO"), ("+1", "CCCO"), ("-A1", "CCN"), ("@SUM", "CCCN"), ("plain", "CCOC")]
    path = tmp_path / "formulas.h5"
    kelvaro.build(path, molecules, SPEC, workers=0, progress=False)
    libs = Libraries.open([str(path)])
    try:
        with TestClient(create_app(libs)) as c:
            for answer in (c.get("/api/v1/libraries/formulas/search", params={"smiles": "CCO", "threshold": 0,
                                                                                "format": "csv"}),
                           c.post("/api/v1/libraries/formulas/batch",
                                  json={"queries": [{"smiles": "CCO", "name": "=cmd"}], "threshold": 0,
                                        "format": "csv"})):
                table = list(csv.DictReader(io.StringIO(answer.text)))
                assert {r["id"] for r in table} == {"'=HYPERLINK(1)", "'+1", "'-A1", "'@SUM", "plain"}
                assert all(0 <= float(r["similarity"]) <= 1 for r in table)
                assert all(r.get("query", "'=cmd") == "'=cmd" for r in table)
            json_ids = {h["id"] for h in c.get("/api/v1/libraries/formulas/search",
                                                params={"smiles": "CCO", "threshold": 0}).json()["hits"]}
            assert json_ids == {mid for mid, _ in molecules}  # JSON keeps the ids as stored
    finally:
        libs.close()


# ---------------------------------------------------------------------------------- edge


def test_a_token_guards_the_api_and_the_metrics_only(libraries):
    with TestClient(create_app(libraries, Settings(token="s3cret-Token"))) as c:
        for path in ("/api/v1/libraries", "/api/v1/libraries/nci/search?smiles=CCO", "/metrics"):
            for headers in ({}, {"Authorization": "Bearer wrong"}, {"Authorization": "Basic s3cret-Token"},
                            {"Authorization": "Bearer s3cret-Token-and-more"}):
                answer = c.get(path, headers=headers)
                assert answer.status_code == 401, (path, headers)
                assert answer.json()["error"] == "unauthorized" and answer.headers["www-authenticate"] == "Bearer"
                assert "s3cret" not in answer.text
            for scheme in ("Bearer", "bearer"):
                assert c.get(path, headers={"Authorization": f"{scheme} s3cret-Token"}).status_code == 200
        for path in ("/", "/static/app.js", "/healthz", "/openapi.json", "/docs"):
            assert c.get(path).status_code == 200, path
        assert "bearer" in json.dumps(c.get("/openapi.json").json()["components"]["securitySchemes"]).lower()


@pytest.mark.parametrize("path", ["/", "/static/app.js", "/api/v1/libraries", "/healthz", "/api/v1/nothing",
                                  "/api/v1/libraries/nci/search?smiles=C1CC", "/docs"])
def test_answers_carry_the_security_headers(client, path):
    headers = client.get(path).headers
    assert headers["x-content-type-options"] == "nosniff"
    assert headers["x-frame-options"] == "DENY" and headers["referrer-policy"] == "no-referrer"
    policy = headers["content-security-policy"]
    assert "default-src 'self'" in policy and "frame-ancestors 'none'" in policy and "http" not in policy
    assert "access-control-allow-origin" not in client.get(path, headers={"Origin": "http://example.org"}).headers


def test_cors_answers_only_the_configured_origins(libraries):
    with TestClient(create_app(libraries, Settings(cors_origins=("http://lab.example",)))) as c:
        allowed = c.get("/api/v1/libraries", headers={"Origin": "http://lab.example"})
        assert allowed.headers["access-control-allow-origin"] == "http://lab.example"
        other = c.get("/api/v1/libraries", headers={"Origin": "http://else.example"})
        assert "access-control-allow-origin" not in other.headers


def test_metrics_count_requests_by_route_with_latencies_and_errors(libraries):
    with TestClient(create_app(libraries)) as c:
        for _ in range(3):
            c.get("/api/v1/libraries/nci/search", params={"smiles": "CCO"})
        c.get("/api/v1/libraries/nci/search", params={"smiles": "C1CC"})
        c.get("/api/v1/libraries/nci/molecules/1")
        text = c.get("/metrics").text
    assert 'kelvaro_http_requests_total{method="GET",route="/api/v1/libraries/{name}/search",status="200"} 3.0' in text
    assert 'kelvaro_http_requests_total{method="GET",route="/api/v1/libraries/{name}/search",status="422"} 1.0' in text
    assert 'kelvaro_http_errors_total{error="invalid_query",route="/api/v1/libraries/{name}/search"} 1.0' in text
    assert 'kelvaro_http_request_duration_seconds_count{route="/api/v1/libraries/{name}/search"} 4.0' in text
    assert 'kelvaro_search_queries_total{kind="single",library="nci"} 3.0' in text
    assert 'kelvaro_library_molecules{library="shards"} 300.0' in text
    assert "molecules/1" not in text  # routes are templates, not raw paths


def test_the_api_is_described_and_every_page_asset_is_served_here(client):
    spec = client.get("/openapi.json").json()
    assert {"/api/v1/libraries", "/api/v1/libraries/{name}", "/api/v1/libraries/{name}/search",
            "/api/v1/libraries/{name}/batch", "/api/v1/libraries/{name}/batch/file",
            "/api/v1/libraries/{name}/molecules/{mol_id}", "/api/v1/depict", "/healthz"} <= set(spec["paths"])
    assert spec["components"]["schemas"]["ErrorBody"]["required"] == ["error", "detail"]
    import re

    for page in ("/", "/docs"):
        html = client.get(page).text
        assets = re.findall(r'(?:src|href)="([^"]+)"', html)
        assert assets and all(a.startswith("/") and not a.startswith("//") for a in assets), assets
        for asset in assets:
            assert client.get(asset).status_code == 200, asset


# ---------------------------------------------------------------------------------- packaging


def test_importing_the_package_and_its_command_line_loads_no_web_framework():
    code = ("import sys, kelvaro, kelvaro.cli, kelvaro.service, kelvaro.service.command\n"
            "loaded = [m for m in ('fastapi', 'starlette', 'uvicorn', 'prometheus_client', 'multipart') "
            "if m in sys.modules]\n"
            "assert not loaded, loaded")
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr


@pytest.mark.parametrize("blocked, package", [("fastapi", "python3-fastapi"), ("uvicorn", "python3-uvicorn"),
                                              ("prometheus_client", "python3-prometheus-client")])
def test_serve_without_the_web_modules_says_what_to_install(nci_store, blocked, package):
    code = f"from kelvaro.cli import main; sys.exit(main(['serve', {nci_store!r}, '--port', '0']))"
    proc = subprocess.run(python_with_blocked_import(blocked, code), capture_output=True, text=True, timeout=120)
    assert proc.returncode == 1
    lines = proc.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("kelvaro serve: error: the search service needs ")
    assert package in lines[0] and "kelvaro[service]" in lines[0]


# ---------------------------------------------------------------------------------- coefficients

@pytest.mark.parametrize("name", ["nci", "shards"])
@pytest.mark.parametrize("metric,alpha,beta,threshold,k", [
    ("dice", None, None, 0.5, None),
    ("tversky", 0.9, 0.1, 0.6, None),
    ("tversky", 0.1, 0.9, 0.0, 7),
])
def test_every_coefficient_answers_as_the_package(client, dbs, name, metric, alpha, beta, threshold, k):
    query = "c1ccccc1C(=O)O"
    weights = {} if alpha is None else {"alpha": alpha, "beta": beta}
    label = metric if alpha is None else f"tversky({alpha},{beta})"
    db = dbs[name]
    expected = (db.similarity(query, threshold, metric=metric, smiles=True, **weights) if k is None
                else db.top_k(query, k, threshold, metric=metric, smiles=True, **weights))
    assert len(expected) > 0
    params = search_params(query, threshold, k, metric=metric, limit=100, **weights)
    answer = client.get(f"/api/v1/libraries/{name}/search", params=params).json()
    assert answer["metric"] == label and api_rows(answer) == rows(expected)
    body = {"query": query, "threshold": threshold, "k": k, "metric": metric, "limit": 100, **weights}
    assert api_rows(client.post(f"/api/v1/libraries/{name}/search", json=body).json()) == rows(expected)
    table = client.get(f"/api/v1/libraries/{name}/search", params={**params, "format": "csv"}).text
    assert table == expected.to_csv()
    batch = {"queries": [query], "threshold": threshold, "k": k, "metric": metric, "format": "csv", **weights}
    streamed = list(csv.DictReader(io.StringIO(client.post(f"/api/v1/libraries/{name}/batch", json=batch).text)))
    assert [(r["id"], float(r["similarity"]), r["metric"]) for r in streamed] == [
        (h.id, h.similarity, label) for h in expected]
