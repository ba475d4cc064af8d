#!/usr/bin/env python3
"""Fails when a unit of the Python module uses pybind11 without the module's
casters of numbers (src/python/PyNumberCasters.h).

A unit that forgets them still compiles: pybind11's own casters then read its
numbers, under the same symbols as the module's, and which one a call gets
depends on link order (numpy.float32(2.5) taken or refused as an int).

Usage: check-number-casters.py BUILD_DIR   (reads BUILD_DIR/compile_commands.json)
"""
import json
import os
import shlex
import subprocess
import sys

CASTERS = os.path.join("python", "PyNumberCasters.h")


def module_units(build_dir):
    with open(os.path.join(build_dir, "compile_commands.json"), encoding="utf-8") as f:
        entries = json.load(f)
    return [e for e in entries
            if os.path.join("src", "python", "") in e["file"]
            and "_pyvostrinelite_cppwrappers" in e.get("output", e["command"])]


def included_headers(entry):
    """The headers the unit includes, by the compiler's own dependency list."""
    args = shlex.split(entry["command"])
    kept, skip = [], False
    for arg in args:
        if skip:
            skip = False
        elif arg in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
        elif arg not in ("-c", "-MD", "-MMD"):
            kept.append(arg)
    out = subprocess.run(kept + ["-M", "-MF", "/dev/stdout"], cwd=entry["directory"],
                         check=True, capture_output=True, text=True).stdout
    return out.replace("\\\n", " ").split()[1:]


def main():
    units = module_units(sys.argv[1])
    if not units:
        print("no unit of the module in compile_commands.json")
        return 1
    missing = []
    for entry in units:
        headers = included_headers(entry)
        if any("/pybind11/" in h for h in headers) and not any(h.endswith(CASTERS) for h in headers):
            missing.append(entry["file"])
    for unit in missing:
        print(f"{unit} uses pybind11 without {CASTERS}: include it through its first header")
    print(f"{len(units) - len(missing)} of {len(units)} units of the module see the casters of numbers")
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
