"""Throughput and latency of ``kelvaro serve`` under concurrent clients, against the package
called directly in the same run.

- Server: ``kelvaro serve DB`` in a child process on a free loopback port (access log off),
  searched by 1, 4, 16 and 64 client processes (http.client, keep-alive connections) for
  ``--seconds`` each: single SMILES queries at t=0.7 (first page of hits, with SMILES), top-10
  queries, and 1,000-query batches (JSON, streamed).
- Package: the same queries with ``db.similarity``/``db.top_k`` from SMILES in this process, by
  1 thread and by 2 threads (each looping over the queries), with and without the hits' SMILES
  (the service's answers carry them), and ``similarity_many`` for the batches.
- Memory: the server's resident set before and after the runs; ``--soak MINUTES`` instead runs
  16 clients for that long and reports errors and the resident set every 30 s.

Reports throughput (queries per second), p50/p99 latency and the CPU time spent per query (the
server's and the load generator's, or the package's process), and for each workload the best
service throughput over the package's on 2 threads. ``--rounds N`` runs the service and the
package N times in turn (the package's store open next to the idle server) and gives each
round's ratio: on a machine whose load changes, runs close in time are fairer to compare.
Nothing is asserted: the numbers depend on the machine and on what else runs on it (see the
load average printed first).

    .venv/bin/python benchmarks/bench_service.py --db /tmp/svc-bench/service_20k.h5 --seconds 10
    .venv/bin/python benchmarks/bench_service.py --db /tmp/svc-bench/service_20k.h5 --soak 5
    .venv/bin/python benchmarks/bench_service.py --db DB --workloads threshold --clients 16 --rounds 3
"""

from __future__ import annotations

import argparse
import http.client
import json
import multiprocessing as mp
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path
from typing import Any, Dict, List, Optional, Sequence, Tuple
from urllib.parse import urlencode, urlparse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _bench_common import machine_line, print_table  # noqa: E402

DEFAULT_QUERIES = "/work/shared/data/queries_dev.smi"
MAX_SECONDS = 60


def smiles_of(path: str) -> List[str]:
    """SMILES of a query file with lines "id SMILES" (or "SMILES id")."""
    from rdkit import Chem, rdBase

    out = []
    with rdBase.BlockLogs():
        for line in Path(path).read_text().splitlines():
            fields = line.split()
            for field in fields[:2]:
                if Chem.MolFromSmiles(field) is not None:
                    out.append(field)
                    break
    return out


def rss_mb(pid: int) -> float:
    with open(f"/proc/{pid}/status") as handle:
        for line in handle:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def percentile(values: Sequence[float], q: float) -> float:
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(q * (len(ordered) - 1))))]


# ---------------------------------------------------------------------------------- server


class Server:
    def __init__(self, db: str, threads: int) -> None:
        script = Path(sys.executable).parent / "kelvaro"
        command = [str(script)] if script.exists() else [sys.executable, "-m", "kelvaro"]
        self.proc = subprocess.Popen(command + ["serve", db, "--port", "0", "--no-access-log", "--threads",
                                                str(threads), "--max-batch", "1000"],
                                     stderr=subprocess.PIPE, text=True)
        self.url = ""
        for line in self.proc.stderr:
            found = re.search(r" at (http://\S+/) \(API docs", line)
            if found:
                self.url = found.group(1)
                break
        if not self.url:
            raise SystemExit("kelvaro serve did not start")
        threading.Thread(target=self.proc.stderr.read, daemon=True).start()  # keeps the pipe drained
        parsed = urlparse(self.url)
        self.host, self.port = parsed.hostname, parsed.port
        self.library = Path(db).stem
        for _ in range(100):
            try:
                connection = http.client.HTTPConnection(self.host, self.port, timeout=5)
                connection.request("GET", "/healthz")
                if connection.getresponse().status == 200:
                    return
            except OSError:
                time.sleep(0.1)
        raise SystemExit("kelvaro serve does not answer")

    def stop(self) -> None:
        self.proc.send_signal(2)
        self.proc.wait(30)


# ---------------------------------------------------------------------------------- clients


def client(host: str, port: int, requests: List[Tuple[str, str, Optional[bytes]]], seconds: float,
           start: float, out: Any) -> None:
    """One client process: sends its requests in turn until the time is up; reports latencies."""
    while time.time() < start:
        time.sleep(0.001)
    connection = http.client.HTTPConnection(host, port, timeout=600)
    latencies: List[float] = []
    errors: Dict[str, int] = {}
    deadline = time.perf_counter() + seconds
    i = 0
    while time.perf_counter() < deadline:
        method, path, body = requests[i % len(requests)]
        i += 1
        began = time.perf_counter()
        try:
            headers = {"Content-Type": "application/json"} if body else {}
            connection.request(method, path, body=body, headers=headers)
            answer = connection.getresponse()
            data = answer.read()
            if answer.status != 200:
                errors[str(answer.status)] = errors.get(str(answer.status), 0) + 1
            elif method == "POST" and not data.rstrip().endswith(b'"complete":true}'):
                errors["incomplete"] = errors.get("incomplete", 0) + 1
            else:
                latencies.append(time.perf_counter() - began)
        except (OSError, http.client.HTTPException) as exc:
            errors[type(exc).__name__] = errors.get(type(exc).__name__, 0) + 1
            connection.close()
            connection = http.client.HTTPConnection(host, port, timeout=600)
    connection.close()
    out.put((latencies, errors))


def run_clients(server: Server, requests: List[Tuple[str, str, Optional[bytes]]], n_clients: int,
                seconds: float) -> Tuple[List[float], Dict[str, int], float]:
    context = mp.get_context("spawn")
    results = context.Queue()
    start = time.time() + 1.0 + n_clients * 0.05  # every process started before the clock runs
    processes = [context.Process(target=client, args=(server.host, server.port, requests[i::n_clients] or requests,
                                                      seconds, start, results)) for i in range(n_clients)]
    for p in processes:
        p.start()
    latencies: List[float] = []
    errors: Dict[str, int] = {}
    for _ in processes:
        got, failed = results.get(timeout=seconds + 660)
        latencies += got
        for key, value in failed.items():
            errors[key] = errors.get(key, 0) + value
    for p in processes:
        p.join()
    return latencies, errors, seconds


# wrk's request loop: one "METHOD<TAB>PATH<TAB>BODY" line per request, sent in turn by each connection.
WRK_SCRIPT = r"""
local requests = {}
for line in io.lines(os.getenv("KELVARO_WRK_REQUESTS")) do
  local method, path, body = line:match("^(%u+)\t([^\t]*)\t?(.*)$")
  requests[#requests + 1] = {method, path, body}
end
local i = math.random(#requests)
local json = {["Content-Type"] = "application/json"}
request = function()
  i = i % #requests + 1
  local r = requests[i]
  if r[1] == "POST" then return wrk.format("POST", r[2], json, r[3]) end
  return wrk.format("GET", r[2])
end
"""

_UNITS = {"us": 1e-6, "ms": 1e-3, "s": 1.0, "m": 60.0}


def _wrk_seconds(text: str) -> float:
    number, unit = re.fullmatch(r"([\d.]+)(us|ms|s|m)", text).groups()
    return float(number) * _UNITS[unit]


def run_wrk(server: Server, requests: List[Tuple[str, str, Optional[bytes]]], n_clients: int,
            seconds: float) -> Tuple[float, float, float, Dict[str, int]]:
    """(requests per second, p50 s, p99 s, errors) of ``n_clients`` wrk connections."""
    with tempfile.TemporaryDirectory(prefix="kelvaro-wrk-") as folder:
        listing = Path(folder) / "requests.tsv"
        listing.write_text("".join(f"{m}\t{p}\t{(b or b'').decode()}\n" for m, p, b in requests))
        script = Path(folder) / "requests.lua"
        script.write_text(WRK_SCRIPT)
        command = ["wrk", f"-t{min(n_clients, 2)}", f"-c{n_clients}", f"-d{seconds:g}s", "--latency", "--timeout",
                   "600s", "-s", str(script), server.url.rstrip("/")]
        out = subprocess.run(command, capture_output=True, text=True, check=True,
                             env={**os.environ, "KELVARO_WRK_REQUESTS": str(listing)}).stdout
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p50 = _wrk_seconds(re.search(r"\s50%\s+(\S+)", out).group(1))
    p99 = _wrk_seconds(re.search(r"\s99%\s+(\S+)", out).group(1))
    errors: Dict[str, int] = {}
    found = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if found:
        errors["non-2xx"] = int(found.group(1))
    found = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    if found:
        for name, value in zip(("connect", "read", "write", "timeout"), found.groups()):
            if int(value):
                errors[name] = int(value)
    return rate, p50, p99, errors


def cpu_seconds(pid: int) -> float:
    """User and system CPU time of a process, all its threads."""
    with open(f"/proc/{pid}/stat") as handle:
        fields = handle.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def children_cpu_seconds() -> float:
    """CPU time of the waited-for child processes (wrk, the Python clients)."""
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def measure(server: Server, requests: List[Tuple[str, str, Optional[bytes]]], n_clients: int, seconds: float,
            tool: str, label: str, per_request: int = 1) -> List[Any]:
    cpu_before = cpu_seconds(server.proc.pid) + children_cpu_seconds()
    if tool == "wrk":
        rate, p50, p99, errors = run_wrk(server, requests, n_clients, seconds)
    else:
        latencies, errors, _ = run_clients(server, requests, n_clients, seconds)
        rate, p50, p99 = len(latencies) / seconds, percentile(latencies, 0.5), percentile(latencies, 0.99)
    cpu = cpu_seconds(server.proc.pid) + children_cpu_seconds() - cpu_before
    failed = ", ".join(f"{k}: {v}" for k, v in sorted(errors.items())) or "0"
    print(f"  {label}, {n_clients} clients: {rate * per_request:.0f} queries/s", flush=True)
    per_query = cpu * 1000 / (rate * per_request * seconds) if rate else float("nan")
    return [label, str(n_clients), rate * per_request, p50 * 1000, p99 * 1000, per_query, failed]


def single_requests(library: str, queries: List[str], **params: Any) -> List[Tuple[str, str, Optional[bytes]]]:
    return [("GET", f"/api/v1/libraries/{library}/search?" + urlencode({"smiles": q, **params}), None)
            for q in queries]


def batch_requests(library: str, queries: List[str], size: int, n: int) -> List[Tuple[str, str, Optional[bytes]]]:
    out = []
    for b in range(n):
        chunk = [queries[(b * size + i) % len(queries)] for i in range(size)]
        out.append(("POST", f"/api/v1/libraries/{library}/batch",
                    json.dumps({"queries": chunk, "threshold": 0.7}).encode()))
    return out


# ---------------------------------------------------------------------------------- package


def package_rates(db: Any, queries: List[str], seconds: float, threads: int, call: Any) -> Tuple[List[float], float]:
    """Latencies of ``call(query)`` looped by ``threads`` threads for ``seconds``, and the CPU
    time this process used meanwhile."""
    cpu_before = time.process_time()
    latencies: List[List[float]] = [[] for _ in range(threads)]
    deadline = time.perf_counter() + seconds

    def loop(slot: int) -> None:
        i = slot
        while time.perf_counter() < deadline:
            began = time.perf_counter()
            call(queries[i % len(queries)])
            latencies[slot].append(time.perf_counter() - began)
            i += threads

    workers = [threading.Thread(target=loop, args=(t,)) for t in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    return [x for part in latencies for x in part], time.process_time() - cpu_before


def row(label: str, clients: Any, latencies: List[float], seconds: float, per_request: int = 1,
        errors: Optional[Dict[str, int]] = None, cpu: float = float("nan")) -> List[Any]:
    count = len(latencies) * per_request
    failed = ", ".join(f"{k}: {v}" for k, v in sorted((errors or {}).items())) or "0"
    return [label, str(clients), count / seconds, percentile(latencies, 0.5) * 1000, percentile(latencies, 0.99) * 1000,
            cpu * 1000 / count if count else float("nan"), failed]


WORKLOADS = ("threshold", "top-k", "batches")


def service_rows(server: Server, queries: List[str], workloads: Sequence[str], clients: List[int],
                 batch_clients: List[int], seconds: float, tool: str) -> List[List[Any]]:
    rows = []
    for workload, label, params in (("threshold", "service t=0.7", {"threshold": 0.7}),
                                    ("top-k", "service top-10", {"k": 10})):
        if workload in workloads:
            requests = single_requests(server.library, queries, **params)
            for n in clients:
                rows.append(measure(server, requests, n, seconds, tool, label))
    if "batches" in workloads:
        batches = batch_requests(server.library, queries, 1000, 8)
        for n in batch_clients:
            rows.append(measure(server, batches, n, seconds, tool, "service batches of 1000, t=0.7", 1000))
    return rows


def warm_up(server: Server, db: Any, queries: List[str]) -> None:
    """Every single query answered once by the server and by the package before the clocks run:
    the first answers load the hits' SMILES, on both sides."""
    connection = http.client.HTTPConnection(server.host, server.port, timeout=600)
    for params in ({"threshold": 0.7}, {"k": 10}):
        for method, path, _ in single_requests(server.library, queries, **params):
            connection.request(method, path)
            connection.getresponse().read()
    connection.close()
    for query in queries:
        db.similarity(query, 0.7, smiles=True)
        db.top_k(query, 10, smiles=True)


def package_rows(db: Any, queries: List[str], workloads: Sequence[str], seconds: float) -> List[List[Any]]:
    rows = []
    for threads in (2, 1):  # the baseline of the ratios first, closest in time to the service's runs
        for smiles in (True, False):
            extra = " +SMILES" if smiles else ""
            if "threshold" in workloads:
                latencies, cpu = package_rates(db, queries, seconds, threads,
                                               lambda q: db.similarity(q, 0.7, smiles=smiles))
                rows.append(row(f"package similarity t=0.7{extra}", f"{threads} thr", latencies, seconds, cpu=cpu))
            if "top-k" in workloads:
                latencies, cpu = package_rates(db, queries, seconds, threads,
                                               lambda q: db.top_k(q, 10, smiles=smiles))
                rows.append(row(f"package top-10{extra}", f"{threads} thr", latencies, seconds, cpu=cpu))
    if "batches" in workloads:
        for threads in (2, 1):
            chunk = [queries[i % len(queries)] for i in range(1000)]
            latencies, cpu = package_rates(db, [chunk], seconds, 1,
                                           lambda c: db.similarity_many(c, 0.7, smiles=True, threads=threads))
            rows.append(row("package similarity_many 1000 +SMILES", f"{threads} thr", latencies, seconds, 1000,
                            cpu=cpu))
    return rows


# (service workload, the package's baseline for it: the same queries from SMILES, with the hits'
# SMILES, on 2 threads)
RATIOS = (("service t=0.7", "package similarity t=0.7 +SMILES"), ("service top-10", "package top-10 +SMILES"),
          ("service batches of 1000, t=0.7", "package similarity_many 1000 +SMILES"))


def ratios(rows: List[List[Any]]) -> Dict[str, Tuple[float, float]]:
    """Best service throughput of each workload over the package's 2-thread throughput, and the
    package's CPU time per query over the service's in that best run."""
    out = {}
    for service, package in RATIOS:
        best = max((r for r in rows if r[0] == service), key=lambda r: r[2], default=None)
        baseline = next((r for r in rows if r[0] == package and r[1] == "2 thr"), None)
        if best is not None and baseline is not None and baseline[2]:
            out[service] = (best[2] / baseline[2], baseline[5] / best[5])
    return out


def median(values: List[float]) -> float:
    ordered = sorted(values)
    middle = len(ordered) // 2
    return ordered[middle] if len(ordered) % 2 else (ordered[middle - 1] + ordered[middle]) / 2


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--db", required=True, help="store (or sharded folder) to serve and search")
    parser.add_argument("--queries", default=DEFAULT_QUERIES, help="query file (default: %(default)s)")
    parser.add_argument("--seconds", type=float, default=10, help=f"length of each run (at most {MAX_SECONDS})")
    parser.add_argument("--clients", default="1,4,16,64", help="client counts of the single-query runs")
    parser.add_argument("--batch-clients", default="1,4", help="client counts of the batch runs")
    parser.add_argument("--workloads", default=",".join(WORKLOADS),
                        help=f"workloads to run, of {', '.join(WORKLOADS)} (default: all)")
    parser.add_argument("--rounds", type=int, default=1,
                        help="run the service and the package this many times, in turn, and report the ratio of "
                             "each round (on a machine whose load changes, a ratio of one round is fairer than "
                             "one of runs minutes apart)")
    parser.add_argument("--threads", type=int, default=os.cpu_count() or 1, help="server search threads")
    parser.add_argument("--soak", type=float, metavar="MINUTES", help="16 clients for this long instead")
    parser.add_argument("--client", choices=("wrk", "python"), default="wrk" if shutil.which("wrk") else "python",
                        help="load generator: wrk (Debian's wrk, default when installed) or Python processes "
                             "with http.client")
    args = parser.parse_args()
    tool = args.client
    seconds = min(args.seconds, MAX_SECONDS)
    workloads = [w.strip() for w in args.workloads.split(",") if w.strip()]
    unknown = sorted(set(workloads) - set(WORKLOADS))
    if unknown or args.rounds < 1:
        parser.error(f"unknown workloads {unknown}" if unknown else "--rounds must be at least 1")
    clients = [int(c) for c in args.clients.split(",")]
    batch_clients = [int(c) for c in args.batch_clients.split(",")]
    queries = smiles_of(args.queries)

    import kelvaro

    server = Server(args.db, args.threads)
    print(f"{args.db}: {machine_line()}; {len(queries)} queries; server threads {args.threads}; clients: {tool}")
    rss_before = rss_mb(server.proc.pid)
    if args.soak:
        try:
            soak(server, queries, args.soak, tool)
        finally:
            server.stop()
        return
    rounds: List[Tuple[List[List[Any]], List[List[Any]]]] = []
    try:
        # The package's store is opened next to the idle server, so that rounds can alternate.
        with kelvaro.open(args.db) as db:
            warm_up(server, db, queries)
            for n in range(args.rounds):
                if args.rounds > 1:
                    print(f"round {n + 1} ({machine_line()})", flush=True)
                served = service_rows(server, queries, workloads, clients, batch_clients, seconds, tool)
                rounds.append((served, package_rows(db, queries, workloads, seconds)))
        rss_after = rss_mb(server.proc.pid)
    finally:
        server.stop()

    for n, (served, package) in enumerate(rounds):
        title = f"\n{seconds:g} s per run; p50/p99 per request (a batch is one request)"
        if args.rounds > 1:
            title += f"; round {n + 1} of {args.rounds}"
        print_table(["workload", "clients", "queries/s", "p50 ms", "p99 ms", "CPU ms/query", "errors"],
                    served + package, title=title)
    print("\nbest service throughput / package on 2 threads from SMILES (+SMILES), same round; in brackets the "
          "package's CPU time per query / the service's (server and load generator):")
    by_round = [ratios(served + package) for served, package in rounds]
    for service, _ in RATIOS:
        values = [r[service] for r in by_round if service in r]
        if values:
            shown = ", ".join(f"{rate:.0%} ({cpu:.0%})" for rate, cpu in values)
            if len(values) > 1:
                shown += f"; median {median([v[0] for v in values]):.0%} ({median([v[1] for v in values]):.0%})"
            print(f"  {service}: {shown}")
    print(f"server resident set: {rss_before:.0f} MB after start, {rss_after:.0f} MB after the runs")


def soak(server: Server, queries: List[str], minutes: float, tool: str) -> None:
    requests = single_requests(server.library, queries, threshold=0.7) + single_requests(server.library, queries, k=10)
    samples: List[Tuple[float, float]] = []
    done = threading.Event()

    def sample() -> None:
        began = time.monotonic()
        while not done.wait(30):
            samples.append((time.monotonic() - began, rss_mb(server.proc.pid)))

    sampler = threading.Thread(target=sample)
    sampler.start()
    rss_start = rss_mb(server.proc.pid)
    try:
        result = measure(server, requests, 16, minutes * 60, tool, "soak")
    finally:
        done.set()
        sampler.join()
    print_table(["after s", "RSS MB"], [[f"{t:.0f}", r] for t, r in samples],
                title=f"soak: 16 clients for {minutes:g} min, resident set every 30 s (at start: {rss_start:.0f} MB)")
    print(f"{result[2]:.0f} queries/s, p50 {result[3]:.2f} ms, p99 {result[4]:.2f} ms, errors: {result[6]}")
    if samples:
        print(f"resident set growth from the first sample to the last: {samples[-1][1] - samples[0][1]:+.1f} MB")


if __name__ == "__main__":
    main()
