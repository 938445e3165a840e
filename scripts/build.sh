#!/usr/bin/env bash
# Configures and builds the project: the programs, their libraries and what scripts/run.sh runs;
# -DMORVEX_TESTS=ON adds the test programs, -DMORVEX_BENCH=ON the benchmarks. A compiler warning
# fails the build (-DMORVEX_WERROR=OFF after the folder lets it pass).
#   scripts/build.sh [build-dir] [extra cmake args...]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$top/build}; shift || true
# The compiler cache every checkout shares, with its size: without it ccache cleans the shared
# cache down to its own default size.
source "$top/scripts/ccache-env.sh"
cmake -S "$top" -B "$dir" -G Ninja -DMORVEX_WERROR=ON "$@" >/dev/null
cmake --build "$dir" ${BUILD_TARGET:+--target "$BUILD_TARGET"}
