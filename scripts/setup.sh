#!/usr/bin/env bash
# Prepares a Debian 12 machine for kelvaro and builds it into build/.
# Idempotent: apt is touched only when a package is missing, and the build is incremental.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

PACKAGES=(
  cmake g++ make
  libhdf5-dev pybind11-dev python3-dev
  libgtest-dev libbenchmark-dev
  python3-pytest python3-numpy python3-h5py python3-rdkit rdkit-data
  python3-setuptools python3-venv python3-pip python3-tqdm python3-pandas
  python3-dask python3-distributed
  # neighbour graphs as sparse matrices (optional: kelvaro imports without it)
  python3-scipy
  # kelvaro serve, its tests (a headless browser) and its benchmark
  python3-fastapi python3-uvicorn python3-httptools python3-uvloop python3-multipart python3-prometheus-client
  python3-httpx chromium chromium-driver python3-selenium wrk
)

missing=()
for pkg in "${PACKAGES[@]}"; do
  status="$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)"
  [[ "$status" == "installed" ]] || missing+=("$pkg")
done

if ((${#missing[@]} > 0)); then
  echo "setup: installing ${missing[*]}"
  SUDO=()
  if [[ "$(id -u)" -ne 0 ]]; then
    command -v sudo >/dev/null || { echo "setup: need root (or sudo) to install ${missing[*]}" >&2; exit 1; }
    SUDO=(sudo)
  fi
  export DEBIAN_FRONTEND=noninteractive
  "${SUDO[@]}" apt-get update -q </dev/null
  "${SUDO[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
fi

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE=/usr/bin/python3
cmake --build build -j2
