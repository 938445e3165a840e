#!/usr/bin/env bash
# Installs what the tests need, checks the format, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer, runs clang-tidy over that build and every test, then builds the fuzz
# targets with clang and runs each on its corpus.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

"$top/scripts/install-deps.sh"
# Style first: it takes a second, the build minutes.
"$top/scripts/check-format.sh"
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
# Paths relative to the checkout, so that a fresh clone in another folder reuses the cache.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$top}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

"$top/scripts/build.sh" "$top/build-asan" -DCMAKE_BUILD_TYPE=Debug -DMORVEX_SANITIZE=ON -DMORVEX_BENCH=OFF
MORVEX_TIDY_JOBS=$jobs "$top/scripts/check-tidy.py" "$top/build-asan"
(cd "$top/build-asan" && ctest --output-on-failure -j "$jobs" "$@")

# Fuzz targets: a separate clang build, each target run briefly over its seed corpus.
BUILD_TARGET=fuzz_all "$top/scripts/build.sh" "$top/build-fuzz" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVEX_FUZZ=ON -DMORVEX_BENCH=OFF -DMORVEX_FUZZ_ONLY=ON
(cd "$top/build-fuzz" && ctest --output-on-failure -j "$jobs" -L fuzz)
