"""The web manager's action list ending the whole cluster: "ServiceAction.js" with action
type 1 on a cluster of two simulated servers whose final actions are recording stand-ins,
proven before anything starts."""

import os
import sys

import pytest

from mox_harness import cluster, wait_for

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_webmc_tool_cluster import Server, conf, http, start_webmc  # noqa: E402

SERVERS = ["s1", "s2"]


@pytest.fixture(scope="module")
def c():
    with cluster(SERVERS, networks=["ic1"]) as c:
        c.srv = {s: Server(c, s) for s in SERVERS}
        for srv in c.srv.values():
            srv.prepare(conf(c, servers=SERVERS))  # proves the stand-ins first
        for srv in c.srv.values():
            srv.start_cluster()
        for srv in c.srv.values():
            srv.wait_ready()
            wait_for(lambda srv=srv: "nodemap was decided" in srv.log("rc"), 90,
                     what=f"node map on {srv.name}")
        start_webmc(c)
        yield c


def test_cluster_shutdown_action(c):
    for s in SERVERS:
        c.check_standins(s)
        assert c.recorded_actions(s) == [], s
    status, _, body = http(c, "ServiceAction.js", "ActionCount=1\nAction{1}=ActionType=1\n")
    assert (status, body) == (200, b"ErrorCode=0\n"), c.srv["s1"].read("log/vuvadi.log.cur")[-1500:]
    for s in SERVERS:
        wait_for(lambda s=s: "shutdown -h now" in c.recorded_actions(s), 120,
                 what=f"the halt of {s}")
