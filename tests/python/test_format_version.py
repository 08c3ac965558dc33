"""The store format version: new files carry it as a root attribute (read here with h5py),
files without it are version 1 and open, search and check as before, and a file of another
version is refused with a message naming both versions by every reader."""

import shutil

import h5py
import numpy as np
import pytest

import kelvaroLib
from helpers import build_store, check_result, make_library, make_queries, reference_hits, reference_similarities

MODES = ("memory", "memory-stepped", "disk")


@pytest.fixture(scope="module")
def lib():
    return make_library(seed=31, n_series=6, variants=(4, 9), n_singletons=30, n_duplicates=2)


@pytest.fixture(scope="module")
def template(lib, tmp_path_factory, quiet_module):
    return build_store(tmp_path_factory.mktemp("format_version") / "store.h5", lib, cluster_threshold=0.5)


@pytest.fixture(scope="module")
def quiet_module():
    """Keeps the clustering lines of the module's template build out of the log."""
    kelvaroLib.set_message_handler(lambda stream, line: None)
    yield
    kelvaroLib.set_message_handler(None)


def copy_of(template, tmp_path, edit=None):
    path = str(tmp_path / "store.h5")
    shutil.copyfile(template, path)
    if edit is not None:
        with h5py.File(path, "a") as f:
            edit(f.attrs)
    return path


def check_searches(path, lib, modes=MODES):
    rows, texts = make_queries(lib, seed=5, n_stored=3, n_perturbed=3, n_random=1)
    sims, ids = reference_similarities(lib, rows)
    for mode in modes:
        engine = kelvaroLib.FPSearchEngineBase(path, mode)
        for k, text in enumerate(texts):
            check_result(engine._search(text, 0.6, 50), reference_hits(sims[k], ids, 0.6), 50, f"{mode} query {k}")
        engine.close()


def test_new_file_carries_version_1_as_a_32_bit_integer(template):
    with h5py.File(template, "r") as f:
        assert "formatVersion" in f.attrs
        value = f.attrs["formatVersion"]
        assert int(value) == 1
        assert isinstance(f.attrs.get_id("formatVersion").get_type(), h5py.h5t.TypeIntegerID)
        assert f.attrs.get_id("formatVersion").dtype == np.dtype("int32")


def test_file_without_version_opens_searches_and_checks_clean(template, lib, tmp_path):
    path = copy_of(template, tmp_path, lambda attrs: attrs.__delitem__("formatVersion"))
    check_searches(path, lib)
    report = kelvaroLib.check_store(path)
    assert report.ok and report.problems == [] and report.notes == []
    assert kelvaroLib.store_state(path)["format_version"] == 1
    store = kelvaroLib.FingerprintStore(path, mode="a")
    assert store.num_mols == len(lib)
    store.append_fingerprints([("LATE0001", "1" * 1024, "C")])
    store.close()
    # An append leaves the header of an older file as it was.
    with h5py.File(path, "r") as f:
        assert "formatVersion" not in f.attrs
    assert kelvaroLib.check_store(path).ok


def set_version(value, dtype=None):
    def edit(attrs):
        if dtype is None:
            attrs["formatVersion"] = value
        else:
            attrs.create("formatVersion", value, dtype=dtype)

    return edit


# name -> (edit, part of the message of every reader)
VERSIONS = {
    "99 as int64": (set_version(99), "was written with store format version 99; this kelvaro reads versions up to 2"),
    "3 as int32": (set_version(3, "int32"), "was written with store format version 3; this kelvaro reads versions up to 2"),
    "0": (set_version(0, "int32"), "invalid store format version 0"),
    "-3": (set_version(-3, "int16"), "invalid store format version -3"),
    "text": (set_version("1"), '"formatVersion" that is not an integer'),
    "float": (set_version(1.0, "float64"), '"formatVersion" that is not an integer'),
}

OPENERS = {
    "store r": lambda path: kelvaroLib.FingerprintStore(path, mode="r"),
    "store a": lambda path: kelvaroLib.FingerprintStore(path, mode="a"),
    **{f"engine {mode}": (lambda mode: lambda path: kelvaroLib.FPSearchEngineBase(path, mode))(mode) for mode in MODES},
    "store_state": kelvaroLib.store_state,
}


@pytest.mark.parametrize("opener", list(OPENERS))
@pytest.mark.parametrize("version", list(VERSIONS))
def test_other_versions_are_refused_by_every_opener(template, tmp_path, version, opener):
    edit, message = VERSIONS[version]
    path = copy_of(template, tmp_path, edit)
    with open(path, "rb") as f:
        before = f.read()
    with pytest.raises(RuntimeError) as info:
        OPENERS[opener](path)
    assert message in str(info.value)
    assert path in str(info.value)
    with open(path, "rb") as f:
        assert f.read() == before


@pytest.mark.parametrize("version", list(VERSIONS))
def test_other_versions_are_reported_by_the_check_and_left_alone(template, tmp_path, version):
    edit, message = VERSIONS[version]
    path = copy_of(template, tmp_path, edit)
    report = kelvaroLib.check_store(path)
    assert not report.ok
    assert len(report.problems) == 1 and message in report.problems[0], report.problems
    repaired = kelvaroLib.check_store(path, repair=True)
    assert repaired.repaired == [] and not repaired.ok
    with h5py.File(path, "r") as f:
        assert "popCountBins" in f and "MoleculeDataTable" in f
