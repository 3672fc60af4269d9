#!/usr/bin/env bash
# Installs what is missing, builds, and starts Tavi Quil. Extra arguments go to the program.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/tools/install-deps.sh"
"$top/tools/build.sh"
exec "${TAVI_BUILD_DIR:-$top/build}/tavi-quil" "$@"
