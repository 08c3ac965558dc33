"""Shared helpers of the kelvaro benchmark scripts.

Data loading with a fingerprint cache, stdout silencing around the library's
progress lines, peak-memory readings and plain-text tables. Nothing here
judges a time: the scripts print numbers and leave the reading to people.
"""

import argparse
import contextlib
import gzip
import json
import os
import resource
import statistics
import sys
import time

import numpy as np

DEFAULT_MOLECULES = "/work/shared/data/molecules_100k.smi.gz"
DEFAULT_QUERIES = "/work/shared/data/queries_dev.smi"
DEFAULT_WORKDIR = "/tmp/kelvaro-bench"
DEFAULT_BUILD_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "build")

FP_RADIUS = 2
FP_BITS = 1024
FP_PARAMS = json.dumps({"type": "morgan", "radius": FP_RADIUS, "fpSize": FP_BITS})
MOL_ID_MAX_CHARS = 15


# ---------------------------------------------------------------- arguments and module


def common_arguments(description):
    """An argument parser with the options every script shares."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--molecules", default=DEFAULT_MOLECULES,
                        help="ID<TAB>SMILES file, optionally gzipped (default: %(default)s)")
    parser.add_argument("--limit", type=int, default=0,
                        help="use only the first N molecules of the file (0 = all)")
    parser.add_argument("--workdir", default=DEFAULT_WORKDIR,
                        help="cache and scratch directory (default: %(default)s)")
    parser.add_argument("--build-dir", default=os.environ.get("KELVARO_BUILD_DIR", DEFAULT_BUILD_DIR),
                        help="CMake build directory holding kelvaroLib and the C++ benchmarks "
                             "(default: $KELVARO_BUILD_DIR or <repo>/build)")
    return parser


def import_kelvaro(build_dir):
    """Imports kelvaroLib from build_dir (or from the path already set)."""
    if build_dir and os.path.isdir(build_dir) and build_dir not in sys.path:
        sys.path.insert(0, build_dir)
    import kelvaroLib  # noqa: PLC0415 - the path is only known at run time

    return kelvaroLib


# ---------------------------------------------------------------- data and fingerprints


def read_smi(path, limit=0):
    """(id, smiles) pairs of an ID<TAB>SMILES file (gzip if the name ends in .gz)."""
    opener = gzip.open if path.endswith(".gz") else open
    rows = []
    with opener(path, "rt") as handle:
        for line in handle:
            line = line.rstrip("\n")
            if not line:
                continue
            parts = line.split("\t")
            if len(parts) < 2:
                parts = line.split(None, 1)
            if len(parts) < 2:
                continue
            rows.append((parts[0], parts[1]))
            if limit and len(rows) >= limit:
                break
    return rows


def _morgan_packed(pairs):
    """Packed Morgan fingerprints of the molecules RDKit can parse, and the number skipped."""
    import _scale_fingerprints  # noqa: PLC0415 - a sibling module, found through this file's directory

    assert (FP_RADIUS, FP_BITS) == (2, _scale_fingerprints.KINDS["morgan"][0])
    return _scale_fingerprints.fingerprint_chunk(("morgan", pairs))


class FingerprintSet:
    """Molecules with their fingerprints; bit strings are made on demand."""

    def __init__(self, ids, smiles, packed, skipped, source):
        self.ids = list(ids)
        self.smiles = list(smiles)
        self.packed = packed
        self.skipped = skipped
        self.source = source

    def __len__(self):
        return len(self.ids)

    def bit_strings(self, start=0, stop=None):
        """RDKit-style bit strings ("0"/"1", bit 0 first) of rows [start, stop)."""
        rows = np.unpackbits(self.packed[start:stop], axis=1) + ord("0")
        return [row.tobytes().decode("ascii") for row in rows]

    def tuples(self, start=0, stop=None):
        """(id, bits, smiles) tuples as append_fingerprints takes them."""
        stop = len(self) if stop is None else stop
        return list(zip(self.ids[start:stop], self.bit_strings(start, stop), self.smiles[start:stop]))

    def rdkit_bitvects(self):
        from rdkit import DataStructs

        return [DataStructs.CreateFromBitString(bits) for bits in self.bit_strings()]


def load_fingerprints(path, workdir, limit=0, log=True):
    """Fingerprints of the molecules in path, computed once and cached in workdir.

    A cache made from the whole file also serves any --limit (its first rows).
    """
    os.makedirs(workdir, exist_ok=True)
    stat = os.stat(path)
    stem = "fp_%s_%d_%d_r%d_b%d" % (os.path.basename(path).replace(".", "_"), stat.st_size, int(stat.st_mtime),
                                    FP_RADIUS, FP_BITS)

    def cache_name(n):
        return os.path.join(workdir, "%s_%s.npz" % (stem, "all" if not n else str(n)))

    for candidate in ([cache_name(0), cache_name(limit)] if limit else [cache_name(0)]):
        if os.path.exists(candidate):
            with np.load(candidate, allow_pickle=False) as data:
                ids = data["ids"].tolist()
                smiles = data["smiles"].tolist()
                packed = data["packed"]
                skipped = int(data["skipped"])
            if limit and candidate == cache_name(0):
                # The whole-file cache serves the first `limit` input lines: its rows whose ids come from
                # those lines, the rest of those lines being the ones RDKit could not parse.
                pairs = read_smi(path, limit)
                keep = {mol_id for mol_id, _ in pairs}
                n = 0
                while n < len(ids) and ids[n] in keep:
                    n += 1
                return FingerprintSet(ids[:n], smiles[:n], packed[:n], len(pairs) - n, candidate)
            return FingerprintSet(ids, smiles, packed, skipped, candidate)

    if log:
        print("computing fingerprints of %s%s (cached in %s) ..." % (
            path, " (first %d)" % limit if limit else "", workdir), file=sys.stderr, flush=True)
    start = time.perf_counter()
    pairs = read_smi(path, limit)
    ids, smiles, packed, skipped = _morgan_packed(pairs)
    target = cache_name(limit)
    tmp = target + ".tmp.npz"
    np.savez(tmp, ids=np.array(ids), smiles=np.array(smiles), packed=packed,
             skipped=np.array(skipped), read_rows=np.array(len(pairs)))
    os.replace(tmp, target)
    if log:
        print("  %d fingerprints, %d unparsable, %.1f s" % (len(ids), skipped, time.perf_counter() - start),
              file=sys.stderr, flush=True)
    return FingerprintSet(ids, smiles, packed, skipped, target)


# ---------------------------------------------------------------- stores


def build_store(kelvaro, path, fps, batch_size=10000, cluster_threshold=0.15):
    """A new unclustered store at path holding fps; returns the append seconds."""
    if os.path.exists(path):
        os.remove(path)
    store = kelvaro.FingerprintStore(path, MOL_ID_MAX_CHARS, "w", FP_BITS, FP_PARAMS, "benchmark store",
                                     cluster_threshold, "memory", False)
    seconds = 0.0
    with quiet():
        for start in range(0, len(fps), batch_size):
            batch = fps.tuples(start, min(start + batch_size, len(fps)))
            t0 = time.perf_counter()
            store.append_fingerprints(batch)
            seconds += time.perf_counter() - t0
    store.close()
    return seconds


def cluster_store(kelvaro, path, threshold, mode="memory", parallel=False):
    """Clusters the store at path with threshold; returns the seconds of the clustering call."""
    store = kelvaro.FingerprintStore(path, MOL_ID_MAX_CHARS, "a", FP_BITS, "", "", threshold, mode, parallel)
    with quiet():
        t0 = time.perf_counter()
        store.redo_clustering_write(threshold)
        seconds = time.perf_counter() - t0
    store.close()
    return seconds


def cluster_counts(path):
    """(clusters, members) summed over the bins of a store file, read with h5py."""
    import h5py

    clusters = members = 0
    with h5py.File(path, "r") as handle:
        cfp_size = int(handle["/"].attrs["CFPSize"])
        bins = handle.get("popCountBins")
        if bins is None:
            return 0, 0
        for name in bins:
            group = bins[name].get("clusters")
            if group is None or "clusterIDs" not in group:
                continue
            clusters += group["clusterIDs"].shape[0]
            if "fpArrayInCluster" in group:
                members += group["fpArrayInCluster"].shape[0] // cfp_size
    return clusters, members


# ---------------------------------------------------------------- stdout silencing


@contextlib.contextmanager
def quiet(stderr=False, capture=None):
    """Sends file descriptor 1 (and 2 if asked) to /dev/null: the library prints progress lines from C++.

    With capture (a list), what was written to descriptor 1 is appended to it as one string instead.
    """
    streams = [(sys.stdout, 1)] + ([(sys.stderr, 2)] if stderr else [])
    saved = []
    if capture is not None:
        import tempfile

        sink = tempfile.TemporaryFile()
        devnull = os.dup(sink.fileno())
    else:
        sink = None
        devnull = os.open(os.devnull, os.O_WRONLY)
    try:
        for stream, fd in streams:
            stream.flush()
            saved.append((fd, os.dup(fd)))
            os.dup2(devnull, fd)
        yield
    finally:
        for stream, _ in streams:
            try:
                stream.flush()
            except Exception:  # noqa: BLE001 - a closed stream is no reason to lose the real descriptors
                pass
        for fd, copy in saved:
            os.dup2(copy, fd)
            os.close(copy)
        os.close(devnull)
        if sink is not None:
            sink.seek(0)
            capture.append(sink.read().decode("utf-8", "replace"))
            sink.close()


# ---------------------------------------------------------------- memory


def _status_kb(field):
    try:
        with open("/proc/self/status") as handle:
            for line in handle:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def peak_rss_mb():
    """Peak resident memory of this process in MB (VmHWM; ru_maxrss where /proc is missing)."""
    kb = _status_kb("VmHWM")
    if kb is None:
        kb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    return kb / 1024.0


def rss_mb():
    kb = _status_kb("VmRSS")
    return (kb or 0) / 1024.0


def reset_peak_rss():
    """Resets VmHWM to the current RSS (Linux clear_refs 5); False when the kernel refuses."""
    try:
        with open("/proc/self/clear_refs", "w") as handle:
            handle.write("5")
        return True
    except OSError:
        return False


class Phase:
    """Times a block and records the peak RSS reached inside it.

    with Phase("append") as phase: ...; phase.seconds, phase.peak_mb, phase.start_mb
    """

    def __init__(self, name):
        self.name = name
        self.seconds = 0.0
        self.start_mb = 0.0
        self.peak_mb = 0.0
        self.peak_is_phase_local = False

    def __enter__(self):
        self.peak_is_phase_local = reset_peak_rss()
        self.start_mb = rss_mb()
        self._t0 = time.perf_counter()
        return self

    def __exit__(self, *exc):
        self.seconds = time.perf_counter() - self._t0
        self.peak_mb = peak_rss_mb()
        return False


# ---------------------------------------------------------------- statistics and tables


def median(values):
    return statistics.median(values) if values else float("nan")


def fmt(value, digits=None):
    """A number for a table cell ('-' for None or NaN); digits default to about 3 significant figures."""
    if value is None:
        return "-"
    if isinstance(value, str):
        return value
    if isinstance(value, int):
        return "{:,}".format(value)
    if value != value:  # NaN
        return "-"
    if abs(value) >= 10000:
        return "{:,.0f}".format(value)
    if digits is None:
        digits = 3 if abs(value) < 1 else 2 if abs(value) < 100 else 1
    return ("{:.%df}" % digits).format(value)


def print_table(headers, rows, title=None, file=None):
    """Prints rows as a plain text table; numbers right-aligned, text left-aligned."""
    out = file or sys.stdout
    cells = [[fmt(c) if not isinstance(c, str) else c for c in row] for row in rows]
    widths = [len(h) for h in headers]
    for row in cells:
        for i, cell in enumerate(row):
            widths[i] = max(widths[i], len(cell))
    numeric = [all(not isinstance(row[i], str) or row[i] in ("-", "") for row in rows) if rows else False
               for i in range(len(headers))]

    def line(values):
        parts = []
        for i, value in enumerate(values):
            parts.append(value.rjust(widths[i]) if numeric[i] else value.ljust(widths[i]))
        return "  ".join(parts).rstrip()

    if title:
        print(title, file=out)
    print(line(headers), file=out)
    print("  ".join("-" * w for w in widths), file=out)
    for row in cells:
        print(line(row), file=out)
    print(file=out, flush=True)


def machine_line():
    """Load and core count, to print next to the numbers."""
    try:
        load = os.getloadavg()
        load_text = "load average %.2f %.2f %.2f" % load
    except OSError:
        load_text = "load average unknown"
    return "%d cores, %s" % (os.cpu_count() or 0, load_text)
