"""What a running service is allowed to do: the limits of a request and the server's settings."""

from __future__ import annotations

import os
from dataclasses import dataclass, field
from typing import Optional, Tuple

__all__ = ["Limits", "Settings"]


@dataclass(frozen=True)
class Limits:
    """Limits of one request; a request past one gets 413 or 422 (504 for time) and a JSON error."""

    max_k: int = 1000  #: nearest hits one search may ask for
    max_page: int = 1000  #: hits in one page of a JSON answer
    max_batch: int = 10_000  #: queries in one batch
    max_body_bytes: int = 32 * 2**20  #: request body (an uploaded file included)
    max_query_chars: int = 100_000  #: one SMILES or mol block
    query_seconds: float = 30.0  #: one search (or reading a batch's queries), waiting for a thread included
    batch_seconds: float = 600.0  #: the searches of one batch, from its first to its last result
    batches_at_once: int = 1  #: batches searched at the same time; more wait for a turn
    max_depiction_pixels: int = 1200  #: width or height of a drawing

    def __post_init__(self) -> None:
        for name in ("max_k", "max_page", "max_batch", "max_body_bytes", "max_query_chars", "batches_at_once",
                     "max_depiction_pixels"):
            if getattr(self, name) < 1:
                raise ValueError(f"{name.replace('_', ' ')} must be at least 1, got {getattr(self, name)}")
        for name in ("query_seconds", "batch_seconds"):
            if not getattr(self, name) > 0:
                raise ValueError(f"{name.replace('_', ' ')} must be more than 0, got {getattr(self, name)}")


@dataclass(frozen=True)
class Settings:
    """How the service runs: threads, token, CORS origins and the limits."""

    threads: int = field(default_factory=lambda: os.cpu_count() or 1)  #: threads for single searches
    batch_threads: Optional[int] = None  #: threads of one batch (default: one less than ``threads``)
    token: Optional[str] = None  #: when set, every API call needs "Authorization: Bearer <token>"
    cors_origins: Tuple[str, ...] = ()  #: origins allowed to call the API from a browser (none: CORS off)
    limits: Limits = field(default_factory=Limits)

    def __post_init__(self) -> None:
        if self.threads < 1:
            raise ValueError(f"threads must be at least 1, got {self.threads}")
        if self.batch_threads is not None and self.batch_threads < 1:
            raise ValueError(f"batch threads must be at least 1, got {self.batch_threads}")
        if self.token is not None and not self.token:
            raise ValueError("the token is empty")

    @property
    def threads_per_batch(self) -> int:
        # A batch leaves a core to the single queries that arrive meanwhile.
        return self.batch_threads or max(1, self.threads - 1)
