"""Three control daemons talking through the API client: the first node map with its
events in every live ring, a peer in unknown state still reached and an offline one
skipped, and the state a late server takes over from its peers (agreeing, disagreeing,
and not applicable)."""

import re

import pytest

from mox_harness import cluster, wait_for
from rcworld import (Server, clear_rc_logs, group, mox_conf, prepare, rcprobe, resource,
    stop_clusters, wait_running)

SERVERS = ["s1", "s2", "s3"]
GROUPS = group("g1", ["r1"]) + group("g2")
RESOURCES = resource("r1")


def events(srv):
    return re.findall(r'id=(0x[0-9a-f]+) src="([^"]*)"', rcprobe(srv, "evt"))


@pytest.fixture(scope="module")
def c():
    with cluster(SERVERS, networks=["ic1"]) as c:
        for s in SERVERS:
            c.check_standins(s)
            srv = Server(c, s)
            prepare(srv, mox_conf(c, SERVERS, groups=GROUPS, resources=RESOURCES))
            srv.start_event()
        yield c
        stop_clusters(c, SERVERS)


def test_first_map_events_and_a_late_server_taking_the_state(c):
    s1, s2, s3 = (Server(c, s) for s in SERVERS)
    for srv in (s1, s2):
        srv.start_pm()
    for srv in (s1, s2):
        wait_running(srv)
    # s1 sees s2 in an unknown state (still sent to) and s3 offline (skipped).
    rcprobe(s1, "map", "s1=1", "s2=9", "s3=2")
    wait_for(lambda: "nodemap was decided (o,?(9),x,)" in s1.log("rc"), 15, what="s1 map")
    wait_for(lambda: ("0x8008", "s1") in events(s2), 15, what="s1's start in s2's ring")
    rcprobe(s2, "map", "s1=1", "s2=1", "s3=2")
    wait_for(lambda: ("0x8008", "s2") in events(s1), 15, what="s2's start in s1's ring")
    for srv in (s1, s2):
        ev = events(srv)
        assert ev.count(("0x8008", "s1")) == 1 and ev.count(("0x8008", "s2")) == 1, ev
        assert ev.count(("0x2", "s3")) == 2 and ev.count(("0x5", "s1")) == 1, ev  # s3 down, twice seen
    rcprobe(s1, "node", "s2", "1")

    # The peers agree on g1 and r1 and disagree on g2 (s1, earlier in the order, wins).
    for srv, g2 in ((s1, "s1"), (s2, "s2")):
        rcprobe(srv, "talk", srv.name, "9", "g1", "s2")
        rcprobe(srv, "talk", srv.name, "9", "g2", g2)
        rcprobe(srv, "talk", srv.name, "18", "g1", "1")
        rcprobe(srv, "talk", srv.name, "21", "g1", "exec", "r1", "s1")
    s3.start_pm()
    wait_running(s3)
    rcprobe(s3, "map", "s1=1", "s2=1", "s3=1")
    wait_for(lambda: "nodemap was decided (o,o,o,)" in s3.log("rc"), 15, what="s3 map")
    wait_for(lambda: s3.log("rc").count("memory was synchronized") >= 3, 30, what="s3 synchronised")
    grp = rcprobe(s3, "grp")
    assert 'group g1 status=0x2 current="s2" env=0 flag=1' in grp, grp
    assert 'group g2 status=0x2 current="s1"' in grp, grp
    assert "resource r1 group=g1 type=exec status=0x2 cursv=0" in grp, grp
    assert s3.log("rc").count("retry!") == 5
    # s3's start reached both peers once.
    wait_for(lambda: ("0x8008", "s3") in events(s1) and ("0x8008", "s3") in events(s2), 15, what="s3 start")
    assert events(s1).count(("0x8008", "s3")) == 1

    # A peer's group that this server does not know: the first synchronisation fails.
    s3.stop_cluster()
    clear_rc_logs(s3)
    prepare(s3, mox_conf(c, SERVERS, groups=group("g1", ["r1"]) + group("g9"), resources=RESOURCES))
    s3.start_pm()
    wait_running(s3)
    rcprobe(s3, "map", "s1=1", "s2=1", "s3=1")
    wait_for(lambda: "rc process error exit(ret:1," in s3.log("pm"), 40, what="exit 1")
    assert "rc_main() failed." in s3.log("rc")
    # The servers' clusters go as they came. s3's with its configuration: a stop through
    # moxpm would wait for a control daemon that restarts and fails again until the wait
    # runs out. On s1 and s2 the groups the case set up offline again: the resource manager
    # stand-in stops none, and moxrc's stop would wait for them in the same way.
    s3.kill_all()
    prepare(s3, mox_conf(c, SERVERS, groups=GROUPS, resources=RESOURCES))
    for srv in (s1, s2):
        for g in ("g1", "g2"):
            rcprobe(srv, "grpstat", g, "2")
