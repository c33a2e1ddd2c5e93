#!/usr/bin/env bash
# TCP throughput through a WireGuard tunnel between two network namespaces: our engine
# (kelvo-wg) on both ends against wireguard-go on both ends, alternating in one run, at
# MTU 1420 and 1200. Prints per-run figures, the medians, the daemons' CPU seconds per
# gigabyte and two ratios: our rate to wireguard-go's in the same run, and our rate to the
# machine's AEAD ceiling (every core's ChaCha20-Poly1305 rate at MTU-sized records from
# `openssl speed`, halved because each byte is sealed once and opened once; measured before
# and after the runs, the higher one counts). Needs root, iperf3, wg, wireguard-go, openssl
# and a built kelvo-wg.
#
#   bash bench/wgengine/throughput.sh [build-dir] (ROUNDS=3 SECONDS_PER_RUN=5 MTUS="1420 1200")
#
# AGAINST=<another kelvo-wg binary> puts that build where wireguard-go would be, to weigh
# one change of the engine against the build before it in the same run.
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-${KELVO_BUILD_DIR:-build}}"
ours="$build/tools/kelvo-wg/kelvo-wg"
rounds="${ROUNDS:-3}"
secs="${SECONDS_PER_RUN:-5}"
mtus="${MTUS:-1420 1200}"
against="${AGAINST:-}"
other="wireguard-go"
[ -z "$against" ] || { [ -x "$against" ] || { echo "no $against" >&2; exit 1; }; other="kelvo-wg AGAINST"; }
[ -x "$ours" ] || { echo "no $ours; build the kelvo-wg target first" >&2; exit 1; }
for t in iperf3 wg wireguard-go ip python3 openssl; do command -v "$t" >/dev/null || { echo "missing $t" >&2; exit 1; }; done

id=$$
a="kelvo-t-bencha-$id"
b="kelvo-t-benchb-$id"
ifa="kba$((id % 100000))"
ifb="kbb$((id % 100000))"
tmp="$(mktemp -d)"
pids=()

stop_daemons() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  pids=()
}
cleanup() {
  stop_daemons
  ip netns del "$a" 2>/dev/null || true
  ip netns del "$b" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

ip netns add "$a"
ip netns add "$b"
ip link add vba netns "$a" type veth peer name vbb netns "$b"
ip -n "$a" addr add 198.51.100.1/24 dev vba
ip -n "$b" addr add 198.51.100.2/24 dev vbb
for ns in "$a" "$b"; do ip -n "$ns" link set lo up; done
ip -n "$a" link set vba up
ip -n "$b" link set vbb up
(umask 077 && wg genkey >"$tmp/ka" && wg genkey >"$tmp/kb")

cpu_ticks() {  # user+system clock ticks of a process
  awk '{print $14 + $15}' "/proc/$1/stat"
}

# One measurement: prints "bits_per_second cpu_seconds bytes".
measure() {
  local engine="$1" mtu="$2"
  for side in a b; do
    local ns ifn
    if [ "$side" = a ]; then ns="$a"; ifn="$ifa"; else ns="$b"; ifn="$ifb"; fi
    if [ "$engine" = ours ]; then
      ip netns exec "$ns" "$ours" -f "$ifn" >/dev/null 2>&1 &
    elif [ -n "$against" ]; then
      ip netns exec "$ns" "$against" -f "$ifn" >/dev/null 2>&1 &
    else
      ip netns exec "$ns" env LOG_LEVEL=error wireguard-go -f "$ifn" >/dev/null 2>&1 &
    fi
    pids+=($!)
  done
  for ifn in "$ifa" "$ifb"; do
    for _ in $(seq 100); do [ -S "/var/run/wireguard/$ifn.sock" ] && break; sleep 0.05; done
  done
  ip netns exec "$a" wg set "$ifa" private-key "$tmp/ka" listen-port 51820 \
    peer "$(wg pubkey <"$tmp/kb")" endpoint 198.51.100.2:51821 allowed-ips 10.88.0.2/32
  ip netns exec "$b" wg set "$ifb" private-key "$tmp/kb" listen-port 51821 \
    peer "$(wg pubkey <"$tmp/ka")" allowed-ips 10.88.0.1/32
  ip -n "$a" addr add 10.88.0.1/24 dev "$ifa"
  ip -n "$b" addr add 10.88.0.2/24 dev "$ifb"
  ip -n "$a" link set "$ifa" mtu "$mtu" up
  ip -n "$b" link set "$ifb" mtu "$mtu" up
  ip netns exec "$a" ping -c 1 -w 10 10.88.0.2 >/dev/null
  ip netns exec "$b" iperf3 -s -1 -B 10.88.0.2 >/dev/null 2>&1 &
  local server=$!
  sleep 0.3
  local before=0 p
  for p in "${pids[@]}"; do before=$((before + $(cpu_ticks "$p"))); done
  ip netns exec "$a" iperf3 -c 10.88.0.2 -t "$secs" -J >"$tmp/out.json"
  local after=0
  for p in "${pids[@]}"; do after=$((after + $(cpu_ticks "$p"))); done
  wait "$server" 2>/dev/null || true
  stop_daemons
  python3 - "$tmp/out.json" "$((after - before))" "$(getconf CLK_TCK)" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))
e = d["end"]["sum_received"]
print(f'{e["bits_per_second"]:.0f} {int(sys.argv[2]) / int(sys.argv[3]):.2f} {e["bytes"]}')
PY
}

# The AEAD ceiling in bits per second of tunnel payload at one record size: all cores
# sealing at once (openssl speed -multi), halved.
aead_ceiling() {  # bytes
  openssl speed -mr -evp chacha20-poly1305 -bytes "$1" -seconds 3 -multi "$(nproc)" 2>/dev/null |
    awk -F: '$1 == "+F" && $2 == "25" { v = $4 } END { if (v == "") exit 1; printf "%.0f\n", v * 8 / 2 }'
}

summary() {  # engine mtu file
  python3 - "$@" <<'PY'
import statistics, sys
engine, mtu, path = sys.argv[1], sys.argv[2], sys.argv[3]
rows = [tuple(map(float, l.split())) for l in open(path) if l.strip()]
bps = statistics.median(r[0] for r in rows)
cpu_per_gb = statistics.median(r[1] / (r[2] / 1e9) for r in rows)
print(f"{engine:13s} MTU {mtu}: median {bps / 1e9:.2f} Gbit/s, {cpu_per_gb:.2f} CPU s/GB ({len(rows)} runs)")
print(f"{bps}", file=open(path + ".median", "w"))
PY
}

echo "wgengine throughput: $rounds rounds of ${secs}s per engine and MTU, alternating; $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
for mtu in $mtus; do aead_ceiling "$mtu" >"$tmp/ceiling-$mtu.0"; done
for mtu in $mtus; do
  : >"$tmp/ours-$mtu"
  : >"$tmp/go-$mtu"
  for r in $(seq "$rounds"); do
    for engine in ours go; do
      line="$(measure "$engine" "$mtu")"
      echo "  run $r MTU $mtu $engine: $line" | awk '{printf "  run %s MTU %s %-5s %.2f Gbit/s  %s CPU s  %.2f GB\n", $2, $4, $5, $6/1e9, $7, $8/1e9}'
      echo "$line" >>"$tmp/$engine-$mtu"
    done
  done
done
for mtu in $mtus; do aead_ceiling "$mtu" >"$tmp/ceiling-$mtu.1"; done
echo
for mtu in $mtus; do
  summary "kelvo-wg" "$mtu" "$tmp/ours-$mtu"
  summary "$other" "$mtu" "$tmp/go-$mtu"
  python3 - "$mtu" "$other" "$tmp/ours-$mtu.median" "$tmp/go-$mtu.median" "$tmp/ceiling-$mtu.0" "$tmp/ceiling-$mtu.1" <<'PY'
import sys
mtu, other = sys.argv[1:3]
ours, go = (float(open(p).read()) for p in sys.argv[3:5])
ceiling = max(float(open(p).read()) for p in sys.argv[5:7])
print(f"ratio MTU {mtu}: kelvo-wg / {other} {ours / go:.2f}x; "
      f"kelvo-wg / AEAD ceiling {ours / ceiling:.2f} (ceiling {ceiling / 1e9:.2f} Gbit/s)")
PY
done
