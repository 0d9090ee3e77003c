#!/usr/bin/env python3
"""Status rate against a bare process start, in the same loop.

On two simulated servers with moxevent and moxtrnsv running, a shell loop inside s1 runs
"moxcl --status" N times, then "/bin/true" N times, in alternating blocks (BLOCKS of
each); reported: the rate of each and the command's rate as a share of /bin/true's.

Run as root after building and staging the install tree, for example:
  cmake --install build/default --prefix build/default/stage
  MOX_BUILD_DIR=build/default MOX_STAGE=build/default/stage \\
      PYTHONPATH=tests/harness python3 bench/cl/bench_rate.py [runs-per-block]
"""

import statistics
import sys

from mox_harness import INSTALL_PATH, cluster, wait_for

N = int(sys.argv[1]) if len(sys.argv) > 1 else 100
BLOCKS = 5
SERVERS = ["s1", "s2"]
PORT = 29440
CL = f"{INSTALL_PATH}/bin/moxcl"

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


def main():
    with cluster(SERVERS, networks=["ic1"]) as c:
        for s in SERVERS:
            c.check_standins(s)
            c.exec(s, f"cat > {INSTALL_PATH}/etc/mox.conf", input=conf(c), check=True)
            c.exec(s, f"mkdir -p {INSTALL_PATH}/tmp", check=True)
            for kind, prog in (("event", "moxevent"), ("trnsv", "moxtrnsv")):
                c.exec(s, [f"{INSTALL_PATH}/bin/moxmonp", f"--{kind}", "-a", "1", "-r", "0",
                           "-w", "30"], check=True)
                wait_for(lambda: c.program_pids(s, prog), 15, what=prog)
        print(c.exec("s1", [CL, "--status"], check=True).stdout, end="")
        status, bare = [], []
        for _ in range(BLOCKS):
            status.append(rate(c, [CL, "--status"]))
            bare.append(rate(c, ["/bin/true"]))
        ratios = [a / b for a, b in zip(status, bare)]
        print(f"moxcl --status {statistics.median(status):.1f}/s, /bin/true "
              f"{statistics.median(bare):.1f}/s, share {min(ratios):.3f}-{max(ratios):.3f} "
              f"(median {statistics.median(ratios):.3f}), {BLOCKS} blocks of {N}")


if __name__ == "__main__":
    main()
