#!/usr/bin/env bash
# Builds the engine's tests and daemon with sanitizers and runs them:
#   build-asan  AddressSanitizer + UndefinedBehaviorSanitizer
#   build-tsan  ThreadSanitizer; also the freeturn tests (the proxy supervisor's pump, exit
#               waiter and pin watchdog with callers on other threads), with the free-turn
#               and macOS tools stand-ins they drive, and the lab's own tests (tests/e2e)
# Usage: scripts/sanitize.sh [asan|tsan]...   (default: both). Extra ctest arguments go in
# CTEST_ARGS (e.g. CTEST_ARGS="-E Interop" to leave out the namespace tests).
set -euo pipefail
cd "$(dirname "$0")/.."
kinds=("$@")
[ ${#kinds[@]} -gt 0 ] || kinds=(asan tsan)
status=0
for kind in "${kinds[@]}"; do
  case "$kind" in
    asan) flags="address,undefined" ;;
    tsan) flags="thread" ;;
    *) echo "unknown sanitizer set $kind" >&2; exit 2 ;;
  esac
  dir="build-$kind"
  launcher=()
  if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache); fi
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVO_SANITIZE="$flags" "${launcher[@]}" >/dev/null
  targets=(test_wgengine kelvo-wg fuzz_wgengine_messages_replay fuzz_wgengine_uapi_replay)
  # Each entry: ctest's label selection.
  selections=("-L wgengine")
  if [ "$kind" = tsan ]; then
    targets+=(test_freeturn freeturn-standin kelvo-macnet)
    # Fuzz replays carry their package's label too; only the engine's are built here.
    selections+=("-L freeturn -LE fuzz")
    # The lab's forwarder, program runner and transfers (tests/e2e; the whole-path tests
    # skip there, the program is not built).
    targets+=(test_e2e kelvo-lab)
    selections+=("-L e2e")
  fi
  cmake --build "$dir" -j2 --target "${targets[@]}"
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
  for selection in "${selections[@]}"; do
    # shellcheck disable=SC2086
    ctest --test-dir "$dir" $selection --output-on-failure ${CTEST_ARGS:-} || status=1
  done
done
exit $status
