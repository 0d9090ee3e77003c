"""Placement at cluster start: s2 starts alone (s1 down), places every group by its policy,
exclusion and start setting, and runs only what falls to itself; then s1 joins and its
negotiation pulls the failback group back. Afterwards, the resource and group requests
over the API on the same groups: dependency checks, start of a group active elsewhere,
restart, move and the all-groups failover. Autonomic groups whose black-list monitor is in
error on s2, site groups of one or of two sites, a high-exclusive move without retries and
the follow start of an offline virtual-machine group run through the same cluster."""

import os
import re
import struct

import pytest

from mox_harness import INSTALL_PATH, cluster, wait_for
from rcworld import (Server, agent_log, current, group, grp_stat, mox_conf, nested, prepare,
    monitor_policy, rcprobe, resource, wait_running, stop_clusters)

SERVERS = ["s1", "s2"]
CLI = os.path.join(os.environ["MOX_BUILD_DIR"], "test-bin", "moxapicl_cli")
# The autonomic check of af0 and af1: the black list of monitor m1, also before operations.
ANM = ("<precheck>1</precheck><functypelist>blacklist</functypelist><functype><blacklist>"
       "<priority>0</priority><target>mtest</target></blacklist></functype>")
SITES = {"sx": ("east", "west"), "sw": ("all",)}
# (group, attributes); each group has one resource "r<group>".
GROUPS = [
    ("both", {}),
    ("fb", {"failback": 1}),
    ("hx1", {"exclusive": 2}),
    ("hx2", {"exclusive": 2}),
    ("man", {"start": 0, "forcestart": 1}),
    ("nx1", {"exclusive": 1}),
    ("nx2", {"exclusive": 1}),
    # Autonomic groups checked by the black list (monitor m1); refused on s2, m1 being in
    # error there: af1 starts anyway (forcestart 1), af0 gets no server.
    ("af0", {"failover": 100, "autonomic": "<forcestart>0</forcestart>" + ANM}),
    ("af1", {"failover": 100, "autonomic": "<forcestart>1</forcestart>" + ANM}),
    # Site groups (s1 in east, s2 in west, both in all): failback only inside the site.
    ("sx", {"failover": 201, "failback": 1}),
    ("sw", {"failover": 201, "failback": 1}),
]
TIMES = {"act_timeout": 20, "deact_timeout": 20}
AGENT = f"""#!/bin/sh
echo "$1 $3 event=$MOX_EVENT factor=$MOX_FACTOR" >> {INSTALL_PATH}/work/agent.log
exit 0
"""


def svgpolicy(sites):
    return "".join(f'<svgpolicy name="{n}"><order>{i}</order><svgname>{n}</svgname></svgpolicy>'
                   for i, n in enumerate(sites))


def conf(c):
    groups = "".join(group(g, [f"r{g}"], policy=SERVERS, **a).replace(
        "</group>", svgpolicy(SITES.get(g, ())) + "</group>") for g, a in GROUPS)
    rscs = "".join(resource(f"r{g}", **TIMES) for g, _ in GROUPS)
    # A manual group of two resources, rb depending on ra, for the resource requests.
    groups += group("dep", ["ra", "rb"], policy=SERVERS, start=0)
    rscs += resource("ra", **TIMES) + resource("rb", depend=("ra",), **TIMES)
    groups += "".join(f'<servergroup name="{n}">' + "".join(
        f'<policy name="{s}"><order>{i}</order></policy>' for i, s in enumerate(members)) +
        "</servergroup>" for n, members in (("east", ["s1"]), ("west", ["s2"]), ("all", SERVERS)))
    # A manual virtual-machine group; its machine's monitor vmw1 watches rvm.
    groups += group("vmg", ["rvm"], policy=SERVERS, type="virtualmachine", start=0).replace(
        "exec@rvm", "vm@rvm")
    rscs += ('<vm name="rvm"><parameters><vmtype>1</vmtype><migration>2</migration></parameters>'
             f"{''.join(nested(k, v) for k, v in TIMES.items())}</vm>")
    groups += ('<monitor><types name="mtest"/><types name="vmw"/><mtest name="m1"/>'
               '<vmw name="vmw1"><parameters><object>rvm</object></parameters></vmw></monitor>')
    text = mox_conf(c, SERVERS, groups=groups, resources=rscs)
    # A refused high-exclusive move is not retried elsewhere.
    return text.replace('<types name="exec"/>', '<types name="exec"/><types name="vm"/>').replace(
        "<rc><log>", "<rc><groupmove><retry>0</retry></groupmove><log>")


def started(srv, grp):
    return any(line.startswith(f"--active r{grp} ") for line in agent_log(srv))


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


def boot(c, srv, stats, m1):
    srv.start_pm()
    wait_running(srv)
    rcprobe(srv, "mon", "mtest", "m1", m1)
    rcprobe(srv, "mon", "vmw", "vmw1", "1")
    rcprobe(srv, "map", *stats)
    wait_for(lambda: "groups are starting..." in srv.log("rc"), 30, what=f"{srv.name} negotiates")


@pytest.fixture(scope="module")
def c():
    with cluster(SERVERS, networks=["ic1"]) as c:
        for s in SERVERS:
            c.check_standins(s)
            srv = Server(c, s)
            prepare(srv, conf(c))
            for t in ("exec", "vm"):
                srv.write(f"etc/policy/{t}.pol", f"<root><{t}><type>{t}</type><path>bin/agent.sh"
                          f"</path></{t}><resource><{t}><dependtype>disk</dependtype></{t}>"
                          "</resource></root>\n")
            for t in ("mtest", "vmw"):
                srv.write(f"etc/policy/{t}.pol", monitor_policy(t))
            srv.write("bin/agent.sh", AGENT)
            c.exec(s, ["chmod", "755", f"{INSTALL_PATH}/bin/agent.sh"])
            srv.start_event()
        yield c
        stop_clusters(c, SERVERS)


def test_placement_then_failback_then_requests(c):
    s1, s2 = Server(c, "s1"), Server(c, "s2")

    # s2 alone: everything that may run goes to s2, except the second high-exclusive
    # group and the refused autonomic group without forcestart (no destination) and the
    # manual groups (offline marker).
    boot(c, s2, ["s1=2", "s2=1"], m1="0x101")
    alone = {"both": "s2", "dep": "", "fb": "s2", "hx1": "s2", "hx2": "...", "man": "",
             "nx1": "s2", "nx2": "s2", "af0": "...", "af1": "s2", "sx": "s2", "sw": "s2",
             "vmg": ""}
    for g, where in alone.items():
        wait_for(lambda: current(s2, g) == where, 20, what=f"{g} placed at {where!r}")
        if where == "s2":
            wait_for(lambda: grp_stat(s2, g) == 1, 20, what=f"{g} online on s2")
        else:
            assert not started(s2, g), g
    assert "start af1 on s2 forcibly." in s2.log("rc")
    assert "do not start af0 forcibly." in s2.log("rc")

    # s1 joins: both servers agree; only the failback group returns to s1 (env word 5).
    rcprobe(s2, "map", "s1=1", "s2=1")
    boot(c, s1, ["s1=1", "s2=1"], m1="1")
    wait_for(lambda: grp_stat(s1, "fb") == 1, 30, what="fb failed back to s1")
    assert [line for line in agent_log(s1) if "rfb" in line] == [
        "--active rfb event=START factor="]
    assert "--deactive rfb event=START factor=GROUPMOVE" in agent_log(s2)
    # The site group of both sites fails back too; the other may not leave s2's site.
    after = dict(alone, fb="s1", sw="s1")
    for g, where in after.items():
        for srv in (s1, s2):
            wait_for(lambda: current(srv, g) == where, 20, what=f"{srv.name} sees {g} at {where!r}")
    wait_for(lambda: grp_stat(s1, "sw") == 1, 30, what="sw failed back to s1")
    assert [g for g, _ in GROUPS if started(s1, g)] == ["fb", "sw"]
    assert "can not failback sx." in s1.log("rc")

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
    count = len(GROUPS) + 2
    assert status == 0 and len(data) == 264 * count
    names = [data[i * 264:i * 264 + 256].split(b"\0")[0].decode() for i in range(count)]
    assert names == sorted([g for g, _ in GROUPS] + ["dep", "vmg"])
    results = dict(zip(names, (struct.unpack_from("!i", data, i * 264 + 256)[0]
                               for i in range(count))))
    assert results["fb"] == 0
    wait_for(lambda: grp_stat(s2, "fb") == 1, 30, what="fb failed over to s2")

    # The autonomic check before a start or a move to a given server: s2 is refused (m1 in
    # error there), s1 accepted.
    seen = s2.log("rc").count("[af0] m1: error on s2")
    assert raw(s2, GRP_START, "t256:af0", "i:0")[0] == 0x8000045
    assert s2.log("rc").count("[af0] m1: error on s2") > seen
    assert "af0 is not appropriate to be activated on s2." in s2.log("rc")
    assert raw(s1, GRP_START, "t256:af0", "i:0")[0] == 0
    assert raw(s2, GRP_MOVE, "t256:af1", "t256:s1", "i:0")[0] == 0
    assert raw(s1, GRP_MOVE, "t256:af1", "t256:s2", "i:0")[0] == 0x8000045
    for g in ("af0", "af1"):
        assert grp_stat(s1, g) == 1 and current(s2, g) == "s1"
    assert [line for line in agent_log(s2) if line.startswith("--active raf")] == [
        "--active raf1 event=START factor="]

    # s1 holds another high-exclusive group in its segment and refuses hx1; with retries
    # off the move ends with the refusal instead of looking for another server.
    rcprobe(s1, "grpstat", "hx2", "1")
    try:
        assert raw(s2, GRP_MOVE, "t256:hx1", "t256:", "i:0")[0] == 0x8000010
    finally:
        rcprobe(s1, "grpstat", "hx2", "2")
    assert "[hx1] hi-exclusive group hx2 is in progress(1)." in s1.log("rc")
    assert "refused by s1" not in s2.log("rc")
    assert grp_stat(s2, "hx1") == 1 and current(s1, "hx1") == "s2"

    # The offline virtual machine turned up on s1 (its monitor saw it): the resource the
    # monitor watches is started there, and the group follows.
    GRP_MIGRATE = "0x10000049"
    assert raw(s1, GRP_MIGRATE, "t256:vmg", "t256:vmw1", "i:10")[0] == 0
    assert "rsc(rvm) offline -> start for MIGRATE_EXT" in s1.log("rc")
    wait_for(lambda: grp_stat(s1, "vmg") == 1, 30, what="vmg online on s1")
    assert current(s2, "vmg") == "s1"
    assert [line for line in agent_log(s1) if " rvm " in line] == [
        "--active rvm event=START factor="]
    assert not [line for line in agent_log(s2) if " rvm " in line]
