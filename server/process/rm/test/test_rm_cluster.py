"""The resource monitor moxrm in the rm slot of the real process manager inside a simulated
server (the nm and rc slots keep the stand-in): start-up and the monitor rows, restarts
that remove and keep rows, the boot wait, stops posted to the manager, and the exits an
administrator meets when starting it by hand."""

import os
import re
import shutil
import sys
import time

import pytest

from mox_harness import INSTALL_PATH, cluster, wait_for

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "pm", "test"))
from test_pm_cluster import Server, slot, start_event_daemon  # noqa: E402

SERVER = "s1"
RM = f"{INSTALL_PATH}/bin/moxrm"
NM_DECISION = 7


def monitor(name, servers=()):
    srv = "".join(f'<servers name="{i}"><name>{s}</name></servers>' for i, s in enumerate(servers, 1))
    return (f'<genw name="{name}"><polling><timing>0</timing><interval>30</interval>'
            f"<timeout>60</timeout><reconfirmation>1</reconfirmation>{srv}</polling>"
            "<relation><type>cls</type><name></name></relation><emergency><action>1</action>"
            "<threshold><script>0</script><restart>0</restart><fo>0</fo></threshold></emergency>"
            "<target></target></genw>")


class RmServer(Server):
    def prepare_rm(self, monitors, bootwait=0, **rm_slot):
        self.prepare([slot("nm"), slot("rc"), slot("rm", **rm_slot)],
                     {"moxnm": {"notice": 1}, "moxrc": {"notice": 2}})
        shutil.copy(os.path.join(os.environ["MOX_STAGE"], "bin", "moxrm"), self.path("bin", "moxrm"))
        shutil.copy(os.path.join(os.environ["MOX_STAGE"], "etc", "policy", "nm.pol"),
                    self.path("etc", "policy", "nm.pol"))
        self.write("etc/policy/monitor/genw.pol",
                   "<root><genw><cpbin></cpbin></genw>"
                   "<monitor><genw><way><stop>0</stop></way></genw></monitor></root>")
        self.write_conf(monitors, bootwait)

    def write_conf(self, monitors, bootwait=0):
        servers = "".join(f'<server name="s{i}"><priority>{i - 1}</priority><device id="0">'
                          f"<info>198.18.1.{i}</info></device></server>" for i in (1, 2))
        self.write("etc/mox.conf",
                   f"<root><cluster><bootwait>{bootwait}</bootwait>"
                   "<heartbeat><timeout>2000</timeout></heartbeat>"
                   "<api><port>29001</port><timeout>600</timeout></api><trns><port>29002</port></trns>"
                   "</cluster>" + servers +
                   '<monitor><types name="genw"/>' + "".join(monitors) + "</monitor></root>")

    def rows(self):
        r = self.probe("monitors")
        assert r.returncode == 0, r.stderr
        return [dict(f.split("=", 1) for f in line.split(" ") if "=" in f)
                for line in r.stdout.splitlines()]

    def log(self):
        try:
            with open(self.path("log/rm.log.cur"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def stop_pm(self):
        self.probe("post", "0x1000001", "all", "cl")
        wait_for(self.pm_gone, 30, what="moxpm ended")


# Sanitizer reports of the daemons started in the servers land in their work directory.
os.environ["ASAN_OPTIONS"] = ":".join(
    filter(None, [os.environ.get("ASAN_OPTIONS"), f"log_path={INSTALL_PATH}/work/asan"]))


def sanitizer_reports(s):
    return [n for n in os.listdir(s.path("work")) if n.startswith("asan")]


@pytest.fixture(scope="module")
def s():
    with cluster([SERVER], networks=["ic1"]) as c:
        c.check_standins(SERVER)
        server = RmServer(c, SERVER)
        server.prepare_rm([])
        start_event_daemon(server)
        yield server
        server.kill_all()


@pytest.fixture(autouse=True)
def clean(s):
    yield
    print("moxrm log, latest start:", current_run(s)[-4000:])  # shown when a test fails
    s.kill_all()


def rm_pid(s):
    pids = s.pids("moxrm")
    return pids[0] if pids else None


def current_run(s):
    """The log lines of the latest moxrm start."""
    return s.log().split("start Resource Monitor")[-1]


def names(rows):
    return [r["name"] for r in rows]


def start_decided(s):
    """moxpm with moxrm, whose boot wait is ended by the node manager's decision."""
    s.start_pm()
    assert s.probe("sem-post", str(NM_DECISION)).returncode == 0
    wait_for(lambda: "NM decision OK!" in current_run(s), 20, what="decision")


def restart_rm(s):
    """Ends moxrm; moxpm restarts its slot while the cluster runs."""
    old = rm_pid(s)
    starts = s.log().count("start Resource Monitor")
    s.run(["kill", "-TERM", str(old)])
    wait_for(lambda: s.log().count("start Resource Monitor") > starts, 20, what="moxrm restarted")
    wait_for(lambda: "NM decision OK!" in current_run(s), 20, what="restarted decision")


def test_rows_of_three_monitors_and_restarts_that_remove_and_keep_order(s):
    s.prepare_rm([monitor("x"), monitor("m1"), monitor("m2", servers=["s2"]), monitor("m3")],
                 recover=4, retry=5)
    start_decided(s)
    rows = s.rows()
    assert names(rows) == ["x", "m1", "m2", "m3"]
    # The local monitors may already run by now; another server's monitor keeps its initial row.
    m2 = next(r for r in rows if r["name"] == "m2")
    assert m2["status"] == "2" and m2["instruct"] == "0x8000"
    assert current_run(s).count("monitor added.") == 4
    assert "monitor added. (genw:m2)" in current_run(s)  # another server's monitor too
    assert s.actstat() == 2  # moxpm went on after the readiness signal

    # Restart without m1: its row goes, the others keep their order and are not added again.
    s.write_conf([monitor("x"), monitor("m2", servers=["s2"]), monitor("m3")])
    restart_rm(s)
    assert "m1 removed." in current_run(s)
    assert "monitor added." not in current_run(s)
    assert names(s.rows()) == ["x", "m2", "m3"]
    # Once more: a one-character name first neither duplicates later rows nor keeps stale ones.
    restart_rm(s)
    assert names(s.rows()) == ["x", "m2", "m3"]
    assert "monitor added." not in current_run(s) and "removed." not in current_run(s)
    s.stop_pm()


@pytest.mark.timed
def test_cluster_stop_reaches_moxrm_and_other_types_are_ignored(s):
    s.prepare_rm([monitor("m1")])
    start_decided(s)
    pid = rm_pid(s)
    wait_for(lambda: (s.probe("health", "rm").stdout.strip() or "0") != "0", 10, what="health stamp")
    # Type "nm" never reaches moxrm; type "rm" does and is logged, then ignored.
    assert s.probe("post", "0x1000001", "nm", "cl").returncode == 0
    assert s.probe("post", "0x1000001", "rm", "cl").returncode == 0
    wait_for(lambda: "request ignored, unknown type. (req=0x1000001 type=rm" in current_run(s), 10)
    assert "type=nm" not in current_run(s)
    assert rm_pid(s) == pid
    start = time.monotonic()
    assert s.probe("post", "0x1000001", "all", "cl").returncode == 0
    wait_for(lambda: rm_pid(s) is None, 10, what="moxrm ended")
    assert time.monotonic() - start < 5
    text = current_run(s)
    assert "<<< cluster stop. (type=all rsc=cl) >>>" in text
    assert "terminate resource monitor (exit=0)" in text
    wait_for(s.pm_gone, 30)


@pytest.mark.timed
def test_stop_during_boot_wait_exits_promptly_and_starts_no_monitor(s):
    s.prepare_rm([monitor("m1")], bootwait=60)
    s.start_pm()
    wait_for(lambda: "waiting for action from NM" in current_run(s), 20)
    start = time.monotonic()
    s.probe("post", "0x1000001", "all", "cl")
    wait_for(lambda: rm_pid(s) is None, 15, what="moxrm ended")
    assert time.monotonic() - start < 10
    last = current_run(s)
    assert "terminate resource monitor (exit=0)" in last
    assert "key=/root/genw/path" not in last  # no monitor thread looked for its program
    assert sanitizer_reports(s) == []
    wait_for(s.pm_gone, 30)


def test_boot_wait_decision_and_timeout(s):
    s.prepare_rm([monitor("m1")], bootwait=60)
    s.start_pm()
    wait_for(lambda: "waiting for action from NM" in current_run(s), 20)
    assert s.probe("sem-post", str(NM_DECISION)).returncode == 0
    wait_for(lambda: "NM decision OK!" in current_run(s), 10, what="decision")
    s.stop_pm()


def test_boot_wait_without_decision_ends_after_bootwait_plus_20(s):
    s.prepare_rm([monitor("m1")], bootwait=1)
    s.start_pm()
    wait_for(lambda: "NM decision NG! (wait=21sec)" in s.log(), 40, what="boot wait over")
    s.stop_pm()


def test_started_by_hand_from_a_shell(s):
    s.prepare_rm([monitor("m1")])
    r = s.run([RM, "--GdB"])
    assert r.returncode == 1
    wait_for(lambda: "parent is not pm" in current_run(s), 10)
