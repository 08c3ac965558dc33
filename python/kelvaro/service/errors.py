"""Every failure as an HTTP status and a JSON body {"error": code, "detail": message}.

The package's exceptions are mapped here: invalid queries and fingerprint mismatches are the
client's (422), an unclustered or failing shard is the server's state (503), a search past its
time is 504. Nothing else of the service builds error answers.
"""

from __future__ import annotations

import json
import logging
from typing import Any, Dict, List, Optional

from fastapi import FastAPI, Request
from fastapi.exceptions import RequestValidationError
from fastapi.responses import JSONResponse
from starlette.exceptions import HTTPException

import kelvaro
from kelvaro.sources import SourceError

from .metrics import Metrics
from .queries import QueryError, TooManyQueries, UploadTooLarge
from .search import Busy, SearchTimeout

__all__ = ["ServiceError", "error_response", "install_handlers", "BodyTooLarge", "validation_detail"]

logger = logging.getLogger("kelvaro.service")

_CODES = {400: "bad_request", 401: "unauthorized", 404: "not_found", 405: "method_not_allowed",
          413: "payload_too_large", 415: "unsupported_media_type", 422: "invalid_request",
          503: "unavailable", 504: "timeout"}


class ServiceError(Exception):
    """An answer other than success, raised anywhere in the service."""

    def __init__(self, status: int, code: str, detail: str, headers: Optional[Dict[str, str]] = None) -> None:
        super().__init__(detail)
        self.status = status
        self.code = code
        self.detail = detail
        self.headers = headers


class BodyTooLarge(HTTPException):
    """A request body past the limit (raised while it is read, so FastAPI passes it on as is)."""

    def __init__(self, limit: int) -> None:
        super().__init__(413, f"the request body is larger than {limit:,} bytes, the most this server takes")




def error_response(status: int, code: str, detail: str, headers: Optional[Dict[str, str]] = None) -> JSONResponse:
    return JSONResponse({"error": code, "detail": detail}, status_code=status, headers=headers)


def validation_detail(errors: List[Dict[str, Any]]) -> str:
    """One line naming each invalid field: "threshold: ensure this value is less than or equal to 1"."""
    parts = []
    for error in errors:
        loc = [str(p) for p in error.get("loc", ()) if p not in ("body", "query", "path", "__root__")]
        parts.append(f"{'.'.join(loc)}: {error.get('msg')}" if loc else str(error.get("msg")))
    return "; ".join(parts) or "invalid request"


def _answer(metrics: Metrics, request: Request, status: int, code: str, detail: str,
            headers: Optional[Dict[str, str]] = None) -> JSONResponse:
    metrics.error(request.scope, code)
    return error_response(status, code, detail, headers)


def install_handlers(app: FastAPI, metrics: Metrics) -> None:
    """Registers the mapping of every exception the service or the package raises."""

    def handle(exc_type: Any, status: int, code: str) -> None:
        async def handler(request: Request, exc: Exception) -> JSONResponse:
            return _answer(metrics, request, status, code, " ".join(str(exc).split()) or code)

        app.add_exception_handler(exc_type, handler)

    @app.exception_handler(ServiceError)
    async def service_error(request: Request, exc: ServiceError) -> JSONResponse:
        return _answer(metrics, request, exc.status, exc.code, exc.detail, exc.headers)

    @app.exception_handler(Busy)
    async def busy(request: Request, exc: Busy) -> JSONResponse:
        return _answer(metrics, request, 503, "busy", str(exc), {"Retry-After": str(exc.retry_after)})

    @app.exception_handler(HTTPException)
    async def http_error(request: Request, exc: HTTPException) -> JSONResponse:
        code = _CODES.get(exc.status_code, "error")
        detail = exc.detail if isinstance(exc.detail, str) else json.dumps(exc.detail)
        if exc.status_code == 400:
            code = "malformed_body"
        return _answer(metrics, request, exc.status_code, code, detail, getattr(exc, "headers", None))

    @app.exception_handler(RequestValidationError)
    async def invalid_request(request: Request, exc: RequestValidationError) -> JSONResponse:
        if any(isinstance(getattr(w, "exc", None), json.JSONDecodeError) for w in exc.raw_errors):
            return _answer(metrics, request, 400, "malformed_body", f"the body is not valid JSON: {exc.errors()[0]['msg']}")
        return _answer(metrics, request, 422, "invalid_request", validation_detail(exc.errors()))

    handle(QueryError, 422, "invalid_query")
    handle(kelvaro.FingerprintMismatch, 422, "fingerprint_mismatch")
    handle(kelvaro.UnknownIdError, 404, "unknown_molecule")
    handle(SourceError, 422, "invalid_file")
    handle(TooManyQueries, 413, "too_many_queries")
    handle(UploadTooLarge, 413, "payload_too_large")
    handle(kelvaro.NotClusteredError, 503, "not_clustered")
    handle(kelvaro.ShardError, 503, "shard_failed")
    handle(SearchTimeout, 504, "timeout")
