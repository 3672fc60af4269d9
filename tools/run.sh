#!/usr/bin/env bash
# Installs what is missing, builds, makes the built program the user's handler of
# tavi-quil:// pairing links, and starts Tavi Quil. Extra arguments go to the program.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
program=${TAVI_BUILD_DIR:-$top/build}/tavi-quil
"$top/tools/install-deps.sh"
# Only the program: the tests and their extra builds are not needed to start it.
TAVI_BUILD_TARGET=tavi-quil "$top/tools/build.sh" -DTAVI_BUILD_TESTS=OFF
# Without the handler the browser cannot hand the pairing code back; the program itself
# still runs, so a failure here is reported and the start goes on.
if ! "$top/tools/register-url-handler.sh" "$program"; then
  echo "run: tavi-quil:// links are not registered; connecting the account from the browser will not return here" >&2
fi
exec "$program" "$@"
