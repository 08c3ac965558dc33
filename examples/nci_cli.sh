#!/usr/bin/env bash
# The main job with the command line: build a store from the 5,000 NCI molecules that Debian's
# rdkit-data package ships, show what it holds, and list the nearest analogs of four drugs.
#
#   examples/nci_cli.sh [--db PATH] [--threshold T] [--limit N] [--smiles FILE]
# Needs the `kelvaro` command on PATH (run.sh puts .venv/bin there).
set -euo pipefail

SMILES=/usr/share/RDKit/Data/NCI/first_5K.smi
DB=""
THRESHOLD=0.4
LIMIT=5
while (($#)); do
  case "$1" in
    --db) DB="$2"; shift 2 ;;
    --threshold) THRESHOLD="$2"; shift 2 ;;
    --limit) LIMIT="$2"; shift 2 ;;
    --smiles) SMILES="$2"; shift 2 ;;
    *) echo "usage: $0 [--db PATH] [--threshold T] [--limit N] [--smiles FILE]" >&2; exit 2 ;;
  esac
done

work="$(mktemp -d "${TMPDIR:-/tmp}/kelvaro-demo.XXXXXX")"
trap 'rm -rf "$work"' EXIT
DB="${DB:-$work/nci.h5}"

cat > "$work/queries.smi" <<'SMI'
CC(=O)Oc1ccccc1C(=O)O aspirin
Cn1cnc2c1c(=O)n(C)c(=O)n2C caffeine
CCOC(=O)c1ccc(N)cc1 benzocaine
CCC1(c2ccccc2)C(=O)NC(=O)NC1=O phenobarbital
SMI

echo "\$ kelvaro build $DB $SMILES --overwrite"
kelvaro build "$DB" "$SMILES" --overwrite --info "NCI subset shipped with RDKit"
echo
echo "\$ kelvaro info $DB"
kelvaro info "$DB"
echo
echo "\$ kelvaro search $DB 'CC(=O)Oc1ccccc1C(=O)O' -t 0.5 --smiles --format table"
kelvaro search "$DB" 'CC(=O)Oc1ccccc1C(=O)O' -t 0.5 --smiles --format table
echo
echo "\$ kelvaro search $DB --queries queries.smi -k $LIMIT -t $THRESHOLD --smiles --format table"
kelvaro search "$DB" --queries "$work/queries.smi" -k "$LIMIT" -t "$THRESHOLD" --smiles --format table
