#!/usr/bin/python3
"""The module in two qemu guests against the kernel's own replicated block device (DRBD 8.4,
drbd.ko of the guest kernel, drbdsetup-84 and drbdmeta of Debian's drbd-utils) on the same
backing disks and the same link, in alternating blocks: synchronous 1 MiB direct writes
(the module in synchronous mode, DRBD protocol C), a full recovery of the whole device
(DRBD's full sync with no rate controller: c-plan-ahead 0, the resync rate at its maximum),
and the module's difference-only recovery after N 1 MiB writes made while the peer's port
was closed. Software emulation makes the ratios the only figures that count.

Run: taskset -c 4-14 bench/mirkern/pair_bench.py [build dir]
     PAIR_BENCH_DP_MB sets the device's size in MiB (default 128),
     PAIR_BENCH_BLOCKS the rounds (default 4; the module goes first in even rounds,
     DRBD in odd ones)
     PAIR_BENCH_BEFORE=<other build dir>: that build's module too, its block beside this
     one's in every round, so that a change shows against the tree before it in one run
     (after scripts/setup --qemu and a build of the default preset)
"""

import contextlib
import json
import os
import shutil
import statistics
import struct
import sys
import tempfile
import time

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "qemu"))
os.environ.setdefault("MOX_SOURCE_DIR", ROOT)
import qemu_bed  # noqa: E402
from nmp_guest import NMPCTL, free_port, nmpctl  # noqa: E402

# A larger device shows how the whole recovery weighs against the full sync as both grow.
DP_MB, CP_MB = int(os.environ.get("PAIR_BENCH_DP_MB", "128")), 8
# Even, so that each order of the module's and DRBD's blocks counts as often as the other.
BLOCKS = int(os.environ.get("PAIR_BENCH_BLOCKS", "4"))
BEFORE = os.environ.get("PAIR_BENCH_BEFORE")
KO, KO_BEFORE = "mirkern.ko", "mirkern_before.ko"
APART = (4, 16)  # 1 MiB writes while apart, two counts so that proportionality shows
ADDR = ["198.18.1.1", "198.18.1.2"]
OK = 0x800000
PORT_IO, PORT_COM = 1, 2
BITS_PER_MB = (1 << 20) // (64 * 512)
DRBD = "/drbd"
DRBDSETUP = f"{DRBD}/drbdsetup-84"
# The largest resync rate DRBD 8.4 takes, in KiB/s: with the controller off, that is no
# limit at all.
DRBD_MAX_RATE = 4194304


def elapsed(g, command, timeout=900):
    """Seconds of `command` in the guest, read from /proc/uptime by the shell itself: a
    program started to read a clock would cost more than the steps timed."""
    out = g.ok(f"read t0 x </proc/uptime; {command} >/tmp/el.out 2>&1; rc=$?; "
               f"read t1 x </proc/uptime; echo TIMES $t0 $t1 $rc", timeout)
    t0, t1, rc = out.split("TIMES")[-1].split()
    assert rc == "0", f"{command} -> {rc}: {g.ok('cat /tmp/el.out')}"
    return float(t1) - float(t0)


def dd_writes(target, count, seek=0):
    return (f"/usr/bin/dd if=/dev/zero of={target} bs=1M count={count} seek={seek} "
            "oflag=direct")


def wait_shell(condition, limit_s=900):
    """A guest shell loop until `condition` holds, 50 ms a step; fails past the limit."""
    steps = limit_s * 20
    return (f"n=0; until {condition}; do sleep 0.05; n=$((n + 1)); "
            f"[ $n -lt {steps} ] || break; done; {condition}")


# --- the module ------------------------------------------------------------------------

def call(g, cmd, *words):
    seen = nmpctl(g, "rec", 5, cmd, *words)
    assert seen["word"] == OK, seen
    return bytes.fromhex(seen["record"])


def ports(g, cmd, flag):
    call(g, cmd, 0, flag, 0, 0, 0)


def diff(g):
    seen = nmpctl(g, "diff", 5)
    assert seen["word"] == OK, seen
    return seen["diff"]


def collector(g, pid):
    call(g, 81, 0, 1, 1, 0x3FFFFFFF, pid, 60)


def counters(g, pid):
    """(bytes read for a recovery, bytes written by one) of a collector's snapshot."""
    rec = call(g, 82, 0, pid, *[0] * 63)[8:]
    return struct.unpack_from("<Q", rec, 56)[0], struct.unpack_from("<Q", rec, 48)[0]


def module_up(guests, ko):
    for i, g in enumerate(guests):
        g.ok(f"dd if=/dev/zero of=/dev/vdb bs=1M count={CP_MB} oflag=direct 2>/dev/null")
        g.ok(f"dmesg -c >/dev/null; insmod /mods/{ko} nmp_minor=5")
        seen = nmpctl(g, "up", 5, "/dev/vda", "/dev/vdb", DP_MB * 1024, ADDR[i], ADDR[1 - i],
                      "ack_timeout=10", "interval=1", "hb=600,2,8")
        assert seen["102"] == [0, OK] and seen["5"] == [0, OK], seen
        call(g, 3, 0, 0)
        # stands in for the agent: writes held for a lost peer go on at once
        g.ok(f"{NMPCTL} agent 5 </dev/null >/dev/null 2>&1 & echo $! >/tmp/agent.pid")
    for g in guests:
        ports(g, 5, PORT_IO | PORT_COM)


def module_down(guests):
    for g in guests:
        g.run("kill $(cat /tmp/agent.pid) 2>/dev/null; rm -f /tmp/agent.pid; sleep 2")
        g.ok("rmmod mirkern", timeout=300)


def recover(a, b, pid):
    """(seconds of the whole recovery, of its copy alone, bytes it read on A, bytes it wrote
    on B): call 60 waits for the bitmap to be quiet first, the calls 10 copy the set bits."""
    for g in (a, b):
        ports(g, 5, PORT_COM)
        collector(g, pid)
    out = nmpctl(a, "recover", 5, "/dev/vdb")
    assert out["60"] == [0, OK] and all(r[2:] == [0, OK] for r in out["10"]), out
    assert (diff(a), diff(b)) == (0, 0)
    took = out["seconds"]
    return took["60"] + took["10"], took["10"], counters(a, pid)[0], counters(b, pid)[1]


def wait_bits(g, count, timeout=120):
    """The difference count once it has reached `count` (bits are marked after the writes
    complete, and only accumulate)."""
    deadline = time.monotonic() + timeout
    while (seen := diff(g)) < count:
        assert time.monotonic() < deadline, f"{seen} bits set, {count} awaited"
        time.sleep(0.5)
    time.sleep(1)
    return diff(g)


def module_block(a, b, ko=KO):
    row = {}
    module_up((a, b), ko)
    try:
        collector(a, 4249)  # its counters, and their text in /proc, from 0
        took = elapsed(a, dd_writes("/dev/NMP5", DP_MB))
        assert diff(a) == 0, "a synchronous write left unmirrored"
        row["sync_MBps"] = DP_MB / took
        row["perf"] = a.ok("cat /proc/mirkernperf/NMP5")

        # the whole DP written with B's port closed: every bit set, then all recovered
        ports(b, 6, PORT_COM)
        a.ok(dd_writes("/dev/NMP5", DP_MB), 900)
        total = DP_MB * BITS_PER_MB
        wait_bits(a, total)
        took, copy, read, written = recover(a, b, 4250)
        assert read == written == DP_MB << 20, (read, written)
        row["full_s"], row["full_MBps"] = took, DP_MB / took
        row["full_copy_s"], row["full_copy_MBps"] = copy, DP_MB / copy

        for n in APART:
            ports(b, 6, PORT_COM)
            stride = DP_MB // n
            for k in range(n):
                a.ok(dd_writes("/dev/NMP5", 1, seek=k * stride + stride // 2) + " 2>/dev/null")
            bits = wait_bits(a, n * BITS_PER_MB)
            took, copy, read, written = recover(a, b, 4251 + n)
            row[f"apart{n}"] = {"bits": bits, "expected_bits": n * BITS_PER_MB,
                                "copied_MB": read / (1 << 20), "written_MB": written / (1 << 20),
                                "s": took, "copy_s": copy}
        digests = [g.ok("dd if=/dev/vda bs=1M iflag=direct 2>/dev/null | md5sum", 600).split()[0]
                   for g in (a, b)]
        assert digests[0] == digests[1], "the disks differ after the recoveries"
    finally:
        module_down((a, b))
    return row


# --- DRBD --------------------------------------------------------------------------------

def drbd_state(text):
    return "cat /proc/drbd | grep -q '" + text + "'"


def drbd_block(a, b):
    row = {}
    for i, g in enumerate((a, b)):
        g.ok(f"{DRBD}/drbdmeta --force 0 v08 /dev/vdb flex-external create-md", 120)
        g.ok(f"{DRBDSETUP} new-resource r0 && {DRBDSETUP} new-minor r0 0 0")
        g.ok(f"{DRBDSETUP} attach 0 /dev/vda /dev/vdb flexible --c-plan-ahead=0 "
             f"--resync-rate={DRBD_MAX_RATE}")
    for i, g in enumerate((a, b)):
        g.ok(f"{DRBDSETUP} connect r0 ipv4:{ADDR[i]}:7789 ipv4:{ADDR[1 - i]}:7789 "
             "--protocol=C")
    try:
        for g in (a, b):
            g.ok(wait_shell(drbd_state("cs:Connected"), 120), 180)
        # both sides new: the forced primary copies the whole device to the other
        took = elapsed(a, f"{DRBDSETUP} primary 0 --force && {{ "
                       + wait_shell(drbd_state("ds:UpToDate/UpToDate")) + "; }")
        row["full_s"], row["full_MBps"] = took, DP_MB / took
        took = elapsed(a, dd_writes("/dev/drbd0", DP_MB))
        row["sync_MBps"] = DP_MB / took
        a.ok(drbd_state("cs:Connected ro:Primary/Secondary ds:UpToDate/UpToDate"))
    finally:
        a.run(f"{DRBDSETUP} secondary 0")
        for g in (a, b):
            g.ok(f"{DRBDSETUP} down r0", 120)
    return row


def median(rows, *path):
    values = []
    for r in rows:
        v = r
        for p in path:
            v = v[p]
        values.append(v)
    return statistics.median(values)


@contextlib.contextmanager
def booted_pair(argv):
    """The two guests, their link up, DRBD's modules loaded; ended on leaving."""
    build, ko, kernel, mods = qemu_bed.bench_bed(ROOT, argv)
    utils = os.path.join(qemu_bed.CACHE, "drbd-utils")
    tools = [os.path.join(utils, "lib", "drbd", "drbdsetup-84"),
             os.path.join(utils, "sbin", "drbdmeta")]
    if not all(os.path.isfile(t) for t in tools):
        raise SystemExit(f"no drbd-utils in {utils} (scripts/setup --qemu)")
    drbd_mods = qemu_bed.module_order(mods, ["drbd"])
    with tempfile.TemporaryDirectory(prefix="pairbench") as work:
        initrd = os.path.join(work, "initramfs.cpio")
        kos = [ko]
        if BEFORE:
            # the guest finds its modules by file name
            kos.append(os.path.join(work, KO_BEFORE))
            shutil.copyfile(os.path.join(os.path.realpath(BEFORE), "server", "mirror", "mirkern",
                                         "ko", KO), kos[-1])
        qemu_bed.build_initramfs(initrd, mods, kos + drbd_mods, qemu_bed.mounts_of_host(),
                                 files=[("drbd", t) for t in tools])
        links = [free_port()]
        guests = []
        try:
            for i in (0, 1):
                disks = []
                for name, mb in (("dp", DP_MB), ("cp", CP_MB)):
                    path = os.path.join(work, f"p{i + 1}-{name}.img")
                    # written, not sparse: the first pass must not pay for the host's blocks
                    with open(path, "wb") as f:
                        f.write(bytes(mb << 20))
                    disks.append((name, path, ""))
                guests.append(qemu_bed.Guest(work, kernel, initrd, name=f"p{i + 1}",
                                             nics=qemu_bed.socket_nics(i, links),
                                             disks=disks))
            for i, g in enumerate(guests):
                g.ok(f"ip link set eth0 up && ip addr add {ADDR[i]}/24 dev eth0")
                g.ok("mkdir -p /var/lib/drbd /var/run/drbd /run/drbd /var/lock")
                for m in drbd_mods:
                    g.ok(f"insmod /mods/{os.path.basename(m)}")
            guests[0].ok(f"ping -c 1 -W 20 {ADDR[1]}", timeout=60)
            yield guests
        finally:
            for g in guests:
                g.exit()


def main():
    with booted_pair(sys.argv) as (a, b):
        rows = {"module": [], "drbd": [], "before": []}
        for k in range(BLOCKS):
            # The first block after the boot costs more than the later ones; taking turns
            # at going first spreads that over both sides instead of charging the module.
            module_first = k % 2 == 0
            steps = [("module", lambda: module_block(a, b))]
            if BEFORE:
                steps.insert(0, ("before", lambda: module_block(a, b, KO_BEFORE)))
            drbd = [("drbd", lambda: drbd_block(a, b))]
            for name, run in steps + drbd if module_first else drbd + steps:
                rows[name].append(dict(run(), module_first=module_first))
                print(name, k, json.dumps(rows[name][-1]), flush=True)
        report(rows)


def report(rows):
    if rows["before"]:
        print("\n--- the module of", BEFORE)
        report_module(rows["before"], rows["drbd"])
        print("\n--- the module of this tree")
    report_module(rows["module"], rows["drbd"])
    print(json.dumps(rows))


def report_module(m, d):
    print(f"\n{len(m)} blocks each, {DP_MB} MiB device, medians")
    print(f"{'':42}{'module':>10}{'DRBD':>10}{'module/DRBD':>13}")
    for label, mk, dk in (("sync 1 MiB O_DIRECT writes, MB/s", "sync_MBps", "sync_MBps"),
                          ("full recovery with call 60, MB/s", "full_MBps", "full_MBps"),
                          ("full recovery, copy (calls 10), MB/s", "full_copy_MBps",
                           "full_MBps")):
        mv, dv = median(m, mk), median(d, dk)
        print(f"{label:42}{mv:10.1f}{dv:10.1f}{mv / dv:13.2f}")
    for label, mk in (("full recovery with call 60, s", "full_s"),
                      ("full recovery, copy (calls 10), s", "full_copy_s")):
        mv, dv = median(m, mk), median(d, "full_s")
        print(f"{label:42}{mv:10.2f}{dv:10.2f}{dv / mv:13.2f} (DRBD/module)")
    print("\nsync writes module/DRBD, each round's pair of blocks")
    ratios = [x["sync_MBps"] / y["sync_MBps"] for x, y in zip(m, d)]
    for first in (True, False):
        some = [r for r, x in zip(ratios, m) if x["module_first"] == first]
        if some:
            print(f"{'module first' if first else 'DRBD first':>13}: "
                  + " ".join(f"{r:.2f}" for r in some) + f"  median {statistics.median(some):.2f}")
    print(f"{'all rounds':>13}: median {statistics.median(ratios):.2f}")
    print("\ndifference-only recovery of the module")
    print(f"{'writes apart':>13}{'bits set':>10}{'expected':>10}{'copied MiB':>12}"
          f"{'copy s':>9}{'with call 60 s':>16}")
    for n in APART:
        key = f"apart{n}"
        print(f"{n:13}{median(m, key, 'bits'):10.0f}{n * BITS_PER_MB:10}"
              f"{median(m, key, 'copied_MB'):12.1f}{median(m, key, 'copy_s'):9.2f}"
              f"{median(m, key, 's'):16.2f}")


if __name__ == "__main__":
    main()
