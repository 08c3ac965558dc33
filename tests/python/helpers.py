"""Shared helpers of the Python tests.

What a store file should hold is computed here from the molecules themselves (a plain
Python/NumPy model of the file layout) and the file is read back with h5py, so the tests
never compare the module against its own output. Only `build_store` calls the module: it
writes the files the other helpers then read independently.

Contents: the file's names and printed lines; fingerprint texts (one random generator, one
deterministic spreader, perturbations); the molecule libraries; the reference compact
fingerprint and the layout model; h5py readers; the cluster-invariant checker; the
brute-force reference search.
"""

import collections
import hashlib
import pathlib
import re

import h5py
import numpy as np

import kelvaroLib

# ----------------------------------------------------------------- names and printed lines

MAGIC_KEY = "magic-number"
MAGIC_VALUE = "kelvaro-search-892167801775531034751912048751"

STRING_ATTRS = ("magic-number", "fp_params", "info")
INT_ATTRS = ("molIdMaxLength", "fpSize", "CFPSize", "CFPPopCountIndex", "molIdOffset", "formatVersion")
FLOAT_ATTRS = ("innerClusteringThreshold",)
ROOT_ATTRS = frozenset(STRING_ATTRS + INT_ATTRS + FLOAT_ATTRS)

# Printed lines, without their end of line.
BUILD_START = " Building map for molecule Id to index in molecule data table..."
BUILD_END = " ... finished building map."
EMPTY_APPEND_WARNING = "Warning: No fingerprints to append!\n"
READ_ONLY_INFO_WARNING = "Warning: Cannot set info attribute in read-only mode!\n"
SIGNATURE_ERROR = "The input h5 file is not created by kelvaro!"
CLUSTERING_START = "Performing inner clustering ..."
CLUSTERING_END = re.compile(r"^ \.\.\. inner clustering done\. Time taken: (\S+) mins\.$")
STATS_LINE = re.compile(r"^PopCount: (-?\d+); No\. of FPs: (\d+); No\. of clusters: (\d+)$")

FP_BITS = 1024  # the store's default fingerprint size
FULL = 10**6  # a search limit above any library's size


def not_found_line(mol_id):
    return f"Molecule id '{mol_id}' not found in molecule data table\n"


def inconsistency_message(name):
    return (
        f"The following path in h5 file does not exist: {name}!\n"
        "  There are inconsistencies in h5 file. Please rebuild the file!"
    )


def bin_name(popcount):
    return f"popCountBin_{popcount}"


def bin_path(popcount):
    return f"popCountBins/{bin_name(popcount)}"


def same_float32(a, b):
    """Bitwise equality as float32 (NaN equals NaN)."""
    return np.float32(a).tobytes() == np.float32(b).tobytes()


# ----------------------------------------------------------------- fingerprint texts


def text_of(row):
    """The "0"/"1" text of one boolean (or 0/1) row."""
    return (np.asarray(row, dtype=np.uint8) + ord("0")).tobytes().decode("ascii")


def text_with_bits(positions, nbits=FP_BITS):
    """A text of nbits characters with exactly the given positions set."""
    row = np.zeros(nbits, dtype=bool)
    row[np.asarray(positions, dtype=np.int64)] = True
    return text_of(row)


def random_row(rng, nbits=FP_BITS, popcount=None, density=None):
    """A random boolean fingerprint: exactly `popcount` bits set at distinct random
    positions, or, given a `density` instead, each bit set with that probability."""
    if popcount is None:
        return rng.random(nbits) < density
    row = np.zeros(nbits, dtype=bool)
    row[rng.choice(nbits, size=int(popcount), replace=False)] = True
    return row


def random_bits(rng, nbits=FP_BITS, popcount=None, density=None):
    """The text of `random_row`."""
    return text_of(random_row(rng, nbits, popcount, density))


def bits_with_popcount(popcount, nbits=FP_BITS, offset=0):
    """A deterministic text of nbits characters with exactly `popcount` ones, spread
    37 positions apart from `offset` (other offsets give other fingerprints)."""
    bits = ["0"] * nbits
    for k in range(popcount):
        bits[(offset + 37 * k) % nbits] = "1"
    assert "".join(bits).count("1") == popcount
    return "".join(bits)


def flip_bits(rng, row, n_remove, n_add):
    """A copy of the boolean row with n_remove set bits cleared and n_add clear bits set."""
    out = np.array(row, dtype=bool)
    on = np.flatnonzero(out)
    off = np.flatnonzero(~out)
    if n_remove:
        out[rng.choice(on, size=min(n_remove, len(on)), replace=False)] = False
    if n_add:
        out[rng.choice(off, size=n_add, replace=False)] = True
    return out


def moved_bits(rng, bits, swaps):
    """The text with `swaps` set bits moved to unset positions: same popcount, other fingerprint."""
    chars = list(bits)
    ones = [i for i, c in enumerate(chars) if c == "1"]
    zeros = [i for i, c in enumerate(chars) if c == "0"]
    for i in rng.choice(ones, size=swaps, replace=False):
        chars[i] = "0"
    for i in rng.choice(zeros, size=swaps, replace=False):
        chars[i] = "1"
    return "".join(chars)


# ----------------------------------------------------------------- molecules


def random_smiles(rng, max_len=40):
    alphabet = np.array(list("CNOSc1=()[]#@+-Hl"))
    return "".join(rng.choice(alphabet, size=int(rng.integers(1, max_len + 1))))


def full_text(bits, nbits=FP_BITS):
    """The nbits-character text of the words a shorter text stands for: its short last chunk
    right-aligned in its word, zero words after it (a store refuses texts of another length)."""
    tail = len(bits) % 64
    text = bits[: len(bits) - tail]
    if tail:
        text += bits[len(bits) - tail:].rjust(64, "0")
    return text.ljust(nbits, "0")


def make_molecules(seed, count, nbits, id_prefix="M", density=0.05):
    """count (id, bits, smiles) molecules with unique ids: sparse random fingerprints of
    nbits bits, one all-zero fingerprint, and a few whose last words are all zero."""
    rng = np.random.default_rng(seed)
    mols = []
    for i in range(count):
        mol_id = f"{id_prefix}{i:03d}"
        if i == count // 2:
            bits = "0" * nbits
        elif i % 7 == 3:
            bits = full_text(random_bits(rng, int(rng.integers(1, nbits)), density=0.3), nbits)
        else:
            bits = random_bits(rng, nbits, density=density)
        mols.append((mol_id, bits, random_smiles(rng)))
    return mols


def random_molecules_in_bins(seed, popcounts, nbits=FP_BITS, id_prefix="R"):
    """One molecule per entry of popcounts: a random fingerprint with exactly that
    many bits set (popcounts near 5% of nbits give sparse fingerprints)."""
    rng = np.random.default_rng(seed)
    return [
        (f"{id_prefix}{i:03d}", random_bits(rng, nbits, popcount=p), random_smiles(rng))
        for i, p in enumerate(popcounts)
    ]


# The special molecules of every `make_library` library.
ZERO_ID = "ZERO0001"
UNIQUE_ID = "UNIQ0001"
UNIQUE_POPCOUNT = 150
P41_ID = "P41X0001"


class Library:
    """Molecule ids, SMILES and the boolean fingerprint matrix, in append order."""

    def __init__(self, ids, fps, smiles):
        self.ids = list(ids)
        self.fps = np.asarray(fps, dtype=bool)
        self.smiles = list(smiles)
        self.texts = [text_of(r) for r in self.fps]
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
    """A library with the structure of a real compound collection: analog series (a sparse
    base fingerprint plus variants with a few bits flipped), singletons, exact duplicates
    under other ids, one empty fingerprint, one of a popcount nobody else has, and one of
    popcount 41 without a twin."""
    rng = np.random.default_rng(seed)
    density = lambda: int(round(rng.uniform(0.03, 0.06) * FP_BITS))  # noqa: E731
    fps = []
    for _ in range(n_series):
        base = random_row(rng, popcount=density())
        fps.append(base)
        for _ in range(int(rng.integers(*variants))):
            fps.append(flip_bits(rng, base, int(rng.integers(0, 7)), int(rng.integers(0, 7))))
    for _ in range(n_singletons):
        fps.append(random_row(rng, popcount=density()))
    for k in rng.choice(len(fps), size=n_duplicates, replace=False):
        fps.append(fps[k].copy())
    order = rng.permutation(len(fps))
    fps = [fps[k] for k in order]
    ids = [f"{id_prefix}{k:06d}" for k in range(len(fps))]
    smiles = ["C" * (1 + k % 17) + "O" for k in range(len(fps))]

    # The special molecules go to fixed places inside the list, not at its end.
    specials = [
        (ZERO_ID, np.zeros(FP_BITS, dtype=bool), "[He]"),
        (UNIQUE_ID, random_row(rng, popcount=UNIQUE_POPCOUNT), "c1ccccc1" * 3),
    ]
    while True:
        p41 = random_row(rng, popcount=41)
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
    """(boolean rows, texts) of queries: stored fingerprints, perturbed ones, random ones,
    the empty fingerprint, the popcount-41 molecule and the unique-popcount molecule."""
    rng = np.random.default_rng(seed)
    rows = []
    searchable = np.flatnonzero(lib.searchable())
    for k in rng.choice(searchable, size=n_stored, replace=False):
        rows.append(lib.fps[k])
    for k in rng.choice(searchable, size=n_perturbed, replace=False):
        rows.append(flip_bits(rng, lib.fps[k], int(rng.integers(1, 4)), int(rng.integers(1, 4))))
    for _ in range(n_random):
        rows.append(random_row(rng, popcount=int(round(0.04 * FP_BITS))))
    rows.append(np.zeros(FP_BITS, dtype=bool))
    rows.append(lib.fps[lib.index[P41_ID]])
    rows.append(lib.fps[lib.index[UNIQUE_ID]])
    rows = np.asarray(rows, dtype=bool)
    return rows, [text_of(r) for r in rows]


def build_store(path, molecules, cluster_threshold=0.15, cluster_mode="memory", chunks=1, cluster=True, **options):
    """Writes a store file holding `molecules` (a Library or a list of (id, bits, smiles)),
    appended in `chunks` calls and clustered unless told otherwise; returns the path as text."""
    tuples = molecules.tuples() if isinstance(molecules, Library) else list(molecules)
    store = kelvaroLib.FingerprintStore(
        str(path), mode="w", cluster_threshold=cluster_threshold, cluster_mode=cluster_mode, **options
    )
    bounds = np.linspace(0, len(tuples), chunks + 1).astype(int)
    for start, stop in zip(bounds[:-1], bounds[1:]):
        store.append_fingerprints(tuples[start:stop])
    if cluster:
        store.perform_clustering_write()
    store.close()
    return str(path)


# ----------------------------------------------------------------- reference layout


def layout(mol_id_max_chars=15, fp_bits=FP_BITS):
    id_words = (mol_id_max_chars + 1) // 8
    fp_words = fp_bits // 64
    return {
        "molIdOffset": id_words,
        "fpSize": fp_words,
        "CFPPopCountIndex": id_words + fp_words,
        "CFPSize": id_words + fp_words + 1,
    }


# The default store's layout: 15-character ids, 1024-bit fingerprints.
ID_WORDS = layout()["molIdOffset"]
CFP_SIZE = layout()["CFPSize"]


def reference_cfp(mol_id, bits, id_words=ID_WORDS, fp_words=None):
    """The compact fingerprint of one molecule as uint64 words: the id's bytes, NUL and zero
    fill in the id words (little-endian words, so memory order = byte order); one word per
    64 characters, first character most significant, the last, shorter chunk read as a
    number of its own length, zero words up to fp_words (default: as many as the text
    needs); then the popcount word."""
    id_bytes = mol_id.encode().ljust(id_words * 8, b"\0")
    words = [int.from_bytes(id_bytes[8 * k : 8 * k + 8], "little") for k in range(id_words)]
    chunks = [int(bits[i : i + 64], 2) for i in range(0, len(bits), 64)]
    fp_words = len(chunks) if fp_words is None else fp_words
    words += chunks + [0] * (fp_words - len(chunks))
    words.append(bits.count("1"))
    return np.array(words, dtype=np.uint64)


def id_of(record, id_words=ID_WORDS):
    """The molecule id held in the id words of a compact fingerprint."""
    return np.asarray(record[:id_words], dtype="<u8").tobytes().split(b"\0", 1)[0].decode()


class StoreModel:
    """What a store file must hold after a sequence of appends."""

    def __init__(self, mol_id_max_chars=15, fp_bits=FP_BITS):
        self.layout = layout(mol_id_max_chars, fp_bits)
        self.bins = {}  # popcount -> list of compact fingerprints (lists of ints)
        self.rows = []  # (id, popcount, fpIndex, smiles) in table order

    @property
    def cfp_size(self):
        return self.layout["CFPSize"]

    def append(self, mols):
        # sorted() is stable: equal popcounts keep their input order.
        for mol_id, bits, smiles in sorted(mols, key=lambda m: m[1].count("1")):
            popcount = bits.count("1")
            bin_cfps = self.bins.setdefault(popcount, [])
            self.rows.append((mol_id, popcount, len(bin_cfps) * self.cfp_size, smiles))
            cfp = reference_cfp(mol_id, bits, self.layout["molIdOffset"], self.layout["fpSize"])
            bin_cfps.append(cfp.tolist())
        return self

    def popcounts(self):
        return sorted(self.bins)

    def cfp_data(self, popcount):
        return [w for cfp in self.bins[popcount] for w in cfp]

    def id_to_row(self):
        """Id -> index of its last row in table order."""
        return {row[0]: index for index, row in enumerate(self.rows)}

    def smiles_of(self, mol_id):
        return self.rows[self.id_to_row()[mol_id]][3]


# ----------------------------------------------------------------- reading the file


def file_digest(path):
    """Digest of the file's bytes: an operation that must not write leaves it as it was."""
    return hashlib.blake2b(pathlib.Path(path).read_bytes()).hexdigest()


def read_layout(f):
    return {name: int(f.attrs[name]) for name in ("molIdOffset", "fpSize", "CFPPopCountIndex", "CFPSize")}


def molecule_rows(f):
    """MoleculeDataTable of an open file as a list of (id, popcount, fpIndex, smiles)."""
    return [
        (r["ID"].decode(), int(r["popcount"]), int(r["fpIndex"]), r["SMILES"].decode())
        for r in f["MoleculeDataTable"][()]
    ]


def read_molecule_table(path):
    """The rows of MoleculeDataTable of a closed file, as `molecule_rows` gives them."""
    with h5py.File(path, "r") as f:
        return molecule_rows(f)


def rows_by_id(f):
    rows = {}
    for row in molecule_rows(f):
        rows.setdefault(row[0], []).append(row)
    return rows


def read_bins(path):
    """popcount -> list of cfpData words, for every bin group in the file."""
    with h5py.File(path, "r") as f:
        return {
            int(name[len("popCountBin_") :]): [int(w) for w in group["cfpData"][()]]
            for name, group in f["popCountBins"].items()
        }


def cfp_records(f, popcount):
    """The bin's cfpData as one row of CFPSize words per slot (no rows without cfpData)."""
    size = int(f.attrs["CFPSize"])
    group = f[bin_path(popcount)]
    if "cfpData" not in group:
        return np.zeros((0, size), dtype=np.uint64)
    return group["cfpData"][()].reshape(-1, size)


def read_index_table(path):
    """MolIdIndexTable as {id: index}, or None when the file has none."""
    with h5py.File(path, "r") as f:
        if "MolIdIndexTable" not in f:
            return None
        rows = f["MolIdIndexTable"][()]
    mapping = {r["ID"].decode(): int(r["index"]) for r in rows}
    assert len(mapping) == len(rows), "MolIdIndexTable holds an id twice"
    return mapping


def popcount_rows(words):
    """Set bits of each row of uint64 words."""
    words = np.ascontiguousarray(words, dtype=np.uint64)
    if words.ndim == 1:
        words = words.reshape(1, -1)
    return np.unpackbits(words.view(np.uint8), axis=1).sum(axis=1, dtype=np.int64)


MAX_CHUNK_BYTES = 32 * 1024
# Cluster member arrays are read a cluster at a time in disk mode: smaller chunks.
MAX_MEMBER_CHUNK_BYTES = 8 * 1024


def assert_word_chunks(ds, cfp_size, written_once):
    """Chunks of a word dataset fit its data: whole compact fingerprints, at most 32 KiB (8 KiB for
    a cluster member array; or one fingerprint when that is larger), and the file space they take
    (read from the file) exceeds the data by at most half of it for a dataset that grows by
    appends, by less than one fingerprint per chunk for a dataset written once."""
    (chunk,) = ds.chunks
    cap = MAX_MEMBER_CHUNK_BYTES if ds.name.endswith("/fpArrayInCluster") else MAX_CHUNK_BYTES
    assert chunk % cfp_size == 0, (ds.name, chunk)
    assert chunk * 8 <= cap or chunk == cfp_size, (ds.name, chunk)
    data = ds.shape[0] * 8
    if data == 0:
        return
    stored = ds.id.get_storage_size()
    n_chunks = -(-ds.shape[0] // chunk)
    # Fletcher32 stores a 4-byte checksum after every chunk.
    checksum = 4 if ds.fletcher32 else 0
    assert stored == n_chunks * (chunk * 8 + checksum), (ds.name, stored, n_chunks, chunk)
    stored -= n_chunks * checksum
    if written_once:
        assert stored - data < n_chunks * cfp_size * 8, (ds.name, stored, data)
    else:
        assert 2 * (stored - data) <= data, (ds.name, stored, data)


# ----------------------------------------------------------------- clusters


def check_bin_clusters(f, popcount, threshold=None):
    """Asserts what every clustered bin must hold, from the file alone, and returns the ids
    of its members in cluster order: the clusters hold every live slot (popcount word not
    0) of cfpData exactly once, as verbatim copies; the word-0 end offsets partition
    "fpArrayInCluster" into non-empty whole records; each cluster fingerprint is the OR of
    its members, with that OR's popcount and zero id words after word 0; the ids count
    0, 1, ...; datasets have their types and chunking; the bin's threshold attribute is
    float32 and equals `threshold` when one is given."""
    size, mo, pi = (int(f.attrs[k]) for k in ("CFPSize", "molIdOffset", "CFPPopCountIndex"))
    group = f[bin_path(popcount)]
    cfp = cfp_records(f, popcount)
    live = cfp[cfp[:, pi] != 0]
    if "clusters" not in group:
        # A run that finds no cluster in a bin that had a "clusters" group unlinks it;
        # that can only happen to a bin without a live fingerprint.
        assert len(live) == 0, f"bin {popcount}: live fingerprints but no clusters group"
        return []
    attr = group.attrs["innerClusteringThreshold"]
    assert attr.dtype == np.float32 and attr.shape == ()
    if threshold is not None:
        assert same_float32(attr, threshold), f"bin {popcount}: threshold {attr}, expected {threshold}"

    ids_ds = group["clusters/clusterIDs"]
    assert ids_ds.dtype == np.int32 and ids_ds.ndim == 1
    ids = ids_ds[()]
    np.testing.assert_array_equal(ids, np.arange(len(ids), dtype=np.int32))
    if len(ids) == 0:
        assert len(live) == 0
        assert "clusterFP" not in group["clusters"]
        return []
    for ds_name in ("clusterFP", "fpArrayInCluster"):
        ds = group["clusters"][ds_name]
        assert ds.dtype == np.uint64 and ds.ndim == 1
        assert_word_chunks(ds, size, written_once=True)
        assert ds.maxshape == (None,)
    cluster_fp = group["clusters/clusterFP"][()]
    fp_array = group["clusters/fpArrayInCluster"][()]
    assert cluster_fp.size == len(ids) * size
    cluster_fp = cluster_fp.reshape(-1, size)
    members = fp_array.reshape(-1, size)

    ends = cluster_fp[:, 0].astype(np.int64)
    starts = np.concatenate([[0], ends[:-1]])
    assert np.all(ends > starts), f"bin {popcount}: a cluster without members (ends {ends.tolist()})"
    assert np.all((ends - starts) % size == 0), f"bin {popcount}: an end inside a record"
    assert ends[-1] == fp_array.size, f"bin {popcount}: last end {ends[-1]}, {fp_array.size} words"
    assert np.all(cluster_fp[:, 1:mo] == 0), "id words other than word 0 are zero"
    np.testing.assert_array_equal(cluster_fp[:, pi], popcount_rows(cluster_fp[:, mo:pi]))
    assert np.all(cluster_fp[:, pi] >= popcount)

    for k in range(len(ids)):
        block = members[starts[k] // size : ends[k] // size]
        union = np.bitwise_or.reduce(block[:, mo:pi], axis=0)
        np.testing.assert_array_equal(union, cluster_fp[k, mo:pi], err_msg=f"bin {popcount} cluster {k}: OR")
        assert np.all(block[:, pi] == popcount)

    # Members are verbatim copies of the live cfpData slots, each exactly once.
    assert collections.Counter(r.tobytes() for r in members) == collections.Counter(r.tobytes() for r in live)
    return [id_of(m, mo) for m in members]


def clustering_output(out):
    """Splits printed output into (number of clustering runs, {popcount: (fps, clusters)},
    other lines); every run's start line has its end line."""
    lines = out.splitlines()
    starts = sum(line == CLUSTERING_START for line in lines)
    ends = sum(bool(CLUSTERING_END.match(line)) for line in lines)
    assert starts == ends, out
    stats, other = {}, []
    for line in lines:
        m = STATS_LINE.match(line)
        if m:
            assert int(m[1]) not in stats, f"bin {m[1]} clustered twice: {out}"
            stats[int(m[1])] = (int(m[2]), int(m[3]))
        elif line != CLUSTERING_START and not CLUSTERING_END.match(line):
            other.append(line)
    return starts, stats, other


# ----------------------------------------------------------------- brute-force search
#
# The similarity of two fingerprints is the single-precision quotient common / union (0.0
# when the union is empty), a hit is similarity >= float32(threshold), and molecules without
# any bit set are left out, since clustering never takes them and no search finds them.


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
