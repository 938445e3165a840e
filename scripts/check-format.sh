#!/usr/bin/env bash
# Fails when a tracked C++ source differs from .clang-format; prints what clang-format would change.
#   scripts/check-format.sh          check every tracked .cpp and .h
#   scripts/check-format.sh --fix    rewrite them in place instead
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
command -v clang-format >/dev/null || { echo "check-format: clang-format is not installed" >&2; exit 1; }
mode=(--dry-run --Werror)
[ "${1:-}" = "--fix" ] && mode=(-i)
if ! git ls-files -z '*.cpp' '*.h' | xargs -0 -r -P "$(nproc)" -n 32 clang-format "${mode[@]}"; then
  echo "check-format: the files above differ from .clang-format; run scripts/check-format.sh --fix" >&2
  exit 1
fi
