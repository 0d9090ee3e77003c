#!/usr/bin/env python3
"""Mirror activation and deactivation on two simulated servers (the mirror fixture, md1 on
mirkern-sim with ext4, both agents up, the file-system check off): `moxmd --active` and
`--deactive` on s1 as the resource monitor runs them, each timed inside s1, against `mount`
and `umount` of the same ext4 on s1's DP in the same run.

Run as root after building the default preset and staging its install tree:
  cmake --install build/default --prefix build/default/stage
  MOX_BUILD_DIR=$PWD/build/default MOX_STAGE=$PWD/build/default/stage MOX_SOURCE_DIR=$PWD \\
      PYTHONPATH=tests/harness:bench/mdadmn taskset -c 0-12 \\
      python3 bench/mdadmn/bench_activation.py [runs, 10 by default]
"""

import subprocess
import sys

from mox_harness import INSTALL_PATH

import mdbench as b
from mdnode import RCPROBE, mirror_cluster, mirror_conf

SERVERS = ["s1", "s2"]
MIRRORS = {"md1": 1}
MOXMD = f"{INSTALL_PATH}/bin/moxmd"
NO_FSCK = "<fs>ext4</fs><fsck><timing>0</timing></fsck>"
PLAIN_POINT = "/mnt/plain"


def conf(c):
    return mirror_conf(c, SERVERS, MIRRORS).replace("<fs>ext4</fs>", NO_FSCK)


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 10
    with mirror_cluster(SERVERS, MIRRORS, conf) as nodes:
        s1, _ = nodes
        c = s1.c
        # Both sides constructed and GREEN (the fixture's CPs): each activation is a normal
        # one, as at a failover. moxmd reports into md1's row and reads the node map.
        dp = s1.dps["md1"]
        subprocess.run(["mkfs.ext4", "-q", "-F", dp], check=True, capture_output=True)
        s1.run([RCPROBE, "rm-rsc", "g1", "md", "md1", "0", "0"], check=True)
        s1.run([RCPROBE, "map", "s1=1", "s2=1"], check=True)
        for n in nodes:
            n.start_agent()
        md = ["env", *s1.env, MOXMD]
        s1.run(["mkdir", "-p", PLAIN_POINT], check=True)
        act, deact, mnt, umnt = [], [], [], []
        try:
            for _ in range(runs):
                [(ms, rc)] = b.timed(c, "s1", 1, md + ["--active", "-r", "md1", "-g", "g1"])
                assert rc == 0, s1.logs()
                act.append(ms)
                [(ms, rc)] = b.timed(c, "s1", 1, md + ["--deactive", "-r", "md1", "-g", "g1"])
                assert rc == 0, s1.logs()
                deact.append(ms)
                # The deactivation left the DP read-only; the plain mount needs it writable.
                s1.run(["blockdev", "--setrw", dp], check=True)
                [(ms, rc)] = b.timed(c, "s1", 1, ["mount", "-t", "ext4", dp, PLAIN_POINT])
                assert rc == 0
                mnt.append(ms)
                [(ms, rc)] = b.timed(c, "s1", 1, ["umount", PLAIN_POINT])
                assert rc == 0
                umnt.append(ms)
                s1.run(["blockdev", "--setro", dp], check=True)
        finally:
            s1.run(["umount", "/mnt/md1"])
            s1.run(["umount", PLAIN_POINT])
        b.show({"moxmd_active_ms": b.figures(act), "moxmd_deactive_ms": b.figures(deact),
                "mount_ms": b.figures(mnt), "umount_ms": b.figures(umnt)})


if __name__ == "__main__":
    main()
