"""A cut of the mirror link alone (ic1; the heartbeats go on over ic2) under a synchronous
write on the server running g1, a writer of durable records going beside it: the driver
gives the silent peer up after its ACK1 time-out, the write ends successfully, md1 stays
read-write, both servers report the break, and the peer's side is marked stale through its
agent, each status call answering within its bound meanwhile. No recovery starts while the
peer is not heard over the cut link: neither server shows YELLOW and none is claimed until
the link returns. Then the mirror monitor's recovery brings md1 back GREEN/GREEN with both
data partitions equal and every acknowledged record intact."""

import glob
import os
import re
import time
from concurrent.futures import ThreadPoolExecutor
from types import SimpleNamespace

import pytest

from mox_harness import wait_for
from mdscenario import Writer, missing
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


class Watch:
    """What every status call of a stretch answered: each call's seconds, and every status
    that showed a side YELLOW (a recovery claimed or running), with the seconds since the
    stretch began."""

    def __init__(self):
        self.began = time.monotonic()
        self.took, self.yellow = [], []

    def note(self, got):
        at = round(time.monotonic() - self.began, 1)
        for name, (seen, took) in got.items():
            self.took.append(round(took, 2))
            if seen and "YELLOW" in seen[1].values():
                self.yellow.append((at, name, seen))


def statuses(srv, watch=None):
    """Both servers' status, side by side, noted by `watch`."""
    with ThreadPoolExecutor(len(srv)) as pool:
        got = dict(zip((n.name for n in srv), pool.map(timed_status, srv)))
    if watch is not None:
        watch.note(got)
    return {name: seen for name, (seen, _) in got.items()}


def wait_status(srv, want, what, watch=None):
    seen = {}

    def reached():
        seen.update(statuses(srv, watch))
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


def recovery_claims(srv):
    """How many recoveries each server has claimed so far, whichever program claimed them
    (the monitor, a command, the agent for its peer)."""
    def count(n):
        logs = glob.glob(n.path("log", "*.log.cur"))
        return sum(n.read(os.path.relpath(f, n.path())).count("NMP_RECOVERY_STATUS_PREPARING")
                   for f in logs)
    return {n.name: count(n) for n in srv}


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
    run = SimpleNamespace(c=s1.c)
    writer = Writer(run, "s1", 1)
    wait_for(lambda: len(writer.acks()) >= 8, 60, what="the writer's first records")

    claims = recovery_claims(nodes)
    s1.c.cut("s1", "ic1")
    cut = Watch()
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
        # Both servers tell it, and again once the driver's heartbeat has lost the peer too;
        # meanwhile each status call answers within its bound.
        broken = ("Abnormal", {"s1": "GREEN", "s2": "RED"})
        wait_status(nodes, broken, "md1 GREEN/RED", cut)
        shown_broken = time.monotonic() - cut.began
        wait_for(lambda: statuses(nodes, cut) and
                 "all of the networks are ERROR" in s1.read("log/mirkern.log"), 180,
                 interval=0.5, what="s1's driver losing the peer")
        lost = time.monotonic() - cut.began
        wait_status(nodes, broken, "md1 GREEN/RED once the driver lost the peer", cut)
        assert max(cut.took) <= STATUS_BOUND, cut.took
        s1.run(["dd", "if=/dev/urandom", f"of={POINT}/after", "bs=4096", "count=4",
                "oflag=direct", "conv=fdatasync", "status=none"], check=True, timeout=60)
        assert "rw" in mount_options(s1), mount_options(s1)
        # The monitor has run several times since the break: not one of its runs may have
        # started a recovery over the cut link.
        assert not cut.yellow, (cut.yellow, s1.read("log/mdadmn.log.cur")[-6000:])
        assert recovery_claims(nodes) == claims, s1.read("log/mdadmn.log.cur")[-6000:]
        assert writer.error() is None, writer.error()
        held = time.monotonic() - cut.began
    finally:
        s1.c.restore("s1", "ic1")

    back = Watch()
    wait_status(nodes, green, "md1 repaired, GREEN/GREEN", back)
    print(f"after the cut: GREEN/RED shown at {shown_broken:.1f} s, the driver lost the peer at "
          f"{lost:.1f} s, the link back at {held:.1f} s; GREEN/GREEN "
          f"{time.monotonic() - back.began:.1f} s after it; the slowest status call "
          f"{max(cut.took + back.took):.2f} s", flush=True)
    writer.stop(run)
    assert writer.error() is None, writer.error()
    acks = writer.acks()
    gone = missing(s1.records(writer.path), acks)
    assert not gone, f"{len(gone)} of {len(acks)} acknowledged records missing: {gone[:3]}"
    s1.run(["fsfreeze", "-f", POINT], check=True, timeout=120)
    try:
        wait_status(nodes, green, "md1 GREEN/GREEN, frozen")
        diff = first_difference(s1.dps["md1"], s2.dps["md1"])
    finally:
        s1.run(["fsfreeze", "-u", POINT], timeout=60)
    assert diff is None, f"data partitions differ from 4-KiB block {diff} on"
