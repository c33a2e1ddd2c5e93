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
# Each libFuzzer target for a bounded time (its own clang build); reported after ctest, with
# its output shown again there (CI keeps only the end of a long run).
fuzz_status=0
mkdir -p "${KELVO_BUILD_DIR:-build}"
fuzz_log="${KELVO_BUILD_DIR:-build}/fuzz.log"
scripts/fuzz.sh "${KELVO_FUZZ_SECONDS:-30}" 2>&1 | tee "$fuzz_log" || fuzz_status=${PIPESTATUS[0]}
# The engine's tests again under AddressSanitizer+UBSan and ThreadSanitizer builds; their
# output is kept in a log and shown only when something fails.
sanitize_status=0
sanitize_log="${KELVO_BUILD_DIR:-build}/sanitize.log"
scripts/sanitize.sh asan tsan >"$sanitize_log" 2>&1 || { sanitize_status=$?; cat "$sanitize_log"; }
ctest --test-dir "${KELVO_BUILD_DIR:-build}" -j "$(nproc)" --output-on-failure --timeout 900
[ "$fuzz_status" -eq 0 ] || { cat "$fuzz_log"; echo "test: fuzzing failed (scripts/fuzz.sh, $fuzz_log)"; exit "$fuzz_status"; }
[ "$sanitize_status" -eq 0 ] || { echo "test: sanitizer builds failed (scripts/sanitize.sh, $sanitize_log)"; exit "$sanitize_status"; }
