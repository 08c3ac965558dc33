"""The message sink: kelvaroLib.set_message_handler routes every line of the library to a
Python function; without a handler the lines go to the process's stdout and stderr."""

import random
import re
import sys

import pytest

import kelvaroLib

FP_BITS = 128


def bit_texts(count, seed):
    rng = random.Random(seed)
    return ["".join("1" if rng.random() < 0.3 else "0" for _ in range(FP_BITS)) for _ in range(count)]


def write_store(path, count=40, seed=7):
    store = kelvaroLib.FingerprintStore(str(path), mode="w", fpSize=FP_BITS, cluster_threshold=0.4)
    store.append_fingerprints([(f"m{i}", bits, "C" * (i % 5 + 1)) for i, bits in enumerate(bit_texts(count, seed))])
    return store


@pytest.fixture
def received():
    """Installs a handler collecting (stream, line) pairs; restores the default afterwards."""
    lines = []
    kelvaroLib.set_message_handler(lambda stream, line: lines.append((stream, line)))
    yield lines
    kelvaroLib.set_message_handler(None)


def check_clustering_lines(lines, fps):
    """The framing lines and one statistics line per bin, in order, all on stdout."""
    assert {stream for stream, _ in lines} == {"stdout"}
    texts = [line for _, line in lines]
    assert texts[0] == "Performing inner clustering ..."
    assert re.fullmatch(r" \.\.\. inner clustering done\. Time taken: \S+ mins\.", texts[-1])
    stats = [re.fullmatch(r"PopCount: (\d+); No\. of FPs: (\d+); No\. of clusters: (\d+)", t) for t in texts[1:-1]]
    assert all(stats), texts
    assert sum(int(m.group(2)) for m in stats) == fps
    assert all(1 <= int(m.group(3)) <= int(m.group(2)) for m in stats)
    assert all(not t.endswith("\n") for t in texts)


def test_handler_receives_the_clustering_lines_and_nothing_is_printed(tmp_path, received, capfd):
    store = write_store(tmp_path / "s.h5")
    store.perform_clustering_write()
    check_clustering_lines(received, 40)
    store.close()
    assert capfd.readouterr() == ("", "")


@pytest.mark.parametrize(
    "action, expected",
    [
        (lambda s: s.append_fingerprints([]), ("stderr", "Warning: No fingerprints to append!")),
        (lambda s: s.get_smiles_for_id("nope"), ("stderr", "Molecule id 'nope' not found in molecule data table")),
    ],
    ids=["empty-append", "unknown-id"],
)
def test_warnings_and_notices_arrive_as_stderr(tmp_path, received, capfd, action, expected):
    store = write_store(tmp_path / "s.h5")
    received.clear()
    action(store)
    assert expected in received
    assert all(stream == "stderr" or line.startswith(" ") for stream, line in received)
    store.close()
    assert capfd.readouterr() == ("", "")


def test_default_writes_todays_bytes_and_none_restores_it(tmp_path, capfd):
    store = write_store(tmp_path / "s.h5")
    capfd.readouterr()
    store.append_fingerprints([])
    assert capfd.readouterr() == ("", "Warning: No fingerprints to append!\n")

    caught = []
    kelvaroLib.set_message_handler(lambda stream, line: caught.append(line))
    try:
        store.append_fingerprints([])
    finally:
        kelvaroLib.set_message_handler(None)
    assert caught == ["Warning: No fingerprints to append!"]
    assert capfd.readouterr() == ("", "")

    store.append_fingerprints([])
    store.perform_clustering_write()
    out, err = capfd.readouterr()
    assert err == "Warning: No fingerprints to append!\n"
    assert out.startswith("Performing inner clustering ...\n") and out.endswith(" mins.\n")
    check_clustering_lines([("stdout", line) for line in out.splitlines()], 40)
    store.close()


def test_exception_in_handler_is_reported_and_the_work_goes_on(tmp_path, monkeypatch, capfd):
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", lambda info: unraisable.append(info.exc_value))

    def failing(stream, line):
        raise ValueError(f"handler failed on {line!r}")

    store = write_store(tmp_path / "s.h5")
    kelvaroLib.set_message_handler(failing)
    try:
        store.perform_clustering_write()
    finally:
        kelvaroLib.set_message_handler(None)
    store.close()
    assert len(unraisable) >= 3  # the framing lines and at least one bin
    assert all(isinstance(e, ValueError) for e in unraisable)
    assert "Performing inner clustering ..." in str(unraisable[0])
    assert capfd.readouterr() == ("", "")

    # The clustering was completed and written in spite of the handler.
    engine = kelvaroLib.FPSearchEngineBase(str(tmp_path / "s.h5"), "memory")
    assert engine.num_mols == 40
    assert engine._search(bit_texts(1, 7)[0], 1.0, 5)[0] == ("m0", 1.0)
    engine.close()


@pytest.mark.parametrize("bad", [42, "print"])
def test_non_callable_handler_is_refused(bad):
    with pytest.raises(TypeError, match="callable or None"):
        kelvaroLib.set_message_handler(bad)
