#!/usr/bin/env bash
# test.sh [--sanitize|--tsan] -- installs what is missing, builds and runs the
# test suite. --tsan builds only the test programs whose code runs threads
# (the block-parse worker, the background writer and flusher, the progress
# spinner, the library's handles on several threads and its resampling
# reader) and runs the cases that start them under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
kind=release
case "${1:-}" in
  --sanitize) kind=sanitize ;;
  --tsan) kind=tsan ;;
  "") ;;
  *) echo "usage: test.sh [--sanitize|--tsan]" >&2; exit 1 ;;
esac

if [[ "$kind" == tsan ]]; then
  # program and the cases of it that start threads
  runs=(
    "test_engine:*"
    "test_native:*"
    "test_app:ProgressDisplay.*:NativeExport*"
    "test_io:DiskFlusher*:OutputChain*:BackgroundAppender*"
    "test_api:ApiDecode.HandlesOnSeveralThreads*:ApiDecode.DestroyMidStream*:ApiDecode.BlockSizeAndSampleType*"
  )
  # The export cases run the decoder and the encoder as child processes: a
  # race there fails them through ThreadSanitizer's exit code.
  targets=(arok3d-decode arok3d-encode)
  for r in "${runs[@]}"; do targets+=("${r%%:*}"); done
  ./scripts/build.sh tsan "${targets[@]}"
  export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"
  export AROK_BIN_DIR="$PWD/build/tsan"
  status=0
  for r in "${runs[@]}"; do
    program="${r%%:*}"
    filter="${r#*:}"
    echo "tsan: $program --gtest_filter=$filter"
    "build/tsan/tests/$program" --gtest_filter="$filter" --gtest_brief=1 || status=1
  done
  exit "$status"
fi

./scripts/build.sh "$kind"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
ctest --test-dir "build/$kind" --output-on-failure -j "$(nproc)"
