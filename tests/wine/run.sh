#!/usr/bin/env bash
# Runs a Windows program of the build under Wine: CTest's emulator for the
# Windows build (./test.sh --windows).
#
#   tests/wine/run.sh RIG PROGRAM.exe [ARGS...]
#   tests/wine/run.sh RIG --hold     sets up the rig and keeps the prefix's
#                                    wineserver running until
#   tests/wine/run.sh RIG --release  stops it
#
# RIG is the test rig's folder in the build (build-windows/wine), with the
# file "env" that CMake writes (the folders of the Qt and mingw DLLs). On
# first use it makes there, under a lock:
#   prefix/                 a Wine prefix of the tests' own, whose COM1 to
#                           COM255 are RIG/ports/COMn, so a test maps a port
#                           by putting a simulator's link there and nothing
#                           is mapped to the machine's console or serial ports
# Qt runs on the offscreen platform unless QT_QPA_PLATFORM says otherwise.
set -euo pipefail
rig="$1"
shift
# shellcheck source=/dev/null
. "$rig/env"

# VT_WINE_PREFIX names another prefix of the rig, set up the same way: a
# program on a display needs a Wine session (wineserver) of its own, begun
# on that display.
export WINEPREFIX="$rig/${VT_WINE_PREFIX:-prefix}" WINEARCH=win64
export WINEDEBUG="${WINEDEBUG:--all}"
# Wine names Unix files in the locale's character set: without a UTF-8
# locale (a bare environment is "C") a Windows path such as "änderung €.bin"
# has no Unix name.
case "$(locale charmap 2>/dev/null)" in
  UTF-8) ;;
  *) export LC_ALL=C.UTF-8 ;;
esac
# No Mono or Gecko installer dialogs in a fresh prefix.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
# The DLLs of the build's Qt and compiler (VT_WINE_NO_DLL_PATH: none, for
# an installed program that brings its own).
[ -n "${VT_WINE_NO_DLL_PATH:-}" ] || export WINEPATH="$VT_WINE_DLLS"
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
[ "$QT_QPA_PLATFORM" = offscreen ] && unset DISPLAY

vt_wine_rig() {
  mkdir -p "$rig/ports"
  if [ ! -f "$WINEPREFIX/.vt-ports" ]; then
    rm -rf "$WINEPREFIX"
    DISPLAY= wineboot -i >"$WINEPREFIX.log" 2>&1
    local reg="$WINEPREFIX.ports.reg" n
    {
      printf 'Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Wine\\Ports]\r\n'
      for ((n = 1; n <= 32; n++)); do printf '"COM%d"="%s/ports/COM%d"\r\n' "$n" "$rig" "$n"; done
      for ((n = 33; n <= 255; n++)); do printf '"COM%d"=""\r\n' "$n"; done
    } >"$reg"
    DISPLAY= wine regedit /S "$(winepath -w "$reg")" >>"$WINEPREFIX.log" 2>&1
    # The ports are mapped when the prefix's services start: at the next
    # start of its wineserver. This one is left to end by itself once
    # regedit and the services are gone, saving the registry as it ends.
    wineserver -w
    touch "$WINEPREFIX/.vt-ports"
  fi
}
(
  flock 9
  vt_wine_rig
  # A suite of programs run one after another (./test.sh --windows) keeps
  # one wineserver for all of them: otherwise the server ends a few seconds
  # after the last program, and the next program boots the prefix's
  # services again.
  case "${1:-}" in
    --hold)
      wineserver -k 2>/dev/null || true
      wineserver -w
      # Without the lock's descriptor: the server outlives this script (its
      # reports, such as the objects it dumps, go to the prefix's log). The
      # prefix's services start now, with their output in the prefix's log:
      # started by the first program of the suite they would hold that
      # program's pipes open (CTest waits for them) as long as the server
      # lives.
      wineserver -p </dev/null >>"$WINEPREFIX.log" 2>&1 9>&-
      DISPLAY= wine wineboot </dev/null >>"$WINEPREFIX.log" 2>&1 9>&-
      ;;
    --release)
      wineserver -k 2>/dev/null || true
      wineserver -w
      ;;
  esac
) 9>"$WINEPREFIX.lock"

case "${1:-}" in
  --hold | --release) exit 0 ;;
esac

# Now and then (a few starts in a thousand, with the suite's programs
# starting beside it) Wine ends a start at once, with code 1 and no word,
# before the program is loaded. No program can end that soon under Wine
# (even a start of a missing program takes over 100 ms), so a start that
# ends with an error within 50 ms is made again, at most twice, and said on
# standard error. The program runs as a child, with this script's input,
# and a TERM, INT or HUP for the script goes on to it.
exec 3<&0
child=
trap '[ -z "$child" ] || kill -TERM "$child" 2>/dev/null' TERM INT HUP
for attempt in 1 2 3; do
  t0=$(date +%s%N)
  wine "$@" <&3 &
  child=$!
  while :; do
    rc=0
    wait "$child" || rc=$?
    kill -0 "$child" 2>/dev/null || break
  done
  ms=$((($(date +%s%N) - t0) / 1000000))
  if [ "$rc" -eq 0 ] || [ "$ms" -ge 50 ] || [ "$attempt" -eq 3 ]; then exit "$rc"; fi
  echo "tests/wine/run.sh: Wine ended the start of $1 after $ms ms with code $rc, before it loaded the program; starting it again" >&2
done
