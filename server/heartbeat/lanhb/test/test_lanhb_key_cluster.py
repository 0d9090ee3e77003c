"""LAN heartbeats checked with a cluster key, in a cluster of real daemons running a
failover group: a host on both interconnects that is in no configuration forges down
notices of the server running the group, and sends again the down notices of an earlier
cluster stop that it recorded, while the peer's heartbeat process restarts. Without the
key (or, for the recorded notices, without their time checked) the peer would take them
and start the group beside it; with it they are dropped and nothing moves."""

import os
import re
import sys

import pytest

from mox_harness import INSTALL_PATH, cluster, wait_for

sys.path.insert(0, os.path.join(os.environ["MOX_SOURCE_DIR"], "tests", "scenarios"))
from moxworld import Group, Server, mox_conf, offline_times, wait_group_on  # noqa: E402

SERVERS = ["s1", "s2"]
OUTSIDER = "s3"
NETWORKS = ["ic1", "ic2"]
T_MS = 6000
KEYFILE = f"{INSTALL_PATH}/etc/cluster.key"
FORGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "hbforge.py")
REPLAY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "hbreplay.py")
FORGED = 60  # down notices per interconnect
BIN = f"{INSTALL_PATH}/bin"


@pytest.fixture(scope="module")
def world():
    with cluster(SERVERS + [OUTSIDER], networks=NETWORKS) as c:
        c.check_standins(OUTSIDER)
        conf = mox_conf(c, SERVERS, T_MS, [Group("g1", ["r1"])])
        conf = conf.replace("</interval></heartbeat>",
                            f"</interval><keyfile>{KEYFILE}</keyfile></heartbeat>", 1)
        # Every dropped datagram has its line: room for them all in one file.
        conf = conf.replace("</root>", "<lanhb><log><level>8</level><size>50000000</size></log>"
                            "</lanhb></root>")
        srv = {s: Server(c, s) for s in SERVERS}
        for s in SERVERS:
            srv[s].prepare(conf)
            srv[s].write("etc/cluster.key", "a key both servers hold\n", 0o600)
        for s in SERVERS:
            srv[s].start_cluster()
        for s in SERVERS:
            srv[s].wait_ready()
            wait_for(lambda: "nodemap was decided" in srv[s].log("rc"), 90,
                     what=f"node map on {s}")
        wait_group_on(srv, "g1", "s1")
        yield c, srv


def test_forged_down_notices_move_nothing(world):
    c, srv = world
    s2 = srv["s2"]
    assert all("keyed check of heartbeats on" in srv[s].log("lanhb") for s in SERVERS)
    assert not any("run unkeyed" in srv[s].log("lanhb") for s in SERVERS)
    mark = len(s2.log("lanhb"))
    offline_before = len(offline_times(s2, "s1"))
    jobs = [c.start(OUTSIDER, ["python3", FORGE, c.address("s1", n), c.address("s2", n),
                               "29002", "hbdown", str(i), "0", str(FORGED), "0.05"])
            for i, n in enumerate(NETWORKS)]
    for j in jobs:
        j.wait(60)
    wait_for(lambda: s2.log("lanhb")[mark:].count("recv:mac err") >= 2 * FORGED, 30,
             what="every forged notice dropped on s2")
    after = s2.log("lanhb")[mark:]
    assert "DOWNPACKET" not in after and "-> OFFLINE" not in after
    assert len(offline_times(s2, "s1")) == offline_before
    assert [s for s in SERVERS if srv[s].grp_current("g1") != "s1"] == []
    assert not [r for r in s2.records() if r[2] == "begin" and r[3] == "start"]


def test_recorded_down_notices_replayed_into_a_restarted_peer(world):
    c, srv = world
    s1, s2 = srv["s1"], srv["s2"]
    sources = [c.address("s1", n) for n in NETWORKS]
    rec = c.start("s2", ["python3", REPLAY, "record", "hbdown", "29002", ",".join(sources),
                         "3", "150"], name="record-hbdown")
    wait_for(lambda: "recording" in rec.output(), 30, what="the recorder on s2")
    mark = len(s2.log("lanhb"))
    nm_mark = len(s2.log("nm"))
    # The legitimate stop: its down notices take s1 off at once, long before its time-out.
    r = s1.run([f"{BIN}/moxcl", "-t", "-w", "60"], timeout=180)
    assert r.returncode == 0, r.stdout + r.stderr
    wait_for(lambda: "node(s1) status change to OFFLINE" in s2.log("nm")[nm_mark:], 30,
             what="s1 offline on s2")
    after = s2.log("lanhb")[mark:]
    assert re.search(r"DOWNPACKET recv\(lanhb\d,s1\(0\)\)", after), after[-3000:]
    assert "**TIMEOUT" not in after
    rec.wait(170)
    recorded = [w for w in rec.output().split() if re.fullmatch(r"[0-9a-f]{100,}", w)]
    assert {bytes.fromhex(p[24:32]) for p in recorded} == \
        {bytes(map(int, a.split("."))) for a in sources}, rec.output()
    packets = list({p[24:32]: p for p in recorded}.values())  # the last on each interconnect

    # s1 back in the cluster, g1 back on s1.
    s1.rc_mark = len(s1.log("rc"))
    s1.run([f"{BIN}/moxcl", "-s"], check=True, timeout=180)
    wait_for(s1.boot_wait_over, 120, interval=1, what="s1's boot wait over")
    if s2.grp_current("g1") == "s2":
        s2.run([f"{BIN}/moxgrp", "-m", "g1", "-a", "s1"], timeout=180)
    wait_for(lambda: all(srv[s].grp_current("g1") == "s1" for s in SERVERS), 120, interval=1,
             what="g1 back on s1")

    # The recorded notices again, from the outsider, while s2's heartbeat process restarts.
    mark = len(s2.log("lanhb"))
    nm_mark = len(s2.log("nm"))
    pids = c.program_pids("s2", "moxlanhb")
    replay = c.start(OUTSIDER, ["python3", REPLAY, "replay", "25", "0.02", *packets],
                     name="replay-hbdown")
    # They reach s2 (and the running process refuses them): then the restart.
    wait_for(lambda: re.search(r"recv:(old|stale) sendtime", s2.log("lanhb")[mark:]), 20,
             what="the replayed notices at s2")
    c.exec("s2", ["kill", "-9", *map(str, pids)], check=True)
    wait_for(lambda: c.program_pids("s2", "moxlanhb") not in ([], pids), 60,
             what="moxlanhb restarted on s2")
    replay.wait(60)
    assert "sent" in replay.output(), replay.output()
    after = s2.log("lanhb")[mark:]

    def active():  # the servers on which g1 is active, each as its own control daemon says
        return sorted(s for s in SERVERS if srv[s].grp_current("g1") == s)

    if "DOWNPACKET" in after:
        try:  # what the taken notice does: give s2 the time to start the group
            wait_for(lambda: active() == SERVERS, 60, what="g1 starting on s2")
        except Exception:
            pass
    assert active() == ["s1"], "g1 is active on two servers"
    assert [s for s in SERVERS if srv[s].grp_current("g1") != "s1"] == []
    assert "DOWNPACKET" not in after and "-> OFFLINE" not in after, after[-3000:]
    assert "recv:stale sendtime" in after, after[-3000:]
    # Reported as a clock that is off, or datagrams sent again.
    assert re.search(r"heartbeats from s1 \(198\.[0-9.]+\) on lanhb\d are -\d+ s off this "
                     r"server's clock", after), after[-3000:]
    assert "node(s1) status change to OFFLINE" not in s2.log("nm")[nm_mark:]
