#!/usr/bin/env bash
# Installs the kelvaro package, the kelvaroLib module and the `kelvaro` command into a virtual
# environment (default .venv/) made from Debian's interpreter with the system packages visible
# (numpy, RDKit, h5py, tqdm, pandas from apt). Offline: pip reaches no package index.
# Run scripts/setup.sh first: it installs the Debian packages and builds into build/, which the
# install reuses.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="${KELVARO_VENV:-$ROOT/.venv}"

if [[ ! -x "$VENV/bin/python" ]]; then
  /usr/bin/python3 -m venv --system-site-packages "$VENV"
fi
# setuptools copies the package into build/python-package/ and never removes what it copied
# there before: a module moved or deleted in the tree would still be installed from it.
rm -rf "$ROOT/build/python-package"
"$VENV/bin/python" -m pip install --quiet --no-index --no-build-isolation --disable-pip-version-check "$ROOT"
