"""moxmdctrl on two simulated servers with their agents over mirkern-sim, md1 with two mirror
disk connections and md2 beside it: what an administrator sees of each form (result lines,
error texts, exit statuses) and one effect on the system per form: the request count in the
driver, the connection switched, the sync bit, the recovery started, waited for and
cancelled, the forced recovery's question, the isolation with the peer's agent stopped, the
collector's log; and the usage and the lines that do nothing."""

import contextlib
import os
import subprocess
import sys

import pytest

from mox_harness import INSTALL_PATH, alloc, wait_for

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "common", "test"))
from mdnode import (assert_drivers_bound, mirror_cluster, mirror_conf, paced,  # noqa: E402
                    stop_agents)

SERVERS = ["s1", "s2"]
MIRRORS = {"md1": 1, "md2": 2}
CTRL = f"{INSTALL_PATH}/bin/moxmdctrl"
HDCTRL = f"{INSTALL_PATH}/bin/moxhdctrl"
HANGFS = os.path.join(os.environ["MOX_BUILD_DIR"], "test-bin", "hangfs")
SECOND_MDC = '<netdev name="1"><device>1</device><priority>1</priority></netdev>'
# The recovery sender paced to 2 MB/s: a full copy of the 16 MiB DP takes about 8 s, time
# enough for the wait and the cancel, as long as the copy goes uncompressed (the limit
# counts the bytes sent, and a fresh file system is mostly zeros). The DPs stay writable
# (see the recovery tests): the roset command is a stand-in that does nothing.
PACED = ("<fs>ext4</fs><mddriver><bandlimit><mode>1</mode><limit>2048</limit></bandlimit>"
         "</mddriver><roset><path>/bin/true</path></roset>")
NOSYNC, ISOLATE = 0x1, 0x2  # bits of the driver's sync flag word
PERF_LOG = "perf/disk/nmp1.cur"
PERF_HEADER = '"Date","Send, Toatal","Send, Avg"'
USAGE_HEAD = "\nUsage:\n\tmoxmdctrl {--active | -a} <mirrordisk-alias>\n"


def conf(c):
    text = mirror_conf(c, SERVERS, MIRRORS).replace("<fs>ext4</fs>", PACED)
    return text.replace("</netdev>", "</netdev>" + SECOND_MDC, 1)


def set_policy(n, name, old, new):
    text = n.read(f"etc/policy/{name}.pol")
    assert old in text, (name, old)
    n.write(f"etc/policy/{name}.pol", text.replace(old, new))


def logs(n):
    return "\n".join(f"--- {f}\n{n.read(f)[-4000:]}" for f in (
        "log/mdctrl.log.cur", "log/mdadmn.log.cur", "log/mdagent.log.cur"))


def ctrl(n, *words, program=CTRL, answer=None):
    """(exit status, stdout, stderr) of the command on server n."""
    r = n.run(["env", *n.env, program, *words], input=answer, timeout=120)
    return r.returncode, r.stdout, r.stderr


@pytest.fixture(scope="module")
def nodes():
    with mirror_cluster(SERVERS, MIRRORS, conf) as nodes:
        s1 = nodes[0]
        set_policy(s1, "mdagent", "<collectinterval>60</collectinterval>",
                   "<collectinterval>1</collectinterval>")
        set_policy(s1, "mdagent", "<collectparam>0</collectparam>",
                   "<collectparam>4</collectparam>")
        # md1's data on s1 carry a file system, which a recovery copies block by block.
        subprocess.run(["mke2fs", "-q", "-F", "-t", "ext4", "-O", "^64bit",
                        os.path.realpath(s1.path("dev", "s1dp1"))], check=True)
        for n in nodes:
            # The configured roset command, resolved below the install path: it does nothing.
            n.write("bin/true", "#!/bin/sh\nexit 0\n", 0o755)
            n.start_agent()
        yield nodes


@pytest.fixture
def clean(nodes):
    """Each case ends with both agents up and md1 as it began: clean, joined, no isolation."""
    yield nodes
    for n in nodes:
        for field in ("isolated", "active", "abnormal", "dirty"):
            n.set_cp("md1", field, 0)
        if n.agent_pid() is None:
            n.start_agent()
        for minor in MIRRORS.values():
            word = n.sync_word(minor)
            if word & (ISOLATE | NOSYNC):
                n.sim("call", str(minor), "67", "0", str(word & ~(ISOLATE | NOSYNC)))


LINES = [
    # name, program, words, exit status, stdout, stderr (None: not compared)
    ("setcur is a hybrid form", CTRL, ["--setcur", "md1"], 255, USAGE_HEAD, ""),
    ("no words", CTRL, [], 255, USAGE_HEAD, ""),
    ("a five-word line that does nothing", CTRL, ["--active", "-timeout", "5", "md1"], 0, "",
     ""),
    ("wrong word at a fixed place", CTRL, ["--rwait", "-timeout", "5", "-cancel", "md1"], 255,
     USAGE_HEAD, ""),
    ("time-out out of range", CTRL, ["--rwait", "-timeout", "1000000", "md1"], 255, "",
     "Error: Invalid parameter\n"),
    ("perf word", CTRL, ["--perf", "go"], 255, "", "Error: Invalid parameter\n"),
    ("unknown alias", CTRL, ["--break", "nosuch"], 255, "",
     "Error: Specified mirror disk resource was not found. \n"
     "Specify a valid mirror disk resource name.\n"),
    ("invalid alias", CTRL, ["--cancel", "-md"], 255, "",
     "Error: Invalid mirror-alias. Specify a valid mirror disk resource name.\n"),
    ("mirror alias to the hybrid name", HDCTRL, ["--cancel", "md1"], 255, "", None),
    ("mdc priority not configured", CTRL, ["--mdcswitch", "3", "md1"], 255, "",
     "Error: Specified mdc priority does not exist.\n"),
    ("request count not a number", CTRL, ["--setreq", "x1"], 255, "",
     "Error: Entered incorrect maximum number of request queues. \n"
     "Check the specifiable range.\n"),
    ("view checks only", CTRL, ["--view", "md1"], 0, "", ""),
]


@pytest.mark.parametrize("name,program,words,status,out,err", LINES, ids=[r[0] for r in LINES])
def test_lines(nodes, name, program, words, status, out, err):
    s1 = nodes[0]
    got = ctrl(s1, *words, program=program)
    assert got[0] == status, (name, got)
    assert got[1].startswith(out) if out else got[1] == "", (name, got)
    if err is not None:
        assert got[2] == err, (name, got)
    assert "Started to wait for recovery" not in s1.read("log/mdadmn.log.cur")


def test_usage_texts_and_program_names(nodes):
    s1 = nodes[0]
    status, out, _ = ctrl(s1, "--sync", "md1", "x")
    assert status == 255
    lines = out.split("\n")
    assert lines[:3] == ["", "Usage:", "\tmoxmdctrl {--active | -a} <mirrordisk-alias>"]
    assert "\tmoxmdctrl --getreq " in lines and "\t--setcur" not in out
    assert out.endswith("\tmdc-priority                  Mirror disk connection's priority\n\t\n")

    _, hd, _ = ctrl(s1, program=HDCTRL)
    assert "\tmoxhdctrl [--active | -a} -force -nomount <hybriddisk-alias>\n" in hd
    assert ("\tmoxhdctrl --nosync [<hybriddisk-alias>]\n"
            "\tmoxhdctrl --setcur [<hybriddisk-alias>]\n") in hd
    assert "\t--setcur                      Set localhost to current server\n" in hd
    assert "\thybriddisk-alias              Alias of hybrid disk\n" in hd
    assert "mirrordisk" not in hd

    s1.run(["cp", CTRL, f"{INSTALL_PATH}/bin/mdctl-copy"], check=True)
    assert ctrl(s1, "--getreq", program=f"{INSTALL_PATH}/bin/mdctl-copy") == (
        255, "", "Error: Invalid command name.\n")


def test_request_count(clean):
    s1, _ = clean
    assert ctrl(s1, "--setreq", "0") == (
        0, "The I/O request count will be set to 0 (no limit).\ncurrent I/O request count <0>\n",
        "")
    assert ctrl(s1, "--getreq") == (0, "current I/O request count <0>\n", "")
    status, out, _ = ctrl(s1, "--setreq", "99999999999999999999")
    assert status == 0 and out.startswith("The I/O request count will be set to maximum<"), out
    maximum = out.split("<")[1].split(">")[0]
    assert ctrl(s1, "--getreq") == (0, f"current I/O request count <{maximum}>\n", "")


def mounted(n):
    return any(ln.split()[1] == "/mnt/md1"
               for ln in n.run(["cat", "/proc/mounts"]).stdout.splitlines())


def test_activation_and_compression(clean):
    s1, s2 = clean
    assert ctrl(s1, "--active", "md1") == (0, "<md1@s1>: active successfully\n", ""), logs(s1)
    try:
        assert mounted(s1) and s1.cp("md1")["active"] == 1
        status, out, err = ctrl(s1, "-a", "md1")
        assert (status, out) == (255, "") and err.startswith("Error: "), err
    finally:
        assert ctrl(s1, "-d", "md1") == (0, "<md1@s1>: deactive successfully\n", ""), logs(s1)
    assert not mounted(s1) and s1.cp("md1")["active"] == 0

    assert ctrl(s1, "--nocompress", "md1") == (
        0, "<md1> : Succeeded to set compress flag OFF.\n", ""), logs(s1)
    try:
        assert ctrl(s1, "-p") == (0, "<md1> : Succeeded to set compress flag ON.\n"
                                     "<md2> : Succeeded to set compress flag ON.\n", ""), logs(s1)
    finally:
        # Back to the configured off: the bandwidth limit counts the bytes as sent, so a
        # compressed copy of a mostly empty DP is not paced at all (see the recovery case).
        assert ctrl(s1, "-n") == (0, "<md1> : Succeeded to set compress flag OFF.\n"
                                     "<md2> : Succeeded to set compress flag OFF.\n", ""), logs(s1)


def switch_lines(priority):
    return (0, "<md1>: Succeeded to switch mirror disk connection.\n"
               f"Now using mdc <priority:{priority}>.\n", "")


def test_connection_switch(clean):
    s1, s2 = clean
    # Each switch moves s2's driver first: one whose HB exchange waits unanswered holds the
    # next switch at s2's agent until the agent's time-out.
    assert ctrl(s1, "--mdcswitch", "2", "md1") == switch_lines(2), logs(s1)
    assert ctrl(s1, "-s", "2", "md1") == (
        255, "", "Error: There is no need to switch mirror disk connection.\n")
    assert ctrl(s1, "--mdcswitch", "1", "md1") == switch_lines(1), logs(s1) + logs(s2)
    # Without a priority the next free connection is taken.
    assert ctrl(s1, "--mdcswitch", "md1") == switch_lines(2), logs(s1) + logs(s2)
    assert ctrl(s1, "-s", "md1") == switch_lines(1), logs(s1) + logs(s2)
    assert_drivers_bound(clean)  # every mirror's driver servers listen on their own ports

    # The peer's agent stopped: refused, and the local connection stays.
    s2.stop_agent()
    switched = s1.read("log/mdadmn.log.cur").count("switched mdc from")
    status, out, err = ctrl(s1, "-s", "2", "md1")
    assert (status, out) == (255, "") and err.startswith(
        "Error: Failed to communicate with other servers."), err
    assert s1.read("log/mdadmn.log.cur").count("switched mdc from") == switched


def test_sync_switch(clean):
    s1, s2 = clean
    assert ctrl(s1, "--nosync", "md1") == (
        0, "sync flag of md1 is successfully set to OFF.\n", "")
    assert s1.sync_word() & NOSYNC and s2.sync_word() & NOSYNC
    assert ctrl(s1, "--sync", "md1") == (0, "sync flag of md1 is successfully set to ON. \n", "")
    assert not s1.sync_word() & NOSYNC and not s2.sync_word() & NOSYNC

    # With s2's agent stopped only the local driver changes; each mirror says so, and with
    # no mirror switched on both servers the command fails.
    s2.stop_agent()
    lines = ("{0}:\nSucceeded to set sync flag OFF on  s1\nFailed to set sync flag OFF on  s2\n"
             "Check the communication status of mirror connect\n")
    assert ctrl(s1, "--nosync", "md1") == (255, lines.format("md1"), "")
    assert ctrl(s1, "--nosync") == (255, lines.format("md1") + lines.format("md2"), "")
    assert s1.sync_word() & NOSYNC


def test_forced_recovery_asks_first(clean):
    s1, s2 = clean
    s2.stop_agent()
    s1.set_cp("md1", "dirty", 1)
    question = ("The data of mirror disk in the local server may not be the latest.\n"
                "Do you still want to continue? (Y/N)")
    assert ctrl(s1, "--force", "md1", answer="n\n") == (
        255, question, "Error: User Cancelled this action.\n")
    assert s1.cp("md1")["dirty"] == 1
    assert ctrl(s1, "-f", "md1", answer="y\n") == (
        0, question + "md1: Forced recovery has completed successfully.\n", ""), logs(s1)
    assert s1.cp("md1")["dirty"] == 0

    # Clean local data and the peer down: nothing to force.
    status, out, err = ctrl(s1, "-f", "md1")
    assert (status, out) == (255, "") and err.startswith(
        "Error: The status of the mirror disk does not satisfy the conditions"), err


def test_isolation(clean):
    s1, s2 = clean
    s1.set_cp("md1", "active", 1)
    status, out, err = ctrl(s1, "--break", "md1")
    assert (status, out) == (255, "") and err.startswith(
        "Error: The status of mirror disk in local server is not GREEN or is \nalready "
        "activated."), err
    s1.set_cp("md1", "active", 0)
    assert s1.cp("md1")["isolated"] == 0

    # The peer behind but reachable: its driver is isolated too.
    s2.set_cp("md1", "dirty", 1)
    assert ctrl(s1, "-b", "md1") == (0, "md1: Isolated completed successfully\n", ""), logs(s1)
    assert s1.cp("md1")["isolated"] == 1 and s1.sync_word() & ISOLATE
    assert s2.sync_word() & ISOLATE
    s1.set_cp("md1", "isolated", 0)
    s2.set_cp("md1", "dirty", 0)
    for n in (s1, s2):
        n.sim("call", "1", "67", "0", str(n.sync_word() & ~ISOLATE))

    s2.stop_agent()
    wait_for(lambda: s1.probe("CheckIsolateCondition", "md1")["result"] == "1", 30,
             what="the peer seen GRAY")
    assert ctrl(s1, "-b", "md1") == (0, "md1: Isolated completed successfully\n", ""), logs(s1)
    assert s1.cp("md1")["isolated"] == 1 and s1.sync_word() & ISOLATE


def copying(n):
    rec = n.probe("recovery-record", "0")
    return rec["status"] == "2" and int(rec["current"]) > 0


def test_recovery_start_wait_and_cancel(clean):
    s1, s2 = clean
    # s2 behind: the recovery goes from s1, sending the file system's blocks.
    s2.set_cp("md1", "dirty", 1)
    assert ctrl(s1, "--recovery", "md1") == (0, "<md1>: recovery started\n", ""), logs(s1)
    assert ctrl(s1, "-w", "md1") == (0, "<md1>: recovery completed\n", ""), logs(s1)
    assert s2.cp("md1")["dirty"] == 0

    # The whole area from s1, paced eight times slower than the other cases: long enough to
    # wait for and cancel on a loaded machine too, where each command here can take seconds.
    text = s1.read("etc/mox.conf")
    restart_with(clean, paced(text, 256))
    try:
        s2.set_cp("md1", "dirty", 1)
        assert ctrl(s1, "--force", "-v", "s1", "md1") == (
            0, "<md1>: force recovery started\n", ""), logs(s1)
        try:
            wait_for(lambda: copying(s1), 30, what="the copy under way")
        except TimeoutError:
            pytest.fail(f"{s1.probe('recovery-record', '0')}\n{logs(s1)}")
        assert ctrl(s1, "--rwait", "-timeout", "0", "md1") == (
            253, "<md1>: recovery timeout\n", "")
        assert copying(s1)
        assert ctrl(s1, "-c", "md1") == (0, "<md1>: recovery cancelled\n", ""), logs(s1)
        assert s1.probe("recovery-record", "0")["status"] == "0"
        # Stopped before the end: s2 is left behind.
        assert ctrl(s1, "-w", "md1") == (254, "<md1>: mirror broken\n", "")
        assert s2.cp("md1")["dirty"] == 1
    finally:
        restart_with(clean, text)


@contextlib.contextmanager
def held_file_system(c):
    """Elsewhere on the machine, a disk whose writes do not complete while the block lasts:
    a loop device over a file of hangfs with its writes held, and a page of it to write
    back. Any sync() waits for it meanwhile (as it would for a lost network file system);
    kept short, since that is every sync() of the machine."""
    base = os.path.join(c.dir, "heldfs")
    back, point, control = (os.path.join(base, n) for n in ("back", "mnt", "control"))
    os.makedirs(back)
    os.makedirs(point)
    with open(os.path.join(back, "disk"), "wb") as f:
        f.truncate(1 << 20)
    fs = subprocess.Popen([HANGFS, back, point, control], stdin=subprocess.DEVNULL)
    loop = fd = None
    try:
        wait_for(lambda: os.path.ismount(point), 20, what="hangfs mounted")
        loop = alloc.loop_attach(os.path.join(point, "disk"))
        with open(control, "w") as f:
            f.write("write\n")
        # Kept open: the last close of a block device writes its pages back and would wait.
        fd = os.open(loop, os.O_WRONLY)
        os.write(fd, b"x" * 4096)
        yield
    finally:
        if os.path.exists(control):
            os.remove(control)
        if fd is not None:
            os.close(fd)
        if loop:
            alloc.loop_release(loop)
        subprocess.run(["fusermount3", "-u", point], capture_output=True)
        try:
            fs.wait(20)
        except subprocess.TimeoutExpired:
            fs.kill()
            fs.wait()


def test_recovery_of_mounted_md1_waits_for_no_other_file_system(clean):
    # A copy of the file system's blocks from the mounted side writes that file system out
    # first; a disk of something else on the machine that does not take its writes must not
    # hold the recovery (nor a failover's resync) for as long as it hangs.
    s1, s2 = clean
    assert ctrl(s1, "--active", "md1") == (0, "<md1@s1>: active successfully\n", ""), logs(s1)
    try:
        with held_file_system(s1.c):
            s2.set_cp("md1", "dirty", 1)
            assert ctrl(s1, "--recovery", "md1") == (0, "<md1>: recovery started\n", ""), \
                logs(s1)
            assert ctrl(s1, "--rwait", "-timeout", "40", "md1") == (
                0, "<md1>: recovery completed\n", ""), logs(s1)
        assert s2.cp("md1")["dirty"] == 0
    finally:
        assert ctrl(s1, "-w", "md1")[0] == 0, logs(s1)
        assert ctrl(s1, "-d", "md1") == (0, "<md1@s1>: deactive successfully\n", ""), logs(s1)


def restart_with(nodes, text):
    """Both servers' configuration set to `text` and their agents started again with it:
    the agent hands the pace to the driver when it starts."""
    for n in nodes:
        n.write("etc/mox.conf", text)
    stop_agents(nodes)
    for n in nodes:
        n.start_agent()


def test_collector(clean):
    s1, _ = clean
    assert ctrl(s1, "--perf", "start") == (0, "", ""), logs(s1)
    try:
        first = s1.pids("moxmdperf")
        assert len(first) == 1
        wait_for(lambda: len(s1.read(PERF_LOG).splitlines()) >= 2, 30, what="a CSV line")
        assert s1.read(PERF_LOG).splitlines()[0] == PERF_HEADER
        assert ctrl(s1, "--perf", "start") == (
            255, "", "Error: The function of collecting mirror statistics has already started.\n")
        assert s1.pids("moxmdperf") == first
    finally:
        assert ctrl(s1, "--perf", "stop")[0] == 0
    wait_for(lambda: not s1.pids("moxmdperf"), 10, what="collector to end")


def test_forms_without_alias_skip_a_mirror_not_in_order(nodes):
    # Last: s1's md2 loses its DP, so its agent finds the mirror not in order from its start.
    s1, s2 = nodes
    s1.stop_agent()
    s1.run(["mv", f"{INSTALL_PATH}/dev/s1dp2", f"{INSTALL_PATH}/dev/s1dp2.away"], check=True)
    s1.start_agent()
    status, out, err = ctrl(s1, "--nosync")
    assert status == 0, (out, err, logs(s1))
    assert out == ("sync flag of md1 is successfully set to OFF.\n"
                   "Cannot perform this action.(Device: md2).\n"
                   "Check if the Cluster Partition or Data Partition is OK.\n"), (out, err)
    assert err == "Error: "
    assert s1.sync_word() & NOSYNC and s2.sync_word() & NOSYNC
    status, out, err = ctrl(s1, "--nosync", "md2")
    assert (status, out, err) == (255, "Cannot perform this action.(Device: md2).\n"
                                  "Check if the Cluster Partition or Data Partition is OK.\n",
                                  "Error: ")
