"""Analyses of a whole store through its index: the neighbour graph of every molecule
(:class:`Neighbours`, from ``Database.neighbours``), Butina clustering of that graph
(:func:`butina`) and MaxMin diversity picking (``Database.pick``, :class:`Picks`).

These modules talk to the core through ``kelvaro._core`` only and take an open store as their
argument; SciPy is needed only for :attr:`Neighbours.matrix`.
"""

from .clustering import Clusters, butina
from .diversity import Picks
from .graph import Neighbours

__all__ = ["Neighbours", "Clusters", "butina", "Picks"]
