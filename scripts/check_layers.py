#!/usr/bin/env python3
"""Lists the includes under src/ that point up the layers.

Each folder of src/ is a layer, and a layer may include only its own headers
and those of the layers below it. Inside core the sub-folders are layered the
same way. The orders below are the one statement of the layering (the design
map, docs/design.md, points here): lowest first, one row a rank, and the
folders of one row are siblings, neither of which may include the other. A
folder of the table that does not exist yet is fine; a folder of src/ (or of
src/core) that the table does not name is reported, so that it gets its place.
Only quoted includes whose first component is a layer are checked; those of
the system and of generated code are not. Exits 1 when any include points up.
"""
import os
import re
import sys

LAYERS = [
    ('platform',),
    ('core',),
    ('ingest',),
    ('semantic',),
    ('store',),
    ('pipeline',),
    ('hosts', 'server'),
    ('cli',),
]

CORE_FOLDERS = [
    ('text',),
    ('json',),
    ('results',),
    ('model',),
    ('provenance',),
    ('metrics',),
    ('analysis',),
    ('trice',),
]

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def ranks(table):
    return {name: rank for rank, row in enumerate(table) for name in row}


LAYER_RANK = ranks(LAYERS)
CORE_RANK = ranks(CORE_FOLDERS)


def place(parts):
    """The (layer, core sub-folder or None) of a path relative to src/."""
    layer = parts[0]
    sub = parts[1] if layer == 'core' and len(parts) > 2 else None
    return layer, sub


def wrong_way(rank, own, target, prefix=''):
    """Why `own` may not include `target` in one table, or None."""
    if own == target or own not in rank or target not in rank:
        return None
    if rank[target] > rank[own]:
        return f'{prefix}{target} is above {prefix}{own}'
    if rank[target] == rank[own]:
        return f'{prefix}{own} and {prefix}{target} are siblings'
    return None


def unknown_folders(root):
    problems = []
    for name in sorted(os.listdir(root)):
        if os.path.isdir(os.path.join(root, name)) and name not in LAYER_RANK:
            problems.append(f'src/{name}: a folder the layer table does not name')
    core = os.path.join(root, 'core')
    if os.path.isdir(core):
        for name in sorted(os.listdir(core)):
            if os.path.isdir(os.path.join(core, name)) and name not in CORE_RANK:
                problems.append(f'src/core/{name}: a folder the core table does not name')
    return problems


def upward_includes(root):
    problems = []
    for folder, dirs, files in os.walk(root):
        dirs.sort()
        for name in sorted(files):
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, root).split(os.sep)
            if len(rel) < 2:
                continue
            layer, sub = place(rel)
            with open(path, encoding='utf-8', errors='replace') as f:
                lines = f.read().split('\n')
            for number, line in enumerate(lines, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = m.group(1).split('/')
                if len(target) < 2 or target[0] not in LAYER_RANK:
                    continue
                target_layer, target_sub = place(target)
                where = f'src/{"/".join(rel)}:{number}'
                why = wrong_way(LAYER_RANK, layer, target_layer)
                if why:
                    problems.append(f'{where}: {layer} includes {m.group(1)} ({why})')
                elif layer == 'core' and sub and target_sub:
                    why = wrong_way(CORE_RANK, sub, target_sub, 'core/')
                    if why:
                        problems.append(f'{where}: core/{sub} includes {m.group(1)} ({why})')
    return problems


def main(root):
    problems = unknown_folders(root) + upward_includes(root)
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else 'src'))
