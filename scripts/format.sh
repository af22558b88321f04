#!/usr/bin/env bash
# format.sh [--check] -- applies the committed .clang-format to every tracked
# C/C++ source, or with --check only reports the files it would change and
# exits 1 if there is any. The style is pinned to clang-format 14 (Debian's);
# other versions break some lines differently. CLANG_FORMAT overrides the tool.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=apply
case "${1:-}" in
  --check) mode=check ;;
  "") ;;
  *) echo "usage: format.sh [--check]" >&2; exit 2 ;;
esac

tool="${CLANG_FORMAT:-}"
if [[ -z "$tool" ]]; then
  if command -v clang-format-14 >/dev/null; then tool=clang-format-14; else tool=clang-format; fi
fi
if ! command -v "$tool" >/dev/null; then
  echo "format.sh: $tool not found (Debian package clang-format)" >&2
  exit 2
fi
version=$("$tool" --version)
if [[ "$version" != *" 14."* ]]; then
  echo "format.sh: warning: $version is not clang-format 14; line breaks may differ" >&2
fi

mapfile -d '' files < <(git ls-files -z -- '*.cpp' '*.cc' '*.c' '*.h' '*.hpp')
((${#files[@]})) || exit 0

if [[ "$mode" == apply ]]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 50 "$tool" -i --style=file
  exit 0
fi

# One run over every file: clang-format names each file that differs.
report=$(printf '%s\0' "${files[@]}" |
  xargs -0 -n 100 "$tool" --style=file --dry-run --Werror --ferror-limit=1 2>&1 >/dev/null || true)
differing=$(grep -oE '^[^:]+:[0-9]+:[0-9]+: error' <<<"$report" | cut -d: -f1 | sort -u || true)
if [[ -n "$differing" ]]; then
  while read -r f; do echo "format.sh: $f differs from the committed style" >&2; done <<<"$differing"
  echo "format.sh: run scripts/format.sh to apply it" >&2
  exit 1
fi
if grep -q 'error' <<<"$report"; then
  echo "$report" >&2
  exit 2
fi
exit 0
