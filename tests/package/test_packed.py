"""kelvaroLib's packed entry points against the '0'/'1' text path: the same file, word for word
(read with h5py), the same hits, and clear errors for rows that do not fit."""

from __future__ import annotations

import h5py
import numpy as np
import pytest

import kelvaroLib

N_BITS = 256


def random_rows(n, seed=7, density=0.15):
    rng = np.random.default_rng(seed)
    return (rng.random((n, N_BITS)) < density).astype(np.uint8)


def texts(bits):
    return ["".join(map(str, row)) for row in bits]


def as_words(bits):
    return np.packbits(bits, axis=1).view(">u8").astype(np.uint64)


def dump(path):
    """Every dataset of a store file, by name (tables as raw records)."""
    out = {}
    with h5py.File(path, "r") as handle:
        def visit(name, obj):
            if isinstance(obj, h5py.Dataset):
                out[name] = obj[()]
        handle.visititems(visit)
    return out


def make_store(path, fill):
    store = kelvaroLib.FingerprintStore(str(path), mode="w", fpSize=N_BITS)
    fill(store)
    store.perform_clustering_write()
    store.close()
    return str(path)


@pytest.fixture
def bits():
    return random_rows(300)


@pytest.mark.parametrize("form", ["uint8", "uint64", "uint8 view of every other row"])
def test_packed_append_writes_the_same_file_as_text(tmp_path, bits, form):
    ids = [f"m{i}" for i in range(len(bits))]
    smiles = [f"C{'C' * (i % 7)}" for i in range(len(bits))]
    text_path = make_store(tmp_path / "text.h5", lambda s: s.append_fingerprints(list(zip(ids, texts(bits), smiles))))
    if form == "uint8":
        rows, keep = np.packbits(bits, axis=1), slice(None)
    elif form == "uint64":
        rows, keep = as_words(bits), slice(None)
    else:  # a strided view must be read row by row like a contiguous array
        rows, keep = np.packbits(bits, axis=1)[::2], slice(None, None, 2)
        text_path = make_store(tmp_path / "text2.h5", lambda s: s.append_fingerprints(
            list(zip(ids[keep], texts(bits[keep]), smiles[keep]))))
    packed_path = make_store(tmp_path / "packed.h5", lambda s: s.append_packed(ids[keep], rows, smiles[keep]))
    a, b = dump(text_path), dump(packed_path)
    assert a.keys() == b.keys() and len(a) > 3
    for name in a:
        assert np.array_equal(a[name], b[name]), name


def test_packed_update_equals_text_update(tmp_path, bits):
    ids = [f"m{i}" for i in range(len(bits))]
    smiles = ["C"] * len(bits)
    new_bits = random_rows(40, seed=9)
    new_ids = ids[:30] + [f"new{i}" for i in range(10)]
    paths = []
    for name, update in (
        ("text", lambda s: s.update_fingerprints(list(zip(new_ids, texts(new_bits), ["N"] * 40)))),
        ("packed", lambda s: s.update_packed(new_ids, np.packbits(new_bits, axis=1), ["N"] * 40)),
    ):
        path = make_store(tmp_path / f"{name}.h5", lambda s: s.append_fingerprints(list(zip(ids, texts(bits), smiles))))
        store = kelvaroLib.FingerprintStore(path, mode="a")
        update(store)
        store.close()
        paths.append(path)
    a, b = dump(paths[0]), dump(paths[1])
    assert a.keys() == b.keys()
    for name in a:
        assert np.array_equal(a[name], b[name]), name


@pytest.mark.parametrize("mode", ["memory", "memory-stepped", "disk"])
def test_packed_search_finds_what_text_search_finds(tmp_path, bits, mode):
    ids = [f"m{i}" for i in range(len(bits))]
    path = make_store(tmp_path / "s.h5", lambda s: s.append_packed(ids, np.packbits(bits, axis=1), ["C"] * len(ids)))
    engine = kelvaroLib.FPSearchEngineBase(path, mode)
    queries = random_rows(12, seed=3, density=0.2)
    for q in range(len(queries)):
        for threshold, limit in ((0.2, 1000), (0.0, 5), (0.35, 3)):
            expected = engine._search(texts(queries[q:q + 1])[0], threshold, limit)
            assert engine._search_packed(np.packbits(queries[q]), threshold, limit) == expected
            assert engine._search_packed(as_words(queries[q:q + 1])[0], threshold, limit) == expected
    engine.close()
    with pytest.raises(RuntimeError, match="closed"):
        engine._search_packed(np.packbits(queries[0]), 0.5, 10)


def test_smiles_for_ids_in_one_call(tmp_path, bits):
    ids = [f"m{i}" for i in range(20)]
    smiles = [f"C{i}" for i in range(20)]
    path = make_store(tmp_path / "s.h5", lambda s: s.append_packed(ids, np.packbits(bits[:20], axis=1), smiles))
    store = kelvaroLib.FingerprintStore(path)
    assert store.get_smiles_for_ids(["m3", "nope", "m0", "m3"]) == ["C3", "", "C0", "C3"]
    assert store.get_smiles_for_ids([]) == []
    store.close()


@pytest.mark.parametrize(
    "rows,message",
    [
        (np.zeros((2, 16), dtype=np.uint8), "16 bytes holds 128 bits; the store's fingerprints have 256"),
        (np.zeros((2, 2), dtype=np.uint64), "2 words holds 128 bits"),
        (np.zeros((2, 32), dtype=np.int8), "must be a uint8 or uint64 array"),
        (np.zeros((2, 256), dtype=np.float64), "must be a uint8 or uint64 array"),
        (np.zeros((2, 2, 32), dtype=np.uint8), "one row or a 2-d array"),
        (np.zeros((3, 32), dtype=np.uint8), "2 ids, 3 fingerprints and 2 SMILES"),
    ],
)
def test_rows_that_do_not_fit_are_refused_and_nothing_is_stored(tmp_path, rows, message):
    store = kelvaroLib.FingerprintStore(str(tmp_path / "e.h5"), mode="w", fpSize=N_BITS)
    with pytest.raises(ValueError, match=message):
        store.append_packed(["a", "b"], rows, ["C", "C"])
    assert store.num_mols == 0
    store.close()


def test_packed_search_refuses_other_sizes_and_several_rows(tmp_path, bits):
    path = make_store(tmp_path / "s.h5", lambda s: s.append_packed(["a"], np.packbits(bits[:1], axis=1), ["C"]))
    engine = kelvaroLib.FPSearchEngineBase(path)
    with pytest.raises(ValueError, match="holds 128 bits"):
        engine._search_packed(np.zeros(16, dtype=np.uint8), 0.5, 10)
    with pytest.raises(ValueError, match="one row"):
        engine._search_packed(np.zeros((2, 32), dtype=np.uint8), 0.5, 10)
    engine.close()


@pytest.mark.parametrize("mode", ["memory", "memory-stepped", "disk"])
def test_packed_batch_search_equals_single_searches(tmp_path, bits, mode):
    """One threshold for all rows or one per row: each row gets exactly its single search's hits."""
    ids = [f"m{i}" for i in range(len(bits))]
    path = make_store(tmp_path / "s.h5", lambda s: s.append_packed(ids, np.packbits(bits, axis=1), ["C"] * len(ids)))
    engine = kelvaroLib.FPSearchEngineBase(path, mode)
    # Repeated queries with different thresholds share a popcount: each must keep its own threshold.
    queries = np.concatenate([random_rows(10, seed=3, density=0.2), bits[:3], bits[:3]])
    rows = np.packbits(queries, axis=1)
    per_row = [0.0, 0.3, 0.9, 0.25, 0.5, 0.0, 0.6, 0.35, 0.2, 1.0, 0.4, 0.7, 1.0, 0.1, 0.8, 0.45]
    for limit in (1000, 5, 1):
        expected = [engine._search(texts(queries[q:q + 1])[0], per_row[q], limit) for q in range(len(queries))]
        assert engine._batch_search_packed(rows, per_row, limit) == expected
        assert engine._batch_search_packed(as_words(queries), per_row, limit) == expected
        same = [engine._search(texts(queries[q:q + 1])[0], 0.3, limit) for q in range(len(queries))]
        assert engine._batch_search_packed(rows, 0.3, limit) == same
    assert engine._batch_search_packed(rows[:1], [0.0], 0) == [[]]
    assert engine._batch_search_packed(rows[:0], 0.5, 10) == []
    # One row given as a one-dimensional array is one query.
    assert engine._batch_search_packed(rows[0], 0.3, 1000) == [engine._search(texts(queries[:1])[0], 0.3, 1000)]
    engine.close()


@pytest.mark.parametrize(
    "rows,thresholds,error,message",
    [
        (np.zeros((2, 16), dtype=np.uint8), 0.5, ValueError, "holds 128 bits"),
        (np.zeros((3, 32), dtype=np.uint8), [0.5, 0.5], ValueError, "3 query rows and 2 thresholds"),
        (np.zeros((2, 32), dtype=np.uint8), [0.5, float("nan")], ValueError, "NaN"),
        (np.zeros((2, 32), dtype=np.uint8), "high", TypeError, "thresholds must be a number or a sequence.*got str"),
    ],
)
def test_packed_batch_search_refuses_what_does_not_fit(tmp_path, bits, rows, thresholds, error, message):
    path = make_store(tmp_path / "s.h5", lambda s: s.append_packed(["a"], np.packbits(bits[:1], axis=1), ["C"]))
    engine = kelvaroLib.FPSearchEngineBase(path)
    with pytest.raises(error, match=message):
        engine._batch_search_packed(rows, thresholds, 10)
    with pytest.raises(ValueError, match="limits must not be negative"):
        engine._batch_search_packed(np.zeros((1, 32), dtype=np.uint8), 0.5, -1)
    engine.close()
    with pytest.raises(RuntimeError, match="closed"):
        engine._batch_search_packed(np.zeros((1, 32), dtype=np.uint8), 0.5, 10)


def _shard_stores(tmp_path, bits, n_shards):
    """The molecules of ``bits`` in one store and spread over ``n_shards`` stores by id."""
    ids = [f"m{i:04d}" for i in range(len(bits))]
    rows = np.packbits(bits, axis=1)
    one = make_store(tmp_path / "one.h5", lambda s: s.append_packed(ids, rows, ["C"] * len(ids)))
    shards = []
    for k in range(n_shards):
        part = list(range(k, len(ids), n_shards))
        shards.append(make_store(tmp_path / f"shard{k}.h5",
                                 lambda s, part=part: s.append_packed([ids[i] for i in part], rows[part],
                                                                      ["C"] * len(part))))
    return one, shards


@pytest.mark.parametrize("mode", ["memory", "memory-stepped", "disk"])
def test_shards_searched_by_the_core_equal_one_store(tmp_path, mode):
    # Every third row repeated: ties at the k-th place, spread over the shards.
    bits = random_rows(240, seed=3)
    bits[::3] = bits[0]
    one_path, shard_paths = _shard_stores(tmp_path, bits, 3)
    one = kelvaroLib.FPSearchEngineBase(one_path, mode)
    engines = [kelvaroLib.FPSearchEngineBase(p, mode) for p in shard_paths]
    queries = np.packbits(random_rows(6, seed=9), axis=1)
    queries = np.vstack([np.packbits(bits[:1], axis=1), queries])
    for threshold, limit in [(0.0, 5), (0.2, 2**31 - 1), (0.0, 1), (1.0, 3)]:
        expected = one._batch_search_packed(queries, threshold, limit)
        for threads in (1, 2):
            assert kelvaroLib._search_shards(engines, queries, threshold, limit, threads) == expected
            assert [kelvaroLib._search_shards(engines, row, threshold, limit, threads)[0] for row in queries] == expected
    per_row = [0.1 * k for k in range(len(queries))]
    assert kelvaroLib._search_shards(engines, queries, per_row, 4) == one._batch_search_packed(queries, per_row, 4)


def test_shard_search_refuses_what_does_not_fit_and_names_a_failing_shard(tmp_path):
    bits = random_rows(60)
    _, shard_paths = _shard_stores(tmp_path, bits, 2)
    engines = [kelvaroLib.FPSearchEngineBase(p) for p in shard_paths]
    rows = np.zeros((2, 32), dtype=np.uint8)
    for args, error, message in [
        (([], rows, 0.5, 10), ValueError, "no stores"),
        ((engines, np.zeros((2, 16), dtype=np.uint8), 0.5, 10), ValueError, "holds 128 bits"),
        ((engines, rows, [0.5], 10), ValueError, "2 query rows and 1 thresholds"),
        ((engines, rows, "high", 10), TypeError, "thresholds must be a number"),
        ((engines, rows, 0.5, -1), ValueError, "limits must not be negative"),
        ((engines, rows, float("nan"), 10), ValueError, "NaN"),
        ((engines, rows, 0.5, 10, 0), ValueError, "threads must be at least 1"),
        (([engines[0], None], rows, 0.5, 10), (TypeError, ValueError), ""),
    ]:
        with pytest.raises(error, match=message):
            kelvaroLib._search_shards(*args)
    wide = kelvaroLib.FingerprintStore(str(tmp_path / "wide.h5"), mode="w", fpSize=512)
    wide.append_packed(["w"], np.zeros((1, 64), dtype=np.uint8) + 1, ["C"])
    wide.perform_clustering_write()
    wide.close()
    with pytest.raises(ValueError, match="store 1 has 512-bit fingerprints, store 0 has 256"):
        kelvaroLib._search_shards([engines[0], kelvaroLib.FPSearchEngineBase(str(tmp_path / "wide.h5"))], rows, 0.5, 10)
    engines[1].close()
    for threads in (1, 2):
        with pytest.raises(RuntimeError, match="closed") as caught:
            kelvaroLib._search_shards(engines, rows, 0.5, 10, threads)
        assert caught.value.shard == 1
