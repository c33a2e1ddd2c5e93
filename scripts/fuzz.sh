#!/usr/bin/env bash
# Builds the fuzz targets of tests/fuzz with clang's libFuzzer (AddressSanitizer and
# UndefinedBehaviorSanitizer) into ${KELVO_FUZZ_BUILD_DIR:-build-fuzz} and runs each for a
# bounded time. Fails when a target crashes; the crashing input is kept in
# <build>/artifacts/<target>/ (copy it into tests/fuzz/corpus/<name>/ once fixed, so every
# build replays it).
#
#   scripts/fuzz.sh [seconds per target, default 30] [target names...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
shift || true
build_dir=${KELVO_FUZZ_BUILD_DIR:-build-fuzz}

# Debian 12's clang 14 cannot read libstdc++ 12's <expected>; clang 16 can, once told that
# it supports the C++20 concepts that header checks for (it implements them, but does not
# announce the feature yet).
cxx=${KELVO_FUZZ_CXX:-clang++-16}
cc=${KELVO_FUZZ_CC:-clang-16}
cxx_flags="-U__cpp_concepts -D__cpp_concepts=202002L -Wno-unknown-warning-option"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in tests/fuzz/fuzz_*.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVO_TEST_BUILD=ON \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$cxx_flags" \
  -DKELVO_SANITIZE=fuzzer-no-link,address,undefined -DKELVO_FUZZ=ON >/dev/null
echo "fuzz: building ${targets[*]} in $build_dir"
if ! cmake --build "$build_dir" -j "${KELVO_FUZZ_JOBS:-$(nproc)}" --target "${targets[@]}" >"$build_dir/build.log" 2>&1; then
  tail -n 60 "$build_dir/build.log"
  exit 1
fi

# Each target gets a core of its own: as many run at once as there are cores
# (KELVO_FUZZ_PARALLEL), each for the same time as before.
parallel=${KELVO_FUZZ_PARALLEL:-$(nproc)}
fuzz_one() {
  local target=$1 name seeds work artifacts dict=()
  name=${target#fuzz_}
  seeds=tests/fuzz/corpus/$name
  work=$(mktemp -d)
  artifacts=$build_dir/artifacts/$target
  mkdir -p "$artifacts"
  [ -f "tests/fuzz/$name.dict" ] && dict=(-dict="tests/fuzz/$name.dict")
  # New inputs go to the scratch folder (listed first); the committed seeds stay as they are.
  if UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 "$build_dir/tests/fuzz/$target" \
      -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$artifacts/" "${dict[@]}" "$work" "$seeds" >"$build_dir/$target.log" 2>&1; then
    echo ok >"$build_dir/$target.status"
  else
    echo failed >"$build_dir/$target.status"
  fi
  rm -rf "$work"
}

for target in "${targets[@]}"; do
  rm -f "$build_dir/$target.status"
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
  echo "fuzz: $target for ${seconds}s"
  fuzz_one "$target" &
done
wait

status=0
for target in "${targets[@]}"; do
  if [ "$(cat "$build_dir/$target.status" 2>/dev/null)" = ok ]; then
    echo "fuzz: $target: $(grep -E "stat::number_of_executed_units|Done [0-9]+ runs" "$build_dir/$target.log" | tail -n 1)"
  else
    echo "fuzz: $target FAILED; input in $build_dir/artifacts/$target/, log $build_dir/$target.log"
    tail -n 40 "$build_dir/$target.log"
    status=1
  fi
done
exit $status
