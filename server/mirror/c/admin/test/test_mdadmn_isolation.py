"""Isolation of a mirror and the switch of its mirror disk connection, on two simulated
servers with their agents: the isolation rule against the mirror's colours, the forced form
with the peer's agent stopped (local CP and driver only), a refusal with event 31, a failing
sync-flag step undone in the CP; the switch on both servers, with its refusals and the peer
unreachable; the web manager's queries answered by the agent and an isolation it passes on
refused; the mirror's status with every connection cut by the driver's heartbeat."""

import os
import struct
import sys

import pytest

from mox_harness import wait_for

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "common", "test"))
from mdnode import QUICK_HB, mirror_cluster  # noqa: E402

SERVERS = ["s1", "s2"]
MIRRORS = {"md1": 1}
ALERTS = "alert/log/alerttmp.alt"
ISOLATE = 0x2  # the isolate bit of the driver's sync flag word
REFUSED = 0x800001
SECOND_MDC = '<netdev name="1"><device>1</device><priority>1</priority></netdev>'


def result(values):
    return values["result"], int(values["code"], 16)


@pytest.fixture(scope="module")
def nodes():
    with mirror_cluster(SERVERS, MIRRORS) as nodes:
        for n in nodes:
            conf = n.read("etc/mox.conf")
            conf = conf.replace("</netdev>", "</netdev>" + SECOND_MDC, 1)
            n.write("etc/mox.conf", conf.replace("<fs>ext4</fs>", "<fs>ext4</fs>" + QUICK_HB, 1))
            n.start_agent()
        yield nodes


@pytest.fixture
def clean(nodes):
    """Each case starts and ends with md1 joined: no isolate mark in the CPs or drivers."""
    yield nodes
    for n in nodes:
        for field in ("isolated", "active", "abnormal"):
            n.set_cp("md1", field, 0)
        if n.agent_pid() is None:
            n.start_agent()
        word = n.sync_word()
        if word & ISOLATE:
            n.sim("call", "1", "67", "0", str(word & ~ISOLATE))


def test_refused_while_the_local_side_is_active(clean):
    s1, _ = clean
    s1.set_cp("md1", "active", 1)
    assert s1.probe("CheckIsolateCondition", "md1")["result"] == "-1"
    assert result(s1.probe("DmIsolateMirror", "md1")) == ("0", 0x270055)
    wait_for(lambda: "Failed to isolate the mirror disk.  (md1)" in s1.read(ALERTS), 10,
             what="event 31")
    assert s1.cp("md1")["isolated"] == 0 and s1.sync_word() & ISOLATE == 0
    assert s1.probe("CheckIsolateCondition", "nosuch") == {"result": "-1", "code": "0x230004"}


def test_a_failing_sync_step_takes_the_cp_mark_back(clean):
    s1, s2 = clean
    assert s1.probe("CheckIsolateCondition", "md1")["result"] == "0"  # both GREEN: normal
    s1.sim("answer", "67", str(REFUSED))  # the local driver refuses the sync word
    try:
        assert result(s1.probe("DmIsolateMirror", "md1")) == ("0", 0x27006F)
    finally:
        s1.sim("clear")
    assert s1.cp("md1")["isolated"] == 0


def test_forced_with_the_peer_agent_stopped_touches_only_this_server(clean):
    s1, s2 = clean
    s2.stop_agent()
    wait_for(lambda: s1.probe("CheckIsolateCondition", "md1")["result"] == "1", 30,
             what="the peer seen GRAY")
    requests = s2.read("log/mdagent.log.cur")
    r = s1.probe("DmIsolateMirror", "md1")
    assert result(r) == ("1", 0x200000), s1.logs()
    assert s1.cp("md1")["isolated"] == 1
    assert s1.sync_word() & ISOLATE
    wait_for(lambda: "Mirror disk md1 was isolated." in s1.read(ALERTS), 10, what="event 34")
    assert s2.read("log/mdagent.log.cur") == requests


def test_connection_switch_on_both_servers(clean):
    s1, s2 = clean
    r = s1.probe("DmNmpMdcSwitchWithLock", "md1", "2")
    assert (result(r), r["priority"]) == (("1", 0x200000), "2"), s1.logs()
    assert result(s1.probe("DmNmpMdcSwitchWithLock", "md1", "2")) == ("0", 0x28001A)
    assert result(s1.probe("DmNmpMdcSwitchWithLock", "md1", "3"))[1] == 0x280016
    assert result(s1.probe("DmNmpMdcSwitchWithLock", "nosuch", "1")) == ("0", 0x23000E)

    # The peer unreachable: the local driver is left alone.
    s2.stop_agent()
    switched = s1.read("log/mdadmn.log.cur").count("switched mdc from")
    assert result(s1.probe("DmNmpMdcSwitchWithLock", "md1", "1")) == ("0", 0x270010)
    assert s1.read("log/mdadmn.log.cur").count("switched mdc from") == switched


def text_at(data, offset, size):
    return data[offset:offset + size].split(b"\0")[0].decode()


def test_web_queries_answer_exactly_their_records(clean):
    s1, _ = clean
    web = ("--web", "--text", "92=md1")
    size, status, data = s1.ask_agent(29, "--web", "--result-size", "8332")
    assert (size, status, struct.unpack_from(">i", data, 8)[0]) == (1052, 0x200000, 1)
    assert text_at(data, 12, 1024) == "md1"

    size, status, data = s1.ask_agent(30, *web, "--result-size", "3624")
    assert (size, status, text_at(data, 8, 1024)) == (3624, 0x200000, "md1")
    assert [text_at(data, at, 256) for at in (1032, 2328)] == ["s1", "s2"]
    assert struct.unpack_from(">q", data, 1032 + 1280)[0] > 0  # the DP's size, in KB

    size, status, data = s1.ask_agent(36, *web, "--result-size", "592")
    assert (size, status) == (592, 0x200000)
    assert [text_at(data, at, 256) for at in (12, 300)] == ["s1", "s2"]
    assert [struct.unpack_from(">i", data, at + 256)[0] for at in (12, 300)] == [1, 1]  # GREEN
    assert struct.unpack_from(">i", data, 588)[0] == 1  # a connection in use

    size, status, data = s1.ask_agent(48, *web, "--result-size", "532")
    assert (size, status, text_at(data, 8, 256), text_at(data, 264, 256)) == (
        532, 0x200000, "s1", "s2")

    size, status, data = s1.ask_agent(58, "--web", "--result-size", "396")
    assert (size, status, struct.unpack_from(">i", data, 8)[0]) == (60, 0x200000, 0)

    # Isolation passed on with a kind the status does not allow (forced, while normal is).
    size, status, _ = s1.ask_agent(55, "--int", "92=1", "--text", "96=md1", "--text",
                                   "1120=s1", "--result-size", "8")
    assert (size, status) == (8, 0x270055)
    wait_for(lambda: s1.read(ALERTS).count("Failed to isolate the mirror disk.  (md1)") >= 1,
             10, what="event 31 from the agent")
    assert s1.cp("md1")["isolated"] == 0


def test_web_actions_act_here_or_pass_on(clean):
    s1, _ = clean

    def ask(request, *fields, size):
        got_size, status, data = s1.ask_agent(request, "--web", *fields, "--result-size",
                                              str(size))
        return got_size, status, data

    rec = ("--text", "100=md1")
    assert ask(24, "--int", "92=2", *rec, size=624)[:2] == (624, 0x270020)  # no such action
    size, status, data = ask(24, "--int", "92=3", *rec, size=624)  # the view, nothing running
    assert (size, status, struct.unpack_from(">i", data, 8)[0]) == (624, 0x200000, 0)

    size, status, data = ask(32, "--text", "92=md1", size=540)
    assert (size, status) == (540, 0x200000)
    assert [text_at(data, at, 256) for at in (8, 272)] == ["s1", "s2"]

    # Isolation naming a server without the mirror is refused here; naming s2 with a kind its
    # status does not allow, it is passed on as request 55 and refused there.
    iso = ("--text", "96=md1")
    assert ask(54, "--int", "92=0", *iso, "--text", "1120=s3", size=8)[:2] == (8, 0x230010)
    assert ask(54, "--int", "92=1", *iso, "--text", "1120=s2", size=8)[:2] == (8, 0x270055)
    wait_for(lambda: "status error for isolation. alias=md1, actionflag=1" in
             clean[1].read("log/mdagent.log.cur"), 10, what="request 55 refused on s2")

    act = ("--text", "92=md1", "--int", "1372=1")
    assert ask(56, *act, "--text", "1116=s3", size=8)[:2] == (8, 0x230010)
    assert ask(5, "--index", "0", "--int", "96=0", size=8)[:2] == (8, 0x270020)  # no option 0
    assert s1.cp("md1")["active"] == 0


def test_web_status_with_every_connection_cut(clean):
    s1, s2 = clean
    web = ("--web", "--text", "92=md1", "--result-size", "592")

    def mdcstatus():
        size, status, data = s1.ask_agent(36, *web)
        assert (size, status) == (592, 0x200000), s1.logs()
        return struct.unpack_from(">i", data, 588)[0]

    # s1's echo replies lost: its driver's heartbeat puts both connections in error, while
    # the agents still answer over the cluster's own network.
    s1.sim("fault", "echo", "1")
    try:
        wait_for(lambda: mdcstatus() == 2, 60, what="both connections in error")
    finally:
        s1.sim("fault", "echo", "0")
    wait_for(lambda: mdcstatus() == 1, 60, what="a connection usable again")
