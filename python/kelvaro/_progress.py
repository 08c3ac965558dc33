"""Progress bars (tqdm) shown on a terminal, or when asked for; a silent stand-in otherwise."""

from __future__ import annotations

import sys
from typing import Any, Optional


class _Silent:
    def update(self, n: int = 1) -> None:
        pass

    def set_postfix_str(self, text: str) -> None:
        pass

    def refresh(self) -> None:
        pass

    def close(self) -> None:
        pass

    def __enter__(self) -> "_Silent":
        return self

    def __exit__(self, *exc: Any) -> None:
        pass


def wanted(progress: Optional[bool]) -> bool:
    """True when bars should be drawn: ``progress`` if given, else whether stderr is a terminal."""
    if progress is not None:
        return bool(progress)
    try:
        return sys.stderr.isatty()
    except (AttributeError, ValueError):
        return False


def bar(progress: Optional[bool], *, desc: str, unit: str, total: Optional[int] = None) -> Any:
    """A tqdm bar on standard error, or an object with the same methods that draws nothing."""
    if not wanted(progress):
        return _Silent()
    try:
        from tqdm import tqdm
    except ImportError:  # tqdm is optional
        return _Silent()
    return tqdm(total=total, desc=desc, unit=unit, unit_scale=True, file=sys.stderr, dynamic_ncols=True, leave=True)


def show(bar: Any, done: int, total: int) -> None:
    """Sets a bar to ``done`` of ``total``, as a core progress event reports them."""
    if getattr(bar, "total", None) != total:
        bar.total = total
    bar.n = done
    bar.refresh()
