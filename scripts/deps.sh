#!/usr/bin/env bash
# Installs the Debian packages the project needs to build, test and run with simulated writers.
# Idempotent: only missing packages are installed. Uses sudo when not root.
set -euo pipefail

packages=(
  build-essential cmake pkg-config g++ clang libclang-rt-14-dev
  libgtest-dev libgmock-dev
  libssl-dev libcrypt-dev libpam0g-dev zlib1g-dev openssl
  wodim genisoimage growisofs dvd+rw-tools cdrdao sox mpg123 vorbis-tools lame
  python3 python3-jsonschema procps file netcat-openbsd xorriso
  prometheus
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

run() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
run apt-get update -qq
run apt-get install -y -qq --no-install-recommends "${missing[@]}"
