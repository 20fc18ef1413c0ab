#!/usr/bin/env bash
# Formats the project's C++ sources with the .clang-format at the root.
#   scripts/format.sh            format every tracked source in place
#   scripts/format.sh FILE...    format only these files
#   scripts/format.sh --check    change nothing; list the files that are not
#                                formatted and exit non-zero if there are any
set -euo pipefail
source "$(dirname "$0")/common.sh"
cd "$TWK_ROOT"

check=0
if [ "${1:-}" = "--check" ]; then
    check=1
    shift
fi

if ! command -v clang-format >/dev/null 2>&1; then
    twk_install_packages
fi

if [ $# -gt 0 ]; then
    files=("$@")
else
    mapfile -t files < <(git ls-files -- '*.cpp' '*.h')
fi

if [ "$check" -eq 0 ]; then
    clang-format -i --style=file "${files[@]}"
    exit 0
fi

unformatted=()
for f in "${files[@]}"; do
    if ! clang-format --style=file "$f" | cmp -s - "$f"; then
        unformatted+=("$f")
    fi
done
if [ ${#unformatted[@]} -gt 0 ]; then
    echo "Not formatted (run scripts/format.sh on them):" >&2
    printf '  %s\n' "${unformatted[@]}" >&2
    exit 1
fi
echo "All ${#files[@]} sources are formatted."
