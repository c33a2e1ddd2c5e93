#!/usr/bin/env bash
# Builds and runs the whole-path benchmark in the lab (root): start-up to "ready", the
# time from Connect to the first handshake, to the first TCP connection through the tunnel
# and to the call's return (median and max of CONNECTS connects), and iperf3 TCP through
# tunnel and relay next to the tunnel alone.
#
#   sudo bash bench/e2e/connect.sh [build-dir] (CONNECTS=10 IPERF_SECONDS=5)
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-${KELVO_BUILD_DIR:-build}}"
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j2 --target bench_e2e_connect >/dev/null
"$build/bench/e2e/bench_e2e_connect" "${CONNECTS:-10}" "${IPERF_SECONDS:-5}"
