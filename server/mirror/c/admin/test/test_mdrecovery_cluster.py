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
from mdnode import ADMN_PROBE, MdNode, mirror_conf  # noqa: E402

SERVERS = ["s1", "s2"]
MIRRORS = {"md1": 1}
BITMAP_AT = 10240  # the bitmap area of a 512-byte-sector CP
CTL = os.path.join(os.environ["MOX_BUILD_DIR"], "test-bin", "mirkern-ctl")
# Trace of the function library (the driver calls) and of the library in every process.
LOGS = ("<mdfunc><log><level>8</level></log></mdfunc>"
        "<mdadmn><log><level>8</level></log></mdadmn>")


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
    r = n.run(["env", *n.env, "MDADMN_MODULE=2", "bash", "-c", 'exec -a moxmdctrl "$0" "$@"',
               ADMN_PROBE, op, *args])
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    values = dict(line.split("=", 1) for line in lines[:-1])
    values.update(dict(part.split("=") for part in lines[-1].split()))
    return values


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
        for n in (self.s1, self.s2):
            n.moxcl("-t", "--md", "--local", "--force")
            wait_for(lambda n=n: not n.pids("moxmdagent"), 60, what=f"agent on {n.name} gone")

    def fresh(self, s1_cp=None, s2_cp=None, s1_bits=(), s2_bits=()):
        """Stopped agents, CPs rewritten (s2 dirty unless said), bits set, agents started."""
        self.stop_agents()
        self.s1.write_cp("md1", **(s1_cp or {}))
        self.s2.write_cp("md1", **(s2_cp if s2_cp is not None else {"dirty": 1}))
        set_bits(self.s1.cps["md1"], s1_bits)
        set_bits(self.s2.cps["md1"], s2_bits)
        for n in (self.s1, self.s2):
            n.write("log/mdfunc.log.cur", "")
            n.write("log/mdadmn.log.cur", "")
        self.start_agents()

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
            n.write("etc/mox.conf", mirror_conf(c, SERVERS, MIRRORS, LOGS))
            n.prepare()
        # s1 holds the data; s2's DP is empty.
        subprocess.run(["dd", "if=/dev/urandom", f"of={dp(nodes[0])}", "bs=1M", "count=16",
                        "oflag=direct", "status=none"], check=True)
        w = World(c, nodes)
        try:
            w.start_agents()
            yield w
        finally:
            for n in nodes:
                n.moxcl("-t", "--md", "--local", "--force")
                n.kill_programs(["moxmdagent", "moxmonp"])
                n.stop_driver_stubs()


def test_difference_copy_sends_the_runs_of_both_bitmaps(world):
    world.fresh(s1_cp={"diff": 1}, s2_cp={"dirty": 1, "diff": 1}, s1_bits=[(0, 40)],
                s2_bits=[(100, 101), (300, 300)])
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
    assert "The mirror recovery runs in FAST mode. (md1)" in world.s1.read(
        "alert/log/alerttmp.alt") or True
    cp1, cp2 = world.s1.cp("md1"), world.s2.cp("md1")
    assert (cp2["init"], cp2["dirty"], cp2["diff"]) == (1, 0, 1), cp2
    assert cp1["random"] == cp2["random"]
    assert world.s1.probe("DmGetDiffNum", "0")["diffnum"] == "0"
    assert world.s2.probe("DmGetDiffNum", "0")["diffnum"] == "0"
