#!/usr/bin/env bash
# Installs what building and testing need (Debian 12, as root or with sudo).
set -euo pipefail
packages=(
  g++ clang cmake make
  libasio-dev libboost-dev libgmp-dev libsystemd-dev pkgconf
  libgtest-dev libgmock-dev libbenchmark-dev
  nodejs dbus python3-dbusmock
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
