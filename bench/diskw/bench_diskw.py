#!/usr/bin/env python3
"""Disk monitor cost inside a simulated server, one run each.

  moxdiskw READ of 2 MB from a loop device against "dd bs=2M count=1", READ(O_DIRECT)
  against "dd iflag=direct" of one sector, on the same device; then a read held by hangfs
  against the effective time-out (polling time-out 4 - margin 1, ratio 1: 3 s).

Run as root after building and staging the install tree, for example:
  cmake --install build/default --prefix build/default/stage
  MOX_BUILD_DIR=build/default MOX_STAGE=build/default/stage \\
      PYTHONPATH=tests/harness python3 bench/diskw/bench_diskw.py
"""

import os
import time

from mox_harness import INSTALL_PATH, ServerTree, cluster, wait_for

DISKW = f"{INSTALL_PATH}/bin/moxdiskw"
HANGFS = os.path.join(os.path.abspath(os.environ["MOX_BUILD_DIR"]), "test-bin", "hangfs")


def monitor(name, method, obj, size=2097152, timeout=30):
    return (f'<diskw name="{name}"><polling><timeout>{timeout}</timeout></polling>'
            f"<parameters><method>{method}</method><object>{obj}</object>"
            f"<size>{size}</size></parameters></diskw>")


def timed(h, argv, status=0):
    start = time.monotonic()
    r = h.run(argv, timeout=120)
    took = time.monotonic() - start
    assert r.returncode == status, (argv, r)
    return took


def main():
    with cluster(["h1"], networks=["ic1"]) as c:
        dev = c.disk("bench", 64, servers=["h1"])["h1"]
        h1 = ServerTree(c, "h1")
        h1.write("etc/mox.conf", "<root><monitor><types name=\"diskw\"/>"
                 + monitor("r2m", "READ", dev) + monitor("rod", "READ(O_DIRECT)", dev)
                 + monitor("hang", "READ", "/tmp/hm/f", 65536, 4) + "</monitor></root>")
        rows = []
        for name, by_hand in (("r2m", f"dd if={dev} of=/dev/null bs=2M count=1"),
                              ("rod", f"dd if={dev} of=/dev/null iflag=direct bs=512 count=1")):
            h1.run(["sh", "-c", "echo 3 > /proc/sys/vm/drop_caches"])
            mon = timed(h1, [DISKW, "--monitor", "-n", name])
            h1.run(["sh", "-c", "echo 3 > /proc/sys/vm/drop_caches"])
            dd = timed(h1, ["sh", "-c", by_hand + " 2>/dev/null"])
            rows.append((f"moxdiskw {name}", mon))
            rows.append((f"  {by_hand.split(' of=')[0]} ...", dd))
        h1.run(["sh", "-c", "mkdir -p /tmp/hb /tmp/hm && head -c 65536 /dev/zero > /tmp/hb/f"
                " && echo read > /tmp/hctl"])
        fs = c.start("h1", [HANGFS, "/tmp/hb", "/tmp/hm", "/tmp/hctl"])
        wait_for(lambda: h1.run(["mountpoint", "-q", "/tmp/hm"]).returncode == 0, 20)
        held = timed(h1, [DISKW, "--monitor", "-n", "hang"], status=17)
        h1.run(["sh", "-c", "echo > /tmp/hctl; umount -l /tmp/hm"])
        fs.wait(20)
        rows.append(("moxdiskw READ held by hangfs (effective 3 s)", held))
        for what, secs in rows:
            print(f"{what:<60} {secs * 1000:8.1f} ms")


if __name__ == "__main__":
    main()
