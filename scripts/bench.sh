#!/usr/bin/env bash
# Builds the linux preset and runs every benchmark, printing the figures:
# the producer/consumer pipeline against SQLite and the bare-system-call
# floor, the growth with the number of file sets, the micro-benchmarks, and
# a system-call profile of Enqueue and Dequeue taken with strace.
#
#   scripts/bench.sh           the full run (a few minutes)
#   scripts/bench.sh --quick   each benchmark once with a tiny N
#
# QUORVEL_BENCH_N (default 300) sets the messages per size for the library,
# QUORVEL_BENCH_BASELINE_N (default 5000) those for SQLite and the floor.
# QUORVEL_BENCH_BUILD_DIR, when set, builds just the benchmarks in that
# folder (same build type as the preset) instead of the whole linux preset,
# for a developer whose build/linux is in use. Everything printed is also
# kept in <build folder>/bench-results.txt.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

quick=false
for word in "$@"; do
  case $word in
    --quick) quick=true ;;
    *) echo "usage: scripts/bench.sh [--quick]" >&2; exit 2 ;;
  esac
done

if [[ -n ${QUORVEL_BENCH_BUILD_DIR:-} ]]; then
  build=$QUORVEL_BENCH_BUILD_DIR
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build "$build" -j8 --target pipeline_bench growth_bench micro_bench
else
  build=build/linux
  cmake --preset linux
  cmake --build --preset linux
fi

bin=$build/bench
results=$build/bench-results.txt
profile=$build/bench-profile
n=${QUORVEL_BENCH_N:-300}
baseline_n=${QUORVEL_BENCH_BASELINE_N:-5000}

{
  echo "# Quorvel benchmarks"
  echo
  echo "date: $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "cores (nproc): $(nproc)"
  echo "build type: $(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' $build/CMakeCache.txt)"
  echo "kernel: $(uname -sr)"
  echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo

  echo "## Pipeline"
  echo
  if $quick; then
    "$bin/pipeline_bench" --quick
  else
    "$bin/pipeline_bench" --n "$n" --baseline-n "$baseline_n"
  fi
  echo

  echo "## Growth with the number of file sets"
  echo
  if $quick; then
    "$bin/growth_bench" --quick
  else
    "$bin/growth_bench"
  fi
  echo

  echo "## Micro-benchmarks"
  echo
  if $quick; then
    "$bin/micro_bench" --benchmark_min_time=0.001
  else
    "$bin/micro_bench"
  fi
  echo

  echo "## System-call profile"
  echo
  if strace_path=$(command -v strace); then
    if $quick; then
      "$bin/pipeline_bench" --profile "$profile" --strace "$strace_path" --n 10 --sizes 100
    else
      "$bin/pipeline_bench" --profile "$profile" --strace "$strace_path" --n 100 --sizes 100
    fi
    echo
    echo "(raw strace output in $profile/)"
  else
    echo "strace is not installed (scripts/install-deps.sh installs it); no profile taken"
  fi
} 2>&1 | tee "$results"
