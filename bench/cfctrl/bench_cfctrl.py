#!/usr/bin/env python3
"""Configuration command: `moxcfctrl --push -l -x` of the configuration of
bench/cfmgr/bench_cfmgr.py (64 groups of 16 resources, 100 monitors) on 2 and on 4
simulated servers, against `cfmgr-call push` of the same tree (the command compares
through the library and then delivers and commits on its own); and, on the 2-server
cluster, `moxcfctrl --pull -w` onto an ext4 loop device with the default mount check
(5 queries a second apart, which the pre-mount check alone costs) against mount, `cp -r`
and umount of the same tree. Wall time medians of the runs.

Run as root after building and staging the install tree, for example:
  cmake --install build/default --prefix build/default/stage
  MOX_STAGE=build/default/stage MOX_BUILD_DIR=build/default PYTHONPATH=tests/harness \\
      python3 bench/cfctrl/bench_cfctrl.py [runs]
"""

import os
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cfmgr"))
from bench_cfmgr import (CALL, GROUPS, MONITORS, PER_GROUP, RCPROBE, UP,  # noqa: E402
                         conf, timed)
from mox_harness import INSTALL_PATH, cluster, wait_for  # noqa: E402
from mox_harness.conf import pm_policy  # noqa: E402
from mox_harness.world import Server  # noqa: E402

RUNS = int(sys.argv[1]) if len(sys.argv) > 1 else 3
CFCTRL = f"{INSTALL_PATH}/bin/moxcfctrl"
MNT = "/tmp/fd"


def median(values):
    return statistics.median(v[0] for v in values)


def bench(servers):
    with cluster(servers, networks=["ic1"]) as c:
        worlds = {s: Server(c, s) for s in servers}
        for s, w in worlds.items():
            c.check_standins(s)
            w.write("etc/mox.conf", conf(c, servers))
            w.write("etc/policy/pm.pol", pm_policy([]))
            policy = open(w.path("etc", "policy", "cfctrl.pol")).read()
            w.write("etc/policy/cfctrl.pol",
                    policy.replace("<fs>vfat</fs>", "<fs>ext4</fs>")
                    .replace("<option>shortname=mixed</option>", "<option></option>"))
            w.start_event()
            w.start_pm()
            wait_for(lambda w=w: w.run([RCPROBE, "nm-up"]).returncode == 0, 15, what="segments")
            for g in range(GROUPS):
                w.run([RCPROBE, "rm-grp", f"g{g}", "2", "-"])
            c.exec(s, [f"{INSTALL_PATH}/bin/moxmonp", "--trnsv", "-a", "1", "-r", "0", "-w",
                       "30"], check=True)
            wait_for(lambda s=s: c.program_pids(s, "moxtrnsv"), 10, what="moxtrnsv")
        first, s1 = worlds[servers[0]], servers[0]
        rows = {"moxcfctrl --push": [], "cfmgr-call push": []}
        for run in range(RUNS):
            first.write("work/bench/up/mox.conf", conf(c, servers, 100 + run % 2 + 1))
            rows["moxcfctrl --push"].append(timed(c, s1, [CFCTRL, "--push", "-l", "-x", UP]))
            first.write("work/bench/up/mox.conf", conf(c, servers, 110 + run % 2 + 1))
            rows["cfmgr-call push"].append(timed(c, s1, [CALL, "push", "-", UP]))
        assert all("Command succeeded.(code:0)" in v[2] for v in rows["moxcfctrl --push"]), \
            rows["moxcfctrl --push"][-1][2]
        assert all("result=0x00000000" in v[2] for v in rows["cfmgr-call push"])
        if len(servers) == 2:
            dev = c.disk("fd", 64)[s1]
            subprocess.run(["mkfs.ext4", "-q", "-F", dev], check=True, capture_output=True)
            c.exec(s1, f"mkdir -p {MNT} /tmp/copy", check=True)
            pull, copy = [], []
            for _ in range(RUNS):
                pull.append(timed(c, s1, [CFCTRL, "--pull", "-w", "-d", dev, "-m", MNT]))
                copy.append(timed(c, s1, [
                    "sh", "-c", f"mount -t ext4 {dev} /tmp/copy && "
                    f"cp -r {INSTALL_PATH}/etc/mox.conf {INSTALL_PATH}/scripts /tmp/copy && "
                    "umount /tmp/copy"]))
            assert all("Command succeeded.(code:0)" in v[2] for v in pull), pull[-1][2]
            rows["moxcfctrl --pull -w"], rows["mount, cp -r, umount"] = pull, copy
        for name, values in rows.items():
            print(f"{len(servers)} servers  {name:22s} median {median(values):7.3f} s"
                  f"  peak RSS {max(v[1] for v in values) // 1024:4d} MiB")


def main():
    print(f"{GROUPS} groups x {PER_GROUP} resources, {MONITORS} monitors, {RUNS} runs")
    for servers in (["b1", "b2"], ["b1", "b2", "b3", "b4"]):
        bench(servers)


if __name__ == "__main__":
    main()
