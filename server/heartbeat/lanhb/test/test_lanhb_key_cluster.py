"""LAN heartbeats checked with a cluster key, in a cluster of real daemons running a
failover group: a host on both interconnects that is in no configuration forges down
notices of the server running the group. Without the key the peer would take the notices
and start the group beside it; with it they are dropped and nothing moves."""

import os
import sys

import pytest

from mox_harness import INSTALL_PATH, cluster, wait_for

sys.path.insert(0, os.path.join(os.environ["MOX_SOURCE_DIR"], "tests", "scenarios"))
from moxworld import Group, Server, mox_conf, offline_times, start_group  # noqa: E402

SERVERS = ["s1", "s2"]
OUTSIDER = "s3"
NETWORKS = ["ic1", "ic2"]
T_MS = 6000
KEYFILE = f"{INSTALL_PATH}/etc/cluster.key"
FORGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "hbforge.py")
FORGED = 60  # down notices per interconnect


@pytest.fixture(scope="module")
def world():
    with cluster(SERVERS + [OUTSIDER], networks=NETWORKS) as c:
        c.check_standins(OUTSIDER)
        conf = mox_conf(c, SERVERS, T_MS, [Group("g1", ["r1"])])
        conf = conf.replace("</interval></heartbeat>",
                            f"</interval><keyfile>{KEYFILE}</keyfile></heartbeat>", 1)
        conf = conf.replace("</root>", "<lanhb><log><level>8</level></log></lanhb></root>")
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

        def g1_on_s1():
            # The group may start by itself; a start refused in the boot wait is retried.
            if srv["s1"].grp_current("g1") not in SERVERS:
                start_group(srv["s1"], "g1")
            return all(srv[s].grp_current("g1") == "s1" for s in SERVERS)

        wait_for(g1_on_s1, 120, interval=2, what="g1 running on s1")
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
