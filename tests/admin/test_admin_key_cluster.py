"""A cluster key file that differs on one server, as an administrator who copied the wrong
file makes it: s1 runs a script-only group, then s2 starts with its own key. Each hears
the other's heartbeats fail the key check; s2 must not end its boot wait as if it were
alone and start the group beside s1. Once the key is mended s2's wait ends and the group
stays on s1."""

import os
import re
import sys

import pytest

from mox_harness import INSTALL_PATH, cluster, wait_for

sys.path.insert(0, os.path.join(os.environ["MOX_SOURCE_DIR"], "tests", "scenarios"))
from moxworld import Group, Server, mox_conf  # noqa: E402

SERVERS = ["s1", "s2"]
NETWORKS = ["ic1", "ic2"]
T_MS = 6000
BOOTWAIT_S = 20
KEYFILE = f"{INSTALL_PATH}/etc/hb.key"
KEYS = {"s1": "the cluster's key\n", "s2": "the key of another cluster\n"}
HELD = "boot wait goes on"
ALERTS = os.path.join(os.environ["MOX_BUILD_DIR"], "test-bin", "alertlog-tool")


def key_report(peer, address, rsc):
    return f"heartbeats from {peer} ({address}) on {rsc} fail the cluster key check"


def running(srv):
    """The servers on which g1 is active, each as its own control daemon says."""
    return sorted(s for s in SERVERS if srv[s].grp_current("g1") == s)


def start_alerts(srv):
    """The alert daemon, which keeps the server's alert log."""
    r = srv.run([f"{INSTALL_PATH}/bin/moxcl", "-s", "--alert"], timeout=60)
    assert (r.stdout, r.returncode) == ("Command succeeded.\n", 0), r.stdout + r.stderr


@pytest.fixture(scope="module")
def world():
    with cluster(SERVERS, networks=NETWORKS) as c:
        conf = mox_conf(c, SERVERS, T_MS, [Group("g1", ["r1"])])
        conf = conf.replace("</interval></heartbeat>",
                            f"</interval><keyfile>{KEYFILE}</keyfile></heartbeat>", 1)
        conf = conf.replace("<haltp>", f"<bootwait>{BOOTWAIT_S}</bootwait><haltp>", 1)
        srv = {s: Server(c, s) for s in SERVERS}
        for s in SERVERS:
            srv[s].prepare(conf)
            srv[s].write("etc/hb.key", KEYS[s], 0o600)
        # s1 alone: its wait times out and it starts the group, as it should.
        srv["s1"].start_cluster()
        srv["s1"].wait_ready()
        wait_for(lambda: srv["s1"].grp_current("g1") == "s1", BOOTWAIT_S + 120, interval=1,
                 what="g1 on s1")
        start_alerts(srv["s1"])
        yield c, srv


def test_a_differing_key_holds_the_boot_wait_until_it_is_mended(world):
    c, srv = world
    s1, s2 = srv["s1"], srv["s2"]
    s2.start_cluster()
    s2.wait_ready()
    start_alerts(s2)
    # Past the boot wait: today's s2 ends it alone and starts the group.
    wait_for(lambda: HELD in s2.log("nm") or
             re.search(r"boot wait end\(|btimeout flag", s2.log("nm")), BOOTWAIT_S + 90,
             interval=1, what="the end or the hold of s2's boot wait")
    if HELD not in s2.log("nm"):
        try:  # today's end of the wait: give s2 the time to start the group
            wait_for(lambda: running(srv) == SERVERS, 60, what="g1 starting on s2")
        except Exception:
            pass
    assert running(srv) == ["s1"], "g1 is active on two servers"
    nm = s2.log("nm")
    assert not re.search(r"boot wait end\(|btimeout flag", nm), nm[-3000:]
    held = [line for line in nm.splitlines() if HELD in line]
    assert held and "s1" in held[0], held
    # Both hear the other fail, each reports it once a minute per peer and interconnect:
    # the servers have not heard each other for a minute yet.
    for me, peer in (("s1", "s2"), ("s2", "s1")):
        lanhb = srv[me].log("lanhb")
        for j, n in enumerate(NETWORKS):
            report = key_report(peer, c.address(peer, n), f"lanhb{j + 1}")
            assert len([x for x in lanhb.splitlines() if f"{report} (" in x]) == 1, \
                (me, report, lanhb[-3000:])
    # And as alerts: s1's report (its alert daemon ran before s2 started), s2's wait.
    for s, text in (("s1", key_report("s2", c.address("s2", NETWORKS[0]), "lanhb1")),
                    ("s2", "The wait for the other servers goes on: heartbeats from s1")):
        wait_for(lambda: text in c.exec(s, [ALERTS, "last", "50"]).stdout, 30,
                 what=f"{text!r} in {s}'s alert log")

    # The key mended on s2 and its cluster started again (every daemon reads the key when
    # it starts: the control daemon's and transaction server's requests to s1 are signed
    # with it), here by a boot of s2.
    s2.write("etc/hb.key", KEYS["s1"], 0o600)
    c.kill("s2")
    c.boot("s2")
    s2.start_cluster()
    s2.wait_ready()
    wait_for(s2.boot_wait_over, 120, interval=1, what="s2's boot wait over, the key mended")
    assert "nodemap was decided (o,o,)" in s2.rc_log_since_start()
    assert not re.search(r"boot wait end\(TIMEOUT|btimeout flag", s2.log("nm"))
    assert all(srv[s].grp_current("g1") == "s1" for s in SERVERS)
    assert running(srv) == ["s1"]
