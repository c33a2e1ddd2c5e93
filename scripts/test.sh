#!/usr/bin/env bash
# Sets up a fresh machine, builds everything and runs every test. Exits non-zero on any
# failure; ctest prints its summary line last.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
if [ -f frontend/package.json ]; then
  (cd frontend && npm test --silent)
fi
# Each libFuzzer target for a bounded time (its own clang build); reported after ctest.
fuzz_status=0
scripts/fuzz.sh "${KELVO_FUZZ_SECONDS:-30}" || fuzz_status=$?
ctest --test-dir "${KELVO_BUILD_DIR:-build}" -j "$(nproc)" --output-on-failure --timeout 900
[ "$fuzz_status" -eq 0 ] || { echo "test: fuzzing failed (scripts/fuzz.sh)"; exit "$fuzz_status"; }
