#!/usr/bin/env python3
"""Disk activation cost inside a simulated server, one run each.

  moxdisk --active on a 256 MiB ext4 with fsck timing 1 (check, read-only flag cleared,
  mount), against "e2fsck -p" followed by "mount" by hand on the same device: the agent's
  own overhead. Then "moxroset -o -a" over 50 disk resources against "blockdev --setro"
  on each device.

Run as root after building and staging the install tree, for example:
  cmake --install build/default --prefix build/default/stage
  MOX_BUILD_DIR=build/default MOX_STAGE=build/default/stage \\
      PYTHONPATH=tests/harness:server/resource/disk/test python3 bench/disk/bench_disk.py
"""

import time

from diskworld import DISK, MNT, DiskServer, disk_params, make_disk, mox_conf
from mox_harness import INSTALL_PATH, cluster

DISKS = 50


def timed(h, argv):
    start = time.monotonic()
    r = h.run(argv, timeout=600)
    took = (time.monotonic() - start) * 1000
    assert r.returncode == 0, (argv, r)
    return took


def main():
    with cluster(["h1"], networks=["ic1"]) as c:
        make_disk(c, "big", 256)
        h1 = DiskServer(c, "h1")
        h1.prepare()
        dev = f"{INSTALL_PATH}/dev/big"
        point = f"{MNT}/big"
        h1.configure({"big": disk_params("big", **{"fsck/timing": 1, "fsck/option": "-p"})})
        agent = timed(h1, [DISK, "--active", "-r", "big", "-g", "g1"])
        timed(h1, [DISK, "--deactive", "-r", "big", "-g", "g1"])
        h1.setro("big", False)
        by_hand = timed(h1, ["sh", "-c", f"e2fsck -p {dev} && mount -t ext4 {dev} {point}"])
        timed(h1, ["umount", point])
        print(f"{'moxdisk --active, 256 MiB ext4, fsck each time':<52} {agent:8.1f} ms")
        print(f"{'e2fsck -p + mount by hand':<52} {by_hand:8.1f} ms")
        print(f"{'agent overhead':<52} {agent - by_hand:8.1f} ms")

        names = [f"d{i}" for i in range(DISKS)]
        for n in names:
            make_disk(c, n, 1, mkfs=None)
        h1.write("etc/mox.conf", mox_conf({n: disk_params(n) for n in names}))
        roset = timed(h1, [f"{INSTALL_PATH}/bin/moxroset", "-o", "-a"])
        devs = " ".join(f"{INSTALL_PATH}/dev/{n}" for n in names)
        by_hand = timed(h1, ["sh", "-c", f"for d in {devs}; do blockdev --setro $d; done"])
        print(f"{f'moxroset -o -a, {DISKS} disks':<52} {roset:8.1f} ms")
        print(f"{f'blockdev --setro on each of {DISKS}':<52} {by_hand:8.1f} ms")


if __name__ == "__main__":
    main()
