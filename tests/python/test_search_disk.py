"""Disk mode on bins too large to be read in one piece: their members are read cluster by cluster,
chunk by chunk, and every search stays exact; damage in any chunk a search reads is reported."""

import shutil

import h5py
import numpy as np
import pytest

import kelvaroLib
from helpers import FULL, Library, build_store, check_result, flip_bits, random_row, reference_hits, \
    reference_similarities, text_of

# Three popcounts of 1,000 molecules each: a bin's member array (19 words a molecule) spans several
# chunks, far more than the 8,192 words disk mode reads in one piece.
POPCOUNTS = (40, 48, 56)
PER_BIN = 1000


def large_bin_library(seed):
    rng = np.random.default_rng(seed)
    fps = []
    for popcount in POPCOUNTS:
        while sum(1 for f in fps if f.sum() == popcount) < PER_BIN:
            base = random_row(rng, popcount=popcount)
            for _ in range(int(rng.integers(5, 40))):
                k = int(rng.integers(0, 5))
                fps.append(flip_bits(rng, base, k, k))  # same popcount, a few bits moved
        fps = [f for f in fps if f.sum() != popcount] + [f for f in fps if f.sum() == popcount][:PER_BIN]
    ids = [f"LB{k:05d}" for k in range(len(fps))]
    return Library(ids, fps, ["C"] * len(fps))


@pytest.fixture(scope="module")
def large_bins(tmp_path_factory):
    lib = large_bin_library(31)
    folder = tmp_path_factory.mktemp("search_disk")
    stores = {t: build_store(folder / f"large_{t}.h5", lib, cluster_threshold=t) for t in (0.15, 0.5)}
    rng = np.random.default_rng(32)
    rows = [lib.fps[k] for k in rng.choice(len(lib), size=12, replace=False)]
    rows += [flip_bits(rng, lib.fps[k], 3, 3) for k in rng.choice(len(lib), size=12, replace=False)]
    rows += [random_row(rng, popcount=p) for p in POPCOUNTS]
    sims, ids = reference_similarities(lib, rows)
    return lib, stores, [text_of(r) for r in rows], sims, ids


def test_the_bins_span_many_chunks(large_bins):
    lib, stores, _, _, _ = large_bins
    for path in stores.values():
        with h5py.File(path, "r") as f:
            for popcount in POPCOUNTS:
                members = f[f"popCountBins/popCountBin_{popcount}/clusters/fpArrayInCluster"]
                assert members.shape[0] == PER_BIN * 19
                assert members.shape[0] > 8192 and members.chunks[0] * 3 <= members.shape[0]


@pytest.mark.parametrize("limits", (1, 10, FULL))
@pytest.mark.parametrize("threshold", (0.0, 0.3, 0.7, 0.9))
@pytest.mark.parametrize("cluster_threshold", (0.15, 0.5))
def test_disk_mode_is_exact_on_large_bins(large_bins, cluster_threshold, threshold, limits):
    _, stores, texts, sims, ids = large_bins
    engine = kelvaroLib.FPSearchEngineBase(stores[cluster_threshold], "disk")
    try:
        for k, text in enumerate(texts):
            check_result(engine._search(text, threshold, limits), reference_hits(sims[k], ids, threshold), limits,
                         f"query {k}")
        for k, result in enumerate(engine._batch_search(texts, threshold, limits)):
            check_result(result, reference_hits(sims[k], ids, threshold), limits, f"batch query {k}")
    finally:
        engine.close()


def test_damage_in_a_later_chunk_of_a_large_bin_is_reported(large_bins, tmp_path):
    _, stores, texts, _, _ = large_bins
    path = tmp_path / "damaged.h5"
    shutil.copy(stores[0.5], path)
    name = f"popCountBins/popCountBin_{POPCOUNTS[1]}/clusters/fpArrayInCluster"
    with h5py.File(path, "r") as f:
        info = f[name].id.get_chunk_info(f[name].id.get_num_chunks() - 1)
    with open(path, "r+b") as handle:
        handle.seek(info.byte_offset + 64)
        byte = handle.read(1)[0]
        handle.seek(info.byte_offset + 64)
        handle.write(bytes([byte ^ 0x01]))
    engine = kelvaroLib.FPSearchEngineBase(str(path), "disk")
    try:
        # Every member of every bin is a hit at threshold 0.
        with pytest.raises(RuntimeError, match=f"cannot read /{name}: its data failed the checksum"):
            engine._search(texts[0], 0.0, FULL)
    finally:
        engine.close()
