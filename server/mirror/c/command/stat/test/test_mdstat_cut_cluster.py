"""moxmdstat during cuts on two servers running the whole cluster: each call answers from
what the agents it can reach know within a bound that leaves room for a loaded machine,
before the heartbeats have noticed the cut and after, on both servers. With the mirror
link alone cut, the peer's agent still answers over the second interconnect and the table
is printed whole each time; with every link of a server cut, the other server shows it as
not answering without waiting for it, in every call."""

import os
import sys
import time

from mox_harness import wait_for

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "..", "..", "..",
                                "tests", "scenarios"))
from mdworld import BIN, NETS, SERVERS, parse_mdstat, world_fixture  # noqa: E402

# What an operator may wait for a status: 1 s asked, room left for a loaded 2-core machine
# (3.04 s seen there, with twelve cluster tests at once).
BOUND = 4.0
# Longer than the heartbeat time-out, so that calls come both before the cut is noticed and
# after the interconnect is seen down.
CUT_FOR = 12


nodes = world_fixture()


def timed_status(n):
    began = time.monotonic()
    r = n.run([f"{BIN}/moxmdstat", "--mirror", "md1"], timeout=120)
    return time.monotonic() - began, parse_mdstat(r.stdout, SERVERS), r


# (server, links cut): the mirror link alone, the heartbeats going on over ic2; then every
# link of s2, which leaves it alone (it loses the partition and so comes last).
CUTS = [("s1", ["ic1"]), ("s2", NETS)]


def test_status_answers_within_its_bound_whatever_is_cut(nodes):
    green = ("Normal", {s: "GREEN" for s in SERVERS})
    c = nodes[0].c
    for cut, nets in CUTS:
        wait_for(lambda: all(timed_status(n)[1] == green for n in nodes), 180, interval=1,
                 what=f"md1 GREEN/GREEN before the cut of {cut}'s {nets}")
        for net in nets:
            c.cut(cut, net)
        slow = []
        longest = 0.0
        try:
            ends = time.monotonic() + CUT_FOR
            calls = 0
            while time.monotonic() < ends:
                for n in nodes:
                    took, seen, r = timed_status(n)
                    calls += 1
                    longest = max(longest, took)
                    # A server left alone may stop its cluster: only its time is bounded.
                    whole = len(nets) == 1 or n.name != cut
                    if took > BOUND or (whole and seen is None):
                        slow.append((n.name, round(took, 2), seen, r.returncode,
                                     r.stdout[-400:]))
        finally:
            for net in nets:
                c.restore(cut, net)
        print(f"{cut}'s {nets} cut: {calls} calls, the longest {longest:.2f} s", flush=True)
        assert not slow, (cut, nets, calls, slow, nodes[0].agent_log()[-3000:])
