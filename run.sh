#!/usr/bin/env bash
# Builds the program and opens its window.
#
#   ./run.sh              a simulated boot loader on a virtual COM3 and a
#                         sample image to write into it (no hardware needed)
#   ./run.sh --hardware   the window alone, on the machine's own serial ports
#
# Without a display the window runs on a virtual X server (Xvfb :99).
set -euo pipefail
VT_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
. "$VT_ROOT/scripts/deps.sh"
vt_install_deps
vt_build "$VT_ROOT/build"

APP="$VT_ROOT/build/app/veltrane"
SIM="$VT_ROOT/build/sim/veltrane-sim"
hardware=0
[ "${1:-}" = "--hardware" ] && hardware=1

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT INT TERM

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  export DISPLAY=:99
  if ! xdpyinfo -display :99 >/dev/null 2>&1 && [ ! -e /tmp/.X11-unix/X99 ]; then
    Xvfb :99 -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
    pids+=($!)
    sleep 1
  fi
  echo "No display: the window runs on the virtual display :99 (DISPLAY=:99)."
fi

if [ "$hardware" = 1 ]; then
  echo "Serial ports are numbered COM1, COM2, ... as the README says."
  exec "$APP"
fi

WORK="${VELTRANE_RUN_DIR:-${TMPDIR:-/tmp}/veltrane-run}"
mkdir -p "$WORK"
IMAGE="$WORK/sample.bin"
"$SIM" --write-image "$IMAGE" --start 1000 --end 4FFF
"$SIM" --dir "$WORK/ports" --com 3 --memory-out "$WORK/device-memory.bin" &
pids+=($!)
for _ in $(seq 50); do [ -e "$WORK/ports/COM3" ] && break; sleep 0.1; done

cat <<TXT
A simulated boot loader answers on COM3; a sample image is at
  $IMAGE
1. File > Oepn: choose that image; its range and checksum appear.
2. Auto Scan: the device is found on COM3.
3. Download Code: the image goes into the device ("Uart Update Code OK").
When the window closes the simulator ends and leaves the device memory in
  $WORK/device-memory.bin
TXT

VELTRANE_COM_DIR="$WORK/ports" "$APP"
