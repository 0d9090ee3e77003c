"""moxmdstat and moxhdstat on simulated servers over mirkern-sim, run in an 80-column pty:
the mirror status and colours of md1 (s1, s2) with their exit nibbles, the recovery block,
the active states, the interconnect, settings and list layouts (md2 of s2 and s3, hybrid
disk hd1 over the groups {s1, s3} and {s2}), the statistics display with its header
repeated by the terminal's height, ended by its count or by SIGINT, and the refusals."""

import fcntl
import os
import re
import select
import signal
import struct
import subprocess
import sys
import termios
import time

import pytest

from mox_harness import INSTALL_PATH, cluster, wait_for

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "common", "test"))
from mdnode import (FUNC_PROBE, RCPROBE, MdNode, hybrid_conf, hybrid_disks,  # noqa: E402
                    mirror_conf)

GROUPS = {"sgA": ["s1", "s3"], "sgB": ["s2"]}
SERVERS = ["s1", "s2", "s3"]
MIRRORS = {"s1": {"md1": 1}, "s2": {"md1": 1, "md2": 3}, "s3": {"md2": 3}}
MDSTAT = f"{INSTALL_PATH}/bin/moxmdstat"
HDSTAT = f"{INSTALL_PATH}/bin/moxhdstat"
GOLDEN = os.path.join(os.path.dirname(__file__), "golden")
HEADER = ["md1",
          "---Write(MB)----  ---Read(MB)----  ---Send(MB)---- --SyncTime(s)-- -SyncDiff(MB)",
          "   Total     Avg    Total     Avg    Total     Avg     Max     Avg    Max    Cur"]
PERF_LINE = re.compile(r"^( +(None|\d+\.\d\d)){10}$")
COUNTING = re.compile(r"NMP1 logging statistics information (started|stopped)\.  \(PID=(\d+)\)")


def conf(c):
    """hd1 over the two groups; md1 of s1 and s2 and md2 of s2 and s3 beside it."""
    text = hybrid_conf(c, GROUPS, {"hd1": 2})
    for alias, minor, servers in (("md2", 3, ["s2", "s3"]), ("md1", 1, ["s1", "s2"])):
        md = re.search(f'<md name="{alias}">.*?</md>',
                       mirror_conf(c, servers, {alias: minor})).group(0)
        text = text.replace('<group name="g1">', f'<group name="g1"><resource name="md@{alias}"/>',
                            1)
        text = text.replace("<resource>", "<resource>" + md, 1)
    return text


def set_policy(n, old, new):
    text = n.read("etc/policy/mdagent.pol")
    assert old in text, old
    n.write("etc/policy/mdagent.pol", text.replace(old, new))


@pytest.fixture(scope="module")
def nodes():
    with cluster(SERVERS, networks=["ic1", "ic2"]) as c:
        for s in SERVERS:
            c.check_standins(s)
        hybrid_disks(c, GROUPS, {"hd1": 2})
        nodes = [MdNode(c, s, MIRRORS[s]) for s in SERVERS]
        text = conf(c)
        for n in nodes:
            n.write("etc/mox.conf", text)
            # Statistics every second, the send columns.
            set_policy(n, "<collectinterval>60</collectinterval>",
                       "<collectinterval>1</collectinterval>")
            set_policy(n, "<collectparam>0</collectparam>", "<collectparam>4</collectparam>")
            n.prepare()
            n.run([RCPROBE, "map", "s1=1", "s2=1", "s3=0"], check=True)
        try:
            for n in nodes[:2]:
                n.start_agent()
            yield nodes
        finally:
            for n in nodes:
                n.moxcl("-t", "--md", "--local", "--force")
                n.kill_programs(["moxmdagent", "moxmonp", "moxmdperf"])
                n.stop_driver_stubs()


class Pty:
    """The command inside the server on a pty of `rows` x 80 (standard input, output and
    error); the output with the pty's line ends made plain."""

    def __init__(self, n, argv, rows=24, stdin_tty=True):
        self.master, slave = os.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, 80, 0, 0))
        stdin = slave if stdin_tty else subprocess.DEVNULL
        self.proc = subprocess.Popen(n.c.nsenter(n.name) + ["env", *n.env, *argv], stdin=stdin,
                                     stdout=slave, stderr=slave, start_new_session=True)
        os.close(slave)
        self.data = b""

    def _pump(self, wait):
        ready, _, _ = select.select([self.master], [], [], wait)
        if not ready:
            return True
        try:
            chunk = os.read(self.master, 4096)
        except OSError:  # EIO: every holder of the slave has gone
            return False
        self.data += chunk
        return bool(chunk)

    @property
    def text(self):
        return self.data.decode(errors="replace").replace("\r\n", "\n")

    def until(self, predicate, timeout, what):
        deadline = time.monotonic() + timeout
        while not predicate(self.text):
            assert time.monotonic() < deadline, f"{what}: {self.text!r}"
            if not self._pump(0.2) and not predicate(self.text):
                raise AssertionError(f"{what}: ended with {self.text!r}")

    def finish(self, timeout=60):
        deadline = time.monotonic() + timeout
        while self._pump(0.2):
            assert time.monotonic() < deadline, self.text
        code = self.proc.wait(timeout=max(1, deadline - time.monotonic()))
        os.close(self.master)
        return code, self.text


def stat(n, *words, program=MDSTAT, rows=24):
    """(exit status, output) of a run in a pty."""
    return Pty(n, [program, *words], rows=rows).finish()


def golden(name, text, c):
    """The output against golden/<name>, host-dependent parts named."""
    for s in SERVERS:
        for net in ("ic1", "ic2"):
            address = c.address(s, net)
            text = text.replace(address, f"<{s}.{net}>".ljust(len(address)))
    text = text.replace(INSTALL_PATH, "<install>")
    text = "\n".join(line.rstrip() for line in text.split("\n"))
    if os.environ.get("MDSTAT_GOLDEN_WRITE"):  # to lay down a changed layout on purpose
        with open(os.path.join(GOLDEN, name), "w") as f:
            f.write(text)
    with open(os.path.join(GOLDEN, name)) as f:
        assert text == f.read(), text


def recovery(n, *fields):
    r = n.run(["env", *n.env, FUNC_PROBE, "TarvosSetShmRecoveryInfo", "0", *fields])
    assert r.stdout.startswith("result=1"), (r.stdout, r.stderr)


def test_mirror_status_colours_and_exit_nibbles(nodes):
    s1, s2 = nodes[:2]
    code, out = stat(s1, "--mirror", "md1")
    lines = out.split("\n")
    assert (code, lines[1]) == (17, "  Mirror Status: Normal"), out
    assert lines[3].split() == ["md1", "s1", "s2"]
    assert lines[4] == "  " + "-" * 60
    assert len(lines[5]) == 80 and lines[5].split() == ["Mirror", "Color", "GREEN", "GREEN"], out
    assert "Lastupdate Time" not in out

    # s2 dirty: abnormal, RED there, with the detail rows; both CPs keep their difference
    # bitmaps, so the percentages are the bitmaps'.
    for n in (s1, s2):
        n.set_cp("md1", "diff", 1)
    s2.set_cp("md1", "dirty", 1)
    try:
        code, out = stat(s1, "-m", "md1")
        assert (code, out.split("\n")[1]) == (0x14, "  Mirror Status: Abnormal"), out
        rows = {line[2:22].strip(): line[22:].split() for line in out.split("\n")[5:10]}
        assert rows["Mirror Color"] == ["GREEN", "RED"], out
        assert rows["Lastupdate Time"] == ["--", "--"]
        assert rows["Break Time"] == ["--", "--"]
        assert rows["Disk Error"] == ["OK", "OK"]
        assert rows["Difference Percent"] == ["0%", "0%"], out
    finally:
        s2.set_cp("md1", "dirty", 0)
        for n in (s1, s2):
            n.set_cp("md1", "diff", 0)

    # An ORANGE side: abnormal without the detail rows; remote BLACK: not constructed, and
    # BLACK's nibble is 0.
    for field, value, status, colours, exit_code in (
            ("abnormal", 2, "Abnormal", ["ORANGE", "ORANGE"], 0x33),
            ("magic", "Nothing", "No Construction", ["GREEN", "BLACK"], 0x10)):
        s2.write_cp("md1", **{field: value})
        try:
            code, out = stat(s1, "--mirror", "md1")
            lines = out.split("\n")
            assert (code, lines[1]) == (exit_code, f"  Mirror Status: {status}"), out
            assert lines[5].split()[2:] == colours, out
            assert "Lastupdate Time" not in out and "Recovery Status" not in out, out
        finally:
            s2.write_cp("md1")


def test_recovery_block_while_a_copy_runs(nodes):
    s1, s2 = nodes[:2]
    # s2 copies to s1, half done, the first of three passes, as the copy keeps its record.
    recovery(s2, "2", "50", "100", str(s2.agent_pid()), "3")
    try:
        code, out = stat(s1, "--mirror", "md1")
    finally:
        recovery(s2, "0", "0", "0", "0", "0")
    assert code == 0x22, out  # YELLOW on both servers
    block = out.split("\n")
    assert block[1] == "  Mirror Status: Recovering", out
    at = next(i for i, line in enumerate(block) if line.startswith("  Recovery Status"))
    rows = [re.sub(r"\d\d:\d\d:\d\d", "hh:mm:ss", line.rstrip()) for line in block[at:at + 10]]
    assert rows == [
        "  Recovery Status     Value",
        "  " + "-" * 40,
        "  Status:             Recovering",
        "  Direction:  src     s2",
        "              dst     s1",
        "  Percent:            50%",
        "  Used Time:          hh:mm:ss",
        "  Remain Time:        hh:mm:ss",
        "  Iteration Times:    1/3",
        ""], out


def test_active_states_and_the_tables(nodes):
    s1, s2 = nodes[:2]
    s2.set_cp("md1", "active", 1)
    try:
        code, out = stat(s1, "--active", "md1")
    finally:
        s2.set_cp("md1", "active", 0)
    assert code == 0x12, out
    assert out.split("\n")[3].split() == ["Active", "Status", "Inactive", "Active"], out

    c = s1.c
    for words, name in ((["--connect", "md1"], "connect.txt"), (["-d", "md1"], "detail.txt"),
                        (["--list"], "list.txt")):
        code, out = stat(s1, *words)
        assert code == 0, out
        golden(name, out, c)
    # The list marks a group's current server only while the disk heartbeat shows it
    # online, and under load a look can fall between two beats: the marks are waited for.
    def hd_list():
        code, out = stat(s1, "-l", program=HDSTAT)
        return (code, out) if code == 0 and out.count("*s") == 2 else None
    try:
        code, out = wait_for(hd_list, 30, what="both groups' current servers")
    except TimeoutError:
        code, out = stat(s1, "-l", program=HDSTAT)
    assert code == 0, out
    golden("hdlist.txt", out, c)

    # The hybrid command on hd1: the current server of each group, in its own wording; s3,
    # whose agent does not run, refuses.
    code, out = stat(s1, "-m", "hd1", program=HDSTAT)
    assert (code, out.split("\n")[3].split()) == (17, ["hd1", "s1", "s2"]), out
    code, out = stat(s1, "-c", "hd1", program=HDSTAT)
    assert (code, out.split("\n")[1]) == (0, "Hybrid Disk Name : hd1"), out
    code, out = stat(nodes[2], "-m", "hd1", program=HDSTAT)
    assert (code, out) == (255, "Error: Mirror Agent is not running. Check if the Mirror Agent "
                                "is active.\n")


def test_refusals(nodes):
    s1 = nodes[0]
    usage = stat(s1, "--list", "md1")
    assert usage[0] == 255 and usage[1].startswith("\nUsage:\n\tmoxmdstat {--connect | -c}")
    hd_usage = stat(s1, "--bogus", program=HDSTAT)[1]
    assert "\tmoxhdstat {--mirror | -m} <hybriddisk-alias>\n" in hd_usage
    assert "\tmoxmdstat {--perf | -p} [<display-interval> [<display-count>]] " \
           "<mirrordisk-alias>\n" in hd_usage
    assert "Display mirror disk statistics" in hd_usage
    for words, program, text in (
            (["--driver"], MDSTAT, ""),
            (["-m", "md.1"], MDSTAT, "Error: Invalid mirror-alias. Specify a valid mirror disk "
                                     "resource name.\n"),
            (["-m", "md1"], HDSTAT, "Error: Invalid resource type for the specified resource "
                                    "name.\n"),
            (["-m", "hd1"], MDSTAT, "Error: Invalid resource type for the specified resource "
                                    "name.\n"),
            (["-p", "0", "md1"], MDSTAT, "Error: Invalid parameter\n"),
            # The collector is not running yet.
            (["-p", "md1"], MDSTAT, "Error: The function of collecting statistics is "
                                    "disabled.\n")):
        code, out = stat(s1, *words, program=program)
        assert (code, out) == (0 if not text else 255, text), (words, out)


def test_statistics_display(nodes):
    s1 = nodes[0]
    r = s1.probe("NmpPerfStart", "md1", "mdctrl")
    assert (r["result"], r["code"]) == ("1", "0x200000"), r
    try:
        wait_for(lambda: s1.pids("moxmdperf"), 10, what="collector")
        collector = str(s1.pids("moxmdperf")[0])
        seen = len(s1.read("log/mirkern.log"))
        code, out = stat(s1, "--perf", "1", "2", "md1")
        lines = out.split("\n")
        assert (code, lines[:3], lines[-1]) == (0, HEADER, ""), out
        assert len(lines) == 6 and all(PERF_LINE.match(x) for x in lines[3:5]), out
        # Counting was switched on for the command and off again at its end.
        ours = [m for m in COUNTING.findall(s1.read("log/mirkern.log")[seen:])
                if m[1] != collector]
        assert [state for state, _ in ours] == ["started", "stopped"], ours
        assert ours[0][1] == ours[1][1]

        # A display that reads less often than three configured intervals: the collector's
        # reads every second must not take its counting away between its own.
        code, out = stat(s1, "-p", "5", "1", "md1")
        lines = out.split("\n")
        assert (code, lines[:3], len(lines)) == (0, HEADER, 5), out
        assert PERF_LINE.match(lines[3]), out

        # The alias alone: one line after one configured interval (1 s); six words without
        # -n leave their third unread.
        for words, count in ((["-p", "md1"], 1), (["--perf", "1", "junk", "2", "md1"], 2)):
            code, out = stat(s1, *words)
            lines = out.split("\n")
            assert (code, lines[:3], len(lines)) == (0, HEADER, 4 + count), (words, out)
            assert all(PERF_LINE.match(x) for x in lines[3:-1]), out

        # A terminal of 6 rows: the three header lines again once it is full; -n or an
        # input that is no terminal prints them once.
        for options, stdin_tty, headers in (([], True, 2), (["-n"], True, 1), ([], False, 1)):
            p = Pty(s1, [MDSTAT, "-p", *options, "1", "4", "md1"], rows=6, stdin_tty=stdin_tty)
            code, out = p.finish()
            lines = out.split("\n")[:-1]
            assert code == 0 and lines.count(HEADER[1]) == headers, (options, out)
            assert len(lines) == 4 + 3 * headers, (options, out)
            if headers == 2:
                assert lines[6:9] == HEADER, out

        # No count: the display runs until SIGINT, which ends it with success.
        p = Pty(s1, [MDSTAT, "--perf", "30", "md1"])
        p.until(lambda t: HEADER[2] in t, 30, "header")
        pids = s1.pids("moxmdstat")
        assert len(pids) == 1
        t0 = time.monotonic()
        s1.run(["kill", "-INT", str(pids[0])], check=True)
        code, out = p.finish(timeout=20)
        assert code == 0 and out.split("\n")[:3] == HEADER, out
        assert time.monotonic() - t0 < 20  # well before the 30-s interval ends
        assert f"stopped.  (PID={pids[0]})" in s1.read("log/mirkern.log")

        # A mirror without a collection entry here.
        code, out = stat(s1, "-p", "1", "1", "md2")
        assert (code, out) == (255, "Error: Internal error (errorcode: 0x280011). \nShut down "
                                    "the cluster and reboot the server.\n"), out
    finally:
        s1.probe("NmpPerfTerminate")
        wait_for(lambda: not s1.pids("moxmdperf"), 15, what="collector to end")


def test_the_peer_agent_stopped(nodes):
    # Last: s2's agent stays stopped. md1 is still usable here, so both forms answer: GRAY
    # and down there, with the detail rows; the active rows with s2's state unknown, then
    # the error that says so.
    s1, s2 = nodes[:2]
    s2.stop_agent()
    code, out = stat(s1, "--mirror", "md1")
    lines = out.split("\n")
    assert (code, lines[1], lines[5].split()[2:]) == (0x16, "  Mirror Status: Abnormal",
                                                      ["GREEN", "GRAY"]), out
    assert lines[6].split()[:2] == ["Lastupdate", "Time"], out
    code, out = stat(s1, "--active", "md1")
    lines = out.split("\n")
    assert (code, lines[3].split()) == (255, ["Active", "Status", "Inactive", "--"]), out
    assert lines[5].startswith("Error: Failed to acquire the active status of the Mirror Agent "
                               "of the other server."), out
