"""Queries turned into the packed rows the core searches with.

A query may be a SMILES, an RDKit molecule, an ``ExplicitBitVect``, a NumPy row (packed
``uint8``, ``uint64`` words as a store keeps them, or one 0/1 value per bit), packed ``bytes``,
or a text of '0'/'1' characters. A packed row holds ``stored_bits / 8`` bytes, the first bit
being the most significant bit of byte 0 (NumPy's ``packbits`` order).

Every searchable collection, and a Dask worker that fingerprints a batch of SMILES for one,
converts queries here, so that a query is refused (FingerprintMismatch for another length,
ValueError for a SMILES RDKit cannot parse, TypeError for a value of no query form) the same
way whatever is searched.
"""

from __future__ import annotations

import dataclasses
from typing import Any, Optional

import numpy as np

from .errors import FingerprintMismatch
from .fingerprints import FingerprintSpec

__all__ = ["Query", "QueryRows", "parse_smiles", "is_bit_text", "is_smiles", "smiles_row"]

#: What a query may be: SMILES, RDKit molecule, ExplicitBitVect, NumPy row, packed bytes, or a
#: text of '0'/'1' characters.
Query = Any


def parse_smiles(smiles: str) -> Any:
    """The RDKit molecule of a query SMILES; ValueError when RDKit cannot parse it."""
    from rdkit import Chem, RDLogger

    # The error raised says what went wrong; RDKit's own lines on standard error would repeat it.
    RDLogger.DisableLog("rdApp.*")
    try:
        mol = Chem.MolFromSmiles(smiles)
    finally:
        RDLogger.EnableLog("rdApp.*")
    if mol is None or not smiles.strip():
        raise ValueError(f"RDKit cannot parse the query SMILES {smiles!r}")
    return mol


def is_bit_text(text: str) -> bool:
    """Whether a text query is a fingerprint written as '0'/'1' characters (else a SMILES)."""
    return bool(text) and not text.strip("01")


def is_smiles(query: Query) -> bool:
    """Whether a query is a SMILES: a text that is not a '0'/'1' fingerprint."""
    return isinstance(query, str) and not is_bit_text(query)


def smiles_row(spec: FingerprintSpec, smiles: str) -> np.ndarray:
    """The packed row of a query SMILES under ``spec``."""
    return spec.packed(parse_smiles(smiles))


@dataclasses.dataclass(frozen=True)
class QueryRows:
    """Turns queries into the packed rows of one collection.

    ``stored_bits`` is the collection's row width, ``spec`` the specification its molecules
    were fingerprinted with (None when it records none of this package's: then only ready
    fingerprints can be searched), ``path`` the collection named in messages.
    """

    stored_bits: int
    spec: Optional[FingerprintSpec]
    path: str

    def __call__(self, query: Query) -> np.ndarray:
        """The packed row of ``query`` (``stored_bits / 8`` ``uint8``)."""
        if isinstance(query, np.ndarray):
            return self.array_row(query)
        if isinstance(query, (bytes, bytearray, memoryview)):
            row = np.frombuffer(bytes(query), dtype=np.uint8)
            if row.size != self.stored_bits // 8:
                raise FingerprintMismatch(
                    f"packed query has {row.size} bytes; the store's rows have {self.stored_bits // 8}"
                )
            return row
        if isinstance(query, str):
            if is_bit_text(query):
                return self.bits_row(np.frombuffer(query.encode("ascii"), dtype=np.uint8) - ord("0"), "bit string")
            return self.mol_row(parse_smiles(query))
        if hasattr(query, "GetNumAtoms"):
            return self.mol_row(query)
        if hasattr(query, "GetNumBits") and hasattr(query, "ToBitString"):
            bits = np.frombuffer(query.ToBitString().encode("ascii"), dtype=np.uint8) - ord("0")
            return self.bits_row(bits, "ExplicitBitVect")
        raise TypeError(
            f"cannot search with a {type(query).__name__}; give a SMILES, an RDKit molecule, an "
            "ExplicitBitVect, a NumPy row, packed bytes or a '0'/'1' text"
        )

    def mol_row(self, mol: Any) -> np.ndarray:
        """The packed row of an RDKit molecule under the collection's specification."""
        if self.spec is None:
            raise FingerprintMismatch(
                f"{self.path!r} records no fingerprint specification of this package, so molecules cannot be "
                "fingerprinted for it; search with ready fingerprints or open it with spec="
            )
        return self.spec.packed(mol)

    def bits_row(self, bits: np.ndarray, what: str) -> np.ndarray:
        """The packed row of 0/1 values, one per bit: ``stored_bits`` of them, or the
        specification's ``n_bits`` (padded with zero bits to the row width)."""
        expected = {self.stored_bits}
        if self.spec is not None:
            expected.add(self.spec.n_bits)
        if bits.size not in expected:
            want = " or ".join(str(n) for n in sorted(expected))
            raise FingerprintMismatch(f"{what} query has {bits.size} bits; the store's fingerprints have {want}")
        if bits.size < self.stored_bits:
            bits = np.pad(bits, (0, self.stored_bits - bits.size))
        return np.packbits(bits)

    def array_row(self, array: np.ndarray) -> np.ndarray:
        """The packed row of a NumPy query: packed ``uint8``, ``uint64`` words or 0/1 values."""
        if array.ndim != 1:
            raise FingerprintMismatch(f"a query row must be one-dimensional, got shape {array.shape}")
        if array.dtype == np.uint8 and array.size == self.stored_bits // 8:
            return array
        if array.dtype == np.uint64:
            if array.size != self.stored_bits // 64:
                raise FingerprintMismatch(
                    f"uint64 query row has {array.size} words; the store's fingerprints have {self.stored_bits // 64}"
                )
            return array.astype(">u8").view(np.uint8)
        if array.dtype == np.bool_ or np.issubdtype(array.dtype, np.integer):
            if array.size in (self.stored_bits, self.spec.n_bits if self.spec else -1):
                if np.any((array != 0) & (array != 1)):
                    raise ValueError("a query row of one value per bit must hold only 0 and 1")
                return self.bits_row(array.astype(np.uint8), "NumPy")
        raise FingerprintMismatch(
            f"NumPy query of dtype {array.dtype} and length {array.size} fits none of the store's row forms: "
            f"{self.stored_bits // 8} packed uint8, {self.stored_bits // 64} uint64 words, or "
            f"{self.stored_bits} values of 0/1"
        )
