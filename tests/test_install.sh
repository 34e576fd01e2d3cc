#!/usr/bin/env bash
# The Debian packages built from this build tree, unpacked and tried:
#   test_install.sh BUILD_DIR VERSION
# Builds the packages with cpack into a temporary folder, unpacks them with
# dpkg-deb -x, and checks what an installed system relies on: the programs
# (stripped, answering --version with no display and no library path), the
# desktop entry (valid) and its icon, the manual pages (every option and exit
# code of the program's own --help in its page), the documents, and the
# dependencies (the tools free of any GUI library, the window's package
# naming the tools, the platform plugins and the fonts). Then the unpacked
# veltrane-flash writes a sample image into the unpacked veltrane-sim and the
# device memory must equal the image's slice.
# Exits 77 (skipped) when the packaging tools are missing.
set -uo pipefail
BUILD=$1
VERSION=$2
SRC=$(cd "$(dirname "$0")/.." && pwd)
# Each program and the package that holds it.
PROGRAMS=(veltrane-flash veltrane-sim veltrane veltrane-station)

for tool in cpack dpkg-deb dpkg-shlibdeps file desktop-file-validate gzip; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is missing (./package.sh installs the packaging tools)"
    exit 77
  fi
done

fails=0
fail() {
  echo "FAIL: $*"
  fails=$((fails + 1))
}

TMP=$(mktemp -d "${TMPDIR:-/tmp}/veltrane-package-XXXXXX")
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null
    wait "$sim_pid" 2>/dev/null
  fi
  rm -rf "$TMP"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

if ! cpack -G DEB --config "$BUILD/CPackConfig.cmake" -B "$TMP/pkg" >"$TMP/cpack.log" 2>&1; then
  cat "$TMP/cpack.log"
  echo "FAIL: cpack"
  exit 1
fi

arch=$(dpkg --print-architecture)
TOOLS_DEB="$TMP/pkg/veltrane-tools_${VERSION}_${arch}.deb"
APP_DEB="$TMP/pkg/veltrane_${VERSION}_${arch}.deb"
for deb in "$TOOLS_DEB" "$APP_DEB"; do
  [ -f "$deb" ] || { ls "$TMP/pkg"; echo "FAIL: no $(basename "$deb")"; exit 1; }
done

ROOT="$TMP/root"
mkdir -p "$ROOT"
for deb in "$TOOLS_DEB" "$APP_DEB"; do
  dpkg-deb -x "$deb" "$ROOT" || fail "dpkg-deb -x $(basename "$deb")"
done

# What each package holds (relative paths, one a line).
contents() { dpkg-deb -c "$1" | awk '{print $6}' | sed 's|^\./||'; }
contents "$TOOLS_DEB" >"$TMP/tools.list"
contents "$APP_DEB" >"$TMP/app.list"

in_package() {  # in_package LIST PATH
  grep -qx "$2" "$TMP/$1.list" || fail "$2 is not in the $1 package"
}

for program in "${PROGRAMS[@]}"; do
  case $program in
    veltrane | veltrane-station) list=app ;;
    *) list=tools ;;
  esac
  in_package $list "usr/bin/$program"
  in_package $list "usr/share/man/man1/$program.1.gz"
  exe="$ROOT/usr/bin/$program"
  [ -x "$exe" ] || { fail "$program is not executable"; continue; }
  file -b "$exe" | grep -q ", stripped" || fail "$program is not stripped: $(file -b "$exe")"
  # --version from the unpacked tree: no display, no library path, no
  # platform chosen, so the window must answer before it needs one.
  out=$(env -u LD_LIBRARY_PATH -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$exe" --version 2>&1)
  rc=$?
  [ $rc -eq 0 ] || fail "$program --version exited with $rc: $out"
  [ "$out" = "$program $VERSION" ] || fail "$program --version printed '$out', wanted '$program $VERSION'"
  page="$ROOT/usr/share/man/man1/$program.1.gz"
  if gzip -t "$page" 2>/dev/null; then
    text=$(gzip -dc "$page")  # whole: grep -q on the pipe would end gzip with SIGPIPE
    for section in "EXIT STATUS" "COM PORT NAMES\|PERMISSIONS"; do
      grep -q "^\.SH \($section\)" <<<"$text" || fail "$program.1 has no section $section"
    done
    grep -q "$VERSION" <<<"$text" || fail "$program.1 does not name version $VERSION"
    # The page, roff's \- read as -, against what the program says of itself.
    gzip -dc "$page" | sed 's/\\-/-/g' >"$TMP/$program.man"
  else
    fail "$program.1.gz is missing or not gzip"
  fi
done
grep -qx "usr/bin/veltrane" "$TMP/tools.list" && fail "the window is in the tools package"
grep -qx "usr/bin/veltrane-station" "$TMP/tools.list" && fail "the station window is in the tools package"

# The shell completion of veltrane-flash, loaded from the unpacked tree.
in_package tools usr/share/bash-completion/completions/veltrane-flash
in_package tools usr/share/zsh/vendor-completions/_veltrane-flash
if command -v bash >/dev/null; then
  bash -c ". '$ROOT/usr/share/bash-completion/completions/veltrane-flash'; complete -p veltrane-flash" >/dev/null ||
    fail "the bash completion does not load"
fi
if command -v zsh >/dev/null; then
  [ "$(zsh -f -c "fpath=('$ROOT/usr/share/zsh/vendor-completions' \$fpath); autoload -U compinit; compinit -u -D; print -r -- \$_comps[veltrane-flash]")" = _veltrane-flash ] ||
    fail "the zsh completion does not load"
fi

FLASH="$ROOT/usr/bin/veltrane-flash"
SIM="$ROOT/usr/bin/veltrane-sim"
run() { env -u LD_LIBRARY_PATH -u DISPLAY -u WAYLAND_DISPLAY "$@"; }

# Every long option of every --help is in the manual page, and so is every
# exit code that veltrane-flash --help lists.
option_in_page() {  # option_in_page PROGRAM WHERE OPTION
  grep -qF -- "$3" "$TMP/$1.man" || fail "$1.1 does not describe $3 (from $2)"
}
if [ -x "$FLASH" ] && [ -f "$TMP/veltrane-flash.man" ]; then
  for cmd in "" info ports scan write station records pins device-id send70 pack config; do
    help=$(run "$FLASH" ${cmd:+"$cmd"} --help 2>&1) || fail "veltrane-flash $cmd --help exited with $?"
    for opt in $(grep -oE -- '--[a-z][a-z0-9-]*' <<<"$help" | sort -u); do
      option_in_page veltrane-flash "veltrane-flash $cmd --help" "$opt"
    done
  done
  # The sections are taken whole first: grep -q on a pipe ends at its first
  # match, and under pipefail the writer's SIGPIPE would fail the check.
  commands=$(sed -n '/^\.SH COMMANDS/,/^\.SH /p' "$TMP/veltrane-flash.man")
  for cmd in info ports scan write station records pins device-id send70 pack config; do
    grep -Eq "^\.B[IR]? \"?$cmd( |\"|\$)" <<<"$commands" || fail "veltrane-flash.1 does not describe the command $cmd"
  done
  codes=$(run "$FLASH" --help | sed -n '/^Exit codes:/,$s/^ *\([0-9][0-9]*\)  .*/\1/p')
  [ -n "$codes" ] || fail "veltrane-flash --help lists no exit codes"
  statuses=$(sed -n '/^\.SH EXIT STATUS/,/^\.SH /p' "$TMP/veltrane-flash.man")
  for code in $codes; do
    grep -qx "\.B $code" <<<"$statuses" || fail "veltrane-flash.1 does not list exit code $code"
  done
fi
if [ -x "$SIM" ] && [ -f "$TMP/veltrane-sim.man" ]; then
  for opt in $(run "$SIM" --help | grep -oE -- '--[a-z][a-z0-9-]*' | sort -u); do
    option_in_page veltrane-sim "veltrane-sim --help" "$opt"
  done
  for text in "%n" ".COM" "ready in"; do
    grep -qF -- "$text" "$TMP/veltrane-sim.man" || fail "veltrane-sim.1 does not mention '$text'"
  done
fi
STATION="$ROOT/usr/bin/veltrane-station"
if [ -x "$STATION" ] && [ -f "$TMP/veltrane-station.man" ]; then
  for opt in $(run "$STATION" --help | grep -oE -- '--[a-z][a-z0-9-]*' | sort -u); do
    option_in_page veltrane-station "veltrane-station --help" "$opt"
  done
fi
if [ -f "$TMP/veltrane.man" ]; then
  for var in VELTRANE_COM_DIR VELTRANE_TRACE; do
    grep -q "^\.B $var" "$TMP/veltrane.man" || fail "veltrane.1 does not describe $var"
  done
fi
# The headless programs load no GUI library, neither directly nor through
# the libraries they load.
gui_libs="Qt6Gui|Qt6Widgets|libX11|libxcb|wayland|libGL\.|libGLX|libEGL|libOpenGL"
for exe in $(grep '^usr/bin/.' "$TMP/tools.list"); do
  if command -v readelf >/dev/null; then
    needed=$(readelf -d "$ROOT/$exe" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
    grep -Eq "$gui_libs" <<<"$needed" && fail "$exe needs a GUI library: $needed"
  fi
  if command -v ldd >/dev/null; then
    loaded=$(run ldd "$ROOT/$exe" 2>&1) || fail "ldd $exe: $loaded"
    grep -q "not found" <<<"$loaded" && fail "$exe needs a library that is not installed: $loaded"
    grep -Eq "$gui_libs" <<<"$loaded" && fail "$exe loads a GUI library: $(grep -E "$gui_libs" <<<"$loaded" | tr -s ' \t\n' ' ')"
  fi
done

in_package app usr/share/applications/veltrane.desktop
in_package app usr/share/applications/veltrane-station.desktop
in_package app usr/share/icons/hicolor/64x64/apps/veltrane.png
desktop-file-validate "$ROOT/usr/share/applications/veltrane.desktop" || fail "desktop-file-validate"
desktop-file-validate "$ROOT/usr/share/applications/veltrane-station.desktop" || fail "desktop-file-validate veltrane-station"
grep -qx "Name=Veltrane Station" "$ROOT/usr/share/applications/veltrane-station.desktop" ||
  fail "the station window's desktop entry is not named Veltrane Station"
grep -qx "Exec=veltrane-station" "$ROOT/usr/share/applications/veltrane-station.desktop" ||
  fail "the station window's desktop entry does not start veltrane-station without an image"
icon=$(sed -n 's/^Icon=//p' "$ROOT/usr/share/applications/veltrane.desktop")
[ -f "$ROOT/usr/share/icons/hicolor/64x64/apps/$icon.png" ] || fail "the desktop entry's icon '$icon' is not installed"
file -b "$ROOT/usr/share/icons/hicolor/64x64/apps/veltrane.png" | grep -q "PNG image data, 64 x 64" ||
  fail "the icon is not a 64x64 PNG"

for pkg in veltrane-tools:tools veltrane:app; do
  dir="usr/share/doc/${pkg%%:*}"
  for doc in copyright changelog.gz README.md; do in_package "${pkg##*:}" "$dir/$doc"; done
  # The README's pages and pictures beside it, so that its links hold there.
  for page in "$SRC"/docs/*.md "$SRC"/docs/*.png; do in_package "${pkg##*:}" "$dir/docs/${page##*/}"; done
done

# Dependencies.
tools_depends=$(dpkg-deb -f "$TOOLS_DEB" Depends)
app_depends=$(dpkg-deb -f "$APP_DEB" Depends)
for lib in libqt6core6 libqt6serialport6 libqt6sql6 libqt6sql6-sqlite; do
  grep -q "$lib" <<<"$tools_depends" || fail "veltrane-tools does not depend on $lib: $tools_depends"
done
# The database drivers are plugins: named by hand, each by its whole name.
for lib in libqt6sql6-sqlite libqt6sql6-psql; do
  grep -Eq "(^|, )$lib( |,|$)" <<<"$tools_depends" || fail "veltrane-tools does not depend on $lib by name: $tools_depends"
done
if grep -Eq "qt6gui|qt6widgets|libx11|libxcb|wayland|libgl1|libglx|libegl|libopengl|qt6-qpa" <<<"$tools_depends"; then
  fail "veltrane-tools depends on a GUI library: $tools_depends"
fi
for dep in "veltrane-tools (= $VERSION)" libqt6widgets6 libqt6gui6 qt6-qpa-plugins fonts-liberation fonts-dejavu-core; do
  grep -qF "$dep" <<<"$app_depends" || fail "veltrane does not depend on $dep: $app_depends"
done

# A whole write from the unpacked tree: veltrane-flash against veltrane-sim
# on a pseudo-terminal published in a temporary folder. The simulator ends
# when the write end of its standard input closes (--exit-on-eof), so it
# goes with this script on every way out, even a kill; the trap ends it too.
write_through_sim() {
  local ports="$TMP/ports" image="$TMP/sample.bin" memory="$TMP/memory.bin"
  run "$SIM" --write-image "$image" --start 1000 --end 4FFF ||
    { fail "veltrane-sim --write-image"; return; }
  mkfifo "$TMP/sim.in" || { fail "mkfifo"; return; }
  run "$SIM" --dir "$ports" --com 3 --pacing off --memory-out "$memory" --exit-on-eof \
    <"$TMP/sim.in" >"$TMP/sim.out" 2>"$TMP/sim.err" &
  sim_pid=$!
  exec 9<>"$TMP/sim.in"  # read-write: opening never blocks, whatever the simulator does
  local waited=0
  until grep -qxF "veltrane-sim: COM3 ready in $ports" "$TMP/sim.out"; do
    if ! kill -0 "$sim_pid" 2>/dev/null || [ $waited -ge 200 ]; then
      fail "veltrane-sim did not publish COM3: $(cat "$TMP/sim.out" "$TMP/sim.err")"
      exec 9>&-
      return
    fi
    sleep 0.1 9>&-
    waited=$((waited + 1))
  done

  local out rc
  out=$(run VELTRANE_COM_DIR="$ports" timeout -k 5 120 "$FLASH" write "$image" --port COM3 --quiet 2>&1 9>&-)
  rc=$?
  [ $rc -eq 0 ] || fail "veltrane-flash write exited with $rc: $out"
  grep -Eq "^COM3: Uart Update Code OK \(128 blocks, 16384 bytes in " <<<"$out" ||
    fail "veltrane-flash write printed: $out"

  exec 9>&-  # the simulator ends, writing the device memory
  local ended=0
  for _ in $(seq 100); do
    kill -0 "$sim_pid" 2>/dev/null || { ended=1; break; }
    sleep 0.1 9>&-
  done
  [ $ended -eq 1 ] || fail "veltrane-sim did not end when its input closed"
  wait "$sim_pid" 2>/dev/null
  rc=$?
  sim_pid=""
  [ $rc -eq 0 ] || fail "veltrane-sim exited with $rc: $(cat "$TMP/sim.err")"
  [ -e "$ports/COM3" ] && fail "veltrane-sim left its link COM3"
  # The slice 0x1000..0x4FFF: device address A is at file offset 36 + A,
  # after the header.
  tail -c +$((36 + 0x1000 + 1)) "$image" | head -c $((0x4000)) >"$TMP/slice.bin"
  cmp -s "$memory" "$TMP/slice.bin" ||
    fail "the device memory ($(stat -c %s "$memory" 2>/dev/null || echo no) bytes) is not the image's slice"
}
if [ -x "$FLASH" ] && [ -x "$SIM" ]; then
  write_through_sim
fi

if [ $fails -ne 0 ]; then
  echo "$fails check(s) failed"
  exit 1
fi
echo "packages ok:"
for deb in "$TOOLS_DEB" "$APP_DEB"; do echo "  $(basename "$deb") $(stat -c %s "$deb") bytes"; done
