#!/usr/bin/env bash
# The main job: runs the newest end-to-end path of the system that does real work.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
echo "Platform layer self-check:"
"$top/build/bin/platform_tests" --gtest_brief=1
