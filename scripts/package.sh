#!/usr/bin/env bash
# Installs what is missing, builds a release and packs the workbench and the site as two Debian
# packages into build-package/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
for p in dpkg-dev file; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
        DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "$p"
done
B=${BUILD_DIR:-build-package}
cmake -S . -B "$B" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DCS_BUILD_TESTS=OFF -DCS_BUILD_BENCH=OFF >/dev/null
cmake --build "$B" -j"$(nproc)"
(cd "$B" && cpack -G DEB)
ls "$B"/*.deb
