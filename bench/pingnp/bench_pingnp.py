#!/usr/bin/env python3
"""Ping plug-in and moxping figures inside simulated servers.

  moxping: runs per second of "moxping -c 1" to the peer over a veth link, against
           fork/exec of /bin/true in the same run.
  red:     time from cutting the peer's link to the plug-in's Red answer (47), against
           count x interval, and to the Red report (notice 2), against that plus the
           heartbeat time-out (3 s here).
  threads: threads of the host process for 1 to 16 resources that share 4 addresses
           (127.0.0.1-4): two workers per resource plus one ping thread per distinct
           address.

Run as root after building and staging the install tree, for example:
  cmake --install build/default --prefix build/default/stage
  MOX_BUILD_DIR=build/default MOX_STAGE=build/default/stage \\
      PYTHONPATH=tests/harness python3 bench/pingnp/bench_pingnp.py [runs]
"""

import os
import sys
import time

from mox_harness import INSTALL_PATH, cluster, wait_for

BUILD = os.path.abspath(os.environ.get("MOX_BUILD_DIR", "build/default"))
HOST = os.path.join(BUILD, "test-bin", "pingnp-cluster-host")
PLUGIN = f"{INSTALL_PATH}/lib/libmoxpingnp.so"
RUNS = int(sys.argv[1]) if len(sys.argv) > 1 else 200

TIMER = r"""
import subprocess, sys, time
n = int(sys.argv[1]); argv = sys.argv[2:]
t0 = time.monotonic()
for _ in range(n):
    subprocess.run(argv, stdout=subprocess.DEVNULL)
print(n / (time.monotonic() - t0))
"""


def resource(name, interval, count, addrs):
    lists = "".join(f'<list name="{j}"><ip>{a}</ip></list>' for j, a in enumerate(addrs))
    return (f'<pingnp name="{name}"><device>300</device><interval>{interval}</interval>'
            f'<timeout>1</timeout><count>{count}</count><grp name="0">{lists}</grp></pingnp>')


def configure(c, resources):
    tree = os.path.join(c.dir, "servers", "s1", "tree")
    with open(os.path.join(tree, "etc", "mox.conf"), "w") as f:
        f.write('<root><cluster><heartbeat><timeout>3000</timeout></heartbeat></cluster>'
                '<server name="s1"><priority>0</priority><device name="300"><info>on</info>'
                '</device></server><server name="s2"><priority>1</priority></server>'
                f'<networkpartition>{"".join(resources)}</networkpartition></root>\n')


def start_host(c, names):
    job = c.start("s1", [HOST, PLUGIN, ",".join(names), "s2"])
    wait_for(lambda: "pid " in job.output(), 15, what="host")
    pid = next(l.split()[1] for l in job.output().splitlines() if l.startswith("pid "))
    return job, pid


def stop_host(c, job, pid):
    c.exec("s1", ["kill", "-TERM", pid], check=True)
    wait_for(lambda: "ended" in job.output(), 30, what="host end")


def bench_moxping(c):
    peer = c.address("s2", "ic1")
    for argv in ([f"{INSTALL_PATH}/bin/moxping", "-c", "1", peer], ["/bin/true"]):
        r = c.exec("s1", ["python3", "-c", TIMER, str(RUNS), *argv], check=True, timeout=300)
        print(f"{' '.join(argv[:1]):40s} {float(r.stdout):8.1f} runs/s")


def bench_red(c):
    peer = c.address("s2", "ic1")
    print("interval count  count*interval  to Red  to report (count*interval + 3 s)")
    for interval, count in ((1, 1), (1, 3), (2, 2)):
        configure(c, [resource("ping1", interval, count, [peer])])
        job, pid = start_host(c, ["ping1"])
        wait_for(lambda: "notify 4 ping1 1" in job.output(), 30, what="Green")
        cut = time.monotonic()
        c.cut("s2", "ic1")
        try:
            # The answer is 47 once already, before the first replies.
            wait_for(lambda: job.output().count("resolve 47") == 2, 60, interval=0.02,
                     what="Red")
            red = time.monotonic() - cut
            wait_for(lambda: "notify 4 ping1 2" in job.output(), 60, interval=0.02,
                     what="report")
            report = time.monotonic() - cut
        finally:
            c.restore("s2", "ic1")
        stop_host(c, job, pid)
        print(f"{interval:8d} {count:5d}  {interval * count:14d}  {red:6.1f}  {report:9.1f}")


def bench_threads(c):
    addrs = [f"127.0.0.{i}" for i in range(1, 5)]
    print("resources  threads  (1 main + 2 per resource + 1 per distinct address, at most 4)")
    for n in (1, 2, 4, 8, 16):
        names = [f"r{i}" for i in range(n)]
        configure(c, [resource(name, 1, 2, addrs[: 1 + i % 4]) for i, name in enumerate(names)])
        job, pid = start_host(c, names)
        wait_for(lambda: job.output().count("online 0") == n, 30, what="online")
        r = c.exec("s1", ["sh", "-c", f"ls /proc/{pid}/task | wc -l"], check=True)
        print(f"{n:9d}  {int(r.stdout):7d}")
        stop_host(c, job, pid)


def main():
    with cluster(["s1", "s2"], networks=["ic1"]) as c:
        c.check_standins("s1")
        bench_moxping(c)
        bench_red(c)
        bench_threads(c)


if __name__ == "__main__":
    main()
