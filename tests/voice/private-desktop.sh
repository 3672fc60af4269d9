#!/bin/sh
# Runs a command on a private desktop of its own: a D-Bus session, an X server (through
# private-x-server.sh), the Openbox window manager and the accessibility bus, so the tests
# can drive real applications without touching the user's session.
#
# usage: private-desktop.sh COMMAND [ARGUMENT...]
set -eu

here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/tavi-desktop.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM
mkdir -p "$work/home" "$work/run" "$work/config" "$work/cache"
chmod 700 "$work" "$work/run"
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run" XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache"
export TAVI_PRIVATE_DESKTOP=1
unset DBUS_SESSION_BUS_ADDRESS AT_SPI_BUS_ADDRESS WAYLAND_DISPLAY XDG_SESSION_TYPE

launcher=/usr/libexec/at-spi-bus-launcher
[ -x "$launcher" ] || launcher=/usr/lib/at-spi2-core/at-spi-bus-launcher

status=0
dbus-run-session -- "$here/private-x-server.sh" sh -c '
    set -eu
    launcher=$1
    shift
    openbox --sm-disable >/dev/null 2>&1 &
    "$launcher" --launch-immediately >/dev/null 2>&1 &
    gdbus wait --session --timeout 30 org.a11y.Bus
    # The window manager announces itself on the root window once it manages the screen.
    tries=0
    until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; do
        tries=$((tries + 1))
        if [ "$tries" -gt 300 ]; then
            echo "the window manager did not start" >&2
            exit 1
        fi
        sleep 0.1
    done
    exec "$@"
' sh "$launcher" "$@" || status=$?
exit $status
