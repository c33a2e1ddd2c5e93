#!/usr/bin/env bash
# The macOS tools stand-in's cost per run over a network namespace (root): a namespace
# made for the run and removed after it, the stand-in's netns back end on it, and the
# mean wall time of the runs a connect makes most (route get, netstat, a route added and
# deleted again, ifconfig -l).
#
#   sudo bash bench/macnet/standin.sh [build-dir | kelvo-macnet binary] (RUNS=100)
set -euo pipefail
cd "$(dirname "$0")/../.."
arg="${1:-${KELVO_BUILD_DIR:-build}}"
if [ -x "$arg" ] && [ -f "$arg" ]; then
  exe="$(realpath "$arg")"
else
  [ -f "$arg/build.ninja" ] || cmake -S . -B "$arg" -G Ninja >/dev/null
  cmake --build "$arg" -j2 --target kelvo-macnet >/dev/null
  exe="$(realpath "$arg/tools/macnet/kelvo-macnet")"
fi
runs="${RUNS:-100}"
ns="kelvo-bench-macnet-$$"
dir="$(mktemp -d)"
cleanup() { ip netns del "$ns" 2>/dev/null || true; rm -rf "$dir"; }
trap cleanup EXIT
ip netns add "$ns"
ip -n "$ns" link set lo up
ip -n "$ns" link add en0 type veth peer name lan0
ip -n "$ns" link set lan0 up
ip -n "$ns" addr add 10.77.0.2/24 dev en0
ip -n "$ns" link set en0 up
ip -n "$ns" route add default via 10.77.0.1 dev en0
mkdir "$dir/bin"
for t in route netstat ifconfig networksetup ipconfig sw_vers sudo osascript; do ln -s "$exe" "$dir/bin/$t"; done
"$exe" init-netns "$dir/mac.json" "$ns"
export KELVO_MACNET_STATE="$dir/mac.json"
measure() {  # label, then the command
  local label="$1"; shift
  local start end
  start=$(date +%s%N)
  for ((i = 0; i < runs; i++)); do "$@" >/dev/null 2>&1 || true; done
  end=$(date +%s%N)
  printf '  %-44s %6.1f ms\n' "$label" "$(echo "($end - $start) / $runs / 1000000" | bc -l)"
}
pair() { "$dir/bin/route" -n add -host 203.0.113.9 10.77.0.1 && "$dir/bin/route" -n delete -host 203.0.113.9; }
echo "kelvo-macnet over a namespace, $runs runs each ($exe):"
measure "route -n get default" "$dir/bin/route" -n get default
measure "netstat -nr -f inet" "$dir/bin/netstat" -nr -f inet
measure "ifconfig -l" "$dir/bin/ifconfig" -l
measure "route add -host + route delete -host (pair)" pair
