#!/usr/bin/env bash
# Set-up and build, then every test suite: the C++ unit tests, the Python tests of the module and
# the tests of the kelvaro package, installed into .venv/ first.
# Runs all suites even when one fails; exits non-zero if any failed.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"

bash scripts/setup.sh

status=0

echo "== C++ unit tests"
ctest --test-dir build --output-on-failure --no-tests=error -j2 || status=1

echo "== Python tests"
shopt -s nullglob
python_tests=(tests/python/test_*.py tests/python/*_test.py)
shopt -u nullglob
if ((${#python_tests[@]} == 0)); then
  echo "no Python test files in tests/python yet"
else
  # Nothing is written into the tree: no byte code, no pytest cache (see pytest.ini).
  PYTHONPATH="$PWD/build${PYTHONPATH:+:$PYTHONPATH}" PYTHONDONTWRITEBYTECODE=1 \
    /usr/bin/python3 -m pytest tests/python || status=1
fi

echo "== Package tests (installed package)"
if bash scripts/install_package.sh; then
  PYTHONDONTWRITEBYTECODE=1 .venv/bin/python -m pytest tests/package || status=1
else
  echo "installing the package failed"
  status=1
fi

exit "$status"
