#!/usr/bin/env bash
# Builds the workbench for 64-bit Windows with the cross toolchain of scripts/windows-toolchain.sh
# (built first when it is not there yet or its options changed), into build-win/ (or $BUILD_DIR):
#   build-win/src/korvanesti-cs.exe and build-win/tests/tst_*.exe
#   build-win/stage/      the program with its Qt and MinGW runtime, as the installer lays it out
#   build-win/korvanesti-cs-<version>-win64.exe   the NSIS installer (cmake/installer.nsi)
#   --test    then runs the test programs under Wine (ctest, offscreen platform, Xvfb) and the
#             installer's update test (scripts/windows-upgrade.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
CACHE=${WIN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/korvanesti-win}
B=${BUILD_DIR:-build-win}
JOBS=${JOBS:-6}

# Quick when the toolchain is there already; a first build takes a while (see its log).
mkdir -p "$CACHE"
echo "toolchain: $CACHE (log: $CACHE/toolchain.log)"
if ! WIN_CACHE=$CACHE bash scripts/windows-toolchain.sh > "$CACHE/toolchain.log" 2>&1; then
    tail -30 "$CACHE/toolchain.log" >&2
    exit 1
fi
grep '^\[' "$CACHE/toolchain.log" | tail -n1

# Wine's own DLLs (libwine) tell which imports Windows itself provides: needed without --test too.
pkgs=(nsis imagemagick cmake binutils-mingw-w64-x86-64 libwine)
[ "${1:-}" = "--test" ] && pkgs+=(wine wine64 xvfb xauth fonts-noto-cjk)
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

cmake -S . -B "$B" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" -DWIN_CACHE="$CACHE" \
    -DCMAKE_BUILD_TYPE=Release -DCS_BUILD_SERVER=OFF -DCS_BUILD_BENCH=OFF >/dev/null
cmake --build "$B" -j"$JOBS"

rm -rf "$B/stage"
cmake --install "$B" --prefix "$B/stage" --strip >/dev/null

# Every DLL that the staged files import must be staged too or be one of Windows' own (the ones
# Wine ships a builtin of).
WINE_DLLS=/usr/lib/x86_64-linux-gnu/wine/x86_64-windows
missing=()
while IFS= read -r dll; do
    lower=${dll,,}
    [ -n "$(find "$B/stage" -iname "$dll" -print -quit)" ] && continue
    [ -e "$WINE_DLLS/$lower" ] && continue
    case $lower in api-ms-win-* | ext-ms-win-*) continue ;; esac
    missing+=("$dll")
done < <(find "$B/stage" -iname '*.exe' -o -iname '*.dll' | xargs -r x86_64-w64-mingw32-objdump -p |
    sed -n 's/^\s*DLL Name: //p' | sort -u)
if [ ${#missing[@]} -gt 0 ]; then
    echo "not deployed: ${missing[*]}" >&2
    exit 1
fi

# The OpenSSL that ships reads its configuration only from the per-machine install folder.
bash scripts/windows-ssl-check.sh "$B/stage/libcrypto-3-x64.dll" "C:/Program Files/Korvanesti/ssl"

# The installer packs the stripped stage.
version=$(sed -n 's/^!define \/ifndef CS_VERSION "\(.*\)"/\1/p' "$B/installer.nsh")
rm -f "$B"/korvanesti-cs-*-win64.exe
installer=$B/korvanesti-cs-$version-win64.exe
bash scripts/windows-installer.sh "$B" "$B/stage" "$installer"
echo "exe:       $B/src/korvanesti-cs.exe ($(stat -c %s "$B/stage/korvanesti-cs.exe") bytes stripped)"
echo "stage:     $B/stage ($(du -sb "$B/stage" | cut -f1) bytes)"
echo "installer: $installer ($(stat -c %s "$installer") bytes)"

if [ "${1:-}" = "--test" ]; then
    # Each test program makes a Wine prefix of its own (tests/support/wine-test.sh).
    (cd "$B" && xvfb-run -a -s "-screen 0 1280x800x24" ctest --output-on-failure -j1)
    # The installer's update and uninstall with the program running, in a prefix of its own.
    BUILD_DIR=$B bash scripts/windows-upgrade.sh
fi
