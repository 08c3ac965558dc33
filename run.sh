#!/usr/bin/env bash
# Set-up and build, install the package into .venv/, then the main job with the `kelvaro` command.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"

bash scripts/setup.sh
bash scripts/install_package.sh
PATH="$PWD/.venv/bin:$PATH" bash examples/nci_cli.sh "$@"
