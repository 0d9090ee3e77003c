#!/usr/bin/env python3
"""Node manager figures inside a simulated server under the real moxpm.

  flap: latency from a heartbeat result change (status-change notice) to the node-map
        change notice, against a bare post-and-wait between two processes, over FLAPS
        flips of one server's result; moxnm's resident size before and after them.
  bootwait: length of the boot wait of two configured servers that the heartbeat program
        reports together (start of moxnm to "boot wait end"), against the heartbeat
        interval x minhbratio and the boot wait time.
  npround: round trip of a SERVER_DOWN request that the network-partition process with
        the test plug-in resolves at once, against the 100-ms poll of the node manager,
        from the node manager's log times.

Run as root after building and staging the install tree, for example:
  cmake --install build/default --prefix build/default/stage
  MOX_BUILD_DIR=build/default MOX_STAGE=build/default/stage \\
      PYTHONPATH=tests/harness:server/process/nm/test python3 bench/nm/bench_nm.py [flaps]
"""

import datetime
import os
import re
import sys

from mox_harness import cluster, wait_for
from test_nm_cluster import PEER, SERVER, TESTBIN, Server
from nmworld import kill_all, prepare, results, start_pm, statuses, stop  # noqa: E402

FLAPS = int(sys.argv[1]) if len(sys.argv) > 1 else 10000


def rss_kib(s):
    (pid,) = s.pids("moxnm")
    out = s.run(["cat", f"/proc/{pid}/status"]).stdout
    return int(next(l.split()[1] for l in out.splitlines() if l.startswith("VmRSS:")))


def flap(s):
    prepare(s, resources={"hbone": ["lan1"]}, alerts=False)
    results(s, "hbone", ["lan1 s1 1", "lan1 s2 1"])
    start_pm(s)
    wait_for(lambda: statuses(s) == {SERVER: 1, PEER: 1}, 10, what="both servers online")
    wait_for(lambda: "NODE(s2)" in s.log("nm"), 30, what="end of the boot wait")
    # The test heartbeat program keeps writing what its control file says: empty it, so the
    # bench program owns the results from here on.
    results(s, "hbone", [])
    before = rss_kib(s)
    r = s.run([os.path.join(TESTBIN, "nm-flap-bench"), "hbone", "lan1", PEER, str(FLAPS)],
              timeout=3600)
    print(r.stdout, end="", flush=True)
    if r.returncode != 0:
        print(r.stderr, end="")
    after = rss_kib(s)
    print(f"moxnm VmRSS before {before} KiB, after {FLAPS} flaps {after} KiB "
          f"({after - before:+d} KiB)")


STAMP = re.compile(r"^\S (\d\d/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3})")


def when(log, text):
    for line in log.splitlines():
        m = STAMP.match(line)
        if m and text in line:
            return datetime.datetime.strptime(m.group(1), "%y/%m/%d %H:%M:%S.%f")
    return None


def bootwait(s):
    prepare(s, hbint=1000)
    results(s, "hbone", ["lan1 s1 1", "lan1 s2 1"])
    results(s, "hbtwo", ["com1 s1 1", "com1 s2 1"])
    start_pm(s)
    wait_for(lambda: "NODE(s2)" in s.log("nm"), 60, what="end of the boot wait")
    log = s.log("nm")
    took = (when(log, "boot wait end(") - when(log, "nm starting")).total_seconds()
    wboot = re.search(r"boot wait time:(\d+) sec", log).group(1)
    print(f"boot wait of two servers seen together: {took:.2f} s "
          f"(hbint 1 s x minhbratio 8 = 8 s, wboot {wboot} s)")
    stop(s)


def npround(s, rounds=5):
    from test_nm_np_cluster import peer_down, start_with_np
    start_with_np(s)
    wait_for(lambda: statuses(s) == {SERVER: 1, PEER: 1}, 10)
    times = []
    for _ in range(rounds):
        mark = len(s.log("nm"))
        peer_down(s)
        wait_for(lambda: "SUCCESS: np resolve complete" in s.log("nm")[mark:], 20, what="answer")
        log = s.log("nm")[mark:]
        times.append((when(log, "SUCCESS: np resolve complete")
                      - when(log, "NPRESOLVE: start")).total_seconds() * 1000)
        results(s, "hbone", ["lan1 s1 1", "lan1 s2 1"])
        results(s, "hbtwo", ["com1 s1 1", "com1 s2 1"])
        wait_for(lambda: statuses(s).get(PEER) == 1, 10)
    print("SERVER_DOWN round trip (ms): " + " ".join(f"{t:.0f}" for t in times)
          + " (poll step 100 ms)")


def main():
    with cluster([SERVER], networks=["ic1"]) as c:
        c.check_standins(SERVER)
        s = Server(c, SERVER)
        for part in (flap, bootwait, npround):
            try:
                part(s)
            finally:
                kill_all(s)


if __name__ == "__main__":
    main()
