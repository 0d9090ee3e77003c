"""The node-map watcher on three control daemons: the boot-wait synchronisation of the first
map (a peer that synchronised, one offline, one that never reports), the previous-server
list behind a group's current server, and later maps: a lost server disconnected once, a
move towards it recovered here, one failover call for two servers lost together, and the
forced-stop markers cleared when a server returns, and this server seen down ending itself
with its own-node-down action."""

import re

import pytest

from mox_harness import cluster, wait_for
from rcworld import (Server, group, mox_conf, prepare, rcprobe, stop_clusters, talk_code,
    wait_running)

SERVERS = ["s1", "s2", "s3"]
GROUPS = group("g1", policy=SERVERS) + group("g2", policy=["s2", "s3"])


def flag(srv, grp):
    return int(re.search(r"int\[0\] (-?\d+)", talk_code(srv, srv.name, "17", grp)[1]).group(1))


@pytest.fixture(scope="module")
def c():
    with cluster(SERVERS, networks=["ic1"]) as c:
        for s in SERVERS:
            c.check_standins(s)
            srv = Server(c, s)
            prepare(srv, mox_conf(c, SERVERS, groups=GROUPS).replace(
                "<rc><log>", "<rc><ownnodedown><action>2</action></ownnodedown><log>"))
            srv.start_event()
        yield c
        stop_clusters(c, SERVERS)


def test_first_map_then_lost_servers(c):
    s1, s2, s3 = (Server(c, s) for s in SERVERS)
    for srv in (s1, s2, s3):
        srv.start_pm()
    for srv in (s1, s2, s3):
        wait_running(srv)

    # s2 alone; then s1 sees s2 synchronised, and s3 (its daemon waits for a map that has
    # not come) never reporting its boot-wait flag.
    rcprobe(s2, "map", "s1=2", "s2=1", "s3=2")
    wait_for(lambda: "bwflag synchronized" in s2.log("rc"), 20, what="s2 synchronised")
    assert " offline: s1" in s2.log("rc") and " offline: s3" in s2.log("rc")
    rcprobe(s1, "map", "s1=1", "s2=1", "s3=1")
    wait_for(lambda: "groups are starting..." in s1.log("rc"), 30, what="s1 synchronised")
    log = s1.log("rc")
    assert " sync: s2" in log and " not sync: s3" in log, log
    assert log.index("bwflag synchronized") < log.index("groups are starting...")
    rcprobe(s3, "map", "s1=1", "s2=1", "s3=1")
    wait_for(lambda: " sync: s1" in s3.log("rc") and " sync: s2" in s3.log("rc"), 30,
             what="s3 synchronised with both")
    rcprobe(s2, "map", "s1=1", "s2=1", "s3=1")
    wait_for(lambda: "nodemap is changed (o,o,o,)" in s2.log("rc"), 15, what="s2 sees all")
    wait_for(lambda: "SRVTIME: " in s2.log("rc") and "(s3)" in s2.log("rc"), 15, what="s2 times")

    # s2, alone at its boot wait's end, started both groups. The current servers set below
    # must not meet those starts still running: their late word "g1 runs on s2" would
    # undo the move's set-up on s1, and s1 would then not recover g1.
    wait_for(lambda: all(f"strtgrpmine({g}) ended(0)." in s2.log("rc") for g in ("g1", "g2")),
             30, what="s2's starts of g1 and g2 ended")

    # g1's current server changes s2 -> s1: s2 becomes its previous server on s1.
    for srv in (s1, s2, s3):
        talk_code(srv, srv.name, "9", "g1", "s2")
    talk_code(s1, "s1", "9", "g1", "s1")

    # A move of g1 towards s2 that had already made s1 its current server on s1; g2's
    # move towards s2 that had not (current server still s2) is left to the failover.
    for srv in (s1, s3):
        talk_code(srv, srv.name, "18", "g1", "1")
        talk_code(srv, srv.name, "18", "g2", "1")
        talk_code(srv, srv.name, "9", "g2", "s2")
    for srv in (s1, s3):
        rcprobe(srv, "map", "s1=1", "s2=2", "s3=1")
    for srv in (s1, s3):
        wait_for(lambda srv=srv: "nodemap is changed (o,x,o,)" in srv.log("rc"), 15,
                 what=f"{srv.name} sees s2 down")
    wait_for(lambda: "groups are failovering..." in s1.log("rc"), 15, what="failover on s1")
    log = s1.log("rc")
    assert log.count(">> discon(s2)") == 1 and log.count("<< discon(s2)") == 1, log
    assert " + g1 (move recovery(sv:s2))." in log, log
    assert "not recover(grp:g2,grpflag:1,sv:s2)" in s3.log("rc") or \
        "not recover(grp:g2,grpflag:1,sv:s2)" in log
    assert log.count("groups are failovering...") == 1
    assert log.index(">> discon(s2)") < log.index("groups are failovering...")
    wait_for(lambda: flag(s1, "g1") == -1 and flag(s3, "g1") == -1 and flag(s1, "g2") == -1,
             15, what="flags reset")
    wait_for(lambda: "set grp(g1),srv(s2)" in s1.log("rc"), 5, what="previous server noted")

    # s2 returns, then s2 and s3 are lost in one change: one failover call on s1.
    rcprobe(s1, "map", "s1=1", "s2=1", "s3=1")
    wait_for(lambda: s1.log("rc").count("nodemap is changed (o,o,o,)") >= 1, 15, what="s2 back")
    rcprobe(s1, "map", "s1=1", "s2=2", "s3=2")
    wait_for(lambda: "nodemap is changed (o,x,x,)" in s1.log("rc"), 15, what="two lost")
    wait_for(lambda: s1.log("rc").count("groups are failovering...") >= 2, 15, what="failover")
    log = s1.log("rc")
    tail = log[log.rindex("nodemap is changed (o,o,o,)"):]
    assert ">> discon(s2)" in tail and ">> discon(s3)" in tail
    assert tail.index(">> discon(s2)") < tail.index(">> discon(s3)")
    assert tail.count("groups are failovering...") == 1, tail

    # This server itself seen down, with own-node-down action 2: it halts and stops watching.
    rcprobe(s1, "map", "s1=2", "s2=2", "s3=2")
    wait_for(lambda: "shutdown -h now" in c.recorded_actions("s1"), 60, what="s1 halted")
    log = s1.log("rc")
    assert "localhost has been stopped." in log and "exec srv halt!" in log
    assert "nodemap is changed (x,x,x,)" not in log
