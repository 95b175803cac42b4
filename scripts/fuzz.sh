#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer) into
# ${TORVANE_FUZZ_BUILD_DIR:-build-fuzz} and runs each for ${TORVANE_FUZZ_SECONDS:-60} seconds from its
# committed seed corpus. A crash, a sanitizer report or a broken check fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${TORVANE_FUZZ_BUILD_DIR:-build-fuzz}"
seconds="${TORVANE_FUZZ_SECONDS:-60}"

CC=clang-14 CXX=clang++-14 cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTORVANE_FUZZ=ON -DTORVANE_GUI=OFF -DTORVANE_UI=OFF -DTORVANE_BENCH=OFF "$@"
cmake --build "$build_dir" --target fuzz_json fuzz_dispatch

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for target in json dispatch; do
  echo "== fuzz_$target for ${seconds}s"
  # New inputs go to a scratch folder; the committed seeds are only read.
  scratch="$build_dir/corpus-$target"
  mkdir -p "$scratch"
  "$build_dir/tests/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$build_dir/crash-$target-" "$scratch" "tests/fuzz/$target"
done
