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
#       simulator, which ./build provides, and the installer made and
#       tried (see docs/windows.md).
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
  dir="$VT_ROOT/build-windows"
  vt_windows_build "$dir"
  # The installer, for the test that installs and uninstalls it under Wine.
  vt_windows_package "$dir" >/dev/null
  cd "$dir"
  # One wineserver for the whole run (the test prefix's services booted once).
  bash "$VT_ROOT/tests/wine/run.sh" "$dir/wine" --hold
  trap 'bash "$VT_ROOT/tests/wine/run.sh" "$dir/wine" --release' EXIT
  # The figures of the transfers under Wine (wall, line and CPU time) go to
  # the log of the wine_write test.
  vt_ctest "$@"
  grep -h "under Wine" Testing/Temporary/LastTest.log 2>/dev/null | sed 's/^[0-9]*: //' || true
  exit 0
else
  vt_install_deps
  dir="$VT_ROOT/build"
  vt_build "$dir"
fi

cd "$dir"
export QT_QPA_PLATFORM=offscreen
vt_ctest "$@"
