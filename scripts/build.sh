#!/usr/bin/env bash
# Configures and builds into ${KELVO_BUILD_DIR:-build}. Extra arguments go to CMake's
# configure step (for example -DKELVO_PANEL_API_BASE=https://panel.example).
# KELVO_BUILD_TARGETS names the targets to build (blank-separated); everything by default.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${KELVO_BUILD_DIR:-build}
if [ -f frontend/package.json ]; then
  (cd frontend && npm run --silent build)
fi
cmake -S . -B "$build_dir" -G Ninja "$@" >/dev/null
targets=()
# shellcheck disable=SC2206
[ -z "${KELVO_BUILD_TARGETS:-}" ] || targets=(--target ${KELVO_BUILD_TARGETS})
cmake --build "$build_dir" -j "$(nproc)" "${targets[@]}"
