#!/bin/sh
# Runs a command against a private PulseAudio server of its own whose only microphone is a
# pipe: whatever 16 kHz mono 16-bit audio is written to $TAVI_TEST_MICROPHONE_PIPE is what
# the default audio input records. Nothing of the user's sound setup is touched or used.
#
# usage: private-sound-server.sh COMMAND [ARGUMENT...]
set -eu

work=$(mktemp -d "${TMPDIR:-/tmp}/tavi-sound.XXXXXX")
chmod 700 "$work"
mkdir -p "$work/home" "$work/run"
chmod 700 "$work/run"
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run"
unset PULSE_SERVER PULSE_CLIENTCONFIG

pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --disable-shm=yes \
    --log-target=file:"$work/server.log" \
    -L "module-native-protocol-unix socket=$work/run/native auth-anonymous=1" \
    -L "module-pipe-source source_name=microphone file=$work/run/microphone format=s16le rate=16000 channels=1" \
    -L "module-always-sink" &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

export PULSE_SERVER="unix:$work/run/native"
tries=0
until pactl info >/dev/null 2>&1 && [ -p "$work/run/microphone" ]; do
    tries=$((tries + 1))
    if [ "$tries" -gt 300 ] || ! kill -0 "$server" 2>/dev/null; then
        echo "the sound server did not start" >&2
        cat "$work/server.log" >&2 || true
        exit 1
    fi
    sleep 0.1
done
export TAVI_TEST_MICROPHONE_PIPE="$work/run/microphone"

status=0
"$@" || status=$?
exit "$status"
