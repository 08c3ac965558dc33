"""``kelvaro serve``: the command that starts the search service.

This module imports no web framework until the command runs, so the command line starts (and
``kelvaro serve --help`` works) without them; when they are missing the command says what to
install.
"""

from __future__ import annotations

import argparse
import ipaddress
import logging
import os
import socket
import stat
import sys
from pathlib import Path
from typing import Any, Sequence

from ..arguments import MODES
from ..errors import KelvaroError
from .libraries import Libraries
from .settings import Limits, Settings

__all__ = ["add_parser", "run", "MISSING_HINT"]

logger = logging.getLogger("kelvaro")

#: The modules the service imports, and the Debian packages that bring them.
REQUIRED = (("fastapi", "python3-fastapi"), ("uvicorn", "python3-uvicorn"), ("multipart", "python3-multipart"),
            ("prometheus_client", "python3-prometheus-client"))
MISSING_HINT = ("the search service needs {missing}; install them with: apt-get install {packages} "
                "(or pip install 'kelvaro[service]')")


def add_parser(sub: Any, parents: Sequence[argparse.ArgumentParser] = ()) -> None:
    """Adds the ``serve`` command to the command line's subparsers."""
    p = sub.add_parser(
        "serve", parents=list(parents), help="serve libraries over HTTP: a REST API and a search page",
        description="Serve stores and sharded folders over HTTP: a search page at /, the REST API under /api/v1 "
                    "(documented at /docs), /healthz and /metrics. Each library is loaded once and shared by "
                    "every request.")
    p.add_argument("libraries", nargs="+", metavar="PATH",
                   help="a store file or sharded folder, named by its file stem; NAME=PATH chooses the name")
    p.add_argument("--host", default="127.0.0.1",
                   help="address to listen on (default: 127.0.0.1, this machine only; 0.0.0.0: every interface)")
    p.add_argument("--port", type=int, default=8000, help="port (default: 8000; 0 picks a free one)")
    p.add_argument("--threads", type=int, help="search threads (default: one per core)")
    p.add_argument("--batch-threads", type=int, help="threads of one batch (default: one less than --threads)")
    p.add_argument("--mode", choices=MODES, help="search variant (default: memory-stepped)")
    p.add_argument("--scheduler", metavar="ADDR", help="search sharded folders on this Dask scheduler")
    p.add_argument("--token-file", metavar="F",
                   help="file holding a token: every API call then needs 'Authorization: Bearer <token>'")
    p.add_argument("--cors-origin", action="append", default=[], metavar="ORIGIN",
                   help="let pages of this origin call the API (repeatable; default: none)")
    defaults = Limits()
    p.add_argument("--max-k", type=int, default=defaults.max_k, help=f"most nearest hits per search ({defaults.max_k})")
    p.add_argument("--max-page", type=int, default=defaults.max_page,
                   help=f"most hits per page of a JSON answer ({defaults.max_page})")
    p.add_argument("--max-batch", type=int, default=defaults.max_batch,
                   help=f"most queries per batch ({defaults.max_batch})")
    p.add_argument("--max-body-mb", type=float, default=defaults.max_body_bytes / 2**20,
                   help=f"largest request body in MiB ({defaults.max_body_bytes / 2**20:g})")
    p.add_argument("--query-seconds", type=float, default=defaults.query_seconds,
                   help=f"time limit of one search ({defaults.query_seconds:g})")
    p.add_argument("--batch-seconds", type=float, default=defaults.batch_seconds,
                   help=f"time limit of one batch ({defaults.batch_seconds:g})")
    p.add_argument("--batches-at-once", type=int, default=defaults.batches_at_once,
                   help=f"batches searched at the same time ({defaults.batches_at_once})")
    p.add_argument("--no-access-log", dest="access_log", action="store_false", help="do not log each request")


def _check_dependencies() -> None:
    missing = []
    for module, package in REQUIRED:
        try:
            __import__(module)
        except ImportError:
            missing.append((module, package))
    if missing:
        raise KelvaroError(MISSING_HINT.format(missing=", ".join(m for m, _ in missing),
                                               packages=" ".join(p for _, p in missing)))


def _read_token(path: str) -> str:
    file = Path(path)
    token = file.read_text(encoding="utf-8").strip()
    if not token:
        raise KelvaroError(f"the token file {path} is empty")
    if len(token.split()) != 1:
        raise KelvaroError(f"the token file {path} must hold one token (no spaces)")
    if file.stat().st_mode & (stat.S_IRWXG | stat.S_IRWXO):
        print(f"kelvaro serve: warning: others can read the token file {path}; chmod 600 it", file=sys.stderr)
    return token


def _listen(host: str, port: int) -> socket.socket:
    """A listening socket (bound here so that --port 0 can be reported before serving)."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        sock.bind((host, port))
    except OSError as exc:
        sock.close()
        raise KelvaroError(f"cannot listen on {host}:{port}: {exc.strerror or exc}") from exc
    sock.listen(2048)
    sock.set_inheritable(True)
    return sock


def _loopback(host: str) -> bool:
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:  # a host name: it may resolve to anything
        return False


def _url(host: str, port: int) -> str:
    shown = "127.0.0.1" if host in ("0.0.0.0", "") else ("[::1]" if host == "::" else host)
    return f"http://{f'[{shown}]' if ':' in shown and not shown.startswith('[') else shown}:{port}/"


def run(args: argparse.Namespace) -> int:
    """Opens the libraries, then serves them until interrupted (Ctrl-C or SIGTERM)."""
    _check_dependencies()
    import uvicorn

    from .app import create_app  # needs fastapi

    token = _read_token(args.token_file) if args.token_file else None
    settings = Settings(
        threads=args.threads or os.cpu_count() or 1, batch_threads=args.batch_threads, token=token,
        cors_origins=tuple(args.cors_origin),
        limits=Limits(max_k=args.max_k, max_page=args.max_page, max_batch=args.max_batch,
                      max_body_bytes=int(args.max_body_mb * 2**20), query_seconds=args.query_seconds,
                      batch_seconds=args.batch_seconds, batches_at_once=args.batches_at_once),
    )
    if token is None and not _loopback(args.host):
        print(f"kelvaro serve: warning: listening on {args.host} without --token-file: anyone who reaches this "
              "machine can search these libraries", file=sys.stderr)
    sock = _listen(args.host, args.port)
    try:
        libraries = Libraries.open(args.libraries, mode=args.mode, threads=settings.threads, scheduler=args.scheduler)
    except BaseException:
        sock.close()
        raise
    try:
        app = create_app(libraries, settings)
        port = sock.getsockname()[1]
        names = ", ".join(f"{name} ({len(lib.db):,} molecules)" for name, lib in libraries.items())
        if not args.quiet:
            print(f"kelvaro serve: {names} at {_url(args.host, port)} (API docs: {_url(args.host, port)}docs)",
                  file=sys.stderr, flush=True)
        # The event loop and the search threads hand the interpreter lock back and forth for every
        # request; with the default 5 ms switch interval a finished search can wait that long
        # behind a busy loop (measured in benchmarks/bench_service.py).
        sys.setswitchinterval(0.0005)
        log_level = "error" if args.quiet else ("info" if args.verbose or args.access_log else "warning")
        config = uvicorn.Config(app, log_level=log_level, access_log=args.access_log and not args.quiet,
                                server_header=False, timeout_keep_alive=30)
        uvicorn.Server(config).run(sockets=[sock])
    finally:
        sock.close()
        libraries.close()
    return 0
