"""The daemon keeper moxmonp inside a simulated server, keeping a compiled stand-in under
the event daemon's name: readiness relayed to the launcher, a killed daemon replaced, a
clean stop on SIGUSR2, retries of a daemon that never becomes ready, the recovery
commands, and the command-line and permission errors."""

import os
import shutil
import signal

import pytest

from mox_harness import INSTALL_PATH, cluster, conf, wait_for
from mox_harness.world import STANDIN, Server, held_script

SERVER = "s1"
MONP = f"{INSTALL_PATH}/bin/moxmonp"
KEEP = [MONP, "--event", "-a", "2", "-r", "0", "-w", "5"]

FOUNDATION = {
    "all.pol": f"<root><all><path>{INSTALL_PATH}</path><edition>TEST</edition>"
               "<version>1.0.0</version><core>0</core></all></root>",
    "cluster.pol": "<root><cluster><log><xml><init>0</init></xml></log></cluster></root>",
    "log.pol": "<root><log><log><level>4</level><size>1000000</size></log></log></root>",
}
RECORDER = "#!/bin/sh\necho \"${0##*/} $*\" >> " + INSTALL_PATH + "/work/standin/commands.log\nexit ${FAIL:-0}\n"


def prepare(s, standin, down_fails=False, elog="bin/moxelog.sh"):
    """moxmonp's policies (`elog` its error-log collection script), the stand-in as the kept
    event daemon, recorders as moxcl and moxdown (failing with `down_fails`), and the
    manager's lock files."""
    for name, text in FOUNDATION.items():
        if not os.path.exists(s.path("etc/policy", name)):
            s.write(f"etc/policy/{name}", text)
    s.write("etc/mox.conf", conf.mox_conf(f'<server name="{s.name}"/>'))
    s.write("etc/policy/pm.pol", f"<root><pm><lockf>{INSTALL_PATH}/work/pm.lock</lockf>"
            "</pm></root>")
    s.write("etc/policy/monp.pol", "<root><monp><type>monp</type><path>bin/moxmonp</path>"
            f"<log><level>4</level><size>1000000</size></log><elog><path>{elog}"
            "</path><arcpath>log</arcpath><rotate>2</rotate><pattern>1</pattern></elog>"
            "<init><timeout>10</timeout></init></monp></root>")
    s.standins({"moxevent": standin}, daemons=("moxevent",))
    s.write("bin/moxcl", RECORDER, 0o755)
    s.write("bin/moxdown", RECORDER.replace("${FAIL:-0}", "1" if down_fails else "0"), 0o755)
    for lock in ("work/pm.lock", "work/pm.lock_evt"):
        s.write(lock, "")


def recorded_commands(s):
    return s.read("work/standin/commands.log").splitlines()


def send(s, pid, sig):
    s.run(["kill", f"-{sig.name[3:]}", str(pid)])


@pytest.fixture(scope="module")
def srv():
    with cluster([SERVER], networks=["ic1"]) as c:
        c.check_standins(SERVER)
        yield Server(c, SERVER)


@pytest.fixture
def s(srv):
    yield srv
    srv.kill_programs(("moxmonp", "moxevent"))


def test_ready_relayed_then_sigusr2_stops_cleanly(s):
    prepare(s, {"ready_ms": 300})
    assert s.run(KEEP).returncode == 0
    # The launcher returned only after the kept daemon signalled readiness.
    assert len(s.standin_steps("ready")) == 1
    keeper = s.pids("moxmonp")
    assert len(keeper) == 1 and len(s.pids("moxevent")) == 1
    send(s, keeper[0], signal.SIGUSR2)
    wait_for(lambda: not s.pids("moxmonp"), 15, what="keeper ended")
    assert len(s.standin_steps("usr1")) == 1
    assert len(s.standin_steps("start")) == 1
    assert not os.path.exists(s.path("work/pm.lock_evt"))
    assert os.path.exists(s.path("work/pm.lock"))


def test_killed_daemon_is_replaced_and_its_logs_collected(s):
    prepare(s, {"ready_ms": 0})
    assert s.run(KEEP).returncode == 0
    first = s.pids("moxevent")
    assert len(first) == 1
    s.run(["kill", "-9", str(first[0])])
    wait_for(lambda: s.pids("moxevent") and s.pids("moxevent") != first, 15,
             what="a new daemon")
    assert len(s.pids("moxevent")) == 1
    wait_for(lambda: os.path.exists(s.path("log/elog_monp-event.tar.gz")), 15,
             what="error-log archive")


def test_keeper_stopped_during_a_collection_ends_at_once_and_the_collection_runs_on(s):
    for name in ("elog.started", "elog.go", "elog.done"):
        if os.path.exists(s.path("work", name)):
            os.unlink(s.path("work", name))
    prepare(s, {"ready_ms": 0}, elog="bin/slowelog.sh")
    s.write("bin/slowelog.sh", held_script("elog", 30), 0o755)
    assert s.run(KEEP).returncode == 0
    first = s.pids("moxevent")
    s.run(["kill", "-9", str(first[0])])
    wait_for(lambda: os.path.exists(s.path("work/elog.started")), 15, what="collection started")
    wait_for(lambda: s.pids("moxevent") and s.pids("moxevent") != first, 15,
             what="a new daemon")
    send(s, s.pids("moxmonp")[0], signal.SIGUSR2)
    # Well before the collection's own end: the keeper does not wait for it.
    wait_for(lambda: not s.pids("moxmonp"), 15, what="keeper ended")
    assert not os.path.exists(s.path("work/elog.done"))
    s.write("work/elog.go", "")
    wait_for(lambda: os.path.exists(s.path("work/elog.done")), 15, what="collection ended")


def test_daemon_never_ready_is_started_four_times(s):
    prepare(s, {"ready_ms": -1, "exit_ms": 0, "exit_code": 7})
    # The launcher learns of the keeper's end, well before its own 10 s, and says it.
    r = s.run(KEEP)
    assert (r.stdout, r.returncode) == ("", 4)
    assert r.stderr == ("moxmonp: --event: moxevent did not start (its last end: status 7); the "
                        "keeper ended with 4, see log/monp.log.cur and the daemon's log\n")
    assert len(s.standin_steps("start")) == 4
    wait_for(lambda: not s.pids("moxmonp"), 10)


@pytest.mark.parametrize("action,down_fails,commands,recorded", [
    ("3", False, ["moxcl -t --type monp --nochk"], []),
    ("4", False, ["moxdown --type monp --nochk"], []),
    ("5", True, ["moxdown -r --type monp --nochk"], ["shutdown -r now"]),
])
def test_recovery_runs_the_cluster_commands(s, action, down_fails, commands, recorded):
    before = len(s.c.recorded_actions(SERVER))
    prepare(s, {"ready_ms": 0, "exit_ms": 200, "exit_code": 1}, down_fails=down_fails)
    assert s.run([MONP, "--event", "-a", action, "-r", "0", "-w", "5"]).returncode == 0
    wait_for(lambda: not s.pids("moxmonp"), 15, what="keeper ended after recovery")
    assert recorded_commands(s) == commands
    assert s.c.recorded_actions(SERVER)[before:] == recorded


def test_command_line_and_permission_errors(s):
    prepare(s, {"ready_ms": 0})
    cases = [
        ([MONP], 2, "invalid parameter."),
        ([MONP, "--event", "-a", "9", "-r", "0", "-w", "0"], 2, "invalid parameter."),
        ([MONP, "--event", "-a", "2", "-r", "-1", "-w", "0"], 2, "invalid parameter."),
        ([MONP, "--event", "-A", "2", "-R", "0", "-w", "0", "-x"], 2, "invalid parameter."),
        ([MONP, "--nosuchtype", "-a", "2", "-r", "0", "-w", "0"], 1, "monp_getconfig() failed."),
        (["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", *KEEP], 1,
         "permission denied."),
    ]
    for argv, status, message in cases:
        r = s.run(argv)
        assert (r.returncode, message in r.stderr) == (status, True), (argv, r.stderr)
    assert not s.pids("moxmonp") and not s.pids("moxevent")


def cores_land_in_cwd():
    with open("/proc/sys/kernel/core_pattern") as f:
        pattern = f.read().strip()
    return bool(pattern) and not pattern.startswith("|") and "/" not in pattern


@pytest.fixture
def md(s):
    """The stand-in kept as the mirror agent, with the real event daemon collecting the
    keeper's log lines in log/monp.log.cur."""
    def setup(standin):
        prepare(s, {})
        shutil.copy(STANDIN, s.path("bin/moxmdagent"))
        s.write("etc/policy/mdagent.pol",
                "<root><mdagent><type>mdagent</type><path>bin/moxmdagent</path></mdagent></root>")
        s.write("work/standin/moxmdagent", "".join(f"{k}={v}\n" for k, v in standin.items()))
        shutil.copy(os.path.join(os.environ["MOX_STAGE"], "bin", "moxevent"),
                    s.path("bin/moxevent"))
        if os.path.exists(s.path("tmp/sockevent")):
            os.unlink(s.path("tmp/sockevent"))  # left by a killed instance
        s.c.start(SERVER, [f"{INSTALL_PATH}/bin/moxevent"])
        wait_for(lambda: os.path.exists(s.path("tmp/sockevent")), 10, what="moxevent socket")
    yield setup
    for pid in s.pids("moxmdagent"):
        s.run(["kill", "-9", str(pid)])


def monp_log(s):
    try:
        with open(s.path("log/monp.log.cur"), errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def keep_md(s, action, restarts):
    return s.run([MONP, "--mdagent", "-a", action, "-r", restarts, "-w", "5"])


def test_stopped_daemon_counts_as_ended_and_is_replaced(s, md):
    md({"ready_ms": 0, "exit_ms": 200, "die_signal": int(signal.SIGSTOP)})
    # Restart limit 1: the stopped daemon is replaced once, then the keeper ends.
    assert keep_md(s, "2", "1").returncode == 0
    wait_for(lambda: not s.pids("moxmonp"), 20, what="keeper ended")
    assert len(s.standin_steps("start")) == 2
    # No stopped daemon is left behind to block a later start.
    assert not s.pids("moxmdagent")
    wait_for(lambda: monp_log(s).count("process exited for stop signal.") == 2, 10,
             what="stop status logged")
    assert "recovery reached maximum. (type=mdagent time=2 max=1)" in monp_log(s)


def test_daemon_dumping_core_has_status_102(s, md):
    if not cores_land_in_cwd():
        pytest.skip("the kernel's core pattern does not write cores to the working directory")
    md({"ready_ms": 0, "exit_ms": 200, "die_signal": int(signal.SIGABRT), "core": 1})
    assert keep_md(s, "1", "0").returncode == 0
    wait_for(lambda: not s.pids("moxmonp"), 20, what="keeper ended")
    assert any(n.startswith("core") for n in os.listdir(s.path("work/standin")))
    wait_for(lambda: "recovery is none." in monp_log(s), 10, what="recovery logged")
    text = monp_log(s)
    assert "process exited for core was outed. (type=mdagent" in text
    assert "stat=102 path=" in text


def test_mirror_agent_marker_is_made_on_readiness_and_renewed_per_keeper(s, md):
    marker = s.path("work/init.d/init_md")
    shutil.rmtree(s.path("work/init.d"), ignore_errors=True)
    md({"ready_ms": 300})
    for stale in (None, "from an earlier keeper\n"):
        if stale is not None:
            s.write("work/init.d/init_md", stale)
        assert keep_md(s, "2", "0").returncode == 0
        wait_for(lambda: os.path.exists(marker) and os.path.getsize(marker) == 0, 10,
                 what="fresh marker file")
        assert os.stat(s.path("work/init.d")).st_mode & 0o777 == 0o744
        send(s, s.pids("moxmonp")[0], signal.SIGUSR2)
        wait_for(lambda: not s.pids("moxmonp"), 15, what="keeper ended")
        # The marker stays for outside scripts after the agent ended.
        assert os.path.exists(marker)
