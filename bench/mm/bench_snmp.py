#!/usr/bin/env python3
"""SNMP monitors of libmoxmm and the trap listener libmoxsnmpmgr in simulated servers.

  latency:    a trap sent from s2 (at a random point of the 200 ms tick) -> its monitor's
              status 257 in the resource-management segment (the library's own log line
              of the change), over 30 traps.
  throughput: bursts of 2000 datagrams of 100 bytes from s2 at rising rates, counted by
              snmpmgr-probe (every callback) and by a plain UDP receive loop on the same
              port in the same run; the highest rate each takes without loss.

Run as root after building and staging the install tree, for example:
  cmake --install build/default --prefix build/default/stage
  MOX_BUILD_DIR=build/default MOX_STAGE=build/default/stage \\
      PYTHONPATH=tests/harness python3 bench/mm/bench_snmp.py
"""

import os
import random
import re
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "server", "library", "mm", "test"))
os.environ["MOX_BUILD_DIR"] = os.path.abspath(os.environ.get("MOX_BUILD_DIR", "build/default"))
os.environ.setdefault("MOX_STAGE", os.path.join(os.environ["MOX_BUILD_DIR"], "stage"))

from mox_harness import INSTALL_PATH, cluster, wait_for  # noqa: E402
from mox_harness.world import TESTBIN, log_times  # noqa: E402
import trapber  # noqa: E402
from mmworld import SERVER, WORK, MmServer, mm_policy, mrw  # noqa: E402

PORT = 16299
RATES = (1000, 2000, 5000, 10000, 20000, 50000)
BURST = 2000

SENDER = """
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
rate, count, dest = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
data = bytes(100)
t0 = time.perf_counter()
for i in range(count):
    while time.perf_counter() < t0 + i / rate:
        pass
    s.sendto(data, (dest, %d))
""" % PORT

PLAIN = """
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("0.0.0.0", %d))
s.settimeout(3)
print("ready", flush=True)
n = 0
try:
    while True:
        s.recv(512)
        n += 1
except socket.timeout:
    pass
print("received=%%d" %% n, flush=True)
""" % PORT


def bench_latency(s, count=30):
    s.configure([mrw("t1", target=f"198.18.1.1:{PORT}", obj="bmcnotice", interval=1,
                     action=0)], policy=mm_policy(level=4, interval=200, snmpuse=1), final=0)
    s.write(f"{WORK}/bmc.script", "sel=0x4a c1 00\n")
    assert s.start(bmc=f"{INSTALL_PATH}/{WORK}/bmc.script") == 0
    wait_for(lambda: "snmpmgr started" in s.log("snmpmgr"), 20, what="listener")
    data = trapber.trap(message=trapber.bmc_message(length=69))
    script = ("import socket,time;s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);"
              f"print(time.time(),flush=True);s.sendto(bytes.fromhex('{data.hex()}'),"
              f"('198.18.1.1',{PORT}))")
    rng = random.Random(1)
    lat = []
    for _ in range(count):
        s.pm_probe("mon-set", "mrw", "t1", "stat", "1")
        s.clear_logs("mm")
        time.sleep(rng.uniform(0, 0.2))
        sent = float(s.c.exec("s2", ["python3", "-c", script]).stdout.split()[0])
        marker = "t1 status changed.(0x1->0x101)"
        wait_for(lambda: marker in s.log("mm"), 10, interval=0.01, what=marker)
        lat.append(log_times(s.log("mm"), marker)[0] - sent)
    s.stop()
    ms = sorted(x * 1000 for x in lat)
    print(f"trap to status 257 over {count} traps (tick 200 ms): min {ms[0]:.0f} ms, "
          f"median {statistics.median(ms):.0f} ms, p90 {ms[int(len(ms) * 0.9)]:.0f} ms, "
          f"max {ms[-1]:.0f} ms")


def burst(s, rate):
    r = s.c.exec("s2", ["python3", "-c", SENDER, str(rate), str(BURST), "198.18.1.1"],
                 timeout=120)
    assert r.returncode == 0, r.stderr


def probe_count(s, job):
    s.run(["sh", "-c", "kill -USR2 $(pidof snmpmgr-probe)"])
    wait_for(lambda: re.findall(r"callbacks=(\d+)", job.output()), 10, what="count")
    time.sleep(0.2)
    return int(re.findall(r"callbacks=(\d+)", job.output())[-1])


def bench_throughput(s):
    best = {"snmpmgr": 0, "plain": 0}
    for rate in RATES:
        job = s.c.start(SERVER, [os.path.join(TESTBIN, "snmpmgr-probe"), str(PORT), "--quiet"])
        wait_for(lambda: "start ret=0" in job.output(), 40, what="probe start")
        before = probe_count(s, job)
        burst(s, rate)
        time.sleep(1)
        got = probe_count(s, job) - before
        s.run(["sh", "-c", "kill -TERM $(pidof snmpmgr-probe)"])
        wait_for(lambda: not job.running(), 30, what="probe end")
        plain = s.c.start(SERVER, ["python3", "-c", PLAIN])
        wait_for(lambda: "ready" in plain.output(), 10, what="plain receiver")
        burst(s, rate)
        wait_for(lambda: "received=" in plain.output(), 30, what="plain count")
        pgot = int(re.search(r"received=(\d+)", plain.output()).group(1))
        print(f"{rate:6d}/s: snmpmgr {got}/{BURST}, plain loop {pgot}/{BURST}")
        if got == BURST:
            best["snmpmgr"] = rate
        if pgot == BURST:
            best["plain"] = rate
    print(f"highest rate without loss: snmpmgr {best['snmpmgr']}/s, plain UDP loop "
          f"{best['plain']}/s (bursts of {BURST})")


def main():
    with cluster([SERVER, "s2"], networks=["ic1"]) as c:
        s = MmServer(c, SERVER)
        s.bmc = {SERVER: c.address("s2", "ic1")}
        s.prepare()
        bench_latency(s)
        bench_throughput(s)


if __name__ == "__main__":
    main()
