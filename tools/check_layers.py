#!/usr/bin/env python3
"""Fails when an #include in src/ reaches a folder that is not below the including one.

Usage: check_layers.py LAYERS_FILE SRC_DIR. LAYERS_FILE has one line per folder,
"folder: dep dep ...", naming the folders it links directly; what they reach is allowed too.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def read_layers(path):
    deps = {}
    with open(path) as f:
        for line in f:
            if ':' not in line:
                continue
            folder, rest = line.split(':', 1)
            deps[folder.strip()] = rest.split()
    return deps


def below(deps):
    """Each folder's allowed folders: itself and everything its deps reach."""
    reach = {}

    def visit(folder):
        if folder not in reach:
            reach[folder] = {folder}
            for dep in deps.get(folder, []):
                reach[folder] |= visit(dep)
        return reach[folder]

    for folder in deps:
        visit(folder)
    return reach


def folder_of(path, folders):
    """The longest declared folder that `path` (relative to src/) lies in."""
    best = None
    for folder in folders:
        if path.startswith(folder + '/') and (best is None or len(folder) > len(best)):
            best = folder
    return best


def main():
    layers_file, src = sys.argv[1], sys.argv[2]
    deps = read_layers(layers_file)
    reach = below(deps)
    errors = []
    for root, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith(('.h', '.cpp')):
                continue
            path = os.path.join(root, name)
            rel = os.path.relpath(path, src)
            own = folder_of(rel, deps)
            if own is None:
                errors.append(f'{path}: folder not in any layer')
                continue
            with open(path, encoding='utf-8', errors='replace') as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    target = folder_of(m.group(1), deps)
                    if target is not None and target not in reach[own]:
                        errors.append(f'{path}:{number}: {own} includes "{m.group(1)}", '
                                      f'but {target} is not below {own}')
    for e in sorted(errors):
        print(e, file=sys.stderr)
    if errors:
        print(f'[layers] {len(errors)} include(s) point up the layers', file=sys.stderr)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
