"""Butina (sphere exclusion) clustering of a neighbour graph."""

from __future__ import annotations

import csv
import os
from dataclasses import dataclass
from typing import Dict, List

import numpy as np

from .. import _core
from ..arguments import check_threshold
from ..sources import PathLike
from .graph import Neighbours

__all__ = ["Clusters", "butina"]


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


