"""moxiofencing in a simulated server whose shutdown commands are the harness's recording
stand-ins (proven before anything runs): texts and exit statuses of every mode, the
start-up failure of a policy without its log size, and "-allow", which in a server
without an IPMI device ends in the final-action control's shutdown fallback."""

import os
import re

import pytest

from mox_harness import INSTALL_PATH, ServerTree, cluster, wait_for

SOURCE = os.environ["MOX_SOURCE_DIR"]
BUILD = os.environ["MOX_BUILD_DIR"]
PM_PROBE = f"{BUILD}/test-bin/mox-pm-probe"
IOFENCING = f"{INSTALL_PATH}/bin/moxiofencing"
USAGE = ("\nUsage: I/O Fencing with kestravion\n"
         "       THIS COMMAND IS ONLY FOR OCW COOPERATON.\n")
INVALID = "\n  Invalid option.(code: 4)" + USAGE + "\n"
ROOT = "\n  Login as Root(code:2)\n\n"


@pytest.fixture(scope="module")
def c():
    with cluster(["f1"], networks=["ic1"]) as c:
        c.check_standins("f1")
        tree = ServerTree(c, "f1")
        tree.write("etc/mox.conf", '<root><server name="f1"><priority>0</priority></server></root>\n')
        # The command's log reaches its file through the event daemon: a process manager
        # without daemons gives the segments, and the keeper starts the event daemon.
        with open(os.path.join(SOURCE, "etc", "policy", "pm.pol")) as f:
            pm = re.sub(r"<exec([0-3])><type>\w+</type>.*?</exec\1>",
                        r"<exec\1><type></type></exec\1>", f.read())
        tree.write("etc/policy/pm.pol", pm)
        c.exec("f1", [f"{INSTALL_PATH}/bin/moxpm"], check=True)
        wait_for(lambda: c.exec("f1", [PM_PROBE, "actstat"]).returncode == 0, 15,
                 what="segments")
        c.exec("f1", [f"{INSTALL_PATH}/bin/moxmonp", "--event", "-a", "1", "-r", "0", "-w", "30"],
               check=True)
        wait_for(lambda: c.program_pids("f1", "moxevent"), 10, what="moxevent")
        yield c


def run(c, args, user=None):
    cmd = [IOFENCING, *args]
    if user is not None:
        cmd = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups", *cmd]
    return c.exec("f1", cmd)


@pytest.mark.parametrize("args, user, status, out", [
    (["-test"], None, 0, "\n  Command TEST!\n"),
    (["-h"], None, 0, USAGE + "\n"),
    (["--help"], None, 0, USAGE + "\n"),
    (["-allow", "-h"], None, 0, USAGE + "\n"),
    ([], None, 0, INVALID),
    (["-x"], None, 1, INVALID),
    (["-allow", "-x"], None, 1, INVALID),
    (["-h"], 65534, 1, ROOT),
    (["-allow"], 65534, 1, ROOT),
], ids=["test", "h", "help", "last-wins", "none", "invalid", "allow-then-invalid",
        "user-h", "user-allow"])
def test_modes(c, args, user, status, out):
    r = run(c, args, user)
    assert (r.returncode, r.stdout) == (status, out), r
    assert c.recorded_actions("f1") == []


def test_policy_without_log_size_fails_start_up(c):
    tree = ServerTree(c, "f1")
    pol = "etc/policy/iofencing.pol"
    original = tree.read(pol)
    tree.write(pol, original.replace("<size>1000000</size>", ""))
    try:
        r = run(c, ["-test"])
        assert (r.returncode, r.stdout) == (1, "\n  Internal error.(code: 6)\n\n"), r
    finally:
        tree.write(pol, original)


def test_allow_without_ipmi_shuts_the_server_down(c):
    tree = ServerTree(c, "f1")
    r = run(c, ["-allow"])
    assert (r.returncode, r.stdout) == (
        1, "\n  Execute I/O Fencing\n\n  Internal error.(code: 1)\n\n"), r
    wait_for(lambda: "shutdown -h now" in c.recorded_actions("f1"), 20,
             what="recorded shutdown")
    wait_for(lambda: "final action failed, os shutdown." in tree.read("log/iofencing.log.cur"),
             10, what="the fallback in the log")
