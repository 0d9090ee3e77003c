#!/usr/bin/env python3
"""The web manager's mirror disk list against the mirror agent round trips it is made of,
inside a simulated server with the fake agent of the web manager's tests: one
"GetMirrorDiskList.js" for 8 disks recovering (25 exchanges), timed as a client sees it
(curl), against 25 bare request-result round trips to the same fake agent from a client of
its own; and the answer time with a hung agent against the page's time budget (the
answer must come at the budget, not later).

Run as root after building and staging the install tree, for example:
  cmake --install build/default --prefix build/default/stage
  MOX_BUILD_DIR=$PWD/build/default MOX_STAGE=$PWD/build/default/stage MOX_SOURCE_DIR=$PWD \\
      PYTHONPATH=tests/harness python3 bench/webmc/bench_webmc_mirror.py [runs]
"""

import json
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.environ["MOX_SOURCE_DIR"], "common", "server", "test"))

from mox_harness import INSTALL_PATH, cluster  # noqa: E402
from mox_harness.world import Server  # noqa: E402

import test_webmc_mirror as m  # noqa: E402

RUNS = int(sys.argv[1]) if len(sys.argv) > 1 else 10
BUDGET = 2  # mdagenttimeout of the test configuration

# 25 request-36 round trips, each on its own loopback connection, as the client makes them.
RAW = r"""
import socket, struct, sys, time
port, n = int(sys.argv[1]), int(sys.argv[2])
req = bytearray(1116)
req[0:7] = b"Agt1.02"
req[12:24] = struct.pack(">iii", 1116, 592, 36)
req[92:95] = b"md0"
start = time.monotonic()
for _ in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(req)
    got = b""
    while len(got) < 8 or len(got) < struct.unpack(">i", got[:4])[0]:
        b = s.recv(65536)
        if not b:
            break
        got += b
    s.close()
print((time.monotonic() - start) * 1000)
"""


def timed_get(w, path):
    start = time.monotonic()
    code, body = w.get(path)
    return (time.monotonic() - start) * 1000, code, body


def main():
    with cluster(m.SERVERS, networks=["ic1"]) as c:
        conf = m.pages.mox_conf(c).replace("<mdmenucheck>",
                                           "<mdagenttimeout>2</mdagenttimeout><mdmenucheck>")
        for s in m.SERVERS:
            c.check_standins(s)
            c.exec(s, f"mkdir -p {INSTALL_PATH}/tmp {INSTALL_PATH}/etc && cat > "
                      f"{INSTALL_PATH}/etc/mox.conf", input=conf, check=True)
            c.exec(s, [m.RCPROBE, "nm-up"], check=True)
        Server(c, "s1").start_event()
        w = m.World(c)
        w.host_start("s1", m.script())
        yellow = {f"md{i}": m.MD["md2"] for i in range(8)}
        w.fixture(md=yellow)
        w.agent_start()
        w.webmc_start()
        page, raw = [], []
        for _ in range(RUNS):
            w.fixture(md=yellow)
            ms, code, body = timed_get(w, "/GetMirrorDiskList.js")
            assert code == 200 and "MirrorDiskInfos.Length=8\n" in body, body[:300]
            assert len(w.ids()) == 25
            page.append(ms)
            r = c.exec("s1", ["python3", "-c", RAW, str(m.AGENT_PORT), "25"], check=True)
            raw.append(float(r.stdout.strip()))
        hung = []
        for _ in range(3):
            w.fixture(md=yellow, faults={"29": "hang"})
            ms, code, body = timed_get(w, "/GetMirrorDiskList.js")
            assert body.startswith("ErrorCode=-1\n"), body
            hung.append(ms)
        print(json.dumps({
            "runs": RUNS, "disks": 8, "exchanges": 25,
            "page_ms": {"median": statistics.median(page), "max": max(page)},
            "raw_25_round_trips_ms": {"median": statistics.median(raw), "max": max(raw)},
            "hung_agent_answer_ms": {"budget": BUDGET * 1000, "median": statistics.median(hung),
                                     "max": max(hung)},
        }, indent=1))


if __name__ == "__main__":
    main()
