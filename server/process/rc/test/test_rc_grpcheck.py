"""The group check on two control daemons: a group online on both servers is found on every
try; the server marked to survive stays (refusing the other's stop request), the other one
halts."""

import pytest

from mox_harness import cluster, wait_for
from rcworld import Server, group, mox_conf, prepare, rcprobe, stop_clusters, wait_running

SERVERS = ["s1", "s2"]
CHECK = ("<checkgroup><flag>1</flag><interval>1</interval><threshold>2</threshold>"
         "<downopt>2</downopt></checkgroup>")


def conf(c):
    text = mox_conf(c, SERVERS, groups=group("g1", policy=SERVERS))
    text = text.replace("<rc><log>", f"<rc>{CHECK}<log>")
    return text.replace('<server name="s1"><priority>0</priority>',
                        '<server name="s1"><priority>0</priority><survive>1</survive>')


@pytest.fixture(scope="module")
def c():
    with cluster(SERVERS, networks=["ic1"]) as c:
        for s in SERVERS:
            c.check_standins(s)
            srv = Server(c, s)
            prepare(srv, conf(c))
            srv.start_event()
        yield c
        stop_clusters(c, SERVERS)


def test_duplicate_ends_the_server_that_need_not_survive(c):
    s1, s2 = (Server(c, s) for s in SERVERS)
    for srv in (s1, s2):
        srv.start_pm()
    for srv in (s1, s2):
        wait_running(srv)
    for srv in (s1, s2):
        rcprobe(srv, "map", "s1=1", "s2=1")
    for srv in (s1, s2):
        wait_for(lambda srv=srv: "group check thread is created." in srv.log("rc"), 30,
                 what=f"group check on {srv.name}")
    assert "grpcheck start(int:1,threshold:2,opt:2,target:1,ownact:0)" in s1.log("rc")
    for srv in (s1, s2):
        rcprobe(srv, "grpstat", "g1", "1")

    # Whoever finds the duplicate on both tries first asks the other to end: s2 halts, by
    # s1's request or by its own finding; s1 survives, refusing s2's request.
    wait_for(lambda: "shutdown -h now" in c.recorded_actions("s2"), 60, what="s2 halted")
    wait_for(lambda: "s1 is surviving server." in s1.log("rc"), 30, what="s1 survives")
    logs = s1.log("rc") + s2.log("rc")
    assert "checkgrp_dup: [g1](now:2,max:2)" in logs
    assert ("exec srv action(target:s2,opt:2)!" in logs or
            "exec srv action(target:s1,opt:2)!" in logs)
    log1 = s1.log("rc")
    assert "exec srv" not in log1.replace("exec srv action(target:s2,opt:2)!", "")
    assert "shutdown" not in " ".join(c.recorded_actions("s1"))
    assert s1.pids("moxrc")
