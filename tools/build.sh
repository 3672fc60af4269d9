#!/usr/bin/env bash
# Configures and builds into ./build (or $TAVI_BUILD_DIR). Arguments go to the configure
# step; with TAVI_BUILD_TARGET set, only that target (and what it needs) is built.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${TAVI_BUILD_DIR:-$top/build}
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
if [ -n "${TAVI_BUILD_TARGET:-}" ]; then
  cmake --build "$build" --parallel --target "$TAVI_BUILD_TARGET"
else
  cmake --build "$build" --parallel
fi
