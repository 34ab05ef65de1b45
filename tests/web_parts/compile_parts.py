#!/usr/bin/env python3
"""Compiles each part of the example web service as a host that lifts it would: alone in a clean
folder, with exactly what the README's "What to copy" list says it needs and nothing else.

Each item of the list names its part (one or more files in backticks before the colon) and says
what it needs in a sentence that begins with "Needs": the other files, in backticks, Debian's jars
of /usr/share/java after the word "jars" (`jetty9-server` for jetty9-server.jar), "the bridge's
headers" and `jni.h`. A Java part is compiled by javac with those files and a class path of those
jars only (no source path, no implicit compilation); a C++ source by the compiler with those files
and only the include folders named; a header alone in a file that includes it. Files of other
kinds (the page, the CMake file) are not compiled. Prints, for every part, the files and packages
it compiled with; exits with 1 when one did not compile or the list names a file that is not
there.

Usage: compile_parts.py --readme README.md --java-dir DIR --native-dir DIR --jars-dir DIR
           --javac JAVAC --cxx CXX --bridge-include DIR [--bridge-include DIR]...
           --jni-include DIR [--jni-include DIR]... --work DIR
"""

import argparse
import os
import re
import shutil
import subprocess
import sys

COMPILED = ('.java', '.cpp', '.h')


def parse_list(readme):
    """The items of the list: [(parts, needed files, jars, bridge headers?, jni?)]."""
    text = open(readme, encoding='utf-8').read()
    start = text.index('## What to copy')
    end = text.index('Demo-only', start)
    items = []
    for block in re.split(r'\n- ', text[start:end])[1:]:
        block = ' '.join(block.split())
        head, _, rest = block.partition(': ')
        parts = re.findall(r'`([^`]+)`', head)
        needs_at = rest.find('Needs')
        if needs_at < 0:
            raise SystemExit(f'the item of {", ".join(parts)} does not say what it needs')
        needs = rest[needs_at:]
        jars_at = needs.find('jars')
        files_text = needs if jars_at < 0 else needs[:jars_at]
        jars_text = '' if jars_at < 0 else needs[jars_at:]
        # Files by their names; `jni.h` and the libraries (`a::b`) are said in words above.
        files = [t for t in re.findall(r'`([^`]+)`', files_text)
                 if t != 'jni.h' and re.search(r'\.(java|h|cpp|js|html|css|txt)$', t)]
        jars = re.findall(r'`([^`]+)`', jars_text)
        items.append((parts, files, jars, "the bridge's headers" in needs, '`jni.h`' in needs))
    return items


def source_of(name, args):
    folder = args.java_dir if name.endswith('.java') else args.native_dir
    return os.path.join(folder, name)


def main():
    parser = argparse.ArgumentParser()
    for option in ('--readme', '--java-dir', '--native-dir', '--jars-dir', '--javac', '--cxx',
                   '--work'):
        parser.add_argument(option, required=True)
    parser.add_argument('--bridge-include', action='append', default=[])
    parser.add_argument('--jni-include', action='append', default=[])
    args = parser.parse_args()

    failures = 0
    for parts, files, jars, bridge, jni in parse_list(args.readme):
        compiled = [p for p in parts if p.endswith(COMPILED)]
        if not compiled:
            print(f'--   {", ".join(parts)}: not compiled')
            continue
        folder = os.path.join(args.work, re.sub(r'[^\w.]+', '_', compiled[0]))
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        missing = []
        for name in compiled + files:
            source = source_of(name, args)
            if not os.path.isfile(source):
                missing.append(name)
                continue
            shutil.copy(source, folder)
        if missing:
            print(f'FAIL {", ".join(parts)}: the list names {", ".join(missing)}, not there')
            failures += 1
            continue
        uses = ', '.join(files) or 'no other file'
        if jars:
            uses += '; jars ' + ', '.join(jars)
        if bridge:
            uses += "; the bridge's headers"
        if jni:
            uses += '; jni.h'
        for part in compiled:
            if part.endswith('.java'):
                java = [os.path.join(folder, f) for f in [part] + files if f.endswith('.java')]
                class_path = ':'.join(os.path.join(args.jars_dir, j + '.jar') for j in jars)
                if not class_path:
                    # An empty folder: javac's class path is then that, not the current folder.
                    class_path = os.path.join(folder, 'no-jars')
                    os.makedirs(class_path, exist_ok=True)
                command = [args.javac, '--release', '17', '-Xlint:all', '-Werror', '-implicit:none',
                           '-sourcepath', '', '-d', os.path.join(folder, 'classes'),
                           '-cp', class_path] + java
            else:
                include = ['-I', folder]
                for flag, dirs in (('-I', args.bridge_include if bridge else []),
                                   ('-I', args.jni_include if jni else [])):
                    for each in dirs:
                        include += [flag, each]
                source = os.path.join(folder, part)
                if part.endswith('.h'):
                    source = os.path.join(folder, part + '.check.cpp')
                    with open(source, 'w') as unit:
                        unit.write(f'#include "{part}"\n')
                command = [args.cxx, '-std=c++17', '-fsyntax-only', '-Wall', '-Wextra',
                           '-Wpedantic', '-Werror'] + include + [
                           '-DVELMORA_WEB_DEMO_CLASS_PATH="classes"', source]
            result = subprocess.run(command, capture_output=True, text=True)
            if result.returncode == 0:
                print(f'ok   {part}: {uses}')
            else:
                failures += 1
                print(f'FAIL {part} with {uses}:\n{result.stdout}{result.stderr}')
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
