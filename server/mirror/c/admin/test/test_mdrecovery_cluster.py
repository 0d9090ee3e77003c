"""Mirror recovery on two simulated servers over mirkern-sim: the copy process started on
s1 (the source) sends the runs of set bits of both bitmaps with call 10 to s2's DP, the
recovery record moves through its states, and the end leaves both CPs constructed and
clean; a full copy makes the DPs equal; a cancel stops the copy and leaves s2 dirty; the
copy process holds nothing of its starter."""

import os
import re
import subprocess
import sys

import pytest

from mox_harness import INSTALL_PATH, cluster, wait_for

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "common", "test"))
from mdnode import ADMN_PROBE, QUICK_HB, MdNode, mirror_conf, paced, stop_agents  # noqa: E402

SERVERS = ["s1", "s2"]
MIRRORS = {"md1": 1}
BITMAP_AT = 10240  # the bitmap area of a 512-byte-sector CP
CTL = os.path.join(os.environ["MOX_BUILD_DIR"], "test-bin", "mirkern-ctl")
# Trace of the function library (the driver calls) and of the library in every process.
LOGS = ("<mdfunc><log><level>8</level></log></mdfunc>"
        "<mdadmn><log><level>8</level></log></mdadmn>")
# The recovery sender paced to 2 MB/s: a full copy of the 16 MiB DP takes about 8 s, long
# enough to look at and cancel.
# The DPs stay writable: the agent's start sets them read-only through the roset command,
# and mirkern-sim, unlike the kernel driver, honours that for the blocks a copy writes.
# No case here times the driver's heartbeat: its quick one finds a cut connection and a
# restored one in seconds.
PACED = ("<fs>ext4</fs><mddriver><bandlimit><mode>1</mode><limit>2048</limit></bandlimit>"
         "</mddriver>" + QUICK_HB + "<roset><path>/bin/true</path></roset>")
ALERTS = "alert/log/alerttmp.alt"


def logs(n):
    return "\n".join(f"--- {f}\n{n.read(f)[-12000:]}" for f in (
        "log/mdagent.log.cur", "log/mdadmn.log.cur", "log/mdfunc.log.cur",
        "log/driver-stubs.log"))


def set_bits(cp, ranges):
    fd = os.open(cp, os.O_RDWR)
    try:
        area = bytearray(os.pread(fd, 4096, BITMAP_AT))
        for first, last in ranges:
            for b in range(first, last + 1):
                area[b // 8] |= 0x80 >> (b % 8)
        os.pwrite(fd, bytes(area), BITMAP_AT)
        os.fsync(fd)
    finally:
        os.close(fd)


def as_command(n, op, *args):
    """mdadmn-probe under the control command's name: the recovery record's process check
    counts only the mirror programs as owners of a copy."""
    return n.probe(op, *args, as_program="moxmdctrl")


def dp(n):
    return os.path.realpath(n.path("dev", f"{n.name}dp1"))


class World:
    def __init__(self, c, nodes):
        self.c = c
        self.s1, self.s2 = nodes

    def start_agents(self):
        for n in (self.s1, self.s2):
            out, code = n.moxcl("-s", "--md", "--local", "--force")
            assert code == 0, (out, logs(n))
        for n in (self.s1, self.s2):
            wait_for(lambda n=n: n.probe("JupGetAgentStatus")["status"] == "2", 60,
                     what=f"agent on {n.name}")

    def stop_agents(self):
        stop_agents((self.s1, self.s2))

    def fresh(self, s1_cp=None, s2_cp=None, s1_bits=(), s2_bits=(), s1_after=None):
        """Stopped agents, CPs rewritten (s2 dirty unless said), bits set, agents started;
        `s1_after` flag words are written into s1's CP once its agent runs (the start state
        would have changed them)."""
        self.stop_agents()
        self.s1.write_cp("md1", **(s1_cp or {}))
        self.s2.write_cp("md1", **(s2_cp if s2_cp is not None else {"dirty": 1}))
        set_bits(self.s1.cps["md1"], s1_bits)
        set_bits(self.s2.cps["md1"], s2_bits)
        for n in (self.s1, self.s2):
            n.write("log/mdfunc.log.cur", "")
            n.write("log/mdadmn.log.cur", "")
        self.start_agents()
        for field, value in (s1_after or {}).items():
            self.s1.set_cp("md1", field, value)

    def record(self, n=None):
        return (n or self.s1).probe("recovery-record", "0")

    def wait_copy_end(self, timeout=120):
        try:
            wait_for(lambda: "Recovery process end" in self.s1.read("log/mdadmn.log.cur"),
                     timeout, what="the copy process to end")
        except TimeoutError:
            stacks = ""
            for pid in self.s1.run(["pgrep", "-f", "mdadmn-probe"]).stdout.split():
                r = self.s1.run(["gdb", "-p", str(pid), "-batch", "-ex", "thread apply all bt"])
                stacks += f"--- {pid}\n{r.stdout[-6000:]}"
            pytest.fail(stacks)


def percent(n, total):
    """The shown share: 0 and 100 only when none or all differ."""
    if n == 0:
        return 0
    if n == total:
        return 100
    p = 100.0 * n / total
    return 1 if p < 1 else min(int(p + 0.5), 99)


def transfers(n):
    """Call 10's ranges as the function library traced them in the copy process."""
    return [(int(a), int(b)) for a, b in re.findall(
        r"MIRKERN_BLOCK_TRANS OK <\d+> ErrNo <0x[0-9a-f]+> startbit<(\d+)> endbit<(\d+)>",
        n.read("log/mdadmn.log.cur"))]


def record_states(n):
    text = n.read("log/mdadmn.log.cur")
    marks = [("NMP_RECOVERY_STATUS_PREPARING", 1), ("NMP_RECOVERY_STATUS_DOING", 2),
             ("NMP_RECOVERY_STATUS_CLOSING", 3), ("PG_SHM_CANCLE_NOTHING", 0)]
    found = sorted((m.start(), state) for mark, state in marks for m in re.finditer(mark, text))
    return [s for _, s in found]


@pytest.fixture(scope="module")
def world():
    with cluster(SERVERS, networks=["ic1", "ic2"]) as c:
        for s in SERVERS:
            c.check_standins(s)
        nodes = [MdNode(c, s, MIRRORS) for s in SERVERS]
        for n in nodes:
            n.write("etc/mox.conf",
                    mirror_conf(c, SERVERS, MIRRORS, LOGS).replace("<fs>ext4</fs>", PACED))
            n.prepare()
        # s1 holds the data; s2's DP is empty.
        subprocess.run(["dd", "if=/dev/urandom", f"of={dp(nodes[0])}", "bs=1M", "count=16",
                        "oflag=direct", "status=none"], check=True)
        w = World(c, nodes)
        w.conf = nodes[0].read("etc/mox.conf")
        try:
            w.start_agents()
            yield w
        finally:
            stop_agents(nodes, wait=False)
            for n in nodes:
                n.kill_programs(["moxmdagent", "moxmonp"])
                n.stop_driver_stubs()


def test_difference_copy_sends_the_runs_of_both_bitmaps(world):
    world.fresh(s1_cp={"diff": 1}, s2_cp={"dirty": 1, "diff": 1}, s1_bits=[(0, 40)],
                s2_bits=[(100, 101), (300, 300)])
    # Random flags that differ, as they stay when an agent start leaves one CP as it was
    # (a mirror the driver still holds): the copy's end makes them equal.
    world.s1.set_cp("md1", "random", 1)
    world.s2.set_cp("md1", "random", 0)
    # The percentages of the coming difference copy: 41 and 3 bits of the bitmap's.
    bits = int(world.s1.run(["env", *world.s1.env, ADMN_PROBE, "bitmap-bits", "0"]).stdout
               .split("bits=")[1].split()[0])
    pct = world.s1.probe("DmGetDiffPercentAnyMode", "md1", "0")
    assert (pct["result"], pct["local"], pct["remote"]) == (
        "1", str(percent(41, bits)), str(percent(3, bits))), pct
    r = as_command(world.s1, "JupRecoveryCreateMirror", "0", "2")
    assert (r["result"], r["code"]) == ("1", "0x200000"), logs(world.s1)
    world.wait_copy_end()
    t = transfers(world.s1)
    assert t and t[-1] == (300, 300), logs(world.s1)
    covered = sorted({b for a, e in t for b in range(a, e + 1)})
    assert covered == list(range(0, 41)) + [100, 101, 300]
    unit = t[0][1] - t[0][0] + 1
    assert all(e - a + 1 <= unit for a, e in t)
    assert record_states(world.s1) == [1, 2, 3, 0], logs(world.s1)
    assert world.record()["status"] == "0"
    wait_for(lambda: "The mirror recovery runs in FAST mode. (md1)" in world.s1.read(ALERTS), 10,
             what="event 7")
    cp1, cp2 = world.s1.cp("md1"), world.s2.cp("md1")
    assert (cp2["init"], cp2["dirty"], cp2["diff"]) == (1, 0, 1), cp2
    assert cp1["random"] == cp2["random"]
    assert world.s1.probe("DmGetDiffNum", "0")["diffnum"] == "0"
    assert world.s2.probe("DmGetDiffNum", "0")["diffnum"] == "0"


def sync_flag(n):
    r = n.run([CTL, f"{INSTALL_PATH}/work/mirkern.sock", "call", "1", "66", "0", "0"],
              check=True)
    return int([line.split() for line in r.stdout.splitlines() if line.endswith(" flag")][0][2])


def mdc_status(n):
    """The state of the NMP's one mirror connection in the driver's status file (2: down)."""
    out = n.run([CTL, f"{INSTALL_PATH}/work/mirkern.sock", "proc", "mirkerninner"],
                check=True).stdout
    return int(out.splitlines()[3].split()[0])


def copy_pid(n):
    """The copy process as it logged itself (the record readers never tell the pid)."""
    pids = re.findall(r"Recovery start, pid is <(\d+)>", n.read("log/mdadmn.log.cur"))
    assert pids and int(pids[-1]) > 1, "no copy process logged"
    return pids[-1]


def copying(world):
    rec = world.record()
    return rec if rec["status"] == "2" and int(rec["current"]) > 0 else None


def test_full_copy_handed_to_the_source_makes_the_dps_equal(world):
    # Asked on s2 (the destination): request 7 hands the copy to s1's agent.
    world.fresh()
    r = as_command(world.s2, "DmForceBuildMirror", "s1", "md1", "3")
    assert (r["result"], r["code"]) == ("1", "0x200000"), logs(world.s2)
    # The start returned while the copy runs; the view shows it from either server.
    wait_for(lambda: copying(world), 30, what="the copy under way")
    view = as_command(world.s2, "DmViewMirror", "md1")
    assert (view["result"], view["status"], view["source"], view["dest"]) == (
        "1", "2", "s1", "s2"), view
    assert 0 <= int(view["percent"]) <= 100
    # The copy process holds nothing of the agent connection that started it.
    pid = copy_pid(world.s1)
    fds = world.s1.run(["sh", "-c", f"for f in /proc/{pid}/fd/*; do echo ${{f##*/}} "
                        "$(readlink $f); done"]).stdout.split("\n")
    links = dict(line.split(" ", 1) for line in fds if " " in line)
    assert [links[k] for k in ("0", "1", "2")] == ["/dev/null"] * 3, links
    assert not any(v.startswith("pipe:") for v in links.values()), links
    world.wait_copy_end()
    assert "RECOVERY SUCCESS" in world.s1.read("log/mdadmn.log.cur")
    covered = {b for a, e in transfers(world.s1) for b in range(a, e + 1)}
    bits = int(re.search(r"bitmap total num<(\d+)>", world.s1.read("log/mdadmn.log.cur"))[1])
    assert covered == set(range(bits))
    assert subprocess.run(["cmp", dp(world.s1), dp(world.s2)]).returncode == 0
    cp2 = world.s2.cp("md1")
    assert (cp2["init"], cp2["dirty"]) == (1, 0), cp2
    assert sync_flag(world.s1) & 0x104 == 0


def test_cancel_and_wait(world):
    # Eight times slower: the steps up to the cancel must fall inside the copy on a loaded
    # machine too, where each command here can take seconds.
    slow = paced(world.conf, 256)
    for n in (world.s1, world.s2):
        n.write("etc/mox.conf", slow)
    try:
        cancel_and_wait(world)
    finally:
        for n in (world.s1, world.s2):
            n.write("etc/mox.conf", world.conf)


def cancel_and_wait(world):
    world.fresh()
    r = as_command(world.s1, "DmForceBuildMirror", "s1", "md1", "3")
    assert r["result"] == "1", logs(world.s1)
    wait_for(lambda: copying(world), 30, what="the copy under way")
    assert sync_flag(world.s1) & 0x100, "the recovery bit is on while the copy runs"
    # A second start meets the copy under way (YELLOW).
    r = as_command(world.s1, "DmBuildMirror", "md1")
    assert (r["result"], r["code"]) == ("0", "0x26000b"), r
    # A wait that times out at once leaves the copy running.
    w = as_command(world.s2, "DmRecoveryWait", "md1", "0")
    assert (w["result"], w["code"]) == ("-3", "0x200000"), w
    assert copying(world)
    # The same wait with the cancel: asked on s2, carried out by s1, the copy's source.
    w = as_command(world.s2, "DmRecoveryWaitCancel", "md1", "0")
    assert w["result"] == "-2", (w, logs(world.s1))
    rec = world.record()
    assert (rec["status"], rec["cancel"]) == ("0", "0"), rec
    # The copy process writes its end after the record shows the cancel.
    wait_for(lambda: "RECOVERY ERROR" in world.s1.read("log/mdadmn.log.cur"), 30,
             what="the copy's end")
    assert world.s2.cp("md1")["dirty"] == 1, "the destination stays dirty"
    assert sync_flag(world.s1) & 0x104 == 0
    wait_for(lambda: "Recovery of mirror disk md1 was cancelled." in world.s2.read(ALERTS), 30,
             what="event 44")
    # Nothing to cancel now: 0x260011 and event 45.
    r = as_command(world.s1, "DmCancleBuildMirror", "md1")
    assert (r["result"], r["code"]) == ("0", "0x260011"), r
    wait_for(lambda: "Failed to cancel the recovery of mirror disk md1." in world.s1.read(ALERTS),
             30, what="event 45")


def test_killed_copy_is_forgotten_by_the_next_view(world):
    world.fresh()
    assert as_command(world.s1, "DmForceBuildMirror", "s1", "md1", "3")["result"] == "1"
    wait_for(lambda: copying(world), 30, what="the copy under way")
    world.s1.run(["kill", "-9", copy_pid(world.s1)], check=True)
    view = as_command(world.s1, "DmViewMirror", "md1")
    assert (view["result"], view["status"]) == ("1", "0"), view
    assert world.record()["status"] == "0"
    # A new recovery can be claimed and runs to its end.
    assert as_command(world.s1, "DmForceBuildMirror", "s1", "md1", "3")["result"] == "1"
    wait_for(lambda: world.s1.read("log/mdadmn.log.cur").count("Recovery process end") >= 1, 60,
             what="the second copy to end")


START_TABLE = [
    # name, s1 CP, s2 CP, operation and arguments, result code, alert text
    ("both GREEN", {}, {}, ("DmBuildMirror", "md1"), "0x26000d", None),
    ("both RED", {"dirty": 1}, {"dirty": 1}, ("DmBuildMirror", "md1"), "0x26000c",
     "Failed to recover the mirror disk. Cannot determine the mirror recovery direction. (md1)"),
    ("forced from the RED side onto the GREEN one", {}, {"dirty": 1},
     ("DmForceBuildMirror", "s2", "md1", "3"), "0x260010", None),
    ("forced from a forced-active side", {"after": {"active": 3}}, {"dirty": 1},
     ("DmForceBuildMirror", "s1", "md1", "3"), "0x260022", None),
    ("forced from an unknown server", {}, {"dirty": 1},
     ("DmForceBuildMirror", "s9", "md1", "3"), "0x230010", None),
    ("forced from a dirty side", {"dirty": 1}, {"dirty": 1},
     ("DmForceBuildMirror", "s1", "md1", "3"), "0x260013", None),
    ("both active", {"after": {"active": 1}}, {"after": {"active": 1}},
     ("DmBuildMirror", "md1"), "0x260015", None),
    # The disk-state question to the other agent comes before the status word's down bit.
    ("the other server's agent down", {}, {"dirty": 1, "down": True}, ("DmBuildMirror", "md1"),
     "0x270010", None),
    ("the mirror connection down", {}, {"dirty": 1, "cut": True}, ("DmBuildMirror", "md1"),
     "0x280013", None),
    ("the destination smaller", {}, {"dirty": 1, "size": (16 << 10) - 1024},
     ("DmBuildMirror", "md1"), "0x26001c",
     "Failed to recover the mirror disk. NMP size of recovery destination is smaller. (md1)"),
    ("single-server force on a GREEN side", {}, {"dirty": 1},
     ("DmSingleForceBuildMirror", "md1"), "0x270051",
     "Forced recovery of the mirror disk failed.  (md1)"),
]


@pytest.mark.parametrize("name,cp1,cp2,call,code,alert", START_TABLE,
                         ids=[row[0] for row in START_TABLE])
def test_start_table(world, name, cp1, cp2, call, code, alert):
    cp1, cp2 = dict(cp1), dict(cp2)
    after = cp1.pop("after", None)
    after2 = cp2.pop("after", {})
    down = cp2.pop("down", False)
    cut = cp2.pop("cut", False)
    world.fresh(s1_cp=cp1, s2_cp=cp2, s1_after=after)
    for field, value in after2.items():
        world.s2.set_cp("md1", field, value)
    if down:
        world.s2.stop_agent()
    if cut:
        world.c.cut("s2", "ic1")
    before = world.s1.read(ALERTS)
    try:
        if cut:
            wait_for(lambda: mdc_status(world.s1) == 2, 60, what="s1's mirror connection down")
        r = as_command(world.s1, *call)
    finally:
        if down:
            world.s2.start_agent()
        if cut:
            world.c.restore("s2", "ic1")
            wait_for(lambda: mdc_status(world.s1) != 2, 60, what="s1's mirror connection back")
    assert (r["result"], r["code"]) == ("0", code), (name, r)
    assert "Recovery start" not in world.s1.read("log/mdadmn.log.cur")
    if alert:
        wait_for(lambda: alert in world.s1.read(ALERTS)[len(before):], 10, what=alert)


def test_file_system_copy_sends_the_used_blocks(world):
    # s1's DP carries ext4 without 64-bit descriptors, as the mirror's mkfs makes it.
    subprocess.run(["mke2fs", "-q", "-F", "-t", "ext4", "-O", "^64bit", dp(world.s1)],
                   check=True)
    world.fresh()
    r = as_command(world.s1, "DmForceBuildMirror", "s1", "md1", "0")
    assert (r["result"], r["code"]) == ("1", "0x200000"), logs(world.s1)
    world.wait_copy_end()
    log = world.s1.read("log/mdadmn.log.cur")
    assert "Recovery mode<4>" in log and "RECOVERY SUCCESS" in log, logs(world.s1)
    wait_for(lambda: "The mirror recovery runs in NORMAL mode. (md1)" in world.s1.read(ALERTS),
             10, what="event 7")
    bits = int(re.search(r"bitmap total num<(\d+)>", log)[1])
    sent = {b for a, e in transfers(world.s1) for b in range(a, e + 1)}
    assert 0 < len(sent) < bits, (len(sent), bits)
    fsck = subprocess.run(["e2fsck", "-fn", dp(world.s2)], capture_output=True, text=True)
    assert fsck.returncode == 0, fsck.stdout + fsck.stderr


def test_file_system_copy_of_a_file_system_the_driver_refuses_copies_everything(world):
    # ext4 with 64-bit descriptors of 64 bytes: the driver cannot map its bitmaps.
    subprocess.run(["mke2fs", "-q", "-F", "-t", "ext4", "-O", "64bit", dp(world.s1)], check=True)
    world.fresh()
    r = as_command(world.s1, "DmForceBuildMirror", "s1", "md1", "0")
    assert (r["result"], r["code"]) == ("1", "0x200000"), logs(world.s1)
    world.wait_copy_end()
    log = world.s1.read("log/mdadmn.log.cur")
    assert "TarvosNmpFsToBitmap failed, the whole disk is copied." in log, logs(world.s1)
    assert "RECOVERY SUCCESS" in log, logs(world.s1)
    bits = int(re.search(r"bitmap total num<(\d+)>", log)[1])
    assert {b for a, e in transfers(world.s1) for b in range(a, e + 1)} == set(range(bits))
    assert subprocess.run(["cmp", dp(world.s1), dp(world.s2)]).returncode == 0
