"""Checks of the arguments the public functions share: each argument is checked by one function
here, whatever function of the package takes it, so that it is refused with the same error
everywhere.

Every check returns the value in the form the callers go on with (a float threshold, an int
k) or raises TypeError (the wrong kind of value) or ValueError (a value out of range).
"""

from __future__ import annotations

import dataclasses
import math
import numbers
from typing import Any, Dict, Iterable, List, Optional

from .fingerprints import FingerprintSpec, Morgan

__all__ = [
    "unique_ids",
    "MODES",
    "DEFAULT_MODE",
    "ERROR_POLICIES",
    "INT32_MAX",
    "METRICS",
    "Metric",
    "TANIMOTO",
    "check_metric",
    "check_threshold",
    "check_k",
    "check_mode",
    "check_threads",
    "check_error_policy",
    "check_cluster_threshold",
    "check_build_spec",
]

#: Search modes of the core: both memory modes load every fingerprint, "disk" only the clusters.
MODES = ("memory", "memory-stepped", "disk")
DEFAULT_MODE = "memory-stepped"
#: What to do with a structure RDKit cannot read while building (see :func:`kelvaro.build`).
ERROR_POLICIES = ("strict", "report", "ignore")
#: The core counts hits in 32-bit integers: a larger k asks for every hit.
INT32_MAX = 2**31 - 1


#: The similarity coefficients a search may use.
METRICS = ("tanimoto", "dice", "tversky")


@dataclasses.dataclass(frozen=True)
class Metric:
    """A similarity coefficient of a search: ``name`` is one of METRICS; ``alpha`` and ``beta``
    are Tversky's weights of the query's and the target's bits the other lacks (None for the
    other coefficients). Scores (c common bits, Q query bits, P target bits), in single precision:

    - tanimoto: c / (Q + P - c), the exact quotient rounded once to float;
    - dice: 2c / (Q + P), the exact quotient rounded once to float;
    - tversky: c / (c + alpha (Q - c) + beta (P - c)), computed in double as
      r = alpha (Q - c) + beta (P - c), then 1 / (1 + r / c), then rounded to float (0 for c = 0).
    """

    name: str = "tanimoto"
    alpha: Optional[float] = None
    beta: Optional[float] = None

    @property
    def label(self) -> str:
        """"tanimoto", "dice" or "tversky(alpha,beta)": the value of the results' metric column."""
        if self.name != "tversky":
            return self.name
        return f"tversky({_shortest(self.alpha)},{_shortest(self.beta)})"

    def core(self) -> Dict[str, Any]:
        """The keyword arguments of the compiled module's search entry points."""
        return {"metric": self.name, "alpha": self.alpha, "beta": self.beta}


def _shortest(value: Optional[float]) -> str:
    text = repr(float(value if value is not None else 0.0))
    return text[:-2] if text.endswith(".0") else text


TANIMOTO = Metric()


def check_metric(metric: Any = "tanimoto", alpha: Any = None, beta: Any = None) -> Metric:
    """A similarity coefficient from the search methods' ``metric``, ``alpha`` and ``beta``:
    ``metric`` is one of METRICS (or a Metric); Tversky needs both weights, finite numbers of at
    least 0 and not both 0, and the other coefficients take none."""
    if isinstance(metric, Metric):
        if alpha is not None or beta is not None:
            raise ValueError("give alpha and beta either in the Metric or as arguments, not both")
        return check_metric(metric.name, metric.alpha, metric.beta)
    if not isinstance(metric, str) or metric.lower() not in METRICS:
        raise ValueError(f"unknown metric {metric!r}; use one of {', '.join(METRICS)}")
    name = metric.lower()
    if name != "tversky":
        if alpha is not None or beta is not None:
            raise ValueError(f"alpha and beta are weights of metric 'tversky', not {name!r}")
        return Metric(name)
    if alpha is None or beta is None:
        raise ValueError("metric 'tversky' needs both alpha and beta (e.g. alpha=0.9, beta=0.1)")
    weights = []
    for label, value in (("alpha", alpha), ("beta", beta)):
        if isinstance(value, bool) or not isinstance(value, numbers.Real):
            raise TypeError(f"{label} must be a number of at least 0, got {value!r}")
        value = float(value)
        if not math.isfinite(value) or value < 0.0:
            raise ValueError(f"{label} must be a finite number of at least 0, got {value!r}")
        weights.append(value)
    if weights[0] == 0.0 and weights[1] == 0.0:
        raise ValueError("alpha and beta must not both be 0")
    return Metric("tversky", weights[0], weights[1])


def check_threshold(threshold: Any) -> float:
    """A search threshold: a real number from 0 to 1 (bool and NaN are refused)."""
    if isinstance(threshold, bool) or not isinstance(threshold, numbers.Real):
        raise TypeError(f"threshold must be a number between 0 and 1, got {threshold!r}")
    value = float(threshold)
    if math.isnan(value) or not 0.0 <= value <= 1.0:
        raise ValueError(f"threshold must be between 0 and 1, got {threshold!r}")
    return value


def check_k(k: Any) -> int:
    """The number of hits of a top-k search: a whole number of at least 1 (capped at INT32_MAX)."""
    if isinstance(k, bool) or not isinstance(k, numbers.Integral):
        raise TypeError(f"k must be a whole number of at least 1, got {k!r}")
    if k < 1:
        raise ValueError(f"k must be at least 1, got {k}")
    return int(min(int(k), INT32_MAX))


def check_mode(mode: Any) -> str:
    """A search mode, one of MODES."""
    if mode not in MODES:
        raise ValueError(f"unknown search mode {mode!r}; use one of {', '.join(MODES)}")
    return mode


def check_threads(threads: Any) -> Optional[int]:
    """A number of search threads: None (the caller's default) or a whole number of at least 1."""
    if threads is None:
        return None
    if isinstance(threads, bool) or not isinstance(threads, int) or threads < 1:
        raise ValueError(f"threads must be at least 1, got {threads!r}")
    return threads


def check_error_policy(errors: Any) -> str:
    """The policy for structures RDKit cannot read, one of ERROR_POLICIES."""
    if errors not in ERROR_POLICIES:
        raise ValueError(f"errors must be one of {', '.join(map(repr, ERROR_POLICIES))}, got {errors!r}")
    return errors


def check_cluster_threshold(value: Any, name: str = "cluster_threshold") -> float:
    """A clustering threshold: a Python int or float from 0 to 1; ``name`` is the argument's name
    in the message."""
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not 0.0 <= float(value) <= 1.0:
        raise ValueError(f"{name} must be a number between 0 and 1, got {value!r}")
    return float(value)


def check_build_spec(spec: Any) -> FingerprintSpec:
    """The fingerprint specification of a new store: ``spec``, or Morgan() when None."""
    spec = spec if spec is not None else Morgan()
    if not isinstance(spec, FingerprintSpec):
        raise TypeError(f"spec must be a fingerprint specification such as kelvaro.Morgan(), got {spec!r}")
    return spec


def unique_ids(ids: Iterable[str]) -> List[str]:
    """Molecule ids in the order given, each once; TypeError for a str in place of the list or
    an id that is not a str."""
    if isinstance(ids, str):
        raise TypeError("ids is a list of molecule ids, got a str")
    seen = set()
    out: List[str] = []
    for mol_id in ids:
        if not isinstance(mol_id, str):
            raise TypeError(f"a molecule id is a str, got {mol_id!r}")
        if mol_id not in seen:
            seen.add(mol_id)
            out.append(mol_id)
    return out
