#!/usr/bin/env bash
# Registering the pairing-link handler for one user, inside a scratch home: the entry lands in
# the user's applications folder with Exec naming the given program, quoted so that a folder
# name full of shell marks still starts that program with the link as its one argument; the
# icon lands beside it; xdg-mime is asked to make the entry the default handler. A missing
# program, or a path no desktop can read alike, is refused and installs nothing.
# Usage: register-url-handler-test.sh <source tree>
set -euo pipefail
top=$1
register=$top/tools/register-url-handler.sh

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work/home XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$HOME"
entry=$XDG_DATA_HOME/applications/tavi-quil.desktop
icon=$XDG_DATA_HOME/icons/hicolor/256x256/apps/tavi-quil.png

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# A stand-in for the program that writes its arguments, one a line, into $TAVI_ARGUMENTS.
standIn() {
  mkdir -p "$(dirname "$1")"
  printf '#!/bin/sh\nprintf "%%s\\n" "$@" >"$TAVI_ARGUMENTS"\n' >"$1"
  chmod +x "$1"
}

# Refusals leave nothing behind.
if "$register" "$work/not built/tavi-quil" 2>/dev/null; then
  fail "a missing program was registered"
fi
standIn "$work/100%/tavi-quil"
if "$register" "$work/100%/tavi-quil" 2>/dev/null; then
  fail "a program path with % was registered"
fi
[ ! -e "$entry" ] || fail "a refused registration left an entry"

# Registration, with xdg-mime and update-desktop-database replaced by recorders.
program="$work/my builds/q\"d\$b\\s'p(a)&r;x \`y\`/tavi-quil"
standIn "$program"
fakes=$work/fakes
mkdir -p "$fakes"
for tool in xdg-mime update-desktop-database; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$tool" "$work/calls" >"$fakes/$tool"
  chmod +x "$fakes/$tool"
done
PATH="$fakes:$PATH" "$register" "$program" >/dev/null || fail "registration failed"

[ -f "$entry" ] || fail "no entry in the user's applications folder"
cmp -s "$icon" "$top/resources/images/TaviMark.png" || fail "the icon was not installed"
grep -qxF "xdg-mime default tavi-quil.desktop x-scheme-handler/tavi-quil" "$work/calls" \
  || fail "xdg-mime was not asked to make the entry the default handler"
grep -qxF "update-desktop-database -q $XDG_DATA_HOME/applications" "$work/calls" \
  || fail "the user's desktop database was not refreshed"
grep -qxF "MimeType=x-scheme-handler/tavi-quil;" "$entry" || fail "the entry lost its link type"
[ "$(grep -c '^Exec=' "$entry")" = 1 ] || fail "the entry must hold one Exec line"
if command -v desktop-file-validate >/dev/null 2>&1; then
  report=$(desktop-file-validate "$entry" 2>&1) || fail "the installed entry is invalid: $report"
fi

# A desktop launcher reading the entry starts exactly the stand-in, with the link whole.
if command -v gio >/dev/null 2>&1; then
  link='tavi-quil://pair?code=Ab+1%2F2_x&state=s'
  mkfifo "$work/arguments"
  TAVI_ARGUMENTS=$work/arguments gio launch "$entry" "$link" &
  launcher=$!
  received=$(timeout 30 cat "$work/arguments") || fail "the launcher did not start the program"
  wait "$launcher" || fail "the launcher failed"
  [ "$received" = "$link" ] || fail "the program got other arguments than the link"
fi

# Registering again, with the real tools where installed, replaces the entry in place.
"$register" "$program" >/dev/null || fail "registering again failed"
[ "$(ls -A "$XDG_DATA_HOME/applications" | grep -c 'tavi-quil')" = 1 ] \
  || fail "registering again left more than one entry"
if command -v update-desktop-database >/dev/null 2>&1; then
  grep -qxF "x-scheme-handler/tavi-quil=tavi-quil.desktop;" "$XDG_DATA_HOME/applications/mimeinfo.cache" \
    || fail "the desktop database does not name the entry as the link handler"
fi
if command -v xdg-mime >/dev/null 2>&1; then
  [ "$(xdg-mime query default x-scheme-handler/tavi-quil)" = tavi-quil.desktop ] \
    || fail "xdg-mime does not name the entry as the default handler"
fi
echo "PASS"
