"""``kelvaro serve`` as users run it: a real uvicorn on a free loopback port, searched over HTTP
by many clients at once, with long batches, time limits, a token, and libraries it refuses."""

from __future__ import annotations

import concurrent.futures as cf
import os
import random
import subprocess
import threading

import pytest

httpx = pytest.importorskip("httpx", reason="the service tests need python3-httpx (scripts/setup.sh installs it)")
pytest.importorskip("fastapi", reason="the search service needs python3-fastapi (scripts/setup.sh installs it)")

import kelvaro  # noqa: E402
from _service_data import QUERIES, SPEC, Server, nci_molecules, nci_shards, nci_smi, nci_store  # noqa: E402,F401
from conftest import kelvaro_command  # noqa: E402


def rows(hits):
    return [(h.id, h.similarity, h.smiles) for h in hits]


def api_rows(hits):
    return [(h["id"], h["similarity"], h["smiles"]) for h in hits]


@pytest.fixture(scope="module")
def server(nci_store, nci_shards):
    running = Server([f"nci={nci_store}", nci_shards, "--threads", "2", "--no-access-log"])
    yield running
    log = running.stop()
    assert running.proc.returncode == 0, log
    assert "Traceback" not in log, log


def test_the_server_listens_on_loopback_and_names_its_libraries(server):
    assert server.url.startswith("http://127.0.0.1:")
    names = [lib["name"] for lib in httpx.get(server.url + "api/v1/libraries").json()["libraries"]]
    assert names == ["nci", "ncishards"]
    assert "nci (300 molecules), ncishards (300 molecules)" in server.lines[0]


def test_many_clients_at_once_get_the_package_answers(server, nci_store, nci_shards):
    rng = random.Random(11)
    with kelvaro.open(nci_store) as one, kelvaro.open(nci_shards) as many:
        dbs = {"nci": one, "ncishards": many}
        cases = [(lib, q, k) for lib in dbs for q in QUERIES for k in (None, 3)]
        expected = {(lib, q, k): rows(dbs[lib].similarity(q, 0.2, smiles=True) if k is None
                                      else dbs[lib].top_k(q, k, 0.2, smiles=True)) for lib, q, k in cases}
    work = [rng.choice(cases) for _ in range(320)]

    def ask(case):
        lib, query, k = case
        params = {"smiles": query, "threshold": 0.2, "limit": 1000}
        if k is not None:
            params["k"] = k
        answer = httpx.get(f"{server.url}api/v1/libraries/{lib}/search", params=params, timeout=60)
        return case, answer.status_code, api_rows(answer.json()["hits"])

    with cf.ThreadPoolExecutor(16) as pool:
        for case, status, got in pool.map(ask, work):
            assert status == 200 and got == expected[case], case


@pytest.mark.parametrize("lib", ["nci", "ncishards"])
def test_a_batch_streams_the_package_results(server, nci_store, nci_shards, lib):
    queries = QUERIES * 60  # more than one slice of a batch
    with kelvaro.open(nci_store if lib == "nci" else nci_shards) as db:
        expected = db.top_k_many(queries, 4, smiles=True)
    names = [str(i + 1) for i in range(len(queries))]
    with httpx.stream("POST", f"{server.url}api/v1/libraries/{lib}/batch",
                      json={"queries": queries, "k": 4, "format": "csv"}, timeout=120) as answer:
        assert answer.status_code == 200 and answer.headers["transfer-encoding"] == "chunked"
        text = "".join(answer.iter_text())
    assert text == kelvaro.Hits.concat(expected, names).to_csv()
    doc = httpx.post(f"{server.url}api/v1/libraries/{lib}/batch", json={"queries": queries, "k": 4},
                     timeout=120).json()
    assert doc["complete"] and [api_rows(r["hits"]) for r in doc["results"]] == [rows(h) for h in expected]


def test_a_long_batch_neither_blocks_single_queries_nor_lets_a_second_batch_in(nci_store):
    server = Server([nci_store, "--threads", "2", "--batches-at-once", "1", "--query-seconds", "3",
                     "--no-access-log"])
    url = server.url + "api/v1/libraries/nci/"
    smiles = [smi for _, smi in nci_molecules()]
    # 1,200 queries, every molecule a hit of each: far more than the socket buffers hold, so the
    # batch stays at work while its reader takes its time.
    big = {"queries": smiles * 4, "threshold": 0.0}
    started, finished, stop = threading.Event(), threading.Event(), threading.Event()
    statuses = []

    def long_batch():
        with httpx.Client(timeout=120) as http, http.stream("POST", url + "batch", json=big) as answer:
            statuses.append(answer.status_code)
            for _ in answer.iter_bytes():
                started.set()
                if stop.is_set():
                    return  # leaves the rest unread: the server stops sending and holds the batch
                stop.wait(0.05)
        finished.set()

    reader = threading.Thread(target=long_batch)
    reader.start()
    try:
        assert started.wait(60), f"the batch sent nothing (status {statuses})"
        for query in QUERIES * 4:
            answer = httpx.get(url + "search", params={"smiles": query, "k": 3}, timeout=30)
            assert answer.status_code == 200 and len(answer.json()["hits"]) == 3
        second = httpx.post(url + "batch", json={"queries": QUERIES}, timeout=30)
        assert not finished.is_set(), "the batch ended before the single queries; make it longer"
        assert second.status_code == 503 and second.json()["error"] == "busy"
        assert second.headers["retry-after"] == "3"
    finally:
        stop.set()
        reader.join(60)
        log = server.stop()
    assert statuses == [200] and "Traceback" not in log


def test_a_batch_past_its_time_cuts_a_csv_off_and_marks_json_incomplete(nci_store):
    server = Server([nci_store, "--batch-seconds", "0.000001", "--no-access-log"])
    url = server.url + "api/v1/libraries/nci/batch"
    try:
        with pytest.raises(httpx.RemoteProtocolError):
            with httpx.stream("POST", url, json={"queries": QUERIES, "format": "csv"}, timeout=30) as answer:
                assert answer.status_code == 200
                answer.read()
        doc = httpx.post(url, json={"queries": QUERIES}, timeout=30).json()
        assert doc["complete"] is False and doc["error"]["error"] == "timeout"
        assert httpx.get(server.url + "healthz").status_code == 200
    finally:
        log = server.stop()
    assert "batch of 5 queries on nci failed: the batch took longer than 1e-06 s" in log
    assert "Traceback" not in log


def test_a_token_is_required_and_never_logged(nci_store, tmp_path):
    token = "kv-" + "9f3a" * 8
    token_file = tmp_path / "token"
    token_file.write_text(token + "\n")
    token_file.chmod(0o600)
    server = Server([nci_store, "--token-file", token_file])  # access log on
    try:
        url = server.url + "api/v1/libraries/nci/search"
        assert httpx.get(url, params={"smiles": "CCO"}).status_code == 401
        assert httpx.get(url, params={"smiles": "CCO"}, headers={"Authorization": "Bearer nope"}).status_code == 401
        answer = httpx.get(url, params={"smiles": "CCO"}, headers={"Authorization": f"Bearer {token}"})
        assert answer.status_code == 200 and token not in answer.text
        assert httpx.get(server.url + "healthz").status_code == 200
    finally:
        log = server.stop()
    assert "GET /api/v1/libraries/nci/search?smiles=CCO" in log  # the access log is on
    assert token not in log and "warning" not in log


def test_every_interface_without_a_token_is_warned_about(nci_store, tmp_path):
    shared = tmp_path / "token"
    shared.write_text("abc")
    shared.chmod(0o644)
    server = Server([nci_store, "--host", "0.0.0.0", "--token-file", shared])
    log = server.stop()
    assert "warning: others can read the token file" in log and "without --token-file" not in log
    server = Server([nci_store, "--host", "0.0.0.0"])
    log = server.stop()
    assert "kelvaro serve: warning: listening on 0.0.0.0 without --token-file" in log


def unclustered_store(path):
    import kelvaroLib

    store = kelvaroLib.FingerprintStore(str(path), mode="w", fp_params=SPEC.to_json())
    from rdkit import Chem

    bits = SPEC.bit_vector(Chem.MolFromSmiles("CCO")).ToBitString()
    store.append_fingerprints([("a", bits, "CCO")])
    store.close()
    return path


def link(path, target):
    os.symlink(target, path)
    return path


@pytest.mark.parametrize("make_args, message", [
    (lambda tmp, store: [tmp / "missing.h5"], "no store file or sharded folder at"),
    (lambda tmp, store: [store, store], "two libraries are named 'nci'"),
    (lambda tmp, store: [unclustered_store(tmp / "raw.h5")], "not clustered, so searches would miss them; run: kelvaro"),
    (lambda tmp, store: [link(tmp / "my library.h5", store)], "'my library' cannot name a library"),
    (lambda tmp, store: [store, "--max-k", "0"], "max k must be at least 1"),
    (lambda tmp, store: [store, "--token-file", tmp / "missing-token"], "No such file"),
])
def test_serve_refuses_what_it_cannot_serve_in_one_line(nci_store, tmp_path, make_args, message):
    args = [str(a) for a in make_args(tmp_path, nci_store)]
    proc = subprocess.run(kelvaro_command() + ["serve", "--port", "0", *args], capture_output=True, text=True,
                          timeout=120, env={**os.environ, "PYTHONWARNINGS": "error"})
    assert proc.returncode == 1, proc.stderr
    *notes, last = proc.stderr.splitlines()
    assert last.startswith("kelvaro serve: error: ") and message in last, last
    assert all(n.startswith("kelvaro: Warning: ") for n in notes), notes  # the core's own notes, if any


def test_serve_help_lists_its_options():
    proc = subprocess.run(kelvaro_command() + ["serve", "--help"], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0
    for option in ("--host", "--port", "--threads", "--mode", "--scheduler", "--token-file", "--max-k",
                   "--max-batch", "--max-body-mb", "--query-seconds", "--cors-origin"):
        assert option in proc.stdout


@pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning")
def test_a_sharded_folder_is_searched_on_a_dask_scheduler(nci_shards, nci_store):
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=1, processes=True, threads_per_worker=1, host="127.0.0.1",
                                  dashboard_address=":0") as cluster:
        server = Server([nci_shards, nci_store, "--scheduler", cluster.scheduler_address, "--no-access-log"])
        try:
            with kelvaro.open(nci_store) as db:
                for query in QUERIES:
                    expected = rows(db.top_k(query, 5, smiles=True))
                    for lib in ("ncishards", "nci"):  # the folder on the cluster, the store here
                        answer = httpx.get(f"{server.url}api/v1/libraries/{lib}/search",
                                           params={"smiles": query, "k": 5}, timeout=60)
                        assert api_rows(answer.json()["hits"]) == expected, (lib, query)
                batch = httpx.post(f"{server.url}api/v1/libraries/ncishards/batch",
                                   json={"queries": QUERIES, "threshold": 0.4}, timeout=120).json()
                assert [api_rows(r["hits"]) for r in batch["results"]] == \
                    [rows(h) for h in db.similarity_many(QUERIES, 0.4, smiles=True)]
        finally:
            log = server.stop()
        assert "Traceback" not in log
