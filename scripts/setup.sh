#!/usr/bin/env bash
# Installs every system package the project needs (Debian). Idempotent: it
# installs only what is missing, so it is cheap to run before every build.
set -euo pipefail

PKGS=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  ffmpeg sox flac libxml2-utils python3
  libfftw3-dev libmysofa-dev libmysofa1 libebur128-dev
  python3-numpy python3-scipy python3-matplotlib
  clang-format universal-ctags
)
if [[ "${AROK_WITH_CLANG:-0}" == 1 ]]; then
  PKGS+=(clang libclang-rt-14-dev)
fi

missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  echo "setup: installing ${missing[*]}" >&2
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
