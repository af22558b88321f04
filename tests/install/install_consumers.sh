#!/usr/bin/env bash
# install_consumers.sh BUILD_DIR SOURCE_DIR C_COMPILER MAKE_PROGRAM
#
# Installs the build into a temporary prefix and uses it the way a library
# user does: checks the installed tree (files, SONAME, exported symbols
# against the header), builds examples/ against it through find_package
# (shared and static) and through pkg-config (shared, and --static for a
# fully static program), runs every build on a carrier made by the installed
# arok3d-encode, and compares its samples, through ffmpeg, with the installed
# arok3d-decode's output for the same input. The prefix is removed at exit.
set -euo pipefail

build=$1
source=$2
cc=$3
make_program=$4

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

work=$(mktemp -d "${TMPDIR:-/tmp}/arok3d-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >"$work/install.log" || {
  cat "$work/install.log" >&2
  fail "cmake --install"
}

# ---- The installed tree ------------------------------------------------------
static_lib=$(find "$prefix" -name libarok3d.a -print -quit)
[[ -n "$static_lib" ]] || fail "no libarok3d.a under $prefix"
libdir=$(dirname "$static_lib")
for f in bin/arok3d-decode bin/arok3d-encode include/arok3d/arok3d.h include/arok3d/arok3d_version.h; do
  [[ -f "$prefix/$f" ]] || fail "$f is not installed"
done
for f in libarok3d.so pkgconfig/arok3d.pc cmake/arok3d/arok3dConfig.cmake \
         cmake/arok3d/arok3dConfigVersion.cmake cmake/arok3d/arok3dTargets.cmake; do
  [[ -e "$libdir/$f" ]] || fail "$libdir/$f is not installed"
done

# The library's version is the headers' version; its SONAME carries the major.
major=$(sed -n 's/^#define AROK3D_VERSION_MAJOR \([0-9]*\)$/\1/p' "$prefix/include/arok3d/arok3d_version.h")
version=$(sed -n 's/^#define AROK3D_VERSION_STRING "\(.*\)"$/\1/p' "$prefix/include/arok3d/arok3d_version.h")
[[ -n "$major" && -n "$version" ]] || fail "arok3d_version.h has no version"
[[ -f "$libdir/libarok3d.so.$version" ]] || fail "no libarok3d.so.$version"
soname=$(readelf -d "$libdir/libarok3d.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[[ "$soname" == "libarok3d.so.$major" ]] || fail "SONAME is '$soname', expected libarok3d.so.$major"
[[ "$(readlink "$libdir/libarok3d.so.$major")" == "libarok3d.so.$version" ]] || fail "libarok3d.so.$major link"
pc_version=$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --modversion arok3d)
[[ "$pc_version" == "$version" ]] || fail "pkg-config says version $pc_version, the header $version"

# The shared library exports exactly the functions the header declares.
sed -n 's/^AROK3D_API [^(]*[ *]\(arok3d_[a-z0-9_]*\)(.*/\1/p' "$prefix/include/arok3d/arok3d.h" | sort >"$work/declared"
nm -D --defined-only "$libdir/libarok3d.so" | awk '{print $3}' | sed 's/@.*//' | sort >"$work/exported"
[[ $(wc -l <"$work/declared") -ge 10 ]] || fail "found too few declarations in arok3d.h"
diff -u "$work/declared" "$work/exported" >&2 || fail "exported symbols differ from the header's functions"

# The installed programs decode through the static library, not the shared one.
for program in arok3d-decode arok3d-encode; do
  ! readelf -d "$prefix/bin/$program" | grep -q "libarok3d" || fail "$program loads libarok3d at run time"
done

# ---- An input and the installed decoder's answer ------------------------------
"$prefix/bin/arok3d-encode" carrier --demo --layout 5.1_4H --carrier 5.1 --seconds 1 -o "$work/carrier.wav" \
  2>"$work/encode.log" || { cat "$work/encode.log" >&2; fail "arok3d-encode"; }
"$prefix/bin/arok3d-decode" -i "$work/carrier.wav" -o "$work/reference.wav" 2>"$work/decode.log" ||
  { cat "$work/decode.log" >&2; fail "arok3d-decode"; }

samples() { # file -> raw s32le samples on stdout
  ffmpeg -nostdin -v error -i "$1" -f s32le -c:a pcm_s32le -
}
channels() {
  ffprobe -v error -select_streams a:0 -show_entries stream=channels -of csv=p=0 "$1"
}
samples "$work/reference.wav" >"$work/reference.s32"
[[ $(stat -c %s "$work/reference.s32") -gt 0 ]] || fail "the reference decode is empty"
ref_channels=$(channels "$work/reference.wav")
[[ "$ref_channels" == 10 ]] || fail "the reference decode has $ref_channels channels, expected 10"

# check_program NAME PROGRAM [LIBRARY_PATH]: decodes the carrier, compares,
# and checks that a bad input fails cleanly and leaves no output behind.
check_program() {
  local name=$1 program=$2 lib_path=${3:-}
  local out="$work/$name.wav"
  LD_LIBRARY_PATH="$lib_path" "$program" "$work/carrier.wav" "$out" 2>"$work/$name.log" ||
    { cat "$work/$name.log" >&2; fail "$name: decoding the carrier"; }
  [[ $(channels "$out") == "$ref_channels" ]] || fail "$name: channel count differs from arok3d-decode's"
  samples "$out" >"$work/$name.s32"
  cmp -s "$work/reference.s32" "$work/$name.s32" || fail "$name: samples differ from arok3d-decode's"

  printf 'not audio at all\n' >"$work/bad.wav"
  local rc=0
  LD_LIBRARY_PATH="$lib_path" "$program" "$work/bad.wav" "$work/$name-bad.wav" 2>"$work/$name-bad.log" || rc=$?
  [[ $rc == 1 ]] || fail "$name: a bad input exits with $rc, expected 1"
  grep -q "bad.wav" "$work/$name-bad.log" || fail "$name: the error does not name the input: $(cat "$work/$name-bad.log")"
  [[ ! -e "$work/$name-bad.wav" ]] || fail "$name: a failed decode left its output behind"
  echo "ok: $name"
}

# ---- find_package ------------------------------------------------------------
cmake -S "$source/examples" -B "$work/examples" -G Ninja -DCMAKE_MAKE_PROGRAM="$make_program" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release >"$work/examples.log" 2>&1 &&
  cmake --build "$work/examples" >>"$work/examples.log" 2>&1 || { cat "$work/examples.log" >&2; fail "examples/ build"; }
readelf -d "$work/examples/decode_to_wav" | grep -q "NEEDED.*\[libarok3d.so.$major\]" ||
  fail "decode_to_wav does not load libarok3d.so.$major"
! readelf -d "$work/examples/decode_to_wav_static" | grep -q "libarok3d" ||
  fail "decode_to_wav_static loads libarok3d at run time"
# The consumer's build records the library's folder: no LD_LIBRARY_PATH needed.
check_program find_package_shared "$work/examples/decode_to_wav"
check_program find_package_static "$work/examples/decode_to_wav_static"

# ---- pkg-config --------------------------------------------------------------
export PKG_CONFIG_PATH="$libdir/pkgconfig"
# shellcheck disable=SC2046 # word splitting of the flags is intended
"$cc" -std=c99 -Wall -Wextra -Werror "$source/examples/decode_to_wav.c" -o "$work/pc_shared" \
  $(pkg-config --cflags --libs arok3d) || fail "pkg-config shared build"
# shellcheck disable=SC2046
"$cc" -std=c99 -Wall -Wextra -Werror -static "$source/examples/decode_to_wav.c" -o "$work/pc_static" \
  $(pkg-config --static --cflags --libs arok3d) 2>"$work/pc_static.log" ||
  { cat "$work/pc_static.log" >&2; fail "pkg-config --static build"; }
! readelf -d "$work/pc_static" 2>/dev/null | grep -q NEEDED || fail "the -static program loads shared libraries"
check_program pkg_config_shared "$work/pc_shared" "$libdir"
check_program pkg_config_static "$work/pc_static"

# ---- The README's example ------------------------------------------------------
# The program under "Using the library" builds as the README says and prints
# one peak per channel, each the largest magnitude in arok3d-decode's output.
sed -n '/^## Using the library/,/^## /p' "$source/README.md" | sed -n '/^```c$/,/^```$/p' | sed '1d;$d' >"$work/peak.c"
[[ -s "$work/peak.c" ]] || fail "no C example under 'Using the library' in README.md"
# shellcheck disable=SC2046
"$cc" -Wall -Wextra -Werror "$work/peak.c" $(pkg-config --cflags --libs arok3d) -o "$work/peak" ||
  fail "the README's example does not build"
LD_LIBRARY_PATH="$libdir" "$work/peak" "$work/carrier.wav" >"$work/peak.txt" 2>"$work/peak.log" ||
  { cat "$work/peak.log" >&2; fail "the README's example fails"; }
python3 - "$work/reference.s32" "$ref_channels" "$work/peak.txt" <<'PY' || fail "the README's example prints wrong peaks"
import struct, sys
data = open(sys.argv[1], "rb").read()
channels = int(sys.argv[2])
values = struct.unpack("<%di" % (len(data) // 4), data)
# ffmpeg widens 24-bit samples to the top of 32 bits.
expected = [max(abs(v >> 8) for v in values[c::channels]) for c in range(channels)]
got = [int(line.split(":")[1]) for line in open(sys.argv[3])]
if got != expected:
    print("peaks", got, "expected", expected, file=sys.stderr)
    sys.exit(1)
PY
echo "ok: README example"
