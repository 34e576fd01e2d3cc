#!/usr/bin/env bash
# Builds everything and runs every test through CTest.
set -euo pipefail
VT_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
. "$VT_ROOT/scripts/deps.sh"
vt_install_deps
vt_build "$VT_ROOT/build"
cd "$VT_ROOT/build"
export QT_QPA_PLATFORM=offscreen
ctest --output-on-failure -j "$(nproc)" "$@"
