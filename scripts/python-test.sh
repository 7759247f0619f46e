#!/usr/bin/env bash
# The Python package's tests against a Linux build: a fresh virtual
# environment of the system's own Debian interpreter (another python3
# earlier on PATH may lack the packaging modules), the package installed
# from the tree without the network, the library installed into the same
# prefix with cmake --install, then pytest.
#
#   scripts/python-test.sh [BUILD_DIR]    (default build/linux)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$root/build/linux}" && pwd)
python=/usr/bin/python3
venv="$build/python-venv"

rm -rf "$venv"
"$python" -m venv --system-site-packages "$venv"
"$venv/bin/python" -m pip install --quiet --no-build-isolation --no-index "$root/python"
# What pip's build leaves in the source tree.
rm -rf "$root/python/build" "$root/python/quorvel.egg-info"
cmake --install "$build" --prefix "$venv" >/dev/null
cd "$root"
PYTHONDONTWRITEBYTECODE=1 QUORVEL_BUILD_DIR="$build" \
  "$venv/bin/python" -m pytest -q -p no:cacheprovider python/tests
