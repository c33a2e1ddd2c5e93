#!/usr/bin/env bash
# Idle resident size of the program: `kelvo --headless`, then the window under a private
# Xvfb. Each runs in a network namespace of its own (loopback only, gone when it ends) with
# a temporary working directory, settles for SETTLE seconds (default 8) and is measured
# from VmRSS in /proc/<pid>/status. Root only (the namespace).
#
#   bash bench/shell/idle_rss.sh [build-dir]   (NO_BUILD=1 measures the build as it is)
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-${KELVO_BUILD_DIR:-build}}"
settle="${SETTLE:-8}"
if [ "${NO_BUILD:-0}" != 1 ]; then
  [ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja >/dev/null
  cmake --build "$build" -j2 --target kelvo >/dev/null
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "idle_rss: needs root for the network namespace" >&2
  exit 1
fi

scratch=$(mktemp -d)
xvfb_pid=""
kelvo_pid=""
cleanup() {
  [ -n "$kelvo_pid" ] && kill -KILL "$kelvo_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

# measure NAME ARGS...: starts the program, lets it settle, prints its VmRSS.
measure() {
  local name=$1
  shift
  mkdir -p "$scratch/$name"
  env -u WAYLAND_DISPLAY KELVOTURN_WORKDIR="$scratch/$name" KELVOTURN_SKIP_ELEVATION=1 \
    unshare --net "$build/kelvo" "$@" >"$scratch/$name.out" 2>&1 </dev/null &
  kelvo_pid=$!
  sleep "$settle"
  if ! kill -0 "$kelvo_pid" 2>/dev/null; then
    echo "idle_rss: $name ended early:" >&2
    cat "$scratch/$name.out" >&2
    exit 1
  fi
  local rss
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$kelvo_pid/status")
  printf '%-10s %6.1f MB resident (VmRSS %s kB)\n' "$name" "$(echo "$rss / 1024" | bc -l)" "$rss"
  # A terminate signal only tears the network down and keeps the program running; an idle
  # program in a namespace of its own has nothing to tear down.
  kill -KILL "$kelvo_pid"
  wait "$kelvo_pid" 2>/dev/null || true
  kelvo_pid=""
}

DISPLAY= measure headless --headless --listen 127.0.0.1:0

display=""
for n in $(seq 90 140); do
  if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then display=":$n"; break; fi
done
[ -n "$display" ] || { echo "idle_rss: no free X display" >&2; exit 1; }
Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.1; done
DISPLAY=$display measure window
