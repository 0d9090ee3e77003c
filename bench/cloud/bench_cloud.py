#!/usr/bin/env python3
"""Cost of one cloud helper call and where the helper time-out lands, inside a simulated
server with the helper stand-in (server/common/awscmn/test/moxaws.py) exiting 0.

  moxawseip --deactive (one helper call: eipctl --disassociate) -> exit, against the same
  "python -B moxaws.py eipctl --disassociate ..." run directly in the same server;
  moxawsvip --active with awsclitimeout 3 and a helper that sleeps 60 s: the agent's wall
  time, and the time from the helper's start (its own log line) to the agent's end.

Run as root after building and staging the install tree, for example:
  cmake --install build/ci --prefix build/ci/stage
  MOX_BUILD_DIR=build/ci MOX_STAGE=build/ci/stage \\
      PYTHONPATH=tests/harness:server/common/awscmn/test python3 bench/cloud/bench_cloud.py [runs]
"""

import json
import statistics
import sys
import time

from mox_harness import INSTALL_PATH, cluster
from test_cloud_cluster import PATH, CloudServer

RUNS = int(sys.argv[1]) if len(sys.argv) > 1 else 20


def timed(s, argv, want=0):
    start = time.monotonic()
    r = s.run(["env", PATH, *argv], timeout=120)
    took = (time.monotonic() - start) * 1000
    assert r.returncode == want, (argv, r)
    return took


def summary(name, values, unit="ms"):
    print(f"{name:<52} median {statistics.median(values):8.1f} {unit}"
          f"   min {min(values):8.1f}   max {max(values):8.1f}")


def main():
    with cluster(["s1", "s2"], networks=["ic1"]) as c:
        s = CloudServer(c, "s1")
        s.prepare(["s1", "s2"])
        s.reset(c.address("s1", "ic1"))
        agent = [f"{INSTALL_PATH}/bin/moxawseip", "--deactive", "-r", "aeip", "-g", "g1"]
        direct = ["python", "-B", f"{INSTALL_PATH}/cloud/aws/moxaws.py", "eipctl",
                  "--disassociate", "-a", "eipalloc-1", "-n", "eni-1", "-t", "8"]
        for argv in (agent, direct):  # warm the page cache once
            timed(s, argv)
        a, d = [], []
        for _ in range(RUNS):
            a.append(timed(s, agent))
            d.append(timed(s, direct))
        summary("moxawseip --deactive (one helper call)", a)
        summary("python -B moxaws.py eipctl --disassociate", d)
        summary("difference (agent around the helper)", [x - y for x, y in zip(a, d)])

        s.reset(c.address("s1", "ic1"))
        s.scenario({"vipctl --check-subnet": {"sleep": 60, "child": 60},
                    "enichk --get-private-ip": {"workfile": c.address("s1", "ic1")}})
        s.configure(vip={"awsclitimeout": 3})
        start = time.time()
        took = timed(s, [f"{INSTALL_PATH}/bin/moxawsvip", "--active", "-r", "avip", "-g", "g1"],
                     want=6)
        end = time.time()
        helper_start = json.loads(s.read("work/moxaws/calls.log").splitlines()[0])["t"]
        print(f"{'moxawsvip --active, awsclitimeout 3, helper sleeping':<52} "
              f"{took:8.1f} ms wall")
        print(f"{'helper start -> agent end (time-out kill)':<52} "
              f"{(end - helper_start) * 1000:8.1f} ms (awsclitimeout 3000 ms)")
        print(f"{'agent start -> helper start':<52} {(helper_start - start) * 1000:8.1f} ms")
        s.reset(c.address("s1", "ic1"))


if __name__ == "__main__":
    main()
