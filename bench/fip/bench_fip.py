#!/usr/bin/env python3
"""Floating IP activation latency and the monitor's cost inside a simulated server.

  moxfip --active (ping check off, and with a ping count of 1) -> exit, against
  "ip addr add" followed by "arping -U -c 1" (Debian's arping) in the same namespace;
  moxfipw --monitor: wall time (at least 1 s by design) and peak RSS.

Run as root after building and staging the install tree, for example:
  cmake --install build/default --prefix build/default/stage
  MOX_BUILD_DIR=build/default MOX_STAGE=build/default/stage \\
      PYTHONPATH=tests/harness:server/resource/fip/test python3 bench/fip/bench_fip.py [runs]
"""

import os
import shutil
import statistics
import sys
import time

from fipworld import FIP, FIPW, FLOAT, FipServer
from mox_harness import cluster

RUNS = int(sys.argv[1]) if len(sys.argv) > 1 else 10


def timed(h, argv):
    start = time.monotonic()
    r = h.run(argv, timeout=120)
    took = (time.monotonic() - start) * 1000
    assert r.returncode == 0, (argv, r)
    return took


def summary(name, values, unit="ms"):
    print(f"{name:<44} median {statistics.median(values):8.1f} {unit}"
          f"   min {min(values):8.1f}   max {max(values):8.1f}")


def main():
    if not shutil.which("arping"):
        sys.exit("arping missing: run scripts/setup")
    with cluster(["h1", "h2"], networks=["ic1"]) as c:
        h1 = FipServer(c, "h1")
        h1.prepare(["h1", "h2"])
        base = c.address("h1", "ic1")
        results = {}
        for label, count in (("moxfip --active, ping check off", 0),
                             ("moxfip --active, ping count 1", 1)):
            h1.configure(["h1", "h2"], params={"ping/timeout": count})
            times = []
            for _ in range(RUNS):
                times.append(timed(h1, [FIP, "--active", "-r", "fip1", "-g", "g1"]))
                h1.reset(base)
                h1.configure(["h1", "h2"], params={"ping/timeout": count})
            results[label] = times
        times = []
        for _ in range(RUNS):
            times.append(timed(h1, ["sh", "-c", f"ip addr add {FLOAT}/24 dev ic1 label ic1:0 && "
                                    f"{{ arping -q -U -c 1 -I ic1 {FLOAT}; true; }}"]))  # no reply is awaited
            h1.reset(base)
        results["ip addr add + arping -U -c 1"] = times
        for label, values in results.items():
            summary(label, values)

        h1.configure(["h1", "h2"], params={"ping/timeout": 0})
        timed(h1, [FIP, "--active", "-r", "fip1", "-g", "g1"])
        walls, rss = [], []
        for _ in range(RUNS):
            r = h1.run(["/usr/bin/time", "-f", "%e %M", FIPW, "--monitor", "-n", "fipw1"]
                       if shutil.which("time") else
                       ["python3", "-c", TIME_RSS, FIPW, "--monitor", "-n", "fipw1"])
            assert r.returncode == 0, r
            wall, kb = r.stderr.strip().splitlines()[-1].split()
            walls.append(float(wall) * 1000)
            rss.append(float(kb))
        summary("moxfipw --monitor wall time", walls)
        summary("moxfipw --monitor peak RSS", rss, "KiB")


# Wall time (s) and peak RSS (KiB) of a child, where /usr/bin/time is missing.
TIME_RSS = r"""
import resource, subprocess, sys, time
start = time.monotonic()
subprocess.run(sys.argv[1:], check=True)
wall = time.monotonic() - start
print(f"{wall:.3f} {resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss}", file=sys.stderr)
"""

if __name__ == "__main__":
    main()
