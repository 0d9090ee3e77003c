#!/usr/bin/python3
"""The Linux module in a qemu guest: direct writes of 1 MiB through NMP5 against the same
writes on its raw DP, and the module's load and unload against the kernel's loop module.
Software emulation makes both relative figures only.

Run: bench/mirkern/module_bench.py [build dir]   (after scripts/setup --qemu and a build)
"""

import json
import os
import sys
import tempfile

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "qemu"))
import qemu_bed  # noqa: E402

WRITES_MB = 64
ROUNDS = 5


def elapsed_ns(guest, command):
    """Wall time in the guest, read from /proc/uptime (10 ms steps) by the shell itself:
    starting a program to read a clock costs more than a module load under emulation."""
    out = guest.ok(f"read t0 x </proc/uptime; {command} >/dev/null; read t1 x </proc/uptime; "
                   f"echo $t0 $t1", timeout=600)
    t0, t1 = (float(v) for v in out.split()[-2:])
    return int((t1 - t0) * 1e9)


def main():
    build, ko, kernel, mods = qemu_bed.bench_bed(ROOT, sys.argv)
    loop = qemu_bed.module_order(mods, ["loop"])
    with tempfile.TemporaryDirectory(prefix="mkbench") as work:
        initrd = os.path.join(work, "initramfs.cpio")
        qemu_bed.build_initramfs(initrd, mods, [ko] + loop, qemu_bed.mounts_of_host())
        disks = []
        for name, mb in (("dp", WRITES_MB + 16), ("cp", 8)):  # vda and vdb
            path = os.path.join(work, f"{name}.img")
            with open(path, "wb") as f:
                f.truncate(mb << 20)
            disks.append((name, path, ""))
        guest = qemu_bed.Guest(work, kernel, initrd, disks=disks)
        try:
            ctl = f"/usr/bin/python3 {ROOT}/tests/qemu/guest/nmpctl.py"
            result = {}
            loads = {"mirkern": [], "loop": []}
            for _ in range(ROUNDS):
                loads["mirkern"].append((
                    elapsed_ns(guest, "insmod /mods/mirkern.ko nmp_minor=5"),
                    elapsed_ns(guest, "rmmod mirkern")))
                loads["loop"].append((elapsed_ns(guest, "insmod /mods/loop.ko"),
                                      elapsed_ns(guest, "rmmod loop")))
            for name, pairs in loads.items():
                result[f"{name}_load_ms"] = round(sorted(p[0] for p in pairs)[ROUNDS // 2] / 1e6)
                result[f"{name}_unload_ms"] = round(sorted(p[1] for p in pairs)[ROUNDS // 2] / 1e6)

            guest.ok("insmod /mods/mirkern.ko nmp_minor=5")
            guest.ok(f"{ctl} up 5 /dev/vda /dev/vdb {WRITES_MB * 1024}", timeout=300)
            dd = f"/usr/bin/dd if=/dev/zero bs=1M count={WRITES_MB} oflag=direct of="
            # The first pass allocates the image's blocks on the host; it is not counted.
            elapsed_ns(guest, dd + "/dev/vda 2>/dev/null")
            raw, nmp = [], []
            for _ in range(3):
                raw.append(elapsed_ns(guest, dd + "/dev/vda 2>/dev/null"))
                nmp.append(elapsed_ns(guest, dd + "/dev/NMP5 2>/dev/null"))
            raw, nmp = sorted(raw)[1], sorted(nmp)[1]
            result["dp_direct_MBps"] = round(WRITES_MB / (raw / 1e9), 1)
            result["nmp5_direct_MBps"] = round(WRITES_MB / (nmp / 1e9), 1)
            result["nmp5_vs_dp"] = round(raw / nmp, 3)
            guest.ok("rmmod mirkern", timeout=300)
            print(json.dumps(result, indent=2))
        finally:
            guest.exit()


if __name__ == "__main__":
    main()
