# Shared by the scripts in this folder: package installation and the build.
# Sourced, not run.

TWK_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

twk_as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Installs the Debian packages named in scripts/packages.d/*.txt that are
# not installed yet; does nothing (and needs no network) when all are there.
twk_install_packages() {
    local wanted missing=()
    wanted=$(cat "$TWK_ROOT"/scripts/packages.d/*.txt | sed 's/#.*//' | tr -s ' \t' '\n' | grep -v '^$' | sort -u)
    for pkg in $wanted; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "Installing: ${missing[*]}"
        twk_as_root apt-get update -qq
        twk_as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
    fi
}

# twk_build <build dir> [cmake options...]: configures (once) and builds.
twk_build() {
    local dir="$1"; shift
    local launcher=()
    # Worktrees of the same checkout share compiled objects through ccache
    # when it is installed; paths are rewritten relative to the build folder.
    if command -v ccache >/dev/null 2>&1; then
        export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(dirname "$TWK_ROOT")}"
        export CCACHE_NOHASHDIR=1
        launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
    fi
    cmake -S "$TWK_ROOT" -B "$dir" -G Ninja "${launcher[@]}" "$@"
    cmake --build "$dir" -j "$(nproc)"
}
