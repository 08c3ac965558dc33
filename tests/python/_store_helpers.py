"""Shared helpers for the FingerprintStore tests.

The store's file is read back with h5py, and what it should hold is computed here
from the molecules themselves (a plain Python model of the file layout), so the
tests never compare the module against its own output.
"""

import hashlib
import pathlib

import h5py
import numpy as np

MAGIC_KEY = "magic-number"
MAGIC_VALUE = "kelvaro-search-892167801775531034751912048751"

STRING_ATTRS = ("magic-number", "fp_params", "info")
INT_ATTRS = ("molIdMaxLength", "fpSize", "CFPSize", "CFPPopCountIndex", "molIdOffset")
FLOAT_ATTRS = ("innerClusteringThreshold",)
ROOT_ATTRS = frozenset(STRING_ATTRS + INT_ATTRS + FLOAT_ATTRS)

BUILD_START = " Building map for molecule Id to index in molecule data table...\n"
BUILD_END = " ... finished building map.\n"
EMPTY_APPEND_WARNING = "Warning: No fingerprints to append!\n"
READ_ONLY_INFO_WARNING = "Warning: Cannot set info attribute in read-only mode!\n"
SIGNATURE_ERROR = "The input h5 file is not created by kelvaro!"


def not_found_line(mol_id):
    return f"Molecule id '{mol_id}' not found in molecule data table\n"


def inconsistency_message(name):
    return (
        f"The following path in h5 file does not exist: {name}!\n"
        "  There are inconsistencies in h5 file. Please rebuild the file!"
    )


def bin_name(popcount):
    return f"popCountBin_{popcount}"


# ----------------------------------------------------------------- molecules


def random_bits(rng, nbits, density=0.05):
    """A sparse fingerprint text of nbits characters."""
    return "".join("1" if b else "0" for b in rng.random(nbits) < density)


def random_smiles(rng, max_len=40):
    alphabet = np.array(list("CNOSc1=()[]#@+-Hl"))
    return "".join(rng.choice(alphabet, size=int(rng.integers(1, max_len + 1))))


def make_molecules(seed, count, nbits, id_prefix="M", density=0.05):
    """count molecules with unique ids: sparse random fingerprints of nbits bits,
    one all-zero fingerprint, and a few shorter texts (the store zero-fills the
    words they do not reach)."""
    rng = np.random.default_rng(seed)
    mols = []
    for i in range(count):
        mol_id = f"{id_prefix}{i:03d}"
        if i == count // 2:
            bits = "0" * nbits
        elif i % 7 == 3:
            bits = random_bits(rng, int(rng.integers(1, nbits)), density=0.3)
        else:
            bits = random_bits(rng, nbits, density)
        mols.append((mol_id, bits, random_smiles(rng)))
    return mols


def random_molecules_in_bins(seed, popcounts, nbits=1024, id_prefix="R"):
    """One molecule per entry of popcounts: a random fingerprint with exactly that
    many bits set (popcounts near 5% of nbits give sparse fingerprints)."""
    rng = np.random.default_rng(seed)
    mols = []
    for i, popcount in enumerate(popcounts):
        bits = np.zeros(nbits, dtype=bool)
        bits[rng.choice(nbits, size=popcount, replace=False)] = True
        mols.append((f"{id_prefix}{i:03d}", "".join("1" if b else "0" for b in bits), random_smiles(rng)))
    return mols


def bits_with_popcount(popcount, nbits=1024, offset=0):
    """A fingerprint text of nbits characters with exactly `popcount` ones."""
    bits = ["0"] * nbits
    for k in range(popcount):
        bits[(offset + 37 * k) % nbits] = "1"
    assert "".join(bits).count("1") == popcount
    return "".join(bits)


# ----------------------------------------------------------------- reference layout


def layout(mol_id_max_chars, fp_bits):
    id_words = (mol_id_max_chars + 1) // 8
    fp_words = fp_bits // 64
    return {
        "molIdOffset": id_words,
        "fpSize": fp_words,
        "CFPPopCountIndex": id_words + fp_words,
        "CFPSize": id_words + fp_words + 1,
    }


def reference_cfp(mol_id, bits, id_words, fp_words):
    """The compact fingerprint of one molecule: the id's bytes, NUL and zero fill
    in the id words (little-endian words, so memory order = byte order); one word
    per 64 characters, first character most significant, the last, shorter chunk
    read as a number of its own length; then the popcount word."""
    id_bytes = mol_id.encode().ljust(id_words * 8, b"\0")
    words = [int.from_bytes(id_bytes[8 * k : 8 * k + 8], "little") for k in range(id_words)]
    chunks = [int(bits[i : i + 64], 2) for i in range(0, len(bits), 64)]
    words += chunks + [0] * (fp_words - len(chunks))
    words.append(bits.count("1"))
    return words


class StoreModel:
    """What a store file must hold after a sequence of appends."""

    def __init__(self, mol_id_max_chars=15, fp_bits=1024):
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
            bin_cfps.append(reference_cfp(mol_id, bits, self.layout["molIdOffset"], self.layout["fpSize"]))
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


def read_molecule_table(path):
    """The rows of MoleculeDataTable as (id, popcount, fpIndex, smiles) tuples."""
    with h5py.File(path, "r") as f:
        table = f["MoleculeDataTable"][()]
    return [
        (r["ID"].decode(), int(r["popcount"]), int(r["fpIndex"]), r["SMILES"].decode())
        for r in table
    ]


def read_bins(path):
    """popcount -> list of cfpData words, for every bin group in the file."""
    with h5py.File(path, "r") as f:
        return {
            int(name[len("popCountBin_") :]): [int(w) for w in group["cfpData"][()]]
            for name, group in f["popCountBins"].items()
        }


def read_index_table(path):
    """MolIdIndexTable as {id: index}, or None when the file has none."""
    with h5py.File(path, "r") as f:
        if "MolIdIndexTable" not in f:
            return None
        rows = f["MolIdIndexTable"][()]
    mapping = {r["ID"].decode(): int(r["index"]) for r in rows}
    assert len(mapping) == len(rows), "MolIdIndexTable holds an id twice"
    return mapping


def file_digest(path):
    """Digest of the file's bytes: an operation that must not write leaves it as it was."""
    return hashlib.blake2b(pathlib.Path(path).read_bytes()).hexdigest()


# ----------------------------------------------------------------- storage


MAX_CHUNK_BYTES = 32 * 1024


def assert_word_chunks(ds, cfp_size, written_once):
    """Chunks of a word dataset fit its data: whole compact fingerprints, at most 32 KiB (or one
    fingerprint when that is larger), and the file space they take (read from the file) exceeds
    the data by at most half of it for a dataset that grows by appends, by less than one
    fingerprint per chunk for a dataset written once."""
    (chunk,) = ds.chunks
    assert chunk % cfp_size == 0, (ds.name, chunk)
    assert chunk * 8 <= MAX_CHUNK_BYTES or chunk == cfp_size, (ds.name, chunk)
    data = ds.shape[0] * 8
    stored = ds.id.get_storage_size()
    if data == 0:
        return
    n_chunks = -(-ds.shape[0] // chunk)
    assert stored == n_chunks * chunk * 8, (ds.name, stored, n_chunks, chunk)
    if written_once:
        assert stored - data < n_chunks * cfp_size * 8, (ds.name, stored, data)
    else:
        assert 2 * (stored - data) <= data, (ds.name, stored, data)

