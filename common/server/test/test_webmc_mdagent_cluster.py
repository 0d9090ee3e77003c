"""The mirror pages of moxwebmc end to end against the real mirror agents of s1 and s2
(md1 over each server's mirkern-sim, the agents started by the cluster command), with an
API test host on s1 giving the servers and the agent's port: the lists as the agents
report them, a recovery seen from both sides, the progress and difference pages, an
activation, a deactivation and an isolation carried out by the agents, an isolation refused; then hd1 over the
server groups {s1} and {s2} in place of md1: the hybrid pages and a hybrid recovery as the
agents answer them; and the agent's absence."""

import os
import re
import subprocess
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
from mdnode import (DP_MIB, FUNC_PROBE, RCPROBE, hybrid_conf, hybrid_disks,  # noqa: E402
                    mirror_cluster, mirror_conf, shown)

SERVERS = pages.SERVERS
MIRRORS = {"md1": 1}
VUVADI = ("<vuvadi><use>1</use><security><clientlist><iprest>1</iprest>"
          '<ip name="198.18.1.1"/><ip name="198.18.1.2"/></clientlist></security>'
          "<server><mdagenttimeout>10</mdagenttimeout><mdmenucheck>0</mdmenucheck></server>"
          "</vuvadi>")


HD_GROUPS = {"sgA": ["s1"], "sgB": ["s2"]}
ISOLATE = 0x2  # the isolate bit of the driver's sync flag word
POINT = "/mnt/md1"


def conf(c, mirrors, hds=None):
    # The web manager's API client asks the test host on the pages' port, and it needs the
    # heartbeat time-out and the transaction port that the mirror tests leave out.
    cluster = (f"<api><port>{pages.API_PORT}</port><timeout>10</timeout></api>"
               f"<trns><port>29402</port></trns><heartbeat><timeout>{HBTO}</timeout></heartbeat>")
    if hds:
        text = hybrid_conf(c, HD_GROUPS, hds).replace("</root>", VUVADI + "</root>")
    else:
        # The activation pages run the forced activation with a read-write mount, which
        # mirkern-sim refuses on a DP set read-only: the read-only setting (a path below the
        # install path) is a program that does nothing.
        text = mirror_conf(c, SERVERS, mirrors, VUVADI).replace(
            "<fs>ext4</fs>", "<fs>ext4</fs><roset><path>/../../../bin/true</path></roset>")
    return text.replace("<api><port>29001</port><timeout>10</timeout></api>", cluster)


@pytest.fixture(scope="module")
def w():
    with mirror_cluster(SERVERS, MIRRORS, lambda c: conf(c, MIRRORS)) as nodes:
        p = pages.Pages(nodes[0].c)
        p.nodes = nodes
        for n in nodes:
            # A file system for the activation, made while the DP is still writable; the
            # servers up in each node manager's map.
            subprocess.run(["mkfs.ext4", "-q", "-F", n.dps["md1"]], check=True,
                           capture_output=True)
            n.run([RCPROBE, "map", "s1=1", "s2=1"], check=True)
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


def page_lines(body):
    return dict(line.split("=", 1) for line in body.splitlines())


def test_progress_and_difference_as_the_agents_report_them(w):
    s2 = w.nodes[1]
    body = w.get("/GetMirrorDiffInfo.js?MirrorDiskName=md1")[1]
    assert body == "ErrorCode=0\nDiffStatus=1,1\n", body
    body = w.get("/GetRecoveryProgress.js?MirrorDiskName=md1")[1]
    assert body == ("ErrorCode=0\nRecoveryStatus=0\nPercent=0\nLeftTime=0\n"
                    "DiffStatus=1,1\nActiveStatus=0,0\n"), body

    def recovery(*fields):
        r = s2.run(["env", *s2.env, FUNC_PROBE, "TarvosSetShmRecoveryInfo", "0", *fields])
        assert r.stdout.startswith("result=1"), (r.stdout, r.stderr)

    # s2 copies: the view of s1's agent carries s2's record, both sides yellow.
    recovery("2", "50", "100", str(s2.agent_pid()), "3")
    try:
        progress = page_lines(w.get("/GetRecoveryProgress.js?MirrorDiskName=md1")[1])
        diff = w.get("/GetMirrorDiffInfo.js?MirrorDiskName=md1")[1]
    finally:
        recovery("0", "0", "0", "0", "0")
    assert (progress["ErrorCode"], progress["RecoveryStatus"], progress["DiffStatus"]) == (
        "0", "2", "2,2"), progress
    assert progress["Percent"] == "50", progress
    assert diff == "ErrorCode=0\nDiffStatus=2,2\n", diff


def test_activation_and_isolation_carried_out_by_the_agents(w):
    s1, s2 = w.nodes
    mounted = lambda n: any(  # noqa: E731
        ln.split()[1] == POINT for ln in n.run(["cat", "/proc/mounts"]).stdout.splitlines())
    # The page's forced activation (Type 1, asked only after a refused normal one) is the
    # agent's forced one with mount, for a side that is behind.
    s2.write_cp("md1", abnormal=1, isolated=2)
    try:
        body = w.get("/MirrorActivate.js?MirrorDiskName=md1&ServerName=s2&Type=1")[1]
        if body != "ErrorCode=0\n":
            pytest.fail(body + s2.read("log/mdadmn.log.cur")[-8000:])
        assert mounted(s2) and not mounted(s1) and s2.cp("md1")["active"] == 3
        line = md1_line(w.get("/GetMirrorDiskList.js")[1])
        assert (line[7], line[9]) == ("0", "2"), line  # forced-active on s2 only
        body = w.get("/MirrorDeactivate.js?MirrorDiskName=md1&ServerName=s2")[1]
        assert body == "ErrorCode=0\n", shown(body, s2.logs())
        assert not mounted(s2) and s2.cp("md1")["active"] == 0
    finally:
        s2.run(["umount", POINT])
        for n in (s1, s2):  # the forced activation left s1 behind
            n.write_cp("md1")
    # The isolation kind that s2's state allows is carried out by s2's agent, the other is
    # refused there, which the page shows as the agent's code.
    allowed = int(s2.probe("CheckIsolateCondition", "md1")["result"])
    assert allowed in (0, 1), allowed
    page = "/MirrorIsolate.js?MirrorDiskName=md1&ServerName=s2&Type="
    try:
        assert w.get(page + str(1 - allowed))[1] == 'ErrorCode=-1\nErrMsg="0x00270055"\n'
        assert s2.cp("md1")["isolated"] == 0
        assert w.get(page + str(allowed))[1] == "ErrorCode=0\n", s2.logs()
        assert s2.cp("md1")["isolated"] == 1 and s2.sync_word() & ISOLATE
    finally:
        for n in (s1, s2):
            n.unisolate("md1")


def test_hybrid_pages_as_the_agents_report_them(w):
    for n in w.nodes:
        n.stop_agent()
    hybrid_disks(w.c, HD_GROUPS, {"hd1": 1})
    for n in w.nodes:
        n.write("etc/mox.conf", conf(w.c, {}, {"hd1": 1}))
    for n in w.nodes:
        n.start_agent()  # s1 first: each the current server of its one-server group
    # An agent that runs may still be settling which server is current in the other group
    # (the disk heartbeat carries it), and answers the detail with an error until then.
    detail = "/GetHDMirrorInfo.js?MirrorDiskName=hd1"
    try:
        wait_for(lambda: w.get(detail)[1].startswith("ErrorCode=0\n"), 30,
                 what="the hybrid disk's detail")
    except TimeoutError:
        raise AssertionError((w.get(detail)[1], w.nodes[0].agent_log(),
                              w.nodes[1].agent_log())) from None
    body = w.get("/GetHDMirrorDiskList.js")[1]
    assert body.startswith('ErrorCode=0\nServers="s1","s2"\nMirrorDiskInfos.Length=1\n'), body
    assert 'MD0.ServerInfos.Length=2\n' in body, body
    assert re.search(r'^MD0.ServerInfos\[0\]="s1",1,0,', body, re.M), body
    assert re.search(r'^MD0.ServerInfos\[1\]="s2",1,0,', body, re.M), body
    assert w.get("/GetMirrorDiskList.js")[1].startswith(
        "ErrorCode=0\nServers=\"s1\",\"s2\"\nMirrorDiskInfos.Length=0\n")

    info = page_lines(w.get(detail)[1])
    assert (info["ErrorCode"], info.get("ServerGroup"), info.get("CurrentServer")) == (
        "0", '"sgA","sgB"', '"s1","s2"'), info
    assert info["NMPSize"] == f'"{DP_MIB}","{DP_MIB}"', info
    body = w.get("/GetHDRecoveryProgress.js?MirrorDiskName=hd1&SrcSvrName=s1")[1]
    assert body.startswith("ErrorCode=0\nRecoveryStatus=0\n"), body
    assert w.get("/GetHDMirrorDiffInfo.js?MirrorDiskName=hd1")[1] == (
        "ErrorCode=0\nDiffStatus=1,1\n")

    # A recovery of two green sides: request 61 reaches the source's agent with the names
    # read right (else the gate, the pass-on or the current-server check would answer), and
    # that agent finds nothing to recover.
    body = w.get("/HDMirrorRecovery.js?MirrorDiskName=hd1&SrcSvrName=s2&DesSvrName=s1&Type=4"
                 "&CurSvrName=s2")[1]
    assert body == 'ErrorCode=-1\nErrMsg="0x0026000d"\n', body
    # The agent's log reaches its file after the answer may have: its line is waited for.
    wait_for(lambda: "<hd1> recovery  action <4> failed!errno<0x26000d>" in
             w.nodes[1].agent_log(), 10, what="the source agent's refusal in its log")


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
