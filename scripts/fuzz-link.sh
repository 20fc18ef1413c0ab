#!/usr/bin/env bash
# Builds the link frame fuzzer with clang (libFuzzer + ASan + UBSan) and runs
# it for a bounded time on one core. Not part of CI.
#
#   scripts/fuzz-link.sh [seconds]      default 300
#
# The corpus grows in build-fuzz/fuzz_link-corpus (seeded from
# tests/extra/fuzz_link/seeds); crashing inputs land in build-fuzz/ as
# fuzz_link-crash-* and can be replayed by passing them to the binary.
set -euo pipefail
source "$(dirname "$0")/common.sh"

seconds="${1:-300}"
twk_install_packages
# libFuzzer comes with clang; only this script needs it.
if ! command -v clang++ >/dev/null 2>&1; then
    twk_as_root apt-get update -qq
    twk_as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends clang
fi

build="${TWK_FUZZ_BUILD_DIR:-$TWK_ROOT/build-fuzz}"
cmake -S "$TWK_ROOT" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DTWK_FUZZ=ON -DTWK_SANITIZE=ON -DTWK_BUILD_BENCH=OFF
cmake --build "$build" -j 2 --target fuzz_link

corpus="$build/fuzz_link-corpus"
mkdir -p "$corpus"
cp -n "$TWK_ROOT"/tests/extra/fuzz_link/seeds/* "$corpus"/
exec "$build/tests/extra/fuzz_link/fuzz_link" \
    -max_total_time="$seconds" -max_len=16384 -rss_limit_mb=2048 -timeout=10 \
    -print_final_stats=1 -artifact_prefix="$build/fuzz_link-" "$corpus"
