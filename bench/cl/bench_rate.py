#!/usr/bin/env python3
"""Status rates against a bare process start, in the same loop.

Two worlds of two simulated servers each:
  idle:    moxevent and moxtrnsv running, no cluster manager (both status lines read ??);
           "moxcl --status" is measured;
  running: the whole cluster running (tests/scenarios' world, group g1 of one test-type
           resource); "moxcl --status" and "moxgrp -n g1" are measured.
A shell loop inside s1 runs the command N times, then "/bin/true" N times, in alternating
blocks (BLOCKS of each); reported: the rate of each and the command's rate as a share of
/bin/true's. Each command's output is printed once first, to compare between trees.

Run as root after building and staging the install tree, for example:
  cmake --install build/default --prefix build/default/stage
  MOX_BUILD_DIR=build/default MOX_STAGE=build/default/stage \\
      PYTHONPATH=tests/harness:tests/scenarios python3 bench/cl/bench_rate.py \\
      [runs-per-block] [idle,running]
"""

import contextlib
import statistics
import sys

from mox_harness import INSTALL_PATH, cluster, wait_for

N = 100  # runs a block; the first argument of main()
BLOCKS = 5
SERVERS = ["s1", "s2"]
PORT = 29440
CL = f"{INSTALL_PATH}/bin/moxcl"
GRP = f"{INSTALL_PATH}/bin/moxgrp"

LOOP = r'''
n=$1; shift
s=$(date +%s%N)
i=0; while [ $i -lt $n ]; do "$@" >/dev/null 2>&1; i=$((i+1)); done
e=$(date +%s%N)
echo $(( (e - s) / 1000 ))
'''


def conf(c):
    servers = "".join(f'<server name="{s}"><priority>{i}</priority><device id="0"><info>'
                      f'{c.address(s, "ic1")}/24</info></device></server>'
                      for i, s in enumerate(SERVERS))
    return (f"<root><cluster><name>b</name><trns><port>{PORT}</port></trns></cluster>"
            f"{servers}</root>\n")


def rate(c, argv):
    us = int(c.exec("s1", ["sh", "-c", LOOP, "loop", str(N)] + argv, check=True,
                    timeout=600).stdout)
    return N / (us / 1e6)


def measure(c, label, argv):
    print(c.exec("s1", argv).stdout, end="")
    cmd, bare = [], []
    for _ in range(BLOCKS):
        cmd.append(rate(c, argv))
        bare.append(rate(c, ["/bin/true"]))
    ratios = [a / b for a, b in zip(cmd, bare)]
    name = " ".join([argv[0].rsplit("/", 1)[1]] + argv[1:])
    print(f"{label}: {name} "
          f"{statistics.median(cmd):.1f}/s, /bin/true {statistics.median(bare):.1f}/s, "
          f"share {min(ratios):.3f}-{max(ratios):.3f} (median {statistics.median(ratios):.3f}), "
          f"{BLOCKS} blocks of {N}", flush=True)


def idle():
    with cluster(SERVERS, networks=["ic1"]) as c:
        for s in SERVERS:
            c.check_standins(s)
            c.exec(s, f"cat > {INSTALL_PATH}/etc/mox.conf", input=conf(c), check=True)
            c.exec(s, f"mkdir -p {INSTALL_PATH}/tmp", check=True)
            for kind, prog in (("event", "moxevent"), ("trnsv", "moxtrnsv")):
                c.exec(s, [f"{INSTALL_PATH}/bin/moxmonp", f"--{kind}", "-a", "1", "-r", "0",
                           "-w", "30"], check=True)
                wait_for(lambda: c.program_pids(s, prog), 15, what=prog)
        measure(c, "idle", [CL, "--status"])


@contextlib.contextmanager
def running_world():
    """Both servers under the whole cluster, g1 running on one of them."""
    from moxworld import Group, Server, mox_conf
    with cluster(SERVERS, networks=["ic1"]) as c:
        srv = {s: Server(c, s) for s in SERVERS}
        text = mox_conf(c, SERVERS, 3000, [Group("g1", ["r1"])])
        for s in SERVERS:
            srv[s].prepare(text)
        for s in SERVERS:
            srv[s].start_cluster()
        for s in SERVERS:
            srv[s].wait_ready()
        wait_for(lambda: srv["s1"].grp_current("g1") in SERVERS, 90, what="g1 running")
        yield c


def running():
    with running_world() as c:
        measure(c, "running", [CL, "--status"])
        measure(c, "running", [GRP, "-n", "g1"])


def main():
    global N
    if len(sys.argv) > 1:
        N = int(sys.argv[1])
    worlds = sys.argv[2].split(",") if len(sys.argv) > 2 else ["idle", "running"]
    for w in worlds:
        {"idle": idle, "running": running}[w]()


if __name__ == "__main__":
    main()
