"""A store file read with h5py, independently of the core: each molecule's id, SMILES and
fingerprint words from the molecule table and its popcount bin, and the data columns."""

from __future__ import annotations

from typing import Dict, List, Tuple

import h5py
import numpy as np


def read_store(path) -> Tuple[Dict[str, Tuple[str, Tuple[int, ...]]], Dict[str, List]]:
    """({id: (SMILES, fingerprint words)}, {column name: values in table order})."""
    molecules: Dict[str, Tuple[str, Tuple[int, ...]]] = {}
    columns: Dict[str, List] = {}
    with h5py.File(path, "r") as f:
        cfp = int(f.attrs["CFPSize"])
        id_words = int(f.attrs["molIdOffset"])
        bins = {}
        for row in f["MoleculeDataTable"][()] if "MoleculeDataTable" in f else []:
            popcount, index = int(row["popcount"]), int(row["fpIndex"])
            if popcount not in bins:
                bins[popcount] = f[f"popCountBins/popCountBin_{popcount}/cfpData"][()]
            record = bins[popcount][index : index + cfp]
            assert record[:id_words].astype("<u8").tobytes().split(b"\0", 1)[0] == row["ID"]
            words = tuple(int(w) for w in record[id_words:-1])
            assert sum(bin(w).count("1") for w in words) == popcount
            molecules[row["ID"].decode()] = (row["SMILES"].decode(), words)
        group = f.get("MoleculeColumns")
        for k in range(len(group) if group is not None else 0):
            column = group[f"column_{k}"]
            if column.attrs["type"] == "number":
                columns[column.attrs["name"]] = column["values"][()].tolist()
            else:
                ends, raw = column["ends"][()].astype(np.int64), column["bytes"][()].tobytes()
                starts = np.concatenate([[0], ends[:-1]]).astype(np.int64)
                columns[column.attrs["name"]] = [raw[s:e].decode() for s, e in zip(starts, ends)]
    return molecules, columns


def words_of_bits(on_bits, stored_bits: int) -> Tuple[int, ...]:
    """The store's words of a fingerprint given by its set bits: bit b under 1 << (63 - b % 64)
    of word b // 64."""
    words = [0] * (stored_bits // 64)
    for b in on_bits:
        words[b // 64] |= 1 << (63 - b % 64)
    return tuple(words)
