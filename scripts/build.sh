#!/usr/bin/env bash
# build.sh DIR [extra cmake args...]: configures (once) and builds the tree in DIR (only the
# targets named in $BUILD_TARGETS when that is set).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
launcher=()
command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
# Ninja builds several named targets in parallel (make takes them one at a time); a tree made
# earlier keeps its generator.
generator=()
[ ! -f "$dir/CMakeCache.txt" ] && command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
cmake -S "$root" -B "$dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" "$@" >/dev/null
targets=()
[ -n "${BUILD_TARGETS:-}" ] && targets=(--target $BUILD_TARGETS)
cmake --build "$dir" -j "$(nproc)" "${targets[@]}"
