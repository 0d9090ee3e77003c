#!/usr/bin/env python3
"""moxroset -o -a over many disk resources against util-linux's "blockdev --setro" run on
each device, inside a simulated server with a loop device per disk.

  N disk resources in one group, each on a loop device of its own; every device is set
  writable before each side; the wall time inside the server (no nsenter in the
  measurement), one run each.

Run as root after building and staging the install tree, for example:
  cmake --install build/default --prefix build/default/stage
  MOX_STAGE=build/default/stage PYTHONPATH=tests/harness \\
      python3 bench/roset/bench_roset.py [disks]
"""

import os
import sys

from mox_harness import INSTALL_PATH, ServerTree, cluster, conf

N = int(sys.argv[1]) if len(sys.argv) > 1 else 50
DEV = f"{INSTALL_PATH}/dev"
# Where the staged tree has no disk policy yet: every value read is in mox.conf.
DISK_POLICY = "<root><disk><type>disk</type></disk></root>\n"


def mox_conf():
    names = [f"disk{i}" for i in range(N)]
    disks = "".join(conf.disk(n, f"{DEV}/{n}") for n in names)
    return conf.mox_conf(conf.cluster(name="b"), conf.servers(["b1"]),
                         conf.group("g1", [f"disk@{n}" for n in names]),
                         conf.resources(disks, kinds=("disk",)))


def timed_ms(c, command):
    """Runs a shell command inside the server; its wall time there in milliseconds."""
    r = c.exec("b1", f"s=$(date +%s%N); {command} >/dev/null; rc=$?; e=$(date +%s%N); "
                     "echo $rc $(( (e - s) / 1000 ))", check=True, timeout=600)
    rc, us = r.stdout.split()
    return int(rc), int(us) / 1000


def all_ro(c, flag):
    r = c.exec("b1", f"blockdev --getro {DEV}/disk*", check=True)
    return r.stdout.split() == [flag] * N


def main():
    with cluster(["b1"], networks=["ic1"]) as c:
        tree = ServerTree(c, "b1")
        for i in range(N):
            c.disk(f"disk{i}", 1)
        if not os.path.exists(tree.path("etc/policy/disk.pol")):
            tree.write("etc/policy/disk.pol", DISK_POLICY)
        tree.write("etc/mox.conf", mox_conf())
        devices = " ".join(f"{DEV}/disk{i}" for i in range(N))
        sides = [(f"moxroset -o -a ({N} disks)", f"{INSTALL_PATH}/bin/moxroset -o -a"),
                 (f"blockdev --setro x {N}", f"for d in {devices}; do blockdev --setro $d; done")]
        for label, command in sides:
            c.exec("b1", f"for d in {devices}; do blockdev --setrw $d; done", check=True)
            assert all_ro(c, "0")
            rc, ms = timed_ms(c, command)
            assert rc == 0 and all_ro(c, "1"), (label, rc)
            print(f"{label:<32} {ms:9.1f} ms   {ms / N:7.2f} ms per device")


if __name__ == "__main__":
    main()
