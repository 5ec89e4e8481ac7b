#!/usr/bin/env python3
"""Checks the library search paths (RUNPATH/RPATH) of every ELF program and
shared library under the given folders.

  check_runpaths.py [--installed] [--exclude DIR]... DIR...

An entry must be $ORIGIN-based or an absolute path; an empty entry (the
current directory) or a relative one lets whoever controls the directory a
program is started from supply its libraries. With --installed only
$ORIGIN-based entries are accepted: an installed file must not point back
into a build tree.
"""
import os
import re
import subprocess
import sys


def elf_kind(path):
    """'exec' or 'dyn' for an ELF program or shared object, else None."""
    try:
        with open(path, "rb") as f:
            head = f.read(18)
    except OSError:
        return None
    if len(head) < 18 or head[:4] != b"\x7fELF":
        return None
    order = "little" if head[5] == 1 else "big"
    kind = int.from_bytes(head[16:18], order)
    return {2: "exec", 3: "dyn"}.get(kind)


def search_paths(path):
    out = subprocess.run(["readelf", "-d", "-W", path], capture_output=True, text=True, check=True).stdout
    return re.findall(r"\((RUNPATH|RPATH)\)\s+Library (?:runpath|rpath): \[(.*)\]", out)


def faults(value, installed):
    found = []
    for entry in value.split(":"):
        if entry.startswith("$ORIGIN") or entry.startswith("${ORIGIN}"):
            continue
        if entry == "":
            found.append("an empty entry (the current directory)")
        elif not entry.startswith("/"):
            found.append(f"the relative entry {entry!r}")
        elif installed:
            found.append(f"the absolute entry {entry!r} in an installed file")
    return found


def main(argv):
    installed = False
    excluded = []
    roots = []
    args = iter(argv)
    for a in args:
        if a == "--installed":
            installed = True
        elif a == "--exclude":
            excluded.append(os.path.realpath(next(args)))
        else:
            roots.append(a)
    if not roots:
        print(__doc__, file=sys.stderr)
        return 2
    checked = 0
    bad = []
    for root in roots:
        for dirpath, dirnames, filenames in os.walk(root):
            dirnames[:] = [d for d in dirnames if os.path.realpath(os.path.join(dirpath, d)) not in excluded]
            for name in filenames:
                path = os.path.join(dirpath, name)
                if os.path.islink(path) or not os.path.isfile(path) or not elf_kind(path):
                    continue
                checked += 1
                for tag, value in search_paths(path):
                    for fault in faults(value, installed):
                        bad.append(f"{path}: {tag} [{value}] has {fault}")
    for line in bad:
        print(line)
    print(f"check_runpaths: {checked} ELF files checked under {', '.join(roots)}, {len(bad)} faults")
    if checked == 0:
        print("check_runpaths: no ELF file found", file=sys.stderr)
        return 1
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
