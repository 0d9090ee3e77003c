"""A local user of one server connecting to the other's mirror data port. The driver
admitted a connection by the peer's address alone, which every user of the peer can leave
from: while s2's driver had not yet made its own data connection, `nobody` on s2 took s1's
data port and wrote a block into s1's data partition behind the file system and the
mirror. Now a connection is admitted only from a port below 1024, which on s2 only its
driver can bind: the connection is closed unread, nothing lands, and the mirror then
carries g1's writes as before, both data partitions equal with every acknowledged record
intact."""

import mmap
import os

from mdscenario import Run, Writer
from mdworld import NETS
from mox_harness import wait_for

from mdnode import DP_MIB, DRIVER_PORTS  # noqa: E402 (on the path once mdworld is imported)

SECTOR = DP_MIB * 2048 - 8  # the last 4 KiB of the data partition, away from the metadata
MARK = b"not-the-drivers-write" * 195  # 4095 bytes, padded below

# Run as nobody inside s2: one write as the driver sends it (negotiation, head of command 14,
# its vector words, the block). Prints what the driver did with the connection.
ATTACK = r"""
import socket, struct, sys
own, other, port, sector = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
block = bytes.fromhex(sys.argv[5])
s = socket.socket()
s.bind((own, 0))
s.settimeout(10)
s.connect((other, port))
print("from port", s.getsockname()[1], flush=True)
head = struct.pack(">IIQQQIIHH", 0x25609513, 14, sector, sector + 7, 0x7001, 0, len(block), 1, 0)
try:
    s.sendall(struct.pack(">II", 0x25609513, 8) + head + struct.pack(">II", len(block), 0) +
              block)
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
        # md1 GREEN/GREEN and not yet in use: s1's driver waits for its peer's first data
        # connection, which s2's driver makes only once it has something to answer.
        run.start(start_group=False)
        s2 = run.srv["s2"]
        r = s2.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                    "/usr/bin/python3", "-c", ATTACK, c.address("s2", "ic1"),
                    c.address("s1", "ic1"), str(DRIVER_PORTS["port"]), str(SECTOR),
                    block.hex()], timeout=60)
        run.step(f"nobody on s2 wrote to s1's data port: {r.stdout.strip()!r} {r.stderr[-300:]!r}")
        assert r.returncode == 0 and int(r.stdout.split()[2]) >= 1024, r
        assert block_at(run.srv["s1"].dps["md1"], SECTOR) != block, "the write landed on s1"
        assert r.stdout.splitlines()[-1].startswith("closed"), r.stdout
        assert "refused data receive connection from port" in run.srv["s1"].read(
            "log/mirkern.log")
        # The drivers' own connections still pass: the mirror carries g1's writes.
        run.operator_start("s1")
        run.wait_active("s1")
        run.wait_synced("s1")
        w = Writer(run, "s1", 1)
        run.writers.append(w)
        wait_for(lambda: len(w.acks()) >= 40, 60, what="records acknowledged on s1")
        run.check_equal("s1")
    finally:
        run.stop()
