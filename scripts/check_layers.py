#!/usr/bin/env python3
"""check_layers.py [--root DIR] -- checks that every source under src/
includes only headers of its own folder or of a lower layer, and that only
the encoders include encoder headers. Prints one line per offending include
(file:line: folder includes folder) and exits 1 if there is any.

A folder is src/<name>, or src/codec/<name> and src/encode/<name> for the
codec's and the encoders' subsystems. The layers, lowest first, are below; a
folder may include its own headers and those of any folder on a lower line,
never one on its own line or above. A folder the table does not know is an
error too, so that a new one is placed deliberately.

--root names the tree holding src/ (default: this repository); every .h and
.cpp file under it is read, tracked or not."""
import argparse
import os
import re
import sys

LAYERS = [
    # The public interface header (include/arok3d) includes nothing of src/.
    ['base', 'data', 'arok3d'],
    ['layout', 'codec/bitstream'],
    # The engine parses and renders carrier blocks by itself: it never
    # depends on the native decoder that drives it.
    ['binaural', 'engine', 'codec/ldc', 'codec/lfe', 'codec/sasc', 'encode/bitstream', 'encode/carrier',
     'encode/container'],
    ['io', 'codec/awc', 'encode/ldc', 'encode/lfe', 'encode/sasc'],
    ['native', 'codec/container', 'encode/awc'],
    ['codec/decode', 'encode/cli'],
    ['app'],
    # The command-line program's entry point and what only it links, and
    # the library: neither includes the other.
    ['api', 'program'],
]
RANK = {name: i for i, layer in enumerate(LAYERS) for name in layer}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def folder(path):
    """The folder of a path relative to src/ (or of an include path)."""
    parts = path.split('/')
    if len(parts) < 2:
        return None
    if parts[0] in ('codec', 'encode') and len(parts) > 2:
        return parts[0] + '/' + parts[1]
    return parts[0]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--root', default=os.path.join(os.path.dirname(os.path.abspath(__file__)), '..'))
    args = ap.parse_args()
    src = os.path.join(args.root, 'src')
    if not os.path.isdir(src):
        sys.exit(f'check_layers: no src folder under {args.root}')

    problems = []
    for dirpath, _, names in os.walk(src):
        for name in sorted(names):
            if not name.endswith(('.h', '.cpp')):
                continue
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, src).replace(os.sep, '/')
            own = folder(rel)
            if own is None:
                continue
            with open(path, encoding='utf-8', errors='replace') as f:
                text = f.read()
            if own not in RANK:
                problems.append(f'src/{rel}: folder {own} has no layer in scripts/check_layers.py')
                continue
            for m in INCLUDE.finditer(text):
                target = folder(m.group(1))
                if target is None or target == own:
                    continue
                line = text.count('\n', 0, m.start()) + 1
                where = f'src/{rel}:{line}: {own} includes "{m.group(1)}"'
                if target not in RANK:
                    problems.append(f'{where}, a folder with no layer')
                elif not own.startswith('encode/') and target.startswith('encode/'):
                    problems.append(f'{where}: only the encoders use encoder headers')
                elif RANK[target] >= RANK[own]:
                    problems.append(f'{where} from the same or a higher layer')
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main())
