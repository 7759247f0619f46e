#!/usr/bin/env bash
# Installs a build into a temporary prefix, checks what landed there, and
# builds the README's producer and consumer (extracted from README.md, so the
# text cannot drift from what is tested) against the installed tree twice:
# through the CMake package (find_package) and through pkg-config. Both
# builds are run: the producer sends, the consumer prints everything and ends
# cleanly on Ctrl+C, and a consumer whose output cannot be written leaves the
# message in the queue. Windows builds run under wine.
#
#   scripts/check-install.sh BUILD_DIR C_COMPILER [TOOLCHAIN_FILE]
#
# The tests of each build run it (test "install_and_readme"); it can also be
# run by hand, e.g. scripts/check-install.sh build/linux cc.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "$1" && pwd)
compiler=$2
toolchain=${3:-}
windows=false
[[ -n $toolchain ]] && windows=true

work=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-install-XXXXXX")
# Run by hand, the script ends the prefix's wine server when done. Under ctest the
# server of the build's prefix is shared with the tests running beside this
# one (QUORVEL_WINE_PREFIX_SHARED=1): ending it would end them too, and the
# fixture's wine_shutdown ends it after the last test.
cleanup() {
  if $windows && [[ ${QUORVEL_WINE_PREFIX_SHARED:-0} != 1 ]]; then
    WINEPREFIX=$build/wineprefix wineserver -k >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
prefix=$work/prefix

fail() {
  echo "check-install: $*" >&2
  exit 1
}

echo "== install into $prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || {
  cat "$work/install.log"
  fail "cmake --install failed"
}

# The version is set once, in project(VERSION) of CMakeLists.txt.
version=$(sed -n 's/^project(quorvel VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
[[ -n $version ]] || fail "no version in CMakeLists.txt"
major=${version%%.*}

expected=(include/quorvel.h lib/cmake/quorvel/quorvelConfig.cmake
  lib/cmake/quorvel/quorvelConfigVersion.cmake lib/pkgconfig/quorvel.pc)
if $windows; then
  expected+=(bin/quorvel.dll lib/libquorvel.dll.a bin/quorvel.exe)
  tool=(bin/quorvel.exe)
else
  expected+=(bin/quorvel "lib/libquorvel.so.$version" share/man/man1/quorvel.1
    share/man/man3/quorvel.3)
  tool=(bin/quorvel)
fi
for file in "${expected[@]}"; do
  [[ -f $prefix/$file ]] || fail "not installed: $file"
done
if ! $windows; then
  [[ $(readlink "$prefix/lib/libquorvel.so") == "libquorvel.so.$major" ]] ||
    fail "libquorvel.so does not point to libquorvel.so.$major"
  [[ $(readlink "$prefix/lib/libquorvel.so.$major") == "libquorvel.so.$version" ]] ||
    fail "libquorvel.so.$major does not point to libquorvel.so.$version"
  soname=$(objdump -p "$prefix/lib/libquorvel.so.$version" | awk '$1 == "SONAME" {print $2}')
  [[ $soname == "libquorvel.so.$major" ]] || fail "SONAME is '$soname', not libquorvel.so.$major"
  # "man 3 OpenQueue" and the other function names lead to quorvel(3).
  for name in OpenQueue Enqueue Dequeue CloseQueue QueueLastError; do
    [[ $(cat "$prefix/share/man/man3/$name.3" 2>/dev/null) == ".so man3/quorvel.3" ]] ||
      fail "share/man/man3/$name.3 does not lead to quorvel(3)"
    if command -v man >/dev/null; then
      [[ $(MANPATH=$prefix/share/man man -w 3 "$name") == "$prefix/share/man/man3/quorvel.3" ]] ||
        fail "man 3 $name does not find quorvel(3)"
    fi
  done
fi
grep -qx "Version: $version" "$prefix/lib/pkgconfig/quorvel.pc" ||
  fail "quorvel.pc does not carry version $version"

# Runs an installed or example program: under wine for the Windows builds,
# with the installed DLL found on wine's search path.
run() {
  if $windows; then
    WINEPREFIX=$build/wineprefix WINEDEBUG=-all WINEPATH="$(windows_path "$prefix/bin")" \
      wine "$@"
  else
    LD_LIBRARY_PATH=$prefix/lib "$@"
  fi
}
# The same for a program started in the background with `spawn ... &`: it
# replaces the shell, so that it is the process whose id is $!, and it gets
# the default action for SIGINT back, which a shell without job control
# takes from what it starts in the background (a program's own handler
# replaces either, but wine sets up its Ctrl+C only when SIGINT is not
# ignored).
spawn() {
  if $windows; then
    WINEPREFIX=$build/wineprefix WINEDEBUG=-all WINEPATH="$(windows_path "$prefix/bin")" \
      exec env --default-signal=INT wine "$@"
  else
    LD_LIBRARY_PATH=$prefix/lib exec env --default-signal=INT "$@"
  fi
}
# The process id of the Windows program whose command line matches
# `pattern`. Wine starts a program through start.exe, which waits for it and
# passes its exit code on, but not a signal.
windows_process() {
  local pid
  for pid in $(pgrep -f -- "$1"); do
    if ! tr '\0' ' ' <"/proc/$pid/cmdline" | grep -q 'start\.exe'; then
      echo "$pid"
      return
    fi
  done
}
# A Linux path as the Windows programs see it under wine (drive Z: is /).
windows_path() {
  local path=$1
  echo "Z:${path//\//\\}"
}
queue_arg() {
  # The library joins file names onto the text: the separator goes last.
  if $windows; then echo "$(windows_path "$1")\\"; else echo "$1/"; fi
}

tool_version=$(run "$prefix/${tool[0]}" --version | tr -d '\r')
[[ $tool_version == "quorvel $version" ]] || fail "quorvel --version says '$tool_version'"
echo "   installed ${#expected[@]} files, version $version"

echo "== extract the examples from README.md"
mkdir -p "$work/src"
python3 - "$root/README.md" "$work/src" <<'PY'
import re, sys
text = open(sys.argv[1], encoding="utf-8").read()
found = {}
for block in re.findall(r"^```c\n(.*?)^```$", text, re.M | re.S):
    first = block.split("\n", 1)[0]
    match = re.match(r"/\* (\w+\.c): ", first)
    if match:
        found[match.group(1)] = block
for name in ("producer.c", "consumer.c"):
    if name not in found:
        sys.exit("README.md has no C block beginning with '/* %s: '" % name)
    with open("%s/%s" % (sys.argv[2], name), "w", encoding="utf-8") as out:
        out.write(found[name])
PY

echo "== build them through find_package(quorvel)"
cmake_args=(-S "$root/tests/install" -B "$work/with-cmake" -DEXAMPLES_DIR="$work/src"
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release)
[[ -n $toolchain ]] && cmake_args+=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
cmake "${cmake_args[@]}" >"$work/cmake.log" 2>&1 || {
  cat "$work/cmake.log"
  fail "configuring the examples with find_package failed"
}
cmake --build "$work/with-cmake" >>"$work/cmake.log" 2>&1 || {
  cat "$work/cmake.log"
  fail "building the examples with find_package failed"
}

echo "== build them through pkg-config"
mkdir -p "$work/with-pkg-config"
read -r -a flags <<<"$(PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" pkg-config --cflags --libs quorvel)"
for program in producer consumer; do
  "$compiler" -std=c99 -Wall -Wextra -Wpedantic -Werror "$work/src/$program.c" "${flags[@]}" \
    -o "$work/with-pkg-config/$program" || fail "building $program with pkg-config failed"
done

exe=""
$windows && exe=.exe
# Waits up to `seconds` for `file` to hold `lines` lines.
wait_for_lines() {
  local file=$1 lines=$2 seconds=$3
  local deadline=$((SECONDS + seconds))
  while (($(tr -d '\r' <"$file" | grep -c ' order$' || true) < lines)); do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}

for variant in with-cmake with-pkg-config; do
  bin=$work/$variant
  queue=$work/queue-$variant
  echo "== run the examples built $variant"
  run "$prefix/${tool[0]}" init "$(queue_arg "$queue")" >/dev/null
  dir=$(queue_arg "$queue")
  # The library's own lines go to standard error, out of the consumer's output.
  export QUORVEL_CONSOLE=stderr
  run "$bin/producer$exe" "$dir" "first order" "second order" "third order" >/dev/null 2>&1 ||
    fail "$variant: the producer failed"

  spawn "$bin/consumer$exe" "$dir" >"$work/out.txt" 2>"$work/err.txt" &
  consumer=$!
  wait_for_lines "$work/out.txt" 3 60 || {
    kill "$consumer" 2>/dev/null || true
    cat "$work/err.txt" >&2
    fail "$variant: the consumer did not print the three messages"
  }
  # Ctrl+C: the consumer closes its side and ends with 0. Under wine the
  # program runs in a process of its own beside the one started here, and
  # that process is the one the signal must reach.
  target=$consumer
  if $windows; then
    target=$(windows_process "$(basename "$work").queue-$variant")
    [[ -n $target ]] || fail "$variant: the consumer's process is not found"
  fi
  kill -INT "$target"
  code=0
  wait "$consumer" || code=$?
  [[ $code -eq 0 ]] || fail "$variant: the consumer ended with $code after Ctrl+C"
  # The consumer's lines; the library's own go to standard error as asked,
  # but checking where they go is left to the library's tests.
  printf 'first order\nsecond order\nthird order\n' |
    cmp -s - <(tr -d '\r' <"$work/out.txt" | grep ' order$') ||
    fail "$variant: the consumer printed: $(cat "$work/out.txt")"

  # A consumer that cannot write what it read leaves the message waiting.
  # (Wine reports no error for a write to a full device or a closed pipe, so
  # this is seen on Linux only.)
  if ! $windows; then
    run "$bin/producer$exe" "$dir" "fourth order" >/dev/null 2>&1
    code=0
    run "$bin/consumer$exe" "$dir" >/dev/full 2>/dev/null || code=$?
    [[ $code -eq 1 ]] || fail "$variant: the consumer ended with $code on a full standard output"
    left=$(run "$prefix/${tool[0]}" receive "$dir" 2>/dev/null | tr -d '\r')
    [[ $left == "fourth order" ]] ||
      fail "$variant: the queue held '$left' instead of the fourth order"
  fi
  left=$(run "$prefix/${tool[0]}" receive "$dir" 2>/dev/null | tr -d '\r')
  [[ -z $left ]] || fail "$variant: the queue still held '$left'"
  unset QUORVEL_CONSOLE
done
echo "== installed tree, README examples: all good"
