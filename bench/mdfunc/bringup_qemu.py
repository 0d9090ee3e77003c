#!/usr/bin/python3
"""The bring-up of 1 and of 16 mirrors in a qemu guest through the function library (from
reading the configuration to the last size call: TarvosGetConfigFile, TarvosCreateCpSem,
TarvosLoadDriver, TarvosNetworkInitialize, TarvosNmpInitialize), against `modprobe loop`
and 16 `losetup` in the same guest. The mirrors' DPs and CPs are loop devices of the
guest. Software emulation makes the figures relative only; the load waits one second per
node by design.

Run: bench/mdfunc/bringup_qemu.py [build dir]   (after scripts/setup --qemu and a build)
"""

import json
import os
import shutil
import sys
import tempfile

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "qemu"))
import qemu_bed  # noqa: E402
from mdfunc_bed import OK, Server, build_tool, mirror_conf, stage  # noqa: E402

MIRRORS = 16
DP_MB, CP_MB = 8, 4
SERVERS = [("s1", "198.18.1.1"), ("s2", "198.18.1.2")]
BRING_UP = ["TarvosGetConfigFile", "TarvosCreateCpSem", "TarvosLoadDriver",
            "TarvosNetworkInitialize", "TarvosNmpInitialize"]


def elapsed_ms(guest, command):
    """Wall time in the guest, read from /proc/uptime by the shell itself."""
    out = guest.ok(f"read t0 x </proc/uptime; {command}; read t1 x </proc/uptime; "
                   f"echo $t0 $t1", timeout=600)
    t0, t1 = (float(v) for v in out.split()[-2:])
    return round((t1 - t0) * 1000), out


def main():
    build, ko, kernel, mods = qemu_bed.bench_bed(ROOT, sys.argv)
    if not qemu_bed.kmod_binary():
        raise SystemExit("no kmod for the guest in the cache (scripts/setup --qemu)")
    loop = qemu_bed.module_order(mods, ["loop"])
    tree = stage(build)
    with tempfile.TemporaryDirectory(prefix="mdbench") as work:
        initrd = os.path.join(work, "initramfs.cpio")
        qemu_bed.build_initramfs(initrd, mods, [ko] + loop, qemu_bed.mounts_of_host())
        nic = ["-netdev", "user,id=ic1", "-device", "virtio-net-pci,netdev=ic1"]
        guest = qemu_bed.Guest(work, kernel, initrd, nics=[nic], name="s1")
        try:
            guest.ok(f"ip link set lo up && ip link set eth0 up && "
                     f"ip addr add {SERVERS[0][1]}/24 dev eth0")
            result = {}
            # modprobe finds the loop module through a module tree of its own.
            guest.ok("r=/tmp/mroot/lib/modules/$(uname -r) && mkdir -p $r && "
                     "cp /mods/loop.ko $r/ && /kmod/depmod -b /tmp/mroot")
            result["modprobe_loop_ms"], _ = elapsed_ms(guest, "/kmod/modprobe -d /tmp/mroot loop")
            guest.ok(f"for i in $(seq 1 {MIRRORS}); do truncate -s {DP_MB}M /tmp/dp$i; "
                     f"truncate -s {CP_MB}M /tmp/cp$i; done")
            result["losetup_16_ms"], _ = elapsed_ms(
                guest, f"for i in $(seq 1 {MIRRORS}); do /usr/sbin/losetup -f /tmp/dp$i; done")
            guest.ok(f"for i in $(seq 1 {MIRRORS}); do /usr/sbin/losetup -f /tmp/cp$i; done")
            mirrors = []
            for i in range(1, MIRRORS + 1):
                dp, cp = (guest.ok(f"/usr/sbin/losetup -j /tmp/{kind}{i}").split(":")[0].strip()
                          for kind in ("dp", "cp"))
                guest.ok(f"{build_tool(build, 'mdcp-write')} --sector 512 --size "
                         f"{DP_MB << 10} {cp}")
                mirrors.append((i, dp, cp))
            server = None
            for n in (1, MIRRORS):
                conf = mirror_conf(SERVERS, mirrors[:n])
                if server is None:
                    server = Server(guest, build, tree, SERVERS[0][0], conf)
                else:
                    server.configure(conf)
                steps = "; ".join(server.command(op) for op in BRING_UP)
                ms, out = elapsed_ms(guest, steps)
                results = [line for line in out.splitlines() if line.startswith("result=")]
                if results[:1] + results[2:] != [OK] * 4 or not results[1].startswith("result=1"):
                    raise SystemExit(f"bring-up of {n}: {results}")
                result[f"bring_up_{n}_ms"] = ms
                server.probe("TarvosUnLoadDriver", timeout=600)
                guest.ok("/usr/bin/ipcrm -a")  # the next configuration's segments anew
            print(json.dumps(result, indent=2))
        finally:
            guest.exit()
            shutil.rmtree(tree, ignore_errors=True)


if __name__ == "__main__":
    main()
