"""Libraries, queries and a running server shared by the search service tests.

The libraries hold the first molecules of the NCI set that Debian's rdkit-data ships; the
same molecules are built once as a store and once as a sharded folder, so that every answer of
the service can be compared with the package's answer for either.
"""

from __future__ import annotations

import os
import re
import select
import subprocess
import sys
import tempfile
import time
from typing import List, Optional, Sequence, Tuple

import pytest

import kelvaro
from conftest import kelvaro_command

NCI = "/usr/share/RDKit/Data/NCI/first_5K.smi"
SPEC = kelvaro.Morgan(radius=2, n_bits=1024)
N_MOLECULES = 300

# Structures of the set itself (so that hits range from 1 down) and drug-like strangers.
QUERIES = [
    "OC(=O)C1=C(O)C=CC=C1",
    "CC(=O)Oc1ccccc1C(=O)O",
    "Cn1cnc2c1c(=O)n(C)c(=O)n2C",
    "c1ccc2ccccc2c1",
    "CCCCCCCCCCCCCCCC(=O)O",
]


def nci_molecules(n: int = N_MOLECULES) -> List[Tuple[str, str]]:
    """(id, SMILES) of the first ``n`` molecules RDKit reads in the NCI file."""
    from rdkit import Chem, rdBase

    if not os.path.exists(NCI):
        pytest.fail(f"{NCI} is missing; scripts/setup.sh installs rdkit-data")
    out = []
    with open(NCI) as handle, rdBase.BlockLogs():
        for line in handle:
            smiles, mol_id = line.split()[:2]
            if Chem.MolFromSmiles(smiles) is not None:
                out.append((mol_id, smiles))
            if len(out) == n:
                break
    return out


@pytest.fixture(scope="session")
def nci_smi(tmp_path_factory: pytest.TempPathFactory) -> str:
    path = tmp_path_factory.mktemp("service-src") / "nci.smi"
    path.write_text("".join(f"{smi}\t{mid}\n" for mid, smi in nci_molecules()))
    return str(path)


@pytest.fixture(scope="session")
def nci_store(tmp_path_factory: pytest.TempPathFactory, nci_smi: str) -> str:
    path = tmp_path_factory.mktemp("service-store") / "nci.h5"
    kelvaro.build(path, nci_smi, SPEC, workers=0, progress=False)
    return str(path)


@pytest.fixture(scope="session")
def nci_shards(tmp_path_factory: pytest.TempPathFactory, nci_smi: str) -> str:
    folder = tmp_path_factory.mktemp("service-shards") / "ncishards"
    kelvaro.build_sharded(folder, nci_smi, SPEC, shards=3, workers=1, progress=False)
    return str(folder)


class Server:
    """``kelvaro serve`` in a child process on a free loopback port (``--port 0``)."""

    URL_LINE = re.compile(r" at (http://\S+/) \(API docs")

    def __init__(self, args: Sequence[str], *, env: Optional[dict] = None, timeout: float = 60) -> None:
        command = kelvaro_command() + ["serve", "--port", "0", *map(str, args)]
        # The access log goes to standard output: a file, which never fills up as a pipe would.
        self.stdout = tempfile.TemporaryFile(mode="w+")
        self.proc = subprocess.Popen(command, stdout=self.stdout, stderr=subprocess.PIPE, text=True, env=env)
        self.lines: List[str] = []
        self.url = ""
        deadline = time.monotonic() + timeout
        while not self.url:
            line = self._line(deadline)
            if line is None:
                self.stop()
                pytest.fail(f"kelvaro serve did not start: {''.join(self.lines)}")
            found = self.URL_LINE.search(line)
            if found:
                self.url = found.group(1)
        self._wait_healthy(deadline)

    def _line(self, deadline: float) -> Optional[str]:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.proc.stderr], [], [], 0.2)
            if ready:
                line = self.proc.stderr.readline()
                if not line:
                    return None
                self.lines.append(line)
                return line
            if self.proc.poll() is not None:
                return None
        return None

    def _wait_healthy(self, deadline: float) -> None:
        import httpx

        while time.monotonic() < deadline:
            try:
                if httpx.get(self.url + "healthz", timeout=2).status_code == 200:
                    return
            except httpx.TransportError:
                time.sleep(0.1)
        self.stop()
        pytest.fail(f"kelvaro serve did not answer /healthz: {''.join(self.lines)}")

    def stop(self) -> str:
        """Stops the server (as Ctrl-C does); returns all it wrote (standard error, then output)."""
        if self.proc.poll() is None:
            self.proc.send_signal(2)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        rest = self.proc.stderr.read()
        self.proc.stderr.close()
        self.stdout.seek(0)
        output = self.stdout.read()
        self.stdout.close()
        return "".join(self.lines) + rest + output


def python_with_blocked_import(blocked: str, code: str) -> List[str]:
    """A command running ``code`` in this interpreter with the module ``blocked`` unimportable."""
    return [sys.executable, "-c", f"import sys; sys.modules[{blocked!r}] = None\n{code}"]
