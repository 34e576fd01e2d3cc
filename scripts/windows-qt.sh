#!/usr/bin/env bash
# Builds Qt for 64-bit Windows (and what it and the programs link with) from
# Debian's own source packages with Debian's mingw-w64, into a cache outside
# the clone:
#
#   $VELTRANE_CACHE/sqlite-3.40.1-mingw64     SQLite (sqlite3 source: its amalgamation)
#   $VELTRANE_CACHE/openssl-3.0-mingw64       OpenSSL's libraries (openssl source)
#   $VELTRANE_CACHE/libpq-15-mingw64          libpq with TLS (postgresql-15 source)
#   $VELTRANE_CACHE/qt-6.4.2-mingw64          Qt Core, Gui, Widgets, Network, Sql
#                                             (SQLite and PostgreSQL drivers), Test
#   $VELTRANE_CACHE/googletest-mingw64        GoogleTest and GoogleMock (static)
#
# VELTRANE_CACHE defaults to /var/cache/veltrane. A prefix is reused while
# its stamp (source version, compiler, flags, and the stamps of what it links
# with) matches; otherwise it is built again. Each prefix keeps the licence
# texts of its source in licenses/ and the Debian source package it was built
# from in .veltrane-source. The builds take about 35 core-minutes (Qt 28,
# OpenSSL 4, libpq 2, SQLite 1; 28 minutes on two busy cores); VT_JOBS sets
# the parallel jobs (default:
# one a core, at most 8). A second run waits for the first (a lock on
# $VELTRANE_CACHE/.lock) instead of deleting what it is building.
#
#   scripts/windows-qt.sh           build what is missing, print the prefixes
#   scripts/windows-qt.sh --check   exit 0 when every prefix is current, 1
#                                   when a build is due (builds nothing)
#
# The last line of the output is "VT_WINDOWS_PREFIX=<qt>;<googletest>;<sqlite>;<libpq>;<openssl>",
# the value cmake/mingw-w64.cmake takes.
#
# What Windows needs that Debian does not ship: QtSerialPort's source is not
# in the archive (the link has a Win32 backend of its own, link/win/), and
# Debian's qt6-base source has no copy of SQLite (Qt's system SQLite feature
# takes the one built here).
set -euo pipefail
VT_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$VT_ROOT/scripts/deps.sh"

QT_VERSION=6.4.2
SQLITE_VERSION=3.40.1
OPENSSL_SERIES=3.0
PG_MAJOR=15
CACHE="${VELTRANE_CACHE:-/var/cache/veltrane}"
QT_PREFIX="$CACHE/qt-$QT_VERSION-mingw64"
GTEST_PREFIX="$CACHE/googletest-mingw64"
SQLITE_PREFIX="$CACHE/sqlite-$SQLITE_VERSION-mingw64"
OPENSSL_PREFIX="$CACHE/openssl-$OPENSSL_SERIES-mingw64"
PQ_PREFIX="$CACHE/libpq-$PG_MAJOR-mingw64"
TOOLCHAIN="$VT_ROOT/cmake/mingw-w64.cmake"
TRIPLE=x86_64-w64-mingw32
CC_WIN="$TRIPLE-gcc-posix"
# One job a core, at most 8 (on two cores 8 jobs took 17 minutes, 2 jobs 15).
cores=$(nproc)
JOBS="${VT_JOBS:-$((cores < 8 ? cores : 8))}"

# SQLite as Debian builds it for its own packages, less what needs other
# libraries (ICU, readline).
SQLITE_FLAGS=(-O2 -DSQLITE_THREADSAFE=1 -DSQLITE_ENABLE_COLUMN_METADATA -DSQLITE_ENABLE_FTS3
              -DSQLITE_ENABLE_FTS3_PARENTHESIS -DSQLITE_ENABLE_FTS5 -DSQLITE_ENABLE_RTREE
              -DSQLITE_ENABLE_UNLOCK_NOTIFY -DSQLITE_SECURE_DELETE -DSQLITE_ENABLE_DBSTAT_VTAB
              -DSQLITE_MAX_SCHEMA_RETRY=25 -DSQLITE_MAX_VARIABLE_NUMBER=250000)
# OpenSSL's two libraries (libcrypto, libssl) only: no programs, tests,
# engines or loadable modules.
OPENSSL_FLAGS=(mingw64 "--cross-compile-prefix=$TRIPLE-" --libdir=lib shared
               no-tests no-module no-engine)
# libpq alone, with OpenSSL for TLS (sslmode=require, verify-full).
PQ_FLAGS=(--host=$TRIPLE --without-readline --without-zlib --without-icu --without-llvm
          --without-gssapi --with-ssl=openssl)

# Debian drops src/3rdparty/wintab from its source, which the tablet events
# need; the rest is what the programs do not use. PCRE2 without its JIT: a
# thread that used QRegularExpression's JIT crashes as it ends (the
# thread_local JIT stack of Qt Core is freed after mingw's thread-local
# storage is gone), and every record store closes a thread of its own. Network is plain sockets
# (no OpenSSL in Qt: TLS to a records server is libpq's own); Sql has the
# SQLite driver on the SQLite above and the PostgreSQL driver on libpq.
QT_FLAGS=(
  -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON
  -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake
  -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF
  -DFEATURE_opengl=OFF -DINPUT_opengl=no -DFEATURE_network=ON -DINPUT_openssl=no
  -DFEATURE_sql=ON -DFEATURE_sql_sqlite=ON -DFEATURE_system_sqlite=ON -DFEATURE_sql_psql=ON
  -DFEATURE_sql_odbc=OFF -DFEATURE_sql_mysql=OFF -DFEATURE_sql_oci=OFF -DFEATURE_sql_db2=OFF
  -DFEATURE_sql_ibase=OFF
  -DFEATURE_dbus=OFF -DFEATURE_printsupport=OFF -DFEATURE_xml=OFF
  -DFEATURE_concurrent=OFF -DFEATURE_tabletevent=OFF
  -DCMAKE_C_FLAGS=-DPCRE2_DISABLE_JIT
)
GTEST_FLAGS=(-DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON)

mingw_version() { $TRIPLE-g++-posix -dumpversion 2>/dev/null || echo none; }
stamp_of() { cat "$1/.veltrane-stamp" 2>/dev/null || echo none; }

sqlite_stamp() {
  printf 'sqlite3 %s\ncompiler %s %s\nflags %s\n' "$SQLITE_VERSION" "$CC_WIN" "$(mingw_version)" \
    "${SQLITE_FLAGS[*]}"
}
openssl_stamp() {
  printf 'openssl %s\ncompiler %s %s\nflags %s\n' "$OPENSSL_SERIES" "$TRIPLE-gcc" \
    "$($TRIPLE-gcc -dumpversion 2>/dev/null || echo none)" "${OPENSSL_FLAGS[*]}"
}
pq_stamp() {
  printf 'postgresql-%s libpq\ncompiler %s %s\nflags %s\nopenssl %s\n' "$PG_MAJOR" "$CC_WIN" \
    "$(mingw_version)" "${PQ_FLAGS[*]}" "$(openssl_stamp | md5sum | cut -c1-12)"
}
qt_stamp() {
  printf 'qt6-base %s\ncompiler %s-g++-posix %s\ntoolchain %s\nflags %s\nsqlite %s\nlibpq %s\n' \
    "$QT_VERSION" "$TRIPLE" "$(mingw_version)" "$(sed -n '/^set(/p' "$TOOLCHAIN" | md5sum | cut -c1-12)" \
    "${QT_FLAGS[*]}" "$(sqlite_stamp | md5sum | cut -c1-12)" "$(pq_stamp | md5sum | cut -c1-12)"
}
gtest_stamp() {
  printf 'googletest %s\ncompiler %s-g++-posix %s\nflags %s\n' \
    "$(dpkg-query -W -f='${Version}' googletest 2>/dev/null || echo none)" "$TRIPLE" "$(mingw_version)" \
    "${GTEST_FLAGS[*]}"
}
current() { [ -f "$1/.veltrane-stamp" ] && [ "$(cat "$1/.veltrane-stamp")" = "$2" ]; }
all_current() {
  current "$SQLITE_PREFIX" "$(sqlite_stamp)" && current "$OPENSSL_PREFIX" "$(openssl_stamp)" &&
    current "$PQ_PREFIX" "$(pq_stamp)" && current "$QT_PREFIX" "$(qt_stamp)" &&
    current "$GTEST_PREFIX" "$(gtest_stamp)"
}

if [ "${1:-}" = "--check" ]; then
  all_current
  exit
fi

vt_install_deps g++-mingw-w64-x86-64-posix dpkg-dev googletest tcl perl make

sudo=()
[ "$(id -u)" -ne 0 ] && sudo=(sudo)

"${sudo[@]}" mkdir -p "$CACHE"
[ -w "$CACHE" ] || "${sudo[@]}" chown "$(id -u):$(id -g)" "$CACHE"

# One build at a time in the cache: a second run (another clone's test, a
# second terminal) waits here, then finds the prefixes current.
exec 9>>"$CACHE/.lock"
if ! flock -n 9; then
  echo "Another build of the Windows libraries is running in $CACHE; waiting for it to end"
  flock 9
fi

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

# fetch_source PACKAGE WORK: Debian's source of PACKAGE, unpacked (patches
# applied) in WORK, fetched once; prints its folder. WORK/source.txt names
# the source package and its version.
fetch_source() {
  local pkg="$1" work="$2" src
  mkdir -p "$work"
  src=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name "$3*" | head -n 1)
  if [ -z "$src" ] || [ ! -f "$work/source.txt" ]; then
    add_deb_src >&2
    rm -rf "$work"
    mkdir -p "$work"
    echo "Fetching Debian's $pkg source into $work" >&2
    (cd "$work" && apt-get source -q "$pkg" >"$work/source.log" 2>&1) ||
      { tail -n 20 "$work/source.log" >&2; return 1; }
    src=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name "$3*" | head -n 1)
    [ -n "$src" ] || { echo "No $3* folder in $work after apt-get source $pkg" >&2; return 1; }
    printf '%s %s\n' "$pkg" "$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)" >"$work/source.txt"
  fi
  echo "$src"
}

# built NAME PREFIX STAMP WORK: records a finished build of PREFIX (its
# stamp and source) and tells how long it took.
built() {
  local name="$1" prefix="$2" stamp="$3" work="$4"
  cp "$work/source.txt" "$prefix/.veltrane-source"
  printf '%s\n' "$stamp" >"$prefix/.veltrane-stamp"
  echo "$name for Windows built in $((SECONDS - start)) s ($(cat "$work/source.txt"), $JOBS jobs): $prefix, $(du -sm "$prefix" | cut -f1) MB"
}
failed() { echo "The $1 build failed. The end of $2:" >&2; tail -n 30 "$2" >&2; exit 1; }

# SQLite: the amalgamation (sqlite3.c) is made from the source tree with the
# host's tools (tclsh), then compiled into sqlite3.dll.
if current "$SQLITE_PREFIX" "$(sqlite_stamp)"; then
  echo "SQLite $SQLITE_VERSION for Windows: cached in $SQLITE_PREFIX"
else
  start=$SECONDS
  work="$CACHE/sqlite-$SQLITE_VERSION-src"
  src=$(fetch_source sqlite3 "$work" sqlite3-)
  got=$(cat "$src/VERSION")
  if [ "$got" != "$SQLITE_VERSION" ]; then
    echo "The archive's sqlite3 is $got; this script builds $SQLITE_VERSION: edit SQLITE_VERSION in $0." >&2
    exit 1
  fi
  bld="$work/build" log="$work/build.log"
  rm -rf "$bld" "$SQLITE_PREFIX"
  mkdir -p "$bld" "$SQLITE_PREFIX"/{bin,lib,include,licenses}
  echo "Building SQLite $SQLITE_VERSION for Windows; log: $log"
  (
    cd "$bld" &&
      "$src/configure" --disable-tcl --disable-readline &&
      make sqlite3.c &&
      $CC_WIN "${SQLITE_FLAGS[@]}" -shared -o "$SQLITE_PREFIX/bin/sqlite3.dll" sqlite3.c \
        -Wl,--out-implib,"$SQLITE_PREFIX/lib/libsqlite3.dll.a" &&
      cp sqlite3.h sqlite3ext.h "$SQLITE_PREFIX/include/"
  ) >"$log" 2>&1 || failed SQLite "$log"
  cp "$src/LICENSE.md" "$SQLITE_PREFIX/licenses/sqlite-LICENSE.md"
  cp "$src/debian/copyright" "$SQLITE_PREFIX/licenses/sqlite-debian-copyright"
  rm -rf "$bld"
  built SQLite "$SQLITE_PREFIX" "$(sqlite_stamp)" "$work"
fi

# OpenSSL: libcrypto and libssl (DLLs and import libraries) and the headers.
if current "$OPENSSL_PREFIX" "$(openssl_stamp)"; then
  echo "OpenSSL $OPENSSL_SERIES for Windows: cached in $OPENSSL_PREFIX"
else
  start=$SECONDS
  work="$CACHE/openssl-$OPENSSL_SERIES-src"
  src=$(fetch_source openssl "$work" openssl-)
  got=$(sed -n 's/^MAJOR=\(.*\)/\1/p;s/^MINOR=\(.*\)/.\1/p' "$src/VERSION.dat" | tr -d '\n')
  if [ "$got" != "$OPENSSL_SERIES" ]; then
    echo "The archive's openssl is $got; this script builds $OPENSSL_SERIES: edit OPENSSL_SERIES in $0." >&2
    exit 1
  fi
  bld="$work/build" log="$work/build.log"
  rm -rf "$bld" "$OPENSSL_PREFIX"
  mkdir -p "$bld"
  echo "Building OpenSSL's libraries for Windows with $JOBS jobs; log: $log"
  (
    cd "$bld" &&
      "$src/Configure" "${OPENSSL_FLAGS[@]}" --prefix="$OPENSSL_PREFIX" &&
      make -j"$JOBS" build_libs &&
      make install_dev install_runtime_libs
  ) >"$log" 2>&1 || failed OpenSSL "$log"
  mkdir -p "$OPENSSL_PREFIX/licenses"
  cp "$src/LICENSE.txt" "$OPENSSL_PREFIX/licenses/openssl-LICENSE.txt"
  rm -rf "$bld"
  built OpenSSL "$OPENSSL_PREFIX" "$(openssl_stamp)" "$work"
fi

# libpq: configured for Windows with OpenSSL, and only src/interfaces/libpq
# (with the parts of src/port and src/common it takes) built.
if current "$PQ_PREFIX" "$(pq_stamp)"; then
  echo "libpq $PG_MAJOR for Windows: cached in $PQ_PREFIX"
else
  start=$SECONDS
  work="$CACHE/postgresql-$PG_MAJOR-src"
  src=$(fetch_source "postgresql-$PG_MAJOR" "$work" "postgresql-$PG_MAJOR-")
  bld="$work/build" log="$work/build.log"
  rm -rf "$bld" "$PQ_PREFIX"
  mkdir -p "$bld"
  echo "Building libpq $PG_MAJOR for Windows with $JOBS jobs; log: $log"
  (
    cd "$bld" &&
      "$src/configure" "${PQ_FLAGS[@]}" CC="$CC_WIN" --prefix="$PQ_PREFIX" \
        --with-includes="$OPENSSL_PREFIX/include" --with-libraries="$OPENSSL_PREFIX/lib" &&
      make -j"$JOBS" -C src/interfaces/libpq &&
      make -C src/interfaces/libpq install &&
      make -C src/include install
  ) >"$log" 2>&1 || failed libpq "$log"
  mkdir -p "$PQ_PREFIX/licenses"
  cp "$src/COPYRIGHT" "$PQ_PREFIX/licenses/postgresql-COPYRIGHT"
  rm -rf "$bld" "$PQ_PREFIX/lib/libpq.dll" "$PQ_PREFIX/include/postgresql"
  built libpq "$PQ_PREFIX" "$(pq_stamp)" "$work"
fi

if current "$QT_PREFIX" "$(qt_stamp)"; then
  echo "Qt $QT_VERSION for Windows: cached in $QT_PREFIX"
else
  start=$SECONDS
  work="$CACHE/qt-$QT_VERSION-src"
  # A source fetched by an older version of this script has no source.txt.
  old=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name "qt6-base*" 2>/dev/null | head -n 1 || true)
  if [ -n "$old" ] && [ ! -f "$work/source.txt" ] && [ -f "$old/debian/changelog" ]; then
    printf 'qt6-base %s\n' "$(dpkg-parsechangelog -l "$old/debian/changelog" -S Version)" >"$work/source.txt"
  fi
  src=$(fetch_source qt6-base "$work" qt6-base)
  got=$(sed -n 's/^set(QT_REPO_MODULE_VERSION "\([^"]*\)".*/\1/p' "$src/.cmake.conf")
  if [ "$got" != "$QT_VERSION" ]; then
    echo "The archive's qt6-base is $got; this script builds $QT_VERSION." >&2
    echo "Edit QT_VERSION in $0 after checking the flags against that version." >&2
    exit 1
  fi
  bld="$work/build" log="$work/build.log"
  rm -rf "$bld" "$QT_PREFIX"
  echo "Building Qt $QT_VERSION for Windows with $JOBS jobs (about 28 core-minutes); log: $log"
  {
    cmake -S "$src" -B "$bld" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
          -DCMAKE_INSTALL_PREFIX="$QT_PREFIX" "${QT_FLAGS[@]}" \
          -DSQLite3_INCLUDE_DIR="$SQLITE_PREFIX/include" \
          -DSQLite3_LIBRARY="$SQLITE_PREFIX/lib/libsqlite3.dll.a" \
          -DPostgreSQL_INCLUDE_DIR="$PQ_PREFIX/include" \
          -DPostgreSQL_LIBRARY="$PQ_PREFIX/lib/libpq.a" &&
      configured=$SECONDS &&
      cmake --build "$bld" --parallel "$JOBS" &&
      cmake --install "$bld"
  } >"$log" 2>&1 || failed Qt "$log"
  for p in qsqlite qsqlpsql; do
    [ -f "$QT_PREFIX/plugins/sqldrivers/$p.dll" ] ||
      { echo "Qt was built without its $p driver: see $bld/config.summary" >&2; exit 1; }
  done
  cp "$bld/config.summary" "$QT_PREFIX/config.summary"
  rm -rf "$bld"
  built Qt "$QT_PREFIX" "$(qt_stamp)" "$work"
  echo "  (configure $((configured - start)) s)"
fi

# Qt's licence texts, with those of the third-party code it carries (each
# qt_attribution.json names its licence file) and Debian's copyright file
# of the source; from the source kept in the cache, whenever missing.
if [ ! -f "$QT_PREFIX/licenses/.complete" ]; then
  src=$(find "$CACHE/qt-$QT_VERSION-src" -mindepth 1 -maxdepth 1 -type d -name "qt6-base*" | head -n 1)
  [ -n "$src" ] || { echo "Qt's source is gone from $CACHE/qt-$QT_VERSION-src: remove $QT_PREFIX and run again" >&2; exit 1; }
  out="$QT_PREFIX/licenses/qt"
  rm -rf "$QT_PREFIX/licenses"
  mkdir -p "$out"
  cp "$src"/LICENSES/*.txt "$out/"
  cp "$src/debian/copyright" "$out/debian-copyright"
  (cd "$src/src" &&
     find . -name qt_attribution.json | while read -r json; do
       dir=$(dirname "$json")
       mkdir -p "$out/attribution/$dir"
       cp "$json" "$out/attribution/$dir/"
       find "$dir" -maxdepth 1 -type f \( -iname '*LICENSE*' -o -iname '*LICENCE*' -o -iname 'COPYING*' \
         -o -iname 'COPYRIGHT*' \) -exec cp -t "$out/attribution/$dir/" {} +
       { grep -o '"LicenseFile" *: *"[^"]*"' "$json" || true; } | sed 's/.*: *"\(.*\)"/\1/' | tr ' ' '\n' |
         while read -r file; do
           [ -n "$file" ] && [ -f "$dir/$file" ] || continue
           mkdir -p "$out/attribution/$dir/$(dirname "$file")"
           cp "$dir/$file" "$out/attribution/$dir/$file"
         done
     done)
  touch "$QT_PREFIX/licenses/.complete"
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
  } >"$log" 2>&1 || failed GoogleTest "$log"
  gtest_stamp >"$GTEST_PREFIX/.veltrane-stamp"
  rm -rf "$bld"
  echo "GoogleTest for Windows built in $((SECONDS - start)) s: $GTEST_PREFIX"
fi

echo "VT_WINDOWS_PREFIX=$QT_PREFIX;$GTEST_PREFIX;$SQLITE_PREFIX;$PQ_PREFIX;$OPENSSL_PREFIX"
