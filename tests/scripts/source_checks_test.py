#!/usr/bin/env python3
"""The source checks CI runs: scripts/check_layers.py must name every include
that reaches up or sideways and pass one that reaches down, and
scripts/long_functions.py --check must fail exactly when a function runs past
the limit. Each case builds a small tree in a temporary folder."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'scripts')


def write(root, rel, text):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'w') as f:
        f.write(text)


def run(script, *args, cwd=None):
    return subprocess.run([sys.executable, os.path.join(SCRIPTS, script), *args], capture_output=True, text=True,
                          cwd=cwd)


class CheckLayers(unittest.TestCase):
    # (file, its includes, the offending includes the checker must name)
    CASES = [
        ('src/codec/awc/a.cpp', ['app/options.h'], ['app/options.h']),
        ('src/engine/b.h', ['native/native_decoder.h', 'layout/layouts.h'], ['native/native_decoder.h']),
        ('src/binaural/c.cpp', ['engine/engine_config.h'], ['engine/engine_config.h']),  # same layer
        ('src/codec/decode/d.cpp', ['encode/awc/awc_encoder.h', 'codec/awc/awc_decoder.h'],
         ['encode/awc/awc_encoder.h']),
        ('src/app/e.cpp', ['codec/decode/codec_decoder.h', 'native/native_decoder.h', 'base/status.h'], []),
        ('src/encode/cli/f.cpp', ['encode/awc/awc_encoder.h', 'native/carrier_scan.h'], []),
        ('src/api/g.cpp', ['arok3d/arok3d.h', 'app/run.h'], []),
        ('src/io/h.cpp', ['io/pcm_writer.h', 'widgets/knob.h'], ['widgets/knob.h']),  # unknown folder
    ]

    def test_each_include_judged_by_layer(self):
        for rel, includes, bad in self.CASES:
            with self.subTest(file=rel), tempfile.TemporaryDirectory() as root:
                write(root, rel, ''.join(f'#include "{i}"\n' for i in includes))
                r = run('check_layers.py', '--root', root)
                named = [i for i in includes if f'"{i}"' in r.stdout]
                self.assertEqual(named, bad, r.stdout + r.stderr)
                self.assertEqual(r.returncode, 1 if bad else 0, r.stdout + r.stderr)

    def test_folder_without_layer_is_refused(self):
        with tempfile.TemporaryDirectory() as root:
            write(root, 'src/widgets/w.cpp', '#include "base/status.h"\n')
            r = run('check_layers.py', '--root', root)
            self.assertEqual(r.returncode, 1)
            self.assertIn('src/widgets/w.cpp', r.stdout)

    def test_this_tree_is_clean(self):
        r = run('check_layers.py')
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)


@unittest.skipUnless(shutil.which('ctags') and shutil.which('git'), 'needs universal-ctags and git')
class LongFunctionsCheck(unittest.TestCase):
    @staticmethod
    def function(name, lines):
        body = ''.join(f'  x += {i};\n' for i in range(lines - 4))
        return f'int {name}(int x) {{\n  // body\n{body}  return x;\n}}\n'

    def test_fails_only_past_the_limit(self):
        # (body lines of the longest function, limit, listed, exit status)
        for lines, limit, listed, status in [(120, 120, False, 0), (121, 120, True, 1), (40, 30, True, 1)]:
            with self.subTest(lines=lines, limit=limit), tempfile.TemporaryDirectory() as root:
                write(root, 'src/a.cpp', self.function('short_one', 10) + self.function('long_one', lines))
                subprocess.run(['git', 'init', '-q'], cwd=root, check=True)
                subprocess.run(['git', 'add', '-A'], cwd=root, check=True)
                r = run('long_functions.py', '--check', '--over', str(limit), 'src', cwd=root)
                self.assertEqual(r.returncode, status, r.stdout + r.stderr)
                self.assertEqual('long_one' in r.stdout, listed, r.stdout)
                self.assertNotIn('short_one', r.stdout)
                if listed:
                    self.assertIn(f'{lines}  src/a.cpp:', r.stdout)


if __name__ == '__main__':
    unittest.main()
