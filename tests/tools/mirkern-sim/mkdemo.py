"""The demo's hand on one server's mirkern-sim (run inside the server): NMP5 brought up
over two interconnects on the server's own DP and CP, writes, the difference count, a
recovery of every run of set bits, and the performance file.

    mkdemo.py SOCKET up DP CP OWN_HOST_NUMBER
    mkdemo.py SOCKET write SECTOR SEED       (64 KiB; prints its md5)
    mkdemo.py SOCKET write-apart SECTOR SEED (the same with the peer lost: the driver holds
                                              it until the agent's word, given here)
    mkdemo.py SOCKET md5 DP SECTOR           (64 KiB of the DP itself)
    mkdemo.py SOCKET wait-port open|closed SECONDS
    mkdemo.py SOCKET diff
    mkdemo.py SOCKET recover CP
    mkdemo.py SOCKET perf
    mkdemo.py SOCKET unload
"""

import hashlib
import os
import random
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "test"))
from mirkern_sim import OK, OP_UNLOAD, Sim, network_info, nmp_init, word  # noqa: E402

NMP_MIB = 64
PORT_IO, PORT_COM = 1, 2
HELD_BIT, GO_BIT = 0x200, 0x400  # the sync flag word (call 66), and the word of call 67


def fail(what):
    print(f"mkdemo: {what}", file=sys.stderr)
    sys.exit(1)


def check(result, what):
    if word(result[1]) != OK:
        fail(f"{what}: {word(result[1]):#x}")
    return result[1]


def up(sim, dp, cp, n):
    with open(cp, "r+b", buffering=0) as f:  # a new mirror: no stamps, no bits
        f.write(bytes(8 << 20))
    check(sim.control(5, 101, network_info(interval=1)), "call 101")
    dfd, cfd = os.open(dp, os.O_RDWR), os.open(cp, os.O_RDWR)
    try:
        mdcs = [((198, 18, net, n), (198, 18, net, 3 - n)) for net in (1, 2)]
        record = nmp_init(os.fstat(dfd).st_rdev, os.fstat(cfd).st_rdev, "/dev/NMP5", 40, 41,
                          ack_timeout=5, hb=(1, 1, 2), keepalive=(2, 2, 1), mdcs=mdcs)
        check(sim.control(5, 102, record, fds=[(40, cfd), (41, dfd)]), "call 102")
    finally:
        os.close(dfd)
        os.close(cfd)
    check(sim.control(5, 16, struct.pack("<iQi", 0, NMP_MIB << 10, 64)), "call 16")
    check(sim.control(5, 3, struct.pack("<ii", 0, 0)), "call 3")
    # the status file of the counters, and a collector whose counters start now
    check(sim.control(5, 81, struct.pack("<iiiIiI", 0, 1, 1, 0x3FFFFFFF, os.getpid(), 3600)),
          "call 81")
    check(sim.control(5, 5, struct.pack("<5i", 0, PORT_IO, 0, 0, 0)), "call 5")


def com_port_open(sim):
    return word(check(sim.control(5, 40, struct.pack("<5i", 0, 0, 0, 0, 0)), "call 40"), 4) == 1


def diff(sim):
    return word(check(sim.control(5, 32, struct.pack("<ii", 0, 0)), "call 32"), 4)


def recover(sim, cp):
    """Call 60, then call 10 for each run of set bits (read from the CP's bitmap area)."""
    check(sim.control(5, 60, struct.pack("<i", 0)), "call 60")
    total = word(check(sim.control(5, 33, struct.pack("<ii", 0, 0)), "call 33"), 4)
    with open(cp, "rb", buffering=0) as f:
        f.seek(10240)
        area = f.read((total + 7) // 8)
    runs, start = [], None
    for bit in range(total + 1):
        on = bit < total and area[bit // 8] & (0x80 >> (bit % 8))
        if on and start is None:
            start = bit
        elif not on and start is not None:
            runs.append((start, bit - 1))
            start = None
    for first, last in runs:
        check(sim.control(5, 10, struct.pack("<3i", 0, first, last)), f"call 10 {first}-{last}")
        print(f"call 10: bits {first}-{last} sent")
    if not runs:
        print("no bit set")


def write_apart(path, sector, data):
    """The write on a connection of its own; meanwhile this one plays the mirror agent once
    the cluster has decided the peer is gone: held writes go on unmirrored."""
    sim, result = Sim(path), []
    writer = threading.Thread(target=lambda: result.append(sim.write(5, sector, data)))
    writer.start()
    agent, told = Sim(path), False
    end = time.monotonic() + 30
    while writer.is_alive() and time.monotonic() < end:
        flag = word(check(agent.control(5, 66, struct.pack("<ii", 0, 0)), "call 66"), 4)
        if flag & HELD_BIT:
            check(agent.control(5, 67, struct.pack("<ii", 0, (flag & ~HELD_BIT) | GO_BIT)),
                  "call 67")
            told = True
        writer.join(0.1)
    agent.close()
    if writer.is_alive():
        fail("the write was neither held nor answered")
    sim.close()
    if result != [0]:
        fail("write failed")
    print("held until the break was known, then let go by the agent's word (call 67)" if told
          else "written here alone")


def main(argv):
    sim = Sim(argv[0])
    op, args = argv[1], argv[2:]
    if op == "up":
        up(sim, args[0], args[1], int(args[2]))
    elif op == "write":
        data = random.Random(int(args[1])).randbytes(65536)
        if sim.write(5, int(args[0]), data) != 0:
            fail("write failed")
        print(hashlib.md5(data).hexdigest())
    elif op == "write-apart":
        write_apart(argv[0], int(args[0]), random.Random(int(args[1])).randbytes(65536))
    elif op == "md5":
        with open(args[0], "rb", buffering=0) as f:
            f.seek(int(args[1]) * 512)
            print(hashlib.md5(f.read(65536)).hexdigest())
    elif op == "wait-port":
        end = time.monotonic() + float(args[1])
        while com_port_open(sim) != (args[0] == "open"):
            if time.monotonic() > end:
                fail(f"the N/W port is not {args[0]}")
            time.sleep(0.2)
    elif op == "diff":
        print(diff(sim))
    elif op == "recover":
        recover(sim, args[0])
    elif op == "perf":
        print(sim.proc("mirkernperf/NMP5"), end="")
    elif op == "unload":
        sim.request(OP_UNLOAD)
    else:
        fail(f"unknown operation {op}")
    sim.close()


if __name__ == "__main__":
    main(sys.argv[1:])
