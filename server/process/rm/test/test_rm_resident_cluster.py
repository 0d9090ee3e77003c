"""Resident, virtual-machine and user-mode monitors and agent processes of moxrm in a
simulated server under the real moxpm. Their programs are copies of one fake resident
program (mox-rm-fake) named "mox<type>", told through a control file what to report; the
API test host answers as the control daemon."""

import os
import shutil
import time

import pytest

from mox_harness import INSTALL_PATH, cluster, wait_for
from mox_harness.world import PMPROBE, log_times
from rmworld import (
    RECOVERY_SCRIPT, SERVER, TESTBIN, Server, alert_events, api_calls, current_run,
    install_script, instruct, kill_mon, mon_row, mon_rows, opt_at, plan, prepare_mon,
    recovery_calls, start_mon, text_at, tmon)

FAKE = f"{TESTBIN}/mox-rm-fake"
# Callback codes: resource start, group migration, per-server monitor results.
RSC_START, GRP_MIGRATE, MONRET_SRV = 37, 60, 61
FAST_RM = ("<healthchk><margin>1</margin></healthchk><monvmw><margin>1</margin></monvmw>"
           "<recovery><retry>0</retry><interval>1</interval></recovery>")
PROGRAMS = ("moxtres", "moxvmw", "moxuserw", "moxagentd", "moxsrad", "moxrdtest")


def prepare_res(s, monitors, types, rm=FAST_RM, groups="", cpbin="", rm_waitexit=5):
    prepare_mon(s, monitors, rm=rm, groups=groups, types=types, rm_waitexit=rm_waitexit)
    for t in ("tres", "vmw", "userw"):
        shutil.copy(FAKE, s.path(f"bin/mox{t}"))
        s.write(f"etc/policy/monitor/{t}.pol",
                f"<root><{t}><path>bin/mox{t}</path><cpbin>{cpbin}</cpbin></{t}>"
                f"<monitor><{t}><way><stop>0</stop></way></{t}></monitor></root>")
    for d in ("work/fake", "work/cpbin"):  # every test from a clean tree
        shutil.rmtree(s.path(d), ignore_errors=True)
    os.makedirs(s.path("work/fake"))


def ctl(s, name, **kv):
    s.write(f"work/fake/{name}.ctl", "".join(f"{k}={v}\n" for k, v in kv.items()))


def fake_starts(s, name, role="resident"):
    """Pids of the fake program's starts as `name` in `role`."""
    return [int(line.split()[0]) for line in s.read(f"work/fake/{name}.log").splitlines()
            if line.split()[1] == role]


def api_data(s, code):
    """Input bytes of every call of `code` the API test host served."""
    return [data for _, data in api_calls(s, (code,))]


def kill_res(s):
    kill_mon(s)
    for program in PROGRAMS:
        for pid in s.pids(program):
            s.run(["kill", "-9", str(pid)])
    wait_for(lambda: not any(s.pids(p) for p in PROGRAMS), 20, what="programs gone")


def restart_event(s):
    for pid in s.pids("moxevent"):
        s.run(["kill", str(pid)])
    wait_for(lambda: not s.pids("moxevent"), 10, what="moxevent gone")
    s.start_event()


def alive(s, pid):
    """Whether the pid (of the server's own pid namespace) still exists there."""
    return s.run(["kill", "-0", str(pid)]).returncode == 0


def resident(name, type_="tres", interval=1, timeout=1, emergency="", extra="", stop=0, **kw):
    return tmon(name, interval=interval, timeout=timeout, type_=type_, emergency=emergency,
                extra=f"<way><start>1</start><stop>{stop}</stop></way>" + extra, **kw)


@pytest.fixture(scope="module")
def s():
    with cluster([SERVER], networks=["ic1"]) as c:
        c.check_standins(SERVER)
        server = Server(c, SERVER)
        prepare_res(server, [], ("tres",))
        server.start_event()
        yield server
        kill_res(server)


@pytest.fixture(autouse=True)
def clean(s):
    yield
    print("moxrm log, latest start:", current_run(s)[-8000:])  # shown when a test fails
    kill_res(s)


def events_of(s, event_id, name):
    return [m for e, m in alert_events(s, event_id) if m.split(" ")[0] == name or name in m]


def test_resident_results_are_judged_from_the_row(s):
    """0 normal, 5 ended and started again, 1 warning for good, 100 not ready, 150 warning
    once, 201 from the program unknown (recovery, process kept), a silent checkcnt a
    liveness failure, a killed process started again without an event."""
    lifechk = "<lifechk><use>1</use></lifechk>"
    mons = [resident("r0"), resident("r5"), resident("r1"), resident("r100"),
            resident("r150"), resident("r201", script=1,
                                        emergency="<preaction><path>rec.sh</path></preaction>"),
            resident("rlive", emergency=lifechk)]
    prepare_res(s, mons, ("tres",))
    install_script(s, "scripts/monitor.s/r201/rec.sh", RECOVERY_SCRIPT)
    for name, kv in (("r0", {"ret": 0}), ("r5", {"ret": 5, "msg": "err"}),
                     ("r1", {"ret": 1, "msg": "no init"}), ("r100", {}),
                     ("r150", {"ret": 150, "msg": "slow"}), ("r201", {"ret": 201}),
                     ("rlive", {"ret": 0, "alive": 0})):
        ctl(s, name, **kv)
    start_mon(s)
    wait_for(lambda: len(fake_starts(s, "r5")) >= 3, 60, what="r5 started again after failures")
    wait_for(lambda: len(fake_starts(s, "rlive")) >= 2, 60, what="liveness failure and restart")
    wait_for(lambda: os.path.exists(s.path("work/tmon/recovery.log")), 30, what="r201 recovery")
    rows = {r["name"]: r for r in mon_rows(s)}
    # rlive alternates: 257 on each liveness failure, 1 once its new process reports 0.
    assert {n: rows[n]["status"] for n in rows if n != "rlive"} == {
        "r0": "1", "r5": "257", "r1": "3", "r100": "1", "r150": "3", "r201": "257"}
    wait_for(lambda: events_of(s, 9, "rlive"), 20, what="event 9 of rlive")
    text = current_run(s)
    first5 = fake_starts(s, "r5")[0]
    assert not alive(s, first5)  # ended by SIGUSR1 after its failure
    assert len(events_of(s, 9, "r5")) == 1
    assert len(fake_starts(s, "r1")) == 1 and rows["r1"]["monpid"] == "0"
    assert len(events_of(s, 9, "r1")) == 1 and "no init" in events_of(s, 9, "r1")[0]
    assert len(events_of(s, 4, "r150")) == 1
    assert fake_starts(s, "r201") == [int(rows["r201"]["monpid"])]  # kept running
    assert "monitor r201 unknown." in text
    with open(s.path("work/tmon/recovery.log")) as f:
        assert f.read().split()[0] == "r201"
    assert "not pass health check. (name=rlive" in text
    assert "monitor r100 failed" not in text and not events_of(s, 9, "r100")
    # A vanished process is started again without a failure.
    old = int(rows["r0"]["monpid"])
    s.run(["kill", "-9", str(old)])
    wait_for(lambda: mon_row(s, "r0")["monpid"] not in ("0", str(old)), 20, what="r0 new pid")
    assert f"daemon down, will be restart. (tres/r0/{old})" in current_run(s)
    assert mon_row(s, "r0")["status"] == "1" and not events_of(s, 9, "r0")


@pytest.mark.parametrize("fstwait,tmot,expect", [(2, 4, 4), (5, 3, 5)])
@pytest.mark.timed
def test_first_wait_is_the_longer_of_first_wait_and_timeout(s, fstwait, tmot, expect):
    prepare_res(s, [resident("fw", timeout=tmot, extra=f"<firstmonwait>{fstwait}</firstmonwait>")],
               ("tres",))
    ctl(s, "fw", ret=0)
    start_mon(s)
    wait_for(lambda: "daemon(" in current_run(s), 30, what="first start")
    text = current_run(s)
    waited = log_times(text, "daemon(")[-1] - log_times(text, "start - (type=tres rsc=fw")[-1]
    assert expect - 0.5 <= waited <= expect + 3.5


def test_stop_way_1_runs_a_copy_kept_across_restarts_and_replaced_when_changed(s):
    mon = resident("cp", stop=1)
    prepare_res(s, [mon], ("tres",), cpbin="work/cpbin")
    ctl(s, "cp", ret=0)
    start_mon(s)
    wait_for(lambda: mon_row(s, "cp")["monpid"] != "0" and mon_row(s, "cp")["status"] == "1", 30)
    pid = int(mon_row(s, "cp")["monpid"])
    exe = s.run(["readlink", f"/proc/{pid}/exe"]).stdout.strip()
    assert exe == f"{INSTALL_PATH}/work/cpbin/moxtres"
    # A daemon that dies leaves its resident process; the next life's first thread ends it.
    s.run(["kill", "-9", str(s.pids("moxrm")[0])])
    wait_for(lambda: f"exit daemon. (tres/cp/{pid})" in current_run(s), 60,
             what="leftover ended by the new moxrm")
    wait_for(lambda: not alive(s, pid), 20, what="leftover gone")
    wait_for(lambda: mon_row(s, "cp")["monpid"] not in ("0", str(pid)), 30, what="new process")
    # An updated program: the running copy ends and a fresh copy starts.
    pid = int(mon_row(s, "cp")["monpid"])
    st = os.stat(s.path("bin/moxtres"))
    os.utime(s.path("bin/moxtres"), (st.st_atime, st.st_mtime + 100))
    instruct(s, "cp", 32, "tres")
    instruct(s, "cp", 16, "tres")
    wait_for(lambda: "binary changed." in current_run(s), 20)
    wait_for(lambda: mon_row(s, "cp")["monpid"] not in ("0", str(pid)), 30, what="fresh copy runs")
    assert not alive(s, pid)
    assert int(os.stat(s.path("work/cpbin/moxtres")).st_mtime) == int(st.st_mtime + 100)


def test_message_receive_monitor_row_follows_its_thread_and_is_left_to_libmoxmm(s):
    """An mrw monitor with the installed policy and none of a program's settings: its row
    is starting through the first wait (its time-out), normal after it; nothing is started
    or judged, so the failure libmoxmm writes stays; a stop ends it with 2."""
    mon = ('<mrw name="mr"><parameters><object>hardware</object></parameters>'
           "<polling><interval>1</interval><timeout>8</timeout>"
           "<reconfirmation>0</reconfirmation></polling>"
           "<relation><type>grp</type><name>g1</name></relation><emergency><action>1</action>"
           "<threshold><script>0</script><restart>1</restart><fo>0</fo></threshold>"
           "</emergency></mrw>")
    prepare_res(s, [mon], ("mrw",))
    shutil.copy(os.path.join(os.environ["MOX_STAGE"], "etc", "policy", "mrw.pol"),
                s.path("etc", "policy", "mrw.pol"))
    start_mon(s)
    wait_for(lambda: mon_row(s, "mr")["status"] == "65537", 20, what="mr starting")
    wait_for(lambda: mon_row(s, "mr")["status"] == "1", 30, what="mr normal after its wait")
    assert events_of(s, 1, "mr")
    # As libmoxmm marks a failure. The thread's cycles come every second (the interval
    # ratio 1 of the installed policy): it holds through three of them.
    assert s.pm_probe("mon-set", "mrw", "mr", "ret", "5").returncode == 0
    assert s.pm_probe("mon-set", "mrw", "mr", "stat", "257").returncode == 0
    end = time.monotonic() + 3
    while time.monotonic() < end:
        assert mon_row(s, "mr")["status"] == "257"
        time.sleep(0.2)
    instruct(s, "mr", 32, "mrw")
    wait_for(lambda: mon_row(s, "mr")["status"] == "2", 20, what="mr stopped")
    text = current_run(s)
    assert "rm_xml_getmonrsc() failed" not in text and "key=/root/mrw/path" not in text
    assert mon_row(s, "mr")["monpid"] == "0" and not events_of(s, 9, "mr")


VM_GROUPS = "".join(f'<group name="g{i}"><resource name="vm@vm{i}"/></group>' for i in range(1, 8))


def vm(name, n, retry=0, extra=""):
    # The first wait leaves the test the time to write the resource states, on a loaded
    # machine too.
    return resident(name, type_="vmw", retry=retry, reltype="cls",
                    extra=f"<parameters><object>vm{n}</object><waittime>2</waittime></parameters>"
                          f"<firstmonwait>8</firstmonwait>{extra}")


def test_virtual_machine_answers_are_reconciled_with_the_resource(s):
    mons = [vm("vhere", 1), vm("vstart", 2), vm("vmig", 3), vm("velse", 4), vm("vwatch", 5),
            vm("vnone", 6, retry=1), vm("verr", 7, retry=1)]
    prepare_res(s, mons, ("vmw",), groups=VM_GROUPS)
    for name in ("vhere", "vstart", "vmig"):
        ctl(s, name, ret=10)
    for name in ("velse", "vwatch", "vnone"):
        ctl(s, name, ret=11)
    ctl(s, "verr", ret=12, msg="no state")
    start_mon(s, "37 0\n60 0\n61 0 name=vwatch results s1:11:1 s2:10:1\n"
                 "61 0 name=vnone results s1:11:1 s2:11:1\n")
    # Resource states: vm1 online here; vm2 offline, group nowhere; vm3 offline, group on
    # s2; vm4 current on s2; vm5, vm6 online here.
    # All in one call into the server: each call of its own costs a process start there.
    writes = [f"grp g{i} {gstat} vm vm{i} {rstat}" for i, (gstat, rstat) in enumerate(
        [(1, 1), (2, 2), (1, 2), (1, 1), (1, 1), (1, 1), (1, 1)], 1)]
    writes += ["grpsv g3 s2", "rscsv g4 vm vm4 1"]
    r = s.run(["sh", "-c", " && ".join(f"{PMPROBE} {w}" for w in writes)])
    assert r.returncode == 0, r
    wait_for(lambda: api_data(s, RSC_START) and api_data(s, GRP_MIGRATE), 60,
             what="start and migration requests")
    start, = api_data(s, RSC_START)[:1]
    assert text_at(start, 0) == "vm2"
    mig = api_data(s, GRP_MIGRATE)[0]
    assert (text_at(mig, 0), text_at(mig, 256)) == ("g3", "vmig")
    assert opt_at(mig, 512) == 10
    wait_for(lambda: alert_events(s, 121) and alert_events(s, 120), 20, what="events 120 and 121")
    wait_for(lambda: mon_row(s, "vnone")["status"] == "257", 60, what="vnone failure")
    wait_for(lambda: mon_row(s, "verr")["status"] == "257", 60, what="verr failure")
    rows = {r["name"]: r for r in mon_rows(s)}
    for name in ("vhere", "vstart", "vmig", "velse", "vwatch"):
        assert rows[name]["status"] == "1", name
    text = current_run(s)
    assert "VM act on srv=s2 (mon:vwatch)." in text
    assert "no server that VM act (mon:vnone" in text
    assert len(events_of(s, 9, "verr")) == 1
    assert fake_starts(s, "verr") == [int(rows["verr"]["monpid"])]  # the watcher is kept
    assert not [c for c in api_data(s, RSC_START) if text_at(c, 0) in ("vm1", "vm5", "vm6")]


def test_virtual_machine_failure_with_recovery_switched_off(s):
    mon = resident("voff", type_="vmw", reltype="grp", relname="g1", restart=1,
                   extra="<parameters><object>vm1</object></parameters>")
    prepare_res(s, [mon], ("vmw",), groups=VM_GROUPS,
               rm=FAST_RM + "<errordetect><norecovery>1</norecovery></errordetect>")
    ctl(s, "voff", ret=12)
    start_mon(s, "2 0\n")
    wait_for(lambda: mon_row(s, "voff")["status"] == "257", 60)
    wait_for(lambda: events_of(s, 192, "voff"), 20, what="event 192")
    # The stop is served at the thread's next wait, after that cycle's recovery decision.
    instruct(s, "voff", 32, "vmw")
    assert recovery_calls(s) == []


def test_user_mode_program_is_kept_alive_and_judged_by_its_end(s):
    mons = [tmon("uexit", type_="userw"), tmon("uinit", type_="userw"),
            tmon("urun", type_="userw")]
    prepare_res(s, mons, ("userw",))
    ctl(s, "uexit", exit=0)
    ctl(s, "uinit", exit=1, msg="cannot init")
    ctl(s, "urun")
    start_mon(s)
    wait_for(lambda: len(fake_starts(s, "uexit", "fg")) >= 3, 30, what="restarts after exit 0")
    wait_for(lambda: mon_row(s, "uinit")["status"] == "3", 30)
    assert "userw exit abnormally. (rsc=uexit stat=0x00000000)" in current_run(s)
    with open(s.path("work/fake/urun.fds")) as f:
        assert f.read().strip() == ""  # no inherited socket
    assert len(fake_starts(s, "uinit", "fg")) == 1
    assert any("cannot init" in m for m in events_of(s, 9, "uinit"))
    wait_for(lambda: mon_row(s, "urun")["monpid"] != "0", 20)
    pid = int(mon_row(s, "urun")["monpid"])
    s.run(["kill", "-9", str(pid)])
    wait_for(lambda: mon_row(s, "urun")["monpid"] not in ("0", str(pid)), 20, what="urun again")
    assert "Unable to get process exit status. (stat=0x00000009)" in current_run(s)
    pid = int(mon_row(s, "urun")["monpid"])
    instruct(s, "urun", 32, "userw")
    wait_for(lambda: mon_row(s, "urun")["status"] == "2", 20)
    assert mon_row(s, "urun")["monpid"] == "0" and not alive(s, pid)
    assert events_of(s, 2, "urun")
    pid = int(mon_row(s, "uexit")["monpid"] or 0)
    instruct(s, "uexit", 33, "userw")
    wait_for(lambda: mon_row(s, "uexit")["status"] == "10", 20)
    assert events_of(s, 29, "uexit")


def test_user_mode_program_that_cannot_be_loaded(s):
    prepare_res(s, [tmon("ubad", type_="userw")], ("userw",))
    s.write("etc/policy/monitor/userw.pol",
            "<root><userw><path>bin/tbad</path></userw>"
            "<monitor><userw><way><stop>0</stop></way></userw></monitor></root>")
    start_mon(s)
    wait_for(lambda: "execv() failed. (ret=-1 path=" in current_run(s), 30)
    wait_for(lambda: any("Failed to monitor execution." in m for m in events_of(s, 9, "ubad")), 20)
    assert mon_row(s, "ubad")["status"] in ("257", "1")


AGENT_SCRIPT = r"""#!/bin/sh
d=/opt/vek/kestravion
echo "$1" >> "$d/work/fake/agent.runs"
case "$1" in
    start) "$d/bin/moxagentd" 600 >/dev/null 2>&1 & ;;
    stop) pkill -x moxagentd ;;
esac
exit 0
"""

RD = r"""#!/bin/sh
trap '' USR1
while :; do sleep 1; done
"""


def test_agents_are_restarted_until_their_retries_are_used_up(s):
    """A script agent (script path with blanks and $(...)) lost four times with retry 3:
    events 140-143 (142 on each loss) and the cluster stop posted for moxpm. The "rd" agent
    ignoring SIGUSR1 is killed after its stop time."""
    agent = "<agent><type>1</type><script>bin/agent $(touch x) st.sh</script>" \
            "<target><name>bin/moxagentd</name></target></agent>"
    # moxrm's stop takes rd's stop time, then SIGKILL and a look a second later: the
    # manager's wait for moxrm's end must outlast it, or moxrm is killed before it looks.
    prepare_res(s, [tmon("am", type_="tagt"), tmon("sr", type_="sraw")], ("tagt", "sraw"),
                rm=FAST_RM + "<agent><retrynum>3</retrynum><interval>1</interval>"
                             "<action>3</action></agent>", rm_waitexit=30)
    sragent = "<agent><type>1</type><script>bin/sragent.sh</script>" \
              "<target><name>bin/moxsrad</name></target></agent>"
    for t, a in (("tagt", agent), ("sraw", sragent)):
        s.write(f"etc/policy/monitor/{t}.pol",
                f"<root><{t}><path>bin/tmon.sh</path><cpbin></cpbin>{a}</{t}>"
                f"<monitor><{t}><way><stop>0</stop></way></{t}></monitor></root>")
    s.write("etc/policy/rd.pol", "<root><rd><path>bin/moxrdtest</path><deactto>2</deactto></rd></root>")
    install_script(s, "bin/moxrdtest", RD)
    install_script(s, "bin/agent $(touch x) st.sh", AGENT_SCRIPT)
    # This agent's program comes up a while after its script was seen to end (its first
    # look comes a second after the start): it is waited for, not counted as missing and
    # started a second time.
    install_script(s, "bin/sragent.sh", AGENT_SCRIPT.replace("moxagentd", "moxsrad").replace(
        '"$d/bin/moxsrad" 600 >/dev/null 2>&1 &',
        '(sleep 1.4; exec "$d/bin/moxsrad" 600 >/dev/null 2>&1) & sleep 0.2'))
    shutil.copy("/bin/sleep", s.path("bin/moxagentd"))
    shutil.copy("/bin/sleep", s.path("bin/moxsrad"))
    plan(s, "am", "0")
    plan(s, "sr", "0")
    start_mon(s)
    wait_for(lambda: s.pids("moxagentd"), 30, what="agent started")
    wait_for(lambda: "bin/moxrdtest:" in current_run(s), 30, what="rd started")
    for n in range(4):
        wait_for(lambda: s.pids("moxagentd"), 30, what=f"agent running ({n})")
        s.pm_probe("mon-set", "tagt", "am", "ret", "0")
        for pid in s.pids("moxagentd"):
            s.run(["kill", "-9", str(pid)])
        # The loss event is the lasting record: the "not ready" mark it sets (100) is written
        # over by the monitor's next round, so a loaded machine can miss it.
        wait_for(lambda: len(alert_events(s, 142)) >= n + 1, 20, what=f"agent loss seen ({n})")
        if n < 3:
            wait_for(lambda: s.pids("moxagentd"), 30, what=f"agent restarted ({n})")
    # Event 150 (the agent's stop action) follows 143 from the same thread.
    wait_for(lambda: alert_events(s, 143) and alert_events(s, 150), 30, what="restarts used up")
    ids = [e for e, _ in alert_events(s)]
    assert ids.count(140) == 2  # both script agents started
    assert (ids.count(141), ids.count(143), ids.count(150)) == (3, 1, 1)
    assert not [m for _, m in alert_events(s, 142) if "moxsrad" in m]
    assert not os.path.exists(s.path("x")) and not os.path.exists("/x")
    # The loss is logged by whichever look found it: the pid check or the program lookup.
    run = current_run(s)
    assert "proc(moxagentd:" in run or "proc(moxagentd) is no eixst" in run
    # moxpm carries out the cluster stop; the rd agent ignores SIGUSR1 and gets SIGKILL.
    wait_for(lambda: "try 9 signal." in current_run(s), 60, what="rd killed")
    # The process itself, not moxrm's line about it: moxrm may end (its agent wait is only
    # the stop time) before the thread that killed the agent writes that line.
    # (A script: its executable is the shell, so it is found by its command line.)
    wait_for(lambda: s.run(["pgrep", "-f", "bin/moxrdtest"]).returncode == 1, 30,
             what="rd ended")


def prepare_agent(s, rm, script):
    """Monitor "am" of type tagt whose agent is bin/agent.sh for bin/moxagentd."""
    agent = "<agent><type>1</type><script>bin/agent.sh</script>" \
            "<target><name>bin/moxagentd</name></target></agent>"
    prepare_res(s, [tmon("am", type_="tagt")], ("tagt",), rm=rm)
    s.write("etc/policy/monitor/tagt.pol",
            f"<root><tagt><path>bin/tmon.sh</path><cpbin></cpbin>{agent}</tagt>"
            "<monitor><tagt><way><stop>0</stop></way></tagt></monitor></root>")
    install_script(s, "bin/agent.sh", script)
    plan(s, "am", "0")


def test_agent_halt_while_no_process_manager_runs_is_carried_out_at_once(s):
    """Left to a dead moxpm the halt would wait for the next manager while the server goes
    on running; moxrm carries it out itself."""
    prepare_agent(s, FAST_RM + "<agent><retrynum>1</retrynum><interval>1</interval>"
                               "<action>4</action></agent>", AGENT_SCRIPT)
    shutil.copy("/bin/sleep", s.path("bin/moxagentd"))
    before = len(s.c.recorded_actions(SERVER))
    start_mon(s)
    wait_for(lambda: s.pids("moxagentd"), 30, what="agent started")
    s.run(["kill", "-9", str(s.pids("moxpm")[0])])
    wait_for(s.pm_gone, 10)
    for n in range(2):  # the loss, then the loss of the one restart
        wait_for(lambda: s.pids("moxagentd"), 30, what=f"agent running ({n})")
        for pid in s.pids("moxagentd"):
            s.run(["kill", "-9", str(pid)])
        wait_for(lambda: len(alert_events(s, 142)) >= n + 1, 20, what=f"agent loss seen ({n})")
    wait_for(lambda: len(s.c.recorded_actions(SERVER)) > before, 30, what="the halt")
    assert s.c.recorded_actions(SERVER)[before:] == ["shutdown -h now"]
    wait_for(lambda: "pm is not running: action(0x2000002) carried out by rm" in current_run(s),
             10, what="the log line")


def test_stop_ends_only_after_an_agent_thread_between_its_looks_has_left(s):
    """An agent whose program never appeared has no process for the stop to wait for: its
    thread sees the stop at its next look, up to a second later. moxrm ends after that
    thread's last line, not with the thread still running over its freed entry and a
    closed log."""
    prepare_agent(s, FAST_RM + "<log><level>8</level></log>"
                               "<agent><retrynum>1000</retrynum><interval>5</interval></agent>",
                  "#!/bin/sh\nexit 0\n")  # the script starts nothing
    # The event daemon keeps the log level of moxrm's first start: a new one takes 8.
    restart_event(s)
    try:
        start_mon(s)
        wait_for(lambda: "proc(moxagentd) is no eixst" in current_run(s), 30,
                 what="agent missing")
        assert s.pm_probe("post", "0x1000001", "all", "cl").returncode == 0
        wait_for(s.pm_gone, 30)
        run = current_run(s)
        assert "thread cancel OK." in run  # the stop had no agent process to wait for
        end = run.index("******* terminate resource monitor")
        assert "end - (ID:0) (ret=8)" in run[:end]
    finally:
        kill_res(s)
        restart_event(s)  # the next cases take their own level again


def test_cluster_suspend_keeps_a_copy_running_for_the_resume(s):
    """Stop way 1: a cluster suspend leaves the process and its pid in the row; a thread
    started by a resume instruction goes on with it instead of starting a second one."""
    # Timing 1: started by instructions only, as the control daemon does for the resume.
    mon = resident("ks", stop=1).replace("<timing>0</timing>", "<timing>1</timing>").replace(
        "<target></target>", "<target>r1</target>")
    prepare_res(s, [mon], ("tres",), cpbin="work/cpbin",
               groups='<group name="g1"><resource name="exec@r1"/></group>')
    ctl(s, "ks", ret=0)
    start_mon(s)
    instruct(s, "ks", 16, "tres")
    wait_for(lambda: mon_row(s, "ks")["monpid"] != "0" and mon_row(s, "ks")["status"] == "1", 30)
    pid = int(mon_row(s, "ks")["monpid"])
    s.pm_probe("post", "0x1000004", "all", "cl")
    wait_for(s.pm_gone, 60, what="moxpm ended by the suspend")
    assert alive(s, pid) and mon_row(s, "ks")["monpid"] == str(pid)
    assert f"process({pid}) exit." not in current_run(s)
    # Resume: the control daemon's suspend leaves the monitor suspended (10).
    assert s.pm_probe("mon-set", "tres", "ks", "stat", "10").returncode == 0
    assert s.pm_probe("set", "0x1000005").returncode == 0
    start_mon(s)
    instruct(s, "ks", 17, "tres")
    wait_for(lambda: events_of(s, 30, "ks"), 20, what="event 30 of the resume")
    wait_for(lambda: mon_row(s, "ks")["status"] == "1", 30)
    assert fake_starts(s, "ks") == [pid] and mon_row(s, "ks")["monpid"] == str(pid)
