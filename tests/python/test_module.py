"""The kelvaroLib module entry: its names, the exception class and the two free functions
(the module's docstring is checked with the others in test_api.py)."""

import numpy as np
import pytest

import kelvaroLib
from helpers import reference_cfp

ALL_ONES = 2**64 - 1


def test_import_defines_the_public_names():
    for name in ("FingerprintStore", "FPSearchEngineBase", "FileNotFoundError",
                 "getCompactFingerPrintArray", "doBitwiseAndGetOnesCount"):
        assert hasattr(kelvaroLib, name), name


# ----------------------------------------------------------------- FileNotFoundError


def test_file_not_found_error_class():
    cls = kelvaroLib.FileNotFoundError
    assert cls.__name__ == "FileNotFoundError"
    assert cls.__module__ == "kelvaroLib"
    assert cls is not FileNotFoundError
    assert issubclass(cls, FileNotFoundError)
    assert issubclass(cls, OSError)


@pytest.mark.parametrize("handler", [kelvaroLib.FileNotFoundError, FileNotFoundError, OSError])
@pytest.mark.parametrize("mode", ["memory", "memory-stepped", "disk"])
def test_engine_on_missing_path_raises_file_not_found(tmp_path, handler, mode):
    path = str(tmp_path / "no such dir" / "missing.h5")
    with pytest.raises(handler) as excinfo:
        kelvaroLib.FPSearchEngineBase(path, mode)
    assert type(excinfo.value) is kelvaroLib.FileNotFoundError
    assert str(excinfo.value) == f"Database file not found: '{path}'"
    assert not (tmp_path / "no such dir").exists()


# ----------------------------------------------------------------- getCompactFingerPrintArray


@pytest.mark.parametrize(
    "bits, expected",
    [
        ("", [0]),
        ("0", [0, 0]),
        ("1", [1, 1]),
        ("1" + "0" * 63, [2**63, 1]),
        ("0" * 63 + "1", [1, 1]),
        ("1" * 64, [ALL_ONES, 64]),
        ("1" * 65, [ALL_ONES, 1, 65]),
        ("1" * 70, [ALL_ONES, 63, 70]),
        ("10" * 64, [0xAAAAAAAAAAAAAAAA, 0xAAAAAAAAAAAAAAAA, 64]),
        ("0" * 64 + "1" + "0" * 63, [0, 2**63, 1]),
        ("0" * 1024, [0] * 17),
    ],
)
def test_compact_array_worked_values(bits, expected):
    assert kelvaroLib.getCompactFingerPrintArray(bits) == expected
    assert kelvaroLib.getCompactFingerPrintArray(bits.encode()) == expected


def test_compact_array_matches_reference_on_random_texts():
    rng = np.random.default_rng(1207)
    for length in list(range(0, 200)) + [511, 512, 513, 1024, 2048, 4095]:
        bits = "".join(rng.choice(["0", "1"], size=length, p=[0.9, 0.1]))
        result = kelvaroLib.getCompactFingerPrintArray(bits)
        assert result == reference_cfp("", bits, id_words=0).tolist(), length
        assert len(result) == (length + 63) // 64 + 1
        assert all(0 <= w < 2**64 for w in result)


# Where in the text a bad character is found is the parser's business and is tested with
# it in C++; here: that the module turns the parser's refusal into ValueError("stoull")
# for str and bytes, ASCII or not.
@pytest.mark.parametrize("bits", ["0101x", "1" * 64 + "z" + "1" * 10, "01\u00e9"])
@pytest.mark.parametrize("as_bytes", [False, True])
def test_compact_array_rejects_any_non_binary_character(bits, as_bytes):
    arg = bits.encode() if as_bytes else bits
    with pytest.raises(ValueError) as excinfo:
        kelvaroLib.getCompactFingerPrintArray(arg)
    assert str(excinfo.value) == "stoull"


@pytest.mark.parametrize("arg", [None, 1024, ["1", "0"]])
def test_compact_array_wrong_argument_type(arg):
    with pytest.raises(TypeError):
        kelvaroLib.getCompactFingerPrintArray(arg)


# ----------------------------------------------------------------- doBitwiseAndGetOnesCount


@pytest.mark.parametrize(
    "a, b, expected",
    [
        ([1] * 8, [1] * 8, 8),
        ([ALL_ONES] * 8, [ALL_ONES] * 8, 512),
        ([ALL_ONES] * 8, [0] * 8, 0),
        ([0xF0] * 8, [0x3C] * 8, 16),
        ([1, 1], [1, 1], -1),          # not a multiple of 8 words
        ([1] * 8, [1] * 16, -1),       # unequal lengths
        ([1] * 16, [1] * 17, -1),
        ([1] * 17, [1] * 17, -1),
        ([], [], 0),
        ([], [1] * 8, -1),
    ],
)
def test_and_popcount_table(a, b, expected):
    assert kelvaroLib.doBitwiseAndGetOnesCount(a, b) == expected


def test_and_popcount_matches_numpy_reference():
    rng = np.random.default_rng(4242)
    for words in (8, 16, 24, 64):
        a = rng.integers(0, 2**64, size=words, dtype=np.uint64)
        b = rng.integers(0, 2**64, size=words, dtype=np.uint64)
        expected = sum(bin(int(x)).count("1") for x in a & b)
        assert kelvaroLib.doBitwiseAndGetOnesCount(a.tolist(), b.tolist()) == expected
        assert kelvaroLib.doBitwiseAndGetOnesCount(tuple(a.tolist()), b.tolist()) == expected


@pytest.mark.parametrize(
    "a, b",
    [
        ([-1] + [0] * 7, [0] * 8),
        ([0] * 8, [0] * 7 + [-5]),
        ([2**64] + [0] * 7, [0] * 8),
        ("11111111", "11111111"),
        ([0.5] * 8, [0] * 8),
    ],
)
def test_and_popcount_rejects_items_out_of_range(a, b):
    with pytest.raises(TypeError):
        kelvaroLib.doBitwiseAndGetOnesCount(a, b)
