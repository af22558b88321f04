#!/usr/bin/env bash
# fuzz/run.sh SECONDS [TARGET...]
# Builds every libFuzzer target with clang (ASan + UBSan) and runs each for the
# given number of seconds on its seed corpus. Fails on the first finding; the
# crashing input is left in fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
secs="${1:-60}"; shift || true
if ! command -v clang++ >/dev/null; then
  echo "fuzz: clang++ not found; skipping" >&2
  exit 0
fi
dir=build/fuzz
cmake -S . -B "$dir" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAROK_FUZZ=ON -DAROK_BUILD_TESTS=OFF -DAROK_BUILD_BENCH=OFF >/dev/null
cmake --build "$dir" --target fuzzers
targets=("$@")
if ((${#targets[@]} == 0)); then
  for f in fuzz/fuzz_*.cpp; do [[ -e "$f" ]] && targets+=("$(basename "$f" .cpp)"); done
fi
mkdir -p fuzz/artifacts
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
status=0
for t in "${targets[@]}"; do
  bin="$dir/fuzz/$t"
  [[ -x "$bin" ]] || { echo "fuzz: $t not built" >&2; status=1; continue; }
  work="fuzz/corpus-$t"; mkdir -p "$work"
  seeds=()
  [[ -d "fuzz/seeds/$t" ]] && seeds+=("fuzz/seeds/$t")
  dict=()
  [[ -f "fuzz/dict/$t.dict" ]] && dict+=("-dict=fuzz/dict/$t.dict")
  echo "fuzz: $t for ${secs}s" >&2
  if ! "$bin" "$work" "${seeds[@]}" "${dict[@]}" -max_total_time="$secs" -rss_limit_mb=2048 \
       -timeout=10 -artifact_prefix="fuzz/artifacts/$t-" -print_final_stats=1 2>"fuzz/artifacts/$t.log"; then
    echo "fuzz: $t FAILED (see fuzz/artifacts/$t.log)" >&2
    tail -40 "fuzz/artifacts/$t.log" >&2
    status=1
  else
    grep -E "stat::number_of_executed_units|cov:" "fuzz/artifacts/$t.log" | tail -2 >&2 || true
  fi
done
exit $status
