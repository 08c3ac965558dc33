"""Exceptions raised by the kelvaro package."""

from __future__ import annotations

from typing import Optional

__all__ = ["KelvaroError", "FingerprintMismatch", "NotClusteredError", "InvalidStructureError", "ShardError"]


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
