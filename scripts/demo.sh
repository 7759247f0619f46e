#!/usr/bin/env bash
# Builds the quorvel tool with the linux preset when it is missing or out of
# date, then runs its demo: a producer process and a consumer process move
# messages through a fresh queue directory (./quorvel-demo/ unless a
# directory is given) and the demo checks that every message arrived exactly
# once and in order. Arguments go to `quorvel demo`, e.g.
#
#   scripts/demo.sh                       the default run
#   scripts/demo.sh --messages 300        a shorter one
#   scripts/demo.sh /tmp/my-demo-queue    somewhere else
set -euo pipefail
# Builds use every core unless the caller says otherwise; the build presets
# leave the number of jobs to this setting of CMake's.
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 4)}"

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
tool="$root/build/linux/tools/quorvel/quorvel"

missing_tools() {
  for program in cmake make g++; do
    command -v "$program" >/dev/null 2>&1 || return 0
  done
  # The preset configures the tests and benchmarks too, which need these.
  [[ -d /usr/src/googletest ]] || return 0
  [[ -f /usr/include/benchmark/benchmark.h && -f /usr/include/sqlite3.h ]] || return 0
  return 1
}

(
  cd "$root"
  if missing_tools; then
    echo "==== installing the build tools (scripts/install-deps.sh)"
    bash scripts/install-deps.sh
  fi
  if [[ ! -f build/linux/CMakeCache.txt ]]; then
    echo "==== configuring (cmake --preset linux)"
    cmake --preset linux >/dev/null
  fi
  echo "==== building the tool (cmake --build --preset linux --target quorvel_cli)"
  cmake --build --preset linux --target quorvel_cli >"$root/build/linux/demo-build.log" 2>&1 || {
    cat "$root/build/linux/demo-build.log"
    exit 1
  }
)

echo "==== $tool demo $*"
exec "$tool" demo "$@"
