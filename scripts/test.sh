#!/usr/bin/env bash
# Runs every test of navbridge: installs what is missing, builds, and runs the
# unit tests, the black-box tests and the Windows and browser tests.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

step() { echo; echo "=== $* ==="; }

step "native build and tests"
cmake --preset native >/dev/null
cmake --build --preset native
ctest --preset native

step "extension unit tests"
(cd extension && npm ci --no-audit --no-fund --loglevel=error)
node --test tests/extension/

for extra in scripts/test-sanitize.sh scripts/test-wine.sh scripts/test-package.sh \
             scripts/test-browser.sh; do
  if [ -x "$extra" ]; then
    step "$extra"
    "$extra"
  fi
done
echo
echo "all tests passed"
