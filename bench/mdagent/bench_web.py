#!/usr/bin/env python3
"""Latency of the web manager's requests 24 (the recovery view, action 3), 36 (the mirror's
status on both servers with its connection state) and 60 (the current servers' detail of a
hybrid disk), each sent by mdagt-client to the agent of s1 as the web manager sends it
(header, then iDataSize - 8 bytes read back):

  24 and 36 on md1 over s1 and s2 (both agents up, md1 GREEN on both);
  60 on hd1 over the server groups {s1, s2} and {s3, s4} (the agents of s1 and s3 up, the
  current servers of their groups);
  mdagt-client's start alone (request 69 to s1) for the floor.

Each command is run N times inside s1 (no nsenter in the measurement); medians and 90th
percentiles in milliseconds.

Run as root after building and staging the install tree, for example:
  cmake --install build/default --prefix build/default/stage
  MOX_BUILD_DIR=$PWD/build/default MOX_STAGE=$PWD/build/default/stage MOX_SOURCE_DIR=$PWD \\
      PYTHONPATH=tests/harness python3 bench/mdagent/bench_web.py [runs]
"""

import json
import os
import sys

sys.path.insert(0, os.path.join(os.environ["MOX_SOURCE_DIR"], "server", "mirror", "c", "common",
                                "test"))

from mox_harness import cluster  # noqa: E402
from mdnode import (AGT_CLIENT, RCPROBE, MdNode, hybrid_conf, hybrid_disks,  # noqa: E402
                    mirror_cluster)

RUNS = int(sys.argv[1]) if len(sys.argv) > 1 else 50
LOCAL = ["127.0.0.1", "29004"]

# Inside the server: each command line run RUNS times, its wall times in ms.
TIMER = r"""
import json, subprocess, sys, time
runs, lines = int(sys.argv[1]), json.loads(sys.argv[2])
out = {}
for name, cmd in lines.items():
    times = []
    for _ in range(runs):
        t = time.monotonic()
        subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        times.append((time.monotonic() - t) * 1000)
    times.sort()
    out[name] = (times[len(times) // 2], times[len(times) * 9 // 10])
print(json.dumps(out))
"""


def web(request, *fields, size):
    return [AGT_CLIENT, "--web", *fields, "--result-size", str(size), *LOCAL, str(request)]


def timed(node, lines):
    for name, cmd in lines.items():  # each answered with status 0x200000 before timing
        r = node.run(["env", *node.env, *cmd], check=True)
        assert r.stdout.split()[3] == "0x200000", (name, r.stdout)
    r = node.run(["env", *node.env, "python3", "-c", TIMER, str(RUNS), json.dumps(lines)],
                 timeout=900, check=True)
    return json.loads(r.stdout)


def mirror_requests():
    with mirror_cluster(["s1", "s2"], {"md1": 1}) as nodes:
        for n in nodes:
            n.start_agent()
        return timed(nodes[0], {
            "request 24 (view)": web(24, "--body-size", "1288", "--int", "92=3", "--text",
                                     "100=md1", size=624),
            "request 36": web(36, "--text", "92=md1", size=592),
            "mdagt-client alone (request 69)": [AGT_CLIENT, "--index", "0", "--result-size",
                                                "12", *LOCAL, "69"],
        })


def hybrid_request():
    groups = {"sgA": ["s1", "s2"], "sgB": ["s3", "s4"]}
    servers = [s for members in groups.values() for s in members]
    with cluster(servers, networks=["ic1", "ic2"]) as c:
        for s in servers:
            c.check_standins(s)
        hybrid_disks(c, groups, {"hd1": 1})
        nodes = {s: MdNode(c, s, {}) for s in servers}
        conf = hybrid_conf(c, groups, {"hd1": 1}, cluster="<heartbeat><interval>1000</interval>"
                           "<timeout>3000</timeout></heartbeat>")
        for n in nodes.values():
            n.write("etc/mox.conf", conf)
            n.start_base()
            n.run([RCPROBE, "map", *[f"{s}=1" for s in servers]], check=True)
        try:
            for s in ("s1", "s3"):
                nodes[s].start_agent()
            return timed(nodes["s1"], {
                "request 60": web(60, "--text", "92=hd1", "--body-size", "32", size=3224)})
        finally:
            for n in nodes.values():
                n.moxcl("-t", "--md", "--local", "--force")
                n.kill_programs(["moxmdagent", "moxmonp"])
                n.stop_driver_stubs()


def main():
    result = {**mirror_requests(), **hybrid_request()}
    print(f"{RUNS} runs each, inside s1 (ms):")
    for name, (p50, p90) in result.items():
        print(f"  {name:36} p50 {p50:8.1f}  p90 {p90:8.1f}")


if __name__ == "__main__":
    main()
