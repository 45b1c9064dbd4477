#!/usr/bin/python3
"""Dependency cycles among the board's modules, two ways.

A module is a source file's base name: x.h and x.cpp together.
  includes  module A depends on B when a file of A includes B's header;
  symbols   A depends on B when A's object file uses a symbol that B's
            object defines (nm over the built objects: calls and data).

It also checks that no module reads the state of a process it does not run
in: a file under jobs/<process>/ may include the state header of its own
process only (jobs/board/board_process.h, jobs/poller/poller_process.h,
jobs/archive/archive_process.h); the layers below the jobs, which run in
every process, include none; zrn_board.cpp is the board process.

Usage: module_cycles.py SOURCE_DIR [OBJECT_FILE_OR_DIR...]
Prints every cycle (a strongly connected group of two or more modules), the
graph's layers and every include of another process's state; exits 1 when
there is a cycle or such an include. Without object directories only the
includes are checked.
"""
import os
import re
import subprocess
import sys
from collections import defaultdict

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def module_of(path):
    return os.path.splitext(os.path.basename(path))[0]


def include_graph(source_dir):
    files = []
    for top, _, names in os.walk(source_dir):
        files += [os.path.join(top, n) for n in names if n.endswith(('.h', '.cpp'))]
    modules = {module_of(f) for f in files}
    graph = defaultdict(set)
    for f in files:
        with open(f, encoding='utf-8') as text:
            for inc in INCLUDE.findall(text.read()):
                dep = module_of(inc)
                if dep in modules and dep != module_of(f):
                    graph[module_of(f)].add(dep)
    for m in modules:
        graph.setdefault(m, set())
    return graph


STATE_HEADERS = {
    'jobs/board/board_process.h': 'board',
    'jobs/poller/poller_process.h': 'poller',
    'jobs/archive/archive_process.h': 'archive',
}


def process_of(rel):
    """The process a file of the board runs in; None for the lower layers."""
    parts = rel.split('/')
    if parts[0] == 'jobs' and len(parts) > 2:
        return parts[1]
    if rel == 'zrn_board.cpp':
        return 'board'
    return None


def foreign_state(source_dir):
    """(file, header) for every include of a state header of another process."""
    found = []
    for top, _, names in os.walk(source_dir):
        for n in names:
            if not n.endswith(('.h', '.cpp')):
                continue
            path = os.path.join(top, n)
            rel = os.path.relpath(path, source_dir)
            with open(path, encoding='utf-8') as text:
                for inc in INCLUDE.findall(text.read()):
                    owner = STATE_HEADERS.get(inc)
                    if owner is not None and owner != process_of(rel):
                        found.append((rel, inc))
    return sorted(found)


def report_state(found):
    print(f'process state: {len(found)} include(s) of another process\'s state')
    for rel, inc in found:
        print(f'  {rel} includes {inc}')
    return not found


def nm(obj, *flags):
    out = subprocess.run(['nm', *flags, obj], check=True, capture_output=True, text=True).stdout
    return out.splitlines()


def symbol_graph(object_paths):
    objects = [p for p in object_paths if p.endswith('.o')]
    for d in object_paths:
        for top, _, names in os.walk(d):
            objects += [os.path.join(top, n) for n in names if n.endswith('.o')]
    defined = {}
    uses = {}
    for obj in objects:
        module = module_of(module_of(obj))  # x.cpp.o -> x
        for line in nm(obj, '--defined-only', '-g'):
            parts = line.split()
            if len(parts) == 3 and parts[1] not in 'VWvwu':  # inline and template copies are everyone's
                defined[parts[2]] = module
        uses[module] = {line.split()[-1] for line in nm(obj, '-u')}
    graph = defaultdict(set)
    for module, syms in uses.items():
        graph[module] |= {defined[s] for s in syms if s in defined and defined[s] != module}
    return graph


def cycles(graph):
    """Tarjan's strongly connected components of two or more nodes."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in sorted(graph.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            group = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                group.append(w)
                if w == v:
                    break
            if len(group) > 1:
                found.append(sorted(group))

    sys.setrecursionlimit(10000)
    for v in sorted(graph):
        if v not in index:
            visit(v)
    return found


def layers(graph):
    """Longest path from the bottom: 0 for a module that depends on no other."""
    depth = {}

    def level(v, seen=()):
        if v in depth:
            return depth[v]
        if v in seen:
            return 0
        depth[v] = 1 + max((level(w, seen + (v,)) for w in graph[v]), default=-1)
        return depth[v]

    for v in graph:
        level(v)
    return depth


def report(name, graph):
    groups = cycles(graph)
    edges = sum(len(d) for d in graph.values())
    print(f'{name}: {len(graph)} modules, {edges} dependencies, {len(groups)} cycle(s)')
    for g in groups:
        print(f'  cycle of {len(g)}: ' + ' '.join(g))
    if not groups:
        by_level = defaultdict(list)
        for m, lv in layers(graph).items():
            by_level[lv].append(m)
        for lv in sorted(by_level):
            print(f'  level {lv}: ' + ' '.join(sorted(by_level[lv])))
    return not groups


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    ok = report('includes', include_graph(sys.argv[1]))
    ok = report_state(foreign_state(sys.argv[1])) and ok
    if len(sys.argv) > 2:
        ok = report('symbols', symbol_graph(sys.argv[2:])) and ok
    return 0 if ok else 1


if __name__ == '__main__':
    sys.exit(main())
