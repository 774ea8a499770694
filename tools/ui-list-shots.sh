#!/usr/bin/env bash
# Pictures of the real program beside the real site under Xvfb and openbox (xcb), driven with
# xdotool: the session list's names, bars, waits and drafts, the quit button, a thumbnail at 2x,
# a file over the site's limit and transfers on their way.
#   tools/ui-list-shots.sh <build folder> <output folder> <suffix> [scene...]
# A build folder holds src/korvanesti-cs and server/korvanesti-site. Every scene has its own
# X server, site database, HOME and data folder, all thrown away; the site listens on loopback.
# Scenes: names scroll waiting draft quit thumb toobig transfer (all when none is named).
set -euo pipefail
B=$(realpath "$1")
OUT=$(realpath -m "$2")
SUFFIX=$3
shift 3
SCENES=${*:-names scroll waiting draft quit thumb toobig transfer}
mkdir -p "$OUT"
for tool in Xvfb openbox xdotool xwininfo import convert curl python3; do
    command -v $tool >/dev/null || { echo "needs $tool" >&2; exit 1; }
done

W=
pids=()
stopall() {
    local i
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do wait "${pids[i]}" 2>/dev/null || true; done
    pids=()
    [ -n "$W" ] && rm -rf "$W"
    W=
}
trap stopall EXIT

begin() { # screen size
    W=$(mktemp -d /tmp/ui-list-shots.XXXXXX)
    mkdir -p "$W/home/runtime" "$W/data" "$W/files"
    chmod 700 "$W/home/runtime"
    exec 3>"$W/display"
    Xvfb -displayfd 3 -screen 0 "${1:-1400x900}x24" -nolisten tcp >/dev/null 2>&1 &
    pids+=($!)
    exec 3>&-
    for _ in $(seq 50); do [ -s "$W/display" ] && break; sleep 0.1; done
    DISPLAY=:$(head -1 "$W/display")
    export DISPLAY
    openbox >/dev/null 2>&1 &
    pids+=($!)
    sleep 0.5
}

SITE=
site() { # serve options
    KEY=$("$B/server/korvanesti-site" add-agent demo --nickname 小柯 --db "$W/site.db" 2>/dev/null)
    "$B/server/korvanesti-site" serve --db "$W/site.db" --files "$W/files" --listen 127.0.0.1:0 \
        --start-limit 100 --send-limit 100 "$@" >"$W/site.log" 2>&1 &
    pids+=($!)
    for _ in $(seq 50); do grep -q 'http://127.0.0.1:' "$W/site.log" && break; sleep 0.1; done
    PORT=$(grep -o 'http://127.0.0.1:[0-9]*' "$W/site.log" | head -1 | cut -d: -f3)
    SITE=http://127.0.0.1:$PORT
}

# A visitor starts a conversation and writes; prints "token session-id".
visitor() { # name message...
    local reply token sid m
    reply=$(curl -sf -X POST --data-urlencode "name=$1" "$SITE/visitor/start")
    read -r token sid < <(python3 -c 'import json,sys; d=json.load(sys.stdin)["data"]; print(d["token"], d["session_id"])' <<<"$reply")
    shift
    for m in "$@"; do
        curl -sf -o /dev/null -H "X-Visitor-Token: $token" --data-urlencode "content=$m" "$SITE/visitor/send"
    done
    echo "$token $sid"
}

# Moves a session's messages back in time by some seconds, as if the visitor wrote then.
backdate() { # session-id seconds
    python3 - "$W/site.db" "$1" "$2" <<'EOF'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1], timeout=10)
sid, secs = int(sys.argv[2]), int(sys.argv[3])
db.execute("UPDATE messages SET created_at = created_at - ? WHERE session_id = ?", (secs, sid))
db.execute("UPDATE sessions SET created_at = created_at - ?, assigned_at = assigned_at - ? WHERE id = ?",
           (secs, secs, sid))
db.commit()
EOF
}

WIN=
program() { # site address the program binds to, then env assignments
    local url=$1
    shift
    # The visitor panel folded, so both builds give the chat the same width.
    printf '[cs]\nsiteUrl=%s/plugin.php?id=krvn_kf:api\nkey=%s\nbound=true\nmaxUpload=%s\n[chat]\nvisitorPanelFolded=true\n' \
        "$url" "$KEY" "${MAX_UPLOAD:-0}" >"$W/data/config.ini"
    env -u DBUS_SESSION_BUS_ADDRESS HOME="$W/home" XDG_RUNTIME_DIR="$W/home/runtime" \
        XDG_CONFIG_HOME="$W/home/.config" XDG_DATA_HOME="$W/home/.local/share" \
        XDG_CACHE_HOME="$W/home/.cache" DBUS_SESSION_BUS_ADDRESS="unix:path=$W/home/no-bus" \
        QT_QPA_PLATFORM=xcb "$@" "$B/src/korvanesti-cs" --data-dir "$W/data" >"$W/cs.log" 2>&1 &
    pids+=($!)
    WIN=
    for _ in $(seq 100); do
        WIN=$(xdotool search --onlyvisible --pid "${pids[-1]}" 2>/dev/null | head -1 || true)
        [ -n "$WIN" ] && break
        sleep 0.1
    done
    [ -n "$WIN" ] || { echo "no window" >&2; exit 1; }
    # The window at the screen's corner and a known size: (OX, OY) is the inside's corner.
    xdotool windowmove "$WIN" 0 0
    xdotool windowsize "$WIN" ${SIZE:-1000 680}
    sleep 1
    eval "$(xwininfo -id "$WIN" | awk '/Absolute upper-left X/{print "OX="$4} /Absolute upper-left Y/{print "OY="$4}')"
    sleep 3
    # Without a keyring the key stays in config.ini and a notice says so above the list.
    click "${NOTICE_X:-403}" "${NOTICE_Y:-72}"
    sleep 0.5
    at 700 300
}

at() { xdotool mousemove $((OX + $1)) $((OY + $2)); }
click() {
    at "$1" "$2"
    sleep 0.2
    xdotool click 1
}
shot() { # x y width height name (in the window's pixels)
    import -window root "$W/root.png"
    convert "$W/root.png" -crop "$3x$4+$((OX + $1))+$((OY + $2))" +repage "$OUT/ui-$5-$SUFFIX.png"
}
# Types a path into Qt's own file dialog, which has the focus in its name field.
pickfile() {
    for _ in $(seq 50); do
        xdotool search --onlyvisible --name '.' 2>/dev/null | grep -vqx "$WIN" && break
        sleep 0.1
    done
    sleep 1
    xdotool type --delay 20 "$1"
    sleep 0.3
    xdotool key Return
}

long_name=欢迎光临本店的老顾客张先生来自浙江省杭州市西湖区文三路数码城三楼
long_text=请问你们家的这款蓝牙耳机支持降噪功能吗，续航大概能用多久，充电盒是什么接口
others=(赵四 钱多多 孙悟空 周末 吴用 郑成功 冯程程 陈晨 褚明 卫东 蒋雯)

scene_names() {
    begin
    site
    visitor "王小明" "你好" >/dev/null
    visitor "$long_name" "$long_text" >/dev/null
    visitor "李女士（上海浦东新区陆家嘴金融贸易区世纪大道一百号）" \
        "我昨天下的订单到现在还没有发货，订单号是二零二六零一零二七七四一五，麻烦帮我查一下" >/dev/null
    program "$SITE"
    at 160 187
    sleep 2.5
    shot 60 0 700 300 list-names
}

# One visitor who said hello, and the program bound to the site.
one_visitor() {
    begin
    site
    visitor "王小明" "你好" >/dev/null
    program "$SITE"
}

scene_scroll() {
    one_visitor
    # Sessions that come while the program runs, as in a shift.
    local n
    for n in "${others[@]}"; do visitor "$n" "你好，在吗？" >/dev/null; done
    sleep 4
    shot 60 0 292 680 list-scroll
}

scene_waiting() {
    begin
    site
    local sid
    visitor "王小明" "你好，在吗？" >/dev/null
    read -r _ sid < <(visitor "赵四" "发票怎么开？")
    backdate "$sid" 130
    read -r _ sid < <(visitor "钱多多" "订单一直没有发货")
    backdate "$sid" $((125 * 60))
    read -r _ sid < <(visitor "孙悟空" "还在吗？")
    backdate "$sid" $((3 * 24 * 3600 + 600))
    program "$SITE"
    click 200 265
    sleep 1.5
    at 700 300
    sleep 0.5
    shot 60 0 292 370 list-waiting
}

scene_draft() {
    begin
    site
    visitor "王小明" "我想问一下退货的流程是怎么样的呢，需要自己寄回去吗" >/dev/null
    visitor "赵四" "发票怎么开？" >/dev/null
    program "$SITE"
    click 200 135
    sleep 1
    click 600 520
    xdotool type --delay 30 "您好，退货请在订单页点申请售后"
    xdotool key shift+Return
    xdotool type --delay 30 "第二行：运费由我们承担"
    sleep 0.5
    click 200 200
    sleep 1.5
    at 700 300
    sleep 0.5
    shot 60 0 292 240 list-draft
}

scene_quit() {
    one_visitor
    shot 0 560 60 120 quit-button
}

scene_thumb() {
    begin 2400x1700
    # Fine lines and small text: what a blurry scale loses first.
    convert -size 640x400 xc:white -stroke '#333' -strokewidth 1 \
        -draw "$(for i in $(seq 0 8 640); do printf 'line %d,0 %d,400 ' "$i" "$i"; done)" \
        -fill '#c00' -stroke none -pointsize 28 -draw "text 30,220 'Invoice 2026-01-02 No. 77415'" \
        "$W/picture.png"
    site
    local token
    read -r token _ < <(visitor "王小明" "看一下这张截图")
    curl -sf -o /dev/null -H "X-Visitor-Token: $token" -F "file=@$W/picture.png" "$SITE/visitor/upload"
    SIZE="2000 1360" NOTICE_X=806 NOTICE_Y=144 program "$SITE" QT_SCALE_FACTOR=2
    sleep 2
    xdotool mousemove 2390 1690
    sleep 1
    shot 840 340 350 330 thumb-2x
}

scene_toobig() {
    begin
    site --max-upload 1M
    visitor "王小明" "我发不了文件给你，你发给我吧" >/dev/null
    head -c $((2 * 1024 * 1024)) /dev/urandom >"$W/quote-2MB.zip"
    # A binding that has been checked knows the site's limit.
    MAX_UPLOAD=1048576 program "$SITE"
    click 473 638
    pickfile "$W/quote-2MB.zip"
    sleep 2
    at 700 300
    shot 0 0 1000 680 file-too-big
}

# A loopback relay that passes at most RATE bytes a second each way of each connection.
relay() { # target port
    python3 -u - "$1" >"$W/relay.log" 2>&1 <<'EOF' &
import asyncio, sys
target, rate = int(sys.argv[1]), 1_000_000
async def pump(reader, writer):
    try:
        while data := await reader.read(16384):
            writer.write(data)
            await writer.drain()
            if len(data) > 4096:
                await asyncio.sleep(len(data) / rate)
    except (ConnectionError, asyncio.CancelledError):
        pass
    finally:
        writer.close()
async def serve(reader, writer):
    up_reader, up_writer = await asyncio.open_connection("127.0.0.1", target)
    await asyncio.gather(pump(reader, up_writer), pump(up_reader, writer))
async def main():
    server = await asyncio.start_server(serve, "127.0.0.1", 0)
    print(server.sockets[0].getsockname()[1])
    async with server:
        await server.serve_forever()
asyncio.run(main())
EOF
    pids+=($!)
    for _ in $(seq 50); do [ -s "$W/relay.log" ] && break; sleep 0.1; done
    RELAY=http://127.0.0.1:$(head -1 "$W/relay.log")
}

scene_transfer() {
    begin
    site --max-upload 50M
    relay "$PORT"
    head -c $((30 * 1024 * 1024)) /dev/urandom >"$W/现场录像.zip"
    head -c $((20 * 1024 * 1024)) /dev/urandom >"$W/installer-20MB.zip"
    local token
    read -r token _ < <(visitor "王小明" "录像发给你了")
    program "$RELAY"
    # The visitor's file comes while the program runs, so its download starts now.
    curl -sf -o /dev/null -H "X-Visitor-Token: $token" -F "file=@$W/现场录像.zip" "$SITE/visitor/upload"
    click 473 638
    pickfile "$W/installer-20MB.zip"
    sleep 6
    at 700 300
    shot 355 70 645 310 transfers
}

for s in $SCENES; do
    echo "scene $s" >&2
    "scene_$s"
    stopall
done
