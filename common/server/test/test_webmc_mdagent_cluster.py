"""The mirror pages of moxwebmc end to end against the real mirror agents of s1 and s2
(md1 over each server's mirkern-sim, the agents started by the cluster command), with an
API test host on s1 giving the servers and the agent's port: the lists as the agents
report them, a recovery seen from both sides, and the agent's absence."""

import os
import re
import sys

import pytest

from mox_harness import INSTALL_PATH, wait_for
from mox_harness.conf import HBTO

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.environ["MOX_SOURCE_DIR"], "server", "mirror", "c", "common",
                                "test"))
import test_webmc_mirror as mirror  # noqa: E402
import test_webmc_pages as pages  # noqa: E402
from mdnode import DP_MIB, FUNC_PROBE, mirror_cluster, mirror_conf  # noqa: E402

SERVERS = pages.SERVERS
MIRRORS = {"md1": 1}
VUVADI = ("<vuvadi><use>1</use><security><clientlist><iprest>1</iprest>"
          '<ip name="198.18.1.1"/><ip name="198.18.1.2"/></clientlist></security>'
          "<server><mdagenttimeout>10</mdagenttimeout><mdmenucheck>0</mdmenucheck></server>"
          "</vuvadi>")


def conf(c, mirrors):
    # The web manager's API client asks the test host on the pages' port, and it needs the
    # heartbeat time-out and the transaction port that the mirror tests leave out.
    cluster = (f"<api><port>{pages.API_PORT}</port><timeout>10</timeout></api>"
               f"<trns><port>29402</port></trns><heartbeat><timeout>{HBTO}</timeout></heartbeat>")
    return mirror_conf(c, SERVERS, mirrors, VUVADI).replace(
        "<api><port>29001</port><timeout>10</timeout></api>", cluster)


@pytest.fixture(scope="module")
def w():
    with mirror_cluster(SERVERS, MIRRORS, lambda c: conf(c, MIRRORS)) as nodes:
        p = pages.Pages(nodes[0].c)
        p.nodes = nodes
        for n in nodes:
            n.start_agent()
        p.host_start("s1", mirror.script())
        p.webmc_start()
        yield p


def md1_line(body):
    lines = [line for line in body.splitlines() if line.startswith("MirrorDiskInfos[0]=")]
    assert len(lines) == 1, body
    return lines[0].split("=", 1)[1].split(",")


def test_lists_as_the_agents_report_them(w):
    code, body = w.get("/GetMirrorDiskList.js")
    assert code == 200
    assert body.startswith('ErrorCode=0\nServers="s1","s2"\nMirrorDiskInfos.Length=1\n'), body
    line = md1_line(body)
    assert line[:3] == ['"md1"', '"s1"', '"s2"'], body
    # Both sides constructed and clean: green, neither active, no recovery source.
    assert (line[6], line[7], line[8], line[9], line[10]) == ("1", "0", "1", "0", "-1"), body

    # The detail as the agents size it: each server's data partition, the NMP in MiB.
    body = w.get("/GetMirrorInfo.js?MirrorDiskName=md1")[1]
    assert body.startswith('ErrorCode=0\nServerName="s1","s2"\n'), body
    dp = [f'"{INSTALL_PATH}/dev/{s}dp1"' for s in SERVERS]
    assert f"DeviceName={','.join(dp)}\n" in body, body
    assert f'NMPSize="{DP_MIB}","{DP_MIB}"\n' in body, body

    # Nothing to report on a healthy mirror, and no hybrid disk is configured.
    body = w.get("/GetErrorMirrorList.js")[1]
    assert re.fullmatch(r"ErrorCode=0\nMirrorList.Length=0\s*\n", body), body
    body = w.get("/GetHDMirrorDiskList.js")[1]
    assert body.startswith("ErrorCode=0\n") and "MirrorDiskInfos.Length=0\n" in body, body


def test_a_recovery_is_seen_on_both_sides(w):
    s2 = w.nodes[1]

    def recovery(*fields):
        r = s2.run(["env", *s2.env, FUNC_PROBE, "TarvosSetShmRecoveryInfo", "0", *fields])
        assert r.stdout.startswith("result=1"), (r.stdout, r.stderr)

    # s2 recovers md1: both cells turn yellow whichever agent holds the record.
    recovery("2", "50", "100", str(s2.agent_pid()), "3")
    try:
        body = w.get("/GetMirrorDiskList.js")[1]
        assert body.startswith("ErrorCode=0\n"), body
        line = md1_line(body)
        assert (line[6], line[8]) == ("2", "2"), line
    finally:
        recovery("0", "0", "0", "0", "0")
    wait_for(lambda: md1_line(w.get("/GetMirrorDiskList.js")[1])[6] == "1", 30,
             what="md1 green again")


def test_without_an_agent(w):
    s1 = w.nodes[0]
    s1.stop_agent()
    # Nothing listens on the agent's port: every list fails at once.
    for page in ("/GetMirrorDiskList.js", "/GetHDMirrorDiskList.js"):
        assert w.get(page)[1] == "ErrorCode=-2\n", page

    # With no mirror disk configured the agent does not start, so the pages stay at -2.
    s1.write("etc/mox.conf", conf(w.c, {}))
    r = s1.run([f"{pages.BIN}/moxmdagent"])
    assert (r.returncode, r.stdout) == (
        255, "There may be no Mirror Disk on cluster or it's count error.\n"), (r, s1.logs())
    assert w.get("/GetMirrorDiskList.js")[1] == "ErrorCode=-2\n"
