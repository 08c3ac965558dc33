"""The one place where the package talks to the compiled module ``kelvaroLib``.

Everything the layer needs from the core goes through these functions: stores and engines
opened, fingerprints handed over as packed rows, searches, the core's messages routed to
logging, clustering progress, SMILES looked up for many ids, and the state of a store file.
When the core offers another entry point for one of them, only this module changes.
"""

from __future__ import annotations

import contextlib
import logging
import threading
from typing import Any, Callable, Dict, Iterable, Iterator, List, Optional, Sequence, Tuple

import numpy as np

import kelvaroLib

from .arguments import TANIMOTO, Metric

__all__ = [
    "kelvaroLib",
    "open_engine",
    "open_store",
    "create_store",
    "check_store",
    "append",
    "update",
    "stored",
    "define_columns",
    "columns",
    "id_capacity",
    "widen_ids",
    "cluster_pending",
    "publish",
    "abandon",
    "set_shard_identity",
    "set_library_identity",
    "append_words",
    "read_rows",
    "ids_found",
    "delete_ids",
    "read_structures_of",
    "search",
    "explain",
    "search_many",
    "search_shards",
    "excluded_ids",
    "prepare_threads",
    "smiles_for_ids",
    "read_structures",
    "column_values",
    "stored_fingerprints",
    "delete_ids",
    "core_messages",
    "core_progress",
    "store_state",
    "read_fingerprints",
    "read_all_fingerprints",
    "store_rows",
    "collection_neighbour_rows",
    "set_column_values",
    "neighbour_rows",
    "butina",
    "max_min_pick",
]

logger = logging.getLogger("kelvaro")


# ---------------------------------------------------------------------------------- stores and engines


def open_engine(path: str, mode: str) -> Any:
    """A search engine over the store at ``path`` in a search mode (loads what the mode keeps in memory)."""
    return kelvaroLib.FPSearchEngineBase(path, mode)


def open_store(path: str, mode: str = "r", *, safe_writes: bool = True) -> Any:
    """An existing store, read-only ("r") or to change ("a"); ``safe_writes=False`` writes in
    place (for a private file nobody reads yet)."""
    return kelvaroLib.FingerprintStore(path, mode=mode, safe_writes=safe_writes)


def create_store(path: str, *, id_max_chars: int, stored_bits: int, fp_params: str, info: str,
                 cluster_threshold: float) -> Any:
    """A new, empty store at ``path``, open for appending. An existing file stays in place until
    the new store is published (:func:`publish`); :func:`abandon` leaves it untouched."""
    return kelvaroLib.FingerprintStore(
        path, mol_id_max_chars=id_max_chars, mode="w", fpSize=stored_bits, fp_params=fp_params, info=info,
        cluster_threshold=cluster_threshold,
    )


def check_store(path: str, repair: bool) -> Any:
    """The core's check of a store (with ``repair``: what it rebuilt); its notes go to logging."""
    with core_messages():
        return kelvaroLib.check_store(path, repair)


# ---------------------------------------------------------------------------------- rows in, hits out


def append(store: Any, ids: Sequence[str], rows: np.ndarray, smiles: Sequence[str],
           columns: Optional[Dict[str, Any]] = None) -> None:
    """Appends molecules given as packed rows to an open store (mode "w" or "a"), with the values
    of declared data columns (name -> one value per molecule; None: missing)."""
    if not len(ids):
        return
    store.append_packed(list(ids), np.ascontiguousarray(rows, dtype=np.uint8), list(smiles), columns=columns or None)


def update(store: Any, ids: Sequence[str], rows: np.ndarray, smiles: Sequence[str],
           columns: Optional[Dict[str, Any]] = None) -> None:
    """Updates (or adds) molecules given as packed rows inside the store's pending changes; the
    touched bins are left for :func:`cluster_pending`. A stored molecule keeps its values of the
    data columns ``columns`` leaves out."""
    if not len(ids):
        return
    store.update_packed(list(ids), np.ascontiguousarray(rows, dtype=np.uint8), list(smiles), columns=columns or None,
                        publish=False)


def stored(store: Any, ids: Sequence[str]) -> np.ndarray:
    """Which of ``ids`` the store holds (its pending changes included), as a bool array."""
    if not len(ids):
        return np.zeros(0, dtype=bool)
    return np.asarray(store.get_fingerprints_for_ids(list(ids))[1], dtype=bool)


def define_columns(store: Any, columns: Sequence[Tuple[str, str]]) -> None:
    """Declares data columns, (name, "number" | "text") pairs, in the store's pending changes."""
    if columns:
        store.define_columns([tuple(c) for c in columns])


def columns(store: Any) -> List[Tuple[str, str]]:
    """The store's data columns: (name, "number" | "text") pairs in their order."""
    return [(str(name), str(kind)) for name, kind in store.columns]


def id_capacity(store: Any) -> int:
    """The longest id (UTF-8 bytes) the store takes now."""
    return int(store.id_capacity)


def widen_ids(store: Any, longest: int) -> int:
    """Makes the store take ids of ``longest`` bytes inside its pending changes (every record is
    rewritten once with more id words); returns the new capacity."""
    return int(store.widen_ids(longest, publish=False))


def cluster_pending(store: Any) -> None:
    """Clusters every bin not yet clustered inside the store's pending changes, which the next
    :func:`publish` makes visible together with the rows."""
    store.perform_clustering_write(publish=False)


def publish(store: Any) -> None:
    """Publishes a store's pending changes in one atomic step and closes it."""
    store.close()


def abandon(store: Any) -> None:
    """Closes a store without publishing: the file keeps its last published state (mode "w":
    the old file, or none)."""
    store.discard()


def set_shard_identity(store: Any, identity: str) -> None:
    """Records a shard's identity text in the store's pending changes."""
    store.set_shard_identity(identity)


def set_library_identity(store: Any, identity: str) -> None:
    """Records the identity text of a library's base in the store's pending changes."""
    store.set_library_identity(identity)


def append_words(store: Any, ids: Sequence[str], words: np.ndarray, smiles: Sequence[str],
                 columns: Optional[Dict[str, list]] = None) -> None:
    """Appends molecules given as rows of 64-bit words as a store keeps them (see
    :func:`read_rows`), with their data column values (name -> values) if any."""
    if not len(ids):
        return
    store.append_packed(list(ids), np.ascontiguousarray(words, dtype=np.uint64), list(smiles), columns)


def read_rows(store: Any, start: int, count: int) -> "tuple[List[str], np.ndarray, List[str]]":
    """Ids, fingerprints (rows of 64-bit words) and SMILES of up to ``count`` molecules from
    position ``start`` of the store's molecule table."""
    ids, words, smiles = store.read_fingerprints(start, count)
    return list(ids), words, list(smiles)


def ids_found(store: Any, ids: Sequence[str]) -> List[bool]:
    """Whether the store holds each id (its id index)."""
    return list(store.get_fingerprints_for_ids(list(ids))[1])


def read_structures_of(path: str) -> "tuple[List[str], List[str]]":
    """:func:`read_structures` of the store file at ``path``."""
    store = open_store(path, "r")
    try:
        return read_structures(store)
    finally:
        store.close()


def search(engine: Any, row: np.ndarray, threshold: float, limit: int, metric: Metric = TANIMOTO) -> List[tuple]:
    """(id, similarity) pairs of one packed query row, best first."""
    return engine._search_packed(row, threshold, limit, **metric.core())


def explain(engine: Any, row: np.ndarray, threshold: float, limit: int, metric: Metric = TANIMOTO) -> Dict[str, Any]:
    """One packed query row searched as :func:`search` does, with what the search did: ``hits``
    and the core's counters (``path``, ``bins_read``, ``bins_scanned``, ``clusters_bounded``,
    ``clusters_opened``, ``seed_clusters``, ``members_compared``, ``words_read``, ``file_reads``)."""
    return engine._explain_packed(row, threshold, limit, **metric.core())


def _block(rows: Any) -> np.ndarray:
    return rows if isinstance(rows, np.ndarray) and rows.ndim == 2 else np.stack(rows)


def search_many(engine: Any, rows: Any, thresholds: Any, limit: int, metric: Metric = TANIMOTO) -> List[List[tuple]]:
    """(id, similarity) pairs of many packed query rows (a sequence of rows or a 2-d array),
    best first, one list per row.

    ``thresholds`` is one threshold for every row or one per row. The core searches the whole
    batch without the interpreter lock, so a thread that calls this gives the lock up once per
    batch rather than once per query.
    """
    if not len(rows):
        return []
    return engine._batch_search_packed(_block(rows), thresholds, limit, **metric.core())


def search_shards(engines: Sequence[Any], rows: Any, thresholds: Any, limit: int, threads: int,
                  metric: Metric = TANIMOTO, *, excluded: Optional[Sequence[Any]] = None,
                  in_order: bool = False) -> List[List[tuple]]:
    """(id, similarity) pairs of many packed query rows over several stores taken as one
    collection (disjoint ids), merged exactly as one store holding every molecule would return
    them: best first, ties by id, one list per row.

    The core searches and merges without the interpreter lock, on up to ``threads`` threads: the
    stores of a single row, or slices of many rows. A failing store raises RuntimeError with its
    position in the attribute ``shard``.

    ``excluded``: per store, an :func:`excluded_ids` set (or None) of molecules its search leaves
    out, never returned nor counted toward the k-th best. ``in_order``: the stores one after the
    other in the order given, each batch through each store's batch search and small stores
    scanned plainly, for a large store followed by small ones (a library's base and segments).
    """
    if not len(rows):
        return []
    return kelvaroLib._search_shards(list(engines), _block(rows), thresholds, limit, threads, **metric.core(),
                                     excluded=None if excluded is None else list(excluded), in_order=in_order)


def excluded_ids(engine: Any, ids: Iterable[str]) -> Any:
    """The ids as the core's set of molecules a :func:`search_shards` call leaves out of the store
    of ``engine`` (any engine of that file: the set holds the file's id words)."""
    return kelvaroLib.ExcludedIds(engine, list(ids))


def prepare_threads(threads: int) -> None:
    """Gets the core's threads ready for a ``search_shards`` call with ``threads`` threads that
    follows within about a millisecond (say, once the query is fingerprinted)."""
    if threads > 1:
        kelvaroLib._prepare_threads(threads)


def smiles_for_ids(store: Any, ids: Sequence[str]) -> List[str]:
    """SMILES of each id ('' for an id the store does not hold)."""
    with core_messages():
        return store.get_smiles_for_ids(list(ids))


def read_structures(store: Any) -> "tuple[List[str], List[str]]":
    """Ids and SMILES of every stored molecule, in the molecule table's order: one pass over the
    table in blocks, without the interpreter lock."""
    with core_messages():
        return store.read_structures()


def column_values(holder: Any, ids: Sequence[str], names: Sequence[str]) -> Dict[str, List[Any]]:
    """Column name -> one value per id from a store or search engine (``holder``), in one call:
    float (NaN when missing) or str ('' when missing); None for an id not held."""
    with core_messages():
        return holder.get_columns_for_ids(list(ids), list(names))


def stored_fingerprints(store: Any, ids: Sequence[str]) -> "tuple[np.ndarray, np.ndarray]":
    """The stored rows of ids as uint64 words in the store's order (zeros for an id not held)
    and a bool array of the ids held."""
    with core_messages():
        return store.get_fingerprints_for_ids(list(ids))


def delete_ids(store: Any, ids: Sequence[str]) -> List[str]:
    """Deletes molecules by id inside an open store's pending changes (the next :func:`publish`
    makes it visible, :func:`abandon` drops it); the ids not held, each once, in the order given."""
    with core_messages():
        return list(store.delete_ids(list(ids), publish=False))


def read_fingerprints(store: Any, start: int, count: int) -> "tuple[List[str], np.ndarray]":
    """Ids and fingerprints (uint64 words, one row each) of ``count`` stored molecules from row
    ``start`` on, in the molecule table's order."""
    ids, rows, _ = store.read_fingerprints(start, count)
    return ids, rows


# ---------------------------------------------------------------------------------- analyses


def read_all_fingerprints(store: Any) -> "tuple[List[str], np.ndarray]":
    """Ids and fingerprints (uint64 words, one row each) of every stored molecule, in store order."""
    with core_messages():
        return store.read_all_fingerprints()


def store_rows(ids: List[str]) -> Any:
    """The row of every id of a store (``ids`` in store order), for :func:`neighbour_rows`."""
    return kelvaroLib.StoreRows(ids)


def neighbour_rows(engine: Any, rows: np.ndarray, first_row: int, columns: Any, *, threshold: float, k: int,
                   exclude_self: bool, each_pair_once: bool, threads: int, progress_before: int,
                   progress_total: int, metric: Metric = TANIMOTO) -> "tuple[np.ndarray, np.ndarray, np.ndarray, int]":
    """Neighbours of the packed query rows (store rows from ``first_row`` on) in the engine's
    store: (counts per row, columns, similarities, rows done). KeyboardInterrupt between slices."""
    return kelvaroLib._neighbour_rows(
        engine, rows, first_row, columns, threshold, k, exclude_self, each_pair_once, threads,
        progress_before, progress_total, **metric.core())


def collection_neighbour_rows(engines: Sequence[Any], rows: Sequence[Any], offsets: Sequence[int],
                              hidden: Sequence[int], queries: np.ndarray, first_row: int, *, threshold: float, k: int,
                              exclude_self: bool, each_pair_once: bool, threads: int, progress_before: int,
                              progress_total: int,
                              metric: Metric = TANIMOTO) -> "tuple[np.ndarray, np.ndarray, np.ndarray, int]":
    """Neighbours of the packed query rows (collection rows from ``first_row`` on) in several
    stores taken as one collection (store s's row r is column ``offsets[s] + r``; ``hidden[s]``
    masked molecules it holds besides its ``rows[s]``), merged exactly: as :func:`neighbour_rows`."""
    return kelvaroLib._collection_neighbour_rows(
        list(engines), list(rows), [int(o) for o in offsets], [int(h) for h in hidden], queries, first_row, threshold,
        k, exclude_self, each_pair_once, threads, progress_before, progress_total, **metric.core())


def set_column_values(store: Any, ids: Sequence[str], columns: dict, *, publish: bool) -> None:
    """Sets declared columns' values of stored molecules (one per id); publish=False joins the
    pending transaction."""
    with core_messages():
        store.set_column_values(list(ids), columns, publish=publish)


def butina(indptr: np.ndarray, indices: np.ndarray, similarities: np.ndarray,
           threshold: float) -> "tuple[np.ndarray, np.ndarray]":
    """Cluster number and centroid flag of every row of a symmetric CSR neighbour graph."""
    return kelvaroLib._butina(indptr, indices, similarities, threshold)


def max_min_pick(fingerprints: np.ndarray, picks: int, first: int, threads: int,
                 metric: Metric = TANIMOTO) -> "tuple[np.ndarray, np.ndarray]":
    """Rows picked by MaxMin from ``first`` on, and each one's highest similarity to the earlier picks."""
    return kelvaroLib._max_min_pick(np.ascontiguousarray(fingerprints, dtype=np.uint64), picks, first, threads,
                                    **metric.core())


# ---------------------------------------------------------------------------------- messages

_handler_lock = threading.Lock()
_handler_users = 0
_line_listeners: List[Callable[[str, str], None]] = []


_progress_listeners: List[Callable[[str, int, int], None]] = []


def _dispatch_progress(stage: str, done: int, total: int) -> None:
    for listener in list(_progress_listeners):
        try:
            listener(stage, done, total)
        except Exception:  # a progress display must never break the core's call
            logger.debug("progress listener failed", exc_info=True)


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

    The core's message sink is installed for the duration (once, however many threads are
    inside); plain ``kelvaroLib`` use outside this block keeps writing to the process's streams.
    """
    global _handler_users
    if listener is not None:
        _line_listeners.append(listener)
    try:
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
    finally:
        if listener is not None:
            _line_listeners.remove(listener)


@contextlib.contextmanager
def core_progress(listener: Callable[[str, int, int], None]) -> Iterator[None]:
    """Hands the core's progress events to ``listener(stage, done, total)`` while active; the
    core's messages go to logging as under :func:`core_messages`.

    Stages: "append", "update", "cluster" (fingerprints of the bins being clustered), "check"
    and "load" (bins). Events of operations that other threads run meanwhile come too: a
    listener keeps to the stage it follows.
    """
    with _handler_lock:
        if not _progress_listeners:
            kelvaroLib.set_progress_handler(_dispatch_progress)
        _progress_listeners.append(listener)
    try:
        with core_messages():
            yield
    finally:
        with _handler_lock:
            _progress_listeners.remove(listener)
            if not _progress_listeners:
                kelvaroLib.set_progress_handler(None)


# ---------------------------------------------------------------------------------- file state


def store_state(path: str) -> dict:
    """What a store file holds, as the core reads it without loading the store.

    Keys: "format_version", "bins" (popcounts), "unclustered_bins" (popcounts whose
    fingerprints are not all covered by clusters), "threshold" (store-wide clustering
    threshold), "molecules", "fp_params", "shard_identity" ('' unless the store is a shard).
    """
    return kelvaroLib.store_state(path)
