#!/usr/bin/env bash
# Builds Qt for 64-bit Windows (and GoogleTest beside it) from Debian's own
# qt6-base source with Debian's mingw-w64, into a cache outside the clone:
#
#   $VELTRANE_CACHE/qt-6.4.2-mingw64          Qt Core, Gui, Widgets, Test (shared, Release)
#   $VELTRANE_CACHE/googletest-mingw64        GoogleTest and GoogleMock (static)
#
# VELTRANE_CACHE defaults to /var/cache/veltrane. A prefix is reused while
# its stamp (source version, compiler, flags) matches; otherwise it is built
# again. The Qt build takes about 25 core-minutes; VT_JOBS sets its parallel
# jobs (default: one a core, at most 8).
#
#   scripts/windows-qt.sh           build what is missing, print the prefixes
#   scripts/windows-qt.sh --check   exit 0 when both prefixes are current, 1
#                                   when a build is due (builds nothing)
#
# The last line of the output is "VT_WINDOWS_PREFIX=<qt>;<googletest>", the
# value cmake/mingw-w64.cmake takes.
#
# What Windows needs that Debian does not ship: QtSerialPort's source is not
# in the archive (the link has a Win32 backend of its own, link/win/), and
# the Windows Qt has no SQLite (its copy is stripped from Debian's source).
set -euo pipefail
VT_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$VT_ROOT/scripts/deps.sh"

QT_VERSION=6.4.2
CACHE="${VELTRANE_CACHE:-/var/cache/veltrane}"
QT_PREFIX="$CACHE/qt-$QT_VERSION-mingw64"
GTEST_PREFIX="$CACHE/googletest-mingw64"
TOOLCHAIN="$VT_ROOT/cmake/mingw-w64.cmake"
# One job a core, at most 8 (on two cores 8 jobs took 17 minutes, 2 jobs 15).
cores=$(nproc)
JOBS="${VT_JOBS:-$((cores < 8 ? cores : 8))}"

# Debian drops src/3rdparty/wintab from its source, which the tablet events
# need; the rest is what the programs do not use.
QT_FLAGS=(
  -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON
  -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake
  -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF
  -DFEATURE_opengl=OFF -DINPUT_opengl=no -DFEATURE_network=OFF -DFEATURE_sql=OFF
  -DFEATURE_dbus=OFF -DFEATURE_printsupport=OFF -DFEATURE_xml=OFF
  -DFEATURE_concurrent=OFF -DFEATURE_tabletevent=OFF
)
GTEST_FLAGS=(-DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON)

mingw_version() { x86_64-w64-mingw32-g++-posix -dumpversion 2>/dev/null || echo none; }

qt_stamp() {
  printf 'qt6-base %s\ncompiler x86_64-w64-mingw32-g++-posix %s\ntoolchain %s\nflags %s\n' \
    "$QT_VERSION" "$(mingw_version)" "$(sed -n '/^set(/p' "$TOOLCHAIN" | md5sum | cut -c1-12)" \
    "${QT_FLAGS[*]}"
}
gtest_stamp() {
  printf 'googletest %s\ncompiler x86_64-w64-mingw32-g++-posix %s\nflags %s\n' \
    "$(dpkg-query -W -f='${Version}' googletest 2>/dev/null || echo none)" "$(mingw_version)" \
    "${GTEST_FLAGS[*]}"
}
current() { [ -f "$1/.veltrane-stamp" ] && [ "$(cat "$1/.veltrane-stamp")" = "$2" ]; }

if [ "${1:-}" = "--check" ]; then
  current "$QT_PREFIX" "$(qt_stamp)" && current "$GTEST_PREFIX" "$(gtest_stamp)"
  exit
fi

vt_install_deps g++-mingw-w64-x86-64-posix dpkg-dev googletest

sudo=()
[ "$(id -u)" -ne 0 ] && sudo=(sudo)

# apt-get source needs a deb-src entry; one is added for every archive the
# machine installs from (the same URIs and suites), where missing.
add_deb_src() {
  if apt-cache showsrc qt6-base 2>/dev/null | grep -q '^Package: qt6-base'; then
    return 0
  fi
  local list=/etc/apt/sources.list.d/veltrane-deb-src.sources
  echo "Adding source entries for the configured archives: $list"
  {
    local f
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] && [ "$f" != "$list" ] || continue
      awk 'BEGIN { RS = ""; ORS = "\n\n" }
           /(^|\n)Types:[^\n]*(^|[ \t])deb([ \t]|\n|$)/ {
             sub(/Types:[^\n]*/, "Types: deb-src"); print }' "$f"
    done
    local l
    for l in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
      [ -f "$l" ] || continue
      sed -n 's/^[[:space:]]*deb[[:space:]]\+\(\(\[[^]]*\][[:space:]]\+\)\?\)\(.*\)$/\3/p' "$l" |
        while read -r uri suite comps; do
          printf 'Types: deb-src\nURIs: %s\nSuites: %s\nComponents: %s\n\n' "$uri" "$suite" "$comps"
        done
    done
  } | "${sudo[@]}" tee "$list" >/dev/null
  "${sudo[@]}" apt-get update -q >"$CACHE/apt-update.log" 2>&1 ||
    { tail -n 20 "$CACHE/apt-update.log" >&2; return 1; }
}

"${sudo[@]}" mkdir -p "$CACHE"
[ -w "$CACHE" ] || "${sudo[@]}" chown "$(id -u):$(id -g)" "$CACHE"

if current "$QT_PREFIX" "$(qt_stamp)"; then
  echo "Qt $QT_VERSION for Windows: cached in $QT_PREFIX"
else
  start=$SECONDS
  add_deb_src
  work="$CACHE/qt-$QT_VERSION-src"
  mkdir -p "$work"
  src=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name "qtbase*" -o -mindepth 1 -maxdepth 1 -type d -name "qt6-base*" | head -n 1)
  if [ -z "$src" ] || [ ! -f "$src/CMakeLists.txt" ]; then
    echo "Fetching Debian's qt6-base source into $work"
    (cd "$work" && apt-get source -q qt6-base >"$work/source.log" 2>&1) ||
      { tail -n 20 "$work/source.log" >&2; exit 1; }
    src=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name "qt6-base*" | head -n 1)
  fi
  got=$(sed -n 's/^set(QT_REPO_MODULE_VERSION "\([^"]*\)".*/\1/p' "$src/.cmake.conf")
  if [ "$got" != "$QT_VERSION" ]; then
    echo "The archive's qt6-base is $got; this script builds $QT_VERSION." >&2
    echo "Edit QT_VERSION in $0 after checking the flags against that version." >&2
    exit 1
  fi
  bld="$work/build"
  rm -rf "$bld" "$QT_PREFIX"
  log="$work/build.log"
  echo "Building Qt $QT_VERSION for Windows with $JOBS jobs (about 25 core-minutes); log: $log"
  {
    cmake -S "$src" -B "$bld" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
          -DCMAKE_INSTALL_PREFIX="$QT_PREFIX" "${QT_FLAGS[@]}" &&
      configured=$SECONDS &&
      cmake --build "$bld" --parallel "$JOBS" &&
      cmake --install "$bld"
  } >"$log" 2>&1 || { echo "The Qt build failed. The end of $log:" >&2; tail -n 30 "$log" >&2; exit 1; }
  qt_stamp >"$QT_PREFIX/.veltrane-stamp"
  rm -rf "$bld"
  echo "Qt $QT_VERSION for Windows built in $((SECONDS - start)) s (configure $((configured - start)) s): $QT_PREFIX, $(du -sm "$QT_PREFIX" | cut -f1) MB"
fi

if current "$GTEST_PREFIX" "$(gtest_stamp)"; then
  echo "GoogleTest for Windows: cached in $GTEST_PREFIX"
else
  start=$SECONDS
  bld="$CACHE/googletest-mingw64-build"
  rm -rf "$bld" "$GTEST_PREFIX"
  log="$CACHE/googletest-mingw64.log"
  {
    cmake -S /usr/src/googletest -B "$bld" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
          -DCMAKE_INSTALL_PREFIX="$GTEST_PREFIX" "${GTEST_FLAGS[@]}" &&
      cmake --build "$bld" --parallel "$JOBS" &&
      cmake --install "$bld"
  } >"$log" 2>&1 || { echo "The GoogleTest build failed. The end of $log:" >&2; tail -n 30 "$log" >&2; exit 1; }
  gtest_stamp >"$GTEST_PREFIX/.veltrane-stamp"
  rm -rf "$bld"
  echo "GoogleTest for Windows built in $((SECONDS - start)) s: $GTEST_PREFIX"
fi

echo "VT_WINDOWS_PREFIX=$QT_PREFIX;$GTEST_PREFIX"
