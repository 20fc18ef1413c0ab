#!/usr/bin/env bash
# Builds with ThreadSanitizer (build-tsan unless TWK_BUILD_DIR says otherwise)
# and runs the link, file service, node and service tests under it, with the
# Qt-aware preload library that tells ThreadSanitizer about the locking inside
# Debian's uninstrumented Qt.
#
#   scripts/tsan.sh                 build, run, summarise
#   scripts/tsan.sh -R tst_cloud    extra arguments go to every ctest call
#
# Environment:
#   TWK_BUILD_DIR       build folder (default: <root>/build-tsan)
#   TWK_JOBS            parallel compile jobs (default: number of cores)
#   TWK_QTSAN_SHIM_DIR  folder of the preload library's sources (build.sh,
#                       qtsan_shim.cpp); default: ../shared/tools/qt-tsan-shim
#                       beside the checkout. It is a diagnostic that is not
#                       part of the project, so it is looked up, not copied.
#
# Reports go to <build>/tsan-logs, one file per process. Reports that match
# tests/tsan.supp (Qt's own threads, each line with its reason) are
# suppressed. The script fails when a test fails or when a report is left
# with a frame of the project's src/ on both sides of the race.
set -euo pipefail
source "$(dirname "$0")/common.sh"

build="${TWK_BUILD_DIR:-$TWK_ROOT/build-tsan}"
jobs="${TWK_JOBS:-$(nproc)}"
shim_src="${TWK_QTSAN_SHIM_DIR:-$(dirname "$TWK_ROOT")/shared/tools/qt-tsan-shim}"
modules=(link fileservice node service)

if [ ! -x "$shim_src/build.sh" ] || [ ! -f "$shim_src/qtsan_shim.cpp" ]; then
    echo "tsan.sh: the Qt preload library is not at $shim_src (set TWK_QTSAN_SHIM_DIR)" >&2
    exit 2
fi

twk_install_packages
if [ "$(id -u)" -eq 0 ] && ! id twktest >/dev/null 2>&1; then
    useradd --system --no-create-home --shell /usr/sbin/nologin twktest
fi

start=$(date +%s)
launcher=()
if command -v ccache >/dev/null 2>&1; then
    export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(dirname "$TWK_ROOT")}"
    export CCACHE_NOHASHDIR=1
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$TWK_ROOT" -B "$build" -G Ninja "${launcher[@]}" \
    -DCMAKE_BUILD_TYPE=Debug -DTWK_TSAN=ON -DTWK_SANITIZE=OFF -DTWK_BUILD_BENCH=OFF
cmake --build "$build" -j "$jobs"
built=$(date +%s)

shim_dir="$build/qtsan-shim"
"$shim_src/build.sh" "$shim_dir" >/dev/null
logs="$build/tsan-logs"
rm -rf "$logs"
mkdir -p "$logs"
# Process-level tests run the program as the unprivileged test user.
chmod 0777 "$logs"

# The preload library needs Qt Core; preloading Qt Core after it (the
# library's QMutex functions must come first) also keeps processes without
# Qt (ctest itself, setpriv, openssl, ffmpeg) starting.
qt_core="$(pkg-config --variable=libdir Qt5Core)/libQt5Core.so.5"
export LD_PRELOAD="$shim_dir/libqtsan_shim.so:$qt_core"
# exitcode=0: a report alone does not fail a test; the summary below judges them.
export TSAN_OPTIONS="halt_on_error=0 second_deadlock_stack=1 exitcode=0 log_path=$logs/tsan suppressions=$TWK_ROOT/tests/tsan.supp print_suppressions=0"

status=0
for module in "${modules[@]}"; do
    [ -d "$build/tests/$module" ] || continue
    (cd "$build/tests/$module" && ctest --output-on-failure "$@") || status=1
done
unset LD_PRELOAD
finished=$(date +%s)

# One report per "WARNING: ThreadSanitizer" block. A data race names two
# accesses, each with its stack; the report counts as the project's own when
# both stacks hold a frame from src/.
# Frames carry the paths the compiler saw, relative to the build folder when
# ccache rewrote them, so a project frame is one whose path has a src/ folder
# and that is not in a shared library (the sanitizer runtime has a src/ too).
summary=$(cat "$logs"/tsan.* 2>/dev/null | awk '
    function finish() {
        if (!inReport) return
        total++
        if (kind == "data race" && ownFirst && ownSecond) { own++; print "own race: " first > "/dev/stderr" }
        inReport = 0
    }
    /^WARNING: ThreadSanitizer:/ {
        finish(); inReport = 1; stack = 0; ownFirst = 0; ownSecond = 0; first = ""
        kind = $0; sub(/^WARNING: ThreadSanitizer: /, "", kind); sub(/ \(pid=.*$/, "", kind)
        kinds[kind]++
        next
    }
    /^SUMMARY: ThreadSanitizer:/ { if (inReport && first == "") first = $0; finish(); next }
    inReport && /^  (Previous )?([Aa]tomic )?([Rr]ead|[Ww]rite) / { stack++; next }
    inReport && /^  [A-Z]/ { stack = 3; next }
    inReport && /^    #[0-9]+ .*[ \/.]src\/[A-Za-z]/ && !/\(lib[^ ]*\.so/ {
        if (stack == 1) ownFirst = 1
        if (stack == 2) ownSecond = 1
        if (first == "" && stack <= 2) first = $0
    }
    END {
        finish()
        printf "reports: %d\nwith a src/ frame on both sides: %d\n", total, own
        for (k in kinds) printf "  %s: %d\n", k, kinds[k]
    }')
echo "----------------------------------------------------------------"
echo "ThreadSanitizer, ${modules[*]} tests"
echo "$summary"
echo "build: $((built - start)) s, tests: $((finished - built)) s; logs in $logs"
own=$(echo "$summary" | awk -F': ' '/^with a src/ {print $2}')
if [ "${own:-0}" -ne 0 ]; then
    status=1
fi
exit "$status"
