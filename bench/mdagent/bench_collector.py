#!/usr/bin/env python3
"""CPU time the mirror performance collector (moxmdperf, started as moxmdctrl --perf start
starts it) spends per interval with MIRRORS mirrors over s1's mirkern-sim, every column
group on (collectparam 0xF7F) and a 1-s interval: the collector's user + system time (all
its threads, from /proc) over the lines it wrote to the first mirror's log, after a warm-up
interval. The mirrors are idle: this is the cost of reading the counters (calls 81 and 82)
and writing the lines, not of moving data.

Run as root after building and staging the install tree, for example:
  cmake --install build/default --prefix build/default/stage
  MOX_BUILD_DIR=$PWD/build/default MOX_STAGE=$PWD/build/default/stage MOX_SOURCE_DIR=$PWD \\
      PYTHONPATH=tests/harness python3 bench/mdagent/bench_collector.py [seconds] [mirrors]
"""

import os
import re
import sys
import time

sys.path.insert(0, os.path.join(os.environ["MOX_SOURCE_DIR"], "server", "mirror", "c", "common",
                                "test"))

from mox_harness import cluster, wait_for  # noqa: E402
from mdnode import MdNode, mirror_conf  # noqa: E402

SECONDS = int(sys.argv[1]) if len(sys.argv) > 1 else 30
MIRRORS = {f"md{i}": i for i in range(1, (int(sys.argv[2]) if len(sys.argv) > 2 else 16) + 1)}
LOG = "perf/disk/nmp1.cur"


def set_policy(n, old, new):
    text = n.read("etc/policy/mdagent.pol")
    assert old in text, old
    n.write("etc/policy/mdagent.pol", text.replace(old, new))


def cpu_ticks(n, pid):
    stat = n.run(["cat", f"/proc/{pid}/stat"], check=True).stdout
    fields = stat.rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime


def lines(n):
    return len(n.read(LOG).splitlines())


def main():
    with cluster(["s1", "s2"], networks=["ic1", "ic2"]) as c:
        for s in ("s1", "s2"):
            c.check_standins(s)
        n = MdNode(c, "s1", MIRRORS)
        n.write("etc/mox.conf", mirror_conf(c, ["s1", "s2"], MIRRORS))
        set_policy(n, "<collectinterval>60</collectinterval>",
                   "<collectinterval>1</collectinterval>")
        set_policy(n, "<collectparam>0</collectparam>", "<collectparam>3967</collectparam>")
        n.prepare()
        try:
            out, code = n.moxcl("-s", "--md", "--local", "--force")
            assert code == 0, out
            wait_for(lambda: n.probe("JupGetAgentStatus")["status"] == "2", 120,
                     what="agent running")
            r = n.probe("NmpPerfStart", "all", "mdctrl")
            assert r["result"] == "1", r
            pid = n.pids("moxmdperf")[0]
            wait_for(lambda: lines(n) >= 2, 30, what="the first interval's line")
            hz = os.sysconf("SC_CLK_TCK")
            t0, l0, w0 = cpu_ticks(n, pid), lines(n), time.monotonic()
            time.sleep(SECONDS)
            t1, l1, w1 = cpu_ticks(n, pid), lines(n), time.monotonic()
            logging = sum(bool(n.read(f"perf/disk/nmp{m}.cur")) for m in MIRRORS.values())
            n.probe("NmpPerfTerminate")
        finally:
            n.moxcl("-t", "--md", "--local", "--force")
            n.kill_programs(["moxmdagent", "moxmonp", "moxmdperf"])
            n.stop_driver_stubs()
    intervals = l1 - l0
    cpu_ms = (t1 - t0) * 1000 / hz
    print(f"{len(MIRRORS)} mirrors ({logging} logging), {w1 - w0:.1f} s, {intervals} intervals: "
          f"collector CPU {cpu_ms:.0f} ms, {cpu_ms / max(intervals, 1):.2f} ms per interval "
          f"({100 * cpu_ms / 1000 / (w1 - w0):.2f} % of one core)")


if __name__ == "__main__":
    main()
