"""Shared data and the brute-force reference for the similarity search tests.

The libraries are generated with fixed seeds and have the structure of real
compound collections: analog series (a sparse base fingerprint plus variants with
a few bits flipped), unrelated singletons, exact duplicates under other ids, one
empty fingerprint and one fingerprint whose popcount no other molecule has.

The reference is NumPy over the same bit matrix: the similarity of two
fingerprints is the single-precision quotient common / union (0.0 when the union
is empty), a hit is similarity >= float32(threshold), and molecules without any
bit set are left out, since clustering never takes them and no search finds them.
"""

import numpy as np

import kelvaroLib

NBITS = 1024
ZERO_ID = "ZERO0001"
UNIQUE_ID = "UNIQ0001"
UNIQUE_POPCOUNT = 150
P41_ID = "P41X0001"
FULL = 10**6


def bits_to_text(row):
    """The "0"/"1" text of one boolean row."""
    return (np.asarray(row, dtype=np.uint8) + ord("0")).tobytes().decode("ascii")


def random_fp(rng, nbits=NBITS, popcount=None, density=None):
    row = np.zeros(nbits, dtype=bool)
    if popcount is None:
        popcount = int(round(density * nbits))
    row[rng.choice(nbits, size=popcount, replace=False)] = True
    return row


def flip_bits(rng, row, n_remove, n_add):
    """A copy of row with n_remove set bits cleared and n_add clear bits set."""
    out = row.copy()
    on = np.flatnonzero(out)
    off = np.flatnonzero(~out)
    if n_remove:
        out[rng.choice(on, size=min(n_remove, len(on)), replace=False)] = False
    if n_add:
        out[rng.choice(off, size=n_add, replace=False)] = True
    return out


class Library:
    """Molecule ids, SMILES and the boolean fingerprint matrix, in append order."""

    def __init__(self, ids, fps, smiles):
        self.ids = list(ids)
        self.fps = np.asarray(fps, dtype=bool)
        self.smiles = list(smiles)
        self.texts = [bits_to_text(r) for r in self.fps]
        self.popcounts = self.fps.sum(axis=1)
        self.index = {mol_id: k for k, mol_id in enumerate(self.ids)}

    def __len__(self):
        return len(self.ids)

    def tuples(self, start=0, stop=None):
        stop = len(self.ids) if stop is None else stop
        return [(self.ids[k], self.texts[k], self.smiles[k]) for k in range(start, stop)]

    def searchable(self):
        """Mask of the molecules a search can find (at least one bit set)."""
        return self.popcounts > 0


def make_library(seed, n_series=40, variants=(15, 40), n_singletons=200, n_duplicates=5, id_prefix="MOL"):
    """A library with analog series, singletons, duplicates, one empty fingerprint,
    one fingerprint of a popcount nobody else has, and one of popcount 41 without a twin."""
    rng = np.random.default_rng(seed)
    fps = []
    for _ in range(n_series):
        base = random_fp(rng, density=rng.uniform(0.03, 0.06))
        fps.append(base)
        for _ in range(int(rng.integers(*variants))):
            fps.append(flip_bits(rng, base, int(rng.integers(0, 7)), int(rng.integers(0, 7))))
    for _ in range(n_singletons):
        fps.append(random_fp(rng, density=rng.uniform(0.03, 0.06)))
    for k in rng.choice(len(fps), size=n_duplicates, replace=False):
        fps.append(fps[k].copy())
    order = rng.permutation(len(fps))
    fps = [fps[k] for k in order]
    ids = [f"{id_prefix}{k:06d}" for k in range(len(fps))]
    smiles = ["C" * (1 + k % 17) + "O" for k in range(len(fps))]

    # The special molecules go to fixed places inside the list, not at its end.
    specials = [
        (ZERO_ID, np.zeros(NBITS, dtype=bool), "[He]"),
        (UNIQUE_ID, random_fp(rng, popcount=UNIQUE_POPCOUNT), "c1ccccc1" * 3),
    ]
    while True:
        p41 = random_fp(rng, popcount=41)
        if not any(np.array_equal(p41, f) for f in fps):
            break
    specials.append((P41_ID, p41, "CC(=O)Nc1ccc(O)cc1"))
    for pos, (mol_id, fp, smi) in zip((7, len(fps) // 2, len(fps) // 3), specials):
        ids.insert(pos, mol_id)
        fps.insert(pos, fp)
        smiles.insert(pos, smi)
    lib = Library(ids, fps, smiles)
    assert np.count_nonzero(lib.popcounts == UNIQUE_POPCOUNT) == 1
    assert np.count_nonzero(lib.popcounts == 0) == 1
    return lib


def make_queries(lib, seed, n_stored=8, n_perturbed=8, n_random=4):
    """Query texts: stored fingerprints, perturbed ones, random ones, the empty
    fingerprint, the popcount-41 molecule and the unique-popcount molecule."""
    rng = np.random.default_rng(seed)
    rows = []
    searchable = np.flatnonzero(lib.searchable())
    for k in rng.choice(searchable, size=n_stored, replace=False):
        rows.append(lib.fps[k])
    for k in rng.choice(searchable, size=n_perturbed, replace=False):
        rows.append(flip_bits(rng, lib.fps[k], int(rng.integers(1, 4)), int(rng.integers(1, 4))))
    for _ in range(n_random):
        rows.append(random_fp(rng, density=0.04))
    rows.append(np.zeros(NBITS, dtype=bool))
    rows.append(lib.fps[lib.index[P41_ID]])
    rows.append(lib.fps[lib.index[UNIQUE_ID]])
    rows = np.asarray(rows, dtype=bool)
    return rows, [bits_to_text(r) for r in rows]


def reference_similarities(lib, query_rows):
    """(queries x searchable molecules) float32 similarities and the ids of the columns."""
    mask = lib.searchable()
    fps = lib.fps[mask].astype(np.int32)
    q = np.asarray(query_rows, dtype=np.int32)
    common = q @ fps.T
    union = q.sum(axis=1)[:, None] + fps.sum(axis=1)[None, :] - common
    sims = np.zeros(common.shape, dtype=np.float32)
    np.divide(common.astype(np.float32), union.astype(np.float32), out=sims, where=union != 0)
    ids = [mol_id for mol_id, keep in zip(lib.ids, mask) if keep]
    return sims, ids


def reference_hits(sim_row, ids, threshold):
    """{id: similarity as a Python float} of the molecules at or above the threshold."""
    t = np.float32(max(threshold, 0.0))
    keep = np.flatnonzero(sim_row >= t)
    return {ids[k]: float(sim_row[k]) for k in keep}


def check_result(result, hits, limits, what=""):
    """result must hold the best `limits` hits of the reference, best first, ties by id."""
    ids = [r[0] for r in result]
    sims = [r[1] for r in result]
    assert len(set(ids)) == len(ids), f"{what}: an id is returned twice"
    wrong = [(i, s, hits.get(i)) for i, s in result if hits.get(i) != s]
    assert not wrong, f"{what}: (id, returned, reference) mismatches, first ones: {wrong[:5]}"
    expected = sorted(hits.values(), reverse=True)[: max(limits, 0)]
    if sims != expected:
        missing = sorted(set(hits) - set(ids), key=lambda i: -hits[i])[:5]
        raise AssertionError(
            f"{what}: {len(sims)} similarities returned, {len(expected)} expected; "
            f"best missing hits: {[(i, hits[i]) for i in missing]}"
        )
    assert result == sorted(result, key=lambda r: (-r[1], r[0])), f"{what}: not best first with ties by id"


def build_store(path, lib, cluster_threshold, cluster_mode="memory", chunks=1):
    """A clustered store file holding lib, appended in `chunks` calls."""
    store = kelvaroLib.FingerprintStore(
        str(path), mode="w", fpSize=NBITS, cluster_threshold=cluster_threshold, cluster_mode=cluster_mode
    )
    bounds = np.linspace(0, len(lib), chunks + 1).astype(int)
    for start, stop in zip(bounds[:-1], bounds[1:]):
        store.append_fingerprints(lib.tuples(start, stop))
    store.perform_clustering_write()
    store.close()
    return str(path)
