"""Stores and sharded folders with kept data columns, made through the core's column API
(define_columns, then the columns of update_packed), and the values each id must carry."""

from __future__ import annotations

import math
import zlib
from typing import Dict, List, Optional, Tuple

import numpy as np

import kelvaro
import kelvaroLib
from conftest import MOLECULES

SPEC = kelvaro.Morgan(radius=2, n_bits=1024)
COLUMNS = [("mw", "number"), ("vendor", "text"), ("smiles", "text")]


def truth(mol_id: str) -> Dict[str, object]:
    """The kept values of an id, as a hit's data gives them (None: a missing number)."""
    k = zlib.crc32(mol_id.encode())
    mw: Optional[float] = None if k % 7 == 0 else (k % 5000) / 8.0
    vendor = "" if k % 4 == 0 else (f"=cmd{k % 10}" if k % 5 == 0 else f"vendör {k % 100}")
    return {"mw": mw, "vendor": vendor, "smiles": f"note {k % 3}\nsecond line" if k % 6 == 0 else f"note {k % 3}"}


def add_columns(path: str) -> None:
    """Declares COLUMNS in the store at ``path`` and gives every molecule its values (the
    fingerprints and SMILES written back unchanged), published clustered in one transaction."""
    store = kelvaroLib.FingerprintStore(str(path), mode="a")
    try:
        ids, words, smiles = store.read_fingerprints(0, store.num_mols)
        store.define_columns(COLUMNS)
        values = [truth(i) for i in ids]
        rows = np.ascontiguousarray(words).astype(">u8").view(np.uint8).reshape(len(ids), -1)
        store.update_packed(list(ids), rows, list(smiles), columns={
            "mw": [math.nan if v["mw"] is None else v["mw"] for v in values],
            "vendor": [v["vendor"] for v in values],
            "smiles": [v["smiles"] for v in values],
        }, publish=True)
    finally:
        store.close()


def data_store(path, molecules: List[Tuple[str, str]] = MOLECULES) -> str:
    kelvaro.build(path, molecules, SPEC, workers=0, progress=False)
    add_columns(str(path))
    return str(path)


def data_folder(path, molecules: List[Tuple[str, str]] = MOLECULES, shards: int = 3) -> str:
    kelvaro.build_sharded(path, molecules, SPEC, shards=shards, workers=1, progress=False)
    for shard in kelvaro.sharded.read_manifest(path).shards:
        add_columns(str(path / shard.file))
    return str(path)
