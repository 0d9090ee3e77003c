#!/usr/bin/env python3
"""Control daemon moxrc: start-up time and the cost of its talk and broadcasts.

  start-up:   moxpm started -> "initialize complete" of moxrc (SIGUSR1 to moxpm), with one
              group of one resource and with 64 groups of 8 resources
  talk:       rc_bench in b1 (the group manager's code without the daemon around it) asks
              itself (in-process short-cut) and a peer's moxrc (through the API client),
              next to the plain API client call with the same record
  status:     code 24 (group status of g1 on every server) from b1 against the same number of
              single GET_GRP_STAT talks one after another; then the same with b4's moxrc
              held by SIGSTOP while the node map still says online: what a hung peer costs
              (each request waits the API client's time-out for it)
  broadcast:  joined group-flag broadcasts from b1 to the three peers; then one with the
              peer b4 held 500 ms by SIGSTOP: it should cost about the slowest peer (500 ms),
              not the sum of the peers' times

Run as root after building and staging the install tree, for example:
  cmake --install build/default --prefix build/default/stage
  MOX_BUILD_DIR=build/default MOX_STAGE=build/default/stage \\
      PYTHONPATH=tests/harness:server/process/rc/test python3 bench/rc/bench_rc.py [talks] [start-ups, 0 to skip them]
"""

import os
import re
import shutil
import sys
import time

from mox_harness import INSTALL_PATH, cluster, wait_for
from rcworld import Server, clear_rc_logs, group, mox_conf, prepare, rcprobe, resource, wait_running

BUILD = os.path.abspath(os.environ.get("MOX_BUILD_DIR", "build/default"))
BENCH = os.path.join(BUILD, "bin", "rc_bench")
TALKS = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
STARTS = int(sys.argv[2]) if len(sys.argv) > 2 else 3
SERVERS = ["b1", "b2", "b3", "b4"]


def big_config():
    groups = resources = ""
    for g in range(64):
        names = [f"r{g}x{r}" for r in range(8)]
        groups += group(f"big{g}", names)
        resources += "".join(resource(n) for n in names)
    return groups, resources


def startup_ms(srv, conf):
    srv.stop_cluster()
    clear_rc_logs(srv)
    prepare(srv, conf)
    t0 = time.monotonic()
    srv.start_pm()
    wait_for(lambda: "initialize complete" in srv.log("rc"), 120, what="moxrc initialised")
    return (time.monotonic() - t0) * 1000


def rc_pid(srv):
    pids = srv.pids("moxrc")
    assert pids, f"no moxrc on {srv.name}"
    return str(pids[0])


def main():
    with cluster(SERVERS, networks=["ic1"]) as c:
        srvs = [Server(c, s) for s in SERVERS]
        b1, peers = srvs[0], srvs[1:]
        small = mox_conf(c, SERVERS, groups=group("g1", ["r1"]), resources=resource("r1"))
        for s in srvs:
            c.check_standins(s.name)
            prepare(s, small)
            # Room for 64 groups of 8 resources in the segment.
            pol = s.read("etc/policy/all.pol")
            s.write("etc/policy/all.pol", re.sub(r"<resource>\d+</resource>",
                                                 "<resource>512</resource>", pol))
            s.start_event()

        g, r = big_config()
        large = mox_conf(c, SERVERS, groups=g, resources=r)
        if STARTS > 0:
            print("start-up to \"initialize complete\" (moxpm started first):")
        for label, conf in (("1 group, 1 resource", small), ("64 groups x 8 resources", large)):
            if STARTS == 0:
                break
            ms = sorted(startup_ms(peers[0], conf) for _ in range(STARTS))
            print(f"  {label:26s} median {ms[len(ms) // 2]:8.1f} ms  min {ms[0]:8.1f} ms")
        if STARTS > 0:
            peers[0].stop_cluster()

        for s in peers:
            clear_rc_logs(s)
            prepare(s, small)
            s.start_pm()
        for s in peers:
            wait_running(s)
            rcprobe(s, "map", *(f"{n}=1" for n in SERVERS))
        prepare(b1, small)
        shutil.copy(BENCH, b1.path("bin", "rc_bench"))
        rcprobe(b1, "nm-up")
        for n in SERVERS:
            rcprobe(b1, "node", n, "1")
        bench = f"{INSTALL_PATH}/bin/rc_bench"

        r = b1.run([bench, "b1", "talk", str(TALKS), "b1", "b2"], check=True)
        print(r.stdout, end="")
        r = b1.run([bench, "b1", "bcast", "200"], check=True)
        print(r.stdout, end="")

        r = b1.run([bench, "b1", "grpstat", str(max(1, TALKS // 10)), *SERVERS], check=True)
        print(r.stdout, end="")
        held = peers[-1]
        pid = rc_pid(held)
        # A 3 s API time-out on b1 keeps the wait for the silent peer short.
        b1.write("etc/mox.conf", small.replace("<timeout>300</timeout>", "<timeout>3</timeout>"))
        held.run(["kill", "-STOP", pid], check=True)
        try:
            r = b1.run([bench, "b1", "grpstat", "2", *SERVERS], timeout=120)
        finally:
            held.run(["kill", "-CONT", pid], check=True)
            b1.write("etc/mox.conf", small)
        print("with b4 silent (SIGSTOP, still online in the node map; API time-out 3 s):")
        print(r.stdout, end="")

        go = b1.path("work", "bench-go")
        job = c.start(b1.name, [bench, "b1", "bcast", "1", f"{INSTALL_PATH}/work/bench-go"])
        wait_for(lambda: "ready" in job.output(), 30, what="rc_bench ready")
        held.run(["kill", "-STOP", rc_pid(held)], check=True)
        pid = rc_pid(held)
        try:
            t0 = time.monotonic()
            open(go, "w").close()
            time.sleep(0.5)  # the hold being measured, not a wait for a condition
        finally:
            held.run(["kill", "-CONT", pid], check=True)
            hold_ms = (time.monotonic() - t0) * 1000
        job.wait(60)
        print(f"with b4 held by SIGSTOP for {hold_ms:.0f} ms (500 ms plus the time to resume it):")
        print(job.output().replace("ready\n", ""), end="")
        for s in peers:
            s.stop_cluster()


if __name__ == "__main__":
    main()
