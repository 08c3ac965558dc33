"""Fingerprint specifications: what a store's fingerprints are, recorded in the file as JSON.

A specification makes the fingerprints of molecules with RDKit's fingerprint generators and
turns them into packed rows: ``stored_bits / 8`` bytes, bit ``i`` of the fingerprint in byte
``i // 8`` under the mask ``0x80 >> (i % 8)`` (NumPy's ``packbits`` order). A store holds
whole 64-bit words, so a fingerprint whose length is not a multiple of 64 (MACCS keys, 167
bits) is padded with zero bits; zero bits change no Tanimoto value.
"""

from __future__ import annotations

import dataclasses
import json
from typing import Any, ClassVar, Dict, Iterable, List, Mapping, Optional, Type

import numpy as np

from ._version import __version__
from .errors import FingerprintMismatch, KelvaroError

__all__ = [
    "FingerprintSpec",
    "Morgan",
    "RDKitPath",
    "AtomPair",
    "TopologicalTorsion",
    "MACCS",
    "Pattern",
    "spec_from_json",
    "SPEC_FORMAT",
]

#: Value of the "format" key that marks fp_params text written by this package.
SPEC_FORMAT = "kelvaro-fingerprint"
_SPEC_VERSION = 1


def _rdkit_version() -> str:
    from rdkit import rdBase

    return str(rdBase.rdkitVersion)


@dataclasses.dataclass(frozen=True)
class FingerprintSpec:
    """Base of the fingerprint specifications; use one of the subclasses."""

    kind: ClassVar[str] = ""
    _registry: ClassVar[Dict[str, Type["FingerprintSpec"]]] = {}

    def __init_subclass__(cls, **kwargs: Any) -> None:
        super().__init_subclass__(**kwargs)
        if cls.kind:
            FingerprintSpec._registry[cls.kind] = cls

    def __post_init__(self) -> None:
        for field in dataclasses.fields(self):
            value = getattr(self, field.name)
            if field.type in ("int", int) and (isinstance(value, bool) or not isinstance(value, int)):
                raise TypeError(f"{type(self).__name__}.{field.name} must be an int, got {value!r}")
            if field.type in ("bool", bool) and not isinstance(value, bool):
                raise TypeError(f"{type(self).__name__}.{field.name} must be a bool, got {value!r}")
        if self.n_bits < 1:
            raise ValueError(f"{type(self).__name__}: n_bits must be at least 1, got {self.n_bits}")

    # -- sizes ---------------------------------------------------------------------------------
    @property
    def n_bits(self) -> int:
        """Bits the generator produces."""
        raise NotImplementedError

    @property
    def stored_bits(self) -> int:
        """Bits stored per molecule: ``n_bits`` rounded up to a multiple of 64."""
        return -(-self.n_bits // 64) * 64

    @property
    def packed_bytes(self) -> int:
        """Length of one packed row in bytes."""
        return self.stored_bits // 8

    def params(self) -> Dict[str, Any]:
        """The specification's parameters as a plain dict."""
        return dataclasses.asdict(self)

    # -- JSON ----------------------------------------------------------------------------------
    def to_json(self) -> str:
        """The text recorded as the store's ``fp_params``."""
        return json.dumps(
            {
                "format": SPEC_FORMAT,
                "version": _SPEC_VERSION,
                "type": self.kind,
                "params": self.params(),
                "n_bits": self.n_bits,
                "stored_bits": self.stored_bits,
                "rdkit": _rdkit_version(),
                "kelvaro": __version__,
            },
            sort_keys=True,
        )

    def describe(self) -> str:
        """Short human-readable form, e.g. ``Morgan(radius=2, n_bits=1024)``."""
        args = ", ".join(f"{k}={v!r}" for k, v in self.params().items())
        return f"{type(self).__name__}({args})"

    # -- fingerprints --------------------------------------------------------------------------
    def _generator(self) -> Any:
        raise NotImplementedError

    def _cached_generator(self) -> Any:
        gen = self.__dict__.get("_gen")
        if gen is None:
            gen = self._generator()
            object.__setattr__(self, "_gen", gen)
        return gen

    def __getstate__(self) -> Dict[str, Any]:
        # The RDKit generator is rebuilt on the other side of a pickle (worker processes).
        return {k: v for k, v in self.__dict__.items() if k != "_gen"}

    def __setstate__(self, state: Dict[str, Any]) -> None:
        for key, value in state.items():
            object.__setattr__(self, key, value)

    def bit_vector(self, mol: Any) -> Any:
        """RDKit ``ExplicitBitVect`` of ``mol``."""
        return self._cached_generator().GetFingerprint(mol)

    def bits(self, mol: Any) -> np.ndarray:
        """0/1 ``uint8`` array of length ``n_bits``."""
        return np.asarray(self._cached_generator().GetFingerprintAsNumPy(mol), dtype=np.uint8)

    def packed(self, mol: Any) -> np.ndarray:
        """Packed row (``packed_bytes`` ``uint8``) of ``mol``."""
        return pack_bits(self.bits(mol), self.stored_bits)

    def packed_many(self, mols: Iterable[Any]) -> np.ndarray:
        """Packed rows of several molecules, shape ``(n, packed_bytes)``."""
        rows = [self.bits(mol) for mol in mols]
        if not rows:
            return np.zeros((0, self.packed_bytes), dtype=np.uint8)
        return pack_bits(np.vstack(rows), self.stored_bits)

    def check_compatible(self, other: "FingerprintSpec") -> None:
        """Raises FingerprintMismatch unless ``other`` makes the same fingerprints as this one."""
        if type(other) is not type(self) or other.params() != self.params():
            raise FingerprintMismatch(
                f"fingerprint specification {other.describe()} does not match the store's {self.describe()}"
            )


def pack_bits(bits: np.ndarray, stored_bits: int) -> np.ndarray:
    """Packs 0/1 values (last axis = bits) into rows of ``stored_bits / 8`` bytes, zero-padded."""
    bits = np.asarray(bits, dtype=np.uint8)
    pad = stored_bits - bits.shape[-1]
    if pad < 0:
        raise FingerprintMismatch(f"fingerprint has {bits.shape[-1]} bits, the store holds {stored_bits}")
    if pad:
        widths = [(0, 0)] * (bits.ndim - 1) + [(0, pad)]
        bits = np.pad(bits, widths)
    return np.packbits(bits, axis=-1)


@dataclasses.dataclass(frozen=True)
class Morgan(FingerprintSpec):
    """Morgan (circular, ECFP-like) fingerprint of the given radius folded to ``n_bits``."""

    kind: ClassVar[str] = "morgan"
    radius: int = 2
    n_bits: int = 1024  # type: ignore[assignment]
    include_chirality: bool = False

    def __post_init__(self) -> None:
        super().__post_init__()
        if self.radius < 0:
            raise ValueError(f"Morgan: radius must not be negative, got {self.radius}")

    def _generator(self) -> Any:
        from rdkit.Chem import rdFingerprintGenerator

        return rdFingerprintGenerator.GetMorganGenerator(
            radius=self.radius, fpSize=self.n_bits, includeChirality=self.include_chirality
        )


@dataclasses.dataclass(frozen=True)
class RDKitPath(FingerprintSpec):
    """RDKit's path-based (Daylight-like) fingerprint, paths of ``min_path`` to ``max_path`` bonds."""

    kind: ClassVar[str] = "rdkit-path"
    max_path: int = 7
    n_bits: int = 2048  # type: ignore[assignment]
    min_path: int = 1
    use_hs: bool = True
    branched_paths: bool = True
    use_bond_order: bool = True

    def __post_init__(self) -> None:
        super().__post_init__()
        if not 1 <= self.min_path <= self.max_path:
            raise ValueError(f"RDKitPath: need 1 <= min_path <= max_path, got {self.min_path}, {self.max_path}")

    def _generator(self) -> Any:
        from rdkit.Chem import rdFingerprintGenerator

        return rdFingerprintGenerator.GetRDKitFPGenerator(
            minPath=self.min_path,
            maxPath=self.max_path,
            useHs=self.use_hs,
            branchedPaths=self.branched_paths,
            useBondOrder=self.use_bond_order,
            fpSize=self.n_bits,
        )


@dataclasses.dataclass(frozen=True)
class AtomPair(FingerprintSpec):
    """Atom-pair fingerprint folded to ``n_bits``."""

    kind: ClassVar[str] = "atom-pair"
    n_bits: int = 2048  # type: ignore[assignment]
    min_distance: int = 1
    max_distance: int = 30
    include_chirality: bool = False
    count_simulation: bool = True

    def __post_init__(self) -> None:
        super().__post_init__()
        if not 0 <= self.min_distance <= self.max_distance:
            raise ValueError(
                f"AtomPair: need 0 <= min_distance <= max_distance, got {self.min_distance}, {self.max_distance}"
            )

    def _generator(self) -> Any:
        from rdkit.Chem import rdFingerprintGenerator

        return rdFingerprintGenerator.GetAtomPairGenerator(
            minDistance=self.min_distance,
            maxDistance=self.max_distance,
            includeChirality=self.include_chirality,
            countSimulation=self.count_simulation,
            fpSize=self.n_bits,
        )


@dataclasses.dataclass(frozen=True)
class TopologicalTorsion(FingerprintSpec):
    """Topological-torsion fingerprint folded to ``n_bits``."""

    kind: ClassVar[str] = "topological-torsion"
    n_bits: int = 2048  # type: ignore[assignment]
    torsion_atom_count: int = 4
    include_chirality: bool = False
    count_simulation: bool = True

    def __post_init__(self) -> None:
        super().__post_init__()
        if self.torsion_atom_count < 2:
            raise ValueError(f"TopologicalTorsion: torsion_atom_count must be at least 2, got {self.torsion_atom_count}")

    def _generator(self) -> Any:
        from rdkit.Chem import rdFingerprintGenerator

        return rdFingerprintGenerator.GetTopologicalTorsionGenerator(
            includeChirality=self.include_chirality,
            torsionAtomCount=self.torsion_atom_count,
            countSimulation=self.count_simulation,
            fpSize=self.n_bits,
        )


class _MaccsGenerator:
    """Gives MACCS keys the generator interface the other specifications use."""

    def GetFingerprint(self, mol: Any) -> Any:  # noqa: N802 - RDKit's naming
        from rdkit.Chem import rdMolDescriptors

        return rdMolDescriptors.GetMACCSKeysFingerprint(mol)

    def GetFingerprintAsNumPy(self, mol: Any) -> np.ndarray:  # noqa: N802
        fp = self.GetFingerprint(mol)
        out = np.zeros(fp.GetNumBits(), dtype=np.uint8)
        out[list(fp.GetOnBits())] = 1
        return out


@dataclasses.dataclass(frozen=True)
class MACCS(FingerprintSpec):
    """The 167 MACCS structural keys, stored padded with zero bits to 192 bits."""

    kind: ClassVar[str] = "maccs"

    @property
    def n_bits(self) -> int:
        return 167

    def params(self) -> Dict[str, Any]:
        return {}

    def _generator(self) -> Any:
        return _MaccsGenerator()


class _PatternGenerator:
    """Gives RDKit's pattern fingerprint the generator interface the other specifications use."""

    def __init__(self, n_bits: int) -> None:
        self.n_bits = n_bits

    def GetFingerprint(self, mol: Any) -> Any:  # noqa: N802 - RDKit's naming
        from rdkit import Chem

        return Chem.PatternFingerprint(mol, fpSize=self.n_bits)

    def GetFingerprintAsNumPy(self, mol: Any) -> np.ndarray:  # noqa: N802
        text = self.GetFingerprint(mol).ToBitString().encode("ascii")
        return np.frombuffer(text, dtype=np.uint8) - ord("0")


@dataclasses.dataclass(frozen=True)
class Pattern(FingerprintSpec):
    """RDKit's pattern fingerprint (``Chem.PatternFingerprint``), made for substructure screening:
    a molecule that contains a query as a substructure has every bit of the query's pattern
    fingerprint. Stores built with it answer :meth:`kelvaro.Database.substructure`."""

    kind: ClassVar[str] = "pattern"
    n_bits: int = 2048  # type: ignore[assignment]

    def _generator(self) -> Any:
        return _PatternGenerator(self.n_bits)


def spec_from_json(text: str) -> Optional[FingerprintSpec]:
    """The specification recorded in a store's ``fp_params``.

    Returns None when the text was not written by this package (a store made with the
    low-level module keeps whatever text its author chose); raises KelvaroError when the text
    claims to be ours but does not follow the schema.
    """
    try:
        data = json.loads(text)
    except (TypeError, ValueError):
        return None
    if not isinstance(data, Mapping) or data.get("format") != SPEC_FORMAT:
        return None
    return _spec_from_mapping(data)


def _spec_from_mapping(data: Mapping[str, Any]) -> FingerprintSpec:
    def bad(why: str) -> KelvaroError:
        return KelvaroError(f"the store's fingerprint specification is malformed: {why}")

    required: Dict[str, type] = {"version": int, "type": str, "params": dict, "n_bits": int, "stored_bits": int}
    for key, typ in required.items():
        if key not in data:
            raise bad(f"missing key {key!r}")
        if not isinstance(data[key], typ) or isinstance(data[key], bool):
            raise bad(f"{key!r} must be of type {typ.__name__}, got {data[key]!r}")
    if data["version"] > _SPEC_VERSION:
        raise bad(f"version {data['version']} is newer than this package understands ({_SPEC_VERSION})")
    cls = FingerprintSpec._registry.get(data["type"])
    if cls is None:
        known = ", ".join(sorted(FingerprintSpec._registry))
        raise bad(f"unknown fingerprint type {data['type']!r} (known: {known})")
    names = {f.name for f in dataclasses.fields(cls)}
    unknown = set(data["params"]) - names
    if unknown:
        raise bad(f"unknown parameters {sorted(unknown)} for type {data['type']!r}")
    try:
        spec = cls(**data["params"])
    except (TypeError, ValueError) as exc:
        raise bad(str(exc)) from None
    if spec.n_bits != data["n_bits"] or spec.stored_bits != data["stored_bits"]:
        raise bad(f"bit counts {data['n_bits']}/{data['stored_bits']} disagree with {spec.describe()}")
    return spec


def recorded_versions(text: str) -> Dict[str, str]:
    """RDKit and kelvaro versions recorded with a specification (empty for foreign text)."""
    try:
        data = json.loads(text)
    except (TypeError, ValueError):
        return {}
    if not isinstance(data, Mapping):
        return {}
    return {k: str(data[k]) for k in ("rdkit", "kelvaro") if k in data}


ALL_SPECS: List[Type[FingerprintSpec]] = [Morgan, RDKitPath, AtomPair, TopologicalTorsion, MACCS, Pattern]
