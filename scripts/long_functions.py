#!/usr/bin/env python3
"""long_functions.py [--over N] [path...] -- lists functions longer than N
lines (default 120), longest first: length, file:line, qualified name.

Function extents come from universal-ctags (its `end:` field), so the count
runs from the line that names the function to its closing brace. Lambdas are
counted as part of the function that holds them, not listed on their own.
Paths default to the tracked source folders. With --check it exits 1 when it
lists any function, for CI."""
import argparse
import subprocess
import sys

ap = argparse.ArgumentParser()
ap.add_argument('--over', type=int, default=120)
ap.add_argument('--check', action='store_true', help='exit 1 when any function is over the limit')
ap.add_argument('paths', nargs='*', default=['src', 'tools', 'bench', 'fuzz', 'tests'])
args = ap.parse_args()

files = subprocess.run(['git', 'ls-files', '--'] + args.paths, capture_output=True, text=True,
                       check=True).stdout.split()
files = [f for f in files if f.endswith(('.cpp', '.cc', '.h', '.hpp'))]
if not files:
    sys.exit(0)
try:
    tags = subprocess.run(['ctags', '--languages=C++', '--kinds-C++=f', '--fields=+neS', '--extras=+q', '-o', '-']
                          + files, capture_output=True, text=True, check=True).stdout
except (OSError, subprocess.CalledProcessError) as e:
    sys.exit(f'long_functions: universal-ctags is needed ({e})')

best = {}  # (path, line) -> name; --extras=+q adds a qualified copy of each tag, which wins
for line in tags.splitlines():
    cols = line.split('\t')
    name, path = cols[0], cols[1]
    fields = dict(c.split(':', 1) for c in cols[3:] if ':' in c)
    if name.startswith('__anon') or '__anon' in name or 'end' not in fields or 'line' not in fields:
        continue
    start, end = int(fields['line']), int(fields['end'])
    key = (path, start)
    if key not in best or len(name) > len(best[key][1]):
        best[key] = (end - start + 1, name)
rows = [(length, path, start, name) for (path, start), (length, name) in best.items()]

long_rows = sorted((r for r in rows if r[0] > args.over), key=lambda r: (-r[0], r[1], r[2]))
for length, path, start, name in long_rows:
    print(f'{length:5d}  {path}:{start}  {name}')
if args.check and long_rows:
    print(f'long_functions: {len(long_rows)} function(s) over {args.over} lines; split them at their own steps',
          file=sys.stderr)
    sys.exit(1)
