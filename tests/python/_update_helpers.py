"""Helpers for the update and API tests: seeded fingerprints with chosen popcounts,
compact fingerprints computed from the bit strings, and h5py readers for the parts
of the store file that updates touch. Nothing here calls the module, so the tests
compare the module with an independent reading of its file."""

import hashlib
import re

import h5py
import numpy as np

FP_BITS = 1024
ID_WORDS = 2  # 15-character ids
FP_WORDS = FP_BITS // 64
CFP_SIZE = ID_WORDS + FP_WORDS + 1

BUILD_START = " Building map for molecule Id to index in molecule data table..."
CLUSTERING_START = "Performing inner clustering ..."
CLUSTERING_END_PREFIX = " ... inner clustering done. Time taken: "
STATS_LINE = re.compile(r"^PopCount: (-?\d+); No\. of FPs: (\d+); No\. of clusters: (\d+)$")


def bits_with_ones(rng, popcount, nbits=FP_BITS):
    """A fingerprint text of nbits characters with exactly popcount bits set."""
    bits = np.zeros(nbits, dtype=np.uint8)
    bits[rng.choice(nbits, size=popcount, replace=False)] = 1
    return "".join("1" if b else "0" for b in bits)


def moved_bits(rng, bits, swaps):
    """bits with `swaps` set bits moved to unset positions: same popcount, other fingerprint."""
    chars = list(bits)
    ones = [i for i, c in enumerate(chars) if c == "1"]
    zeros = [i for i, c in enumerate(chars) if c == "0"]
    for i in rng.choice(ones, size=swaps, replace=False):
        chars[i] = "0"
    for i in rng.choice(zeros, size=swaps, replace=False):
        chars[i] = "1"
    return "".join(chars)


def compact(mol_id, bits, id_words=ID_WORDS):
    """The compact fingerprint of a molecule: id bytes, fingerprint words (first character
    of each 64-character chunk is the most significant bit), popcount word."""
    assert len(bits) % 64 == 0
    id_bytes = mol_id.encode().ljust(id_words * 8, b"\0")
    words = list(np.frombuffer(id_bytes, dtype="<u8"))
    words += [int(bits[k : k + 64], 2) for k in range(0, len(bits), 64)]
    words.append(bits.count("1"))
    return np.array(words, dtype=np.uint64)


def id_of(record, id_words=ID_WORDS):
    return record[:id_words].astype("<u8").tobytes().split(b"\0", 1)[0].decode()


def file_digest(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


def bin_path(popcount):
    return f"popCountBins/popCountBin_{popcount}"


def cfp_records(f, popcount):
    """The bin's cfpData as one row of CFP_SIZE words per slot."""
    return f[bin_path(popcount) + "/cfpData"][()].reshape(-1, CFP_SIZE)


def molecule_rows(f):
    """MoleculeDataTable as a list of (id, popcount, fpIndex, smiles)."""
    return [
        (r["ID"].decode(), int(r["popcount"]), int(r["fpIndex"]), r["SMILES"].decode())
        for r in f["MoleculeDataTable"][()]
    ]


def rows_by_id(f):
    rows = {}
    for row in molecule_rows(f):
        rows.setdefault(row[0], []).append(row)
    return rows


def check_bin_clusters(f, popcount, threshold=None):
    """Asserts that the bin's clusters hold exactly its live slots (popcount word not 0),
    that the word-0 ends partition "fpArrayInCluster", and that each cluster fingerprint is
    the OR of its members with that OR's popcount. Returns the member ids."""
    group = f[bin_path(popcount)]
    live = [tuple(r) for r in cfp_records(f, popcount) if r[-1] != 0]
    if threshold is not None:
        assert group.attrs["innerClusteringThreshold"] == np.float32(threshold)
    if "clusters" not in group:
        # A run that finds no cluster removes an earlier "clusters" group.
        assert not live
        return []
    clusters = group["clusters"]
    ids = clusters["clusterIDs"][()]
    assert list(ids) == list(range(len(ids)))
    if not live:
        assert len(ids) == 0
        return []
    cluster_fp = clusters["clusterFP"][()].reshape(-1, CFP_SIZE)
    members = clusters["fpArrayInCluster"][()].reshape(-1, CFP_SIZE)
    assert len(cluster_fp) == len(ids)
    start = 0
    for c, cfp in enumerate(cluster_fp):
        end = int(cfp[0])
        assert end > start and (end - start) % CFP_SIZE == 0, f"cluster {c} range [{start}, {end})"
        block = members[start // CFP_SIZE : end // CFP_SIZE]
        union = np.bitwise_or.reduce(block[:, ID_WORDS:-1], axis=0)
        assert np.array_equal(cfp[ID_WORDS:-1], union), f"cluster {c} is not the OR of its members"
        assert int(cfp[-1]) == sum(bin(int(w)).count("1") for w in union)
        start = end
    assert start == len(members) * CFP_SIZE
    assert sorted(map(tuple, members)) == sorted(live)
    return [id_of(m) for m in members]


def clustering_output(out):
    """Splits stdout into (number of clustering runs, {popcount: (fps, clusters)}, other lines)."""
    lines = out.splitlines()
    starts = sum(line == CLUSTERING_START for line in lines)
    ends = sum(line.startswith(CLUSTERING_END_PREFIX) and line.endswith(" mins.") for line in lines)
    assert starts == ends, out
    stats, other = {}, []
    for line in lines:
        m = STATS_LINE.match(line)
        if m:
            assert int(m[1]) not in stats, f"bin {m[1]} clustered twice: {out}"
            stats[int(m[1])] = (int(m[2]), int(m[3]))
        elif line != CLUSTERING_START and not line.startswith(CLUSTERING_END_PREFIX):
            other.append(line)
    return starts, stats, other
