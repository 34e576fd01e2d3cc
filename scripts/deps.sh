#!/usr/bin/env bash
# Installs what building, testing and running need, on Debian; does nothing
# when everything is there already. Sourced by run.sh and test.sh.
#
#   vt_install_deps [package ...]   the project's packages plus the ones given
#   vt_build DIR [target ...]       configures DIR and builds the targets (all
#                                   without any)
#
# The package manager's output goes to a log file (VT_DEPS_LOG, by default
# build/deps.log); the terminal gets one line, or the log's tail on failure.

vt_install_deps() {
  local pkgs=(build-essential cmake ninja-build pkg-config
              qt6-base-dev qt6-serialport-dev libgl-dev
              libgtest-dev libgmock-dev
              libqt6sql6-sqlite libqt6sql6-psql postgresql
              xvfb xauth fonts-liberation fonts-dejavu-core
              file desktop-file-utils bash-completion zsh
              dbus-daemon at-spi2-core python3-gi gir1.2-atspi-2.0
              "$@")
  if ! command -v dpkg-query >/dev/null 2>&1 || ! command -v apt-get >/dev/null 2>&1; then
    echo "Not a Debian system: make sure the equivalents of these are installed: ${pkgs[*]}" >&2
    return 0
  fi
  local missing=()
  local p
  for p in "${pkgs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  ((${#missing[@]})) || return 0

  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
      cat >&2 <<TXT
These packages are missing: ${missing[*]}
Installing them needs root, and sudo is not available. Run (it asks for the
root password):
  su -c 'apt-get update && apt-get install -y ${missing[*]}'
then run this command again.
TXT
      return 1
    fi
    sudo=(sudo)
  fi

  local log="${VT_DEPS_LOG:-$VT_ROOT/build/deps.log}"
  mkdir -p "$(dirname "$log")"
  echo "Installing ${#missing[@]} missing package(s); the package manager writes to $log"
  echo "${missing[*]}" | fold -s -w 76 | sed 's/^/  /'

  local start=$SECONDS
  {
    echo "== $(date): apt-get update"
    "${sudo[@]}" apt-get update -q &&
      echo "== $(date): apt-get install ${missing[*]}" &&
      DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q "${missing[@]}"
  } >"$log" 2>&1 </dev/null
  local rc=$?
  if [ "$rc" -ne 0 ]; then
    echo "Installing the packages failed (exit $rc). The end of $log:" >&2
    tail -n 25 "$log" >&2
    return 1
  fi
  echo "Installed ${#missing[@]} package(s) and what they need in $((SECONDS - start)) s."
}

vt_build() {
  local dir="$1"
  shift
  local targets=()
  local t
  for t in "$@"; do targets+=(--target "$t"); done
  cmake -S "$VT_ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$dir" "${targets[@]}"
}

# The Windows build (./test.sh --windows, ./package.sh --windows): installs
# the cross tools and Wine, builds or reuses Qt for Windows (scripts/
# windows-qt.sh), builds the Linux simulator, screen grab and veltrane-flash
# (the Linux station beside the Windows one on a line's server) into ./build
# for the tests under Wine, and cross-builds into DIR.
vt_windows_build() {
  local dir="$1"
  vt_install_deps g++-mingw-w64-x86-64-posix dpkg-dev googletest tcl wine wine64 fonts-wine xdotool x11-utils nsis zip openssl
  local prefixes
  prefixes="$("$VT_ROOT/scripts/windows-qt.sh" | tee -a /dev/stderr | tail -n 1)" || return 1
  prefixes="${prefixes#VT_WINDOWS_PREFIX=}"
  vt_build "$VT_ROOT/build" veltrane-sim veltrane-grab veltrane-flash vt_tcp_relay >/dev/null || return 1
  # Release at -O2, as the Linux build: GCC's -O3 warns falsely here.
  cmake -S "$VT_ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
        -DCMAKE_TOOLCHAIN_FILE="$VT_ROOT/cmake/mingw-w64.cmake" -DVT_WINDOWS_PREFIX="$prefixes" \
        -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
        -DVELTRANE_BENCH=OFF -DVT_HOST_SIM="$VT_ROOT/build/sim/veltrane-sim" \
        -DVT_HOST_GRAB="$VT_ROOT/build/app/veltrane-grab" >/dev/null || return 1
  cmake --build "$dir" -j "${VT_JOBS:-$(nproc)}"
}

# The Windows packages of DIR's cross build (CPack: the zip and the NSIS
# installer), replacing older ones; their names and sizes are printed.
vt_windows_package() {
  local dir="$1"
  rm -f "$dir"/veltrane-*-win64.zip "$dir"/veltrane-*-win64*.exe
  (cd "$dir" && cpack >"$dir/cpack.log" 2>&1) || { tail -n 30 "$dir/cpack.log" >&2; return 1; }
  local f
  for f in "$dir"/veltrane-*-win64.zip "$dir"/veltrane-*-win64-setup.exe; do
    printf '%s  %s bytes\n' "$f" "$(stat -c %s "$f")"
  done
}

# Runs CTest in the current build folder with the given arguments, its
# result lines fitted (vt_fit_ctest). When tests fail, the end of each failed
# test's output is printed again after the summary, so that the last lines
# of a long run (all a CI page may keep) still say what went wrong.
vt_ctest() {
  local rc=0
  ctest --output-on-failure -j "$(nproc)" "$@" | vt_fit_ctest || rc=$?
  if [ "$rc" -ne 0 ] && [ -s Testing/Temporary/LastTestsFailed.log ]; then
    echo "The end of each failed test's output:"
    local name
    while IFS=: read -r _ name; do
      echo "--- $name"
      awk -v name="$name" '
        $0 ~ "^[0-9]+/[0-9]+ Test: " && substr($0, index($0, ": ") + 2) == name { take = 1; next }
        take && /^<end of output>/ { take = 0 }
        take' Testing/Temporary/LastTest.log | tail -n 12
    done <Testing/Temporary/LastTestsFailed.log
  fi
  return "$rc"
}

# Fits CTest's result lines into the terminal (100 columns when the output
# is not a terminal): the run of dots shrinks, and a name that is still too
# long loses its middle ("Cases/PinOutput.Confi~ne_cycle_before_the_tick").
# Every other line, the summary and the names of failed tests among them,
# passes unchanged.
vt_fit_ctest() {
  local width=100
  [ -t 1 ] && width=$(tput cols 2>/dev/null || echo 100)
  VT_WIDTH="$width" perl -e '
    $| = 1;
    my $w = $ENV{VT_WIDTH} || 100;
    sub fit { my ($s, $room) = @_;
      return $s if length($s) <= $room || $room < 9;
      my $left = int(($room - 1) / 2);
      return substr($s, 0, $left) . "~" . substr($s, -($room - 1 - $left));
    }
    while (<STDIN>) {
      if (/^(\s*\d+\/\d+ Test\s+#\d+: )(.+?) \.+\s*([^.\s].*?)\s*$/) {
        my ($head, $name, $tail) = ($1, $2, $3);
        $tail =~ s/\s{2,}/ /g;
        my $room = $w - length($head) - length($tail) - 2;
        $name = fit($name, $room);
        my $dots = $room - length($name);
        $_ = $head . $name . " " . ("." x ($dots > 0 ? $dots : 0)) . " " . $tail . "\n";
      } elsif (/^(\s+Start\s+\d+: )(.+?)\s*$/) {
        $_ = $1 . fit($2, $w - length($1)) . "\n";
      }
      print;
    }'
}
