"""A cut of the mirror link alone (ic1; the heartbeats go on over ic2) under a synchronous
write on the server running g1, a writer of durable records going beside it: the driver
gives the silent peer up after its ACK1 time-out, the write ends successfully, md1 stays
read-write, both servers report the break, and the peer's side is marked stale through its
agent, each status call answering within its bound meanwhile. No recovery starts while the
peer is not heard over the cut link: neither server shows YELLOW and none is claimed until
the link returns. Then the mirror monitor's recovery brings md1 back GREEN/GREEN with both
data partitions equal and every acknowledged record intact.

A recovery running when the mirror link is cut (the driver's settings as shipped): the
copy finds its transfer stuck, the peer silent, and cancels it, so that YELLOW gives way
to GREEN/RED before the driver gives the peer up or a transfer times out on its own; the
bits not copied are kept, and the recovery after the repair makes both data partitions
equal with no acknowledged record lost. Before the cut, the peer's disk is slow: its
transfers outlast the copy's echo bound, the peer answers and the copy goes on.

A cut of the mirror link alone shorter than the driver's heartbeat takes to give the peer
up: the writes caught in it are held, both servers show md1 abnormal meanwhile, and they go
on within seconds of the link's return instead of at the ACK1 time-out, the mirror whole;
also when the link first carries only the peer's packets.

Cuts of the mirror link alone that the driver's heartbeat gives the peer up in, the writer
going on: after each restore the writes go on mirrored while the recovery copies what was
written alone, none waits near its ACK1 time-out, and the copy ends in seconds."""

import glob
import os
import re
import time
from concurrent.futures import ThreadPoolExecutor
from types import SimpleNamespace

import pytest

from mox_harness import wait_for
from mdscenario import Writer, missing
from mdworld import BIN, DRIVER, POINT, SERVERS, first_difference, mox_conf, world_fixture

# An administrator's choice well below the policy's 100 s, so that the case stays short.
ACK_TIMEOUT = 15
# What an operator may wait for a status: 1 s asked, room left for a loaded 2-core machine
# (3.04 s seen there, with twelve cluster tests at once).
STATUS_BOUND = 4.0


def driver_with(settings):
    """A configuration of the world with the driver's `settings` added to mdworld's."""
    def conf_of(c):
        text = mox_conf(c, SERVERS)
        assert DRIVER in text
        return text.replace(DRIVER, DRIVER.replace("</mddriver>", settings + "</mddriver>"))
    return conf_of


# The difference copied by the recovery, and the peer's disk made slow for it: each of its
# writes ends 80 ms late, so that a transfer of the driver's 256 KB (64 writes of 4 KB)
# takes 5 s, more than the copy's echo bound (the agent's echo time-out, 3 s).
DIFF_MIB = 2
SLOW_WRITE_MS = 80


nodes = world_fixture(driver_with(f"<acktimeout>{ACK_TIMEOUT}</acktimeout>"))
# The driver's ACK time-out and heartbeat as shipped.
shipped_nodes = world_fixture()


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


GREEN = ("Normal", {s: "GREEN" for s in SERVERS})
BROKEN = ("Abnormal", {"s1": "GREEN", "s2": "RED"})
GIVEN_UP = "all of the networks are ERROR"


def g1_mirrored_on_s1(nodes):
    """g1 on s1, md1 GREEN/GREEN and mirroring every write, a writer of durable records
    going on it."""
    s1, s2 = nodes
    wait_status(nodes, GREEN, "md1 GREEN/GREEN")

    def started():  # asked again while the servers are not yet all up (34, 52)
        r = s1.run([f"{BIN}/moxgrp", "-s", "g1", "-h", "s1"], timeout=240)
        return r.returncode not in (34, 52)
    wait_for(started, 90, interval=1, what="moxgrp -s g1 taken")
    wait_for(lambda: s1.g1() == "s1" and s1.mounted(), 180, what="g1 active on s1")
    # Right after the start the driver may still write alone until the monitor mends it:
    # the cut comes once it mirrors every write.
    wait_for(lambda: s1.sync_word() & 0x107 == 0, 180, interval=0.5, what="s1 mirroring")
    wait_status(nodes, GREEN, "md1 GREEN/GREEN with g1 on s1")
    assert s2.cp("md1")["dirty"] == 0
    run = SimpleNamespace(c=s1.c)
    writer = Writer(run, "s1", 1)
    wait_for(lambda: len(writer.acks()) >= 8, 60, what="the writer's first records")
    return run, writer


def repaired(nodes, run, writer):
    """The writer's acknowledged records all on md1, both data partitions equal."""
    s1, s2 = nodes
    writer.stop(run)
    assert writer.error() is None, writer.error()
    acks = writer.acks()
    gone = missing(s1.records(writer.path), acks)
    assert not gone, f"{len(gone)} of {len(acks)} acknowledged records missing: {gone[:3]}"
    s1.run(["fsfreeze", "-f", POINT], check=True, timeout=120)
    try:
        wait_status(nodes, GREEN, "md1 GREEN/GREEN, frozen")
        diff = first_difference(s1.dps["md1"], s2.dps["md1"])
    finally:
        s1.run(["fsfreeze", "-u", POINT], timeout=60)
    assert diff is None, f"data partitions differ from 4-KiB block {diff} on"


def test_a_write_gives_the_silent_peer_up_and_the_mirror_is_repaired(nodes):
    s1, s2 = nodes
    run, writer = g1_mirrored_on_s1(nodes)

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
        wait_status(nodes, BROKEN, "md1 GREEN/RED", cut)
        shown_broken = time.monotonic() - cut.began
        wait_for(lambda: statuses(nodes, cut) and
                 GIVEN_UP in s1.read("log/mirkern.log"), 180,
                 interval=0.5, what="s1's driver losing the peer")
        lost = time.monotonic() - cut.began
        wait_status(nodes, BROKEN, "md1 GREEN/RED once the driver lost the peer", cut)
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
    wait_status(nodes, GREEN, "md1 repaired, GREEN/GREEN", back)
    print(f"after the cut: GREEN/RED shown at {shown_broken:.1f} s, the driver lost the peer at "
          f"{lost:.1f} s, the link back at {held:.1f} s; GREEN/GREEN "
          f"{time.monotonic() - back.began:.1f} s after it; the slowest status call "
          f"{max(cut.took + back.took):.2f} s", flush=True)
    repaired(nodes, run, writer)


def given_up(n):
    return n.read("log/mirkern.log").count(GIVEN_UP)


def timed_out(driver_log):
    """The driver's own ends of a transfer by its time-outs: a part that could not be sent,
    an acknowledgement that did not come."""
    return len(re.findall(r"failed to send recovery (?:data part|head part)|ACK timeout, start",
                          driver_log))


def diff_bits(n):
    return int(n.probe("DmGetDiffNum", "0")["diffnum"])


def test_a_recovery_over_a_link_cut_while_it_runs_ends_before_the_driver_gives_up(shipped_nodes):
    nodes = shipped_nodes
    s1, s2 = nodes
    run, writer = g1_mirrored_on_s1(nodes)

    # The difference: written once the driver has given the peer up, so that no write of
    # it waits for an acknowledgement.
    before = given_up(s1)
    s1.c.cut("s1", "ic1")
    try:
        wait_for(lambda: given_up(s1) > before, 180, interval=1, what="s1's driver losing the peer")
        s1.run(["dd", "if=/dev/urandom", f"of={POINT}/diff", "bs=1M", f"count={DIFF_MIB}",
                "conv=fdatasync", "status=none"], check=True, timeout=120)
        wait_status(nodes, BROKEN, "md1 GREEN/RED with the difference")
        bits = diff_bits(s1)
        assert bits >= DIFF_MIB * 256, bits  # 4-KiB bits
        s2.sim("fault", "delay", str(SLOW_WRITE_MS), "1000000")
    finally:
        s1.c.restore("s1", "ic1")

    # The recovery against the peer's slow disk, past two of its transfers after the first
    # seen, each longer than the echo bound.
    def record():
        return s1.probe("recovery-record", "0")

    def logs():
        return s1.read("log/mdadmn.log.cur")[-5000:] + s1.read("log/mirkern.log")[-3000:]
    wait_for(lambda: record()["status"] == "2" and int(record()["current"]) > 0, 180,
             interval=0.5, what="the recovery copying", detail=logs)
    at = int(record()["current"])
    wait_for(lambda: int(record()["current"]) > at + 64, 120, interval=0.5,
             what="the copy going on over slow transfers", detail=logs)
    slow = s1.read("log/mdadmn.log.cur")
    began = time.monotonic()
    before = given_up(s1)
    timeouts = timed_out(s1.read("log/mirkern.log"))
    s1.c.cut("s1", "ic1")
    cut = Watch()
    try:
        seen = {}

        def ended():
            seen.update(statuses(nodes, cut))
            return all(seen.get(s) and "YELLOW" not in seen[s][1].values() for s in SERVERS)
        wait_for(ended, 180, interval=0.5, what="the recovery's end", detail=logs)
        ended_at = time.monotonic() - cut.began
        admn = s1.read("log/mdadmn.log.cur")
        # YELLOW ended by the copy's own cancel, while the driver still used the peer and
        # before the transfer timed out on its own.
        drv = s1.read("log/mirkern.log")
        assert given_up(s1) == before, (ended_at, drv[-4000:])
        assert timed_out(drv) == timeouts, (ended_at, drv[-4000:])
        assert "the peer does not answer over the mirror connection: the recovery is " \
            "cancelled" in admn, admn[-6000:]
        # Before the cut the peer was asked during a slow transfer, and answered.
        assert re.search(r"transfer has not moved for \d+ s; the peer answers", slow), \
            slow[-6000:]
        wait_status(nodes, BROKEN, "md1 GREEN/RED after the cancelled recovery", cut)
        kept = diff_bits(s1)
        assert 0 < kept, admn[-6000:]
        assert s2.cp("md1")["dirty"] == 1
        wait_for(lambda: statuses(nodes, cut) and given_up(s1) > before, 180, interval=1,
                 what="s1's driver losing the peer")
        lost = time.monotonic() - cut.began
        assert not [y for y in cut.yellow if y[0] > ended_at], cut.yellow
        assert writer.error() is None, writer.error()
    finally:
        s2.sim("fault", "clear")
        s1.c.restore("s1", "ic1")

    back = Watch()
    wait_status(nodes, GREEN, "md1 repaired, GREEN/GREEN", back)
    print(f"recovery cut {time.monotonic() - began:.1f} s ago: YELLOW ended {ended_at:.1f} s "
          f"after the cut, the driver lost the peer at {lost:.1f} s; {bits} bits before the "
          f"recovery, {kept} kept after its cancel; GREEN/GREEN "
          f"{time.monotonic() - back.began:.1f} s after the link's return", flush=True)
    repaired(nodes, run, writer)



# A cut of the mirror link alone, shorter than the driver's heartbeat takes to give the peer
# up (each echo 2 s, 30 of them: a minute), long enough for the kernel's retransmission of
# a write caught in it to back off past the link's return by tens of seconds. The driver's
# send and ACK1 time-outs stay as shipped.
SHORT_CUT = 30
PATIENT_HB = "<hbinterval>1</hbinterval><pingtimeout>2</pingtimeout><pingretry>30</pingretry>"
# Writers going on within this of the restore: the driver's next echo (2 s) and a reconnect.
RESUME_BOUND = 6
HELD = ("Abnormal", {s: "GREEN" for s in SERVERS})


patient_nodes = world_fixture(driver_with(PATIENT_HB))


# The link back as it came, or first carrying the peer's packets only (s1's lost on the
# way), the peer's pings reaching s1 meanwhile: the driver's silence lasts until its own
# echo is answered, and its connections are made again then, not while they would fail.
@pytest.mark.parametrize("peer_heard_first", [False, True],
                         ids=["link_back", "peer_heard_first"])
def test_writes_held_over_a_short_mirror_cut_go_on_at_its_restore(patient_nodes,
                                                                 peer_heard_first):
    nodes = patient_nodes
    s1, s2 = nodes
    run, writer = g1_mirrored_on_s1(nodes)
    s1.c.cut("s1", "ic1")
    cut = time.monotonic()
    shown = {}
    try:
        before = len(writer.acks())
        # The writes held from the first unanswered echo on: both servers tell it, the
        # colours unchanged (nothing is known lost yet).
        def held_shown():
            for name, seen in statuses(nodes).items():
                if seen == HELD:
                    shown.setdefault(name, round(time.monotonic() - cut, 1))
            return len(shown) == len(SERVERS)
        wait_for(held_shown, SHORT_CUT - 5, interval=0.5, what="both servers showing held writes")
        assert len(writer.acks()) <= before + 1, "writes went on over the cut link"
        time.sleep(max(0.0, SHORT_CUT - (time.monotonic() - cut)))
    finally:
        if peer_heard_first:
            s1.c.unreachable("s1", "ic1")
        s1.c.restore("s1", "ic1")
    if peer_heard_first:
        try:
            # 4 s of pings: two of the driver's echo rounds
            s2.c.exec("s2", ["ping", "-q", "-c20", "-i0.2", "-w5", s1.c.address("s1", "ic1")])
        finally:
            s1.c.unreachable("s1", "ic1", False)
    back = time.monotonic()
    at = len(writer.acks())
    wait_for(lambda: len(writer.acks()) > at + 4, 150, interval=0.2, what="the writer going on",
             detail=lambda: s1.read("log/mirkern.log")[-3000:])
    resumed = time.monotonic() - back
    log = s1.read("log/mirkern.log")
    assert resumed < RESUME_BOUND, (resumed, log[-4000:])
    assert "ACK1 timeout" not in log and "holding unmirrored writes" not in log, log[-4000:]
    wait_status(nodes, GREEN, "md1 GREEN/GREEN after the restore")
    print(f"held shown at {shown} s into the cut; writes went on {resumed:.1f} s after the "
          "restore", flush=True)
    repaired(nodes, run, writer)


# Cuts of the mirror link alone, long enough for the driver's heartbeat (as shipped: each
# echo 10 s, one retry here) to give the peer up, the counting writer going on throughout.
# After each restore the recovery copies what was written alone, while the writes go on
# mirrored: none of them may wait near its ACK1 time-out, and the copy ends within the
# monitor's rounds instead of stalling on a write or a range the peer refused.
LONG_CUT = 40
SHIPPED_HB_ONE_RETRY = "<pingretry>1</pingretry><acktimeout>30</acktimeout>"
# The longest a write may take once the link is back: a reconnect and a range's copy.
WRITE_STALL_BOUND = 10
CUTS = int(os.environ.get("MOX_MD_LONG_CUTS", "2"))


giving_up_nodes = world_fixture(driver_with(SHIPPED_HB_ONE_RETRY))


class AckGaps:
    """The writer's longest wait between two acknowledgements, as polled."""

    def __init__(self, writer):
        self.writer, self.count, self.since, self.longest = writer, len(writer.acks()), \
            time.monotonic(), 0.0

    def poll(self):
        now, n = time.monotonic(), len(self.writer.acks())
        if n != self.count:
            self.count, self.since = n, now
        self.longest = max(self.longest, now - self.since)
        return self.longest


def test_writes_and_the_recovery_go_on_after_long_mirror_cuts(giving_up_nodes):
    nodes = giving_up_nodes
    s1, s2 = nodes
    run, writer = g1_mirrored_on_s1(nodes)
    for cut_no in range(CUTS):
        before = given_up(s1)
        s1.c.cut("s1", "ic1")
        try:
            wait_for(lambda: given_up(s1) > before, LONG_CUT, interval=1,
                     what="s1's driver losing the peer")
            time.sleep(max(0.0, LONG_CUT - 1))
        finally:
            s1.c.restore("s1", "ic1")
        back = time.monotonic()
        gaps = AckGaps(writer)
        seen = {}

        def mended():
            gaps.poll()
            seen.update(statuses(nodes))
            return all(seen.get(s) == GREEN for s in SERVERS)

        def logs():
            return (s1.read("log/mirkern.log")[-5000:] + s2.read("log/mirkern.log")[-3000:] +
                    s1.read("log/mdadmn.log.cur")[-3000:])
        # a write still held from before the restore has WRITE_STALL_BOUND from it on
        gaps.since = back
        wait_for(mended, 120, interval=0.2, what=f"md1 GREEN/GREEN after cut {cut_no + 1}",
                 detail=logs)
        mended_at = time.monotonic() - back
        end = time.monotonic() + 5
        while time.monotonic() < end:
            gaps.poll()
            time.sleep(0.2)
        print(f"cut {cut_no + 1}: GREEN/GREEN {mended_at:.1f} s after the restore, the longest "
              f"write {gaps.longest:.1f} s", flush=True)
        assert gaps.longest < WRITE_STALL_BOUND, (cut_no, gaps.longest, logs())
        assert "recovery failed" not in s1.read("log/mirkern.log"), logs()
        assert writer.error() is None, writer.error()
    repaired(nodes, run, writer)
