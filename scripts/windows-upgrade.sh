#!/usr/bin/env bash
# The installer's update and the uninstaller under Wine, in a fresh prefix, with the program
# running as it does in an office (in the tray, started with Windows):
#   1. an update while this user's copy runs: the copy is asked to quit and ends by itself, the
#      files are replaced in place, the uninstall entry and Start-menu entries stay;
#   2. an update while a copy runs that does not answer the quit request (a second profile, as
#      an older version would be): the silent installer gives up, and the old install is whole;
#   3. the uninstaller while the program runs: it quits, and everything goes but the agent's data,
#      which /RemoveData (the page's "同时删除聊天记录和设置") takes too.
#   4. with OLD_INSTALLER naming an installer of an earlier version (the CPack-made one): that is
#      installed and running, the update waits for it to be closed (silently: fails, changing
#      nothing); once it is closed, the update goes over it in place and removes what the earlier
#      version shipped and this one does not.
# Needs scripts/windows.sh's build first (build-win/ or $BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
W=${BUILD_DIR:-build-win}
installer=$(realpath "$(ls "$W"/korvanesti-cs-*-win64.exe | tail -n1)")
if [ -z "${DISPLAY:-}" ]; then
    exec xvfb-run -a -s "-screen 0 1280x800x24" bash ${CS_TRACE:+-x} "$0" "$@"
fi

tmp=$(mktemp -d)
cleanup() {
    [ -n "${WINEPREFIX:-}" ] && wineserver -k 2>/dev/null || true
    rm -rf "$tmp"
}
trap cleanup EXIT
. scripts/windows-common.sh
fail() {
    log "FAILED: $*"
    exit 1
}

# A "newer" installer: the same tree with one more file, under a higher version.
cp -a "$W/stage" "$tmp/stage"
echo "update" > "$tmp/stage/update-marker.txt"
bash scripts/windows-installer.sh "$W" "$tmp/stage" "$tmp/newer.exe" 9.9.9 >/dev/null

export WINEPREFIX=$tmp/wine WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d" WINEDEBUG=-all
wineboot -i >/dev/null 2>&1
wine regsvr32 rsaenh.dll >/dev/null 2>&1
# The start-up milestones tell when the program is up.
export WINEQT_FORCE_STDERR_LOGGING=1 CS_STARTUP_TRACE=1

installed="$WINEPREFIX/drive_c/Program Files/Korvanesti"
exe="$installed/korvanesti-cs.exe"
menu="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Korvanesti在线客服"
user=$WINEPREFIX/drive_c/users/$(id -un)
appdata="$user/AppData/Roaming/Korvanesti在线客服"
regvalue() { wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' | sed -n "s/^ *$2 *REG_[A-Z_]* *//p"; }
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Korvanesti'
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'

wine "$installer" /S
wineserver -w
[ -e "$exe" ] || fail "the first install put no program into Program Files"
version=$(regvalue "$uninstall_key" DisplayVersion)
log "installed $version"

# The program as an office runs it: started with Windows, in the tray.
start() { # log file, arguments; sets pid
    local out=$1
    shift
    wine "$exe" "$@" > "$out" 2>&1 &
    pid=$!
}
started() { grep -q "^startup " "$1"; }
wine reg add "$run_key" /v KorvanestiCS /t REG_SZ /d "\"C:\\Program Files\\Korvanesti\\korvanesti-cs.exe\" --minimized" /f \
    >/dev/null 2>&1

# --- 1. an update while it runs ---
start "$tmp/run1.log" --minimized
running=$pid
waitfor 60 started "$tmp/run1.log" || fail "the program did not start: $(cat "$tmp/run1.log")"
wine "$tmp/newer.exe" /S || fail "the update ended with $?"
wineserver -w
if kill -0 "$running" 2>/dev/null; then fail "the running copy did not quit"; fi
wait "$running" || fail "the running copy ended with $? instead of quitting"
[ -e "$installed/update-marker.txt" ] || fail "the update did not replace the files"
[ "$(regvalue "$uninstall_key" DisplayVersion)" = 9.9.9 ] || fail "the uninstall entry is not the update's"
[ -e "$menu/Korvanesti在线客服.lnk" ] && [ -e "$menu/卸载 Korvanesti在线客服.lnk" ] || fail "Start-menu entries are gone"
ls -d "$installed"/.update-* >/dev/null 2>&1 && fail "the update left its work folders"
log "update over a running copy: it quit, files replaced in place, entries kept"

# --- 2. a copy that does not answer the quit request keeps the old install whole ---
before=$(cd "$installed" && find . -type f -exec md5sum {} + | sort)
start "$tmp/run2.log" --data-dir 'C:\other-profile'
other=$pid
waitfor 60 started "$tmp/run2.log" || fail "the second profile did not start"
rm "$tmp/stage/update-marker.txt"
echo "another" > "$tmp/stage/another-marker.txt"
bash scripts/windows-installer.sh "$W" "$tmp/stage" "$tmp/newest.exe" 9.9.10 >/dev/null
set +e
wine "$tmp/newest.exe" /S
rc=$?
set -e
[ $rc -ne 0 ] || fail "the update went on over a copy that is still running"
kill -0 "$other" 2>/dev/null || fail "the copy that was not asked ended"
after=$(cd "$installed" && find . -type f -exec md5sum {} + | sort)
[ "$before" = "$after" ] || fail "the refused update changed the install: $(diff <(echo "$before") <(echo "$after"))"
[ "$(regvalue "$uninstall_key" DisplayVersion)" = 9.9.9 ] || fail "the refused update changed the uninstall entry"
log "update refused while a copy runs that cannot be asked (exit $rc): install unchanged"
kill "$other" 2>/dev/null || true
wait "$other" 2>/dev/null || true

# --- 3. the uninstaller, with the program running ---
start "$tmp/run3.log" --minimized
running=$pid
waitfor 60 started "$tmp/run3.log" || fail "the program did not start again"
# The agent's settings, as a bound program leaves them.
mkdir -p "$appdata"
printf '[general]\ncompanyName=Wine\n' > "$appdata/config.ini"
uninstaller=$(ls "$installed"/卸载*.exe | head -n1)
wine "$uninstaller" /S || fail "the uninstaller ended with $?"
wineserver -w
if kill -0 "$running" 2>/dev/null; then fail "the uninstaller left the program running"; fi
for _ in $(seq 100); do [ -e "$installed" ] || break; sleep 0.1; done
[ ! -e "$installed" ] || fail "left in the install folder: $(cd "$installed" && find . | head)"
[ ! -e "$menu" ] || fail "the Start-menu folder is left"
wine reg query 'HKLM\Software\Korvanesti' >/dev/null 2>&1 && fail "HKLM\\Software\\Korvanesti is left"
wine reg query "$uninstall_key" >/dev/null 2>&1 && fail "the uninstall entry is left"
[ -z "$(regvalue "$run_key" KorvanestiCS)" ] || fail "the Run key still points at the removed program"
[ -e "$appdata/config.ini" ] || fail "the agent's settings went without being asked for"
# NSIS runs the uninstaller from a copy in a folder of the temporary one; that goes too, once
# the copy has ended.
leftovers() { find "$user/Temp" -maxdepth 1 -iname '~nsu*' 2>/dev/null | grep -q .; }
waitfor 30 eval '! leftovers' || fail "the uninstaller left $(find "$user/Temp" -maxdepth 2 -iname '~nsu*' -printf '%P ')"
log "uninstalled over a running copy: no files, entries, registry keys or Run value; data kept"

wine "$installer" /S
wineserver -w
uninstaller=$(ls "$installed"/卸载*.exe | head -n1)
wine "$uninstaller" /S /RemoveData
wineserver -w
[ ! -e "$appdata" ] || fail "/RemoveData left the agent's data"
log "uninstalled with /RemoveData: the agent's data is gone too"

# --- 4. over an earlier version's install ---
[ -n "${OLD_INSTALLER:-}" ] || exit 0
wine "$(realpath "$OLD_INSTALLER")" /S
wineserver -w
[ -e "$exe" ] || fail "the earlier installer put no program into Program Files"
log "earlier version installed: $(cd "$installed" && ls | tr '\n' ' ')"
start "$tmp/run4.log"
old=$pid
waitfor 60 started "$tmp/run4.log" || fail "the earlier version did not start"
before=$(cd "$installed" && find . -type f -exec md5sum {} + | sort)
set +e
wine "$installer" /S
rc=$?
set -e
[ $rc -ne 0 ] || fail "the update went on over the earlier version while it runs"
[ "$before" = "$(cd "$installed" && find . -type f -exec md5sum {} + | sort)" ] ||
    fail "the refused update changed the earlier install"
log "update refused while the earlier version runs (exit $rc): install unchanged"
kill "$old" 2>/dev/null || true
wait "$old" 2>/dev/null || true
wineserver -w
wine "$installer" /S || fail "the update over the earlier version ended with $?"
wineserver -w
for gone in Qt5Multimedia.dll libqt5keychain.dll audio; do
    [ ! -e "$installed/$gone" ] || fail "the update left the earlier version's $gone"
done
cmp -s "$W/stage/korvanesti-cs.exe" "$exe" || fail "the update did not replace the exe"
[ -e "$menu/卸载 Korvanesti在线客服.lnk" ] && [ ! -e "$menu/Uninstall.lnk" ] || fail "the Start-menu entries are not the update's"
wine reg query 'HKLM\Software\Korvanesti\Korvanesti' >/dev/null 2>&1 && fail "the earlier version's registry key is left"
[ "$(regvalue "$uninstall_key" DisplayVersion)" = "$version" ] || fail "the uninstall entry is not the update's"
log "update over the earlier version: files in place, its leftovers and entries replaced"
