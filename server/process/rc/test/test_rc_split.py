"""Both sides of a partition run g1; the group is stopped on one of them (while apart, or
once joined again), and the join leaves one record of g1 on both servers: the loss of the
server still running it fails it over to the other."""

import pytest

from mox_harness import cluster, wait_for
from rcworld import (Server, current, group, grp_stat, mox_conf, rcprobe, resource,
    start_servers, stop_clusters, talk_code)

SERVERS = ["s1", "s2"]
GROUPS = group("g1", ["r1"], policy=SERVERS, start=0)
RESOURCES = resource("r1", act_timeout=20, deact_timeout=20)
AGENT = "#!/bin/sh\nexit 0\n"


@pytest.fixture(scope="module")
def c():
    with cluster(SERVERS, networks=["ic1"]) as c:
        servers = start_servers(c, SERVERS, mox_conf(c, SERVERS, groups=GROUPS,
                                                     resources=RESOURCES), AGENT)
        for srv in servers:
            wait_for(lambda: srv.log("rc").count("memory was synchronized") >= 3, 60,
                     what=f"{srv.name} synchronised")
        yield c
        stop_clusters(c, SERVERS)


def stop(srv):
    assert talk_code(srv, srv.name, "12", "g1", "0x10")[0] == 0
    wait_for(lambda: grp_stat(srv, "g1") == 2, 30, what=f"g1 stopped on {srv.name}")


@pytest.mark.parametrize("stop_apart", [True, False], ids=["stopped-apart", "stopped-joined"])
def test_split_stop_join_then_loss(c, stop_apart):
    s1, s2 = (Server(c, s) for s in SERVERS)
    assert talk_code(s1, "s1", "11", "g1", "1")[0] == 0
    wait_for(lambda: current(s2, "g1") == "s1", 10, what="s2 names s1")

    # The split: s2 takes g1 over, s1 keeps it.
    rcprobe(s1, "map", "s1=1", "s2=2")
    rcprobe(s2, "map", "s1=2", "s2=1")
    wait_for(lambda: grp_stat(s2, "g1") == 1, 30, what="g1 on s2 in the split")
    assert grp_stat(s1, "g1") == 1
    if stop_apart:
        stop(s1)
    joined = [srv.log("rc").count("nodemap is changed (o,o,)") for srv in (s1, s2)]
    for srv in (s1, s2):
        rcprobe(srv, "map", "s1=1", "s2=1")
    for srv, n in zip((s1, s2), joined):
        wait_for(lambda: srv.log("rc").count("nodemap is changed (o,o,)") > n, 20,
                 what=f"{srv.name} sees the join")
    if not stop_apart:
        stop(s1)
    wait_for(lambda: current(s1, "g1") == "s2" and current(s2, "g1") == "s2", 20,
             what="both servers name s2, where g1 still runs")

    # s2 lost: s1 fails g1 over.
    rcprobe(s1, "map", "s1=1", "s2=2")
    wait_for(lambda: grp_stat(s1, "g1") == 1, 30, what="g1 failed over to s1")

    # Stopped on both, s2 last so that s1 hears its blank, and joined again.
    stop(s1)
    stop(s2)
    rcprobe(s1, "map", "s1=1", "s2=1")
    wait_for(lambda: current(s1, "g1") == "" and current(s2, "g1") == "", 20,
             what="no record of g1 on either server",
             detail=lambda: f"s1 [{current(s1, 'g1')}] s2 [{current(s2, 'g1')}]")
