"""The compiled module refuses fingerprint texts of another length than the store's, on every
entry point that takes one, and checks a stored fpSize before computing a bit count from it."""

import h5py
import numpy as np
import pytest

import kelvaroLib

BITS = 1024


def text(ones, length=BITS):
    return ("1" * ones).ljust(length, "0")


@pytest.fixture()
def store_path(tmp_path):
    path = tmp_path / "db.h5"
    store = kelvaroLib.FingerprintStore(str(path), mode="w", fpSize=BITS)
    store.append_fingerprints([(f"m{k}", text(10 + k), "C") for k in range(20)])
    store.perform_clustering_write()
    store.close()
    return path


def _append(path, fp):
    store = kelvaroLib.FingerprintStore(str(path), mode="a")
    try:
        store.append_fingerprints([("new", fp, "C")])
    finally:
        store.close()


def _update(path, fp):
    store = kelvaroLib.FingerprintStore(str(path), mode="a")
    try:
        store.update_fingerprints([("m3", fp, "C")])
    finally:
        store.close()


def _search(path, fp):
    engine = kelvaroLib.FPSearchEngineBase(str(path), "memory")
    try:
        return engine._search(fp, 0.5, 10)
    finally:
        engine.close()


def _batch_search(path, fp):
    engine = kelvaroLib.FPSearchEngineBase(str(path), "disk")
    try:
        return engine._batch_search([text(12), fp], 0.5, 10)
    finally:
        engine.close()


ENTRY_POINTS = {"append_fingerprints": _append, "update_fingerprints": _update, "_search": _search,
                "_batch_search": _batch_search}
LENGTHS = [BITS - 1, BITS - 64, BITS + 1, 64, 0]


@pytest.mark.parametrize("length", LENGTHS)
@pytest.mark.parametrize("entry", sorted(ENTRY_POINTS))
def test_texts_of_another_length_are_refused_and_change_nothing(store_path, entry, length):
    before = kelvaroLib.store_state(str(store_path))
    wrong = text(min(12, length), length)
    with pytest.raises(ValueError, match=f"fingerprint of {length} bits does not match the {BITS} bits"):
        ENTRY_POINTS[entry](store_path, wrong)
    assert kelvaroLib.store_state(str(store_path)) == before


@pytest.mark.parametrize("entry", sorted(ENTRY_POINTS))
def test_texts_of_the_store_length_are_taken(store_path, entry):
    result = ENTRY_POINTS[entry](store_path, text(12))
    if entry == "_search":
        assert ("m2", 1.0) in result
    if entry == "_batch_search":
        assert result[0] == result[1] and ("m2", 1.0) in result[0]


def test_a_1023_character_text_finds_nothing_instead_of_a_near_match(store_path):
    # Read as 1024 bits with the last one zero, it used to find m2 at 0.91.
    with pytest.raises(ValueError, match="1023 bits"):
        _search(store_path, text(12)[:-1])


@pytest.mark.parametrize("fp_size", [2**31 - 1, 2**25, 2**30])
def test_a_damaged_fp_size_is_refused_before_any_arithmetic(store_path, fp_size):
    with h5py.File(store_path, "a") as f:
        f.attrs.create("fpSize", fp_size, dtype=np.int32)
    store = kelvaroLib.FingerprintStore(str(store_path))
    with pytest.raises(RuntimeError, match=f"invalid fingerprint layout: fpSize {fp_size} is not between 1 and"):
        store.fp_bits_size
    store.close()
    for mode in ("a",):
        with pytest.raises(RuntimeError, match="invalid fingerprint layout"):
            kelvaroLib.FingerprintStore(str(store_path), mode=mode)
    with pytest.raises(RuntimeError, match="invalid fingerprint layout"):
        kelvaroLib.FPSearchEngineBase(str(store_path), "memory")
