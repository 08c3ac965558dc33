"""The HTTP application: routes of the API (/api/v1), the search page, the API docs, health and
metrics. Validation and limits are applied here; searching is the package's (see search.py)."""

from __future__ import annotations

import time
from pathlib import Path
from typing import Any, Awaitable, Callable, Dict, List, Optional
from urllib.parse import parse_qsl

from fastapi import APIRouter, Depends, FastAPI, File, Form, Query as Param, Request, UploadFile
from fastapi.middleware.cors import CORSMiddleware
from fastapi.responses import FileResponse, Response, StreamingResponse
from fastapi.routing import APIRoute
from fastapi.security import HTTPBearer
from fastapi.staticfiles import StaticFiles

from kelvaro import __version__
from kelvaro.arguments import Metric as Coefficient, check_metric

from . import depict, formats
from .edge import Edge
from .errors import ServiceError, install_handlers
from .libraries import Libraries, Library
from .metrics import CONTENT_TYPE_LATEST, Metrics
from .models import (BatchRequest, ErrorBody, ErrorPolicy, Health, LibraryInfo, LibraryList, Metric, Molecule, Order,
                     OutputFormat, Query, SearchRequest, SearchResponse, SortKey)
from .queries import ParsedQuery, molecule, parse_many, read_query_file
from .search import Runner, search_page, stream_batch
from .settings import Settings

__all__ = ["create_app"]

STATIC = Path(__file__).parent / "static"

DESCRIPTION = """\
Similarity search over the libraries this server was started with (`kelvaro serve`).

* Single searches answer one page of hits (`offset`, `limit`) with the `total` count; with
  `format=csv` or `format=sdf` they answer every hit as a file.
* Batches (`/batch` with a JSON list, `/batch/file` with an uploaded .smi/.csv/.tsv/.sdf file)
  are answered as one **streamed** document (JSON, CSV or SD), written while the queries are
  searched; there is no job id to poll. A batch that runs out of time ends a JSON document with
  `"complete": false` and the error; a CSV or SD download is cut off instead, so it cannot pass
  for a complete file.
* Similarities are the shortest decimals of the stored single-precision values, as the Python
  package prints them: an exact 7/10 is `0.7`.
* Errors are JSON: `{"error": code, "detail": message}`.
* When the server has a token, every `/api` call needs `Authorization: Bearer <token>`.
"""

_ERRORS: Dict[Any, Dict[str, Any]] = {
    status: {"model": ErrorBody, "description": text}
    for status, text in ((400, "malformed body"), (401, "missing or wrong token"), (404, "unknown library or molecule"),
                         (413, "body, batch or upload too large"), (415, "wrong content type"),
                         (422, "invalid query or parameter, or a limit passed"), (503, "library unavailable or busy"),
                         (504, "search past its time limit"))
}


class GuardedStream(StreamingResponse):
    """A streamed answer that runs ``on_close`` however it ends: finished, failed or abandoned."""

    def __init__(self, content: Any, *, on_close: Callable[[], None], **kwargs: Any) -> None:
        super().__init__(content, **kwargs)
        self._on_close = on_close

    async def __call__(self, scope: Any, receive: Any, send: Any) -> None:
        try:
            await super().__call__(scope, receive, send)
        finally:
            self._on_close()


#: The values a GET search's choice parameters accept (as the endpoint's Literal types do).
_CHOICES = {"metric": ("tanimoto", "dice", "tversky"), "sort": ("similarity", "id"), "order": ("desc", "asc"),
            "format": ("json", "csv", "sdf")}
# Numbers read without FastAPI: (type, lowest, highest); longer texts are left to its validation.
_NUMBERS = {"threshold": (float, 0.0, 1.0), "k": (int, 1, None), "alpha": (float, None, None),
            "beta": (float, None, None), "offset": (int, 0, None), "limit": (int, 1, None)}
_SEARCH_DEFAULTS: Dict[str, Any] = {"smiles": None, "molblock": None, "id": None, "threshold": None, "k": None,
                                    "metric": "tanimoto", "alpha": None, "beta": None, "offset": 0, "limit": 50,
                                    "sort": "similarity", "order": "desc", "format": "json"}
_LONGEST_NUMBER = 64


def plain_search_params(query_string: bytes) -> Optional[Dict[str, Any]]:
    """The arguments of a GET search read straight from its URL, as FastAPI's validation would
    give them, when every parameter appears at most once with a value that validation accepts;
    None otherwise, and then that validation reads the request (and words its errors).

    FastAPI's reading of a query (dependency solving, pydantic fields, copies of defaults) is
    the largest cost of a search request after the search itself; the search page and scripts
    send plain URLs, so most searches skip it.
    """
    given: Dict[str, str] = {}
    for key, value in parse_qsl(query_string.decode("latin-1"), keep_blank_values=True):  # as Starlette reads it
        if key in given:
            return None
        given[key] = value
    params = dict(_SEARCH_DEFAULTS)
    for key, text in given.items():
        if key in _NUMBERS:
            kind, lowest, highest = _NUMBERS[key]
            if len(text) > _LONGEST_NUMBER:
                return None
            try:
                number = kind(text)
            except ValueError:
                return None
            if (lowest is not None and not number >= lowest) or (highest is not None and not number <= highest):
                return None
            params[key] = number
        elif key in _CHOICES:
            if text not in _CHOICES[key]:
                return None
            params[key] = text
        elif key in ("smiles", "molblock", "id"):
            params[key] = text
        # Any other parameter is ignored, as FastAPI ignores it.
    return params


def _route_with_shortcut(shortcut: Callable[[Request], Awaitable[Optional[Response]]]) -> Any:
    """A route class whose requests go to ``shortcut`` first and through FastAPI's validation
    only when it answers None; the route stays described in the API as declared."""

    class ShortcutRoute(APIRoute):
        def get_route_handler(self) -> Callable[[Request], Awaitable[Response]]:
            validated = super().get_route_handler()

            async def handler(request: Request) -> Response:
                answer = await shortcut(request)
                return answer if answer is not None else await validated(request)

            return handler

    return ShortcutRoute


def _content_type(*allowed: str) -> Any:
    async def check(request: Request) -> None:
        given = request.headers.get("content-type", "").split(";")[0].strip().lower()
        if given not in allowed:
            raise ServiceError(415, "unsupported_media_type",
                               f"send the body as {' or '.join(allowed)}, not {given or 'without a Content-Type'}")

    return Depends(check)


def _attachment(library: str, fmt: str, what: str) -> Dict[str, str]:
    return {"Content-Disposition": f'attachment; filename="{library}-{what}.{fmt}"'}


def create_app(libraries: Libraries, settings: Optional[Settings] = None) -> FastAPI:
    """The service of ``libraries`` (opened, shared by every request; the caller closes them)."""
    settings = settings or Settings()
    limits = settings.limits
    metrics = Metrics()
    runner = Runner(settings)
    app = FastAPI(title="kelvaro search service", version=__version__, description=DESCRIPTION,
                  docs_url=None, redoc_url=None, openapi_url="/openapi.json")
    app.state.metrics = metrics
    app.state.runner = runner
    install_handlers(app, metrics)
    for name, lib in libraries.items():
        metrics.molecules.labels(name).set(len(lib.db))

    # Documents the token for the API docs' "Authorize" button; the edge enforces it.
    auth = [Depends(HTTPBearer(auto_error=False))] if settings.token else []
    api = APIRouter(prefix="/api/v1", dependencies=auth, responses=_ERRORS)

    def library(name: str) -> Library:
        try:
            return libraries[name]
        except KeyError:
            raise ServiceError(404, "unknown_library",
                               f"no library {name!r} here; this server has {', '.join(libraries) or 'none'}") from None

    def check_query(query: Query) -> None:
        check_text(next(text for text in (query.smiles, query.molblock, query.id, "") if text is not None))

    def check_text(text: str) -> None:
        if len(text) > limits.max_query_chars:
            raise ServiceError(413, "payload_too_large",
                               f"a query of {len(text):,} characters; this server takes at most {limits.max_query_chars:,}")

    def check_k(k: Optional[int]) -> None:
        if k is not None and k > limits.max_k:
            raise ServiceError(422, "limit_exceeded", f"k is {k}; this server returns at most {limits.max_k} nearest hits")

    def coefficient(metric: str, alpha: Optional[float], beta: Optional[float]) -> Coefficient:
        try:
            return check_metric(metric, alpha, beta)
        except (TypeError, ValueError) as exc:
            raise ServiceError(422, "invalid_request", str(exc)) from None

    def as_query(value: Any) -> Query:
        return value if isinstance(value, Query) else Query(smiles=value)

    @api.get("/libraries", response_model=LibraryList, summary="The libraries this server searches")
    async def list_libraries() -> Dict[str, Any]:
        return {"libraries": [lib.describe() for lib in libraries.values()]}

    @api.get("/libraries/{name}", response_model=LibraryInfo, summary="What one library holds")
    async def library_info(name: str) -> Dict[str, Any]:
        return library(name).describe()

    async def search(name: str, query: Query, *, threshold: Optional[float], k: Optional[int], offset: int, limit: int,
                     sort: str, order: str, fmt: str, metric: Coefficient) -> Response:
        lib = library(name)
        check_query(query)
        check_k(k)
        if fmt == "json" and limit > limits.max_page:
            raise ServiceError(422, "limit_exceeded", f"limit is {limit}; a page holds at most {limits.max_page} hits")
        cutoff = threshold if threshold is not None else (0.0 if k is not None else 0.7)

        echo = ({"smiles": query.smiles} if query.smiles is not None else
                {"id": query.id} if query.id is not None else {"molblock": query.molblock})

        def work() -> bytes:
            started = time.perf_counter()
            if query.id is not None:  # the stored fingerprint, without RDKit
                mol = lib.db.stored_rows([query.id])[0]
            else:
                mol = molecule(smiles=query.smiles, molblock=query.molblock)
            page = search_page(lib, mol, threshold=cutoff, k=k, sort=sort, descending=order == "desc",
                               offset=offset if fmt == "json" else 0, limit=limit if fmt == "json" else None,
                               metric=metric)
            if fmt == "csv":
                return (formats.csv_header(with_query=False, fields=lib.fields) + formats.csv_rows(
                    page.ids, page.similarities, page.smiles, metric=metric.label, fields=lib.fields,
                    data=page.data)).encode("utf-8")
            if fmt == "sdf":
                return formats.sdf_records(page.ids, page.similarities, page.smiles, metric=metric.label,
                                           data=page.data).encode("utf-8")
            elapsed = (time.perf_counter() - started) * 1000
            # Written here, on the search's thread, so the event loop only sends the bytes.
            return formats.json_text({
                "library": lib.name, "query": echo, "metric": metric.label, "threshold": cutoff, "k": k,
                "total": page.total, "offset": offset, "limit": limit, "sort": sort, "order": order,
                "hits": formats.hit_dicts(page.ids, page.similarities, page.smiles, page.data),
                "elapsed_ms": round(elapsed, 3),
            }).encode("utf-8")

        body = await runner.run(runner.query_pool, limits.query_seconds, "the search", work)
        metrics.queries.labels(lib.name, "single").inc()
        if fmt != "json":
            return Response(body, media_type=formats.MEDIA_TYPES[fmt], headers=_attachment(lib.name, fmt, "hits"))
        return Response(body, media_type="application/json")

    async def search_by_url(name: str, *, smiles: Optional[str], molblock: Optional[str], id: Optional[str],
                            threshold: Optional[float], k: Optional[int], metric: str, alpha: Optional[float],
                            beta: Optional[float], offset: int, limit: int, sort: str, order: str,
                            format: str) -> Response:
        if sum(value is not None for value in (smiles, molblock, id)) != 1:
            raise ServiceError(422, "invalid_request", "give exactly one of smiles, molblock and id")
        # The texts are validated already: the query model is filled without validating again.
        query = Query.construct(smiles=smiles, molblock=molblock, id=id)
        return await search(name, query, threshold=threshold, k=k, offset=offset, limit=limit, sort=sort,
                            order=order, fmt=format, metric=coefficient(metric, alpha, beta))

    async def search_get_shortcut(request: Request) -> Optional[Response]:
        params = plain_search_params(request.scope["query_string"])
        if params is None:
            return None
        return await search_by_url(request.path_params["name"], **params)

    async def search_get(
        name: str,
        smiles: Optional[str] = Param(None, description="query SMILES"),
        molblock: Optional[str] = Param(None, description="query mol block"),
        id: Optional[str] = Param(None, description="id of a stored molecule to search with"),
        threshold: Optional[float] = Param(None, ge=0, le=1),
        k: Optional[int] = Param(None, ge=1),
        metric: Metric = Param("tanimoto", description="similarity coefficient: tanimoto, dice or tversky"),
        alpha: Optional[float] = Param(None, description="Tversky: weight of the query's bits a hit lacks"),
        beta: Optional[float] = Param(None, description="Tversky: weight of a hit's bits the query lacks"),
        offset: int = Param(0, ge=0),
        limit: int = Param(50, ge=1),
        sort: SortKey = Param("similarity"),
        order: Order = Param("desc"),
        format: OutputFormat = Param("json"),
    ) -> Response:
        return await search_by_url(name, smiles=smiles, molblock=molblock, id=id, threshold=threshold, k=k,
                                   metric=metric, alpha=alpha, beta=beta, offset=offset, limit=limit, sort=sort,
                                   order=order, format=format)

    api.add_api_route("/libraries/{name}/search", search_get, methods=["GET"], response_model=SearchResponse,
                      summary="Similarity search (query in the URL)",
                      description="Every molecule at or above `threshold` (default 0.7), or with `k` the k nearest "
                                  "(threshold default 0), best first. `format=csv|sdf` answers every hit as a file.",
                      route_class_override=_route_with_shortcut(search_get_shortcut))

    @api.post("/libraries/{name}/search", response_model=SearchResponse, summary="Similarity search",
              dependencies=[_content_type("application/json")])
    async def search_post(name: str, request: SearchRequest,
                          format: OutputFormat = Param("json", description="json (one page), csv or sdf (every hit)")
                          ) -> Response:
        return await search(name, as_query(request.query), threshold=request.threshold, k=request.k,
                            offset=request.offset, limit=request.limit, sort=request.sort, order=request.order,
                            fmt=format, metric=coefficient(request.metric, request.alpha, request.beta))

    async def batch(lib: Library, read: Callable[[], List[ParsedQuery]], *, threshold: Optional[float],
                    k: Optional[int], fmt: str, errors: str, metric: Coefficient) -> Response:
        check_k(k)
        cutoff = threshold if threshold is not None else (0.0 if k is not None else 0.7)
        free = await runner.batch_slot(limits.query_seconds)
        try:
            # Reading is timed like one search; the batch's own time starts with its first search.
            queries = await runner.run(runner.batch_pool, limits.query_seconds, "reading the queries", read)
            bad = [(i, q) for i, q in enumerate(queries) if q.error]
            if bad and errors == "strict":
                i, first = bad[0]
                raise ServiceError(422, "invalid_query",
                                   f"{len(bad)} of {len(queries)} queries cannot be read; the first, query {i + 1} "
                                   f"({first.name}): {first.error}. Send errors=skip to search the others")
        except BaseException:
            free()
            raise
        metrics.batches_running.inc()

        def closed() -> None:
            free()
            metrics.batches_running.dec()

        def counted(n: int) -> None:
            metrics.queries.labels(lib.name, "batch").inc(n)

        body = stream_batch(runner, lib, queries, threshold=cutoff, k=k, fmt=fmt, on_queries=counted, metric=metric)
        headers = {"X-Kelvaro-Queries": str(len(queries)), "X-Kelvaro-Skipped": str(len(bad))}
        if fmt != "json":
            headers.update(_attachment(lib.name, fmt, "batch"))
        return GuardedStream(body, on_close=closed, media_type=formats.MEDIA_TYPES[fmt], headers=headers)

    @api.post("/libraries/{name}/batch", summary="Batch search: a JSON list of queries, streamed results",
              dependencies=[_content_type("application/json")],
              responses={200: {"description": "streamed JSON, CSV or SD text",
                               "content": {"text/csv": {}, "chemical/x-mdl-sdfile": {}}}})
    async def batch_json(name: str, request: BatchRequest) -> Response:
        lib = library(name)
        if len(request.queries) > limits.max_batch:
            raise ServiceError(413, "too_many_queries",
                               f"{len(request.queries):,} queries; one batch takes at most {limits.max_batch:,}")
        queries = [as_query(q) for q in request.queries]
        for q in queries:
            check_query(q)
        items = [(q.name or str(i + 1), q.smiles, q.molblock) for i, q in enumerate(queries)]

        def read() -> List[ParsedQuery]:
            parsed = parse_many([item for item, q in zip(items, queries) if q.id is None])
            ids = [q.id for q in queries if q.id is not None]
            rows, held = lib.db.lookup_rows(ids) if ids else ([], [])
            by_id = iter(ParsedQuery(q.name or q.id, row, None if is_held else f"the library holds no molecule {q.id!r}")
                         for q, row, is_held in zip([q for q in queries if q.id is not None], rows, held))
            by_structure = iter(parsed)
            return [next(by_id) if q.id is not None else next(by_structure) for q in queries]

        return await batch(lib, read, threshold=request.threshold, k=request.k,
                           fmt=request.format, errors=request.errors,
                           metric=coefficient(request.metric, request.alpha, request.beta))

    @api.post("/libraries/{name}/batch/file", summary="Batch search: an uploaded query file, streamed results",
              dependencies=[_content_type("multipart/form-data")],
              description="A .smi, .csv, .tsv or .sdf file (optionally .gz), read as `kelvaro search --queries` "
                          "reads it; SD records are read as mol blocks.",
              responses={200: {"description": "streamed JSON, CSV or SD text",
                               "content": {"text/csv": {}, "chemical/x-mdl-sdfile": {}}}})
    async def batch_file(
        name: str,
        file: UploadFile = File(..., description="query structures (.smi, .csv, .tsv, .sdf; .gz allowed)"),
        threshold: Optional[float] = Form(None, ge=0, le=1),
        k: Optional[int] = Form(None, ge=1),
        metric: Metric = Form("tanimoto"),
        alpha: Optional[float] = Form(None),
        beta: Optional[float] = Form(None),
        format: OutputFormat = Form("json"),
        errors: ErrorPolicy = Form("strict"),
        smiles_column: Optional[str] = Form(None, description="column of the SMILES (name or 0-based position)"),
        id_column: Optional[str] = Form(None, description="column (or SD field) of the query names"),
    ) -> Response:
        lib = library(name)

        def column(value: Optional[str]) -> Any:
            return int(value) if value is not None and value.isdigit() else value

        def read() -> List[ParsedQuery]:
            return read_query_file(file.file, file.filename or "", max_queries=limits.max_batch,
                                   max_unpacked_bytes=4 * limits.max_body_bytes,
                                   id_column=column(id_column), smiles_column=column(smiles_column))

        return await batch(lib, read, threshold=threshold, k=k, fmt=format, errors=errors,
                           metric=coefficient(metric, alpha, beta))

    @api.get("/libraries/{name}/molecules/{mol_id:path}", response_model=Molecule, summary="A stored molecule by id")
    async def stored_molecule(name: str, mol_id: str) -> Dict[str, Any]:
        lib = library(name)
        found = await runner.run(runner.query_pool, limits.query_seconds, "the lookup", lib.db.smiles, [mol_id])
        if not found[0]:
            raise ServiceError(404, "unknown_molecule", f"library {name!r} holds no molecule {mol_id!r}")
        data = await runner.run(runner.query_pool, limits.query_seconds, "the lookup", lib.db.data, [mol_id])
        return {"library": name, "id": mol_id, "smiles": found[0], "data": data[0] or {}}

    @api.get("/depict", summary="SVG drawing of a structure",
             responses={200: {"content": {"image/svg+xml": {}}, "description": "an SVG image"}},
             response_class=Response)
    async def depiction(
        smiles: Optional[str] = Param(None, description="structure to draw"),
        molblock: Optional[str] = Param(None, description="structure to draw, as a mol block (its coordinates kept)"),
        highlight: Optional[str] = Param(None, description="SMILES whose substructure match is shaded"),
        width: int = Param(300, ge=16), height: int = Param(200, ge=16),
    ) -> Response:
        if (smiles is None) == (molblock is None):
            raise ServiceError(422, "invalid_request", "give exactly one of smiles and molblock")
        if max(width, height) > limits.max_depiction_pixels:
            raise ServiceError(422, "limit_exceeded", f"drawings are at most {limits.max_depiction_pixels} pixels wide")
        for text in (smiles, molblock, highlight):
            check_text(text or "")
        svg = await runner.run(runner.drawing_pool, limits.query_seconds, "the drawing", depict.svg, smiles=smiles,
                               molblock=molblock, width=width, height=height, highlight=highlight or None)
        # An SVG opened on its own runs no script and keeps its inline styles.
        return Response(svg, media_type="image/svg+xml", headers={
            "Cache-Control": "private, max-age=86400",
            "Content-Security-Policy": "default-src 'none'; style-src 'unsafe-inline'",
        })

    app.include_router(api)

    @app.get("/healthz", response_model=Health, summary="Liveness: answers while the server runs")
    async def health() -> Dict[str, Any]:
        return {"status": "ok", "libraries": len(libraries), "version": __version__}

    @app.get("/metrics", include_in_schema=False)
    async def prometheus() -> Response:
        return Response(metrics.exposition(), media_type=CONTENT_TYPE_LATEST)

    @app.get("/", include_in_schema=False)
    async def page() -> FileResponse:
        return FileResponse(STATIC / "index.html")

    @app.get("/docs", include_in_schema=False)
    async def docs() -> FileResponse:
        return FileResponse(STATIC / "docs.html")

    app.mount("/static", StaticFiles(directory=STATIC), name="static")

    @app.on_event("shutdown")
    async def stop_pools() -> None:
        runner.close()

    app.add_middleware(Edge, metrics=metrics, token=settings.token, max_body_bytes=limits.max_body_bytes)
    if settings.cors_origins:  # outside the edge: a preflight carries no token
        app.add_middleware(CORSMiddleware, allow_origins=list(settings.cors_origins), allow_methods=["GET", "POST"],
                           allow_headers=["Authorization", "Content-Type"])
    return app
