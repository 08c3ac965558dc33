"""Searches as the service runs them: the package's calls on thread pools, under time limits.

Single searches run on one pool, batches on another behind a few slots, drawings on a third, so
a long batch never holds up a single query. The core searches without the interpreter lock, so
the pools' threads search the shared, loaded libraries in parallel. Nothing here knows HTTP.
"""

from __future__ import annotations

import asyncio
import concurrent.futures as cf
import logging
import time
from dataclasses import dataclass
from typing import Any, AsyncIterator, Callable, Dict, List, Optional, Sequence, Tuple, TypeVar

from ..arguments import TANIMOTO, Metric
from . import formats
from .libraries import Library
from .queries import ParsedQuery
from .settings import Settings

__all__ = ["Runner", "Page", "search_page", "stream_batch", "BATCH_CHUNK", "SearchTimeout", "Busy", "StreamAborted"]

logger = logging.getLogger("kelvaro.service")
T = TypeVar("T")

#: Queries a batch hands the package at a time: large enough for its pipelined threads, small
#: enough that results start flowing at once.
BATCH_CHUNK = 256


class SearchTimeout(Exception):
    """A search (or a batch) that did not finish in its time."""


class Busy(Exception):
    """Every batch slot stayed taken for as long as a batch may wait for one."""

    def __init__(self, message: str, retry_after: int) -> None:
        super().__init__(message)
        self.retry_after = retry_after


class StreamAborted(Exception):
    """A streamed answer cut short after its status was sent (already logged): the connection is
    closed without the end of the body, so the client sees an incomplete download."""


@dataclass
class Page:
    """A slice of one search's hits in the asked order, with the total count."""

    total: int
    ids: List[str]
    similarities: List[float]
    smiles: List[str]
    data: List[Dict[str, Any]]


def _hits(library: Library, mol: Any, threshold: float, k: Optional[int], metric: Metric) -> Any:
    db = library.db
    if k is None:
        return db.similarity(mol, threshold, metric=metric)
    return db.top_k(mol, k, threshold, metric=metric)


def _order(hits: Any, sort: str, descending: bool) -> Sequence[int]:
    n = len(hits)
    if sort == "similarity":
        if descending:  # the package's own order: best first, ties by id
            return range(n)
        return sorted(range(n), key=hits.similarities.__getitem__)  # stable: ties stay by id
    return sorted(range(n), key=hits.ids.__getitem__, reverse=descending)


def search_page(library: Library, mol: Any, *, threshold: float, k: Optional[int], sort: str = "similarity",
                descending: bool = True, offset: int = 0, limit: Optional[int] = None,
                metric: Metric = TANIMOTO) -> Page:
    """One search, its hits ordered and sliced (``limit=None``: all from ``offset``); SMILES and
    kept data are looked up for the slice only. ``mol`` is a molecule or a stored row."""
    if library.serial is not None:
        with library.serial:
            hits = _hits(library, mol, threshold, k, metric)
    else:
        hits = _hits(library, mol, threshold, k, metric)
    chosen = _order(hits, sort, descending)[offset : None if limit is None else offset + limit]
    ids = [hits.ids[i] for i in chosen]
    data = library.db.data(ids) if library.fields else [{} for _ in ids]
    return Page(len(hits), ids, [hits.similarities[i] for i in chosen], library.db.smiles(ids),
                [d or {} for d in data])


class Runner:
    """The service's thread pools and batch slots."""

    def __init__(self, settings: Settings) -> None:
        self.settings = settings
        limits = settings.limits
        self.query_pool = cf.ThreadPoolExecutor(settings.threads, thread_name_prefix="kelvaro-query")
        self.batch_pool = cf.ThreadPoolExecutor(limits.batches_at_once, thread_name_prefix="kelvaro-batch")
        self.drawing_pool = cf.ThreadPoolExecutor(1, thread_name_prefix="kelvaro-draw")
        self._slots: Dict[Any, asyncio.Semaphore] = {}

    async def run(self, pool: cf.ThreadPoolExecutor, seconds: float, what: str, fn: Callable[..., T],
                  *args: Any, **kwargs: Any) -> T:
        """``fn(*args, **kwargs)`` on ``pool``, given up after ``seconds`` (a search that has not
        started is dropped; one that has runs to its end, its answer unused)."""
        # One loop future settled from the pool's thread and one timer: lighter, for every request,
        # than asyncio.wait_for over asyncio.wrap_future.
        loop = asyncio.get_running_loop()
        answer: asyncio.Future = loop.create_future()

        def settle(value: Any, failure: Optional[BaseException]) -> None:
            if not answer.done():
                if failure is None:
                    answer.set_result(value)
                else:
                    answer.set_exception(failure)

        def job() -> None:
            try:
                value = fn(*args, **kwargs)
            except BaseException as exc:  # handed to the request, as a future would
                _call_soon(loop, settle, None, exc)
            else:
                _call_soon(loop, settle, value, None)

        def expire() -> None:
            settle(None, SearchTimeout(f"{what} took longer than {seconds:g} s, the limit of this server"))

        future = pool.submit(job)
        timer = loop.call_later(seconds, expire)
        try:
            return await answer
        except BaseException:  # past its time, or the request abandoned: a search not started is dropped
            future.cancel()
            raise
        finally:
            timer.cancel()

    def _slot_semaphore(self) -> asyncio.Semaphore:
        loop = asyncio.get_running_loop()
        semaphore = self._slots.get(loop)
        if semaphore is None:
            semaphore = self._slots[loop] = asyncio.Semaphore(self.settings.limits.batches_at_once)
        return semaphore

    async def batch_slot(self, seconds: float) -> Callable[[], None]:
        """Waits (at most ``seconds``) for a batch slot; returns the function that frees it."""
        semaphore = self._slot_semaphore()
        try:
            await asyncio.wait_for(semaphore.acquire(), seconds)
        except asyncio.TimeoutError:
            raise Busy(f"every batch slot stayed busy for {seconds:g} s; try again later",
                       max(1, round(seconds))) from None
        freed = [False]

        def free() -> None:
            if not freed[0]:
                freed[0] = True
                semaphore.release()

        return free

    def close(self) -> None:
        """Drops what has not started and waits for running searches: the libraries they search
        must stay open until they end."""
        for pool in (self.query_pool, self.batch_pool, self.drawing_pool):
            pool.shutdown(wait=True, cancel_futures=True)


def _call_soon(loop: asyncio.AbstractEventLoop, callback: Callable[..., None], *args: Any) -> None:
    """``callback(*args)`` on ``loop`` from another thread; nothing once the loop is closed (a
    search that ends after the server stopped)."""
    try:
        loop.call_soon_threadsafe(callback, *args)
    except RuntimeError:
        pass


def _search_chunk(library: Library, chunk: List[Tuple[int, ParsedQuery]], threshold: float, k: Optional[int],
                  threads: int, fmt: str, metric: Metric = TANIMOTO) -> Tuple[str, int]:
    """The formatted results of a slice of a batch, and how many hits it holds."""
    db = library.db
    mols = [q.mol for _, q in chunk]
    fields = library.fields
    columns = fields if fields else None
    if library.serial is not None:
        library.serial.acquire()
    try:
        if k is None:
            results = db.similarity_many(mols, threshold, metric=metric, smiles=True, columns=columns, threads=threads)
        else:
            results = db.top_k_many(mols, k, threshold, metric=metric, smiles=True, columns=columns, threads=threads)
    finally:
        if library.serial is not None:
            library.serial.release()
    pieces = []
    for (index, query), hits in zip(chunk, results):
        data = [hit.data for hit in hits]
        if fmt == "json":
            pieces.append(formats.json_text({"query": query.name, "index": index, "total": len(hits),
                                             "hits": formats.hit_dicts(hits.ids, hits.similarities, hits.smiles,
                                                                       data)}))
        elif fmt == "csv":
            pieces.append(formats.csv_rows(hits.ids, hits.similarities, hits.smiles, query.name, metric.label,
                                           fields, data))
        else:
            pieces.append(formats.sdf_records(hits.ids, hits.similarities, hits.smiles, query.name, metric.label,
                                              data))
    text = ",\n".join(pieces) if fmt == "json" else "".join(pieces)
    return text, sum(len(h) for h in results)


async def stream_batch(runner: Runner, library: Library, queries: List[ParsedQuery], *, threshold: float,
                       k: Optional[int], fmt: str, on_queries: Callable[[int], None],
                       metric: Metric = TANIMOTO) -> AsyncIterator[str]:
    """The text of a batch's results, piece by piece, each slice searched while the one before it
    is sent. Queries with an ``error`` are left out (the JSON form lists them under "skipped").

    A batch past its time ends a JSON answer with "complete": false and the error; a CSV or SD
    answer is cut off (StreamAborted), so that it cannot pass for a complete file.
    """
    limits = runner.settings.limits
    deadline = time.monotonic() + limits.batch_seconds
    searched = [(i, q) for i, q in enumerate(queries) if q.error is None]
    chunks = [searched[i : i + BATCH_CHUNK] for i in range(0, len(searched), BATCH_CHUNK)]
    if fmt == "json":
        skipped = [{"index": i, "query": q.name, "error": q.error} for i, q in enumerate(queries) if q.error]
        yield formats.json_text({"library": library.name, "metric": metric.label, "threshold": threshold, "k": k,
                                 "queries": len(queries), "skipped": skipped})[:-1] + ',"results":[\n'
    elif fmt == "csv":
        yield formats.csv_header(with_query=True, fields=library.fields)
    total_hits = 0
    pending: Optional[cf.Future] = None
    first = True
    try:
        for n, chunk in enumerate(chunks):
            if pending is None:
                pending = runner.batch_pool.submit(_search_chunk, library, chunk, threshold, k,
                                                   runner.settings.threads_per_batch, fmt, metric)
            remaining = deadline - time.monotonic()
            try:
                if remaining <= 0:
                    raise asyncio.TimeoutError
                text, hits = await asyncio.wait_for(asyncio.wrap_future(pending), remaining)
            except asyncio.TimeoutError:
                pending.cancel()
                raise SearchTimeout(
                    f"the batch took longer than {limits.batch_seconds:g} s, the limit of this server; "
                    f"{sum(len(c) for c in chunks[:n])} of {len(searched)} queries were answered"
                ) from None
            on_queries(len(chunk))
            pending = None
            if n + 1 < len(chunks):
                pending = runner.batch_pool.submit(_search_chunk, library, chunks[n + 1], threshold, k,
                                                   runner.settings.threads_per_batch, fmt, metric)
            total_hits += hits
            if text:
                yield text if fmt != "json" or first else ",\n" + text
                first = False
    except Exception as exc:
        if pending is not None:
            pending.cancel()
        code = "timeout" if isinstance(exc, SearchTimeout) else "batch_failed"
        logger.warning("batch of %d queries on %s failed: %s", len(queries), library.name, exc)
        if fmt != "json":
            raise StreamAborted(str(exc)) from exc
        yield "\n]," + formats.json_text({"hits": total_hits, "complete": False,
                                         "error": {"error": code, "detail": " ".join(str(exc).split())}})[1:] + "\n"
        return
    if fmt == "json":
        yield "\n]," + formats.json_text({"hits": total_hits, "complete": True})[1:] + "\n"
