"""libmoxskgxnr on two servers running the whole cluster (process manager, node manager with
LAN heartbeats, control daemon): a member registered on each server, then one server lost
for real. Once the survivor's node manager has marked it offline, the survivor's status
poll reports the reconfiguration with the lost member gone from the map and leaves its
member at -2 with its data cleared."""

import os
import sys

import pytest

from mox_harness import INSTALL_PATH, cluster, wait_for

sys.path.insert(0, os.path.join(os.environ["MOX_SOURCE_DIR"], "tests", "scenarios"))
from moxworld import Server, mox_conf, offline_times  # noqa: E402
from test_skgxnr_cluster import SERVERS, flag, held, lines, osm  # noqa: E402

T_MS = 3000


@pytest.fixture(scope="module")
def world():
    with cluster(SERVERS, networks=["ic1"]) as c:
        conf = mox_conf(c, SERVERS, T_MS, [])
        conf = conf.replace("<haltp>0</haltp>", "<haltp>0</haltp><ocw><use>1</use></ocw>", 1)
        srv = {s: Server(c, s) for s in SERVERS}
        for s in SERVERS:
            srv[s].prepare(conf)
        for s in SERVERS:
            srv[s].start_cluster()
        for s in SERVERS:
            srv[s].wait_ready()
            wait_for(lambda: "nodemap was decided" in srv[s].log("rc"), 90,
                     what=f"node map on {s}")
        yield c, srv


def test_a_lost_server_leaves_the_group_through_the_node_manager(world):
    c, srv = world
    w = f"{INSTALL_PATH}/work"
    one = held(c, "s1", "cin", "reg K -1 aa -", f"waitfile {w}/k1", "pstat 0",
               f"waitfile {w}/k2", "pstat 0", f"waitfile {w}/k3")
    wait_for(lambda: "waiting" in one.output(), 60, what="s1 registered")
    two = held(c, "s2", "cin", "reg K -1 bb -", f"waitfile {w}/k4")
    wait_for(lambda: "waiting" in two.output(), 60, what="s2 registered")
    wait_for(lambda: osm(c, "s1")[1].get(("K", 1), (None,))[0] == 1, 30,
             what="s2's member on s1")
    try:
        flag(c, "s1", "k1")
        wait_for(lambda: lines(one, "pstat "), 30, what="s1's first poll")
        assert lines(one, "pstat ") == ["pstat ret=1 cat=0 map=03000000"]
        c.kill("s2")
        wait_for(lambda: offline_times(srv["s1"], "s2"), 60, what="s2 offline on s1")
        flag(c, "s1", "k2")
        wait_for(lambda: len(lines(one, "pstat ")) == 2, 30, what="s1's poll after s2 left")
        assert lines(one, "pstat ")[1] == "pstat ret=1 cat=0 map=01000000"
        assert osm(c, "s1")[1][("K", 1)] == (-2, "0:", "0:")
    finally:
        flag(c, "s1", "k3")
