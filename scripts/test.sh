#!/usr/bin/env bash
# The one test command: installs what is missing, then configures, builds
# and tests each target in turn, stopping at the first failure.
#
#   scripts/test.sh                 every target
#   scripts/test.sh win32 linux     only these presets
#
# linux-tsan runs only the thread and process tests (ThreadSanitizer makes
# the rest slow and finds nothing in single-threaded code). Set
# QUORVEL_SKIP_DEPS=1 to skip the package check.
set -euo pipefail
# Builds use every core unless the caller says otherwise; the build presets
# leave the number of jobs to this setting of CMake's.
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 4)}"

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

if [[ ${QUORVEL_SKIP_DEPS:-0} != 1 ]]; then
  bash scripts/install-deps.sh
fi

if [[ $# -gt 0 ]]; then
  presets=("$@")
else
  presets=(linux linux-asan win32 win64 linux-tsan)
fi

# Test names (suites for the Windows builds, Suite.Test natively) that
# exercise threads or processes.
tsan_tests='Lock|Worker|Process|Thread|Concurren|Crash|Kill|Helper'

summary=()
current=""
report() {
  local status=$?
  echo
  echo "==== summary"
  for line in "${summary[@]}"; do echo "  $line"; done
  if [[ $status -ne 0 && -n $current ]]; then
    echo "  $current: FAILED"
  fi
  exit "$status"
}
trap report EXIT

for preset in "${presets[@]}"; do
  started=$SECONDS
  current="$preset (configure)"
  echo "==== $preset: configure"
  cmake --preset "$preset"
  current="$preset (build)"
  echo "==== $preset: build"
  cmake --build --preset "$preset"
  current="$preset (test)"
  echo "==== $preset: test"
  if [[ $preset == linux-tsan ]]; then
    ctest --preset "$preset" -R "$tsan_tests"
  elif [[ $preset == win32 || $preset == win64 ]]; then
    # Under a loaded machine wine's launcher now and then fails to start a
    # program at all ("ShellExecuteEx failed: Internal error") before any of
    # our code runs; such a test gets one more start.
    ctest --preset "$preset" --repeat until-pass:2
  else
    ctest --preset "$preset"
  fi
  summary+=("$preset: passed in $((SECONDS - started)) s")
  current=""
done

# The Python package's tests, against the Linux build, whenever the Linux
# preset ran (a few seconds).
if [[ " ${presets[*]} " == *" linux "* ]]; then
  started=$SECONDS
  current="python"
  echo "==== python"
  bash scripts/python-test.sh build/linux
  summary+=("python: passed in $((SECONDS - started)) s")
  current=""
fi

# The fuzz targets for a bounded time (about a minute), in their own clang
# build folder, whenever the Linux preset ran. QUORVEL_SKIP_FUZZ=1 skips it.
if [[ ${QUORVEL_SKIP_FUZZ:-0} != 1 && " ${presets[*]} " == *" linux "* ]]; then
  started=$SECONDS
  current="fuzz"
  echo "==== fuzz"
  bash scripts/fuzz.sh
  summary+=("fuzz: passed in $((SECONDS - started)) s")
  current=""
fi
