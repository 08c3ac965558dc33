"""Analyses of a whole store through its index: the neighbour graph of every molecule
(:class:`Neighbours`, from ``Database.neighbours``; :func:`write_graph`), Butina clustering of
that graph (:func:`butina`; :func:`write_cluster_columns` keeps it in the store) and MaxMin
diversity picking (``Database.pick``, :class:`Picks`), for one store and for several stores
taken as one collection (``collection``: the shards of a folder, the files of a library with
segments; ``dask_graph``: a folder's graph made on a Dask cluster).

These modules talk to the core through ``kelvaro._core`` only and take an open store as their
argument; SciPy is needed only for :attr:`Neighbours.matrix`.
"""

from .clustering import Clusters, butina, write_cluster_columns
from .diversity import Picks
from .graph import Neighbours, write_graph

__all__ = ["Neighbours", "Clusters", "butina", "Picks", "write_cluster_columns", "write_graph"]
