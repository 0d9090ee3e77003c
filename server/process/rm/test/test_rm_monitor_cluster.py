"""Monitors of moxrm at work in a simulated server under the real moxpm: a test monitor
type whose program is a shell script told by a plan file what to do, the API test host
answering as the control daemon, and the instruction words the control daemon writes."""

import os
import re
import shutil
import time

import pytest

from mox_harness import INSTALL_PATH, cluster, wait_for
from mox_harness.world import log_times
from rmworld import (
    CHANGE_CONF, RC_ACTION, RCPROBE, RECOVERY_SCRIPT, SERVER, LaterRows, Server, alert_events,
    current_run, install_script, instruct, kill_mon, mon_row, mon_rows, opt_at, plan,
    prepare_mon, recovery_calls, rm_pid, sanitizer_reports, start_mon, text_at, tmon, tmon_runs)

# Error-log collection script: records its arguments, then sleeps as long as its plan says.
ELOG = r"""#!/bin/sh
d=${0%/elog.sh}
echo "$$ $*" >> "$d/elog.runs"
sleep "$(cat "$d/elog.sleep" 2>/dev/null || echo 0)"
"""


@pytest.fixture(scope="module")
def s():
    with cluster([SERVER], networks=["ic1"]) as c:
        c.check_standins(SERVER)
        server = Server(c, SERVER)
        prepare_mon(server, [])
        server.start_event()
        yield server
        kill_mon(server)


@pytest.fixture(autouse=True)
def clean(s):
    yield
    print("moxrm log, latest start:", current_run(s)[-6000:])  # shown when a test fails
    kill_mon(s)


def log_count(s, text):
    return current_run(s).count(text)


def notreconfirm(*codes):
    listed = "".join(f"<code{i}><code>{c}</code></code{i}>" for i, c in enumerate(codes, 1))
    return (f"<timeout><notreconfirmation><use>1</use></notreconfirmation>"
            f"<codenum>{len(codes)}</codenum>{listed}</timeout>")


# An interval no case outlasts, however loaded the machine: one run means no reconfirmation.
ONCE = 3600
# name, plan, interval, settings, status after the first cycle, tries of a confirmed error
# ("try=" of "monitor failed.", None when the run is not an error).
CLASSES = [
    ("ok", "0", ONCE, "", 1, None),
    ("e1", "1", 1, "", 257, 1),
    ("e99", "99", 1, "", 257, 1),
    ("w100", "100", ONCE, "", 3, None),
    ("w150", "150", ONCE, notreconfirm(150), 3, None),  # the list applies to errors only
    ("e200", "200", 1, "", 257, 1),
    ("e200n", "200", 1, notreconfirm(), 257, 2),
    ("listed", "5", 1, notreconfirm(5), 257, 2),
    ("n201", "201", ONCE, "", 1, None),
    ("n255", "255", ONCE, "", 1, None),
    ("killed", "sig", 1, "", 257, 1),
    ("late", "sleep:30", 1, "", 257, 1),
]


def test_exit_statuses_are_classified_with_reconfirmation(s):
    mons = [tmon(n, interval=i, timeout=1, retry=1, emergency=x) for n, _, i, x, _, _ in CLASSES]
    mons += [tmon("missing", retry=1, type_="tmiss"), tmon("noload", retry=1, type_="tbad")]
    prepare_mon(s, mons, types=("tmon", "tmiss", "tbad"))
    for name, steps, *_ in CLASSES:
        plan(s, name, steps)
    start_mon(s)
    for name, _, interval, _, status, tries in CLASSES:
        # The row shows 1 from the thread's start on, before the first run.
        wait_for(lambda: tmon_runs(s, name), 20, what=f"{name} ran")
        wait_for(lambda: mon_row(s, name)["status"] == str(status), 20, what=f"{name} status {status}")
        if tries is not None:
            wait_for(lambda: f"rsc={name} try={tries} " in current_run(s), 10,
                     what=f"{name} confirmed after try {tries}")
    for name, *_, tries in CLASSES:
        if tries is None:
            assert len(tmon_runs(s, name)) == 1, name  # one run per cycle, no reconfirmation
    assert "monitor e200n no reconfirmation." in current_run(s)
    assert "monitor listed no reconfirmation." in current_run(s)
    assert "monitor e200 no reconfirmation." not in current_run(s)
    assert "monitor late timeout." in current_run(s)
    for name in ("missing", "noload"):
        wait_for(lambda: mon_row(s, name)["status"] == "257", 20, what=f"{name} error")
    assert "not exist or permission denied. (err=2 type=tmiss name=missing" in current_run(s)
    assert re.search(r"rsc=noload try=1 lstat=0x[0-9a-f]+ stat=7 ", current_run(s))
    # Arguments of the contract: name of the program, --monitor, -n and the monitor name.
    assert tmon_runs(s, "ok")[0][1:] == ["--monitor", "-n", "ok"]
    s.stop_cluster()


def test_reconfirmation_and_status_changes_raise_each_event_once(s):
    prepare_mon(s, [tmon("flaky", retry=2), tmon("warn"), tmon("back"), tmon("late", retry=1)],
               rm="<log><level>8</level></log><polling><reconfirmation><intvflg>1</intvflg></reconfirmation></polling>")
    plan(s, "flaky", "1", "1", "0")  # fails twice, then succeeds within one cycle
    plan(s, "warn", "100", "100", "0")
    plan(s, "back", "1", "0")
    plan(s, "late", "1")
    start_mon(s)
    wait_for(lambda: len(tmon_runs(s, "warn")) >= 3 and len(tmon_runs(s, "back")) >= 2, 20, what="runs")
    wait_for(lambda: alert_events(s, 49) and alert_events(s, 26), 20, what="back to normal")
    wait_for(lambda: len(tmon_runs(s, "flaky")) >= 4, 20, what="flaky's next cycle")
    assert mon_row(s, "flaky")["status"] == "1"
    events = alert_events(s)
    assert [e for e in events if e[0] == 4 and e[1].startswith("Monitor warn ")] == \
        [(4, "Monitor warn is in the warning status. (100 : )")]
    assert len([e for e in events if e[0] == 9 and "Monitor back " in e[1]]) == 1
    assert [e[0] for e in events if "flaky" in e[1]] == [1]  # started, nothing else
    # With intvflg the failure is confirmed one interval after the last try.
    wait_for(lambda: "rsc=late try=1 " in current_run(s), 20, what="late confirmed")
    text = current_run(s)
    assert text.index("retry monitor. (type=tmon name=late retry=2/1)") < \
        text.index("monitor failed. (type=tmon rsc=late")
    s.stop_cluster()


GROUPS = '<group name="g1"><resource name="exec@r1"/></group>'


def test_recovery_chain_script_restart_failover_group_stop_final(s):
    """Relation "rsc": script twice, a busy restart (one attempt with rcretry 0), a failover
    that finds no server (0x8000045), then the group stop before the final action."""
    name = "rec $(exit 3) 'q'.sh"  # a file name that must not act as shell text
    mon = tmon("m", reltype="rsc", relname="r1", action=3, script=2, restart=1, fo=1,
               emergency="<prefailover><migration>1</migration></prefailover>"
                         f"<preaction><path>{name}</path><timeout>5</timeout></preaction>")
    prepare_mon(s, [mon], rm="<recovery><retry>0</retry><interval>1</interval></recovery>",
               groups=GROUPS)
    install_script(s, f"scripts/monitor.s/m/{name}", RECOVERY_SCRIPT)
    plan(s, "m", "1")
    start_mon(s, "1 0x8000012\n6 0x8000045\n4 0\n7 0\n")
    assert s.pm_probe("grp", "g1", "1", "exec", "r1", "1").returncode == 0
    wait_for(lambda: [c for c, _ in recovery_calls(s)] == [1, 6, 4, 7], 60, what="the whole chain")
    calls = recovery_calls(s)
    assert text_at(calls[0][1], 0) == "r1"
    assert (text_at(calls[1][1], 0), text_at(calls[1][1], 256), opt_at(calls[1][1], 512)) == \
        ("g1", "m", 6)
    assert text_at(calls[2][1], 0) == "g1"
    assert opt_at(calls[3][1], 0) == 1
    with open(s.path("work/tmon/recovery.log")) as f:
        assert f.read().splitlines() == ["m RECOVERY 1", "m RECOVERY 2"]
    text = current_run(s)
    assert text.count("retry restart.") == 1
    assert "group stop succeeded before final action." in text
    wait_for(lambda: alert_events(s, 15), 10, what="event of the cluster stop")
    ids = [e for e, _ in alert_events(s)]
    assert [ids.count(e) for e in (170, 19, 20, 15)] == [2, 1, 1, 1]
    row = mon_row(s, "m")
    assert (row["curscript"], row["currestart"], row["curfo"], row["curfinact"]) == \
        ("2", "1", "1", "1")
    runs = len(tmon_runs(s, "m"))
    wait_for(lambda: len(tmon_runs(s, "m")) >= runs + 3, 20, what="further failed cycles")
    assert len(recovery_calls(s)) == 4  # the chain is used up: nothing more
    plan(s, "m", "0")
    wait_for(lambda: mon_row(s, "m")["status"] == "1", 20, what="normal again")
    row = mon_row(s, "m")
    assert (row["curscript"], row["currestart"], row["curfo"], row["curfinact"]) == \
        ("0", "0", "0", "0")
    s.stop_cluster()


def test_two_monitors_of_one_group_never_recover_it_at_once(s):
    mons = [tmon(n, reltype="grp", relname="g1", restart=1) for n in ("a", "b")]
    prepare_mon(s, mons, rm="<recovery><retry>0</retry><interval>1</interval></recovery>",
               groups=GROUPS)
    plan(s, "a", "1")
    plan(s, "b", "1")
    start_mon(s, "2 0 delay=3000\n")
    assert s.pm_probe("grp", "g1", "1").returncode == 0
    wait_for(lambda: len(recovery_calls(s)) == 2, 30, what="both restarts, one after the other")
    assert re.search(r"target\(g1\) is busy\. \(mon=[ab] cur=[ab]\)", current_run(s))
    wait_for(lambda: len(alert_events(s, 13)) == 2, 10, what="both restart events")
    assert sorted(e[1].split()[-1] for e in alert_events(s, 13)) == ["a.", "b."]
    s.stop_cluster()


def post_words(s, words):
    """Writes several instruction words, then posts the control-action semaphore once."""
    for name, word in words:
        assert s.pm_probe("mon-set", "tmon", name, "inst", hex(word)).returncode == 0
    assert s.pm_probe("sem-post", str(RC_ACTION)).returncode == 0
    for name, _ in words:
        wait_for(lambda: int(mon_row(s, name)["instruct"], 16) & 0xffff == 0x8000, 40, what="answers")


@pytest.mark.timed
def test_instructions_of_the_control_daemon(s):
    prepare_mon(s, [tmon("a", extra="<exctrl>0</exctrl>"),
                tmon("b", interval=1, extra="<setsimu>1</setsimu>"),
                tmon("c", timeout=0), tmon("d", interval=1)])
    for name, steps in (("a", "0"), ("b", "0"), ("c", "sleep:60"), ("d", "0")):
        plan(s, name, steps)
    start_mon(s)
    wait_for(lambda: tmon_runs(s, "c") and tmon_runs(s, "b"), 20, what="programs running")
    # Suspend refused where the monitor forbids it: answered, bits 16-23 kept, still running.
    assert instruct(s, "a", 0x00050021) == 0x00058000
    assert "*** permisson deny (type=tmon rsc=a) ***" in current_run(s)
    assert mon_row(s, "a")["status"] == "1"
    # Get and set of the interval ratio.
    assert instruct(s, "b", 0x12340042) == 0x12018000
    assert instruct(s, "b", 0x00030041) == 0x00038000
    assert instruct(s, "b", 0x12000042) == 0x12038000
    # Resume of a running monitor and start of a suspended one are refused.
    instruct(s, "b", 0x11)
    assert "*** not suspended (type=tmon rsc=b" in current_run(s)
    instruct(s, "b", 0x21)
    assert (mon_row(s, "b")["status"], mon_row(s, "b")["instdata"]) == ("10", "0x21")
    instruct(s, "b", 0x10)
    assert "*** suspended (type=tmon rsc=b" in current_run(s)
    assert mon_row(s, "b")["status"] == "10"
    instruct(s, "b", 0x11)
    wait_for(lambda: mon_row(s, "b")["status"] == "1", 10, what="resumed")
    assert mon_row(s, "b")["instdata"] == "0x11"
    assert [e[0] for e in alert_events(s) if e[1].startswith("Monitor b ")].count(30) == 1
    # An invalid code is answered and stored.
    instruct(s, "d", 0x55)
    assert "invalid instruction. (inst=00000055)" in current_run(s)
    assert mon_row(s, "d")["instdata"] == "0x55"
    # Dummy failure: refused without the setting, on with it, refused in the error state.
    instruct(s, "a", 0x90)
    assert "monitor(a) isn't allow to enable DummyFailure." in current_run(s)
    instruct(s, "b", 0x90)
    wait_for(lambda: mon_row(s, "b")["status"] == "257", 10, what="dummy failure")
    assert mon_row(s, "b")["simulation"] == "1"
    assert "Monitor failed for failure verification." in alert_events(s, 9)[-1][1]
    instruct(s, "b", 0xa0)
    wait_for(lambda: mon_row(s, "b")["status"] == "1", 10, what="dummy failure off")
    assert [len(alert_events(s, e)) for e in (180, 181)] == [1, 1]
    # Two monitors set in the all-monitors form within one pass: one event.
    post_words(s, [("b", 0x00020141), ("d", 0x00020141)])
    assert len(alert_events(s, 34)) == 1
    # Ratio 0: no pause of its own, yet at most one cycle a second.
    post_words(s, [("d", 0x00000041)])
    before = len(tmon_runs(s, "d"))
    time.sleep(5)  # the measured span itself, not a wait for a condition
    assert len(tmon_runs(s, "d")) - before <= 6
    # A stop ends a running 60 s program within about a second plus the kill grace.
    instruct(s, "c", 0x20)
    # Timed on moxrm's own log clock, from taking the instruction to its completion.
    taken = log_times(current_run(s), "*** stop monitor (type=tmon rsc=c ")[-1]
    done = log_times(current_run(s), "*** stop monitor completed (ret=0 type=tmon rsc=c)")[-1]
    assert done - taken < 4.5
    assert (mon_row(s, "c")["status"], mon_row(s, "c")["instdata"]) == ("2", "0x20")
    assert not s.run(["kill", "-0", tmon_runs(s, "c")[0][0]]).returncode == 0
    s.stop_cluster()


def test_recovery_switched_off_and_on_by_a_configuration_change(s):
    prepare_mon(s, [tmon("m", action=3)])
    plan(s, "m", "0")
    start_mon(s, "7 0\n")
    conf = open(s.path("etc/mox.conf")).read()
    s.write("etc/mox.conf", conf.replace(
        "<rm></rm>", "<rm><errordetect><norecovery>1</norecovery></errordetect></rm>"))
    assert s.pm_probe("sem-post", str(CHANGE_CONF)).returncode == 0
    wait_for(lambda: alert_events(s, 190), 10, what="recovery off")
    plan(s, "m", "1")
    wait_for(lambda: alert_events(s, 192), 20, what="failure without recovery")
    runs = len(tmon_runs(s, "m"))
    wait_for(lambda: len(tmon_runs(s, "m")) >= runs + 2, 10, what="more failed cycles")
    assert recovery_calls(s) == []
    s.write("etc/mox.conf", conf)
    assert s.pm_probe("sem-post", str(CHANGE_CONF)).returncode == 0
    wait_for(lambda: alert_events(s, 191), 10, what="recovery on")
    wait_for(lambda: [c for c, _ in recovery_calls(s)] == [7], 20, what="the final action asked")
    assert "Recovery act_mode not change." not in current_run(s)
    s.stop_cluster()


ERRINFO = ("<infocollect><use>1</use><timeout>10</timeout></infocollect>"
           "<errinfo><timing>0</timing><gennum>1</gennum></errinfo>")


def errinfo_dirs(s, name):
    root = s.path("work", "rm")
    out = []
    for dirpath, _dirs, files in os.walk(root):
        if f"/{name}/" in dirpath + "/" and os.path.basename(dirpath).startswith("errinfo."):
            out.append((dirpath, sorted(files)))
    return out


def test_hung_program_is_killed_and_its_information_and_core_collected(s):
    prepare_mon(s, [tmon("hung", timeout=1, emergency=ERRINFO),
                tmon("core", timeout=1, emergency=ERRINFO +
                     "<dumpcollect><set>1</set><use>1</use></dumpcollect>")])
    plan(s, "hung", "hang:60")
    plan(s, "core", "core:60")
    start_mon(s)
    wait_for(lambda: mon_row(s, "hung")["status"] == "257" and mon_row(s, "core")["status"] == "257", 30,
             what="both confirmed failures")
    text = current_run(s)
    hung_pid = tmon_runs(s, "hung")[0][0]
    assert f"process({hung_pid}) is still existing, try 9 signal." in text
    assert re.search(rf"process\({hung_pid}\) killed\. \(sig=9 ", text)
    dirs = errinfo_dirs(s, "hung")
    assert [os.path.basename(d) for d, _ in dirs] == ["errinfo.cur"]
    with open(os.path.join(dirs[0][0], "pid.txt")) as f:
        assert f.read().strip() == hung_pid  # the script got "-p" and the hung pid
    core_pid = tmon_runs(s, "core")[0][0]
    wait_for(lambda: any(f"core.{core_pid}" in files for _, files in errinfo_dirs(s, "core")),
             10, what="the core in the error-information directory")
    # gennum 1: later failed cycles collect nothing more.
    runs = len(tmon_runs(s, "hung"))
    wait_for(lambda: len(tmon_runs(s, "hung")) >= runs + 2, 30, what="later cycles")
    assert len([e for e in alert_events(s, 130) if "monitor hung started" in e[1]]) == 1
    assert len(errinfo_dirs(s, "hung")) == 1
    s.stop_cluster()


@pytest.mark.timed
def test_error_log_collection_once_per_reset_interval(s):
    prepare_mon(s, [tmon("a"), tmon("b")],
               rm="<elog><path>work/tmon/elog.sh</path><reset>60</reset></elog>")
    install_script(s, "work/tmon/elog.sh", ELOG)
    s.write("work/tmon/elog.sleep", "60")
    plan(s, "a", "0")
    plan(s, "b", "0")
    start_mon(s)
    plan(s, "a", "1")
    wait_for(lambda: os.path.exists(s.path("work/tmon/elog.runs")), 20, what="collection")
    plan(s, "b", "1")
    wait_for(lambda: "elog busy... (remain=" in current_run(s), 20, what="second trigger")
    with open(s.path("work/tmon/elog.runs")) as f:
        runs = [line.split() for line in f]
    assert len(runs) == 1
    assert runs[0][1:] == ["-t", "rm", "-l", "-o", f"{INSTALL_PATH}/log", "-r", "10"]
    # A stop during the collection ends the script within the stop sequence's wait.
    start = time.monotonic()
    s.pm_probe("post", "0x1000001", "all", "cl")
    wait_for(lambda: rm_pid(s) is None, 20, what="moxrm ended")
    assert time.monotonic() - start < 15
    assert s.run(["kill", "-0", runs[0][0]]).returncode != 0
    wait_for(s.pm_gone, 30)


NO_FINAL_LIMIT = "<monitors><emergency><threshold><final>0</final></threshold></emergency></monitors>"


def test_survival_check_cancels_a_reboot_while_no_other_server_lives(s):
    prepare_mon(s, [tmon("r", action=5)], cluster_extra="<survive><monitor>1</monitor></survive>")
    plan(s, "r", "1")
    start_mon(s, "7 0\n")
    assert s.run([RCPROBE, "node", "s2", "2"]).returncode == 0
    wait_for(lambda: alert_events(s, 200), 20, what="reboot cancelled")
    runs = len(tmon_runs(s, "r"))
    wait_for(lambda: len(tmon_runs(s, "r")) >= runs + 2, 10, what="more failed cycles")
    assert current_run(s).count("cancel act(5) of r.") == 1
    assert len(alert_events(s, 200)) == 1
    assert recovery_calls(s) == []
    s.stop_cluster()


def test_halt_counter_withholds_the_second_shutdown(s):
    prepare_mon(s, [tmon("h", action=4)], cluster_extra=NO_FINAL_LIMIT,
               rm="<recovery><retry>0</retry><interval>1</interval></recovery>")
    conf = open(s.path("etc/mox.conf")).read()
    s.write("etc/mox.conf", conf.replace("</root>", "<reg><rm><halt><count>1</count>"
                                         "</halt></rm></reg></root>"))
    plan(s, "h", "1")
    start_mon(s, "7 0\n")
    wait_for(lambda: alert_events(s, 100), 20, what="halt counter at its maximum")
    runs = len(tmon_runs(s, "h"))
    wait_for(lambda: len(tmon_runs(s, "h")) >= runs + 2, 10, what="more failed cycles")
    calls = recovery_calls(s)
    assert [(c, opt_at(d, 0)) for c, d in calls] == [(7, 2)]  # one shutdown asked, then none
    assert len(alert_events(s, 100)) == 1
    assert mon_row(s, "h")["curfinact"] == "0"  # no limit on final actions: nothing counted
    s.stop_cluster()


def test_final_action_8_panics_through_sysrq(s):
    prepare_mon(s, [tmon("p", action=8)])
    plan(s, "p", "1")
    before = len(s.c.recorded_actions(SERVER))
    start_mon(s)
    wait_for(lambda: len(s.c.recorded_actions(SERVER)) > before, 30, what="final action")
    wait_for(lambda: alert_events(s, 35), 10, what="event of the panic")
    recorded = s.c.recorded_actions(SERVER)[before]
    if os.path.exists("/proc/sysrq-trigger"):
        assert recorded.startswith("sysrq-trigger"), recorded
    else:
        # No sysrq in this kernel: the final-action control falls back to a halt.
        assert recorded == "shutdown -h now"
        wait_for(lambda: alert_events(s, 36), 10, what="event of the failed panic")


def test_start_during_a_cluster_stop_ends_a_leftover_resident_process(s):
    """Start status 3: the rows are set stopped, a resident monitor's process recorded in
    the row is ended, no monitor thread starts, and moxrm exits 0."""
    prepare_mon(s, [tmon("res", extra="<way><start>1</start></way>"), tmon("m")])
    plan(s, "m", "0")
    start_mon(s)
    # A process of the resident monitor's program, left from an earlier life.
    install_script(s, "bin/tmon-resident", "#!/bin/sh\nexec sleep 120\n")
    shutil.copy("/bin/sleep", s.path("bin/tmon.sh.res"))
    left = s.c.start(SERVER, [f"{INSTALL_PATH}/bin/tmon.sh.res", "120"])
    wait_for(lambda: s.pids("tmon.sh.res"), 10, what="leftover process")
    pid = s.pids("tmon.sh.res")[0]
    s.write("etc/policy/monitor/tmon.pol",
            "<root><tmon><path>bin/tmon.sh.res</path><cpbin></cpbin></tmon>"
            "<monitor><tmon><way><stop>0</stop></way></tmon></monitor></root>")
    assert s.pm_probe("mon-set", "tmon", "res", "pid", str(pid)).returncode == 0
    assert s.pm_probe("setactstat", "3").returncode == 0
    starts = s.log("rm").count("start Resource Monitor")
    # moxrm ending before it is ready makes moxpm stop the cluster, segments and all.
    rows = LaterRows(s)
    s.run(["kill", "-TERM", str(rm_pid(s))])

    def first_new_run():
        # moxpm may start moxrm again at once: the run to judge is the first after the kill.
        runs = s.log("rm").split("start Resource Monitor")
        done = len(runs) > starts + 1 and "terminate resource monitor (exit=0)" in runs[starts + 1]
        return runs[starts + 1] if done else None

    text = wait_for(first_new_run, 20, what="moxrm started in state 3 and ended")
    assert "srvinfo stat=3" in text
    assert f"running!!! ({pid})" in text
    assert "start - (type=tmon name=" not in text  # no monitor thread
    wait_for(lambda: not left.running(), 10, what="leftover process ended")
    assert [(r["status"], r["monpid"]) for r in rows.read()] == [("2", "0"), ("2", "0")]
    s.pm_probe("setactstat", "2")


def test_all_group_failover_without_groups_is_success(s):
    prepare_mon(s, [tmon("all", reltype="grp", relname="", fo=1)], groups=GROUPS,
               rm="<recovery><retry>0</retry><interval>1</interval></recovery>")
    plan(s, "all", "1")
    start_mon(s, "59 0x8000016\n")
    assert s.pm_probe("grp", "g1", "1").returncode == 0
    wait_for(lambda: alert_events(s, 14), 20, what="failover of all groups")
    assert alert_events(s, 14)[0][1].startswith("Recovery target all groups failed over")
    assert [c for c, _ in recovery_calls(s)] == [59]
    assert text_at(recovery_calls(s)[0][1], 0) == "all"  # the monitor's name as destination
    s.stop_cluster()


# Posts the cluster stop to moxpm, then holds the answer: the recovery's request returns
# while moxrm's stop sequence already waits for it.
STOP_THEN_ANSWER = r"""#!/bin/sh
"$(cat "${0%/bin/stop-then-answer}/work/tmon/probe")" post 0x1000001 all cl
sleep 2
"""


# name, recovery settings, API rule of its request (code 2 group restart, 7 server stop),
# event of its success
STOPPED_RECOVERIES = [
    ("restart", dict(restart=1), "2 0 delay=3000", 13),
    ("clsstop", dict(action=3), f"7 0 run {INSTALL_PATH}/bin/stop-then-answer", 15),
]


@pytest.mark.parametrize("name,settings,rule,event", STOPPED_RECOVERIES,
                         ids=[c[0] for c in STOPPED_RECOVERIES])
def test_stop_during_a_recovery_frees_its_monitor_after_the_recovery_thread(s, name, settings, rule,
                                                                           event):
    """After leaving its record the recovery thread still releases the target, raises the
    count and logs; the stop must not free the monitor (nor close the log) before that."""
    prepare_mon(s, [tmon(name, reltype="grp", relname="g1", **settings)], groups=GROUPS,
               rm="<recovery><retry>0</retry><interval>1</interval></recovery>")
    install_script(s, "bin/stop-then-answer", STOP_THEN_ANSWER)
    plan(s, name, "1")
    reports = set(sanitizer_reports(s))
    start_mon(s, rule + "\n")
    assert s.pm_probe("grp", "g1", "1").returncode == 0
    wait_for(lambda: recovery_calls(s), 30, what="the recovery's request")
    if name == "restart":
        s.pm_probe("post", "0x1000001", "all", "cl")
    wait_for(s.pm_gone, 60, what="moxpm ended")
    text = current_run(s)
    assert "terminate resource monitor (exit=0)" in text
    # The record was waited for and then freed, not kept for a thread still running.
    assert f"remove reference. (type=tmon name={name})" in text
    assert "recovery thread still running." not in text
    assert set(sanitizer_reports(s)) == reports
    wait_for(lambda: alert_events(s, event), 10, what="event of the recovery's success")
