#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the test peers need.
# Safe to run twice: apt-get runs only when something is missing.
set -eu
packages=(
  build-essential cmake ninja-build pkg-config
  libssl-dev openssl libcurl4-openssl-dev liblz4-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  python3 python3-cryptography
  iproute2 util-linux procps kmod tcpdump btrfs-progs
  tinyproxy microsocks
  nodejs iputils-ping iperf3 python3-dnspython openvpn wireguard-go wireguard-tools
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "installing: ${missing[*]}"
sudo_cmd=""
[ "$(id -u)" = 0 ] || sudo_cmd="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo_cmd apt-get update -qq
$sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
