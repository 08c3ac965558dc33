"""Substructure search on collections of pattern fingerprints: the index screens, RDKit verifies.

A molecule that contains the query as a substructure has every bit of the query's pattern
fingerprint (RDKit's ``Chem.PatternFingerprint``, made for query molecules as RDKit makes it:
query atoms and bonds only set the bits of the generic patterns they match). The screen is the
similarity search Tversky(alpha=1, beta=0) at threshold 1.0, whose score reaches 1 exactly when
a target holds every query bit; the index then skips the bins below the query's popcount and
the clusters whose OR fingerprint lacks a query bit. Each candidate is then matched with RDKit's
substructure match, in blocks, by RDKit's own threads (``SubstructLibrary.GetMatches`` releases
the interpreter lock), so the hits are exactly those of ``HasSubstructMatch`` over every stored
molecule parsed by ``Chem.MolFromSmiles``.

A candidate's molecule comes from the store's molecule file (``<store>.molecules``, written by
:func:`write_molecules` when a pattern store is built): RDKit's binary form of the molecule that
``Chem.MolFromSmiles`` made of the stored SMILES, which RDKit reads several times faster than it
parses and sanitizes a SMILES. A row of that file is used only when its SMILES equals the
store's SMILES of that id and the file was written by the RDKit version in use, so a file left
behind by later changes of the store (or by another RDKit) costs speed, never a hit: the other
candidates' SMILES are parsed with sanitization.
"""

from __future__ import annotations

import concurrent.futures as cf
import csv
import io
import json
import logging
import os
import threading
import time
import uuid
from typing import Any, Callable, Dict, Iterator, List, NamedTuple, Optional, Sequence, TextIO, Tuple

import numpy as np

from . import _core
from .arguments import Metric, check_threads
from .errors import KelvaroError
from .fingerprints import FingerprintSpec, Pattern
from .results import csv_cells

__all__ = ["QUERY_FORMATS", "SCREEN", "SubstructureHit", "SubstructureHits", "StructureCache", "query_molecule", "check_pattern_spec",
           "verify", "check_max_hits", "check_timeout", "molecules_path", "write_molecules", "read_molecules"]

logger = logging.getLogger("kelvaro")

#: The screen: a target reaches Tversky(1, 0) = c / Q = 1 exactly when it holds every query bit.
SCREEN = Metric("tversky", 1.0, 0.0)

#: Candidates verified per block: the first block is small so that the first hits come quickly.
_FIRST_BLOCK = 256
_LARGEST_BLOCK = 8192

#: The molecule file beside a store: its name is the store's with this suffix.
MOLECULES_SUFFIX = ".molecules"
_MOLECULES_FORMAT = "kelvaro-molecules"
_MOLECULES_VERSION = 1
#: SMILES handed to one worker process at a time when the molecule file is written.
_WRITE_CHUNK = 2000


class SubstructureHit(NamedTuple):
    """A molecule that contains the query: its id and stored SMILES."""

    id: str
    smiles: str


class SubstructureHits(Sequence[SubstructureHit]):
    """The hits of one substructure search, in id order, and what the search did: ``molecules``
    searched, ``candidates`` that passed the screen, ``verified`` of them, ``complete`` (False
    when ``max_hits`` or the time limit stopped the verification early) and ``seconds``."""

    def __init__(self, hits: List[SubstructureHit], *, molecules: int, candidates: int, verified: int,
                 complete: bool, seconds: float, query: str) -> None:
        self.hits = hits
        self.molecules = molecules
        self.candidates = candidates
        self.verified = verified
        self.complete = complete
        self.seconds = seconds
        self.query = query

    @property
    def ids(self) -> List[str]:
        return [h.id for h in self.hits]

    @property
    def screen_out_rate(self) -> float:
        """The share of the molecules the screen ruled out."""
        return 1.0 - self.candidates / self.molecules if self.molecules else 1.0

    def __len__(self) -> int:
        return len(self.hits)

    def __getitem__(self, index: Any) -> Any:
        return self.hits[index]

    def __iter__(self) -> Iterator[SubstructureHit]:
        return iter(self.hits)

    def __repr__(self) -> str:
        return (f"SubstructureHits(n={len(self)}, candidates={self.candidates}, molecules={self.molecules}, "
                f"complete={self.complete})")

    def to_records(self) -> List[Dict[str, Any]]:
        return [{"id": h.id, "smiles": h.smiles} for h in self.hits]

    def to_csv(self, handle: Optional[TextIO] = None, *, format: str = "csv", raw: bool = False) -> Optional[str]:
        """Writes the hits as CSV, TSV (columns id, smiles) or JSON lines; returns the text when
        no open file is given. CSV and TSV cells a spreadsheet would run as formulas get a leading
        single quote (:func:`kelvaro.results.spreadsheet_safe`) unless ``raw``."""
        if format not in ("csv", "tsv", "jsonl"):
            raise ValueError(f"unknown output format {format!r}; use csv, tsv or jsonl")
        out = handle if handle is not None else io.StringIO()
        if format == "jsonl":
            for record in self.to_records():
                out.write(json.dumps(record, ensure_ascii=False) + "\n")
        else:
            writer = csv.writer(out, delimiter="," if format == "csv" else "\t", lineterminator="\n")
            writer.writerow(["id", "smiles"])
            writer.writerows(csv_cells([h.id, h.smiles], raw) for h in self.hits)
        return out.getvalue() if handle is None else None


def check_pattern_spec(spec: Optional[FingerprintSpec], where: str) -> Pattern:
    """The collection's pattern specification; KelvaroError saying how to build one otherwise."""
    if isinstance(spec, Pattern):
        return spec
    held = spec.describe() if spec is not None else "fingerprints of unknown kind"
    raise KelvaroError(
        f"{where} holds {held}; substructure search needs pattern fingerprints: build a store with "
        "kelvaro.build(path, source, kelvaro.Pattern()) (command line: kelvaro build PATH SOURCE --fp pattern)"
    )


def check_max_hits(max_hits: Any) -> Optional[int]:
    """None (every hit) or a whole number of at least 1."""
    if max_hits is None:
        return None
    if isinstance(max_hits, bool) or not isinstance(max_hits, int) or max_hits < 1:
        raise ValueError(f"max_hits must be a whole number of at least 1 or None, got {max_hits!r}")
    return max_hits


def check_timeout(timeout: Any) -> Optional[float]:
    """None (no limit) or a number of seconds above 0."""
    if timeout is None:
        return None
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)) or not timeout > 0:
        raise ValueError(f"timeout must be a number of seconds above 0 or None, got {timeout!r}")
    return float(timeout)


#: How a text query is read: as SMARTS (every SMILES is one, with SMARTS's meaning: "[nH]" needs
#: the hydrogen, "C" an aliphatic carbon), or as a SMILES molecule (RDKit's rules for molecule
#: queries; its pattern fingerprint also hashes atom and bond types, so the screen is tighter).
QUERY_FORMATS = ("smarts", "smiles")


def query_molecule(query: Any, query_format: str = "smarts") -> Tuple[Any, str]:
    """The RDKit query molecule of a SMARTS or SMILES text (``query_format``) or of an RDKit
    molecule, prepared as RDKit prepares query molecules (property cache without strict checks,
    ring membership), and its text."""
    from rdkit import Chem

    if query_format not in QUERY_FORMATS:
        raise ValueError(f"query_format must be one of {', '.join(QUERY_FORMATS)}, got {query_format!r}")
    if isinstance(query, Chem.Mol):
        mol = Chem.Mol(query)
        text = Chem.MolToSmarts(mol)
    elif isinstance(query, str):
        text = query.strip()
        if not text:
            raise ValueError("the substructure query is empty")
        mol = Chem.MolFromSmarts(text) if query_format == "smarts" else Chem.MolFromSmiles(text)
        if mol is None:
            raise ValueError(f"RDKit cannot read {query!r} as {query_format.upper()}")
    else:
        raise TypeError(f"a substructure query is a SMARTS or SMILES text or an RDKit molecule, got {query!r}")
    if mol.GetNumAtoms() == 0:
        raise ValueError("the substructure query has no atoms")
    mol.UpdatePropertyCache(strict=False)
    Chem.FastFindRings(mol)
    return mol, text


def query_row(spec: Pattern, mol: Any) -> np.ndarray:
    """The packed pattern fingerprint of a prepared query molecule."""
    row = spec.packed(mol)
    if not row.any():
        raise KelvaroError("the query's pattern fingerprint is empty, so the index cannot screen for it")
    return row


def molecules_path(store_path: "os.PathLike[str] | str") -> str:
    """The molecule file of the store at ``store_path``."""
    return os.fspath(store_path) + MOLECULES_SUFFIX


def _binary_molecules(smiles: List[str]) -> List[bytes]:
    """RDKit's binary form of ``Chem.MolFromSmiles`` of each SMILES (empty for one it cannot parse)."""
    from rdkit import Chem, RDLogger

    RDLogger.DisableLog("rdApp.*")
    out = []
    for smi in smiles:
        mol = Chem.MolFromSmiles(smi)
        out.append(mol.ToBinary() if mol is not None else b"")
    return out


def _joined(parts: Sequence[bytes]) -> Tuple[np.ndarray, np.ndarray]:
    """Byte strings as one uint8 array and the end offset of each."""
    ends = np.cumsum(np.fromiter((len(p) for p in parts), dtype=np.int64, count=len(parts)), dtype=np.int64)
    return np.frombuffer(b"".join(parts), dtype=np.uint8), ends


def write_molecules(store_path: "os.PathLike[str] | str", *, workers: Optional[int] = None) -> str:
    """Writes the molecule file of a store (see the module's description): each stored SMILES
    with RDKit's binary form of ``Chem.MolFromSmiles`` of it, in the store's row order, parsed by
    ``workers`` processes (default one per core; 0 or 1: in this process). Replaces an older file
    in one rename; returns its path."""
    import h5py
    import rdkit

    path = molecules_path(store_path)
    ids, smiles = _core.read_structures_of(os.fspath(store_path))
    chunks = [smiles[k:k + _WRITE_CHUNK] for k in range(0, len(smiles), _WRITE_CHUNK)]
    n_workers = (os.cpu_count() or 1) if workers is None else workers
    if n_workers > 1 and len(chunks) > 1:
        with cf.ProcessPoolExecutor(max_workers=min(n_workers, len(chunks))) as pool:
            binaries = [b for part in pool.map(_binary_molecules, chunks) for b in part]
    else:
        binaries = [b for chunk in chunks for b in _binary_molecules(chunk)]
    folder = os.path.dirname(os.path.abspath(path))
    temporary = os.path.join(folder, f".{os.path.basename(path)}.{uuid.uuid4().hex}.tmp")
    try:
        with h5py.File(temporary, "w") as handle:
            handle.attrs["format"] = _MOLECULES_FORMAT
            handle.attrs["version"] = _MOLECULES_VERSION
            handle.attrs["rdkit"] = rdkit.__version__
            handle.attrs["rows"] = len(ids)
            for name, values in (("ids", [i.encode("utf-8") for i in ids]),
                                 ("smiles", [smi.encode("utf-8") for smi in smiles]), ("binary", binaries)):
                data, ends = _joined(values)
                handle.create_dataset(f"{name}_bytes", data=data)
                handle.create_dataset(f"{name}_ends", data=ends)
            handle.flush()
        with open(temporary, "rb") as f:
            os.fsync(f.fileno())
        os.replace(temporary, path)
    except BaseException:
        if os.path.exists(temporary):
            os.remove(temporary)
        raise
    return path


class BinaryMolecules:
    """The usable rows of a molecule file: RDKit's binary form of a molecule by the store's row
    of its id. ``rows`` maps a store row to the file's row where they differ (None: the file's
    rows are the store's, all of them usable but the empty ones)."""

    def __init__(self, data: np.ndarray, ends: np.ndarray, rows: Optional[Dict[int, int]]) -> None:
        # Python bytes and lists: a candidate's slice costs a fraction of a NumPy one.
        self._data = data.tobytes()
        self._ends: List[int] = ends.tolist()
        self._starts: List[int] = [0] + self._ends[:-1]
        self._rows = rows
        self.count = sum(1 for a, b in zip(self._starts, self._ends) if b > a) if rows is None else len(rows)

    def __len__(self) -> int:
        return self.count

    def get(self, store_row: int) -> Optional[bytes]:
        row = store_row if self._rows is None else self._rows.get(store_row)
        if row is None or row >= len(self._ends):
            return None
        start, end = self._starts[row], self._ends[row]
        return self._data[start:end] if end > start else None


def _split(data: np.ndarray, ends: np.ndarray) -> List[str]:
    whole = data.tobytes()
    return [whole[a:b].decode("utf-8") for a, b in zip([0] + ends[:-1].tolist(), ends.tolist())]


def _same_texts(texts: Sequence[str], data: np.ndarray, ends: np.ndarray) -> bool:
    """Whether the joined bytes and end offsets are those of ``texts``."""
    if len(texts) != len(ends):
        return False
    encoded = [t.encode("utf-8") for t in texts]
    joined, own_ends = _joined(encoded)
    return bool(np.array_equal(own_ends, ends)) and joined.tobytes() == data.tobytes()


def read_molecules(store_path: "os.PathLike[str] | str", ids: Sequence[str], smiles: Sequence[str]) -> Optional[BinaryMolecules]:
    """The rows of the store's molecule file whose id and SMILES equal a stored (``ids``,
    ``smiles``) pair, by store row; None when there is no such file, it is not one this code
    reads, or it was written by another RDKit version (whose molecules could differ from the
    ones parsing gives)."""
    import h5py
    import rdkit

    path = molecules_path(store_path)
    if not os.path.exists(path):
        return None
    try:
        with h5py.File(path, "r") as handle:
            if (handle.attrs.get("format") != _MOLECULES_FORMAT or handle.attrs.get("version") != _MOLECULES_VERSION
                    or handle.attrs.get("rdkit") != rdkit.__version__):
                logger.info("%s was not written by this kelvaro and RDKit %s; the stored SMILES are parsed",
                            path, rdkit.__version__)
                return None
            parts = {name: (handle[f"{name}_bytes"][:], handle[f"{name}_ends"][:].astype(np.int64))
                     for name in ("ids", "smiles", "binary")}
    except (OSError, KeyError, ValueError) as exc:
        logger.warning("cannot read %s (%s); the stored SMILES are parsed", path, exc)
        return None
    data, ends = parts["binary"]
    rows_in_file = len(parts["ids"][1])
    if (not rows_in_file == len(parts["smiles"][1]) == len(ends) or (len(ends) and ends[-1] != len(data))
            or np.any(np.diff(ends, prepend=0) < 0)):
        logger.warning("%s is damaged; the stored SMILES are parsed", path)
        return None
    # The file as the build wrote it: its rows are the store's.
    if _same_texts(ids, *parts["ids"]) and _same_texts(smiles, *parts["smiles"]):
        return BinaryMolecules(data, ends, None)
    stored = {mol_id: (row, smi) for row, (mol_id, smi) in enumerate(zip(ids, smiles))}
    lengths = np.diff(ends, prepend=0)
    rows: Dict[int, int] = {}
    for row, (mol_id, smi) in enumerate(zip(_split(*parts["ids"]), _split(*parts["smiles"]))):
        held = stored.get(mol_id)
        if held is not None and held[1] == smi and lengths[row] > 0:
            rows[held[0]] = row
    return BinaryMolecules(data, ends, rows)


class StructureCache:
    """Stored SMILES by id, read from a store's molecule table once, in blocks (see
    ``_core.read_structures``), and kept while the collection is open; with ``store_path``, also
    the usable rows of the store's molecule file (:func:`read_molecules`)."""

    def __init__(self, read: Callable[[], Tuple[List[str], List[str]]],
                 store_path: "os.PathLike[str] | str | None" = None) -> None:
        self._read = read
        self._store_path = store_path
        self._rows: Optional[Dict[str, int]] = None
        self._smiles: List[str] = []
        self._binary: Optional[BinaryMolecules] = None
        self._lock = threading.Lock()

    def _load(self) -> Dict[str, int]:
        rows = self._rows
        if rows is None:
            with self._lock:
                if self._rows is None:
                    ids_read, smiles = self._read()
                    if self._store_path is not None:
                        self._binary = read_molecules(self._store_path, ids_read, smiles)
                    self._smiles = list(smiles)
                    self._rows = {mol_id: row for row, mol_id in enumerate(ids_read)}
                rows = self._rows
        return rows

    def __call__(self, ids: Sequence[str]) -> List[str]:
        rows = self._load()
        smiles = self._smiles
        out = []
        for mol_id in ids:
            row = rows.get(mol_id)
            out.append(smiles[row] if row is not None else "")
        return out

    def binary(self, ids: Sequence[str]) -> List[Optional[bytes]]:
        """RDKit's binary form of each id's molecule, None where the molecule file has none."""
        rows = self._load()
        binary = self._binary
        if binary is None:
            return [None] * len(ids)
        out: List[Optional[bytes]] = []
        for mol_id in ids:
            row = rows.get(mol_id)
            out.append(binary.get(row) if row is not None else None)
        return out

    @property
    def binary_rows(self) -> int:
        """The rows of the molecule file in use."""
        self._load()
        return len(self._binary) if self._binary is not None else 0

    def __len__(self) -> int:
        return len(self._rows) if self._rows is not None else 0


class Progress:
    """What a verification did so far."""

    def __init__(self) -> None:
        self.verified = 0
        self.complete = True


def _matches(holder: Any, mol: Any, count: int, chirality: bool, n_threads: int) -> List[int]:
    """Every match of the holder's molecules, in order: with several threads and a smaller
    maxResults, which of them come back would depend on the threads' timing."""
    from rdkit.Chem import rdSubstructLibrary

    library = rdSubstructLibrary.SubstructLibrary(holder)
    return sorted(library.GetMatches(mol, recursionPossible=True, useChirality=chirality,
                                     useQueryQueryMatches=False, numThreads=n_threads, maxResults=count))


def verify(candidates: Sequence[str], structures: Callable[[Sequence[str]], List[str]], mol: Any, *,
           chirality: bool, max_hits: Optional[int], deadline: Optional[float], threads: Optional[int],
           progress: Progress) -> Iterator[SubstructureHit]:
    """The candidates that contain ``mol``, in candidate order, as they are verified: blocks of
    candidates read (from the molecule file where ``structures`` has a ``binary`` lookup and a
    row for them, else by parsing their SMILES with sanitization) and matched by RDKit's threads
    (``threads`` of them, default one per core) without the interpreter lock. Stops after
    ``max_hits`` hits or at ``deadline`` (a ``time.monotonic()`` value), leaving
    ``progress.complete`` False when candidates are left."""
    from rdkit.Chem import rdSubstructLibrary

    n_threads = check_threads(threads) or -1
    binary_of = getattr(structures, "binary", None)
    found = 0
    start = 0
    block = _FIRST_BLOCK
    while start < len(candidates):
        if (deadline is not None and time.monotonic() >= deadline) or (max_hits is not None and found >= max_hits):
            progress.complete = False
            return
        ids = candidates[start:start + block]
        smiles = structures(ids)
        binaries = binary_of(ids) if binary_of is not None else [None] * len(ids)
        read = rdSubstructLibrary.CachedMolHolder()
        parsed = rdSubstructLibrary.CachedSmilesMolHolder()
        read_at: List[int] = []
        parsed_at: List[int] = []
        for k, (smi, binary) in enumerate(zip(smiles, binaries)):
            if binary is not None:
                read.AddBinary(binary)
                read_at.append(k)
            else:
                parsed.AddSmiles(smi)
                parsed_at.append(k)
        matched: List[int] = []
        if read_at:
            matched += [read_at[i] for i in _matches(read, mol, len(read_at), chirality, n_threads)]
        if parsed_at:
            matched += [parsed_at[i] for i in _matches(parsed, mol, len(parsed_at), chirality, n_threads)]
        matched.sort()
        progress.verified += len(ids)
        start += len(ids)
        for index in matched:
            if max_hits is not None and found >= max_hits:
                progress.complete = False
                return
            found += 1
            yield SubstructureHit(ids[index], smiles[index])
        block = min(block * 2, _LARGEST_BLOCK)
