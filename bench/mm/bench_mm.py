#!/usr/bin/env python3
"""Message-receive monitors (libmoxmm under mm-harness) in a simulated server.

  latency:  a message handed to the outside library (vulo-fake-ctl) -> its monitor's
            status 257 in the resource-management segment (the library's own log line of
            the change), over 100 messages for 100 monitors, against the 200 ms poll tick.
  backlog:  100,000 messages sent as fast as the outside library's queue takes them, with
            a 1 ms tick: the child's resident and peak memory before and after, the time to
            drain, and the longest wait queue seen in the log.

Run as root after building and staging the install tree, for example:
  cmake --install build/default --prefix build/default/stage
  MOX_BUILD_DIR=build/default MOX_STAGE=build/default/stage \\
      PYTHONPATH=tests/harness python3 bench/mm/bench_mm.py [--messages N]
"""

import argparse
import os
import random
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "server", "library", "mm", "test"))
os.environ["MOX_BUILD_DIR"] = os.path.abspath(os.environ.get("MOX_BUILD_DIR", "build/default"))
os.environ.setdefault("MOX_STAGE", os.path.join(os.environ["MOX_BUILD_DIR"], "stage"))

from mox_harness import cluster, wait_for  # noqa: E402
from mox_harness.world import log_times  # noqa: E402
from mmworld import KEY, SERVER, MmServer, mm_policy, mrw  # noqa: E402


def child_memory(s):
    """VmRSS and VmHWM of the child process, in KiB."""
    pid = s.child_pid()
    r = s.run(["cat", f"/proc/{pid}/status"])
    out = {}
    for line in r.stdout.splitlines():
        key, _, value = line.partition(":")
        if key in ("VmRSS", "VmHWM"):
            out[key] = int(value.split()[0])
    return out


def queued(s):
    """Messages waiting on the outside library's queue."""
    r = s.run(["ipcs", "-q"])
    for line in r.stdout.splitlines():
        f = line.split()
        if f and f[0] == f"0x{int(KEY):08x}":
            return int(f[-1])
    return 0


def bench_latency(s, count=100):
    s.configure([mrw(f"m{i}", target=f"T{i}", interval=600) for i in range(count)],
                policy=mm_policy(level=4, interval=200), final=0)
    assert s.start() == 0
    lat = []
    rng = random.Random(1)
    for i in range(count):
        # at a random point of the tick: the previous change came right after a poll
        time.sleep(rng.uniform(0, 0.2))
        sent = int(s.ctl("send", f"T{i}", "x", "--seq", "1")) / 1000
        marker = f"m{i} status changed.(0x1->0x101)"
        wait_for(lambda: marker in s.log("mm"), 10, interval=0.01, what=marker)
        lat.append(log_times(s.log("mm"), marker)[0] - sent)
    s.stop()
    lat.sort()
    ms = [x * 1000 for x in lat]
    print(f"latency over {count} messages (tick 200 ms): min {ms[0]:.0f} ms, "
          f"median {statistics.median(ms):.0f} ms, p90 {ms[int(len(ms) * 0.9)]:.0f} ms, "
          f"max {ms[-1]:.0f} ms")


def bench_backlog(s, count):
    s.configure([mrw("m1", target="T", interval=600)],
                policy=mm_policy(level=4, interval=1), final=0)
    assert s.start() == 0
    before = child_memory(s)
    t0 = time.time()
    # messages for a target no monitor has: received, queued, looked up and dropped
    for left in range(count, 0, -5000):
        s.ctl("send", "nobody", "x" * 200, "--count", str(min(left, 5000)))
    sent = time.time() - t0
    # drained: the outside library's queue empty and the last message handled (the log
    # rotates, so the lines are not counted)
    wait_for(lambda: queued(s) == 0, 3600, interval=1, what="outside queue empty")
    last = None
    while True:
        now = log_times(s.log("mm"), "not found corresponding monitor.")
        if now and now[-1] == last:
            break
        last = now[-1] if now else None
        time.sleep(1)
    drained = last - t0
    after = child_memory(s)
    s.stop()
    print(f"backlog of {count} messages: sent in {sent:.1f} s, drained in {drained:.1f} s; "
          f"child VmRSS {before['VmRSS']} -> {after['VmRSS']} KiB, "
          f"VmHWM {before['VmHWM']} -> {after['VmHWM']} KiB")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--messages", type=int, default=100000)
    args = ap.parse_args()
    with cluster([SERVER], networks=["ic1"]) as c:
        s = MmServer(c, SERVER)
        s.prepare()
        bench_latency(s)
        bench_backlog(s, args.messages)


if __name__ == "__main__":
    main()
