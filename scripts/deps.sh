#!/usr/bin/env bash
# Installs what building, running and testing need on Debian 12. Safe to run again.
set -euo pipefail
pkgs=(
    build-essential cmake pkg-config git
    qtbase5-dev qtbase5-dev-tools qtmultimedia5-dev libqt5multimedia5-plugins
    qt5keychain-dev libsecret-1-0 libx11-dev
    libcpp-httplib-dev libboost1.81-dev nlohmann-json3-dev libsqlite3-dev libssl-dev zlib1g-dev libbenchmark-dev
    fonts-noto-cjk qttranslations5-l10n
)
if [ "${1:-}" = "--test" ]; then
    pkgs+=(xvfb xauth dbus dbus-x11 gnome-keyring libsecret-tools chromium chromium-driver python3-selenium clang-format
        desktop-file-utils appstream lintian dpkg-dev file xdotool clang libclang-rt-14-dev poppler-utils)
fi
if [ "${1:-}" = "--shots" ]; then
    pkgs+=(xvfb xauth chromium)
fi
missing=()
for p in "${pkgs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO="sudo"
    $SUDO apt-get update -q
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
