#!/usr/bin/env bash
# scripts/run.sh ended by a signal sent to the script alone (not to its
# process group, as Ctrl-C would) leaves no node, no reference cloud and no
# temporary folder behind, whichever the signal, SIGKILL included.
#
#   tst_rundemo_signals.sh <build folder> <source folder>
#
# The demo runs on the given build as the unprivileged user twktest when
# the tests run as root; everything it makes lives under a temporary folder.
set -u
build="$1"
source_dir="$2"
as_user=()
if [ "$(id -u)" -eq 0 ]; then
    as_user=(setpriv --reuid=twktest --regid=twktest --clear-groups --)
fi
work="$(mktemp -d "${TMPDIR:-/tmp}/tst_rundemo.XXXXXX")"
chmod 755 "$work"
failures=0

fail() {
    echo "FAIL ($1): $2"
    failures=$((failures + 1))
}

# Waits up to $2 tenths of a second for command $1 to succeed.
wait_until() {
    for _ in $(seq "$2"); do
        eval "$1" && return 0
        sleep 0.1
    done
    return 1
}

for sig in TERM INT QUIT USR1 KILL; do
    parent="$work/$sig"
    mkdir "$parent"
    chmod 777 "$parent"
    # Started in the background, the script would ignore INT and QUIT from
    # the start, as a shell's background commands do; a terminal's would not.
    env --default-signal=INT,QUIT TMPDIR="$parent" TWK_BUILD_DIR="$build" TWK_RUN_PREBUILT=1 \
        ASAN_OPTIONS=detect_leaks=0 "${as_user[@]}" bash "$source_dir/scripts/run.sh" >"$work/$sig.out" 2>&1 </dev/null &
    script=$!
    if ! wait_until "grep -q 'The demo runs until' '$work/$sig.out'" 1200; then
        fail "$sig" "the demo did not come up"; cat "$work/$sig.out"
        kill -KILL "$script" 2>/dev/null
        continue
    fi
    demo="$(ls -d "$parent"/tarnwick-demo.* 2>/dev/null)"
    pids="$(cat "$demo/pids" 2>/dev/null)"
    [ -n "$pids" ] || fail "$sig" "no node or cloud recorded"

    kill -"$sig" "$script"
    wait_until "! kill -0 $script 2>/dev/null" 300 || fail "$sig" "the script still runs"
    for pid in $pids; do
        wait_until "! kill -0 $pid 2>/dev/null" 300 || { fail "$sig" "process $pid still runs"; kill -KILL "$pid"; }
    done
    wait_until "[ ! -e '$demo' ]" 300 || fail "$sig" "$demo is still there"
    wait "$script" 2>/dev/null
done

rm -rf "$work"
[ "$failures" -eq 0 ] && echo "PASS: no demo left behind after TERM, INT, QUIT, USR1 and KILL"
exit $((failures > 0))
