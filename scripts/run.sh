#!/usr/bin/env bash
# Installs what is missing, builds, starts the demo site on 127.0.0.1:8765 and the workbench.
# Ending the workbench ends the site too.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh -DCS_BUILD_TESTS=OFF -DCS_BUILD_BENCH=OFF
B=${BUILD_DIR:-build}
DEMO=$B/demo
mkdir -p "$DEMO"
# One demo key across runs, so a workbench bound once stays bound.
[ -s "$DEMO/agent-key" ] || (umask 077; od -An -N20 -tx1 /dev/urandom | tr -d ' \n' > "$DEMO/agent-key")
# The demo site is made once and kept, so its sessions are the same visitors on every run; only
# a new key needs a new one. The key goes through its file: on a command line every user would
# see it in ps.
if [ ! -s "$DEMO/site.db" ] || [ "$DEMO/agent-key" -nt "$DEMO/site.db" ]; then
    rm -rf "$DEMO"/site.db* "$DEMO/files"
    # Its own announcement leaves the key to its standard output; the line below says both.
    if ! said=$("$B/server/korvanesti-site" demo --db "$DEMO/site.db" --files "$DEMO/files" \
        --key-file "$DEMO/agent-key" 2>&1 >/dev/null); then
        printf '%s\n' "$said" >&2
        exit 1
    fi
fi
echo "演示客服 Key（粘贴到工作台设置中）：$(cat "$DEMO/agent-key")"
# The site stops when its standard input closes. The workbench runs as a child of this shell
# rather than in its place, so the shell is there to reap the site whichever ends first.
exec 3> >(exec "$B/server/korvanesti-site" serve --db "$DEMO/site.db" --files "$DEMO/files" \
    --listen 127.0.0.1:8765 --watch-stdin)
site=$!
status=0
"$B/src/korvanesti-cs" || status=$?
exec 3>&-
wait "$site" 2>/dev/null || true
exit "$status"
