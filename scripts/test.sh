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
  # program and the cases of it that start threads, the longest first
  runs=(
    "test_app:ProgressDisplay.*:NativeExport*"
    "test_native:*"
    "test_engine:*"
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
  # Each program's cases run as two shards, as many at once as there are
  # processors: one after another they took about four minutes of one.
  logs=build/tsan/logs
  rm -rf "$logs" && mkdir -p "$logs"
  shards=2
  run_shard() {  # program filter index
    GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$3 "build/tsan/tests/$1" --gtest_filter="$2" --gtest_brief=1 \
      >"$logs/$1.$3.log" 2>&1 || touch "$logs/$1.$3.failed"
  }
  running=0
  for r in "${runs[@]}"; do
    for ((i = 0; i < shards; ++i)); do
      if ((running >= $(nproc))); then
        wait -n
        running=$((running - 1))
      fi
      run_shard "${r%%:*}" "${r#*:}" "$i" &
      running=$((running + 1))
    done
  done
  wait
  status=0
  for r in "${runs[@]}"; do
    program="${r%%:*}"
    for ((i = 0; i < shards; ++i)); do
      echo "tsan: $program --gtest_filter=${r#*:} (shard $((i + 1)) of $shards)"
      cat "$logs/$program.$i.log"
      if [[ -e "$logs/$program.$i.failed" ]]; then
        echo "tsan: $program shard $((i + 1)) FAILED"
        status=1
      fi
    done
  done
  exit "$status"
fi

./scripts/build.sh "$kind"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
ctest --test-dir "build/$kind" --output-on-failure -j "$(nproc)"
