#!/usr/bin/env python3
"""Two builds of the status commands against each other, run in pairs in one world.

bench_rate.py's blocks drift with the machine by more than a small change moves a run, so
comparing two trees block against block shows nothing under 3-5%. Here the commands of
the staged tree and those of a second tree alternate run by run, the pair's order
swapped each time, inside s1 of bench_rate.py's running world; each run's time is taken
from its start to its reaping, and its CPU from the kernel's account of the child. The
mean difference of the pairs is printed with its standard error (5-10 us for 1500 pairs);
a difference under 20 us can still vary from one world to the next by more: repeat it.

Run as root after staging both trees, for example:
  cmake --install build/default --prefix build/default/stage
  MOX_BUILD_DIR=build/default MOX_STAGE=build/default/stage \\
      PYTHONPATH=tests/harness:tests/scenarios:bench/cl python3 bench/cl/bench_pair.py \\
      /path/to/other/stage/bin [pairs]

Both trees' moxcl and moxgrp are copied into the stage for the run (".pair-a" from its
bin/, ".pair-b" from the other folder) and removed after it, and the page cache of both
copies is dropped: a fault maps as many pages as the cache was filled with, so a program
written another way (installed, copied, in another layer) runs faster or slower by more
than most changes. Two copies of one tree come out equal within the error.
"""

import os
import shutil
import sys

from mox_harness import INSTALL_PATH

COMMANDS = [["moxgrp", "-n", "g1"], ["moxcl", "--status"]]
PAIR_DIRS = (".pair-a", ".pair-b")

# Runs inside the server: argv is the number of pairs, then the two bin folders.
INNER = r'''
import os, statistics as st, sys, time
pairs, a_dir, b_dir = int(sys.argv[1]), sys.argv[2], sys.argv[3]
null = os.open("/dev/null", os.O_WRONLY)
actions = [(os.POSIX_SPAWN_DUP2, null, 1), (os.POSIX_SPAWN_DUP2, null, 2)]
def run(argv):
    t = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=actions)
    _, _, ru = os.wait4(pid, 0)
    return time.perf_counter() - t, ru.ru_utime + ru.ru_stime
for line in sys.stdin.read().splitlines():
    cmd = line.split()
    a = [f"{a_dir}/{cmd[0]}"] + cmd[1:]
    b = [f"{b_dir}/{cmd[0]}"] + cmd[1:]
    for _ in range(20):
        run(a); run(b)
    ra, rb = [], []
    for i in range(pairs):
        if i % 2:
            y = run(b); x = run(a)
        else:
            x = run(a); y = run(b)
        ra.append(x); rb.append(y)
    def show(k, name):
        d = [x[k] - y[k] for x, y in zip(ra, rb)]
        se = st.stdev(d) / len(d) ** 0.5
        return (f"{name} {st.mean(x[k] for x in ra) * 1e3:.3f} / "
                f"{st.mean(y[k] for y in rb) * 1e3:.3f} ms, "
                f"difference {st.mean(d) * 1e6:+.1f} us +- {se * 1e6:.1f}")
    print(f"{line}: {show(0, 'run')}; {show(1, 'CPU')} ({pairs} pairs, staged / other)",
          flush=True)
'''


def drop_cache(folder):
    for name in os.listdir(folder):
        path = os.path.join(folder, name)
        if not os.path.isfile(path):
            continue
        fd = os.open(path, os.O_RDONLY)
        try:
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)


def main():
    other = sys.argv[1]
    pairs = int(sys.argv[2]) if len(sys.argv) > 2 else 1500
    # bench_rate reads its own arguments when it is imported.
    sys.argv[1:] = []
    import bench_rate
    stage = os.environ["MOX_STAGE"]
    copies = [os.path.join(stage, d) for d in PAIR_DIRS]
    try:
        for source, copy in zip((os.path.join(stage, "bin"), other), copies):
            shutil.rmtree(copy, ignore_errors=True)
            os.makedirs(copy)
            for cmd in COMMANDS:
                shutil.copy2(os.path.join(source, cmd[0]), copy)
            os.sync()
            drop_cache(copy)
        with bench_rate.running_world() as c:
            r = c.exec("s1", ["python3", "-c", INNER, str(pairs)] +
                       [f"{INSTALL_PATH}/{d}" for d in PAIR_DIRS],
                       input="\n".join(" ".join(cmd) for cmd in COMMANDS) + "\n",
                       check=True, timeout=3600)
            print(r.stdout, end="")
    finally:
        for copy in copies:
            shutil.rmtree(copy, ignore_errors=True)


if __name__ == "__main__":
    main()
