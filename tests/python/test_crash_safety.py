"""Crash safety of the writes: a child process is killed with SIGKILL at seeded random points of
create, append, clustering, re-clustering, update, delete and id widening, and the file left
behind must hold exactly the content from before the operation or from after it. The content is read with h5py and checked
against a brute force over what the file itself says it holds."""

import os
import pathlib
import random
import shutil
import signal
import subprocess
import sys
import textwrap
import time

import h5py
import numpy as np
import pytest

import kelvaroLib

BUILD_DIR = os.path.dirname(kelvaroLib.__file__)
NBITS = 1024
KILL_POINTS = 5  # seeded kill points per operation


def molecules(seed, count, prefix="m"):
    rng = np.random.default_rng(seed)
    rows = rng.random((count, NBITS)) < rng.uniform(0.02, 0.08, size=(count, 1))
    return [(f"{prefix}{i}", "".join("1" if b else "0" for b in row), "C" * (1 + i % 7))
            for i, row in enumerate(rows)]


# ----------------------------------------------------------------- reading a store file with h5py


def id_of(words, id_words):
    raw = np.asarray(words[:id_words], dtype="<u8").tobytes()
    return raw.split(b"\0", 1)[0].decode()


def column_content(f, ids):
    """name -> sorted (id, value) of the data columns, NaN read as None (so that equal files
    compare equal)."""
    columns = {}
    group = f.get("MoleculeColumns")
    for k in range(len(group) if group is not None else 0):
        column = group[f"column_{k}"]
        if column.attrs["type"] == "number":
            values = [None if np.isnan(v) else float(v) for v in column["values"][()]]
        else:
            ends = column["ends"][()].astype(np.int64)
            raw = column["bytes"][()].tobytes()
            values = [raw[s:e].decode() for s, e in zip(np.concatenate([[0], ends[:-1]]), ends)]
        assert len(values) == len(ids), f"column {k}: {len(values)} values for {len(ids)} rows"
        columns[column.attrs["name"]] = sorted(zip(ids, values))
    return columns


def file_content(path):
    """What the file holds, independent of how it is laid out: every molecule with its
    fingerprint words, SMILES and data column values, the store's threshold and id width, and
    per bin the threshold it was clustered with and the ids of its cluster members."""
    with h5py.File(path, "r") as f:
        cfp = int(f.attrs["CFPSize"])
        id_words = int(f.attrs["molIdOffset"])
        mols = []
        bins = {}
        bin_words = {}
        if "MoleculeDataTable" in f:
            for row in f["MoleculeDataTable"][()]:
                popcount = int(row["popcount"])
                if popcount not in bin_words:
                    bin_words[popcount] = f[f"popCountBins/popCountBin_{popcount}/cfpData"][()]
                words = bin_words[popcount][int(row["fpIndex"]) : int(row["fpIndex"]) + cfp]
                assert id_of(words, id_words) == row["ID"].decode(), "a row points at another molecule"
                mols.append((row["ID"].decode(), tuple(int(w) for w in words[id_words:]), row["SMILES"].decode()))
        for name, group in f.get("popCountBins", {}).items():
            threshold = group.attrs.get("innerClusteringThreshold")
            members = None
            if "clusters" in group and threshold is not None:
                clusters = group["clusters"]
                n = len(clusters["clusterIDs"])
                member_words = clusters["fpArrayInCluster"][()] if n else np.zeros(0, dtype=np.uint64)
                members = sorted(id_of(member_words[k : k + cfp], id_words) for k in range(0, len(member_words), cfp))
                # The clusters must cover exactly the live fingerprints of the bin.
                live = f[f"popCountBins/{name}/cfpData"][()].reshape(-1, cfp)
                live_ids = sorted(id_of(w, id_words) for w in live if w[cfp - 1] != 0)
                assert members == live_ids, f"{name}: cluster members differ from the bin's fingerprints"
            bins[name] = (None if threshold is None else float(threshold), members)
        listed = sorted(int(p) for p in f["popCountArray"][()]) if "popCountArray" in f else []
        assert listed == sorted(int(n[len("popCountBin_"):]) for n in bins), "popCountArray lists other bins"
        columns = column_content(f, [m[0] for m in mols])
        return {"threshold": float(f.attrs["innerClusteringThreshold"]), "mols": sorted(mols), "bins": bins,
                "id_chars": int(f.attrs["molIdMaxLength"]), "columns": columns}


def brute_force_agrees(path, seed):
    """An engine on the file finds what a brute force over the file's own molecules finds
    (checked when every bin is clustered, the state in which searches cover the whole store)."""
    content = file_content(path)
    if any(members is None for _, members in content["bins"].values()):
        return True
    rng = random.Random(seed)
    all_ids = [m[0] for m in content["mols"]]
    all_words = np.array([m[1][:-1] for m in content["mols"]], dtype=np.uint64)
    engine = kelvaroLib.FPSearchEngineBase(str(path), "memory")
    try:
        for mol_id, words, _ in rng.sample(content["mols"], min(4, len(content["mols"]))):
            query = "".join(format(w, "064b") for w in words[:-1])
            a = np.array(words[:-1], dtype=np.uint64)
            union = np.unpackbits((all_words | a).view(np.uint8), axis=1).sum(axis=1)
            common = np.unpackbits((all_words & a).view(np.uint8), axis=1).sum(axis=1)
            expected = {all_ids[k] for k in np.nonzero((union > 0) & (common >= 0.6 * union))[0]}
            found = {hit[0] for hit in engine._search(query, 0.6, 100000)}
            if found != expected:
                return False
    finally:
        engine.close()
    return True


# ----------------------------------------------------------------- the child process

CHILD = textwrap.dedent(
    """
    import sys, time, pickle
    sys.path.insert(0, {build!r})
    import kelvaroLib
    op, path, payload = pickle.load(open({args!r}, "rb"))
    S = kelvaroLib.FingerprintStore
    if op == "create":
        print("ready", flush=True); t = time.perf_counter()
        store = S(path, mode="w")
        for start in range(0, len(payload), 200):
            store.append_fingerprints(payload[start:start + 200])
    else:
        store = S(path, mode="a")
        print("ready", flush=True); t = time.perf_counter()
        if op == "append":
            for start in range(0, len(payload), 150):
                store.append_fingerprints(payload[start:start + 150])
        elif op == "cluster":
            store.perform_clustering_write()
        elif op == "recluster":
            store.redo_clustering_write(payload)
        elif op == "update":
            store.update_fingerprints(payload)
        elif op == "delete":
            store.delete_ids(payload)
        elif op == "widen":
            store.widen_ids(payload)
    store.close()
    print("done %.6f" % (time.perf_counter() - t), flush=True)
    """
)


def run_child(tmp_path, op, path, payload, kill_after=None):
    """Runs op in a child; with kill_after, SIGKILLs it that many seconds after it is ready.
    Returns the operation's duration when it finished, else None."""
    import pickle

    args = tmp_path / "child_args.pkl"
    args.write_bytes(pickle.dumps((op, str(path), payload)))
    with subprocess.Popen([sys.executable, "-c", CHILD.format(build=BUILD_DIR, args=str(args))],
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True) as child:
        assert child.stdout.readline().strip() == "ready"
        if kill_after is not None:
            time.sleep(kill_after)
            child.send_signal(signal.SIGKILL)
        out = child.stdout.read()
    for line in out.splitlines():
        if line.startswith("done "):
            return float(line.split()[1])
    return None


def build(path, mols, cluster=None):
    store = kelvaroLib.FingerprintStore(str(path), mode="w")
    store.append_fingerprints(mols)
    if cluster is not None:
        store.redo_clustering_write(cluster)
    store.close()


BASE = molecules(1, 700)
MORE = molecules(2, 700, prefix="n")


def build_with_columns(path, mols, cluster):
    """A clustered store of mols with a number and a text column (some values missing)."""
    store = kelvaroLib.FingerprintStore(str(path), mode="w")
    store.define_columns([("activity", "number"), ("vendor", "text")])
    activity = [None if i % 4 == 0 else i * 0.5 for i in range(len(mols))]
    vendor = [None if i % 3 == 0 else f"vendor {i % 9}" for i in range(len(mols))]
    store.append_fingerprints(mols, columns={"activity": activity, "vendor": vendor})
    store.redo_clustering_write(cluster)
    store.close()


def changed(mols, seed):
    rng = np.random.default_rng(seed)
    out = []
    for k in rng.choice(len(mols), size=len(mols) // 3, replace=False):
        mol_id, bits, smiles = mols[k]
        flip = rng.choice(NBITS, size=6, replace=False)
        bits = list(bits)
        for i in flip:
            bits[i] = "1" if bits[i] == "0" else "0"
        out.append((mol_id, "".join(bits), smiles + "O"))
    return out


# op -> (state of the file before, the operation's payload)
OPERATIONS = {
    "create": (lambda p: build(p, MORE[:100], 0.4), BASE),
    "append": (lambda p: build(p, BASE, 0.4), MORE),
    "cluster": (lambda p: build(p, BASE + MORE), None),
    "recluster": (lambda p: build(p, BASE + MORE, 0.4), 0.25),
    "update": (lambda p: build(p, BASE + MORE, 0.4), changed(BASE + MORE, 3)),
    "delete": (lambda p: build_with_columns(p, BASE + MORE, 0.4), [m[0] for m in (BASE + MORE)[::3]]),
    "widen": (lambda p: build_with_columns(p, BASE + MORE, 0.4), 40),
}


def working_files(path):
    return sorted(p.name for p in pathlib.Path(path).parent.glob(f".{pathlib.Path(path).name}.kelvaro-tmp-*"))


@pytest.mark.parametrize("op", sorted(OPERATIONS))
def test_kill_leaves_the_content_from_before_or_after(tmp_path, op):
    make_before, payload = OPERATIONS[op]
    base = tmp_path / "base.h5"
    make_before(base)
    before = file_content(base)

    # An uninterrupted run gives the content after the operation and its duration.
    done = tmp_path / "done" / "db.h5"
    done.parent.mkdir()
    shutil.copy(base, done)
    duration = run_child(tmp_path, op, done, payload)
    assert duration is not None
    after = file_content(done)
    assert after != before
    # Mode "w" leaves the old file in place until the new store is published at close.
    valid = [before, after]

    rng = random.Random(f"crash-{op}")
    seen = []
    for trial in range(KILL_POINTS):
        trial_dir = tmp_path / f"t{trial}"
        trial_dir.mkdir()
        path = trial_dir / "db.h5"
        shutil.copy(base, path)
        finished = run_child(tmp_path, op, path, payload, kill_after=rng.uniform(0, duration * 1.1))
        content = file_content(path)
        assert content in valid, f"kill point {trial}: the file mixes the states before and after {op}"
        assert brute_force_agrees(path, trial)
        seen.append(valid.index(content) if finished is None else "finished")
        # The next writer removes what the killed one left behind.
        kelvaroLib.FingerprintStore(str(path), mode="a").close()
        assert working_files(path) == []
        assert file_content(path) == content
    assert seen  # which states the kills hit varies with the machine's speed: all of them are valid


# ----------------------------------------------------------------- publishing, locking, rolling back


def test_appends_reach_the_file_at_commit_and_close(tmp_path):
    path = tmp_path / "db.h5"
    build(path, BASE[:100], 0.4)
    store = kelvaroLib.FingerprintStore(str(path), mode="a")
    store.append_fingerprints(BASE[100:200])
    assert len(file_content(path)["mols"]) == 100  # not yet published
    assert len(working_files(path)) == 1
    store.commit()
    assert len(file_content(path)["mols"]) == 200
    assert working_files(path) == []
    store.append_fingerprints(BASE[200:300])
    store.close()
    assert len(file_content(path)["mols"]) == 300
    assert working_files(path) == []


def test_store_never_closed_publishes_at_exit(tmp_path):
    path = tmp_path / "db.h5"
    script = textwrap.dedent(
        f"""
        import sys; sys.path.insert(0, {BUILD_DIR!r})
        import kelvaroLib
        store = kelvaroLib.FingerprintStore({str(path)!r}, mode="w")
        store.append_fingerprints([("a", "1" * 30 + "0" * 994, "C"), ("b", "1" * 40 + "0" * 984, "N")])
        keep = [store]; keep.append(keep)  # a cycle: nothing guarantees its destruction
        """
    )
    subprocess.run([sys.executable, "-c", script], check=True)
    assert [m[0] for m in file_content(path)["mols"]] == ["a", "b"]


def test_second_writer_is_refused_until_the_first_closes(tmp_path):
    path = tmp_path / "db.h5"
    build(path, BASE[:50])
    first = kelvaroLib.FingerprintStore(str(path), mode="a")
    for mode in ("a", "w"):
        with pytest.raises(RuntimeError, match="another process is writing"):
            kelvaroLib.FingerprintStore(str(path), mode=mode)
    child = subprocess.run(
        [sys.executable, "-c", f"import sys; sys.path.insert(0, {BUILD_DIR!r}); import kelvaroLib; "
                               f"kelvaroLib.FingerprintStore({str(path)!r}, mode='a')"],
        capture_output=True, text=True)
    assert child.returncode != 0 and "another process is writing" in child.stderr
    first.append_fingerprints(BASE[50:60])
    first.close()
    kelvaroLib.FingerprintStore(str(path), mode="a").close()
    assert len(file_content(path)["mols"]) == 60


def test_mode_w_publishes_at_the_first_commit_not_at_open(tmp_path):
    path = tmp_path / "db.h5"
    build(path, BASE[:50], 0.4)
    before = file_content(path)
    store = kelvaroLib.FingerprintStore(str(path), mode="w")
    assert file_content(path) == before
    store.append_fingerprints(MORE[:20])
    store.perform_clustering_write(publish=False)
    assert file_content(path) == before
    store.discard()  # a failed rebuild: the old store stays
    assert file_content(path) == before and working_files(path) == []
    store = kelvaroLib.FingerprintStore(str(path), mode="w")
    store.append_fingerprints(MORE[:20])
    store.perform_clustering_write(publish=False)
    store.close()
    after = file_content(path)
    assert sorted(m[0] for m in after["mols"]) == sorted(m[0] for m in MORE[:20])
    assert all(members is not None for _, members in after["bins"].values())
    assert brute_force_agrees(path, 1)
    # A plain open and close still makes a valid empty store.
    fresh = tmp_path / "fresh.h5"
    kelvaroLib.FingerprintStore(str(fresh), mode="w").close()
    assert file_content(fresh)["mols"] == [] and kelvaroLib.store_state(str(fresh))["molecules"] == 0


def test_failed_operation_of_an_unpublished_new_store_returns_to_the_empty_store(tmp_path):
    path = tmp_path / "db.h5"
    build(path, BASE[:30], 0.4)
    before = file_content(path)
    store = kelvaroLib.FingerprintStore(str(path), mode="w", cluster_mode="cuda")
    store.append_fingerprints(MORE[:10])
    with pytest.raises(RuntimeError, match="discarded"):
        store.perform_clustering_write(publish=False)
    assert file_content(path) == before
    assert store.num_mols == 0
    store.append_fingerprints(MORE[10:15])
    store.close()
    assert sorted(m[0] for m in file_content(path)["mols"]) == sorted(m[0] for m in MORE[10:15])


def test_readers_keep_searching_while_a_writer_replaces_the_file(tmp_path):
    path = tmp_path / "db.h5"
    build(path, BASE, 0.4)
    query = BASE[5][1]
    engines = {mode: kelvaroLib.FPSearchEngineBase(str(path), mode) for mode in ("memory", "disk")}
    expected = {mode: e._search(query, 0.3, 50) for mode, e in engines.items()}
    for mode in ("a", "w"):
        store = kelvaroLib.FingerprintStore(str(path), mode=mode)
        store.append_fingerprints(MORE[:300] if mode == "a" else MORE[300:400])
        store.perform_clustering_write()
        store.close()
        for name, engine in engines.items():
            assert engine._search(query, 0.3, 50) == expected[name]
    for engine in engines.values():
        engine.close()
    assert len(file_content(path)["mols"]) == 100


def test_failing_operation_rolls_back_to_the_last_commit(tmp_path, capfd):
    path = tmp_path / "db.h5"
    build(path, BASE[:100], 0.4)
    store = kelvaroLib.FingerprintStore(str(path), mode="a", cluster_mode="cuda")
    store.append_fingerprints(BASE[100:150])
    with pytest.raises(RuntimeError, match="CUDA.*discarded; the file is unchanged"):
        store.perform_clustering_write()
    # Clustering commits what was pending before it starts: the appends are kept.
    store.close()
    content = file_content(path)
    assert len(content["mols"]) == 150
    assert all(members is not None or threshold is None for threshold, members in content["bins"].values())


def test_unsafe_writes_change_the_file_in_place(tmp_path):
    path = tmp_path / "db.h5"
    build(path, BASE[:50])
    store = kelvaroLib.FingerprintStore(str(path), mode="a", safe_writes=False)
    assert store.safe_writes is False
    store.append_fingerprints(BASE[50:80])
    store.commit()
    assert working_files(path) == []
    assert len(file_content(path)["mols"]) == 80
    with pytest.raises(RuntimeError, match="another process is writing"):
        kelvaroLib.FingerprintStore(str(path), mode="a")
    store.close()


def test_unsafe_writer_names_the_reader_that_holds_the_file(tmp_path):
    path = tmp_path / "db.h5"
    build(path, BASE[:50], 0.4)
    with subprocess.Popen(
        [sys.executable, "-c", f"import sys, time; sys.path.insert(0, {BUILD_DIR!r}); import kelvaroLib; "
                               f"e = kelvaroLib.FPSearchEngineBase({str(path)!r}, 'disk'); print('ready', flush=True); "
                               "time.sleep(30)"],
        stdout=subprocess.PIPE, text=True) as reader:
        try:
            assert reader.stdout.readline().strip() == "ready"
            with pytest.raises(RuntimeError, match="another process holds the file"):
                kelvaroLib.FingerprintStore(str(path), mode="a", safe_writes=False)
            # The safe writer does not need the reader to let go.
            store = kelvaroLib.FingerprintStore(str(path), mode="a")
            store.append_fingerprints(BASE[50:60])
            store.close()
        finally:
            reader.kill()
    assert len(file_content(path)["mols"]) == 60


# ----------------------------------------------------------------- ids and texts


def test_repeated_or_stored_ids_are_refused_before_writing(tmp_path):
    path = tmp_path / "db.h5"
    build(path, BASE[:20], 0.4)
    before = file_content(path)
    store = kelvaroLib.FingerprintStore(str(path), mode="a")
    cases = [
        ([MORE[0], MORE[1], MORE[0]], f"'{MORE[0][0]}' appears more than once in one append"),
        ([MORE[2], BASE[7]], f"'{BASE[7][0]}' is already stored; use update_fingerprints"),
    ]
    for mols, message in cases:
        with pytest.raises(ValueError, match=message):
            store.append_fingerprints(mols)
        assert store.num_mols == 20
    with pytest.raises(ValueError, match=f"'{BASE[3][0]}' appears more than once in one update"):
        store.update_fingerprints([BASE[3], MORE[5], BASE[3]])
    store.append_fingerprints(MORE[:3])  # the refusals left the session usable
    store.close()
    after = file_content(path)["mols"]
    assert set(before["mols"]) < set(after)
    assert sorted(m[0] for m in after) == sorted([m[0] for m in BASE[:20]] + [m[0] for m in MORE[:3]])


@pytest.mark.parametrize("field, value, message", [
    ("id", b"bad\xff", r"molecule id 'bad\\xff' is not valid UTF-8"),
    ("id", b"sur\xed\xa0\x80", r"molecule id 'sur\\xed\\xa0\\x80' is not valid UTF-8"),
    ("smiles", b"C\xc3(", r"SMILES of molecule 'ok' is not valid UTF-8"),
    ("smiles", b"C\xc0\xafC", r"SMILES of molecule 'ok' is not valid UTF-8"),
])
@pytest.mark.parametrize("method", ["append_fingerprints", "update_fingerprints"])
def test_invalid_utf8_is_refused(tmp_path, field, value, message, method):
    path = tmp_path / "db.h5"
    build(path, BASE[:10])
    store = kelvaroLib.FingerprintStore(str(path), mode="a")
    mol = (value, "1" * 20 + "0" * 1004, "C") if field == "id" else ("ok", "1" * 20 + "0" * 1004, value)
    with pytest.raises(ValueError, match=message):
        getattr(store, method)([MORE[0], mol])
    assert store.num_mols == 10
    store.append_fingerprints([("é-ünïcode", "1" * 21 + "0" * 1003, "C[Na+]→")])  # valid UTF-8 is stored
    assert store.get_smiles_for_id("é-ünïcode") == "C[Na+]→"
    store.close()


@pytest.mark.parametrize("safe_writes", [True, False])
def test_closed_writer_leaves_nothing_beside_the_store(tmp_path, safe_writes, quiet):
    """Working copies and the writer's lock file are gone once the store is closed, and the next
    writer can take the lock again."""
    path = tmp_path / "db.h5"
    for mode in ("w", "a"):
        store = kelvaroLib.FingerprintStore(str(path), mode=mode, safe_writes=safe_writes)
        store.append_fingerprints([(f"{mode}1", "1" * 10 + "0" * 1014, "C")])
        store.close()
        assert sorted(p.name for p in tmp_path.iterdir()) == ["db.h5"]
    assert kelvaroLib.FingerprintStore(str(path)).num_mols == 2
