#!/usr/bin/env bash
# Builds everything and runs every test through CTest.
#
#   ./test.sh [CTEST ARGS...]             the default compiler, into ./build
#   ./test.sh --sanitize [CTEST ARGS...]  clang with AddressSanitizer and
#       UndefinedBehaviorSanitizer into ./build-sanitize, the fuzz targets
#       included (CTest runs each over its seed corpus); the first report
#       ends the program that made it.
#   ./test.sh --windows [CTEST ARGS...]  the Windows programs, cross-built
#       with mingw-w64 into ./build-windows against the Qt that
#       scripts/windows-qt.sh builds once into /var/cache/veltrane, tested
#       under Wine (a prefix of the build's own) against the Linux
#       simulator, which ./build provides (see docs/windows.md).
#
# VT_JOBS sets the build's parallel jobs (default: every core).
set -euo pipefail
VT_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
. "$VT_ROOT/scripts/deps.sh"

if [ "${1:-}" = "--sanitize" ]; then
  shift
  vt_install_deps clang libclang-rt-dev
  dir="$VT_ROOT/build-sanitize"
  flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
  cmake -S "$VT_ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS="$flags" \
        -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" \
        -DVELTRANE_FUZZ=ON >/dev/null
  cmake --build "$dir" -j "${VT_JOBS:-$(nproc)}"
  # Every program the tests start (veltrane-sim, veltrane) inherits these.
  export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:strict_string_checks=1:check_initialization_order=1"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
  export LSAN_OPTIONS="suppressions=$VT_ROOT/tests/lsan.supp:print_suppressions=0"
elif [ "${1:-}" = "--windows" ]; then
  shift
  vt_install_deps g++-mingw-w64-x86-64-posix dpkg-dev googletest wine wine64 fonts-wine xdotool x11-utils
  # Qt for Windows (built once, then reused); its last line names the prefixes.
  prefixes="$("$VT_ROOT/scripts/windows-qt.sh" | tee /dev/stderr | tail -n 1)"
  prefixes="${prefixes#VT_WINDOWS_PREFIX=}"
  # The Linux simulator and screen grab that the tests under Wine use.
  vt_build "$VT_ROOT/build" veltrane-sim veltrane-grab >/dev/null
  dir="$VT_ROOT/build-windows"
  cmake -S "$VT_ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE="$VT_ROOT/cmake/mingw-w64.cmake" -DVT_WINDOWS_PREFIX="$prefixes" \
        -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
        -DVELTRANE_BENCH=OFF -DVT_HOST_SIM="$VT_ROOT/build/sim/veltrane-sim" \
        -DVT_HOST_GRAB="$VT_ROOT/build/app/veltrane-grab" >/dev/null
  cmake --build "$dir" -j "${VT_JOBS:-$(nproc)}"
  cd "$dir"
  # The figures of the transfers under Wine (wall, line and CPU time) go to
  # the log of the wine_write test.
  ctest --output-on-failure -j "$(nproc)" "$@" | vt_fit_ctest
  grep -h "under Wine" Testing/Temporary/LastTest.log 2>/dev/null | sed 's/^[0-9]*: //' || true
  exit 0
else
  vt_install_deps
  dir="$VT_ROOT/build"
  vt_build "$dir"
fi

cd "$dir"
export QT_QPA_PLATFORM=offscreen
ctest --output-on-failure -j "$(nproc)" "$@" | vt_fit_ctest
