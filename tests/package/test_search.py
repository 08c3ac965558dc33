"""Searching a built store through kelvaro.open: hits against an exact brute force over RDKit
fingerprints, every query form, batches with threads, SMILES, exports and argument errors."""

from __future__ import annotations

import threading

import numpy as np
import pytest
from rdkit import Chem

import kelvaro
import kelvaroLib
from conftest import MOLECULES, QUERIES, brute_force, expected_at_least

SPEC = kelvaro.Morgan(radius=2, n_bits=1024)


def assert_same_hits(hits: kelvaro.Hits, expected: dict) -> None:
    got = dict(zip(hits.ids, hits.similarities))
    assert set(got) == set(expected)
    for mid, sim in got.items():
        assert sim == pytest.approx(float(expected[mid]), abs=1e-6), mid
    assert hits.similarities == sorted(hits.similarities, reverse=True)


@pytest.mark.parametrize("mode", kelvaro.MODES)
@pytest.mark.parametrize("threshold", [0.0, 0.3, 0.5, 0.7, 1.0])
def test_similarity_matches_brute_force(built_db, mode, threshold):
    with kelvaro.open(built_db, mode) as db:
        for _, smiles in QUERIES:
            expected = expected_at_least(brute_force(SPEC, MOLECULES, smiles), threshold)
            assert_same_hits(db.similarity(smiles, threshold), expected)


@pytest.mark.parametrize("mode", kelvaro.MODES)
@pytest.mark.parametrize("k,threshold", [(1, 0.0), (10, 0.0), (10, 0.5), (500, 0.0)])
def test_top_k_matches_brute_force(built_db, mode, k, threshold):
    with kelvaro.open(built_db) as db:
        for _, smiles in QUERIES:
            reference = expected_at_least(brute_force(SPEC, MOLECULES, smiles), threshold)
            best = sorted(reference.values(), reverse=True)[:k]
            hits = db.top_k(smiles, k=k, threshold=threshold, mode=mode)
            assert len(hits) == len(best)
            assert hits.similarities == pytest.approx([float(v) for v in best], abs=1e-6)
            for mid, sim in zip(hits.ids, hits.similarities):  # ties may be cut either way, values may not
                assert sim == pytest.approx(float(reference[mid]), abs=1e-6)
            if best:
                cutoff = best[-1]
                assert {m for m, v in reference.items() if v > cutoff} <= set(hits.ids)


def test_exact_fractions_come_back_as_the_decimal_the_user_typed(tmp_path):
    # Ten bits in the query; hits share 7 of them and add nothing: Tanimoto exactly 7/10.
    n_bits = 64
    def bits(on):
        return "".join("1" if i in on else "0" for i in range(n_bits))
    store = kelvaroLib.FingerprintStore(str(tmp_path / "f.h5"), mode="w", fpSize=n_bits)
    store.append_fingerprints([("seven", bits(range(7)), "C"), ("nine", bits(range(9)), "CC"),
                               ("half", bits(range(5)), "CCC")])
    store.perform_clustering_write()
    store.close()
    with kelvaro.open(tmp_path / "f.h5") as db:
        hits = db.similarity(bits(range(10)), threshold=0.7)
        assert dict(zip(hits.ids, hits.similarities)) == {"nine": 0.9, "seven": 0.7}
        assert all(s >= 0.7 for s in hits.similarities)
        assert db.top_k(bits(range(10)), k=3).similarities == [0.9, 0.7, 0.5]


def _query_forms(smiles: str):
    mol = Chem.MolFromSmiles(smiles)
    ebv = SPEC.bit_vector(mol)
    bits01 = np.array([int(c) for c in ebv.ToBitString()], dtype=np.uint8)
    packed = np.packbits(bits01)
    words = packed.view(">u8").astype(np.uint64)
    return {
        "smiles": smiles,
        "mol": mol,
        "explicit bit vector": ebv,
        "bit string": ebv.ToBitString(),
        "packed uint8": packed,
        "uint64 words": words,
        "0/1 array": bits01,
        "bool array": bits01.astype(bool),
        "bytes": packed.tobytes(),
    }


@pytest.mark.parametrize("form", list(_query_forms("C").keys()))
def test_every_query_form_gives_the_same_hits(built_db, form):
    with kelvaro.open(built_db) as db:
        for _, smiles in QUERIES:
            query = _query_forms(smiles)[form]
            expected = db.similarity(smiles, 0.3)
            assert db.similarity(query, 0.3) == expected
            assert len(expected) > 0


def test_uint64_words_are_the_stored_words(built_db):
    # The same words kelvaroLib makes from the bit string (first character = most significant bit).
    ebv = SPEC.bit_vector(Chem.MolFromSmiles("CC(=O)Oc1ccccc1C(=O)O"))
    words = kelvaroLib.getCompactFingerPrintArray(ebv.ToBitString())[:-1]
    with kelvaro.open(built_db) as db:
        row = db.fingerprint(np.array(words, dtype=np.uint64))
        assert np.array_equal(row, db.fingerprint(ebv))


@pytest.mark.parametrize(
    "query",
    [
        "0" * 512,
        np.zeros(64, dtype=np.uint8),
        np.zeros(8, dtype=np.uint64),
        np.zeros((2, 128), dtype=np.uint8),
        b"\x00" * 64,
        "SPEC_512",
    ],
    ids=["512-bit string", "short uint8", "short uint64", "2-d array", "short bytes", "512-bit ExplicitBitVect"],
)
def test_query_of_another_size_is_a_mismatch_not_an_empty_result(built_db, query):
    if isinstance(query, str) and query == "SPEC_512":
        query = kelvaro.Morgan(n_bits=512).bit_vector(Chem.MolFromSmiles("CCO"))
    with kelvaro.open(built_db) as db:
        with pytest.raises(kelvaro.FingerprintMismatch):
            db.similarity(query, 0.5)


@pytest.mark.parametrize(
    "call,error,message",
    [
        (lambda db: db.similarity("CCO", 70), ValueError, "between 0 and 1"),
        (lambda db: db.similarity("CCO", -0.1), ValueError, "between 0 and 1"),
        (lambda db: db.similarity("CCO", float("nan")), ValueError, "between 0 and 1"),
        (lambda db: db.similarity("CCO", "0.7"), TypeError, "number"),
        (lambda db: db.top_k("CCO", k=0), ValueError, "at least 1"),
        (lambda db: db.top_k("CCO", k=2.5), TypeError, "whole number"),
        (lambda db: db.similarity("CCO", 0.7, mode="fast"), ValueError, "unknown search mode"),
        (lambda db: db.similarity("not a smiles((", 0.7), ValueError, "cannot parse"),
        (lambda db: db.similarity(3.5, 0.7), TypeError, "cannot search with a float"),
        (lambda db: db.similarity_many(["CCO"], 0.7, threads=0), ValueError, "threads"),
        # Searches of the first queries are under way when the bad one is met.
        (lambda db: db.top_k_many(["CCO"] * 300 + ["not a smiles(("] + ["CCO"] * 300, 3, threads=2), ValueError,
         "cannot parse the query SMILES 'not a smiles\\(\\('"),
    ],
    ids=["threshold 70", "negative", "nan", "text threshold", "k 0", "k float", "mode", "bad smiles", "float query",
         "threads 0", "bad smiles in a batch"],
)
def test_bad_arguments_get_clear_errors(built_db, call, error, message):
    with kelvaro.open(built_db) as db:
        with pytest.raises(error, match=message):
            call(db)


def test_unknown_default_mode_is_refused(built_db):
    with pytest.raises(ValueError, match="unknown search mode"):
        kelvaro.open(built_db, "turbo")


@pytest.mark.parametrize("threads", [1, 2, 4])
def test_many_equals_one_by_one(built_db, threads):
    queries = [s for _, s in QUERIES] * 3
    with kelvaro.open(built_db) as db:
        assert db.similarity_many(queries, 0.4, threads=threads) == [db.similarity(q, 0.4) for q in queries]
        assert db.top_k_many(queries, 5, threads=threads) == [db.top_k(q, 5) for q in queries]
        assert db.similarity_many([], 0.4, threads=threads) == []
    # The search threads end with the store.
    assert not [t for t in threading.enumerate() if t.name.startswith("kelvaro-search")]


def test_smiles_of_hits_are_the_stored_ones(built_db):
    source = dict(MOLECULES)
    with kelvaro.open(built_db) as db:
        hits = db.similarity("CC(=O)Oc1ccccc1C(=O)O", 0.3, smiles=True)
        assert hits.smiles == [source[i] for i in hits.ids]
        many = db.top_k_many([s for _, s in QUERIES], 4, smiles=True)
        for part in many:
            assert part.smiles == [source[i] for i in part.ids]
        assert db.smiles(["M0000", "no-such-id"]) == [source["M0000"], ""]


def test_results_export_and_iterate(built_db, tmp_path):
    pytest.importorskip("pandas")
    with kelvaro.open(built_db) as db:
        hits = db.top_k("CC(=O)Oc1ccccc1C(=O)O", 3, smiles=True)
    assert [tuple(h) for h in hits] == list(zip(hits.ids, hits.similarities, hits.smiles))
    assert hits[0].id == hits.ids[0] and len(hits[:2]) == 2
    text = hits.to_csv()
    lines = text.splitlines()
    assert lines[0] == "id,similarity,metric,smiles"
    assert lines[1] == f"{hits.ids[0]},{hits.similarities[0]!r},tanimoto,{hits.smiles[0]}"
    hits.to_csv(tmp_path / "h.tsv", format="tsv")
    assert (tmp_path / "h.tsv").read_text().splitlines()[1].split("\t")[0] == hits.ids[0]
    frame = hits.to_pandas()
    assert list(frame.columns) == ["id", "similarity", "metric", "smiles"]
    assert frame["similarity"].tolist() == hits.similarities
    table = kelvaro.Hits.concat([hits, hits[:1]], ["q1", "q2"])
    assert table.queries == ["q1"] * 3 + ["q2"]
    assert table.to_pandas().shape == (4, 5)
    with pytest.raises(ValueError, match="unknown output format"):
        hits.to_csv(format="xlsx")


def test_store_without_our_specification_is_searched_with_ready_fingerprints(tmp_path):
    path = str(tmp_path / "foreign.h5")
    rows = [(mid, SPEC.bit_vector(Chem.MolFromSmiles(s)).ToBitString(), s) for mid, s in MOLECULES[:50]]
    store = kelvaroLib.FingerprintStore(path, mode="w", fp_params='{"type": "morgan", "radius": 2}')
    store.append_fingerprints(rows)
    store.perform_clustering_write()
    store.close()
    query = SPEC.bit_vector(Chem.MolFromSmiles(MOLECULES[3][1]))
    identical = sorted(mid for mid, bits, _ in rows if bits == query.ToBitString())
    with kelvaro.open(path) as db:
        assert db.spec is None
        assert sorted(db.similarity(query, 1.0).ids) == identical
        with pytest.raises(kelvaro.FingerprintMismatch, match="no fingerprint specification"):
            db.similarity("CCO", 0.5)
    with kelvaro.open(path, spec=SPEC) as db:
        assert sorted(db.similarity(MOLECULES[3][1], 1.0).ids) == identical
    with pytest.raises(kelvaro.FingerprintMismatch):
        kelvaro.open(path, spec=kelvaro.Morgan(n_bits=2048))


def test_unclustered_store_is_refused_with_a_clear_error(tmp_path):
    path = str(tmp_path / "raw.h5")
    store = kelvaroLib.FingerprintStore(path, mode="w", fp_params=SPEC.to_json())
    store.append_fingerprints([("a", SPEC.bit_vector(Chem.MolFromSmiles("CCO")).ToBitString(), "CCO")])
    store.close()
    with kelvaro.open(path) as db:
        assert db.describe()["clustered"] is False
        with pytest.raises(kelvaro.NotClusteredError, match="recluster"):
            db.similarity("CCO", 0.5)
    kelvaro.recluster(path)
    with kelvaro.open(path) as db:
        assert db.similarity("CCO", 0.5).ids == ["a"]


def test_missing_and_foreign_files(tmp_path):
    with pytest.raises(FileNotFoundError):
        kelvaro.open(tmp_path / "none.h5")
    bogus = tmp_path / "bogus.h5"
    import h5py

    with h5py.File(bogus, "w") as handle:
        handle.attrs["x"] = 1
    with pytest.raises(RuntimeError, match="not created by kelvaro"):
        kelvaro.open(bogus)


def test_closed_database_refuses_searches(built_db):
    db = kelvaro.open(built_db)
    db.close()
    db.close()
    with pytest.raises(kelvaro.KelvaroError, match="closed"):
        db.similarity("CCO", 0.5, mode="disk")


def test_shortest_float32():
    from kelvaro.results import shortest_float32

    for num, den in [(7, 10), (1, 3), (2, 3), (9, 10), (1, 1), (0, 1), (17, 23)]:
        single = float(np.float32(num / den))
        value = shortest_float32(single)
        assert np.float32(value) == np.float32(single)
        assert len(repr(value)) <= len(repr(single))
    assert shortest_float32(float(np.float32(0.7))) == 0.7


@pytest.mark.parametrize("mode", kelvaro.MODES)
@pytest.mark.parametrize("method,args", [("similarity", (0.0,)), ("similarity", (0.8,)), ("top_k", (1,)),
                                         ("top_k", (10,))])
def test_explain_returns_the_same_hits_and_the_plan(built_db, mode, method, args):
    with kelvaro.open(built_db) as db:
        for _, smiles in QUERIES:
            plain = getattr(db, method)(smiles, *args, mode=mode, smiles=True)
            hits, plan = getattr(db, method)(smiles, *args, mode=mode, smiles=True, explain=True)
            assert list(hits) == list(plain) and hits.smiles == plain.smiles
            assert plan["mode"] == mode and plan["path"] in ("index", "scan", "index+scan", "none")
            assert plan["members_compared"] >= len(hits)
            assert plan["bins_scanned"] <= plan["bins_read"]
            assert (plan["words_read"] > 0) == (mode == "disk" and plan["members_compared"] > 0)
            if method == "similarity" and args == (0.0,):
                # Threshold 0 with every hit wanted: no bound can rule anything out.
                assert plan["path"] == "scan"
                assert (plan["clusters_opened"] == 0) == (mode != "disk")
