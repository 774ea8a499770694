#!/usr/bin/env bash
# Checks the folders that a built libcrypto DLL reads its configuration, engines and providers
# from: all three inside the folder given, and no path of the build machine left in it.
#   windows-ssl-check.sh LIBCRYPTO.dll WINDOWS-FOLDER
set -euo pipefail
dll=$1
root=$2
[ -f "$dll" ] || { echo "$dll: not found" >&2; exit 1; }
text=$(strings -a "$dll")
bad=0
for name in OPENSSLDIR ENGINESDIR MODULESDIR; do
    line=$(grep -m1 "^$name: \"" <<<"$text" || true)
    value=${line#"$name: \""}
    value=${value%\"}
    case $value in
        "$root" | "$root"/*) ;;
        *) echo "$dll: $name is \"$value\", not inside $root" >&2; bad=1 ;;
    esac
done
# A path that starts with "/" means the root of the current drive on Windows.
for host in "${HOME:-/root}" "${WIN_CACHE:-}" /usr/local/ssl /usr/lib/ssl; do
    [ -n "$host" ] || continue
    if grep -qF -- "$host" <<<"$text"; then
        echo "$dll: holds the build machine's path $host" >&2
        bad=1
    fi
done
[ $bad -eq 0 ] && echo "$dll: OpenSSL folders inside $root"
exit $bad
