"""Many queries searched by several threads while the calling thread is still fingerprinting them.

RDKit holds the interpreter lock while it parses and fingerprints a SMILES, and that takes about
as long as a threshold search, so fingerprinting every query before the searches start leaves
the other cores idle for half of a batch. Here the calling thread makes the rows of slice after
slice and pool threads search the slices already made, each slice in one call of the core that
runs without the interpreter lock; once every row is made, the calling thread searches too.

A search thread needs the interpreter lock back after each call, and while the calling thread
runs RDKit it gets it only when the interpreter's switch interval (5 ms) has passed: slices of
many queries keep that wait small beside the search.
"""

from __future__ import annotations

import concurrent.futures as cf
import threading
from typing import Any, Callable, Dict, List, Sequence, TypeVar

import numpy as np

Result = TypeVar("Result")

#: At most this many queries per slice: slices are also what the threads balance the load with.
MAX_SLICE = 128
#: The last slice is cut into pieces of at most this many queries: once every row is made, what
#: is left to search is shared between the threads instead of waiting for one of them.
MIN_SLICE = 16


def slice_bounds(n: int, threads: int) -> List[int]:
    """Bounds of the slices ``n`` queries are cut into for ``threads`` threads: about four
    slices per thread, none longer than MAX_SLICE, the last one in short pieces."""
    if threads <= 1 or n == 0:
        return [0, n] if n else [0]
    parts = max(1, min(n, max(threads * 4, -(-n // MAX_SLICE))))
    bounds = [n * i // parts for i in range(parts)]
    last = bounds[-1]
    pieces = max(1, min(threads * 2, -(-(n - last) // MIN_SLICE)))
    return bounds + [last + (n - last) * i // pieces for i in range(1, pieces + 1)]


def settle(helpers: Sequence[cf.Future]) -> None:
    """Cancels the helper tasks that have not started (they are not waited for) and waits until
    the others have put down their work."""
    for helper in helpers:
        helper.cancel()
    for helper in helpers:
        if not helper.cancelled():
            helper.exception()


def search_pipelined(queries: Sequence[Any], to_row: Callable[[Any], np.ndarray],
                     search_rows: Callable[[List[np.ndarray]], List[Result]], threads: int,
                     pool: cf.Executor) -> List[Result]:
    """``search_rows`` of the rows of every query, in query order.

    ``to_row`` runs on the calling thread only, query after query; ``search_rows`` gets the rows
    of one slice and returns one result per row, on any of ``threads`` threads (the calling
    thread and ``threads - 1`` tasks given to ``pool``).

    A query that cannot be made into a row stops the searches and its error is raised, as if
    every row had been made first; otherwise the error of the first failing slice is raised.
    """
    n = len(queries)
    bounds = slice_bounds(n, threads)
    n_slices = len(bounds) - 1
    if threads <= 1 or n_slices <= 1:
        # Slice by slice all the same: the interpreter gets control back between slices, so a
        # long batch can still be interrupted.
        out: List[Result] = []
        for start in range(0, n, MAX_SLICE):
            out.extend(search_rows([to_row(q) for q in queries[start : start + MAX_SLICE]]))
        return out

    slices: List[List[np.ndarray]] = [[] for _ in range(n_slices)]
    results: List[List[Result]] = [[] for _ in range(n_slices)]
    errors: Dict[int, BaseException] = {}
    cond = threading.Condition()
    # made: slices whose rows are ready; taken: slices handed to a thread; finished: no more rows
    # will be made; failed: a slice or a row failed, nobody takes another slice.
    state = {"made": 0, "taken": 0, "finished": False, "failed": False}

    def drain() -> None:
        while True:
            with cond:
                while state["taken"] >= state["made"] and not state["finished"]:
                    cond.wait()
                if state["failed"] or state["taken"] >= state["made"]:
                    return
                k = state["taken"]
                state["taken"] = k + 1
            try:
                results[k] = search_rows(slices[k])
            except Exception as exc:
                with cond:  # the others stop after their current slice
                    errors[k] = exc
                    state["failed"] = True
                    cond.notify_all()
                return

    helpers = [pool.submit(drain) for _ in range(min(threads, n_slices) - 1)]
    try:
        for k in range(n_slices):
            rows = [to_row(q) for q in queries[bounds[k] : bounds[k + 1]]]
            with cond:
                if state["failed"]:
                    break
                slices[k] = rows
                state["made"] = k + 1
                cond.notify()
        with cond:
            state["finished"] = True
            cond.notify_all()
        drain()
    finally:
        with cond:
            state["finished"] = True
            if state["made"] < n_slices:  # a row could not be made: stop the searches
                state["failed"] = True
            cond.notify_all()
        settle(helpers)
    if errors:
        raise errors[min(errors)]
    return [result for out in results for result in out]
