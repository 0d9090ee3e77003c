"""Placement at cluster start: s2 starts alone (s1 down), places every group by its policy,
exclusion and start setting, and runs only what falls to itself; then s1 joins and its
negotiation pulls the failback group back. Afterwards, the resource and group requests
over the API on the same groups: dependency checks, start of a group active elsewhere,
restart, move and the all-groups failover."""

import os
import re
import struct

import pytest

from mox_harness import INSTALL_PATH, cluster, wait_for
from rcworld import RcServer, group, mox_conf, resource

SERVERS = ["s1", "s2"]
CLI = os.path.join(os.environ["MOX_BUILD_DIR"], "test-bin", "moxapicl_cli")
# (group, attributes); each group has one resource "r<group>".
GROUPS = [
    ("both", {}),
    ("fb", {"failback": 1}),
    ("hx1", {"exclusive": 2}),
    ("hx2", {"exclusive": 2}),
    ("man", {"start": 0, "forcestart": 1}),
    ("nx1", {"exclusive": 1}),
    ("nx2", {"exclusive": 1}),
]
TIMES = {"act_timeout": 20, "deact_timeout": 20}
AGENT = f"""#!/bin/sh
echo "$1 $3 event=$MOX_EVENT factor=$MOX_FACTOR" >> {INSTALL_PATH}/work/agent.log
exit 0
"""


def conf(c):
    groups = "".join(group(g, [f"r{g}"], policy=SERVERS, **a) for g, a in GROUPS)
    rscs = "".join(resource(f"r{g}", **TIMES) for g, _ in GROUPS)
    # A manual group of two resources, rb depending on ra, for the resource requests.
    groups += group("dep", ["ra", "rb"], policy=SERVERS, start=0)
    rscs += resource("ra", **TIMES) + resource("rb", depend=("ra",), **TIMES)
    return mox_conf(c, SERVERS, groups=groups, resources=rscs)


def agent_log(srv):
    return srv.read("work/agent.log").splitlines()


def started(srv, grp):
    return any(line.startswith(f"--active r{grp} ") for line in agent_log(srv))


def talk(srv, *args):
    out = srv.rcprobe("talk", *args, check=False)
    assert re.search(r"talk (0x[0-9a-f]+|0)", out), out
    return out


def current(srv, grp):
    return re.search(r'text "([^"]*)"', talk(srv, srv.name, "8", grp)).group(1)


def grp_stat(srv, grp):
    return int(re.search(r"int\[0\] (-?\d+)", talk(srv, srv.name, "2", grp)).group(1))


def raw(srv, code, *fields):
    r = srv.run([CLI, srv.name, "raw", code, *fields])
    m = re.search(r"code (0x[0-9a-f]+) status (0x[0-9a-f]+|0) size (\d+)", r.stdout)
    assert m, r.stdout + r.stderr
    data = bytearray()
    for line in r.stdout.splitlines():
        d = re.match(r"[0-9a-f]{8} ((?: [0-9a-f]{2})+)  ", line)
        if d:
            data += bytes(int(x, 16) for x in d.group(1).split())
    return int(m.group(2), 16), bytes(data)


def boot(c, srv, stats):
    srv.start_pm()
    srv.wait_running()
    srv.rcprobe("map", *stats)
    wait_for(lambda: "groups are starting..." in srv.rc_log(), 30, what=f"{srv.name} negotiates")


@pytest.fixture(scope="module")
def c():
    with cluster(SERVERS, networks=["ic1"]) as c:
        for s in SERVERS:
            c.check_standins(s)
            srv = RcServer(c, s)
            srv.prepare(conf(c))
            srv.write("etc/policy/exec.pol", "<root><exec><type>exec</type><path>bin/agent.sh</path>"
                      "</exec><resource><exec><dependtype>disk</dependtype></exec></resource></root>\n")
            srv.write("bin/agent.sh", AGENT)
            c.exec(s, ["chmod", "755", f"{INSTALL_PATH}/bin/agent.sh"])
            srv.start_event()
        yield c
        for s in SERVERS:
            RcServer(c, s).stop_cluster()


def test_placement_then_failback_then_requests(c):
    s1, s2 = RcServer(c, "s1"), RcServer(c, "s2")

    # s2 alone: everything that may run goes to s2, except the second high-exclusive
    # group (no destination) and the manual group (offline marker).
    boot(c, s2, ["s1=2", "s2=1"])
    alone = {"both": "s2", "dep": "", "fb": "s2", "hx1": "s2", "hx2": "...", "man": "",
             "nx1": "s2", "nx2": "s2"}
    for g, where in alone.items():
        wait_for(lambda: current(s2, g) == where, 20, what=f"{g} placed at {where!r}")
        if where == "s2":
            wait_for(lambda: grp_stat(s2, g) == 1, 20, what=f"{g} online on s2")
        else:
            assert not started(s2, g), g

    # s1 joins: both servers agree; only the failback group returns to s1 (env word 5).
    s2.rcprobe("map", "s1=1", "s2=1")
    boot(c, s1, ["s1=1", "s2=1"])
    wait_for(lambda: grp_stat(s1, "fb") == 1, 30, what="fb failed back to s1")
    assert [line for line in agent_log(s1) if "rfb" in line] == [
        "--active rfb event=START factor="]
    assert "--deactive rfb event=START factor=GROUPMOVE" in agent_log(s2)
    after = dict(alone, fb="s1")
    for g, where in after.items():
        for srv in (s1, s2):
            wait_for(lambda: current(srv, g) == where, 20, what=f"{srv.name} sees {g} at {where!r}")
    assert [g for g, _ in GROUPS if started(s1, g)] == ["fb"]

    # Resource requests: a start waits for what it depends on, a stop for its dependents.
    RSC_START, RSC_STOP = "0x10000031", "0x1000003b"
    assert raw(s1, RSC_START, "t256:rb", "t32:", "t256:", "i:0")[0] == 0x8000064
    assert raw(s1, RSC_START, "t256:ra", "t32:", "t256:", "i:0")[0] == 0
    assert raw(s1, RSC_START, "t256:rb", "t32:exec", "t256:dep", "i:0")[0] == 0
    assert grp_stat(s1, "dep") == 1
    assert raw(s1, RSC_STOP, "t256:ra", "t32:", "t256:", "i:0")[0] == 0x8000063
    assert raw(s2, RSC_STOP, "t256:rb", "t32:", "t256:", "i:0")[0] == 0  # through the talk
    assert raw(s1, RSC_STOP, "t256:ra", "t32:", "t256:", "i:0")[0] == 0
    assert [line for line in agent_log(s1) if " ra " in line or " rb " in line] == [
        "--active ra event=START factor=", "--active rb event=START factor=",
        "--deactive rb event=START factor=", "--deactive ra event=START factor="]

    # Start of a group active on s2: refused without force, moved here with it.
    GRP_START, GRP_MOVE, GRP_RESTART, ALLGRP_FO = ("0x10000002", "0x10000004", "0x10000006",
                                                   "0x10000048")
    assert raw(s1, GRP_START, "t256:both", "i:0")[0] == 0x8000042
    assert raw(s1, GRP_START, "t256:both", "i:1")[0] == 0
    assert grp_stat(s1, "both") == 1 and grp_stat(s2, "both") == 2
    assert raw(s1, GRP_START, "t256:nosuch", "i:0")[0] == 0x8000040

    # Restart in place: a stop with the restart cause, then a start.
    n = len(agent_log(s1))
    assert raw(s1, GRP_RESTART, "t256:both", "i:0")[0] == 0
    assert agent_log(s1)[n:] == ["--deactive rboth event=START factor=GROUPRESTART",
                                 "--active rboth event=START factor="]

    # Move with an empty destination: the other server of the policy takes it.
    assert raw(s1, GRP_MOVE, "t256:both", "t256:", "i:0")[0] == 0
    assert grp_stat(s2, "both") == 1 and current(s1, "both") == "s2"

    # All-groups failover from s1: one 264-byte result per group, in name order.
    status, data = raw(s1, ALLGRP_FO, "t256:", "i:0")
    count = len(GROUPS) + 1
    assert status == 0 and len(data) == 264 * count
    names = [data[i * 264:i * 264 + 256].split(b"\0")[0].decode() for i in range(count)]
    assert names == sorted([g for g, _ in GROUPS] + ["dep"])
    results = dict(zip(names, (struct.unpack_from("!i", data, i * 264 + 256)[0]
                               for i in range(count))))
    assert results["fb"] == 0
    wait_for(lambda: grp_stat(s2, "fb") == 1, 30, what="fb failed over to s2")
