#!/usr/bin/env bash
# Runs one Windows test program under Wine in a prefix of its own: a copy of a clean template,
# made for this run and removed after it, with its own wineserver. Programs and runs never share
# a profile, a registry, a temporary folder or a server, and a test leaves nothing behind.
#   wine-test.sh TEMPLATE PROGRAM.exe [ARGUMENTS...]
# TEMPLATE is made once when it is not there (wineboot); no test ever runs in it.
set -euo pipefail
template=$1
shift

export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d" WINEDEBUG=${WINEDEBUG:--all}

if [ ! -e "$template/system.reg" ]; then
    mkdir -p "$(dirname "$template")"
    exec 9>"$template.lock"
    flock 9
    if [ ! -e "$template/system.reg" ]; then
        fresh=$(mktemp -d "$template.new.XXXXXX")
        WINEPREFIX=$fresh wineboot -i >/dev/null 2>&1
        # Debian's 64-bit-only Wine leaves the CryptoAPI provider unregistered, and OpenSSL seeds
        # from it; Windows itself always has it.
        WINEPREFIX=$fresh wine regsvr32 rsaenh.dll >/dev/null 2>&1
        # The registry reaches the disk when the server ends.
        WINEPREFIX=$fresh wineserver -w
        # The profile's folders lead into the real home; a template keeps them in the prefix.
        find "$fresh/drive_c/users" -mindepth 2 -maxdepth 2 -type l -exec sh -c 'rm "$1" && mkdir "$1"' sh {} \;
        mv -T "$fresh" "$template"
    fi
    exec 9>&-
fi

# The test command's temporary folder may have been cleared since configuring.
[ -z "${TMPDIR:-}" ] || mkdir -p "$TMPDIR"
base=${HOME:-/tmp}
mkdir -p "$base"
prefix=$(mktemp -d "$base/wine.XXXXXX")
export WINEPREFIX=$prefix
cleanup() {
    # Only this prefix's server and the helpers it started.
    wineserver -k 2>/dev/null || true
    wineserver -w 2>/dev/null || true
    rm -rf "$prefix"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

# Wine's own DLLs are read, never written, by a test: links to the template's are enough.
windows=drive_c/windows
tar -C "$template" --exclude="./$windows/system32" --exclude="./$windows/winsxs" -cf - . | tar -C "$prefix" -xf -
cp -al "$template/$windows/system32" "$template/$windows/winsxs" "$prefix/$windows/"

set +e
wine "$@"
rc=$?
set -e
exit $rc
