#!/usr/bin/env python3
"""Lists file-local names that two source files of one library both define.

The layer libraries are compiled as unity builds: several .cc files of a
library share one unit, so their anonymous namespaces merge. Two files that
each define a helper of the same name then either fail to compile when a
batch happens to hold both, or, for functions with different parameter
types, silently become overloads and a call may reach the other file's
helper. The test suites are batched the same way, one binary per folder
of tests/. Aliases (`using x::y;`, `namespace a = b;`) are exempt: repeating
them is harmless. Exits 1 when any name is defined by two files.
"""
import collections
import os
import re
import sys

DEFINITION = re.compile(
    r'(?:template\s*<[^>]*>\s*)?(?:static\s+|inline\s+|constexpr\s+|const\s+)*'
    r'[\w:<>,\s\*&]+?\b(\w+)\s*(?:\(|=|\{|\[|;)')
TYPE = re.compile(r'(?:struct|class|enum class|enum)\s+(\w+)')
ALIAS = re.compile(r'^using (?:\w+::)+(\w+);', re.M)
KEYWORDS = {'if', 'for', 'while', 'return', 'operator', 'switch'}


def local_names(text):
    for block in re.finditer(r'namespace \{\n(.*?)\n\}  // namespace\n', text, re.S):
        for line in block.group(1).split('\n'):
            if not line or line[0] in ' /#}' or line.startswith(('using ', 'namespace ')):
                continue
            m = TYPE.match(line) or DEFINITION.match(line)
            if m and m.group(1) not in KEYWORDS:
                yield m.group(1)


def main(root):
    clashes = 0
    for lib in sorted(os.listdir(root)):
        owners = collections.defaultdict(set)
        aliased = collections.defaultdict(set)
        for folder, _, files in os.walk(os.path.join(root, lib)):
            for name in files:
                if name.endswith('.cc'):
                    path = os.path.join(folder, name)
                    with open(path, encoding='utf-8') as f:
                        text = f.read()
                    for local in local_names(text):
                        owners[local].add(os.path.relpath(path, root))
                    for alias in ALIAS.findall(text):
                        aliased[alias].add(os.path.relpath(path, root))
        for local, paths in sorted(owners.items()):
            if len(paths) > 1:
                clashes += 1
                print(f'{lib}: {local} is defined in {", ".join(sorted(paths))}')
            # A helper of one file and another file's `using ns::name;`
            # collide in one unit just the same.
            others = aliased.get(local, set()) - paths
            if others:
                clashes += 1
                print(f'{lib}: {local} is defined in {", ".join(sorted(paths))} '
                      f'and brought in by `using` in {", ".join(sorted(others))}')
    return 1 if clashes else 0


if __name__ == '__main__':
    roots = sys.argv[1:] or ['src']
    sys.exit(max(main(root) for root in roots))
