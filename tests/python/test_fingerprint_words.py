"""Fingerprints crossing the binding as packed rows: every bit lands where its '0'/'1' text puts
it, in the file (read with h5py) and in every search entry point, for uint8 and uint64 rows."""

import h5py
import numpy as np
import pytest

import kelvaroLib

N_BITS = 256

# Bit positions set in each fingerprint: the edges of bytes and words, and whole patterns.
PATTERNS = {
    "bit0": [0],
    "bit7": [7],
    "bit8": [8],
    "bit63": [63],
    "bit64": [64],
    "bit127": [127],
    "last": [N_BITS - 1],
    "end-bytes": list(range(8)) + list(range(N_BITS - 8, N_BITS)),
    "word-edges": [0, 63, 64, 127, 128, 191, 192, 255],
    "every-ninth": list(range(0, N_BITS, 9)),
    "odd-bytes": [b for b in range(N_BITS) if (b // 8) % 2 == 1],
    "all": list(range(N_BITS)),
}


def bits_of(positions):
    row = np.zeros(N_BITS, dtype=np.uint8)
    row[positions] = 1
    return row


def text_of(row):
    return "".join(map(str, row))


def as_uint8(rows):
    return np.packbits(rows, axis=-1)


def as_uint64(rows):
    return np.packbits(rows, axis=-1).view(">u8").astype(np.uint64)


@pytest.fixture(scope="module")
def molecules():
    """The patterns, then random fingerprints around them, as (ids, bit rows)."""
    rng = np.random.default_rng(23)
    rows = [bits_of(p) for p in PATTERNS.values()]
    rows += [(rng.random(N_BITS) < 0.12).astype(np.uint8) for _ in range(60)]
    ids = list(PATTERNS) + [f"r{k}" for k in range(60)]
    return ids, np.array(rows)


def dump(path):
    out = {}
    with h5py.File(path, "r") as handle:
        handle.visititems(lambda name, obj: out.__setitem__(name, obj[()]) if isinstance(obj, h5py.Dataset) else None)
    return out


@pytest.fixture(scope="module")
def stores(molecules, tmp_path_factory):
    """One clustered store per way of handing the fingerprints over; their paths by form."""
    ids, rows = molecules
    folder = tmp_path_factory.mktemp("words")
    fills = {
        "text": lambda s: s.append_fingerprints([(i, text_of(r), "C") for i, r in zip(ids, rows)]),
        "uint8": lambda s: s.append_packed(ids, as_uint8(rows), ["C"] * len(ids)),
        "uint64": lambda s: s.append_packed(ids, as_uint64(rows), ["C"] * len(ids)),
    }
    paths = {}
    for form, fill in fills.items():
        path = str(folder / f"{form}.h5")
        store = kelvaroLib.FingerprintStore(path, mode="w", fpSize=N_BITS)
        fill(store)
        store.perform_clustering_write()
        store.close()
        paths[form] = path
    return paths


@pytest.mark.parametrize("form", ["uint8", "uint64"])
def test_packed_rows_store_the_words_of_the_text(stores, form):
    text, packed = dump(stores["text"]), dump(stores[form])
    assert text.keys() == packed.keys()
    for name in text:
        assert np.array_equal(text[name], packed[name]), name


@pytest.mark.parametrize("mode", ["memory", "memory-stepped", "disk"])
@pytest.mark.parametrize("pattern", list(PATTERNS))
def test_every_entry_point_finds_what_the_text_finds(stores, mode, pattern):
    engine = kelvaroLib.FPSearchEngineBase(stores["text"], mode)
    row = bits_of(PATTERNS[pattern])
    for threshold, limit in ((0.0, 5), (0.1, 1000), (1.0, 10)):
        expected = engine._search(text_of(row), threshold, limit)
        assert engine._search_packed(as_uint8(row), threshold, limit) == expected
        assert engine._search_packed(as_uint64(row), threshold, limit) == expected
        assert engine._batch_search([text_of(row)], threshold, limit) == [expected]
        assert engine._batch_search_packed(as_uint8(row[None, :]), threshold, limit) == [expected]
        assert engine._batch_search_packed(as_uint64(row[None, :]), [threshold], limit) == [expected]
        assert kelvaroLib._search_shards([engine], as_uint8(row[None, :]), threshold, limit) == [expected]
    assert engine._search(text_of(row), 1.0, 10)[0] == (pattern, 1.0)
    engine.close()
