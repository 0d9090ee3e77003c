#!/usr/bin/env python3
"""Writes cmake/static-commands.order: every function that the short commands run on their
common paths, which the linker then lays out together at the head of the program's code.

A short command touches a few hundred kilobytes of its code, spread over the whole of it;
each 64 KiB of code it first touches costs a page fault. Laid out together, that code
takes a handful of faults instead of some thirty. A function missing from the list (new
code, a path not run here) only stays where the linker would have put it anyway.

Runs each command once under callgrind (valgrind) inside s1 of the running world of
bench_rate.py and keeps the functions it entered, in the order callgrind lists them.
Run as root after building and staging the install tree, for example:
  cmake --install build/default --prefix build/default/stage
  MOX_BUILD_DIR=build/default MOX_STAGE=build/default/stage \\
      PYTHONPATH=tests/harness:tests/scenarios:bench/cl python3 bench/cl/hot_order.py
"""

import os
import re
import shutil
import sys

import bench_rate as br
from mox_harness import INSTALL_PATH

COMMANDS = [[br.CL, "--status"], [br.GRP, "-n", "g1"]]
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "cmake",
                   "static-commands.order")
# A callgrind file names a function once ("fn=(12) name") and by its number after that.
NAMED = re.compile(r"^c?fn=\((\d+)\) (\S+)$")


def functions(profile):
    names = []
    for line in profile.splitlines():
        m = NAMED.match(line)
        # Unnamed code (the loader's stubs) shows as its address.
        if m and not m.group(2).startswith("0x"):
            names.append(m.group(2))
    return names


def main():
    if shutil.which("valgrind") is None:
        sys.exit("hot_order.py: needs valgrind (apt-get install valgrind)")
    order, seen = [], set()
    with br.running_world() as c:
        for argv in COMMANDS:
            c.exec("s1", argv)  # the first run after the start writes the kept trees
            out = f"{INSTALL_PATH}/tmp/hot_order.callgrind"
            c.exec("s1", ["valgrind", "--tool=callgrind", "--demangle=no",
                          f"--callgrind-out-file={out}"] + argv, check=True, timeout=300)
            for name in functions(c.exec("s1", ["cat", out], check=True).stdout):
                if name not in seen:
                    seen.add(name)
                    order.append(name)
            c.exec("s1", ["rm", "-f", out])
    with open(OUT, "w") as f:
        f.write("\n".join(order) + "\n")
    print(f"{len(order)} functions in {os.path.normpath(OUT)}")


if __name__ == "__main__":
    main()
