#!/bin/sh
# Runs a command against a private X server (Xvfb) of its own, on a display number the
# server picks itself, so tests running side by side never share or fight over a display.
# The command sees the display in DISPLAY and no Wayland session.
#
# usage: private-x-server.sh COMMAND [ARGUMENT...]
#
# Keys repeat as on a desktop, only sooner (after 150 ms, every 30 ms), so a test can hold a
# key long enough to see repeats without waiting long.
set -eu

work=$(mktemp -d "${TMPDIR:-/tmp}/tavi-x.XXXXXX")
server=
cleanup() {
    if [ -n "$server" ]; then
        kill "$server" 2>/dev/null || true
        wait "$server" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkfifo "$work/ready"
Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 1280x800x24 r -ardelay 150 -arinterval 30 \
    3>"$work/ready" >"$work/xvfb.log" 2>&1 &
server=$!
# The server writes its display number once it accepts connections; if it dies first, the
# pipe closes empty.
display=
read -r display <"$work/ready" || true
if [ -z "$display" ]; then
    echo "Xvfb did not start:" >&2
    cat "$work/xvfb.log" >&2
    exit 1
fi

export DISPLAY=":$display"
unset WAYLAND_DISPLAY XDG_SESSION_TYPE
status=0
"$@" || status=$?
exit "$status"
