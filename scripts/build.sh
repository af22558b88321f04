#!/usr/bin/env bash
# build.sh [release|sanitize] -- configures and builds one configuration.
set -euo pipefail
cd "$(dirname "$0")/.."
kind="${1:-release}"
case "$kind" in
  release)  dir=build/release; extra=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  sanitize) dir=build/sanitize; extra=(-DCMAKE_BUILD_TYPE=Debug -DAROK_SANITIZE=ON -DAROK_BUILD_BENCH=OFF) ;;
  *) echo "usage: build.sh [release|sanitize]" >&2; exit 1 ;;
esac
cmake -S . -B "$dir" -G Ninja "${extra[@]}" >/dev/null
cmake --build "$dir" -- -k 0
