#!/usr/bin/env bash
# Installs what building, testing and running need, on Debian; does nothing
# when everything is there already. Sourced by run.sh and test.sh.
# Extra package names given as arguments are installed too.
vt_install_deps() {
  local pkgs=(build-essential cmake ninja-build pkg-config
              qt6-base-dev qt6-serialport-dev libgl-dev
              libgtest-dev libgmock-dev
              xvfb xauth fonts-liberation "$@")
  local missing=()
  for p in "${pkgs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
  fi
}

vt_build() {
  local dir="$1"
  cmake -S "$VT_ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$dir" -j "$(nproc)"
}
