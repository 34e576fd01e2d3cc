#!/usr/bin/env bash
# Builds the Debian packages in ./build-package:
#   veltrane-tools_<version>_<arch>.deb  veltrane-flash, veltrane-sim
#   veltrane_<version>_<arch>.deb        the window (depends on veltrane-tools)
# Install them with: apt-get install ./build-package/veltrane*.deb
#
# Installs what it needs on Debian, builds without tests and benchmarks, with
# Debian's hardening flags, and checks the packages with lintian.
# JOBS=n limits the build to n jobs (default: every core).
set -euo pipefail
VT_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
. "$VT_ROOT/scripts/deps.sh"

# ./package.sh --windows: in ./build-windows (the cross build of ./test.sh
# --windows),
#   veltrane-<version>-win64.zip        the programs, Qt's and the compiler's
#                                       DLLs, stripped
#   veltrane-<version>-win64-setup.exe  an installer (NSIS) with Start menu
#                                       entries and an uninstaller
# and the installer tried under Wine (install, veltrane-flash, uninstall).
if [ "${1:-}" = "--windows" ]; then
  OUT="$VT_ROOT/build-windows"
  vt_windows_build "$OUT"
  echo
  vt_windows_package "$OUT"
  echo
  (cd "$OUT" && ctest -R '^wine_package$' --output-on-failure) | vt_fit_ctest
  exit 0
fi

vt_install_deps

tools=(dpkg-dev file lintian desktop-file-utils)
missing=()
for p in "${tools[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi

OUT="$VT_ROOT/build-package"
# Debian's compiler and linker flags (stack protector, fortify, relro, now);
# CMake takes the preprocessor flags with the compiler's.
eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
export CXXFLAGS="$CPPFLAGS $CXXFLAGS"
cmake -S "$VT_ROOT" -B "$OUT" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELTRANE_TESTS=OFF -DVELTRANE_BENCH=OFF >/dev/null
cmake --build "$OUT" -j "${JOBS:-$(nproc)}"

desktop-file-validate "$VT_ROOT/packaging/veltrane.desktop"
rm -f "$OUT"/*.deb
(cd "$OUT" && cpack -G DEB >/dev/null)

echo
# Errors and warnings; the remarks are printed, they do not stop the script.
remarks=$(lintian "$OUT"/*.deb 2>&1 | grep -v "running with root privileges" || true)
echo "lintian: ${remarks:-no errors or warnings}"

echo
for deb in "$OUT"/*.deb; do
  printf '%s  %s bytes\n' "$deb" "$(stat -c %s "$deb")"
  dpkg-deb -f "$deb" Depends | sed 's/^/  Depends: /'
done
echo
echo "Install with: apt-get install $OUT/veltrane*.deb"
