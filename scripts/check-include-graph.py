#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks the include graph between the tree's folders.

Every `#include "name"` of a source under the project's folders is resolved
to the folder that holds `name` (the includer's own folder first), and the
folder graph is checked against the layout's rules (CONTRIBUTING.md):

  - creator/ and applier/ never include each other;
  - the engine (include/, common/, files/, creator/, applier/, tree/, third_party/)
    never includes its clients (tools/, python/, tests/, bench/, fuzz/,
    examples/);
  - a library in third_party/ includes nothing of the project outside its
    own folder;
  - the graph has no cycle.

Prints each broken rule with the includes behind it and exits 1; exits 0
when every rule holds. Run from anywhere; it reads the tree it lives in.
"""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCES = ('.c', '.cc', '.cpp', '.h', '.hpp')
SKIP = {'build', '.git'}
ENGINE = ('include', 'common', 'files', 'creator', 'applier', 'tree', 'third_party')
CLIENTS = ('tools', 'python', 'tests', 'bench', 'fuzz', 'examples')
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)


def folders_and_files():
    """Maps each folder (relative to ROOT) to the source files directly in it."""
    tree = {}
    for top in sorted(os.listdir(ROOT)):
        if top in SKIP or top.startswith(('.', 'build')) or not os.path.isdir(os.path.join(ROOT, top)):
            continue
        for dirpath, dirnames, filenames in os.walk(os.path.join(ROOT, top)):
            dirnames[:] = sorted(d for d in dirnames if d not in SKIP and not d.startswith('.'))
            names = sorted(f for f in filenames if f.endswith(SOURCES))
            if names:
                tree[os.path.relpath(dirpath, ROOT)] = names
    return tree


def top_of(folder):
    return folder.split(os.sep)[0]


def build_edges(tree):
    """folder -> {included folder -> [(includer, header), ...]}."""
    holders = {}
    for folder, names in tree.items():
        for name in names:
            holders.setdefault(name, []).append(folder)
    edges = {folder: {} for folder in tree}
    for folder, names in tree.items():
        for name in names:
            with open(os.path.join(ROOT, folder, name), encoding='utf-8', errors='replace') as f:
                text = f.read()
            for header in INCLUDE.findall(text):
                base = os.path.basename(header)
                here = os.path.normpath(os.path.join(folder, os.path.dirname(header)))
                if os.path.isfile(os.path.join(ROOT, here, base)):
                    target = here
                elif base in holders:
                    target = holders[base][0]
                else:
                    continue  # generated, or a system header written with quotes
                if target != folder:
                    edges[folder].setdefault(target, []).append((os.path.join(folder, name), header))
    return edges


def find_cycle(edges):
    """A list of folders forming a cycle, or None."""
    state = {}
    stack = []

    def visit(node):
        state[node] = 1
        stack.append(node)
        for nxt in sorted(edges.get(node, {})):
            if state.get(nxt) == 1:
                return stack[stack.index(nxt):] + [nxt]
            if state.get(nxt) is None:
                found = visit(nxt)
                if found:
                    return found
        stack.pop()
        state[node] = 2
        return None

    for node in sorted(edges):
        if state.get(node) is None:
            found = visit(node)
            if found:
                return found
    return None


def main():
    tree = folders_and_files()
    edges = build_edges(tree)
    broken = []
    for folder, targets in sorted(edges.items()):
        for target, why in sorted(targets.items()):
            a, b = top_of(folder), top_of(target)
            rule = None
            if {a, b} == {'creator', 'applier'}:
                rule = 'creator and applier never include each other'
            elif a in ENGINE and b in CLIENTS:
                rule = 'the engine never includes its clients'
            elif a == 'third_party' and folder.split(os.sep)[:2] != target.split(os.sep)[:2]:
                rule = 'third_party includes nothing of the project'
            if rule:
                broken.append((rule, folder, target, why))
    for rule, folder, target, why in broken:
        print(f'{folder} -> {target}: {rule}')
        for includer, header in why:
            print(f'  {includer}: #include "{header}"')
    cycle = find_cycle(edges)
    if cycle:
        print('folder cycle: ' + ' -> '.join(cycle))
        for a, b in zip(cycle, cycle[1:]):
            includer, header = edges[a][b][0]
            print(f'  {includer}: #include "{header}"')
    if broken or cycle:
        return 1
    print(f'include graph: {len(tree)} folders, '
          f'{sum(len(t) for t in edges.values())} folder edges, acyclic, rules hold')
    return 0


if __name__ == '__main__':
    sys.exit(main())
