#!/usr/bin/env python3
"""The JVM monitor's native libraries under a JVM in a simulated server.

  census:   the agent's census (_getObjectList with its append calls) timed over rounds,
            then `jmap -histo` on the same JVM while it waits: the classes with the most
            instances side by side (jmap counts what is on the heap when it looks; the
            census counted a moment before, unreachable objects included in both).
  settings: getMonitorSetting with 50 JVM monitors configured (79 values each), per call.

Run as root after building and staging the install tree, for example:
  cmake --install build/ci --prefix build/ci/stage
  MOX_BUILD_DIR=build/ci MOX_STAGE=build/ci/stage \\
      PYTHONPATH=tests/harness python3 bench/jra/bench_jra.py [--rounds N]
"""

import argparse
import os
import re
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "server", "monitor", "jra", "test"))
os.environ["MOX_BUILD_DIR"] = os.path.abspath(os.environ.get("MOX_BUILD_DIR", "build/default"))
os.environ.setdefault("MOX_STAGE", os.path.join(os.environ["MOX_BUILD_DIR"], "stage"))

from mox_harness import cluster, wait_for  # noqa: E402
from mox_harness.appmon import Bed  # noqa: E402
import test_jra_cluster as t  # noqa: E402

JMAP = "/usr/lib/jvm/java-17-openjdk-amd64/bin/jmap"


def bench_census(bed, rounds):
    argv = [*bed.jvm_env, t.JAVA, "-Xshare:off", "-cp", t.CLASSES,
            f"-agentpath:{t.LIB}/libmoxjvmagent.so.1", "com.vek.jp.ha.jvmwarden.Harness", t.LIB,
            "census", "start", str(rounds), "60000"]
    job = bed.c.start(t.S, argv, name="census")
    wait_for(lambda: re.search(r"^pid \d+", job.output(), re.M), 120, what="the census")
    pid = re.search(r"^pid (\d+)", job.output(), re.M).group(1)
    histo = bed.c.exec(t.S, [JMAP, "-histo", pid], timeout=120).stdout
    bed.c.exec(t.S, ["kill", pid])
    out = job.output()
    ns = int(re.search(r"^ns (\d+)", out, re.M).group(1))
    counts = t.census(out)
    print(f"census: {len(counts)} classes, {ns / 1e6:.1f} ms per census over {rounds} rounds")
    rows = []
    for line in histo.splitlines():
        m = re.match(r"\s*\d+:\s+(\d+)\s+(\d+)\s+(\S+)", line)
        if m:
            rows.append((m.group(3), int(m.group(1)), int(m.group(2))))
    print(f"{'class (jmap name)':44} {'jmap n':>8} {'census n':>9} {'jmap B':>9} {'census B':>9}")
    for name, n, b in rows[:10]:
        sig = jmap_to_signature(name)
        c = counts.get(sig, (None, None))
        print(f"{name[:44]:44} {n:8} {str(c[0]):>9} {b:9} {str(c[1]):>9}")


def jmap_to_signature(name):
    prims = {"byte": "B", "char": "C", "int": "I", "long": "J", "short": "S", "boolean": "Z",
             "float": "F", "double": "D"}
    dims = name.count("[]")
    base = name.replace("[]", "")
    if base.startswith("["):  # jmap already gives a signature for arrays
        return base.replace(".", "/")
    elem = prims.get(base) if dims else None
    return "[" * dims + (elem or "L" + base.replace(".", "/") + ";")


def bench_settings(bed, rounds):
    t.configure(bed, [t.jraw(f"m{i}", target=i % 4 + 1, perf=1) for i in range(50)])
    out = t.java(bed, "settings", str(rounds))
    ns = int(re.search(r"^ns (\d+)", out, re.M).group(1))
    print(f"getMonitorSetting, 50 monitors: {ns / 1e6:.1f} ms per call over {rounds} calls")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=20)
    args = ap.parse_args()
    with cluster([t.S], networks=["ic1"]) as c:
        bed = Bed(c, t.S)
        bed.jvm_env = t.jvm_env(bed)
        bench_settings(bed, args.rounds)
        bench_census(bed, args.rounds)


if __name__ == "__main__":
    main()
