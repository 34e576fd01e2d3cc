#!/usr/bin/env bash
# End to end under Wine: the Windows programs against veltrane-sim processes
# on pseudo-terminals, run from the Linux side (a Windows program under Wine
# cannot run a Linux program with pipes to it). CTest runs one case each.
#
#   tests/wine/test_windows.sh CASE RIG WINBUILD SIM [GRAB]
#
# RIG      the Wine rig of tests/wine/run.sh (build-windows/wine)
# WINBUILD the Windows build folder (build-windows)
# SIM      the Linux veltrane-sim; GRAB the Linux veltrane-grab (window case)
#
# A case maps its ports by starting the simulator with --dir RIG/ports: the
# test prefix's COMn is RIG/ports/COMn. The window case starts a virtual X
# server of its own. VT_SCREENSHOT=FILE.png keeps the window's picture.
set -euo pipefail
case_name="$1" rig="$2" winbuild="$3" sim="$4" grab="${5:-}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
flash_exe="$winbuild/cli/veltrane-flash.exe"
app_exe="$winbuild/app/veltrane.exe"

scratch="$(mktemp -d "${TMPDIR:-/tmp}/vt-wine-$case_name.XXXXXX")"
pids=()
cleanup() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  if [ -n "${VT_WINE_PREFIX:-}" ]; then WINEPREFIX="$rig/$VT_WINE_PREFIX" wineserver -k 2>/dev/null || true; fi
  if [ "$case_name" = package ]; then rm -rf "$rig/prefix-package"; fi
  rm -rf "$scratch"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  # The screen as it was, for the window case (VT_SCREENSHOT, or the build's
  # Testing folder).
  if [ -n "${DISPLAY:-}" ] && [ -n "$grab" ] && [ "$case_name" = window ]; then
    local shot="${VT_SCREENSHOT:-$winbuild/Testing/wine_window.png}"
    "$grab" "${shot%.png}-failed.png" 0 0 1024 768 2>/dev/null && echo "The screen: ${shot%.png}-failed.png" >&2
  fi
  if [ -s "$scratch/app.log" ]; then
    echo "The window's output:" >&2
    grep -av '^0x\|^    \|^  c0' "$scratch/app.log" | tail -n 20 >&2
  fi
  exit 1
}
wine_run() { bash "$here/run.sh" "$rig" "$@"; }
winpath() { echo "Z:${1//\//\\}"; }

# sim_start NAME ARGS...: a simulator publishing its ports in RIG/ports;
# its pid in SIM_<NAME>.
sim_start() {
  local name="$1"
  shift
  mkdir -p "$rig/ports"
  "$sim" --dir "$rig/ports" "$@" >"$scratch/sim-$name.out" 2>"$scratch/sim-$name.err" &
  local pid=$!
  pids+=("$pid")
  eval "SIM_$name=$pid"
  local i
  for ((i = 0; i < 200; i++)); do
    grep -q " ready in " "$scratch/sim-$name.out" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  cat "$scratch/sim-$name.err" >&2
  fail "simulator $name did not get ready"
}
# sim_stop NAME: ends it (its memory file is written on the way out).
sim_stop() {
  local pid
  eval "pid=\$SIM_$1"
  kill -TERM "$pid"
  wait "$pid" || fail "simulator $1 ended with $?"
}

# flash ARGS...: veltrane-flash.exe under Wine; FLASH_RC, FLASH_OUT,
# FLASH_ERR, and FLASH_TIME (wall, user and system seconds of the program).
flash() {
  local t0 t1
  t0=$(date +%s%N)
  set +e
  { TIMEFORMAT='%U %S'; time wine_run "$flash_exe" "$@" >"$scratch/out" 2>"$scratch/err"; } 2>"$scratch/cpu"
  FLASH_RC=$?
  set -e
  t1=$(date +%s%N)
  # Windows ends the lines of a console program with CR LF.
  FLASH_OUT="$(tr -d '\r' <"$scratch/out")"
  FLASH_ERR="$(tr -d '\r' <"$scratch/err")"
  FLASH_TIME="$(awk -v ns=$((t1 - t0)) '{ printf "%.2f s wall, %.2f s CPU (user %.2f, system %.2f)", ns / 1e9, $1 + $2, $1, $2 }' "$scratch/cpu")"
}
expect_rc() {
  [ "$FLASH_RC" = "$1" ] || fail "exit $FLASH_RC, expected $1; stdout: $FLASH_OUT; stderr: $FLASH_ERR"
}
expect_out() {
  grep -qF -- "$1" <<<"$FLASH_OUT" || fail "stdout lacks \"$1\": $FLASH_OUT"
}
# same_as_slice MEMORY IMAGE LENGTH: the device memory is the image's bytes
# from 0x1000 (after the 36-byte header).
same_as_slice() {
  dd if="$2" of="$scratch/slice" bs=1 skip=$((36 + 0x1000)) count="$3" status=none
  cmp -s "$1" "$scratch/slice" || fail "device memory $1 differs from the image slice ($(stat -c %s "$1") bytes)"
}
image() { "$sim" --write-image "$scratch/$1" --start 1000 --end "$2"; }
# control_start ARGS...: a simulator (its ports in RIG/ports) that takes
# commands on a pipe, given by sim_cmd.
control_start() {
  mkfifo "$scratch/control"
  "$sim" --dir "$rig/ports" --control "$@" <"$scratch/control" >"$scratch/sim.out" 2>"$scratch/sim.err" &
  pids+=($!)
  exec 7>"$scratch/control"
  for _ in $(seq 200); do grep -q " ready in " "$scratch/sim.out" && break; sleep 0.05; done
  grep -q " ready in " "$scratch/sim.out" || fail "the fixture did not get ready: $(cat "$scratch/sim.err")"
}
# sim_cmd COMMAND: given to the simulator of control_start; waits for its "ok".
sim_cmd() {
  local n
  n=$(grep -c "^ok $1\$" "$scratch/sim.out" || true)
  echo "$1" >&7
  for _ in $(seq 200); do
    [ "$(grep -c "^ok $1\$" "$scratch/sim.out" || true)" -gt "$n" ] && return 0
    sleep 0.05
  done
  fail "the fixture did not answer \"$1\": $(tail -n 3 "$scratch/sim.out")"
}
# until_count FILE PATTERN N: waits (up to 90 s) until PATTERN is N times in FILE.
until_count() {
  for _ in $(seq 900); do
    [ -f "$1" ] && [ "$(tr -d '\r' <"$1" | grep -c -- "$2" || true)" -ge "$3" ] && return 0
    sleep 0.1
  done
  fail "\"$2\" not $3 times in $1: $(tr -d '\r' <"$1" | tail -n 5)"
}

case "$case_name" in
  write)
    # A whole write at 16 KiB and 64 KiB; the figures go to the log.
    for size in 16 64; do
      end=$(printf '%X' $((0x1000 + size * 1024 - 1)))
      image "image$size.bin" "$end"
      sim_start dev --com 3 --memory-out "$scratch/mem$size.bin"
      flash write "$(winpath "$scratch/image$size.bin")" --port COM3 --quiet
      expect_rc 0
      expect_out "COM3: Uart Update Code OK ($((size * 8)) blocks, $((size * 1024)) bytes in "
      sim_stop dev
      same_as_slice "$scratch/mem$size.bin" "$scratch/image$size.bin" $((size * 1024))
      line=$(awk -v b=$((size * 1024)) 'BEGIN { printf "%.2f", b * 10 / 115200 }')
      echo "$size KiB under Wine: $FLASH_TIME; the line alone takes $line s; $FLASH_OUT"
      [ "$size" = 16 ] && cpu16=$(awk '{ print $1 + $2 }' "$scratch/cpu")
    done
    # The cost of waiting: the same 16 KiB with the acknowledges of items
    # 1, 2, 3, 4, 9 and 10 each held back 1.4 s (of their 1.5 s), against
    # the run without.
    faults=()
    for item in 1 2 3 4 9 10; do faults+=(--fault "delay:item=$item:us=1400000"); done
    sim_start dev --com 3 "${faults[@]}"
    flash write "$(winpath "$scratch/image16.bin")" --port COM3 --quiet
    expect_rc 0
    sim_stop dev
    awk -v a="$cpu16" '{ printf "waiting under Wine: %.1f %% of a core (%.2f s CPU more for 8.4 s of waiting)\n", ($1 + $2 - a) / 8.4 * 100, $1 + $2 - a }' "$scratch/cpu"
    ;;
  two-ports)
    image image.bin 4FFF
    sim_start dev --com 3 --com 4 --memory-out "$scratch/mem%n.bin"
    flash write "$(winpath "$scratch/image.bin")" --port COM3 --port COM4 --quiet
    expect_rc 0
    expect_out "COM3: Uart Update Code OK"
    expect_out "COM4: Uart Update Code OK"
    sim_stop dev
    same_as_slice "$scratch/mem3.bin" "$scratch/image.bin" 16384
    same_as_slice "$scratch/mem4.bin" "$scratch/image.bin" 16384
    echo "two ports: $FLASH_TIME"
    ;;
  failures)
    # Exit codes and the link's words: a silent port, an absent one, a
    # device that vanishes mid-write. (A port that another program holds
    # cannot be had under Wine, which lets two programs open one port;
    # test_link_win checks the words for it.)
    image image.bin 4FFF
    sim_start dev --com 3 --silent 5 --fault vanish:block=3
    flash write "$(winpath "$scratch/image.bin")" --port COM5 --quiet
    expect_rc 4
    flash write "$(winpath "$scratch/image.bin")" --port COM9 --quiet
    expect_rc 4
    expect_out "COM9: Uart Update Code Fail: no such port"
    flash write "$(winpath "$scratch/image.bin")" --port COM3 --quiet
    expect_rc 11
    expect_out "COM3: Uart Update Code Fail"
    expect_out "the port was lost"
    sim_stop dev
    ;;
  ports)
    # ports lists the registry's COM ports with their kernel devices (the
    # prefix has COM1 to COM255; Wine puts the machine's own serial port
    # at COM256, beyond what a program can name); scan finds the device and
    # names it the same way.
    sim_start dev --com 3 --silent 7
    flash ports
    expect_rc 0
    grep -qxF 'COM3  \Device\Serial2' <<<"$FLASH_OUT" || fail "no COM3 line: $FLASH_OUT"
    grep -qxF 'COM7  \Device\Serial6' <<<"$FLASH_OUT" || fail "no COM7 line: $FLASH_OUT"
    [ "$(grep -c '^COM' <<<"$FLASH_OUT")" = 255 ] || fail "ports listed $(grep -c '^COM' <<<"$FLASH_OUT") ports"
    ! grep -q "COM256\|/dev/" <<<"$FLASH_OUT" || fail "ports lists the console or a Linux name: $FLASH_OUT"
    flash scan
    expect_rc 0
    [ "$FLASH_OUT" = 'Device Detected on COM3 (\Device\Serial2)' ] || fail "scan printed: $FLASH_OUT"
    ;;
  latency)
    # An FTDI adapter's latency timer above 2 ms is pointed out once, with
    # the way to set it (the key written into the test prefix's registry).
    key='HKLM\SYSTEM\CurrentControlSet\Enum\FTDIBUS\VID_0403+PID_6001+VT0001A\0000\Device Parameters'
    wine_run reg add "$key" /v PortName /t REG_SZ /d COM3 /f >/dev/null 2>&1
    wine_run reg add "$key" /v LatencyTimer /t REG_DWORD /d 16 /f >/dev/null 2>&1
    image image.bin 4FFF
    sim_start dev --com 3
    flash write "$(winpath "$scratch/image.bin")" --port COM3 --quiet
    wine_run reg delete 'HKLM\SYSTEM\CurrentControlSet\Enum\FTDIBUS' /f >/dev/null 2>&1 || true
    expect_rc 0
    grep -qF "COM3: the USB adapter's latency timer is 16 ms" <<<"$FLASH_ERR" || fail "no latency remark: $FLASH_ERR"
    grep -qF "reg add \"$key\" /v LatencyTimer /t REG_DWORD /d 1 /f" <<<"$FLASH_ERR" || fail "no reg add line: $FLASH_ERR"
    [ "$(grep -c "latency timer" <<<"$FLASH_ERR")" = 1 ] || fail "the remark came more than once: $FLASH_ERR"
    ;;
  window)
    # The window on a virtual X server of its own: File > Oepn, Auto Scan,
    # OK, Download Code; the session's trace ends "outcome ok" (the window
    # said "Uart Update Code OK") and the device holds the slice.
    command -v Xvfb >/dev/null && command -v xdotool >/dev/null && command -v xwininfo >/dev/null ||
      fail "needs Xvfb, xdotool and xwininfo"
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$scratch/display" >"$scratch/xvfb.log" 2>&1 &
    pids+=($!)
    for _ in $(seq 100); do
      [ -s "$scratch/display" ] && break
      sleep 0.1
    done
    [ -s "$scratch/display" ] || fail "the virtual X server did not start"
    export DISPLAY=":$(head -n 1 "$scratch/display")"
    # A Wine session of its own on this display, ended with the case.
    export VT_WINE_PREFIX=prefix-window
    image sample.bin 4FFF
    sim_start dev --com 3 --memory-out "$scratch/memory.bin"
    # In a Wine desktop (Wine draws the frames and places the windows): on
    # an X server without a window manager Wine shows no message box.
    (cd "$scratch" && VELTRANE_TRACE="$(winpath "$scratch/trace.txt")" QT_QPA_PLATFORM=windows \
       exec bash "$here/run.sh" "$rig" explorer /desktop=veltrane,1024x768 "$(winpath "$app_exe")" \
       >"$scratch/app.log" 2>&1) &
    app_pid=$!
    pids+=("$app_pid")
    window() {
      local id="" i
      # Wine's first window on a new display takes a while.
      for ((i = 0; i < 900; i++)); do
        id="$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n 1)" || true
        [ -n "$id" ] && break
        sleep 0.1
      done
      [ -n "$id" ] || fail "no window \"$1\" appeared within 90 s"
      # xwininfo: xdotool counts the position of a window in Wine's desktop twice.
      local info
      info="$(xwininfo -id "$id")"
      X=$(awk '/Absolute upper-left X:/ { print $4 }' <<<"$info")
      Y=$(awk '/Absolute upper-left Y:/ { print $4 }' <<<"$info")
      WIDTH=$(awk '/Width:/ { print $2 }' <<<"$info")
      HEIGHT=$(awk '/Height:/ { print $2 }' <<<"$info")
      sleep 0.7
    }
    click() { xdotool mousemove "$1" "$2" click 1; }
    window Veltrane
    sleep 2  # the first window of a session settles
    # The client area (715 x 16 + 413: the menu bar above the form) lies
    # in Wine's frame, which has the same border left, right and below.
    border=$(((WIDTH - 715) / 2))
    ww=$WIDTH wh=$HEIGHT fx=$X fy=$Y
    wx=$((X + border)) wy=$((Y + HEIGHT - border - 429))
    menu_h=16
    echo "window frame ${ww}x${wh}+${fx}+${fy}, client at $wx,$wy"
    click $((wx + 18)) $((wy + menu_h / 2))
    sleep 0.7
    xdotool key Down Return
    window Open
    xdotool type --delay 30 'Z:'"${scratch//\//\\}"'\sample.bin'
    xdotool key Return
    # The image is open once its dialog has gone.
    for _ in $(seq 100); do
      xdotool search --onlyvisible --name '^Open$' >/dev/null 2>&1 || break
      sleep 0.1
    done
    sleep 1
    click $((wx + 512 + 88 + 44)) $((wy + menu_h + 16 + 12))
    window "Auto Scan Device ..."
    xdotool key Return
    sleep 1
    click $((wx + 448 + 48)) $((wy + menu_h + 144 + 28))
    for _ in $(seq 300); do
      grep -q "outcome" "$scratch/trace.txt" 2>/dev/null && break
      sleep 0.1
    done
    sleep 1
    if [ -n "${VT_SCREENSHOT:-}" ] && [ -n "$grab" ]; then
      "$grab" "$VT_SCREENSHOT" "$fx" "$fy" "$ww" "$wh"
    fi
    grep -q "outcome ok" "$scratch/trace.txt" || fail "the window's trace has no \"outcome ok\": $(tail -n 3 "$scratch/trace.txt" 2>/dev/null)"
    xdotool key alt+F4 || true
    sim_stop dev
    same_as_slice "$scratch/memory.bin" "$scratch/sample.bin" 16384
    ;;
  line)
    # A line's PostgreSQL server (a cluster of the case's own on the Linux
    # side, stopped and started once while boards are written): a Windows
    # station under Wine and a Linux station record into it, once without
    # and once with TLS (sslmode=require against the case's own
    # certificate, into a database that only TLS connections may reach);
    # every record arrives once. The Windows station takes its password from
    # libpq's own file there (%APPDATA%\postgresql\pgpass.conf) and spools in
    # %LOCALAPPDATA%\veltrane. A wrong password is one line.
    linux_flash="$(dirname "$sim")/../cli/veltrane-flash"
    unset PGPASSWORD PGPASSFILE PGHOST PGPORT PGUSER PGDATABASE PGSSLMODE
    pgbin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
    [ -x "$pgbin/initdb" ] || fail "PostgreSQL is not installed (scripts/deps.sh installs it)"
    [ -x "$linux_flash" ] || fail "no Linux veltrane-flash at $linux_flash"
    as_pg=()
    pgdir="$scratch/pg"
    mkdir -p "$pgdir"
    if [ "$(id -u)" = 0 ]; then
      # initdb refuses root: the cluster belongs to nobody.
      as_pg=(setpriv --reuid=65534 --regid=65534 --clear-groups)
      chown 65534:65534 "$pgdir"
      chmod 755 "$scratch"
    fi
    printf 'super-secret' >"$pgdir/pw"
    [ "$(id -u)" = 0 ] && chown 65534:65534 "$pgdir/pw"
    "${as_pg[@]}" "$pgbin/initdb" -D "$pgdir/data" -U postgres --pwfile "$pgdir/pw" --auth-local=trust \
      --auth-host=scram-sha-256 -E UTF8 --no-locale >"$scratch/initdb.log" 2>&1 || fail "initdb: $(tail -n 5 "$scratch/initdb.log")"
    # The certificate of the server (self-signed, made here).
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 \
      -keyout "$pgdir/data/server.key" -out "$pgdir/data/server.crt" >/dev/null 2>&1 || fail "openssl req failed"
    chmod 600 "$pgdir/data/server.key"
    [ "$(id -u)" = 0 ] && chown 65534:65534 "$pgdir/data/server.key" "$pgdir/data/server.crt"
    # tls: only through TLS; line: either.
    { echo "local all all trust"
      echo "hostnossl tls all 127.0.0.1/32 reject"
      echo "host all all 127.0.0.1/32 scram-sha-256"; } >"$pgdir/data/pg_hba.conf"
    # The port: one below the system's range for ports it hands out itself
    # (32768 and up), so that no connection of another program takes it
    # between the check and the start; a start that finds it taken all the
    # same tries another.
    cp "$pgdir/data/postgresql.conf" "$pgdir/postgresql.conf.base"
    pg() { "${as_pg[@]}" "$pgbin/pg_ctl" -D "$pgdir/data" -l "$pgdir/log" -w -t 60 "$@" >/dev/null 2>&1; }
    pgport=""
    for p in $(shuf -i 20000-32000 -n 50); do
      (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null && continue
      cp "$pgdir/postgresql.conf.base" "$pgdir/data/postgresql.conf"
      cat >>"$pgdir/data/postgresql.conf" <<CONF
listen_addresses = '127.0.0.1'
port = $p
unix_socket_directories = '$pgdir'
ssl = on
max_connections = 40
CONF
      if pg start; then
        pgport=$p
        break
      fi
      grep -q "Address already in use" "$pgdir/log" 2>/dev/null || fail "the server did not start: $(tail -n 5 "$pgdir/log")"
      : >"$pgdir/log"
    done
    [ -n "$pgport" ] || fail "no free port for the server"
    trap 'pg -m immediate stop || true; cleanup' EXIT
    sql() { psql -X -q -t -A -h "$pgdir" -p "$pgport" -U postgres -d "${2:-postgres}" -c "$1"; }
    sql "CREATE ROLE station LOGIN PASSWORD 'station-pw'" >/dev/null
    sql "CREATE DATABASE line OWNER station" >/dev/null
    sql "CREATE DATABASE tls OWNER station" >/dev/null
    # libpq's password file of the Windows user, where libpq looks for it.
    winuser_dir=$(ls -d "$rig/prefix/drive_c/users/"*/AppData 2>/dev/null | grep -v '/Public/' | head -n 1)
    [ -z "$winuser_dir" ] && { wine_run cmd /c exit >/dev/null 2>&1 || true;
      winuser_dir=$(ls -d "$rig/prefix/drive_c/users/"*/AppData | grep -v '/Public/' | head -n 1); }
    mkdir -p "$winuser_dir/Roaming/postgresql"
    printf '127.0.0.1:%s:*:station:station-pw\n' "$pgport" >"$winuser_dir/Roaming/postgresql/pgpass.conf"
    rm -rf "$winuser_dir/Local/veltrane"

    image image.bin 4FFF
    # The fixture: boards absent until inserted (COM3 for the Windows
    # station, COM4 for the Linux one).
    control_start --absent 3 --absent 4 --pacing off
    boards=6
    for mode in plain tls; do
      db=line query=""
      [ "$mode" = tls ] && db=tls query="?sslmode=require"
      url="postgresql://station@127.0.0.1:$pgport/$db$query"
      out="$scratch/$mode"
      (VT_WINE_NO_DLL_PATH= exec bash "$here/run.sh" "$rig" "$flash_exe" station "$(winpath "$scratch/image.bin")" \
         --port COM3 --count $boards --station "W-$mode" --record "$url" >"$out-win.out" 2>"$out-win.err") &
      win_pid=$!
      pids+=("$win_pid")
      (exec env -u PGPASSFILE PGPASSWORD=station-pw VELTRANE_COM_DIR="$rig/ports" XDG_DATA_HOME="$scratch/data-$mode" \
         "$linux_flash" station "$scratch/image.bin" --port COM4 --count $boards --station "L-$mode" \
         --record "$url" >"$out-lin.out" 2>"$out-lin.err") &
      lin_pid=$!
      pids+=("$lin_pid")
      until_count "$out-win.err" "^COM3: waiting for a board$" 1
      until_count "$out-lin.err" "^COM4: waiting for a board$" 1
      for ((n = 1; n <= boards; n++)); do
        if [ "$n" = 3 ]; then
          pg -m fast stop || fail "the server did not stop"
        elif [ "$n" = 5 ]; then
          pg start || fail "the server did not start again: $(tail -n 5 "$pgdir/log")"
        fi
        sim_cmd "insert 3"
        sim_cmd "insert 4"
        until_count "$out-win.out" "^COM3: unit [0-9]*: Uart Update Code OK" "$n"
        until_count "$out-lin.out" "^COM4: unit [0-9]*: Uart Update Code OK" "$n"
        [ "$n" = "$boards" ] && break
        sim_cmd "remove 3"
        sim_cmd "remove 4"
        until_count "$out-win.err" "^COM3: waiting for a board$" $((n + 1))
        until_count "$out-lin.err" "^COM4: waiting for a board$" $((n + 1))
      done
      wait "$win_pid" || fail "the Windows station ($mode) ended with $?: $(tr -d '\r' <"$out-win.err" | tail -n 5)"
      wait "$lin_pid" || fail "the Linux station ($mode) ended with $?: $(tail -n 5 "$out-lin.err")"
      sim_cmd "remove 3"
      sim_cmd "remove 4"
      for side in win lin; do
        tr -d '\r' <"$out-$side.out" | grep -qx "station: $boards boards, $boards OK, 0 failed" ||
          fail "$mode $side: no summary line: $(tr -d '\r' <"$out-$side.out" | tail -n 3)"
        # The server's absence is said once.
        [ "$(grep -c "server not reachable" "$out-$side.err" || true)" = 1 ] ||
          fail "$mode $side: \"server not reachable\" not said once: $(tr -d '\r' <"$out-$side.err")"
      done
      on_server=$(sql "SELECT count(*) FROM records" "$db")
      doubled=$(sql "SELECT count(*) - count(DISTINCT (station, unit, attempt)) FROM records" "$db")
      per_station=$(sql "SELECT string_agg(station || '=' || n, ' ' ORDER BY station) FROM (SELECT station, count(*) AS n FROM records GROUP BY station) s" "$db")
      echo "PostgreSQL under Wine ($mode): written $((2 * boards)), on the server $on_server, doubled $doubled ($per_station)"
      [ "$on_server" = $((2 * boards)) ] && [ "$doubled" = 0 ] ||
        fail "$mode: $on_server records on the server, $doubled doubled, $((2 * boards)) written"
      [ "$per_station" = "L-$mode=$boards W-$mode=$boards" ] || fail "$mode: per station $per_station"
      [ -f "$winuser_dir/Local/veltrane/spool-W-$mode.db" ] ||
        fail "no spool in %LOCALAPPDATA%\\veltrane: $(ls "$winuser_dir/Local/veltrane" 2>&1)"
    done
    # A wrong password: one line with the server's reason; the board is
    # written and recorded in the spool all the same.
    printf '127.0.0.1:%s:*:station:not-the-pw\n' "$pgport" >"$winuser_dir/Roaming/postgresql/pgpass.conf"
    sim_cmd "insert 3"
    flash station "$(winpath "$scratch/image.bin")" --port COM3 --count 1 --station W-wrong \
      --record "postgresql://station@127.0.0.1:$pgport/line"
    expect_rc 0
    refused=$(grep -c "refused" <<<"$FLASH_ERR" || true)
    [ "$refused" = 1 ] || fail "the refusal is $refused lines: $FLASH_ERR"
    grep -qF 'the server refused: password authentication failed for user "station"' <<<"$FLASH_ERR" ||
      fail "no clear refusal: $FLASH_ERR"
    echo "wrong password: $(grep refused <<<"$FLASH_ERR")"
    exec 7>&-
    ;;
  package)
    # The installer of ./package.sh --windows, in a Wine prefix of its own:
    # a silent install, veltrane-flash from the installed folder (its
    # version, a write against the simulator), a silent uninstall.
    setup=$(ls "$winbuild"/veltrane-*-win64-setup.exe 2>/dev/null | head -n 1 || true)
    if [ -z "$setup" ]; then
      echo "no installer in $winbuild: ./package.sh --windows makes it"
      exit 77
    fi
    export VT_WINE_PREFIX=prefix-package
    folder='C:\Program Files\Veltrane'
    wine_run "$setup" /S "/D=$folder" >/dev/null 2>&1 || fail "the installer ended with $?"
    unix_folder="$rig/$VT_WINE_PREFIX/drive_c/Program Files/Veltrane"
    [ -f "$unix_folder/bin/veltrane-flash.exe" ] || fail "nothing installed in $unix_folder"
    [ -f "$unix_folder/bin/platforms/qwindows.dll" ] || fail "no platform plugin installed"
    flash_exe="$unix_folder/bin/veltrane-flash.exe"
    # Only the installed folder's DLLs: no WINEPATH to the build's Qt.
    VT_WINE_NO_DLL_PATH=1 flash --version
    expect_rc 0
    expect_out "veltrane-flash "
    image image.bin 4FFF
    sim_start dev --com 3 --memory-out "$scratch/mem.bin"
    VT_WINE_NO_DLL_PATH=1 flash write "$(winpath "$scratch/image.bin")" --port COM3 --quiet
    expect_rc 0
    expect_out "COM3: Uart Update Code OK"
    sim_stop dev
    same_as_slice "$scratch/mem.bin" "$scratch/image.bin" 16384
    # The SQL drivers and their libraries come from the installed folder: a
    # station records into SQLite (the default store), and the PostgreSQL
    # driver loads (a server that is not there is refused, not the driver).
    sim_start dev --com 3
    VT_WINE_NO_DLL_PATH=1 flash station "$(winpath "$scratch/image.bin")" --port COM3 --count 1 --station installed
    expect_rc 0
    sim_stop dev
    localdata=$(ls -d "$rig/$VT_WINE_PREFIX/drive_c/users/"*/AppData/Local | head -n 1)
    [ -s "$localdata/veltrane/records.db" ] || fail "no records.db in %LOCALAPPDATA%\\veltrane: $FLASH_ERR"
    VT_WINE_NO_DLL_PATH=1 flash records
    expect_rc 0
    grep -q "installed" <<<"$FLASH_OUT" || fail "records lists no record of the station: $FLASH_OUT"
    VT_WINE_NO_DLL_PATH=1 flash records --record postgresql://station@127.0.0.1:1/line
    ! grep -qi "driver not loaded\|no SQLite driver\|QPSQL" <<<"$FLASH_ERR" || fail "the PostgreSQL driver did not load: $FLASH_ERR"
    # The licences: Veltrane's, the list of what is bundled, and its texts.
    for f in LICENSE THIRD-PARTY.txt licenses/qt/LGPL-3.0-only.txt licenses/libpq/postgresql-COPYRIGHT \
             licenses/openssl/openssl-LICENSE.txt licenses/sqlite/sqlite-LICENSE.md licenses/runtime/GPL-3 \
             bin/sqldrivers/qsqlite.dll bin/sqldrivers/qsqlpsql.dll bin/sqlite3.dll bin/libpq.dll; do
      [ -s "$unix_folder/$f" ] || fail "$f is not installed"
    done
    grep -q "^MIT License" "$unix_folder/LICENSE" || fail "LICENSE is not the MIT licence"
    menu="$rig/$VT_WINE_PREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Veltrane"
    [ -f "$menu/Veltrane.lnk" ] && [ -f "$menu/Veltrane Station.lnk" ] && [ -f "$menu/Veltrane command prompt.lnk" ] ||
      fail "Start menu entries missing in the folder Veltrane: $(ls "$menu/.." 2>&1)"
    # The command prompt starts in the user's own folder.
    tr -d '\000' <"$menu/Veltrane command prompt.lnk" | grep -qF 'cd /d %USERPROFILE% & set PATH=' ||
      fail "the command prompt entry does not start in %USERPROFILE%"
    wine_run "$unix_folder/Uninstall.exe" /S >/dev/null 2>&1 || true
    # The uninstaller runs on from a copy of itself; it is done when the
    # programs and the Start menu entries are gone (the entries go last).
    for _ in $(seq 150); do
      [ -e "$unix_folder/bin/veltrane-flash.exe" ] || [ -e "$menu/Veltrane.lnk" ] || break
      sleep 0.2
    done
    [ ! -e "$unix_folder/bin/veltrane-flash.exe" ] || fail "the uninstaller left $unix_folder/bin"
    [ ! -e "$menu/Veltrane.lnk" ] || fail "the uninstaller left the Start menu entry"
    ;;
  paths)
    # Names with any letter reach every command whole (the wide-character
    # command line); the checks of Linux hold: a trace, a record or a pack
    # output is never a port, a console, NUL (pack) or the image itself by
    # another spelling, and the Windows forms of a port are ports.
    name='ä日本語'
    image "$name.bin" 107F
    sim_start dev --com 3 --pacing off
    flash info "$(winpath "$scratch/$name.bin")"
    expect_rc 0
    expect_out "$name.bin"
    flash write "$(winpath "$scratch/$name.bin")" --port COM3 --quiet --trace "$(winpath "$scratch/$name.txt")"
    expect_rc 0
    [ -s "$scratch/$name.txt" ] || fail "no trace file named $name.txt: $(ls "$scratch")"
    head -c 300 /dev/urandom >"$scratch/fw-$name.bin"
    flash pack "$(winpath "$scratch/fw-$name.bin")" --start 1000 --pad --check-word1 00000000 --check-word2 00000000 \
      -o "$(winpath "$scratch/packed-$name.bin")"
    expect_rc 0
    [ -s "$scratch/packed-$name.bin" ] || fail "pack did not write packed-$name.bin: $(ls "$scratch")"
    for port in '\\.\COM3' 'COM3:' 'com3'; do
      flash pins --port "$port" 1
      expect_rc 0
      expect_out "IO Set OK"
    done
    flash pins --port 'LPT1' 1
    expect_rc 2
    grep -qF 'a port is COMn, COMn: or \\.\COMn' <<<"$FLASH_ERR" || fail "the refusal names no Windows form: $FLASH_ERR"
    upper="$(winpath "$scratch/ä日本語.BIN")"
    for trace in COM4 '\\.\COM4' CON CONOUT\$ "$upper"; do
      flash write "$(winpath "$scratch/$name.bin")" --port COM3 --quiet --trace "$trace"
      expect_rc 2
      grep -qF "not a regular file" <<<"$FLASH_ERR" || grep -qF "this is the image" <<<"$FLASH_ERR" ||
        fail "--trace $trace: $FLASH_ERR"
    done
    cp "$scratch/$name.bin" "$scratch/image.jsonl"
    flash write "$(winpath "$scratch/image.jsonl")" --port COM3 --quiet --record "$(winpath "$scratch/IMAGE.JSONL")"
    expect_rc 2
    grep -qF "this is the image" <<<"$FLASH_ERR" || fail "--record the image: $FLASH_ERR"
    cmp -s "$scratch/$name.bin" "$scratch/image.jsonl" || fail "the image was changed by its record"
    for out in NUL COM4 "$(winpath "$scratch/FW-$name.BIN")"; do
      flash pack "$(winpath "$scratch/fw-$name.bin")" --start 1000 --pad --check-word1 00000000 \
        --check-word2 00000000 -o "$out"
      expect_rc 2
      grep -qF "not a regular file" <<<"$FLASH_ERR" || grep -qF "this is the input" <<<"$FLASH_ERR" ||
        fail "pack -o $out: $FLASH_ERR"
    done
    [ "$(stat -c %s "$scratch/fw-$name.bin")" = 300 ] || fail "pack overwrote its input"
    sim_stop dev
    ;;
  shared-port)
    # Wine lets a second program open a port the first holds (Windows
    # refuses it): the second takes some of the first's reply bytes. Both
    # must end by the link's own rules (a failed or refused exchange),
    # neither waits in a read for the arrival read's time-out, and neither
    # takes the port for lost (exit 11): the device is there all along.
    image big.bin 40FFF  # 2048 blocks, about 28 s paced
    sim_start dev --com 3 --pacing on
    t0=$(date +%s)
    wine_run "$flash_exe" write "$(winpath "$scratch/big.bin")" --port COM3 --quiet >"$scratch/first.out" 2>&1 &
    first=$!
    pids+=("$first")
    sleep 3
    for i in 1 2 3; do
      flash pins --port COM3 1
      echo "second program, run $i: exit $FLASH_RC, $FLASH_TIME; $FLASH_OUT $FLASH_ERR"
      [ "$FLASH_RC" != 11 ] || fail "the second program took the port for lost: $FLASH_OUT"
      [ "${FLASH_TIME%% s wall*}" ] && awk -v t="${FLASH_TIME%% s wall*}" 'BEGIN { exit !(t < 30) }' ||
        fail "the second program waited ${FLASH_TIME%% s wall*} s"
    done
    set +e
    wait "$first"
    first_rc=$?
    set -e
    t1=$(date +%s)
    echo "first program: exit $first_rc after $((t1 - t0)) s: $(tr -d '\r' <"$scratch/first.out" | tail -n 2)"
    # 28 s of line time plus its retries: far from the minute one read could hold it.
    [ $((t1 - t0)) -lt 55 ] || fail "the first program took $((t1 - t0)) s"
    [ "$first_rc" != 11 ] || fail "the first program took the port for lost: $(tr -d '\r' <"$scratch/first.out" | tail -n 2)"
    sim_stop dev
    ;;
  shared-read)
    # The same port opened twice in one process (Wine allows it): a second
    # handle takes the bytes that the link's port has just counted, at
    # varying moments, over many pin exchanges, on a line without and with
    # the wire's pacing. Every exchange ends by the link's reply timer, the
    # port is never taken for lost, and alone again it answers, also after
    # closing and opening (vt_wine_shared_read says which step failed).
    for pacing in off on; do
      sim_start dev --com 3 --pacing "$pacing"
      set +e
      wine_run "$winbuild/tests/vt_wine_shared_read.exe" COM3 200 >"$scratch/shared.out" 2>"$scratch/shared.err"
      rc=$?
      set -e
      out="$(tr -d '\r' <"$scratch/shared.out")"
      echo "pacing $pacing: $out"
      [ "$rc" = 0 ] || fail "pacing $pacing: exit $rc: $out $(tr -d '\r' <"$scratch/shared.err" | tail -n 3)"
      sim_stop dev
    done
    ;;
  arrival-order)
    # The window asks for the bytes waiting from inside its arrival handler
    # (its receive threshold): over many pin exchanges on a paced line, the
    # replies come a few bytes at a time, and every one is taken in in the
    # order of the line (vt_wine_arrival_order says which came in otherwise).
    sim_start dev --com 3 --pacing on
    set +e
    wine_run "$winbuild/tests/vt_wine_arrival_order.exe" COM3 300 >"$scratch/order.out" 2>"$scratch/order.err"
    rc=$?
    set -e
    out="$(tr -d '\r' <"$scratch/order.out")"
    echo "$out"
    [ "$rc" = 0 ] || fail "exit $rc: $out $(tr -d '\r' <"$scratch/order.err" | tail -n 3)"
    sim_stop dev
    ;;
  socket)
    # socket://HOST:PORT: a write through the tests' serial device server
    # (vt_tcp_relay of the Linux build, in front of the simulator's port)
    # leaves the device memory equal to the slice; a server that closes the
    # connection mid-write is a lost port (exit 11); a station writes a board
    # on each of two servers; once a server is gone, its port refuses the
    # connection (exit 4), with the reason.
    relay_exe="$(dirname "$sim")/../tests/vt_tcp_relay"
    [ -x "$relay_exe" ] || fail "no Linux vt_tcp_relay at $relay_exe"
    # relay_start N [CLOSE_AFTER]: a server in front of COMN; SERVER is its
    # HOST:PORT, RELAY its pid.
    relay_start() {
      local n="$1"
      shift
      "$relay_exe" "$rig/ports/COM$n" "$@" >"$scratch/relay$n.out" 2>"$scratch/relay$n.err" &
      RELAY=$!
      pids+=("$RELAY")
      for _ in $(seq 100); do
        grep -q "^relay " "$scratch/relay$n.out" && break
        sleep 0.05
      done
      SERVER="$(sed -n 's/^relay //p' "$scratch/relay$n.out")"
      [ -n "$SERVER" ] || fail "the relay did not start: $(cat "$scratch/relay$n.err")"
    }
    relay_stop() {
      kill -TERM "$RELAY"
      wait "$RELAY" || fail "the relay ended with $?"
    }
    image image.bin 4FFF
    sim_start dev --com 3 --memory-out "$scratch/mem.bin"
    relay_start 3
    flash write "$(winpath "$scratch/image.bin")" --port "socket://$SERVER" --quiet
    expect_rc 0
    expect_out "socket://$SERVER: Uart Update Code OK (128 blocks, 16384 bytes in "
    echo "through the relay under Wine: $FLASH_TIME; $FLASH_OUT"
    relay_stop
    sim_stop dev
    same_as_slice "$scratch/mem.bin" "$scratch/image.bin" 16384
    # The connection drops in block 30 or so: handshake, items, then blocks.
    sim_start dev --com 3
    relay_start 3 $((30 * 138 + 70))
    flash write "$(winpath "$scratch/image.bin")" --port "socket://$SERVER" --quiet
    expect_rc 11
    expect_out "the port was lost"
    echo "dropped: $FLASH_OUT"
    relay_stop
    sim_stop dev
    # A station with two slots on two servers: a board on each, each
    # memory equal to the slice.
    sim_start dev --com 3 --com 4 --memory-out "$scratch/st%n.bin"
    relay_start 3
    server3=$SERVER relay3=$RELAY
    relay_start 4
    server4=$SERVER relay4=$RELAY
    flash station "$(winpath "$scratch/image.bin")" --port "socket://$server3" --port "socket://$server4" --count 2 \
      --no-record
    expect_rc 0
    expect_out "socket://$server3: unit "
    expect_out "socket://$server4: unit "
    expect_out "station: 2 boards, 2 OK, 0 failed"
    echo "station over two servers: $FLASH_TIME"
    for RELAY in "$relay3" "$relay4"; do relay_stop; done
    sim_stop dev
    same_as_slice "$scratch/st3.bin" "$scratch/image.bin" 16384
    same_as_slice "$scratch/st4.bin" "$scratch/image.bin" 16384
    SERVER=$server4
    # Nothing listens on that port now.
    flash write "$(winpath "$scratch/image.bin")" --port "socket://$SERVER" --quiet
    expect_rc 4
    grep -qF "the device server at $SERVER refused the connection" <<<"$FLASH_OUT$FLASH_ERR" ||
      fail "no refusal: $FLASH_OUT $FLASH_ERR"
    echo "refused: $FLASH_OUT"
    ;;
  station-name)
    # Two stations of one name on one store, the default one (SQLite in
    # %LOCALAPPDATA%\veltrane) and a JSON lines file: the second refuses to
    # start, with one line naming the first's process and exit 2, before it
    # opens a port; the first runs on and writes its board.
    image image.bin 4FFF
    # Paced: a board takes 1.7 s, and the station killed below dies in it.
    control_start --absent 3 --absent 4 --pacing on
    for store in default jsonl; do
      record=()
      [ "$store" = jsonl ] && record=(--record "$(winpath "$scratch/line.jsonl")")
      (exec bash "$here/run.sh" "$rig" "$flash_exe" station "$(winpath "$scratch/image.bin")" --port COM3 --count 1 \
         --station twice "${record[@]}" >"$scratch/first.out" 2>"$scratch/first.err") &
      first=$!
      pids+=("$first")
      until_count "$scratch/first.err" "^COM3: waiting for a board$" 1
      t0=$(date +%s%N)
      (exec bash "$here/run.sh" "$rig" "$flash_exe" station "$(winpath "$scratch/image.bin")" --port COM4 \
         --station twice "${record[@]}" >"$scratch/second.out" 2>"$scratch/second.err") &
      second=$!
      pids+=("$second")
      for _ in $(seq 600); do
        kill -0 "$second" 2>/dev/null || break
        sleep 0.1
      done
      kill -0 "$second" 2>/dev/null && fail "$store: a second station of the name runs: $(tr -d '\r' <"$scratch/second.err" | tail -n 3)"
      set +e
      wait "$second"
      rc=$?
      set -e
      ms=$((($(date +%s%N) - t0) / 1000000))
      err="$(tr -d '\r' <"$scratch/second.err")"
      [ "$rc" = 2 ] || fail "$store: the second station ended with $rc, expected 2: $err"
      if [ "$store" = jsonl ]; then
        lockfile="$scratch/line.jsonl.station-twice.lock"
      else
        lockfile=$(ls "$rig/prefix/drive_c/users/"*/AppData/Local/veltrane/records.db.station-twice.lock | head -n 1)
      fi
      holder=$(sed -n 's/^pid //p' "$lockfile")
      [ -n "$holder" ] || fail "$store: no process number in $lockfile: $(cat "$lockfile")"
      [ "$err" = "veltrane-flash: station twice is already running here (process $holder); give --station another name" ] ||
        fail "$store: the second station said: $err"
      ! grep -q COM4 "$scratch/second.out" "$scratch/second.err" || fail "$store: the second station opened its port"
      kill -0 "$first" 2>/dev/null || fail "$store: the first station ended: $(tr -d '\r' <"$scratch/first.err" | tail -n 3)"
      sim_cmd "insert 3"
      set +e
      wait "$first"
      rc=$?
      set -e
      [ "$rc" = 0 ] || fail "$store: the first station ended with $rc: $(tr -d '\r' <"$scratch/first.err" | tail -n 3)"
      tr -d '\r' <"$scratch/first.out" | grep -q "^COM3: unit [0-9]*: Uart Update Code OK" ||
        fail "$store: the first station wrote no board: $(tr -d '\r' <"$scratch/first.out")"
      # The JSON lines store's unit is kept in the lock file.
      [ "$store" = default ] || grep -qx "unit 1" "$lockfile" || fail "the lock file keeps no unit: $(cat "$lockfile")"
      sim_cmd "remove 3"
      echo "$store store: the second station of the name refused in $ms ms: $err"
    done
    # A station killed outright in the middle of its board (SIGKILL of its
    # process) holds nothing after it: the next station of the name starts,
    # and numbers on from the unit taken in the lock file, not from the
    # records (the killed board's number is never given again).
    (exec bash "$here/run.sh" "$rig" "$flash_exe" station "$(winpath "$scratch/image.bin")" --port COM3 --count 1 \
       --station twice --record "$(winpath "$scratch/line.jsonl")" >"$scratch/killed.out" 2>"$scratch/killed.err") &
    killed=$!
    pids+=("$killed")
    until_count "$scratch/killed.err" "^COM3: waiting for a board$" 1
    winproc=$(pgrep -P "$killed" | head -n 1)
    [ -n "$winproc" ] || fail "no process of the station under its run.sh"
    sim_cmd "insert 3"
    for _ in $(seq 200); do
      grep -qx "unit 2" "$lockfile" && break
      sleep 0.05
    done
    grep -qx "unit 2" "$lockfile" || fail "the lock file took no unit 2: $(cat "$lockfile")"
    kill -KILL "$winproc"
    wait "$killed" || true
    recorded=$(grep -c '"unit":2[,}]' "$scratch/line.jsonl" || true)
    sim_cmd "remove 3"
    (exec bash "$here/run.sh" "$rig" "$flash_exe" station "$(winpath "$scratch/image.bin")" --port COM3 --count 1 \
       --station twice --record "$(winpath "$scratch/line.jsonl")" >"$scratch/next.out" 2>"$scratch/next.err") &
    next=$!
    pids+=("$next")
    until_count "$scratch/next.err" "^COM3: waiting for a board$" 1
    sim_cmd "insert 3"
    wait "$next" || fail "the station after the killed one ended with $?: $(tr -d '\r' <"$scratch/next.err" | tail -n 3)"
    out="$(tr -d '\r' <"$scratch/next.out")"
    grep -q "^COM3: unit 3: Uart Update Code OK" <<<"$out" || fail "the next station of the name: $out"
    echo "killed in the middle of unit 2 (its record written: $recorded); the next station of the name: $out"
    ;;
  *)
    fail "unknown case $case_name"
    ;;
esac
echo "$case_name: passed"
