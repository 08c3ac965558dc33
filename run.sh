#!/usr/bin/env bash
# Set-up and build, then the main job.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"

bash scripts/setup.sh
PYTHONPATH="$PWD/build${PYTHONPATH:+:$PYTHONPATH}" PYTHONDONTWRITEBYTECODE=1 \
  /usr/bin/python3 examples/nci_search.py "$@"
