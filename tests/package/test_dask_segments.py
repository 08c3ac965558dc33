"""A sharded folder with segments searched on a real Dask cluster (two worker processes on
loopback addresses): each worker opens its shards as libraries with segments (base, segments,
masks), and every answer equals the brute force over the live molecules."""

from __future__ import annotations

import pytest

distributed = pytest.importorskip("distributed")

import kelvaro  # noqa: E402
from kelvaro.sharded import dask as _dask  # noqa: E402
from test_segments import QUERY_SMILES, brute_force, got  # noqa: E402
from test_sharded_segments import keywords, metric_of, write_folder  # noqa: E402

pytestmark = pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning")


@pytest.fixture(scope="module")
def cluster():
    with distributed.LocalCluster(n_workers=2, processes=True, host="127.0.0.1", threads_per_worker=1,
                                  dashboard_address=":0") as lc:
        yield lc


@pytest.fixture()
def client(cluster):
    with distributed.Client(cluster) as c:
        c.wait_for_workers(2, timeout=120)
        c.run(_dask.drop_engines)
        yield c


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    path = tmp_path_factory.mktemp("dask-segments") / "db"
    return str(path), write_folder(path)


@pytest.mark.parametrize("replicate", [False, True])
@pytest.mark.parametrize("metric", ["tanimoto", "tversky"])
def test_searches_on_the_cluster_equal_the_brute_force(client, folder, replicate, metric):
    path, live = folder
    rule = metric_of(metric)
    with kelvaro.open(path, "memory", client=client, replicate=replicate) as db:
        assert len(db) == len(live)
        for query in QUERY_SMILES:
            for threshold in (0.0, 0.5, 1.0):
                assert got(db.similarity(query, threshold, **keywords(metric))) == \
                    brute_force(live, rule, query, threshold, None)
            assert got(db.top_k(query, 8, **keywords(metric))) == brute_force(live, rule, query, 0.0, 8)
        # A batch large enough for the workers to fingerprint it.
        batch = (QUERY_SMILES * 12)[:70]
        many = db.top_k_many(batch, 5, **keywords(metric))
        assert [got(h) for h in many] == [brute_force(live, rule, q, 0.0, 5) for q in batch]
        many = db.similarity_many(QUERY_SMILES, 0.45, **keywords(metric))
        assert [got(h) for h in many] == [brute_force(live, rule, q, 0.45, None) for q in QUERY_SMILES]
    opened = client.run(_dask.opened_counts)
    assert any("segments" in key for counts in opened.values() for key in counts)


def test_lookups_on_the_cluster_see_the_live_rows(client, folder):
    path, live = folder
    ids = sorted(live)[::4] + ["not-there"]
    with kelvaro.open(path, client=client) as db:
        assert db.smiles(ids) == [live.get(mol_id, "") for mol_id in ids]
        hits = db.top_k(QUERY_SMILES[0], 5, smiles=True)
        assert [h.smiles for h in hits] == [live[h.id] for h in hits]
        updated = sorted(live)[0]
        assert got(db.top_k(id=updated, k=4)) == brute_force(live, metric_of("tanimoto"), live[updated], 0.0, 4)


def test_analyses_of_a_folder_with_segments_on_the_cluster(client, folder):
    """Workers would read the shards' bases alone, so a graph is refused there; a pick runs on
    the client's threads over every shard's live rows, as without the cluster."""
    path, live = folder
    with kelvaro.open(path) as db:
        ids, pick = db.ids(), db.pick(12, seed=3)
    assert sorted(ids) == sorted(live)
    with kelvaro.open(path, client=client) as db:
        assert db.ids() == ids
        assert db.pick(12, seed=3).ids == pick.ids
        with pytest.raises(kelvaro.KelvaroError, match="shards with segments"):
            db.neighbours(threshold=0.7)
