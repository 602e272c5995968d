#!/usr/bin/env python3
"""Fails when a file under src/ includes a header of a higher layer (see cmake/layers.txt).

With --graph, prints instead which layer includes which, file by file, for every include that
crosses a layer boundary.
"""
import glob
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SRC = os.path.join(ROOT, "src")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def read_layers():
    layers = []
    with open(os.path.join(ROOT, "cmake", "layers.txt")) as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            name, _, names = line.partition(":")
            layers.append((name.strip(), names.split()))
    return layers


def assign(layers):
    """Maps each file under src/ (relative path) to its layer's rank; exact names win over globs."""
    owner = {}
    for exact in (True, False):
        for rank, (_, names) in enumerate(layers):
            for name in names:
                if ("*" not in name) != exact:
                    continue
                for ext in (".cpp", ".hpp"):
                    for path in glob.glob(os.path.join(SRC, name + ext)):
                        owner.setdefault(os.path.relpath(path, SRC), rank)
    return owner


def main():
    layers = read_layers()
    owner = assign(layers)
    graph = "--graph" in sys.argv
    faults = []
    files = sorted(os.path.relpath(p, SRC) for ext in ("cpp", "hpp")
                   for p in glob.glob(os.path.join(SRC, "**", "*." + ext), recursive=True))
    for rel in files:
        if rel not in owner:
            faults.append(f"src/{rel}: in no layer of cmake/layers.txt")
            continue
        with open(os.path.join(SRC, rel)) as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m or m.group(1) not in owner:
                    continue
                mine, theirs = owner[rel], owner[m.group(1)]
                if graph and mine != theirs:
                    print(f"{layers[mine][0]} -> {layers[theirs][0]}: src/{rel} includes {m.group(1)}")
                if theirs > mine:
                    faults.append(f"src/{rel}:{number}: {layers[mine][0]} includes {m.group(1)}"
                                  f" of the higher {layers[theirs][0]}")
    for fault in faults:
        print(fault, file=sys.stderr)
    return 1 if faults and not graph else 0


if __name__ == "__main__":
    sys.exit(main())
