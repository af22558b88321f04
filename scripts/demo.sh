#!/usr/bin/env bash
# demo.sh [input] [decoder options...] -- installs what is missing, builds the
# release configuration and decodes one input. Without an input it first makes
# a demo input of its own: a 10-second native carrier (5.1 carrying 5.1_4H)
# written by arok3d-encode under build/demo/.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
# Only the two programs the demo runs (and the generators their data needs),
# not the tests and benchmarks: a fresh clone's first demo stays quick.
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release --target arok3d-decode arok3d-encode

decoder=build/release/src/arok3d-decode
encoder=build/release/src/arok3d-encode
demo_dir=build/demo
mkdir -p "$demo_dir"

if [[ $# -ge 1 && "$1" != -* ]]; then
  input="$1"
  shift
else
  # Tonal 5.1_4H sources hidden in a 5.1 carrier; decoding rebuilds the ten
  # channels FL FR C LFE LS RS HL HR HLS HRS.
  input="$demo_dir/demo_carrier.wav"
  "$encoder" carrier --demo --layout 5.1_4H --carrier 5.1 --seconds 10 -o "$input"
  echo "demo: made $input" >&2
fi

output="$demo_dir/$(basename "${input%.*}")_decoded.wav"
set +e
"$decoder" -i "$input" -o "$output" "$@"
rc=$?
set -e
if [[ $rc -eq 0 ]]; then
  if [[ -f "$output" ]]; then
    echo "demo: wrote $output and ${output%.*}.xml" >&2
  fi
else
  echo "demo: arok3d-decode exited with code $rc" >&2
fi
exit $rc
