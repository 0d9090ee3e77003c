#!/usr/bin/env python3
"""Cluster command costs on simulated servers.

  start:   wall time of "moxcl -s -a" over 4 servers whose "moxst" command takes 2 s,
           against the slowest server's own 2 s (the servers are asked at once, not in turn);
  status:  latency of "moxcl --status" over the same 4 servers;
  svcstat: latency of one "moxgetsvcstat" request (service 1, not running, so the whole
           process table is walked) with 1,000 extra processes on the server.

Run as root after building and staging the install tree, for example:
  cmake --install build/default --prefix build/default/stage
  MOX_BUILD_DIR=build/default MOX_STAGE=build/default/stage \\
      PYTHONPATH=tests/harness python3 bench/cl/bench_cl.py [rounds]
"""

import os
import re
import sys
import time

from mox_harness import INSTALL_PATH, cluster, wait_for

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 20
SERVERS = ["b1", "b2", "b3", "b4"]
PORT = 29440
CL = f"{INSTALL_PATH}/bin/moxcl"

# Runs inside a server: request 0, then ROUNDS plug-in requests on one connection.
SVCSTAT = r'''
import socket, struct, sys, time
PORT, ROUNDS = int(sys.argv[1]), int(sys.argv[2])
HEAD = struct.Struct("!8s16s32siiiII")
def req(code, data=b""):
    return HEAD.pack(b"trnsv", b"1.0.0", b"", code, 1, 0, len(data), len(data)) + data
def reply(s):
    buf = b""
    while len(buf) < 76:
        buf += s.recv(76 - len(buf))
    size = HEAD.unpack(buf)[7]
    while size:
        size -= len(s.recv(size))
s = socket.create_connection(("127.0.0.1", PORT))
s.sendall(req(0)); reply(s)
body = b"moxgetsvcstat".ljust(32, b"\0") + struct.pack("!I", 4) + struct.pack("!I", 1)
t = time.monotonic()
for _ in range(ROUNDS):
    s.sendall(req(32, body)); reply(s)
print((time.monotonic() - t) / ROUNDS * 1000)
'''


def conf(c):
    servers = "".join(f'<server name="{s}"><priority>{i}</priority><device id="0"><info>'
                      f'{c.address(s, "ic1")}/24</info></device></server>'
                      for i, s in enumerate(SERVERS))
    return (f"<root><cluster><name>b</name><trns><port>{PORT}</port></trns></cluster>"
            f"{servers}</root>\n")


def main():
    with open(os.path.join(SOURCE, "etc", "policy", "trnsv.pol")) as f:
        pol = f.read()
    # "moxst" runs a two-second program of the bench's own policy type.
    pol = pol.replace("<cmdline>cl -s --local</cmdline>", "<cmdline>slowst</cmdline>")
    with cluster(SERVERS, networks=["ic1"]) as c:
        for s in SERVERS:
            c.check_standins(s)
            c.exec(s, f"cat > {INSTALL_PATH}/etc/mox.conf", input=conf(c), check=True)
            c.exec(s, f"cat > {INSTALL_PATH}/etc/policy/trnsv.pol", input=pol, check=True)
            c.exec(s, f"printf '<root><slowst><path>work/slowst</path></slowst></root>\\n' > "
                      f"{INSTALL_PATH}/etc/policy/slowst.pol", check=True)
            c.exec(s, f"printf '#!/bin/sh\\nsleep 2\\n' > {INSTALL_PATH}/work/slowst && "
                      f"chmod 755 {INSTALL_PATH}/work/slowst && mkdir -p {INSTALL_PATH}/tmp",
                   check=True)
            for kind, prog in (("event", "moxevent"), ("trnsv", "moxtrnsv")):
                c.exec(s, [f"{INSTALL_PATH}/bin/moxmonp", f"--{kind}", "-a", "1", "-r", "0",
                           "-w", "30"], check=True)
                wait_for(lambda: c.program_pids(s, prog), 15, what=prog)
        starts = []
        for _ in range(max(1, ROUNDS // 5)):
            t = time.monotonic()
            r = c.exec("b1", [CL, "-s", "-a"], timeout=120)
            starts.append(time.monotonic() - t)
            assert r.stdout.count("Command succeeded.") == 4, r.stdout
        print(f"start:   moxcl -s -a over 4 servers, 2 s each: {min(starts):.2f} s best, "
              f"{sum(starts) / len(starts):.2f} s mean (serial would be 8 s)")
        stats, bare = [], []
        # A bare process start through the same path, in turn with the command, is the
        # floor the command's own cost is read against.
        for _ in range(ROUNDS):
            t = time.monotonic()
            c.exec("b1", [CL, "--status"], check=True)
            stats.append(time.monotonic() - t)
            t = time.monotonic()
            c.exec("b1", ["/bin/true"], check=True)
            bare.append(time.monotonic() - t)
        print(f"status:  moxcl --status over 4 servers: {min(stats) * 1000:.0f} ms best, "
              f"{sum(stats) / len(stats) * 1000:.0f} ms mean, {len(stats) / sum(stats):.1f}/s; "
              f"bare process start {sum(bare) / len(bare) * 1000:.0f} ms mean, "
              f"{len(bare) / sum(bare):.1f}/s")
        c.exec("b1", "for i in $(seq 1000); do sleep 600 </dev/null >/dev/null 2>&1 & done", check=True)
        r = c.exec("b1", ["python3", "-c", SVCSTAT, str(PORT), str(ROUNDS * 5)], check=True)
        print(f"svcstat: moxgetsvcstat with 1,000 more processes: {float(r.stdout):.2f} ms per "
              f"request")


if __name__ == "__main__":
    main()
