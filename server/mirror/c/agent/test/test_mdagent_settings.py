"""Mirror settings on two simulated servers: the agent's start leaves every local data
partition read-only; one bit of the driver's sync flag word and the compression setting
changed in both drivers (each server's mirkern-sim, read back with mirkern-ctl and through
the agents), with the refusals of either side; the connection priority check and switch;
block size, NMP size (also in the older peers' forms) and sync-flag reads through the peer's
agent."""

import os
import struct
import sys

import pytest

from mox_harness import INSTALL_PATH, wait_for

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "common", "test"))
from mdnode import DP_MIB, mirror_cluster  # noqa: E402

SERVERS = ["s1", "s2"]
MIRRORS = {"md1": 1}
ISOLATE_BIT = 1
REFUSED = 0x800001  # a driver answer that is not success
ALERTS = "alert/log/alerttmp.alt"


@pytest.fixture(scope="module")
def nodes():
    with mirror_cluster(SERVERS, MIRRORS) as nodes:
        for n in nodes:
            n.start_agent()
        yield nodes


def result(values):
    return values["result"], int(values["code"], 16)


def served(n, request, result_size):
    """Whether the agent has a handler for the request (an unhandled id answers zeros)."""
    size, _, _ = n.ask_agent(request, "--index", "0", "--result-size", str(result_size))
    return size != 0


def test_start_leaves_every_data_partition_read_only(nodes):
    for n in nodes:
        assert "DP roset finish." in n.agent_log()
        assert "JupRosetAllDp() false" not in n.agent_log()
        r = n.run(["blockdev", "--getro", f"{INSTALL_PATH}/dev/{n.name}dp1"], check=True)
        assert r.stdout.strip() == "1", n.name


def test_sync_bit_on_both_servers(nodes):
    s1, s2 = nodes
    before = [n.sync_word() for n in nodes]
    if not served(s2, 9, 40):
        # Without the peer's recovery record nothing may change on either side.
        assert result(s1.probe("DmSetNMPSyncFlag", str(ISOLATE_BIT), "md1", "1")) == (
            "0", 0x27004C)
        assert [n.sync_word() for n in nodes] == before
        pytest.skip("request 9 is not served by this agent yet")

    r = s1.probe("DmSetNMPSyncFlag", str(ISOLATE_BIT), "md1", "1")
    assert result(r) == ("1", 0x200000) and (r["local"], r["remote"]) == ("s1", "s2"), r
    assert [n.sync_word() & 0x2 for n in nodes] == [2, 2]
    assert result(s2.probe("DmSetNMPSyncFlagWithLock", str(ISOLATE_BIT), "md1", "0")) == (
        "1", 0x200000)
    assert [n.sync_word() for n in nodes] == before

    # The peer recovers: neither driver changes.
    assert s2.fprobe("TarvosSetShmRecoveryInfo", "0", "2", "0", "0", "0", "0")["result"] == "1"
    try:
        assert result(s1.probe("DmSetNMPSyncFlag", str(ISOLATE_BIT), "md1", "1")) == (
            "0", 0x27004B)
        assert [n.sync_word() for n in nodes] == before
    finally:
        s2.fprobe("TarvosSetShmRecoveryInfo", "0", "0", "0", "0", "-1", "0")

    # The local driver refuses the write of the word: the peer's bit changes alone.
    s1.sim("answer", "67", str(REFUSED))
    try:
        assert result(s1.probe("DmSetNMPSyncFlag", str(ISOLATE_BIT), "md1", "1")) == (
            "0", 0x270049)
        assert [n.sync_word() & 0x2 for n in nodes] == [before[0] & 0x2, 2]
    finally:
        s1.sim("clear")
    assert result(s2.probe("DmSetNMPSyncFlag", str(ISOLATE_BIT), "md1", "0"))[0] == "1"


def test_compression_on_both_servers(nodes):
    s1, s2 = nodes

    def flags():
        """Each driver's compression flag, through its own agent."""
        got = []
        for n in nodes:
            size, status, data = n.ask_agent(72, "--index", "0", "--result-size", "16")
            assert (size, status) == (16, 0x200000), n.name
            got.append(struct.unpack_from(">i", data, 8)[0])
        return got

    cases = [
        # name, simulators refusing the set call, flag, expected code, flags afterwards
        ("both", [], 2, 0x200000, [2, 2]),
        ("local refused", [s1], 0, 0x270084, [2, 0]),
        ("peer refused", [s2], 3, 0x270085, [3, 0]),
        ("both refused", [s1, s2], 0, 0x270088, [3, 0]),
    ]
    for name, refusing, flag, code, after in cases:
        for n in refusing:
            n.sim("answer", "75", str(REFUSED))
        try:
            r = s1.probe("DmSetNmpCompressFlag", "0", str(flag), "-1")
        finally:
            for n in refusing:
                n.sim("clear")
        assert result(r) == ("1" if code == 0x200000 else "0", code), name
        assert flags() == after, name

    # On with the configured sync mode 0 is flag 3; the read falls back on the peer's agent
    # when the local driver cannot answer, and fails only when neither can.
    assert result(s2.probe("DmNmpCompress", "0", "1")) == ("1", 0x200000)
    assert result(s2.probe("DmNmpCompress", "0", "2")) == ("0", 0x200001)
    s1.sim("answer", "76", str(REFUSED))
    try:
        r = s1.probe("DmGetNmpCompressFlag", "0")
        assert (result(r), r["flag"]) == (("1", 0x200000), "3"), r
        s2.sim("answer", "76", str(REFUSED))
        r = s1.probe("DmGetNmpCompressFlag", "0")
        assert (result(r), r["flag"], r["type"]) == (("0", 0x270087), "-1", "-1"), r
    finally:
        for n in nodes:
            n.sim("clear")
    assert result(s1.probe("DmNmpCompress", "0", "0"))[0] == "1"
    assert flags() == [0, 0]


def test_connection_priority_and_switch(nodes):
    s1 = nodes[0]
    for priority, code in ((0, 0x280016), (1, 0x200000), (2, 0x280016)):
        assert result(s1.probe("JupCheckMdcPriority", "md1", str(priority)))[1] == code, priority

    def switch(priority):
        size, status, data = s1.ask_agent(70, "--index", "0", "--int", f"96={priority}",
                                          "--result-size", "12")
        assert size == 12
        return status, struct.unpack_from(">i", data, 8)[0]

    assert switch(1) == (0x28001A, 0)  # already in use
    assert switch(5) == (0x280016, 0)  # no such connection
    # Every refusal of the driver as the requester reads it.
    for answer, status in ((0x800018, 0x280018), (0x800019, 0x280019), (0x80001A, 0x28001A),
                           (REFUSED, 0x280017)):
        s1.sim("answer", "79", str(answer))
        try:
            assert switch(1)[0] == status, hex(answer)
        finally:
            s1.sim("clear")


def test_sizes_through_the_peer_agent(nodes):
    s1, s2 = nodes
    kb = DP_MIB << 10
    # The block size the peer's driver holds, set and read back through its agent.
    size, status, data = s2.ask_agent(13, "--index", "0", "--result-size", "12")
    assert (size, status) == (12, 0x200000)
    block = struct.unpack_from(">i", data, 8)[0]
    assert block > 0
    assert s2.ask_agent(14, "--index", "0", "--int", "96=0", "--result-size", "12")[1] == 0x23002D
    assert s2.ask_agent(14, "--index", "0", "--int", f"96={block}",
                        "--result-size", "12")[:2] == (12, 0x200000)
    assert s1.probe("JupGetBlkSize", "0")["blksize"] == str(block)

    # The older peers' forms of 37 and 38: 32-bit sizes at 8 and 96, the block size at 100.
    size, status, data = s2.ask_agent(37, "--mark", "Agt1.0", "--index", "0",
                                      "--result-size", "12")
    assert (size, status, struct.unpack_from(">i", data, 8)[0]) == (12, 0x200000, kb)
    assert s2.ask_agent(38, "--mark", "Agt1.0", "--index", "0", "--int", f"96={kb // 2}",
                        "--int", "100=1024", "--body-size", "12")[:2] == (8, 0x200000)
    size, status, data = s2.ask_agent(37, "--index", "0", "--result-size", "16")
    assert (size, status, struct.unpack_from(">q", data, 8)[0]) == (16, 0x200000, kb // 2)
    assert s1.probe("JupGetBothServerNmpSize", "0")["remote"] == str(kb // 2)

    # The library's own use of 38: the peer's CP and driver follow, event 25.
    seen = len(s1.read(ALERTS))
    r = s1.probe("JupSyncBothServerNmpSize", "0", str(kb))
    assert result(r) == ("1", 0x200000), r
    size, status, data = s2.ask_agent(37, "--index", "0", "--result-size", "16")
    assert struct.unpack_from(">q", data, 8)[0] == kb
    r = s1.probe("JupGetBothServerNmpSize", "0")
    assert (r["result"], r["local"], r["remote"]) == ("0", str(kb), str(kb)), r
    wait_for(lambda: "md1" in s1.read(ALERTS)[seen:], 10, what="event 25")

    # The peer's driver refuses the size: its CP keeps it all the same, and the library
    # reads the refusal apart from a failure to reach the peer.
    s2.sim("answer", "16", str(REFUSED))
    try:
        assert result(s1.probe("JupSyncBothServerNmpSize", "0", str(kb // 4))) == (
            "-1", 0x270037)
    finally:
        s2.sim("clear")
    assert s1.probe("JupGetBothServerNmpSize", "0")["remote"] == str(kb // 4)
    assert result(s1.probe("JupSyncBothServerNmpSize", "0", str(kb)))[0] == "1"

    # The start's sync flag composition reads the peer's bit 0 by request 46.
    r = s1.probe("JupGetNMPSyncFlag", "0")
    assert result(r) == ("1", 0x200000) and int(r["syncflag"]) & 1 == 0, r
    if served(s2, 10, 8):
        assert s1.probe("JupOpenComPort", "0")["result"] == "1"


def test_peer_agent_stopped(nodes):
    s1, s2 = nodes
    before = s1.sync_word()
    s2.stop_agent()
    # Only the local driver takes the bit, and the result says the peer did not.
    assert result(s1.probe("DmSetNMPSyncFlag", str(ISOLATE_BIT), "md1", "1")) == ("0", 0x270047)
    assert s1.sync_word() & 0x2 == 2
    assert result(s1.probe("DmSetNMPSyncFlag", str(ISOLATE_BIT), "md1", "0")) == ("0", 0x270048)
    assert s1.sync_word() == before
    assert result(s1.probe("DmSetNmpCompressFlag", "0", "2", "-1")) == ("0", 0x270085)
    r = s1.probe("DmGetNmpCompressFlag", "0")
    assert (result(r), r["flag"]) == (("1", 0x200000), "2"), r
    assert result(s1.probe("JupGetRemoteDiffNum", "0")) == ("0", 0x270010)


def test_mkfs_output_file_name(nodes):
    s1 = nodes[0]
    log = f"{INSTALL_PATH}/log"
    assert s1.probe("createTempFile", "/dev/sdb1")["file"] == f"{log}/init_md.mkfs.dev.sdb1.log"
    # A long device path is cut so that the whole name stays within its buffer.
    name = s1.probe("createTempFile", "/dev/" + "a" * 2000)["file"]
    assert name == f"{log}/init_md.mkfs.dev." + "a" * (1004 - len(log) - 5) + ".log"
