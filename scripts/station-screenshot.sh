#!/usr/bin/env bash
# Takes the station window's picture for docs/station.md from the program
# itself: on a virtual X server of its own, four slots of simulated boards
# (COM3 passes, COM4 fails, COM5 is being written, COM6 waits), saved as
#
#   docs/station-window.png
#
#   scripts/station-screenshot.sh [FOLDER]      FOLDER replaces docs/
set -euo pipefail
VT_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$VT_ROOT/scripts/deps.sh"
out="${1:-$VT_ROOT/docs}"
mkdir -p "$out"
out="$(cd "$out" && pwd)"

vt_install_deps xdotool
if ! vt_build "$VT_ROOT/build" veltrane-station veltrane-sim veltrane-grab >"$VT_ROOT/build/build.log" 2>&1; then
  echo "The build failed. The end of build/build.log:" >&2
  tail -n 30 "$VT_ROOT/build/build.log" >&2
  exit 1
fi
STATION="$VT_ROOT/build/stationwin/veltrane-station"
SIM="$VT_ROOT/build/sim/veltrane-sim"
GRAB="$VT_ROOT/build/app/veltrane-grab"

pids=()
scratch="$(mktemp -d "${TMPDIR:-/tmp}/veltrane-station-shot.XXXXXX")"
cleanup() {
  trap - EXIT INT TERM
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'cleanup; exit 130' INT
trap 'cleanup; exit 143' TERM

mkdir -m 700 "$scratch/runtime"
export XDG_RUNTIME_DIR="$scratch/runtime" XDG_CONFIG_HOME="$scratch/config" XDG_DATA_HOME="$scratch/data"
unset WAYLAND_DISPLAY QT_QPA_PLATFORM

Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$scratch/display" >"$scratch/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  [ -s "$scratch/display" ] && break
  sleep 0.1
done
[ -s "$scratch/display" ] || { echo "The virtual X server did not start." >&2; cat "$scratch/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(head -n 1 "$scratch/display")"

IMAGE="$scratch/app-image.bin"
"$SIM" --write-image "$IMAGE" --start 1000 --end 10FFF  # 512 blocks: about 6.6 s on the line
ports="$scratch/ports"
# One fixture per behaviour, all in one port folder; each takes its
# commands ("insert 3") on its standard input.
start_sim() {  # start_sim NAME ARGS...
  local name=$1
  shift
  mkfifo "$scratch/$name.in"
  "$SIM" --dir "$ports" --control "$@" <"$scratch/$name.in" >"$scratch/$name.out" 2>&1 &
  pids+=($!)
  exec {fd}>"$scratch/$name.in"
  eval "fd_$name=$fd"
  for _ in $(seq 100); do
    grep -q " ready in " "$scratch/$name.out" && return
    sleep 0.1
  done
  echo "veltrane-sim ($name) did not start: $(cat "$scratch/$name.out")" >&2
  exit 1
}
start_sim good --absent 3 --pacing off
start_sim bad --absent 4 --pacing off --fault "silent:block>=3"
start_sim slow --absent 5 --absent 6 --pacing on

VELTRANE_COM_DIR="$ports" "$STATION" "$IMAGE" --port COM3 --port COM4 --port COM5 --port COM6 --no-record \
  --station line-3 --operator ann >"$scratch/station.out" 2>"$scratch/station.err" &
pids+=($!)
id=""
for _ in $(seq 200); do
  id="$(xdotool search --onlyvisible --name "^Veltrane Station - app-image.bin\$" 2>/dev/null | head -n 1)" || true
  [ -n "$id" ] && break
  sleep 0.1
done
[ -n "$id" ] || { echo "The station window did not appear." >&2; cat "$scratch/station.err" >&2; exit 1; }
xdotool windowsize "$id" 1000 680
sleep 1
echo "insert 3" >&"$fd_good"
echo "insert 4" >&"$fd_bad"
echo "insert 5" >&"$fd_slow"
sleep 3.5  # COM3 and COM4 have their results, COM5 is about half way
eval "$(xdotool getwindowgeometry --shell "$id")"
"$GRAB" "$out/station-window.png" "$X" "$Y" "$WIDTH" "$HEIGHT"
echo "Saved $out/station-window.png"
