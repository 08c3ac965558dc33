#!/usr/bin/python3
"""A larger crash run: SIGKILL at many seeded points of each write operation, with counts.

Uses the operations, the child process and the checks of tests/python/test_crash_safety.py
(content read with h5py, brute force over what the file holds) with more kill points per
operation, and prints for each operation how many kills left the content from before, the content
from after, a finished run, or anything else (a fault). Package-level operations (overwrite,
append, update, recluster, sharded build and append) are in crash_run_package.py.

Usage: crash_run.py [--points N] [--ops create,append,...] [--build-dir DIR]
"""

import argparse
import os
import random
import shutil
import sys
import tempfile
from pathlib import Path

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--points", type=int, default=30, help="kill points per operation")
    parser.add_argument("--ops", default="create,append,cluster,recluster,update,delete,widen")
    parser.add_argument("--seed", default="crash-run")
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build"))
    args = parser.parse_args()
    sys.path.insert(0, args.build_dir)
    sys.path.insert(0, os.path.join(ROOT, "tests", "python"))
    import test_crash_safety as crash

    print("%-10s %7s %7s %9s %7s %8s" % ("operation", "before", "after", "finished", "fault", "kills"))
    for op in args.ops.split(","):
        work = Path(tempfile.mkdtemp(prefix="kelvaro-crash-"))
        make_before, payload = crash.OPERATIONS[op]
        base = work / "base.h5"
        make_before(base)
        before = crash.file_content(base)
        done = work / "done" / "db.h5"
        done.parent.mkdir()
        shutil.copy(base, done)
        duration = crash.run_child(work, op, done, payload)
        after = crash.file_content(done)
        counts = {"before": 0, "after": 0, "finished": 0, "fault": 0}
        rng = random.Random("%s-%s" % (args.seed, op))
        for point in range(args.points):
            path = work / ("t%d" % point) / "db.h5"
            path.parent.mkdir()
            shutil.copy(base, path)
            finished = crash.run_child(work, op, path, payload, kill_after=rng.uniform(0, duration * 1.1))
            try:
                content = crash.file_content(path)
                ok = crash.brute_force_agrees(path, point)
            except Exception as error:  # noqa: BLE001 - any failure to read the file is a fault to count
                print("  %s kill %d: %s" % (op, point, error))
                counts["fault"] += 1
                continue
            if finished is not None and content == after and ok:
                counts["finished"] += 1
            elif content == before and ok:
                counts["before"] += 1
            elif content == after and ok:
                counts["after"] += 1
            else:
                counts["fault"] += 1
            shutil.rmtree(path.parent)
        print("%-10s %7d %7d %9d %7d %8d" % (op, counts["before"], counts["after"], counts["finished"],
                                             counts["fault"], args.points))
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
