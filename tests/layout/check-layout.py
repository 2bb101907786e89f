#!/usr/bin/env python3
"""Checks who may include whom in src/, by folder.

Includes name a header by its bare file name (each target adds its own folder to the include
path), so a name is looked up among all of src/ and the folder it lives in decides:

  core/         core only, and no Qt
  link/         (its top) core and link's top, no Qt: both sides of a link include these
  link/fronts/  core and link: the window's side of the link
  netmodule/    core, link's top and itself, no Qt
  gateway/      core, link's top and itself, no Qt
  platform/     core and itself
  app/          everything but netmodule/ and gateway/

A header name used twice in src/ would make the lookup ambiguous, so that fails too. Names not
found in src/ are system or generated headers (ui_Unit1.h, QuillboxSettings.h) and pass.

Usage: check-layout.py SRC_FOLDER
"""
import os
import re
import sys

AREAS = {
    "core": ({"core"}, False),
    "link": ({"core", "link"}, False),
    "link/fronts": ({"core", "link", "link/fronts"}, True),
    "netmodule": ({"core", "link", "netmodule"}, False),
    "gateway": ({"core", "link", "gateway"}, False),
    "platform": ({"core", "platform"}, True),
    "app": ({"core", "link", "link/fronts", "platform", "app"}, True),
}
SOURCE = re.compile(r".*\.(h|hpp|cpp|inc)$")
QUOTED = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
QT = re.compile(r"^\s*#\s*include\s+<(Q[A-Za-z]*|Qt[A-Za-z]*/[^>]*)>", re.M)


def area_of(relative):
    parts = relative.split("/")
    if parts[0] == "link" and len(parts) > 2 and parts[1] == "fronts":
        return "link/fronts"
    return parts[0] if len(parts) > 1 else None


def main(src):
    faults = []
    where = {}
    for folder, _, names in os.walk(src):
        for name in names:
            if SOURCE.match(name):
                relative = os.path.relpath(os.path.join(folder, name), src)
                where.setdefault(name, []).append(relative)
    for name, places in sorted(where.items()):
        if len(places) > 1 and not name.endswith(".cpp"):
            faults.append(f"{name} is in more than one place: {', '.join(sorted(places))}")

    for relative in sorted(r for places in where.values() for r in places):
        area = area_of(relative)
        if area not in AREAS:
            faults.append(f"{relative} is outside the known folders {sorted(AREAS)}")
            continue
        allowed, qt_allowed = AREAS[area]
        with open(os.path.join(src, relative), encoding="utf-8") as source:
            text = source.read()
        for include in QUOTED.findall(text):
            found = where.get(os.path.basename(include))
            if not found or len(found) > 1:
                continue
            target = area_of(found[0])
            if target not in allowed:
                faults.append(f"{relative} includes {include} from {target}/")
        if not qt_allowed:
            for header in QT.findall(text):
                faults.append(f"{relative} includes Qt's <{header}> (no Qt in {area}/)")

    for fault in faults:
        print(fault)
    print(f"{len(faults)} fault(s) in {sum(len(p) for p in where.values())} files")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
