#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test. Exits non-zero on any
# failure.
set -euo pipefail
source "$(dirname "$0")/common.sh"

twk_install_packages
# Process-level tests run the program as this unprivileged user when the
# tests themselves run as root (as CI does).
if [ "$(id -u)" -eq 0 ] && ! id twktest >/dev/null 2>&1; then
    useradd --system --no-create-home --shell /usr/sbin/nologin twktest
fi

build="${TWK_BUILD_DIR:-$TWK_ROOT/build-asan}"
twk_build "$build" -DCMAKE_BUILD_TYPE=Debug -DTWK_SANITIZE=ON
cd "$build"
# The soak (two minutes of a faulty cloud against the real node) runs on its
# own after the others, so that its load doesn't skew their timing.
ctest --output-on-failure -j "$(nproc)" --timeout 600 -LE soak "$@"
if [ $# -eq 0 ]; then
    # A failed invariant of the soak fails the run like any other test.
    ctest --output-on-failure --timeout 600 -L soak
fi
