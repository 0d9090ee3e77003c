#!/usr/bin/env python3
"""moxrelpath over many processes against psmisc's "fuser -km" on the same mount point,
inside a simulated server (own PID and mount namespaces).

  N sleepers working in a tmpfs at /tmp/m; the wall time until the command returns,
  then until the last sleeper has gone.

Run as root after building and staging the install tree, for example:
  cmake --install build/default --prefix build/default/stage
  MOX_STAGE=build/default/stage PYTHONPATH=tests/harness \\
      python3 bench/relpath/bench_relpath.py [processes] [runs]
"""

import os
import shutil
import statistics
import sys
import time

from mox_harness import INSTALL_PATH, ServerTree, cluster, wait_for

N = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 3


def count(c):
    r = c.exec("b1", "ls -d /proc/[0-9]* | wc -l", check=True)
    return int(r.stdout)


def one(c, argv):
    base = count(c)
    c.exec("b1", f"cd /tmp/m && for i in $(seq {N}); do sleep 1000 >/dev/null 2>&1 & done",
           check=True, timeout=300)
    wait_for(lambda: count(c) >= base + N, 120, what="sleepers up")
    start = time.monotonic()
    r = c.exec("b1", argv, timeout=300)
    returned = time.monotonic() - start
    wait_for(lambda: count(c) <= base, 120, 0.01, what="sleepers gone")
    gone = time.monotonic() - start
    assert r.returncode in (0, 1), r
    return returned * 1000, gone * 1000


def main():
    if not shutil.which("fuser"):
        sys.exit("fuser missing: apt-get install psmisc")
    with cluster(["b1"], networks=["ic1"]) as c:
        ServerTree(c, "b1").write("etc/mox.conf", "<root><cluster><name>b</name></cluster></root>\n")
        c.exec("b1", "mkdir -p /tmp/m && mount -t tmpfs none /tmp/m", check=True)
        for label, argv in ((f"moxrelpath /tmp/m ({N} processes)", [f"{INSTALL_PATH}/bin/moxrelpath", "/tmp/m"]),
                            (f"fuser -km /tmp/m ({N} processes)", ["fuser", "-s", "-km", "/tmp/m"])):
            runs = [one(c, argv) for _ in range(RUNS)]
            ret = [r for r, _ in runs]
            gone = [g for _, g in runs]
            print(f"{label:<40} returned median {statistics.median(ret):8.1f} ms"
                  f"   all gone median {statistics.median(gone):8.1f} ms")


if __name__ == "__main__":
    main()
