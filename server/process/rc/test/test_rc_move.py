"""Three servers with the all-groups operations running one thread per group: a
high-exclusive group refused by the chosen destination goes to the next one, the
all-groups move and failover, a server failover that finds a live peer unreachable
fails nothing over, and the site groups of a lost server."""

import os
import re

import pytest

from mox_harness import INSTALL_PATH, cluster, wait_for
from rcworld import (Server, agent_log, current, group, grp_stat, mox_conf, rcprobe, resource,
    start_servers, stop_clusters)

SERVERS = ["s1", "s2", "s3"]
CLI = os.path.join(os.environ["MOX_BUILD_DIR"], "test-bin", "moxapicl_cli")
TIMES = {"act_timeout": 20, "deact_timeout": 20}
AGENT = f"""#!/bin/sh
echo "$1 $3 event=$MOX_EVENT" >> {INSTALL_PATH}/work/agent.log
exit 0
"""
GRP_MOVE, GRP_STAT, ALLGRP_FO = "0x10000004", "0x10000019", "0x10000048"
RC_SETTINGS = ("<parallel><allgrpmove>1</allgrpmove><allgrpfo>1</allgrpfo></parallel>"
               "<groupmove><retry>1</retry></groupmove>")


def conf(c):
    # hxo never runs (manual, policy s1 only): the test marks it active in one segment so
    # that server refuses another high-exclusive group.
    groups = (group("hx", ["rhx"], policy=SERVERS, exclusive=2) +
              group("hxo", ["rhxo"], policy=["s1"], exclusive=2, start=0) +
              group("pa", ["rpa"], policy=SERVERS) + group("pb", ["rpb"], policy=SERVERS))
    # Site groups on s3, the only server of site east; the other site is west.
    sites = "".join(f'<svgpolicy name="{n}"><order>{i}</order><svgname>{n}</svgname></svgpolicy>'
                    for i, n in enumerate(("east", "west")))
    for g, fo in (("g200", 200), ("g201", 201)):
        groups += group(g, [f"r{g}"], policy=["s3", "s1", "s2"], failover=fo).replace(
            "</group>", sites + "</group>")
    groups += ('<servergroup name="east"><policy name="s3"><order>0</order></policy></servergroup>'
               '<servergroup name="west"><policy name="s1"><order>0</order></policy>'
               '<policy name="s2"><order>1</order></policy></servergroup>')
    rscs = "".join(resource(r, **TIMES) for r in ("rhx", "rhxo", "rpa", "rpb", "rg200", "rg201"))
    return mox_conf(c, SERVERS, groups=groups, resources=rscs).replace(
        "<rc><log>", f"<rc>{RC_SETTINGS}<log>")


def raw(srv, code, *fields):
    r = srv.run([CLI, srv.name, "raw", code, *fields], timeout=120)
    m = re.search(r"code (0x[0-9a-f]+) status (0x[0-9a-f]+|0) size (\d+)", r.stdout)
    assert m, r.stdout + r.stderr
    return int(m.group(2), 16)


def online_on(c, where, groups):
    srv = Server(c, where)
    for g in groups:
        wait_for(lambda: grp_stat(srv, g) == 1, 30, what=f"{g} online on {where}")
        for other in SERVERS:
            o = Server(c, other)
            wait_for(lambda: current(o, g) == where, 20, what=f"{other} sees {g} at {where}")


def failover_ends(srv):
    return rcprobe(srv, "evt").count("id=0x5 ")


@pytest.fixture(scope="module")
def c():
    with cluster(SERVERS, networks=["ic1"]) as c:
        start_servers(c, SERVERS, conf(c), AGENT)
        yield c
        stop_clusters(c, SERVERS)


def test_moves_in_parallel_and_lost_communication(c):
    s1, s2, s3 = (Server(c, s) for s in SERVERS)
    online_on(c, "s1", ["hx", "pa", "pb"])
    online_on(c, "s3", ["g200", "g201"])

    # s2 holds another high-exclusive group in its own segment: it refuses hx, and the
    # move chosen automatically goes on to s3.
    rcprobe(s2, "grpstat", "hxo", "1")
    try:
        assert raw(s1, GRP_MOVE, "t256:hx", "t256:", "i:0") == 0
    finally:
        rcprobe(s2, "grpstat", "hxo", "2")
    online_on(c, "s3", ["hx"])
    assert "[hx] hi-exclusive group hxo is in progress(1)." in s2.log("rc")
    assert not [line for line in agent_log(s2) if line.startswith("--active rhx ")]

    # All groups moved from s1, one thread each: the groups here go to the next server,
    # the one on s3 and the offline one are passed over.
    assert raw(s1, GRP_MOVE, "t256:", "t256:", "i:0") == 0
    online_on(c, "s2", ["pa", "pb"])
    log1 = s1.log("rc")
    assert "[hx] is started on s3, continue." in log1
    assert "[hxo] is stopped, continue." in log1

    # All groups failed over from s2 in parallel: the two groups move on to s3.
    assert raw(s2, ALLGRP_FO, "t256:", "i:0") == 0
    online_on(c, "s3", ["pa", "pb"])
    assert "[hx] is started on s3, continue." in s2.log("rc")

    # s1 loses its interconnect to s2 while s2 is still reported up; then s3 is reported
    # down. s1 may not take s3's groups: s2 might be running them. Nothing fails over,
    # but the failover still ends.
    ends, ran = failover_ends(s1), len(agent_log(s1))
    rcprobe(s1, "nm-set", "lanhb", "lanhb1", "1", "3")
    raw(s1, GRP_STAT, "t256:pa")  # s1 talks to s2 and so reads the interconnect anew
    rcprobe(s1, "map", "s1=1", "s2=1", "s3=2")
    wait_for(lambda: failover_ends(s1) > ends, 30, what="failover end on s1")
    assert "cannot comm with some servers." in s1.log("rc")
    assert "cannot comm : s2" in s1.log("rc")
    for g in ("hx", "pa", "pb"):
        assert current(s1, g) == "s3"
    assert agent_log(s1)[ran:] == []
    rcprobe(s1, "nm-set", "lanhb", "lanhb1", "1", "1")
    raw(s1, GRP_STAT, "t256:pa")
    seen = s1.log("rc").count("nodemap is changed (o,o,o,)")
    rcprobe(s1, "map", "s1=1", "s2=1", "s3=1")
    wait_for(lambda: s1.log("rc").count("nodemap is changed (o,o,o,)") > seen, 30,
             what="s1 sees s3 up again")

    # s3 is lost for s1 and s2. Its site has no other server: the group that must stay in
    # its site gets no server ("..."), the one that may leave it is started in the other.
    rcprobe(s1, "map", "s1=1", "s2=1", "s3=2")
    rcprobe(s2, "map", "s1=1", "s2=1", "s3=2")
    for srv in (s1, s2):
        wait_for(lambda: current(srv, "g201") == "...", 30, what=f"{srv.name}: g201 without server")
    wait_for(lambda: current(s1, "g200") in ("s1", "s2"), 30, what="g200 left its site")
    where = Server(c, current(s1, "g200"))
    wait_for(lambda: grp_stat(where, "g200") == 1, 30, what="g200 online")
    assert current(s2, "g200") == where.name
    assert not [line for srv in (s1, s2) for line in agent_log(srv)
                if line.startswith("--active rg201 ")]
