#!/usr/bin/env bash
# How often the program wakes up with nothing to do: starts tavi-quil offscreen over a fresh
# data folder (no account), with no sound server, lets it settle, then counts for a while how
# many times each of its threads went to sleep and was woken again (the kernel's
# voluntary_ctxt_switches of /proc/<pid>/task/*/status), and prints them per thread and per
# minute. Not a test: the numbers depend on the machine, so it only says whether the total
# stays under the limit.
#
#   bench/idle-wakeups.sh [--bus] [--seconds N] [--settle N] [--limit N] [PROGRAM]
#
#   --bus       run under a private session bus with no services on it (default: no bus)
#   --seconds   how long to count (default 60)
#   --settle    how long to wait after the start before counting (default 40: longer than
#               the 30 s after which Qt's idle pooled threads, busy while the first frame
#               is drawn, end)
#   --limit     wake-ups a minute, all threads together, above which it exits with 1
#               (default 10)
#   PROGRAM     default: build/tavi-quil beside this folder
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
bus=0
seconds=60
settle=40
limit=10
program=$top/build/tavi-quil
while [ $# -gt 0 ]; do
    case $1 in
    --bus) bus=1 ;;
    --seconds) seconds=$2; shift ;;
    --settle) settle=$2; shift ;;
    --limit) limit=$2; shift ;;
    *) program=$1 ;;
    esac
    shift
done
[ -x "$program" ] || { echo "idle-wakeups: no program at $program" >&2; exit 2; }

work=$(mktemp -d)
pid=
busPid=
cleanup() {
    [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
    [ -n "$busPid" ] && kill "$busPid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
mkdir -m 700 "$work/run" "$work/home" "$work/data"

# A clean environment: no display, no sound server, no session bus unless asked for one,
# and a runtime folder of its own so that a running instance is not found.
environment=(PATH=/usr/bin:/bin HOME="$work/home" XDG_RUNTIME_DIR="$work/run" QT_QPA_PLATFORM=offscreen
    LANG=C.UTF-8 PULSE_SERVER="unix:$work/run/no-sound-server")
if [ "$bus" = 1 ]; then
    # shellcheck source=../tests/platform/bare-session-bus.sh
    . "$top/tests/platform/bare-session-bus.sh"
    write_bare_bus_config "$work/bus.conf" "$work/run"
    address=$(dbus-daemon --config-file="$work/bus.conf" --print-address=1 --print-pid=2 --fork 2>"$work/bus.pid" | head -n1)
    busPid=$(head -n1 "$work/bus.pid")
    environment+=(DBUS_SESSION_BUS_ADDRESS="$address")
fi

env -i "${environment[@]}" "$program" --qa-data-dir "$work/data" >"$work/out.log" 2>"$work/err.log" &
pid=$!
sleep "$settle"
kill -0 "$pid" 2>/dev/null || { echo "idle-wakeups: the program ended early" >&2; cat "$work/err.log" >&2; exit 2; }

# "tid name voluntary" for every thread now alive.
sample() {
    for task in /proc/"$pid"/task/*; do
        [ -r "$task/status" ] || continue
        printf '%s %s %s\n' "${task##*/}" "$(tr ' ' _ <"$task/comm")" \
            "$(awk '/^voluntary_ctxt_switches/ {print $2}' "$task/status")"
    done | sort
}

# Sampled every second, so that a thread that ends during the count still shows what it did
# until its last second.
sample >"$work/before"
cp "$work/before" "$work/last"
for _ in $(seq "$seconds"); do
    sleep 1
    sample >"$work/now"
    # Every thread's latest count: the new sample, plus the last one seen of threads now gone.
    awk 'NR == FNR { now[$1] = $0; print; next } !($1 in now) { print $1, $2, $3, "ended" }' \
        "$work/now" "$work/last" | sort >"$work/next"
    mv "$work/next" "$work/last"
done

# Threads started during the count count from zero.
awk -v seconds="$seconds" -v limit="$limit" '
    NR == FNR { before[$1] = $3; next }
    {
        woke = $3 - (($1 in before) ? before[$1] : 0)
        total += woke
        printf "%-8s %-20s %6d wake-ups (%.1f a minute)%s\n", $1, $2, woke, woke * 60 / seconds,
            ($4 == "ended" ? ", then ended" : "")
    }
    END {
        perMinute = total * 60 / seconds
        printf "total %d wake-ups in %d s: %.1f a minute (limit %d)\n", total, seconds, perMinute, limit
        exit perMinute > limit ? 1 : 0
    }' "$work/before" "$work/last"
