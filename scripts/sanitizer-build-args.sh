#!/usr/bin/env bash
# The CMake arguments of the one build the tests and the fuzz targets share:
#   scripts/build.sh build-asan $(scripts/sanitizer-build-args.sh)
echo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
  -DMORVEX_SANITIZE=ON -DMORVEX_FUZZ=ON -DMORVEX_TESTS=ON -DMORVEX_BENCH=OFF -DMORVEX_WERROR=ON
