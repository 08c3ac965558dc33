"""Dice and Tversky searches against a brute force of the same coefficient.

The oracle counts bits of RDKit's fingerprints and scores them by each coefficient's rounding
rule, checked here against exact fractions: Tanimoto and Dice are the exact quotient rounded
once to single precision; Tversky is r = alpha (Q - c) + beta (P - c), then 1 / (1 + r / c) in
double, rounded to single precision, within one float step of the exact value.
"""

from __future__ import annotations

import csv
import io
import json
import subprocess
from fractions import Fraction
from typing import Dict, List, Optional, Tuple

import numpy as np
import pytest

import kelvaro
from conftest import MOLECULES, QUERIES, kelvaro_command
from kelvaro.arguments import Metric, check_metric

SPEC = kelvaro.Morgan(radius=2, n_bits=1024)
MODES = ("memory", "memory-stepped", "disk")


def nearest_float32(value: Fraction) -> np.float32:
    """The single-precision value nearest to an exact fraction, ties to even."""
    guess = np.float32(float(value))
    best = None
    for candidate in (np.nextafter(guess, np.float32(-1)), guess, np.nextafter(guess, np.float32(2))):
        distance = abs(Fraction(float(candidate)) - value)
        even = int(candidate.view(np.uint32)) % 2 == 0
        if best is None or distance < best[0] or (distance == best[0] and even):
            best = (distance, candidate)
    return best[1]


def score(metric: Metric, c: int, q: int, p: int) -> np.float32:
    """Each coefficient's single-precision score, by its rounding rule."""
    if metric.name == "tanimoto":
        return nearest_float32(Fraction(c, q + p - c)) if q + p - c else np.float32(0)
    if metric.name == "dice":
        return nearest_float32(Fraction(2 * c, q + p)) if q + p else np.float32(0)
    if c == 0:
        return np.float32(0)
    unshared = metric.alpha * (q - c) + metric.beta * (p - c)
    return np.float32(1.0 / (1.0 + unshared / c))


def exact(metric: Metric, c: int, q: int, p: int) -> Fraction:
    if metric.name == "tversky":
        den = c + Fraction(metric.alpha) * (q - c) + Fraction(metric.beta) * (p - c)
        return Fraction(c) / den if c else Fraction(0)
    num, den = (c, q + p - c) if metric.name == "tanimoto" else (2 * c, q + p)
    return Fraction(num, den) if den else Fraction(0)


def fingerprint_bits(smiles: str) -> set:
    from rdkit import Chem

    return set(SPEC.bit_vector(Chem.MolFromSmiles(smiles)).GetOnBits())


TARGETS = {mid: fingerprint_bits(smi) for mid, smi in MOLECULES}


def brute_force(metric: Metric, query: str, threshold: float, k: Optional[int]) -> List[Tuple[str, np.float32]]:
    qbits = fingerprint_bits(query)
    scored = [(mid, score(metric, len(qbits & bits), len(qbits), len(bits))) for mid, bits in TARGETS.items()]
    kept = sorted(((m, s) for m, s in scored if s >= np.float32(threshold)), key=lambda h: (-h[1], h[0]))
    return kept if k is None else kept[:k]


def got(hits: kelvaro.Hits) -> List[Tuple[str, np.float32]]:
    return [(h.id, np.float32(h.similarity)) for h in hits]


# ---------------------------------------------------------------------------------- the rounding rule

WEIGHTS = [(0.9, 0.1), (0.1, 0.9), (1.0, 0.0), (0.0, 1.0), (0.5, 0.5), (1.0, 1.0), (2.0, 0.3), (1e-9, 5.0)]


@pytest.mark.parametrize("alpha,beta", WEIGHTS)
def test_tversky_scores_are_within_a_float_step_of_the_exact_value(alpha, beta):
    metric = check_metric("tversky", alpha, beta)
    rng = np.random.default_rng(7)
    for _ in range(3000):
        q, p = (int(v) for v in rng.integers(0, 2049, 2))
        c = int(rng.integers(0, min(q, p) + 1))
        s = score(metric, c, q, p)
        step = np.nextafter(s, np.float32(2)) - s
        assert abs(Fraction(float(s)) - exact(metric, c, q, p)) <= Fraction(float(step))


def test_tanimoto_and_dice_of_the_search_are_the_nearest_floats_of_the_exact_fractions(built_db):
    # Every hit of a search at threshold 0 carries the nearest float of its exact fraction.
    with kelvaro.open(built_db) as db:
        for name in ("tanimoto", "dice"):
            metric = check_metric(name)
            for _, query in QUERIES:
                qbits = fingerprint_bits(query)
                for mid, sim in got(db.similarity(query, 0.0, metric=name)):
                    bits = TARGETS[mid]
                    assert sim == nearest_float32(exact(metric, len(qbits & bits), len(qbits), len(bits)))


# ---------------------------------------------------------------------------------- searches

CASES = [
    ("dice", None, None, 0.7),
    ("dice", None, None, 0.8),
    ("tversky", 0.9, 0.1, 0.7),
    ("tversky", 0.9, 0.1, 0.8),
    ("tversky", 0.1, 0.9, 0.6),
    ("tversky", 1.0, 0.0, 1.0),
    ("tversky", 0.0, 1.0, 0.5),
    ("tversky", 2.0, 0.5, 0.3),
    ("tanimoto", None, None, 0.5),
]


@pytest.fixture(scope="module")
def sharded_db(tmp_path_factory, molecules):
    folder = tmp_path_factory.mktemp("coefficients") / "shards"
    kelvaro.build_sharded(folder, molecules, SPEC, shards=3, workers=0)
    return str(folder)


@pytest.fixture(params=["store", "shards"])
def collection(request, built_db, sharded_db):
    path = built_db if request.param == "store" else sharded_db
    with kelvaro.open(path) as db:
        yield db


@pytest.mark.parametrize("metric,alpha,beta,threshold", CASES)
@pytest.mark.parametrize("mode", MODES)
def test_every_search_equals_the_brute_force_of_its_coefficient(collection, metric, alpha, beta, threshold, mode):
    coefficient = check_metric(metric, alpha, beta)
    queries = [smi for _, smi in QUERIES]
    options = dict(metric=metric, alpha=alpha, beta=beta, mode=mode)
    many = collection.similarity_many(queries, threshold, threads=2, **options)
    nearest = collection.top_k_many(queries, 5, threshold, threads=2, **options)
    for query, batch, best in zip(queries, many, nearest):
        expected = brute_force(coefficient, query, threshold, None)
        single = collection.similarity(query, threshold, **options)
        assert got(single) == expected
        assert got(batch) == expected
        assert got(best) == expected[:5]
        assert got(collection.top_k(query, 3, threshold, **options)) == expected[:3]
        assert single.metric == batch.metric == coefficient.label


def test_the_coefficients_of_one_collection_do_not_mix_between_calls(built_db):
    # Alternating coefficients on one open store: each answer is its own coefficient's.
    with kelvaro.open(built_db) as db:
        query = QUERIES[0][1]
        for metric, alpha, beta, threshold in CASES * 2:
            expected = brute_force(check_metric(metric, alpha, beta), query, threshold, 4)
            assert got(db.top_k(query, 4, threshold, metric=metric, alpha=alpha, beta=beta)) == expected


@pytest.mark.parametrize("metric,alpha,beta,threshold", [("dice", None, None, 0.0), ("dice", None, None, 0.7),
                                                       ("tversky", 0.9, 0.1, 0.6)])
@pytest.mark.parametrize("mode", MODES)
def test_explain_searches_with_the_coefficient(built_db, metric, alpha, beta, threshold, mode):
    coefficient = check_metric(metric, alpha, beta)
    options = dict(metric=metric, alpha=alpha, beta=beta, mode=mode, explain=True)
    with kelvaro.open(built_db) as db:
        for _, query in QUERIES:
            hits, plan = db.similarity(query, threshold, **options)
            assert got(hits) == brute_force(coefficient, query, threshold, None)
            best, top_plan = db.top_k(query, 3, threshold, **options)
            assert got(best) == brute_force(coefficient, query, threshold, 3)
            assert hits.metric == best.metric == plan["metric"] == top_plan["metric"] == coefficient.label
            assert plan["mode"] == mode and plan["members_compared"] >= len(hits)
            if threshold == 0.0:
                # Every hit wanted at threshold 0: no bound of any coefficient can rule anything out.
                assert plan["path"] == "scan"


def test_the_command_line_explains_a_dice_search(built_db):
    query = QUERIES[1][1]
    done = subprocess.run(kelvaro_command() + ["search", built_db, query, "-t", "0.6", "--metric", "dice",
                                               "--explain"], capture_output=True, text=True, check=True)
    rows = list(csv.DictReader(io.StringIO(done.stdout)))
    assert [(r["id"], np.float32(r["similarity"])) for r in rows] == brute_force(check_metric("dice"), query, 0.6, None)
    lines = [line for line in done.stderr.splitlines() if line.startswith("explain ")]
    assert len(lines) == 1 and "metric dice" in lines[0] and "members compared " in lines[0]


# ---------------------------------------------------------------------------------- arguments

BAD = [
    (dict(metric="cosine"), ValueError, "unknown metric"),
    (dict(metric="tversky"), ValueError, "needs both alpha and beta"),
    (dict(metric="tversky", alpha=0.5), ValueError, "needs both alpha and beta"),
    (dict(metric="tversky", alpha=0.0, beta=0.0), ValueError, "not both be 0"),
    (dict(metric="tversky", alpha=-0.1, beta=1.0), ValueError, "alpha must be a finite number"),
    (dict(metric="tversky", alpha=1.0, beta=float("inf")), ValueError, "beta must be a finite number"),
    (dict(metric="tversky", alpha=float("nan"), beta=1.0), ValueError, "alpha must be a finite number"),
    (dict(metric="tversky", alpha="0.5", beta=1.0), TypeError, "alpha must be a number"),
    (dict(metric="dice", alpha=0.5, beta=0.5), ValueError, "weights of metric 'tversky'"),
    (dict(metric=None), ValueError, "unknown metric"),
]


@pytest.mark.parametrize("options,error,message", BAD)
def test_invalid_coefficients_are_refused_with_a_clear_error(built_db, options, error, message):
    with kelvaro.open(built_db) as db:
        for call in (lambda: db.similarity("CCO", 0.5, **options), lambda: db.top_k_many(["CCO"], 3, **options)):
            with pytest.raises(error, match=message):
                call()


@pytest.mark.parametrize("metric,alpha,beta,message", [
    ("cosine", None, None, "unknown metric"),
    ("tversky", None, None, "needs both alpha and beta"),
    ("tversky", -1.0, 0.5, "alpha and beta"),
    ("dice", 0.5, None, "weights of metric"),
])
def test_the_core_refuses_what_the_package_refuses(built_db, metric, alpha, beta, message):
    import kelvaroLib

    engine = kelvaroLib.FPSearchEngineBase(built_db, "memory")
    row = np.zeros(128, dtype=np.uint8)
    with pytest.raises(ValueError, match=message):
        engine._search_packed(row, 0.5, 10, metric=metric, alpha=alpha, beta=beta)
    with pytest.raises(ValueError, match=message):
        kelvaroLib._search_shards([engine], row[None, :], 0.5, 10, metric=metric, alpha=alpha, beta=beta)
    engine.close()


def test_the_documented_text_entry_points_stay_tanimoto(built_db):
    import kelvaroLib

    query = QUERIES[0][1]
    from rdkit import Chem

    text = SPEC.bit_vector(Chem.MolFromSmiles(query)).ToBitString()
    engine = kelvaroLib.FPSearchEngineBase(built_db, "memory")
    expected = brute_force(Metric(), query, 0.3, 10)
    assert [(i, np.float32(s)) for i, s in engine._search(text, 0.3, 10)] == expected
    assert [(i, np.float32(s)) for i, s in engine._batch_search([text], 0.3, 10)[0]] == expected
    engine.close()


# ---------------------------------------------------------------------------------- outputs

def test_every_export_names_the_coefficient(built_db):
    with kelvaro.open(built_db) as db:
        hits = db.top_k("Cc1ccccc1", 3, metric="tversky", alpha=0.9, beta=0.1, smiles=True)
    assert hits.metric == "tversky(0.9,0.1)"
    assert hits.columns() == ["id", "similarity", "metric", "smiles"]
    rows = list(csv.DictReader(io.StringIO(hits.to_csv())))
    assert [r["metric"] for r in rows] == ["tversky(0.9,0.1)"] * 3
    assert [float(r["similarity"]) for r in rows] == hits.similarities
    assert {json.loads(line)["metric"] for line in hits.to_csv(format="jsonl").splitlines()} == {"tversky(0.9,0.1)"}
    assert hits.to_pandas()["metric"].tolist() == ["tversky(0.9,0.1)"] * 3
    with pytest.raises(ValueError, match="different coefficients"):
        kelvaro.Hits.concat([hits, kelvaro.Hits(["a"], [0.5])])


@pytest.mark.parametrize("args,label", [
    (["--metric", "tversky", "--alpha", "0.9", "--beta", "0.1"], "tversky(0.9,0.1)"),
    (["--metric", "dice"], "dice"),
    ([], "tanimoto"),
])
def test_the_command_line_searches_with_a_coefficient(built_db, args, label):
    query = QUERIES[1][1]
    done = subprocess.run(kelvaro_command() + ["search", built_db, query, "-t", "0.6"] + args,
                          capture_output=True, text=True, check=True)
    rows = list(csv.DictReader(io.StringIO(done.stdout)))
    metric = check_metric(*({"tversky(0.9,0.1)": ("tversky", 0.9, 0.1)}.get(label, (label,))))
    assert [(r["id"], np.float32(r["similarity"])) for r in rows] == brute_force(metric, query, 0.6, None)
    assert rows and {r["metric"] for r in rows} == {label}


def test_the_command_line_refuses_bad_weights_as_a_usage_error(built_db):
    done = subprocess.run(kelvaro_command() + ["search", built_db, "CCO", "--metric", "tversky", "--alpha", "1"],
                          capture_output=True, text=True)
    assert done.returncode == 2
    assert "needs both alpha and beta" in done.stderr
