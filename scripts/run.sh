#!/usr/bin/env bash
# Sets up a fresh machine, builds the program and runs it. With a display the window
# opens; without one it starts headless and prints the address to open in a browser.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
exec "${KELVO_BUILD_DIR:-build}/kelvo" "$@"
