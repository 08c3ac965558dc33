"""Substructure search on collections of pattern fingerprints: the index screens, RDKit verifies.

A molecule that contains the query as a substructure has every bit of the query's pattern
fingerprint (RDKit's ``Chem.PatternFingerprint``, made for query molecules as RDKit makes it:
query atoms and bonds only set the bits of the generic patterns they match). The screen is the
similarity search Tversky(alpha=1, beta=0) at threshold 1.0, whose score reaches 1 exactly when
a target holds every query bit; the index then skips the bins below the query's popcount and
the clusters whose OR fingerprint lacks a query bit. Each candidate's stored SMILES is then
parsed (with sanitization, as ``Chem.MolFromSmiles`` does) and matched with RDKit's substructure
match, in blocks, by RDKit's own threads (``SubstructLibrary.GetMatches`` releases the
interpreter lock), so the hits are exactly those of ``HasSubstructMatch`` over every stored
molecule.
"""

from __future__ import annotations

import csv
import io
import json
import threading
import time
from typing import Any, Callable, Dict, Iterator, List, NamedTuple, Optional, Sequence, TextIO, Tuple

import numpy as np

from .arguments import Metric, check_threads
from .errors import KelvaroError
from .fingerprints import FingerprintSpec, Pattern
from .results import csv_cells

__all__ = ["QUERY_FORMATS", "SCREEN", "SubstructureHit", "SubstructureHits", "StructureCache", "query_molecule", "check_pattern_spec",
           "verify", "check_max_hits", "check_timeout"]

#: The screen: a target reaches Tversky(1, 0) = c / Q = 1 exactly when it holds every query bit.
SCREEN = Metric("tversky", 1.0, 0.0)

#: Candidates verified per block: the first block is small so that the first hits come quickly.
_FIRST_BLOCK = 256
_LARGEST_BLOCK = 8192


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


class StructureCache:
    """Stored SMILES by id, read from a store's molecule table once, in blocks (see
    ``_core.read_structures``), and kept while the collection is open."""

    def __init__(self, read: Callable[[], Tuple[List[str], List[str]]]) -> None:
        self._read = read
        self._smiles: Optional[Dict[str, str]] = None
        self._lock = threading.Lock()

    def __call__(self, ids: Sequence[str]) -> List[str]:
        table = self._smiles
        if table is None:
            with self._lock:
                if self._smiles is None:
                    ids_read, smiles = self._read()
                    self._smiles = dict(zip(ids_read, smiles))
                table = self._smiles
        return [table.get(i, "") for i in ids]

    def __len__(self) -> int:
        return len(self._smiles) if self._smiles is not None else 0


class Progress:
    """What a verification did so far."""

    def __init__(self) -> None:
        self.verified = 0
        self.complete = True


def verify(candidates: Sequence[str], structures: Callable[[Sequence[str]], List[str]], mol: Any, *,
           chirality: bool, max_hits: Optional[int], deadline: Optional[float], threads: Optional[int],
           progress: Progress) -> Iterator[SubstructureHit]:
    """The candidates that contain ``mol``, in candidate order, as they are verified: blocks of
    candidates parsed and matched by RDKit's threads (``threads`` of them, default one per
    core) without the interpreter lock. Stops after ``max_hits`` hits or at ``deadline`` (a
    ``time.monotonic()`` value), leaving ``progress.complete`` False when candidates are left."""
    from rdkit.Chem import rdSubstructLibrary

    n_threads = check_threads(threads) or -1
    found = 0
    start = 0
    block = _FIRST_BLOCK
    while start < len(candidates):
        if (deadline is not None and time.monotonic() >= deadline) or (max_hits is not None and found >= max_hits):
            progress.complete = False
            return
        ids = candidates[start:start + block]
        smiles = structures(ids)
        holder = rdSubstructLibrary.CachedSmilesMolHolder()
        for smi in smiles:
            holder.AddSmiles(smi)
        library = rdSubstructLibrary.SubstructLibrary(holder)
        # Every match of the block, in order: with several threads and a smaller maxResults,
        # which of them come back would depend on the threads' timing.
        matched = sorted(library.GetMatches(mol, recursionPossible=True, useChirality=chirality,
                                            useQueryQueryMatches=False, numThreads=n_threads,
                                            maxResults=len(ids)))
        progress.verified += len(ids)
        start += len(ids)
        for index in matched:
            if max_hits is not None and found >= max_hits:
                progress.complete = False
                return
            found += 1
            yield SubstructureHit(ids[index], smiles[index])
        block = min(block * 2, _LARGEST_BLOCK)
