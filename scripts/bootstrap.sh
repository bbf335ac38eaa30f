#!/usr/bin/env bash
# Installs the build and test dependencies on a Debian 12 machine (run as root).
# Safe to run again: apt-get skips what is already installed.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang-format
  libboost1.81-dev libboost-json1.81-dev
  libssl-dev libcurl4-openssl-dev libssh-dev libfmt-dev
  googletest libgtest-dev libgmock-dev
  golang-go golang-github-hashicorp-yamux-dev golang-golang-x-crypto-dev
  openssh-server openssh-client openssl ca-certificates curl
  chromium
  g++-mingw-w64-x86-64-posix wine64
)
# The page's npm packages need Node.js and npm; a machine that has them from elsewhere keeps its own.
if ! command -v npm >/dev/null; then packages+=(nodejs npm); fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "bootstrap: missing packages: ${missing[*]} (run this script as root)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
