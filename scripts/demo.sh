#!/usr/bin/env bash
# demo.sh [input] [decoder options...] -- installs what is missing, builds the
# release configuration and decodes one input. Without an input it makes a
# short demo input of its own under build/demo/.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh release

decoder=build/release/src/arok3d-decode
demo_dir=build/demo
mkdir -p "$demo_dir"

if [[ $# -ge 1 && "$1" != -* ]]; then
  input="$1"
  shift
else
  # A 5-second stereo 24-bit PCM WAV: 440 Hz left, 660 Hz right. (Once the
  # carrier encoder arok3d-encode is part of the build, the demo input will be
  # a native carrier stream made with it instead.)
  input="$demo_dir/demo_input.wav"
  ffmpeg -hide_banner -v error -y \
    -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=5" \
    -f lavfi -i "sine=frequency=660:sample_rate=48000:duration=5" \
    -filter_complex "[0:a][1:a]join=inputs=2:channel_layout=stereo[a]" -map "[a]" \
    -c:a pcm_s24le "$input"
  echo "demo: made $input" >&2
fi

output="$demo_dir/$(basename "${input%.*}")_decoded.wav"
set +e
"$decoder" -i "$input" -o "$output" "$@"
rc=$?
set -e
if [[ $rc -eq 0 ]]; then
  echo "demo: wrote $output" >&2
else
  echo "demo: arok3d-decode exited with code $rc" >&2
fi
exit $rc
