#!/usr/bin/env python3
"""Group operations of the control daemon on simulated servers running the real moxpm and
moxrc, set up as the rc cluster tests set them up (stand-ins in the node-manager and
resource-monitor slots, node maps written by rcprobe, shell agents of the test resource
type that record when they start).

failover   Two servers, one group g. The server running g is killed; time zero is just
           before the node-map change notice (rcprobe map) on the survivor, the end is
           the start of g's first start script there. Floor: the same group stopped and
           started on the same server by the group-start request (code 3, moxapicl_cli),
           time zero just before the request. Both include one helper process start.
nego       N servers (8), G groups (128) whose policies start at each server in turn. Time
           zero is just before the first node map on every server; the end is when the
           first server's segment holds a current server for every group. Floor: G talk
           round trips (group status, subcode 2) to that server from itself, one rcprobe
           process each, so process start is part of the floor.

Run as root after building (the harness's own servers; nothing acts on the host):
  cmake --install build/default --prefix build/default/stage
  MOX_BUILD_DIR=build/default MOX_STAGE=build/default/stage \\
      PYTHONPATH=tests/harness:server/process/rc/test python3 bench/rc/bench_grpops.py \\
      [--runs 5] [--servers 8] [--groups 128] [--only failover|nego]
"""

import argparse
import os
import re
import statistics
import time

# The servers run programs by this path from their own working directory.
for var in ("MOX_BUILD_DIR", "MOX_STAGE"):
    if var in os.environ:
        os.environ[var] = os.path.abspath(os.environ[var])

from mox_harness import INSTALL_PATH, cluster, wait_for
from rcworld import Server, group, mox_conf, rcprobe, resource, start_servers, wait_running

CLI = os.path.join(os.environ["MOX_BUILD_DIR"], "test-bin", "moxapicl_cli")
TIMES = {"act_timeout": 60, "deact_timeout": 60}
AGENT = f"""#!/bin/sh
echo "$1 $3 $(date +%s%N)" >> {INSTALL_PATH}/work/agent.log
exit 0
"""
GRP_START, GRP_STOP = "0x10000002", "0x10000003"


def reboot(c, s):
    """A killed server booted again with its cluster started."""
    c.boot(s)
    srv = Server(c, s)
    srv.start_event()
    srv.start_pm()
    wait_running(srv)
    rcprobe(srv, "hbinfo", "3000", "1000")
    return srv


def node_map(srv, names, down=()):
    rcprobe(srv, "map", *(f"{n}={2 if n in down else 1}" for n in names))


def started_after(srv, rsc, t0):
    """Start time (ns) of the first start script of `rsc` at or after t0, or None."""
    for line in srv.read("work/agent.log").splitlines():
        m = re.match(rf"--active {rsc} (\d+)$", line)
        if m and int(m.group(1)) >= t0:
            return int(m.group(1))
    return None


def status(srv, code, *fields):
    r = srv.run([CLI, srv.name, "raw", code, *fields], timeout=120)
    m = re.search(r"code (0x[0-9a-f]+) status (0x[0-9a-f]+|0) size", r.stdout)
    return int(m.group(2), 16) if m else -1


def current(srv, grp):
    m = re.search(rf'group {grp} status=\S+ current="([^"]*)"', rcprobe(srv, "grp"))
    return m.group(1) if m else None


def summary(name, values):
    ms = [v / 1e6 for v in values]
    if not ms:
        print(f"{name}: no result", flush=True)
        return
    print(f"{name}: n={len(ms)} median={statistics.median(ms):.1f} ms "
          f"min={min(ms):.1f} max={max(ms):.1f}", flush=True)


def bench_failover(runs):
    names = ["s1", "s2"]
    with cluster(names, networks=["ic1"]) as c:
        conf = mox_conf(c, names, groups=group("g", ["rg"], policy=names),
                        resources=resource("rg", **TIMES))
        srv = dict(zip(names, start_servers(c, names, conf, AGENT)))
        wait_for(lambda: current(srv["s1"], "g") in names, 60, what="g placed")
        failover, floor = [], []
        for _ in range(runs):
            holder = current(srv["s1" if c.running("s1") else "s2"], "g")
            survivor = next(s for s in names if s != holder)
            wait_for(lambda: started_after(srv[holder], "rg", 0) is not None, 60, what="g up")
            # Floor: the group stopped and started again by request where it runs.
            if status(srv[holder], GRP_STOP, "t256:g", "i:0") == 0:
                t0 = time.time_ns()
                if status(srv[holder], GRP_START, "t256:g", "i:0") == 0:
                    t = started_after(srv[holder], "rg", t0)
                    if t is not None:
                        floor.append(t - t0)
            c.kill(holder)
            t0 = time.time_ns()
            node_map(srv[survivor], names, down=[holder])
            try:
                wait_for(lambda: started_after(srv[survivor], "rg", t0) is not None, 60,
                         interval=0.02, what="failover start")
                failover.append(started_after(srv[survivor], "rg", t0) - t0)
            except TimeoutError:
                print("no failover within 60 s", flush=True)
            srv[holder] = reboot(c, holder)
            for s in names:
                node_map(srv[s], names)
            wait_for(lambda: current(srv[holder], "g") == survivor, 60, what="rejoined")
        summary("node-map change to first start script", failover)
        summary("group start request to first start script (floor)", floor)
        for s in names:
            if c.running(s):
                srv[s].stop_cluster()


def bench_nego(nsrv, ngrp):
    names = [f"n{i + 1}" for i in range(nsrv)]
    with cluster(names, networks=["ic1"]) as c:
        groups = "".join(group(f"g{i}", [f"r{i}"],
                               policy=names[i % nsrv:] + names[:i % nsrv])
                         for i in range(ngrp))
        rscs = "".join(resource(f"r{i}", **TIMES) for i in range(ngrp))
        # The segments hold 64 groups unless the configuration raises the limit; beyond it
        # moxrc ends its start-up with "shmrm_addgrp() failed(0xb)".
        limits = (f"<all><num><group>{max(64, ngrp)}</group>"
                  f"<resource>{max(256, ngrp)}</resource></num></all>")
        conf = mox_conf(c, names, groups=limits + groups, resources=rscs)
        srv = dict(zip(names, start_servers(c, names, conf, AGENT, up=False)))
        first = srv[names[0]]
        t0 = time.time_ns()
        for s in names:
            node_map(srv[s], names)

        def placed():
            dump = rcprobe(first, "grp")
            cur = re.findall(r'group g\d+ status=\S+ current="([^"]*)"', dump)
            return len(cur) == ngrp and all(x not in ("???", "") for x in cur)
        wait_for(placed, 600, interval=0.05, what="every group placed")
        summary(f"negotiation of {ngrp} groups on {nsrv} servers", [time.time_ns() - t0])
        t0 = time.time_ns()
        for i in range(ngrp):
            rcprobe(first, "talk", first.name, "2", f"g{i}", check=False)
        summary(f"{ngrp} talk round trips (floor)", [time.time_ns() - t0])
        for s in names:
            srv[s].stop_cluster()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--servers", type=int, default=8)
    ap.add_argument("--groups", type=int, default=128)
    ap.add_argument("--only", choices=["failover", "nego"])
    a = ap.parse_args()
    if a.only in (None, "failover"):
        bench_failover(a.runs)
    if a.only in (None, "nego"):
        bench_nego(a.servers, a.groups)


if __name__ == "__main__":
    main()
