#!/usr/bin/env bash
# Builds the linux preset and runs every benchmark, printing the figures:
# the producer/consumer pipeline against SQLite, LMDB and the
# bare-system-call floor (five rounds at 100, 4000 and 19,934 bytes, with the
# classic pacing and QUORVEL_SYNC=1 beside), the idle consumer and the
# wake-up latency (also on a fixed schedule of 40,000 messages a second),
# the growth with the number of file sets, the micro-benchmarks, a
# system-call profile of Enqueue and Dequeue taken with strace, and, when
# wine is installed, the pipeline of both Windows builds against the Win32
# floor.
#
#   scripts/bench.sh           the full run (about ten minutes)
#   scripts/bench.sh --quick   each benchmark once with a tiny N
#
# QUORVEL_BENCH_N (default 20000) sets the messages per size and store,
# QUORVEL_BENCH_WINE_N (default 5000) those of the runs under wine.
# QUORVEL_BENCH_BUILD_DIR, when set, builds just the benchmarks in that
# folder (same build type as the preset) instead of the whole linux preset,
# for a developer whose build/linux is in use. Everything printed is also
# kept in <build folder>/bench-results.txt.
set -euo pipefail
# Builds use every core unless the caller says otherwise; the build presets
# leave the number of jobs to this setting of CMake's.
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 4)}"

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
  cmake --build "$build" -j8 --target pipeline_bench growth_bench micro_bench wakeup_bench
else
  build=build/linux
  cmake --preset linux
  cmake --build --preset linux
fi

bin=$build/bench
results=$build/bench-results.txt
profile=$build/bench-profile
n=${QUORVEL_BENCH_N:-20000}
wine_n=${QUORVEL_BENCH_WINE_N:-5000}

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
    "$bin/pipeline_bench" --n "$n"
  fi
  echo

  echo "## Idle consumer and wake-up"
  echo
  if $quick; then
    "$bin/wakeup_bench" --quick
  else
    "$bin/wakeup_bench"
    echo
    "$bin/wakeup_bench" --rate 40000 --rounds 10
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
  echo

  # The Windows builds, each under wine against the Win32 floor in the same
  # run. Every call of the library into the system is a round trip to the
  # wine server there, so the counts are smaller.
  if command -v wine >/dev/null 2>&1 && ! $quick; then
    for preset in win64 win32; do
      echo "## Pipeline under wine ($preset)"
      echo
      cmake --preset "$preset" >/dev/null
      cmake --build --preset "$preset" --target pipeline_bench >/dev/null
      (cd "build/$preset/bench" &&
        WINEDEBUG=-all wine ./pipeline_bench.exe --n "$wine_n" --classic-n 100 --sync-n 500)
      echo
    done
  fi
} 2>&1 | tee "$results"
