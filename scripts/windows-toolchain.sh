#!/usr/bin/env bash
# Builds the Windows cross toolchain once: Qt 5.15 qtbase, OpenSSL, cpp-httplib and SQLite for
# MinGW-w64, from Debian's own source packages, into a cache folder outside the repository.
# The Windows program plays sounds through winmm and keeps its key in the Credential Manager
# itself, so neither qtmultimedia nor QtKeychain is built.
# Later runs reuse what is there; each step leaves a stamp when it is done.
#   WIN_CACHE   where it all goes (default ${XDG_CACHE_HOME:-$HOME/.cache}/korvanesti-win)
#   JOBS        parallel jobs (default 6)
set -euo pipefail
cd "$(dirname "$0")/.."
REPO=$PWD
CACHE=${WIN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/korvanesti-win}
JOBS=${JOBS:-6}
PREFIX=$CACHE/qt5
DEPS=$CACHE/deps
SRC=$CACHE/src
BLD=$CACHE/build
mkdir -p "$CACHE" "$SRC" "$BLD"
started=$(date +%s)
log() { printf '[%s] %s\n' "$(date +%H:%M:%S)" "$*"; }

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

# --- packages and sources ---
pkgs=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-tools
    dpkg-dev cmake make perl python3 pkg-config qttranslations5-l10n tcl)
missing=()
for p in "${pkgs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# apt-get source needs deb-src lines; add them beside the deb lines Debian's image ships.
if ! grep -rqs '^Types:.*deb-src\|^deb-src ' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    log "adding deb-src entries to apt's sources"
    $SUDO tee /etc/apt/sources.list.d/korvanesti-deb-src.sources >/dev/null <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
    $SUDO apt-get update -q
elif [ ${#missing[@]} -gt 0 ]; then
    $SUDO apt-get update -q
fi
if [ ${#missing[@]} -gt 0 ]; then
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Debian's x86_64-w64-mingw32-g++ points at the win32-thread flavour, whose libstdc++ has no
# std::thread or std::mutex; Qt wants the posix one. The prefix folder names it for qmake and CMake.
TOOLS=$CACHE/bin
mkdir -p "$TOOLS"
for t in gcc g++ cpp; do
    ln -sf "/usr/bin/x86_64-w64-mingw32-$t-posix" "$TOOLS/x86_64-w64-mingw32-$t"
done
for t in ar ranlib windres strip objcopy objdump nm ld dlltool; do
    ln -sf "/usr/bin/x86_64-w64-mingw32-$t" "$TOOLS/x86_64-w64-mingw32-$t"
done
export PATH=$TOOLS:$PATH

# Unpacks Debian's source package $1 (with Debian's patches) into $SRC/$2, once.
unpack() {
    local pkg=$1 dir=$2
    [ -d "$SRC/$dir" ] && return 0
    (cd "$SRC" && apt-get source --download-only "$pkg") || return 1
    local dsc
    dsc=$(ls "$SRC"/"$pkg"_*.dsc | sort -V | tail -n1)
    (cd "$SRC" && rm -rf "$dir.tmp" && dpkg-source -x "$dsc" "$dir.tmp" && mv "$dir.tmp" "$dir") || return 1
}

# --- OpenSSL, for https sites ---
# Debian has no MinGW build of it. Its source package's Debian part cannot always be had from the
# archive, but the upstream tarball it is built from can; it is checked against the sum that the
# source index lists and built as it is. Qt loads the DLLs at run time.
openssl_opts=(mingw64 --cross-compile-prefix=x86_64-w64-mingw32- --prefix="$DEPS" --libdir=lib shared no-tests)
# The DLL looks for openssl.cnf, engines and providers in folders fixed when it is built. Left to
# Configure they would be this cache's path, which Windows reads as a folder at the root of the
# current drive that any user may create, and a planted openssl.cnf can load a DLL of its own.
# They point into the per-machine install folder instead: only an administrator can make it.
# Configure takes only a host path here, so the folders are handed to make, which passes them to
# the compiler; make install still copies into the cache.
ssl_winroot="C:/Program Files/Korvanesti/ssl"
openssl_dirs=(OPENSSLDIR="$ssl_winroot" ENGINESDIR="$ssl_winroot/engines-3" MODULESDIR="$ssl_winroot/ossl-modules")
openssl_stamp="${openssl_opts[*]} ${openssl_dirs[*]}"
if [ "$(cat "$BLD/openssl.done" 2>/dev/null)" != "$openssl_stamp" ]; then
    if [ ! -d "$SRC/openssl" ]; then
        (cd "$SRC" && apt-get source --download-only openssl) || true
        version=$(apt-cache showsrc openssl | sed -n 's/^Version: \([^-]*\)-.*/\1/p' | sort -V | tail -n1)
        tarball=openssl_$version.orig.tar.gz
        sum=$(apt-cache showsrc openssl | awk -v f="$tarball" 'length($1) == 64 && $3 == f { print $1; exit }')
        [ -e "$SRC/$tarball" ] || { echo "$tarball could not be fetched" >&2; exit 1; }
        echo "$sum  $SRC/$tarball" | sha256sum -c --quiet || exit 1
        rm -rf "$SRC/openssl.tmp" && mkdir -p "$SRC/openssl.tmp"
        tar -xzf "$SRC/$tarball" -C "$SRC/openssl.tmp" --strip-components=1
        mv "$SRC/openssl.tmp" "$SRC/openssl"
    fi
    log "building OpenSSL"
    rm -rf "$BLD/openssl" && mkdir -p "$BLD/openssl"
    (cd "$BLD/openssl" && "$SRC/openssl/Configure" "${openssl_opts[@]}" > "$BLD/openssl-build.log" 2>&1 &&
        make -j"$JOBS" build_sw "${openssl_dirs[@]}" >> "$BLD/openssl-build.log" 2>&1 &&
        make install_sw >> "$BLD/openssl-build.log" 2>&1) || { tail -40 "$BLD/openssl-build.log"; exit 1; }
    bash "$REPO/scripts/windows-ssl-check.sh" "$DEPS/bin/libcrypto-3-x64.dll" "$ssl_winroot" || exit 1
    echo "$openssl_stamp" > "$BLD/openssl.done"
    log "OpenSSL done"
fi

# --- qtbase ---
# Only what the workbench needs. The wintab header is not in Debian's tarball, so no tablet
# events; Widgets paint without OpenGL on Windows. The stamp holds the options, so changing them
# here builds again.
qtbase_opts=(-prefix "$PREFIX"
    -xplatform win32-g++ -device-option CROSS_COMPILE=x86_64-w64-mingw32-
    -opensource -confirm-license -release -shared -strip
    -nomake examples -nomake tests
    -no-opengl -no-feature-tabletevent -no-feature-vulkan -no-dbus -no-icu -no-fontconfig
    -openssl-runtime -I "$DEPS/include" -no-feature-sql
    -qt-zlib -qt-libpng -qt-libjpeg -qt-freetype -qt-harfbuzz -qt-pcre -qt-doubleconversion)
if [ "$(cat "$BLD/qtbase.done" 2>/dev/null)" != "${qtbase_opts[*]}" ]; then
    unpack qtbase-opensource-src qtbase
    rm -f "$BLD/qtbase.done"
    log "configuring qtbase"
    rm -rf "$BLD/qtbase" && mkdir -p "$BLD/qtbase"
    # configure builds qmake first, with make's own default of one job.
    (cd "$BLD/qtbase" && MAKEFLAGS=-j"$JOBS" "$SRC/qtbase/configure" "${qtbase_opts[@]}" \
        > "$BLD/qtbase-configure.log" 2>&1) || { tail -40 "$BLD/qtbase-configure.log"; exit 1; }
    grep -q "OpenSSL .* yes" "$BLD/qtbase-configure.log" || { echo "qtbase found no OpenSSL" >&2; exit 1; }
    log "building qtbase"
    make -C "$BLD/qtbase" -j"$JOBS" > "$BLD/qtbase-build.log" 2>&1 || { tail -40 "$BLD/qtbase-build.log"; exit 1; }
    make -C "$BLD/qtbase" install > "$BLD/qtbase-install.log" 2>&1
    echo "${qtbase_opts[*]}" > "$BLD/qtbase.done"
    log "qtbase done"
fi

# Qt's Chinese catalogue: a .qm file is the same on every platform, so Debian's own serves, in
# the folder where this Qt looks for it.
mkdir -p "$PREFIX/translations"
cp /usr/share/qt5/translations/qtbase_zh_CN.qm "$PREFIX/translations/"

# --- cpp-httplib, for the test programs' fake site ---
# Debian's package ships the split header and a Linux library; its source package splits it the
# same way, and the one .cc builds for Windows too (no TLS or compression needed there).
if [ ! -e "$BLD/httplib.done" ]; then
    unpack cpp-httplib cpp-httplib
    log "building cpp-httplib"
    rm -rf "$BLD/httplib" && mkdir -p "$BLD/httplib" "$DEPS/include" "$DEPS/lib/pkgconfig"
    python3 "$SRC/cpp-httplib/split.py" -o "$BLD/httplib/split" > "$BLD/httplib-build.log" 2>&1 ||
        { tail -40 "$BLD/httplib-build.log"; exit 1; }
    x86_64-w64-mingw32-g++ -std=c++17 -O2 -D_WIN32_WINNT=0x0A00 -I"$BLD/httplib/split" \
        -c "$BLD/httplib/split/httplib.cc" -o "$BLD/httplib/httplib.o" >> "$BLD/httplib-build.log" 2>&1 ||
        { tail -40 "$BLD/httplib-build.log"; exit 1; }
    x86_64-w64-mingw32-ar rcs "$DEPS/lib/libcpp-httplib.a" "$BLD/httplib/httplib.o"
    cp "$BLD/httplib/split/httplib.h" "$DEPS/include/"
    version=$(sed -n 's/^#define CPPHTTPLIB_VERSION "\(.*\)"/\1/p' "$DEPS/include/httplib.h")
    cat > "$DEPS/lib/pkgconfig/cpp-httplib.pc" <<EOF
prefix=$DEPS
includedir=\${prefix}/include
libdir=\${prefix}/lib

Name: cpp-httplib
Description: HTTP server and client library
Version: $version
Cflags: -I\${includedir} -D_WIN32_WINNT=0x0A00
Libs: -L\${libdir} -lcpp-httplib -lws2_32 -lcrypt32
EOF
    touch "$BLD/httplib.done"
    log "cpp-httplib done"
fi

# --- SQLite, for the local search index ---
# The source package's tree makes the one-file amalgamation with the host's tclsh; that one file
# builds for Windows as it is.
if [ ! -e "$BLD/sqlite.done" ]; then
    unpack sqlite3 sqlite3
    log "building SQLite"
    rm -rf "$BLD/sqlite" && mkdir -p "$BLD/sqlite" "$DEPS/include" "$DEPS/lib/pkgconfig"
    (cd "$BLD/sqlite" && "$SRC/sqlite3/configure" --disable-tcl > "$BLD/sqlite-build.log" 2>&1 &&
        make sqlite3.c >> "$BLD/sqlite-build.log" 2>&1 &&
        x86_64-w64-mingw32-gcc -O2 -DSQLITE_THREADSAFE=1 -DSQLITE_ENABLE_FTS5 -c sqlite3.c -o sqlite3.o \
            >> "$BLD/sqlite-build.log" 2>&1 &&
        x86_64-w64-mingw32-ar rcs "$DEPS/lib/libsqlite3.a" sqlite3.o) || { tail -40 "$BLD/sqlite-build.log"; exit 1; }
    cp "$BLD/sqlite/sqlite3.h" "$SRC/sqlite3/src/sqlite3ext.h" "$DEPS/include/"
    version=$(sed -n 's/^#define SQLITE_VERSION *"\(.*\)"/\1/p' "$DEPS/include/sqlite3.h")
    cat > "$DEPS/lib/pkgconfig/sqlite3.pc" <<EOF
prefix=$DEPS
includedir=\${prefix}/include
libdir=\${prefix}/lib

Name: SQLite
Description: SQL database engine
Version: $version
Cflags: -I\${includedir}
Libs: -L\${libdir} -lsqlite3
EOF
    touch "$BLD/sqlite.done"
    log "SQLite done"
fi

log "toolchain ready in $PREFIX ($(($(date +%s) - started)) s this run)"
