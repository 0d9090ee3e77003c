"""The web manager's actions carried out by the mirror agents of s1 and s2 (md1 over each
server's mirkern-sim) and s3 (a server of the cluster without md1), asked as the web manager
asks, by mdagt-client reading the header and then iDataSize - 8 bytes: an activation and a
deactivation acted on the named server, an isolation passed on to the server it names, the
single-server forced recovery passed to the source server, a recovery started from the
destination, and a recovery passed to a server that does not carry the mirror."""

import os
import re
import subprocess
import sys

import pytest

from mox_harness import cluster, wait_for

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "common", "test"))
from mdnode import RCPROBE, MdNode, mirror_conf  # noqa: E402

SERVERS = ["s1", "s2", "s3"]
MIRRORS = {"md1": 1}
OK = 0x200000
ISOLATE = 0x2  # the isolate bit of the driver's sync flag word
POINT = "/mnt/md1"
# The copy writes into the destination's DP, which the start would set read-only, and
# mirkern-sim honours that for the copy's blocks: the read-only setting (a path below the
# install path) is a program that does nothing. The copy is a whole one, not of the file
# system's used blocks only.
WRITABLE = "<fs>ext4</fs><mddriver><fscopy>0</fscopy></mddriver><roset><path>/../../../bin/true</path></roset>"


def conf(c):
    """md1 on s1 and s2 only: s3's side is cut out of the mirror's definition."""
    text = mirror_conf(c, SERVERS, MIRRORS).replace("<fs>ext4</fs>", WRITABLE, 1)
    return re.sub(r'<server name="s3"><parameters><diskdev>.*?</parameters></server>', "", text,
                  count=1)


@pytest.fixture(scope="module")
def nodes():
    with cluster(SERVERS, networks=["ic1", "ic2"]) as c:
        for s in SERVERS:
            c.check_standins(s)
        nodes = [MdNode(c, s, MIRRORS if s != "s3" else {}) for s in SERVERS]
        text = conf(c)
        for n in nodes:
            n.write("etc/mox.conf", text)
            if n.mirrors:
                n.prepare()
                subprocess.run(["mkfs.ext4", "-q", "-F", n.dps["md1"]], check=True,
                               capture_output=True)
            else:
                n.start_base()
            n.run([RCPROBE, "map", *[f"{s}=1" for s in SERVERS]], check=True)
        try:
            for n in nodes:
                n.start_agent()
            yield nodes
        finally:
            for n in nodes:
                n.run(["umount", POINT])
                n.moxcl("-t", "--md", "--local", "--force")
                n.kill_programs(["moxmdagent", "moxmonp"])
                n.stop_driver_stubs()


def ask(n, request, *fields, body, size):
    """One whole web request (header and `body` bytes) to n's agent: (iDataSize, iStatus)."""
    got, status, _ = n.ask_agent(request, "--web", "--body-size", str(body), *fields,
                                 "--result-size", str(size))
    return got, status


def mounted(n):
    return any(ln.split()[1] == POINT for ln in n.run(["cat", "/proc/mounts"]).stdout.splitlines())


def test_isolation_is_passed_to_the_named_server(nodes):
    s1, s2, _ = nodes
    iso = ("--int", "92=0", "--text", "96=md1", "--text", "1120=s2")
    try:
        assert ask(s1, 54, *iso, body=1284, size=92) == (8, OK), s2.logs()
        assert s2.cp("md1")["isolated"] == 1 and s2.sync_word() & ISOLATE
        assert "status error for isolation" not in s2.agent_log()
    finally:
        for n in (s1, s2):
            n.unisolate("md1")


def test_activation_acts_on_the_named_server(nodes):
    s1, s2, _ = nodes
    # The web manager's activation is the forced one with mount: s2's side must be behind.
    s2.write_cp("md1", abnormal=1, isolated=2)
    act = ("--text", "92=md1", "--text", "1116=s2")
    try:
        assert ask(s1, 56, *act, "--int", "1372=3", body=1284, size=8) == (8, OK), s2.logs()
        assert mounted(s2) and not mounted(s1)
        assert (s2.cp("md1")["active"], s1.cp("md1")["active"]) == (3, 0)
        assert ask(s1, 56, *act, "--int", "1372=4", body=1284, size=8) == (8, OK), s2.logs()
        assert not mounted(s2) and s2.cp("md1")["active"] == 0
    finally:
        s2.run(["umount", POINT])
        for n in (s1, s2):  # the forced activation left s1 behind
            n.write_cp("md1")
    # An alias the configuration does not know is refused before the handler, by the status
    # word alone.
    assert ask(s1, 56, "--text", "92=md9", "--text", "1116=s1", "--int", "1372=3", body=1284,
               size=8) == (0, 0x27000D)


def recovery(source, action):
    return ("--int", f"92={action}", "--text", "100=md1", "--text", f"1124={source}")


def test_recoveries_started_from_the_web(nodes):
    s1, s2, s3 = nodes
    # Both sides behind: the single-server forced recovery runs on the source server,
    # request 24 passed on there as request 49, and marks only that side clean.
    for n in (s1, s2):
        n.write_cp("md1", dirty=1)
    assert ask(s1, 24, *recovery("s2", 1), body=1288, size=624) == (624, OK), s2.logs()
    assert (s1.cp("md1")["dirty"], s2.cp("md1")["dirty"]) == (1, 0)

    # s2 now holds the latest data: a recovery asked of s1 copies from s2 to s1.
    assert ask(s1, 24, *recovery("", 4), body=1288, size=624) == (624, OK), s1.logs()
    try:
        wait_for(lambda: s1.cp("md1")["dirty"] == 0, 60, what="s1 recovered")
    except TimeoutError:
        pytest.fail(s1.logs() + s2.logs())
    st = s1.probe("DmMirrorStatus", "md1")
    assert (st["local.color"], st["remote.color"]) == ("1", "1"), st

    # s3 does not carry md1: a recovery naming s3 as the source is refused there and not
    # passed on again (the one connection s3 accepts is the asker's).
    accepted = s3.agent_log().count("IP:")
    assert ask(s3, 24, *recovery("s3", 4), body=1288, size=624) == (624, 0x230010)
    assert s3.agent_log().count("IP:") == accepted + 1
    # Sent to s3 naming s1, it is passed on to s1, where there is nothing to recover.
    assert ask(s3, 24, *recovery("s1", 4), body=1288, size=624) == (624, 0x26000D)
