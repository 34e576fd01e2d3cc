#!/usr/bin/env bash
# Builds the program and opens its window.
#
#   ./run.sh              a simulated boot loader on a virtual COM3 and a
#                         sample image to write into it (no hardware needed)
#   ./run.sh --hardware   the window alone, on the machine's own serial ports
#
# Without a display the window runs on a virtual X server of its own (Xvfb).
# Whatever this script starts ends with the window, on Ctrl-C and on SIGTERM;
# SIGINT and SIGTERM are passed on to the window, which ends as File, Exit does.
set -euo pipefail
VT_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
. "$VT_ROOT/scripts/deps.sh"

hardware=0
case "${1:-}" in
  "") ;;
  --hardware) hardware=1 ;;
  *) echo "usage: ./run.sh [--hardware]" >&2; exit 2 ;;
esac

vt_install_deps
if [ "$hardware" = 1 ]; then
  vt_build "$VT_ROOT/build" veltrane
else
  vt_build "$VT_ROOT/build" veltrane veltrane-sim
fi

APP="$VT_ROOT/build/app/veltrane"
SIM="$VT_ROOT/build/sim/veltrane-sim"

# What this script started: the window, and the helpers in the order they
# were started (ended last first: the simulator before the X server).
app_pid=""
helpers=()
scratch="$(mktemp -d "${TMPDIR:-/tmp}/veltrane-run.XXXXXX")"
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

# Qt wants a private runtime folder.
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  mkdir -m 700 "$scratch/runtime"
  export XDG_RUNTIME_DIR="$scratch/runtime"
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  # A virtual X server on the first free display number, which it reports.
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$scratch/display" >"$scratch/xvfb.log" 2>&1 &
  helpers+=($!)
  for _ in $(seq 100); do
    [ -s "$scratch/display" ] && break
    sleep 0.1
  done
  if [ ! -s "$scratch/display" ]; then
    echo "The virtual X server did not start:" >&2
    cat "$scratch/xvfb.log" >&2
    exit 1
  fi
  export DISPLAY=":$(head -n 1 "$scratch/display")"
  echo "No display: the window runs on the virtual display $DISPLAY, where nobody"
  echo "sees it. Ctrl-C here ends it (and everything this script started)."
fi

if [ "$hardware" = 1 ]; then
  echo "Serial ports are numbered COM1, COM2, ... as the README says."
  "$APP" &
  app_pid=$!
else
  WORK="${VELTRANE_RUN_DIR:-${TMPDIR:-/tmp}/veltrane-run}"
  mkdir -p "$WORK"
  # Beside the program, where the open dialog starts.
  IMAGE="$VT_ROOT/build/app/sample.bin"
  "$SIM" --write-image "$IMAGE" --start 1000 --end 4FFF
  "$SIM" --dir "$WORK/ports" --com 3 --memory-out "$WORK/device-memory.bin" &
  helpers+=($!)
  for _ in $(seq 100); do
    [ -e "$WORK/ports/COM3" ] && break
    sleep 0.1
  done
  if [ ! -e "$WORK/ports/COM3" ]; then
    echo "The simulator did not publish $WORK/ports/COM3." >&2
    exit 1
  fi

  cat <<TXT
A simulated boot loader answers on COM3; a sample image is at
  $IMAGE
1. File > Oepn: the dialog opens in that folder; choose sample.bin; its range
   and checksum appear.
2. Auto Scan: the device is found on COM3.
3. Download Code: the image goes into the device ("Uart Update Code OK").
When the window closes the simulator ends and leaves the device memory in
  $WORK/device-memory.bin
TXT
  VELTRANE_COM_DIR="$WORK/ports" "$APP" &
  app_pid=$!
fi

status=0
wait "$app_pid" || status=$?
app_pid=""
exit "$status"
