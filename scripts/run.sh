#!/usr/bin/env bash
# Sets up a fresh machine, builds the program and runs it. With a display the window
# opens; without one it starts headless and prints the address to open in a browser.
#
# A build with no operator configured (the placeholder settings under .invalid) has no
# servers to talk to: then the program runs in the lab (scripts/lab.sh run), which brings
# its own stand-in servers and a network to connect through, and prints the demo sign-in.
# Ctrl-C takes it all down again. The lab needs root.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
# The program (with its window module) and the lab with the stand-ins it runs; the tests
# and benchmarks are the test command's.
KELVO_BUILD_TARGETS="kelvo kelvo-lab" scripts/build.sh
build_dir=${KELVO_BUILD_DIR:-build}

settings="$build_dir/src/config/generated/config/build_settings.h"
panel_base=${PANEL_API_BASE:-$(sed -n 's/.*PanelAPIBase = "\(.*\)";.*/\1/p' "$settings" 2>/dev/null)}
if [[ -n "$panel_base" && "$panel_base" != *.invalid* ]]; then
  exec "$build_dir/kelvo" "$@"
fi

# The lab: kelvo's own --headless and --listen 127.0.0.1:PORT still apply.
lab_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --headless) lab_args+=(--headless) ;;
    --listen) lab_args+=(--headless --port "${2##*:}"); shift ;;
    --listen=*) lab_args+=(--headless --port "${1##*:}") ;;
    *) echo "run: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done
if [ "$(id -u)" -ne 0 ]; then
  echo "run: this build has no operator configured (PanelAPIBase $panel_base), so the program runs in the" >&2
  echo "run: lab of stand-in servers, which makes network namespaces and needs root: sudo bash scripts/run.sh" >&2
  exit 1
fi
echo "run: no operator configured in this build; running the program in the lab (stand-in servers)"
exec "$build_dir/tools/lab/kelvo-lab" run "${lab_args[@]}"
