"""The module's lock policy: no call waits for the HDF5 lock while holding the interpreter lock.

One thread holds the HDF5 lock (clustering a store; its message handler keeps it there until the
test lets it go), a second thread makes a call that needs the lock and has to wait, and a third
Python thread must keep running all the while. A call that waited with the interpreter lock held
would deadlock the whole interpreter, so each scenario runs in a child interpreter with a time limit."""

import gc
import pathlib
import random
import subprocess
import sys
import threading

import pytest

import kelvaroLib

FP_BITS = 128
TICKS = 200  # ticks of about 1 ms the ticker must complete while the second thread waits
WAIT = 10.0  # seconds; a stall ends the test instead of hanging the suite


def bit_texts(count, seed):
    rng = random.Random(seed)
    return ["".join("1" if rng.random() < 0.3 else "0" for _ in range(FP_BITS)) for _ in range(count)]


def molecules(count, seed):
    return [(f"m{i}", bits, f"C{i}") for i, bits in enumerate(bit_texts(count, seed))]


def write_store(path, mols, cluster=True):
    store = kelvaroLib.FingerprintStore(str(path), mode="w", fpSize=FP_BITS, cluster_threshold=0.4)
    store.append_fingerprints(mols)
    if cluster:
        store.perform_clustering_write()
    store.close()


def hold_hdf5_lock(busy):
    """Starts clustering busy on a thread whose message handler keeps the HDF5 lock held until the
    returned event is set; returns (thread, release) once the lock is held."""
    holding, release = threading.Event(), threading.Event()

    def handler(stream, line):
        # Called by the clustering, with the HDF5 lock held; waiting here keeps it held.
        if line == "Performing inner clustering ...":
            holding.set()
            release.wait(WAIT)

    kelvaroLib.set_message_handler(handler)
    clustering = threading.Thread(target=busy.perform_clustering_write)
    clustering.start()
    assert holding.wait(WAIT), "clustering never started"
    return clustering, release


def run_in_child(tmp_path, scenario, *args):
    """Runs scenario(tmp_path, *args) of this file in a child interpreter; fails on a stall."""
    try:
        child = subprocess.run([sys.executable, __file__, scenario, str(tmp_path), *args],
                               capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail(f"{scenario}{args} stalled: a call waited for the HDF5 lock holding the interpreter lock")
    assert child.returncode == 0, child.stdout + child.stderr
    assert child.stdout.splitlines()[-1] == "scenario passed"


def scenario_waiting_call(tmp_path, case_name):
    kelvaroLib.set_message_handler(lambda stream, line: None)
    case = CASES[case_name]
    mols = molecules(60, seed=3)
    tmp_path = pathlib.Path(tmp_path)
    write_store(tmp_path / "busy.h5", mols, cluster=False)
    write_store(tmp_path / "other.h5", mols)
    busy = kelvaroLib.FingerprintStore(str(tmp_path / "busy.h5"), mode="a", cluster_threshold=0.5)
    waiting_call, expected = case(tmp_path / "other.h5", mols)

    clustering, release = hold_hdf5_lock(busy)

    outcome = {}
    calling = threading.Event()

    def waiter():
        calling.set()
        outcome["value"] = waiting_call()

    second = threading.Thread(target=waiter)
    second.start()
    assert calling.wait(WAIT)

    ticks = []
    ticked = threading.Event()

    def ticker():
        while len(ticks) < TICKS:
            threading.Event().wait(0.001)
            ticks.append(1)
        ticked.set()

    threading.Thread(target=ticker).start()
    ran = ticked.wait(WAIT)
    still_waiting = second.is_alive()
    release.set()
    clustering.join(WAIT)
    second.join(WAIT)
    busy.close()

    assert ran, f"the ticker only got {len(ticks)} ticks while a call waited for the HDF5 lock"
    assert still_waiting, "the second call did not wait for the HDF5 lock"
    assert not clustering.is_alive() and not second.is_alive()
    assert outcome["value"] == expected


def smiles_lookup(path, mols):
    store = kelvaroLib.FingerprintStore(str(path), mode="r")
    store.build_mol_id_to_index_map()
    return (lambda: store.get_smiles_for_id("m7")), "C7"


def disk_search(path, mols):
    engine = kelvaroLib.FPSearchEngineBase(str(path), "disk")
    return (lambda: engine._search(mols[5][1], 1.0, 1)), [("m5", 1.0)]


def garbage_collected_store(path, mols):
    # The last reference goes away in the waiting thread: the store's destructor needs the lock.
    owner = [kelvaroLib.FingerprintStore(str(path), mode="r")]

    def drop():
        owner.pop()
        gc.collect()
        return "dropped"

    return drop, "dropped"


def engine_opening(path, mols):
    return (lambda: kelvaroLib.FPSearchEngineBase(str(path), "memory").num_mols), len(mols)


CASES = {f.__name__: f for f in (smiles_lookup, disk_search, garbage_collected_store, engine_opening)}


@pytest.mark.parametrize("case_name", sorted(CASES))
def test_python_keeps_running_while_a_call_waits_for_the_hdf5_lock(tmp_path, case_name):
    run_in_child(tmp_path, "scenario_waiting_call", case_name)


def test_memory_search_does_not_wait_for_the_hdf5_lock(tmp_path):
    run_in_child(tmp_path, "scenario_memory_search")


def scenario_memory_search(tmp_path):
    tmp_path = pathlib.Path(tmp_path)
    kelvaroLib.set_message_handler(lambda stream, line: None)
    mols = molecules(60, seed=5)
    write_store(tmp_path / "busy.h5", mols, cluster=False)
    write_store(tmp_path / "other.h5", mols)
    engine = kelvaroLib.FPSearchEngineBase(str(tmp_path / "other.h5"), "memory")
    busy = kelvaroLib.FingerprintStore(str(tmp_path / "busy.h5"), mode="a", cluster_threshold=0.5)
    clustering, release = hold_hdf5_lock(busy)
    try:
        assert engine._search(mols[9][1], 1.0, 1) == [("m9", 1.0)]
        assert clustering.is_alive(), "the search returned only after the lock was given back"
    finally:
        release.set()
        clustering.join(WAIT)
    busy.close()
    engine.close()


def test_handler_may_call_back_into_the_module_while_the_lock_is_held(tmp_path):
    run_in_child(tmp_path, "scenario_handler_calls_back")


def scenario_handler_calls_back(tmp_path):
    tmp_path = pathlib.Path(tmp_path)
    mols = molecules(30, seed=9)
    write_store(tmp_path / "a.h5", mols, cluster=False)
    write_store(tmp_path / "b.h5", mols)
    other = kelvaroLib.FingerprintStore(str(tmp_path / "b.h5"), mode="r")
    looked_up = []

    def handler(stream, line):
        if line == "Performing inner clustering ...":
            looked_up.append(other.get_smiles_for_id("m4"))

    store = kelvaroLib.FingerprintStore(str(tmp_path / "a.h5"), mode="a", cluster_threshold=0.5)
    kelvaroLib.set_message_handler(handler)
    try:
        worker = threading.Thread(target=store.perform_clustering_write)
        worker.start()
        worker.join(WAIT)
        assert not worker.is_alive(), "a call from the handler deadlocked on the HDF5 lock"
        store.redo_clustering_write(0.6)  # on the calling thread too
    finally:
        kelvaroLib.set_message_handler(None)
    assert looked_up == ["C4", "C4"]
    store.close()
    other.close()


if __name__ == "__main__":
    globals()[sys.argv[1]](*sys.argv[2:])
    print("scenario passed")
