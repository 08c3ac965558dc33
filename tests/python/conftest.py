"""Fixtures shared by the Python tests: the molecule library and stores built from it,
the printed output of the module, and the interpreter-lock ticker."""

import sys
import threading

import pytest

from helpers import build_store, make_library


# ----------------------------------------------------------------- molecules and stores


@pytest.fixture(scope="session")
def library():
    """The standard library of about a thousand molecules (analog series, singletons,
    duplicates and the special molecules of `make_library`). Shared: do not modify."""
    return make_library(seed=1729)


@pytest.fixture(scope="session")
def library_store(library, tmp_path_factory):
    """A store file of `library`, appended in three calls and clustered at 0.5 in memory
    mode, built once; its path as text. Shared: open it read-only, or copy it first."""
    path = tmp_path_factory.mktemp("library_store") / "library.h5"
    return build_store(path, library, cluster_threshold=0.5, chunks=3)


@pytest.fixture
def make_store(tmp_path):
    """make_store(molecules, name="store.h5", **options): a store file in the test's own
    folder, written by `helpers.build_store` with those options; returns its path as text."""

    def make(molecules, name="store.h5", **options):
        return build_store(tmp_path / name, molecules, **options)

    return make


# ----------------------------------------------------------------- printed output


class Output:
    """The module's printed lines. The module writes them straight to file descriptors
    1 and 2, so they are taken with pytest's descriptor capture; tests read them only
    through this object, which keeps them independent of how the lines get out."""

    def __init__(self, capfd):
        self._capfd = capfd

    def take(self):
        """(out, err) printed since the last take, and forgets them."""
        return self._capfd.readouterr()

    def clear(self):
        """Forgets what was printed so far."""
        self._capfd.readouterr()

    def lines(self):
        """The standard-output lines printed since the last take (and forgets them)."""
        return self.take().out.splitlines()


@pytest.fixture
def quiet(capfd):
    """Keeps the module's progress lines out of the test log and hands them to the test
    (`quiet.take()`, `quiet.lines()`, `quiet.clear()`)."""
    return Output(capfd)


# ----------------------------------------------------------------- interpreter lock


class LockTicker:
    """Tells whether a call lets other Python threads run.

    A ticker thread counts its turns while the call is in progress on the calling thread.
    The switch interval is raised far above any call's duration, so the interpreter never
    takes the lock away from the calling thread: a turn counted during the call proves that
    the call itself released the interpreter lock. (That a call keeps the lock cannot be
    observed this way without depending on its running time, so it is not measured.)"""

    def _once(self, call):
        state = {"in_call": False, "ticks": 0}
        stop = threading.Event()
        running = threading.Event()

        def tick():
            running.set()
            while not stop.is_set():
                if state["in_call"]:
                    state["ticks"] += 1
                stop.wait(0.0002)  # gives the interpreter lock back between turns

        thread = threading.Thread(target=tick, daemon=True)
        thread.start()
        running.wait()
        state["in_call"] = True
        try:
            result = call()
        finally:
            state["in_call"] = False
            stop.set()
            thread.join()
        return state["ticks"], result

    def ticks_during(self, call, attempts=1, check=None):
        """Runs call() up to `attempts` times, until the ticker got a turn during it (a busy
        machine may not schedule the ticker in time once). check(result), when given, runs
        after every call, outside the measured time. Returns (turns counted, last result)."""
        ticks, result = 0, None
        for _ in range(attempts):
            turns, result = self._once(call)
            if check is not None:
                check(result)
            ticks += turns
            if ticks:
                break
        return ticks, result


@pytest.fixture
def lock_ticker():
    """A `LockTicker`, with the long switch interval it needs for the test's duration."""
    previous = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    try:
        yield LockTicker()
    finally:
        sys.setswitchinterval(previous)
