"""libmoxvmctrl inside a simulated server, loaded and called as the final-action control
does: the settings faults, the tool's answers (off, still on, nothing, never ending), the
words on its command line, and a password seen by the tool alone, in its environment."""

import os
import time

import pytest

from mox_harness import INSTALL_PATH, ServerTree, cluster, wait_for

BUILD = os.path.abspath(os.environ["MOX_BUILD_DIR"])
CALL = os.path.join(BUILD, "test-bin", "vmctrl-call")
LIB = f"{INSTALL_PATH}/lib/libmoxvmctrl.so.1"
TOOL = f"{INSTALL_PATH}/work/vctool"
PASSWORD = "s3cr'et pw"

# The vCenter tool: logs its argument vector (NUL-separated, one run per line) and the
# password its environment gives it, and answers as work/vctool.answer says; "hang" sleeps
# on.
VCTOOL = r"""#!/usr/bin/python3
import os, sys, time
here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "vctool.argv"), "a") as f:
    f.write("\0".join(sys.argv[1:]) + "\n")
with open(os.path.join(here, "vctool.env"), "a") as f:
    f.write(os.environ.get("VI_PASSWORD", "<unset>") + "\n")
with open(os.path.join(here, "vctool.pid"), "w") as f:
    f.write(str(os.getpid()))
answer = open(os.path.join(here, "vctool.answer")).read()
if answer == "hang":
    time.sleep(3600)
sys.stdout.write(answer)
"""


class CtrlServer(ServerTree):
    def prepare(self):
        self.write("work/vctool", VCTOOL, 0o755)
        self.packed = ""
        self.configure()
        if not self.pids("moxevent"):
            self.c.start(self.name, [f"{INSTALL_PATH}/bin/moxevent"])
        wait_for(lambda: os.path.exists(self.path("tmp/sockevent")), 10, what="moxevent")
        self.packed = self.run([CALL, "pack", PASSWORD], check=True).stdout.strip()
        self.configure()

    def configure(self, timeout=5, retrynum=0, server_vm=True):
        vm = ('<vm><forcestop name="0"><manager>vc1</manager><vmname>vm A</vmname>'
              "<param1>dc1</param1></forcestop></vm>") if server_vm else ""
        self.write("etc/mox.conf", '<?xml version="1.0"?>\n<root><cluster><name>c1</name>'
                   f'</cluster><server name="srv2">{vm}</server>'
                   '<vmctrl><manager name="vc1"><ip>198.18.1.200</ip><username>admin</username>'
                   f"<password>{self.packed}</password><forcestop><vcenter>"
                   f"<action>poweroff</action><retrynum>{retrynum}</retrynum>"
                   f"<timeout>{timeout}</timeout><command>{TOOL}</command>"
                   "</vcenter></forcestop></manager></vmctrl></root>\n")

    def call(self, answer):
        self.write("work/vctool.answer", answer)
        self.write("work/vctool.argv", "")
        self.write("work/vctool.env", "")
        t0 = time.monotonic()
        r = self.run([CALL, LIB, "srv2"], check=True, timeout=60)
        r.seconds = time.monotonic() - t0
        return dict(line.rsplit(" ", 1) for line in r.stdout.splitlines()), r

    def runs(self):
        return [line.split("\0") for line in self.read("work/vctool.argv").splitlines()]


@pytest.fixture(scope="module")
def s():
    with cluster(["s1"], networks=["ic1"]) as c:
        srv = CtrlServer(c, "s1")
        srv.prepare()
        yield srv


def test_settings_faults(s):
    for kw in ({"server_vm": False}, {"timeout": 0}, {"retrynum": -1}):
        s.configure(**kw)
        out, r = s.call("VM powered off\n")
        assert (out["init"], out["forcestop srv2"], out["term"]) == ("0", "8", "0"), (kw, r)
        assert s.runs() == [], kw


def test_tool_answers(s):
    s.configure(retrynum=2)
    cases = [("Task done: VM powered off.\n", "0", 1), ("VM is powered on\n", "9", 1),
             ("", "9", 1)]
    for answer, code, runs in cases:
        out, r = s.call(answer)
        assert out["forcestop srv2"] == code, (answer, r)
        assert len(s.runs()) == runs, answer
    # The password is in the tool's environment, never on its command line, which every
    # local user can read while it runs.
    assert s.runs()[0] == ["--server", "198.18.1.200", "--username", "admin", "--datacenter",
                           "dc1", "--vmname", "vm A", "--operation", "poweroff"]
    assert s.read("work/vctool.env").splitlines()[0] == PASSWORD


def test_hanging_tool_is_ended_at_each_attempt(s):
    s.configure(timeout=2, retrynum=2)
    out, r = s.call("hang")
    assert s.read("work/vctool.env").splitlines() == [PASSWORD] * 3
    assert out["forcestop srv2"] == "9", r
    assert len(s.runs()) == 3
    assert 6 <= r.seconds < 6 + 3 * 2, r.seconds  # each attempt's group ended within its grace
    assert s.pids("vctool") == [] and s.run(["pgrep", "-f", TOOL]).returncode == 1
    log = s.read("log/vmctrl.log.cur")
    assert "we have try 3 time(s),but still failed to do forcestop!" in log
    assert PASSWORD not in log and "s3cr" not in log
