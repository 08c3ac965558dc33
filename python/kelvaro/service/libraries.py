"""The libraries a service answers for: stores or sharded folders, each opened once under a name.

Requests choose a library by name only; the paths are those given on the command line.
"""

from __future__ import annotations

import json
import os
import re
import threading
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Dict, Iterator, List, Mapping, Optional, Sequence, Tuple, Union

import kelvaro

__all__ = ["Library", "Libraries", "parse_library_argument", "NAME_PATTERN"]

#: What a library name may be: it appears in URLs, so letters, digits, '.', '_' and '-'.
NAME_PATTERN = re.compile(r"[A-Za-z0-9][A-Za-z0-9._-]{0,63}")

#: Similarity measures a library answers for.
METRICS = ("tanimoto", "dice", "tversky")


def parse_library_argument(text: str) -> Tuple[str, str]:
    """(name, path) of a command-line argument: ``PATH`` (named by its file stem) or ``NAME=PATH``."""
    name, sep, rest = text.partition("=")
    if sep and NAME_PATTERN.fullmatch(name) and not os.path.exists(text):
        path = rest
    else:
        path = text
        name = Path(text.rstrip("/\\")).stem
    if not path:
        raise ValueError(f"no path in the library argument {text!r}")
    if not NAME_PATTERN.fullmatch(name):
        raise ValueError(
            f"{name!r} cannot name a library (letters, digits, '.', '_' and '-', at most 64); "
            f"choose one with NAME=PATH"
        )
    return name, path


@dataclass
class Library:
    """One opened store or sharded folder and what the service tells about it."""

    name: str
    path: str
    db: Any  # kelvaro.Database or kelvaro.ShardedDatabase: only their shared public API is used
    facts: Dict[str, Any]
    # A Dask client is driven by one search at a time; local stores and shards take many.
    serial: Optional[threading.Lock] = field(default=None, repr=False)

    @property
    def fields(self) -> List[str]:
        """The kept data fields every hit carries, in order."""
        return [name for name, _ in self.db.columns]

    @property
    def sharded(self) -> bool:
        return "shards" in self.facts

    def describe(self) -> Dict[str, Any]:
        """Public facts: never the path on the server."""
        facts = self.facts
        try:
            fp_params: Any = json.loads(facts.get("fp_params") or "null")
        except ValueError:
            fp_params = facts.get("fp_params")
        return {
            "name": self.name,
            "kind": "sharded" if self.sharded else "store",
            "molecules": facts["molecules"],
            "fingerprint": facts.get("fingerprint"),
            "fp_params": fp_params,
            "stored_bits": facts.get("stored_bits"),
            "clustering": {"threshold": facts.get("cluster_threshold"), "clustered": facts.get("clustered")},
            "shards": facts.get("shards", 1),
            "molecules_per_shard": facts.get("molecules_per_shard", [facts["molecules"]]),
            "file_size": facts.get("file_size"),
            "built_with_rdkit": facts.get("built_with_rdkit"),
            "built_with_kelvaro": facts.get("built_with_kelvaro"),
            "metrics": list(METRICS),
            "data_fields": self.fields,
        }


def open_library(name: str, path: str, *, mode: Optional[str] = None, threads: Optional[int] = None,
                 scheduler: Any = None) -> Library:
    """Opens ``path`` for searching (a folder on the Dask cluster ``scheduler`` when given) and
    loads it: the first request is then as fast as the next."""
    folder = os.path.isdir(path)
    if not folder and not os.path.isfile(path):
        raise FileNotFoundError(f"library {name!r}: no store file or sharded folder at {path!r}")
    client = scheduler if folder else None
    db = kelvaro.open(path, mode, threads=threads, client=client)
    try:
        facts = db.describe()
        if not facts.get("clustered", True):
            raise kelvaro.NotClusteredError(
                f"library {name!r} ({path}) holds fingerprints that are not clustered, so searches would miss "
                f"them; run: kelvaro recluster {path}"
            )
        # Opens every shard's engine and loads RDKit's fingerprint code before the first request.
        db.top_k("C" if facts.get("fingerprint") else bytes(int(facts["stored_bits"]) // 8), k=1)
        db.smiles([])  # builds a store's id-to-row map before requests share it
    except BaseException:
        db.close()
        raise
    return Library(name, os.path.abspath(path), db, facts, threading.Lock() if client is not None else None)


class Libraries(Mapping[str, Library]):
    """The named libraries of a service, opened together and closed together."""

    def __init__(self, libraries: Sequence[Library]) -> None:
        self._by_name: Dict[str, Library] = {}
        for library in libraries:
            if library.name in self._by_name:
                raise ValueError(f"two libraries are named {library.name!r}; name them with NAME=PATH")
            self._by_name[library.name] = library

    @classmethod
    def open(cls, arguments: Sequence[Union[str, Tuple[str, str]]], *, mode: Optional[str] = None,
             threads: Optional[int] = None, scheduler: Any = None) -> "Libraries":
        """Opens each ``PATH``, ``NAME=PATH`` or (name, path) pair; closes what it opened if one fails."""
        pairs = [parse_library_argument(a) if isinstance(a, str) else a for a in arguments]
        names = [name for name, _ in pairs]
        twice = sorted({n for n in names if names.count(n) > 1})
        if twice:
            raise ValueError(f"two libraries are named {twice[0]!r}; name them with NAME=PATH")
        opened: List[Library] = []
        try:
            for name, path in pairs:
                opened.append(open_library(name, path, mode=mode, threads=threads, scheduler=scheduler))
        except BaseException:
            for library in opened:
                library.db.close()
            raise
        return cls(opened)

    def __getitem__(self, name: str) -> Library:
        return self._by_name[name]

    def __iter__(self) -> Iterator[str]:
        return iter(self._by_name)

    def __len__(self) -> int:
        return len(self._by_name)

    def close(self) -> None:
        for library in self._by_name.values():
            library.db.close()
