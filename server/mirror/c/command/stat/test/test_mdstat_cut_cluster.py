"""moxmdstat during a cut of the mirror link on two servers running the whole cluster: each
call answers from what the agents know within a bound that leaves room for a loaded
machine, before the heartbeats have noticed the cut and after, on both servers; the
table is printed whole each time."""

import os
import sys
import time

import pytest

from mox_harness import wait_for

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "..", "..", "..",
                                "tests", "scenarios"))
from mdworld import BIN, NETS, MdServer, make_filesystem, mox_conf, parse_mdstat  # noqa: E402

SERVERS = ["s1", "s2"]
# What an operator may wait for a status: 1 s asked, room left for a loaded 2-core machine.
BOUND = 3.0
# Longer than the heartbeat time-out, so that calls come both before the cut is noticed and
# after the interconnect is seen down.
CUT_FOR = 12


@pytest.fixture
def nodes(cluster):
    c = cluster(SERVERS, networks=NETS)
    srv = [MdServer(c, s) for s in SERVERS]
    for n in srv:
        c.check_standins(n.name)
        n.write("etc/mox.conf", mox_conf(c, SERVERS))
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
    r = n.run([f"{BIN}/moxmdstat", "--mirror", "md1"], timeout=120)
    return time.monotonic() - began, parse_mdstat(r.stdout, SERVERS), r


def test_status_answers_within_its_bound_while_the_mirror_link_is_cut(nodes):
    s1, s2 = nodes
    green = ("Normal", {s: "GREEN" for s in SERVERS})
    wait_for(lambda: all(timed_status(n)[1] == green for n in nodes), 180, interval=1,
             what="md1 GREEN/GREEN")
    s1.c.cut("s1", "ic1")
    slow = []
    try:
        ends = time.monotonic() + CUT_FOR
        calls = 0
        while time.monotonic() < ends:
            for n in nodes:
                took, seen, r = timed_status(n)
                calls += 1
                if took > BOUND or seen is None:
                    slow.append((n.name, round(took, 2), seen, r.returncode, r.stdout[-400:]))
    finally:
        s1.c.restore("s1", "ic1")
    assert not slow, (calls, slow, s1.agent_log()[-3000:])
