#!/bin/sh
# Runs a command inside a private D-Bus session with a throwaway home, so that nothing of
# the user's own keyring is read or written. Headless and fit for root: there is no
# display, so any keyring prompt fails at once instead of waiting for somebody.
#
# usage: private-keychain-session.sh MODE COMMAND [ARGUMENT...]
#   keyring     gnome-keyring with a "login" keyring created and unlocked, the default
#               collection a desktop login provides
#   no-login    gnome-keyring that has no keyring at all yet
#   no-service  a session bus on which nothing provides the Secret Service
# The command sees the mode in TAVI_TEST_KEYCHAIN.
set -eu
. "$(dirname "$0")/bare-session-bus.sh"

mode=$1
shift
case "$mode" in
keyring | no-login | no-service) ;;
*)
    echo "unknown mode: $mode" >&2
    exit 2
    ;;
esac

work=$(mktemp -d "${TMPDIR:-/tmp}/tavi-keychain.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM
mkdir -p "$work/home" "$work/data" "$work/config" "$work/cache" "$work/run"
chmod 700 "$work" "$work/run"

export HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config"
export XDG_CACHE_HOME="$work/cache" XDG_RUNTIME_DIR="$work/run"
export TAVI_TEST_KEYCHAIN="$mode"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL SECRET_BACKEND

config=
if [ "$mode" = no-service ]; then
    # The standard session configuration, less its service directories: no daemon can be
    # activated for org.freedesktop.secrets.
    write_bare_bus_config "$work/bus.conf" "$work/run"
    config=--config-file="$work/bus.conf"
fi

# The keyring daemon leaves when the private bus closes at the end of the session.
status=0
dbus-run-session ${config:+"$config"} -- sh -c '
    set -eu
    case "$TAVI_TEST_KEYCHAIN" in
    keyring)
        # With a password on standard input, the daemon creates the "login" keyring,
        # unlocks it and makes it the default collection, as a desktop login does.
        printf "%s" "private test keyring" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
        gdbus wait --session --timeout 30 org.freedesktop.secrets
        ;;
    no-login)
        gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1
        gdbus wait --session --timeout 30 org.freedesktop.secrets
        ;;
    esac
    exec "$@"
' sh "$@" || status=$?
exit $status
