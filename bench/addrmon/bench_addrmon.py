#!/usr/bin/env python3
"""The resident address monitors inside simulated servers, one run:

  moxvipw: the intervals between its RIP announcements as s3 receives them, against the
  configured "multicast/interval" of 1 s (100 announcements unless given), and the
  daemon's CPU time and resident memory meanwhile;
  moxddnsw: one cycle that registers the name (way 0), against the same three commands
  run by hand (nslookup, nsupdate, nslookup), and the resident daemon's CPU and memory
  while it waits between cycles.

Run as root after building and staging the install tree, for example:
  cmake --install build/default --prefix build/default/stage
  MOX_BUILD_DIR=build/default MOX_STAGE=build/default/stage MOX_SOURCE_DIR=. \\
      PYTHONPATH=tests/harness:server/monitor/addrd/test \\
      python3 bench/addrmon/bench_addrmon.py [announcements] [runs]
"""

import os
import statistics
import sys
import time

from addrworld import (BIN, INSTALL_PATH, KEY_SECRET, ZONE, AddrServer, Neighbour, capture,
                       captured, ddns_resource, monitor, vip_resource)
from mox_harness import cluster, wait_for

COUNT = int(sys.argv[1]) if len(sys.argv) > 1 else 100
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 10


def proc(s, pid):
    """(CPU seconds, RSS in KiB) of a process of the server."""
    stat = s.run(["cat", f"/proc/{pid}/stat"], check=True).stdout
    fields = stat.rsplit(")", 1)[1].split()
    ticks = int(fields[11]) + int(fields[12])
    status = s.run(["cat", f"/proc/{pid}/status"], check=True).stdout
    rss = next(int(line.split()[1]) for line in status.splitlines() if line.startswith("VmRSS"))
    return ticks / os.sysconf("SC_CLK_TCK"), rss


def start(s, type_):
    s.shm("set", type_, f"{type_}1", "monpid", "0")
    s.shm("set", type_, f"{type_}1", "monret", "100")
    r = s.run([f"{BIN}/mox{type_}", "--monitor", "-n", f"{type_}1"], timeout=120)
    assert r.returncode == 0, r
    return int(s.row(type_, f"{type_}1")["monpid"])


def stop(s, pid):
    s.run(["kill", "-USR1", str(pid)], check=True)
    wait_for(lambda: s.run(["kill", "-0", str(pid)]).returncode != 0, 30, what="daemon end")


def idle(s, pid, seconds):
    cpu0, _ = proc(s, pid)
    time.sleep(seconds)
    cpu1, rss = proc(s, pid)
    return 100 * (cpu1 - cpu0) / seconds, rss


def announcements(c, s1):
    s1.configure(resources=vip_resource(servers={"s1": {"multicast/srcaddr": "198.18.1.1"},
                                                 "s2": {"multicast/srcaddr": "198.18.1.2"}}),
                 monitors=monitor("vipw", "vipw1", "vip1", interval=3, timeout=30))
    cap = capture(c, "s3", COUNT + 60, port=520)
    pid = start(s1, "vipw")
    time.sleep(2)
    cpu, rss = idle(s1, pid, COUNT - 3)
    stop(s1, pid)
    times = [float(line[0]) for line in captured(c, cap) if line[1] == "udp"]
    gaps = [(b - a) * 1000 for a, b in zip(times, times[1:])][:-1]  # the withdrawal left out
    print(f"moxvipw: {len(gaps)} intervals, configured 1000 ms: mean {statistics.mean(gaps):.1f}"
          f" ms, median {statistics.median(gaps):.1f}, min {min(gaps):.1f}, max {max(gaps):.1f},"
          f" beyond +-100 ms: {sum(1 for g in gaps if abs(g - 1000) > 100)}")
    print(f"moxvipw daemon: CPU {cpu:.2f} % while announcing every second, RSS {rss} KiB")


def ddns_cycle(c, s1, n):
    s1.configure(resources=ddns_resource(),
                 monitors=monitor("ddnsw", "ddnsw1", "ddns1", way=0, interval=60, timeout=60,
                                  params={"ping/dnssvtimeout": 1, "ping/ddnsnametimeout": 1}))
    mon, hand = [], []
    update = (f"server 198.18.1.3\nkey hmac-sha256:name {KEY_SECRET}\n"
              f"update add h1.{ZONE}. 10 A 198.18.1.1\nsend\n")
    for _ in range(RUNS):
        n.nsupdate(f"update delete h1.{ZONE}. A")
        t = time.monotonic()
        r = s1.run([f"{BIN}/moxddnsw", "--monitor", "-n", "ddnsw1"], timeout=120)
        mon.append((time.monotonic() - t) * 1000)
        assert r.returncode == 0, r
        n.nsupdate(f"update delete h1.{ZONE}. A")
        t = time.monotonic()
        s1.run(["nslookup", "-type=A", f"h1.{ZONE}", "198.18.1.3"])
        assert s1.run(["nsupdate"], input=update).returncode == 0
        s1.run(["nslookup", "-type=A", f"h1.{ZONE}", "198.18.1.3"], check=True)
        hand.append((time.monotonic() - t) * 1000)
    print(f"moxddnsw cycle with update (and two pings of 1 echo): median "
          f"{statistics.median(mon):.0f} ms, min {min(mon):.0f}, max {max(mon):.0f}")
    print(f"nslookup, nsupdate, nslookup by hand:                 median "
          f"{statistics.median(hand):.0f} ms, min {min(hand):.0f}, max {max(hand):.0f}")
    s1.configure(resources=ddns_resource(),
                 monitors=monitor("ddnsw", "ddnsw1", "ddns1", way=1, interval=60, timeout=60,
                                  params={"ping/dnssvtimeout": 1, "ping/ddnsnametimeout": 1}))
    pid = start(s1, "ddnsw")
    time.sleep(5)  # its first cycle
    cpu, rss = idle(s1, pid, 30)
    stop(s1, pid)
    print(f"moxddnsw daemon: CPU {cpu:.2f} % between cycles, RSS {rss} KiB")


def main():
    with cluster(["s1", "s2", "s3"], networks=["ic1"]) as c:
        s1 = AddrServer(c, "s1")
        s1.prepare()
        s1.shm("mon", "vipw", "vipw1")
        s1.shm("mon", "ddnsw", "ddnsw1")
        s1.write("work/resolv.conf", "nameserver 198.18.1.3\n")
        s1.run(["mount", "--bind", f"{INSTALL_PATH}/work/resolv.conf", "/etc/resolv.conf"],
               check=True)
        n = Neighbour(c)
        n.start_named()
        announcements(c, s1)
        ddns_cycle(c, s1, n)


if __name__ == "__main__":
    main()
