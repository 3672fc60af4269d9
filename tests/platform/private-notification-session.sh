#!/bin/sh
# Runs a command on a private session bus of its own, with a throwaway home, so that the
# user's own notification server never sees a test notification. The bus has no service
# directories: nothing is started on demand, and the only notification server is the one
# the test starts itself. The command sees TAVI_TEST_NOTIFICATION_BUS=private.
#
# usage: private-notification-session.sh COMMAND [ARGUMENT...]
set -eu
. "$(dirname "$0")/bare-session-bus.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/tavi-notifications.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM
mkdir -p "$work/home" "$work/run"
chmod 700 "$work" "$work/run"

export HOME="$work/home" XDG_RUNTIME_DIR="$work/run"
export TAVI_TEST_NOTIFICATION_BUS=private
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS

write_bare_bus_config "$work/bus.conf" "$work/run"

status=0
dbus-run-session --config-file="$work/bus.conf" -- "$@" || status=$?
exit $status
