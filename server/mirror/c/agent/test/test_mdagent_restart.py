"""A mirror agent killed while md1 is active and mounted: its keeper starts a new one, which
finds the driver still holding the mirror and leaves it as it is (CP flags, the writable
data partition, the colours on both servers), so that the mirror is still used, stopped and
reported as before."""

import os
import signal
import subprocess
import sys

import pytest

from mox_harness import INSTALL_PATH, wait_for

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "common", "test"))
from mdnode import RCPROBE, mirror_cluster, shown  # noqa: E402

SERVERS = ["s1", "s2"]
MIRRORS = {"md1": 1}
MOXMD = f"{INSTALL_PATH}/bin/moxmd"
MOXMDCTRL = f"{INSTALL_PATH}/bin/moxmdctrl"
POINT = "/mnt/md1"
GREEN = "1"
RED = "4"


@pytest.fixture(scope="module")
def nodes():
    with mirror_cluster(SERVERS, MIRRORS) as nodes:
        s1, s2 = nodes
        # Constructed and clean, the same file system on both sides.
        subprocess.run(["mkfs.ext4", "-q", "-F", s1.dps["md1"]], check=True, capture_output=True)
        subprocess.run(["dd", f"if={s1.dps['md1']}", f"of={s2.dps['md1']}", "bs=1M",
                        "oflag=direct"], check=True, capture_output=True)
        for n in nodes:
            n.write_cp("md1")
            n.run([RCPROBE, "rm-rsc", "g1", "md", "md1", "0", "0"], check=True)
            n.run([RCPROBE, "map", "s1=1", "s2=1"], check=True)
        for n in nodes:
            n.start_agent()
        try:
            yield nodes
        finally:
            for n in nodes:
                n.run(["umount", POINT])


def moxmd(n, action):
    r = n.run(["env", *n.env, MOXMD, f"--{action}", "-r", "md1", "-g", "g1"], timeout=300)
    return r.returncode


def colours(n):
    st = n.probe("DmMirrorStatus", "md1")
    return st["local.color"], st["remote.color"]


def mounted_rw(n):
    for ln in n.run(["cat", "/proc/mounts"]).stdout.splitlines():
        words = ln.split()
        if words[1] == POINT:
            return "rw" in words[3].split(",")
    return False


def state(nodes):
    """What an agent restart must leave alone: both CPs' flags, s1's mount and writable DP."""
    s1 = nodes[0]
    return ([n.cp("md1") for n in nodes], mounted_rw(s1),
            s1.run(["blockdev", "--getro", s1.dps["md1"]], check=True).stdout.strip())


def kill_agent(n):
    old = n.agent_pid()
    n.run(["kill", f"-{signal.SIGKILL.name[3:]}", str(old)], check=True)
    try:
        wait_for(lambda: n.agent_pid() not in (None, old) and
                 n.probe("JupGetAgentStatus")["status"] == "2", 60,
                 what=f"the keeper's new agent on {n.name}")
    except TimeoutError:
        raise AssertionError(n.logs()) from None


def test_an_agent_killed_under_an_active_mirror_leaves_it_as_it_was(nodes):
    s1, s2 = nodes
    # The drivers connected first: a write before that breaks the mirror.
    wait_for(lambda: all("N/W port opened" in n.read("log/mirkern.log") for n in nodes), 30,
             what="the mirror connection of both drivers")
    assert moxmd(s1, "active") == 0, s1.logs()
    try:
        wait_for(lambda: all(colours(n) == (GREEN, GREEN) for n in nodes), 30,
                 what="md1 GREEN on both servers")
    except TimeoutError:
        raise AssertionError([(colours(n), n.cp('md1')) for n in nodes]) from None
    before = state(nodes)
    assert before[1:] == (True, "0"), before
    # The active server's agent, then the standby's.
    for n in nodes:
        kill_agent(n)
        assert state(nodes) == before, (n.name, n.agent_log()[-3000:])
        # The other server shows this one GRAY until its next look finds the new agent.
        for m in nodes:
            try:
                wait_for(lambda: colours(m) == (GREEN, GREEN), 30, what=f"GREEN on {m.name}")
            except TimeoutError:
                raise AssertionError((n.name, m.name, colours(m), m.logs())) from None
    s1.run(["sh", "-c", f"echo still > {POINT}/after && sync -f {POINT}/after"], check=True)
    # The group's stop still finds md1 mounted and active here.
    assert moxmd(s1, "deactive") == 0, s1.logs()
    assert not mounted_rw(s1)
    assert [n.cp("md1")["active"] for n in nodes] == [0, 0]


def test_a_server_killed_while_active_returns_behind_the_survivor(nodes):
    """Unlike an agent restart, a boot finds a CP of an earlier life: the server that went
    down while active comes back inactive and behind the survivor, not active beside it."""
    s1, s2 = nodes
    assert moxmd(s1, "active") == 0, s1.logs()
    wait_for(lambda: all(colours(n) == (GREEN, GREEN) for n in nodes), 30,
             what="md1 GREEN on both servers")
    s1.c.kill(s1.name)
    # The survivor takes md1 over and writes without its peer.
    assert moxmd(s2, "active") == 0, s2.logs()
    s2.run(["sh", "-c", f"echo alone > {POINT}/alone && sync -f {POINT}/alone"], check=True)
    s1.c.boot(s1.name)
    s1.start_base()
    s1.start_agent()
    try:
        wait_for(lambda: colours(s2) == (GREEN, RED) and colours(s1) == (RED, GREEN), 60,
                 what="md1 newer on the survivor on both servers")
    except TimeoutError:
        raise AssertionError([(colours(n), n.cp("md1")) for n in nodes]) from None
    assert s1.cp("md1")["active"] == 0, s1.cp("md1")
    # The copy from the survivor ends the difference.
    r = s2.run(["env", *s2.env, MOXMDCTRL, "--recovery", "md1"], timeout=300)
    assert r.returncode == 0, shown(r.stdout, r.stderr, s2.logs())
    try:
        wait_for(lambda: all(colours(n) == (GREEN, GREEN) for n in nodes), 120,
                 what="md1 GREEN on both servers after the copy")
    except TimeoutError:
        raise AssertionError([(colours(n), n.cp("md1")) for n in nodes]) from None
    assert moxmd(s2, "deactive") == 0, s2.logs()
