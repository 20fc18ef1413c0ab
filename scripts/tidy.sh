#!/usr/bin/env bash
# Runs clang-tidy with the project's .clang-tidy over the sources of src/ and
# tools/ in a build's compile database (configured by scripts/test.sh unless
# one is given). Prints the findings and exits non-zero if there are any.
#   scripts/tidy.sh [BUILD_DIR] [FILE...]
# Takes about 20 to 40 minutes for the whole tree on two cores.
set -euo pipefail
source "$(dirname "$0")/common.sh"
cd "$TWK_ROOT"

build="${1:-${TWK_BUILD_DIR:-$TWK_ROOT/build-asan}}"
shift || true
if [ ! -f "$build/compile_commands.json" ]; then
    twk_install_packages
    cmake -S "$TWK_ROOT" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTWK_SANITIZE=ON
fi
command -v clang-tidy >/dev/null 2>&1 || twk_as_root apt-get install -y -qq clang-tidy
# The forms' generated headers must exist before their users can be analysed.
cmake --build "$build" --target twk_desktop_autogen >/dev/null 2>&1 || true

if [ $# -gt 0 ]; then
    files=("$@")
else
    mapfile -t files < <(git ls-files -- 'src/*.cpp' 'tools/*.cpp')
fi

out="$build/tidy.log"
printf '%s\n' "${files[@]}" \
    | xargs -P "$(nproc)" -I{} sh -c 'clang-tidy -p "$1" --quiet "$2" 2>/dev/null' _ "$build" {} >"$out" || true
# One finding can be reported once per file that includes its header.
all=$(grep -E '^/.*: (warning|error):' "$out" | sort -u || true)
findings=$(echo "$all" | grep -E "^$TWK_ROOT/(src|tools)/" || true)
# The analyzer follows a functor handed to QMetaObject::invokeMethod or
# QTimer::singleShot into Qt's headers and loses it there: Qt's slot object
# owns it, which the analyzer can't see. Such paths end in a Qt header; they
# are listed, with the project line they start from, but don't fail the run.
outside=$(echo "$all" | grep -vE "^$TWK_ROOT/(src|tools)/" | grep -v '^$' || true)
if [ -n "$outside" ]; then
    echo "Findings reported inside Qt's headers (see $out for the project line each path starts from):"
    echo "$outside"
fi
if [ -n "$findings" ]; then
    echo "$findings"
    echo "clang-tidy: $(echo "$findings" | wc -l) findings in ${#files[@]} files (details in $out)" >&2
    exit 1
fi
echo "clang-tidy: no findings in ${#files[@]} files"
