"""The control daemon moxrc under the real process manager in a simulated server: its
start-up refusals with their exit codes and messages, the relayed actions that end it, the
isolate flag, the group state it keeps across a restart, a failed resume and the wait word
while groups stop."""

import re

import pytest

from mox_harness import INSTALL_PATH, cluster, wait_for
from rcworld import (PMPROBE, RC, Server, clear_rc_logs, group, kill_rc, mox_conf, prepare, rcprobe,
    resource, wait_running)

S = "s1"


@pytest.fixture(scope="module")
def c():
    with cluster([S], networks=["ic1"]) as c:
        c.check_standins(S)
        s = Server(c, S)
        prepare(s, mox_conf(c, [S], **GOOD))  # moxevent reads the configuration too
        s.start_event()
        yield c


@pytest.fixture
def srv(c):
    s = Server(c, S)
    clear_rc_logs(s)
    yield s
    s.stop_cluster()


GOOD = dict(groups=group("g1", ["r1", "r2"], start=0), resources=resource("r1") + resource("r2", depend=["r1"]))


def test_command_line_and_parent(c, srv):
    prepare(srv, mox_conf(c, [S], **GOOD))
    assert srv.run([RC, "--x"]).returncode == 10
    assert srv.run([RC, "--gdb", "--x"]).returncode == 10
    # Not started by the process manager: refused before anything is attached.
    assert srv.run([RC]).returncode == 39
    wait_for(lambda: "parent is not pm." in srv.log("rc"), 10, what="parent message")


REFUSED = [
    ("failover attribute", dict(groups=group("g1", ["r1"], failover=2), resources=resource("r1")),
     30, "failover invalid(2).", "groups   : g1"),
    ("deactivation action", dict(groups=group("g1", ["r1"]), resources=resource("r1", deact_action=3)),
     30, "deactaction is invalid(3).", "resources: r1"),
    ("self-dependency", dict(groups=group("g1", ["r1"]), resources=resource("r1", depend=["r1"])),
     30, "depends is invalid(r1).", "resources: r1"),
]


@pytest.mark.parametrize("case", REFUSED, ids=[r[0] for r in REFUSED])
def test_refused_start_ups(c, srv, case):
    _, conf, code, message, ex_line = case
    prepare(srv, mox_conf(c, [S], **conf))
    # The start command says that the control daemon did not start.
    r = srv.run([f"{INSTALL_PATH}/bin/moxpm"])
    assert r.returncode == 12 and "moxpm: moxrc did not start;" in r.stderr, r.stderr
    wait_for(lambda: f"rc process error exit(ret:{code}," in srv.log("pm"), 30, what=f"exit {code}")
    assert message in srv.log("rc")
    assert ex_line in srv.read("log/rc_ex.log.cur")
    srv.wait_pm_gone()


def isolate_flag(srv):
    return srv.read("work/reg/cluster/isolate").strip()


def test_runs_then_stops_on_a_relayed_stop(c, srv):
    prepare(srv, mox_conf(c, [S], **GOOD))
    srv.start_pm()
    wait_running(srv)  # no outside-clusterware configuration: runs all the same
    assert isolate_flag(srv) == "0"
    # Without a forced-stop section the guard against a group on two servers is off: said once.
    assert srv.log("rc").count("forced stop is off") == 1, srv.log("rc")
    grp = rcprobe(srv, "grp")
    assert 'group g1 status=0x2 current="???" env=0 flag=-1' in grp, grp
    assert "resource r1 group=g1 type=exec status=0x2 cursv=-2 focnt=0" in grp, grp

    rcprobe(srv, "map", f"{S}=1")
    wait_for(lambda: "nodemap was decided (o,)" in srv.log("rc"), 15, what="node map")
    wait_for(lambda: "0x8008" in rcprobe(srv, "evt"), 10, what="normal-start event")
    assert rcprobe(srv, "evt").count("id=0x8008") == 1

    # An action the daemon does not end on.
    rcprobe(srv, "action", "0x1000005")
    wait_for(lambda: "shmcm_getaction is 0x1000005. ignore." in srv.log("rc"), 10, what="ignored")
    assert srv.pids("moxrc")

    with srv.standin_end_held("moxnm"):
        srv.run([PMPROBE, "post", "0x1000001", "all", "cl"])
        wait_for(lambda: "stop mode! (from command)" in srv.log("rc"), 20, what="stop mode")
        wait_for(lambda: not srv.pids("moxrc"), 30, what="moxrc ended")
        assert "exit code is 0" in srv.log("rc")
        assert "rc process error exit" not in srv.log("pm")
        # Between its end and the node manager's, the wait word says the daemon detached.
        assert rcprobe(srv, "wait").strip() == "3"
        assert isolate_flag(srv) == "0"
    srv.wait_pm_gone()


def test_suspend_keeps_the_isolate_flag(c, srv):
    prepare(srv, mox_conf(c, [S], **GOOD))
    srv.start_pm()
    wait_running(srv)
    srv.write("work/reg/cluster/isolate", "1")
    rcprobe(srv, "action", "0x1000004")
    wait_for(lambda: "suspend mode! (from command)" in srv.log("rc"), 20, what="suspend mode")
    wait_for(lambda: not srv.pids("moxrc"), 30, what="moxrc ended")
    assert isolate_flag(srv) == "1"


def test_restart_keeps_records_and_refuses_a_removed_active_group(c, srv):
    # Manual groups: negotiation only clears their markers.
    groups = group("g1", ["r1"], start=0) + group("g2", start=0)
    prepare(srv, mox_conf(c, [S], groups=groups, resources=resource("r1")))
    srv.start_pm()
    wait_running(srv)
    rcprobe(srv, "talk", S, "9", "g1", "elsewhere")  # not applied: not synchronised yet
    rcprobe(srv, "map", f"{S}=1")
    wait_for(lambda: "rc_setgrpsrv(g2,)" in srv.log("rc"), 15, what="negotiated")
    # "..." (no destination): the next negotiation leaves it as it is.
    rcprobe(srv, "talk", S, "9", "g1", "...")
    rcprobe(srv, "talk", S, "18", "g1", "0")
    assert 'group g1 status=0x2 current="..." env=0 flag=0' in rcprobe(srv, "grp")

    # A restarted daemon keeps what the segment holds; a new group gets "???" and -1,
    # which its negotiation then clears (a manual group).
    conf = mox_conf(c, [S], groups=groups + group("g3", start=0), resources=resource("r1"))
    srv.write("etc/mox.conf", conf)
    clear_rc_logs(srv)
    kill_rc(srv)
    wait_for(lambda: "initialize complete" in srv.log("rc"), 40, what="moxrc restarted")
    wait_for(lambda: "rc_setgrpsrv(g3,)" in srv.log("rc"), 15, what="negotiated again")
    assert "rc_setgrpsrv(g1," not in srv.log("rc")
    grp = rcprobe(srv, "grp")
    assert 'group g1 status=0x2 current="..." env=0 flag=0' in grp, grp
    assert 'group g3 status=0x2 current="" env=0 flag=-1' in grp, grp

    # g1 active here but gone from the configuration: the daemon refuses to start.
    rcprobe(srv, "grpstat", "g1", "1")
    srv.write("etc/mox.conf", mox_conf(c, [S], groups=group("g2") + group("g3")))
    clear_rc_logs(srv)
    kill_rc(srv)
    wait_for(lambda: "group is not found in xml(g1)." in srv.log("rc"), 40, what="refusal")
    wait_for(lambda: "rc process error exit(ret:31," in srv.log("pm"), 30, what="exit 31")


def test_resume_with_a_failing_check_signals_before_it_exits(c, srv):
    # A suspend keeps the segments; the resume command's code waits in them for the next start.
    prepare(srv, mox_conf(c, [S], **GOOD))
    srv.start_pm()
    wait_running(srv)
    # The process manager starts the monitor daemon after moxrc is ready: a suspend taken
    # before it would post the monitor's notice ahead of its start and end the stack instead.
    wait_for(lambda: "moxrm" in srv.standin_steps("ready"), 20, what="moxrm stand-in ready")
    srv.run([PMPROBE, "post", "0x1000004", "all", "cl"])
    wait_for(lambda: "suspend mode! (from command)" in srv.log("rc"), 20, what="suspend mode")
    srv.wait_pm_gone()
    rcprobe(srv, "action", "0x1000005")

    prepare(srv, mox_conf(c, [S], groups=group("g1", ["r1"], failover=2), resources=resource("r1")))
    clear_rc_logs(srv)
    srv.start_pm()
    wait_for(lambda: "rc process error exit(ret:30," in srv.log("pm"), 40, what="exit 30")
    log = srv.log("rc")
    assert "resume mode!" in log and "failover invalid(2)." in log, log
    # The process manager had its readiness signal before the exit, so it does not take
    # the failed resume for a start-up error (which would end the server).
    pm = srv.log("pm")
    ready = pm.find("bstart is TRUE:initialized(rc)")
    assert 0 <= ready < pm.index("rc process error exit(ret:30,"), pm
    assert "rc initialize error" not in pm, pm


# Deactivation holds while work/hold-deact exists (bounded), so the stop can be watched.
HOLD_AGENT = f"""#!/bin/sh
if [ "$1" = "--deactive" ]; then
  n=0
  while [ -e {INSTALL_PATH}/work/hold-deact ] && [ $n -lt 900 ]; do sleep 0.1; n=$((n+1)); done
fi
exit 0
"""


def test_wait_state_is_two_while_groups_stop(c, srv):
    # The held group stop counts against moxpm's wait for moxrc's end (twice the time-out).
    prepare(srv, mox_conf(c, [S], groups=group("g1", ["r1"], start=0),
                          resources=resource("r1", act_timeout=20, deact_timeout=120),
                          hbto=30000))
    srv.write("etc/policy/exec.pol", "<root><exec><type>exec</type><path>bin/hold-agent.sh</path>"
              "</exec><resource><exec><dependtype>disk</dependtype></exec></resource></root>\n")
    srv.write("bin/hold-agent.sh", HOLD_AGENT)
    srv.run(["chmod", "755", f"{INSTALL_PATH}/bin/hold-agent.sh"])
    srv.start_pm()
    wait_running(srv)
    rcprobe(srv, "map", f"{S}=1")
    wait_for(lambda: "memory was synchronized" in srv.log("rc"), 15, what="synchronised")
    out = rcprobe(srv, "talk", S, "11", "g1", "1")
    assert re.search(r"talk 0\b", out), out

    srv.write("work/hold-deact", "")
    with srv.standin_end_held("moxnm"):
        srv.run([PMPROBE, "post", "0x1000001", "all", "cl"])
        wait_for(lambda: "groups are stopping..." in srv.log("rc"), 20, what="group stop")
        assert rcprobe(srv, "wait").strip() == "2"
        assert srv.pids("moxrc")
        srv.run(["rm", "-f", f"{INSTALL_PATH}/work/hold-deact"])
        wait_for(lambda: not srv.pids("moxrc"), 60, what="moxrc ended")
        assert rcprobe(srv, "wait").strip() == "3"
    srv.wait_pm_gone()
