#!/usr/bin/env bash
# Makes a built Tavi Quil the current user's handler of tavi-quil:// links, so the pairing
# link the browser opens at the end of connecting reaches the program: installs the desktop
# entry (its Exec pointing at that program) and the icon under ~/.local/share, then makes the
# entry the default handler with xdg-mime and refreshes the desktop database. Either tool is
# skipped quietly when it is not installed.
#
# Usage: tools/register-url-handler.sh [path of the tavi-quil program]
#        (default: $TAVI_BUILD_DIR/tavi-quil, else build/tavi-quil)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
program=${1:-${TAVI_BUILD_DIR:-$top/build}/tavi-quil}

if [ ! -f "$program" ] || [ ! -x "$program" ]; then
  echo "register-url-handler: no runnable program at $program (build it first)" >&2
  exit 1
fi
program="$(cd "$(dirname "$program")" && pwd)/$(basename "$program")"
# GLib looks for the program named in Exec before it expands "%%" to "%", so a path with a
# "%" cannot be written in a way every desktop reads alike; nor can a line break.
case "$program" in
  *%* | *$'\n'* | *$'\r'*)
    echo "register-url-handler: the program's path contains \"%\" or a line break; move the build" >&2
    exit 1
    ;;
esac

data=${XDG_DATA_HOME:-$HOME/.local/share}
applications=$data/applications
icons=$data/icons/hicolor/256x256/apps
mkdir -p "$applications" "$icons"

# Exec holds a quoted argument: inside the quotes " ` $ and \ take a backslash, and then the
# whole value is a desktop-entry string, where every backslash is written twice. TryExec is
# a plain string.
quoted=$(printf '%s' "$program" | sed -e 's/[\\"`$]/\\&/g' -e 's/\\/\\\\/g')
plain=$(printf '%s' "$program" | sed -e 's/\\/\\\\/g')

entry=$applications/tavi-quil.desktop
partial=$(mktemp "$applications/.tavi-quil.desktop.XXXXXX")
trap 'rm -f "$partial"' EXIT
TAVI_EXEC="Exec=\"$quoted\" %u" TAVI_TRYEXEC="TryExec=$plain" awk '
  /^Exec=/ { print ENVIRON["TAVI_EXEC"]; next }
  /^TryExec=/ { print ENVIRON["TAVI_TRYEXEC"]; next }
  { print }
' "$top/resources/tavi-quil.desktop" >"$partial"
chmod 0644 "$partial"
mv -f "$partial" "$entry"
trap - EXIT

install -m 0644 "$top/resources/images/TaviMark.png" "$icons/tavi-quil.png"

if command -v update-desktop-database >/dev/null 2>&1; then
  update-desktop-database -q "$applications" || true
fi
if command -v xdg-mime >/dev/null 2>&1; then
  if ! xdg-mime default tavi-quil.desktop x-scheme-handler/tavi-quil; then
    echo "register-url-handler: xdg-mime could not make the entry the default handler" >&2
  fi
fi

echo "tavi-quil:// links now open $program"
