"""The service's Prometheus metrics, one registry per application."""

from __future__ import annotations

from typing import Any, Dict, Tuple

from prometheus_client import CollectorRegistry, Counter, Gauge, Histogram, generate_latest
from prometheus_client.exposition import CONTENT_TYPE_LATEST

__all__ = ["Metrics", "CONTENT_TYPE_LATEST"]

# From a fraction of a millisecond (a cached drawing) to a long batch.
_BUCKETS = (0.0005, 0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1.0, 2.0, 5.0, 10.0, 30.0, 120.0, 600.0)


class Metrics:
    """Requests by route and status, their latency, errors by code, searches by library."""

    def __init__(self) -> None:
        self.registry = CollectorRegistry(auto_describe=True)
        self.requests = Counter("kelvaro_http_requests", "HTTP requests answered, by route template and status",
                                ["method", "route", "status"], registry=self.registry)
        self.latency = Histogram("kelvaro_http_request_duration_seconds",
                                 "Time from a request's arrival to the last byte of its answer",
                                 ["route"], buckets=_BUCKETS, registry=self.registry)
        self.errors = Counter("kelvaro_http_errors", "Requests answered with an error, by route and error code",
                              ["route", "error"], registry=self.registry)
        self.in_progress = Gauge("kelvaro_http_requests_in_progress", "Requests being answered",
                                 registry=self.registry)
        self.queries = Counter("kelvaro_search_queries", "Queries searched, by library and kind (single or batch)",
                               ["library", "kind"], registry=self.registry)
        self.batches_running = Gauge("kelvaro_batches_running", "Batches being searched", registry=self.registry)
        self.molecules = Gauge("kelvaro_library_molecules", "Molecules held by each library", ["library"],
                               registry=self.registry)

        # The labelled series each answer counts in, kept: prometheus_client looks them up under a lock.
        self._answered: Dict[Tuple[str, str, str], Any] = {}
        self._timed: Dict[str, Any] = {}

    def answered(self, method: str, route: str, status: str, seconds: float) -> None:
        """Counts an answer and its latency."""
        counter = self._answered.get((method, route, status))
        if counter is None:
            counter = self._answered[(method, route, status)] = self.requests.labels(method, route, status)
        counter.inc()
        histogram = self._timed.get(route)
        if histogram is None:
            histogram = self._timed[route] = self.latency.labels(route)
        histogram.observe(seconds)

    def exposition(self) -> bytes:
        return generate_latest(self.registry)

    def error(self, scope: Any, code: str) -> None:
        self.errors.labels(route_of(scope), code).inc()


def route_of(scope: Any) -> str:
    """The route template a request matched ("/api/v1/libraries/{name}"), never its raw path."""
    route = scope.get("route")
    if route is not None:
        return route.path
    path = scope.get("path", "")
    return "/static" if path.startswith("/static/") else "unmatched"
