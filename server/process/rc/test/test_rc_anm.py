"""Autonomic and site choices of three servers decided by what the live peers report:
the resource data each server's collector publishes (a scripted prediction library in
every tree), the black-list, mirror and failed-monitor checks over the peers' monitor
rows and results, the site choices of a monitor failover, and the interconnect check
before a server failover when the interconnect comes back within its wait."""

import os
import shutil
import subprocess

import pytest

from mox_harness import INSTALL_PATH, cluster, wait_for
from rcworld import (PMPROBE, RCPROBE, Server, current, group, grp_stat, ic_seen, logged,
    monitor_policy, mox_conf, rcprobe, resource, start_servers, talk)
from test_rc_api import raw

SERVERS = ["s1", "s2", "s3"]
TESTRDL = os.path.join(os.environ["MOX_BUILD_DIR"], "test-lib", "rdl", "libmoxrdl.so.1")
GRP_START, GRP_MOVE, GRP_FAILOVER = "0x10000002", "0x10000004", "0x10000005"
NOSRV = 0x8000045
MON_ERROR, MON_WARN, MON_OK = 0x101, 3, 1
# An activation fails while work/fail-act exists.
AGENT = f"""#!/bin/sh
echo "$1 $3 event=$MOX_EVENT" >> {INSTALL_PATH}/work/agent.log
[ "$1" = "--active" ] && [ -e {INSTALL_PATH}/work/fail-act ] && exit 1
exit 0
"""


def anm(checks, extra=""):
    """An autonomic section running `checks` (name: inner settings) in this order."""
    prio = "".join(f"<{f}><priority>{i}</priority>{inner}</{f}>"
                   for i, (f, inner) in enumerate(checks.items()))
    return (f"<autonomic><functypelist>{','.join(checks)}</functypelist>"
            f"<functype>{prio}</functype>{extra}</autonomic>")


SITES = "".join(f'<svgpolicy name="{n}"><order>{i}</order><svgname>{n}</svgname></svgpolicy>'
                for i, n in enumerate(("east", "west")))
GROUPS = {
    "gs": (anm({"sra": "<use>1</use>"}), 100),
    "gb": (anm({"blacklist": "<target>tmon,mdw</target>"}, "<precheck>1</precheck>"), 100),
    "gm": (anm({"monstat": ""}), 100),
    # Only a monitor group: the type named has no monitors.
    "gg": (anm({"blacklist": '<target>none</target><targetgrp name="0"><rsc name="k1"/>'
                             '<rsc name="k2"/><rsc name="k3"/></targetgrp>'},
               "<precheck>1</precheck>"), 100),
    "g200": (SITES, 200),
    "g201": (SITES, 201),
}
# wm: an ordinary monitor, md: a mirror monitor, fm: the monitor that fails groups over.
# k1-k3: gg's monitor group.
MONITORS = ('<monitor><types name="tmon"/><types name="mdw"/><tmon name="wm"/>'
            '<tmon name="fm"/><mdw name="md"/><tmon name="k1"/><tmon name="k2"/>'
            '<tmon name="k3"/></monitor>')
SRVGRPS = ('<servergroup name="east"><policy name="s1"><order>0</order></policy></servergroup>'
           '<servergroup name="west"><policy name="s2"><order>0</order></policy>'
           '<policy name="s3"><order>1</order></policy></servergroup>')


def conf(c):
    groups = "".join(group(g, [f"r{g}"], policy=SERVERS, start=0, failover=fo).replace(
        "</group>", body + "</group>") for g, (body, fo) in GROUPS.items())
    # g200's resource fails its group over when it cannot start.
    rscs = "".join(resource(f"r{g}", act_timeout=20, deact_timeout=20)
                   for g in GROUPS if g != "g200")
    rscs += ('<exec name="rg200"><act><timeout>20</timeout><action>2</action></act>'
             '<deact><timeout>20</timeout></deact></exec>')
    # A heartbeat interval of 4 s gives the interconnect check 8 s, more than the API
    # client's 5-s watcher needs to see an interconnect come back.
    # The cluster record the check reads needs "haltp", whose policy the tree lacks.
    return mox_conf(c, SERVERS, groups=groups + MONITORS + SRVGRPS, resources=rscs,
                    extra="<haltp>0</haltp>").replace(
        "<heartbeat><timeout>5000</timeout>",
        "<heartbeat><timeout>5000</timeout><interval>4000</interval>").replace(
        "<rc><log>", "<apicl><log><level>4</level></log></apicl>"
        "<rc><getrscdata><interval>1</interval></getrscdata><log>")


@pytest.fixture(scope="module")
def c():
    with cluster(SERVERS, networks=["ic1"]) as c:
        for s in SERVERS:
            lib = os.path.join(Server(c, s).tree, "lib")
            for f in os.listdir(lib):
                if f.startswith("libmoxrdl.so"):
                    os.remove(os.path.join(lib, f))
            shutil.copy(TESTRDL, os.path.join(lib, "libmoxrdl.so.1"))
            for t in ("tmon", "mdw"):
                Server(c, s).write(f"etc/policy/monitor/{t}.pol",
                                     monitor_policy(t, "bin/nothing"))
        servers = start_servers(c, SERVERS, conf(c), AGENT)
        for srv in servers:
            monitors(srv, *((m, MON_OK) for m in ("wm", "fm", "md", "k1", "k2", "k3")),
                     ("md", "ret", 1))
        yield c
        # All servers at once: one after the other costs a stop sequence each.
        stops = [subprocess.Popen(c.nsenter(s) + [PMPROBE, "post", "0x1000001", "all", "cl",
                                                  "--wait", "60"], stdout=subprocess.DEVNULL)
                 for s in SERVERS if c.program_pids(s, "moxpm")]
        for p in stops:
            p.wait(timeout=90)
        for srv in servers:
            srv.wait_pm_gone()


def monitors(srv, *states):
    """Monitor rows of `srv` in one go: (name, status) or (name, "ret", result)."""
    cmds = []
    for name, *what in states:
        typ = "mdw" if name == "md" else "tmon"
        if what[0] == "ret":
            cmds.append(f"{PMPROBE} mon-set {typ} {name} ret {what[1]}")
        else:
            cmds.append(f"{RCPROBE} mon {typ} {name} {what[0]}")
    r = srv.run(["sh", "-c", " && ".join(cmds)])
    assert r.returncode == 0, r.stdout + r.stderr


def rscdata(srv, text):
    if text is None:
        if os.path.exists(srv.path("work/rdl/data")):
            os.remove(srv.path("work/rdl/data"))
    else:
        srv.write("work/rdl/data", text)


def published_use(srv, peer):
    """The use flag of `peer`'s resource data as it answers `srv`."""
    out = talk(srv, peer, "33")
    return int(out.split("int[0] ")[1].split()[0])


def status(srv, code, *fields):
    return raw(srv, srv.name, code, *fields)[0]


def online_on(c, where, grp):
    srv = Server(c, where)
    wait_for(lambda: grp_stat(srv, grp) == 1 and current(srv, grp) == where, 30,
             what=f"{grp} online on {where}")


def start(c, where, grp):
    assert status(Server(c, where), GRP_START, f"t256:{grp}", "i:0") == 0
    online_on(c, where, grp)


def move(srv, grp, dest=""):
    return status(srv, GRP_MOVE, f"t256:{grp}", f"t256:{dest}", "i:0")


def test_resource_data_and_prediction(c):
    s1, s2, s3 = (Server(c, s) for s in SERVERS)

    # The collector runs every second: no data yet (a failure after a failure, level 8),
    # then data, then none again (a failure after a success: the zero record goes out).
    wait_for(lambda: "rdl_get_resourcedata() failed (ret: 1)." in s2.log("rc"), 20,
             what="first collection")
    assert published_use(s1, "s2") == 0
    rscdata(s2, "1 10.0 20.0 30.0 40.0")
    wait_for(lambda: published_use(s1, "s2") == 1, 15, what="s2 publishes its data")
    logged(s2, "rdl_get_resourcedata() succeeded.")
    failed = s2.log("rc").count("rdl_get_resourcedata() failed (ret: 1).")
    rscdata(s2, None)
    wait_for(lambda: published_use(s1, "s2") == 0, 15, what="s2 withdraws its data")
    wait_for(lambda: s2.log("rc").count("rdl_get_resourcedata() failed (ret: 1).") > failed, 15,
             what="s2's collection fails again")

    # The prediction on the choosing server picks among the peers' figures: s3, where the
    # plain order would take s2.
    for srv in (s1, s2, s3):
        rscdata(srv, "1 10.0 20.0 30.0 40.0")
    s1.write("work/rdl/suitable", "s3\n")
    for peer in ("s2", "s3"):
        wait_for(lambda: published_use(s1, peer) == 1, 15, what=f"{peer} publishes")
    start(c, "s1", "gs")
    assert move(s1, "gs") == 0
    online_on(c, "s3", "gs")
    logged(s1, "***** [s3]")

    # A peer without data leaves the candidates as they were: s3 would choose s2, the
    # plain order after s3 gives s1.
    s3.write("work/rdl/suitable", "s2\n")
    rscdata(s2, "0 0 0 0 0")
    wait_for(lambda: published_use(s3, "s2") == 0, 15, what="s2 without data")
    assert move(s3, "gs") == 0
    online_on(c, "s1", "gs")
    logged(s3, "[s2] use flag is FALSE, not use SRA.")


def test_black_list_and_failed_monitors(c):
    s1, s2, s3 = (Server(c, s) for s in SERVERS)
    start(c, "s1", "gb")

    # An explicit destination passes gb's check first: s2's ordinary black-list monitor
    # in error refuses it, in warning lets it go.
    monitors(s2, ("wm", MON_ERROR))
    assert move(s1, "gb", "s2") == NOSRV
    logged(s1, "gb is not appropriate to be activated on s2.")
    assert current(s1, "gb") == "s1"
    monitors(s2, ("wm", MON_WARN))
    assert move(s1, "gb", "s2") == 0
    online_on(c, "s2", "gb")

    # Mirror monitor: s1 reports 8 (its data may be the latest) but s3 reports 2, and s3
    # itself cannot act: nobody is left.
    monitors(s1, ("md", "ret", 8))
    monitors(s2, ("md", "ret", 8))
    monitors(s3, ("md", "ret", 2))
    assert move(s2, "gb") == NOSRV
    logged(s2, "[gb] md: cannot act on s1(monret=2)", "[gb] md(monret=2): cannot act on s3")
    assert current(s2, "gb") == "s2"
    # 8 everywhere: s1 can act; s3's ordinary monitor in error rules it out, so gb goes to
    # s1 where the plain order would take s3.
    monitors(s3, ("md", "ret", 8), ("wm", MON_ERROR))
    assert move(s2, "gb") == 0
    online_on(c, "s1", "gb")
    logged(s2, "[gb] md: can act on s1")

    # Fewest failed monitors: s2 has two in error, s3 one (its mirror in warning does not
    # count): gm goes to s3, not to s2 as the plain order would.
    monitors(s2, ("wm", MON_ERROR), ("md", MON_ERROR))
    monitors(s3, ("md", MON_WARN))
    start(c, "s1", "gm")
    assert move(s1, "gm") == 0
    online_on(c, "s3", "gm")
    logged(s1, "[gm] minerr: 1(s3)")

    # Monitor group of three: two in error on s2 only note SOME, three on s1 refuse (ALL).
    start(c, "s1", "gg")
    monitors(s2, ("k1", MON_ERROR), ("k3", MON_ERROR))
    assert move(s1, "gg", "s2") == 0
    online_on(c, "s2", "gg")
    logged(s1, "[gg] [0] SOME(2/3): error on s2")
    monitors(s1, ("k1", MON_ERROR), ("k2", MON_ERROR), ("k3", MON_ERROR))
    assert move(s2, "gg", "s1") == NOSRV
    logged(s2, "[gg] [0] ALL(3/3): error on s1")


def test_site_choices_of_a_monitor_failover(c):
    s1, s2, s3 = (Server(c, s) for s in SERVERS)

    # s1 is alone in its site: g200 leaves it for the first answering peer (68), g201
    # stays where it is (69).
    start(c, "s1", "g200")
    start(c, "s1", "g201")
    assert status(s1, GRP_FAILOVER, "t256:g200", "t256:fm", "i:2") == 0
    online_on(c, "s2", "g200")
    assert status(s1, GRP_FAILOVER, "t256:g201", "t256:fm", "i:2") != 0
    logged(s1, "can not find FO dest for g201 in east.")
    assert current(s1, "g201") == "s1"
    # In site west the failover stays in the site: s3, where the plain order takes s1.
    assert status(s2, GRP_FAILOVER, "t256:g200", "t256:fm", "i:2") == 0
    online_on(c, "s3", "g200")
    # The outside-site choice leaves west: s1, where the site choice would take s2.
    assert status(s3, GRP_FAILOVER, "t256:g200", "t256:fm", "i:0x22") == 0
    online_on(c, "s1", "g200")
    logged(s3, "[g200] FO to s1.")
    # Its resource cannot start on s2: the failover from there stays in west (s3), where
    # the plain order would take s1.
    s2.write("work/fail-act", "")
    try:
        move(s1, "g200", "s2")
        online_on(c, "s3", "g200")
    finally:
        os.remove(s2.path("work/fail-act"))
    logged(s2, "[g200] activated on s3.")


def test_interconnect_back_within_the_wait(c):
    # Last: s3 fails s1 over in the end.
    s3 = Server(c, "s3")
    ic_seen(s3, 1, 2)
    rcprobe(s3, "map", "s1=2", "s2=1", "s3=1")
    wait_for(lambda: "check comm : START" in s3.log("rc"), 20, what="interconnect check")
    rcprobe(s3, "nm-set", "lanhb", "lanhb1", "1", "1")
    wait_for(lambda: "check comm : END" in s3.log("rc"), 30, what="check ends")
    log = s3.log("rc")
    assert "check comm : END(0)" in log, log
    assert "cannot comm : s2" not in log
    assert "cannot comm with some servers." not in log
