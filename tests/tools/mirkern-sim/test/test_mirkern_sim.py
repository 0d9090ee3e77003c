"""mirkern-sim in a simulated server: the driver loaded with its module parameters, brought
up by the control calls user space sends over the simulator's socket (DP and CP on loop
devices), a local write landing on the DP and its bitmap bit on the CP, the privilege
check, an orderly unload; and a file system made, mounted and checked on a loop device
over nmp-fuse's file of the NMP, so that its writes pass the driver."""

import os
import socket
import struct
import subprocess
import threading

import pytest

from mox_harness import INSTALL_PATH, ServerTree, cluster, wait_for
from mirkern_sim import (OK, OP_UNLOAD, Sim, network_info, nmp_init, word)

BUILD = os.environ["MOX_BUILD_DIR"]
# call 66's flag word: writes held; asked in call 67: they go on, or they fail unwritten
HELD, GO, FAIL = 0x200, 0x400, 0x800
SIM = os.path.join(BUILD, "test-bin", "mirkern-sim")
FUSE = os.path.join(BUILD, "test-bin", "nmp-fuse")
SOCK = f"{INSTALL_PATH}/work/mirkern.sock"
LOG = f"{INSTALL_PATH}/log/mirkern.log"


@pytest.fixture(scope="module")
def world():
    with cluster(["s1"], networks=["ic1"]) as c:
        c.check_standins("s1")
        disks = {"dp": c.disk("mkdp", 64)["s1"], "cp": c.disk("mkcp", 8)["s1"]}
        yield c, ServerTree(c, "s1"), disks


def start(c, tree, *params):
    job = c.start("s1", [SIM, "--socket", SOCK, "--log", LOG, *params])
    return job


def read_device(path, offset, length):
    with open(path, "rb", buffering=0) as f:
        f.seek(offset)
        return f.read(length)


def test_load_without_minors_fails_with_eio(world):
    c, tree, _ = world
    r = c.exec("s1", [SIM, "--socket", SOCK, "--log", LOG, "g_nmp_count=2"])
    assert r.returncode == 5
    assert "<3>[E] <type: mirkern><event: 120> insmod did not pass nmp_minor array" in \
        tree.read("log/mirkern.log")


def test_bring_up_write_and_unload(world):
    c, tree, disks = world
    job = start(c, tree, "nmp_minor=5,7", "g_nmp_count=9")
    wait_for(lambda: os.path.exists(tree.path("work/mirkern.sock")), 20, what="sim socket")
    sim = Sim(tree.path("work/mirkern.sock"))
    try:
        for _ in range(2):
            result, rec = sim.control(5, 101, network_info())
            assert (result, word(rec)) == (0, OK)
        log = tree.read("log/mirkern.log")
        assert log.count("<event: 130> New thread: ") == 4
        assert "Adding disk NMP7  with major=218 minor=7." in log

        dp = os.open(disks["dp"], os.O_RDWR)
        cp = os.open(disks["cp"], os.O_RDWR)
        try:
            record = nmp_init(os.fstat(dp).st_rdev, os.fstat(cp).st_rdev, "/dev/NMP5", 40, 41)
            result, rec = sim.control(5, 102, record, fds=[(40, cp), (41, dp)])
        finally:
            os.close(dp)
            os.close(cp)
        assert (result, word(rec)) == (0, OK)
        inner = sim.proc("mirkerninner").splitlines()
        assert inner[:3] == ["1", "/dev/NMP5", "1"]
        assert inner[3].startswith("1 4 0 0 0 ")
        assert inner[4] == "0 0 0 0 0 0 0 0"

        result, rec = sim.control(5, 16, struct.pack("<iQi", 0, 64 * 1024, 64))
        assert word(rec) == OK
        result, rec = sim.control(5, 5, struct.pack("<5i", 0, 1, 0, 0, 0))
        assert word(rec) == OK
        data = bytes(range(256)) * 16
        assert sim.write(5, 8, data) == 0
        assert read_device(disks["dp"], 8 * 512, 4096) == data
        wait_for(lambda: read_device(disks["cp"], 10240, 1) == b"\x80", 20, what="dirty bit")
        assert struct.unpack("<I", read_device(disks["cp"], 8704, 4))[0] > 0

        # Not root: the driver refuses the call and leaves the record alone.
        nobody = c.exec("s1", ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                               "/usr/bin/python3", "-c", PROBE, SOCK])
        assert nobody.stdout.strip() == "-1 0", nobody.stderr

        result, _ = sim.request(OP_UNLOAD)
        assert result == 0
    finally:
        print("simulator:", job.output())
        sim.close()
    assert job.popen.wait(timeout=30) == 0
    log = tree.read("log/mirkern.log")
    assert log.count("<event: 132> ") == 4 + 7
    assert "Unregistered blkdev with major=218." in log


def bring_up(c, tree, disks):
    """A simulator with NMP5 on the DP and CP, sized, its I/O port open."""
    job = start(c, tree, "nmp_minor=5,7")
    wait_for(lambda: os.path.exists(tree.path("work/mirkern.sock")), 20, what="sim socket")
    sim = Sim(tree.path("work/mirkern.sock"))
    sim.control(5, 101, network_info())
    dp = os.open(disks["dp"], os.O_RDWR)
    cp = os.open(disks["cp"], os.O_RDWR)
    try:
        record = nmp_init(os.fstat(dp).st_rdev, os.fstat(cp).st_rdev, "/dev/NMP5", 40, 41)
        _, rec = sim.control(5, 102, record, fds=[(40, cp), (41, dp)])
    finally:
        os.close(dp)
        os.close(cp)
    assert word(rec) == OK
    assert word(sim.control(5, 16, struct.pack("<iQi", 0, 64 * 1024, 64))[1]) == OK
    assert word(sim.control(5, 5, struct.pack("<5i", 0, 1, 0, 0, 0))[1]) == OK
    return job, sim


def test_ext4_through_nmp_fuse(world):
    c, tree, disks = world
    job, sim = bring_up(c, tree, disks)
    mnt, fs = f"{INSTALL_PATH}/work/nmp", f"{INSTALL_PATH}/work/fs"
    os.makedirs(tree.path("work/nmp"), exist_ok=True)
    os.makedirs(tree.path("work/fs"), exist_ok=True)
    try:
        assert word(sim.control(5, 3, struct.pack("<ii", 0, 0))[1]) == OK  # a clean bitmap
        c.start("s1", [FUSE, SOCK, mnt, "5"])
        wait_for(lambda: c.exec("s1", ["test", "-e", f"{mnt}/NMP5"]).returncode == 0, 20,
                 what="NMP5 file")
        script = f"""set -e
loop=$(losetup --find --show {mnt}/NMP5)
# Held by this shell with auto-clear set: the device goes when the shell ends, however.
exec 3<$loop
losetup -d $loop
trap 'umount {fs} 2>/dev/null || true' EXIT
mkfs.ext4 -q -F $loop
mount $loop {fs}
head -c 1048576 /dev/urandom > {fs}/data
sync -f {fs}/data
umount {fs}
e2fsck -fn $loop
"""
        r = c.exec("s1", script, timeout=300)
        assert r.returncode == 0, r.stdout + r.stderr
        assert read_device(disks["dp"], 1024 + 56, 2) == b"\x53\xef", "ext4 on the DP"
        wait_for(lambda: any(read_device(disks["cp"], 10240, 256)), 20, what="dirty bits")
    finally:
        c.exec("s1", ["fusermount3", "-u", mnt])
        print("simulator:", job.output(), tree.read("log/mirkern.log")[-4000:])
        sim.request(OP_UNLOAD)
        sim.close()
        assert job.popen.wait(timeout=30) == 0


def test_a_held_write_whose_caller_hung_up_leaves_the_others_served(world):
    """A synchronous write the peer never confirmed is held until the agent's word; its
    caller giving up must not leave the callers after it (the agent among them) unserved."""
    c, tree, disks = world
    with open(disks["cp"], "r+b", buffering=0) as f:  # a new mirror: no stamp of a break
        f.write(bytes(8 << 20))
    job, sim = bring_up(c, tree, disks)
    writer = Sim(tree.path("work/mirkern.sock"))
    late = None
    try:
        # the N/W port opened while active: a write nobody confirms is held
        assert word(sim.control(5, 5, struct.pack("<5i", 0, 2, 0, 0, 0))[1]) == OK
        def write():
            try:
                writer.write(5, 16, bytes(4096))
            except (OSError, ConnectionError):
                pass  # its caller gives up: the answer has nowhere to go

        thread = threading.Thread(target=write, daemon=True)
        thread.start()
        wait_for(lambda: word(sim.control(5, 66, bytes(8))[1], 4) & HELD, 60,
                 what="the write held")
        writer.sock.shutdown(socket.SHUT_RDWR)
        thread.join(10)
        for _ in range(2):  # each connection accepted sweeps the hung-up ones
            late = Sim(tree.path("work/mirkern.sock"))
            late.sock.settimeout(15)
            flag = word(late.control(5, 66, bytes(8))[1], 4)
            assert flag & HELD
            late.close()
            late = None
        _, rec = sim.control(5, 67, struct.pack("<ii", 0, (flag & ~HELD) | GO))
        assert word(rec) == OK
        wait_for(lambda: "NMP5 1 held writes go on unmirrored." in tree.read("log/mirkern.log"),
                 20, what="the held write let go")
    finally:
        print("simulator:", job.output(), tree.read("log/mirkern.log")[-4000:])
        if late:
            late.close()
        writer.close()
        sim.request(OP_UNLOAD)
        sim.close()
        assert job.popen.wait(timeout=30) == 0


def test_a_held_write_failed_is_never_written(world):
    """The agent's other word, given when the peer took the mirror over itself: the held
    write, never acknowledged, ends with an I/O error and leaves the disk as it was."""
    c, tree, disks = world
    with open(disks["cp"], "r+b", buffering=0) as f:  # a new mirror: no stamp of a break
        f.write(bytes(8 << 20))
    before = read_device(disks["dp"], 16 * 512, 4096)
    job, sim = bring_up(c, tree, disks)
    writer = Sim(tree.path("work/mirkern.sock"))
    results = []
    try:
        assert word(sim.control(5, 5, struct.pack("<5i", 0, 2, 0, 0, 0))[1]) == OK
        thread = threading.Thread(
            target=lambda: results.append(writer.write(5, 16, b"\xa5" * 4096)), daemon=True)
        thread.start()
        wait_for(lambda: word(sim.control(5, 66, bytes(8))[1], 4) & HELD, 60,
                 what="the write held")
        flag = word(sim.control(5, 66, bytes(8))[1], 4)
        _, rec = sim.control(5, 67, struct.pack("<ii", 0, (flag & ~HELD) | FAIL))
        assert word(rec) == OK and not word(rec, 4) & (HELD | FAIL)
        thread.join(20)
        assert results == [-5]
        assert read_device(disks["dp"], 16 * 512, 4096) == before
        assert "NMP5 1 held writes failed, never written." in tree.read("log/mirkern.log")
    finally:
        print("simulator:", job.output(), tree.read("log/mirkern.log")[-4000:])
        writer.close()
        sim.request(OP_UNLOAD)
        sim.close()
        assert job.popen.wait(timeout=30) == 0


# A non-root caller's control call 3 (which would fill a bitmap), from inside the server.
PROBE = """
import socket, struct, sys
s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])
s.sendall(struct.pack("<IIiIqII", 0x31534B4D, 1, 5, 3, 0, 0, 8) + struct.pack("<ii", 0, 1))
b = b""
while len(b) < 24: b += s.recv(24 - len(b))
print(struct.unpack_from("<i", b, 4)[0], struct.unpack_from("<i", b, 16)[0])
"""
