"""kelvaro.Searchable: one store and a sharded folder both satisfy it, with the protocol's own
signatures, and code written against the protocol alone gets the same answers from both (and
those of a brute force)."""

from __future__ import annotations

import concurrent.futures as cf
import inspect
from typing import Any, Dict, List

import numpy as np
import pytest
from rdkit import Chem

import kelvaro
from _shard_data import SHARD_QUERIES, SPEC, TIED_SMILES, mols, one_store, records  # noqa: F401 - fixtures
from conftest import brute_force, expected_at_least

N_SHARDS = 3
PROTOCOL_METHODS = ["similarity", "top_k", "similarity_many", "top_k_many", "fingerprint", "smiles", "describe",
                    "close", "__len__", "__enter__", "__exit__"]


@pytest.fixture(scope="module")
def shard_folder(tmp_path_factory, mols):
    folder = tmp_path_factory.mktemp("searchable") / "db"
    kelvaro.build_sharded(folder, mols, SPEC, shards=N_SHARDS, workers=1, progress=False)
    return str(folder)


def _parameters(function) -> List[tuple]:
    return [(p.name, p.kind, p.default) for p in inspect.signature(function).parameters.values()]


@pytest.mark.parametrize("kind", ["store", "sharded"])
def test_both_kinds_satisfy_the_protocol_with_its_signatures(one_store, shard_folder, kind):
    with kelvaro.open(one_store if kind == "store" else shard_folder) as db:
        assert isinstance(db, kelvaro.Searchable)
        assert type(db) is (kelvaro.Database if kind == "store" else kelvaro.ShardedDatabase)
        for name in PROTOCOL_METHODS:
            assert _parameters(getattr(type(db), name)) == _parameters(getattr(kelvaro.Searchable, name)), name
        assert db.spec == SPEC and db.stored_bits == 1024 and db.mode == "memory-stepped"
        assert db.path in (one_store, shard_folder)


def test_an_object_without_the_methods_is_not_searchable(one_store):
    class HalfDone:
        path, spec, stored_bits, mode = one_store, SPEC, 1024, "memory"

        def similarity(self, query, threshold=0.7, *, mode=None, smiles=False):
            return kelvaro.Hits([], [])

    assert not isinstance(HalfDone(), kelvaro.Searchable)
    assert not isinstance(one_store, kelvaro.Searchable)


def summary(db: kelvaro.Searchable, queries: List[Any]) -> Dict[str, Any]:
    """What a service would answer, written against the protocol alone."""
    with db:
        out: Dict[str, Any] = {
            "size": len(db),
            "facts": {k: db.describe()[k] for k in ("molecules", "fingerprint", "stored_bits", "clustered")},
            "rows": [db.fingerprint(q).tobytes() for q in queries],
            "similar": [h.to_records() for h in db.similarity_many(queries, 0.35, smiles=True, threads=2)],
            "nearest": [h.to_records() for h in db.top_k_many(queries, 26, 0.1, threads=1)],
            "one": db.similarity(queries[0], 0.2, mode="disk").to_records(),
            "best": db.top_k(queries[-1], 5, smiles=True).to_records(),
            "table": kelvaro.Hits.concat(db.top_k_many(queries, 3), [str(i) for i in range(len(queries))]).to_csv(),
        }
        out["smiles"] = db.smiles([h["id"] for h in out["best"]] + ["no such id"])
    return out


def test_a_function_written_against_searchable_answers_alike_for_a_store_and_shards(one_store, shard_folder, mols):
    ebv = SPEC.bit_vector(Chem.MolFromSmiles(SHARD_QUERIES[1]))
    queries = SHARD_QUERIES + [ebv, SPEC.packed(Chem.MolFromSmiles(TIED_SMILES[1]))]
    on_store = summary(kelvaro.open(one_store), queries)
    on_shards = summary(kelvaro.open(shard_folder), queries)
    assert on_store == on_shards
    # The shared answer is the right one: every hit at or above 0.35 by RDKit's fingerprints.
    for query, hits in zip(SHARD_QUERIES, on_store["similar"]):
        expected = expected_at_least(brute_force(SPEC, mols, query), 0.35)
        assert sorted(h["id"] for h in hits) == sorted(expected)
        assert all(h["smiles"] == dict(mols)[h["id"]] for h in hits)
    assert on_store["smiles"][-1] == "" and all(on_store["smiles"][:-1])
    assert on_store["facts"]["molecules"] == on_store["size"] == len(mols)


@pytest.mark.parametrize("kind", ["store", "sharded"])
def test_several_threads_may_search_one_collection_at_once(one_store, shard_folder, kind):
    queries = SHARD_QUERIES * 4
    with kelvaro.open(one_store if kind == "store" else shard_folder, threads=2) as db:
        alone = [records(db.top_k(q, 5)) for q in queries]
        with cf.ThreadPoolExecutor(4) as pool:
            together = list(pool.map(lambda q: records(db.top_k(q, 5)), queries))
            batches = list(pool.map(lambda part: [records(h) for h in db.top_k_many(part, 5)],
                                    [queries[i::3] for i in range(3)]))
    assert together == alone
    assert batches == [alone[i::3] for i in range(3)]


@pytest.mark.parametrize("kind", ["store", "sharded"])
def test_fingerprint_is_the_row_a_search_uses(one_store, shard_folder, kind):
    with kelvaro.open(one_store if kind == "store" else shard_folder) as db:
        row = db.fingerprint(SHARD_QUERIES[0])
        assert row.dtype == np.uint8 and row.shape == (db.stored_bits // 8,)
        assert records(db.similarity(row, 0.3)) == records(db.similarity(SHARD_QUERIES[0], 0.3))
        with pytest.raises(kelvaro.FingerprintMismatch):
            db.fingerprint("0" * 512)
