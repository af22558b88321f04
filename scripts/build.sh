#!/usr/bin/env bash
# build.sh [release|sanitize|tsan] [target...] -- configures and builds one
# configuration: every target, or only those named.
set -euo pipefail
cd "$(dirname "$0")/.."
kind="${1:-release}"
case "$kind" in
  release)  dir=build/release; extra=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  sanitize) dir=build/sanitize; extra=(-DCMAKE_BUILD_TYPE=Debug -DAROK_SANITIZE=ON -DAROK_BUILD_BENCH=OFF) ;;
  tsan)     dir=build/tsan; extra=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DAROK_TSAN=ON -DAROK_BUILD_BENCH=OFF) ;;
  *) echo "usage: build.sh [release|sanitize|tsan] [target...]" >&2; exit 1 ;;
esac
shift || true
cmake -S . -B "$dir" -G Ninja "${extra[@]}" >/dev/null
if (($#)); then
  cmake --build "$dir" --target "$@" -- -k 0
else
  cmake --build "$dir" -- -k 0
fi
