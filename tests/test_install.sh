#!/usr/bin/env bash
# The Debian packages built from this build tree, unpacked and tried:
#   test_install.sh BUILD_DIR VERSION PROGRAM...
# Builds the packages with cpack into a temporary folder, unpacks them with
# dpkg-deb -x, and checks what an installed system relies on: the programs
# (stripped, answering --version with no display and no library path), the
# desktop entry (valid) and its icon, the manual pages, the documents, and
# the dependencies (the tools package free of any GUI library, the window's
# package naming the tools, the platform plugins and the fonts).
# Exits 77 (skipped) when the packaging tools are missing.
set -uo pipefail
BUILD=$1
VERSION=$2
shift 2
PROGRAMS=("$@")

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
trap 'rm -rf "$TMP"' EXIT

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
    veltrane) list=app ;;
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
    for section in "EXIT STATUS" "COM PORT NAMES\|PERMISSIONS"; do
      gzip -dc "$page" | grep -q "^\.SH \($section\)" || fail "$program.1 has no section $section"
    done
    gzip -dc "$page" | grep -q "$VERSION" || fail "$program.1 does not name version $VERSION"
  else
    fail "$program.1.gz is missing or not gzip"
  fi
done
grep -qx "usr/bin/veltrane" "$TMP/tools.list" && fail "the window is in the tools package"
# The headless programs load no GUI library.
if command -v readelf >/dev/null; then
  for exe in $(grep '^usr/bin/.' "$TMP/tools.list"); do
    needed=$(readelf -d "$ROOT/$exe" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
    if grep -Eq "Qt6Gui|Qt6Widgets|libX11|libxcb|wayland|libGL\.|libGLX|libEGL|libOpenGL" <<<"$needed"; then
      fail "$exe needs a GUI library: $needed"
    fi
  done
fi

in_package app usr/share/applications/veltrane.desktop
in_package app usr/share/icons/hicolor/64x64/apps/veltrane.png
desktop-file-validate "$ROOT/usr/share/applications/veltrane.desktop" || fail "desktop-file-validate"
icon=$(sed -n 's/^Icon=//p' "$ROOT/usr/share/applications/veltrane.desktop")
[ -f "$ROOT/usr/share/icons/hicolor/64x64/apps/$icon.png" ] || fail "the desktop entry's icon '$icon' is not installed"
file -b "$ROOT/usr/share/icons/hicolor/64x64/apps/veltrane.png" | grep -q "PNG image data, 64 x 64" ||
  fail "the icon is not a 64x64 PNG"

for pkg in veltrane-tools:tools veltrane:app; do
  dir="usr/share/doc/${pkg%%:*}"
  for doc in copyright changelog.gz README.md; do in_package "${pkg##*:}" "$dir/$doc"; done
done

# Dependencies.
tools_depends=$(dpkg-deb -f "$TOOLS_DEB" Depends)
app_depends=$(dpkg-deb -f "$APP_DEB" Depends)
if [[ " ${PROGRAMS[*]} " == *" veltrane-flash "* ]]; then
  for lib in libqt6core6 libqt6serialport6; do
    grep -q "$lib" <<<"$tools_depends" || fail "veltrane-tools does not depend on $lib: $tools_depends"
  done
fi
if grep -Eq "qt6gui|qt6widgets|libx11|libxcb|wayland|libgl1|libglx|libegl|libopengl|qt6-qpa" <<<"$tools_depends"; then
  fail "veltrane-tools depends on a GUI library: $tools_depends"
fi
for dep in "veltrane-tools (= $VERSION)" libqt6widgets6 libqt6gui6 qt6-qpa-plugins fonts-liberation fonts-dejavu-core; do
  grep -qF "$dep" <<<"$app_depends" || fail "veltrane does not depend on $dep: $app_depends"
done

if [ $fails -ne 0 ]; then
  echo "$fails check(s) failed"
  exit 1
fi
echo "packages ok:"
for deb in "$TOOLS_DEB" "$APP_DEB"; do echo "  $(basename "$deb") $(stat -c %s "$deb") bytes"; done
