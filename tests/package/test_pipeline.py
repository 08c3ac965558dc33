"""Batches searched while their queries are still being fingerprinted: every query's result in
query order, rows made on the calling thread only, searches overlapping the fingerprinting, and
errors raised as a loop over the queries would raise them."""

from __future__ import annotations

import concurrent.futures as cf
import threading

import numpy as np
import pytest

from kelvaro._pipeline import MAX_SLICE, MIN_SLICE, search_pipelined, slice_bounds


@pytest.fixture
def pool():
    with cf.ThreadPoolExecutor(3) as executor:
        yield executor


def row_of(q):
    return np.array([q], dtype=np.int64)


@pytest.mark.parametrize("n", [0, 1, 2, 7, 130, 1000])
@pytest.mark.parametrize("threads", [1, 2, 4])
def test_every_query_once_in_query_order(pool, n, threads):
    makers = set()
    searched = []
    lock = threading.Lock()

    def to_row(q):
        makers.add(threading.get_ident())
        return row_of(q)

    def search_rows(rows):
        with lock:
            searched.extend(int(r[0]) for r in rows)
        return [int(r[0]) * 10 for r in rows]

    assert search_pipelined(list(range(n)), to_row, search_rows, threads, pool) == [q * 10 for q in range(n)]
    assert sorted(searched) == list(range(n))
    assert makers <= {threading.get_ident()}  # RDKit work stays on the calling thread


@pytest.mark.parametrize("n, threads", [(0, 2), (1, 2), (5, 1), (7, 2), (1000, 2), (1000, 8), (100_000, 2)])
def test_slices_cover_the_queries_and_stay_short(n, threads):
    bounds = slice_bounds(n, threads)
    assert bounds[0] == 0 and bounds[-1] == n
    sizes = np.diff(bounds)
    assert (sizes >= 1).all() and (sizes <= MAX_SLICE).all()
    if threads > 1:
        assert len(sizes) >= min(n, threads * 4)  # enough slices for the threads to balance the load
        # A short last slice: the threads end together.
        assert n == 0 or sizes[-1] <= max(MIN_SLICE, -(-sizes.max() // threads))


def test_one_thread_searches_slice_by_slice(pool):
    """Even alone, a long batch goes to the core a slice at a time (it can be interrupted between)."""
    sizes = []

    def search_rows(rows):
        sizes.append(len(rows))
        return [int(r[0]) for r in rows]

    assert search_pipelined(list(range(300)), row_of, search_rows, 1, pool) == list(range(300))
    assert sum(sizes) == 300 and max(sizes) <= MAX_SLICE


def test_searches_start_before_every_row_is_made(pool):
    """The last rows are made only once a search has run: fingerprinting everything first
    would never get there."""
    searched = threading.Event()

    def to_row(q):
        if q == 999:
            assert searched.wait(timeout=30), "no slice was searched while rows were still being made"
        return row_of(q)

    def search_rows(rows):
        searched.set()
        return [int(r[0]) for r in rows]

    assert search_pipelined(list(range(1000)), to_row, search_rows, 2, pool) == list(range(1000))


def test_a_query_that_cannot_be_made_stops_the_batch(pool):
    slices_searched = []

    def to_row(q):
        if q == 600:
            raise ValueError("RDKit cannot parse the query SMILES 'x'")
        return row_of(q)

    def search_rows(rows):
        slices_searched.append(len(rows))
        return [0] * len(rows)

    with pytest.raises(ValueError, match="cannot parse"):
        search_pipelined(list(range(1000)), to_row, search_rows, 2, pool)
    # Nothing past the failing query was searched (its slice was never handed over).
    assert sum(slices_searched) <= 600
    # The pool is free again: a second batch runs in full.
    assert search_pipelined(list(range(300)), row_of, lambda rows: [1] * len(rows), 2, pool) == [1] * 300


def test_the_first_failing_slice_is_reported(pool):
    def search_rows(rows):
        first = int(rows[0][0])
        if first >= 500:
            raise RuntimeError(f"slice from {first} failed")
        return [0] * len(rows)

    with pytest.raises(RuntimeError, match="slice from (\\d+) failed") as caught:
        search_pipelined(list(range(1000)), row_of, search_rows, 2, pool)
    bounds = slice_bounds(1000, 2)
    assert int(caught.value.args[0].split()[2]) == min(b for b in bounds if b >= 500)
