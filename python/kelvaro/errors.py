"""Exceptions raised by the kelvaro package."""

from __future__ import annotations

from typing import Optional

__all__ = [
    "KelvaroError", "FingerprintMismatch", "NotClusteredError", "RecordRejectedError", "InvalidStructureError",
    "InputRejectedError", "ShardError", "UnknownIdError",
]


class KelvaroError(Exception):
    """Base class of the errors raised by the kelvaro package itself."""


class FingerprintMismatch(KelvaroError, ValueError):
    """A fingerprint (or a fingerprint specification) does not match the one a store records.

    Raised instead of searching when a query has another bit count or comes from another
    fingerprint type than the store's, so that a mismatch never passes as "no hit".
    """


class NotClusteredError(KelvaroError, RuntimeError):
    """The store holds fingerprints that were never clustered, so a search would miss them."""


class RecordRejectedError(KelvaroError, ValueError):
    """An input record could not be stored while writing with errors="strict": an id the store
    holds already (append), an id the store does not hold (update without adding), a data value
    that does not fit its column, or (InvalidStructureError) a structure or id that cannot be
    stored at all."""


class InvalidStructureError(RecordRejectedError):
    """A structure could not be read or fingerprinted, or its id cannot be stored (none, or too
    long), while writing with errors="strict"."""


class InputRejectedError(KelvaroError, ValueError):
    """A write stored too little of its input to be taken as done: no molecule at all, or more
    than the allowed share of the records was rejected. Nothing of the write is published."""


class ShardError(KelvaroError, RuntimeError):
    """A shard could not be built, opened or searched; the message names the shard."""

    def __init__(self, message: str, shard: Optional[int] = None, path: Optional[str] = None) -> None:
        super().__init__(message)
        self.shard = shard
        self.path = path


class UnknownIdError(KelvaroError, KeyError):
    """A molecule id that the collection does not hold (a query by stored id)."""

    def __init__(self, message: str, ids: Optional[list] = None) -> None:
        super().__init__(message)
        self.ids = list(ids or [])

    @classmethod
    def naming(cls, where: str, missing: list, then: str = "") -> "UnknownIdError":
        """The error for the ``missing`` ids of the collection at ``where`` (the first few named);
        ``then`` says what followed ("nothing was deleted")."""
        shown = ", ".join(repr(m) for m in missing[:5]) + (", ..." if len(missing) > 5 else "")
        count = f" ({len(missing)} unknown)" if len(missing) > 1 else ""
        return cls(f"{where!r} holds no molecule with the id {shown}{count}" + (f"; {then}" if then else ""), missing)

    def __str__(self) -> str:  # KeyError would show the message in quotes
        return str(self.args[0])
