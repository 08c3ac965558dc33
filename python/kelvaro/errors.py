"""Exceptions raised by the kelvaro package."""

from __future__ import annotations

from typing import Optional

__all__ = ["KelvaroError", "FingerprintMismatch", "NotClusteredError", "InvalidStructureError", "ShardError",
           "UnknownIdError"]


class KelvaroError(Exception):
    """Base class of the errors raised by the kelvaro package itself."""


class FingerprintMismatch(KelvaroError, ValueError):
    """A fingerprint (or a fingerprint specification) does not match the one a store records.

    Raised instead of searching when a query has another bit count or comes from another
    fingerprint type than the store's, so that a mismatch never passes as "no hit".
    """


class NotClusteredError(KelvaroError, RuntimeError):
    """The store holds fingerprints that were never clustered, so a search would miss them."""


class InvalidStructureError(KelvaroError, ValueError):
    """A structure could not be read or fingerprinted while building with errors="strict"."""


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
