#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz in their own clang build folder
# and runs each for a bounded time, starting from the seed corpus in
# tests/fuzz/corpus. New inputs go to the build folder, never into the
# sources; an input that makes a target fail is saved there as crash-* (or
# leak-*, timeout-*) and the script fails.
#
#   scripts/fuzz.sh               about 60 s in all
#   QUORVEL_FUZZ_SECONDS=600 scripts/fuzz.sh   longer, per target
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUORVEL_FUZZ_BUILD:-$root/build/fuzz}
seconds=${QUORVEL_FUZZ_SECONDS:-30}
jobs=${QUORVEL_FUZZ_JOBS:-$(nproc 2>/dev/null || echo 4)}
targets=(record_reader control_files)

if ! command -v clang++ >/dev/null; then
  echo "fuzz.sh: clang++ is needed (apt-get install clang)" >&2
  exit 1
fi

sanitize="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all"
cmake -S "$root" -B "$build" \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS="$sanitize" -DCMAKE_CXX_FLAGS="$sanitize" \
  -DQUORVEL_WARNINGS_AS_ERRORS=ON -DQUORVEL_FUZZ=ON -DQUORVEL_BUILD_BENCH=OFF -DQUORVEL_BUILD_TOOL=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target "${targets[@]/#/quorvel_fuzz_}"

for name in "${targets[@]}"; do
  corpus="$build/fuzz-corpus/$name"
  artifacts="$build/fuzz-artifacts/$name/"
  mkdir -p "$corpus" "$artifacts"
  echo "fuzz.sh: $name for ${seconds}s"
  # A data file for the reader holds at least one record of the largest
  # body (20066 bytes); the reader passes over damage a byte at a time, so
  # much larger inputs only slow the run down. The control files are small.
  max_len=4096
  [ "$name" = record_reader ] && max_len=24576
  "$build/tests/fuzz/quorvel_fuzz_$name" -max_total_time="$seconds" -max_len="$max_len" \
    -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts" \
    "$corpus" "$root/tests/fuzz/corpus/$name"
done
