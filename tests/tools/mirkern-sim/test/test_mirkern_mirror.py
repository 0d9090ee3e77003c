"""Two drivers mirroring each other: mirkern-sim on two simulated servers with one NMP over
ic1 (and ic2 where the heartbeat is tested). A synchronous write on A lands on B's DP and
leaves both bitmaps clean once its ACK2 has come; B's open mount port makes A stop
mirroring; the heartbeat opens and closes the N/W port as the links come and go, and
moves the connections to the other MDC."""

import os
import random
import re
import signal
import struct
import subprocess
import threading
import time

import pytest

from mox_harness import INSTALL_PATH, ServerTree, cluster, wait_for
from mirkern_cases import (MALFORMED, NEGOTIATION, PART, RECOVERY_MALFORMED, head, rhead, words,
                           zero_chunks)
from mirkern_sim import OK, OP_FAULT, OP_UNLOAD, Sim, network_info, nmp_init, word

BUILD = os.environ["MOX_BUILD_DIR"]
SIM = os.path.join(BUILD, "test-bin", "mirkern-sim")
SOCK = f"{INSTALL_PATH}/work/mirkern.sock"
LOG = f"{INSTALL_PATH}/log/mirkern.log"
ADDR = {"s1": (198, 18, 1, 1), "s2": (198, 18, 1, 2)}
OTHER = {"s1": "s2", "s2": "s1"}
ACK_TIMEOUT = 2
NMP_MIB = 64
CP_MIB = 8
PORT_IO, PORT_COM, PORT_MOUNT = 1, 2, 4
HELD_BIT = 0x200  # the sync flag word: unmirrored writes held back
GO_BIT = 0x400  # asked in call 67: the held writes go on


class Agent(threading.Thread):
    """What the agent does for a driver holding writes once the cluster has decided, for
    the cases about the write path itself: its word given as soon as the driver holds
    anything."""

    def __init__(self, node):
        super().__init__(daemon=True)
        self.node, self.stop_ = node, threading.Event()
        self.sim = Sim(node.tree.path("work/mirkern.sock"))

    def run(self):
        while not self.stop_.wait(0.1):
            try:
                self.round()
            except OSError:  # the simulator was killed
                return

    def round(self):
        _, rec = self.sim.control(5, 66, struct.pack("<ii", 0, 0))
        flag = word(rec, 4)
        if word(rec) == OK and flag & HELD_BIT:
            self.sim.control(5, 67, struct.pack("<ii", 0, (flag & ~HELD_BIT) | GO_BIT))

    def end(self):
        self.stop_.set()
        self.join()
        self.sim.close()


class Node:
    """One server's simulator with NMP5 on its own DP and CP, sized (call 16 counts KiB),
    its I/O port open and
    its N/W port too unless the heartbeat is to open it (`com`)."""

    def __init__(self, c, name, dp, cp, com=True, agent=True, **init):
        self.c, self.name, self.dp, self.cp = c, name, dp, cp
        self.agent = None
        with open(cp, "r+b", buffering=0) as f:  # no time stamps of an earlier mirror break
            f.write(bytes(CP_MIB << 20))
        self.tree = ServerTree(c, name)
        log = self.tree.path("log/mirkern.log")
        self.log_start = os.path.getsize(log) if os.path.exists(log) else 0
        self.sim = None
        self.job = c.start(name, [SIM, "--socket", SOCK, "--log", LOG, "nmp_minor=5"])
        try:
            self._set_up(dp, cp, init, com, agent)
        except BaseException:
            # Left running, this simulator's socket and ports would be the next test's: its
            # client would talk to this one, its own simulator never told to unload.
            os.killpg(self.job.popen.pid, signal.SIGKILL)
            self.job.popen.wait()
            if self.sim:
                self.sim.close()
            if os.path.lexists(self.tree.path("work/mirkern.sock")):
                os.unlink(self.tree.path("work/mirkern.sock"))
            raise

    def _set_up(self, dp, cp, init, com, agent):
        wait_for(lambda: os.path.exists(self.tree.path("work/mirkern.sock")), 20,
                 what=f"{self.name} sim socket")
        self.sim = Sim(self.tree.path("work/mirkern.sock"))
        assert word(self.sim.control(5, 101, network_info(interval=1))[1]) == OK
        dfd, cfd = os.open(dp, os.O_RDWR), os.open(cp, os.O_RDWR)
        try:
            record = nmp_init(os.fstat(dfd).st_rdev, os.fstat(cfd).st_rdev, "/dev/NMP5", 40, 41,
                              **{"own": ADDR[self.name], "peer": ADDR[OTHER[self.name]],
                                 "ack_timeout": ACK_TIMEOUT, **init})
            _, rec = self.sim.control(5, 102, record, fds=[(40, cfd), (41, dfd)])
        finally:
            os.close(dfd)
            os.close(cfd)
        assert word(rec) == OK
        assert word(self.sim.control(5, 16, struct.pack("<iQi", 0, NMP_MIB << 10, 64))[1]) == OK
        assert word(self.sim.control(5, 3, struct.pack("<ii", 0, 0))[1]) == OK  # clean bitmap
        self.ports(5, PORT_IO | (PORT_COM if com else 0))
        if agent:
            self.agent = Agent(self)
            self.agent.start()

    def sync_word(self):
        _, rec = self.sim.control(5, 66, struct.pack("<ii", 0, 0))
        assert word(rec) == OK
        return word(rec, 4)

    def let_go(self):
        """The agent's word once the peer is known stale or the cluster has decided: held
        writes go on alone."""
        flag = (self.sync_word() & ~HELD_BIT) | GO_BIT
        assert word(self.sim.control(5, 67, struct.pack("<ii", 0, flag))[1]) == OK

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
        """This simulator's lines."""
        return self.tree.read("log/mirkern.log")[self.log_start:]

    def stop(self):
        if self.agent:
            self.agent.end()
        try:
            self.sim.request(OP_UNLOAD)
        finally:
            self.sim.close()
            print(f"{self.name} simulator:", self.job.popen.poll(), self.job.output()[-6000:])
        assert self.job.popen.wait(timeout=60) == 0


# Two mirroring simulators are ready for a write once each listens on its data, HB and ACK2
# ports (its server threads start after the set-up calls have returned, and a write that
# meets a refused connection breaks the mirror) and the heartbeat has opened both N/W
# ports, each side's request answered by the other. A port opened by hand before the
# peer's simulator is up does not last: this side's first HB exchange (an interval after its
# start) finds no peer and closes it, and a write made after that is never sent. A fast
# cycle opens them within seconds of the peer.
LIVE_HB = {"com": False, "hb": (1, 2, 8)}
PORTS = (29051, 29031, 29071)


def listening(node):
    out = node.c.exec(node.name, ["ss", "-Htln"], check=True).stdout
    found = {int(m) for m in re.findall(r":(\d+)\s", out)}
    return found >= set(PORTS)


def mirroring(c, disks, a_init=None, b_init=None):
    """A on s1 and B on s2, returned once both are ready for a write."""
    nodes = []
    try:
        nodes.append(Node(c, "s1", *disks["s1"], **{**LIVE_HB, **(a_init or {})}))
        nodes.append(Node(c, "s2", *disks["s2"], **{**LIVE_HB, **(b_init or {})}))
        for n in nodes:
            wait_for(lambda n=n: listening(n), 30, what=f"{n.name}'s simulator listening")
        wait_for(lambda: all(n.com_port_open() for n in nodes), 30,
                 what="both N/W ports opened by the heartbeat")
    except BaseException:
        for n in nodes:
            print(f"{n.name} log:", n.log()[-3000:])
            n.stop()
        raise
    return nodes


@pytest.fixture(scope="module")
def world():
    with cluster(["s1", "s2"], networks=["ic1", "ic2"]) as c:
        for s in ("s1", "s2"):
            c.check_standins(s)
        disks = {s: (c.disk(f"dp{s}", NMP_MIB, servers=[s])[s],
                     c.disk(f"cp{s}", CP_MIB, servers=[s])[s]) for s in ("s1", "s2")}
        yield c, disks


@pytest.fixture
def pair(world):
    c, disks = world
    nodes = mirroring(c, disks)
    try:
        yield nodes
    finally:
        for n in nodes:
            print(f"{n.name} log:", n.log()[-3000:])
            n.stop()


def read_device(path, offset, length):
    with open(path, "rb", buffering=0) as f:
        f.seek(offset)
        return f.read(length)


def counters(node, pid):
    """A collector's snapshot: the 252-byte record, read by call 82."""
    _, rec = node.sim.control(5, 82, struct.pack("<ii", 0, pid) + bytes(252))
    assert word(rec) == OK
    return rec[8:]


def test_synchronous_writes_reach_the_peer_and_leave_no_difference(pair):
    a, b = pair
    for node in (a, b):  # collectors with counters from 0
        set_perf = struct.pack("<iiiIiI", 0, 1, 1, 0x3FFFFFFF, 4246, 60)
        assert word(node.sim.control(5, 81, set_perf)[1]) == OK
    rng = random.Random(57)
    writes, total = [], 0
    while total < 8 << 20:  # 8 MiB of random writes
        sector = rng.randrange(0, (NMP_MIB << 11) - 128) & ~7
        data = rng.randbytes(rng.choice([4096, 65536]))
        assert a.sim.write(5, sector, data) == 0
        writes.append((sector, data))
        total += len(data)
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
    # every ACK1 counted on A with its delay, every ACK2 on B
    ack1_cnt, ack1_ms = struct.unpack_from("<2Q", counters(a, 4246), 144)
    ack1_latest, ack1_peak = struct.unpack_from("<2I", counters(a, 4246), 172)
    assert ack1_cnt == len(writes) and ack1_latest <= ack1_peak <= ack1_ms
    assert struct.unpack_from("<Q", counters(b, 4246), 236)[0] == len(writes)
    assert struct.unpack_from("<Q", counters(b, 4246), 32)[0] == total, "B's standby writes"


def a_bits(node, bits):
    """Which of the bitmap bits are set on node's CP (a 512-byte CP: bits from byte 10240)."""
    area = read_device(node.cp, 10240, max(bits) // 8 + 1)
    return {b for b in bits if area[b // 8] & (0x80 >> (b % 8))}


def test_killed_peer_leaves_every_unacknowledged_write_marked(world):
    c, disks = world
    nodes = mirroring(c, disks)
    try:
        a, b = nodes
        # one bitmap bit (64 sectors) per write; B is killed while the stream runs
        done, started_after = [], []
        killed_at = None
        for n in range(64):
            if n == 24:  # the simulator's whole session, as a crash ends it
                os.killpg(b.job.popen.pid, signal.SIGKILL)
                b.job.popen.wait()
                killed_at = n
            assert a.sim.write(5, n * 64, bytes([n + 1]) * 4096) == 0
            (started_after if killed_at is not None else done).append(n)
        nodes.pop()
        b.agent.end()
        b.sim.close()
        os.unlink(b.tree.path("work/mirkern.sock"))  # the next simulator makes its own
        wait_for(lambda: a_bits(a, started_after) == set(started_after), 30,
                 what="the bits of every write after the kill")
        # a write completes only with its ACK1 or after its wait: those before the kill
        # were acknowledged and stay clean
        assert a_bits(a, done) == set(), "acknowledged writes marked"
        assert a.diff() == len(started_after)
    finally:
        for n in nodes:
            n.stop()
        # the next cases start from equal disks
        with open(disks["s2"][0], "r+b", buffering=0) as f:
            f.write(read_device(disks["s1"][0], 0, NMP_MIB << 20))


def test_open_mount_port_on_the_peer_stops_mirroring(pair):
    a, b = pair
    b.ports(5, PORT_MOUNT)
    assert a.sim.write(5, 64, b"\x5a" * 4096) == 0
    assert "<event: 158> NMP5 received sync data, but mount port has been opened" in b.log()
    wait_for(lambda: "<event: 159> NMP5 received request to stop sending data from remote "
             "server." in a.log(), 20, what="stop-sending on A")
    assert not a.com_port_open()
    wait_for(lambda: a.diff() == 1, 20, what="A's bit of the refused write")


def test_recovery_after_refused_writes_leaves_no_difference(pair):
    a, b = pair
    b.ports(6, PORT_COM)  # B refuses: A stops mirroring and keeps the writes in its bitmap
    rng = random.Random(59)
    zeros = bytearray(65536)
    zeros[100] = 1
    writes = [(64, rng.randbytes(4096)), (4000, rng.randbytes(65536)), (9000, bytes(zeros)),
              ((NMP_MIB << 11) - 8, rng.randbytes(4096))]
    for sector, data in writes:
        assert a.sim.write(5, sector, data) == 0
    bits = sorted({s // 64 for sector, data in writes
                   for s in range(sector, sector + len(data) // 512)})
    wait_for(lambda: a.diff() == len(bits), 20, what="A's bits of the refused writes")
    assert not a.com_port_open()
    b.ports(5, PORT_COM)
    a.ports(5, PORT_COM)
    flag = struct.pack("<3i", 0, 2, -1)  # recovery data compressed where it shrinks
    assert word(a.sim.control(5, 75, flag)[1]) == OK
    runs = []
    for bit in bits:
        if runs and runs[-1][1] == bit - 1:
            runs[-1][1] = bit
        else:
            runs.append([bit, bit])
    for node in (a, b):  # a collector on each side, its counters cleared
        set_perf = struct.pack("<iiiIiI", 0, 1, 1, 0x7FFFFFFF, 4242, 60)
        assert word(node.sim.control(5, 81, set_perf)[1]) == OK
    for first, last in runs:
        _, rec = a.sim.control(5, 10, struct.pack("<3i", 0, first, last))
        assert word(rec) == OK, (first, last)
    assert (a.diff(), b.diff()) == (0, 0)
    recovered = len(bits) * 64 * 512
    perf = {}
    for name, node in (("a", a), ("b", b)):
        _, rec = node.sim.control(5, 82, struct.pack("<ii", 0, 4242) + bytes(252))
        assert word(rec) == OK, name
        perf[name] = struct.unpack_from("<8Q", rec, 8), struct.unpack_from("<2Q", rec, 8 + 104)
    (a_io, (a_org, a_sent)), (b_io, _) = perf["a"], perf["b"]
    assert (a_io[7], b_io[6]) == (recovered, recovered), "recovery read on A, written on B"
    assert a_org == recovered and a_sent < a_org, "the zero-heavy part went compressed"
    size = NMP_MIB << 20
    assert read_device(a.dp, 0, size) == read_device(b.dp, 0, size)
    # a start past the bitmap's valid bits is refused before anything is locked or sent
    _, rec = a.sim.control(5, 33, struct.pack("<2i", 0, 0))
    total = word(rec, 4)
    assert word(a.sim.control(5, 10, struct.pack("<3i", 0, total, total))[1]) == 0x800007



# The link back, B's N/W port still closed for a while: B refuses the range and ends the
# connection. That is no broken link: the range waits for B's port within A's ACK time-out,
# then goes; a port that stays closed past it ends the call with the bits kept. Its sectors
# are locked while it sends, so a refused range that fitted the connection's buffers must
# not sit out the ACK time-out either. B's port opens again at the next heartbeat exchange
# (each second, or only past A's bound) or by hand 2 s in.
@pytest.mark.parametrize("ack_timeout,hb,last_bit,result", [
    (10, (1, 2, 8), 3, OK),
    (10, (1, 2, 8), 0, OK),  # one part: sent whole before B ends the connection
    (3, (10, 2, 8), 3, 0x800012),
])
def test_a_range_the_peer_refuses_for_its_closed_port_waits_for_the_port(
        world, ack_timeout, hb, last_bit, result):
    c, disks = world
    a, b = nodes = mirroring(c, disks, a_init={"ack_timeout": ack_timeout, "hb": hb},
                             b_init={"hb": hb})
    try:
        assert word(a.sim.control(5, 3, struct.pack("<ii", 0, 1))[1]) == OK  # every bit set
        bits, length = a.diff(), (last_bit + 1) * 64 * 512
        b.ports(6, PORT_COM)
        opener = threading.Timer(2, lambda: b.ports(5, PORT_COM))
        if result == OK:
            opener.start()
        started = time.monotonic()
        try:
            _, rec = a.sim.control(5, 10, struct.pack("<3i", 0, 0, last_bit))
        finally:
            opener.cancel()
        took = time.monotonic() - started
        assert word(rec) == result, a.log()[-3000:]
        assert "N/W port of remote server has been closed" in a.log()
        assert "recovery failed" not in a.log()
        if result == OK:
            assert took < ack_timeout / 2, took
            assert a.diff() == bits - (last_bit + 1)
            assert read_device(a.dp, 0, length) == read_device(b.dp, 0, length)
        else:
            assert took < ack_timeout + 5, took
            assert a.diff() == bits
    finally:
        for n in nodes:
            print(f"{n.name} log:", n.log()[-3000:])
            n.stop()


def test_recovery_with_writes_across_its_ranges_leaves_equal_partitions(pair):
    # B refuses while A writes 4 MiB: A keeps them in its bitmap. Then each bit is
    # recovered on its own while a writer keeps writing 16 KiB across bit edges (an ext4
    # journal's writes): after both end the partitions are equal and no bit is left.
    a, b = pair
    b.ports(6, PORT_COM)
    rng = random.Random(61)
    for sector in range(0, 8192, 128):
        assert a.sim.write(5, sector, rng.randbytes(65536)) == 0
    wait_for(lambda: a.diff() == 128, 20, what="A's bits of the refused writes")
    b.ports(5, PORT_COM)
    a.ports(5, PORT_COM)
    # the recovery's switch, as the copy sets it: A mirrors again despite its last update
    assert word(a.sim.control(5, 67, struct.pack("<2i", 0, 0x100))[1]) == OK
    stop = threading.Event()
    other = Sim(a.tree.path("work/mirkern.sock"))

    def writer():
        w = random.Random(62)
        while not stop.is_set():
            edge = w.randrange(1, 128) * 64
            assert other.write(5, edge - 16, w.randbytes(16384)) == 0

    job = threading.Thread(target=writer)
    job.start()
    try:
        for bit in range(128):
            assert block_trans(a.sim, bit, bit) == OK, bit
    finally:
        stop.set()
        job.join(30)
        other.close()
    wait_for(lambda: (a.diff(), b.diff()) == (0, 0), ACK_TIMEOUT + 10, what="no bit left")
    size = NMP_MIB << 20
    assert read_device(a.dp, 0, size) == read_device(b.dp, 0, size)

def test_recovery_waits_for_the_longer_of_two_writes_from_one_sector(pair):
    # Two writes in flight from one first sector, the longer one reaching into the next
    # bit (a journal block rewritten while its whole transaction is still on the way): the
    # shorter one, ending first, must take its own entry off the writes in flight. Taking
    # the longer one's let a recovery of that bit read it before the longer write was on
    # A's DP, leaving the older data on B with the bit cleared and the write acknowledged.
    # The rewrite carries the same bytes, so that the two writes' order on A's DP does not
    # matter.
    a, b = pair
    assert word(a.sim.control(5, 3, struct.pack("<ii", 0, 1))[1]) == OK  # every bit set
    set_perf = struct.pack("<iiiIiI", 0, 1, 1, 0x3FFFFFFF, 4250, 60)
    assert word(a.sim.control(5, 81, set_perf)[1]) == OK
    hold = struct.pack("<8q", 8, os.stat(a.dp).st_rdev, 64, 67, 5000, 1, 0, 0)
    assert a.sim.request(OP_FAULT, payload=hold)[0] == 0
    other = Sim(a.tree.path("work/mirkern.sock"))
    longer = threading.Thread(target=lambda: other.write(5, 60, b"\x5a" * 4096))
    try:
        longer.start()  # sectors 60-67: bit 1 begins at 64
        wait_for(lambda: struct.unpack_from("<I", counters(a, 4250), 64)[0] == 1, 10,
                 what="the longer write in flight")
        assert a.sim.write(5, 60, b"\x5a" * 512) == 0
        assert block_trans(a.sim, 1, 1) == OK
        longer.join(30)
    finally:
        other.close()
    span = (128 - 60) * 512  # the rewritten sectors and bit 1
    assert read_device(b.dp, 60 * 512, span) == read_device(a.dp, 60 * 512, span)


# sector, length and fill of writes into one block that three callers make at once (a
# journal block rewritten by several threads), each sent once the one before is on B: the
# second meets the first, the third only the second
ONE_BLOCK = [(40, 4096, 1), (40, 8192, 2), (48, 4096, 3)]


@pytest.mark.parametrize("sync_mode", [1, 0], ids=["synchronous", "asynchronous"])
def test_overlapping_writes_keep_one_order_on_both_dps(world, sync_mode):
    # The peer writes them in the order they were sent, so A's DP must too. A's DP holds
    # the first write back, as a loaded disk may, and a disk ends requests in flight in
    # either order: a later write that went on beside it left A with other data than B, no
    # bit set on either side. A write into other sectors does not wait for the held one.
    c, disks = world
    for dp, _ in disks.values():  # no data of an earlier case in the block
        with open(dp, "r+b", buffering=0) as f:
            f.seek(40 * 512)
            f.write(bytes(8192))
    nodes = mirroring(c, disks, a_init={"sync_mode": sync_mode})
    callers = [Sim(nodes[0].tree.path("work/mirkern.sock")) for _ in ONE_BLOCK]
    try:
        a, b = nodes
        hold = struct.pack("<8q", 8, os.stat(a.dp).st_rdev, 40, 47, 4000, 1, 0, 0)
        assert a.sim.request(OP_FAULT, payload=hold)[0] == 0
        results, writers = {}, []

        def write(i, sector, data):
            results[i] = callers[i].write(5, sector, data)

        for i, (sector, length, fill) in enumerate(ONE_BLOCK):
            writers.append(threading.Thread(target=write, args=(i, sector, bytes([fill]) * length)))
            writers[-1].start()
            wait_for(lambda s=sector, f=fill: read_device(b.dp, s * 512, 4096) ==
                     bytes([f]) * 4096, 20, what=f"the write of {fill:#x} on B")
        assert a.sim.write(5, 200, b"\x0b" * 4096) == 0
        assert writers[0].is_alive(), "the unrelated write waited for the held one"
        for w in writers:
            w.join(30)
        assert results == {0: 0, 1: 0, 2: 0}
        assert read_device(b.dp, 200 * 512, 4096) == b"\x0b" * 4096
        assert read_device(a.dp, 40 * 512, 8192) == read_device(b.dp, 40 * 512, 8192), \
            "the two DPs differ"
        assert read_device(a.dp, 40 * 512, 8192) == b"\x02" * 4096 + b"\x03" * 4096
        assert a.diff() == 0, "all mirrored: no recovery would mend a difference"
    finally:
        for sim in callers:
            sim.close()
        for n in nodes:
            print(f"{n.name} log:", n.log()[-3000:])
            n.stop()


def test_recovery_and_a_synchronous_write_that_passed_its_check_do_not_wait_for_each_other(pair):
    # A synchronous write into a range that checked the recovery lock just before the
    # range was locked is among the writes the range waits for, but it still has to take
    # the send semaphore to leave. A range that held the semaphore while it waited stalled
    # both until the wait's time-out (300 s) and then sent the range without the write.
    # The fault opens the window: the write's take of the semaphore starts 1.5 s late.
    a, b = pair
    set_perf = struct.pack("<iiiIiI", 0, 1, 1, 0x3FFFFFFF, 4251, 60)
    assert word(a.sim.control(5, 81, set_perf)[1]) == OK
    late = struct.pack("<8q", 9, 1500, 1, 0, 0, 0, 0, 0)
    assert a.sim.request(OP_FAULT, payload=late)[0] == 0
    data = random.Random(71).randbytes(4096)
    other = Sim(a.tree.path("work/mirkern.sock"))
    result = {}
    writer = threading.Thread(target=lambda: result.setdefault("w", other.write(5, 200, data)))
    recovery = threading.Thread(target=lambda: result.setdefault("r", block_trans(a.sim, 3, 3)))
    try:
        writer.start()  # sectors 200-207, inside bit 3
        wait_for(lambda: struct.unpack_from("<I", counters(a, 4251), 64)[0] == 1, 10,
                 what="the write past its range check")
        recovery.start()
        recovery.join(30)
        writer.join(30)
        # both end within seconds of the fault's delay, not after the wait's 300 s
        assert not recovery.is_alive() and not writer.is_alive(), "recovery and write stalled"
    finally:
        other.close()
    assert result == {"w": 0, "r": OK}
    assert "<event: 208>" not in a.log()
    bit = slice(192 * 512, 256 * 512)
    wait_for(lambda: (a.diff(), b.diff()) == (0, 0), ACK_TIMEOUT + 10, what="no bit left")
    assert read_device(b.dp, 0, 256 * 512)[bit] == read_device(a.dp, 0, 256 * 512)[bit]
    assert read_device(a.dp, 200 * 512, 4096) == data


def sync_data_counts(node):
    """Bytes of sync data sent and their original length, from "/proc/mirkernperf"."""
    text = node.sim.proc("mirkernperf/NMP5")
    line = next(line for line in text.splitlines() if line.startswith("[  SyncData]"))
    sent, original = line.split("=")[1].split("/")
    return int(sent), int(original)


def test_compressed_async_writes_reach_the_peer(world):
    c, disks = world
    nodes = mirroring(c, disks, a_init={"sync_mode": 0})
    try:
        a, b = nodes
        assert word(a.sim.control(5, 75, struct.pack("<3i", 0, 1, -1))[1]) == OK
        # a collector, its counters cleared, and the status files (no "no files" flag)
        set_perf = struct.pack("<iiiIiI", 0, 1, 1, 0x3FFFFFFF, 4243, 60)
        assert word(a.sim.control(5, 81, set_perf)[1]) == OK
        # a vector that does not shrink goes as its length and the data itself
        noise = random.Random(16).randbytes(4096)
        assert a.sim.write(5, 8, noise) == 0
        wait_for(lambda: sync_data_counts(a) == (4096 + 4, 4096), 20, what="the plain vector")
        zeros = bytearray(65536)
        zeros[1000] = 7
        writes = [(8, noise), (1024, bytes(zeros)), (4096, bytes(32768)),
                  ((NMP_MIB << 11) - 16, b"\x01" * 8192)]
        for sector, data in writes[1:]:
            assert a.sim.write(5, sector, data) == 0
        written = sum(len(d) for _, d in writes)
        wait_for(lambda: sync_data_counts(a)[1] == written, 20, what="every write sent")
        sent, _ = sync_data_counts(a)
        assert sent < written // 4, (sent, written)
        for sector, data in writes:
            wait_for(lambda: read_device(b.dp, sector * 512, len(data)) == data, 20,
                     what=f"sector {sector} on B")
        wait_for(lambda: (a.diff(), b.diff()) == (0, 0), ACK_TIMEOUT + 20,
                 what="every ACK1 and ACK2")
        assert "<event: 227>" not in b.log() and "<event: 224>" not in b.log()
    finally:
        for n in nodes:
            print(f"{n.name} log:", n.log()[-3000:])
            n.stop()


def runs_of(bits):
    """Runs [first, last] of consecutive numbers in the ascending bits."""
    runs = []
    for bit in bits:
        if runs and runs[-1][1] == bit - 1:
            runs[-1][1] = bit
        else:
            runs.append([bit, bit])
    return runs


def set_runs(node):
    """Runs (first, last) of set bits in node's bitmap, read from its CP."""
    _, rec = node.sim.control(5, 33, struct.pack("<2i", 0, 0))
    total = word(rec, 4)
    area = read_device(node.cp, 10240, (total + 7) // 8)
    return runs_of(bit for bit in range(total) if area[bit // 8] & (0x80 >> (bit % 8)))


def test_file_system_copy_gives_a_standby_that_passes_fsck(pair):
    a, b = pair
    run = lambda *argv: subprocess.run(argv, check=True, capture_output=True)  # noqa: E731
    run("/usr/sbin/mke2fs", "-F", "-q", "-t", "ext4", "-O", "^64bit", "-b", "4096", a.dp)
    run("/usr/sbin/debugfs", "-w", "-R", "write /etc/services services", a.dp)
    run("/usr/sbin/blockdev", "--flushbufs", a.dp)
    record = struct.pack("<i16siQQi", 0, b"ext4", 0, 0, 0, 0)
    _, rec = a.sim.control(5, 77, record)
    assert word(rec) == OK
    assert rec[4:8] == b"ext4"
    runs = set_runs(a)
    set_bits = sum(last - first + 1 for first, last in runs)
    assert set_bits == struct.unpack_from("<i", rec, 40)[0]
    assert 0 < set_bits < (NMP_MIB << 11) // 64 // 2, "only the used blocks are copied"
    wait_for(lambda: a.diff() == set_bits, 20, what="the bitmap's count")
    assert word(a.sim.control(5, 60, struct.pack("<i", 0))[1]) == OK
    for first, last in runs:
        assert word(a.sim.control(5, 10, struct.pack("<3i", 0, first, last))[1]) == OK
    assert (a.diff(), b.diff()) == (0, 0)
    run("/usr/sbin/blockdev", "--flushbufs", b.dp)
    fsck = subprocess.run(["/usr/sbin/e2fsck", "-fn", b.dp], capture_output=True, text=True)
    assert fsck.returncode == 0, fsck.stdout + fsck.stderr
    copied = run("/usr/sbin/debugfs", "-R", "cat services", b.dp).stdout
    with open("/etc/services", "rb") as f:
        assert copied == f.read()


def test_band_limit_paces_recovery_and_writes_in_asynchronous_mode(world):
    c, disks = world
    nodes = mirroring(c, disks, a_init={"sync_mode": 0, "band_limit": 1024})
    try:
        a = nodes[0]
        assert "<event: 300> NMP5 QoS 1024 KB/sec." in a.log()
        assert word(a.sim.control(5, 3, struct.pack("<ii", 0, 1))[1]) == OK
        start = time.monotonic()
        _, rec = a.sim.control(5, 10, struct.pack("<3i", 0, 0, 63))  # 2 MiB
        elapsed = time.monotonic() - start
        assert word(rec) == OK
        # the second MiB waits for the end of the first one's second
        assert elapsed >= 0.9, elapsed
        # so do asynchronous writes
        set_perf = struct.pack("<iiiIiI", 0, 1, 1, 0x3FFFFFFF, 4244, 60)
        assert word(a.sim.control(5, 81, set_perf)[1]) == OK
        start = time.monotonic()
        for sector in (0, 2048):
            assert a.sim.write(5, sector, b"\x33" * (1 << 20)) == 0
        wait_for(lambda: sync_data_counts(a)[1] == 2 << 20, 30, what="both writes sent")
        elapsed = time.monotonic() - start
        assert elapsed >= 0.9, elapsed
    finally:
        for n in nodes:
            n.stop()


PEER = os.path.join(BUILD, "test-bin", "mirkern-peer")


PEERS = []


# A heartbeat that never gets to its second cycle: mirkern-peer serves no HB port.
QUIET_HB = (600, 2, 8)


@pytest.fixture
def solo(world, request):
    """A's simulator alone: mirkern-peer on s2 plays B. Indirect parameters go to A's NMP."""
    c, disks = world
    a = Node(c, "s1", *disks["s1"], **{"hb": QUIET_HB, **getattr(request, "param", {})})
    try:
        yield c, a
    finally:
        print("s1 log:", a.log()[-3000:])
        for job in PEERS:
            if job.popen.poll() is None:
                job.popen.kill()
                job.popen.wait()
        PEERS.clear()
        a.stop()


def peer(c, *steps, own="198.18.1.2", other="198.18.1.1"):
    """mirkern-peer on s2, started; when it listens, back once it does."""
    job = c.start("s2", [PEER, "--own", own, "--other", other, *map(str, steps)])
    PEERS.append(job)
    if "listen" in steps:
        wait_for(lambda: "listening" in job.output() or job.popen.poll() is not None, 20,
                 what="mirkern-peer listening")
    return job


def peer_lines(job):
    """What the peer printed after it listened."""
    assert job.popen.wait(timeout=60) == 0, job.output()
    return [line for line in job.output().splitlines() if line != "listening"]


def test_silent_peer_leaves_the_write_to_its_ack1_timeout(solo):
    c, a = solo
    job = peer(c, "listen", "accept", 20000, "read-write", 20000,
               "sleep", ACK_TIMEOUT * 1000 + 2000, "connect", "ack1", 0, "sleep", 500)
    set_perf = struct.pack("<iiiIiI", 0, 1, 1, 0x3FFFFFFF, 4248, 60)
    assert word(a.sim.control(5, 81, set_perf)[1]) == OK
    with open(a.dp, "r+b", buffering=0) as f:
        f.seek(8 * 512)
        f.write(bytes(4096))
    results = []
    writer = threading.Thread(target=lambda: results.append(a.sim.write(5, 8, b"\x11" * 4096)))
    start = time.monotonic()
    writer.start()
    # Until the peer answers or the write is given up, A's DP keeps the old block: were A
    # to go down now, the peer (which may never have received it) and A would not differ.
    while time.monotonic() - start < ACK_TIMEOUT - 0.5:
        assert read_device(a.dp, 8 * 512, 4096) == bytes(4096), "written before its ACK1"
        time.sleep(0.1)
    writer.join()
    assert results == [0]
    assert time.monotonic() - start >= ACK_TIMEOUT - 0.2  # the bound is the behaviour
    assert read_device(a.dp, 8 * 512, 4096) == b"\x11" * 4096
    assert times(a)[1] != 0, "given up without its last-update time"
    assert a.log().count("<event: 151> NMP5 ACK1 timeout.") == 1
    wait_for(lambda: a.diff() == 1, 20, what="the timed-out write's bit")
    # the timed-out request went through the ACK1-time-out queue, which is empty again
    assert struct.unpack_from("<2I", counters(a, 4248), 188) == (0, 1)
    assert peer_lines(job)[:2] == ["negotiated", "write cmd=14 id=0x5000000 sector=8 bytes=4096"]
    wait_for(lambda: "<event: 176> NMP5 received ACK1, but its ID was not found" in a.log(), 20,
             what="the late ACK1 on A")


@pytest.mark.parametrize("solo", [{"agent": False}], indirect=True, ids=["no agent"])
def test_unconfirmed_write_is_held_until_the_break_is_known(solo):
    # The peer reads the write and goes silent. Acknowledged from A's disk alone at the
    # ACK1 time-out, the write would be lost if A went down before anybody knew the peer
    # stale: the peer would take over without it. It is held whole (no answer, no local
    # write, no stamp) until the agent's word.
    c, a = solo
    job = peer(c, "listen", "accept", 20000, "read-write", 20000, "sleep", 20000)
    with open(a.dp, "r+b", buffering=0) as f:
        f.seek(8 * 512)
        f.write(bytes(4096))
    results, other = [], Sim(a.tree.path("work/mirkern.sock"))
    writer = threading.Thread(target=lambda: results.append(other.write(5, 8, b"\x11" * 4096)))
    writer.start()
    wait_for(lambda: "<event: 151> NMP5 ACK1 timeout." in a.log(), 20, what="the ACK1 time-out")
    wait_for(lambda: results or a.sync_word() & HELD_BIT, 20, what="the write held or answered")
    assert results == [] and writer.is_alive(), "acknowledged with the break unknown"
    assert "<event: 153> NMP5 mirror break not known yet, holding unmirrored writes." in a.log()
    assert read_device(a.dp, 8 * 512, 4096) == bytes(4096), "written here alone"
    assert times(a)[1:] == (0, 0), "stamped before the break is known"
    assert "<event: 150>" not in a.log()
    a.let_go()
    writer.join(20)
    other.close()
    assert results == [0]
    assert not a.sync_word() & HELD_BIT
    assert read_device(a.dp, 8 * 512, 4096) == b"\x11" * 4096
    _, last_update, mirror_break = times(a)
    assert last_update and mirror_break
    assert "<event: 162> NMP5 1 held writes go on unmirrored." in a.log()
    wait_for(lambda: a.diff() == 1, 20, what="the write's bit")


def test_write_given_up_while_its_data_is_still_being_sent(solo):
    # The peer reads nothing until the first ACK1 waits have ended: the data of the last
    # writes fills the socket, and one of them is given up (and written to A's DP) while
    # its sender is still sending its pages.
    c, a = solo
    n, size = 16, 1 << 20
    job = peer(c, "listen", "accept", 20000, "sleep", ACK_TIMEOUT * 1000 + 3000,
               *["read-write", 20000] * n, "sleep", 500)
    sims = [Sim(a.tree.path("work/mirkern.sock")) for _ in range(n)]
    results = [None] * n

    def write(k):
        results[k] = sims[k].write(5, k * (size // 512), bytes([k + 1]) * size)

    threads = [threading.Thread(target=write, args=(k,)) for k in range(n)]
    try:
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        for sim in sims:
            sim.close()
    assert results == [0] * n
    assert len([x for x in peer_lines(job) if x.startswith("write cmd=14")]) == n
    wait_for(lambda: a.diff() == n * size // 512 // 64, 20, what="every given-up write's bits")
    assert read_device(a.dp, (n - 1) * size, 4096) == bytes([n]) * 4096


# Beyond the 10 s within which a request has to reach the simulator whole: a write the
# driver holds longer than that is answered all the same once the driver ends it.
HELD = 12
LOST_PEER = (198, 18, 1, 9)  # no server has it; its SYNs go to a hardware address nobody owns


def times(node):
    """NMP5's disconnect, last-update and mirror-break times as the driver holds them."""
    return tuple(map(int, node.sim.proc("mirkerninner").splitlines()[4].split()[:3]))


def held_write(a, bound, bits=1):
    start = time.monotonic()
    assert a.sim.write(5, 8, b"\x11" * 4096) == 0
    assert time.monotonic() - start >= bound - 0.2  # held by the driver, not by the sim
    assert a.log().count("<event: 150> NMP5 mirror break, writing mirror_break_time") == 1
    _, last_update, mirror_break = times(a)
    assert last_update and mirror_break  # what makes the status tell the mirror broken
    wait_for(lambda: a.diff() == bits, 20, what="the unmirrored writes' bits")


@pytest.mark.parametrize("solo", [{"ack_timeout": HELD}], indirect=True)
def test_silent_peer_past_the_request_deadline_breaks_the_mirror(solo):
    c, a = solo
    job = peer(c, "listen", "accept", 20000, "read-write", 20000, "sleep", HELD * 1000 + 3000)
    held_write(a, HELD)
    assert a.log().count("<event: 151> NMP5 ACK1 timeout.") == 1
    assert a.diff() == 1  # the same connection goes on serving
    peer_lines(job)


@pytest.mark.parametrize("solo", [{"peer": LOST_PEER, "connect_timeout": HELD,
                                   "ack_timeout": 100}], indirect=True)  # the shipped wait
def test_first_write_to_a_lost_peer_breaks_the_mirror_after_its_connect(solo):
    c, a = solo
    peer_ip = ".".join(map(str, LOST_PEER))
    c.exec("s1", ["ip", "neigh", "replace", peer_ip, "lladdr", "02:00:00:00:00:09", "dev",
                  "ic1", "nud", "permanent"], check=True)
    # A second writer waits for the socket behind the first: once the first has broken the
    # mirror it is neither queued nor sent, and connects to nothing.
    second, results = Sim(a.tree.path("work/mirkern.sock")), []

    def write_behind():
        time.sleep(1)
        results.append(second.write(5, 72, b"\x22" * 4096))

    behind = threading.Thread(target=write_behind)
    behind.start()
    try:
        held_write(a, HELD, bits=2)
    finally:
        behind.join()
        second.close()
        c.exec("s1", ["ip", "neigh", "del", peer_ip, "dev", "ic1"])
    assert results == [0]
    log = a.log()
    assert log.count("NMP5 failed to connect to remote server. (err=-62") == 1
    assert "<event: 212> NMP5 failed to send sync data (sector=8 length=4096)." in log
    assert ("<event: 156> NMP5 failed to send sync data (secnr=72), because N/W port has been "
            "closed.") in log
    assert "can not find a N/W to use" not in log


def test_ack1_result_1_marks_the_write_and_keeps_the_port_open(solo):
    c, a = solo
    job = peer(c, "listen", "accept", 20000, "read-write", 20000, "connect", "ack1", 1,
               "sleep", 500)
    assert a.sim.write(5, 16, b"\x22" * 4096) == 0
    peer_lines(job)
    assert "<event: 151>" not in a.log()
    wait_for(lambda: a.diff() == 1, 20, what="the refused write's bit")
    assert a.com_port_open()


def test_malformed_input_ends_only_its_connection(solo):
    c, a = solo
    steps, expected, answered = ["listen"], [], False
    for _, data, _, ack1 in MALFORMED:
        steps += ["open", "raw", data.hex(), "expect-end", 10000]
        expected.append("ended")
        if ack1:
            steps += (["read-head", 10000] if answered else ["accept", 10000, "read-head", 10000])
            expected += ([] if answered else ["negotiated"]) + ["head cmd=1 id=0x5000001 result=1"]
            answered = True
    lines = peer_lines(peer(c, *steps))
    assert lines == expected
    log = a.log()
    for name, _, line, _ in MALFORMED:
        assert log.count(line) == 1, name
    # A source that is no other_ip of the NMP: closed before anything is read.
    before = len(a.log())
    lines = peer_lines(peer(c, "connect", "raw", head(14, 512, 1).hex(), "expect-end", 10000,
                            own="198.18.2.2", other="198.18.2.1"))
    assert lines == ["ended"]
    assert "<event: 22" not in a.log()[before:]
    # The driver still serves: a valid write is taken and acknowledged.
    job = peer(c, "listen", "accept", 20000, "read-write", 20000, "connect", "ack1", 0,
               "sleep", 500)
    assert a.sim.write(5, 24, b"\x33" * 4096) == 0
    peer_lines(job)
    assert a.diff() == 0


@pytest.mark.parametrize("ack2", [True, False], ids=["acknowledged", "ack2-withheld"])
def test_received_write_is_marked_unless_its_ack2_comes(solo, ack2):
    c, a = solo
    set_perf = struct.pack("<iiiIiI", 0, 1, 1, 0x3FFFFFFF, 4247, 60)
    assert word(a.sim.control(5, 81, set_perf)[1]) == OK
    data = bytes(range(256)) * 16
    write = NEGOTIATION + head(14, 4096, 1, sector=40, rid=0x05000009) + words(4096, 0) + data
    steps = ["listen", "open", "raw", write.hex(), "accept", 20000, "read-head", 20000]
    job = peer(c, *steps, *(["ack2", "sleep", 500] if ack2 else []))
    assert peer_lines(job) == ["negotiated", "head cmd=1 id=0x5000009 result=0"]
    assert read_device(a.dp, 40 * 512, 4096) == data
    if ack2:
        end = time.monotonic() + ACK_TIMEOUT + 3  # past ack_timeout and an expiry pass
        while time.monotonic() < end:
            assert a.diff() == 0
            time.sleep(0.5)
        assert "<event: 177>" not in a.log()
    else:
        wait_for(lambda: a.diff() == 1, ACK_TIMEOUT + 20, what="the unconfirmed range's bit")
    # the standby's counters: its DP write, and the ACK2 or its time-out
    perf = counters(a, 4247)
    assert struct.unpack_from("<Q", perf, 32)[0] == 4096
    assert struct.unpack_from("<Q", perf, 236)[0] == (1 if ack2 else 0)
    assert struct.unpack_from("<Q", perf, 244)[0] == (0 if ack2 else 1)


def test_received_writes_of_one_block_land_in_the_order_sent(solo):
    # A disk may end two requests in flight in either order: the peer's writes of one block
    # in quick succession (a journal superblock rewritten at an unmount, asynchronous mode)
    # must reach this DP one after the other, or the block keeps the older data while both
    # were acknowledged and no bit is set on either side. A's DP holds the first write
    # back for a second, as a loaded disk may; an unrelated write between them still goes
    # on beside it.
    c, a = solo
    rdev = os.stat(a.dp).st_rdev
    hold = struct.pack("<8q", 8, rdev, 40, 47, 1000, 1, 0, 0)
    assert a.sim.request(OP_FAULT, payload=hold)[0] == 0
    writes = [(40, 0x05000021, b"\x01"), (200, 0x05000022, b"\x0b"), (40, 0x05000023, b"\x02")]
    stream = NEGOTIATION + b"".join(head(14, 4096, 1, sector=sector, rid=rid) + words(4096, 0)
                                    + fill * 4096 for sector, rid, fill in writes)
    job = peer(c, "listen", "open", "raw", stream.hex(), "accept", 20000,
               *["read-head", 20000] * len(writes))
    lines = peer_lines(job)
    assert sorted(lines[1:]) == sorted(f"head cmd=1 id={rid:#x} result=0" for _, rid, _ in writes)
    assert read_device(a.dp, 40 * 512, 4096) == b"\x02" * 4096, "the later write's data"
    assert read_device(a.dp, 200 * 512, 4096) == b"\x0b" * 4096
    assert lines.index("head cmd=1 id=0x5000022 result=0") < \
        lines.index("head cmd=1 id=0x5000021 result=0"), "the unrelated write waited"


@pytest.mark.parametrize("solo", [{"sync_mode": 0}], indirect=True, ids=["async"])
def test_write_whose_answer_was_lost_is_not_sent_again_over_a_later_one(solo):
    # Two writes of one block (a journal block rewritten, asynchronous mode). The first one's
    # ACK1 is lost with the peer's connection; the second one's came on it before it ended.
    # The peer writes what it receives in order: the first sent again would put its older
    # data over the later one on the peer alone, A's DP holding the later, no bit set on
    # either side. It is left to its ACK1 time-out, which marks the block.
    c, a = solo
    job = peer(c, "listen", "accept", 20000, "read-write", 20000, "read-write", 20000,
               "connect", "ack1", 0, "connect", "expect-quiet", ACK_TIMEOUT * 1000 + 2000)
    assert a.sim.write(5, 8, b"\x11" * 4096) == 0
    assert a.sim.write(5, 8, b"\x22" * 4096) == 0
    assert peer_lines(job) == ["negotiated", "write cmd=14 id=0x5000000 sector=8 bytes=4096",
                               "write cmd=14 id=0x5000001 sector=8 bytes=4096", "quiet"]
    assert read_device(a.dp, 8 * 512, 4096) == b"\x22" * 4096
    wait_for(lambda: a.diff() == 1, 20, what="the block's bit")


# hold of the earlier write, the range's answer, what sectors 40-47 keep, its bit cleared
RANGE_AFTER_WRITE = [
    (500, 0, b"\x02", True),
    # a disk that keeps the write past the ACK time-out: the range is refused unwritten
    (ACK_TIMEOUT * 1000 + 6000, 1, b"\x01", False),
]


@pytest.mark.parametrize("hold_ms, result, kept, cleared", RANGE_AFTER_WRITE,
                         ids=["written-after-it", "refused-past-the-bound"])
def test_recovery_range_lands_after_a_received_write_of_its_sectors(solo, hold_ms, result, kept,
                                                                    cleared):
    # The peer wrote a block while mirroring, then again while its mirror was broken, and
    # now sends the range with the later data. Its earlier write, held back by this DP as
    # a loaded disk may, must end before the range reaches those sectors: else the block
    # keeps the older data while the range's bit is cleared on both sides.
    c, a = solo
    hold = struct.pack("<8q", 8, os.stat(a.dp).st_rdev, 40, 47, hold_ms, 1, 0, 0)
    assert a.sim.request(OP_FAULT, payload=hold)[0] == 0
    assert word(a.sim.control(5, 3, struct.pack("<ii", 0, 1))[1]) == OK  # every bit set
    total = a.diff()
    stream = (NEGOTIATION + head(14, 4096, 1, sector=40, rid=0x05000031) + words(4096, 0)
              + b"\x01" * 4096 + rhead(12, 0, 63, 1) + rhead(13, 0, 63, 32768) + b"\x02" * 32768)
    job = peer(c, "listen", "open", "raw", stream.hex(), "accept", 20000,
               *["read-head", 20000] * 2)
    assert sorted(peer_lines(job)[1:]) == ["head cmd=1 id=0x5000031 result=0",
                                           f"head cmd=4 id=0x7 result={result}"]
    assert read_device(a.dp, 40 * 512, 4096) == kept * 4096
    if cleared:
        assert read_device(a.dp, 0, 32768) == b"\x02" * 32768
        wait_for(lambda: a.diff() == total - 1, 20, what="the range's bit cleared")
    else:
        assert "<event: 208> NMP5 waited for sync data (sector=40) written to disk " \
            "completely, but timeout." in a.log()
        assert a.diff() == total


@pytest.mark.parametrize("solo", [{"ack_timeout": 100}], indirect=True)  # the shipped wait
def test_recovery_start_marks_received_writes_whose_ack2_has_not_come(solo):
    # The peer that sent them may have gone down before its own copy was written: a
    # recovery from this side must copy them, long before their ACK2 wait would end.
    c, a = solo
    write = NEGOTIATION + head(14, 4096, 1, sector=48, rid=0x0500000a) + words(4096, 0) + \
        bytes(range(256)) * 16
    job = peer(c, "listen", "open", "raw", write.hex(), "accept", 20000, "read-head", 20000)
    assert peer_lines(job) == ["negotiated", "head cmd=1 id=0x500000a result=0"]
    assert a.diff() == 0
    assert word(a.sim.control(5, 60, struct.pack("<i", 0))[1]) == OK  # the bitmap wait
    assert a.diff() == 1


HB_PORT = 29031


def test_hb_server_answers_requests_until_a_wrong_command(solo):
    c, a = solo
    hb = words(0x25609513, 200)
    lines = peer_lines(peer(c, "--port", HB_PORT, "open", "raw", hb.hex(), "read-short", 10000,
                            "raw", words(7, 200).hex(), "read-short", 10000,  # magic not looked at
                            "raw", words(0x25609513, 5).hex(), "expect-end", 10000,
                            "open", "raw", hb.hex(), "read-short", 10000))
    assert lines == ["short magic=0x25609513 cmd=201"] * 2 + ["ended"] + \
        ["short magic=0x25609513 cmd=201"]
    ended = "<event: 135> NMP5 exit...OK              (mirkern_recv_hb_main)"
    wait_for(lambda: a.log().count(ended) == 2, 20, what="the end of both HB connections")
    log = a.log()
    assert log.count("<event: 226> NMP5 received wrong command (cmd=0x5) instead of HB.") == 1
    assert log.count("<event: 232> NMP5 disconnected HB N/W.") == 1
    # A source that is no other_ip of the NMP gets no answer.
    lines = peer_lines(peer(c, "--port", HB_PORT, "open", "raw", hb.hex(), "expect-end", 10000,
                            own="198.18.2.2", other="198.18.2.1"))
    assert lines == ["ended"]


ASYNC = {"sync_mode": 0, "send_queue_size": 2}
QUEUE_FULL = "<event: 218> NMP5 async send queue is full. Mirror break."


@pytest.mark.parametrize("solo", [ASYNC], indirect=True, ids=["async"])
def test_full_async_queue_breaks_the_mirror_once(solo):
    c, a = solo
    job = peer(c, "listen", "accept", 20000, "read-write", 20000, "read-write", 20000,
               "sleep", 1000)
    sectors = [0, 4096, 8192, 12288]  # a bitmap bit each
    for s in sectors[:2]:
        assert a.sim.write(5, s, b"\x44" * 4096) == 0
    wait_for(lambda: "sector=4096" in job.output(), 20, what="both writes on the peer")
    for s in sectors[2:]:  # the queue holds two writes waiting for ACK1: the third breaks
        assert a.sim.write(5, s, b"\x44" * 4096) == 0  # local completion
    assert peer_lines(job) == ["negotiated", "write cmd=14 id=0x5000000 sector=0 bytes=4096",
                               "write cmd=14 id=0x5000001 sector=4096 bytes=4096"]
    assert a.log().count(QUEUE_FULL) == 1
    assert not a.com_port_open()
    wait_for(lambda: a.diff() == len(sectors), 20, what="every write's bit")


@pytest.mark.parametrize("solo", [{"sync_mode": 0}], indirect=True, ids=["async"])
def test_async_write_whose_ack1_wait_ended_in_the_queue_is_never_sent(solo):
    c, a = solo
    # The peer reads nothing for a while: the first write (1 MiB) fills the connection and
    # holds the sender past both writes' ACK1 time; then it is read whole.
    job = peer(c, "listen", "accept", 20000, "sleep", ACK_TIMEOUT * 1000 + 2500,
               "read-write", 20000, "expect-quiet", 3000)
    assert a.sim.write(5, 0, random.Random(5).randbytes(1 << 20)) == 0
    assert a.sim.write(5, 8192, b"\x55" * 4096) == 0
    assert peer_lines(job) == ["negotiated", "write cmd=14 id=0x5000000 sector=0 bytes=1048576",
                               "quiet"]
    assert a.log().count("<event: 151> NMP5 ACK1 timeout.") == 2
    wait_for(lambda: a.diff() == (1 << 20) // 512 // 64 + 1, 20, what="both writes' bits")


def queued_writes(node):
    """Writes waiting for ACK1, from "/proc/mirkernperf"."""
    text = node.sim.proc("mirkernperf/NMP5")
    return int(re.search(r"Send  Now/Peak/Limit= (\d+)", text).group(1))


@pytest.mark.parametrize("solo", [{"sync_mode": 0, "ack_timeout": 30}], indirect=True,
                         ids=["async"])
def test_range_leaves_after_an_async_write_queued_across_a_port_toggle(solo):
    # An asynchronous write queued while the N/W port was open stays queued while it is
    # closed, and a later write of its block is then kept in the bitmap only. Once the port
    # is open again, a range of that block carries the later data: it must leave after the
    # queued write, or the standby ends with the earlier write's data and the bit cleared
    # on both sides. The queued write waits behind a 1 MiB write the peer reads late.
    c, a = solo
    set_perf = struct.pack("<iiiIiI", 0, 1, 1, 0x3FFFFFFF, 4252, 60)  # the status files
    assert word(a.sim.control(5, 81, set_perf)[1]) == OK
    job = peer(c, "listen", "accept", 20000, "sleep", 3000, "read-write", 20000, "ack1", 0,
               "read-write", 20000, "ack1", 0, "read-range", 20000, "ack4", 0)
    assert a.sim.write(5, 4096, bytes(1 << 20)) == 0
    assert a.sim.write(5, 200, b"\x11" * 4096) == 0  # sectors 200-207, inside bit 3
    assert queued_writes(a) == 2
    a.ports(6, PORT_COM)
    assert a.sim.write(5, 200, b"\x22" * 4096) == 0
    wait_for(lambda: a.diff() == 1, 20, what="the later write's bit")
    wait_for(lambda: queued_writes(a) == 1, 20, what="the 1 MiB write acknowledged")
    a.ports(5, PORT_COM)
    result = block_trans(a.sim, 3, 3)
    lines = peer_lines(job)  # the range leaves behind the queued write
    assert [line.split(" id=")[0] + " " + line.split(" ")[-2] for line in lines[1:3]] == [
        "write cmd=14 sector=4096", "write cmd=14 sector=200"], lines
    assert lines[3:] == ["range start=192 end=255 parts=1",
                         "part cmd=13 start=192 end=255 bytes=32768"], lines
    assert result == OK
    assert read_device(a.dp, 200 * 512, 4096) == b"\x22" * 4096
    wait_for(lambda: a.diff() == 0, 20, what="bit 3 cleared")


# The heartbeat's own cases: two MDCs (ic1 first), fast cycles, dead connections found by
# keep-alive within seconds; the N/W ports are left to the heartbeat.
HB = {"com": False, "hb": (1, 1, 2), "keepalive": (2, 2, 1), "ack_timeout": 30}
MDC1, MDC2 = "198.18.1.1 - 198.18.1.2", "198.18.2.1 - 198.18.2.2"
B_MDC2 = "198.18.2.2 - 198.18.2.1"


@pytest.fixture
def hb_pair(world):
    c, disks = world
    nodes = {}
    try:
        for s, n in (("s1", 1), ("s2", 2)):
            mdcs = [((198, 18, net, n), (198, 18, net, 3 - n)) for net in (1, 2)]
            nodes[s] = Node(c, s, *disks[s], **{**HB, "mdcs": mdcs})
        a, b = nodes["s1"], nodes["s2"]
        wait_for(lambda: a.com_port_open() and b.com_port_open(), 30,
                 what="N/W ports opened by the heartbeat")
        yield c, a, b
    finally:
        for n in nodes.values():
            print(f"{n.name} log:", n.log()[-3000:])
            n.stop()
        for net in ("ic1", "ic2"):
            c.restore("s1", net)


def test_link_loss_closes_the_port_and_restoring_opens_it(hb_pair):
    c, a, b = hb_pair
    log = a.log()
    # the port opened on an HB response, which the first cycle never asks for
    assert log.index("<event: 154> NMP5 N/W port opened.") > log.index(f"USING {MDC1} :29031(HB)")
    assert a.sim.write(5, 8, b"\x66" * 4096) == 0
    for net in ("ic1", "ic2"):
        c.cut("s1", net)
    start = time.monotonic()
    assert a.sim.write(5, 4096, b"\x67" * 4096) == 0  # sent, its ACK1 never comes
    assert time.monotonic() - start < 20  # given up by the heartbeat, long before ack_timeout
    wait_for(lambda: "<event: 242> NMP5 all of the networks are ERROR." in a.log(), 20,
             what="event 242")
    assert not a.com_port_open()
    assert a.sim.write(5, 8192, b"\x68" * 4096) == 0  # not mirrored at all
    wait_for(lambda: a.diff() == 2, 20, what="the bits of both writes")
    opened = a.log().count("<event: 154>")
    for net in ("ic1", "ic2"):
        c.restore("s1", net)
    wait_for(lambda: a.com_port_open() and b.com_port_open(), 40, what="the ports reopened")
    log = a.log()
    assert log.count("<event: 154>") == opened + 1
    assert log.count("<event: 242>") == 1
    assert "<event: 151>" not in log
    # the recovery after it: call 60, then call 10 for each run of set bits
    assert word(a.sim.control(5, 60, struct.pack("<i", 0))[1]) == OK
    for first, last in set_runs(a):
        assert word(a.sim.control(5, 10, struct.pack("<3i", 0, first, last))[1]) == OK
    assert (a.diff(), b.diff()) == (0, 0)
    for sector, byte in ((4096, 0x67), (8192, 0x68)):
        assert read_device(b.dp, sector * 512, 4096) == bytes([byte]) * 4096, sector


def port_flags(node):
    """The N/W port and the answers that open it, from the NMP's performance text: "Y" or
    "-", then "c" this side's HB request answered, "s" the peer's answered by this side."""
    text = node.sim.proc("mirkernperf/NMP5") or ""
    m = re.search(r"NW=(.)<(.)(.)>", text)
    return "".join(m.groups()) if m else text[-300:]


def test_port_opens_only_on_an_answer_since_the_network_was_lost(world):
    # B (s1) has its own HB request answered once; A (s2) asks nothing, so B's port stays
    # closed. Then B hears no echo: every MDC in error. A request from A's address is
    # answered all the same, but opening the port on it would leave B's ACK1s no network
    # to go back over, and A's write would wait its whole ACK time-out.
    c, disks = world
    nodes = []
    try:
        nodes.append(Node(c, "s2", *disks["s2"], com=False, hb=QUIET_HB))
        nodes.append(Node(c, "s1", *disks["s1"], **HB))
        b = nodes[1]
        set_perf = struct.pack("<iiiIiI", 0, 1, 1, 0x3FFFFFFF, 4250, 60)
        assert word(b.sim.control(5, 81, set_perf)[1]) == OK
        wait_for(lambda: port_flags(b) == "-c-", 30, what="B's HB request answered")
        lost = struct.pack("<8q", 7, 1, 0, 0, 0, 0, 0, 0)
        assert b.sim.request(OP_FAULT, payload=lost)[0] == 0
        wait_for(lambda: "<event: 242> NMP5 all of the networks are ERROR." in b.log(), 30,
                 what="every MDC in error")
        echoes = struct.unpack_from("<Q", counters(b, 4250), 80)[0]
        wait_for(lambda: struct.unpack_from("<Q", counters(b, 4250), 80)[0] > echoes, 30,
                 what="B's next echo check, after the loss was handled")
        hb = words(0x25609513, 200)
        lines = peer_lines(peer(c, "--port", HB_PORT, "open", "raw", hb.hex(), "read-short",
                                10000))
        assert lines == ["short magic=0x25609513 cmd=201"]
        assert mdc_status(b.sim, 5) == 2
        assert not b.com_port_open(), f"opened with every MDC in error: {port_flags(b)}"
        # Heard again: B's own request is answered first, then A's request opens the port.
        heard = struct.pack("<8q", 7, 0, 0, 0, 0, 0, 0, 0)
        assert b.sim.request(OP_FAULT, payload=heard)[0] == 0
        wait_for(lambda: port_flags(b) == "-c-", 30, what="B's HB request answered again")
        assert peer_lines(peer(c, "--port", HB_PORT, "open", "raw", hb.hex(), "read-short",
                               10000)) == ["short magic=0x25609513 cmd=201"]
        assert b.com_port_open()
        assert b.log().count("<event: 154> NMP5 N/W port opened.") == 1
    finally:
        for n in nodes:
            print(f"{n.name} log:", n.log()[-3000:])
            n.stop()


def test_a_write_coming_in_over_an_mdc_in_error_gets_its_ack1_there(world):
    # B (s1) hears no echo: every MDC in error, its port closed. The agent opens the port
    # again before B's next echo check (10 s away), as after a cut of the link, and A's
    # write comes in over a new connection: its ACK1 goes back over the MDC that connection
    # came by, instead of finding no network and leaving A to its ACK1 time-out.
    c, disks = world
    nodes = []
    try:
        nodes.append(Node(c, "s2", *disks["s2"], hb=QUIET_HB, ack_timeout=30))
        nodes.append(Node(c, "s1", *disks["s1"], **{**HB, "hb": (1, 10, 1)}))
        a, b = nodes
        # B's echo check answered once (its HB connection follows it): the loss is a change
        wait_for(lambda: f"USING {MDC1} :29031(HB)" in b.log(), 30, what="B's HB connection")
        lost, heard = (struct.pack("<8q", 7, on, 0, 0, 0, 0, 0, 0) for on in (1, 0))
        assert b.sim.request(OP_FAULT, payload=lost)[0] == 0
        wait_for(lambda: "<event: 242> NMP5 all of the networks are ERROR." in b.log(), 40,
                 what="every MDC of B in error")
        assert b.sim.request(OP_FAULT, payload=heard)[0] == 0
        b.ports(5, PORT_COM)
        assert mdc_status(b.sim, 5) == 2 and b.com_port_open()
        start = time.monotonic()
        assert a.sim.write(5, 8, b"\x5a" * 4096) == 0
        took = time.monotonic() - start
        assert "<event: 151>" not in a.log() and "can not find a N/W" not in b.log(), b.log()
        assert took < 10, took
        assert read_device(b.dp, 8 * 512, 4096) == b"\x5a" * 4096
        assert (a.diff(), b.diff()) == (0, 0)
    finally:
        for n in nodes:
            print(f"{n.name} log:", n.log()[-3000:])
            n.stop()


def switch(node, priority):
    result, rec = node.sim.control(5, 79, struct.pack("<ii", 0, priority))
    return result, word(rec) & 0xFFFFFFFF, word(rec, 4)


def test_mdc_switch_and_losing_mdc1_move_every_connection(hb_pair):
    c, a, b = hb_pair
    data = {}
    rng = random.Random(79)

    def write(sector):
        data[sector] = rng.randbytes(4096)
        assert a.sim.write(5, sector, data[sector]) == 0

    write(0)
    assert switch(a, 0) == (0, OK, 2)
    write(64)
    assert switch(a, 0) == (0, OK, 1)
    write(128)
    connections = a.log().count("(DATA)")
    assert switch(a, 1) == (-1, 0x80001A, 1)  # the MDC in use: nothing is dropped
    write(192)
    assert a.log().count("(DATA)") == connections
    marks = len(a.log()), len(b.log())
    c.cut("s1", "ic1")
    wait_for(lambda: f"USING {MDC2} :29031(HB)" in a.log()[marks[0]:] and
             f"USING {B_MDC2} :29031(HB)" in b.log()[marks[1]:], 30,
             what="both heartbeats over MDC2")
    for sector in (256, 320, 384):
        write(sector)
    log = a.log()[marks[0]:]
    assert f"ERROR {MDC1} :29031(HB)" in log
    assert log.count(f"USING {MDC2} :29051(DATA)") == 1
    for sector, d in data.items():
        assert read_device(b.dp, sector * 512, 4096) == d, sector
    assert a.diff() == 0


def mdc_status(sim, minor):
    """The first MDC's status (0 free, 1 using, 2 error) by call 9."""
    _, rec = sim.control(minor, 9, struct.pack("<3i", 0, 1, 4) + bytes(36))
    assert word(rec) == OK
    return word(rec, 12 + 32)


def test_a_reply_heard_by_another_nmp_on_the_same_address_keeps_an_mdc(world):
    """NMP6 on A checks an address nobody holds, beside NMP5 whose MDC to B leaves from the
    same own_ip: NMP5's replies keep NMP6's MDC out of error until ic1 is cut."""
    c, disks = world
    dp6, cp6 = (c.disk(f"{kind}6", CP_MIB, servers=["s1"])["s1"] for kind in ("dp", "cp"))
    tree = ServerTree(c, "s1")
    job = c.start("s1", [SIM, "--socket", SOCK, "--log", LOG, "nmp_minor=5,6"])
    wait_for(lambda: os.path.exists(tree.path("work/mirkern.sock")), 20, what="sim socket")
    sim = Sim(tree.path("work/mirkern.sock"))
    try:
        assert word(sim.control(5, 101, network_info(interval=1))[1]) == OK
        for minor, (dp, cp), other in ((5, disks["s1"], ADDR["s2"]),
                                       (6, (dp6, cp6), (198, 18, 1, 3))):
            with open(cp, "r+b", buffering=0) as f:
                f.write(bytes(CP_MIB << 20))
            dfd, cfd = os.open(dp, os.O_RDWR), os.open(cp, os.O_RDWR)
            try:
                record = nmp_init(os.fstat(dfd).st_rdev, os.fstat(cfd).st_rdev,
                                  f"/dev/NMP{minor}", 40, 41, own=ADDR["s1"], peer=other,
                                  hb=(1, 1, 3), ports=(29046 + minor, 29026 + minor,
                                                       29066 + minor))
                _, rec = sim.control(minor, 102, record, fds=[(40, cfd), (41, dfd)])
            finally:
                os.close(dfd)
                os.close(cfd)
            assert word(rec) == OK
        end = time.monotonic() + 3 * 3 + 2  # past several of NMP6's whole echo checks
        while time.monotonic() < end:
            assert mdc_status(sim, 6) != 2
            time.sleep(0.5)
        c.cut("s1", "ic1")
        wait_for(lambda: mdc_status(sim, 5) == 2 and mdc_status(sim, 6) == 2, 30,
                 what="both MDCs in error")
    finally:
        c.restore("s1", "ic1")
        try:
            sim.request(OP_UNLOAD)
        finally:
            sim.close()
            print("s1 simulator:", job.popen.poll(), job.output()[-6000:])
        assert job.popen.wait(timeout=60) == 0


def test_recovery_range_from_the_peer(solo):
    c, a = solo
    assert word(a.sim.control(5, 3, struct.pack("<ii", 0, 1))[1]) == OK  # every bit set
    total = a.diff()
    with open(a.dp, "r+b", buffering=0) as f:  # what the zeros of the first part replace
        f.seek(192 * 512)
        f.write(b"\xee" * PART)
    sector = random.Random(123).randbytes(512)
    # 129 sectors from bit 3 on (64 sectors a bit): bits 3 and 4 whole, bit 5 in part;
    # the first part compressed in 2 chunks, the second plain
    stream = (NEGOTIATION + rhead(12, 192, 320, 2) + rhead(15, 192, 319, PART, 2)
              + zero_chunks(PART, 2) + rhead(13, 320, 320, 512) + sector)
    job = peer(c, "listen", "open", "raw", stream.hex(), "accept", 20000, "read-head", 20000,
               "sleep", 300)
    assert peer_lines(job) == ["negotiated", "head cmd=4 id=0x7 result=0"]
    assert read_device(a.dp, 192 * 512, PART + 512) == bytes(PART) + sector
    wait_for(lambda: a.diff() == total - 2, 20, what="bits 3 and 4 cleared")

    steps, expected = ["listen"], []
    for i, (_, malformed) in enumerate(RECOVERY_MALFORMED):
        steps += ["open", "raw", (NEGOTIATION + malformed).hex(), "expect-end", 10000]
        steps += (["accept", 20000] if i == 0 else []) + ["read-head", 20000]
        expected += ["ended"] + (["negotiated"] if i == 0 else []) + ["head cmd=4 id=0x7 result=1"]
    assert peer_lines(peer(c, *steps)) == expected
    assert a.log().count("failed to receive recovery head data (err=-22: Invalid argument)") == 5
    assert a.diff() == total - 2


def test_recovery_without_acknowledgement_is_tried_once_more(solo):
    c, a = solo
    job = peer(c, "listen", "accept", 20000, "read-head", 20000, "sleep", 3 * ACK_TIMEOUT * 1000)
    _, rec = a.sim.control(5, 10, struct.pack("<3i", 0, 3, 3))
    assert word(rec) == 0x800011
    lines = peer_lines(job)
    assert lines[0] == "negotiated" and lines[1].startswith("head cmd=12 "), lines
    log = a.log()
    assert log.count("<event: 216> NMP5 ACK timeout, start(192) end(255), retrying again.") == 1
    assert log.count("<event: 217> NMP5 ACK timeout, start(192) end(255), recovery failed.") == 1


def block_trans(sim, first, last):
    _, rec = sim.control(5, 10, struct.pack("<3i", 0, first, last))
    return word(rec)


AGAIN = ("accept", 20000, "read-range", 20000, "connect")


def recovery_waiting_on(a, job, first, start_sector):
    """Call 10 of bit `first` in a thread of its own, back when the peer has its range; the
    thread, its result (in "r") and a second connection to the simulator."""
    result = {}
    recovery = threading.Thread(target=lambda: result.setdefault("r", block_trans(a.sim, first,
                                                                                  first)))
    recovery.start()
    wait_for(lambda: f"range start={start_sector}" in job.output(), 20,
             what="the range on the peer")
    return recovery, result, Sim(a.tree.path("work/mirkern.sock"))


def test_recovery_sender_against_a_scripted_receiver(solo):
    c, a = solo
    # the NMP 2 sectors short of its 2048th bit's end: that bit covers 62 sectors
    assert word(a.sim.control(5, 16, struct.pack("<iQi", 0, (NMP_MIB << 10) - 1, 64))[1]) == OK
    set_perf = struct.pack("<iiiIiI", 0, 1, 1, 0x3FFFFFFF, 4245, 60)
    assert word(a.sim.control(5, 81, set_perf)[1]) == OK
    job = peer(c, "listen", "accept", 20000,
               "read-range", 20000, "ack4", 0,          # one bit: one part
               "read-range", 20000, "ack4", 0,          # three bits: 128 and 64 sectors
               "read-range", 20000, "ack4", 0,          # the last bit, to the device's end
               # result 4 once: tried again, on new connections (the sender drops its own)
               "read-range", 20000, "ack4", 4, *AGAIN, "ack4", 0,
               "read-range", 20000, "ack4", 4, *AGAIN, "ack4", 4,  # twice: given up
               *AGAIN, "sleep", 1500, "ack4", 0)  # a write waits meanwhile (ack_timeout 2 s)
    assert block_trans(a.sim, 3, 3) == OK
    assert block_trans(a.sim, 3, 5) == OK
    assert block_trans(a.sim, 2047, 5000) == OK, "an end past the bitmap is its last bit"
    assert block_trans(a.sim, 7, 7) == OK
    assert block_trans(a.sim, 8, 8) == 0x800012
    recovery, result, other = recovery_waiting_on(a, job, 9, 576)
    try:
        start = time.monotonic()
        assert other.write(5, 600, b"\x77" * 4096) == 0
        waited = time.monotonic() - start
        recovery.join(30)
        assert result["r"] == OK
        assert waited >= 1.0, waited
        _, rec = other.control(5, 82, struct.pack("<ii", 0, 4245) + bytes(252))
        assert word(rec) == OK
        wait_ms = struct.unpack_from("<Q", rec, 8 + 204)[0]
        assert wait_ms >= 1000, wait_ms
        ack_ms = struct.unpack_from("<I", rec, 8 + 164)[0]
        assert ack_ms >= 1000, "the last range's acknowledgement came 1.5 s late"
    finally:
        other.close()
    assert peer_lines(job) == [
        "negotiated",
        "range start=192 end=255 parts=1", "part cmd=13 start=192 end=255 bytes=32768",
        "range start=192 end=383 parts=2", "part cmd=13 start=192 end=319 bytes=65536",
        "part cmd=13 start=320 end=383 bytes=32768",
        "range start=131008 end=131069 parts=1",
        "part cmd=13 start=131008 end=131069 bytes=31744",
        "range start=448 end=511 parts=1", "part cmd=13 start=448 end=511 bytes=32768",
        "negotiated",
        "range start=448 end=511 parts=1", "part cmd=13 start=448 end=511 bytes=32768",
        "range start=512 end=575 parts=1", "part cmd=13 start=512 end=575 bytes=32768",
        "negotiated",
        "range start=512 end=575 parts=1", "part cmd=13 start=512 end=575 bytes=32768",
        "negotiated",
        "range start=576 end=639 parts=1", "part cmd=13 start=576 end=639 bytes=32768"]
    log = a.log()
    assert log.count("<event: 233> NMP5 failed to receive recovery data at remote server, "
                     "retrying again.") == 2
    assert log.count("<event: 234> NMP5 failed to receive recovery data at remote server, "
                     "recovery failed.") == 1


def test_recovery_cancelled_while_it_waits(solo):
    c, a = solo
    job = peer(c, "listen", "accept", 20000, "read-range", 20000, "sleep", 5000)
    recovery, result, other = recovery_waiting_on(a, job, 3, 192)
    try:
        assert word(other.control(5, 80, struct.pack("<i", 0))[1]) == OK
        recovery.join(30)
        assert result["r"] == 0x800011
    finally:
        other.close()
    job.popen.kill()
    job.popen.wait()



def test_recovery_waits_for_a_write_in_flight_into_its_range(solo):
    # A write still on its way to A's DP when a recovery locks a range it reaches into must
    # be on the DP before the range is read: a range read before it would go to the peer
    # without the write while the bitmap bit is cleared, leaving the two sides different.
    # The write starts before the range (an ext4 journal write across a bit's edge), so
    # only its length reaches the range.
    c, a = solo
    assert word(a.sim.control(5, 67, struct.pack("<2i", 0, 1))[1]) == OK  # not mirrored
    set_perf = struct.pack("<iiiIiI", 0, 1, 1, 0x3FFFFFFF, 4247, 60)
    assert word(a.sim.control(5, 81, set_perf)[1]) == OK
    assert a.sim.write(5, 0, b"\x01" * 512) == 0  # stamps the last update: no stamp below
    assert word(a.sim.control(5, 60, struct.pack("<i", 0))[1]) == OK  # its bit stored
    job = peer(c, "listen", "accept", 20000, "read-range", 20000, "ack4", 0)
    other = Sim(a.tree.path("work/mirkern.sock"))
    writer = threading.Thread(target=lambda: other.write(5, 190, b"\x5a" * 4096))
    try:
        fault = struct.pack("<8q", 3, 5000, 1, 0, 0, 0, 0, 0)  # its DP write ends 5 s late
        assert a.sim.request(OP_FAULT, payload=fault)[0] == 0
        writer.start()  # sectors 190-197: bit 3 begins at 192
        wait_for(lambda: struct.unpack_from("<I", counters(a, 4247), 64)[0] == 1, 10,
                 what="the write past the recovery lock")
        assert block_trans(a.sim, 3, 3) == OK
        waited_ms = struct.unpack_from("<Q", counters(a, 4247), 212)[0]
        assert waited_ms >= 1000, waited_ms
        writer.join(30)
    finally:
        other.close()
    assert peer_lines(job) == ["negotiated", "range start=192 end=255 parts=1",
                               "part cmd=13 start=192 end=255 bytes=32768"]



def test_range_refused_after_its_head_is_tried_again_at_once(solo):
    # A peer whose N/W port is closed refuses a range on its head and ends the connection.
    # The range's parts must not follow on a new connection, whose reader takes the first
    # part's head for a command and drops it, leaving the sender to wait the whole ACK
    # time-out (100 s as shipped): the range is tried again at once, from its head. The
    # sender is held between the head and the first part by the part's read ending late,
    # so the peer's end reaches it first.
    c, a = solo
    assert word(a.sim.control(5, 67, struct.pack("<2i", 0, 1))[1]) == OK  # not mirrored
    assert a.sim.write(5, 0, b"\x01" * 512) == 0  # stamps the last update: no stamp below
    assert word(a.sim.control(5, 60, struct.pack("<i", 0))[1]) == OK
    job = peer(c, "listen", "accept", 20000, "read-head", 20000, "drop",
               "accept", 20000, "read-range", 20000, "ack4", 0)
    fault = struct.pack("<8q", 3, 1500, 1, 0, 0, 0, 0, 0)  # the next completion 1.5 s late
    assert a.sim.request(OP_FAULT, payload=fault)[0] == 0
    assert block_trans(a.sim, 3, 3) == OK
    lines = peer_lines(job)
    assert lines[0] == "negotiated" and lines[1].startswith("head cmd=12 "), lines
    assert lines[2:] == ["negotiated", "range start=192 end=255 parts=1",
                         "part cmd=13 start=192 end=255 bytes=32768"]
    log = a.log()
    assert "<event: 216>" not in log, "no wait for an acknowledgement of the refused range"
    assert log.count("<event: 211> NMP5 failed to send recovery data part") == 1
