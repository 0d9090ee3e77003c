"""The difference bitmap across a recovery, on two simulators: the recovery clears the bits
it copied on the CP while the bitmap cache still holds the unit they lie in, and the next
write in that unit must not bring them back."""

import random
import struct

from mox_harness import wait_for
from mirkern_sim import OK, word
from test_mirkern_mirror import PORT_COM, Node, runs_of, set_runs, world  # noqa: F401 (fixture)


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
