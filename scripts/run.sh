#!/usr/bin/env bash
# Builds the node and the reference cloud and runs a demo until Ctrl-C:
# the reference cloud on loopback, the node signed in to it as a demo user
# with a profile of its own in a temporary folder (your own settings, the
# system configuration and /tmp/twkservice are never touched), and a shared
# demo folder that the cloud lists and makes a thumbnail of.
#
#   scripts/run.sh                 the demo
#   scripts/run.sh --plain [ARGS]  only build and run the node in the
#                                  foreground with ARGS, as an ordinary start
#
# TWK_BUILD_DIR names the build folder; with TWK_RUN_PREBUILT=1 the build
# there is used as it is, without installing or building (the tests do so).
set -euo pipefail
source "$(dirname "$0")/common.sh"

build="${TWK_BUILD_DIR:-$TWK_ROOT/build}"
if [ "${TWK_RUN_PREBUILT:-0}" != 1 ]; then
    twk_install_packages
    twk_build "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTWK_BUILD_TESTS=OFF -DTWK_BUILD_BENCH=OFF
fi

tarnwick="$build/src/tarnwick"
devcloud="$build/tools/devcloud/tarnwick-devcloud"

if [ "${1:-}" = "--plain" ] || [ ! -x "$devcloud" ]; then
    [ "${1:-}" = "--plain" ] && shift
    exec "$tarnwick" "$@"
fi

demo="$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-demo.XXXXXX")"
chmod 700 "$demo"
cloud_pid=""
node_pid=""
# Any signal that ends the script ends the demo with it.
signals=(HUP INT QUIT PIPE ALRM TERM USR1 USR2)
finish() {
    set +e
    trap - EXIT
    # A second Ctrl-C must not cut the cleaning up short; every step below is bounded.
    trap '' "${signals[@]}"
    echo
    if [ -n "$node_pid" ] && kill -0 "$node_pid" 2>/dev/null; then
        echo "Stopping the node..."
        "$tarnwick" --quit >/dev/null 2>&1 || true
        for _ in $(seq 50); do kill -0 "$node_pid" 2>/dev/null || break; sleep 0.1; done
        kill "$node_pid" 2>/dev/null || true
    fi
    if [ -n "$cloud_pid" ]; then
        kill "$cloud_pid" 2>/dev/null || true
        wait "$cloud_pid" 2>/dev/null || true
    fi
    rm -rf "$demo"
    echo "Demo ended; its temporary folder is gone."
}
trap finish EXIT
for signal in "${signals[@]}"; do
    trap "exit $((128 + $(kill -l "$signal")))" "$signal"
done
# No trap sees a SIGKILL: a watcher outside the script ends the node and the
# cloud and removes the folder once the script is gone without doing so.
(
    trap '' "${signals[@]}"
    while kill -0 $$ 2>/dev/null; do sleep 0.5; done
    [ -d "$demo" ] || exit 0
    for pid in $(cat "$demo/pids" 2>/dev/null); do kill "$pid" 2>/dev/null || true; done
    rm -rf "$demo"
) </dev/null >/dev/null 2>&1 &

# Everything the node and the controllers read lives in the demo folder.
export HOME="$demo/home"
export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share" XDG_CACHE_HOME="$HOME/.cache"
export XDG_RUNTIME_DIR="$HOME/.run"
export TARNWICK_SOCKET_DIR="$demo/sockets"
export TARNWICK_CONFIG="$demo/etc/tarnwick.conf"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$TARNWICK_SOCKET_DIR" "$demo/etc" "$demo/cloud"
chmod 700 "$XDG_RUNTIME_DIR"

demo_user="demo"
demo_password="demo-$(od -An -N4 -tx4 /dev/urandom | tr -d ' ')"

echo "== Starting the reference cloud on 127.0.0.1"
"$devcloud" --data-dir "$demo/cloud" --link-port 0 --rest-port 0 --api-port 0 \
    --user "$demo_user:$demo_password" >"$demo/cloud.out" 2>&1 &
cloud_pid=$!
echo "$cloud_pid" >>"$demo/pids"
for _ in $(seq 100); do grep -q '^ready' "$demo/cloud.out" 2>/dev/null && break; sleep 0.1; done
grep -q '^ready' "$demo/cloud.out" || { cat "$demo/cloud.out"; echo "The reference cloud did not start."; exit 1; }
link_port=$(awk '/^link port/{print $3}' "$demo/cloud.out")
rest_port=$(awk '/^rest port/{print $3}' "$demo/cloud.out")
api_port=$(awk '/^api port/{print $3}' "$demo/cloud.out")
api="http://127.0.0.1:$api_port"

cat >"$TARNWICK_CONFIG" <<EOF
[Network]
host=localhost
port=$link_port
restUrl=https://localhost/rest
restPort=$rest_port
restCA=$demo/cloud/ca.crt
[FileNode]
ProfilePath=$demo/profile
[logging]
minLevel=0
EOF

echo "== Making the demo folder"
share="$HOME/Demo"
mkdir -p "$share"
ffmpeg -loglevel error -f lavfi -i "testsrc2=size=1600x1200" -frames:v 1 "$share/test-card.jpg"
ffmpeg -loglevel error -f lavfi -i "mandelbrot=size=1200x900" -frames:v 1 "$share/mandelbrot.jpg"
ffmpeg -loglevel error -f lavfi -i "life=size=800x800:mold=10:ratio=0.1" -frames:v 1 -vf "scale=800:800:flags=neighbor" \
    "$share/life.jpg"
ffmpeg -loglevel error -f lavfi -i "sine=frequency=440:duration=8" -c:a libmp3lame -b:a 128k \
    -metadata title="Concert A" -metadata artist="Tarnwick Demo" -metadata album="Test Tones" "$share/concert-a.mp3"
cat >"$share/notes.txt" <<'EOF'
These files were made on this machine for the Tarnwick demo.
The cloud reaches them through the node's link; nothing was uploaded.
EOF
cat >"$share/.concert-a.Readme.md" <<'EOF'
A 440 Hz sine tone, eight seconds long: the note A above middle C.
EOF
cat >"$share/Readme.md" <<'EOF'
# Demo share
Three pictures, a song with its description, and a text.
EOF

echo "== Starting the node (headless unless you have a display)"
"$tarnwick" --tray >"$demo/node.out" 2>&1 &
node_pid=$!
echo "$node_pid" >>"$demo/pids"
for _ in $(seq 100); do ls "$TARNWICK_SOCKET_DIR"/twkservice* >/dev/null 2>&1 && break; sleep 0.1; done

echo "== Signing in as '$demo_user'"
printf '%s\n%s\n' "$demo_user" "$demo_password" | "$tarnwick" --login 2>&1 | grep -v '^User: Password: $' || true

echo "== Sharing $share"
"$tarnwick" --add-share "$share" 2>&1 | tail -n 1

echo "== What the cloud sees"
for _ in $(seq 100); do
    curl -fsS "$api/nodes" 2>/dev/null | grep -q '"Demo"' && break
    sleep 0.1
done
echo "-- $api/nodes"
curl -fsS "$api/nodes"; echo
echo "-- $api/list?path=Demo (names and sizes)"
curl -fsS "$api/list?path=Demo" | python3 -c '
import json, sys
entries = json.load(sys.stdin).get("entries", {})
for name in sorted(entries):
    e = entries[name]
    print("   %-20s %10s  %s" % (name, e.get("size"), e.get("contentType")))
' 2>/dev/null || curl -fsS "$api/list?path=Demo"
echo "-- a thumbnail of test-card.jpg through $api/preview"
curl -fsS -o "$demo/thumbnail" "$api/preview?path=Demo/test-card.jpg&query=getIcon%3D128"
echo "   $(stat -c %s "$demo/thumbnail") bytes: $(file -b "$demo/thumbnail" 2>/dev/null || echo saved) -> $demo/thumbnail.png"

cat <<EOF

The demo runs until you press Ctrl-C. In another terminal, try:

  export TARNWICK_SOCKET_DIR=$TARNWICK_SOCKET_DIR
  $tarnwick --status
  $tarnwick --add-share /path/to/a/folder
  curl '$api/nodes'
  curl '$api/list?path=Demo'
  curl '$api/download?path=Demo/notes.txt'
  curl -o thumb.png '$api/preview?path=Demo/mandelbrot.jpg&query=getIcon%3D128'
  curl -X POST '$api/link?path=Demo/concert-a.mp3' -d '{}'
  curl '$api/list?path=shared'

The node's log: $(dirname "$TARNWICK_CONFIG")/log/tarnwick.log (root) or
$XDG_DATA_HOME/Quenza/Tarnwick/log/tarnwick.log (other users).
EOF
wait "$node_pid" || true
