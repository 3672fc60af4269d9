#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (unit and end-to-end) through ctest.
# Works as root on a machine without a display: the tests run offscreen, and the end-to-end
# tests start the desktop services they need themselves.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${TAVI_BUILD_DIR:-$top/build}
"$top/tools/install-deps.sh"
"$top/tools/build.sh" -DTAVI_BUILD_TESTS=ON
cd "$build"
ctest --output-on-failure --parallel "$(nproc)" --timeout 600 "$@"
