#!/usr/bin/env python3
"""The group command's own overhead on loopback.

  moxgrp -n g1:          wall time, CPU time and peak RSS of the status query (one process per
                         query, three API round trips), and the CPU the API server spends
                         per query (its process's user and system time, in clock ticks);
  moxgrp -s g1:          wall time and peak RSS of the command, whose run loads the
                         configuration, checks the group and the server over one API
                         connection and sends the start over a second one;
  moxapicl_cli grp_start: the bare API round trip of the same request (connect, request,
                         close) from the test client.

Both talk to the API test host in place of the control daemon on one simulated server.
Run as root after building and staging the install tree, for example:
  cmake --install build/default --prefix build/default/stage
  MOX_BUILD_DIR=build/default MOX_STAGE=build/default/stage \\
      PYTHONPATH=tests/harness python3 bench/grp/bench_grp.py [rounds]
"""

import json
import os
import sys

from mox_harness import INSTALL_PATH, cluster, wait_for

# Commands run inside the server from its own working directory: the trees must be given
# absolutely, whatever form the caller used.
BUILD = os.path.abspath(os.environ["MOX_BUILD_DIR"])
if os.environ.get("MOX_STAGE"):
    os.environ["MOX_STAGE"] = os.path.abspath(os.environ["MOX_STAGE"])
ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 50
S = "b1"
PORT = 29450
SCRIPT = "12 0 names g1\n23 0 srvstat b1:1\n11 0 names b1\n15 0 names\n3 0\n"

# Runs inside the server: ROUNDS runs of a command, then their times, the CPU time of a run
# (user and system, averaged: steadier than wall time on a loaded machine) and the
# children's peak RSS (the largest of any run).
MEASURE = r'''
import json, resource, subprocess, sys, time
argv, rounds = sys.argv[2:], int(sys.argv[1])
times = []
for _ in range(rounds):
    t = time.monotonic()
    r = subprocess.run(argv, capture_output=True)
    times.append(time.monotonic() - t)
    if r.returncode != 0:
        sys.exit(f"{argv}: {r.returncode} {r.stdout!r} {r.stderr!r}")
times.sort()
ru = resource.getrusage(resource.RUSAGE_CHILDREN)
print(json.dumps({"best": times[0], "median": times[len(times) // 2],
                  "cpu": (ru.ru_utime + ru.ru_stime) / rounds, "rss": ru.ru_maxrss}))
'''


def conf(c):
    return ("<?xml version=\"1.0\"?>\n<root>"
            f"<cluster><name>b</name><api><port>{PORT}</port><timeout>10</timeout></api>"
            "<trns><port>29451</port></trns><heartbeat><timeout>6000</timeout></heartbeat></cluster>"
            '<heartbeat><types name="lanhb"/>'
            '<lanhb name="lanhb1"><priority>0</priority><device>0</device></lanhb></heartbeat>'
            '<group name="g1"/>'
            f'<server name="{S}"><priority>0</priority><device id="0"><info>'
            f'{c.address(S, "ic1")}/24</info></device></server></root>\n')


def measure(c, argv, rounds=ROUNDS, server=S):
    r = c.exec(server, ["python3", "-c", MEASURE, str(rounds), *argv], timeout=600, check=True)
    return json.loads(r.stdout)


def server_ticks(c, pid, server=S):
    """User and system ticks of a process of the server, its ended threads included."""
    stat = c.exec(server, ["cat", f"/proc/{pid}/stat"], check=True).stdout
    fields = stat.rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def main():
    with cluster([S], networks=["ic1"]) as c:
        c.check_standins(S)
        c.exec(S, f"cat > {INSTALL_PATH}/etc/mox.conf", input=conf(c), check=True)
        c.exec(S, "cat > /tmp/api.script", input=SCRIPT, check=True)
        job = c.start(S, [os.path.join(BUILD, "test-bin", "moxapisv_host"), "--script",
                          "/tmp/api.script", "--port", str(PORT), "--maxsv", "1",
                          "--allow", "198.18.0.0/15"])
        wait_for(lambda: "ready" in job.output(), 15, what="API test host")
        c.exec(S, [os.path.join(BUILD, "test-bin", "rcprobe"), "nm-up"], check=True)
        host = c.exec(S, ["pidof", "moxapisv_host"], check=True).stdout.split()[0]
        before = server_ticks(c, host)
        names = measure(c, [f"{INSTALL_PATH}/bin/moxgrp", "-n", "g1"])
        served = (server_ticks(c, host) - before) / os.sysconf("SC_CLK_TCK") / ROUNDS
        grp = measure(c, [f"{INSTALL_PATH}/bin/moxgrp", "-s", "g1"])
        cli = measure(c, [os.path.join(BUILD, "test-bin", "moxapicl_cli"), "-w", S,
                          "grp_start", "g1"])
        bare = measure(c, ["/bin/true"])
        for name, m in (("moxgrp -n g1", names), ("moxgrp -s g1", grp),
                        ("moxapicl_cli grp_start", cli), ("bare process start", bare)):
            print(f"{name:24} {m['best'] * 1000:7.1f} ms best {m['median'] * 1000:7.1f} ms median"
                  f" {1 / m['median']:7.1f}/s {m['cpu'] * 1000:6.2f} ms CPU"
                  f" {m['rss'] / 1024:6.1f} MiB peak RSS")
        print(f"API server's CPU per moxgrp -n: {served * 1000:.2f} ms")
        print(f"overhead of the command: {(grp['median'] - cli['median']) * 1000:.1f} ms per run "
              f"({ROUNDS} rounds)")


if __name__ == "__main__":
    main()
