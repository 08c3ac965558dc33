"""The one place where the package talks to the compiled module ``kelvaroLib``.

Everything the layer needs from the core goes through these functions: fingerprints handed
over as packed rows, the core's messages routed to logging, SMILES looked up for many ids,
and the state of a store file. When the core offers a faster entry point for one of them,
only this module changes.
"""

from __future__ import annotations

import contextlib
import logging
import os
import sys
import tempfile
import threading
from typing import Any, Callable, Iterator, List, Optional, Sequence

import numpy as np

import kelvaroLib

__all__ = [
    "kelvaroLib",
    "rows_to_bit_strings",
    "append",
    "update",
    "search",
    "search_many",
    "search_shards",
    "prepare_threads",
    "smiles_for_ids",
    "core_messages",
    "store_state",
]

logger = logging.getLogger("kelvaro")

# Bytes of the ASCII digits '0' and '1', indexed by bit value.
_ASCII01 = np.frombuffer(b"01", dtype=np.uint8)


def rows_to_bit_strings(rows: np.ndarray) -> List[str]:
    """'0'/'1' texts (first character = first bit) of packed ``uint8`` rows."""
    rows = np.ascontiguousarray(rows, dtype=np.uint8)
    if rows.ndim == 1:
        rows = rows[np.newaxis, :]
    text = _ASCII01[np.unpackbits(rows, axis=1)]
    width = text.shape[1]
    flat = text.tobytes().decode("ascii")
    return [flat[i : i + width] for i in range(0, len(flat), width)]


def _tuples(ids: Sequence[str], rows: np.ndarray, smiles: Sequence[str]) -> List[tuple]:
    return list(zip(ids, rows_to_bit_strings(rows), smiles))


# A core built before the packed entry points existed still works, through the '0'/'1' texts.
_PACKED = hasattr(kelvaroLib.FingerprintStore, "append_packed")


def append(store: Any, ids: Sequence[str], rows: np.ndarray, smiles: Sequence[str]) -> None:
    """Appends molecules given as packed rows to an open store (mode "w" or "a")."""
    if not len(ids):
        return
    if _PACKED:
        store.append_packed(list(ids), np.ascontiguousarray(rows, dtype=np.uint8), list(smiles))
    else:
        store.append_fingerprints(_tuples(ids, rows, smiles))


def update(store: Any, ids: Sequence[str], rows: np.ndarray, smiles: Sequence[str]) -> None:
    """Updates (or adds) molecules given as packed rows; the core re-clusters the touched bins."""
    if not len(ids):
        return
    if _PACKED:
        store.update_packed(list(ids), np.ascontiguousarray(rows, dtype=np.uint8), list(smiles))
    else:
        store.update_fingerprints(_tuples(ids, rows, smiles))


def search(engine: Any, row: np.ndarray, threshold: float, limit: int) -> List[tuple]:
    """(id, similarity) pairs of one packed query row, best first."""
    if _PACKED:
        return engine._search_packed(row, threshold, limit)
    return engine._search(rows_to_bit_strings(row)[0], threshold, limit)


def search_many(engine: Any, rows: Any, thresholds: Any, limit: int) -> List[List[tuple]]:
    """(id, similarity) pairs of many packed query rows (a sequence of rows or a 2-d array),
    best first, one list per row.

    ``thresholds`` is one threshold for every row or one per row. The core searches the whole
    batch without the interpreter lock, so a thread that calls this gives the lock up once per
    batch rather than once per query.
    """
    if not len(rows):
        return []
    if hasattr(engine, "_batch_search_packed"):
        block = rows if isinstance(rows, np.ndarray) and rows.ndim == 2 else np.stack(rows)
        return engine._batch_search_packed(block, thresholds, limit)
    if isinstance(thresholds, (int, float)):
        thresholds = [thresholds] * len(rows)
    return [search(engine, row, threshold, limit) for row, threshold in zip(rows, thresholds)]


def search_shards(engines: Sequence[Any], rows: Any, thresholds: Any, limit: int, threads: int) -> List[List[tuple]]:
    """(id, similarity) pairs of many packed query rows over several stores taken as one
    collection (disjoint ids), merged exactly as one store holding every molecule would return
    them: best first, ties by id, one list per row.

    The core searches and merges without the interpreter lock, on up to ``threads`` threads: the
    stores of a single row, or slices of many rows. A failing store raises RuntimeError with its
    position in the attribute ``shard``.
    """
    if not len(rows):
        return []
    block = rows if isinstance(rows, np.ndarray) and rows.ndim == 2 else np.stack(rows)
    return kelvaroLib._search_shards(list(engines), block, thresholds, limit, threads)


def prepare_threads(threads: int) -> None:
    """Gets the core's threads ready for a ``search_shards`` call with ``threads`` threads that
    follows within about a millisecond (say, once the query is fingerprinted)."""
    if threads > 1:
        kelvaroLib._prepare_threads(threads)


def smiles_for_ids(store: Any, ids: Sequence[str]) -> List[str]:
    """SMILES of each id ('' for an id the store does not hold)."""
    with core_messages():
        if _PACKED:
            return store.get_smiles_for_ids(list(ids))
        return [store.get_smiles_for_id(mol_id) for mol_id in ids]


# ---------------------------------------------------------------------------------- messages

_handler_lock = threading.Lock()
# Held for the whole of a descriptor capture: captures from several threads must not interleave.
_capture_lock = threading.RLock()
_handler_users = 0
_line_listeners: List[Callable[[str, str], None]] = []


def _dispatch(stream: str, line: str) -> None:
    for listener in list(_line_listeners):
        try:
            listener(stream, line)
        except Exception:  # a progress display must never break the core's call
            logger.debug("message listener failed", exc_info=True)
    if stream == "stderr":
        logger.warning("%s", line)
    else:
        logger.info("%s", line)


@contextlib.contextmanager
def core_messages(listener: Optional[Callable[[str, str], None]] = None) -> Iterator[None]:
    """Routes what the core writes to the "kelvaro" logger (and ``listener``) while active.

    With a core that has a message sink, the sink is installed for the duration; plain
    ``kelvaroLib`` use outside this block keeps writing to the process's streams. Without one,
    the process's file descriptor 1 is pointed at a temporary file for the duration and the
    captured lines are forwarded afterwards.
    """
    global _handler_users
    if listener is not None:
        _line_listeners.append(listener)
    try:
        if hasattr(kelvaroLib, "set_message_handler"):
            with _handler_lock:
                if _handler_users == 0:
                    kelvaroLib.set_message_handler(_dispatch)
                _handler_users += 1
            try:
                yield
            finally:
                with _handler_lock:
                    _handler_users -= 1
                    if _handler_users == 0:
                        kelvaroLib.set_message_handler(None)
        else:
            with _captured_descriptors(_dispatch):
                yield
    finally:
        if listener is not None:
            _line_listeners.remove(listener)


@contextlib.contextmanager
def _captured_descriptors(on_line: Callable[[str, str], None]) -> Iterator[None]:
    # Only descriptor 1 is captured: the core's progress goes there, while its rare warnings
    # and the layer's own progress bars keep using standard error. The lines are handed on
    # also when the call fails.
    with _capture_lock, tempfile.TemporaryFile(mode="w+b") as capture:
        sys.stdout.flush()
        saved = os.dup(1)
        os.dup2(capture.fileno(), 1)
        try:
            yield
        finally:
            os.dup2(saved, 1)
            os.close(saved)
            capture.seek(0)
            for raw in capture.read().decode("utf-8", "replace").splitlines():
                on_line("stdout", raw)


# ---------------------------------------------------------------------------------- file state


def store_state(path: str) -> dict:
    """What a store file holds, read without the core: bins, clustered bins, sizes.

    Keys: "bins" (popcounts), "unclustered_bins" (popcounts whose fingerprints are not all
    covered by clusters), "threshold" (store-wide clustering threshold).
    """
    import h5py

    with h5py.File(path, "r") as handle:
        bins = [int(p) for p in handle["popCountArray"][()]] if "popCountArray" in handle else []
        group = handle.get("popCountBins")
        unclustered = []
        for p in bins:
            bin_group = group.get(f"popCountBin_{p}") if group is not None else None
            if bin_group is None or "innerClusteringThreshold" not in bin_group.attrs:
                unclustered.append(p)
        threshold = float(handle.attrs.get("innerClusteringThreshold", 0.0))
    return {"bins": bins, "unclustered_bins": unclustered, "threshold": threshold}
