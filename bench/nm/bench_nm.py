#!/usr/bin/env python3
"""Node manager figures inside a simulated server under the real moxpm.

  flap: latency from a heartbeat result change (status-change notice) to the node-map
        change notice, against a bare post-and-wait between two processes, over FLAPS
        flips of one server's result; moxnm's resident size before and after them.

Run as root after building and staging the install tree, for example:
  cmake --install build/default --prefix build/default/stage
  MOX_BUILD_DIR=build/default MOX_STAGE=build/default/stage \\
      PYTHONPATH=tests/harness:server/process/nm/test python3 bench/nm/bench_nm.py [flaps]
"""

import os
import sys

from mox_harness import cluster, wait_for
from test_nm_cluster import PEER, SERVER, TESTBIN, Server

FLAPS = int(sys.argv[1]) if len(sys.argv) > 1 else 10000


def rss_kib(s):
    (pid,) = s.pids("moxnm")
    out = s.run(["cat", f"/proc/{pid}/status"]).stdout
    return int(next(l.split()[1] for l in out.splitlines() if l.startswith("VmRSS:")))


def flap(s):
    s.prepare(resources={"hbone": ["lan1"]}, alerts=False)
    s.results("hbone", ["lan1 s1 1", "lan1 s2 1"])
    s.start_pm()
    wait_for(lambda: s.statuses() == {SERVER: 1, PEER: 1}, 10, what="both servers online")
    # The test heartbeat program keeps writing what its control file says: empty it, so the
    # bench program owns the results from here on.
    s.results("hbone", [])
    before = rss_kib(s)
    r = s.run([os.path.join(TESTBIN, "nm-flap-bench"), "hbone", "lan1", PEER, str(FLAPS)],
              timeout=3600)
    print(r.stdout, end="")
    if r.returncode != 0:
        print(r.stderr, end="")
    after = rss_kib(s)
    print(f"moxnm VmRSS before {before} KiB, after {FLAPS} flaps {after} KiB "
          f"({after - before:+d} KiB)")


def main():
    with cluster([SERVER], networks=["ic1"]) as c:
        c.check_standins(SERVER)
        s = Server(c, SERVER)
        try:
            flap(s)
        finally:
            s.kill_all()


if __name__ == "__main__":
    main()
