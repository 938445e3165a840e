#!/usr/bin/env bash
# Installs what the tests need, checks the format, that every path reaches the OS through the
# platform's conversion and that benchmarks starting the engine keep to a network namespace, builds once with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer (the libraries also carry libFuzzer's coverage hooks, so the same
# build links the fuzz targets), runs clang-tidy with the checks of .clang-tidy, then every test
# and each fuzz target briefly over its seed corpus.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

"$top/scripts/install-deps.sh"
# Style first: it takes a second, the build minutes.
"$top/scripts/check-format.sh"
# A stored path reaches the file system only through plat::OsPath or a plat:: file function.
"$top/scripts/check-native-paths.py"
# Benchmarks that start the engine, the tray or the loader keep to a network namespace.
"$top/scripts/check-bench-netns.sh"
source "$top/scripts/ccache-env.sh"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

stamp() { echo "== $(date +%T) $*"; }
stamp build
"$top/scripts/build.sh" "$top/build-asan" $("$top/scripts/sanitizer-build-args.sh")
stamp clang-tidy
MORVEX_TIDY_JOBS=$jobs "$top/scripts/check-tidy.py" "$top/build-asan"
stamp tests
# A fresh build folder starts the longest tests first, as ctest does once it has timed them;
# the times were taken on two cores.
costs="$top/build-asan/Testing/Temporary/CTestCostData.txt"
if [ ! -e "$costs" ]; then
  mkdir -p "$(dirname "$costs")"
  cp "$top/scripts/test-costs.txt" "$costs"
fi
# A third of the tests' time is spent waiting (on servers, peers, displays): half as many tests
# again as there are cores keep the cores busy.
status=0
(cd "$top/build-asan" && ctest --output-on-failure -j "$((jobs + (jobs + 1) / 2))" "$@") || status=$?
if [ "$status" -ne 0 ]; then
  # What each failed test said, where a log read from its end shows it.
  "$top/scripts/show-failed-tests.py" "$top/build-asan" || true
  exit "$status"
fi
stamp done
