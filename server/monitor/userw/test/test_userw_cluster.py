"""moxuserw with the method that only measures, in simulated servers with the installed
policies: run by hand (the option table, the refusals, the real-time policy), under the real
resource monitor and process manager (a stopped monitor's slow cycle, a ratio change, the
stop signal and the description it leaves, a refused method not started again), and in halt
mode on the second server (switched off by the cluster, SIGTERM ignored, SIGUSR1 ends it)."""

import os
import sys
import time

import pytest

from mox_harness import INSTALL_PATH, cluster, conf, wait_for
from mox_harness.world import Server

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "process", "rm", "test"))
from rmworld import current_run, kill_mon, mon_row, prepare_mon, start_mon, tmon  # noqa: E402

USERW = f"{INSTALL_PATH}/bin/moxuserw"


def userw(name, method="none", schedule=0, interval=1, timeout=5):
    params = (f"<parameters><method>{method}</method><usehb>0</usehb>"
              f"<sched><schedule>{schedule}</schedule><priority>1</priority></sched></parameters>")
    return tmon(name, interval=interval, timeout=timeout, type_="userw", extra=params)


# Every trace line of the monitor, so that the cases can read its level-8 lines too.
LOG8 = "<userw><log><level>8</level></log></userw><haltp><log><level>8</level></log></haltp>"


def configure(s, monitors, cluster_extra="<haltp>0</haltp>"):
    prepare_mon(s, monitors, cluster_extra=cluster_extra, types=("tmon", "userw"))
    text = s.read("etc/mox.conf")
    s.write("etc/mox.conf", text.replace("</root>", LOG8 + "</root>"))
    s.clear_logs("userw", "haltp")


def descript(s, name):
    """The monitor's description, which may hold blanks (the row's last field)."""
    for line in s.pm_probe("monitors").stdout.splitlines():
        if line.startswith(f"name={name} "):
            return line.split(" descript=", 1)[1]
    return None


@pytest.fixture(scope="module")
def world():
    with cluster(["s1", "s2"], networks=["ic1"]) as c:
        for name in ("s1", "s2"):
            c.check_standins(name)
        s1, s2 = Server(c, "s1"), Server(c, "s2")
        configure(s1, [])
        halt_conf(s2)
        s1.start_event()
        s2.start_event()
        yield s1, s2
        kill_mon(s1)


def test_options_and_refusals_by_hand(world):
    s, _ = world
    configure(s, [userw("uh", schedule=1), userw("ubad", method="Softdog")])
    cases = [
        ([], "Invalid option. (argc=1)"),
        (["--bogus"], "Invalid option. (argv[1]: --bogus)"),
        (["--monitor"], "Invalid option."),
        (["--monitor", "-n"], "Invalid option. (-n ?)"),
        (["--monitor", "-n", "-x"], "Invalid option. (-n ?)"),
        (["--monitor", "-n", "x" * 32], "Invalid option. (-n ?)"),
        (["--monitor", "-n", "ubad"], "Method is invalid."),
        (["--halt"], "not use haltp configuration. (haltp=0)"),
    ]
    for args, line in cases:
        r = s.c.exec("s1", [USERW] + args)
        assert r.returncode == 1, (args, r.stdout, r.stderr)
        logs = s.log("userw") + s.log("haltp")
        assert line in logs, (args, logs[-2000:])
    r = s.c.exec("s1", ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                        USERW, "--monitor", "-n", "uh"])
    assert r.returncode == 1, r.stdout + r.stderr

    # Upper-case option words, an unknown word logged and skipped, the real-time policy.
    job = s.c.start("s1", [USERW, "--MONITOR", "-N", "uh", "-x"])
    wait_for(lambda: "rscname: uh" in s.log("userw"), 20, what="uh started")
    assert "Invalid option. (argv[i]: -x)" in s.log("userw")
    wait_for(lambda: "Maxprogress time: " in s.log("userw"), 20, what="a first cycle")
    pid = s.pids("moxuserw")[0]
    chrt = s.run(["chrt", "-p", str(pid)]).stdout
    assert "SCHED_FIFO" in chrt and "priority: 1" in chrt, chrt
    s.run(["kill", "-USR1", str(pid)])
    assert job.wait(20) == 0
    assert "Receive signal." in s.log("userw") and "return(0)" in s.log("userw")


def test_none_under_the_resource_monitor(world):
    s, _ = world
    configure(s, [userw("u1"), userw("ubad", method="Softdog")])
    start_mon(s)
    wait_for(lambda: mon_row(s, "u1")["monpid"] != "0", 30, what="u1 started")
    wait_for(lambda: mon_row(s, "ubad")["status"] == "3", 30, what="ubad refused")
    assert descript(s, "ubad") == "Option was invalid."
    pid = int(mon_row(s, "u1")["monpid"])
    wait_for(lambda: "timeout: 5, Progress time: " in s.log("userw"), 20, what="a normal cycle")
    assert "Reached 80 percent of the timeout." not in s.log("userw")
    assert "SCHED_OTHER" in s.run(["chrt", "-p", str(pid)]).stdout

    # Stopped for longer than 80 percent of the time-out: the cycle it was in is slow.
    s.run(["kill", "-STOP", str(pid)])
    time.sleep(5)  # the stall itself, not a wait for something
    s.run(["kill", "-CONT", str(pid)])
    wait_for(lambda: "Reached 80 percent of the timeout." in s.log("userw"), 20, what="slow cycle")
    log = s.log("userw")
    slow = log.split("Reached 80 percent of the timeout.")[1]
    seconds = int(slow.split("timeout: 5, Progress time: ")[1].split()[0])
    assert seconds >= 5, slow[:400]

    # A ratio change recomputes the time-out at the next wait step.
    assert s.pm_probe("ratio", "2").returncode == 0
    try:
        wait_for(lambda: "ratio: 2, timeout: 10" in s.log("userw"), 20, what="ratio step")
    finally:
        s.pm_probe("ratio", "1")

    s.run(["kill", "-USR1", str(pid)])
    wait_for(lambda: "userw exit abnormally. (rsc=u1 stat=0x00000000)" in current_run(s), 20,
             what="exit 0 seen by moxrm")
    assert descript(s, "u1") == "Success."
    wait_for(lambda: mon_row(s, "u1")["monpid"] not in ("0", str(pid)), 20, what="u1 again")
    assert mon_row(s, "ubad")["status"] == "3"
    s.stop_cluster()


def halt_conf(s):
    s.write("etc/mox.conf", conf.mox_conf(
        conf.cluster(api_port=29001, api_timeout=10, trns_port=29002, extra="<haltp>1</haltp>"),
        conf.servers(["s1", "s2"], lambda n: [(0, f"198.18.1.{n[1:]}/24", None)]),
        "<haltp><method>none</method><usehb>0</usehb><timeout>7</timeout><term>0</term>"
        "<sched><schedule>0</schedule></sched><log><level>8</level></log></haltp>"))


def test_halt_mode_waits_for_the_stop_signal(world):
    _, s = world
    job = s.c.start("s2", [USERW, "--halt"])
    wait_for(lambda: "ignore signal(SIGTERM)" in s.log("haltp"), 20, what="armed")
    log = s.log("haltp")
    assert "Watch shutdown stall. Starting..." in log and "ratio: 1, timeout: 7" in log
    pid = s.pids("moxuserw")[0]
    s.run(["kill", "-TERM", str(pid)])
    s.run(["kill", "-USR1", str(pid)])
    assert job.wait(20) == 0
    log = s.log("haltp")
    # SIGTERM came first and ended nothing: the one stop is SIGUSR1's.
    assert log.count("Receive signal.") == 1 and "return(0)" in log
