"""A cut of the mirror link alone (ic1; the heartbeats go on over ic2) under a synchronous
write on the server running g1: the driver gives the silent peer up after its ACK1
time-out, the write ends successfully, md1 stays read-write, both servers report the break,
and the peer's side is marked stale through its agent, each status call answering within
its bound meanwhile. When the link returns, the mirror monitor's recovery brings md1 back
GREEN/GREEN with both data partitions equal."""

import re
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from mox_harness import wait_for
from mdworld import (BIN, DRIVER, NETS, POINT, MdServer, first_difference, make_filesystem,
                     mox_conf)

SERVERS = ["s1", "s2"]
# An administrator's choice well below the policy's 100 s, so that the case stays short.
ACK_TIMEOUT = 15
# What an operator may wait for a status: 1 s asked, room left for a loaded 2-core machine.
STATUS_BOUND = 3.0


def conf(c):
    text = mox_conf(c, SERVERS)
    quick = DRIVER.replace("</mddriver>", f"<acktimeout>{ACK_TIMEOUT}</acktimeout></mddriver>")
    assert DRIVER in text
    return text.replace(DRIVER, quick)


@pytest.fixture
def nodes(cluster):
    c = cluster(SERVERS, networks=NETS)
    srv = [MdServer(c, s) for s in SERVERS]
    for n in srv:
        c.check_standins(n.name)
        n.write("etc/mox.conf", conf(c))
        n.make_disks()
    make_filesystem(*srv)
    for n in srv:
        n.start_cluster()
    for n in srv:
        n.wait_ready()
    try:
        yield srv
    finally:
        for s in SERVERS:
            c.kill(s)


def timed_status(n):
    began = time.monotonic()
    seen = n.mdstat(SERVERS)
    return seen, time.monotonic() - began


def statuses(srv, took=None):
    """Both servers' status, side by side; each call's seconds go to `took`."""
    with ThreadPoolExecutor(len(srv)) as pool:
        got = list(pool.map(timed_status, srv))
    if took is not None:
        took.extend(round(t, 2) for _, t in got)
    return dict(zip((n.name for n in srv), (seen for seen, _ in got)))


def wait_status(srv, want, what, took=None):
    seen = {}

    def reached():
        seen.update(statuses(srv, took))
        return all(seen.get(s) == want for s in SERVERS)
    try:
        wait_for(reached, 180, interval=1, what=what)
    except TimeoutError:
        raise AssertionError(f"{what}: {seen}") from None


def mount_options(n):
    for line in n.run(["cat", "/proc/mounts"]).stdout.splitlines():
        fields = line.split()
        if fields[1] == POINT:
            return fields[3].split(",")
    return None


def test_a_write_gives_the_silent_peer_up_and_the_mirror_is_repaired(nodes):
    s1, s2 = nodes
    green = ("Normal", {s: "GREEN" for s in SERVERS})
    wait_status(nodes, green, "md1 GREEN/GREEN")

    def started():  # asked again while the servers are not yet all up (34, 52)
        r = s1.run([f"{BIN}/moxgrp", "-s", "g1", "-h", "s1"], timeout=240)
        return r.returncode not in (34, 52)
    wait_for(started, 90, interval=1, what="moxgrp -s g1 taken")
    wait_for(lambda: s1.g1() == "s1" and s1.mounted(), 180, what="g1 active on s1")
    # Right after the start the driver may still write alone until the monitor mends it:
    # the cut comes once it mirrors every write.
    wait_for(lambda: s1.sync_word() & 0x107 == 0, 180, interval=0.5, what="s1 mirroring")
    wait_status(nodes, green, "md1 GREEN/GREEN with g1 on s1")
    assert s2.cp("md1")["dirty"] == 0

    s1.c.cut("s1", "ic1")
    try:
        began = time.monotonic()
        written = s1.run(["dd", "if=/dev/urandom", f"of={POINT}/cut", "bs=4096", "count=1",
                          "oflag=direct", "conv=fdatasync", "status=none"], timeout=300)
        took = time.monotonic() - began
        log = s1.read("log/mirkern.log")
        assert written.returncode == 0, (written.stderr, log[-4000:], s1.agent_log()[-4000:])
        # Within the ACK1 time-out and the agent's word, far from the device's own limit.
        assert took < ACK_TIMEOUT + 30, (took, log[-4000:])
        assert "rw" in mount_options(s1), mount_options(s1)
        assert "mirror break, writing mirror_break_time" in log, log[-4000:]
        # The word stored once the held writes went on is the break's, and so is its line.
        released = log[log.index("held writes go on unmirrored"):]
        switch = re.search(r"sync switch flag is set to (ON|OFF)", released)
        assert switch and switch[1] == "OFF", released[:2000]
        assert s2.cp("md1")["dirty"] == 1, s1.agent_log()[-4000:]
        # Both servers tell it, and again once the driver's heartbeat has lost the peer too
        # (a recovery the monitor tries before that fails over the cut link); meanwhile
        # each status call answers within its bound.
        took = []
        broken = ("Abnormal", {"s1": "GREEN", "s2": "RED"})
        wait_status(nodes, broken, "md1 GREEN/RED", took)
        wait_for(lambda: statuses(nodes, took) and
                 "all of the networks are ERROR" in s1.read("log/mirkern.log"), 180,
                 interval=0.5, what="s1's driver losing the peer")
        wait_status(nodes, broken, "md1 GREEN/RED once the driver lost the peer", took)
        assert max(took) <= STATUS_BOUND, took
        s1.run(["dd", "if=/dev/urandom", f"of={POINT}/after", "bs=4096", "count=4",
                "oflag=direct", "conv=fdatasync", "status=none"], check=True, timeout=60)
        assert "rw" in mount_options(s1), mount_options(s1)
    finally:
        s1.c.restore("s1", "ic1")

    wait_status(nodes, green, "md1 repaired, GREEN/GREEN")
    s1.run(["fsfreeze", "-f", POINT], check=True, timeout=120)
    try:
        wait_status(nodes, green, "md1 GREEN/GREEN, frozen")
        diff = first_difference(s1.dps["md1"], s2.dps["md1"])
    finally:
        s1.run(["fsfreeze", "-u", POINT], timeout=60)
    assert diff is None, f"data partitions differ from 4-KiB block {diff} on"
