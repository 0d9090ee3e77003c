#!/usr/bin/env python3
"""One command from several staged trees and /bin/true, run by turns, one run each.

bench_rate.py runs blocks of 100 of one command: the load of a shared machine drifts
between blocks by more than a step of work on the command is worth. Here the running
world of bench_rate.py (two simulated servers, the whole cluster, group g1) comes up on
the first tree, and inside s1 the command of each tree and /bin/true take turns run by
run (the order reversed every other round); reported: each one's median wall time and
its share of /bin/true's (a start from Python costs more than one from the shell loop, so
the shares are not bench_rate.py's). Each tree's program is run from its host path, so
all of them read the first tree's install (settings, daemons, shared segments).

Run as root after staging the trees, for example:
  cmake --install build/default --prefix /tmp/before   (then the change, and /tmp/after)
  MOX_BUILD_DIR=build/default MOX_STAGE=/tmp/before \\
      PYTHONPATH=tests/harness:tests/scenarios python3 bench/cl/bench_interleave.py \\
      600 "moxgrp -n g1" /tmp/before /tmp/after
"""

import sys

from bench_rate import running_world

# Inside s1: argv[1] runs, argv[2] the command's arguments, then the programs.
LOOP = r'''
import os, statistics, sys, time
n, args, progs = int(sys.argv[1]), sys.argv[2].split(), sys.argv[3:]
null = os.open("/dev/null", os.O_WRONLY)
times = {p: [] for p in progs}
for i in range(n):
    for p in progs if i % 2 == 0 else progs[::-1]:
        argv = [p] if p == "/bin/true" else [p] + args
        start = time.perf_counter()
        pid = os.posix_spawn(p, argv, os.environ,
                             file_actions=[(os.POSIX_SPAWN_DUP2, null, 1),
                                           (os.POSIX_SPAWN_DUP2, null, 2)])
        os.waitpid(pid, 0)
        times[p].append(time.perf_counter() - start)
bare = statistics.median(times["/bin/true"])
for p in progs:
    m = statistics.median(times[p])
    print(f"{p}: median {m * 1e3:.3f} ms, share {bare / m:.3f}")
'''


def main():
    runs, command, trees = int(sys.argv[1]), sys.argv[2].split(), sys.argv[3:]
    progs = ["/bin/true"] + [f"{t}/bin/{command[0]}" for t in trees]
    with running_world() as c:
        out = c.exec("s1", ["python3", "-c", LOOP, str(runs), " ".join(command[1:])] + progs,
                     check=True, timeout=3600)
        print(f"{' '.join(command)}, {runs} runs each by turns", flush=True)
        print(out.stdout, end="")


if __name__ == "__main__":
    main()
