#!/usr/bin/env bash
# The lab: network namespaces that play a Mac on a LAN (en0, its router), the operator's
# server (a WireGuard peer, TURN and DNS addresses) and the operator's stand-in on the
# Mac's loopback. The host's own network is never touched. Needs root.
#
#   bash scripts/lab.sh up [--peer kelvo-wg|wireguard-go]   build it, leave it running, print it
#   bash scripts/lab.sh down                                remove it (and what ended runs left)
#   bash scripts/lab.sh run [--headless] [--port N] [--peer ...]
#                       up, the program in it (its window, or headless with its address
#                       forwarded to this machine's loopback), then down on Ctrl-C
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//' >&2
}

cmd=${1:-}
case "$cmd" in
  up | down | run | sweep) ;;
  *)
    usage
    exit 2
    ;;
esac
if [ "$(id -u)" -ne 0 ]; then
  echo "lab: the lab makes network namespaces and needs root: sudo bash scripts/lab.sh $*" >&2
  exit 1
fi

build_dir=${KELVO_BUILD_DIR:-build}
lab="$build_dir/tools/lab/kelvo-lab"
if [ ! -f "$build_dir/build.ninja" ]; then
  scripts/install-deps.sh
  KELVO_BUILD_TARGETS="kelvo kelvo-lab" scripts/build.sh
elif [ "$cmd" != down ] || [ ! -x "$lab" ]; then
  targets=(kelvo-lab)
  [ "$cmd" = run ] && targets+=(kelvo)
  cmake --build "$build_dir" -j "$(nproc)" --target "${targets[@]}" >/dev/null
fi
exec "$lab" "$@"
