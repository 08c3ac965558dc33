"""Butina (sphere exclusion) clustering of a neighbour graph."""

from __future__ import annotations

import csv
import os
from dataclasses import dataclass
from typing import Dict, List, Tuple

import numpy as np

from .. import _core
from ..arguments import check_threshold
from ..errors import KelvaroError
from ..sharded.folder import is_sharded
from ..sources import PathLike
from .graph import Neighbours

__all__ = ["Clusters", "butina", "write_cluster_columns", "centroid_column"]


def centroid_column(name: str) -> str:
    """The column of the centroid flags beside the cluster column ``name``."""
    return f"{name}_centroid"


@dataclass
class Clusters:
    """The cluster of every molecule (``cluster[i]`` for ``ids[i]``, store order), clusters
    numbered from 0 in the order they were made (largest first), and whether the molecule is
    its cluster's centroid."""

    ids: List[str]
    cluster: np.ndarray
    centroid: np.ndarray
    threshold: float

    def __len__(self) -> int:
        return len(self.ids)

    @property
    def n_clusters(self) -> int:
        return int(self.cluster.max()) + 1 if len(self.cluster) else 0

    def members(self) -> Dict[int, List[str]]:
        """Ids of each cluster's members, centroid first, then store order."""
        groups: Dict[int, List[str]] = {}
        order = np.lexsort((~self.centroid, self.cluster))
        for row in order.tolist():
            groups.setdefault(int(self.cluster[row]), []).append(self.ids[row])
        return groups

    def write(self, path: PathLike) -> None:
        """Writes id, cluster, centroid (1 or 0) per molecule in store order; tab-separated for a .tsv file."""
        delimiter = "\t" if os.fspath(path).lower().endswith(".tsv") else ","
        with open(path, "w", newline="", encoding="utf-8") as out:
            writer = csv.writer(out, delimiter=delimiter, lineterminator="\n")
            writer.writerow(["id", "cluster", "centroid"])
            for mol_id, cluster, centroid in zip(self.ids, self.cluster.tolist(), self.centroid.tolist()):
                writer.writerow([mol_id, cluster, int(centroid)])


def butina(neighbours: Neighbours, threshold: float) -> Clusters:
    """Butina (sphere exclusion) clusters of a neighbour graph, keeping the pairs of similarity at
    least ``threshold`` (the graph must be made at that threshold or a lower one, every
    neighbour of it: not a k-nearest graph).

    Deterministic: molecules are taken by their number of neighbours at the threshold, most
    first, ties by the lower store row; a molecule not yet in a cluster becomes the centroid of a
    new one holding it and every neighbour not yet in a cluster. The neighbour counts are those
    of the whole graph, not updated as clusters form. A graph of each pair once is made
    symmetric first.
    """
    threshold = check_threshold(threshold)
    if neighbours.k is not None:
        raise ValueError("butina needs every neighbour at a threshold, not the k nearest of each molecule")
    if neighbours.threshold > threshold:
        raise ValueError(f"the graph keeps pairs of similarity {neighbours.threshold} and more; butina at "
                         f"{threshold} needs one made at that threshold or lower")
    graph = neighbours.symmetric()
    cluster, centroid = _core.butina(graph.indptr, graph.indices, graph.similarities, threshold)
    return Clusters(list(graph.ids), cluster, centroid, threshold)




def write_cluster_columns(path: PathLike, clusters: Clusters, name: str, *, replace: bool = False) -> Tuple[str, str]:
    """Writes each molecule's cluster number and centroid flag (1 or 0) into the store at
    ``path`` as the kept number columns ``name`` and ``name + "_centroid"``, in one transaction
    published like every write of a store (a killed write leaves the store as it was); returns
    the two names. ``clusters`` must cover every molecule of the store (made from it).

    A column of either name that exists already is refused unless ``replace`` (then it must be
    a number column and its values are overwritten). Sharded folders and libraries with segments
    are refused: their shards or segments keep no columns written apart from their molecules.
    Searches opened before the write keep reading the store as it was.
    """
    path = os.fspath(path)
    names = (name, centroid_column(name))
    if is_sharded(path):
        raise KelvaroError(f"{path!r} is a sharded folder: cluster columns are written into one store file only "
                           "(write the clusters to a CSV file with -o, or build the folder with them as a kept column)")
    if not os.path.isfile(path):
        raise FileNotFoundError(f"store not found: {path!r}")
    if _core.store_state(path).get("library_identity", ""):
        raise KelvaroError(f"{path!r} is the base of a library with segments, which keeps no data columns: cluster "
                           "columns are written into a plain store only (write the clusters to a CSV file with -o)")
    with _core.core_messages():
        store = _core.open_store(path, "a")
        try:
            molecules = int(store.num_mols)
            if len(clusters) != molecules:
                raise KelvaroError(f"the clusters are of {len(clusters)} molecules, the store {path!r} holds "
                                   f"{molecules}: cluster the store itself")
            existing = dict(tuple(pair) for pair in store.columns)
            for column in names:
                if column in existing and not replace:
                    raise KelvaroError(f"the store {path!r} already has a column {column!r}; give replace=True "
                                       "(command line: --replace) to overwrite its values")
                if existing.get(column, "number") != "number":
                    raise KelvaroError(f"the store {path!r} has a {existing[column]} column {column!r}; the cluster "
                                       "columns hold numbers: choose another name")
            added = [(column, "number") for column in names if column not in existing]
            if added:
                store.define_columns(added)
            _core.set_column_values(store, clusters.ids, {
                names[0]: clusters.cluster.astype(np.float64),
                names[1]: clusters.centroid.astype(np.float64),
            }, publish=False)
        except BaseException:
            _core.abandon(store)
            raise
        _core.publish(store)
    return names
