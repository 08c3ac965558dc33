"""kelvaroLib.set_progress_handler: the library's progress as (stage, done, total) events, on the
thread of the call (also when the call runs without the interpreter lock), independent of the
message lines; a failing handler is reported as unraisable and the work goes on."""

import sys
import threading

import numpy as np
import pytest

import kelvaroLib
from helpers import random_molecules_in_bins

POPCOUNTS = [31, 20, 52, 20, 40, 31, 20]  # bins 20 (3), 31 (2), 40 (1), 52 (1)


@pytest.fixture
def events():
    """Installs a handler collecting (stage, done, total, thread id); removes it afterwards."""
    received = []
    kelvaroLib.set_progress_handler(lambda stage, done, total: received.append((stage, done, total, threading.get_ident())))
    yield received
    kelvaroLib.set_progress_handler(None)


def runs(received, stage):
    """The done values of each run of stage, every run checked: starts at 0, keeps its total,
    never goes back, ends at its total."""
    result = []
    for name, done, total, _ in received:
        if name != stage:
            continue
        if done == 0 and (not result or result[-1][-1][0] == result[-1][-1][1]):
            result.append([])
        assert result, f"{stage}: the first event has done {done}"
        run = result[-1]
        if run:
            assert total == run[0][1] and done >= run[-1][0], (stage, run, done, total)
        run.append((done, total))
    for run in result:
        assert run[0][0] == 0 and run[-1][0] == run[-1][1], (stage, run)
    return [[done for done, _ in run] for run in result]


def write_store(path, popcounts=POPCOUNTS, prefix="m"):
    store = kelvaroLib.FingerprintStore(str(path), mode="w", cluster_threshold=0.5)
    store.append_fingerprints(random_molecules_in_bins(3, popcounts, id_prefix=prefix))
    return store


def test_operations_report_their_stages_in_order(tmp_path, events, quiet):
    path = tmp_path / "s.h5"
    store = write_store(path)
    store.perform_clustering_write()
    store.update_fingerprints([("m002", random_molecules_in_bins(4, [33])[0][1], "N")])  # bin 52 -> 33
    store.close()
    kelvaroLib.check_store(str(path))
    kelvaroLib.FPSearchEngineBase(str(path), "memory").close()

    stages = [name for name, *_ in events]
    order = [stages[0]] + [b for a, b in zip(stages, stages[1:]) if a != b]
    assert order == ["append", "cluster", "update", "cluster", "check", "load"]
    assert runs(events, "append") == [[0, 3, 5, 6, 7]]
    assert runs(events, "cluster") == [[0, 3, 5, 6, 7], [0, 1, 2]]  # then bins 33 and 52 again
    assert runs(events, "update") == [[0, 1]]
    assert runs(events, "check") == [[0, 1, 2, 3, 4, 5]]  # bins 20, 31, 33, 40, 52
    assert runs(events, "load") == [[0, 1, 2, 3, 4, 5]]
    assert {thread for *_, thread in events} == {threading.get_ident()}
    # The message lines go their own way.
    assert "Performing inner clustering ..." in quiet.lines()


def test_events_arrive_on_the_calling_python_thread(tmp_path, events, quiet):
    path = tmp_path / "s.h5"
    write_store(path, [40] * 300).close()
    events.clear()
    seen = {}

    def work():
        store = kelvaroLib.FingerprintStore(str(path), mode="a", cluster_parallel=True)
        store.perform_clustering_write()  # runs without the interpreter lock
        store.close()
        seen["thread"] = threading.get_ident()

    worker = threading.Thread(target=work)
    worker.start()
    worker.join()
    assert events and {thread for *_, thread in events} == {seen["thread"]}
    assert runs(events, "cluster") == [[0, 300]]


def test_failing_handler_is_reported_and_the_work_goes_on(tmp_path, monkeypatch, quiet):
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", lambda info: unraisable.append(info.exc_value))

    def failing(stage, done, total):
        raise ValueError(f"handler failed at {stage} {done}/{total}")

    path = tmp_path / "s.h5"
    store = write_store(path)
    kelvaroLib.set_progress_handler(failing)
    try:
        store.perform_clustering_write()
    finally:
        kelvaroLib.set_progress_handler(None)
    store.close()
    assert [str(e) for e in unraisable] == [f"handler failed at cluster {d}/7" for d in (0, 3, 5, 6, 7)]
    engine = kelvaroLib.FPSearchEngineBase(str(path), "memory")
    assert engine.num_mols == len(POPCOUNTS)
    assert kelvaroLib.store_state(str(path))["unclustered_bins"] == []
    engine.close()


def test_none_removes_the_handler_and_nothing_is_printed_without_one(tmp_path, capfd):
    received = []
    kelvaroLib.set_progress_handler(lambda *event: received.append(event))
    kelvaroLib.set_progress_handler(None)
    kelvaroLib.set_message_handler(lambda stream, line: None)
    try:
        store = write_store(tmp_path / "s.h5")
        store.perform_clustering_write()
        store.close()
    finally:
        kelvaroLib.set_message_handler(None)
    assert received == []
    assert capfd.readouterr() == ("", "")


@pytest.mark.parametrize("bad", [42, "print", np.int64(3)])
def test_non_callable_handler_is_refused(bad):
    with pytest.raises(TypeError, match="callable or None"):
        kelvaroLib.set_progress_handler(bad)
