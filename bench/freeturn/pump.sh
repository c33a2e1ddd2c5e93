#!/usr/bin/env bash
# Builds and runs the supervisor's pump benchmark: a client printing BYTES of log lines
# (default 1 GiB in 100-byte lines) through the real freeturn::Manager. Prints MB/s,
# lines/s and the peak RSS. The log file it writes (about 1.1x BYTES) lives in a temporary
# folder removed at the end.
#
#   bash bench/freeturn/pump.sh [build-dir] (BYTES=1073741824 LINE=100)
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-${KELVO_BUILD_DIR:-build}}"
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j2 --target bench_freeturn_pump freeturn-flood >/dev/null
"$build/bench/freeturn/bench_freeturn_pump" "${BYTES:-1073741824}" "${LINE:-100}"
