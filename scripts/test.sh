#!/usr/bin/env bash
# Sets up a fresh machine, builds everything and runs every test. Exits non-zero on any
# failure; ctest prints its summary line last, after the time each phase took.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${KELVO_BUILD_DIR:-build}
mkdir -p "$build_dir"

phases=()
phase() {  # phase NAME COMMAND...: runs the command and keeps its wall-clock time
  local name=$1 start=$SECONDS rc=0
  shift
  "$@" || rc=$?
  phases+=("$(printf '%-22s %4ds' "$name" $((SECONDS - start)))")
  return $rc
}

phase install-deps scripts/install-deps.sh
# The test build: file-and-line debug information and test code at -O1 (KELVO_TEST_BUILD).
phase build scripts/build.sh -DKELVO_TEST_BUILD=ON
if [ -f frontend/package.json ]; then
  phase frontend-tests bash -c 'cd frontend && npm test --silent'
fi
# Each libFuzzer target for a bounded time (its own clang build); reported after ctest, with
# its output shown again there (CI keeps only the end of a long run).
fuzz_status=0
fuzz_log="$build_dir/fuzz.log"
fuzz() { scripts/fuzz.sh "${KELVO_FUZZ_SECONDS:-30}" 2>&1 | tee "$fuzz_log"; return "${PIPESTATUS[0]}"; }
phase fuzz fuzz || fuzz_status=$?
# The engine's tests again under AddressSanitizer+UBSan and ThreadSanitizer builds; their
# output is kept in a log and shown only when something fails.
sanitize_status=0
sanitize_log="$build_dir/sanitize.log"
phase sanitizers bash -c "scripts/sanitize.sh asan tsan >'$sanitize_log' 2>&1" || { sanitize_status=$?; cat "$sanitize_log"; }
ctest_status=0
ctest_log="$build_dir/ctest.log"
run_ctest() {
  ctest --test-dir "$build_dir" -j "${KELVO_TEST_JOBS:-$(nproc)}" --output-on-failure --timeout 900 2>&1 | tee "$ctest_log"
  return "${PIPESTATUS[0]}"
}
phase ctest run_ctest || ctest_status=$?
echo "test: time per phase (wall clock):"
printf '  %s\n' "${phases[@]}"
[ "$fuzz_status" -eq 0 ] || { cat "$fuzz_log"; echo "test: fuzzing failed (scripts/fuzz.sh, $fuzz_log)"; exit "$fuzz_status"; }
[ "$sanitize_status" -eq 0 ] || { echo "test: sanitizer builds failed (scripts/sanitize.sh, $sanitize_log)"; exit "$sanitize_status"; }
# CTest's summary closes the run.
sed -n '/tests passed, .* failed out of/,$p' "$ctest_log"
exit "$ctest_status"
