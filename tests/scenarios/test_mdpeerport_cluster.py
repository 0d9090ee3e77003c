"""A local user of one server connecting to the other's mirror data port. The driver
admitted a connection by the peer's address alone, which every user of the peer can leave
from: `nobody` on s2 took s1's data port before s2's driver made its own data connection,
held it until md1 was in use on s2, and wrote a block into s1's data partition behind the
file system and the mirror, while s2's writes waited out their ACK1 time-out behind it.
Now a connection is admitted only from a port below 1024, which on s2 only its driver can
bind: the connection is closed unread, nothing lands, and the mirror then carries g1's
writes as before, both data partitions equal with every acknowledged record intact."""

import mmap
import os

from mdscenario import Run
from mdworld import NETS
from mox_harness import INSTALL_PATH, wait_for

from mdnode import DRIVER_PORTS  # noqa: E402 (on the path once mdworld is imported)

SECTOR = 2048  # 1 MiB into the data partition
MARK = b"not-the-drivers-write" * 195  # 4095 bytes, padded below

# Run as nobody inside s2: connects and negotiates as a driver does, and holds the
# connection until `go` appears (md1 then in use on s2, both N/W ports open), then sends one
# write as the driver sends it (head of command 14, its vector words, the block). Prints
# what the driver did with the connection.
ATTACK = r"""
import os, socket, struct, sys, time
own, other, port, sector, go = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[6]
block = bytes.fromhex(sys.argv[5])
s = socket.socket()
s.bind((own, 0))
s.settimeout(10)
s.connect((other, port))
print("from port", s.getsockname()[1], flush=True)
head = struct.pack(">IIQQQIIHH", 0x25609513, 14, sector, sector + 7, 0x7001, 0, len(block), 1, 0)
try:
    s.sendall(struct.pack(">II", 0x25609513, 8))
    s.settimeout(0.2)
    end = time.monotonic() + 120
    while not os.path.exists(go) and time.monotonic() < end:
        try:
            if s.recv(64) == b"":
                print("closed", flush=True)
                sys.exit(0)
        except socket.timeout:
            pass
    s.sendall(head + struct.pack(">II", len(block), 0) + block)
    print("sent", flush=True)
    s.settimeout(5)
    print("closed" if s.recv(64) == b"" else "answered", flush=True)
except socket.timeout:
    print("kept open", flush=True)
except OSError as e:
    print("closed", e, flush=True)
"""


def block_at(dev, sector):
    fd = os.open(dev, os.O_RDONLY | os.O_DIRECT)
    buf = mmap.mmap(-1, 4096)  # page-aligned, as O_DIRECT needs
    try:
        os.preadv(fd, [buf], sector * 512)
        return bytes(buf)
    finally:
        os.close(fd)
        buf.close()


def test_a_local_user_of_the_peer_cannot_write_into_the_mirror(cluster):
    c = cluster(["s1", "s2"], networks=NETS)
    run = Run(c, 0, 0, ["kill"], log=lambda t: print(t, flush=True))
    block = MARK.ljust(4096, b"!")
    try:
        # md1 GREEN/GREEN and not yet in use: no data connection of s2's driver holds s1's
        # data port yet.
        run.start(start_group=False)
        s2 = run.srv["s2"]
        go = f"{INSTALL_PATH}/tmp/attack-go"
        attack = c.start("s2", [
            "setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "/usr/bin/python3",
            "-c", ATTACK, c.address("s2", "ic1"), c.address("s1", "ic1"),
            str(DRIVER_PORTS["port"]), str(SECTOR), block.hex(), go], name="attack")
        wait_for(lambda: "from port" in attack.output() or not attack.running(), 30,
                 what="nobody on s2 connected to s1's data port")
        run.operator_start("s2")
        run.wait_active("s2")
        s2.run(["touch", go], check=True)
        wait_for(lambda: not attack.running(), 60, what="the attack to end")
        said = attack.output()
        run.step(f"nobody on s2 at s1's data port: {said.strip()!r}")
        assert int(said.split()[2]) >= 1024, said
        assert block_at(run.srv["s1"].dps["md1"], SECTOR) != block, "the write landed on s1"
        run.acknowledged_writer("s2", 40, 60)
        assert run.statuses() == {s: ("Normal", {"s1": "GREEN", "s2": "GREEN"})
                                  for s in run.servers}
        assert said.splitlines()[-1].startswith("closed"), said
        assert "refused data receive connection from port" in run.srv["s1"].read(
            "log/mirkern.log")
        run.check_equal("s2")
    finally:
        run.stop()
