#!/usr/bin/env bash
# test.sh [--sanitize] -- installs what is missing, builds and runs the test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
kind=release
if [[ "${1:-}" == "--sanitize" ]]; then kind=sanitize; fi
./scripts/build.sh "$kind"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
ctest --test-dir "build/$kind" --output-on-failure -j "$(nproc)"
