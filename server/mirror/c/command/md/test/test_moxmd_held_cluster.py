"""A synchronous write held by the driver of the server running g1 (md1 on two simulated
servers under the real control daemons) after its peer is lost, the write buffered in the
node's page cache and a reread of the node's partition table waiting for it: the agent's
watcher still lets it go once the peer is known down (no forced stop configured), and the
reread ends. The kernel writes a disk's cached pages and waits for them while it holds the
disk's open lock (a sync of the system does so for every disk in use, a reread for its own
disk), so a watcher that opened the node for its calls waited behind it for ever. The reread
is this server's own: a sync of the system would wait for every other test's disks too."""

import os
import sys

import pytest

from mox_harness import wait_for

sys.path.insert(0, os.path.dirname(__file__))
from test_moxmd_moxrc_cluster import (  # noqa: E402
    FORCED_STOP, conf, group_cluster, mounted, start_g1_on_s1)

# Synchronous, so that a write the peer never confirmed is held.
SYNC = "<mddriver><syncmode>1</syncmode><connecttimeout>2</connecttimeout></mddriver>"
# The loop device standing in for /dev/NMP1 rereads partition tables only with its
# partition scan on (LOOP_GET_STATUS64 / LOOP_SET_STATUS64, LO_FLAGS_PARTSCAN at byte 52 of
# struct loop_info64); setting it scans once, through the same path as the reread.
PARTSCAN = """
import fcntl, struct, sys
with open(sys.argv[1], "rb+") as f:
    info = bytearray(232)
    fcntl.ioctl(f, 0x4C05, info)
    struct.pack_into("I", info, 52, struct.unpack_from("I", info, 52)[0] | 8)
    fcntl.ioctl(f, 0x4C04, bytes(info))
"""


def ports(n):
    """The driver's (N/W, I/O) port states of md1 (call 7 asking all three ports)."""
    out = n.sim("call", "1", "7", "0", "7", "0", "0", "0")
    words = dict((w[3], int(w[2])) for w in map(str.split, out.splitlines()[1:]) if len(w) == 4)
    return words["isCOMOpen"], words["isIOOpen"]


def held_conf(c):
    text = conf(c)
    assert FORCED_STOP in text
    return text.replace(FORCED_STOP, "").replace("<fs>ext4</fs>", "<fs>ext4</fs>" + SYNC)


@pytest.fixture(scope="module")
def nodes():
    with group_cluster(held_conf) as nodes:
        yield nodes


def test_a_held_buffered_write_is_let_go_beside_a_waiting_reread(nodes):
    s1, _ = nodes
    start_g1_on_s1(s1)
    assert mounted(s1)
    # Held only once the N/W port has been open while md1 is active. The activation opens
    # it itself when both sides are GREEN, and the drivers' heartbeat opens it in its second
    # round; only the heartbeat's opening is logged, and under load the activation comes first.
    wait_for(lambda: ports(s1) == (1, 1), 60, what="md1's N/W and I/O ports open on s1")
    # A mounted node takes no writes of its own: unmounted while s2 still confirms.
    s1.run(["umount", "/mnt/md1"], check=True)
    # Set while nothing is cached: the scan it starts finds the file system, no table.
    s1.run(["python3", "-c", PARTSCAN, "/dev/NMP1"], check=True)
    s1.c.kill("s2")
    # Into the node's own page cache, as fsck writes: its last block.
    size = int(s1.run(["blockdev", "--getsize64", "/dev/NMP1"], check=True).stdout)
    s1.run(["dd", "if=/dev/urandom", "of=/dev/NMP1", "bs=4096", "count=1",
            f"seek={size // 4096 - 1}", "status=none"], check=True)
    # Without fsync the page stays cached: the reread writes it and waits for it.
    rereading = s1.c.start("s1", ["blockdev", "--rereadpt", "/dev/NMP1"], name="rereadpt")
    try:
        wait_for(lambda: "holding unmirrored writes" in s1.read("log/mirkern.log"), 60,
                 what="the write held on s1")
        wait_for(lambda: rereading.popen.poll() is not None, 180,
                 what="the reread ended, the held write let go")
        assert rereading.popen.returncode == 0, rereading.output()
        # Written, not failed: the simulated device gives its caller up after 120 s, which
        # would end the reread too, the page's write failed (an fsync reports it).
        r = s1.run(["sync", "/dev/NMP1"])
        assert r.returncode == 0, r.stderr
        s1.wait_agent_line("held writes go on without the peer",
                           "the agent's line on the write let go")
        assert s1.sync_word() & 0x200 == 0
    finally:
        if rereading.popen.poll() is None:
            # Only the driver's end fails the held write: the reread waits for it until then.
            s1.stop_driver_stubs()
            rereading.popen.wait(timeout=60)
