"""moxbmcw in a simulated server, started as the resource monitor starts it ("--monitor -n
NAME" after process id 0 and result 100). No simulated server has an IPMI device: the test
build (the same program with the stand-in BMC behind the BMC library's device interface)
is installed as bin/moxbmcw and told by work/bmc-standin how the BMC answers. The result,
description, process id and aliveness value are read from the monitor's row."""

import os
import shutil
import time

import pytest

from mox_harness import INSTALL_PATH, cluster, conf, scaled, wait_for
from mox_harness.world import TESTBIN, Server, log_times

RCPROBE = os.path.join(TESTBIN, "rcprobe")
BMCW = f"{INSTALL_PATH}/bin/moxbmcw"
S = "s1"
MON = "bmcw1"

os.environ["ASAN_OPTIONS"] = ":".join(
    filter(None, [os.environ.get("ASAN_OPTIONS"), f"log_path={INSTALL_PATH}/work/asan"]))


def mox_conf(timeout=2, retry=0):
    return conf.mox_conf(
        conf.cluster(name="c"), conf.servers([S]),
        conf.monitors(f'<bmcw name="{MON}"><polling><interval>1</interval>'
                      f"<timeout>{timeout}</timeout><reconfirmation>{retry}</reconfirmation>"
                      "</polling></bmcw>", ("bmcw",)))


@pytest.fixture(scope="module")
def w():
    with cluster([S], networks=["ic1"]) as c:
        c.check_standins(S)
        s = Server(c, S)
        shutil.copy(os.path.join(TESTBIN, "moxbmcw-standin"), s.path("bin", "moxbmcw"))
        s.write("etc/mox.conf", mox_conf())
        s.start_event()
        for argv in (["rm-grp", "g0", "-"], ["mon", "bmcw", MON, "1"], ["cm-action", "0"]):
            assert s.run([RCPROBE, *argv]).returncode == 0, argv
        yield s
        assert not asan_reports(s)


def asan_reports(s):
    return [n for n in os.listdir(s.path("work")) if n.startswith("asan")]


@pytest.fixture
def fresh(w):
    bmc(w, "answer 00 01")
    w.write("etc/mox.conf", mox_conf())
    w.clear_logs("bmcw")
    yield w
    for pid in w.pids("moxbmcw"):
        stop(w, pid)


def bmc(s, line):
    s.write("work/bmc-standin", line + "\n")


def row(s, name=MON):
    out = s.run([RCPROBE, "mon-show", "bmcw", name]).stdout.rstrip("\n")
    head, descript = out.split(" descript=", 1)
    fields = dict(f.split("=", 1) for f in head.split(" "))
    fields["descript"] = descript
    return fields


def launch(s, *args):
    assert s.run([RCPROBE, "mon-preset", "bmcw", MON]).returncode == 0
    return s.run([BMCW, *(args or ("--monitor", "-n", MON))], timeout=60).returncode


def start(s):
    assert launch(s) == 0
    pid = int(row(s)["monpid"])
    assert pid > 0 and pid in s.pids("moxbmcw")
    return pid


def stop(s, pid):
    s.c.exec(S, ["kill", "-USR1", str(pid)])
    wait_for(lambda: pid not in s.pids("moxbmcw"), 10, what="moxbmcw ended")


def alive_changes(s):
    first = row(s)["alive"]
    wait_for(lambda: row(s)["alive"] != first, 10, what="a new aliveness value")


def test_answers_and_a_refusal_while_running(fresh):
    s = fresh
    pid = start(s)
    wait_for(lambda: row(s)["monret"] == "0", 20, what="result 0")
    assert row(s)["descript"] == "Success."
    alive_changes(s)
    bmc(s, "answer c1")
    wait_for(lambda: row(s)["monret"] == "32", 20, what="result 32")
    assert row(s)["descript"] == "BMC access denied."
    # Every non-zero result ends monitoring; the daemon waits for its stop signal.
    wait_for(lambda: "detected an error. waiting term signal..." in s.log("bmcw"), 10,
             what="the error stop")
    alive_changes(s)
    stop(s, pid)
    assert "end-(ret=0x00000000)" in s.log("bmcw").split("waiting term signal")[-1]


@pytest.mark.parametrize("line,descr", [
    ("answer c1", "Not supported platform. (code=0xC1)"),
    ("fail-send", "BMC access denied."),
])
def test_start_refused_by_the_bmc(fresh, line, descr):
    s = fresh
    bmc(s, line)
    launch(s)
    wait_for(lambda: row(s)["monret"] == "1", 20, what="the start-up result")
    assert row(s)["descript"] == descr
    wait_for(lambda: not s.pids("moxbmcw"), 10, what="the daemon ended")
    assert "bmcw_init() failed." in s.log("bmcw")


def test_command_lines(fresh):
    s = fresh
    assert launch(s, "-n", MON) == 1
    assert "invalid option. must be specified --monitor." in s.log("bmcw")
    assert launch(s, "--monitor", "-n", "m" * 32) == 1
    assert "invalid option. specified monname is too long." in s.log("bmcw")
    assert launch(s, "--monitor", "-n") == 1
    assert "invalid option. must be specified monname." in s.log("bmcw")
    assert launch(s, "--monitor", "-n", MON, "-r") == 1
    assert not s.pids("moxbmcw")


def test_a_hanging_bmc_times_out_after_the_reconfirmation(fresh):
    s = fresh
    s.write("etc/mox.conf", mox_conf(timeout=2, retry=1))
    pid = start(s)
    wait_for(lambda: row(s)["monret"] == "0", 20, what="result 0")
    bmc(s, "hang")
    wait_for(lambda: "transit to retry mode." in s.log("bmcw"), 20, what="the first failure")
    assert (row(s)["monret"], row(s)["descript"]) == ("0", "Success.")
    wait_for(lambda: row(s)["monret"] == "200", 20, what="result 200")
    assert row(s)["descript"] == "Timeout."
    assert s.log("bmcw").count("monitor timeout. (tout=2 ratio=1)") == 2
    alive_changes(s)
    # The woken workers ended quietly: no failed request of theirs was logged.
    assert "bmc_GetKestraVionCapability() failed." not in s.log("bmcw")
    stop(s, pid)
    assert not asan_reports(s)


def test_a_name_the_daemon_cannot_register_under(fresh):
    s = fresh
    # A row of that name but of another type: the daemon's registration fails while the
    # launcher, reading by name alone, keeps seeing process id 0.
    assert s.run([RCPROBE, "mon", "genw", "other1", "1"]).returncode == 0
    assert s.run([BMCW, "--monitor", "-n", "other1"], timeout=60).returncode == 1
    log = s.log("bmcw")
    assert "wait child-start timeout" in log and "kill(" in log
    assert not s.pids("moxbmcw")


def test_timed_launcher_and_stop_signal(fresh):
    s = fresh
    t0 = time.monotonic()
    pid = start(s)
    assert time.monotonic() - t0 < scaled(2)
    wait_for(lambda: row(s)["monret"] == "0", 20, what="result 0")
    s.c.exec(S, ["kill", "-USR1", str(pid)], check=True)
    wait_for(lambda: pid not in s.pids("moxbmcw"), 10, what="moxbmcw ended")
    # From the signal's arrival to the daemon's last line, by the daemon's own clock.
    log = s.log("bmcw")
    received = log_times(log, "recv term signal.")[-1]
    ended = log_times(log, "end-(ret=0x00000000)")[-1]
    assert ended - received < scaled(1), (received, ended)
