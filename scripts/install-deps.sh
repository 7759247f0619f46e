#!/usr/bin/env bash
# Installs what a fresh Debian 12 lacks to build and test every target: the
# native tool chain and libraries, mingw-w64 for both Windows builds, wine
# (with its 32-bit half) to run their tests, the NATS server and C client for
# the forwarder, LMDB for the benchmarks, and pytest for the Python package.
# Packages already present are left alone, and nothing is fetched when
# nothing is missing.
set -euo pipefail

packages=(
  cmake make g++ binutils python3 pkg-config
  googletest libgtest-dev libbenchmark-dev
  sqlite3 libsqlite3-dev strace
  clang libclang-rt-dev clang-format
  mingw-w64 g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix binutils-mingw-w64
  wine wine64 wine32:i386
  nats-server libnats-dev liblmdb-dev curl
  python3-pytest python3-venv python3-setuptools python3-wheel
)

if [[ $(id -u) -eq 0 ]]; then
  as_root=()
else
  as_root=(sudo)
fi

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

need_i386=false
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  need_i386=true
fi

missing=()
for package in "${packages[@]}"; do
  installed "$package" || missing+=("$package")
done

if [[ ${#missing[@]} -eq 0 ]] && ! $need_i386; then
  echo "install-deps: everything is installed"
  exit 0
fi

# wine32 is an i386 package; its architecture must be known before the
# package lists are read.
if $need_i386; then
  "${as_root[@]}" dpkg --add-architecture i386
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update
"${as_root[@]}" apt-get install -y "${missing[@]}"
