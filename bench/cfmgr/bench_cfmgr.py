#!/usr/bin/env python3
"""Configuration manager: comparison and upload of a large configuration (64 groups of 16
resources and 100 monitors) on 2 and on 4 simulated servers, with the process manager
running (its segments answer the status plug-ins) and every group offline, so the upload
goes through. For each server count: wall time and peak RSS of `cfmgr-call compare` and
of `cfmgr-call push`, the plug-in requests the transaction servers served, and the anchor
of the same run, `cfmgr-call raw` (collection and delivery with libmoxtrncl alone).

Run as root after building and staging the install tree, for example:
  cmake --install build/default --prefix build/default/stage
  MOX_STAGE=build/default/stage MOX_BUILD_DIR=build/default PYTHONPATH=tests/harness \\
      python3 bench/cfmgr/bench_cfmgr.py [runs]
"""

import os
import re
import statistics
import sys
import time

from mox_harness import INSTALL_PATH, cluster, wait_for
from mox_harness.conf import pm_policy
from mox_harness.world import Server

RUNS = int(sys.argv[1]) if len(sys.argv) > 1 else 3
BUILD = os.path.abspath(os.environ["MOX_BUILD_DIR"])  # run inside the simulated servers
CALL = os.path.join(BUILD, "test-bin", "cfmgr-call")
RCPROBE = os.path.join(BUILD, "test-bin", "rcprobe")
PORT = 29453
GROUPS, PER_GROUP, MONITORS = 64, 16, 100
UP = f"{INSTALL_PATH}/work/bench/up"


def conf(c, servers, ip_last=100):
    srv = "".join(f'<server name="{s}"><priority>{i}</priority><device id="0"><info>'
                  f'{c.address(s, "ic1")}/24</info></device></server>'
                  for i, s in enumerate(servers))
    pol = "".join(f'<policy name="{s}"><order>{i}</order></policy>' for i, s in enumerate(servers))
    groups, rscs = [], []
    for g in range(GROUPS):
        names = [f"r{g}_{r}" for r in range(PER_GROUP)]
        groups.append(f'<group name="g{g}"><type>failover</type>' +
                      "".join(f'<resource name="fip@{n}"/>' for n in names) + pol + "</group>")
        # One address per resource: moxpm refuses two resources on the same address.
        rscs += [f'<fip name="{n}"><parameters><ip>198.19.{g}.{ip_last + r}</ip></parameters>'
                 '</fip>' for r, n in enumerate(names)]
    mons = "".join(f'<genw name="m{m}"><polling><interval>60</interval></polling></genw>'
                   for m in range(MONITORS))
    return ('<?xml version="1.0"?>\n<root>'
            f"<cluster><name>b</name><trns><port>{PORT}</port></trns></cluster>{srv}"
            + "".join(groups) + '<resource><types name="fip"/>' + "".join(rscs) + "</resource>"
            f'<monitor><types name="genw"/>{mons}</monitor></root>\n')


def timed(c, server, argv):
    """(seconds, peak RSS in KiB, output) of one run."""
    t0 = time.monotonic()
    r = c.exec(server, ["/usr/bin/time", "-f", "maxrss=%M", *argv], timeout=600)
    took = time.monotonic() - t0
    rss = int(re.search(r"maxrss=(\d+)", r.stderr).group(1))
    return took, rss, r.stdout


def requests(worlds):
    return sum(w.read("log/trnsv.log.cur").count("dispatch(") for w in worlds.values())


def bench(servers):
    with cluster(servers, networks=["ic1"]) as c:
        worlds = {s: Server(c, s) for s in servers}
        for s, w in worlds.items():
            c.check_standins(s)
            w.write("etc/mox.conf", conf(c, servers))
            w.write("etc/policy/pm.pol", pm_policy([]))
            w.start_event()
            w.start_pm()
            wait_for(lambda w=w: w.run([RCPROBE, "nm-up"]).returncode == 0, 15, what="segments")
            for g in range(GROUPS):
                w.run([RCPROBE, "rm-grp", f"g{g}", "2", "-"])
            c.exec(s, [f"{INSTALL_PATH}/bin/moxmonp", "--trnsv", "-a", "1", "-r", "0", "-w",
                       "30"], check=True)
            wait_for(lambda s=s: c.program_pids(s, "moxtrnsv"), 10, what="moxtrnsv")
        first = worlds[servers[0]]
        rows = {"compare": [], "push": [], "raw collect": [], "raw deliver": []}
        reqs = {}
        for run in range(RUNS):
            first.write("work/bench/up/mox.conf", conf(c, servers, 100 + run % 2 + 1))
            before = requests(worlds)
            rows["compare"].append(timed(c, servers[0], [CALL, "compare", "-", UP]))
            reqs["compare"] = requests(worlds) - before
            before = requests(worlds)
            rows["push"].append(timed(c, servers[0], [CALL, "push", "-", UP]))
            reqs["push"] = requests(worlds) - before
            c.exec(servers[0], f"rm -rf {INSTALL_PATH}/work/bench/raw && mkdir -p "
                               f"{INSTALL_PATH}/work/bench/raw", check=True)
            rows["raw collect"].append(timed(c, servers[0], [
                CALL, "raw", "collect", c.address(servers[1], "ic1"),
                f"{INSTALL_PATH}/work/bench/raw"]))
            rows["raw deliver"].append(timed(c, servers[0], [CALL, "raw", "deliver", UP]))
        for name, values in rows.items():
            assert all("result=0x00000000" in v[2] for v in values), (name, values[-1][2])
            print(f"{len(servers)} servers  {name:12s} median {statistics.median(v[0] for v in values):7.3f} s"
                  f"  peak RSS {max(v[1] for v in values) // 1024:4d} MiB"
                  + (f"  plug-in requests {reqs[name]}" if name in reqs else ""))


def main():
    print(f"{GROUPS} groups x {PER_GROUP} resources, {MONITORS} monitors, {RUNS} runs")
    for servers in (["b1", "b2"], ["b1", "b2", "b3", "b4"]):
        bench(servers)


if __name__ == "__main__":
    main()
