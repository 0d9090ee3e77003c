#!/usr/bin/env python3
"""Alert synchronisation costs on three simulated servers joined by two interconnects.

  latency:  from an alert put into s1's input file to the record in s3's log (both write
            times, one clock), against a UDP round trip between the same namespaces (a
            socat echo on s3); by design about two ticks (the intake runs every 2 s);
  catch-up: s3's daemon down while N alerts are filed on s1, then the time from its restart
            until its log holds them all, against the design bound of four records per
            resend period (resendto 1 s here);
  idle:     CPU seconds and resident memory of s1's daemon over a period with s3 down.

One run. Run as root after building and staging the install tree, for example:
  cmake --install build/default --prefix build/default/stage
  MOX_BUILD_DIR=build/default MOX_STAGE=build/default/stage \\
      PYTHONPATH=tests/harness python3 bench/altd/bench_altd.py [alerts] [idle-seconds]
"""

import json
import os
import statistics
import sys
import time
from datetime import datetime

from mox_harness import INSTALL_PATH, cluster, conf, wait_for

ALERTS = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
IDLE = int(sys.argv[2]) if len(sys.argv) > 2 else 600
TOOL = os.path.join(os.environ["MOX_BUILD_DIR"], "test-bin", "alertlog-tool")
BIN = f"{INSTALL_PATH}/bin"
SERVERS, NETS = ["s1", "s2", "s3"], ["ic1", "ic2"]
SETTINGS = ("<webalert><use>1</use><daemon><sync><resendto>1</resendto><heartbeatto>2"
            "</heartbeatto><getaltidto>2</getaltidto><getsvrnameto>2</getsvrnameto>"
            "<sendtonewsrvinterval>3</sendtonewsrvinterval></sync><alert><tmpfile>"
            "<readinterval>0</readinterval><readcount>1000</readcount></tmpfile>"
            "<cheknewsrvinterval>3</cheknewsrvinterval></alert></daemon></webalert>")

ECHO_CLIENT = r"""
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(2)
times = []
for i in range(200):
    t = time.monotonic()
    s.sendto(b"x" * 72, (sys.argv[1], 29200))
    s.recvfrom(100)
    times.append(time.monotonic() - t)
times.sort()
print(times[len(times) // 2] * 1000)
"""


def records(c, server):
    out = c.exec(server, [TOOL, "last", str(ALERTS + 100)]).stdout.splitlines()
    return [line.split("|") for line in out if line.count("|") >= 7]


def stamp(text):
    return datetime.strptime(text, "%Y/%m/%d %H:%M:%S.%f").timestamp()


def daemon(c, server, start):
    r = c.exec(server, [f"{BIN}/moxcl", "-s" if start else "-t", "--alert", "--local"],
               timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr


def first_missing(c, server):
    return int(c.exec(server, [TOOL, "back", "s1", "1"]).stdout.splitlines()[-1].split()[1])


def usage(c, server):
    pid = c.program_pids(server, "moxaltd")[0]
    stat = c.exec(server, ["cat", f"/proc/{pid}/stat"]).stdout.split()
    rss = [line for line in c.exec(server, ["cat", f"/proc/{pid}/status"]).stdout.splitlines()
           if line.startswith("VmRSS")][0]
    return (int(stat[13]) + int(stat[14])) / os.sysconf("SC_CLK_TCK"), int(rss.split()[1])


def main():
    result = {}
    with cluster(SERVERS, networks=NETS) as c:
        text = conf.mox_conf(conf.cluster(name="bench"),
                             conf.servers(SERVERS, conf.lan_devices(c, SERVERS, NETS)), SETTINGS)
        for s in SERVERS:
            c.check_standins(s)
            c.exec(s, f"mkdir -p {INSTALL_PATH}/tmp && cat > {INSTALL_PATH}/etc/mox.conf",
                   input=text, check=True)
            c.exec(s, [f"{BIN}/moxmonp", "--event", "-a", "1", "-r", "0", "-w", "30"], check=True)
        for s in SERVERS:
            daemon(c, s, True)
        # Settled once an alert of s1 reaches s3.
        c.exec("s1", [TOOL, "put", "s1", "settle", "1", "4", "2026/01/02 03:04:05.000", "settle"])
        wait_for(lambda: [r for r in records(c, "s3") if r[4] == "settle"], 60, interval=0.5)

        lat = []
        for i in range(10):
            msg = f"latency {i}"
            c.exec("s1", [TOOL, "put", "s1", "lat", "1", "4", "2026/01/02 03:04:05.000", msg])
            got = wait_for(lambda: [r for r in records(c, "s3") if r[7] == msg], 30, interval=0.2)
            mine = [r for r in records(c, "s1") if r[7] == msg][0]
            lat.append((stamp(got[0][1]) - stamp(mine[1])) * 1000)
        c.start("s3", ["socat", "UDP-RECVFROM:29200,fork", "PIPE"])
        time.sleep(1)
        rtt = float(c.exec("s1", ["python3", "-c", ECHO_CLIENT, c.address("s3", "ic1")]).stdout)
        result["latency_ms_median"] = round(statistics.median(lat), 1)
        result["latency_ms_max"] = round(max(lat), 1)
        result["udp_round_trip_ms_median"] = round(rtt, 3)

        daemon(c, "s3", False)
        c.exec("s1", [TOOL, "put", "s1", "missed", "1", "4", "2026/01/02 03:04:05.000", "m",
                      str(ALERTS)], timeout=600)
        target = wait_for(lambda: first_missing(c, "s1") if len(
            [r for r in records(c, "s1") if r[4] == "missed"]) == ALERTS else None, 600,
            interval=1)
        # Requests s1 filed for s3 before it counted s3 as out of touch are resent for one
        # drop window (1 s x 3 + 1): let them expire, so that only resynchronisation counts.
        time.sleep(5)
        t0 = time.monotonic()
        daemon(c, "s3", True)
        wait_for(lambda: first_missing(c, "s3") >= target, 3600, interval=1)
        took = time.monotonic() - t0
        result["catch_up_alerts"] = ALERTS
        result["catch_up_s"] = round(took, 1)
        result["design_bound_s"] = ALERTS / 4

        daemon(c, "s3", False)
        cpu0, rss0 = usage(c, "s1")
        time.sleep(IDLE)
        cpu1, rss1 = usage(c, "s1")
        result["idle_s"] = IDLE
        result["idle_cpu_percent"] = round((cpu1 - cpu0) / IDLE * 100, 3)
        result["rss_kb_start_end"] = [rss0, rss1]
    print(json.dumps(result, indent=1))


if __name__ == "__main__":
    main()
