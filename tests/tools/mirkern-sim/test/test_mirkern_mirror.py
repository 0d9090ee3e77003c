"""Two drivers mirroring each other: mirkern-sim on two simulated servers with one NMP over
ic1. A synchronous write on A lands on B's DP and leaves both bitmaps clean once its ACK2
has come; B's open mount port makes A stop mirroring."""

import os
import random
import struct
import time

import pytest

from mox_harness import INSTALL_PATH, ServerTree, cluster, wait_for
from mirkern_sim import OK, OP_UNLOAD, Sim, network_info, nmp_init, word

BUILD = os.environ["MOX_BUILD_DIR"]
SIM = os.path.join(BUILD, "test-bin", "mirkern-sim")
SOCK = f"{INSTALL_PATH}/work/mirkern.sock"
LOG = f"{INSTALL_PATH}/log/mirkern.log"
ADDR = {"s1": (198, 18, 1, 1), "s2": (198, 18, 1, 2)}
OTHER = {"s1": "s2", "s2": "s1"}
ACK_TIMEOUT = 2
NMP_MIB = 64
PORT_IO, PORT_COM, PORT_MOUNT = 1, 2, 4


class Node:
    """One server's simulator with NMP5 on its own DP and CP, sized, its ports open."""

    def __init__(self, c, name, dp, cp):
        self.c, self.name, self.dp, self.cp = c, name, dp, cp
        self.tree = ServerTree(c, name)
        self.job = c.start(name, [SIM, "--socket", SOCK, "--log", LOG, "nmp_minor=5"])
        wait_for(lambda: os.path.exists(self.tree.path("work/mirkern.sock")), 20,
                 what=f"{name} sim socket")
        self.sim = Sim(self.tree.path("work/mirkern.sock"))
        assert word(self.sim.control(5, 101, network_info(interval=1))[1]) == OK
        dfd, cfd = os.open(dp, os.O_RDWR), os.open(cp, os.O_RDWR)
        try:
            record = nmp_init(os.fstat(dfd).st_rdev, os.fstat(cfd).st_rdev, "/dev/NMP5", 40, 41,
                              own=ADDR[name], peer=ADDR[OTHER[name]], ack_timeout=ACK_TIMEOUT)
            _, rec = self.sim.control(5, 102, record, fds=[(40, cfd), (41, dfd)])
        finally:
            os.close(dfd)
            os.close(cfd)
        assert word(rec) == OK
        assert word(self.sim.control(5, 16, struct.pack("<iQi", 0, NMP_MIB << 20, 64))[1]) == OK
        assert word(self.sim.control(5, 3, struct.pack("<ii", 0, 0))[1]) == OK  # clean bitmap
        self.ports(5, PORT_IO | PORT_COM)

    def ports(self, call, flag):
        assert word(self.sim.control(5, call, struct.pack("<5i", 0, flag, 0, 0, 0))[1]) == OK

    def com_port_open(self):
        _, rec = self.sim.control(5, 40, struct.pack("<5i", 0, 0, 0, 0, 0))
        assert word(rec) == OK
        return word(rec, 4) == 1

    def diff(self):
        _, rec = self.sim.control(5, 32, struct.pack("<ii", 0, 0))
        assert word(rec) == OK
        return word(rec, 4)

    def log(self):
        return self.tree.read("log/mirkern.log")

    def stop(self):
        try:
            self.sim.request(OP_UNLOAD)
        finally:
            self.sim.close()
        assert self.job.popen.wait(timeout=60) == 0


@pytest.fixture(scope="module")
def world():
    with cluster(["s1", "s2"], networks=["ic1", "ic2"]) as c:
        for s in ("s1", "s2"):
            c.check_standins(s)
        disks = {s: (c.disk(f"dp{s}", NMP_MIB, servers=[s])[s],
                     c.disk(f"cp{s}", 8, servers=[s])[s]) for s in ("s1", "s2")}
        yield c, disks


@pytest.fixture
def pair(world):
    c, disks = world
    nodes = {}
    try:
        for s in ("s1", "s2"):
            nodes[s] = Node(c, s, *disks[s])
        yield nodes["s1"], nodes["s2"]
    finally:
        for n in nodes.values():
            print(f"{n.name} log:", n.log()[-3000:])
            n.stop()


def read_device(path, offset, length):
    with open(path, "rb", buffering=0) as f:
        f.seek(offset)
        return f.read(length)


def test_synchronous_writes_reach_the_peer_and_leave_no_difference(pair):
    a, b = pair
    rng = random.Random(57)
    writes = []
    for _ in range(32):
        sector = rng.randrange(0, (NMP_MIB << 11) - 128) & ~7
        data = rng.randbytes(rng.choice([4096, 65536]))
        assert a.sim.write(5, sector, data) == 0
        writes.append((sector, data))
    expected = {}
    for sector, data in writes:  # later writes win where they overlap
        for i in range(0, len(data), 512):
            expected[sector + i // 512] = data[i:i + 512]
    image = read_device(b.dp, 0, NMP_MIB << 20)
    bad = [s for s, d in expected.items() if image[s * 512:(s + 1) * 512] != d]
    assert not bad, f"{len(bad)} sectors differ on B, first {bad[0]}"
    # Past ack_timeout and a pass of B's expiry, every ACK2 has come: no bit anywhere.
    end = time.monotonic() + ACK_TIMEOUT + 3
    while time.monotonic() < end:
        assert (a.diff(), b.diff()) == (0, 0)
        time.sleep(0.5)
    assert "<event: 151>" not in a.log() and "<event: 212>" not in a.log()
    assert "<event: 177>" not in b.log()


def test_open_mount_port_on_the_peer_stops_mirroring(pair):
    a, b = pair
    b.ports(5, PORT_MOUNT)
    assert a.sim.write(5, 64, b"\x5a" * 4096) == 0
    assert "<event: 158> NMP5 received sync data, but mount port has been opened" in b.log()
    wait_for(lambda: "<event: 159> NMP5 received request to stop sending data from remote "
             "server." in a.log(), 20, what="stop-sending on A")
    assert not a.com_port_open()
    wait_for(lambda: a.diff() == 1, 20, what="A's bit of the refused write")
