#!/usr/bin/env bash
# Tries the Windows build (scripts/windows.sh) under Wine the way a person would: the installer
# runs silently in a fresh Wine prefix on Xvfb with openbox, the installed program binds through
# its settings dialog to the reference site (running natively on 127.0.0.1), receives a visitor
# message while minimised (the taskbar flash must reach FlashWindowEx), a second start must hand
# over to the first, and the uninstaller must take the program away again.
# Screenshots go to docs/screenshots/ (or the folder given); the log of each step to stdout.
#   scripts/windows-try.sh [screenshot folder]
set -euo pipefail
cd "$(dirname "$0")/.."
OUT=$(realpath -m "${1:-docs/screenshots}")
CACHE=${WIN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/korvanesti-win}
W=${BUILD_DIR:-build-win}
L=${LINUX_BUILD_DIR:-build}
ls "$W"/korvanesti-cs-*-win64.exe >/dev/null 2>&1 || bash scripts/windows.sh
installer=$(realpath "$(ls "$W"/korvanesti-cs-*-win64.exe | tail -n1)")

pkgs=(wine wine64 xvfb xauth openbox xdotool x11-utils imagemagick curl)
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
if [ ! -x "$L/server/korvanesti-site" ]; then
    cmake -S . -B "$L" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$L" -j"${JOBS:-8}" --target korvanesti-site
fi

tmp=$(mktemp -d)
pids=()
cleanup() {
    [ -n "${WINEPREFIX:-}" ] && wineserver -k 2>/dev/null || true
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    rm -rf "$tmp"
}
trap cleanup EXIT
. scripts/windows-common.sh
fail() {
    log "FAILED: $*"
    shot "$tmp/failure.png" || true
    cp "$tmp/failure.png" "$OUT/windows-failure.png" 2>/dev/null || true
    exit 1
}

# --- the site, natively ---
site=$(realpath "$L/server/korvanesti-site")
key=$(od -An -N20 -tx1 /dev/urandom | tr -d ' \n')
"$site" demo --db "$tmp/site.db" --files "$tmp/files" --key "$key" >/dev/null 2>&1
mkdir -p "$OUT"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
# It stops when its standard input closes, that is when this script ends.
exec 3> >(exec "$site" serve --db "$tmp/site.db" --files "$tmp/files" --listen "127.0.0.1:$port" --watch-stdin \
    > "$tmp/site.log" 2>&1)
url="http://127.0.0.1:$port"
for _ in $(seq 50); do curl -fs "$url/" >/dev/null && break; sleep 0.2; done
log "site on $url"

# --- a desktop: Xvfb and openbox ---
disp=:$((100 + RANDOM % 100))
Xvfb "$disp" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
export DISPLAY=$disp
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
openbox >/dev/null 2>&1 &
pids+=($!)
shot() { import -window root "$1"; }

# --- a fresh Wine prefix: a fresh Windows user ---
# No menu entries or file associations of the prefix's programs in the real home.
export WINEPREFIX=$tmp/wine WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d" WINEDEBUG=-all
wineboot -i >/dev/null 2>&1
# Debian's 64-bit-only Wine leaves the CryptoAPI provider unregistered, and OpenSSL seeds from it;
# Windows itself always has it.
wine regsvr32 rsaenh.dll >/dev/null 2>&1
# Qt asks for "Microsoft YaHei", which Wine does not have; the host's Noto CJK stands in.
wine reg add 'HKCU\Software\Wine\Fonts\Replacements' /v "Microsoft YaHei" /t REG_SZ /d "Noto Sans CJK SC" /f \
    >/dev/null 2>&1

# --- the installer, silently; the Start-menu entry and the uninstaller must be there ---
wine "$installer" /S
wineserver -w
installed="$WINEPREFIX/drive_c/Program Files/Korvanesti"
exe="$installed/korvanesti-cs.exe"
menu="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Korvanesti在线客服"
[ -e "$exe" ] || fail "the installer put no korvanesti-cs.exe into Program Files"
[ -e "$menu/Korvanesti在线客服.lnk" ] || fail "no Start-menu entry"
uninstaller=$(ls "$installed"/卸载*.exe 2>/dev/null | head -n1)
[ -n "$uninstaller" ] || fail "no uninstaller"
log "installed: $(du -sh "$installed" | cut -f1) in Program Files, Start-menu entry, uninstaller"
# --- the command line answers in a console, though the exe is a GUI program ---
# Through `start /wait`, which hands a GUI program none of the console's handles, as Windows does;
# a terminal of its own (script) gives cmd a real console.
printf '@start "" /wait "C:\\Program Files\\Korvanesti\\korvanesti-cs.exe" %%*\r\n' > "$WINEPREFIX/drive_c/cs-cli.bat"
answer() { script -qc "wine cmd /c C:\\\\cs-cli.bat $1" /dev/null | tr -d '\r' | sed 's/\x1b\[[?0-9;]*[a-zA-Z]//g'; }
version=$(answer --version)
grep -q "^Korvanesti在线客服 [0-9]" <<<"$version" || fail "--version printed nothing in the console: $version"
answer --help | grep -q -- "--data-dir DIR" || fail "--help printed nothing in the console"
log "console: --version answers \"$version\", --help lists the options"
# Wine hands QT_* variables over only when spelt WINEQT_*. A GUI program has no console, so Qt
# would log to the debugger channel without the first one.
export WINEQT_FORCE_STDERR_LOGGING=1 WINEQT_LOGGING_RULES="korvanesti.taskbar.debug=true"
appdata=$WINEPREFIX/drive_c/users/$(id -un)/AppData/Roaming/Korvanesti在线客服
elapsed() { python3 -c "import sys; print(round(float(sys.argv[2]) - float(sys.argv[1]), 2))" "$1" "$(date +%s.%N)"; }
visible() { xdotool search --onlyvisible --name "$1"; }

# --- first start: a fresh installation opens the settings dialog over the window ---
t0=$(date +%s.%N)
wine "$exe" > "$tmp/first.log" 2>&1 &
pids+=($!)
first=$!
disown
waitfor 60 visible "在线客服工作台" || fail "no main window"
log "first start: main window after $(elapsed "$t0") s"
waitfor 30 visible "^Korvanesti在线客服$" || fail "no settings dialog"
dialog=$(visible "^Korvanesti在线客服$" | head -n1)
sleep 1
eval "$(xdotool getwindowgeometry --shell "$dialog")"
[ "$WIDTH" = 560 ] || fail "settings dialog is ${WIDTH}x${HEIGHT}, not 560 wide"
dx=$X dy=$Y
click() { xdotool mousemove $((dx + $1)) $((dy + $2)) click 1; sleep 0.3; }

# --- binding through the dialog: the site's address, the key, "检测绑定", "保存并继续" ---
click 309 329
xdotool key ctrl+a
xdotool type --delay 10 "$url"
click 260 378
xdotool type --delay 10 "$key"
click 474 379
waitfor 20 grep -q "bind_check" "$tmp/site.log" || true
sleep 2
shot "$OUT/windows-settings.png"
click 469 577
waitfor 20 grep -q "bound=true" "$appdata/config.ini" || fail "not bound after saving"
grep -q "^key=" "$appdata/config.ini" && fail "the key was written into config.ini"
# Wine keeps the Credential Manager in the registry.
wine reg query 'HKCU\Software\Wine\Credential Manager' /s 2>/dev/null | grep -q 'Generic: Korvanesti.*/cs/key' ||
    fail "the key is not in the Credential Manager"
log "bound: config.ini has bound=true, the key is in the Credential Manager only"
sleep 3
main=$(visible "在线客服工作台" | head -n1)

# --- a visitor writes while the window is minimised: the taskbar button must flash ---
xdotool windowminimize "$main"
sleep 1
token=$(curl -fs -X POST --data-urlencode "name=Wine访客" "$url/visitor/start" |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["data"]["token"])')
curl -fs -X POST -H "X-Visitor-Token: $token" --data-urlencode "content=你好，我在 Wine 里的访客页面" \
    "$url/visitor/send" >/dev/null
t0=$(date +%s.%N)
waitfor 20 grep -q "FlashWindowEx start" "$tmp/first.log" || fail "no FlashWindowEx after a visitor message"
log "visitor message: FlashWindowEx reached after $(elapsed "$t0") s: $(grep "FlashWindowEx start" "$tmp/first.log" | head -n1)"

# --- a second start hands over to the first and ends ---
iconic() { xprop -id "$main" WM_STATE | grep -q "window state: Iconic"; }
normal() { xprop -id "$main" WM_STATE | grep -q "window state: Normal"; }
iconic || fail "the window was not minimised"
t0=$(date +%s.%N)
timeout 60 wine "$exe" > "$tmp/second.log" 2>&1 || fail "second start ended with $?"
log "second start: ended with 0 after $(elapsed "$t0") s"
waitfor 10 normal || fail "the first window did not come back"
kill -0 "$first" 2>/dev/null || fail "the first instance is gone"
log "hand-over: the first window is back"
sleep 2
shot "$OUT/windows-workbench.png"
log "screenshots: $OUT/windows-settings.png $OUT/windows-workbench.png"

# --- the uninstaller takes it all away (the program is ended first, as a user would) ---
kill "$first" 2>/dev/null || true
wineserver -k
wine "$uninstaller" /S
wineserver -w
# The uninstaller copies itself to the temporary folder and works from there.
for _ in $(seq 100); do [ -e "$exe" ] || break; sleep 0.1; done
[ ! -e "$exe" ] && [ ! -e "$menu" ] || fail "the uninstaller left the program or its Start-menu entry"
log "uninstalled: no program, no Start-menu entry"
