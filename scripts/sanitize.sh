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
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVO_TEST_BUILD=ON \
    -DKELVO_SANITIZE="$flags" "${launcher[@]}" >/dev/null
  targets=(test_wgengine kelvo-wg)
  # One ctest run per build, its tests side by side (KELVO_SANITIZE_JOBS); ctest's
  # label selection is a regular expression.
  labels="wgengine"
  exclude=()
  if [ "$kind" = asan ]; then
    # The engine's fuzz seeds replayed with AddressSanitizer watching.
    targets+=(fuzz_wgengine_messages_replay fuzz_wgengine_uapi_replay)
  else
    # The freeturn tests (the proxy supervisor's pump, exit waiter and pin watchdog with
    # callers on other threads), with the free-turn and macOS tools stand-ins they drive,
    # and the lab's own tests (tests/e2e: the forwarder, program runner and transfers; the
    # whole-path tests skip there, the program is not built). Seed replays are
    # single-threaded: ThreadSanitizer has nothing to watch in them.
    targets+=(test_freeturn freeturn-standin kelvo-macnet test_e2e kelvo-lab)
    labels="wgengine|freeturn|e2e"
    exclude=(-LE fuzz)
  fi
  cmake --build "$dir" -j2 --target "${targets[@]}"
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
  # shellcheck disable=SC2086
  ctest --test-dir "$dir" -L "$labels" "${exclude[@]}" -j "${KELVO_SANITIZE_JOBS:-$(nproc)}" \
    --output-on-failure ${CTEST_ARGS:-} || status=1
done
exit $status
