#!/usr/bin/env python3
"""One command from several staged trees and /bin/true, run by turns, one run each.

bench_rate.py runs blocks of 100 of one command: the load of a shared machine drifts
between blocks by more than a step of work on the command is worth. Here the running
world of bench_rate.py (two simulated servers, the whole cluster, group g1) comes up on
the first tree, and inside s1 the command of each tree and /bin/true take turns run by
run (the order reversed every other round). Reported: each one's median wall time and
its share of /bin/true's (a start from Python costs more than one from the shell loop, so
the shares are not bench_rate.py's), its mean wall time and CPU (the kernel's account of
the child), and for every tree after the first the mean difference of its runs from the
first tree's run of the same round, with its standard error (5-10 us for 1500 rounds; a
difference under 20 us can still vary from one world to the next by more: repeat it).

Each tree's program is copied, the same way for all of them, into a folder of the first
tree's install (".interleave-N", removed after the run), and the page cache of the copies
is dropped: a fault maps as many pages as the cache was filled with, so the same program
written another way (installed, copied, in another layer) runs faster or slower by more
than most changes. Two copies of one tree come out equal within the error. All of them
read the first tree's install (settings, daemons, shared segments).

Run as root after staging the trees, for example:
  cmake --install build/default --prefix /tmp/before   (then the change, and /tmp/after)
  MOX_BUILD_DIR=build/default MOX_STAGE=/tmp/before \\
      PYTHONPATH=tests/harness:tests/scenarios python3 bench/cl/bench_interleave.py \\
      1500 "moxgrp -n g1" /tmp/before /tmp/after
"""

import os
import shutil
import sys

from mox_harness import INSTALL_PATH

from bench_rate import running_world

# Inside s1: argv[1] runs, argv[2] the command's arguments, then the programs.
LOOP = r'''
import os, statistics as st, sys, time
n, args, progs = int(sys.argv[1]), sys.argv[2].split(), sys.argv[3:]
null = os.open("/dev/null", os.O_WRONLY)
actions = [(os.POSIX_SPAWN_DUP2, null, 1), (os.POSIX_SPAWN_DUP2, null, 2)]
def run(p):
    argv = [p] if p == "/bin/true" else [p] + args
    start = time.perf_counter()
    pid = os.posix_spawn(p, argv, os.environ, file_actions=actions)
    _, _, ru = os.wait4(pid, 0)
    return time.perf_counter() - start, ru.ru_utime + ru.ru_stime
for p in progs * 20:
    run(p)
runs = {p: [] for p in progs}
for i in range(n):
    for p in progs if i % 2 == 0 else progs[::-1]:
        runs[p].append(run(p))
bare = st.median(w for w, _ in runs["/bin/true"])
first = runs[progs[1]]
for p in progs:
    wall = [w for w, _ in runs[p]]
    line = (f"{p}: median {st.median(wall) * 1e3:.3f} ms, share {bare / st.median(wall):.3f}; "
            f"mean {st.mean(wall) * 1e3:.3f} ms, CPU {st.mean(c for _, c in runs[p]) * 1e3:.3f} ms")
    if p not in (progs[0], progs[1]):
        for k, name in ((0, "run"), (1, "CPU")):
            d = [x[k] - y[k] for x, y in zip(runs[p], first)]
            line += (f"; {name} {st.mean(d) * 1e6:+.1f} us "
                     f"+- {st.stdev(d) / len(d) ** 0.5 * 1e6:.1f} from the first tree")
    print(line, flush=True)
'''


def drop_cache(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


def main():
    runs, command, trees = int(sys.argv[1]), sys.argv[2].split(), sys.argv[3:]
    stage = os.environ["MOX_STAGE"]
    copies = [f".interleave-{i}" for i in range(len(trees))]
    try:
        for tree, copy in zip(trees, copies):
            folder = os.path.join(stage, copy)
            shutil.rmtree(folder, ignore_errors=True)
            os.makedirs(folder)
            shutil.copy2(os.path.join(tree, "bin", command[0]), folder)
        os.sync()
        for copy in copies:
            drop_cache(os.path.join(stage, copy, command[0]))
        progs = ["/bin/true"] + [f"{INSTALL_PATH}/{copy}/{command[0]}" for copy in copies]
        with running_world() as c:
            out = c.exec("s1", ["python3", "-c", LOOP, str(runs), " ".join(command[1:])] +
                         progs, check=True, timeout=3600)
            print(f"{' '.join(command)}, {runs} runs each by turns; trees in order: "
                  f"{', '.join(trees)}", flush=True)
            print(out.stdout, end="")
    finally:
        for copy in copies:
            shutil.rmtree(os.path.join(stage, copy), ignore_errors=True)


if __name__ == "__main__":
    main()
