#!/usr/bin/env bash
# Installs what is missing, builds the node and runs it in the foreground.
set -euo pipefail
source "$(dirname "$0")/common.sh"

twk_install_packages
build="${TWK_BUILD_DIR:-$TWK_ROOT/build}"
twk_build "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTWK_BUILD_TESTS=OFF -DTWK_BUILD_BENCH=OFF
# Without a display the node runs headless.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
fi
exec "$build/src/tarnwick" "$@"
