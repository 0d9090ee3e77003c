#!/usr/bin/env python3
"""Two or more trees' status commands in bench_rate.py's dash loop, block by block in one world.

bench_rate.py brings up a world for one tree; worlds started in turn differ by as much as a
small change is worth. Here the running world of bench_rate.py comes up on the first tree
(its daemons serve every tree's commands), each tree's moxcl and moxgrp are copied the same
way into a folder of the install (".blocks-N") with their page cache dropped, and inside s1
blocks of RUNS runs of /bin/true and of each tree's command take turns (the order reversed
every other round). Reported per command: the median time a run of /bin/true and of each
tree's copy, and the copy's share of /bin/true. A change in the daemons shows only between
worlds: use bench_rate.py for that.

Run as root after staging the trees, for example:
  MOX_BUILD_DIR=build/default MOX_STAGE=/tmp/after \\
      PYTHONPATH=tests/harness:tests/scenarios:bench/cl python3 bench/cl/bench_blocks.py \\
      /tmp/before /tmp/after
"""

import base64
import statistics
import sys

from mox_harness import INSTALL_PATH

from bench_rate import LOOP, running_world

RUNS = 200
ROUNDS = 8
COMMANDS = (["moxcl", "--status"], ["moxgrp", "-n", "g1"])

DROP = r'''
import os, sys
for path in sys.argv[1:]:
    fd = os.open(path, os.O_RDONLY)
    os.fsync(fd)
    os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    os.close(fd)
'''


def copy_in(c, trees):
    paths = []
    for k, tree in enumerate(trees):
        folder = f"{INSTALL_PATH}/.blocks-{k}"
        c.exec("s1", ["mkdir", "-p", folder], check=True)
        for name, *_ in COMMANDS:
            with open(f"{tree}/bin/{name}", "rb") as f:
                data = base64.b64encode(f.read()).decode()
            c.exec("s1", ["sh", "-c", f"base64 -d > {folder}/{name} && chmod 755 {folder}/{name}"],
                   input=data, check=True, timeout=120)
            paths.append(f"{folder}/{name}")
    c.exec("s1", ["python3", "-c", DROP] + paths, check=True)


def block(c, argv):
    us = int(c.exec("s1", ["sh", "-c", LOOP, "loop", str(RUNS)] + argv, check=True,
                    timeout=600).stdout)
    return us / RUNS


def main():
    trees = sys.argv[1:]
    with running_world() as c:
        copy_in(c, trees)
        for name, *args in COMMANDS:
            progs = [f"{INSTALL_PATH}/.blocks-{k}/{name}" for k in range(len(trees))]
            for k, prog in enumerate(progs):
                print(f"tree {k}: {c.exec('s1', [prog] + args).stdout!r}")
            times = {p: [] for p in ["/bin/true"] + progs}
            for rnd in range(ROUNDS):
                order = ["/bin/true"] + progs
                for prog in order if rnd % 2 == 0 else reversed(order):
                    times[prog].append(block(c, [prog] + ([] if prog == "/bin/true" else args)))
            bare = statistics.median(times["/bin/true"])
            line = f"{' '.join([name] + args)}: /bin/true {bare:.0f} us"
            for k, prog in enumerate(progs):
                t = statistics.median(times[prog])
                line += f"; tree {k} {t:.0f} us, share {bare / t:.3f}"
            print(line, flush=True)
        c.exec("s1", ["sh", "-c", f"rm -rf {INSTALL_PATH}/.blocks-*"])


if __name__ == "__main__":
    main()
