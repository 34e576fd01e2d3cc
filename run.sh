#!/usr/bin/env bash
# Builds what it runs and shows the program at work.
#
#   ./run.sh              with a display: the window, with a simulated boot
#                         loader on a virtual COM3 and a sample image to write
#                         into it (no hardware needed); without a display: the
#                         same job in the terminal through veltrane-flash
#   ./run.sh --window     the window even without a display: then on a
#                         virtual X server of its own (Xvfb)
#
# With the simulated device, when the window closes it says whether the
# device memory equals the image's slice, as the run in the terminal does.
# veltrane-flash is built beside the window, for the same job from a terminal.
#   ./run.sh --hardware   the window alone, on the machine's own serial ports;
#                         without a display: the veltrane-flash commands for them
#
# Whatever this script starts ends with it: when the window closes or the job
# is done, on Ctrl-C, SIGTERM and SIGHUP. The programs run in sessions of their
# own, so a signal reaches each of them once, from here: the window or
# veltrane-flash first (the window then ends as File, Exit does; veltrane-flash
# stops at its next step), then the simulator, then the X server.
set -euo pipefail
VT_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
. "$VT_ROOT/scripts/deps.sh"

usage() {
  cat <<'TXT'
usage: ./run.sh [--window] [--hardware]
  (none)       the window with a simulated device; without a display the same
               job in the terminal through veltrane-flash
  --window     the window even without a display (on a virtual X server)
  --hardware   the machine's own serial ports instead of the simulated device
TXT
}

window=0
hardware=0
for arg in "$@"; do
  case "$arg" in
    --window) window=1 ;;
    --hardware) hardware=1 ;;
    -h|--help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done

have_display=0
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then have_display=1; fi
if [ "$have_display" = 1 ]; then window=1; fi

# A path as the user can type it from here.
rel() {
  case "$1" in
    "$PWD"/*) printf '%s\n' "${1#"$PWD"/}" ;;
    *) printf '%s\n' "$1" ;;
  esac
}

# Builds the given targets. On a terminal the build tool shows its one status
# line; elsewhere its output goes to build/build.log, shown when it fails.
build() {
  local log="$VT_ROOT/build/build.log"
  if [ -t 1 ] && [ "${TERM:-dumb}" != dumb ]; then
    vt_build "$VT_ROOT/build" "$@"
    return
  fi
  mkdir -p "$VT_ROOT/build"
  echo "Building $* (the build writes to $(rel "$log"))"
  local start=$SECONDS
  if ! vt_build "$VT_ROOT/build" "$@" >"$log" 2>&1; then
    echo "The build failed. The end of $(rel "$log"):" >&2
    tail -n 30 "$log" >&2
    exit 1
  fi
  echo "Built in $((SECONDS - start)) s."
}

FLASH="$VT_ROOT/build/cli/veltrane-flash"
APP="$VT_ROOT/build/app/veltrane"
SIM="$VT_ROOT/build/sim/veltrane-sim"
GRAB="$VT_ROOT/build/app/veltrane-grab"

# The window needs a display; on real ports without one there is nothing to
# run here, only the commands that do the job.
if [ "$window" = 0 ] && [ "$hardware" = 1 ]; then
  vt_install_deps
  build veltrane-flash
  f="$(rel "$FLASH")"
  cat <<TXT

The window needs a display, and there is none here (neither DISPLAY nor
WAYLAND_DISPLAY is set). On a desktop, ./run.sh --hardware opens it;
./run.sh --window --hardware runs it on a virtual display.

Without a display, veltrane-flash does the job on the machine's own serial
ports (COM1, COM2, ... as docs/ports.md says):

  $f ports                 # each COMn and its device
  $f scan                  # the first that answers
  $f write IMAGE --scan    # Download Code on it
  $f write IMAGE --port COM4

Serial devices need the dialout group: sudo usermod -aG dialout \$USER, then
log in again. $f --help lists every command.
TXT
  exit 0
fi

vt_install_deps
if [ "$window" = 0 ]; then
  build veltrane-flash veltrane-sim
elif [ "$have_display" = 0 ]; then
  # veltrane-grab takes the screenshot of the virtual display.
  if [ "$hardware" = 1 ]; then
    build veltrane veltrane-flash veltrane-grab
  else
    build veltrane veltrane-flash veltrane-sim veltrane-grab
  fi
elif [ "$hardware" = 1 ]; then
  build veltrane veltrane-flash
else
  build veltrane veltrane-flash veltrane-sim
fi

# What this script started, in the order it was started; ended last first
# (the window or veltrane-flash, then the simulator, then the X server).
started=()
scratch="$(mktemp -d "${TMPDIR:-/tmp}/veltrane-run.XXXXXX")"

# Starts a program in a session of its own, in the background, as the last
# entry of `started`: Ctrl-C reaches this script alone, which passes it on.
start() {
  setsid "$@" &
  started+=($!)
}

# Whether a process of ours still runs (an ended one stays a zombie until
# `wait` collects it).
running() {
  local state
  state="$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -c1)" || return 1
  [ -n "$state" ] && [ "$state" != Z ]
}

# Sends SIGNAL to PID and waits for it to end; after five seconds it is killed.
stop() {
  kill -"$2" "$1" 2>/dev/null || true
  local i
  for ((i = 0; i < 50; i++)); do
    running "$1" || break
    sleep 0.1
  done
  if running "$1"; then
    echo "run.sh: process $1 did not end within 5 s of SIG$2; killed." >&2
    kill -KILL "$1" 2>/dev/null || true
  fi
  wait "$1" 2>/dev/null || true
}

# Ends everything still running, last started first; the first one (the
# window, or veltrane-flash) gets the signal that reached this script.
cleanup() {
  local sig="${1:-TERM}"
  trap - EXIT INT TERM HUP
  local i
  for ((i = ${#started[@]} - 1; i >= 0; i--)); do
    if running "${started[i]}"; then stop "${started[i]}" "$sig"; fi
    wait "${started[i]}" 2>/dev/null || true
    sig=TERM
  done
  started=()
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'cleanup INT; exit 130' INT
trap 'cleanup TERM; exit 143' TERM
trap 'cleanup TERM; exit 129' HUP

# Runs a program to its end as if in the foreground, and ends this script
# with its exit code when it fails.
run() {
  start "$@"
  local pid=${started[-1]} rc=0
  wait "$pid" || rc=$?
  unset 'started[-1]'
  if [ "$rc" -ne 0 ]; then
    echo "run.sh: $(rel "$1") ended with exit code $rc." >&2
    exit "$rc"
  fi
}

# Qt wants a private runtime folder.
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  mkdir -m 700 "$scratch/runtime"
  export XDG_RUNTIME_DIR="$scratch/runtime"
fi

# Starts the simulated boot loader on COM3 of $WORK/ports and writes a
# matching sample image beside the window's program, where File > Oepn starts.
START=1000 END=4FFF
IMAGE="$VT_ROOT/build/app/sample.bin"
WORK="${VELTRANE_RUN_DIR:-${TMPDIR:-/tmp}/veltrane-run}"
start_simulator() {
  mkdir -p "$WORK" "$(dirname "$IMAGE")"
  WORK="$(cd "$WORK" && pwd)"
  rm -f "$WORK/device-memory.bin"  # what is compared is this run's
  "$SIM" --write-image "$IMAGE" --start "$START" --end "$END"
  start "$SIM" --dir "$WORK/ports" --com 3 --memory-out "$WORK/device-memory.bin" >"$scratch/sim.out"
  local sim=${started[-1]} i
  for ((i = 0; i < 100; i++)); do
    grep -q ready "$scratch/sim.out" 2>/dev/null && break
    running "$sim" || break
    sleep 0.1
  done
  cat "$scratch/sim.out"
  if ! grep -q ready "$scratch/sim.out"; then
    echo "The simulator did not start on $WORK/ports/COM3." >&2
    exit 1
  fi
}

# Ends the simulator (which then leaves the device memory of the announced
# range) and says whether that memory equals the image's slice. Returns 0
# when it does, 1 when it differs, 2 when nothing was announced (Download
# Code did not get as far as the blocks).
memory="$WORK/device-memory.bin"
size=$((0x$END - 0x$START + 1))
check_memory() {
  stop "${started[-1]}" TERM
  unset 'started[-1]'
  if [ ! -s "$memory" ]; then
    echo "Nothing was written into the simulated device (Download Code did not reach the blocks)."
    return 2
  fi
  # The image: a 36-byte header, then the bytes from address 0.
  if ! tail -c +$((36 + 0x$START + 1)) "$IMAGE" | head -c "$size" | cmp -s - "$memory"; then
    echo "The device memory ($memory) differs from the image's slice." >&2
    return 1
  fi
  cat <<TXT
The device memory equals the image's slice: $size bytes, 0x$START to 0x$END
(kept in $memory).
TXT
}

if [ "$window" = 0 ]; then
  # No display: the main job in the terminal.
  echo
  echo "No display: the job runs in the terminal, through veltrane-flash."
  start_simulator
  f="$(rel "$FLASH")" img="$(rel "$IMAGE")"
  export VELTRANE_COM_DIR="$WORK/ports"
  echo
  echo "\$ export VELTRANE_COM_DIR=$VELTRANE_COM_DIR"
  echo "\$ $f info $img"
  run "$FLASH" info "$IMAGE"
  echo
  echo "\$ $f scan"
  run "$FLASH" scan
  echo
  echo "\$ $f write $img --port COM3"
  run "$FLASH" write "$IMAGE" --port COM3
  echo

  # The simulator leaves the device memory when it ends.
  check_memory || exit 1
  cat <<TXT

The window shows the same job:
  on a desktop:      ./run.sh (File > Oepn, Auto Scan, Download Code)
  without a display: ./run.sh --window runs it on a virtual display and prints
                     the command that takes a screenshot of it;
                     scripts/screenshots.sh drives it through the whole job
                     and saves the pictures of docs/.
TXT
  exit 0
fi

if [ "$have_display" = 0 ]; then
  # A virtual X server on the first free display number, which it reports.
  start Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$scratch/display" >"$scratch/xvfb.log" 2>&1
  xvfb=${started[-1]}
  for ((i = 0; i < 100; i++)); do
    [ -s "$scratch/display" ] && break
    running "$xvfb" || break
    sleep 0.1
  done
  if [ ! -s "$scratch/display" ]; then
    echo "The virtual X server did not start:" >&2
    cat "$scratch/xvfb.log" >&2
    exit 1
  fi
  export DISPLAY=":$(head -n 1 "$scratch/display")"
  cat <<TXT
No display: the window runs on the virtual display $DISPLAY (1024x768), where
nobody sees it. A screenshot of it, from another terminal:
  DISPLAY=$DISPLAY $(rel "$GRAB") /tmp/veltrane.png 0 0 1024 768
(scripts/screenshots.sh drives the window through the whole job and saves
the pictures of docs/.) Ctrl-C here ends it all.
TXT
fi

if [ "$hardware" = 1 ]; then
  echo "Serial ports are numbered COM1, COM2, ... as docs/ports.md says."
  start "$APP"
else
  start_simulator
  cat <<TXT
A simulated boot loader answers on COM3; a sample image is at
  $IMAGE
1. File > Oepn: the dialog opens in that folder; choose sample.bin; its range
   and checksum appear.
2. Auto Scan: the device is found on COM3.
3. Download Code: the image goes into the device ("Uart Update Code OK").
When the window closes the simulator ends, leaves the device memory in
  $memory
and this script says whether it equals the image's slice. In a terminal,
$(rel "$FLASH") does the same job (its --help lists the commands).
TXT
  VELTRANE_COM_DIR="$WORK/ports" start "$APP"
fi

app=${started[-1]}
status=0
wait "$app" || status=$?
unset 'started[-1]'
if [ "$hardware" = 0 ]; then
  echo
  memory_status=0
  check_memory || memory_status=$?
  # A memory that differs from the slice fails the run, as in the terminal;
  # a window closed before Download Code does not.
  if [ "$status" = 0 ] && [ "$memory_status" = 1 ]; then status=1; fi
fi
exit "$status"
