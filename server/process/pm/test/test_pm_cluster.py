"""The process manager moxpm inside a simulated server, with compiled stand-ins in its
slots (the manager identifies its daemons by /proc/PID/exe): start order and readiness,
stop order, halt and reboot reaching the recording stand-in, recovery, re-adoption after
kill -9, completion of an interrupted stop, and the exit statuses an administrator meets."""

import os
import time

import pytest

from mox_harness import INSTALL_PATH, cluster, conf, wait_for
from mox_harness.conf import slot
from mox_harness.world import PM, PMPROBE as PROBE, Server, held_script

SERVER = "s1"
NOTICE = {"nm": 1, "rc": 2, "rm": 3}

# Minimal foundation policies for a tree whose own do not exist yet.
FOUNDATION = {
    "all.pol": f"<root><all><path>{INSTALL_PATH}</path><edition>TEST</edition>"
               "<version>1.0.0</version><core>0</core></all></root>",
    "cluster.pol": "<root><cluster><log><xml><init>0</init></xml></log></cluster></root>",
    "log.pol": "<root><log><log><level>4</level><size>1000000</size></log></log></root>",
}


def prepare(s, slots, standins, exits=(), servers=None, hbto=conf.HBTO, extra=""):
    """moxpm's policy with `slots`, stand-ins in every daemon's place told `standins`, and
    a configuration naming `servers` (this one alone by default)."""
    for name, text in FOUNDATION.items():
        if not os.path.exists(s.path("etc/policy", name)):
            s.write(f"etc/policy/{name}", text)
    s.write("etc/policy/pm.pol", conf.pm_policy(slots, exits, extra))
    s.write("etc/policy/nm.pol", "<root><nm><type>nm</type><path>bin/moxnm</path></nm>"
            f"<cluster><heartbeat><timeout>{hbto}</timeout></heartbeat></cluster></root>")
    s.write("etc/mox.conf", conf.mox_conf(conf.servers(servers or [s.name])))
    s.standins(standins)


@pytest.fixture(scope="module")
def srv():
    with cluster([SERVER], networks=["ic1"]) as c:
        # Nothing that could act starts before the stand-ins are proven in place.
        c.check_standins(SERVER)
        yield Server(c, SERVER)


@pytest.fixture
def s(srv):
    yield srv
    srv.kill_all()


PROMPT = {"moxnm": {"notice": 1}, "moxrc": {"notice": 2}, "moxrm": {"notice": 3}}
THREE = [slot("nm"), slot("rc"), slot("rm")]


def test_start_in_slot_order_and_stop_rm_rc_nm(s):
    prepare(s, THREE, PROMPT)
    s.start_pm(wait_state=2)
    ev = s.standin_events()
    order = [(e[0], e[1]) for e in ev if e[1] in ("start", "ready")]
    assert order == [("moxnm", "start"), ("moxnm", "ready"), ("moxrc", "start"),
                     ("moxrc", "ready"), ("moxrm", "start"), ("moxrm", "ready")]
    assert s.run(["test", "-f", f"{INSTALL_PATH}/work/pm.lock"]).returncode == 0
    # A stop by command is answered through the command notice once it is done.
    assert s.pm_probe("post", "0x1000001", "all", "cl", "--wait", "60").returncode == 0
    assert s.standin_steps("notice") == ["moxrm", "moxrc", "moxnm"]
    wait_for(s.pm_gone, 15, what="moxpm ended")
    assert s.ipc_gone()
    assert s.run(["test", "-e", f"{INSTALL_PATH}/work/pm.lock"]).returncode != 0
    assert s.c.recorded_actions(SERVER) == []


@pytest.mark.timed
def test_readiness_late_or_never_delays_next_slot_by_its_wait(s):
    prepare(s, [slot("nm"), slot("rc", wait=2), slot("rm")],
            {"moxnm": {"notice": 1, "ready_ms": 800}, "moxrc": {"notice": 2, "ready_ms": -1},
             "moxrm": {"notice": 3}})
    s.start_pm(wait_state=2, timeout=20)
    ev = {(e[0], e[1]): int(e[3]) for e in s.standin_events()}
    assert ev[("moxrc", "start")] >= ev[("moxnm", "ready")]
    # The silent rc is waited for its full 2 seconds, then the start goes on. The stand-ins
    # stamp their lines after exec, which a loaded machine delays by a varying amount, so
    # the bound only separates a 2-second wait from a shorter one.
    assert ev[("moxrm", "start")] - ev[("moxrc", "start")] >= 1500
    assert s.pm_probe("post", "0x1000001", "all", "cl", "--wait", "60").returncode == 0
    assert s.standin_steps("notice") == ["moxrm", "moxrc", "moxnm"]


def test_initialization_error_stops_the_start(s):
    prepare(s, THREE, {"moxnm": {"notice": 1},
                       "moxrc": {"notice": 2, "ready_ms": -1, "exit_ms": 200, "exit_code": 3},
                       "moxrm": {"notice": 3}})
    r = s.run([PM])
    assert r.returncode == 12
    # Beside the failure, what the start checks say of the configuration: it names no key
    # and no protection against a split.
    told = r.stderr.splitlines(keepends=True)
    assert any(t.startswith("moxpm: the cluster runs without a key") for t in told), r.stderr
    assert "moxpm: moxrc did not start; see log/pm.log.cur and log/rc.log.cur\n" in told, \
        r.stderr
    wait_for(s.pm_gone, 30, what="moxpm ended after the initialization error")
    assert "moxrm" not in s.standin_steps("start")
    assert s.standin_steps("notice") == ["moxnm"]
    assert s.ipc_gone()


def test_unkeyed_start_with_a_lowered_port_setting_says_every_user_speaks_for_it(s):
    setting = "/proc/sys/net/ipv4/ip_unprivileged_port_start"
    prepare(s, THREE, {"moxnm": {"notice": 1},
                       "moxrc": {"notice": 2, "ready_ms": -1, "exit_ms": 200, "exit_code": 3},
                       "moxrm": {"notice": 3}})
    assert s.run(["sh", "-c", f"echo 1000 > {setting}"]).returncode == 0
    try:
        r = s.run([PM])
        wait_for(s.pm_gone, 30, what="moxpm ended after the initialization error")
    finally:
        s.run(["sh", "-c", f"echo 1024 > {setting}"])
    assert "moxpm: net.ipv4.ip_unprivileged_port_start is 1000 on this server" in r.stderr, \
        r.stderr
    log = s.run(["cat", f"{INSTALL_PATH}/log/pm.log.cur"]).stdout
    assert "ip_unprivileged_port_start is 1000" in log


@pytest.mark.parametrize("code,recorded", [("0x1000002", "shutdown -h now"),
                                           ("0x2000003", "shutdown -r now")])
def test_halt_and_reboot_reach_the_recorder_after_the_exit_commands(s, code, recorded):
    before = len(s.c.recorded_actions(SERVER))
    s.write("bin/testexit", "#!/bin/sh\necho \"exitcmd $1\" >> " + INSTALL_PATH +
            "/work/standin/exitcmd.log\n")
    os.chmod(s.path("bin/testexit"), 0o755)
    s.write("etc/policy/testexit.pol", "<root><testexit><path>bin/testexit one</path>"
            "</testexit></root>")
    prepare(s, THREE, PROMPT, exits=[("testexit", 1, "")])
    s.start_pm(wait_state=2)
    assert s.pm_probe("post", code, "all", "rc").returncode == 0
    wait_for(lambda: len(s.c.recorded_actions(SERVER)) > before, 30, what="final action")
    assert s.c.recorded_actions(SERVER)[before:] == [recorded]
    assert s.standin_steps("notice") == ["moxrm", "moxrc", "moxnm"]
    wait_for(lambda: os.path.exists(s.path("work/standin/exitcmd.log")), 5, what="exit command")
    with open(s.path("work/standin/exitcmd.log")) as f:
        assert f.read() == "exitcmd one\n"
    wait_for(s.pm_gone, 15)


def test_restart_recovery_then_halt_when_retries_are_used_up(s):
    before = len(s.c.recorded_actions(SERVER))
    prepare(s, [slot("nm"), slot("rc"), slot("rm", recover=4, retry=1)],
            {"moxnm": {"notice": 1}, "moxrc": {"notice": 2},
             "moxrm": {"notice": 3, "exit_ms": 300, "exit_code": 5}})
    # The rm stand-in dies a few hundred ms after readiness, so actstat 2 may be
    # over before a poll sees it: wait for the outcome instead.
    s.start_pm(wait_state=None)
    # Started twice (retry 1), then the halt goes through the whole sequence.
    wait_for(lambda: len(s.c.recorded_actions(SERVER)) > before, 40, what="halt")
    assert s.c.recorded_actions(SERVER)[before:] == ["shutdown -h now"]
    assert s.standin_steps("start").count("moxrm") == 2
    assert s.standin_steps("notice") == ["moxrc", "moxnm"]
    # Each error exit ran the error-log collection script.
    wait_for(lambda: os.path.exists(s.path("log/elog_pm.tar.gz")), 10, what="elog archive")


def test_kill9_of_pm_and_restart_adopts_exactly_one_process_per_slot(s):
    prepare(s, THREE, PROMPT)
    s.start_pm(wait_state=2)
    daemons = {d: s.pids(d) for d in ("moxnm", "moxrc", "moxrm")}
    assert all(len(p) == 1 for p in daemons.values())
    s.run(["kill", "-9", str(s.pids("moxpm")[0])])
    wait_for(s.pm_gone, 10)
    assert s.actstat() == 2
    s.start_pm(wait_state=2)
    assert {d: s.pids(d) for d in daemons} == daemons
    assert s.standin_steps("start").count("moxnm") == 1
    # The adopted daemons are stopped in order and the manager ends.
    assert s.pm_probe("post", "0x1000001", "all", "cl", "--wait", "60").returncode == 0
    assert s.standin_steps("notice") == ["moxrm", "moxrc", "moxnm"]
    wait_for(s.pm_gone, 15)
    assert s.ipc_gone()


def test_halt_a_daemon_asked_for_while_no_manager_ran_is_carried_out_by_the_next(s):
    before = len(s.c.recorded_actions(SERVER))
    prepare(s, THREE, PROMPT)
    s.start_pm(wait_state=2)
    s.run(["kill", "-9", str(s.pids("moxpm")[0])])
    wait_for(s.pm_gone, 10)
    # The node manager orders the halt (a partition resolved against this server); the
    # next manager empties the notices when it starts, the request stays in the segment.
    assert s.pm_probe("post", "0x2000002", "all", "nm").returncode == 0
    s.start_pm(wait_state=None)
    wait_for(lambda: len(s.c.recorded_actions(SERVER)) > before, 30, what="halt")
    assert s.c.recorded_actions(SERVER)[before:] == ["shutdown -h now"]
    assert s.standin_steps("notice") == ["moxrm", "moxrc", "moxnm"]
    assert s.standin_steps("start").count("moxnm") == 1
    wait_for(s.pm_gone, 15)


def test_kill9_during_stop_is_completed_by_the_next_instance(s):
    prepare(s, THREE, {"moxnm": {"notice": 1}, "moxrc": {"notice": 2, "stop_delay_ms": 4000},
                       "moxrm": {"notice": 3}})
    s.start_pm(wait_state=2)
    assert s.pm_probe("post", "0x2000001", "all", "rc").returncode == 0
    wait_for(lambda: "moxrc" in s.standin_steps("notice"), 10, what="rc notified")
    s.run(["kill", "-9", str(s.pids("moxpm")[0])])
    wait_for(s.pm_gone, 10)
    assert s.actstat() == 3
    s.start_pm(wait_state=None)
    wait_for(s.pm_gone, 30, what="the completing instance ended")
    assert s.standin_steps("notice") == ["moxrm", "moxrc", "moxnm"]
    assert s.standin_steps("exit") == ["moxrm", "moxrc", "moxnm"]
    assert s.ipc_gone()


def test_requests_not_carried_out_keep_the_cluster_running(s):
    prepare(s, THREE, {"moxnm": {"notice": 1}, "moxrc": {"notice": 2},
                       "moxrm": {"notice": 3, "ignore_notice": 1}})
    s.start_pm(wait_state=2)
    assert s.pm_probe("post", "0x2000001", "rm", "rc").returncode == 0
    wait_for(lambda: "moxrm" in s.standin_steps("notice"), 10, what="rm notified")
    # Not an action under way: a restarted manager would otherwise tear the cluster down.
    wait_for(lambda: s.actstat() == 2, 5, what="actstat back to 2")
    for code, type_ in (("0x2000006", "all"), ("0x2000001", "other")):
        assert s.pm_probe("post", code, type_, "rc").returncode == 0
        time.sleep(0.5)  # the request is taken within 100 ms; nothing may follow it
        assert s.actstat() == 2
    assert s.pids("moxpm") and s.pids("moxrc") and s.pids("moxnm")
    assert s.standin_steps("notice") == ["moxrm"]


def test_interrupted_state_without_a_valid_action_is_taken_over(s):
    prepare(s, THREE, PROMPT)
    s.start_pm(wait_state=2)
    daemons = {d: s.pids(d) for d in ("moxnm", "moxrc", "moxrm")}
    s.run(["kill", "-9", str(s.pids("moxpm")[0])])
    wait_for(s.pm_gone, 10)
    # A dead manager left "action under way" behind, but no valid request.
    assert s.pm_probe("setactstat", "3").returncode == 0
    s.run(["sh", "-c", f"{PROBE} post 0x2000006 all rc"])
    s.start_pm(wait_state=2)
    assert {d: s.pids(d) for d in daemons} == daemons
    assert s.standin_steps("notice") == []
    assert s.pm_probe("post", "0x1000001", "all", "cl", "--wait", "60").returncode == 0
    assert s.standin_steps("notice") == ["moxrm", "moxrc", "moxnm"]


@pytest.mark.parametrize("pattern,flags", [(7, ["-l", "-d", "-c"]), (0, [])])
def test_daemon_killed_by_a_signal_runs_the_error_log_script_and_its_recovery(s, pattern, flags):
    prepare(s, [slot("nm"), slot("rc"), slot("rm", recover=1)],
            {"moxnm": {"notice": 1}, "moxrc": {"notice": 2},
             "moxrm": {"notice": 3, "exit_ms": 200, "die_signal": 11}},
            extra="")
    s.write("etc/policy/pm.pol", open(s.path("etc/policy/pm.pol")).read().replace(
        "<pattern>1</pattern>", f"<pattern>{pattern}</pattern>").replace(
        "<path>bin/moxelog.sh</path>", "<path> bin/elogrec </path>"))
    s.write("bin/elogrec", "#!/bin/sh\necho \"${0##*/} $*\" >> " + INSTALL_PATH +
            "/work/standin/elog.log\n")
    os.chmod(s.path("bin/elogrec"), 0o755)
    # The rm stand-in dies a few hundred ms after readiness, so actstat 2 may be
    # over before a poll sees it: wait for the outcome instead.
    s.start_pm(wait_state=None)
    # Recovery 1 stops the cluster: the remaining daemons are notified in order.
    wait_for(s.pm_gone, 30, what="cluster stopped by the recovery")
    assert s.standin_steps("notice") == ["moxrc", "moxnm"]
    with open(s.path("work/standin/elog.log")) as f:
        assert f.read().splitlines() == [
            " ".join(["elogrec", "-t", "pm", "-o", f"{INSTALL_PATH}/log", "-r", "2", *flags])]


def test_manager_ending_during_an_error_log_collection_leaves_it_running(s):
    for name in ("elog.started", "elog.go", "elog.done"):
        if os.path.exists(s.path("work", name)):
            os.unlink(s.path("work", name))
    prepare(s, [slot("nm"), slot("rc"), slot("rm", recover=1)],
            {"moxnm": {"notice": 1}, "moxrc": {"notice": 2},
             "moxrm": {"notice": 3, "exit_ms": 200, "die_signal": 11}})
    s.write("etc/policy/pm.pol", open(s.path("etc/policy/pm.pol")).read().replace(
        "<path>bin/moxelog.sh</path>", "<path>bin/slowelog</path>"))
    s.write("bin/slowelog", held_script("elog", 60), 0o755)
    s.start_pm(wait_state=None)
    wait_for(lambda: os.path.exists(s.path("work/elog.started")), 30, what="collection started")
    # Recovery 1 stops the cluster, and the manager ends without waiting for the collection.
    wait_for(s.pm_gone, 30, what="cluster stopped by the recovery")
    assert not os.path.exists(s.path("work/elog.done"))
    s.write("work/elog.go", "")
    wait_for(lambda: os.path.exists(s.path("work/elog.done")), 15, what="collection ended")


def test_error_statuses(s):
    prepare(s, THREE, PROMPT)
    # Not root (foreground with --gdb, so the status is the manager's own).
    r = s.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", PM, "--gdb"])
    assert r.returncode == 5
    # A second instance.
    s.start_pm(wait_state=2)
    assert s.run([PM, "--GDB"]).returncode == 3
    assert len(s.pids("moxpm")) == 1
    s.kill_all()
    # This server is not in the configuration.
    prepare(s, THREE, PROMPT, servers=["other1", "other2"])
    assert s.run([PM, "--gdb"]).returncode == 21
    # The IPC objects cannot be created: the key directory is a plain file.
    prepare(s, THREE, PROMPT)
    s.run(["sh", "-c", f"rm -rf {INSTALL_PATH}/work/ipc && touch {INSTALL_PATH}/work/ipc"])
    try:
        assert s.run([PM, "--gdb"]).returncode == 12
        assert s.ipc_gone()
    finally:
        s.run(["rm", "-f", f"{INSTALL_PATH}/work/ipc"])
    # A slot whose program is missing.
    prepare(s, THREE, PROMPT)
    os.unlink(s.path("bin/moxrm"))
    assert s.run([PM, "--gdb"]).returncode == 16
    assert s.ipc_gone()


def test_control_daemon_stuck_in_a_stop_is_aborted_and_its_recovery_halts(s):
    before = len(s.c.recorded_actions(SERVER))
    # Heartbeat time-out 1 s, ratio 1: the control daemon is waited for 2 seconds.
    prepare(s, [slot("nm"), slot("rc", recover=2), slot("rm")],
            {"moxnm": {"notice": 1}, "moxrc": {"notice": 2, "ignore_notice": 1},
             "moxrm": {"notice": 3}}, hbto=1000)
    s.start_pm(wait_state=2)
    assert s.pm_probe("post", "0x1000001", "all", "cl", "--wait", "60").returncode == 0
    assert s.c.recorded_actions(SERVER)[before:] == ["shutdown -h now"]
    assert s.standin_steps("notice") == ["moxrm", "moxrc", "moxnm"]
    assert s.pids("moxrc") == []
    wait_for(s.pm_gone, 15)


def test_suspend_keeps_the_ipc_objects_and_resume_answers_the_command(s):
    prepare(s, THREE, PROMPT)
    s.start_pm(wait_state=2)
    assert s.pm_probe("post", "0x1000004", "all", "cl", "--wait", "60").returncode == 0
    wait_for(s.pm_gone, 15)
    assert not s.ipc_gone()
    assert s.actstat() == 4
    # A normal start refuses a suspended cluster and leaves it as it is.
    assert s.run([PM, "--gdb"]).returncode == 12
    assert not s.ipc_gone()
    # The resuming command writes its code; the starting manager answers it.
    assert s.pm_probe("set", "0x1000005").returncode == 0
    s.start_pm(wait_state=2)
    assert s.pm_probe("waitcmd", "10").returncode == 0
    assert s.standin_steps("start").count("moxnm") == 2
    assert s.pm_probe("post", "0x1000001", "all", "cl", "--wait", "60").returncode == 0
    wait_for(s.pm_gone, 15)
    assert s.ipc_gone()


@pytest.mark.parametrize("code,recorded", [("0x2000010", ["shutdown -r now"]),
                                           ("0x1000011", ["shutdown -h now"])])
def test_final_action_without_its_device_falls_back_to_the_os(s, code, recorded):
    # No BMC here: the final-action control fails and the manager's fallback reaches the
    # operating system (reboot after a power cycle, shutdown after an NMI).
    before = len(s.c.recorded_actions(SERVER))
    prepare(s, THREE, PROMPT)
    s.start_pm(wait_state=2)
    assert s.pm_probe("post", code, "all", "rc").returncode == 0
    wait_for(lambda: len(s.c.recorded_actions(SERVER)) > before, 30, what="fallback")
    assert s.standin_steps("notice") == ["moxrm", "moxrc", "moxnm"]
    assert s.c.recorded_actions(SERVER)[before:] == recorded
    wait_for(s.pm_gone, 15)


def cores_land_in_cwd():
    with open("/proc/sys/kernel/core_pattern") as f:
        pattern = f.read().strip()
    return bool(pattern) and not pattern.startswith("|") and "/" not in pattern


def test_core_dumps_of_a_daemon_and_of_the_halt_command_are_logged(s):
    if not cores_land_in_cwd():
        pytest.skip("the kernel's core pattern does not write cores to the working directory")
    before = len(s.c.recorded_actions(SERVER))
    prepare(s, [slot("nm"), slot("rc"), slot("rm", recover=2)],
            {"moxnm": {"notice": 1}, "moxrc": {"notice": 2},
             "moxrm": {"notice": 3, "exit_ms": 200, "die_signal": 6, "core": 1}})
    standin = f"{INSTALL_PATH}/work/standin"
    halt = f"cd {standin}/halt &amp;&amp; ulimit -c unlimited &amp;&amp; kill -ABRT $$"
    os.makedirs(s.path("work/standin/halt"))
    s.write("etc/policy/pm.pol", open(s.path("etc/policy/pm.pol")).read().replace(
        "<halt>exec /sbin/shutdown -h now</halt>", f"<halt>{halt}</halt>"))
    s.start_event()
    try:
        # The rm stand-in dies a few hundred ms after readiness, so actstat 2 may be
        # over before a poll sees it: wait for the outcome instead.
        s.start_pm(wait_state=None)
        # The rm stand-in aborts with a core; its recovery halts, and the halt command aborts
        # with a core too, so nothing reaches the recorder.
        wait_for(s.pm_gone, 30, what="moxpm ended after the halt")
        assert os.listdir(s.path("work/standin/halt"))
        assert any(n.startswith("core") for n in os.listdir(s.path("work/standin")))
        wait_for(lambda: "CORE DUMP: cmd(" in s.log("pm"), 10, what="halt command core logged")
        text = s.log("pm")
        assert "rm process abnormal exit(stat:0x00000086" in text
        assert "SIGNAL: rm process(sig=6)" in text
        assert "CORE DUMP: rm process" in text
        assert f"CORE DUMP: cmd(cd {standin}/halt" in text
        assert s.c.recorded_actions(SERVER)[before:] == []
    finally:
        for pid in s.pids("moxevent"):
            s.run(["kill", "-9", str(pid)])
