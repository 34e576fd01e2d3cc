#!/usr/bin/env bash
# Takes the documentation's pictures from the program itself: on a virtual X server
# of its own, with a simulated boot loader on COM3, it drives the window as an
# operator would (xdotool: File > Oepn, sample.bin, Auto Scan, OK, Download
# Code, Help > About) and saves
#
#   docs/transfer.png the window while the blocks go out
#   docs/window.png   the window after a successful download
#   docs/about.png    the About box
#
#   scripts/screenshots.sh [--all] [FOLDER]
#
# FOLDER replaces docs/. --all also saves the File and Help menus, the open
# dialog and the Auto Scan message (file-menu.png, help-menu.png,
# open-dialog.png, scan-message.png).
# The device memory is compared with the image's slice at the end, so a
# picture of a failed download is never kept silently.
set -euo pipefail
VT_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$VT_ROOT/scripts/deps.sh"

all=0
out="$VT_ROOT/docs"
for arg in "$@"; do
  case "$arg" in
    --all) all=1 ;;
    -*) echo "usage: scripts/screenshots.sh [--all] [FOLDER]" >&2; exit 2 ;;
    *) out="$arg" ;;
  esac
done
mkdir -p "$out"
out="$(cd "$out" && pwd)"

vt_install_deps xdotool
if ! vt_build "$VT_ROOT/build" veltrane veltrane-sim veltrane-grab >"$VT_ROOT/build/build.log" 2>&1; then
  echo "The build failed. The end of build/build.log:" >&2
  tail -n 30 "$VT_ROOT/build/build.log" >&2
  exit 1
fi
APP="$VT_ROOT/build/app/veltrane"
SIM="$VT_ROOT/build/sim/veltrane-sim"
GRAB="$VT_ROOT/build/app/veltrane-grab"

app_pid=""
helpers=()
scratch="$(mktemp -d "${TMPDIR:-/tmp}/veltrane-shots.XXXXXX")"
cleanup() {
  trap - EXIT INT TERM
  if [ -n "$app_pid" ]; then
    kill -TERM "$app_pid" 2>/dev/null || true
    wait "$app_pid" 2>/dev/null || true
  fi
  local i
  for ((i = ${#helpers[@]} - 1; i >= 0; i--)); do
    kill -TERM "${helpers[i]}" 2>/dev/null || true
    wait "${helpers[i]}" 2>/dev/null || true
  done
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'cleanup; exit 130' INT
trap 'cleanup; exit 143' TERM

mkdir -m 700 "$scratch/runtime"
export XDG_RUNTIME_DIR="$scratch/runtime"
unset WAYLAND_DISPLAY QT_QPA_PLATFORM

Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$scratch/display" >"$scratch/xvfb.log" 2>&1 &
helpers+=($!)
for _ in $(seq 100); do
  [ -s "$scratch/display" ] && break
  sleep 0.1
done
[ -s "$scratch/display" ] || { echo "The virtual X server did not start." >&2; cat "$scratch/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(head -n 1 "$scratch/display")"

IMAGE="$VT_ROOT/build/app/sample.bin"
"$SIM" --write-image "$IMAGE" --start 1000 --end 4FFF
"$SIM" --dir "$scratch/ports" --com 3 --memory-out "$scratch/memory.bin" >/dev/null &
sim_pid=$!
helpers+=("$sim_pid")
for _ in $(seq 100); do
  [ -e "$scratch/ports/COM3" ] && break
  sleep 0.1
done
[ -e "$scratch/ports/COM3" ] || { echo "The simulator did not publish COM3." >&2; exit 1; }

VELTRANE_COM_DIR="$scratch/ports" "$APP" &
app_pid=$!

# The window with the given title, once it is shown; its geometry in X, Y,
# WIDTH, HEIGHT.
# (xdotool search stops at an X error, which a menu or dialog that closes
# while it looks can cause: it is asked again until the window is there.)
window() {
  local id="" i
  for ((i = 0; i < 200; i++)); do
    id="$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n 1)" || true
    [ -n "$id" ] && break
    sleep 0.1
  done
  [ -n "$id" ] || { echo "No window \"$1\" appeared within 20 s." >&2; exit 1; }
  eval "$(xdotool getwindowgeometry --shell "$id")"
  sleep 0.5  # let it paint
}
grab() { "$GRAB" "$out/$1" "$2" "$3" "$4" "$5"; }
click() { xdotool mousemove "$1" "$2" click 1; }

window Veltrane
wx=$X wy=$Y ww=$WIDTH wh=$HEIGHT
menu_h=$((wh - 413))  # above the 413-pixel client area

# File > Oepn: the dialog opens in the program's folder, beside sample.bin.
click $((wx + 18)) $((wy + menu_h / 2))
sleep 0.5
if [ "$all" = 1 ]; then grab file-menu.png "$wx" "$wy" 240 120; fi
xdotool key Down Return
window Open
if [ "$all" = 1 ]; then grab open-dialog.png "$X" "$Y" "$WIDTH" "$HEIGHT"; fi
xdotool type --delay 20 sample.bin
xdotool key Return
sleep 1

# Auto Scan (in the "CommPort Link" frame), then OK on its message.
click $((wx + 512 + 88 + 44)) $((wy + menu_h + 16 + 12))
window "Auto Scan Device ..."
if [ "$all" = 1 ]; then grab scan-message.png "$wx" "$wy" "$ww" "$wh"; fi
xdotool key Return
sleep 0.5

# Download Code: 128 blocks at 115200 baud take about two seconds; about
# halfway the status bar's second panel shows the block count, rate and time
# left.
click $((wx + 448 + 48)) $((wy + menu_h + 144 + 28))
sleep 1
grab transfer.png "$wx" "$wy" "$ww" "$wh"
sleep 7
grab window.png "$wx" "$wy" "$ww" "$wh"

# Help > About: the File menu first, then one to the right.
click $((wx + 18)) $((wy + menu_h / 2))
sleep 0.5
xdotool key Right
sleep 0.5
if [ "$all" = 1 ]; then grab help-menu.png "$wx" "$wy" 240 120; fi
xdotool key Down Return
window About
grab about.png "$X" "$Y" "$WIDTH" "$HEIGHT"
xdotool key Return
sleep 0.5

# The window ends as on File, Exit; the simulator then leaves the memory.
kill -TERM "$app_pid"
wait "$app_pid" || true
app_pid=""
kill -TERM "$sim_pid"
wait "$sim_pid" || true
if ! tail -c +$((36 + 0x1000 + 1)) "$IMAGE" | head -c $((0x4000)) | cmp -s - "$scratch/memory.bin"; then
  echo "The device memory differs from the image's slice: the download failed." >&2
  exit 1
fi
echo "Saved in $out:"
ls "$out"/*.png
