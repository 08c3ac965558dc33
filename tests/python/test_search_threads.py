"""Searches from several Python threads at once, and the interpreter lock being
released while an engine searches or loads."""

import itertools
import threading

import numpy as np
import pytest

import kelvaroLib
from helpers import (
    FULL,
    build_store,
    check_result,
    make_library,
    make_queries,
    reference_hits,
    reference_similarities,
)

MODES = ("memory", "memory-stepped", "disk")
# (threshold, limits) cycled through by the worker threads.
SETTINGS = [(0.0, 10), (0.3, FULL), (0.7, 1), (0.8, FULL), (0.3, 10), (1.0, FULL), (0.0, FULL)]


class Dataset:
    def __init__(self, lib, path, seed):
        self.lib = lib
        self.path = path
        rows, self.texts = make_queries(lib, seed=seed, n_stored=40, n_perturbed=40, n_random=20)
        self.sims, self.ids = reference_similarities(lib, rows)

    def check(self, k, threshold, limits, result, what):
        check_result(result, reference_hits(self.sims[k], self.ids, threshold), limits, what)


@pytest.fixture(scope="module")
def datasets(tmp_path_factory):
    folder = tmp_path_factory.mktemp("search_threads")
    lib_a = make_library(seed=2718)
    lib_b = make_library(seed=1414, n_series=30, id_prefix="OTH")
    return {
        "a": Dataset(lib_a, build_store(folder / "a.h5", lib_a, 0.5, chunks=2), seed=11),
        "b": Dataset(lib_b, build_store(folder / "b.h5", lib_b, 0.15, cluster_mode="disk"), seed=12),
    }


def run_threads(targets):
    """Starts every target at once (behind a barrier), joins them and re-raises the
    first exception a thread met."""
    barrier = threading.Barrier(len(targets))
    errors = []

    def wrap(target):
        def body():
            try:
                barrier.wait()
                target()
            except BaseException as exc:  # reported in the main thread
                errors.append(exc)

        return body

    threads = [threading.Thread(target=wrap(t)) for t in targets]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]


def searcher(engine, data, query_indices, offset, log):
    """Single searches and batches of three over query_indices, results kept in log."""

    def body():
        for n, k in enumerate(query_indices):
            threshold, limits = SETTINGS[(n + offset) % len(SETTINGS)]
            if n % 3 == 2:
                batch = [query_indices[n - 2], query_indices[n - 1], k]
                results = engine._batch_search([data.texts[j] for j in batch], threshold, limits)
                for j, result in zip(batch, results):
                    log.append((data, j, threshold, limits, result, "batch"))
            else:
                log.append((data, k, threshold, limits, engine._search(data.texts[k], threshold, limits), "single"))

    return body


# Per thread of 30 queries: 20 single searches and 10 batches of three answers.
LOG_ENTRIES_PER_THREAD = 20 + 10 * 3


def check_log(log):
    for data, k, threshold, limits, result, kind in log:
        data.check(k, threshold, limits, result, f"{kind} query {k} at {threshold}, limits {limits}")


@pytest.mark.parametrize("mode", MODES)
def test_threads_share_one_engine(datasets, mode):
    data = datasets["a"]
    engine = kelvaroLib.FPSearchEngineBase(data.path, mode)
    try:
        log = []
        n = len(data.texts)
        targets = [searcher(engine, data, [(7 * t + 3 * i) % n for i in range(30)], t, log) for t in range(4)]
        run_threads(targets)
        assert len(log) == 4 * LOG_ENTRIES_PER_THREAD
        check_log(log)
    finally:
        engine.close()


@pytest.mark.parametrize("second_file", ["a", "b"], ids=["same-file", "other-file"])
def test_two_disk_engines_at_once(datasets, second_file):
    first = datasets["a"]
    second = datasets[second_file]
    engine_1 = kelvaroLib.FPSearchEngineBase(first.path, "disk")
    engine_2 = kelvaroLib.FPSearchEngineBase(second.path, "disk")
    try:
        log = []
        targets = [
            searcher(engine_1, first, list(range(0, 30)), 0, log),
            searcher(engine_2, second, list(range(30, 60)), 1, log),
            searcher(engine_1, first, list(range(60, 90)), 2, log),
            searcher(engine_2, second, list(range(10, 40)), 3, log),
        ]
        run_threads(targets)
        assert len(log) == 4 * LOG_ENTRIES_PER_THREAD
        check_log(log)
    finally:
        engine_1.close()
        engine_2.close()


def test_memory_and_disk_engines_on_one_file_at_once(datasets):
    data = datasets["b"]
    engines = [kelvaroLib.FPSearchEngineBase(data.path, mode) for mode in MODES]
    try:
        log = []
        targets = [searcher(e, data, list(range(25 * i, 25 * i + 30)), i, log) for i, e in enumerate(engines)]
        run_threads(targets)
        assert len(log) == 3 * LOG_ENTRIES_PER_THREAD
        check_log(log)
    finally:
        for e in engines:
            e.close()


# ----------------------------------------------------------------- the interpreter lock


@pytest.fixture(scope="module")
def big_store(tmp_path_factory):
    lib = make_library(seed=4711, n_series=100, variants=(20, 40), n_singletons=800, id_prefix="BIG")
    path = build_store(tmp_path_factory.mktemp("search_gil") / "big.h5", lib, 0.5)
    rows, texts = make_queries(lib, seed=3, n_stored=20, n_perturbed=20, n_random=10)
    return lib, path, rows, texts


@pytest.mark.parametrize("mode", MODES)
def test_batch_search_lets_other_threads_run(big_store, lock_ticker, mode):
    lib, path, rows, texts = big_store
    engine = kelvaroLib.FPSearchEngineBase(path, mode)
    try:
        def check(results):
            assert len(results) == len(texts)

        turns, results = lock_ticker.ticks_during(lambda: engine._batch_search(texts, 0.0, FULL), 3, check)
        assert turns > 0, "no other Python thread ran during _batch_search"
        sims, ids = reference_similarities(lib, rows)
        for k in (0, len(texts) // 2, len(texts) - 1):
            check_result(results[k], reference_hits(sims[k], ids, 0.0), FULL, f"query {k}")
    finally:
        engine.close()


def test_single_search_lets_other_threads_run(big_store, lock_ticker):
    lib, path, rows, texts = big_store
    engine = kelvaroLib.FPSearchEngineBase(path, "disk")
    queries = itertools.cycle(texts)
    try:
        # Five searches in a row per attempt: one lasts a few milliseconds, a window a busy machine
        # may not give the ticker a turn in. Between them the calling thread keeps the interpreter lock.
        def search_five():
            return [engine._search(next(queries), 0.0, FULL) for _ in range(5)]

        def check(results):
            assert [len(result) for result in results] == [np.count_nonzero(lib.popcounts)] * 5

        turns, _ = lock_ticker.ticks_during(search_five, 10, check)
        assert turns > 0, "no other Python thread ran during _search"
    finally:
        engine.close()


@pytest.mark.parametrize("mode", ["memory", "disk"])
def test_engine_constructor_lets_other_threads_run(big_store, lock_ticker, mode):
    lib, path, _, _ = big_store

    def check(engine):
        assert engine.num_mols == len(lib)
        engine.close()

    turns, _ = lock_ticker.ticks_during(lambda: kelvaroLib.FPSearchEngineBase(path, mode), 10, check)
    assert turns > 0, "no other Python thread ran while the engine was constructed"
