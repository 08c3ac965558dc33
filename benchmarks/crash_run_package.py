#!/usr/bin/python3
"""Crash run of the package's writes: SIGKILL of the `kelvaro` command at seeded points of each
operation, with readers searching meanwhile.

For each operation the script makes the state before (a store or a sharded folder), runs the
command once to the end (the state after, and its duration), then for each kill point copies the
state before, starts the command, searches the target again and again from this process until
the kill time, kills the command with SIGKILL (its worker processes die with it), and reads what
is left. A state is its molecules (id -> SMILES), the clustering threshold the target records and
the hits of a few queries; the states before and after are checked once against a brute force
over their molecules (RDKit fingerprints, exact Tanimoto); a library with segments (or a sharded
folder with segments) must also pass kelvaro.check after every kill. Every kill must leave the state before
or the state after exactly; every reader's view must be one of the two as well (same molecule
count as the hits of a search at threshold 0, never an unclustered store). Then the same command
runs again and must finish and leave the state after.

Prints one row per operation: kills that left the state before ("old"), the state after ("new"),
anything else ("fault"), reader views checked and reader faults, and whether every rerun ended
in the state after.

Usage: crash_run_package.py [--points N] [--ops overwrite,append,...] [--seed S] [--span X] [--kelvaro PATH]
Run it with the interpreter the package is installed in (e.g. .venv/bin/python).
"""

from __future__ import annotations

import argparse
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from fractions import Fraction
from pathlib import Path
from typing import Callable, Dict, List, NamedTuple, Tuple

import kelvaro
import kelvaro.segments

ROOT = Path(__file__).resolve().parent.parent
NCI = Path("/usr/share/RDKit/Data/NCI/first_5K.smi")
SPEC = kelvaro.Morgan(radius=2, n_bits=1024)
QUERIES = ["CC(=O)Oc1ccccc1C(=O)O", "Cn1cnc2c1c(=O)n(C)c(=O)n2C", "CCOC(=O)c1ccc(N)cc1", "c1ccccc1O"]
THRESHOLD = 0.4


def nci(start: int, count: int) -> List[Tuple[str, str]]:
    """(id, SMILES) of NCI molecules RDKit reads, from position start on."""
    from rdkit import Chem, RDLogger

    RDLogger.DisableLog("rdApp.*")
    out = []
    with open(NCI) as handle:
        for n, line in enumerate(handle):
            if n < start:
                continue
            fields = line.split()
            if len(fields) >= 2 and Chem.MolFromSmiles(fields[0]) is not None:
                out.append((fields[1], fields[0]))
            if len(out) == count:
                break
    return out


def write_smi(path: Path, molecules: List[Tuple[str, str]]) -> Path:
    path.write_text("".join(f"{smiles} {mol_id}\n" for mol_id, smiles in molecules))
    return path


class State(NamedTuple):
    molecules: Tuple[Tuple[str, str], ...]
    threshold: float
    hits: Tuple[Tuple[str, ...], ...]
    #: (segments, masked rows) of a library with segments, so that a compaction is a change.
    files: Tuple[int, int] = (0, 0)


def read_state(target: Path) -> State:
    with kelvaro.open(target) as db:
        everything = db.similarity("c1ccccc1", 0.0, smiles=True)
        if len(everything) != len(db):
            raise AssertionError(f"{len(db)} molecules counted, {len(everything)} searched")
        hits = tuple(tuple(sorted(db.similarity(q, THRESHOLD).ids)) for q in QUERIES)
        facts = db.describe()
    return State(tuple(sorted((h.id, h.smiles) for h in everything)), float(facts["cluster_threshold"]), hits,
                 (facts.get("segments", 0), facts.get("masked_rows", 0)))


def brute_force_hits(molecules) -> Tuple[Tuple[str, ...], ...]:
    from rdkit import Chem

    bits = {mol_id: set(SPEC.bit_vector(Chem.MolFromSmiles(smiles)).GetOnBits()) for mol_id, smiles in molecules}
    out = []
    for query in QUERIES:
        q = set(SPEC.bit_vector(Chem.MolFromSmiles(query)).GetOnBits())
        found = []
        for mol_id, b in bits.items():
            union = len(q | b)
            if union and Fraction(len(q & b), union) >= Fraction(str(THRESHOLD)):
                found.append(mol_id)
        out.append(tuple(sorted(found)))
    return tuple(out)


# ---------------------------------------------------------------------------------- operations


class Operation(NamedTuple):
    make_before: Callable[[Path], Path]  # builds the state before in a work folder, returns the target
    command: Callable[[Path, Path], List[str]]  # (work folder, target) -> the command's arguments
    python: bool = False  # the arguments are this interpreter's, not the kelvaro command's
    #: Kill points are drawn from [kill_from, span] times the operation's duration: the writes of a
    #: library with segments spend their first half starting the interpreter and writing files
    #: nobody reads yet, and publish at the very end.
    kill_from: float = 0.0


def _store(work: Path, molecules) -> Path:
    work.mkdir(parents=True)
    target = work / "lib.h5"
    kelvaro.build(target, molecules, SPEC, workers=0, progress=False)
    return target


def _folder(work: Path, molecules) -> Path:
    work.mkdir(parents=True)
    target = work / "lib"
    kelvaro.build_sharded(target, molecules, SPEC, shards=3, workers=2, progress=False)
    return target


NEVER_COMPACT = kelvaro.CompactionPolicy(enabled=False)
DELETE_SCRIPT = ("import sys, kelvaro; kelvaro.delete(sys.argv[1], open(sys.argv[2]).read().split(), "
                 "policy=kelvaro.CompactionPolicy(enabled=False))")


def _segmented(work: Path, base, segment, changed) -> Path:
    """A library with two segments: an append and an update of base rows."""
    target = _store(work, base)
    kelvaro.append(target, segment, segment=True, policy=NEVER_COMPACT, workers=0, progress=False)
    kelvaro.update(target, changed, policy=NEVER_COMPACT, workers=0, progress=False)
    return target


def _segmented_folder(work: Path, base, segment, changed) -> Path:
    """A sharded folder with segments: an append and an update of base rows, as segments of its shards."""
    target = _folder(work, base)
    kelvaro.append_sharded(target, segment, segment=True, policy=NEVER_COMPACT, workers=2, progress=False)
    kelvaro.update_sharded(target, changed, policy=NEVER_COMPACT, workers=2, progress=False)
    return target


def operations(data: Path) -> Dict[str, Operation]:
    base, more = nci(0, 1500), nci(1600, 1500)
    segment, extra = nci(3200, 300), nci(3600, 600)
    first_changes = [(mol_id, smiles) for (mol_id, _), (_, smiles) in zip(base[1::7], reversed(more))]
    # Rows of the base, of the first segment and of the update's segment replaced again.
    second_changes = [(mol_id, smiles) for (mol_id, _), (_, smiles) in
                      zip(base[2::11] + segment[::4] + first_changes[::3], extra)]
    gone = [mol_id for mol_id, _ in base[5::13] + segment[1::9] + first_changes[1::4]]
    (data / "gone.txt").write_text("\n".join(gone) + "\n")

    def segmented(w: Path) -> Path:
        return _segmented(w, base, segment, first_changes)

    def segmented_folder(w: Path) -> Path:
        return _segmented_folder(w, base, segment, first_changes)

    changed = [(mol_id, smiles) for (mol_id, _), (_, smiles) in zip(base[::3], more)]  # new structures, old ids
    sources = {"base": write_smi(data / "base.smi", base), "more": write_smi(data / "more.smi", more),
               "changed": write_smi(data / "changed.smi", changed), "extra": write_smi(data / "extra.smi", extra),
               "second": write_smi(data / "second.smi", second_changes)}
    every_third = data / "every-third.txt"  # every third molecule, and one id no store holds
    every_third.write_text("".join(f"{mol_id}\n" for mol_id, _ in base[1::3]) + "no-such-id\n")
    common = ["--no-progress", "--quiet", "--workers", "2"]
    return {
        "overwrite": Operation(lambda w: _store(w, base),
                               lambda w, t: ["build", str(t), str(sources["more"]), "--overwrite"] + common),
        "append": Operation(lambda w: _store(w, base), lambda w, t: ["append", str(t), str(sources["more"])] + common),
        "update": Operation(lambda w: _store(w, base),
                            lambda w, t: ["update", str(t), str(sources["changed"])] + common),
        "recluster": Operation(lambda w: _store(w, base + more),
                               lambda w, t: ["recluster", str(t), "--threshold", "0.3", "--no-progress", "--quiet"]),
        "sharded-build": Operation(lambda w: _folder(w, base),
                                   lambda w, t: ["build", str(t), str(sources["more"]), "--shards", "3",
                                                 "--overwrite"] + common),
        "sharded-append": Operation(lambda w: _folder(w, base),
                                    lambda w, t: ["append", str(t), str(sources["more"])] + common),
        "delete": Operation(lambda w: _store(w, base),
                            lambda w, t: ["delete", str(t), str(every_third), "--errors", "ignore", "--quiet"]),
        "sharded-delete": Operation(lambda w: _folder(w, base),
                                    lambda w, t: ["delete", str(t), str(every_third), "--errors", "ignore", "--quiet"]),
        # A library with segments: the batch becomes a segment, masks change, a compaction
        # renames a new base over the old one. "--errors ignore" makes a rerun of an append that
        # was published before its kill leave the state after.
        "segment-append": Operation(segmented, lambda w, t: ["append", str(t), str(sources["extra"]), "--segment",
                                                             "--no-compact", "--errors", "ignore"] + common,
                                    kill_from=0.5),
        "segment-update": Operation(segmented, lambda w, t: ["update", str(t), str(sources["second"]),
                                                             "--no-compact"] + common, kill_from=0.5),
        "segment-delete": Operation(segmented, lambda w, t: ["-c", DELETE_SCRIPT, str(t), str(data / "gone.txt")],
                                    python=True, kill_from=0.5),
        "segment-compact": Operation(segmented, lambda w, t: ["compact", str(t), "--no-progress", "--quiet"],
                                     kill_from=0.5),
        # The same on a sharded folder whose shards have segments: shard manifests first, the
        # folder manifest last (the commit point).
        "sharded-segment-append": Operation(segmented_folder, lambda w, t: ["append", str(t), str(sources["extra"]),
                                                                            "--no-compact", "--errors", "ignore"]
                                            + common, kill_from=0.5),
        "sharded-segment-update": Operation(segmented_folder, lambda w, t: ["update", str(t), str(sources["second"]),
                                                                            "--no-compact"] + common, kill_from=0.5),
        "sharded-segment-delete": Operation(segmented_folder,
                                            lambda w, t: ["-c", DELETE_SCRIPT, str(t), str(data / "gone.txt")],
                                            python=True, kill_from=0.5),
        "sharded-segment-compact": Operation(segmented_folder,
                                             lambda w, t: ["compact", str(t), "--no-progress", "--quiet"],
                                             kill_from=0.5),
    }


# ---------------------------------------------------------------------------------- one trial


def copy_target(source: Path, work: Path) -> Path:
    """A copy of a store (with its segments' sidecar folder, if any) or of a sharded folder."""
    work.mkdir(parents=True)
    destination = work / source.name
    if source.is_dir():
        shutil.copytree(source, destination)
    else:
        shutil.copy2(source, destination)
        sidecar = Path(kelvaro.segments.sidecar_of(source))
        if sidecar.is_dir():
            shutil.copytree(sidecar, kelvaro.segments.sidecar_of(destination))
    return destination


def command_line(kelvaro_cmd: List[str], op: Operation, work: Path, target: Path) -> List[str]:
    return ([sys.executable] if op.python else kelvaro_cmd) + op.command(work, target)


def run(argv: List[str], kill_after: float = None,
        reader: Callable[[], None] = None) -> Tuple[bool, float]:
    """Runs the command; with kill_after, SIGKILLs it that many seconds after its start, running
    reader() in a loop meanwhile. Returns (finished, seconds)."""
    started = time.perf_counter()
    with subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE) as child:
        if kill_after is None:
            _, err = child.communicate()
            if child.returncode != 0:
                raise RuntimeError(f"{' '.join(argv[1:])} failed: {err.decode()}")
            return True, time.perf_counter() - started
        while time.perf_counter() - started < kill_after and child.poll() is None:
            if reader is not None:
                reader()
            else:
                time.sleep(0.01)
        finished = child.poll() is not None
        if not finished:
            child.send_signal(signal.SIGKILL)
        child.wait()
    return finished, time.perf_counter() - started


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--points", type=int, default=20, help="kill points per operation")
    parser.add_argument("--ops", default="overwrite,append,update,recluster,sharded-build,sharded-append,delete,"
                                         "sharded-delete,segment-append,segment-update,segment-delete,segment-compact,"
                                         "sharded-segment-append,sharded-segment-update,sharded-segment-delete,"
                                         "sharded-segment-compact")
    parser.add_argument("--seed", default="package-crash-run")
    parser.add_argument("--span", type=float, default=1.1,
                        help="kill points fall in [0, SPAN x the uninterrupted run time] (default: 1.1); the "
                             "readers slow the command down, so a wider span reaches its publish more often")
    parser.add_argument("--kelvaro", default=os.path.join(os.path.dirname(sys.executable), "kelvaro"),
                        help="the kelvaro command (default: beside this interpreter)")
    args = parser.parse_args()
    kelvaro_cmd = [args.kelvaro]
    top = Path(tempfile.mkdtemp(prefix="kelvaro-crash-package-"))
    data = top / "data"
    data.mkdir()
    ops = operations(data)
    print(f"{'operation':<15} {'old':>4} {'new':>4} {'fault':>6} {'kills':>6} {'reads':>6} {'read faults':>12} "
          f"{'reruns ok':>10} {'run s':>6}")
    for name in args.ops.split(","):
        op = ops[name]
        work = top / name
        base = op.make_before(work / "base")
        before = read_state(base)
        reference = copy_target(base, work / "reference")
        _, duration = run(command_line(kelvaro_cmd, op, work / "reference", reference))
        after = read_state(reference)
        for label, state in (("before", before), ("after", after)):
            if brute_force_hits(state.molecules) != state.hits:
                raise SystemExit(f"{name}: the state {label} disagrees with the brute force")
        if before == after:
            raise SystemExit(f"{name}: the operation changed nothing")
        valid_ids = {tuple(m[0] for m in before.molecules), tuple(m[0] for m in after.molecules)}
        counts = {"old": 0, "new": 0, "fault": 0, "reads": 0, "read_faults": 0, "reruns": 0}
        rng = random.Random(f"{args.seed}-{name}")
        for point in range(args.points):
            target = copy_target(base, work / f"t{point}")

            def reader() -> None:
                counts["reads"] += 1
                try:
                    with kelvaro.open(target) as db:
                        ids = tuple(sorted(db.similarity("c1ccccc1", 0.0).ids))
                        if len(ids) != len(db) or (ids not in valid_ids and name != "recluster"):
                            counts["read_faults"] += 1
                except Exception as error:  # noqa: BLE001 - NotClusteredError or anything else is a fault
                    counts["read_faults"] += 1
                    print(f"  {name} read during kill {point}: {type(error).__name__}: {error}")

            kill_after = rng.uniform(op.kill_from * duration, duration * args.span)
            finished, _ = run(command_line(kelvaro_cmd, op, work, target), kill_after=kill_after, reader=reader)
            try:
                state = read_state(target)
            except Exception as error:  # noqa: BLE001 - anything unreadable is a fault to count
                print(f"  {name} kill {point}: {type(error).__name__}: {error}")
                state = None
            if state is not None and "segment-" in name and not kelvaro.check(target).ok:
                print(f"  {name} kill {point}: kelvaro check finds damage: {kelvaro.check(target).problems}")
                state = None
            if state == before and not finished:
                counts["old"] += 1
            elif state == after:
                counts["new"] += 1
            else:
                counts["fault"] += 1
                if state is not None:
                    print(f"  {name} kill {point}: a state that is neither before nor after")
            run(command_line(kelvaro_cmd, op, work, target))
            rerun = read_state(target)
            # An update run again after it was published writes its segment again: same molecules,
            # one more segment and more masked rows, so a rerun is judged by what it holds.
            if rerun == after or (name.endswith("segment-update") and rerun[:3] == after[:3]):
                counts["reruns"] += 1
            shutil.rmtree(target.parent)
        print(f"{name:<15} {counts['old']:>4} {counts['new']:>4} {counts['fault']:>6} {args.points:>6} "
              f"{counts['reads']:>6} {counts['read_faults']:>12} {counts['reruns']:>6}/{args.points:<3} "
              f"{duration:>6.1f}", flush=True)
        shutil.rmtree(work)
    shutil.rmtree(top)


if __name__ == "__main__":
    main()
