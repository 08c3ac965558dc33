"""What every request meets before and after the routes: the token, the body limit, the
security headers, the metrics, and a JSON answer for a failure nothing else caught."""

from __future__ import annotations

import hmac
import logging
import time
from typing import Any, Awaitable, Callable, Dict, List, Optional, Tuple

from .errors import BodyTooLarge, error_response
from .metrics import Metrics, route_of
from .search import StreamAborted

__all__ = ["Edge", "SECURITY_HEADERS"]

logger = logging.getLogger("kelvaro.service")

Scope = Dict[str, Any]
Message = Dict[str, Any]
Receive = Callable[[], Awaitable[Message]]
Send = Callable[[Message], Awaitable[None]]

#: Added to every answer that does not set its own. Scripts, styles and fonts come from this
#: server only; drawings may be shown from blob: URLs the page makes of fetched SVG.
SECURITY_HEADERS: List[Tuple[bytes, bytes]] = [
    (b"x-content-type-options", b"nosniff"),
    (b"content-security-policy",
     b"default-src 'self'; img-src 'self' data: blob:; object-src 'none'; base-uri 'none'; "
     b"frame-ancestors 'none'; form-action 'self'"),
    (b"referrer-policy", b"no-referrer"),
    (b"x-frame-options", b"DENY"),
    (b"cross-origin-opener-policy", b"same-origin"),
]

# Paths that need the token when one is set: the API and the metrics. The page, its assets,
# the API description and /healthz hold no data.
_PROTECTED = ("/api/", "/metrics")


class Edge:
    """Pure ASGI middleware (no per-request task or body copy, so it costs microseconds)."""

    def __init__(self, app: Any, *, metrics: Metrics, token: Optional[str], max_body_bytes: int) -> None:
        self.app = app
        self.metrics = metrics
        self.token = token.encode("utf-8") if token else None
        self.max_body_bytes = max_body_bytes

    def _authorized(self, scope: Scope) -> bool:
        if self.token is None or not scope["path"].startswith(_PROTECTED):
            return True
        for key, value in scope["headers"]:
            if key == b"authorization":
                scheme, _, given = value.partition(b" ")
                return scheme.lower() == b"bearer" and hmac.compare_digest(given.strip(), self.token)
        return False

    def _declared_length(self, scope: Scope) -> int:
        for key, value in scope["headers"]:
            if key == b"content-length":
                try:
                    return int(value)
                except ValueError:
                    return -1
        return 0

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] != "http":
            await self.app(scope, receive, send)
            return
        started = time.perf_counter()
        status = [0]
        metrics = self.metrics
        metrics.in_progress.inc()

        async def send_with_headers(message: Message) -> None:
            if message["type"] == "http.response.start":
                status[0] = message["status"]
                headers = list(message.get("headers", []))
                present = {key.lower() for key, _ in headers}
                headers.extend(h for h in SECURITY_HEADERS if h[0] not in present)
                message = dict(message, headers=headers)
            await send(message)

        received = [0]

        async def receive_limited() -> Message:
            message = await receive()
            if message["type"] == "http.request":
                received[0] += len(message.get("body", b""))
                if received[0] > self.max_body_bytes:
                    raise BodyTooLarge(self.max_body_bytes)
            return message

        try:
            refusal = None
            if not self._authorized(scope):
                refusal = error_response(401, "unauthorized", "this server needs an 'Authorization: Bearer <token>' "
                                         "header", {"WWW-Authenticate": "Bearer"})
                metrics.error(scope, "unauthorized")
            elif self._declared_length(scope) > self.max_body_bytes:
                refusal = error_response(413, "payload_too_large", str(BodyTooLarge(self.max_body_bytes).detail))
                metrics.error(scope, "payload_too_large")
            elif self._declared_length(scope) < 0:
                refusal = error_response(400, "malformed_body", "the Content-Length header is not a number")
                metrics.error(scope, "malformed_body")
            if refusal is not None:
                await refusal(scope, receive, send_with_headers)
            else:
                await self.app(scope, receive_limited, send_with_headers)
        except StreamAborted:
            pass
        except Exception:
            # A fault of the service: logged here with its traceback, answered as JSON without it.
            logger.exception("request %s %s failed", scope.get("method"), route_of(scope))
            metrics.error(scope, "internal_error")
            if status[0] == 0:
                await error_response(500, "internal_error", "the server failed; the reason is in its log")(
                    scope, receive, send_with_headers)
                status[0] = 500
        finally:
            metrics.in_progress.dec()
            metrics.answered(scope["method"], route_of(scope), str(status[0] or 500), time.perf_counter() - started)
