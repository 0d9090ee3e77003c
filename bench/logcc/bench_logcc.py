#!/usr/bin/env python3
"""Log collection and path release, in one run:

  moxlogcc -o on three simulated servers whose archives are MB megabytes each (random
  bytes, so the script only copies them): wall time of the whole collection, against the
  slowest single-server collection (moxlogcc -n) and against `cp` of the same bytes on
  the collecting server; then bench/relpath/bench_relpath.py (moxrelpath against
  `fuser -km`, psmisc needed) with its own server.

Run as root after building and staging the install tree, for example:
  cmake --install build/default --prefix build/default/stage
  MOX_STAGE=build/default/stage PYTHONPATH=tests/harness:bench/relpath \\
      python3 bench/logcc/bench_logcc.py [MB] [runs]
"""

import os
import re
import statistics
import sys
import time

from mox_harness import INSTALL_PATH, cluster, wait_for

MB = int(sys.argv[1]) if len(sys.argv) > 1 else 50
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 3
SERVERS = ["l1", "l2", "l3"]
PORT = 29451
LOGCC = f"{INSTALL_PATH}/bin/moxlogcc"
COLLECT = """#!/bin/sh
[ "$1" = -z ] && { echo 10; exit 0; }
while [ $# -gt 0 ]; do
  case "$1" in -f) f=$2; shift;; -o) o=$2; shift;; esac; shift
done
cp /tmp/payload "$o/$f"
"""


def write(c, server, path, text, mode="644"):
    c.exec(server, f"mkdir -p $(dirname {path}) && cat > {path} && chmod {mode} {path}",
           input=text, check=True)


def prepare(c):
    servers = "".join(
        f'<server name="{s}"><priority>{i}</priority>'
        f'<device id="0"><info>{c.address(s, "ic1")}/24</info></device></server>'
        for i, s in enumerate(SERVERS))
    conf = (f"<root><cluster><name>b</name><trns><port>{PORT}</port></trns></cluster>"
            f"{servers}</root>\n")
    scr = ("<scr1><id>log</id><arname>log.tar.gz</arname>"
           "<collect><cmdline>work/bench/collect.sh</cmdline><wkdir>log/</wkdir>"
           "<exclusive>1</exclusive></collect><delivery><cmdline>work/bench/collect.sh</cmdline><wkdir>d/</wkdir><exclusive>1</exclusive><extractdir>work/x1</extractdir></delivery>"
           "<timeout><exec>600</exec><comm>600</comm></timeout><retry>0</retry></scr1>")
    src = os.path.join(os.path.dirname(__file__), "..", "..", "etc", "policy", "trnsv.pol")
    with open(src) as f:
        pol = re.sub(r"<transfile>.*?</transfile>", lambda _: f"<transfile>{scr}</transfile>", f.read(),
                  flags=re.S)
    hosts = "127.0.0.1 localhost\n" + "".join(f"{c.address(s, 'ic1')} {s}\n" for s in SERVERS)
    for s in SERVERS:
        write(c, s, f"{INSTALL_PATH}/etc/mox.conf", conf)
        write(c, s, f"{INSTALL_PATH}/etc/policy/trnsv.pol", pol)
        write(c, s, f"{INSTALL_PATH}/work/bench/collect.sh", COLLECT, "755")
        write(c, s, "/tmp/hosts", hosts)
        c.exec(s, "mount --bind /tmp/hosts /etc/hosts", check=True)
        c.exec(s, f"head -c {MB}M /dev/urandom > /tmp/payload", check=True, timeout=300)
        for kind, prog in (("event", "moxevent"), ("trnsv", "moxtrnsv")):
            c.exec(s, [f"{INSTALL_PATH}/bin/moxmonp", f"--{kind}", "-a", "1", "-r", "0", "-w",
                       "30"], check=True)
            wait_for(lambda s=s, p=prog: c.program_pids(s, p), 15, what=f"{prog} on {s}")


def timed(c, cmd):
    c.exec("l1", "rm -rf /tmp/out && mkdir -p /tmp/out", check=True)
    start = time.monotonic()
    r = c.exec("l1", cmd, timeout=900)
    took = (time.monotonic() - start) * 1000
    assert r.returncode == 0, r
    return took


def logcc_part():
    with cluster(SERVERS, networks=["ic1"]) as c:
        prepare(c)
        # The same bytes by cp: three archives' worth on the collecting server.
        c.exec("l1", "for s in 1 2 3; do cp /tmp/payload /tmp/p$s; done", check=True, timeout=300)
        rows = {"all three (moxlogcc -o)": [], "slowest single (moxlogcc -n)": [],
                f"cp of {3 * MB} MB": []}
        for _ in range(RUNS):
            rows["all three (moxlogcc -o)"].append(timed(c, [LOGCC, "-o", "/tmp/out"]))
            rows["slowest single (moxlogcc -n)"].append(
                max(timed(c, [LOGCC, "-n", s, "-o", "/tmp/out"]) for s in SERVERS))
            rows[f"cp of {3 * MB} MB"].append(
                timed(c, "for s in 1 2 3; do cp /tmp/p$s /tmp/out/p$s; done"))
        for label, values in rows.items():
            print(f"{label:<40} median {statistics.median(values):8.1f} ms   {MB} MB per server")


def main():
    logcc_part()
    sys.argv = sys.argv[:1]
    import bench_relpath
    bench_relpath.main()


if __name__ == "__main__":
    main()
