"""The difference bitmap across a recovery, on two simulators: the recovery clears the bits
it copied on the CP while the bitmap cache still holds the unit they lie in, and the next
write in that unit must not bring them back, after a difference-only recovery as after
one of the whole DP."""

import random
import struct

from mox_harness import wait_for
from mirkern_sim import OK, word
from test_mirkern_mirror import (NMP_MIB, PORT_COM, Node, counters, read_device,  # noqa: F401
                                 runs_of, set_runs, world)


def bits_of(writes):
    return sorted({s // 64 for sector, data in writes
                   for s in range(sector, sector + len(data) // 512)})


def test_a_write_after_a_recovery_marks_only_its_own_bits(world):
    c, disks = world
    nodes = {}
    try:
        for s in ("s1", "s2"):
            nodes[s] = Node(c, s, *disks[s])
        a, b = nodes["s1"], nodes["s2"]
        rng = random.Random(90)
        # four runs that B refuses: A keeps them in its bitmap (and its cache)
        b.ports(6, PORT_COM)
        refused = [(64, rng.randbytes(4096)), (4000, rng.randbytes(65536)),
                   (20000, rng.randbytes(8192)), (60000, rng.randbytes(4096))]
        for sector, data in refused:
            assert a.sim.write(5, sector, data) == 0
        wait_for(lambda: set_runs(a) == runs_of(bits_of(refused)), 20, what="the refused runs")
        b.ports(5, PORT_COM)
        a.ports(5, PORT_COM)
        for first, last in set_runs(a):
            assert word(a.sim.control(5, 10, struct.pack("<3i", 0, first, last))[1]) == OK
        assert set_runs(a) == [] and b.diff() == 0
        # 1 MiB elsewhere, not mirrored: the bitmap holds its 32 bits and nothing else
        a.ports(6, PORT_COM)
        later = [(90000, rng.randbytes(1 << 20))]
        assert a.sim.write(5, *later[0]) == 0
        try:
            wait_for(lambda: set_runs(a) == runs_of(bits_of(later)), 20,
                     what="the later write's bits alone")
        finally:
            print("A's runs at the end:", set_runs(a))
    finally:
        for n in nodes.values():
            print(f"{n.name} log:", n.log()[-3000:])
            n.stop()


def test_writes_apart_after_a_full_recovery_mark_only_their_own_bits(world):
    c, disks = world
    nodes = {}
    try:
        for s in ("s1", "s2"):
            nodes[s] = Node(c, s, *disks[s])
        a, b = nodes["s1"], nodes["s2"]
        # the whole DP written while B refuses, then all of it recovered
        b.ports(6, PORT_COM)
        for mib in range(NMP_MIB):
            assert a.sim.write(5, mib * 2048, bytes(1 << 20)) == 0
        total = (NMP_MIB << 11) // 64
        wait_for(lambda: set_runs(a) == [[0, total - 1]], 20, what="every bit")
        b.ports(5, PORT_COM)
        a.ports(5, PORT_COM)
        assert word(a.sim.control(5, 10, struct.pack("<3i", 0, 0, total - 1))[1]) == OK
        assert set_runs(a) == [] and b.diff() == 0
        b.ports(6, PORT_COM)
        rng = random.Random(91)
        apart = [(sector, rng.randbytes(1 << 20)) for sector in
                 (4096, 16384, 40960, (NMP_MIB << 11) - 2048)]
        for sector, data in apart:
            assert a.sim.write(5, sector, data) == 0
        try:
            # bits only accumulate: once there are 128, every write's are in
            wait_for(lambda: a.diff() >= 4 * 32, 20, what="the four writes' bits")
            assert (a.diff(), set_runs(a)) == (4 * 32, runs_of(bits_of(apart)))
        finally:
            print("A's runs at the end:", set_runs(a))
        # the recovery after them copies their 4 MiB alone
        b.ports(5, PORT_COM)
        a.ports(5, PORT_COM)
        for node in (a, b):  # a collector on each side, its counters cleared
            set_perf = struct.pack("<iiiIiI", 0, 1, 1, 0x7FFFFFFF, 4243, 60)
            assert word(node.sim.control(5, 81, set_perf)[1]) == OK
        for first, last in set_runs(a):
            assert word(a.sim.control(5, 10, struct.pack("<3i", 0, first, last))[1]) == OK
        assert (a.diff(), b.diff()) == (0, 0)
        a_io, b_io = (struct.unpack_from("<8Q", counters(n, 4243)) for n in (a, b))
        assert (a_io[7], b_io[6]) == (4 << 20, 4 << 20), "recovery read on A, written on B"
        size = NMP_MIB << 20
        assert read_device(a.dp, 0, size) == read_device(b.dp, 0, size)
    finally:
        for n in nodes.values():
            print(f"{n.name} log:", n.log()[-3000:])
            n.stop()
